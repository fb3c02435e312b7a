// Header prediction: the short path leaves the engines exactly as the general path does, and every segment
// that is not one of its two kinds goes the general way.
#include <gtest/gtest.h>

#include <sstream>

#include "transport/zelv/tcp_pair_test.h"
#include "transport/zelv/tcp_segment_fixture_test.h"

namespace {

// Everything a segment may change in a control block, as text.
std::string Snapshot(ZelvTestNode& node) {
    // ForEachPcb visits the control blocks the engine still holds and each adds one record ended
    // by '|', so a block that goes away in one run but not in the other shows up as a difference.
    // The reassembly queue, the SACK list and the holes enter by size, and the timers by whether
    // they are pending, so differing contents or deadlines show only once they change another
    // field.
    std::ostringstream text;
    node.engine->ForEachPcb([&](ZelvPcb& pcb) {
        const ZelvTcb& t = pcb.tcb;
        text << t.state << ' ' << t.ackNow << t.delAck << t.sentFin << t.needFin << t.rcvdScale << t.rcvdTstmp
             << t.sackPermit << t.inRecovery << t.forcePersist << ' ' << t.sndUna << ' ' << t.sndNxt << ' ' << t.sndMax
             << ' ' << t.sndWl1 << ' ' << t.sndWl2 << ' ' << t.sndWnd << ' ' << t.maxSndWnd << ' ' << t.sndRecover
             << ' ' << t.rcvNxt << ' ' << t.rcvWnd << ' ' << t.rcvAdv << ' ' << t.lastAckSent << ' ' << t.sndCwnd << ' '
             << t.sndSsthresh << ' ' << t.cwndPrev << ' ' << t.badRxtWin << ' ' << t.epoch << ' ' << t.dupAcks << ' '
             << t.bwTime << ' ' << t.bwSeq << ' ' << t.bandwidth << ' ' << t.bwnd << ' ' << t.bestRtt << ' '
             << t.tsRecent << ' ' << t.tsRecentAge << ' ' << t.rtt.srtt << ' ' << t.rtt.rttvar << ' ' << t.rtt.rttmin
             << ' ' << t.rtt.updated << ' ' << t.rxtCur << ' ' << t.rxtShift << ' ' << t.rttTime << ' ' << t.rtSeq
             << ' ' << t.timing << ' ' << t.rcvTime << ' ' << t.softError << ' ' << t.reassembly.size() << ' '
             << t.sackBlockCount << ' ' << t.sacked.size() << ' ' << t.holes.size() << ' ' << t.sackHigh << ' '
             << t.sackRexmitted << ' ' << node.base.Wheel().IsPending(&pcb.tcb.rexmt)
             << node.base.Wheel().IsPending(&pcb.tcb.persist) << node.base.Wheel().IsPending(&pcb.tcb.delack) << '|';
    });
    return text.str();
}

// The result of one Transfer. The test compares two of these index by index, which works because
// both runs use the same link options and differ only in the prediction switch.
struct TransferRun {
    std::vector<std::string> snapshots;            // both engines after every step
    std::vector<std::vector<uint8_t>> packets[2];  // what each engine sent, in order
    uint64_t predicted = 0;
    uint64_t received = 0;
};

// Stands in for a node's packet sink: keeps a copy of each packet, then passes it to the sink that
// was there before, so the link carries traffic as usual.
struct Recorder {
    ZelvTestNode::Sink sink;
    void* context;
    std::vector<std::vector<uint8_t>>* packets;
    static void Record(void* self, std::vector<uint8_t>&& packet) {
        auto* r = static_cast<Recorder*>(self);
        // The named parameter is an lvalue, so this copies. It has to come before the move below,
        // which gives the bytes away.
        r->packets->push_back(packet);
        r->sink(r->context, std::move(packet));
    }
};

TransferRun Transfer(const ZelvLinkOptions& options, bool prediction) {
    TransferRun run;
    // Building and destroying the pair resets the random pool, so neither run inherits pool state
    // from the other.
    ZelvPair pair(options);
    // The original sinks are read here, before the next lines replace them; the other way round
    // each recorder would forward to itself.
    Recorder recorders[2] = {{pair.a.sink, pair.a.sinkContext, &run.packets[0]},
                             {pair.b.sink, pair.b.sinkContext, &run.packets[1]}};
    pair.a.sink = pair.b.sink = &Recorder::Record;
    pair.a.sinkContext = &recorders[0];
    pair.b.sinkContext = &recorders[1];
    EXPECT_TRUE(pair.Open());
    // Switched before RunUntil first steps the link, so the chosen path is in force for the whole
    // run.
    pair.a.engine->SetHeaderPredictionForTesting(prediction);
    pair.b.engine->SetHeaderPredictionForTesting(prediction);
    EXPECT_TRUE(pair.RunUntil([&] { return pair.Connected(); }, 50));
    // Mostly one way, as bulk transfers go; a little the other way to take both paths in both engines.
    ZelvStream ab{pair.a.engine.get(), pair.client, pair.b.engine.get(), pair.server, 0, 1000 * 1024};
    // 1000 KiB one way and 24 KiB the other make the 1024 * 1024 bytes the test expects in total.
    ZelvStream ba{pair.b.engine.get(), pair.server, pair.a.engine.get(), pair.client, 1, 24 * 1024};
    // Called from the RunUntil predicates, which run before each link step and once more at the
    // end. A phase of n link steps therefore records n + 1 snapshots.
    auto step = [&] {
        ab.Pump();
        ba.Pump();
        run.snapshots.push_back(Snapshot(pair.a) + "/" + Snapshot(pair.b));
    };
    // Both ends stay established through the transfer, then close.
    EXPECT_TRUE(pair.RunUntil(
        [&] {
            step();
            return ab.Done() && ba.Done();
        },
        30000));
    // Set only now because Pump shuts a socket down as soon as its own stream is written, which
    // could be while the other direction is still busy. From here the next Pump of each stream
    // closes its side.
    ab.closeWhenDone = ba.closeWhenDone = true;
    EXPECT_TRUE(pair.RunUntil(
        [&] {
            step();
            return pair.a.engine->TableCount() + pair.b.engine->TableCount() == 0;
        },
        1000));
    EXPECT_FALSE(ab.corrupt || ba.corrupt);
    run.received = ab.received + ba.received;
    run.predicted = pair.a.engine->PredictedSegments() + pair.b.engine->PredictedSegments();
    return run;
}

class ZelvTcpPrediction : public ::testing::TestWithParam<ZelvLinkOptions> {};

TEST_P(ZelvTcpPrediction, BothPathsLeaveTheSameStateAndSendTheSameSegments) {
    const TransferRun general = Transfer(GetParam(), false);
    const TransferRun predicted = Transfer(GetParam(), true);
    EXPECT_EQ(1024u * 1024, general.received);
    EXPECT_EQ(0u, general.predicted);
    // Most segments of a transfer are of the two predicted kinds.
    const size_t segments = general.packets[0].size() + general.packets[1].size();
    // Without this bound the comparison below would also pass if the short path never ran. The
    // count covers what both engines sent, bare acknowledgements included.
    EXPECT_GT(predicted.predicted, segments / 4) << "of " << segments;
    // Must stop the test on a mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(general.snapshots.size(), predicted.snapshots.size());
    for (size_t i = 0; i < general.snapshots.size(); ++i)
        ASSERT_EQ(general.snapshots[i], predicted.snapshots[i]) << "step " << i << " seed " << GetParam().seed;
    // The packets are compared byte for byte as well, which catches differences the snapshots
    // leave out.
    for (int side = 0; side < 2; ++side) {
        ASSERT_EQ(general.packets[side].size(), predicted.packets[side].size()) << side;
        for (size_t i = 0; i < general.packets[side].size(); ++i)
            ASSERT_EQ(general.packets[side][i], predicted.packets[side][i]) << "side " << side << " packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Link, ZelvTcpPrediction,
    ::testing::Values(ZelvLinkOptions{.seed = 3}, ZelvLinkOptions{.seed = 4, .loss = 0.02},
                      ZelvLinkOptions{.seed = 5, .reorder = 0.1}, ZelvLinkOptions{.seed = 6, .duplicate = 0.02}),
    [](const auto& info) {
        // The first impairment that is set gives the name, so an entry with both loss and
        // reordering would be called loss2. Names within a suite must be unique: a second entry
        // with loss needs a new name here.
        const ZelvLinkOptions& o = info.param;
        return o.loss > 0 ? "loss2" : o.reorder > 0 ? "reorder10" : o.duplicate > 0 ? "dup2" : "clean";
    });

// One segment after a prepared situation, and whether the short path takes it.
struct PredictionCase {
    const char* name;
    // A plain function pointer, so that the test can compare it with Retransmitting and
    // Recovering.
    void (*prepare)(ZelvTcpSegment& t);
    // Called after prepare, so it builds the segment from the sequence numbers and timestamp of
    // the prepared connection.
    ZelvCrafted (*segment)(ZelvTcpSegment& t);
    bool predicted;
};

// The using declarations make the fixture's members public here, so that the free functions below
// can reach them.
class ZelvTcpPredictionTable : public ZelvTcpSegment, public ::testing::WithParamInterface<PredictionCase> {
public:
    using ZelvTcpSegment::AckTo;
    using ZelvTcpSegment::cap;
    using ZelvTcpSegment::FromPeer;
    using ZelvTcpSegment::ourNext;
    using ZelvTcpSegment::peerNext;
    using ZelvTcpSegment::Tcb;
    using ZelvTcpSegment::tsVal;
    using ZelvTcpSegment::Write;
};

// The downcast is valid only because the test body passes its own object, which is a
// ZelvTcpPredictionTable. Don't call the case functions with another fixture.
ZelvTcpPredictionTable& T(ZelvTcpSegment& t) { return static_cast<ZelvTcpPredictionTable&>(t); }

void Nothing(ZelvTcpSegment&) {}
// Leaves 4000 bytes unacknowledged, with ourNext still at the first of them; the offsets in the
// table count from there.
void InFlight(ZelvTcpSegment& t) {
    T(t).Write(4000);
    T(t).cap.Take();
}
// Lets the retransmission timer fire, which pulls sndNxt back behind sndMax. The limit of 1000
// ticks only ends the loop; the test asserts that the state was reached.
void Retransmitting(ZelvTcpSegment& t) {
    InFlight(t);
    for (int i = 0; i < 1000 && T(t).Tcb().sndNxt == T(t).Tcb().sndMax; ++i) T(t).cap.Ticks(1);
    T(t).cap.Take();
}
// The first of the four acknowledgements covers 1336 new bytes, the other three are duplicates of
// it, and the third duplicate starts recovery.
void Recovering(ZelvTcpSegment& t) {
    InFlight(t);
    for (int i = 0; i < 4; ++i) T(t).AckTo(T(t).ourNext + 1336);
    T(t).cap.Take();
}
// Queues 50 bytes that start 200 past the next expected byte. The 100 bytes of Data then arrive in
// order but leave 100 to 199 missing, so the queue is still in use.
void Queued(ZelvTcpSegment& t) {
    ZelvCrafted later = T(t).FromPeer(kThAck, std::vector<uint8_t>(50, 2));
    later.seq += 200;
    T(t).cap.node.Deliver(ZelvCraft(later));
    T(t).cap.Take();
}

ZelvCrafted Data(ZelvTcpSegment& t, uint8_t flags) { return T(t).FromPeer(flags, std::vector<uint8_t>(100, 1)); }
// Acknowledges `bytes` past ourNext: with 4000 in flight, 0 is a duplicate and 5000 is beyond what
// was sent. The default window is the one the connection already knows, so another value makes the
// segment a window update.
ZelvCrafted AckOf(ZelvTcpSegment& t, uint32_t bytes, uint16_t window = 65535) {
    ZelvCrafted c = T(t).FromPeer(kThAck);
    c.ack = T(t).ourNext + bytes;
    c.window = window;
    return c;
}

const PredictionCase kPredictionCases[] = {
    {"PureAckOfNewData", InFlight, [](ZelvTcpSegment& t) { return AckOf(t, 1336); }, true},
    {"PureAckOfAll", InFlight, [](ZelvTcpSegment& t) { return AckOf(t, 4000); }, true},
    {"InOrderData", Nothing, [](ZelvTcpSegment& t) { return Data(t, kThAck); }, true},
    {"InOrderDataWithPush", Nothing, [](ZelvTcpSegment& t) { return Data(t, kThAck | kThPush); }, true},
    {"Syn", Nothing, [](ZelvTcpSegment& t) { return Data(t, kThAck | kThSyn); }, false},
    {"Fin", Nothing, [](ZelvTcpSegment& t) { return Data(t, kThAck | kThFin); }, false},
    {"Rst", Nothing, [](ZelvTcpSegment& t) { return T(t).FromPeer(kThAck | kThRst); }, false},
    {"Urgent", Nothing, [](ZelvTcpSegment& t) { return Data(t, kThAck | kThUrg); }, false},
    {"NoAck", Nothing, [](ZelvTcpSegment& t) { return Data(t, kThPush); }, false},
    {"DataOutOfOrder", Nothing,
     [](ZelvTcpSegment& t) {
         ZelvCrafted c = Data(t, kThAck);
         c.seq += 100;
         return c;
     },
     false},
    {"OldDataAgain", Nothing,
     [](ZelvTcpSegment& t) {
         ZelvCrafted c = Data(t, kThAck);
         // 100 bytes starting 50 early: the first half is old, the second half new.
         c.seq -= 50;
         return c;
     },
     false},
    {"DataWithQueuedOutOfOrderData", Queued, [](ZelvTcpSegment& t) { return Data(t, kThAck); }, false},
    {"DataAcknowledgingNewData", InFlight,
     [](ZelvTcpSegment& t) {
         ZelvCrafted c = Data(t, kThAck);
         // The payload is in order, but the segment also acknowledges new data, so it is neither
         // pure data nor a pure acknowledgement.
         c.ack += 1336;
         return c;
     },
     false},
    {"StaleTimestamp", Nothing,
     [](ZelvTcpSegment& t) {
         ZelvCrafted c = Data(t, kThAck);
         c.options = TsOption(T(t).tsVal - 5, 1);
         return c;
     },
     false},
    {"WindowChanged", InFlight, [](ZelvTcpSegment& t) { return AckOf(t, 1336, 30000); }, false},
    {"ZeroWindow", InFlight, [](ZelvTcpSegment& t) { return AckOf(t, 1336, 0); }, false},
    {"DuplicateAck", InFlight, [](ZelvTcpSegment& t) { return AckOf(t, 0); }, false},
    {"AckBeyondWhatWasSent", InFlight, [](ZelvTcpSegment& t) { return AckOf(t, 5000); }, false},
    {"SackBlocks", InFlight,
     [](ZelvTcpSegment& t) {
         ZelvCrafted c = AckOf(t, 1336);
         const uint32_t from = T(t).ourNext + 2672, to = T(t).ourNext + 4000;
         // Two NOPs for alignment, then kind 5 with length 10: two bytes of header and one block
         // of two 32-bit edges, written below in network byte order. The block reports bytes 2672
         // to 4000 of the flight.
         c.options.insert(c.options.end(), {1, 1, 5, 10});
         for (uint32_t v : {from, to})
             c.options.insert(c.options.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
         return c;
     },
     false},
    {"WhileResending", Retransmitting, [](ZelvTcpSegment& t) { return AckOf(t, 1336); }, false},
    {"InRecovery", Recovering, [](ZelvTcpSegment& t) { return AckOf(t, 2672); }, false},
};

TEST_P(ZelvTcpPredictionTable, TakesOnlyItsTwoKinds) {
    const PredictionCase& c = GetParam();
    EstablishPassive();
    c.prepare(*this);
    // Checks that the preparation took effect; otherwise a case that expects no prediction could
    // pass or fail for an unrelated reason.
    if (c.prepare == Retransmitting) {
        ASSERT_NE(Tcb().sndNxt, Tcb().sndMax);
    }
    if (c.prepare == Recovering) {
        ASSERT_TRUE(Tcb().inRecovery);
    }
    // Read after the preparation, whose own segments may have been predicted, so that the
    // difference belongs to the one segment delivered next.
    const uint64_t before = E().PredictedSegments();
    Deliver(c.segment(*this));
    EXPECT_EQ(c.predicted ? before + 1 : before, E().PredictedSegments());
}

INSTANTIATE_TEST_SUITE_P(ESTABLISHED, ZelvTcpPredictionTable, ::testing::ValuesIn(kPredictionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
