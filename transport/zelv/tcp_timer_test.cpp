// The engine's timers on manual ticks and its pure rules as tables: RTO estimator and back-off, the
// growth rule, the initial window, the window shift.
#include <gtest/gtest.h>

#include "runtime/system/random.h"
#include "tests/support/random_double.h"
#include "transport/zelv/tcp_pair_test.h"

namespace {

constexpr uint32_t kLocal = 0x0A000001, kPeer = 0x0A000002;

TEST(ZelvTcpRules, RtoTable) {
    struct Row {
        std::vector<uint32_t> samples;
        uint32_t srtt, rttvar, timeout1, timeout4;
    };
    // srtt is kept × 8 and rttvar × 4, in ticks; RTO = max(srtt/8 + rttvar, floor) × back-off + 200 ms, at most
    // 64 s; the floor here is the default 30 ms.
    const Row rows[] = {
        {{}, 0, 300, 320, 1220},                   // initial: 3 s, then 3.2 s
        {{10}, 80, 20, 50, 140},                   // first sample: srtt = rtt, rttvar = rtt / 2
        {{10, 10}, 79, 16, 45, 120},               // a second, equal one
        {{1, 1, 1, 1, 1, 1, 1, 1}, 7, 3, 23, 32},  // tiny RTTs: the 30 ms floor
        {{2000}, 16000, 4000, 6020, 6400},         // 64 s at most
    };
    for (const Row& row : rows) {
        ZelvRtt rtt;
        for (uint32_t s : row.samples) rtt.Sample(s);
        EXPECT_EQ(row.srtt, rtt.srtt);
        EXPECT_EQ(row.rttvar, rtt.rttvar);
        EXPECT_EQ(row.timeout1, rtt.Timeout(1));
        EXPECT_EQ(row.timeout4, rtt.Timeout(4));
    }
    // The back-off rows: data 1..512 (total 2559), SYN 1,1,1,1,1,2,..64.
    uint32_t total = 0;
    for (uint32_t m : kZelvBackoff) total += m;
    EXPECT_EQ(2559u, total);
    EXPECT_EQ(64u, kZelvSynBackoff[12]);
    EXPECT_EQ(2u, kZelvSynBackoff[5]);
    // A floor raised by a sample: sample + 20 ms.
    ZelvRtt raised;
    raised.Sample(1);
    raised.rttmin = 1 + 2;
    EXPECT_EQ(std::max(raised.RexmtVal(), 3u) + 20, raised.Timeout(1));
}

TEST(ZelvTcpRules, PersistTimeoutStaysWithin5And60Seconds) {
    ZelvRtt rtt;
    rtt.Sample(10);
    EXPECT_EQ(500u, rtt.PersistTimeout(1));
    EXPECT_EQ(6000u, rtt.PersistTimeout(512));
    ZelvRtt slow;
    slow.Sample(800);  // ((6400/4 + 1600) / 2) × 1 + 20 = 1620
    EXPECT_EQ(1620u, slow.PersistTimeout(1));
    EXPECT_EQ(3220u, slow.PersistTimeout(2));
}

TEST(ZelvTcpRules, GrowthRuleTable) {
    // Before any time-out: mss × mss / cw above the threshold, mss below.
    EXPECT_EQ(1336u * 1336 / 100000, ZelvGrowthIncrement(100000, 1336, 50000, 0, 0));
    EXPECT_EQ(1336u, ZelvGrowthIncrement(40000, 1336, 50000, 0, 0));
    struct Row {
        double seconds;
        uint32_t cwnd;
        uint32_t target;
    };
    const Row rows[] = {{0, 10000, 0},        {2.5, 10000, 75000},   {5, 10000, 100000},
                        {10, 150000, 200000}, {7.5, 120000, 125000}, {2.5, 150000, 125000}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.target, ZelvGrowthTarget(100000, row.seconds, row.cwnd)) << row.seconds << " s";
    }
    // Below the target the window jumps to it; at or above, the linear step.
    EXPECT_EQ(75000u - 60000, ZelvGrowthIncrement(60000, 1000, 5000, 100000, 250));
    EXPECT_EQ(1000u * 1000 / 80000, ZelvGrowthIncrement(80000, 1000, 5000, 100000, 250));
}

TEST(ZelvTcpRules, InitialWindowAndShift) {
    EXPECT_EQ(4u * 536, ZelvInitialWindow(536));    // 4 mss
    EXPECT_EQ(4380u, ZelvInitialWindow(1336));      // max(2 mss, 4380)
    EXPECT_EQ(2u * 2920, ZelvInitialWindow(2920));  // 2 mss
    EXPECT_EQ(5, ZelvWindowShift(1 << 20));
    EXPECT_EQ(0, ZelvWindowShift(65535));
    EXPECT_EQ(1, ZelvWindowShift(65536));
    EXPECT_EQ(14, ZelvWindowShift(0xFFFFFFFF));
    EXPECT_EQ(216u, ZelvClampMss(100));
    EXPECT_EQ(4096u, ZelvClampMss(6000));
    EXPECT_EQ(1348u, ZelvClampMss(1348));
}

// ---- Timers on one engine ----

class ZelvTcpTimers : public ::testing::Test {
protected:
    void SetUp() override {
        JUXRandomPoolResetForTesting();
        ASSERT_TRUE(cap.Init());
    }
    void TearDown() override { JUXRandomPoolResetForTesting(); }
    vesku::test::RandomDouble random;
    ZelvCapture cap;
};

TEST_F(ZelvTcpTimers, SynsAt0_3_6_2_9_4SecondsThenTimedOutAt10) {
    ZelvSocket* s = cap.node.NewSocket();
    ZelvTcpEngine& e = *cap.node.engine;
    ASSERT_EQ(0, e.Attach(s, 1388));
    ASSERT_EQ(0, e.Bind(s, kLocal, 50000, kPeer, 80));
    ASSERT_EQ(0, e.Connect(s, kPeer, 80));
    std::vector<int> at;
    std::vector<bool> withOptions;
    for (int tick = 0; tick <= 1000; ++tick) {
        for (const ZelvParsed& p : cap.Take()) {
            ASSERT_EQ(kThSyn, p.flags);
            at.push_back(tick);
            withOptions.push_back(p.parsed.hasScale && p.parsed.hasTimestamp);
            EXPECT_EQ(1348, p.parsed.mss);
        }
        if (tick < 1000) cap.Ticks(1);
    }
    EXPECT_EQ((std::vector<int>{0, 300, 620, 940}), at);
    EXPECT_EQ((std::vector<bool>{true, true, true, false}), withOptions);
    EXPECT_EQ(kTcpClosed, e.StateOf(s));
    EXPECT_EQ(kZelvETIMEDOUT, s->error.load());
}

TEST_F(ZelvTcpTimers, FailedRandomDrawFailsTheOpen) {
    ZelvSocket* s = cap.node.NewSocket();
    ZelvTcpEngine& e = *cap.node.engine;
    ASSERT_EQ(0, e.Attach(s, 1388));
    random.FailWith(5);
    JUXRandomPoolResetForTesting();
    EXPECT_NE(0, e.Connect(s, kPeer, 80));
    EXPECT_TRUE(cap.Take().empty());
    EXPECT_EQ(kTcpClosed, e.StateOf(s));
}

TEST_F(ZelvTcpTimers, IsnsOfSuccessiveOpensDifferAndGrow) {
    ZelvTcpEngine& e = *cap.node.engine;
    std::vector<uint32_t> isns;
    for (int i = 0; i < 4; ++i) {
        ZelvSocket* s = cap.node.NewSocket();
        ASSERT_EQ(0, e.Attach(s, 1388));
        ASSERT_EQ(0, e.Bind(s, kLocal, 50000, kPeer, 80));
        ASSERT_EQ(0, e.Connect(s, kPeer, 80));
        auto out = cap.Take();
        ASSERT_EQ(1u, out.size());
        isns.push_back(out[0].seq);
        e.Abort(s);
        cap.Ticks(1);
    }
    for (size_t i = 1; i < isns.size(); ++i) {
        const int32_t step = static_cast<int32_t>(isns[i] - isns[i - 1]);
        // 4096 + (random & 0xFFF) per connection plus 10485 per tick.
        EXPECT_GE(step, 4096 + 10485);
        EXPECT_LT(step, 8192 + 10485);
    }
}

// Keep-alive on an established pair whose peer goes silent.
TEST(ZelvTcpKeepAlive, FirstProbeAt10sDroppedWithEtimedoutAt18s) {
    ZelvPair pair;
    ASSERT_TRUE(pair.Open());
    ASSERT_TRUE(pair.RunUntil([&] { return pair.Connected(); }, 50));
    // b goes silent; a's probes are counted by the base tick at which they leave.
    pair.link.SetBlackout(true);
    const uint32_t lastReceived = pair.a.engine->PcbOf(pair.client)->tcb.rcvTime;
    struct Probes {
        ZelvBase* base;
        std::vector<uint32_t> at;
    } probes{&pair.a.base, {}};
    pair.a.sink = [](void* c, std::vector<uint8_t>&& p) {
        auto* k = static_cast<Probes*>(c);
        const ZelvParsed seg = ZelvParse(p);
        if (seg.flags == kThAck && seg.dataLength == 0) k->at.push_back(k->base->Ticks());
    };
    pair.a.sinkContext = &probes;
    ASSERT_TRUE(pair.RunUntil([&] { return pair.a.engine->StateOf(pair.client) == kTcpClosed; }, 2000));
    EXPECT_EQ(lastReceived + 1800, pair.a.base.Ticks());
    EXPECT_EQ(kZelvETIMEDOUT, pair.client->error.load());
    ASSERT_EQ(8u, probes.at.size());
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(lastReceived + 1000 + 100 * i, probes.at[i]);
}

}  // namespace

namespace {

TEST(ZelvTcpRules, BandwidthWindowIsClampedAndAtLeastTwoSegments) {
    EXPECT_EQ(6144u, ZelvBandwidthWindow(1000, 2, 16, 1336));                       // tiny: the floor
    EXPECT_EQ(2u * 4000, ZelvBandwidthWindow(0, 2, 16, 4000));                      // 2 mss beats the floor
    EXPECT_EQ(1073725440u, ZelvBandwidthWindow(0xFFFFFFFF, 6000, 6000 * 8, 1336));  // the ceiling
    // 10 MB/s × mean(4, 6) ticks = 500000, + 1336 × 2.
    EXPECT_EQ(500000u + 2672, ZelvBandwidthWindow(10000000, 4, 6 * 8, 1336));
    // A path faster than a tick: best 1 tick, smoothed 7/8 of one; the mean is 7/8 of a tick, not 0.
    EXPECT_EQ(498750u + 2672, ZelvBandwidthWindow(57000000, 1, 7, 1336));
}

}  // namespace
