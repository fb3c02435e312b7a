// The fixture of the segment-level tests: one engine, a crafted peer, a capture of what leaves (tests only).
#pragma once

#include <gtest/gtest.h>

#include "runtime/system/random.h"
#include "tests/support/random_double.h"
#include "transport/zelv/tcp_test_link.h"

// Builds TCP segments as a remote peer would send them, feeds them to one engine and collects what
// it emits for the tests to check. The option builders give raw header bytes, FromPeer puts them
// in a segment stamped with the running ports and sequence numbers, and Deliver passes that to the
// engine. EstablishPassive or StartActive has to run first where a test needs a connection, since
// they set the socket and counters the other helpers use.
inline constexpr uint32_t kLocal = 0x0A000001, kPeer = 0x0A000002;

// Each optional group is padded with NOPs (1) to a multiple of four bytes, as the TCP data offset
// counts 32-bit words; with all of them on, the list is 24 bytes. Only the low 16 bits of tsVal
// are written, so a value above 65535 would be cut.
inline std::vector<uint8_t> SynOptions(uint16_t mss = 1460, bool scale = true, bool sack = true, bool ts = true,
                                       uint32_t tsVal = 1000) {
    std::vector<uint8_t> o = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
    if (sack) o.insert(o.end(), {1, 1, 4, 2});
    if (scale) o.insert(o.end(), {1, 3, 3, 5});
    if (ts)
        o.insert(o.end(),
                 {1, 1, 8, 10, 0, 0, static_cast<uint8_t>(tsVal >> 8), static_cast<uint8_t>(tsVal), 0, 0, 0, 0});
    return o;
}

// Two NOPs and the ten-byte option make 12 bytes, both values in network byte order.
inline std::vector<uint8_t> TsOption(uint32_t val, uint32_t ecr = 0) {
    return {1,
            1,
            8,
            10,
            static_cast<uint8_t>(val >> 24),
            static_cast<uint8_t>(val >> 16),
            static_cast<uint8_t>(val >> 8),
            static_cast<uint8_t>(val),
            static_cast<uint8_t>(ecr >> 24),
            static_cast<uint8_t>(ecr >> 16),
            static_cast<uint8_t>(ecr >> 8),
            static_cast<uint8_t>(ecr)};
}

class ZelvTcpSegment : public ::testing::Test {
protected:
    void SetUp() override {
        JUXRandomPoolResetForTesting();
        ASSERT_TRUE(cap.Init());
    }
    void TearDown() override { JUXRandomPoolResetForTesting(); }

    ZelvTcpEngine& E() { return *cap.node.engine; }

    // Attach has to come before Bind, which fails with kZelvEINVAL on a socket without a control
    // block. The checks are EXPECT because gtest's ASSERT macros need a function returning void.
    ZelvSocket* ListenOn(uint16_t port) {
        ZelvSocket* s = cap.node.NewSocket();
        EXPECT_EQ(0, E().Attach(s, 1388));
        EXPECT_EQ(0, E().Bind(s, kLocal, port));
        EXPECT_EQ(0, E().Listen(s));
        return s;
    }

    // Takes a snapshot of peerNext and ourNext without advancing either: after delivering data, a
    // SYN or a FIN, the caller raises peerNext itself. Each call raises tsVal, so a segment built
    // later carries a newer timestamp, unless its options are replaced.
    ZelvCrafted FromPeer(uint8_t flags, std::vector<uint8_t> data = {}) {
        ZelvCrafted c;
        c.source = kPeer;
        c.destination = kLocal;
        c.sourcePort = peerPort;
        c.destinationPort = localPort;
        c.seq = peerNext;
        c.ack = ourNext;
        c.flags = flags;
        c.window = 65535;
        c.options = TsOption(++tsVal, 1);
        c.data = std::move(data);
        return c;
    }
    void Deliver(const ZelvCrafted& c) { cap.node.Deliver(ZelvCraft(c)); }

    // LISTEN -> (SYN, SYN-ACK, ACK) -> ESTABLISHED on localPort.
    void EstablishPassive(uint16_t port = 80, uint16_t fromPort = 40000, bool sack = true) {
        localPort = port;
        peerPort = fromPort;
        socket = ListenOn(port);
        peerNext = 1000;
        ZelvCrafted syn = FromPeer(kThSyn);
        syn.options = SynOptions(1460, true, sack, true, ++tsVal);
        Deliver(syn);
        auto out = cap.Take();
        ASSERT_EQ(1u, out.size());
        // A SYN uses up one sequence number, so both sides move on by one: the peer's SYN at 1000
        // makes its next segment start at 1001.
        ourNext = out[0].seq + 1;
        ++peerNext;
        Deliver(FromPeer(kThAck));
        // The listening socket itself becomes the connected one; no second socket is made.
        ASSERT_EQ(kTcpEstablished, E().StateOf(socket));
        EXPECT_TRUE(cap.Take().empty());
    }

    // CLOSED -> SYN_SENT on port 50000 towards the peer's port 80.
    void StartActive() {
        localPort = 50000;
        peerPort = 80;
        socket = cap.node.NewSocket();
        ASSERT_EQ(0, E().Attach(socket, 1388));
        ASSERT_EQ(0, E().Bind(socket, kLocal, localPort, kPeer, peerPort));
        ASSERT_EQ(0, E().Connect(socket, kPeer, peerPort));
        auto out = cap.Take();
        ASSERT_EQ(1u, out.size());
        ASSERT_EQ(kThSyn, out[0].flags);
        syn = out[0];
        ourNext = out[0].seq + 1;
        // The peer's SYN is still to be sent with this number; the test builds the answer and adds
        // one afterwards if it sends more.
        peerNext = 5000;
    }

    // ESTABLISHED -> FIN_WAIT_1 (our FIN out).
    void CloseOurSide(bool disconnect = false) {
        if (disconnect) {
            ASSERT_EQ(0, E().Disconnect(socket));
        } else {
            ASSERT_EQ(0, E().Shutdown(socket));
        }
        auto out = cap.Take();
        ASSERT_EQ(1u, out.size());
        ASSERT_TRUE(out[0].flags & kThFin);
        // Our FIN takes a sequence number too, so the next FromPeer acknowledges it; a test that
        // wants it unacknowledged sets ack to ourNext - 1.
        ++ourNext;
    }

    // The application writes n pattern bytes.
    void Write(size_t n) {
        // ourNext stays as it was, so FromPeer does not acknowledge these bytes; AckTo takes the
        // number explicitly.
        std::vector<uint8_t> bytes(n, 0x5A);
        ZelvPacketBuffer* chain = ZelvChainFromBytes(cap.node.base.Pool(), bytes.data(), n);
        ASSERT_EQ(0, E().Send(socket, chain));
    }

    // The peer acknowledges up to ack, echoing a timestamp `rtt` ticks old.
    void AckTo(uint32_t ack, uint32_t rtt = 2, std::vector<ZelvSackBlock> sack = {}, uint16_t window = 65535) {
        ZelvCrafted c = FromPeer(kThAck);
        c.ack = ack;
        c.window = window;
        // At tick 100 with rtt 2 the echoed value is 99.
        c.options = TsOption(++tsVal, cap.node.base.Ticks() + 1 - rtt);
        if (!sack.empty()) {
            // The length byte covers kind, length and eight bytes a block: 10 for one block, 26
            // for three. With the NOPs and the 12 timestamp bytes, three blocks fill the 40 bytes
            // TCP allows for options, so a fourth does not fit.
            c.options.insert(c.options.end(), {1, 1, 5, static_cast<uint8_t>(2 + 8 * sack.size())});
            for (const ZelvSackBlock& b : sack) {
                for (uint32_t v : {b.start, b.end})
                    c.options.insert(c.options.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
            }
        }
        Deliver(c);
    }

    // Valid only while the socket has its control block; PcbOf gives null once the connection is
    // dropped or in TIME_WAIT.
    ZelvTcb& Tcb() { return E().PcbOf(socket)->tcb; }

    uint32_t ReceivedBytes() {
        CJUXLockGuard r(socket->receive.Lock());
        return socket->receive.Bytes();
    }

    vesku::test::RandomDouble random;
    ZelvCapture cap;
    ZelvSocket* socket = nullptr;
    ZelvParsed syn;  // of the active open
    uint16_t localPort = 80, peerPort = 40000;
    // Sequence number of the peer's next segment, the acknowledgement it carries for our side, and
    // the last peer timestamp used.
    uint32_t peerNext = 0, ourNext = 0, tsVal = 1000;
};
