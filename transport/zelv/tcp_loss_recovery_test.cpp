// Loss recovery of a bulk transfer between two engines over a link whose round trip is shorter than one
// tick (as loopback and a LAN are): lost segments are repaired by fast retransmit and SACK recovery,
// never by waiting for a retransmission time-out, which costs at least 23 ticks there.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "transport/zelv/tcp_internal.h"
#include "transport/zelv/tcp_pair_test.h"

namespace {

// Sequence number and data length of a segment datagram.
struct SegmentView {
    uint32_t seq = 0;
    size_t length = 0;
};
SegmentView View(const std::vector<uint8_t>& bytes) {
    const ZelvParsed p = ZelvParse(bytes);
    return {p.seq, p.dataLength};
}

// A one-way transfer of `bytes` from a to b: writes what fits and reads what arrived at every step.
struct Transfer {
    explicit Transfer(const ZelvLinkOptions& link) : pair(link) {}

    // Opens the connection; the data's first sequence number is then `base`.
    void Open() {
        ASSERT_TRUE(pair.Open());
        ASSERT_TRUE(pair.RunUntil([&] { return pair.Connected(); }, 100));
        base = Tcb().sndMax;
    }
    // Runs until b has `bytes` or the step budget is spent; true when everything arrived intact.
    bool Run(uint64_t bytes, int maxSteps) {
        ZelvStream stream(pair.a.engine.get(), pair.client, pair.b.engine.get(), pair.server, 0, bytes);
        const bool done = pair.RunUntil(
            [&] {
                // Several writes per step: the stream writes at most 64 KiB at a time.
                for (int i = 0; i < 16 && stream.sent < bytes; ++i) stream.Pump();
                stream.Pump();
                return stream.Done();
            },
            maxSteps);
        return done && !stream.corrupt;
    }
    ZelvTcb& Tcb() { return pair.a.engine->PcbOf(pair.client)->tcb; }
    // The offset of a data segment in the stream, for scripted drops.
    int64_t Offset(const std::vector<uint8_t>& bytes) const {
        const SegmentView v = View(bytes);
        return v.length == 0 ? -1 : static_cast<int64_t>(v.seq - base);
    }

    ZelvPair pair;
    uint32_t base = 0;
};

ZelvLinkOptions FastLink(uint32_t seed, double loss = 0) { return {.seed = seed, .loss = loss, .delay = 0}; }

std::string Trace(const ZelvTcb& tp, int steps) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%d ticks; time-outs %u, fast retransmits %u, SACK retransmits %u, partial acks %u, undone %u, "
                  "cwnd %u, ssthresh %u",
                  steps, tp.stats.timeouts, tp.stats.fastRetransmits, tp.stats.sackRetransmits, tp.stats.partialAcks,
                  tp.stats.spuriousUndone, tp.sndCwnd, tp.sndSsthresh);
    return text;
}

constexpr uint32_t kSegment = 1336;  // MTU 1388 less the headers and timestamps
constexpr uint64_t kBytes = uint64_t{4} << 20;

// Scripted losses of data segments (by stream offset, first transmission only) and of acknowledgements.
class ZelvTcpScriptedLoss : public ::testing::Test {
protected:
    ZelvTcpScriptedLoss() : t(FastLink(31)) {}
    void SetUp() override {
        t.Open();
        t.pair.link.dropIf = [this](int to, const std::vector<uint8_t>& bytes) {
            if (to == 1) {
                const int64_t offset = t.Offset(bytes);
                if (offset < 0) return false;
                const bool first = sent.insert(offset).second;
                if (!first) ++resent[offset];
                return first && lose.count(offset) > 0;
            }
            return loseAck && loseAck(ZelvParse(bytes));
        };
    }
    // Offset of the nth segment.
    static int64_t Nth(int n) { return int64_t{n} * kSegment; }

    Transfer t;
    std::set<int64_t> lose;                          // offsets whose first transmission is lost
    std::function<bool(const ZelvParsed&)> loseAck;  // acknowledgements to a that are lost
    std::set<int64_t> sent;
    std::map<int64_t, int> resent;
};

// Well into the transfer, when the window is large. The receiver keeps at most 48 segments beyond a
// hole and drops the rest, which the sender then resends too; the lost segments themselves go once each.
TEST_F(ZelvTcpScriptedLoss, OneLostSegmentIsResentOnceByFastRetransmit) {
    lose = {Nth(1000)};
    ASSERT_TRUE(t.Run(kBytes, 1000));
    EXPECT_EQ(0u, t.Tcb().stats.timeouts) << Trace(t.Tcb(), t.pair.steps);
    EXPECT_EQ(1u, t.Tcb().stats.fastRetransmits);
    EXPECT_EQ(1, resent[Nth(1000)]);
}

TEST_F(ZelvTcpScriptedLoss, TenLossesInOneWindowAreEachResentOnceInOneRecovery) {
    for (int i = 0; i < 10; ++i) lose.insert(Nth(1000 + 4 * i));
    ASSERT_TRUE(t.Run(kBytes, 1000));
    EXPECT_EQ(0u, t.Tcb().stats.timeouts) << Trace(t.Tcb(), t.pair.steps);
    EXPECT_EQ(1u, t.Tcb().stats.fastRetransmits);
    for (int64_t offset : lose) EXPECT_EQ(1, resent[offset]) << offset;
}

// While the holes are repaired, new data keeps the acknowledgements coming: the lost acknowledgement of
// the retransmission is made good by the next one instead of the retransmission timer.
TEST_F(ZelvTcpScriptedLoss, ALostAcknowledgementOfTheRetransmissionCostsNoTimeOut) {
    lose = {Nth(1000)};
    bool dropped = false;
    loseAck = [&](const ZelvParsed& p) {
        if (dropped || !SeqGt(p.ack, t.base + static_cast<uint32_t>(Nth(1000)))) return false;
        dropped = t.Tcb().inRecovery;
        return dropped;
    };
    ASSERT_TRUE(t.Run(kBytes, 1000));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(0u, t.Tcb().stats.timeouts) << Trace(t.Tcb(), t.pair.steps);
    EXPECT_EQ(1, resent[Nth(1000)]);
}

// A lost retransmission is left to the timer; the time-out resends from snd_una. A loss among those
// resent segments is then seen by its duplicates and the scoreboard, and repaired by a recovery of its
// own rather than by a second time-out.
TEST_F(ZelvTcpScriptedLoss, ALossAmongTheSegmentsResentAfterATimeOutStartsARecovery) {
    t.pair.link.dropIf = [this](int to, const std::vector<uint8_t>& bytes) {
        if (to != 1) return false;
        const int64_t offset = t.Offset(bytes);
        if (offset < 0) return false;
        const int sends = ++resent[offset];
        // The segment and its fast retransmission, then the second sending of one 70 behind it (the
        // receiver keeps only 48 segments beyond the hole, so that one goes again after the time-out).
        return (offset == Nth(1000) && sends <= 2) || (offset == Nth(1070) && sends == 2);
    };
    ASSERT_TRUE(t.Run(kBytes, 3000));
    ASSERT_EQ(3, resent[Nth(1000)]);
    ASSERT_GE(resent[Nth(1070)], 3);
    EXPECT_EQ(1u, t.Tcb().stats.timeouts) << Trace(t.Tcb(), t.pair.steps);
    EXPECT_EQ(2u, t.Tcb().stats.fastRetransmits) << Trace(t.Tcb(), t.pair.steps);
}

// Seeded random loss both ways. What is left to the timer is a lost retransmission (the scoreboard
// has no way to see one) or a loss with too few segments after it for three duplicates; the trace says
// how many there were.
TEST(ZelvTcpLossRecovery, RandomLossIsMostlyRepairedWithoutTimeOuts) {
    for (double loss : {0.01, 0.05}) {
        Transfer t(FastLink(21, loss));
        t.Open();
        ASSERT_TRUE(t.Run(uint64_t{8} << 20, 100000)) << loss;
        const ZelvTcb& tp = t.Tcb();
        std::printf("[ loss %.0f %% ] %s\n", loss * 100, Trace(tp, t.pair.steps).c_str());
        EXPECT_GT(tp.stats.fastRetransmits, 0u);
        EXPECT_LE(tp.stats.timeouts * 15, tp.stats.fastRetransmits + tp.stats.sackRetransmits) << loss;
    }
}

}  // namespace
