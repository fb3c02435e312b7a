/*
 * Checks the per-connection query and the proxy script detection against settings and name lookups
 * that the tests control. The query tests write the key through InternetSettingsGuard, run a
 * prepared option list through Query and compare values, texts or the last error. The detection
 * tests point the resolver configuration at a temporary file and let ResolverDouble answer and
 * count lookups, so they show which names were asked for as well as the URL that came out.
 */
#include "platform/internet/internet_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/last_error.h"
#include "tests/support/internet_settings_guard.h"
#include "tests/support/socket_doubles.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::InternetSettingsGuard;
using vesku::test::ResolverDouble;
using vesku::test::WriteText;

// The five options in the order the runtime asks for them.
struct Query {
    INTERNET_PER_CONN_OPTIONA options[5]{};
    INTERNET_PER_CONN_OPTION_LISTA list{};

    Query() {
        const DWORD ids[] = {INTERNET_PER_CONN_FLAGS, INTERNET_PER_CONN_PROXY_SERVER, INTERNET_PER_CONN_PROXY_BYPASS,
                             INTERNET_PER_CONN_AUTOCONFIG_URL, INTERNET_PER_CONN_AUTODISCOVERY_FLAGS};
        for (int i = 0; i < 5; ++i) options[i].dwOption = ids[i];
        list.dwSize = sizeof(list);
        list.dwOptionCount = 5;
        list.pOptions = options;
    }
    // Indexes 1 to 3 are the text options; 0 and 4 hold numbers, which must not reach GlobalFree
    // as if they were handles. GlobalFree accepts null, so an option without a text needs no
    // check, and tests must not free the texts themselves.
    ~Query() {
        for (int i = 1; i < 4; ++i) GlobalFree(options[i].Value.pszValue);
    }

    // The length is set afresh on each run, so one Query can be run again after a failure.
    BOOL Run() {
        DWORD size = sizeof(list);
        return InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size);
    }
    // Makes a missing text distinguishable from an empty one and keeps std::string from being
    // built from null. Valid for indexes 1 to 3 only, because the other two options use the number
    // in the union.
    std::string TextAt(int i) const {
        return options[i].Value.pszValue == nullptr ? "(null)" : options[i].Value.pszValue;
    }
};

TEST(InternetSettings, WithoutAWrittenKeyTheQueryFailsWithFileNotFound) {
    InternetSettingsGuard guard;
    Query query;
    EXPECT_FALSE(query.Run());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    // A key holding other values but no flags does not count either.
    guard.WriteText(u"ProxyServer", "p:1");
    EXPECT_FALSE(query.Run());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST(InternetSettings, TheFiveOptionsComeFromTheKey) {
    InternetSettingsGuard guard;
    guard.Write(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, "http=a:1;https=b:2", "<local>;*.inside", "", 3);
    Query query;
    ASSERT_TRUE(query.Run());
    EXPECT_EQ(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, query.options[0].Value.dwValue);
    EXPECT_EQ("http=a:1;https=b:2", query.TextAt(1));
    EXPECT_EQ("<local>;*.inside", query.TextAt(2));
    EXPECT_EQ("(null)", query.TextAt(3));  // empty reads as not set
    EXPECT_EQ(3u, query.options[4].Value.dwValue);
}

TEST(InternetSettings, NonAsciiTextsComeBackAsUtf8) {
    InternetSettingsGuard guard;
    // The two escaped bytes are the UTF-8 form of one non-ASCII letter, U+00E9; the dot after them
    // ends the second hex escape. The proxy and bypass are passed as null and the auto-discovery
    // flags are left out, which must read back as null and 0.
    guard.Write(PROXY_TYPE_AUTO_PROXY_URL, nullptr, nullptr, "http://h\xC3\xA9.example/p.pac");
    Query query;
    ASSERT_TRUE(query.Run());
    EXPECT_EQ("(null)", query.TextAt(1));
    EXPECT_EQ("http://h\xC3\xA9.example/p.pac", query.TextAt(3));
    EXPECT_EQ(0u, query.options[4].Value.dwValue);
}

TEST(InternetSettings, MalformedQueriesAreRefused) {
    InternetSettingsGuard guard;
    // With a complete key in place, a refusal below comes from the shape of the query and not from
    // ERROR_FILE_NOT_FOUND.
    guard.Write(PROXY_TYPE_PROXY, "p:1", "b");
    {
        Query query;
        DWORD size = sizeof(query.list);
        EXPECT_FALSE(InternetQueryOptionA(nullptr, 38, &query.list, &size));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
        // One byte less than the list needs, the closest length that must still be refused.
        size = sizeof(query.list) - 1;
        EXPECT_FALSE(InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &query.list, &size));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
        char name[] = "dial-up";
        query.list.pszConnection = name;
        EXPECT_FALSE(query.Run());
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    // An unknown option after two texts: its index is reported and the texts are not leaked (ASan).
    Query query;
    query.options[3].dwOption = 99;
    EXPECT_FALSE(query.Run());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(3u, query.list.dwOptionError);
    // The pointers must be null again after the failure, since ~Query hands them to GlobalFree a
    // second time.
    EXPECT_EQ("(null)", query.TextAt(1));
    EXPECT_EQ("(null)", query.TextAt(2));
}

TEST(InternetSettingsDetection, SearchDomainIsTheResolversOwnWithTwoLabelsOrMore) {
    // The two lists with both a "domain" and a "search" line differ in order, which tells "the
    // last line wins" apart from one keyword outranking the other. The refused names cover a
    // single label, a missing name, an underscore and an empty label between two dots.
    const struct {
        const char* config;
        const char* domain;
    } cases[] = {
        {"nameserver 10.0.0.1\nsearch corp.example.com other.example\n", "corp.example.com"},
        {"domain corp.example.com.\n", "corp.example.com"},
        {"domain a.example\nsearch b.example\n", "b.example"},
        {"search b.example\ndomain a.example\n", "a.example"},
        {"search com\n", ""},
        {"domain local\n", ""},
        {"search\n", ""},
        {"search bad_name.example\n", ""},
        {"search a..example\n", ""},
        {"# search commented.example\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.domain, vesku::platform::SearchDomainFromResolverConfig(c.config)) << c.config;
    }
}

class Detection : public testing::Test {
protected:
    // The second search entry is the parent of the first, so a detection that took the wrong entry
    // would ask for a different name.
    void SetUp() override {
        vesku::test::WriteText(config_ / "resolv.conf", "search corp.example.com example.com\n");
        previous_ = vesku::platform::SetResolverConfigPathForTesting((config_ / "resolv.conf").string());
    }
    // Runs before the fixture's members are destroyed, so the path stops pointing into config_
    // while that object still exists.
    void TearDown() override { vesku::platform::SetResolverConfigPathForTesting(previous_); }

    // Folds both outcomes into one string, the URL or "error <code>", so a single comparison
    // checks either. The size is the real buffer size as well as the length passed on.
    std::string Detect(DWORD size = 1024) {
        std::string url(size, '\0');
        if (!DetectAutoProxyUrl(url.data(), size, PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A)) {
            return "error " + std::to_string(GetLastError());
        }
        // Going through c_str() cuts the text at its terminator; returning url itself would keep
        // the unused zero bytes and never equal the expected URL.
        return url.c_str();
    }

    vesku::test::TempDir config_;
    InternetSettingsGuard guard_;
    ResolverDouble resolver_;

private:
    std::string previous_;
};

TEST_F(Detection, WithoutTheAutoDetectFlagNoNameIsLookedUp) {
    // The name would resolve if asked, so the count of 0 at the end shows that the flags stopped
    // detection first. The first call runs before any flags are written, the second with 0x1 | 0x2
    // = 0x3, which lacks the 0x8 of auto-detection.
    resolver_.Answer("wpad.corp.example.com", {"10.0.0.5"});
    EXPECT_EQ("error " + std::to_string(ERROR_NOT_SUPPORTED), Detect());
    guard_.Write(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, "p:1");
    EXPECT_EQ("error " + std::to_string(ERROR_NOT_SUPPORTED), Detect());
    EXPECT_EQ(0, resolver_.lookups());
}

TEST_F(Detection, WithTheFlagOnlyWpadOfTheSearchDomainIsAsked) {
    guard_.Write(PROXY_TYPE_AUTO_DETECT);
    resolver_.Answer("wpad.corp.example.com", {"10.0.0.5"});
    // A decoy: the parent domain answers too, and must not be used.
    resolver_.Answer("wpad.example.com", {"10.0.0.6"});
    EXPECT_EQ("http://wpad.corp.example.com/wpad.dat", Detect());
    EXPECT_EQ(1, resolver_.lookups());
}

TEST_F(Detection, AnUnresolvableWpadNameIsNotReplacedByAParentDomain) {
    guard_.Write(PROXY_TYPE_AUTO_DETECT);
    resolver_.Answer("wpad.example.com", {"10.0.0.6"});
    resolver_.Answer("wpad.com", {"10.0.0.7"});
    EXPECT_EQ("error " + std::to_string(WSAHOST_NOT_FOUND), Detect());
    EXPECT_EQ(1, resolver_.lookups("wpad.corp.example.com"));
    // The total equals the count for the one expected name, so neither parent name was tried.
    EXPECT_EQ(1, resolver_.lookups());
}

TEST_F(Detection, ASingleLabelDomainIsNeverAsked) {
    guard_.Write(PROXY_TYPE_AUTO_DETECT);
    // Overwrites the file SetUp wrote, at the same path; the test therefore needs detection to
    // read the configuration after this point.
    vesku::test::WriteText(config_ / "resolv.conf", "search com\n");
    resolver_.Answer("wpad.com", {"10.0.0.7"});
    EXPECT_EQ("error " + std::to_string(ERROR_NOT_FOUND), Detect());
    EXPECT_EQ(0, resolver_.lookups());
}

TEST_F(Detection, TheUrlMustFitWithItsTerminator) {
    guard_.Write(PROXY_TYPE_AUTO_DETECT);
    resolver_.Answer("wpad.corp.example.com", {"10.0.0.5"});
    const std::string url = "http://wpad.corp.example.com/wpad.dat";
    // The URL has 37 characters: 37 bytes leave no room for the terminator, 38 are just enough.
    EXPECT_EQ("error " + std::to_string(ERROR_INSUFFICIENT_BUFFER), Detect(static_cast<DWORD>(url.size())));
    EXPECT_EQ(url, Detect(static_cast<DWORD>(url.size() + 1)));
}

}  // namespace
