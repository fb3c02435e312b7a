/*
 * Drives the registry directly for order and reuse, then through a base for exhaustion. The cases
 * rely on the cursor moving only when a port is taken, so a release never changes where the next
 * search starts.
 */
#include "transport/zelv/port_registry.h"

#include <gtest/gtest.h>

#include "transport/zelv/zelv_base.h"

namespace {

TEST(ZelvPorts, TheFirstOpensTakePortsFrom50000InOrder) {
    ZelvPortRegistry ports;
    for (uint16_t expected = 50000; expected < 60000; ++expected) {
        uint16_t port = 0;
        ASSERT_TRUE(ports.Take(&port));
        ASSERT_EQ(expected, port);
    }
    EXPECT_EQ(10000, ports.HeldCount());
}

TEST(ZelvPorts, AReleasedPortIsReusedOnlyWhenTheCursorComesRound) {
    ZelvPortRegistry ports;
    uint16_t port = 0;
    // Ten takes leave the cursor on 50009, so the port released next lies behind it and 50010
    // comes first.
    for (int i = 0; i < 10; ++i) ports.Take(&port);
    ports.Release(50003);
    ASSERT_TRUE(ports.Take(&port));
    EXPECT_EQ(50010, port);
    // Hold every other port, then the cursor wraps to the released one.
    while (ports.HeldCount() < 9999) ASSERT_TRUE(ports.Take(&port));
    ASSERT_TRUE(ports.Take(&port));
    EXPECT_EQ(50003, port);
    // The cursor stands on 50003, so 59999 is met before the wrap to 50000.
    ports.Release(59999);
    ports.Release(50000);
    ASSERT_TRUE(ports.Take(&port));
    EXPECT_EQ(59999, port);
    ASSERT_TRUE(ports.Take(&port));
    EXPECT_EQ(50000, port);
}

TEST(ZelvPorts, WithAll10000HeldTheNextRequestFailsAndZeroIsNeverHandedOut) {
    ZelvBase base(ZelvBaseOptions{.manualTicks = true});
    ASSERT_TRUE(base.Init());
    uint16_t port = 0;
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(base.TakePort(&port));
        ASSERT_NE(0, port);
    }
    // The marker value shows that a failed take leaves the output unwritten.
    port = 12345;
    EXPECT_FALSE(base.TakePort(&port));
    EXPECT_EQ(12345, port);
    base.ReleasePort(55555);
    ASSERT_TRUE(base.TakePort(&port));
    EXPECT_EQ(55555, port);
    EXPECT_FALSE(base.TakePort(&port));
    // Ports outside the range are not the registry's.
    base.ReleasePort(0);
    base.ReleasePort(60000);
    EXPECT_FALSE(base.TakePort(&port));
}

}  // namespace
