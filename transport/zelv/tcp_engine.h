// The ZELV TCP engine: a user-space TCP (RFC 9293 with 1122, 7323 window scale and timestamps, 2018 SACK
// reporting, 6582 NewReno, 3042 limited transmit, 3390 initial window, 6298 RTO in ticks) over the base of
// zelv_base.h. One engine per library instance; tests make two and join them with a link.
//
// Model. The engine owns the protocol control blocks (ZelvPcb, each with its TCP control block), the two
// 512-bucket lookup tables (by remote address and both ports, and by local port), the time-wait lists,
// the SYN cache with its cookie secrets, the ISN secret and offset, and its periodic timers on the base's
// wheel (every tick: ISN offset and SYN-cache retransmissions; every 500 ms: time-wait expiry). Sockets
// (ZelvSocket) belong to their owner (the library above, or a test); a socket points at its block through
// controlBlock until the engine lets it go (drop, time-wait) or the owner detaches it.
//
// Boundary. Output hands each segment as one packet chain (a 20-byte IPv4 header with the virtual
// addresses, protocol 6, TTL and total length; the TCP header with its options and checksum; the data)
// and its block, or null for an answer that belongs to no connection, to the output hook; the hook owns
// the chain and must not call back into the engine (it runs under the engine's locks); with a packet
// sink set, the same bytes are written straight into room the sink reserves instead. Input takes a
// chain, or contiguous bytes read in place, whose first 20 bytes are the IPv4 header and a flag whether
// to verify the TCP checksum.
//
// Header prediction: in ESTABLISHED, a segment with ACK alone (PSH allowed), at rcv_nxt, with the window
// unchanged and non-zero, no SACK blocks, no stale timestamp, nothing being resent (snd_nxt = snd_max) and
// no recovery, is either a pure acknowledgement of new data up to snd_max or in-order data acknowledging
// snd_una that fits the receive room with no queued out-of-order data or SACK blocks to report; those two
// take a short path whose steps are the general path's for them. Everything else takes the general path.
//
// Time is ticks of the base's clock (100 per second). Random bytes come only from JUXRandomBytes; a
// failed draw fails the open. Errors are BSD numbers (kZelv*), never the host's errno.
//
// Threads and locks: every request, input and timer takes the base's "tcp" lock, then the block's "inp";
// socket buffer locks are taken beneath them and left before a waiter is woken. Timer functions run on
// the ticking thread; a dead block is unlinked at once and freed by the per-tick timer, which runs on the
// same thread after any timer function that may still have been waiting for "tcp".
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "transport/zelv/tcp_hostcache.h"
#include "transport/zelv/tcp_options.h"
#include "transport/zelv/zelv_base.h"

// BSD error numbers, as the library reports them.
inline constexpr int kZelvEINVAL = 22;
inline constexpr int kZelvECONNABORTED = 53;
inline constexpr int kZelvECONNRESET = 54;
inline constexpr int kZelvENOBUFS = 55;
inline constexpr int kZelvETIMEDOUT = 60;
inline constexpr int kZelvECONNREFUSED = 61;

// States, numbered as the engine reports them.
enum ZelvTcpState : int {
    kTcpClosed = 0,
    kTcpListen = 1,
    kTcpSynSent = 2,
    kTcpSynReceived = 3,
    kTcpEstablished = 4,
    kTcpCloseWait = 5,
    kTcpFinWait1 = 6,
    kTcpClosing = 7,
    kTcpLastAck = 8,
    kTcpFinWait2 = 9,
    kTcpTimeWait = 10,
};
const char* ZelvTcpStateName(int state);

// Packet header checksum flag: the TCP checksum is filled in (at checksumData, from the IPv4 header).
inline constexpr uint32_t kZelvChecksumTcpDone = 0x1;

// Segment flags.
inline constexpr uint8_t kThFin = 0x01, kThSyn = 0x02, kThRst = 0x04, kThPush = 0x08, kThAck = 0x10, kThUrg = 0x20;

// Tunable values, in ticks (10 ms) where they are times.
struct ZelvTcpValues {
    static constexpr uint32_t kHz = 100;
    static constexpr uint32_t kDefaultMss = 512;
    static constexpr uint32_t kMinMss = 216;
    static constexpr uint32_t kInitialRto = 300;
    static constexpr uint32_t kMinRto = 3;
    static constexpr uint32_t kRtoAdd = 20;
    static constexpr uint32_t kMaxRto = 6400;
    static constexpr int kMaxRetransmits = 12;
    static constexpr uint32_t kPersistMin = 500;
    static constexpr uint32_t kPersistMax = 6000;
    static constexpr uint32_t kEstablishTimeout = 1000;
    static constexpr uint32_t kKeepIdle = 1000;
    static constexpr uint32_t kKeepInterval = 100;
    static constexpr uint32_t kKeepCount = 8;
    static constexpr uint32_t kMaxIdle = kKeepCount * kKeepInterval;  // FIN_WAIT_2 after close, 8 s
    static constexpr uint32_t kMsl = 3000;
    static constexpr uint32_t kDelayedAck = 10;
    static constexpr uint32_t kSlowTimer = 50;
    static constexpr int kReassemblyPerConnection = 48;
    static constexpr int kReassemblyLibraryLimit = 228;
    static constexpr uint32_t kIsnPerTick = 10485;
    static constexpr uint32_t kMaxBandwidthWindow = 1073725440;
    static constexpr uint32_t kMinBandwidthWindow = 6144;
    static constexpr int kSackBlocks = 6;
    // SACK scoreboard blocks (and so holes) kept per connection and by the whole library.
    static constexpr size_t kSackHolesPerConnection = 128;
    static constexpr size_t kSackHolesLibraryLimit = 65536;
};

// Back-off multipliers by retransmission count (data and SYN).
extern const uint32_t kZelvBackoff[ZelvTcpValues::kMaxRetransmits + 1];
extern const uint32_t kZelvSynBackoff[ZelvTcpValues::kMaxRetransmits + 1];

// RTT estimator in the BSD form: srtt scaled by 8, rttvar by 4, in ticks.
struct ZelvRtt {
    uint32_t srtt = 0;
    uint32_t rttvar = ZelvTcpValues::kInitialRto;  // REXMTVAL starts at the initial 3 s
    uint32_t rttmin = ZelvTcpValues::kMinRto;
    uint32_t updated = 0;  // samples taken
    // Samples above this many ticks count as this many.
    static constexpr uint32_t kSampleCeiling = 1u << 20;
    // Takes a sample of rtt ticks (at least 1).
    void Sample(uint32_t rtt);
    // max(srtt / 8 + rttvar, rttmin), before the multiplier.
    uint32_t RexmtVal() const;
    // The time-out for a multiplier: min(max(REXMTVAL × multiplier, rttmin) + 200 ms, 64 s).
    uint32_t Timeout(uint32_t multiplier) const;
    // The persist time-out for a multiplier, kept within 5-60 s.
    uint32_t PersistTimeout(uint32_t multiplier) const;
};

// The congestion-avoidance growth rule: the window's increment for one acknowledgement of new data.
// wmax 0 means no time-out yet; elapsed is (now - epoch) in ticks.
uint32_t ZelvGrowthIncrement(uint32_t cwnd, uint32_t mss, uint32_t ssthresh, uint32_t wmax, uint32_t elapsed);
// The target of the rule for Wmax, t seconds after the time-out (K = 5 s).
uint32_t ZelvGrowthTarget(uint32_t wmax, double seconds, uint32_t cwnd);
// The bandwidth-delay window: bandwidth (bytes/s) × the mean of the best RTT (ticks) and the smoothed RTT
// (srtt, eighths of a tick), taken in eighths of a tick, + mss × 20 / 10, kept within 6144..1073725440 and
// at least 2 mss.
uint32_t ZelvBandwidthWindow(uint32_t bandwidth, uint32_t bestRtt, uint32_t srtt, uint32_t mss);
// The initial window: min(4 mss, max(2 mss, 4380)).
uint32_t ZelvInitialWindow(uint32_t mss);

struct ZelvReassemblySegment {
    uint32_t seq;
    std::vector<uint8_t> data;
    bool fin;
};

struct ZelvSackHole {
    uint32_t start, end, rxmit;
};

// What a connection's loss recovery did, for tests and traces.
struct ZelvTcpRecoveryStats {
    uint32_t timeouts = 0;         // retransmission time-outs on data (not SYN, not persist)
    uint32_t fastRetransmits = 0;  // recoveries begun at the third duplicate acknowledgement
    uint32_t sackRetransmits = 0;  // segments resent from the scoreboard's holes
    uint32_t partialAcks = 0;      // acknowledgements inside a recovery short of its end
    uint32_t spuriousUndone = 0;   // time-outs undone as spurious
};

struct ZelvTcb {
    int state = kTcpClosed;
    ZelvTcpRecoveryStats stats;
    // Flags.
    bool ackNow = false, delAck = false, sentFin = false, needFin = false;
    bool reqScale = true, rcvdScale = false, reqTstmp = true, rcvdTstmp = false, sackPermit = false;
    bool sackOn = true;  // SACK requested
    bool inRecovery = false, forcePersist = false, wasFinWait2Timer = false;
    // Our SYN is sent but not acknowledged after a simultaneous open or a passive one: it keeps its
    // sequence number (snd_una still counts it) and is resent, whatever state a FIN or a close moved
    // the connection to, and no data goes out before it is acknowledged.
    bool needSyn = false;
    // Send sequence space.
    uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, sndWl1 = 0, sndWl2 = 0, sndWnd = 0, maxSndWnd = 0;
    uint32_t sndRecover = 0;
    // Receive sequence space.
    uint32_t irs = 0, rcvNxt = 0, rcvWnd = 0, rcvAdv = 0, lastAckSent = 0;
    // Congestion.
    uint32_t sndCwnd = 0, sndSsthresh = 1073725440;
    uint32_t cwndPrev = 0, ssthreshPrev = 0, recoverPrev = 0;  // cwndPrev is also Wmax
    bool recoveryPrev = false;
    uint32_t badRxtWin = 0, epoch = 0;
    bool epochSet = false;
    int dupAcks = 0;
    // Bandwidth-delay limit.
    uint32_t bwTime = 0, bwSeq = 0, bandwidth = 0, bwnd = 0xFFFFFFFF;
    uint32_t bestRtt = 0;
    // Segment size and options.
    uint32_t maxSeg = ZelvTcpValues::kDefaultMss, maxOpd = ZelvTcpValues::kDefaultMss;
    uint8_t sndScale = 0, rcvScale = 0, requestRScale = 0, requestedSScale = 0;
    uint32_t tsRecent = 0, tsRecentAge = 0;
    // Timing.
    ZelvRtt rtt;
    uint32_t rxtCur = ZelvTcpValues::kInitialRto;
    int rxtShift = 0;
    uint32_t rttTime = 0, rtSeq = 0;
    bool timing = false;
    uint32_t rcvTime = 0, startTime = 0;
    int softError = 0;
    // Reassembly and SACK.
    std::list<ZelvReassemblySegment> reassembly;
    ZelvSackBlock sackBlocks[ZelvTcpValues::kSackBlocks] = {};
    int sackBlockCount = 0;
    std::vector<ZelvSackBlock> sacked;  // what the peer reported, coalesced, above snd_una
    std::vector<ZelvSackHole> holes;
    uint32_t sackHigh = 0;       // highest SACKed end
    uint32_t sackRexmitted = 0;  // bytes of holes resent
    // Timers.
    ZelvTimer rexmt, persist, keep, msl, delack;
};

struct ZelvPcb {
    uint32_t localAddress = 0, remoteAddress = 0;  // host order
    uint16_t localPort = 0, remotePort = 0;
    uint8_t ttl = 64;
    uint32_t mtu = 0;       // 0: unknown
    bool mtuAsked = false;  // the MTU hook was asked for this block
    ZelvSocket* socket = nullptr;
    ZelvTcb tcb;
    ZelvNamedLock inp{"inp"};
    uint64_t generation = 0;
    bool dead = false;
    bool inTables = false;
    bool bound = false;
    // Time-wait: expiry tick and which list.
    uint32_t timeWaitExpiry = 0;
    bool inTimeWait = false;
    bool metricsSaved = false;
    class ZelvTcpEngine* engine = nullptr;
};

class ZelvTcpEngine {
public:
    // Called with each segment (the hook owns the chain); pcb null for answers without a connection.
    using OutputHook = void (*)(void* context, ZelvPacketBuffer* chain, ZelvPcb* pcb);
    // Asked once per block whose MTU is 0 when the MSS to offer is first needed (the SYN or SYN-ACK);
    // 0 = unknown. Runs under the engine's locks like the output hook.
    using MtuHook = uint32_t (*)(void* context, ZelvPcb* pcb);

    explicit ZelvTcpEngine(ZelvBase& base);
    ~ZelvTcpEngine();
    ZelvTcpEngine(const ZelvTcpEngine&) = delete;
    ZelvTcpEngine& operator=(const ZelvTcpEngine&) = delete;

    // Arms the periodic timers; set the hook before the first request.
    void Init(OutputHook hook, void* context);
    // Set before the first request, like the output hook.
    void SetMtuHook(MtuHook hook) { m_mtuHook = hook; }
    // Used instead of the output hook when set: the engine writes each segment straight into the room the
    // datagram layer reserves for it in its datagram (null: the segment is not sent), then hands it over
    // with send (length 0: the room is given back unused). Both run with the output hook's context and
    // locks, one reservation at a time. It saves building a chain only to copy it out again.
    struct PacketSink {
        uint8_t* (*reserve)(void* context, size_t length, ZelvPcb* pcb) = nullptr;
        void (*send)(void* context, uint8_t* packet, size_t length, ZelvPcb* pcb) = nullptr;
    };
    void SetPacketSink(const PacketSink& sink) { m_packetSink = sink; }
    ZelvBase& Base() { return m_base; }

    // ---- User requests; 0 or a BSD error number ----
    // Creates the blocks for the socket, reserving B and 2B; mtu 0 = unknown.
    int Attach(ZelvSocket* socket, uint32_t mtu, uint8_t ttl = 64);
    // Binds to the local endpoint with the remote one preset (0 = any). Twice: EINVAL.
    int Bind(ZelvSocket* socket, uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress = 0,
             uint16_t remotePort = 0);
    int Listen(ZelvSocket* socket);
    int Connect(ZelvSocket* socket, uint32_t remoteAddress, uint16_t remotePort);
    // Appends the chain (taken in every case) to the send buffer and sends.
    int Send(ZelvSocket* socket, ZelvPacketBuffer* chain);
    // The application consumed data from the receive buffer: a window update may go out.
    int Received(ZelvSocket* socket);
    int Shutdown(ZelvSocket* socket);
    int Disconnect(ZelvSocket* socket);
    int Abort(ZelvSocket* socket);
    int Accept(ZelvSocket* socket, uint32_t* remoteAddress, uint16_t* remotePort);
    // The owner lets the socket go (before freeing it): the connection goes on without it.
    void Detach(ZelvSocket* socket);

    // ---- Input ----
    void Input(ZelvPacketBuffer* chain, int ipHeaderLength, bool verifyChecksum);
    // The same for a packet in contiguous bytes (IPv4 header of 20 bytes first), read in place.
    void InputPacket(const uint8_t* packet, size_t length, bool verifyChecksum);

    // ---- Inspection (tests, invariants) ----
    int StateOf(ZelvSocket* socket);
    ZelvPcb* PcbOf(ZelvSocket* socket);
    size_t TableCount();
    size_t TimeWaitCount();
    int ReassemblyTotal() const { return m_reassemblyTotal; }
    // Scoreboard blocks kept by all connections, and the steps taken updating scoreboards so far.
    size_t SackBlocksTotal() const { return m_sackBlocksTotal; }
    uint64_t SackWork() const { return m_sackWork; }
    // Header prediction (on unless a test turns it off to compare both paths) and the segments it took.
    void SetHeaderPredictionForTesting(bool on) { m_headerPrediction = on; }
    uint64_t PredictedSegments() const { return m_predicted; }
    uint32_t IsnOffset() const { return m_isnOffset; }
    size_t SynCacheCount();
    // No half-open entry, no block in time-wait and none dead and not yet reaped: nothing a tick would act
    // on but the clock-driven counters that catch up when missed ticks run, and the live blocks' timers.
    // *wakeTick moves earlier to the tick the first of those timers falls due at, when that comes before.
    bool Idle(uint32_t* wakeTick);
    ZelvHostCache& HostCache() { return m_hostCache; }
    // Checks the invariants of every block (una <= nxt <= max, holes in the window, buffer counts); the
    // first broken one is described in *what.
    bool CheckInvariants(std::string* what);
    // Cheap enough for every step: data in flight has its retransmission or persist timer, and the
    // persist timer runs with more than a probe byte in flight only after the peer closed its window on
    // it (snd_nxt pulled back to snd_una), never beside the retransmission timer on a closed window.
    bool CheckTimers(std::string* what);
    // Runs fn under "tcp" with each live block.
    template <class Fn>
    void ForEachPcb(Fn fn) {
        CJUXLockGuard guard(&m_base.tcp);
        for (ZelvPcb* pcb : m_pcbs)
            if (!pcb->dead) fn(*pcb);
    }

    // Internal, used by the engine's files.
    struct Segment;
    struct SynEntry;
    void Output(ZelvPcb* pcb);
    void Respond(ZelvPcb* pcb, uint32_t ack, uint32_t seq, uint8_t flags, const Segment* to);
    void ArmTimer(ZelvPcb* pcb, ZelvTimer* timer, uint32_t ticks);
    void StopTimer(ZelvTimer* timer);
    void CancelTimers(ZelvPcb* pcb);
    void Drop(ZelvPcb* pcb, int error);
    void Close(ZelvPcb* pcb);
    void EnterTimeWait(ZelvPcb* pcb);
    void SetPersist(ZelvPcb* pcb);
    void SetMss(ZelvPcb* pcb, uint32_t peerMss, bool hasMss);
    uint32_t OfferedMss(ZelvPcb* pcb);
    bool NewIsn(ZelvPcb* pcb, uint32_t* isn);
    void SocketConnected(ZelvPcb* pcb);
    void SocketCantReceiveMore(ZelvPcb* pcb);
    void SocketDisconnected(ZelvPcb* pcb);
    void WakeSend(ZelvPcb* pcb);
    uint32_t Now() const { return m_base.Ticks(); }
    void LogCheck(const char* what);

private:
    friend struct ZelvTcpInput;
    static void SlowTimer(void* self);
    static void HostCacheTimer(void* self);
    void SaveMetrics(ZelvPcb* pcb);
    static void TickTimer(void* self);
    static void RexmtTimer(void* pcb);
    static void PersistTimer(void* pcb);
    static void KeepTimer(void* pcb);
    static void MslTimer(void* pcb);
    static void DelackTimer(void* pcb);
    void OnRexmt(ZelvPcb* pcb);
    void OnPersist(ZelvPcb* pcb);
    void OnKeep(ZelvPcb* pcb);
    void OnMsl(ZelvPcb* pcb);
    void OnDelack(ZelvPcb* pcb);

    ZelvPcb* NewPcb(ZelvSocket* socket);
    ZelvPcb* Lookup(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort);
    ZelvPcb* LookupListen(uint32_t localAddress, uint16_t localPort);
    void InsertTables(ZelvPcb* pcb);
    void RemoveTables(ZelvPcb* pcb);
    static uint32_t Hash(uint32_t remoteAddress, uint16_t localPort, uint16_t remotePort);
    ZelvPcb* Locked(ZelvSocket* socket);  // the socket's live block, or null

    // Input pieces (tcp_input.cpp).
    void InputLocked(const uint8_t* ip, size_t total, bool verifyChecksum);
    void InputSegment(ZelvPcb* pcb, Segment& seg);
    void InputListen(ZelvPcb* pcb, Segment& seg);
    void InputTimeWait(ZelvPcb* pcb, Segment& seg);
    bool ProcessAck(ZelvPcb* pcb, Segment& seg, bool* needOutput);
    bool AckNewData(ZelvPcb* pcb, const Segment& seg, uint32_t acked, bool* needOutput);
    bool UpdateSendWindow(ZelvPcb* pcb, const Segment& seg, uint32_t tiwin);
    void DelayAck(ZelvPcb* pcb);
    bool Predicted(ZelvPcb* pcb, Segment& seg, uint32_t tiwin);
    void ProcessData(ZelvPcb* pcb, Segment& seg);
    void Reassemble(ZelvPcb* pcb, Segment& seg);
    void UpdateSackBlocks(ZelvPcb* pcb, uint32_t start, uint32_t end);
    void AckReceived(ZelvPcb* pcb, uint32_t acked, const Segment& seg);
    void CongestionGrowth(ZelvPcb* pcb);
    void UpdateBandwidth(ZelvPcb* pcb, uint32_t ack);
    void UpdateScoreboard(ZelvPcb* pcb, const Segment& seg);
    void ClearScoreboard(ZelvPcb* pcb);
    void TimerRttSample(ZelvPcb* pcb, uint32_t rtt);

    // SYN cache (tcp_syncache.cpp).
    void SynCacheCreate();
    void SynCacheDestroy();
    void SynCacheAdd(ZelvPcb* listen, Segment& seg);
    bool SynCacheExpand(ZelvPcb* listen, Segment& seg);
    void SynCacheTick();
    void SynCacheReset(const Segment& seg);
    void SendSynAck(const SynEntry& entry);
    uint32_t Cookie(const SynEntry& entry, bool* ok);
    bool CookieCheck(const Segment& seg, SynEntry* entry);

    ZelvBase& m_base;
    OutputHook m_hook = nullptr;
    MtuHook m_mtuHook = nullptr;
    PacketSink m_packetSink;
    void* m_hookContext = nullptr;
    std::vector<ZelvPcb*> m_pcbs;  // every block, dead ones until reaped ("tcp")
    std::vector<ZelvPcb*> m_hash[512];
    std::vector<ZelvPcb*> m_portHash[512];
    std::list<ZelvPcb*> m_timeWaitShort, m_timeWaitLong;
    int m_reassemblyTotal = 0;
    size_t m_sackBlocksTotal = 0;  // "tcp"
    uint64_t m_sackWork = 0;       // "tcp"
    bool m_headerPrediction = true;
    uint64_t m_predicted = 0;  // "tcp"
    uint32_t m_isnOffset = 0;
    uint8_t m_isnSecret[32] = {};
    bool m_isnSecretSet = false;
    uint64_t m_generation = 0;
    uint8_t m_defaultTtl = 64;
    std::vector<uint8_t> m_scratch;    // segment being built ("tcp")
    std::vector<uint8_t> m_inScratch;  // segment being read ("tcp")
    ZelvTimer m_slowTimer, m_tickTimer, m_hostCacheTimer;
    ZelvHostCache m_hostCache;
    std::unique_ptr<struct ZelvSynCache> m_synCache;

public:
    // Builds and hands out one segment (tcp_output.cpp).
    void SendSegment(ZelvPcb* pcb, uint32_t localAddress, uint32_t remoteAddress, uint16_t localPort,
                     uint16_t remotePort, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                     const uint8_t* options, size_t optionLength, ZelvSocketBuffer* data, size_t dataOffset,
                     size_t dataLength, uint8_t ttl);
};
