// What a hostile or broken peer can send: timestamp echoes of any value, segments far outside a closed
// window, a SYN answered in odd ways, SACK blocks without end. Nothing of it may corrupt the stream,
// reach undefined behaviour or make one segment's work grow with the connection's history.
#include <gtest/gtest.h>

#include "transport/zelv/tcp_internal.h"
#include "transport/zelv/tcp_segment_fixture_test.h"

namespace {

TEST(ZelvTcpRules, ExtremeRttSamplesStayBounded) {
    // Samples a peer could force through a bad echo: no signed overflow (UBSan), no wrapped estimate.
    for (uint32_t first : {1u, 10u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (uint32_t second : {1u, 0x10000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
            ZelvRtt rtt;
            rtt.Sample(first);
            rtt.Sample(second);
            EXPECT_GE(rtt.srtt, 1u) << first << " " << second;
            EXPECT_LE(rtt.srtt, ZelvRtt::kSampleCeiling << 3) << first << " " << second;
            EXPECT_LE(rtt.rttvar, ZelvRtt::kSampleCeiling << 2) << first << " " << second;
            EXPECT_LE(rtt.Timeout(512), ZelvTcpValues::kMaxRto);
        }
    }
}

TEST_F(ZelvTcpSegment, ESTABLISHED_TimestampEchoesGiveASampleOnlyFromThePast) {
    StartActive();
    ZelvCrafted synAck = FromPeer(kThSyn | kThAck);
    synAck.options = SynOptions();
    Deliver(synAck);
    ASSERT_EQ(kTcpEstablished, E().StateOf(socket));
    ++peerNext;
    cap.Take();
    cap.Ticks(900);
    const uint32_t start = Tcb().startTime;
    // The echo relative to the tick of the acknowledgement; the data left 3 ticks earlier, so an echo
    // that gives no sample leaves the engine's own measurement of 4 ticks.
    struct Row {
        const char* what;
        int64_t echo;
        bool beforeStart;  // echo: the connection's start - 10000 instead
        uint32_t rtt;
    };
    const Row rows[] = {
        {"far past, half the clock away", -0x80000000ll, false, 4},
        {"wrapped, just over half", 0x7FFFFFF0, false, 4},
        {"before the connection", 0, true, 4},
        {"future", 100, false, 4},
        {"just ahead", 1, false, 4},
        {"equal to now", 0, false, 1},
        {"ten ticks ago", -10, false, 11},
    };
    for (const Row& row : rows) {
        Write(100);
        cap.Take();
        cap.Ticks(3);
        const uint32_t now = cap.node.base.Ticks();
        const uint32_t echo = row.beforeStart ? start - 10000 : now + static_cast<uint32_t>(row.echo);
        ZelvCrafted ack = FromPeer(kThAck);
        ourNext += 100;
        ack.ack = ourNext;
        ack.options = TsOption(++tsVal, echo);
        Deliver(ack);
        cap.Take();
        // The floor is set from each sample: sample + 2.
        EXPECT_EQ(std::max(ZelvTcpValues::kMinRto, row.rtt + 2), Tcb().rtt.rttmin) << row.what;
        EXPECT_LE(Tcb().rtt.srtt >> 3, now - start + 1) << row.what;
        EXPECT_EQ(ourNext, Tcb().sndUna) << row.what;
    }
}

}  // namespace

namespace {

// With the receive window closed only the probe at rcv_nxt is acceptable; everything else, however far
// ahead, is dropped and answered with an ACK.
TEST_F(ZelvTcpSegment, ESTABLISHED_ClosedWindowTakesNothingAhead) {
    localPort = 80;
    peerPort = 40000;
    socket = ListenOn(80);
    {
        CJUXLockGuard r(socket->receive.Lock());
        ASSERT_TRUE(socket->receive.Reserve(2 * 1336));
    }
    peerNext = 1000;
    ZelvCrafted synFromPeer = FromPeer(kThSyn);
    synFromPeer.options = SynOptions(1460, true, true, true, ++tsVal);
    Deliver(synFromPeer);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    ourNext = out[0].seq + 1;
    ++peerNext;
    Deliver(FromPeer(kThAck));
    ASSERT_EQ(kTcpEstablished, E().StateOf(socket));
    ASSERT_EQ(1336u, Tcb().maxSeg);
    for (int i = 0; i < 2; ++i) {
        Deliver(FromPeer(kThAck, std::vector<uint8_t>(1336, 1)));
        peerNext += 1336;
    }
    out = cap.Take();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(peerNext, out.back().ack);
    ASSERT_EQ(0, out.back().window);
    ASSERT_EQ(2u * 1336, ReceivedBytes());
    const uint32_t offsets[] = {1, 1000, 0x7FFFFF00u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFF0u};
    for (uint32_t offset : offsets) {
        ZelvCrafted ahead = FromPeer(kThAck, std::vector<uint8_t>(100, 2));
        ahead.seq = peerNext + offset;
        Deliver(ahead);
        out = cap.Take();
        ASSERT_EQ(1u, out.size()) << offset;
        EXPECT_EQ(kThAck, out[0].flags) << offset;
        EXPECT_EQ(peerNext, out[0].ack) << offset;
        EXPECT_EQ(0, E().ReassemblyTotal()) << offset;
        EXPECT_EQ(2u * 1336, ReceivedBytes()) << offset;
    }
    // The probe at rcv_nxt is answered, its byte not taken.
    Deliver(FromPeer(kThAck, {3}));
    out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(peerNext, out[0].ack);
    EXPECT_EQ(2u * 1336, ReceivedBytes());
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

}  // namespace

namespace {

// The ways out of SYN_RCVD before our SYN is acknowledged, and the ordinary SYN-ACK as control.
enum class SynExit { kSynAck, kSynFinWithoutAck, kShutdown, kDisconnect };

class ZelvTcpSynOwed : public ZelvTcpSegment, public ::testing::WithParamInterface<SynExit> {
protected:
    static uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

    // Checks every segment we sent: a SYN only at the ISS and without data, data only at its own
    // sequence number; records which bytes the peer has seen and whether a SYN went.
    void Check(const std::vector<ZelvParsed>& out, uint32_t iss, std::vector<bool>* seen, int* syns, bool* fin) {
        for (const ZelvParsed& s : out) {
            if (s.flags & kThSyn) {
                ++*syns;
                EXPECT_EQ(iss, s.seq);
                EXPECT_EQ(0u, s.dataLength);
            }
            if (s.dataLength > 0) {
                ASSERT_TRUE(SeqGt(s.seq, iss)) << "data at the SYN's sequence number";
                const uint32_t offset = s.seq - (iss + 1);
                ASSERT_LE(offset + s.dataLength, seen->size());
                for (size_t i = 0; i < s.dataLength; ++i) {
                    ASSERT_EQ(Pattern(offset + i), s.data[i]) << "byte " << offset + i << " at the wrong place";
                    (*seen)[offset + i] = true;
                }
            }
            if (s.flags & kThFin) {
                EXPECT_EQ(iss + 1 + seen->size(), s.seq + s.dataLength);
                *fin = true;
            }
        }
    }
};

TEST_P(ZelvTcpSynOwed, PeerGetsEveryByteAtItsSequenceNumberAndOurSynUntilAcknowledged) {
    const SynExit exit = GetParam();
    StartActive();
    const uint32_t iss = syn.seq;
    constexpr size_t kBytes = 300;
    std::vector<uint8_t> bytes(kBytes);
    for (size_t i = 0; i < kBytes; ++i) bytes[i] = Pattern(i);
    ASSERT_EQ(0, E().Send(socket, ZelvChainFromBytes(cap.node.base.Pool(), bytes.data(), kBytes)));
    std::vector<bool> seen(kBytes, false);
    int syns = 0;
    bool fin = false;

    ZelvCrafted answer = FromPeer(exit == SynExit::kSynAck ? kThSyn | kThAck : kThSyn);
    if (exit == SynExit::kSynFinWithoutAck) answer.flags |= kThFin;
    answer.options = SynOptions();
    Deliver(answer);
    peerNext += exit == SynExit::kSynFinWithoutAck ? 2 : 1;
    if (exit == SynExit::kShutdown) {
        ASSERT_EQ(0, E().Shutdown(socket));
    }
    if (exit == SynExit::kDisconnect) {
        ASSERT_EQ(0, E().Disconnect(socket));
    }
    Check(cap.Take(), iss, &seen, &syns, &fin);
    const bool closing = exit == SynExit::kShutdown || exit == SynExit::kDisconnect;

    if (exit != SynExit::kSynAck) {
        EXPECT_EQ(1, syns);
        EXPECT_FALSE(fin);
        // Nobody acknowledges our SYN: it goes again on each time-out, nothing else with it.
        for (int round = 0; round < 3; ++round) {
            const int before = syns;
            for (int tick = 0; tick < 2000 && syns == before; ++tick) {
                cap.Ticks(1);
                Check(cap.Take(), iss, &seen, &syns, &fin);
            }
            EXPECT_EQ(before + 1, syns) << "round " << round;
        }
        EXPECT_FALSE(fin);
        EXPECT_EQ(std::vector<bool>(kBytes, false), seen);
        // Now the peer acknowledges it.
        ZelvCrafted ack = FromPeer(kThAck);
        ack.ack = iss + 1;
        Deliver(ack);
        Check(cap.Take(), iss, &seen, &syns, &fin);
    }
    // The data follows (cwnd allowing, after acknowledgements).
    for (int round = 0; round < 10 && std::count(seen.begin(), seen.end(), true) < static_cast<long>(kBytes); ++round) {
        ZelvCrafted ack = FromPeer(kThAck);
        uint32_t upTo = iss + 1;
        while (upTo - (iss + 1) < kBytes && seen[upTo - (iss + 1)]) ++upTo;
        ack.ack = upTo;
        Deliver(ack);
        Check(cap.Take(), iss, &seen, &syns, &fin);
    }
    EXPECT_EQ(std::vector<bool>(kBytes, true), seen);
    if (closing) {
        EXPECT_TRUE(fin) << "the FIN follows the data";
    }
    ZelvCrafted all = FromPeer(kThAck);
    all.ack = iss + 1 + kBytes + (fin ? 1 : 0);
    Deliver(all);
    cap.Take();
    if (E().PcbOf(socket) != nullptr) {
        EXPECT_EQ(all.ack, Tcb().sndUna);
        EXPECT_FALSE(Tcb().needSyn);
    }
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

INSTANTIATE_TEST_SUITE_P(Exits, ZelvTcpSynOwed,
                         ::testing::Values(SynExit::kSynAck, SynExit::kSynFinWithoutAck, SynExit::kShutdown,
                                           SynExit::kDisconnect),
                         [](const ::testing::TestParamInfo<SynExit>& info) {
                             switch (info.param) {
                                 case SynExit::kSynAck:
                                     return "SynAck";
                                 case SynExit::kSynFinWithoutAck:
                                     return "SynFinWithoutAck";
                                 case SynExit::kShutdown:
                                     return "Shutdown";
                                 default:
                                     return "Disconnect";
                             }
                         });

}  // namespace

namespace {

// A peer that holds its acknowledgement and reports three new scattered 1-byte blocks with each of 1,500
// duplicates: the scoreboard stays within its bound and each acknowledgement costs the same.
TEST_F(ZelvTcpSegment, ESTABLISHED_ScatteredSackBlocksKeepTheScoreboardBoundedAndEachAckFlat) {
    EstablishPassive();
    Write(400000);
    // Slow start opens the flight to some 20 kB.
    for (int round = 0; round < 12 && Tcb().sndMax - Tcb().sndUna < 20000; ++round) {
        const uint32_t upTo = Tcb().sndMax;
        cap.Take();
        AckTo(upTo);
    }
    cap.Take();
    const uint32_t una = Tcb().sndUna;
    const uint32_t flight = Tcb().sndMax - una;
    ASSERT_GE(flight, 20000u);
    uint64_t most = 0, lastHundred = 0;
    uint32_t draw = 12345;
    for (int i = 0; i < 1500; ++i) {
        std::vector<ZelvSackBlock> blocks;
        for (int k = 0; k < 3; ++k) {
            draw = draw * 1103515245u + 12345u;
            const uint32_t at = una + 1 + (draw >> 8) % (flight - 2);
            blocks.push_back({at, at + 1});
        }
        const uint64_t before = E().SackWork();
        AckTo(una, 2, blocks);
        cap.Take();
        const uint64_t work = E().SackWork() - before;
        most = std::max(most, work);
        if (i >= 1400) lastHundred += work;
        ASSERT_LE(Tcb().sacked.size(), ZelvTcpValues::kSackHolesPerConnection) << "ack " << i;
        ASSERT_EQ(una, Tcb().sndUna);
    }
    // Each update walks the bounded list about twice, whatever the history.
    EXPECT_LE(most, 4 * ZelvTcpValues::kSackHolesPerConnection);
    EXPECT_LE(lastHundred / 100, 4 * ZelvTcpValues::kSackHolesPerConnection);
    EXPECT_EQ(Tcb().sacked.size(), E().SackBlocksTotal());
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
    // The cumulative acknowledgement empties it.
    AckTo(Tcb().sndMax);
    cap.Take();
    EXPECT_TRUE(Tcb().sacked.empty());
    EXPECT_TRUE(Tcb().holes.empty());
    EXPECT_EQ(0u, E().SackBlocksTotal());
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

// Blocks that touch or overlap are kept as one; blocks at or below the acknowledgement are dropped.
TEST_F(ZelvTcpSegment, ESTABLISHED_SackBlocksCoalesceAndFallBelowTheAcknowledgement) {
    EstablishPassive();
    Write(4000);
    cap.Take();
    const uint32_t una = Tcb().sndUna;
    ASSERT_GE(Tcb().sndMax - una, 4000u);
    AckTo(una, 2, {{una + 100, una + 200}, {una + 300, una + 400}});
    AckTo(una, 2, {{una + 200, una + 300}});  // joins both
    ASSERT_EQ(1u, Tcb().sacked.size());
    EXPECT_EQ(una + 100, Tcb().sacked[0].start);
    EXPECT_EQ(una + 400, Tcb().sacked[0].end);
    AckTo(una, 2, {{una + 50, una + 150}, {una + 390, una + 600}, {una + 1000, una + 1100}});
    ASSERT_EQ(2u, Tcb().sacked.size());
    EXPECT_EQ(una + 50, Tcb().sacked[0].start);
    EXPECT_EQ(una + 600, Tcb().sacked[0].end);
    ASSERT_EQ(2u, Tcb().holes.size());
    EXPECT_EQ(una, Tcb().holes[0].start);
    EXPECT_EQ(una + 50, Tcb().holes[0].end);
    AckTo(una + 700);
    cap.Take();
    ASSERT_EQ(1u, Tcb().sacked.size());
    EXPECT_EQ(una + 1000, Tcb().sacked[0].start);
    EXPECT_EQ(1u, E().SackBlocksTotal());
}

// Sequence comparisons only order numbers less than half the space apart, so a block can look above
// snd_una, below snd_max and well formed while reaching round more than half the space. Such a block is
// dropped: the scoreboard keeps what it had, and recovery resends only what was sent.
TEST_F(ZelvTcpSegment, ESTABLISHED_SackBlockSpanningHalfTheSequenceSpaceIsDropped) {
    EstablishPassive();
    Write(5000);
    cap.Take();
    AckTo(Tcb().sndUna + 1000);
    cap.Take();
    const uint32_t una = Tcb().sndUna, max = Tcb().sndMax;
    ASSERT_EQ(4000u, max - una);
    const struct {
        uint32_t start, end;  // offsets from snd_una
    } cases[] = {
        {0x60000000, 0xD0000000},  // above snd_una, under snd_max, start < end: each compared alone
        {0x37BC0000, 0x87BC0000},
        {0x00000010, 0x80000010 + 4000},  // reversed by the same test
        {0x7FFFFFF0, 0xFFFFF000},
    };
    // Each is also a duplicate acknowledgement: the third starts a recovery, whose resending must lie
    // inside what was sent.
    std::vector<ZelvParsed> out;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << "-" << c.end);
        AckTo(una, 2, {{una + 1000, una + 2000}, {una + c.start, una + c.end}});
        for (ZelvParsed& s : cap.Take()) out.push_back(std::move(s));
        ASSERT_EQ(1u, Tcb().sacked.size());
        EXPECT_EQ(una + 1000, Tcb().sacked[0].start);
        EXPECT_EQ(una + 2000, Tcb().sacked[0].end);
        ASSERT_EQ(1u, Tcb().holes.size());
        EXPECT_EQ(una, Tcb().holes[0].start);
        EXPECT_EQ(una + 1000, Tcb().holes[0].end);
        std::string what;
        EXPECT_TRUE(E().CheckInvariants(&what)) << what;
    }
    EXPECT_EQ(1u, Tcb().stats.fastRetransmits);
    ASSERT_FALSE(out.empty());
    for (const ZelvParsed& s : out) {
        EXPECT_LE(s.seq - una, max - una);
        EXPECT_LE(s.seq - una + s.dataLength, max - una);
    }
    EXPECT_EQ(una, out.front().seq);
}

}  // namespace

namespace {

// A peer that shrinks its window to 0 with data in flight: the engine persists (probing), the timer
// check holds, and the data goes once the window opens.
TEST_F(ZelvTcpSegment, ESTABLISHED_WindowClosedOnDataInFlightPersists) {
    EstablishPassive();
    Write(4000);
    cap.Take();
    const uint32_t una = Tcb().sndUna;
    ASSERT_EQ(una + 4000, Tcb().sndMax);
    AckTo(una + 1000, 2, {}, 0);
    cap.Take();
    auto& wheel = cap.node.base.Wheel();
    EXPECT_TRUE(wheel.IsPending(&Tcb().persist));
    EXPECT_FALSE(wheel.IsPending(&Tcb().rexmt));
    EXPECT_EQ(Tcb().sndUna, Tcb().sndNxt);
    std::string what;
    EXPECT_TRUE(E().CheckTimers(&what)) << what;
    // Probes while it stays closed; the check holds at every tick.
    int probes = 0;
    for (int tick = 0; tick < 1200; ++tick) {
        cap.Ticks(1);
        for (const ZelvParsed& s : cap.Take()) {
            if (s.dataLength == 0) continue;
            ++probes;
            EXPECT_EQ(una + 1000, s.seq);
            EXPECT_EQ(1u, s.dataLength);
            AckTo(una + 1000, 2, {}, 0);
            cap.Take();
        }
        ASSERT_TRUE(E().CheckTimers(&what)) << what << " at tick " << tick;
    }
    EXPECT_GE(probes, 1);
    // The window opens: the rest goes, from where the acknowledgement stands.
    AckTo(una + 1000, 2, {}, 65535);
    uint32_t next = una + 1000;
    for (const ZelvParsed& s : cap.Take()) {
        if (s.dataLength == 0) continue;
        EXPECT_EQ(next, s.seq);
        next = s.seq + static_cast<uint32_t>(s.dataLength);
    }
    EXPECT_EQ(una + 4000, next);
    EXPECT_FALSE(wheel.IsPending(&Tcb().persist));
    EXPECT_TRUE(E().CheckTimers(&what)) << what;
}

}  // namespace

namespace {

// An in-order segment whose FIN lies beyond queued out-of-order data: the queue empties (the data was
// delivered with the segment), it does not hold its slots until the close.
TEST_F(ZelvTcpSegment, ESTABLISHED_FinPastQueuedDataEmptiesTheQueue) {
    EstablishPassive();
    ZelvCrafted ahead = FromPeer(kThAck, std::vector<uint8_t>(2, 9));
    ahead.seq = peerNext + 12;
    Deliver(ahead);
    ZelvCrafted beyond = FromPeer(kThAck, std::vector<uint8_t>(10, 9));
    beyond.seq = peerNext + 500;  // past the FIN below: never deliverable
    Deliver(beyond);
    ASSERT_EQ(2, E().ReassemblyTotal());
    Deliver(FromPeer(kThAck | kThFin, std::vector<uint8_t>(200, 9)));
    EXPECT_EQ(kTcpCloseWait, E().StateOf(socket));
    EXPECT_EQ(200u, ReceivedBytes());
    EXPECT_EQ(0, E().ReassemblyTotal());
    EXPECT_TRUE(Tcb().reassembly.empty());
    EXPECT_EQ(0, Tcb().sackBlockCount);
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

}  // namespace

namespace {

// An out-of-order segment that the queued ones around it cover, the one after starting right where the
// one before ends, adds nothing: no empty entry joins the queue and no empty block is reported, and
// the stream arrives whole once the gap is filled.
TEST_F(ZelvTcpSegment, ESTABLISHED_SegmentCoveredByTwoQueuedOnesAddsNothing) {
    EstablishPassive();
    auto bytes = [](uint32_t from, uint32_t count) {
        std::vector<uint8_t> out(count);
        for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((from + i) * 7);
        return out;
    };
    auto ahead = [&](uint32_t offset, uint32_t count) {
        ZelvCrafted c = FromPeer(kThAck, bytes(offset, count));
        c.seq = peerNext + offset;
        Deliver(c);
    };
    ahead(100, 238);  // 100..338
    ahead(300, 50);   // queued as 338..350
    ASSERT_EQ(2, E().ReassemblyTotal());
    cap.Take();
    ahead(200, 147);  // 200..347: inside the two
    EXPECT_EQ(2, E().ReassemblyTotal());
    for (const ZelvReassemblySegment& q : Tcb().reassembly) EXPECT_FALSE(q.data.empty()) << q.seq - peerNext;
    for (const ZelvParsed& s : cap.Take())
        for (int i = 0; i < s.parsed.sackCount; ++i) EXPECT_NE(s.parsed.sack[i].start, s.parsed.sack[i].end);
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
    Deliver(FromPeer(kThAck, bytes(0, 100)));
    EXPECT_EQ(350u, ReceivedBytes());
    EXPECT_EQ(0, E().ReassemblyTotal());
    EXPECT_TRUE(Tcb().reassembly.empty());
}

}  // namespace
