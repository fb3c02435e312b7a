// The engine object, its lookup tables, the user requests, drops and closes, time-wait and the ISNs.
//
// States and transitions (RFC 9293 with the engine's deviations):
//   CLOSED(0)      -- Connect: SYN -------------------------------------------> SYN_SENT(2)
//   CLOSED         -- Listen ----------------------------------------------------> LISTEN(1)
//   LISTEN         -- SYN: into the SYN cache, SYN-ACK from the cache; stays LISTEN
//   LISTEN         -- ACK completing a cache entry or a valid cookie: the listening block itself
//                     becomes the connection (one connection per listen) ------> SYN_RCVD(3) -> ESTABLISHED
//   SYN_SENT       -- SYN-ACK acceptable: ACK --------------------------------> ESTABLISHED(4)
//   SYN_SENT       -- SYN without ACK: SYN-ACK ------------------------------> SYN_RCVD
//   SYN_SENT       -- RST with acceptable ACK: ECONNREFUSED -----------------> CLOSED
//   SYN_RCVD       -- ACK of our SYN ----------------------------------------> ESTABLISHED
//   ESTABLISHED    -- FIN received ------------------------------------------> CLOSE_WAIT(5)
//   ESTABLISHED    -- Shutdown/Disconnect: FIN ------------------------------> FIN_WAIT_1(6)
//   CLOSE_WAIT     -- Shutdown/Disconnect: FIN ------------------------------> LAST_ACK(8)
//   FIN_WAIT_1     -- ACK of FIN ------------------------------------------> FIN_WAIT_2(9)
//   FIN_WAIT_1     -- FIN received ------------------------------------------> CLOSING(7)
//   FIN_WAIT_2     -- FIN received ------------------------------------------> TIME_WAIT(10)
//   FIN_WAIT_2     -- socket released, nothing received for 8 s -------------> CLOSED
//   CLOSING        -- ACK of FIN ------------------------------------------> TIME_WAIT
//   LAST_ACK       -- ACK of FIN ------------------------------------------> CLOSED
//   TIME_WAIT      -- next 500 ms timer after one tick; FIN again restarts 2 × MSL; a SYN above
//                     rcv_nxt ends it at once -------------------------------> CLOSED
//   any            -- in-window RST: ECONNRESET (ECONNREFUSED in SYN_RCVD); 12 retransmissions,
//                     establishment (10 s) or keep-alive (18 s) time-out: ETIMEDOUT; Abort:
//                     ECONNABORTED ------------------------------------------> CLOSED
#include "transport/zelv/tcp_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/log/logger.h"
#include "runtime/openssl/digest.h"
#include "runtime/system/random.h"
#include "transport/zelv/tcp_internal.h"

namespace {
// Indexed by the ZelvTcpState value, so the order must follow the enum: CLOSE_WAIT (5) comes
// before FIN_WAIT_1 (6), and FIN_WAIT_2 (9) after LAST_ACK (8).
const char* const kStateNames[] = {"CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",   "ESTABLISHED", "CLOSE_WAIT",
                                   "FIN_WAIT_1", "CLOSING", "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT"};
}  // namespace

const char* ZelvTcpStateName(int state) { return state >= 0 && state <= 10 ? kStateNames[state] : "?"; }

ZelvTcpEngine::ZelvTcpEngine(ZelvBase& base) : m_base(base) {}

// The periodic timers stop first, because their functions walk m_pcbs and arm themselves again.
// Blocks are then parted from their sockets, which belong to their owner and are not deleted here.
ZelvTcpEngine::~ZelvTcpEngine() {
    m_base.Wheel().Stop(&m_slowTimer, true);
    m_base.Wheel().Stop(&m_tickTimer, true);
    m_base.Wheel().Stop(&m_hostCacheTimer, true);
    CJUXLockGuard guard(&m_base.tcp);
    for (ZelvPcb* pcb : m_pcbs) {
        CancelTimers(pcb);
        if (pcb->socket != nullptr) pcb->socket->controlBlock = nullptr;
    }
    // The timer functions take "tcp" themselves, so the lock is left before each block's timers
    // are stopped again with true and the block is deleted.
    guard.Leave();
    for (ZelvPcb* pcb : m_pcbs) {
        for (ZelvTimer* t : {&pcb->tcb.rexmt, &pcb->tcb.persist, &pcb->tcb.keep, &pcb->tcb.msl, &pcb->tcb.delack})
            m_base.Wheel().Stop(t, true);
        delete pcb;
    }
    SynCacheDestroy();
}

// The hook is stored and the SYN cache made before the timers are armed, because TickTimer calls
// SynCacheTick on its first run. Each of the three functions arms its own timer again as its last
// step.
void ZelvTcpEngine::Init(OutputHook hook, void* context) {
    m_hook = hook;
    m_hookContext = context;
    SynCacheCreate();
    m_base.Wheel().Arm(&m_slowTimer, ZelvTcpValues::kSlowTimer, &ZelvTcpEngine::SlowTimer, this);
    m_base.Wheel().Arm(&m_tickTimer, 1, &ZelvTcpEngine::TickTimer, this);
    m_base.Wheel().Arm(&m_hostCacheTimer, ZelvHostCache::kPruneSeconds * ZelvTcpValues::kHz,
                       &ZelvTcpEngine::HostCacheTimer, this);
}

void ZelvTcpEngine::HostCacheTimer(void* self) {
    auto* engine = static_cast<ZelvTcpEngine*>(self);
    engine->m_hostCache.Prune();
    engine->m_base.Wheel().Arm(&engine->m_hostCacheTimer, ZelvHostCache::kPruneSeconds * ZelvTcpValues::kHz,
                               &ZelvTcpEngine::HostCacheTimer, engine);
}

void ZelvTcpEngine::LogCheck(const char* what) {
    JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_ERROR, "ConnLib", "ZelvTcp", "check failed: %s",
            what);
}

// ---- Tables ----

uint32_t ZelvTcpEngine::Hash(uint32_t remoteAddress, uint16_t localPort, uint16_t remotePort) {
    // The local address is not hashed, so Lookup must compare it. The mask yields 0..511, matching
    // the 512 buckets. For remote 0x0A000001, local port 80 and remote port 5000, the address part
    // is 0x0A000A01 and the port part 0x13D8; their XOR, 0x0A0019D9, masks to bucket 473.
    return (remoteAddress ^ (remoteAddress >> 16) ^ (uint32_t{localPort} ^ remotePort)) & 511;
}

void ZelvTcpEngine::InsertTables(ZelvPcb* pcb) {
    if (pcb->inTables) RemoveTables(pcb);
    m_hash[Hash(pcb->remoteAddress, pcb->localPort, pcb->remotePort)].push_back(pcb);
    m_portHash[pcb->localPort & 511].push_back(pcb);
    pcb->inTables = true;
}

// The buckets are computed again from the block's present address and ports. Take a block out
// before changing any of these fields: otherwise the search looks in another bucket, finds
// nothing, and the old bucket keeps a pointer to a block that is later deleted.
void ZelvTcpEngine::RemoveTables(ZelvPcb* pcb) {
    if (!pcb->inTables) return;
    for (auto* bucket :
         {&m_hash[Hash(pcb->remoteAddress, pcb->localPort, pcb->remotePort)], &m_portHash[pcb->localPort & 511]}) {
        auto it = std::find(bucket->begin(), bucket->end(), pcb);
        if (it != bucket->end()) bucket->erase(it);
    }
    pcb->inTables = false;
}

ZelvPcb* ZelvTcpEngine::Lookup(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort) {
    for (ZelvPcb* pcb : m_hash[Hash(remoteAddress, localPort, remotePort)]) {
        // Listening blocks sit in the same hash under their preset remote endpoint, so the state
        // is tested as well; they are found through LookupListen.
        if (pcb->remoteAddress == remoteAddress && pcb->remotePort == remotePort && pcb->localPort == localPort &&
            pcb->localAddress == localAddress && pcb->tcb.state != kTcpListen)
            return pcb;
    }
    return nullptr;
}

ZelvPcb* ZelvTcpEngine::LookupListen(uint32_t localAddress, uint16_t localPort) {
    for (ZelvPcb* pcb : m_portHash[localPort & 511]) {
        // A local address of 0 accepts every destination address. The first match in the bucket
        // wins, so between an exact and a wildcard listener on one port, the one inserted earlier
        // is returned.
        if (pcb->tcb.state == kTcpListen && pcb->localPort == localPort &&
            (pcb->localAddress == localAddress || pcb->localAddress == 0))
            return pcb;
    }
    return nullptr;
}

size_t ZelvTcpEngine::TableCount() {
    CJUXLockGuard guard(&m_base.tcp);
    size_t count = 0;
    // Counting m_hash alone is enough, as InsertTables puts each block in both tables.
    for (const auto& bucket : m_hash) count += bucket.size();
    return count;
}

size_t ZelvTcpEngine::TimeWaitCount() {
    CJUXLockGuard guard(&m_base.tcp);
    return m_timeWaitShort.size() + m_timeWaitLong.size();
}

// ---- Blocks ----

ZelvPcb* ZelvTcpEngine::NewPcb(ZelvSocket* socket) {
    // The block enters m_pcbs, which owns it until TickTimer or the destructor deletes it.
    // Pointing socket->controlBlock at it and calling InsertTables are left to the caller.
    auto* pcb = new ZelvPcb;
    pcb->engine = this;
    pcb->socket = socket;
    pcb->generation = ++m_generation;
    pcb->tcb.startTime = Now();
    pcb->tcb.rcvTime = Now();
    m_pcbs.push_back(pcb);
    return pcb;
}

// Takes no lock itself: the caller must already hold "tcp", as PcbOf and StateOf do. The
// comparison of pcb->socket with the socket rejects a block that no longer regards this socket as
// its own.
ZelvPcb* ZelvTcpEngine::Locked(ZelvSocket* socket) {
    if (socket == nullptr) return nullptr;
    auto* pcb = static_cast<ZelvPcb*>(socket->controlBlock);
    if (pcb == nullptr || pcb->dead || pcb->socket != socket) return nullptr;
    return pcb;
}

// The lock is left on return, so the block may die afterwards and be deleted by a later tick; the
// pointer is only good while nothing closes the connection.
ZelvPcb* ZelvTcpEngine::PcbOf(ZelvSocket* socket) {
    CJUXLockGuard guard(&m_base.tcp);
    return Locked(socket);
}

int ZelvTcpEngine::StateOf(ZelvSocket* socket) {
    CJUXLockGuard guard(&m_base.tcp);
    ZelvPcb* pcb = Locked(socket);
    // EnterTimeWait parts the socket from its block, so a connection in time-wait reads as CLOSED
    // through its socket.
    return pcb == nullptr ? kTcpClosed : pcb->tcb.state;
}

void ZelvTcpEngine::ArmTimer(ZelvPcb* pcb, ZelvTimer* timer, uint32_t ticks) {
    ZelvTcb& tp = pcb->tcb;
    // The function is chosen by comparing addresses, so timer must be one of the five in this
    // block's own TCB; any other pointer would get DelackTimer. A new timer needs an entry here,
    // in CancelTimers and in the destructor.
    ZelvTimer::Function fn = timer == &tp.rexmt     ? &RexmtTimer
                             : timer == &tp.persist ? &PersistTimer
                             : timer == &tp.keep    ? &KeepTimer
                             : timer == &tp.msl     ? &MslTimer
                                                    : &DelackTimer;
    m_base.Wheel().Arm(timer, static_cast<int32_t>(ticks), fn, pcb);
}

void ZelvTcpEngine::StopTimer(ZelvTimer* timer) { m_base.Wheel().Stop(timer, false); }

void ZelvTcpEngine::CancelTimers(ZelvPcb* pcb) {
    for (ZelvTimer* t : {&pcb->tcb.rexmt, &pcb->tcb.persist, &pcb->tcb.keep, &pcb->tcb.msl, &pcb->tcb.delack})
        StopTimer(t);
}

// ---- Socket state changes (buffer locks beneath "tcp"/"inp"; waiters woken after leaving them) ----

namespace {
void SetStateAndWake(ZelvSocket* socket, uint32_t set, uint32_t clear, bool cantReceive, bool cantSend) {
    // Bits are set first and cleared second, so a bit in both masks ends up cleared. The state is
    // stored before either buffer is woken, so a woken waiter finds the new state.
    socket->state.store((socket->state.load() | set) & ~clear);
    {
        // The inner scope ends the receive lock before the send lock is taken, so the two are not
        // held together. Both sides are woken even if neither flag changes, since waiters may
        // depend on the state bits.
        CJUXLockGuard r(socket->receive.Lock());
        if (cantReceive) socket->receive.cantReceiveMore = true;
        socket->receive.WakeAfterChange(r);
    }
    CJUXLockGuard s(socket->send.Lock());
    if (cantSend) socket->send.cantSendMore = true;
    socket->send.WakeAfterChange(s);
}
}  // namespace

void ZelvTcpEngine::SocketConnected(ZelvPcb* pcb) {
    if (pcb->socket == nullptr) return;
    SetStateAndWake(pcb->socket, ZelvSocket::kConnected, ZelvSocket::kConnecting | ZelvSocket::kDisconnecting, false,
                    false);
}

void ZelvTcpEngine::SocketCantReceiveMore(ZelvPcb* pcb) {
    if (pcb->socket == nullptr) return;
    // Only the receive side ends: the state bits and the send buffer's flag stay as they are, so
    // the application can go on sending.
    SetStateAndWake(pcb->socket, 0, 0, true, false);
}

void ZelvTcpEngine::SocketDisconnected(ZelvPcb* pcb) {
    if (pcb->socket == nullptr) return;
    SetStateAndWake(pcb->socket, ZelvSocket::kDisconnected,
                    ZelvSocket::kConnecting | ZelvSocket::kConnected | ZelvSocket::kDisconnecting, true, true);
}

void ZelvTcpEngine::WakeSend(ZelvPcb* pcb) {
    if (pcb->socket == nullptr) return;
    CJUXLockGuard s(pcb->socket->send.Lock());
    pcb->socket->send.WakeAfterChange(s);
}

// ---- Drop, close, time-wait ----

void ZelvTcpEngine::Drop(ZelvPcb* pcb, int error) {
    ZelvTcb& tp = pcb->tcb;
    // LISTEN and SYN_SENT have no synchronized peer to reset, and time-wait is left quiet. The RST
    // takes snd_max, the end of everything sent so far, as its sequence number, and goes out
    // before Close because Close lets the socket go.
    if (tp.state >= kTcpSynReceived && tp.state != kTcpTimeWait) {
        tp.state = kTcpClosed;
        // The RST; the datagram layer sends it only while the socket is held.
        Respond(pcb, tp.rcvNxt, tp.sndMax, kThRst | kThAck, nullptr);
    }
    // A time-out gives way to an earlier soft error, which tells more about the cause: with
    // softError 61 the socket reports ECONNREFUSED instead of ETIMEDOUT. Other errors are kept as
    // passed.
    if (error == kZelvETIMEDOUT && tp.softError != 0) error = tp.softError;
    // The error must be stored before Close, which wakes the waiters and clears pcb->socket; later
    // there would be no socket to store it in, and a woken waiter would miss it.
    if (pcb->socket != nullptr) pcb->socket->error.store(error);
    Close(pcb);
}

void ZelvTcpEngine::SaveMetrics(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    // Both EnterTimeWait and the later Close come here, so the flag makes a connection count once.
    // Fewer than 4 RTT samples are too few to be worth remembering.
    if (pcb->metricsSaved || tp.rtt.updated < 4) return;
    pcb->metricsSaved = true;
    ZelvHostMetrics m;
    m.rtt = tp.rtt.srtt;
    m.rttvar = tp.rtt.rttvar;
    m.bandwidth = tp.bandwidth;
    m.cwnd = tp.sndCwnd;
    uint32_t sendBuffer = 0;
    // Callers save the metrics before they release the socket. Without one, sendBuffer stays 0,
    // the test below fails and no ssthresh is recorded.
    if (pcb->socket != nullptr) {
        CJUXLockGuard s(pcb->socket->send.Lock());
        sendBuffer = pcb->socket->send.HighWater();
    }
    if (tp.sndSsthresh < sendBuffer / 2) {
        // Rounds to the nearest whole segment, at least 2, then adds 40 bytes per segment. With
        // ssthresh 10000 and maxSeg 1460, (10000 + 730) / 1460 gives 7 segments, stored as 7 ×
        // 1500 = 10500.
        const uint32_t segments = std::max((tp.sndSsthresh + tp.maxSeg / 2) / tp.maxSeg, 2u);
        m.ssthresh = segments * (tp.maxSeg + 40);
    }
    m_hostCache.Update(pcb->remoteAddress, m);
}

// Calling it again on a dead block does nothing. The block is only unlinked and marked, so a
// caller still holding "tcp" may read it after this returns.
void ZelvTcpEngine::Close(ZelvPcb* pcb) {
    if (pcb->dead) return;
    ZelvTcb& tp = pcb->tcb;
    SaveMetrics(pcb);
    CancelTimers(pcb);
    tp.state = kTcpClosed;
    // The library total drops before the queue is cleared, while its size is still known;
    // CheckInvariants compares the two.
    m_reassemblyTotal -= static_cast<int>(tp.reassembly.size());
    tp.reassembly.clear();
    ClearScoreboard(pcb);
    RemoveTables(pcb);
    if (pcb->inTimeWait) {
        // inTimeWait does not tell which list holds the block, so both are tried; removing from a
        // list without it changes nothing.
        m_timeWaitShort.remove(pcb);
        m_timeWaitLong.remove(pcb);
        pcb->inTimeWait = false;
    }
    if (pcb->socket != nullptr) {
        SocketDisconnected(pcb);
        pcb->socket->controlBlock = nullptr;
        pcb->socket = nullptr;
    }
    pcb->dead = true;  // freed by the per-tick timer
}

// The block stays in the lookup tables, so late segments of the connection still find it, while
// the application's socket is released at once.
void ZelvTcpEngine::EnterTimeWait(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    SaveMetrics(pcb);
    tp.state = kTcpTimeWait;
    CancelTimers(pcb);
    // The last ACK goes out now if the connection is younger than kMsl (3000 ticks, 30 s) or an
    // ACK is owed. One 500 ticks old sends it in any case; one 5000 ticks old with nothing pending
    // sends none. Output runs before the socket is let go.
    if (Now() - tp.startTime < ZelvTcpValues::kMsl || tp.delAck || tp.ackNow) {
        tp.ackNow = true;
        Output(pcb);
    }
    m_reassemblyTotal -= static_cast<int>(tp.reassembly.size());
    tp.reassembly.clear();
    ClearScoreboard(pcb);
    if (pcb->socket != nullptr) {
        SocketDisconnected(pcb);
        pcb->socket->controlBlock = nullptr;
        pcb->socket = nullptr;
    }
    pcb->inTimeWait = true;
    // SlowTimer does the actual closing, every 50 ticks. Entered at tick 1010, the block expires
    // at 1011 but stays until the next run, say at 1050.
    pcb->timeWaitExpiry = Now() + 1;
    m_timeWaitShort.push_back(pcb);
}

// ---- ISN ----

bool ZelvTcpEngine::NewIsn(ZelvPcb* pcb, uint32_t* isn) {
    if (!m_isnSecretSet) {
        if (!JUXRandomBytes(m_isnSecret, sizeof m_isnSecret)) return false;
        // Set only after a successful draw, so a failure is tried again at the next call. Once
        // set, the secret must not change, or ISNs of the same endpoints would no longer advance
        // from one another.
        m_isnSecretSet = true;
    }
    uint8_t step[2];
    if (!JUXRandomBytes(step, sizeof step)) return false;
    uint8_t input[12 + 32];
    Store16(input, pcb->remotePort);
    Store16(input + 2, pcb->localPort);
    Store32(input + 4, pcb->remoteAddress);
    Store32(input + 8, pcb->localAddress);
    std::memcpy(input + 12, m_isnSecret, sizeof m_isnSecret);
    JUXDigestHolder md5;
    BYTE digest[16];
    DWORD digestLength = sizeof digest;
    if (!JUXDigestInit(&md5, kJUXDigestMd5) || !JUXDigestUpdate(&md5, sizeof input, input) ||
        !JUXDigestFinal(digest, &digestLength, &md5))
        return false;
    // Adds 4096 to 8191 per connection: bytes 0xAB and 0xCD give 0xABCD & 0xFFF = 3021, so a step
    // of 7117. Unsigned wrap-around is intended, as sequence numbers wrap too.
    m_isnOffset += 4096 + ((uint32_t{step[0]} << 8 | step[1]) & 0xFFF);
    *isn = Load32(digest) + m_isnOffset;
    return true;
}

// ---- Periodic timers ----

void ZelvTcpEngine::TickTimer(void* self) {
    auto* engine = static_cast<ZelvTcpEngine*>(self);
    CJUXLockGuard guard(&engine->m_base.tcp);
    // At 100 ticks per second this adds 1,048,500 a second, so the offset takes about 68 minutes
    // to go round from ticks alone.
    engine->m_isnOffset += ZelvTcpValues::kIsnPerTick;
    // Dead blocks: no timer of theirs can run any more (this runs on the ticking thread, after every
    // function that started before they died).
    auto dead =
        std::stable_partition(engine->m_pcbs.begin(), engine->m_pcbs.end(), [](ZelvPcb* pcb) { return !pcb->dead; });
    // The dead pointers are copied out and erased from m_pcbs before any block is deleted, so the
    // vector never holds a freed one. The live blocks keep their order.
    std::vector<ZelvPcb*> reap(dead, engine->m_pcbs.end());
    engine->m_pcbs.erase(dead, engine->m_pcbs.end());
    for (ZelvPcb* pcb : reap) delete pcb;
    engine->SynCacheTick();
    engine->m_base.Wheel().Arm(&engine->m_tickTimer, 1, &ZelvTcpEngine::TickTimer, engine);
}

void ZelvTcpEngine::SlowTimer(void* self) {
    auto* engine = static_cast<ZelvTcpEngine*>(self);
    CJUXLockGuard guard(&engine->m_base.tcp);
    const uint32_t now = engine->Now();
    for (auto* list : {&engine->m_timeWaitShort, &engine->m_timeWaitLong}) {
        // Close removes the block from the list being walked, which would invalidate the iterator,
        // so the expired blocks are collected first and closed afterwards.
        std::vector<ZelvPcb*> expired;
        for (ZelvPcb* pcb : *list)
            if (SeqLeq(pcb->timeWaitExpiry, now)) expired.push_back(pcb);
        for (ZelvPcb* pcb : expired) engine->Close(pcb);
    }
    engine->m_base.Wheel().Arm(&engine->m_slowTimer, ZelvTcpValues::kSlowTimer, &ZelvTcpEngine::SlowTimer, engine);
}

// ---- Invariants ----

bool ZelvTcpEngine::CheckInvariants(std::string* what) {
    CJUXLockGuard guard(&m_base.tcp);
    int reassembly = 0;
    size_t sackBlocks = 0;
    for (ZelvPcb* pcb : m_pcbs) {
        // Close has already emptied a dead block's queues and taken them off the totals.
        if (pcb->dead) continue;
        const ZelvTcb& tp = pcb->tcb;
        reassembly += static_cast<int>(tp.reassembly.size());
        sackBlocks += tp.sacked.size();
        // Each hole lies below a SACKed block, so holes cannot outnumber blocks: with snd_una 1000
        // and blocks 2000-3000 and 4000-5000, the holes are 1000-2000 and 3000-4000.
        if (tp.sacked.size() > ZelvTcpValues::kSackHolesPerConnection || tp.holes.size() > tp.sacked.size()) {
            *what = "SACK scoreboard above its bound";
            return false;
        }
        if (static_cast<int>(tp.reassembly.size()) > ZelvTcpValues::kReassemblyPerConnection) {
            *what = "reassembly queue above its bound";
            return false;
        }
        // Placed after the counting, so that these blocks still enter the totals; they have no
        // send sequence space in use to check.
        if (tp.state == kTcpListen || tp.state == kTcpClosed) continue;
        if (SeqGt(tp.sndUna, tp.sndNxt) || SeqGt(tp.sndNxt, tp.sndMax)) {
            *what = std::string("una <= nxt <= max broken in ") + ZelvTcpStateName(tp.state);
            return false;
        }
        for (const ZelvSackHole& hole : tp.holes) {
            // A hole runs from start up to but not including end, so end may equal snd_max, while
            // start equal to end would be an empty hole and is refused.
            if (SeqLt(hole.start, tp.sndUna) || SeqGt(hole.end, tp.sndMax) || SeqGeq(hole.start, hole.end)) {
                *what = "SACK hole outside the window";
                return false;
            }
        }
        if (pcb->socket != nullptr) {
            for (ZelvSocketBuffer* sb : {&pcb->socket->receive, &pcb->socket->send}) {
                CJUXLockGuard lock(sb->Lock());
                if (sb->ChainLength() != sb->Bytes()) {
                    *what = "a socket buffer's count differs from its chain";
                    return false;
                }
            }
        }
    }
    if (reassembly != m_reassemblyTotal) {
        *what = "library reassembly count differs from the queues";
        return false;
    }
    if (sackBlocks != m_sackBlocksTotal) {
        *what = "library SACK block count differs from the scoreboards";
        return false;
    }
    return true;
}

bool ZelvTcpEngine::CheckTimers(std::string* what) {
    CJUXLockGuard guard(&m_base.tcp);
    for (ZelvPcb* pcb : m_pcbs) {
        // EnterTimeWait cancels all five timers, so such a block has none to check.
        if (pcb->dead || pcb->inTimeWait) continue;
        const ZelvTcb& tp = pcb->tcb;
        if (tp.state < kTcpSynSent) continue;
        const bool rexmt = m_base.Wheel().IsPending(&pcb->tcb.rexmt);
        const bool persist = m_base.Wheel().IsPending(&pcb->tcb.persist);
        // An unacknowledged SYN or FIN counts as data in flight here, since each takes one
        // sequence number.
        if (tp.sndMax != tp.sndUna && !rexmt && !persist) {
            *what = std::string("data in flight without a retransmission timer in ") + ZelvTcpStateName(tp.state);
            return false;
        }
        // Persisting with data in flight is right once the peer closed its window on it: output then
        // pulled snd_nxt back to snd_una, and only probes go until the window opens.
        if (persist && tp.sndMax - tp.sndUna > 1 && tp.sndNxt != tp.sndUna) {
            *what = "the persist timer runs while data is being sent";
            // Reached with snd_una 1000, snd_nxt 2000 and snd_max 3000. With snd_nxt back at 1000,
            // or snd_max at 1001 for a single probe byte, the check passes.
            return false;
        }
        if (persist && rexmt && tp.sndNxt == tp.sndUna && tp.sndWnd == 0) {
            *what = "retransmission and persist timers both run on a closed window";
            return false;
        }
    }
    return true;
}
