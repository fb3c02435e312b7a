/*
 * Drives CJUXCookieCache through its public calls: cookies are set for one URL, and the header for
 * the same or another URL shows what was kept and where it applies. Each test starts with a
 * FakeClock, so expiry depends on the test's own clock and not on the day it runs. GetCount tells
 * a cookie that is gone from one that is merely not sent.
 */
#include "runtime/net/cookie_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_clock.h"

namespace {

using vesku::test::FakeClock;

// Copies the text into a std::string before the temporary header string dies.
std::string Header(CJUXCookieCache& cache, const char* url) { return cache.GetCookieHeader(url).CStr(); }

TEST(CookieCache, StoresAndSendsCookiesInTheOrderTheyWereFirstStored) {
    FakeClock clock;
    CJUXCookieCache cache;
    EXPECT_TRUE(cache.SetCookie("http://svc.example/api/x", "b=2; path=/"));
    // Spaces around the name and the value are dropped, so this is stored as "a" with value "1".
    EXPECT_TRUE(cache.SetCookie("http://svc.example/api/x", " a = 1 ; Path=/api"));
    EXPECT_TRUE(cache.SetCookie("http://svc.example/api/x", "b=3; path=/"));  // replaces, keeps its place
    EXPECT_EQ("b=3; a=1; ", Header(cache, "http://svc.example/api/y"));
    EXPECT_EQ("b=3; ", Header(cache, "http://svc.example/other")) << "the path must be a prefix";
    EXPECT_EQ("b=3; a=1; ", Header(cache, "http://SVC.example/API/")) << "hosts and paths without regard to case";
    EXPECT_EQ("", Header(cache, "http://elsewhere.example/api/"));
    // The bracket of the IPv6 literal is never closed.
    EXPECT_EQ("", Header(cache, "http://[::1/")) << "an unparsable URL gets nothing";
}

TEST(CookieCache, AUrlWithoutAHostSetsAndGetsNothing) {
    FakeClock clock;
    CJUXCookieCache cache;
    ASSERT_TRUE(cache.SetCookie("http://svc.example/", "a=1; path=/"));
    for (const char* url : {"http:///x", "/x", "x", "?q"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(cache.SetCookie(url, "b=2; path=/"));
        // A Domain attribute cannot stand in for the host that the URL lacks.
        EXPECT_FALSE(cache.SetCookie(url, "c=3; path=/; domain=svc.example"));
        EXPECT_EQ("", Header(cache, url));
    }
    EXPECT_EQ(1, cache.GetCount());
}

TEST(CookieCache, RefusesWhatItCannotStore) {
    FakeClock clock;
    struct Case {
        const char* url;
        const char* value;
    };
    const Case cases[] = {
        {"http://svc.example/", "name=value"},                  // no ";" at all
        {"http://svc.example/", ""},                            // empty
        {"http://svc.example/", " =value; path=/"},             // empty name
        {"http://svc.example/", "a=1; expires=not a date"},     // unparsable date
        {"http://svc.example/a", "a=1; path=/b"},               // path not covering the URL
        {"http://svc.example/", "a=1; domain=other.example"},   // another host
        {"http://notsvc.example/", "a=1; domain=svc.example"},  // ends with, no "." before
        {"http://a.example/", "a=1; domain=.example"},          // a top-level suffix
        {"http://a.example/", "a=1; domain=example"},           // one label, no dot
        {"http://example/", "a=1; domain=example"},             // even on that host
        {"http://a.example./", "a=1; domain=example."},         // an empty label
        {"http://a.example/", "a=1; domain=."},
        {"http://a..example/", "a=1; domain=.example"},
        {"http://10.0.0.1/", "a=1; domain=0.0.1"},  // an address has no parent domain
        {"http://svc.example/", "a=1; domain=svc.example.evil"},
        {"http://svc.example/", "a=1; max-age=0"},                              // nothing to delete
        {"http://svc.example/", "a=1; expires=Thu, 01 Jan 1970 00:00:00 GMT"},  // already past
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.value);
        // A new cache for each row, so a count of 0 speaks for that row alone.
        CJUXCookieCache cache;
        EXPECT_FALSE(cache.SetCookie(c.url, c.value));
        EXPECT_EQ(0, cache.GetCount());
    }
}

TEST(CookieCache, MaxAgeZeroAndAPastExpiryDeleteAStoredCookie) {
    FakeClock clock;
    // The value plays no part in finding the cookie: one text has none and the other has a
    // different one, yet both delete "id".
    for (const char* deleting : {"id=; max-age=0", "id=x; Expires=Sun, 06 Nov 1994 08:49:37 GMT"}) {
        SCOPED_TRACE(deleting);
        CJUXCookieCache cache;
        ASSERT_TRUE(cache.SetCookie("https://svc.example/", "id=1; path=/"));
        // The path is repeated because a deletion must match the stored name, domain and path.
        EXPECT_TRUE(cache.SetCookie("https://svc.example/", (std::string(deleting) + "; path=/").c_str()));
        EXPECT_EQ(0, cache.GetCount());
        EXPECT_EQ("", Header(cache, "https://svc.example/"));
    }
}

TEST(CookieCache, ExpiryFollowsTheInjectedClock) {
    FakeClock clock;
    CJUXCookieCache cache;
    ASSERT_TRUE(cache.SetCookie("http://svc.example/", "short=1; max-age=60; path=/"));
    ASSERT_TRUE(cache.SetCookie("http://svc.example/", "dated=2; expires=Wed, 01 Jan 2025 00:00:00 GMT; path=/"));
    ASSERT_TRUE(cache.SetCookie("http://svc.example/", "forever=3; path=/"));
    EXPECT_EQ("short=1; dated=2; forever=3; ", Header(cache, "http://svc.example/"));
    // Time advances in milliseconds: 61 seconds, one more than the max-age of 60.
    clock.Advance(61 * 1000);
    EXPECT_EQ("dated=2; forever=3; ", Header(cache, "http://svc.example/"));
    // GetCount does not look at expiry; it is 2 because building the header just before erased
    // "short".
    EXPECT_EQ(2, cache.GetCount()) << "an expired cookie leaves the cache when a header is built";
    // 366 days carry the clock past 1 January 2025, while the cookie without an expiry stays.
    clock.Advance(uint64_t{366} * 24 * 3600 * 1000);
    EXPECT_EQ("forever=3; ", Header(cache, "http://svc.example/"));
}

TEST(CookieCache, DomainsWithALeadingDotCoverEveryHostUnderThem) {
    FakeClock clock;
    CJUXCookieCache cache;
    ASSERT_TRUE(cache.SetCookie("http://a.svc.example/", "wide=1; domain=.svc.example; path=/"));
    EXPECT_EQ("wide=1; ", Header(cache, "http://b.svc.example/"));
    EXPECT_EQ("wide=1; ", Header(cache, "http://deep.a.svc.example/"));
    // The stored domain starts with its dot, and "notsvc.example" does not end with
    // ".svc.example".
    EXPECT_EQ("", Header(cache, "http://notsvc.example/"));
    // Without the dot, and on an address that names itself, the attribute is taken too.
    EXPECT_TRUE(cache.SetCookie("http://a.svc.example/", "plain=2; domain=svc.example; path=/"));
    EXPECT_TRUE(cache.SetCookie("http://10.0.0.1/", "ip=3; domain=10.0.0.1; path=/"));
    // ".svc.example" and "svc.example" are different stored domains, so both cookies exist side by
    // side and both cover this host.
    EXPECT_EQ("wide=1; plain=2; ", Header(cache, "http://b.svc.example/"));
    EXPECT_EQ("ip=3; ", Header(cache, "http://10.0.0.1/"));
}

TEST(CookieCache, ACookieWithoutDomainAndPathTakesTheRequestsHostAndWholePath) {
    FakeClock clock;
    CJUXCookieCache cache;
    // The closing ";" is needed: a value without one is refused. No attribute follows it, so
    // domain and path come from the URL, and the query "?x=1" is not part of the path.
    ASSERT_TRUE(cache.SetCookie("http://svc.example/api/login?x=1", "s=1;"));
    ASSERT_EQ(1, cache.GetCount());
    EXPECT_STREQ("svc.example", cache[0].domain.CStr());
    EXPECT_STREQ("/api/login", cache[0].path.CStr());
    EXPECT_EQ("s=1; ", Header(cache, "http://svc.example/api/login/next"));
    EXPECT_EQ("s=1; ", Header(cache, "http://eu.svc.example/api/login")) << "hosts ending with \".\" and it";
    // "/api/" is shorter than the stored "/api/login", so it cannot start with it.
    EXPECT_EQ("", Header(cache, "http://svc.example/api/"));
}

TEST(CookieCache, SecureCookiesGoOnlyOverHttps) {
    FakeClock clock;
    CJUXCookieCache cache;
    ASSERT_TRUE(cache.SetCookie("https://svc.example/", "tok=9; Secure; path=/"));
    // A name without "=" is stored with an empty value and is sent as "flag=".
    ASSERT_TRUE(cache.SetCookie("https://svc.example/", "flag; path=/"));
    EXPECT_EQ("tok=9; flag=; ", Header(cache, "HTTPS://svc.example/"));
    // What counts is the Secure attribute, not the scheme of the URL that set the cookie: "flag"
    // came over https and still goes out over http.
    EXPECT_EQ("flag=; ", Header(cache, "http://svc.example/"));
}

}  // namespace
