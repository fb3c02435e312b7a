// The connection stream over two tunnels of one library (zelv_tunnel_pair_test.h).
#include "transport/zelv/zelv_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/support/capture_log.h"
#include "transport/zelv/zelv_tunnel_pair_test.h"

namespace {

using Pair = ZelvTunnelPair;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
constexpr int kA = Pair::kA, kB = Pair::kB;

// A tunnel object naming one of the pair's tunnels; the pair destroys it.
class AdoptedTunnel : public CJUXZELVTunnel {
public:
    explicit AdoptedTunnel(int id) { m_tunnelId = id; }
    // This body runs before the base destructor, so the base finds id 0 and not the tunnel that
    // the pair still owns.
    ~AdoptedTunnel() override { m_tunnelId = 0; }
};

// Writes the address most significant byte first, whatever the host's byte order: 0x7F000002
// becomes 127, 0, 0, 2. The remaining bytes stay zero.
JUXSocketAddress V4(uint32_t hostOrder) {
    JUXSocketAddress a{};
    a.bytes[0] = static_cast<BYTE>(hostOrder >> 24);
    a.bytes[1] = static_cast<BYTE>(hostOrder >> 16);
    a.bytes[2] = static_cast<BYTE>(hostOrder >> 8);
    a.bytes[3] = static_cast<BYTE>(hostOrder);
    return a;
}

// Two streams, a on A's tunnel, b on B's.
struct StreamPair {
    explicit StreamPair(ZelvPairOptions options = {}) : pair(options) {}

    // Must succeed before Connect or Listen, which pass on ta and tb; both are null until the pair
    // has created its tunnels.
    bool Init() {
        if (!pair.Init()) return false;
        ta = std::make_unique<AdoptedTunnel>(pair.Tunnel(kA));
        tb = std::make_unique<AdoptedTunnel>(pair.Tunnel(kB));
        return true;
    }
    bool Connect(CJUXZELVConnection& s, uint16_t remotePort, uint16_t localPort = 0) {
        return s.Connect(V4(0x7F000002), ta.get(), 2, V4(Pair::kAddress[kB]), remotePort, V4(Pair::kAddress[kA]),
                         localPort);
    }
    bool Listen(CJUXZELVConnection& s, uint16_t port) {
        return s.Listen(V4(0x7F000001), tb.get(), 1, V4(Pair::kAddress[kB]), port);
    }
    // a connects to b's listen; true when both opened. Manual mode steps meanwhile; threaded mode waits.
    bool Open(uint16_t port) {
        // Listen and Connect both block until the open completes, so each gets its own thread and
        // this one stays free to move the clock.
        ZelvCallThread listening([&] { return Listen(b, port) ? 1 : 0; });
        WaitForHandle(b);  // a SYN before the listen would wait for its retransmission
        ZelvCallThread connecting([&] { return Connect(a, port) ? 1 : 0; });
        WaitForHandle(a);  // the SYN is queued before the clock moves
        if (!threaded) pair.RunUntil([&] { return listening.Done() && connecting.Done(); }, 3000);
        return listening.Result() == 1 && connecting.Result() == 1;
    }
    // Spins without a limit, so call it only when another thread has started an open that will get
    // a handle. Seeing the handle means the library knows the open, though the blocking call has
    // not returned yet.
    void WaitForHandle(CJUXZELVConnection& s) {
        while (s.Handle() == 0) std::this_thread::yield();
    }

    // Must agree with ZelvPairOptions::threaded, which the tests set separately. When false, Open
    // and BothWays drive the clock themselves; when true they leave it alone and just wait for
    // their threads.
    bool threaded = false;
    // Members are destroyed in reverse order: the streams first, then the tunnel objects they
    // point to, and the pair with the real tunnels last. Keep this order.
    Pair pair;
    std::unique_ptr<AdoptedTunnel> ta, tb;
    CJUXZELVConnection a, b;
};

// Keeps only the streams' own lines, from a and b alike, in captured order. Lines with other tags
// are dropped, so an empty result means that neither stream logged anything.
std::vector<std::string> ZelvLines(const vesku::test::CaptureLog& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.Captured())
        if (line.tag == "ZELV") lines.push_back(line.message);
    return lines;
}

struct EdgeCase {
    const char* name;
    bool open;  // the streams are connected first
    std::function<void(StreamPair&, vesku::test::CaptureLog&)> run;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class ZelvStreamEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ZelvStreamEdge, Behaves) {
    const EdgeCase& c = GetParam();
    StreamPair s;
    ASSERT_TRUE(s.Init());
    if (c.open) {
        ASSERT_TRUE(s.Open(80));
    }
    // Capturing starts after the open, so the lines of a successful connect do not reach cases
    // that expect an empty log. Cases that check the opening lines set open to false and connect
    // themselves.
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    c.run(s, log);
    // A failed ASSERT inside a case returns only from that case's function, so these aborts still
    // run. They are needed because a stream's destructor does not close its handle.
    s.a.Abort(nullptr);
    s.b.Abort(nullptr);
}

// Walks a through both half-closes. The peer's close arrives as a successful read of 0 bytes,
// which shuts only the receive side and records no error; a's own Shutdown then shuts the second
// side, and that makes the stream closed.
void ShutdownReceivedThenClosed(StreamPair& s, vesku::test::CaptureLog& log) {
    ASSERT_TRUE(s.b.Shutdown());
    s.pair.RunFor(50);
    BYTE buffer[8];
    // Preset to a value that Read must overwrite, so the 0 checked below cannot be a leftover.
    DWORD count = 99;
    ASSERT_TRUE(s.a.Read(buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(s.a.Readable());
    EXPECT_EQ(s.a.GetLastError(), 0u);
    ASSERT_TRUE(s.a.Write("ok", 2, &count)) << "the send side stays usable";
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(s.a.Shutdown());
    EXPECT_EQ(s.a.GetLastError(), JUX_E_STREAM_CLOSED);
    EXPECT_THAT(ZelvLines(log), IsSupersetOf({"Shutdown sent.", "Shutdown received.", "Closed."}));
    const auto lines = ZelvLines(log);
    ASSERT_GE(lines.size(), 3u);
    // The "Shutdown sent." line comes from b. When a shuts its last open side it logs "Closed."
    // directly after "Shutdown received.", with no line of its own for the shutdown.
    EXPECT_EQ(lines[lines.size() - 2], "Shutdown received.");
    EXPECT_EQ(lines.back(), "Closed.");
    // b shut only its send side, so the two bytes a wrote before closing must still reach it.
    s.pair.RunFor(50);
    DWORD got = 0;
    ASSERT_TRUE(s.b.Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 2u);
}

void AvailableOnIdle(StreamPair& s, vesku::test::CaptureLog&) {
    EXPECT_FALSE(s.a.Available());
    // Finding nothing to read within a zero wait must not be recorded as a time-out, because any
    // recorded error ends the connection.
    EXPECT_EQ(s.a.GetLastError(), 0u);
    DWORD count = 0;
    ASSERT_TRUE(s.b.Write("z", 1, &count));
    s.pair.RunFor(30);
    EXPECT_TRUE(s.a.Available());
}

// A read of size 0 returns true with count 0, which looks just like the peer's close. The receive
// side must stay open all the same, and nothing may be logged.
void ReadOfZero(StreamPair& s, vesku::test::CaptureLog& log) {
    BYTE buffer[1];
    DWORD count = 7;
    EXPECT_TRUE(s.a.Read(buffer, 0, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(s.a.Readable());
    EXPECT_TRUE(s.a.Writable());
    EXPECT_THAT(ZelvLines(log), ElementsAre());
}

// The on/off option is a view of the linger time. Time 0 reads as off; switching on from 0
// restores the default of 5000, while switching on with 200 already set keeps 200. All of this
// works on a stream that was never opened.
void LingerRules(StreamPair& s, vesku::test::CaptureLog&) {
    uint32_t value = 9;
    ASSERT_TRUE(s.a.GetOption(JUX_STREAM_OPT_LINGER_TIME, &value));
    EXPECT_EQ(value, 5000u);
    ASSERT_TRUE(s.a.SetOption(JUX_STREAM_OPT_LINGER_TIME, 0));
    ASSERT_TRUE(s.a.GetOption(JUX_STREAM_OPT_LINGER, &value));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(s.a.SetOption(JUX_STREAM_OPT_LINGER, 1));
    ASSERT_TRUE(s.a.GetOption(JUX_STREAM_OPT_LINGER_TIME, &value));
    EXPECT_EQ(value, 5000u);
    ASSERT_TRUE(s.a.SetOption(JUX_STREAM_OPT_LINGER_TIME, 200));
    ASSERT_TRUE(s.a.SetOption(JUX_STREAM_OPT_LINGER, 1));
    ASSERT_TRUE(s.a.GetOption(JUX_STREAM_OPT_LINGER_TIME, &value));
    EXPECT_EQ(value, 200u);
    ASSERT_TRUE(s.a.GetOption(JUX_STREAM_OPT_LINGER, &value));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(s.a.SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, 1234));
    ASSERT_TRUE(s.a.GetOption(JUX_STREAM_OPT_RECV_TIMEOUT, &value));
    EXPECT_EQ(value, 1234u);
}

void GetOptionNine(StreamPair& s, vesku::test::CaptureLog& log) {
    uint32_t value = 7;
    EXPECT_FALSE(s.a.GetOption(9, &value));
    EXPECT_EQ(s.a.GetLastError(), JUX_E_INVALID_PARAMETER);
    EXPECT_THAT(ZelvLines(log), Contains("Error in GetOption. Invalid option: 9."));
}

// The get runs on b and the set on a because each records an error, and a recorded error ends its
// stream. Using one stream for both would leave the handle check after the set proving nothing.
void SetOptionTwo(StreamPair& s, vesku::test::CaptureLog&) {
    uint32_t value = 7;
    EXPECT_FALSE(s.b.GetOption(JUX_STREAM_OPT_RECV_BUFFER, &value));
    EXPECT_EQ(value, 0u) << "written before the id is looked at";
    EXPECT_FALSE(s.a.SetOption(JUX_STREAM_OPT_RECV_BUFFER, 4096));
    EXPECT_EQ(s.a.GetLastError(), JUX_E_NOT_SUPPORTED);
    EXPECT_EQ(s.a.Handle(), 0) << "a recorded error ends the connection";
}

// Nobody listens on port 80 and the clock is never stepped, so Connect is still waiting when Close
// arrives. Close then acts as an abort: it returns false, wakes the connecting thread and leaves
// no connection in the library.
void CloseWhileConnecting(StreamPair& s, vesku::test::CaptureLog& log) {
    ZelvCallThread connecting([&] { return s.Connect(s.a, 80) ? 1 : 0; });
    s.WaitForHandle(s.a);
    EXPECT_FALSE(s.a.Close());
    EXPECT_EQ(connecting.Result(), 0);
    EXPECT_EQ(s.a.GetLastError(), JUX_E_STREAM_ABORTED);
    EXPECT_THAT(ZelvLines(log), Contains("Aborted. Closed while connecting."));
    EXPECT_EQ(s.pair.Library().ConnectionCount(), 0u);
}

// Closing a new stream succeeds without a trace: the error stays 0 and does not become
// JUX_E_STREAM_CLOSED.
void NeverOpenedClose(StreamPair& s, vesku::test::CaptureLog& log) {
    EXPECT_TRUE(s.a.Close());
    EXPECT_EQ(s.a.GetLastError(), 0u);
    EXPECT_THAT(ZelvLines(log), ElementsAre());
}

// Ports whose two bytes differ expose a missed or doubled swap: 50000 is 0xC350 and would show as
// 20675, and 7000 would show as 22555. The listener was given no remote endpoint, so its name also
// proves that it learnt the peer's address and port.
void HostOrderPorts(StreamPair& s, vesku::test::CaptureLog& log) {
    ZelvCallThread listening([&] { return s.Listen(s.b, 7000) ? 1 : 0; });
    s.WaitForHandle(s.b);
    ZelvCallThread connecting([&] { return s.Connect(s.a, 7000) ? 1 : 0; });
    s.WaitForHandle(s.a);
    s.pair.RunUntil([&] { return listening.Done() && connecting.Done(); }, 3000);
    ASSERT_EQ(connecting.Result(), 1);
    ASSERT_EQ(listening.Result(), 1);
    EXPECT_EQ(s.a.LocalVirtualPort(), 50000);
    EXPECT_EQ(s.b.RemoteVirtualPort(), 50000);
    EXPECT_EQ(std::u16string(s.b.Name()), u"127.0.0.1:1/10.0.0.1:50000");
    EXPECT_THAT(ZelvLines(log),
                IsSupersetOf({"ZELV connected from 10.0.0.1:50000.", "ZELV accepted on 10.0.0.2:7000."}));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ZelvStreamEdge,
                         ::testing::Values(EdgeCase{"shutdownReceivedThenClosed", true, ShutdownReceivedThenClosed},
                                           EdgeCase{"availableOnIdle", true, AvailableOnIdle},
                                           EdgeCase{"readOfZero", true, ReadOfZero},
                                           EdgeCase{"lingerRules", false, LingerRules},
                                           EdgeCase{"getOptionNine", false, GetOptionNine},
                                           EdgeCase{"setOptionTwo", true, SetOptionTwo},
                                           EdgeCase{"closeWhileConnecting", false, CloseWhileConnecting},
                                           EdgeCase{"neverOpenedClose", false, NeverOpenedClose},
                                           EdgeCase{"hostOrderPorts", false, HostOrderPorts}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZelvStream, ATunnelDestroyedDuringConnectFailsAtOnceAsTimedOut) {
    StreamPair s;
    ASSERT_TRUE(s.Init());
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    ZelvCallThread connecting([&] { return s.Connect(s.a, 80) ? 1 : 0; });
    s.WaitForHandle(s.a);
    // Destroys the tunnel by id beneath the waiting Connect, which must be completed with a
    // failure and not left to its time-out.
    zelvDestroyTunnel(s.pair.Tunnel(kA));
    EXPECT_EQ(connecting.Result(), 0);  // no step of the clock was needed
    EXPECT_EQ(s.a.GetLastError(), JUX_E_TIMEOUT);
    EXPECT_EQ(s.a.Handle(), 0);
    EXPECT_THAT(ZelvLines(log), Contains("Error in zelvConnect. Timed out."));
}

TEST(ZelvStream, ATimedOutListenLeavesNothingListeningForTheNextRequest) {
    StreamPair s;
    ASSERT_TRUE(s.Init());
    {
        ZelvCallThread listening([&] { return s.Listen(s.b, 7000) ? 1 : 0; });
        s.WaitForHandle(s.b);
        // With no peer connecting, only a time-out can end this listen, hence a bound far above
        // the 3000 given to opens that succeed.
        s.pair.RunUntil([&] { return listening.Done(); }, 100000);
        EXPECT_EQ(listening.Result(), 0);
    }
    EXPECT_EQ(s.b.GetLastError(), JUX_E_TIMEOUT);
    EXPECT_EQ(s.pair.Library().ConnectionCount(), 0u) << "the failed open was closed";
    // Both counts matter: the library's connection and the engine's socket must be gone, or a
    // leftover listener on port 7000 could take the request meant for the next listen.
    EXPECT_EQ(s.pair.Library().Base().SocketCount(), 0u);
    // The peer's next request for that endpoint completes into the next listen, not into an orphan.
    CJUXZELVConnection next;
    ZelvCallThread listening([&] { return s.Listen(next, 7000) ? 1 : 0; });
    s.WaitForHandle(next);
    ZelvCallThread connecting([&] { return s.Connect(s.a, 7000) ? 1 : 0; });
    s.WaitForHandle(s.a);
    s.pair.RunUntil([&] { return listening.Done() && connecting.Done(); }, 3000);
    EXPECT_EQ(listening.Result(), 1);
    EXPECT_EQ(connecting.Result(), 1);
    DWORD count = 0;
    ASSERT_TRUE(s.a.Write("hi", 2, &count));
    s.pair.RunFor(30);
    BYTE buffer[4];
    ASSERT_TRUE(next.Read(buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 2u);
    next.Abort(nullptr);
}

struct FailureCase {
    const char* name;
    bool keepAliveDrop;
    DWORD expected;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ZelvStreamFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ZelvStreamFailure, ARecordsTheFailureNotAnOrderlyClose) {
    const FailureCase& c = GetParam();
    StreamPair s;
    ASSERT_TRUE(s.Init());
    ASSERT_TRUE(s.Open(80));
    if (c.keepAliveDrop) {
        // From here every datagram is lost, so a hears neither a FIN nor a reset and must find out
        // by itself that the peer is gone.
        s.pair.SetLoss(1.0);
        s.pair.RunFor(20000);
    } else {
        s.b.Abort(nullptr);
        s.pair.RunFor(20);
    }
    BYTE buffer[4];
    DWORD count = 0;
    // Read must return false here; an orderly close would return true with count 0.
    EXPECT_FALSE(s.a.Read(buffer, sizeof buffer, &count));
    EXPECT_EQ(s.a.GetLastError(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ZelvStreamFailure,
                         ::testing::Values(FailureCase{"peerAbort", false, JUX_E_STREAM_ABORTED_BY_PEER},
                                           FailureCase{"keepAliveDrop", true, JUX_E_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Transfers ----

uint8_t StreamByte(uint64_t i, int direction) {
    // The value depends on the offset, so lost, repeated or reordered data shows up as a mismatch.
    // The last term shifts the pattern at each MiB, and 101 separates the directions: offset 1
    // gives 187 in direction 0 and 32 in direction 1 (288 modulo 256).
    return static_cast<uint8_t>((i * 2654435761u >> 13) + static_cast<uint64_t>(direction) * 101 + (i >> 20));
}

void WriteAllOf(CJUXZELVConnection* s, uint64_t total, int direction, bool* ok) {
    std::vector<BYTE> block(65536);
    uint64_t sent = 0;
    while (sent < total) {
        const auto n = static_cast<DWORD>(std::min<uint64_t>(block.size(), total - sent));
        // The pattern follows the offset in the whole stream, not in the block, so the reader can
        // check it however the data is split.
        for (DWORD i = 0; i < n; ++i) block[i] = StreamByte(sent + i, direction);
        if (!s->WriteAll(block.data(), n)) break;
        sent += n;
    }
    *ok = sent == total;
}

void ReadAllOf(CJUXZELVConnection* s, uint64_t total, int direction, bool* ok) {
    std::vector<BYTE> block(65536);
    uint64_t received = 0;
    bool intact = true;
    while (received < total) {
        DWORD count = 0;
        if (!s->Read(block.data(), static_cast<DWORD>(block.size()), &count) || count == 0) break;
        // A mismatch is remembered but reading goes on, so the writer at the other end can still
        // finish and the test fails by result, not by a stall.
        for (DWORD i = 0; i < count; ++i) intact = intact && block[i] == StreamByte(received + i, direction);
        received += count;
    }
    *ok = intact && received == total;
}

// Both directions at once; true when every byte arrived in order.
bool BothWays(StreamPair& s, uint64_t total) {
    bool ok[4] = {};
    std::atomic<int> finished{0};
    auto run = [&](auto fn, CJUXZELVConnection* stream, int direction, bool* result) {
        // The parameters of run are gone once it returns, so the thread copies them. Only finished
        // is shared by reference, and it outlives the threads because they are joined below.
        return std::thread([=, &finished] {
            fn(stream, total, direction, result);
            finished.fetch_add(1);
        });
    };
    // Each writer has its reader running beside it, since a write may block until the other end
    // takes data.
    std::thread threads[] = {run(WriteAllOf, &s.a, 0, &ok[0]), run(ReadAllOf, &s.b, 0, &ok[1]),
                             run(WriteAllOf, &s.b, 1, &ok[2]), run(ReadAllOf, &s.a, 1, &ok[3])};
    // In manual mode the transfer advances only while this thread moves the clock. If the bound is
    // reached first, the aborts wake the blocked calls so that the joins can return. In threaded
    // mode the joins do the waiting.
    if (!s.threaded && !s.pair.RunUntil([&] { return finished.load() == 4; }, 2000000)) {
        s.a.Abort(nullptr);
        s.b.Abort(nullptr);
    }
    // The plain bools in ok may be read only after the joins, which order them after the threads'
    // writes.
    for (std::thread& t : threads) t.join();
    return ok[0] && ok[1] && ok[2] && ok[3];
}

TEST(ZelvStream, SixtyFourMebibytesBothWaysAtOnePercentLossByteExact) {
    ZelvPairOptions options;
    options.loss = 0.01;
    options.seed = 44;
    StreamPair s(options);
    ASSERT_TRUE(s.Init());
    ASSERT_TRUE(s.Open(80));
    EXPECT_TRUE(BothWays(s, 64ull << 20));
    std::string what;
    EXPECT_TRUE(s.pair.Library().Engine().CheckInvariants(&what)) << what;
}

// Under ThreadSanitizer every step costs several times more: the size shrinks there (the races are in the
// same code paths).
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kRealTickBytes = 512u << 10;
#else
constexpr uint64_t kRealTickBytes = 2u << 20;
#endif

// Also with the deliveries in input batches and the tunnels' batch send functions: the batches' hold of the
// engine's lock and their per-thread datagram stores meet the application threads and the timer thread.
class ZelvStreamRealTicks : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Delivery, ZelvStreamRealTicks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Batched" : "Single"; });

TEST_P(ZelvStreamRealTicks, ConcurrentTransferWithRealTicks) {
    ZelvPairOptions options;
    options.threaded = true;
    // One parameter switches batching on for both receiving and sending, so the two are tested
    // together or not at all.
    options.batchInput = GetParam();
    options.batchSend = GetParam();
    StreamPair s(options);
    s.threaded = true;
    ASSERT_TRUE(s.Init());
    ASSERT_TRUE(s.Open(80));
    EXPECT_TRUE(BothWays(s, kRealTickBytes));
    // Both close at once, each lingering until the other's FIN released its connection.
    ZelvCallThread closing([&] { return s.b.Close() ? 1 : 0; });
    EXPECT_TRUE(s.a.Close());
    EXPECT_EQ(closing.Result(), 1);
    EXPECT_EQ(s.a.GetLastError(), JUX_E_STREAM_CLOSED);
    EXPECT_EQ(s.b.GetLastError(), JUX_E_STREAM_CLOSED);
    EXPECT_EQ(s.pair.Library().ConnectionCount(), 0u);
}

TEST(ZelvStream, ConcurrentAbortWakesConnectListenAndARead) {
    ZelvPairOptions options;
    options.threaded = true;
    StreamPair s(options);
    s.threaded = true;
    ASSERT_TRUE(s.Init());
    CJUXZELVConnection connecting, listening;
    // Ports 9 and 10 have no counterpart, and the library sends no refusal for a segment without a
    // connection, so both opens keep waiting while the pair connects on port 80.
    ZelvCallThread connect([&] { return s.Connect(connecting, 9) ? 1 : 0; });
    ZelvCallThread listen([&] { return s.Listen(listening, 10) ? 1 : 0; });
    ASSERT_TRUE(s.Open(80));
    BYTE buffer[8];
    DWORD count = 0;
    ZelvCallThread reading([&] { return s.a.Read(buffer, sizeof buffer, &count) ? 1 : 0; });
    s.WaitForHandle(connecting);
    s.WaitForHandle(listening);
    // The handle waits above make sure that both opens are under way. An abort with a reason and
    // one without must record the same error.
    EXPECT_TRUE(connecting.Abort(u"test"));
    EXPECT_TRUE(listening.Abort(nullptr));
    EXPECT_TRUE(s.a.Abort(nullptr));
    EXPECT_EQ(connect.Result(), 0);
    EXPECT_EQ(listen.Result(), 0);
    EXPECT_EQ(reading.Result(), 0);
    EXPECT_EQ(connecting.GetLastError(), JUX_E_STREAM_ABORTED);
    EXPECT_EQ(listening.GetLastError(), JUX_E_STREAM_ABORTED);
    EXPECT_EQ(s.a.GetLastError(), JUX_E_STREAM_ABORTED);
    s.b.Abort(nullptr);
}

}  // namespace
