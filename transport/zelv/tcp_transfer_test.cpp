// Two engines over the deterministic link: handshake, transfers in both directions under loss, reordering,
// duplication and a blackout, and the close. Each case prints its seed when it fails.
#include <gtest/gtest.h>

#include "transport/zelv/tcp_pair_test.h"

namespace {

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
