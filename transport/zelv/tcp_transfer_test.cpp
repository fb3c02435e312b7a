// Two engines over the deterministic link: handshake, transfers in both directions under loss, reordering,
// duplication and a blackout, and the close. Each case prints its seed when it fails.
#include <gtest/gtest.h>

#include "transport/zelv/tcp_pair_test.h"

namespace {

// Gives failure messages a snapshot of both engines: the state of each block still present, "(tw)"
// for one in time-wait and "(socket)" for one that still has a socket. A side with nothing after
// its colon has no blocks left.
std::string Describe(ZelvPair& pair) {
    std::string text;
    for (ZelvTestNode* node : {&pair.a, &pair.b}) {
        text += node == &pair.a ? "a:" : " b:";
        node->engine->ForEachPcb([&](ZelvPcb& pcb) {
            text += std::string(" ") + ZelvTcpStateName(pcb.tcb.state) + (pcb.inTimeWait ? "(tw)" : "") +
                    (pcb.socket != nullptr ? "(socket)" : "");
        });
    }
    return text;
}

TEST(ZelvTcpTransfer, HandshakeDataAndCloseByBothSidesLeaveTheTablesWithin50Ticks) {
    ZelvPair pair;
    ASSERT_TRUE(pair.Open());
    ASSERT_TRUE(pair.RunUntil([&] { return pair.Connected(); }, 50));
    uint32_t remote = 0;
    uint16_t port = 0;
    EXPECT_EQ(0, pair.b.engine->Accept(pair.server, &remote, &port));
    EXPECT_EQ(kAddressA, remote);
    EXPECT_EQ(kClientPort, port);

    ZelvStream ab{pair.a.engine.get(), pair.client, pair.b.engine.get(), pair.server, 0, 100000};
    ZelvStream ba{pair.b.engine.get(), pair.server, pair.a.engine.get(), pair.client, 1, 70000};
    ab.closeWhenDone = ba.closeWhenDone = true;
    // The predicate drives the transfer as well as judging it: both pumps run before the && chain,
    // so one finished stream can't keep the other from advancing. Done alone is not enough,
    // because the close below depends on both shutdowns having been issued.
    ASSERT_TRUE(pair.RunUntil(
        [&] {
            ab.Pump();
            ba.Pump();
            return ab.Done() && ba.Done() && ab.shutdownSent && ba.shutdownSent;
        },
        2000));
    EXPECT_FALSE(ab.corrupt);
    EXPECT_FALSE(ba.corrupt);
    // Both FINs acknowledged: one side ends in TIME_WAIT, the other closes; the sockets are released.
    ASSERT_TRUE(pair.RunUntil([&] { return pair.a.engine->TableCount() + pair.b.engine->TableCount() == 0; }, 50))
        << Describe(pair);
    EXPECT_EQ(0u, pair.a.engine->TimeWaitCount() + pair.b.engine->TimeWaitCount());
}

}  // namespace

// Bulk transfers both ways at once over a troubled link: byte-exact, no connection dropped.
struct BulkCase {
    // Also becomes the test's name suffix through the generator at the end, so it must be unique
    // and hold only letters, digits and underscores.
    const char* name;
    ZelvLinkOptions link;
    bool blackout;  // every packet dropped for 5 s once the transfer is under way
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BulkCase; elsewhere a failing parameter would print as raw bytes.
void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name << " seed " << c.link.seed; }

class ZelvTcpBulk : public ::testing::TestWithParam<BulkCase> {};

TEST_P(ZelvTcpBulk, BothWaysByteExact) {
    const BulkCase& c = GetParam();
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(c.link.seed));
    ZelvPair pair(c.link);
    ASSERT_TRUE(pair.Open());
    // A lost SYN is repeated only after about 300 ticks, so the lossy cases need far more than the
    // 50 ticks of the clean handshake.
    ASSERT_TRUE(pair.RunUntil([&] { return pair.Connected(); }, 3000));
    const uint64_t size = uint64_t{16} << 20;
    ZelvStream ab(pair.a.engine.get(), pair.client, pair.b.engine.get(), pair.server, 0, size);
    ZelvStream ba(pair.b.engine.get(), pair.server, pair.a.engine.get(), pair.client, 1, size);
    // Starting as true in the cases without a blackout switches off both blackout steps below.
    bool blackoutDone = !c.blackout;
    bool timersOk = true;
    std::string timerFault;
    int blackoutEnd = -1;
    const bool done = pair.RunUntil(
        [&] {
            ab.Pump();
            ba.Pump();
            // Only the first timer fault is kept: clearing timersOk stops further checks, so the
            // text and its tick aren't overwritten by later ones.
            if (timersOk && (!pair.a.engine->CheckTimers(&timerFault) || !pair.b.engine->CheckTimers(&timerFault))) {
                timersOk = false;
                timerFault += " at tick " + std::to_string(pair.steps);
            }
            // Size is 16777216 bytes, so this fires once b has more than 4194304. If that happens
            // at step 900, blackoutEnd becomes 1400 and the link returns there; -1 means not yet
            // begun, which keeps the end from being pushed back.
            if (!blackoutDone && blackoutEnd < 0 && ab.received > size / 4) {
                pair.link.SetBlackout(true);
                blackoutEnd = pair.steps + 500;
            }
            if (!blackoutDone && blackoutEnd >= 0 && pair.steps >= blackoutEnd) {
                pair.link.SetBlackout(false);
                blackoutDone = true;
            }
            return ab.Done() && ba.Done();
        },
        200000);
    EXPECT_TRUE(done) << "a->b " << ab.received << " b->a " << ba.received << " after " << pair.steps << " ticks "
                      << Describe(pair);
    EXPECT_FALSE(ab.corrupt);
    EXPECT_FALSE(ba.corrupt);
    EXPECT_TRUE(timersOk) << timerFault;
    // Neither stream has closeWhenDone set, so both ends must still be established; a connection
    // dropped during the trouble shows up here.
    EXPECT_EQ(kTcpEstablished, pair.a.engine->StateOf(pair.client));
    EXPECT_EQ(kTcpEstablished, pair.b.engine->StateOf(pair.server));
    std::string what;
    EXPECT_TRUE(pair.a.engine->CheckInvariants(&what)) << what;
    EXPECT_TRUE(pair.b.engine->CheckInvariants(&what)) << what;
    std::printf("[ bulk %s ] %d ticks, %llu delivered, %llu dropped\n", c.name, pair.steps,
                static_cast<unsigned long long>(pair.link.delivered),
                static_cast<unsigned long long>(pair.link.dropped));
}

// Each case turns on at most one kind of trouble, so a failing name points at its cause. Fields
// not named keep the defaults of ZelvLinkOptions.
INSTANTIATE_TEST_SUITE_P(Link, ZelvTcpBulk,
                         ::testing::Values(BulkCase{"clean", {.seed = 11}, false},
                                           BulkCase{"loss1", {.seed = 12, .loss = 0.01}, false},
                                           BulkCase{"loss5", {.seed = 13, .loss = 0.05}, false},
                                           BulkCase{"reorder10", {.seed = 14, .reorder = 0.10}, false},
                                           BulkCase{"dup1", {.seed = 15, .duplicate = 0.01}, false},
                                           BulkCase{"blackout5s", {.seed = 16}, true}),
                         [](const ::testing::TestParamInfo<BulkCase>& info) { return std::string(info.param.name); });
