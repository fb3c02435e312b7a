// The sender's loss recovery and window rules against a crafted peer: limited transmit, fast retransmit,
// NewReno partial acknowledgements, SACK holes, the undo of a spurious time-out, zero-window probing, the
// window after idle, the segment size, and the options of data segments.
#include <gtest/gtest.h>

#include "transport/zelv/tcp_internal.h"
#include "transport/zelv/tcp_segment_fixture_test.h"

namespace {

class ZelvTcpRecovery : public ZelvTcpSegment {
protected:
    // Established with the peer's SACK choice; then `rounds` of write-and-acknowledge so that the window
    // has grown; returns with everything acknowledged.
    void Grow(bool sack, int rounds = 4) {
        EstablishPassive(80, 40000, sack);
        for (int r = 0; r < rounds; ++r) {
            Write(64 * 1024);
            for (int i = 0; i < 8; ++i) {
                for (const ZelvParsed& p : cap.Take()) AckTo(p.seq + static_cast<uint32_t>(p.dataLength));
                cap.Ticks(1);
            }
        }
        // Drain what is left.
        for (int i = 0; i < 200 && Tcb().sndUna != Tcb().sndMax; ++i) {
            for (const ZelvParsed& p : cap.Take()) AckTo(p.seq + static_cast<uint32_t>(p.dataLength));
            cap.Ticks(1);
        }
        cap.Take();
        ASSERT_EQ(Tcb().sndUna, Tcb().sndMax);
    }

    // Writes and returns the data segments that leave at once.
    std::vector<ZelvParsed> Flight(size_t bytes) {
        Write(bytes);
        std::vector<ZelvParsed> data;
        for (const ZelvParsed& p : cap.Take())
            if (p.dataLength > 0) data.push_back(p);
        return data;
    }
};

TEST_F(ZelvTcpRecovery, LimitedTransmitThenFastRetransmitThenNewRenoPartialAck) {
    Grow(/*sack=*/false);
    const uint32_t una = Tcb().sndUna;
    auto flight = Flight(40 * 1336);
    ASSERT_GE(flight.size(), 6u);
    const uint32_t max = Tcb().sndMax;
    // First two duplicates: one new segment each, beyond the window.
    for (int dup = 1; dup <= 2; ++dup) {
        AckTo(una);
        auto out = cap.Take();
        ASSERT_EQ(1u, out.size()) << "duplicate " << dup;
        EXPECT_EQ(max + 1336u * static_cast<uint32_t>(dup - 1), out[0].seq);
    }
    // The third: the segment at the acknowledgement again.
    AckTo(una);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(una, out[0].seq);
    EXPECT_TRUE(Tcb().inRecovery);
    const uint32_t ssthresh = Tcb().sndSsthresh;
    // A partial acknowledgement: the next hole goes at once.
    AckTo(una + 1336);
    out = cap.Take();
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(una + 1336, out[0].seq);
    EXPECT_TRUE(Tcb().inRecovery);
    // Everything: recovery ends with the window at most the threshold.
    AckTo(Tcb().sndMax);
    EXPECT_FALSE(Tcb().inRecovery);
    EXPECT_LE(Tcb().sndCwnd, ssthresh + Tcb().maxSeg);
}

// The first data segment of a connection lost: its three duplicates start a fast retransmit whichever
// side opened, as for any later segment (the recovery point starts at the initial sequence number).
class ZelvTcpFirstFlight : public ZelvTcpRecovery, public ::testing::WithParamInterface<bool> {};

TEST_P(ZelvTcpFirstFlight, LossOfTheFirstSegmentIsFastRetransmitted) {
    if (GetParam()) {
        StartActive();
        ZelvCrafted synAck = FromPeer(kThSyn | kThAck);
        synAck.options = SynOptions();
        Deliver(synAck);
        ++peerNext;
        ASSERT_EQ(kTcpEstablished, E().StateOf(socket));
        AckTo(ourNext);  // the scaled window, so that the duplicates carry the window already known
        cap.Take();
    } else {
        EstablishPassive();
    }
    const uint32_t una = Tcb().sndUna;
    ASSERT_EQ(una, ourNext);
    auto flight = Flight(3 * 1336);
    ASSERT_EQ(3u, flight.size());
    ASSERT_EQ(una, flight[0].seq);
    // The peer got the second and third: each duplicate reports them.
    const ZelvSackBlock got{una + 1336, Tcb().sndMax};
    for (int dup = 1; dup <= 3; ++dup) AckTo(una, 2, {got});
    auto out = cap.Take();
    EXPECT_EQ(1u, Tcb().stats.fastRetransmits);
    EXPECT_TRUE(Tcb().inRecovery);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(una, out.back().seq);
    EXPECT_EQ(1336u, out.back().dataLength);
}

INSTANTIATE_TEST_SUITE_P(Opens, ZelvTcpFirstFlight, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "active" : "passive");
});

TEST_F(ZelvTcpRecovery, OnlySackHolesAreResent) {
    Grow(/*sack=*/true);
    const uint32_t una = Tcb().sndUna;
    auto flight = Flight(12 * 1336);
    ASSERT_GE(flight.size(), 6u);
    const uint32_t max = Tcb().sndMax;
    // Segments 0 and 3 lost: the peer reports 1-2 and 4-end.
    const uint32_t s1 = una + 1336, s3 = una + 3 * 1336, s4 = una + 4 * 1336;
    for (int dup = 0; dup < 3; ++dup) AckTo(una, 2, {{s4, max}, {s1, s3}});
    std::vector<uint32_t> resent;
    for (const ZelvParsed& p : cap.Take())
        if (p.dataLength > 0 && SeqLt(p.seq, max)) resent.push_back(p.seq);
    EXPECT_EQ((std::vector<uint32_t>{una, s3}), resent);
    ASSERT_EQ(2u, Tcb().holes.size());
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

// A recovery that ends with the acknowledgement exactly at its recovery point has dealt with everything
// sent before it: a loss of the next segment is a new one, and its third duplicate starts a new recovery
// instead of leaving the repair to the retransmission timer.
TEST_F(ZelvTcpRecovery, ThirdDuplicateAtTheEndOfTheLastRecoveryStartsANewOne) {
    Grow(/*sack=*/true);
    const uint32_t una = Tcb().sndUna;
    ASSERT_GE(Flight(12 * 1336).size(), 6u);
    const uint32_t max = Tcb().sndMax;
    for (int dup = 0; dup < 3; ++dup) AckTo(una, 2, {{una + 1336, max}});
    ASSERT_TRUE(Tcb().inRecovery);
    AckTo(Tcb().sndMax);  // everything the recovery was about; segments sent during it are acknowledged too
    ASSERT_FALSE(Tcb().inRecovery);
    cap.Take();
    const uint32_t next = Tcb().sndUna;
    ASSERT_GE(Flight(8 * 1336).size(), 2u);
    for (int dup = 0; dup < 3; ++dup) AckTo(next, 2, {{next + 1336, Tcb().sndMax}});
    std::vector<uint32_t> resent;
    for (const ZelvParsed& p : cap.Take())
        if (p.dataLength > 0 && p.seq == next) resent.push_back(p.seq);
    EXPECT_EQ(std::vector<uint32_t>{next}, resent);
    EXPECT_TRUE(Tcb().inRecovery);
    EXPECT_EQ(2u, Tcb().stats.fastRetransmits);
}

// Once the holes are resent, each duplicate that reports more data received lets new data go, so the
// acknowledgements keep coming while the retransmissions travel.
TEST_F(ZelvTcpRecovery, SackRecoverySendsNewDataAsTheReportedDataLeavesTheNetwork) {
    Grow(/*sack=*/true);
    const uint32_t una = Tcb().sndUna;
    auto flight = Flight(40 * 1336);
    ASSERT_GE(flight.size(), 8u);
    const uint32_t max = Tcb().sndMax;
    Write(40 * 1336);  // more to send than the window lets out
    cap.Take();
    // Segment 0 lost; the peer reports the rest one segment at a time.
    std::vector<uint32_t> fresh;
    for (uint32_t n = 2; una + n * 1336 <= max; ++n) {
        AckTo(una, 2, {{una + 1336, una + n * 1336}});
        for (const ZelvParsed& p : cap.Take())
            if (p.dataLength > 0 && SeqGeq(p.seq, max)) fresh.push_back(p.seq);
    }
    ASSERT_TRUE(Tcb().inRecovery);
    EXPECT_EQ(1u, Tcb().stats.fastRetransmits);
    EXPECT_EQ(0u, Tcb().stats.timeouts);
    // Beyond the resent hole, roughly one new segment for each one reported.
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(max, fresh.front());
    EXPECT_GE(fresh.size(), flight.size() / 4);
}

// A partial acknowledgement in SACK recovery may cover more than the window the peer last offered while
// it opens a new one: what is sent next is measured against the new window, so data the peer already
// holds is not sent again and the connection does not fall into zero-window probing.
TEST_F(ZelvTcpRecovery, PartialAckBeyondAShrunkWindowSendsNothingThePeerHoldsAndDoesNotProbe) {
    Grow(/*sack=*/true);
    const uint32_t una = Tcb().sndUna;
    ASSERT_GE(Flight(12 * 1336).size(), 8u);
    const uint32_t max = Tcb().sndMax;
    // Segments 0, 3 and 6 lost; the third duplicate resends all three.
    const uint32_t s1 = una + 1336, s3 = una + 3 * 1336, s4 = una + 4 * 1336, s6 = una + 6 * 1336, s7 = una + 7 * 1336;
    for (int dup = 0; dup < 3; ++dup) AckTo(una, 2, {{s7, max}, {s4, s6}, {s1, s3}});
    ASSERT_TRUE(Tcb().inRecovery);
    cap.Take();
    // The resent first segment arrives while the peer's buffer is nearly full: 32 bytes of window.
    AckTo(s3, 2, {{s7, max}, {s4, s6}}, 1);
    ASSERT_EQ(32u, Tcb().sndWnd);
    cap.Take();
    // The resent fourth arrives and the peer's buffer drains: the acknowledgement covers more than the
    // 32 bytes and offers the whole window again.
    const uint32_t next = Tcb().sndNxt;
    AckTo(s4, 2, {{s7, max}}, 65535);
    ASSERT_TRUE(Tcb().inRecovery);
    std::string what;
    EXPECT_TRUE(E().CheckTimers(&what)) << what;
    EXPECT_FALSE(cap.node.base.Wheel().IsPending(&Tcb().persist));
    EXPECT_TRUE(cap.node.base.Wheel().IsPending(&Tcb().rexmt));
    EXPECT_TRUE(SeqGeq(Tcb().sndNxt, next));
    std::vector<uint32_t> resent;
    for (const ZelvParsed& p : cap.Take())
        if (p.dataLength > 0 && SeqLt(p.seq, max)) resent.push_back(p.seq);
    EXPECT_TRUE(resent.empty());
}

TEST_F(ZelvTcpRecovery, SpuriousTimeoutIsUndone) {
    Grow(/*sack=*/false);
    // Samples of 20 ticks: half a smoothed RTT is 10 ticks.
    for (int i = 0; i < 6; ++i) {
        Flight(1336);
        cap.Ticks(20);
        AckTo(Tcb().sndMax, 20);
    }
    cap.Take();
    const uint32_t cwnd = Tcb().sndCwnd, ssthresh = Tcb().sndSsthresh;
    Flight(4 * 1336);
    cap.Ticks(static_cast<int>(Tcb().rxtCur));
    ASSERT_EQ(1, Tcb().rxtShift);
    EXPECT_EQ(Tcb().maxSeg, Tcb().sndCwnd);
    cap.Ticks(2);
    AckTo(Tcb().sndMax, 23);
    EXPECT_GE(Tcb().sndCwnd, cwnd);
    EXPECT_EQ(ssthresh, Tcb().sndSsthresh);
    // A late answer (after half an RTT) keeps the time-out's window.
    Flight(4 * 1336);
    cap.Ticks(static_cast<int>(Tcb().rxtCur));
    cap.Ticks(30);
    AckTo(Tcb().sndMax, 53);
    EXPECT_LT(Tcb().sndCwnd, cwnd);
}

TEST_F(ZelvTcpRecovery, ZeroWindowProbesBackOffWithin5And60SecondsAndTransferResumes) {
    EstablishPassive();
    Write(4000);
    cap.Take();
    AckTo(Tcb().sndMax, 2, {}, 0);  // everything taken, window closed
    const uint32_t start = Tcb().sndUna;
    Write(5000);
    EXPECT_TRUE(cap.Take().empty());
    std::vector<uint32_t> probes;
    for (uint32_t tick = 1; tick <= 40000 && probes.size() < 10; ++tick) {
        cap.Ticks(1);
        for (const ZelvParsed& p : cap.Take()) {
            // Window probes carry one byte; keep-alive probes (after 10 s without a segment) none.
            if (p.dataLength > 0) {
                EXPECT_EQ(1u, p.dataLength);
                probes.push_back(cap.node.base.Ticks());
            }
            AckTo(Tcb().sndUna, 2, {}, 0);  // still closed
        }
    }
    ASSERT_EQ(10u, probes.size());
    uint32_t previousGap = 0;
    for (size_t i = 1; i < probes.size(); ++i) {
        const uint32_t gap = probes[i] - probes[i - 1];
        EXPECT_GE(gap, 500u);
        EXPECT_LE(gap, 6000u);
        EXPECT_GE(gap, previousGap);  // backing off
        previousGap = gap;
    }
    EXPECT_GT(probes[9] - probes[8], probes[1] - probes[0]);
    EXPECT_EQ(kTcpEstablished, E().StateOf(socket));
    // The window opens: the rest goes.
    for (int i = 0; i < 20 && Tcb().sndUna != start + 5000; ++i) {
        AckTo(Tcb().sndMax == start + 1 ? start : Tcb().sndMax, 2, {}, 65535);
        cap.Take();
    }
    EXPECT_EQ(start + 5000, Tcb().sndUna);
}

TEST_F(ZelvTcpRecovery, WindowAfterIdleIsOneSegmentAndSegmentsCarryAtMost1336) {
    Grow(/*sack=*/true);
    EXPECT_GT(Tcb().sndCwnd, 4u * Tcb().maxSeg);
    auto busy = Flight(8 * 1336);
    EXPECT_GT(busy.size(), 1u);
    for (const ZelvParsed& p : busy) EXPECT_LE(p.dataLength, 1336u);
    for (int i = 0; i < 20 && Tcb().sndUna != Tcb().sndMax; ++i) {
        AckTo(Tcb().sndMax);
        cap.Take();
    }
    ASSERT_EQ(Tcb().sndUna, Tcb().sndMax);
    cap.Ticks(static_cast<int>(Tcb().rxtCur));
    auto afterIdle = Flight(8 * 1336);
    ASSERT_EQ(1u, afterIdle.size());
    EXPECT_EQ(1336u, afterIdle[0].dataLength);
}

TEST_F(ZelvTcpRecovery, OptionOrderOfSynAndOfAcksWithSackBlocks) {
    // The SYN of an active open: MSS, NOP NOP SACK-permitted, NOP window scale, NOP NOP timestamps.
    StartActive();
    const std::vector<uint8_t> head = {2, 4, 0x05, 0x44, 1, 1, 4, 2, 1, 3, 3, 5, 1, 1, 8, 10};
    ASSERT_EQ(24u, syn.options.size());
    EXPECT_EQ(head, std::vector<uint8_t>(syn.options.begin(), syn.options.begin() + 16));
}

TEST_F(ZelvTcpRecovery, AckOfOutOfOrderDataReportsSackBlocksAfterTimestamps) {
    EstablishPassive();
    ZelvCrafted gap = FromPeer(kThAck, std::vector<uint8_t>(100, 1));
    gap.seq = peerNext + 500;
    Deliver(gap);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    ASSERT_EQ(24u, out[0].options.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 8, 10}),
              std::vector<uint8_t>(out[0].options.begin(), out[0].options.begin() + 4));
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 5, 10}),
              std::vector<uint8_t>(out[0].options.begin() + 12, out[0].options.begin() + 16));
    ASSERT_EQ(1, out[0].parsed.sackCount);
    EXPECT_EQ(peerNext + 500, out[0].parsed.sack[0].start);
    EXPECT_EQ(peerNext + 600, out[0].parsed.sack[0].end);
}

}  // namespace
