/*
 * Checks parsing, formatting, comparison and conversion of addresses, with ResolverDouble
 * answering lookups so that no DNS is needed. Most results are compared as text through the Text
 * helper, so those parsing checks exercise formatting as well. Parts that need IPv6 lookups or
 * sockets run only where the probe finds support.
 */
#include "runtime/net/socket_address.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/last_error.h"
#include "runtime/system/system_api.h"
#include "tests/support/slot_guard.h"
#include "tests/support/socket_doubles.h"

namespace {

using vesku::test::ResolverDouble;

// A formatting failure shows up as an empty text, which differs from every address expected here.
std::string Text(const JUXSocketAddress& address) { return JUXAddressToStringA(address).CStr(); }

TEST(SocketAddress, ParsesNumericAndResolvedHostTexts) {
    ResolverDouble resolver;
    // IPv4 comes first so that the expected result is the same on machines with and without IPv6.
    resolver.Answer("svc.test", {"10.9.8.7", "::1"});
    resolver.Answer("six.test", {"2001:db8::9"});
    const struct {
        const char* text;
        bool numericOnly;
        bool ok;
        const char* result;
    } cases[] = {
        {"127.0.0.1", true, true, "127.0.0.1"},
        {"svc.test", false, true, "10.9.8.7"},  // the first result, in the resolver's order
        {"svc.test", true, false, ""},          // names are refused when only numbers are asked for
        {"nowhere.test", false, false, ""},
    };
    // The order of the cases matters: the last one has to be a failed lookup, because the error
    // check after the loop reads the code it left.
    for (const auto& c : cases) {
        JUXSocketAddress address;
        EXPECT_EQ(c.ok, JUXParseAddressA(c.text, &address, c.numericOnly)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.result, Text(address)) << c.text;
        }
    }
    EXPECT_EQ(static_cast<DWORD>(WSAHOST_NOT_FOUND), GetLastError()) << "the resolver's code is left behind";
    // Without IPv6 the lookup asks for IPv4 only, and a host with just an IPv6 answer would not be
    // found.
    if (JUXIsIPv6Supported()) {
        JUXSocketAddress address;
        ASSERT_TRUE(JUXParseAddress(u"six.test", &address));
        EXPECT_TRUE(address.ipv6);
        EXPECT_EQ("2001:db8::9", Text(address));
    }
}

// No answers are prepared, so a lookup would fail as well as be counted. The narrow call shows
// that "*" is accepted even when only numeric text is allowed.
TEST(SocketAddress, StarIsTheAnyAddressWithoutALookup) {
    ResolverDouble resolver;
    JUXSocketAddress address;
    ASSERT_TRUE(JUXParseAddress(u"*", &address));
    EXPECT_TRUE(JUXAddressEquals(kJUXAddressAny4, address));
    ASSERT_TRUE(JUXParseAddressA("*", &address, true));
    EXPECT_TRUE(JUXAddressEquals(kJUXAddressAny4, address));
    EXPECT_EQ(0, resolver.lookups());
}

TEST(SocketAddress, WideParseFallsBackToTheNarrowResolverWithoutTheWideOne) {
    ResolverDouble resolver;
    resolver.Answer("svc.test", {"10.1.1.1"});
    // Loaded before the slot is emptied, so the missing function is the only reason for the
    // fallback and the guard has the bound pointer to put back.
    ASSERT_TRUE(JUXLoadWs2());
    vesku::test::SlotGuard guard(JUXRuntimeApi.GetAddrInfoW, nullptr);
    JUXSocketAddress address;
    ASSERT_TRUE(JUXParseAddress(u"svc.test", &address));
    EXPECT_EQ("10.1.1.1", Text(address));
    // Exactly one lookup shows that the narrow resolver answered and that the wide path had not
    // already asked.
    EXPECT_EQ(1, resolver.lookups("svc.test"));
}

// Covers both meanings of the returned number: the lengths 11 and 9 when the text fits, the sizes
// 57 and 16 when it does not.
TEST(SocketAddress, TextSizesAndTooSmallBuffers) {
    JUXSocketAddress v6;
    ASSERT_TRUE(JUXParseAddressA("2001:db8::1", &v6, true));
    const struct {
        const JUXSocketAddress* address;
        const char* text;
        int needed;
    } cases[] = {{&v6, "2001:db8::1", 57}, {&kJUXAddressLoopback4, "127.0.0.1", 16}};
    for (const auto& c : cases) {
        char buffer[64];
        EXPECT_EQ(static_cast<int>(strlen(c.text)), JUXAddressToTextA(*c.address, buffer, sizeof buffer));
        EXPECT_STREQ(c.text, buffer);
        // The buffer still holds the full text from the call above, so the empty text checked next
        // proves that the failing call cleared it.
        EXPECT_EQ(c.needed, JUXAddressToTextA(*c.address, buffer, 4)) << c.text;
        EXPECT_STREQ("", buffer);
        WCHAR wide[kJUXAddressTextSize6];
        EXPECT_EQ(static_cast<int>(strlen(c.text)), JUXAddressToStringW(*c.address, wide));
        EXPECT_EQ(std::u16string(c.text, c.text + strlen(c.text)), std::u16string(wide));
        EXPECT_EQ(std::u16string(wide), std::u16string(JUXAddressToWideString(*c.address).CStr()));
    }
    EXPECT_EQ("255.255.255.255", Text(kJUXAddressNone4));
    EXPECT_EQ("::", Text(kJUXAddressAny6));
    EXPECT_EQ("0.0.0.0", Text(kJUXAddressAny4));
}

TEST(SocketAddress, EqualityNeedsTheSameFamilyBytesAndScope) {
    JUXSocketAddress v4 = kJUXAddressLoopback4;
    // Copies all 16 bytes and changes only the family flag, which leaves the family as the sole
    // difference.
    JUXSocketAddress v6 = v4;
    v6.ipv6 = true;
    EXPECT_FALSE(JUXAddressEquals(v4, v6)) << "same bytes, other family";
    JUXSocketAddress other4 = v4;
    other4.bytes[7] = 9;  // beyond the 4 bytes an IPv4 address uses
    EXPECT_TRUE(JUXAddressEquals(v4, other4));
    JUXSocketAddress scoped = v6;
    scoped.scopeId = 2;
    EXPECT_FALSE(JUXAddressEquals(v6, scoped));
    EXPECT_TRUE(JUXAddressEquals(kJUXAddressNone6, kJUXAddressNone6));
}

TEST(SocketAddress, SystemAddressesRoundTripWithPortAndScope) {
    JUXSocketAddress v6;
    ASSERT_TRUE(JUXParseAddressA("fe80::7", &v6, true));
    // Set by hand because the parsed text names no scope; a nonzero value shows that the scope
    // survives both conversions.
    v6.scopeId = 3;
    for (const JUXSocketAddress& address : {kJUXAddressLoopback4, v6}) {
        alignas(sockaddr_storage) BYTE buffer[kJUXSockaddrSize];
        JUXAddressToSockaddr(buffer, address, 8443);
        JUXSocketAddress back;
        uint16_t port = 0;
        ASSERT_TRUE(JUXSockaddrToAddress(buffer, &back, &port));
        EXPECT_TRUE(JUXAddressEquals(address, back));
        // The two bytes of 8443 differ, so a byte swap missing on one side would give 64288
        // instead.
        EXPECT_EQ(8443, port);
    }
    alignas(sockaddr_storage) BYTE other[kJUXSockaddrSize] = {};
    reinterpret_cast<sockaddr*>(other)->sa_family = AF_UNIX;
    // Starts with nonzero bytes, so the comparison below can succeed only if the failed call
    // cleared the record.
    JUXSocketAddress back = kJUXAddressNone4;
    EXPECT_FALSE(JUXSockaddrToAddress(other, &back, nullptr));
    EXPECT_TRUE(JUXAddressEquals(JUXSocketAddress{}, back)) << "a zeroed record";
}

TEST(SocketAddress, LocalAddressTowardsLoopbackIsLoopback) {
    JUXSocketAddress local;
    ASSERT_TRUE(JUXGetLocalAddressFor(kJUXAddressLoopback4, &local));
    EXPECT_EQ("127.0.0.1", Text(local));
    if (JUXIsIPv6Supported()) {
        JUXSocketAddress v6;
        ASSERT_TRUE(JUXParseAddressA("::1", &v6, true));
        // Being able to create an IPv6 socket does not mean that ::1 is configured, so a failure
        // here skips the test instead of failing it.
        if (!JUXGetLocalAddressFor(v6, &local)) GTEST_SKIP() << "no IPv6 loopback here";
        EXPECT_EQ("::1", Text(local));
    }
}

}  // namespace
