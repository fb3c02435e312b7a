// Two engines on their real timer threads, a link thread, and one writer and one reader thread per
// direction: the transfers hunt races (ThreadSanitizer runs these); the deterministic tests carry the volume.
#include <gtest/gtest.h>

#include <thread>

#include "transport/zelv/tcp_pair_test.h"

namespace {

constexpr DWORD kWaitMs = 200;
constexpr int kGiveUpWaits = 300;  // 60 s without progress fails the case instead of hanging

// Sends total bytes of one direction's pattern, waiting whenever the send buffer has no room. The
// idle count grows only on a timed-out wait and restarts once there is room, so it limits a
// standstill and not the whole transfer. The result is true only if every byte was accepted by the
// engine.
void Writer(ZelvTcpEngine* engine, ZelvSocket* socket, uint64_t total, int direction, bool* ok) {
    std::vector<uint8_t> bytes;
    uint64_t sent = 0;
    int idle = 0;
    while (sent < total && idle < kGiveUpWaits) {
        uint32_t space = 0;
        {
            // The scope ends before engine->Send is called: the library and "tcp" locks come
            // before a buffer lock, so the engine is not entered with this one held.
            CJUXLockGuard s(socket->send.Lock());
            space = socket->send.Space();
            if (space == 0) {
                if (socket->send.Wait(s, kWaitMs) != 0) ++idle;
                continue;
            }
        }
        idle = 0;
        // The space was read under a lock since released, but each socket has a single writer, so
        // no other test thread uses it up in between.
        const uint64_t n = std::min<uint64_t>({space, total - sent, 32768});
        bytes.resize(n);
        // Each byte follows from its stream position and direction, so the reader can check it
        // without sharing data with the writer.
        for (uint64_t i = 0; i < n; ++i) bytes[i] = ZelvStreamByte(sent + i, direction);
        ZelvPacketBuffer* chain = ZelvChainFromBytes(engine->Base().Pool(), bytes.data(), n);
        if (chain == nullptr || engine->Send(socket, chain) != 0) break;
        sent += n;
    }
    *ok = sent == total;
}

// Empties the receive buffer in one go each time and compares the bytes after leaving the lock. A
// mismatch is remembered but does not stop the transfer, so the writer on the other side can still
// finish.
void Reader(ZelvTcpEngine* engine, ZelvSocket* socket, uint64_t total, int direction, bool* ok) {
    std::vector<uint8_t> bytes;
    uint64_t received = 0;
    bool intact = true;
    int idle = 0;
    while (received < total && idle < kGiveUpWaits) {
        uint32_t have = 0;
        {
            CJUXLockGuard r(socket->receive.Lock());
            have = socket->receive.Bytes();
            if (have == 0) {
                // Looked at only when the buffer is empty, so bytes that arrived before the end of
                // the stream are still read.
                if (socket->receive.cantReceiveMore) break;
                if (socket->receive.Wait(r, kWaitMs) != 0) ++idle;
                continue;
            }
            bytes.resize(have);
            socket->receive.CopyOut(0, have, bytes.data());
            socket->receive.Drop(have);
        }
        idle = 0;
        for (uint32_t i = 0; i < have; ++i)
            if (bytes[i] != ZelvStreamByte(received + i, direction)) intact = false;
        received += have;
        // Called once the bytes are dropped and the buffer lock is left, so the engine finds the
        // new room.
        engine->Received(socket);
    }
    *ok = intact && received == total;
}

// One parameter set: loss is a fraction, so 0.01 is one packet in a hundred, and bytes is the
// amount sent in each direction.
struct ThreadedCase {
    const char* name;
    double loss;
    uint64_t bytes;
};

// The test framework finds this by argument-dependent lookup and prints the name in place of the
// struct's raw bytes.
void PrintTo(const ThreadedCase& c, std::ostream* os) { *os << c.name; }

class ZelvTcpThreaded : public ::testing::TestWithParam<ThreadedCase> {};

TEST_P(ZelvTcpThreaded, BothWaysConcurrent) {
    const ThreadedCase& c = GetParam();
    vesku::test::RandomDouble random;
    JUXRandomPoolResetForTesting();
    ZelvTestNode a(/*threaded=*/true), b(/*threaded=*/true);
    // Declared after both nodes, so it is destroyed before the nodes it refers to.
    ZelvTestLink link(a, b, ZelvLinkOptions{.seed = 21, .loss = c.loss});
    ASSERT_TRUE(a.Init());
    ASSERT_TRUE(b.Init());
    link.StartThread();
    ZelvSocket* server = b.NewSocket();
    ZelvSocket* client = a.NewSocket();
    ASSERT_EQ(0, b.engine->Attach(server, 1388));
    ASSERT_EQ(0, b.engine->Bind(server, kAddressB, kServerPort));
    // The server listens before the client connects, and the same socket later carries the
    // connection: it is the one expected to be established below.
    ASSERT_EQ(0, b.engine->Listen(server));
    ASSERT_EQ(0, a.engine->Attach(client, 1388));
    ASSERT_EQ(0, a.engine->Bind(client, kAddressA, kClientPort, kAddressB, kServerPort));
    ASSERT_EQ(0, a.engine->Connect(client, kAddressB, kServerPort));
    for (ZelvSocket* s : {client, server}) {
        CJUXLockGuard r(s->receive.Lock());
        // The state is read again after each wait, so a wake-up for another reason does no harm
        // and a missed one costs at most 200 ms.
        for (int i = 0; i < kGiveUpWaits && (s->state.load() & ZelvSocket::kConnected) == 0; ++i)
            s->receive.Wait(r, kWaitMs);
    }
    ASSERT_EQ(kTcpEstablished, a.engine->StateOf(client));
    ASSERT_EQ(kTcpEstablished, b.engine->StateOf(server));
    // Each thread writes its own element, and the elements are read only after the joins, so they
    // need no lock.
    bool ok[4] = {};
    std::thread threads[] = {
        std::thread(Writer, a.engine.get(), client, c.bytes, 0, &ok[0]),
        std::thread(Reader, b.engine.get(), server, c.bytes, 0, &ok[1]),
        std::thread(Writer, b.engine.get(), server, c.bytes, 1, &ok[2]),
        std::thread(Reader, a.engine.get(), client, c.bytes, 1, &ok[3]),
    };
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(ok[0] && ok[1]) << "a -> b";
    EXPECT_TRUE(ok[2] && ok[3]) << "b -> a";
    // Both close; the blocks leave the tables (time-wait ends at a 500 ms timer).
    EXPECT_EQ(0, a.engine->Disconnect(client));
    EXPECT_EQ(0, b.engine->Disconnect(server));
    // At most 100 rounds of 10 ticks on a's clock, leaving as soon as both tables are empty.
    for (int i = 0; i < 100 && a.engine->TableCount() + b.engine->TableCount() > 0; ++i)
        a.base.WaitForTickProcessed(a.base.Ticks() + 10);
    EXPECT_EQ(0u, a.engine->TableCount() + b.engine->TableCount());
    link.StopThread();
}

// Under ThreadSanitizer every step costs several times more and losses wait for real time-outs: the
// sizes shrink there so each case stays within a few seconds (the races are in the same code paths).
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kCleanBytes = 1u << 20, kLossBytes = 256u << 10;
#else
// 4 MiB each way without loss and 1 MiB with it, against 1 MiB and 256 KiB in the branch above.
constexpr uint64_t kCleanBytes = 4u << 20, kLossBytes = 1u << 20;
#endif

INSTANTIATE_TEST_SUITE_P(Link, ZelvTcpThreaded,
                         ::testing::Values(ThreadedCase{"Clean", 0.0, kCleanBytes},
                                           ThreadedCase{"Loss1", 0.01, kLossBytes}),
                         [](const ::testing::TestParamInfo<ThreadedCase>& info) { return info.param.name; });

}  // namespace
