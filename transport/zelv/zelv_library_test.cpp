// The library interface over two tunnels of one library (zelv_tunnel_pair_test.h), ticked by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "transport/zelv/tcp_internal.h"
#include "transport/zelv/tcp_test_link.h"
#include "transport/zelv/zelv_tunnel_pair_test.h"

namespace {

using Pair = ZelvTunnelPair;
constexpr int kA = Pair::kA, kB = Pair::kB;

std::vector<BYTE> Pattern(size_t size, uint8_t seed) {
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 31 + seed + (i >> 9));
    return bytes;
}

// Reads what is there now (time-out 0) into out; the last result.
int Drain(int handle, std::vector<BYTE>* out) {
    BYTE buffer[16384];
    for (;;) {
        const int n = zelvRecv(handle, buffer, sizeof buffer, 0, 0);
        if (n <= 0) return n;
        out->insert(out->end(), buffer, buffer + n);
    }
}

struct InvalidOpen {
    const char* name;
    bool listen;
    bool badTunnel, noPhysical, noRemote, noLocal;
    int mtu;
    int expected;
};

void PrintTo(const InvalidOpen& c, std::ostream* os) { *os << c.name; }

class ZelvInvalidOpen : public ::testing::TestWithParam<InvalidOpen> {};

TEST_P(ZelvInvalidOpen, IsRefusedAndLeavesNothing) {
    const InvalidOpen& c = GetParam();
    Pair pair;
    ASSERT_TRUE(pair.Init());
    const ZelvEndpoint physical = Pair::Physical(kA), remote = Pair::Virtual(kB, 80);
    ZelvEndpoint local = Pair::Virtual(kA, 0);
    const int tunnel = c.badTunnel ? 99 : pair.Tunnel(kA);
    const int result =
        c.listen ? zelvListen(tunnel, c.noPhysical ? nullptr : &physical, c.noLocal ? nullptr : &local, nullptr, 20000,
                              c.mtu, &Pair::Completed, &pair.ConnectOutcome(kA))
                 : zelvConnect(tunnel, c.noPhysical ? nullptr : &physical, c.noRemote ? nullptr : &remote,
                               c.noLocal ? nullptr : &local, 20000, c.mtu, &Pair::Completed, &pair.ConnectOutcome(kA));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(pair.Library().ConnectionCount(), 0u);
    EXPECT_EQ(pair.Library().Base().SocketCount(), 0u);
    EXPECT_EQ(pair.Library().PendingOpens(), 0);
    EXPECT_EQ(local.port, 0) << "no port taken";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZelvInvalidOpen,
    ::testing::Values(InvalidOpen{"mtu39", false, false, false, false, false, 39, ZELV_E_INVALID},
                      InvalidOpen{"mtuNegative", false, false, false, false, false, -1, ZELV_E_INVALID},
                      InvalidOpen{"noPhysical", false, false, true, false, false, 0, ZELV_E_INVALID},
                      InvalidOpen{"noRemote", false, false, false, true, false, 0, ZELV_E_INVALID},
                      InvalidOpen{"noLocal", false, false, false, false, true, 0, ZELV_E_INVALID},
                      InvalidOpen{"listenMtu39", true, false, false, false, false, 39, ZELV_E_INVALID},
                      InvalidOpen{"unknownTunnel", false, true, false, false, false, 0, ZELV_E_NO_TUNNEL},
                      InvalidOpen{"listenUnknownTunnel", true, true, false, false, false, 0, ZELV_E_NO_TUNNEL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZelvLibrary, MtuZeroIsAskedOfTheTunnelOnceAtFirstNeed) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    pair.Capture(true);
    const int server = pair.Listen(kB, 80);
    ASSERT_GT(server, 0);
    pair.RunFor(100);
    EXPECT_EQ(pair.side(kB).mtuAsked.load(), 0) << "a listen without a peer needs no MTU";
    const int client = pair.Connect(kA, 80);
    ASSERT_GT(client, 0);
    EXPECT_EQ(pair.side(kA).mtuAsked.load(), 1) << "the SYN offers the MSS";
    ASSERT_TRUE(pair.RunUntil([&] { return pair.ListenOutcome(kB).value == 0; }, 100));
    const std::vector<BYTE> data = Pattern(100000, 1);
    ASSERT_EQ(zelvSend(client, data.data(), static_cast<int>(data.size()), 1000, nullptr), 0);
    std::vector<BYTE> got;
    ASSERT_TRUE(pair.RunUntil(
        [&] {
            Drain(server, &got);
            return got.size() == data.size();
        },
        500));
    EXPECT_EQ(pair.side(kA).mtuAsked.load(), 1);
    EXPECT_EQ(pair.side(kB).mtuAsked.load(), 1);
    // The SYN carried MSS 1388 - 40, and no datagram is larger than the MTU.
    const auto sent = pair.Captured(kA);
    ASSERT_FALSE(sent.empty());
    ASSERT_GE(sent[0].size(), 44u);
    EXPECT_EQ(sent[0][40], 2);
    EXPECT_EQ(Load16(&sent[0][42]), 1348);
    for (const auto& d : sent) EXPECT_LE(d.size(), 1388u);
}

TEST(ZelvLibrary, AGivenMtuIsUsedWithoutAskingTheTunnel) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    pair.Capture(true);
    ASSERT_GT(pair.Connect(kA, 80, 0, 20000, 1000), 0);
    EXPECT_EQ(pair.side(kA).mtuAsked.load(), 0);
    const auto sent = pair.Captured(kA);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Load16(&sent[0][42]), 960);
}

// An asynchronous open towards nobody: its failure comes at the first tick after the whole-second deadline
// of the monotonic clock, whatever the wall clock does meanwhile.
struct DeadlineCase {
    const char* name;
    int timeoutMs;
    int64_t wallShiftMs;  // applied to the wall clock right after the open
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class ZelvOpenDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ZelvOpenDeadline, FailsAtTheFirstTickPastTheWholeSecondDeadline) {
    const DeadlineCase& c = GetParam();
    Pair pair;
    ASSERT_TRUE(pair.Init());
    pair.SetLoss(1.0);
    const uint64_t start = GetTickCount64();
    ASSERT_EQ(start % 1000, 0u) << "the fake clock starts on a whole second";
    const int handle = pair.Connect(kA, 80, 0, c.timeoutMs);
    ASSERT_GT(handle, 0);
    pair.Clock().SetFileTime(
        static_cast<uint64_t>(static_cast<int64_t>(pair.Clock().FileTimeNow()) + c.wallShiftMs * 10000));
    const int seconds = c.timeoutMs < 17000 ? 17 : c.timeoutMs / 1000;
    // The deadline is start/1000 + seconds; the walk reports once the clock's second is later than it.
    const uint64_t failAt = start + (static_cast<uint64_t>(seconds) + 1) * 1000;
    pair.RunUntil([&] { return GetTickCount64() >= failAt - 10; }, 1000000);
    EXPECT_EQ(pair.ConnectOutcome(kA).value.load(), -100) << "still pending 10 ms before";
    pair.Step();
    EXPECT_EQ(GetTickCount64(), failAt);
    EXPECT_EQ(pair.ConnectOutcome(kA).value.load(), 1);
    EXPECT_EQ(pair.ConnectOutcome(kA).calls.load(), 1);
    EXPECT_EQ(pair.Library().PendingOpens(), 0);
    // The handle stays for its owner to close.
    EXPECT_EQ(zelvClose(handle, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ZelvOpenDeadline,
                         ::testing::Values(DeadlineCase{"raised5000", 5000, 0}, DeadlineCase{"given20500", 20500, 0},
                                           DeadlineCase{"wallBackAnHour", 5000, -3600000},
                                           DeadlineCase{"wallForwardAnHour", 5000, 3600000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZelvLibrary, LocalPortZeroIsTakenWrittenBackReleasedAndHandedOutAgain) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    const ZelvEndpoint physical = Pair::Physical(kA), remote = Pair::Virtual(kB, 80);
    ZelvEndpoint local = Pair::Virtual(kA, 0);
    const int handle =
        zelvConnect(pair.Tunnel(kA), &physical, &remote, &local, 20000, 0, &Pair::Completed, &pair.ConnectOutcome(kA));
    ASSERT_GT(handle, 0);
    EXPECT_EQ(ntohs(local.port), 50000);
    ZelvEndpoint got{};
    ASSERT_EQ(zelvGetVirtualAddresses(handle, &got, nullptr), 0);
    EXPECT_EQ(got.port, local.port);
    EXPECT_EQ(got.address, local.address);
    ASSERT_EQ(zelvClose(handle, 0), 0);
    // The cursor goes round the other 9999 ports before 50000 comes again: only a released port can.
    uint16_t port = 0;
    for (int i = 0; i < 9999; ++i) ASSERT_TRUE(pair.Library().Base().TakePort(&port));
    EXPECT_EQ(port, 59999);
    ZelvEndpoint again = Pair::Virtual(kA, 0);
    const int next =
        zelvConnect(pair.Tunnel(kA), &physical, &remote, &again, 20000, 0, &Pair::Completed, &pair.ConnectOutcome(kA));
    ASSERT_GT(next, 0);
    EXPECT_EQ(ntohs(again.port), 50000);
    // Every port held: no open, never port 0.
    ZelvEndpoint none = Pair::Virtual(kA, 0);
    EXPECT_EQ(
        zelvConnect(pair.Tunnel(kA), &physical, &remote, &none, 20000, 0, &Pair::Completed, &pair.ConnectOutcome(kA)),
        ZELV_E_TIMEOUT);
    EXPECT_EQ(none.port, 0);
    EXPECT_EQ(pair.Library().ConnectionCount(), 1u);
}

TEST(ZelvLibrary, RecvTimeoutZeroAnswersAtOnceAndZeroAfterTheFin) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    BYTE buffer[16];
    EXPECT_EQ(zelvRecv(server, buffer, sizeof buffer, 0, 0), ZELV_E_TIMEOUT);
    ASSERT_EQ(zelvSend(client, reinterpret_cast<const BYTE*>("hello"), 5, 0, nullptr), 0);
    ASSERT_EQ(zelvShutdown(client), 0);
    pair.RunFor(50);
    EXPECT_EQ(zelvRecv(server, buffer, sizeof buffer, 0, 1), 5) << "a peek leaves the bytes";
    EXPECT_EQ(zelvRecv(server, buffer, sizeof buffer, 0, 0), 5);
    EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);
    EXPECT_EQ(zelvRecv(server, buffer, sizeof buffer, 0, 0), 0);
    EXPECT_EQ(zelvRecv(server, buffer, sizeof buffer, 1000, 0), 0);
    EXPECT_EQ(zelvGetLastError(server), 0);
    // The other direction still works after our FIN.
    ASSERT_EQ(zelvSend(server, reinterpret_cast<const BYTE*>("back"), 4, 0, nullptr), 0);
    pair.RunFor(50);
    EXPECT_EQ(zelvRecv(client, buffer, sizeof buffer, 0, 0), 4);
    EXPECT_EQ(zelvShutdown(server), 0);
}

TEST(ZelvLibrary, ASecondRecvIsBusyWhileASendProceeds) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    BYTE first[8] = {};
    ZelvCallThread waiting([&] { return zelvRecv(server, first, sizeof first, INT_MAX, 0); });
    // Once it waits on the clock it holds the busy mark until data comes.
    vesku::platform::WaitForClockWaiters(1);
    BYTE buffer[8];
    EXPECT_EQ(zelvRecv(server, buffer, sizeof buffer, 0, 0), ZELV_E_BUSY);
    EXPECT_EQ(zelvSend(server, reinterpret_cast<const BYTE*>("x"), 1, 0, nullptr), 0);
    ASSERT_EQ(zelvSend(client, reinterpret_cast<const BYTE*>("abc"), 3, 0, nullptr), 0);
    pair.RunFor(30);
    // The data is there; the receive returns as soon as its thread runs (the clock need not move).
    EXPECT_EQ(waiting.Result(), 3);
    EXPECT_EQ(zelvRecv(client, buffer, sizeof buffer, 0, 0), 1);
}

TEST(ZelvLibrary, EveryCallOnAClosedHandleIsNotFound) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    ASSERT_EQ(zelvClose(client, 0), 0);
    BYTE buffer[4] = {};
    ZelvEndpoint e{};
    EXPECT_EQ(zelvSend(client, buffer, 4, 0, nullptr), ZELV_E_NOT_FOUND);
    EXPECT_EQ(zelvRecv(client, buffer, 4, 0, 0), ZELV_E_NOT_FOUND);
    EXPECT_EQ(zelvShutdown(client), ZELV_E_NOT_FOUND);
    EXPECT_EQ(zelvClose(client, 0), ZELV_E_NOT_FOUND);
    EXPECT_EQ(zelvGetVirtualAddresses(client, &e, &e), ZELV_E_NOT_FOUND);
    EXPECT_EQ(zelvGetLastError(client), ZELV_E_NOT_FOUND);
    EXPECT_EQ(pair.Library().ConnectionCount(), 1u);
}

TEST(ZelvLibrary, DestroyingATunnelEndsItsHandlesAndCompletesAPendingOpen) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    Pair::Outcome pending;
    const int opening = pair.Connect(kA, 81, 0, 20000, 0, &Pair::Completed, &pending);
    ASSERT_GT(opening, 0);
    ASSERT_EQ(pair.Library().PendingOpens(), 1);
    ASSERT_EQ(zelvDestroyTunnel(pair.Tunnel(kA)), 0);
    EXPECT_EQ(pending.value.load(), 1);
    EXPECT_EQ(pending.calls.load(), 1);
    EXPECT_EQ(pair.Library().PendingOpens(), 0);
    BYTE buffer[4];
    EXPECT_EQ(zelvRecv(client, buffer, 4, 0, 0), ZELV_E_NOT_FOUND);
    EXPECT_EQ(zelvClose(opening, 0), ZELV_E_NOT_FOUND);
    EXPECT_EQ(zelvConnect(pair.Tunnel(kA), nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr), ZELV_E_NO_TUNNEL);
    EXPECT_EQ(zelvDestroyTunnel(pair.Tunnel(kA)), 0) << "an unknown id answers 0";
    EXPECT_EQ(pair.Library().ConnectionCount(), 1u) << "B's side stays";
    // A's abort reached B as a reset.
    pair.RunFor(20);
    EXPECT_EQ(zelvRecv(server, buffer, 4, 0, 0), ZELV_E_FAILED);
    EXPECT_EQ(zelvGetLastError(server), 10054);
}

TEST(ZelvLibrary, HandlesWrapToOneAfterTheLargest) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    pair.Library().SetNextConnectionIdForTesting(INT_MAX);
    const int last = pair.Connect(kA, 80);
    EXPECT_EQ(last, INT_MAX);
    const int first = pair.Connect(kA, 81);
    EXPECT_EQ(first, 1);
    // A counter that comes round skips a handle still in use.
    pair.Library().SetNextConnectionIdForTesting(1);
    EXPECT_EQ(pair.Connect(kA, 82), 2);
}

TEST(ZelvLibrary, SynchronousOpensSucceedOrLeaveNothing) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    // Success: a synchronous listen learns its peer; a synchronous connect returns once established.
    ZelvEndpoint learnt{};
    ZelvCallThread listening([&] {
        const ZelvEndpoint physical = Pair::Physical(kB);
        ZelvEndpoint local = Pair::Virtual(kB, 80);
        return zelvListen(pair.Tunnel(kB), &physical, &local, &learnt, 20000, 0, nullptr, nullptr);
    });
    ZelvCallThread connecting([&] {
        const ZelvEndpoint physical = Pair::Physical(kA), remote = Pair::Virtual(kB, 80);
        ZelvEndpoint local = Pair::Virtual(kA, 4000);
        return zelvConnect(pair.Tunnel(kA), &physical, &remote, &local, 20000, 0, nullptr, nullptr);
    });
    vesku::platform::WaitForClockWaiters(2);  // both wait for their connection before the clock moves
    // Steps until both ends are connected (handles 1 and 2, whichever took which), then lets the woken
    // openers return in their own time: stepping until they have returned would race the clock's 1000
    // steps against two thread wake-ups, which a loaded machine can lose.
    auto bothConnected = [&] {
        for (int handle : {1, 2}) {
            ZelvSocket* socket = pair.Library().SocketOf(handle);
            if (socket == nullptr || (socket->state.load() & ZelvSocket::kConnected) == 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(pair.RunUntil(bothConnected, 1000));
    const int server = listening.Result(), client = connecting.Result();
    ASSERT_GT(server, 0);
    ASSERT_GT(client, 0);
    EXPECT_EQ(ntohl(learnt.address), Pair::kAddress[kA]);
    EXPECT_EQ(ntohs(learnt.port), 4000);
    ZelvEndpoint remote{};
    ASSERT_EQ(zelvGetVirtualAddresses(server, nullptr, &remote), 0);
    EXPECT_EQ(remote.port, learnt.port);
    // Failure: nobody answers; -2 and nothing left behind (handle, socket, port).
    pair.SetLoss(1.0);
    const size_t sockets = pair.Library().Base().SocketCount();
    ZelvCallThread failing([&] {
        const ZelvEndpoint physical = Pair::Physical(kA), remote = Pair::Virtual(kB, 81);
        ZelvEndpoint local = Pair::Virtual(kA, 0);
        return zelvConnect(pair.Tunnel(kA), &physical, &remote, &local, 1000, 0, nullptr, nullptr);
    });
    ASSERT_TRUE(pair.RunUntil([&] { return failing.Done(); }, 100000));
    EXPECT_EQ(failing.Result(), ZELV_E_TIMEOUT);
    EXPECT_EQ(pair.Library().ConnectionCount(), 2u);
    EXPECT_EQ(pair.Library().Base().SocketCount(), sockets);
}

TEST(ZelvLibrary, AListenTakesOneConnectionAndASecondRequestIsNotAnswered) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    ZelvEndpoint remote{};
    ASSERT_EQ(zelvGetVirtualAddresses(server, nullptr, &remote), 0);
    EXPECT_EQ(ntohl(remote.address), Pair::kAddress[kA]);
    EXPECT_EQ(ntohs(remote.port), 50000);
    pair.Capture(true);
    Pair::Outcome second;
    ASSERT_GT(pair.Connect(kA, 80, 0, 20000, 0, &Pair::Completed, &second), 0);
    pair.RunFor(5000);
    EXPECT_FALSE(pair.Captured(kA).empty()) << "the SYN went out";
    EXPECT_TRUE(pair.Captured(kB).empty()) << "no listen, no answer (a reset without a connection never leaves)";
    EXPECT_EQ(second.value.load(), -100);
}

TEST(ZelvLibrary, SendWithoutRoomWaitsThenTimesOutAndEarlierBytesArrive) {
    ZelvPairOptions options;
    options.bufferSize = 65536;
    Pair pair(options);
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    const std::vector<BYTE> data = Pattern(1 << 20, 3);
    int waited = -1;
    ZelvCallThread sending([&] { return zelvSend(client, data.data(), static_cast<int>(data.size()), 1000, &waited); });
    ASSERT_TRUE(pair.RunUntil([&] { return sending.Done(); }, 100000));
    EXPECT_EQ(sending.Result(), ZELV_E_TIMEOUT);
    EXPECT_EQ(waited, 1);
    std::vector<BYTE> got;
    ASSERT_TRUE(pair.RunUntil(
        [&] {
            Drain(server, &got);
            ZelvSocket* socket = pair.Library().SocketOf(client);
            CJUXLockGuard s(socket->send.Lock());
            return socket->send.Bytes() == 0 && pair.Queued() == 0;
        },
        10000));
    Drain(server, &got);
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    // A send that finds room at once does not wait.
    EXPECT_EQ(zelvSend(client, data.data(), 100, 0, &waited), 0);
    EXPECT_EQ(waited, 0);
}

struct LingerCase {
    const char* name;
    int linger;
};
void PrintTo(const LingerCase& c, std::ostream* os) { *os << c.name; }

class ZelvLinger : public ::testing::TestWithParam<LingerCase> {};

TEST_P(ZelvLinger, CloseDeliversWithLingerAndResetsWithout) {
    const LingerCase& c = GetParam();
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    pair.Capture(true);
    const std::vector<BYTE> data = Pattern(300000, 5);
    ASSERT_EQ(zelvSend(client, data.data(), static_cast<int>(data.size()), 0, nullptr), 0);
    ZelvCallThread closing([&] { return zelvClose(client, c.linger); });
    // Without linger the close resets at once, waiting for nothing: let it finish before any datagram
    // moves, or a close thread scheduled late would find all the data delivered already.
    if (c.linger == 0) {
        ASSERT_EQ(closing.Result(), 0);
    }
    std::vector<BYTE> got;
    int last = ZELV_E_TIMEOUT;
    ASSERT_TRUE(pair.RunUntil(
        [&] {
            last = Drain(server, &got);
            return last != ZELV_E_TIMEOUT;
        },
        10000));
    bool reset = false;
    for (const auto& d : pair.Captured(kA)) reset = reset || (d[33] & kThRst) != 0;
    if (c.linger > 0) {
        EXPECT_EQ(last, 0) << "the FIN after all the data";
        EXPECT_EQ(got, data);
        EXPECT_FALSE(reset);
        ASSERT_EQ(zelvShutdown(server), 0);
    } else {
        EXPECT_EQ(last, ZELV_E_FAILED);
        EXPECT_EQ(zelvGetLastError(server), 10054);
        EXPECT_LT(got.size(), data.size());
        EXPECT_TRUE(reset);
    }
    pair.RunFor(200);  // the last FIN and its acknowledgement
    EXPECT_EQ(closing.Result(), 0);
    EXPECT_EQ(pair.Library().ConnectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ZelvLinger, ::testing::Values(LingerCase{"linger5000", 5000}, LingerCase{"linger0", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pool of one chunk: 1024 buffers, held by the test but for a few.
struct OneChunk {
    static void* Allocate(size_t size, void* context) {
        auto* count = static_cast<int*>(context);
        return (*count)++ < 2 ? std::malloc(size) : nullptr;  // the chunk and its bitmap
    }
    static void Release(void* block, void*) { std::free(block); }
    int count = 0;
    ZelvBufferPool::Allocator allocator{&Allocate, &Release, &count};
};

TEST(ZelvLibrary, APieceWithoutPacketBuffersFailsWithEnobufsAndNothingOfItArrives) {
    OneChunk chunk;
    ZelvPairOptions options;
    options.bufferSize = 65536;
    options.allocator = chunk.allocator;
    Pair pair(options);
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    ASSERT_EQ(zelvSend(client, reinterpret_cast<const BYTE*>("before"), 6, 0, nullptr), 0);
    pair.RunFor(50);
    ZelvBufferPool& pool = pair.Library().Base().Pool();
    std::vector<ZelvPacketBuffer*> held;
    while (ZelvPacketBuffer* b = pool.Get(false)) held.push_back(b);
    for (int i = 0; i < 4; ++i) {
        pool.Free(held.back());
        held.pop_back();
    }
    const std::vector<BYTE> piece(8000, 0x77);
    EXPECT_EQ(zelvSend(client, piece.data(), static_cast<int>(piece.size()), 0, nullptr), ZELV_E_FAILED);
    EXPECT_EQ(zelvGetLastError(client), 10055);
    for (ZelvPacketBuffer* b : held) pool.Free(b);
    std::vector<BYTE> got;
    pair.RunUntil(
        [&] {
            Drain(server, &got);
            return false;
        },
        500);
    EXPECT_EQ(std::string(got.begin(), got.end()), "before");
}

// The mend: a connection that failed reads -1 with its error, never an orderly 0.
struct FailureCase {
    const char* name;
    bool keepAliveDrop;
    int expected;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ZelvFailedConnection : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ZelvFailedConnection, ReadsMinusOneWithItsError) {
    const FailureCase& c = GetParam();
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    if (c.keepAliveDrop) {
        pair.SetLoss(1.0);
        pair.RunFor(20000);  // 10 s idle, then 8 probes a second apart
    } else {
        ASSERT_EQ(zelvClose(client, 0), 0);
        pair.RunFor(20);
    }
    BYTE buffer[4];
    EXPECT_EQ(zelvRecv(server, buffer, 4, 0, 0), ZELV_E_FAILED);
    EXPECT_EQ(zelvRecv(server, buffer, 4, 0, 1), ZELV_E_FAILED);
    EXPECT_EQ(zelvGetLastError(server), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ZelvFailedConnection,
                         ::testing::Values(FailureCase{"peerAbort", false, 10054},
                                           FailureCase{"keepAliveDrop", true, 10060}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZelvLibrary, InitCleanupInitStartsAfresh) {
    vesku::test::FakeClock clock;
    ZelvBaseOptions options;
    options.manualTicks = true;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(JUXZELVInitWithOptions(options), 1);
        EXPECT_EQ(JUXZELVInit(0x80000, 0x400000), 1) << "already initialised";
        auto send = [](void*, const BYTE*, int, const ZelvEndpoint*) { return 0; };
        auto mtu = [](void*, const ZelvEndpoint*) { return 1388; };
        const int tunnel = zelvCreateTunnel(send, mtu, nullptr, 0, 0, ZELV_TUNNEL_HOST_CHECKSUMS);
        EXPECT_EQ(tunnel, 1);
        const ZelvEndpoint physical{1, 1}, remote{htonl(0x0A000002), htons(80)};
        ZelvEndpoint local{htonl(0x0A000001), 0};
        ZelvTunnelPair::Outcome outcome;
        EXPECT_EQ(zelvConnect(tunnel, &physical, &remote, &local, 0, 0, &ZelvTunnelPair::Completed, &outcome), 1);
        EXPECT_EQ(ntohs(local.port), 50000);
        EXPECT_EQ(zelvDestroyTunnel(tunnel), 0);
        EXPECT_EQ(outcome.value.load(), 1);
        JUXZELVCleanup();
        EXPECT_EQ(ZelvCurrentLibrary(), nullptr);
        EXPECT_EQ(zelvCreateTunnel(send, mtu, nullptr, 0, 0, 0), ZELV_E_NO_TUNNEL) << "no library";
    }
}

// ---- Quiet spells of the timer thread (the fake clock, the library's own thread) ----

constexpr auto kDeadline = std::chrono::seconds(10);

// Timers of the test on the library's wheel: each notes its number and the tick it ran on.
class TimerLog {
public:
    using Fired = std::vector<std::pair<int, uint32_t>>;

    explicit TimerLog(ZelvBase& base) : m_base(base) {}
    ~TimerLog() {
        for (auto& e : m_entries) m_base.Wheel().Stop(&e->timer, true);
    }
    void Arm(int number, int32_t delay) {
        m_entries.push_back(std::make_unique<Entry>(Entry{{}, this, number}));
        m_base.Wheel().Arm(&m_entries.back()->timer, delay, &Fire, m_entries.back().get());
    }
    // What ran, in order, once count timers have run (or the deadline on the real clock passed).
    Fired WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kDeadline, [&] { return m_fired.size() >= count; });
        return m_fired;
    }

private:
    struct Entry {
        ZelvTimer timer;
        TimerLog* log;
        int number;
    };
    static void Fire(void* argument) {
        auto* e = static_cast<Entry*>(argument);
        {
            std::lock_guard<std::mutex> hold(e->log->m_mutex);
            e->log->m_fired.emplace_back(e->number, e->log->m_base.Ticks());
        }
        e->log->m_changed.notify_all();
    }

    ZelvBase& m_base;
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Fired m_fired;
};

class ZelvQuietSpell : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library_.Init());
        tunnel_ = library_.CreateTunnel(&Drop, &Mtu, nullptr, 0, 0, ZELV_TUNNEL_HOST_CHECKSUMS);
        ASSERT_GT(tunnel_, 0);
        base_.WaitUntilTicking();
    }
    // Moves the clock by ms and waits until the thread naps.
    bool AdvanceAndNap(uint64_t ms) {
        clock_.Advance(ms);
        return base_.WaitUntilNapping(true, kDeadline);
    }
    // A call that changes nothing: it returns once the thread has run every tick the clock has passed.
    void Call() { EXPECT_EQ(library_.GetLastError(4242), ZELV_E_NOT_FOUND); }
    uint32_t ClockTicks() const { return static_cast<uint32_t>((GetTickCount64() - start_) / ZelvBase::kTickMs); }

    static int Drop(void*, const BYTE*, int, const ZelvEndpoint*) { return 0; }
    static int Mtu(void*, const ZelvEndpoint*) { return 1388; }

    vesku::test::FakeClock clock_;
    const uint64_t start_ = GetTickCount64();
    ZelvLibrary library_{ZelvBaseOptions{}};
    ZelvBase& base_ = library_.Base();
    TimerLog log_{base_};
    int tunnel_ = 0;
};

TEST_F(ZelvQuietSpell, AnIdleTunnelNapsAndACallFindsEveryMissedTickRunInOrder) {
    ASSERT_TRUE(AdvanceAndNap(ZelvBase::kTickMs)) << "nothing to time, yet the thread keeps ticking";
    ASSERT_EQ(1u, base_.Ticks());
    // Due within the nap: they wait for the call, then run on their own ticks, in order.
    log_.Arm(3, 30);
    log_.Arm(1, 10);
    log_.Arm(2, 20);
    clock_.Advance(500);
    EXPECT_EQ(1u, base_.Ticks()) << "a napping thread ran ticks";
    Call();
    EXPECT_EQ(ClockTicks(), base_.Ticks());
    EXPECT_EQ((TimerLog::Fired{{1, 11}, {2, 21}, {3, 31}}), log_.WaitFor(3));

    // Several whole naps: the ticks, the wheel and the sequence base come out as if no tick had paused.
    ASSERT_TRUE(AdvanceAndNap(ZelvBase::kTickMs));
    clock_.Advance(5 * ZelvBase::kNapMs + 7);
    Call();
    EXPECT_EQ(ClockTicks(), base_.Ticks());
    EXPECT_EQ(base_.Ticks(), base_.Wheel().LastProcessed());
    EXPECT_EQ(base_.Ticks() * ZelvTcpValues::kIsnPerTick, library_.Engine().IsnOffset());

    // A timer armed after the call runs on its tick.
    const uint32_t armedAt = base_.Ticks();
    log_.Arm(4, 5);
    ASSERT_TRUE(AdvanceAndNap(5 * ZelvBase::kTickMs));
    ASSERT_EQ(4u, log_.WaitFor(4).size());
    EXPECT_EQ((std::pair<int, uint32_t>{4, armedAt + 5}), log_.WaitFor(4).back());
}

TEST_F(ZelvQuietSpell, APendingOpenKeepsTheTicksRunningWithoutACall) {
    ASSERT_TRUE(AdvanceAndNap(ZelvBase::kTickMs));
    const ZelvEndpoint physical{1, 1}, remote{htonl(0x0A000002), htons(80)};
    ZelvEndpoint local{htonl(0x0A000001), 0};
    Pair::Outcome outcome;
    ASSERT_EQ(1, library_.Open(false, tunnel_, &physical, &remote, &local, nullptr, 0, 0, &Pair::Completed, &outcome));
    EXPECT_TRUE(base_.WaitUntilNapping(false, std::chrono::milliseconds(0)));
    const uint32_t armedAt = base_.Ticks();
    log_.Arm(1, 3);
    for (int i = 0; i < 3; ++i) clock_.Advance(ZelvBase::kTickMs);
    EXPECT_EQ((TimerLog::Fired{{1, armedAt + 3}}), log_.WaitFor(1)) << "the thread napped beside a pending open";
    EXPECT_EQ(0, library_.DestroyTunnel(tunnel_));
    EXPECT_EQ(1, outcome.value.load());
}

// Calls from several threads meet naps beginning and ending (the system clock): each call wakes the thread
// and goes on, and once the calls stop the thread naps again.
TEST(ZelvQuietSpellRealClock, CallsMeetNapsConcurrent) {
    ZelvLibrary library{ZelvBaseOptions{}};
    ASSERT_TRUE(library.Init());
    ZelvBase& base = library.Base();
    auto drop = [](void*, const BYTE*, int, const ZelvEndpoint*) { return 0; };
    auto mtu = [](void*, const ZelvEndpoint*) { return 1388; };
    const int tunnel = library.CreateTunnel(drop, mtu, nullptr, 0, 0, 0);
    ASSERT_GT(tunnel, 0);
    std::atomic<int> failed{0}, naps{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 25; ++round) {
                if (!base.WaitUntilNapping(true, kDeadline)) break;
                naps.fetch_add(1);
                if (library.GetLastError(4242) != ZELV_E_NOT_FOUND) failed.fetch_add(1);
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(100, naps.load());
    EXPECT_TRUE(base.WaitUntilNapping(true, kDeadline));
    EXPECT_EQ(0, library.DestroyTunnel(tunnel));
}

// ---- Quiet spells beside connections: the library's own thread on the fake clock, the tunnels' datagrams
// carried by the pair's delivery threads ----

class ZelvQuietConnectionConcurrent : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.Init());
        base_ = &pair_.Library().Base();
        base_->WaitUntilTicking();
    }
    // The ticks the clock has passed since the thread began ticking (the clock stood still until then).
    uint32_t ClockTicks() const { return static_cast<uint32_t>((GetTickCount64() - start_) / ZelvBase::kTickMs); }
    // A listen on B and a connect from A, completed on ticks the clock is moved through, and quiet again.
    void Establish(uint16_t port, int* client, int* server) {
        pair_.ConnectOutcome(kA).value = -100;
        pair_.ListenOutcome(kB).value = -100;
        *server = pair_.Listen(kB, port);
        *client = pair_.Connect(kA, port);
        ASSERT_GT(*server, 0);
        ASSERT_GT(*client, 0);
        auto done = [&] { return pair_.ConnectOutcome(kA).value == 0 && pair_.ListenOutcome(kB).value == 0; };
        for (int i = 0; i < 100 && !done(); ++i) {
            ASSERT_TRUE(pair_.WaitDelivered(kDeadline));
            pair_.Clock().Advance(ZelvBase::kTickMs);
            base_->WaitForTickProcessed(ClockTicks());
        }
        ASSERT_TRUE(done());
        ASSERT_TRUE(pair_.WaitDelivered(kDeadline));
    }
    // Moves the clock on by a tick at a time until the thread naps (it naps after a pulse without a new
    // call: the delivery threads' and the reader's calls may end a little after the test's own); whether
    // it came to that within ten ticks.
    bool Nap() {
        for (int i = 0; i < 10; ++i) {
            pair_.Clock().Advance(ZelvBase::kTickMs);
            if (base_->WaitUntilNapping(true, std::chrono::milliseconds(500))) return true;
        }
        return false;
    }
    // Moves the clock to the last millisecond of the tick given (as the thread counts them).
    void AdvanceToEndOf(uint32_t tick) {
        const uint64_t end = start_ + uint64_t{tick + 1} * ZelvBase::kTickMs - 1;
        ASSERT_GE(end, GetTickCount64());
        pair_.Clock().Advance(end - GetTickCount64());
    }
    // B's segments sent so far, once there are at least count of them (or the deadline on the real clock
    // passed).
    std::vector<ZelvParsed> SentByB(size_t count) {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        std::vector<std::vector<uint8_t>> sent = pair_.Captured(kB);
        while (sent.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sent = pair_.Captured(kB);
        }
        std::vector<ZelvParsed> out;
        for (const auto& d : sent) out.push_back(ZelvParse(d));
        return out;
    }
    static int Send(int handle, const char* text) {
        return zelvSend(handle, reinterpret_cast<const BYTE*>(text), static_cast<int>(std::strlen(text)), 0, nullptr);
    }

    Pair pair_{ZelvPairOptions{.threaded = true, .fakeClock = true}};
    const uint64_t start_ = GetTickCount64();
    ZelvBase* base_ = nullptr;
};

// B's reader waits in zelvRecv for as long as the session is idle: its wait holds no call, so the thread
// naps beside the connection, until the first of its timers falls due, and the delayed ACK of what A
// then sends leaves in its own tick without a call to wake the thread.
TEST_F(ZelvQuietConnectionConcurrent, ABlockedReaderLetsTheThreadNapAndADelayedAckLeavesInItsTick) {
    int client = 0, server = 0;
    ASSERT_NO_FATAL_FAILURE(Establish(80, &client, &server));
    ASSERT_TRUE(Nap()) << "an established connection with nothing due keeps the ticks running";
    std::atomic<int> got{-100};
    BYTE received[64] = {};
    std::thread reader([&] { got = zelvRecv(server, received, sizeof received, 600000, 0); });
    struct Join {
        std::thread& reader;
        int client;
        ~Join() {
            // A failed assertion left the reader waiting: a byte ends its wait.
            if (reader.joinable() && zelvSend(client, reinterpret_cast<const BYTE*>("x"), 1, 0, nullptr) == 0)
                reader.join();
        }
    } join{reader, client};
    // The reader's call wakes the thread; it may still be on its way into the wait when the next tick comes.
    ASSERT_TRUE(base_->WaitUntilNapping(false, kDeadline));
    ASSERT_TRUE(Nap()) << "a reader waiting for data keeps the ticks running";

    // The call catches up the ticks the nap let pass.
    const uint32_t t = ClockTicks();
    pair_.Capture(true);
    ASSERT_EQ(0, Send(client, "ping"));
    EXPECT_EQ(t, base_->Ticks()) << "the call saw a stale tick clock";
    reader.join();
    EXPECT_EQ(4, got.load());
    EXPECT_EQ(0, std::memcmp(received, "ping", 4));
    ASSERT_TRUE(pair_.WaitDelivered(kDeadline));
    ASSERT_TRUE(SentByB(0).empty()) << "B answered the data at once; its ACK is to be delayed";

    // B's delayed ACK falls due at t + 10: the thread naps until then and runs that tick in its period.
    ASSERT_TRUE(Nap());
    const uint32_t napped = base_->Ticks();
    ASSERT_LT(napped, t + 9);
    AdvanceToEndOf(t + 9);
    EXPECT_EQ(napped, base_->Ticks()) << "a napping thread ran ticks";
    EXPECT_TRUE(SentByB(0).empty()) << "the delayed ACK left before its tick";
    pair_.Clock().Advance(1);
    const std::vector<ZelvParsed> sent = SentByB(1);
    ASSERT_EQ(1u, sent.size()) << "the delayed ACK did not leave in its tick";
    EXPECT_EQ(kThAck, sent[0].flags);
    EXPECT_EQ(0u, sent[0].dataLength);
    EXPECT_EQ(t + 10, sent[0].parsed.tsVal) << "the ACK left in another tick";
}

// A call during a nap finds every tick the clock passed run; timers of two connections that fall due in
// one nap leave each in its own tick, in order.
TEST_F(ZelvQuietConnectionConcurrent, ACallInANapFindsTheTicksRunAndTimersLeaveInOrderEachInItsTick) {
    int one = 0, oneServer = 0, two = 0, twoServer = 0;
    ASSERT_NO_FATAL_FAILURE(Establish(80, &one, &oneServer));
    ASSERT_NO_FATAL_FAILURE(Establish(81, &two, &twoServer));
    ASSERT_TRUE(Nap()) << "established connections with nothing due keep the ticks running";
    const uint32_t t = ClockTicks();
    pair_.Capture(true);
    ASSERT_EQ(0, Send(one, "one"));
    EXPECT_EQ(t, base_->Ticks()) << "the call saw a stale tick clock";
    ASSERT_TRUE(pair_.WaitDelivered(kDeadline));  // B's delayed ACK falls due at t + 10

    ASSERT_TRUE(Nap());
    const uint32_t napped = base_->Ticks();
    ASSERT_LT(napped, t + 5);
    pair_.Clock().Advance(35);  // into tick napped + 3, before the ACK falls due
    EXPECT_EQ(napped, base_->Ticks()) << "a napping thread ran ticks";
    const uint32_t u = ClockTicks();
    ASSERT_EQ(napped + 3, u);
    ASSERT_EQ(0, Send(two, "two"));
    EXPECT_EQ(u, base_->Ticks()) << "the call saw a stale tick clock";
    ASSERT_TRUE(pair_.WaitDelivered(kDeadline));  // this one at u + 10
    ASSERT_TRUE(Nap());
    ASSERT_LT(base_->Ticks(), t + 10);

    AdvanceToEndOf(t + 10);
    std::vector<ZelvParsed> sent = SentByB(1);
    ASSERT_EQ(1u, sent.size()) << "the first delayed ACK did not leave in its tick, or the second left early";
    EXPECT_EQ(80, sent[0].sourcePort);
    EXPECT_EQ(t + 10, sent[0].parsed.tsVal);
    AdvanceToEndOf(u + 10);
    sent = SentByB(2);
    ASSERT_EQ(2u, sent.size()) << "the second delayed ACK did not leave in its tick";
    EXPECT_EQ(81, sent[1].sourcePort);
    EXPECT_EQ(u + 10, sent[1].parsed.tsVal);
    for (const ZelvParsed& s : sent) EXPECT_EQ(0u, s.dataLength);
}

}  // namespace
