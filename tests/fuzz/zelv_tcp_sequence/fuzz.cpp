// The TCP engine fed a sequence of segments on one connection, its clock stepped and the application
// reading, sending and closing between them (the zelv_tcp target feeds one segment per input).
//
// The connection starts ESTABLISHED by a passive open with SACK, timestamps and window scaling; or, when
// the first input byte is odd, as an active open in SYN_SENT whose answer is the first peer segment (a
// SYN there always carries the peer's fixed ISS). The peer's data bytes and ours are a fixed function of
// their stream position, so every byte can be checked where it shows up.
//
// Input: a list of steps; each step's first byte picks the step (value % 8), its parameters follow:
//   0 peer segment: flags, seq offset from rcv_nxt (int16), ack offset from snd_una (int16), window
//     (uint16), data length (byte), echo age (byte: ticks back, 255 = from the future), SACK blocks (byte:
//     count % 3, then per block start offset from snd_una (uint16) and length (byte)).
//   1 clock: ticks (byte) run one at a time.
//   2 application reads up to (byte) × 64 bytes.
//   3 application sends (byte) × 64 bytes.
//   4 application shuts its sending side.
//   5 application disconnects.
//   6 peer segment with raw seq and ack (uint32 each), flags, window (uint16), data length (byte).
//   7 application aborts when the parameter byte is 0xAB, else reads everything buffered.
// After every step: the engine's invariants and timer rules hold; bytes read come once and in order and
// equal the peer's; bytes read plus bytes buffered match rcv_nxt while the receive side is open; every
// segment of ours carries our bytes at their own sequence numbers (a SYN none); queues stay bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/security/random.h"
#include "runtime/system/random.h"
#include "tests/fuzz/counting_random.h"
#include "transport/zelv/tcp_internal.h"
#include "transport/zelv/tcp_test_link.h"

namespace {

constexpr uint32_t kLocal = 0x0A000001, kPeer = 0x0A000002;
constexpr uint16_t kPort = 80, kPeerPort = 40000;
constexpr uint32_t kPeerIss = 1000;

uint8_t PeerByte(uint32_t position) { return static_cast<uint8_t>((position * 2654435761u) >> 24); }
uint8_t OurByte(uint32_t position) { return static_cast<uint8_t>((position * 40503u + 7) >> 8); }

[[noreturn]] void Fail() { __builtin_trap(); }

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
    uint32_t U32() { return uint32_t{U16()} << 16 | U16(); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

struct World {
    ZelvCapture cap{65536, 0};
    ZelvSocket* socket = nullptr;
    uint32_t iss = 0;            // ours
    uint32_t peerTs = 100;       // the peer's timestamp clock
    uint32_t read = 0;           // peer bytes the application read
    uint32_t sent = 0;           // our bytes the application handed to the engine
    bool closedReceive = false;  // the application let go of the receive side (disconnect, abort)

    ZelvTcpEngine& E() { return *cap.node.engine; }

    void Deliver(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, std::vector<uint8_t> options,
                 std::vector<uint8_t> data) {
        ZelvCrafted c;
        c.source = kPeer;
        c.destination = kLocal;
        c.sourcePort = kPeerPort;
        c.destinationPort = kPort;
        c.seq = seq;
        c.ack = ack;
        c.flags = flags;
        c.window = window;
        c.options = std::move(options);
        c.data = std::move(data);
        cap.node.Deliver(ZelvCraft(c));
    }

    std::vector<uint8_t> Ts(uint32_t echo) {
        ++peerTs;
        return {1,
                1,
                8,
                10,
                static_cast<uint8_t>(peerTs >> 24),
                static_cast<uint8_t>(peerTs >> 16),
                static_cast<uint8_t>(peerTs >> 8),
                static_cast<uint8_t>(peerTs),
                static_cast<uint8_t>(echo >> 24),
                static_cast<uint8_t>(echo >> 16),
                static_cast<uint8_t>(echo >> 8),
                static_cast<uint8_t>(echo)};
    }

    bool Build(bool active) {
        if (!cap.Init()) return false;
        std::vector<uint8_t> syn = {2, 4, 5, 0xB4, 1, 1, 4, 2, 1, 3, 3, 5};
        const std::vector<uint8_t> ts = Ts(0);
        syn.insert(syn.end(), ts.begin(), ts.end());
        if (active) {
            socket = cap.node.NewSocket();
            E().Attach(socket, 1388);
            E().Bind(socket, kLocal, kPort, kPeer, kPeerPort);
            E().Connect(socket, kPeer, kPeerPort);
            auto out = cap.Take();
            if (out.empty()) return false;
            iss = out[0].seq;
        } else {
            socket = cap.node.NewSocket();
            E().Attach(socket, 1388);
            E().Bind(socket, kLocal, kPort);
            E().Listen(socket);
            Deliver(kPeerIss, 0, kThSyn, 65535, syn, {});
            auto out = cap.Take();
            if (out.empty()) return false;
            iss = out[0].seq;
            Deliver(kPeerIss + 1, iss + 1, kThAck, 65535, Ts(out[0].parsed.tsVal), {});
        }
        return true;
    }

    ZelvPcb* Pcb() { return socket != nullptr ? E().PcbOf(socket) : nullptr; }
    bool SynSent() {
        ZelvPcb* pcb = Pcb();
        return pcb != nullptr && pcb->tcb.state == kTcpSynSent;
    }

    std::vector<uint8_t> PeerData(uint32_t seq, size_t length) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i) data[i] = PeerByte(seq - (kPeerIss + 1) + static_cast<uint32_t>(i));
        return data;
    }

    void ReadApp(size_t most) {
        if (socket == nullptr || closedReceive || E().PcbOf(socket) == nullptr) return;
        std::vector<uint8_t> bytes;
        {
            CJUXLockGuard r(socket->receive.Lock());
            const size_t n = std::min<size_t>(most, socket->receive.Bytes());
            bytes.resize(n);
            if (n > 0 && !socket->receive.CopyOut(0, n, bytes.data())) Fail();
            socket->receive.Drop(n);
        }
        for (uint8_t b : bytes) {
            if (b != PeerByte(read)) Fail();  // once and in order
            ++read;
        }
        E().Received(socket);
    }

    void SendApp(size_t n) {
        if (socket == nullptr || E().PcbOf(socket) == nullptr || n == 0) return;
        {
            CJUXLockGuard s(socket->send.Lock());
            if (socket->send.cantSendMore || socket->send.Bytes() + n > socket->send.HighWater()) return;
        }
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = OurByte(sent + static_cast<uint32_t>(i));
        ZelvPacketBuffer* chain = ZelvChainFromBytes(cap.node.base.Pool(), bytes.data(), n);
        if (chain == nullptr) return;
        if (E().Send(socket, chain) == 0) sent += static_cast<uint32_t>(n);
    }

    // Everything we sent since the last look: our bytes at their own sequence numbers.
    void CheckOutput() {
        for (const ZelvParsed& s : cap.Take()) {
            if ((s.flags & kThRst) != 0) continue;
            if ((s.flags & kThSyn) != 0) {
                if (s.seq != iss || s.dataLength != 0) Fail();
                continue;
            }
            if (s.dataLength == 0) continue;
            const uint32_t offset = s.seq - (iss + 1);
            if (offset >= sent || s.dataLength > sent - offset) Fail();
            for (size_t i = 0; i < s.dataLength; ++i)
                if (s.data[i] != OurByte(offset + static_cast<uint32_t>(i))) Fail();
        }
    }

    void CheckState() {
        std::string what;
        if (!E().CheckInvariants(&what) || !E().CheckTimers(&what)) Fail();
        ZelvPcb* pcb = Pcb();
        if (pcb == nullptr || pcb->dead || pcb->inTimeWait) return;
        const ZelvTcb& tp = pcb->tcb;
        if (tp.reassembly.size() > static_cast<size_t>(ZelvTcpValues::kReassemblyPerConnection)) Fail();
        if (tp.sacked.size() > ZelvTcpValues::kSackHolesPerConnection) Fail();
        // The queued data reaches beyond rcv_nxt, in order, and is the peer's.
        uint32_t last = tp.rcvNxt;
        bool first = true;
        for (const ZelvReassemblySegment& q : tp.reassembly) {
            const uint32_t end = q.seq + static_cast<uint32_t>(q.data.size());
            if (q.data.empty() && !q.fin) Fail();  // a FIN alone may wait
            if (first ? (q.data.empty() ? SeqLt(q.seq, last) : SeqLeq(end, last)) : SeqLt(q.seq, last)) Fail();
            first = false;
            for (size_t i = 0; i < q.data.size(); ++i)
                if (q.data[i] != PeerByte(q.seq - (kPeerIss + 1) + static_cast<uint32_t>(i))) Fail();
            last = end;
        }
        if (tp.state < kTcpSynReceived) return;
        CJUXLockGuard r(socket->receive.Lock());
        if (socket->receive.Bytes() > socket->receive.Limit()) Fail();
        // While the application reads and no FIN came, rcv_nxt counts exactly the bytes read or buffered.
        const bool finReceived =
            tp.state == kTcpCloseWait || tp.state == kTcpClosing || tp.state == kTcpLastAck || tp.state == kTcpTimeWait;
        if (!closedReceive && !finReceived && !socket->receive.cantReceiveMore &&
            tp.rcvNxt - (kPeerIss + 1) != read + socket->receive.Bytes())
            Fail();
    }

    void PeerSegment(Input& in) {
        ZelvPcb* pcb = Pcb();
        const uint8_t flags = in.U8() & 0x3F;
        const int16_t seqOffset = static_cast<int16_t>(in.U16());
        const int16_t ackOffset = static_cast<int16_t>(in.U16());
        const uint16_t window = in.U16();
        const uint8_t length = in.U8();
        const uint8_t age = in.U8();
        const uint8_t blocks = in.U8() % 3;
        const uint32_t rcvNxt = pcb != nullptr ? pcb->tcb.rcvNxt : kPeerIss + 1;
        const uint32_t sndUna = pcb != nullptr ? pcb->tcb.sndUna : iss + 1;
        const uint32_t now = cap.node.base.Ticks();
        std::vector<uint8_t> options = Ts(age == 255 ? now + 1000 : now - age);
        if (blocks > 0) {
            options.insert(options.end(), {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks)});
            for (int b = 0; b < blocks; ++b) {
                const uint32_t start = sndUna + in.U16();
                const uint32_t end = start + in.U8();
                for (uint32_t v : {start, end})
                    options.insert(options.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                                   static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
            }
        }
        uint32_t seq = rcvNxt + static_cast<uint32_t>(static_cast<int32_t>(seqOffset));
        if (SynSent()) {
            // The answer to our SYN: the peer's SYN options, at its ISS.
            seq = kPeerIss;
            const std::vector<uint8_t> ts(options.begin(), options.begin() + 12);
            options = {2, 4, 5, 0xB4, 1, 1, 4, 2, 1, 3, 3, 5};
            options.insert(options.end(), ts.begin(), ts.end());
            Deliver(seq, sndUna + static_cast<uint32_t>(static_cast<int32_t>(ackOffset)), flags, window, options,
                    (flags & kThSyn) != 0 ? PeerData(seq + 1, length) : std::vector<uint8_t>());
            return;
        }
        // A SYN takes the segment's first sequence number, its data the ones after.
        Deliver(seq, sndUna + static_cast<uint32_t>(static_cast<int32_t>(ackOffset)), flags, window, options,
                PeerData(seq + ((flags & kThSyn) != 0 ? 1 : 0), length));
    }

    void RawSegment(Input& in) {
        const uint32_t seq = in.U32();
        const uint32_t ack = in.U32();
        uint8_t flags = in.U8() & 0x3F;
        const uint16_t window = in.U16();
        const uint8_t length = in.U8();
        if (SynSent()) flags &= static_cast<uint8_t>(~kThSyn);  // the peer's ISS is fixed
        Deliver(seq, ack, flags, window, Ts(cap.node.base.Ticks()),
                PeerData(seq + ((flags & kThSyn) != 0 ? 1 : 0), length));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vesku::fuzz::CountingRandom random;
    vesku::platform::RandomSource* previous = vesku::platform::SetRandomSourceForTesting(&random);
    JUXRandomPoolResetForTesting();
    {
        World world;
        if (!world.Build((data[0] & 1) != 0)) abort();
        Input in(data + 1, size - 1);
        world.CheckOutput();
        world.CheckState();
        for (int steps = 0; steps < 256 && !in.Empty(); ++steps) {
            switch (in.U8() % 8) {
                case 0:
                    world.PeerSegment(in);
                    break;
                case 1: {
                    const int ticks = in.U8();
                    for (int t = 0; t < ticks; ++t) {
                        world.cap.Ticks(1);
                        world.CheckOutput();
                        world.CheckState();
                    }
                    break;
                }
                case 2:
                    world.ReadApp(size_t{in.U8()} * 64);
                    break;
                case 3:
                    world.SendApp(size_t{in.U8()} * 64);
                    break;
                case 4:
                    if (world.Pcb() != nullptr) world.E().Shutdown(world.socket);
                    break;
                case 5:
                    if (world.Pcb() != nullptr) {
                        world.closedReceive = true;
                        world.E().Disconnect(world.socket);
                    }
                    break;
                case 6:
                    world.RawSegment(in);
                    break;
                default:
                    if (in.U8() == 0xAB && world.Pcb() != nullptr) {
                        world.closedReceive = true;
                        world.E().Abort(world.socket);
                    } else {
                        world.ReadApp(SIZE_MAX);
                    }
                    break;
            }
            world.CheckOutput();
            world.CheckState();
        }
    }
    JUXRandomPoolResetForTesting();
    vesku::platform::SetRandomSourceForTesting(previous);
    return 0;
}
