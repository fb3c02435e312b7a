// One segment as it arrives at the TCP engine, to an engine holding connections in LISTEN, SYN_SENT,
// SYN_RCVD, ESTABLISHED (data in flight, SACK holes, queued out-of-order data), FIN_WAIT_2 and TIME_WAIT.
//
// Input: byte 0 picks the target (value % 7: one of the six connections, or 6 for the raw datagram);
// byte 1 holds flags (bit 0: sequence and acknowledgement numbers are offsets from the target's
// rcv_nxt and snd_una; bit 1: the checksum is left as given and not verified; bits 4-7: ticks run after
// the input); the rest is the TCP segment (header onward), whose ports and addresses are set to the
// target's, behind an IPv4 header whose total length is right. In raw mode the rest is the whole datagram.
// Random bytes and ticks are scripted, so a run replays. After each input the engine's invariants must
// hold (buffer counts match their chains, una <= nxt <= max, the scoreboard inside the window).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/security/random.h"
#include "runtime/system/random.h"
#include "tests/fuzz/counting_random.h"
#include "transport/zelv/tcp_test_link.h"

namespace {

constexpr uint32_t kLocal = 0x0A000001, kPeer = 0x0A000002;

struct Target {
    uint16_t localPort, peerPort;
    ZelvSocket* socket;
};

std::vector<uint8_t> Ts(uint32_t val) { return {1, 1, 8, 10, 0, 0, 0, static_cast<uint8_t>(val), 0, 0, 0, 1}; }

struct World {
    ZelvCapture cap{65536, 0};  // small buffers: a pool chunk of 256 KiB per run
    Target targets[6] = {};
    uint8_t tsVal = 10;

    ZelvTcpEngine& E() { return *cap.node.engine; }

    void Deliver(uint16_t localPort, uint16_t peerPort, uint32_t seq, uint32_t ack, uint8_t flags,
                 std::vector<uint8_t> options, std::vector<uint8_t> data = {}) {
        ZelvCrafted c;
        c.source = kPeer;
        c.destination = kLocal;
        c.sourcePort = peerPort;
        c.destinationPort = localPort;
        c.seq = seq;
        c.ack = ack;
        c.flags = flags;
        c.options = std::move(options);
        c.data = std::move(data);
        cap.node.Deliver(ZelvCraft(c));
    }

    ZelvSocket* Listen(uint16_t port) {
        ZelvSocket* s = cap.node.NewSocket();
        E().Attach(s, 1388);
        E().Bind(s, kLocal, port);
        E().Listen(s);
        return s;
    }

    // A passive open on port; returns our next sequence number.
    uint32_t Establish(uint16_t port, uint16_t peerPort, ZelvSocket** socket) {
        *socket = Listen(port);
        std::vector<uint8_t> syn = {2, 4, 5, 0xB4, 1, 1, 4, 2, 1, 3, 3, 5};
        for (uint8_t b : Ts(++tsVal)) syn.push_back(b);
        Deliver(port, peerPort, 1000, 0, kThSyn, syn);
        const uint32_t iss = cap.Take().at(0).seq;
        Deliver(port, peerPort, 1001, iss + 1, kThAck, Ts(++tsVal));
        return iss + 1;
    }

    bool Build() {
        if (!cap.Init()) return false;
        // ESTABLISHED with data in flight, SACK holes and queued out-of-order data.
        ZelvSocket* s = nullptr;
        uint32_t next = Establish(80, 40000, &s);
        std::vector<uint8_t> bytes(20000, 0x33);
        E().Send(s, ZelvChainFromBytes(cap.node.base.Pool(), bytes.data(), bytes.size()));
        cap.Take();
        std::vector<uint8_t> sack = Ts(++tsVal);
        const uint32_t a = next + 1336, b = next + 2672;
        for (uint8_t v : {1, 1, 5, 10}) sack.push_back(v);
        for (uint32_t v : {a, b})
            for (int shift = 24; shift >= 0; shift -= 8) sack.push_back(static_cast<uint8_t>(v >> shift));
        Deliver(80, 40000, 1001, next, kThAck, sack);
        Deliver(80, 40000, 1501, next, kThAck, Ts(++tsVal), std::vector<uint8_t>(100, 7));
        targets[0] = {80, 40000, s};
        // FIN_WAIT_2.
        next = Establish(81, 40001, &s);
        E().Shutdown(s);
        Deliver(81, 40001, 1001, next + 1, kThAck, Ts(++tsVal));
        targets[1] = {81, 40001, s};
        // TIME_WAIT.
        next = Establish(82, 40002, &s);
        E().Shutdown(s);
        Deliver(82, 40002, 1001, next + 1, kThAck, Ts(++tsVal));
        Deliver(82, 40002, 1001, next + 1, kThAck | kThFin, Ts(++tsVal));
        targets[2] = {82, 40002, nullptr};
        // LISTEN.
        targets[3] = {83, 40003, Listen(83)};
        // SYN_SENT.
        s = cap.node.NewSocket();
        E().Attach(s, 1388);
        E().Bind(s, kLocal, 50000, kPeer, 90);
        E().Connect(s, kPeer, 90);
        targets[4] = {50000, 90, s};
        // SYN_RCVD: a simultaneous open.
        s = cap.node.NewSocket();
        E().Attach(s, 1388);
        E().Bind(s, kLocal, 50001, kPeer, 91);
        E().Connect(s, kPeer, 91);
        Deliver(50001, 91, 3000, 0, kThSyn, {2, 4, 5, 0xB4});
        targets[5] = {50001, 91, s};
        cap.Take();
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    vesku::fuzz::CountingRandom random;
    vesku::platform::RandomSource* previous = vesku::platform::SetRandomSourceForTesting(&random);
    JUXRandomPoolResetForTesting();
    {
        World world;
        if (!world.Build()) abort();
        const uint8_t pick = data[0] % 7;
        const uint8_t flags = data[1];
        std::vector<uint8_t> packet;
        if (pick == 6) {
            packet.assign(data + 2, data + size);
        } else {
            const Target& t = world.targets[pick];
            std::vector<uint8_t> tcp(data + 2, data + size);
            if (tcp.size() < 20) tcp.resize(20, 0);
            tcp[0] = static_cast<uint8_t>(t.peerPort >> 8);
            tcp[1] = static_cast<uint8_t>(t.peerPort);
            tcp[2] = static_cast<uint8_t>(t.localPort >> 8);
            tcp[3] = static_cast<uint8_t>(t.localPort);
            if ((flags & 1) != 0 && t.socket != nullptr) {
                if (ZelvPcb* pcb = world.E().PcbOf(t.socket)) {
                    auto add = [&](size_t at, uint32_t base) {
                        uint32_t v = (uint32_t{tcp[at]} << 24 | uint32_t{tcp[at + 1]} << 16 |
                                      uint32_t{tcp[at + 2]} << 8 | tcp[at + 3]) +
                                     base;
                        for (int i = 0; i < 4; ++i)
                            tcp[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
                    };
                    add(4, pcb->tcb.rcvNxt);
                    add(8, pcb->tcb.sndUna);
                }
            }
            packet.assign(20, 0);
            packet[0] = 0x45;
            const size_t total = 20 + tcp.size();
            packet[2] = static_cast<uint8_t>(total >> 8);
            packet[3] = static_cast<uint8_t>(total);
            packet[9] = 6;
            for (int i = 0; i < 4; ++i) {
                packet[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(kPeer >> (24 - 8 * i));
                packet[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(kLocal >> (24 - 8 * i));
            }
            if ((flags & 2) == 0) {
                tcp[16] = tcp[17] = 0;
                const uint16_t sum = ZelvTcpChecksum(kPeer, kLocal, tcp.data(), tcp.size());
                tcp[16] = static_cast<uint8_t>(sum >> 8);
                tcp[17] = static_cast<uint8_t>(sum);
            }
            packet.insert(packet.end(), tcp.begin(), tcp.end());
        }
        world.cap.node.Deliver(packet, (flags & 2) == 0);
        std::string what;
        if (!world.E().CheckInvariants(&what)) abort();
        world.cap.Ticks(flags >> 4);
        if (!world.E().CheckInvariants(&what)) abort();
    }
    JUXRandomPoolResetForTesting();
    vesku::platform::SetRandomSourceForTesting(previous);
    return 0;
}
