/*
 * Checks parsing, formatting and resolving of URL records, mostly with tables of texts run through
 * one loop each. The loops add the input to the failure message, so a failing row can be
 * identified. Accepted texts are compared field by field and also formatted and parsed again,
 * while refused texts are parsed over a filled record to show that it stays unchanged. Two helpers
 * turn strings and whole records into std::string for these comparisons.
 */
#include "runtime/net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives EXPECT_EQ a std::string, so that a const char* on the other side is compared by its
// characters and not by address.
std::string S(const TJUXStringA& s) { return s.CStr(); }

struct ParseCase {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* path;
    const char* query;
    const char* fragment;
    bool bracketed;
    uint16_t defaultPort;
    const char* formatted;  // GetText() of the parsed record
};

TEST(Url, ParsesEachPartAndFormatsBack) {
    const ParseCase cases[] = {
        {"https://svc.example", "https", "", "", "svc.example", 0, "/", "", "", false, 443, "https://svc.example/"},
        {"http://ann:pw@svc.example:8080/a/b?x=1&y=2#top", "http", "ann", "pw", "svc.example", 8080, "/a/b", "x=1&y=2",
         "top", false, 80, "http://ann:pw@svc.example:8080/a/b?x=1&y=2#top"},
        {"HTTPS://h:443/", "HTTPS", "", "", "h", 443, "/", "", "", false, 443, "HTTPS://h:443/"},
        {"http://[::1]:8080/p", "http", "", "", "::1", 8080, "/p", "", "", true, 80, "http://[::1]:8080/p"},
        {"http://[fe80::1]", "http", "", "", "fe80::1", 0, "/", "", "", true, 80, "http://[fe80::1]/"},
        {"ftp://h/x#frag", "ftp", "", "", "h", 0, "/x", "", "frag", false, 0, "ftp://h/x#frag"},
        // No dot-segment removal and no percent coding: the parts stay as written.
        {"http://h/a/../b/%41?q=%20", "http", "", "", "h", 0, "/a/../b/%41", "q=%20", "", false, 80,
         "http://h/a/../b/%41?q=%20"},
        // A query after a port without "/" is dropped.
        {"http://h:81?x=1", "http", "", "", "h", 81, "/", "", "", false, 80, "http://h:81/"},
        // Port text as the integer reader takes it.
        {"http://h: +82/z", "http", "", "", "h", 82, "/z", "", "", false, 80, "http://h:82/z"},
        {"http://h:/z", "http", "", "", "h", 0, "/z", "", "", false, 80, "http://h/z"},
        {"http://h:65535/", "http", "", "", "h", 65535, "/", "", "", false, 80, "http://h:65535/"},
        // An "@" after the authority is part of the path or query, never user information.
        {"https://svc/x?t=1:2@evil.example/", "https", "", "", "svc", 0, "/x", "t=1:2@evil.example/", "", false, 443,
         "https://svc/x?t=1:2@evil.example/"},
        {"http://svc/p@q:r", "http", "", "", "svc", 0, "/p@q:r", "", "", false, 80, "http://svc/p@q:r"},
        // Without an authority the whole text is path, query and fragment.
        {"/abs/path?q#f", "", "", "", "", 0, "/abs/path", "q", "f", false, 0, "/abs/path?q#f"},
        {"rel/path", "", "", "", "", 0, "rel/path", "", "", false, 0, "rel/path"},
        {"?only=query", "", "", "", "", 0, "", "only=query", "", false, 0, "?only=query"},
        {"//h2/x", "", "", "", "h2", 0, "/x", "", "", false, 0, "//h2/x"},
        // A scheme is a letter, then letters, digits, "+", "-", ".", before any "/", "?" or "#"; a "://"
        // anywhere else leaves the text a relative reference.
        {"/login?next=http://evil.test/x", "", "", "", "", 0, "/login", "next=http://evil.test/x", "", false, 0,
         "/login?next=http://evil.test/x"},
        {"?r=https://evil.test/", "", "", "", "", 0, "", "r=https://evil.test/", "", false, 0, "?r=https://evil.test/"},
        {"#https://evil.test/", "", "", "", "", 0, "", "", "https://evil.test/", false, 0, "#https://evil.test/"},
        {"a/b://c", "", "", "", "", 0, "a/b://c", "", "", false, 0, "a/b://c"},
        {"1http://h/", "", "", "", "", 0, "1http://h/", "", "", false, 0, "1http://h/"},
        {"svn+ssh.v-2://h/x", "svn+ssh.v-2", "", "", "h", 0, "/x", "", "", false, 0, "svn+ssh.v-2://h/x"},
        // Either part of the user information alone is kept and written back.
        {"http://:pw@a.test/p", "http", "", "pw", "a.test", 0, "/p", "", "", false, 80, "http://:pw@a.test/p"},
        {"http://ann:@a.test/p", "http", "ann", "", "a.test", 0, "/p", "", "", false, 80, "http://ann:@a.test/p"},
        // A path that begins with "//" keeps its empty authority.
        {"////h/x", "", "", "", "", 0, "//h/x", "", "", false, 0, "////h/x"},
        // Bytes beyond ASCII stay in the host as written.
        {"http://b\xC3\xBC"
         "cher.example/",
         "http", "", "",
         "b\xC3\xBC"
         "cher.example",
         0, "/", "", "", false, 80,
         "http://b\xC3\xBC"
         "cher.example/"},
    };
    for (const ParseCase& c : cases) {
        JUXUrl url;
        // A row that fails to parse ends the test, since its fields would say nothing; the EXPECT
        // lines below carry on, so one run shows every wrong field.
        ASSERT_TRUE(url.Parse(c.text)) << c.text;
        EXPECT_EQ(c.scheme, S(url.scheme)) << c.text;
        EXPECT_EQ(c.user, S(url.user)) << c.text;
        EXPECT_EQ(c.password, S(url.password)) << c.text;
        EXPECT_EQ(c.host, S(url.host)) << c.text;
        EXPECT_EQ(c.port, url.port) << c.text;
        EXPECT_EQ(c.path, S(url.path)) << c.text;
        EXPECT_EQ(c.query, S(url.query)) << c.text;
        EXPECT_EQ(c.fragment, S(url.fragment)) << c.text;
        EXPECT_EQ(c.bracketed, url.bracketedHost) << c.text;
        EXPECT_EQ(c.defaultPort, url.defaultPort) << c.text;
        EXPECT_EQ(c.formatted, S(url.GetText())) << c.text;
    }
}

// Every field, the default port included, of a record.
std::string Fields(const JUXUrl& url) {
    // The separators keep neighbouring fields apart: user "ann" without a password gives "ann||"
    // where password "ann" without a user would give "|ann|".
    return S(url.scheme) + "|" + S(url.user) + "|" + S(url.password) + "|" + S(url.host) + "|" +
           std::to_string(url.port) + "|" + S(url.path) + "|" + S(url.query) + "|" + S(url.fragment) + "|" +
           std::to_string(url.defaultPort) + "|" + (url.bracketedHost ? "[]" : "");
}

TEST(Url, WhatParsesFormatsToATextThatParsesTheSame) {
    // For "////h/x" the host is empty and the path is "//h/x". Were the path written alone, the
    // second parse would find host "h" and path "/x", and the field comparison would fail.
    const char* texts[] = {
        "https://svc.example",
        "http://ann:pw@svc.example:8080/a/b?x=1&y=2#top",
        "http://:pw@a.test/p",
        "http://ann:@a.test",
        "http://[::1]:81/p?q",
        "http://h:/z",
        "http://h: +82/z",
        "//h2/x?y#z",
        "////h/x",
        "/login?next=http://evil.test/x",
        "rel/a:b@c",
        "?q=1#f",
        "#f",
        "http://h:81?x=1",
        "http:///no-host",
        "x+y.z-1://h/%40@x",
        "https://svc/x?t=1:2@evil.example/",
    };
    for (const char* text : texts) {
        JUXUrl first;
        ASSERT_TRUE(first.Parse(text)) << text;
        const TJUXStringA formatted = first.GetText();
        JUXUrl second;
        ASSERT_TRUE(second.Parse(formatted.CStr())) << text << " -> " << formatted.CStr();
        EXPECT_EQ(Fields(first), Fields(second)) << text << " -> " << formatted.CStr();
        // Formatting settles after one round: the second record must give the very text it was
        // parsed from.
        EXPECT_EQ(S(formatted), S(second.GetText())) << text;
    }
}

TEST(Url, RefusesMalformedAuthoritiesAndLeavesTheRecordAsItWas) {
    const char* bad[] = {
        nullptr,
        "http://ann@svc.example/",  // user information without a password
        "http://[::1/x",            // bracket without its end
        "http://h:65536/",          // would wrap to port 0 in 16 bits
        "http://h:65616/",          // would wrap to 80
        "http://h:-1/",
        "http://h:99999999999999999999/",
        // A "?" straight after the host without "/" would stay in the host: refused as a pattern character.
        "http://h?x=1",
        // Pattern characters and "@" never reach a host: a host "*" would match any certificate.
        "https://*/",
        "https://*.example/",
        "https://a|b.example/",
        "https://[*]/",
        "http://:pw@a@evil.test/path",
        "http://u:p@h@evil.test/",
        // Blanks and controls would reach the request head.
        "http://a b/",
        "http://a\r\nX-Injected: 1/",
        "http://a\tb/",
    };
    for (const char* text : bad) {
        // A new record for each row keeps a change made by one failed parse from showing up in the
        // next row.
        JUXUrl url;
        ASSERT_TRUE(url.Parse("https://keep.example:444/k?q#f"));
        EXPECT_FALSE(url.Parse(text)) << (text ? text : "(null)");
        EXPECT_EQ("https://keep.example:444/k?q#f", S(url.GetText())) << (text ? text : "(null)");
        // The default port is not part of GetText(), so the text comparison above could not notice
        // a change to it.
        EXPECT_EQ(443, url.defaultPort);
    }
}

TEST(Url, ParserResetsOnlyTheOutputsItIsGiven) {
    // The old values make the resets visible; fresh strings and a zero port would pass even if
    // nothing were cleared.
    TJUXStringA host("stale");
    TJUXStringA path("stale");
    uint16_t port = 9;
    // A null text fails, but only after the given outputs were reset, and the path resets to "/"
    // rather than to an empty text.
    EXPECT_FALSE(JUXParseUrl(nullptr, nullptr, &host, &port, &path, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ("", S(host));
    EXPECT_EQ("/", S(path));
    EXPECT_EQ(0, port);
    ASSERT_TRUE(JUXParseUrl("http://c.example:8/p/q?z", nullptr, &host, &port, &path, nullptr, nullptr, nullptr,
                            nullptr, nullptr));
    EXPECT_EQ("c.example", S(host));
    EXPECT_EQ(8, port);
    EXPECT_EQ("/p/q", S(path));
}

TEST(Url, PartsOfTheRecordAsRequestTargetAndQueryPart) {
    JUXUrl url;
    ASSERT_TRUE(url.Parse("http://h:8080/a/b?x=1#frag"));
    EXPECT_EQ("/a/b?x=1#frag", S(url.GetRequestTarget()));
    EXPECT_EQ("?x=1#frag", S(url.GetQueryPart()));
    EXPECT_EQ("http://h:8080/a/b", S(url.Format()));
    // The written port wins over the default 80; after the next parse, which has no written port,
    // the default 443 is used.
    EXPECT_EQ(8080, url.GetConnectPort());
    ASSERT_TRUE(url.Parse("https://h/"));
    EXPECT_EQ("", S(url.GetQueryPart()));
    EXPECT_EQ(443, url.GetConnectPort());
    // Either part of the user information is written out with its separators.
    url.user = "ann";
    EXPECT_EQ("https://ann:@h/", S(url.Format()));
    // The user is cleared first so that the password stands alone, which must still bring out both
    // ":" and "@".
    url.user.Reset();
    url.password = "pw";
    EXPECT_EQ("https://:pw@h/", S(url.Format()));
}

// resolved is the GetText() of the base after Resolve. defaultPort is listed apart because that
// text does not show it.
struct ResolveCase {
    const char* base;
    const char* reference;
    const char* resolved;
    uint16_t defaultPort;
};

TEST(Url, ResolvesReferencesAgainstTheBase) {
    const ResolveCase cases[] = {
        // A URL inside a query is no scheme: the reference stays on the base's host.
        {"http://svc/a/b", "/login?next=http://evil.test/x", "http://svc/login?next=http://evil.test/x", 80},
        {"http://h/one/two", "three", "http://h/one/three", 80},
        {"http://h/one/two", "/root?q=1", "http://h/root?q=1", 80},
        {"http://h/one/two?old=1#f", "?new=2", "http://h/one/two?new=2", 80},
        {"http://h/one/two?old=1", "#frag", "http://h/one/two?old=1#frag", 80},
        {"http://h/one/two?old=1", "", "http://h/one/two?old=1", 80},
        {"http://ann:pw@h:81/one", "https://other/x", "https://other/x", 443},
        {"http://h:81/one?q", "//other:82/y", "http://other:82/y", 80},
        {"http://h/a/b/", "../c/./d", "http://h/a/b/../c/./d", 80},
        {"http://h/one?q=1", "two", "http://h/two", 80},
        {"http://[::1]:8/x", "https://plain/", "https://plain/", 443},
    };
    for (const ResolveCase& c : cases) {
        JUXUrl base;
        JUXUrl reference;
        ASSERT_TRUE(base.Parse(c.base)) << c.base;
        // The empty reference parses too and leaves all its parts empty, the path included, so
        // Resolve finds nothing to apply.
        ASSERT_TRUE(reference.Parse(c.reference)) << c.reference;
        EXPECT_TRUE(base.Resolve(reference));
        EXPECT_EQ(c.resolved, S(base.GetText())) << c.base << " + " << c.reference;
        EXPECT_EQ(c.defaultPort, base.defaultPort) << c.base << " + " << c.reference;
    }
}

TEST(Url, SetHostStandsForASecureBareHost) {
    const struct {
        const char* host;
        uint16_t port;
        const char* text;
        bool bracketed;
    } cases[] = {
        {"svc.example", 8443, "https://svc.example:8443/", false},
        {"10.0.0.1", 0, "https://10.0.0.1/", false},
        {"2001:db8::5", 443, "https://[2001:db8::5]:443/", true},
    };
    for (const auto& c : cases) {
        JUXUrl url;
        // Starts from a record with every text set and default port 80, so anything SetHost failed
        // to replace would show in the checks below.
        ASSERT_TRUE(url.Parse("http://u:p@old/x?q#f"));
        url.SetHost(c.host, c.port);
        EXPECT_EQ(c.text, S(url.GetText())) << c.host;
        EXPECT_EQ(c.bracketed, url.bracketedHost) << c.host;
        EXPECT_EQ(443, url.defaultPort);
    }
}

TEST(Url, CopiesShareTheirTexts) {
    JUXUrl url;
    ASSERT_TRUE(url.Parse("http://h:1/p?q#f"));
    const JUXUrl copy = url;
    // Copying a record copies its string members, and a copied string refers to the same block as
    // its source; the host is checked here for that sharing.
    EXPECT_TRUE(copy.host.SharesBlockWith(url.host));
    EXPECT_EQ(S(url.GetText()), S(copy.GetText()));
}

}  // namespace
