/*
 * Checks the script lookups against ResolverDouble, which supplies the answers to name lookups and
 * counts the questions. The cases cover resolved and refused names, the size protocol for a short
 * buffer, and the masking rule for networks, including malformed addresses.
 */
#include "runtime/net/proxy/proxy_script_helpers.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

#include "tests/support/socket_doubles.h"

namespace {

using vesku::test::ResolverDouble;

TEST(ProxyScriptHelpers, NamesResolveThroughTheRuntimesResolverToIPv4Text) {
    ResolverDouble resolver;
    resolver.Answer("host.example", {"10.1.2.3"});
    resolver.Answer("six.example", {"fd00::1"});
    resolver.Fail("gone.example", EAI_NONAME);
    char buffer[32];
    DWORD size = sizeof buffer;
    EXPECT_EQ(0u, JUXProxyResolveHostName("host.example", buffer, &size));
    EXPECT_STREQ("10.1.2.3", buffer);
    // size is both input and output, so it is set back to the full capacity before the next call.
    size = sizeof buffer;
    EXPECT_EQ(0u, JUXProxyResolveHostName("192.168.0.1", buffer, &size));
    EXPECT_STREQ("192.168.0.1", buffer);
    // A dotted text is used as it stands and must not reach the resolver.
    EXPECT_EQ(0, resolver.lookups("192.168.0.1"));
    size = sizeof buffer;
    // An answer holding just an IPv6 address counts as unresolved, with the same code as a failed
    // lookup.
    EXPECT_EQ(kJUXErrorNameNotResolved, JUXProxyResolveHostName("six.example", buffer, &size));
    EXPECT_EQ(kJUXErrorNameNotResolved, JUXProxyResolveHostName("gone.example", buffer, &size));
    EXPECT_EQ(kJUXErrorNameNotResolved, JUXProxyResolveHostName("", buffer, &size));
    EXPECT_EQ(kJUXErrorNameNotResolved, JUXProxyResolveHostName(nullptr, buffer, &size));
    EXPECT_TRUE(JUXProxyIsResolvable("host.example"));
    EXPECT_FALSE(JUXProxyIsResolvable("gone.example"));
}

TEST(ProxyScriptHelpers, ABufferWithoutRoomForTheNulReportsTheSizeNeeded) {
    ResolverDouble resolver;
    resolver.Answer("host.example", {"10.1.2.3"});
    char buffer[16] = {};
    DWORD size = 8;  // exactly the text, no room for the NUL
    EXPECT_EQ(kJUXErrorInsufficientBuffer, JUXProxyResolveHostName("host.example", buffer, &size));
    EXPECT_EQ(9u, size);
    // size still holds the 9 from the refused call, exactly enough for eight characters and the
    // NUL.
    EXPECT_EQ(0u, JUXProxyResolveHostName("host.example", buffer, &size));
    EXPECT_STREQ("10.1.2.3", buffer);
}

TEST(ProxyScriptHelpers, IsInNetMasksTheAddress) {
    const struct {
        const char *address, *destination, *mask;
        bool expected;
    } cases[] = {
        {"10.1.2.3", "10.0.0.0", "255.0.0.0", true},
        {"11.1.2.3", "10.0.0.0", "255.0.0.0", false},
        {"192.168.1.7", "192.168.1.0", "255.255.255.0", true},
        {"192.168.1.7", "192.168.1.7", "255.255.255.255", true},
        {"10.1.2.3", "10.1.0.0", "255.0.0.0", false},
        {"host.example", "10.0.0.0", "255.0.0.0", false},
        {"10.1.2.3", "10.0.0", "255.0.0.0", false},
        {"10.1.2.300", "10.0.0.0", "255.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, JUXProxyIsInNet(c.address, c.destination, c.mask))
            << c.address << " " << c.destination << " " << c.mask;
    }
}

}  // namespace
