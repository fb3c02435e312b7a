/*
 * Checks how proxy texts, environment variables and the settings key become routes, and how script
 * answers and cache keys are formed. Parsing is tested with tables of input and expected output,
 * while a configured CJUXINetProxy is judged from outside, by the route ProxyFor gets for a URL
 * and the line Logged finds in the captured log. Tests of JUXReadSystemProxySettings publish a
 * local proxy object in JUXGlobalProxy, make the call and take the pointer out before the object
 * goes out of scope. They also set up the environment and the settings key through guards first,
 * since both are inputs of that call.
 */
#include "runtime/net/proxy/proxy_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/internet/internet_settings.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/internet_settings_guard.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::EnvironmentGuard;
using vesku::test::InternetSettingsGuard;

// Gives "-" for a scheme that got no proxy, so a table row can expect that as plainly as an
// address. The host carries no brackets, so "::1:3128" means host ::1 and port 3128.
std::string Describe(const JUXProxyServer& server) {
    if (!server.set) return "-";
    return std::string(server.host.CStr()) + ":" + std::to_string(server.port);
}

// The less obvious rows concern oneEntry. In "p:1;q:2" the first token fills both schemes and q
// comes too late, so it is true; in "http=a:1;q:2" the bare token fills just https, so it is
// false. Skipped tokens don't count against it: "ftp=c:21;p:1" still gives true.
TEST(ProxySettingsText, TokensGiveTheHttpAndHttpsProxies) {
    const struct {
        const char* text;
        const char* http;
        const char* https;
        bool oneEntry;
    } cases[] = {
        {"p:3128", "p:3128", "p:3128", true},
        {"p", "p:8080", "p:8080", true},
        {"http=a:1;https=b:2", "a:1", "b:2", false},
        {"http=a:3128", "a:3128", "-", false},
        {"HTTPS=b:2 HTTP=a:1", "a:1", "b:2", false},
        {"ftp=c:21;p:1", "p:1", "p:1", true},
        {"socks://d:1080;p:1", "p:1", "p:1", true},
        {"http://e:81", "e:81", "e:81", true},
        {"https=http://e:81", "-", "e:81", false},
        {"http=a:1;q:2", "a:1", "q:2", false},
        {"p:1;q:2", "p:1", "p:1", true},
        {"http=a:1;http=z:9;https=b:2", "a:1", "b:2", false},
        {"[::1]:3128", "::1:3128", "::1:3128", true},
        {"[fe80::2]", "fe80::2:8080", "fe80::2:8080", true},
        {"p:0;:80;q:99999;r:", "-", "-", false},
        {"[::1", "-", "-", false},
        {"", "-", "-", false},
        {"  ;; \t", "-", "-", false},
    };
    for (const auto& c : cases) {
        // New results for each row, because the parser's "first token wins" rule works on unset
        // servers and a leftover from the previous row would blur the comparison.
        JUXProxyServer http, https;
        bool oneEntry = false;
        JUXParseSystemProxyText(c.text, &http, &https, &oneEntry);
        EXPECT_EQ(c.http, Describe(http)) << c.text;
        EXPECT_EQ(c.https, Describe(https)) << c.text;
        EXPECT_EQ(c.oneEntry, oneEntry) << c.text;
    }
}

// The route as one comparable text. A false result from GetProxyForUrl becomes "direct", whether
// the proxy is disabled, the URL is bypassed or its scheme has no proxy, so tests that must tell
// these apart also check the log or IsEnabled.
std::string ProxyFor(CJUXINetProxy& proxy, const char* url) {
    TJUXStringA host;
    uint16_t port = 0;
    if (!proxy.GetProxyForUrl(&host, &port, url)) return "direct";
    return std::string(host.CStr()) + ":" + std::to_string(port);
}

// Compares the whole message, not a part of it: "Disabled." must not be satisfied by "Invalid
// settings, disabled.". It searches everything captured so far, so a test that applies several
// settings under one log needs a different message for each step.
bool Logged(const CaptureLog& log, const std::string& message) {
    for (const auto& line : log.Captured()) {
        if (line.tag == "INetProxy" && line.message == message) return true;
    }
    return false;
}

// Builds settings without touching the environment or the key. autoDiscoveryFlags keeps its
// default of 0.
JUXSystemProxySettings Settings(uint32_t flags, const char* proxy, const char* bypass = "", const char* url = "") {
    JUXSystemProxySettings s;
    s.flags = flags;
    s.proxy = TJUXStringA::Create(proxy, -1);
    s.bypass = TJUXStringA::Create(bypass, -1);
    s.configUrl = TJUXStringA::Create(url, -1);
    return s;
}

// One proxy object goes through all the steps in order, so each step also shows that new settings
// replace what the step before left behind.
TEST(ProxySettingsApply, FlagsChooseManualScriptDetectionOrNothing) {
    CaptureLog log(8);
    CJUXINetProxy proxy;
    JUXApplySystemProxySettings(&proxy, Settings(kJUXProxyTypeProxy, "p:3128", "*.local.example"));
    EXPECT_TRUE(Logged(log, "Manual - p:3128"));
    EXPECT_EQ("p:3128", ProxyFor(proxy, "https://far.example/"));
    EXPECT_EQ("direct", ProxyFor(proxy, "http://a.local.example/"));

    // No bypass text this time. The host a.local.example, which went direct a moment ago, must now
    // use a:1, which proves that the old bypass list is gone.
    JUXApplySystemProxySettings(&proxy, Settings(kJUXProxyTypeProxy, "http=a:1;https=b:2"));
    EXPECT_TRUE(Logged(log, "Manual - HTTP a:1; HTTPS b:2"));
    EXPECT_EQ("a:1", ProxyFor(proxy, "http://a.local.example/"));

    // Without an https proxy the manual setting is not used.
    JUXApplySystemProxySettings(
        &proxy, Settings(kJUXProxyTypeProxy | kJUXProxyTypeAutoProxyUrl, "http=a:3128", "", "http://cfg/p.pac"));
    EXPECT_TRUE(Logged(log, "Auto-config: http://cfg/p.pac"));
    EXPECT_TRUE(proxy.IsAutomatic());
    EXPECT_STREQ("http://cfg/p.pac", proxy.GetScriptUrl().CStr());

    // Both automatic flags are set but the script URL is empty, so detection is the outcome. The
    // empty GetScriptUrl below also shows that the URL of the previous step was dropped.
    JUXApplySystemProxySettings(&proxy, Settings(kJUXProxyTypeAutoDetect | kJUXProxyTypeAutoProxyUrl, ""));
    EXPECT_TRUE(Logged(log, "Auto-detect."));
    EXPECT_TRUE(proxy.IsAutomatic());
    EXPECT_STREQ("", proxy.GetScriptUrl().CStr());

    // The proxy text names no https proxy, so the manual flag has no effect and the direct flag
    // decides: the http proxy a:3128 is not used even for an http URL.
    JUXApplySystemProxySettings(&proxy, Settings(kJUXProxyTypeDirect | kJUXProxyTypeProxy, "http=a:3128"));
    EXPECT_TRUE(Logged(log, "Disabled."));
    EXPECT_FALSE(proxy.IsEnabled());
    EXPECT_EQ("direct", ProxyFor(proxy, "http://x.example/"));

    // With no flag set there is nothing to choose. The proxy ends up disabled as with the direct
    // flag, but the log differs and adds the raw settings for diagnosis.
    JUXApplySystemProxySettings(&proxy, Settings(0, ""));
    EXPECT_TRUE(Logged(log, "Invalid settings, disabled."));
    EXPECT_TRUE(Logged(log,
                       "InternetQueryOptionA returned flags: 0x00000000; proxy: \"\"; bypass: \"\"; config "
                       "URL: \"\"."));
}

TEST(ProxySettingsEnvironment, VariablesMapToProxyAndBypassTexts) {
    const struct {
        EnvironmentGuard::Values values;
        uint32_t flags;
        const char* proxy;
        const char* bypass;
    } cases[] = {
        {{}, kJUXProxyTypeDirect, "", ""},
        {{{"http_proxy", "http://p:3128/"}, {"https_proxy", "http://q:3129"}},
         kJUXProxyTypeDirect | kJUXProxyTypeProxy,
         "http=http://p:3128;https=http://q:3129",
         ""},
        {{{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "p:2"}},
         kJUXProxyTypeDirect | kJUXProxyTypeProxy,
         "http=p:1;https=p:2",
         ""},
        {{{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}},
         kJUXProxyTypeDirect | kJUXProxyTypeProxy,
         "https=lower:1",
         ""},
        {{{"https_proxy", "http://user:hidden-secret@p:8000/path"}},
         kJUXProxyTypeDirect | kJUXProxyTypeProxy,
         "https=http://p:8000",
         ""},
        {{{"https_proxy", "p:1"}, {"no_proxy", "d.example,.e.example 10.0.0.0/8,*.f.example,[::1],192.168.1.1"}},
         kJUXProxyTypeDirect | kJUXProxyTypeProxy,
         "https=p:1",
         "d.example;*.d.example;*.e.example;10.0.0.0/8;*.f.example;[::1];192.168.1.1"},
        {{{"https_proxy", "p:1"}, {"NO_PROXY", "*"}}, kJUXProxyTypeDirect, "", ""},
    };
    for (const auto& c : cases) {
        // Both spellings of the three variables are unset before the row's own values go in.
        // Otherwise a proxy configured on the machine running the tests would show up in the
        // results.
        EnvironmentGuard::Values values = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                           {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                           {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
        EnvironmentGuard guard(values);
        for (const auto& v : c.values) guard.Set(v.first, v.second);
        CaptureLog log(8);
        const JUXSystemProxySettings s = JUXProxySettingsFromEnvironment();
        // The first variable names the row in failure output. The row without variables has no
        // element 0, hence the separate text.
        const std::string label = c.values.empty() ? "nothing" : c.values[0].first + "=" + *c.values[0].second;
        EXPECT_EQ(c.flags, s.flags) << label;
        EXPECT_STREQ(c.proxy, s.proxy.CStr()) << label;
        EXPECT_STREQ(c.bypass, s.bypass.CStr()) << label;
        // The password must not reach the log in whatever form, so the full lines are searched
        // instead of one expected message.
        for (const auto& line : log.Lines()) EXPECT_EQ(std::string::npos, line.find("hidden-secret")) << line;
    }
}

TEST(ProxySettingsEnvironment, CredentialsAreDroppedWithALogLineWithoutThem) {
    EnvironmentGuard guard({{"https_proxy", "http://user:hidden-secret@p:8000"}, {"HTTPS_PROXY", std::nullopt}});
    CaptureLog log(8);
    // The returned settings are ignored here because the table above checks them; this test is
    // about the log line, which names the variable but not its contents.
    JUXProxySettingsFromEnvironment();
    EXPECT_TRUE(Logged(log, "Credentials in https_proxy ignored."));
    for (const auto& line : log.Lines()) EXPECT_EQ(std::string::npos, line.find("hidden-secret")) << line;
}

TEST(ProxySettingsEnvironment, TheGlobalProxyIsConfiguredFromTheEnvironment) {
    InternetSettingsGuard noKey;  // a scratch user who wrote no settings key
    EnvironmentGuard guard({{"http_proxy", std::nullopt},
                            {"HTTP_PROXY", std::nullopt},
                            {"https_proxy", "proxy.example:3128"},
                            {"HTTPS_PROXY", std::nullopt},
                            {"no_proxy", "inside.example"},
                            {"NO_PROXY", std::nullopt}});
    // No proxy object has been published yet, so the call must report false.
    EXPECT_FALSE(JUXReadSystemProxySettings());
    CJUXINetProxy proxy;
    JUXGlobalProxy.store(&proxy);
    EXPECT_TRUE(JUXReadSystemProxySettings());
    // The global holds a plain pointer to a local object and has to be cleared before the test
    // returns. The check above is an EXPECT, which continues after a failure, so this line is
    // still reached.
    JUXGlobalProxy.store(nullptr);
    EXPECT_EQ("proxy.example:3128", ProxyFor(proxy, "https://far.example/"));
    // Only https_proxy is set, so http URLs go direct although the proxy is enabled.
    EXPECT_EQ("direct", ProxyFor(proxy, "http://far.example/"));
    // The variable inside.example becomes "inside.example;*.inside.example", which is why both the
    // subdomain here and the bare name below are bypassed.
    EXPECT_EQ("direct", ProxyFor(proxy, "https://www.inside.example/"));
    EXPECT_EQ("direct", ProxyFor(proxy, "https://inside.example/"));
}

// The environment of a user who set a proxy for both schemes.
EnvironmentGuard::Values ProxyEnvironment() {
    // The address env.example:1 is expected by no row of the key table below, so its appearance
    // there would mean that the environment was used in spite of the key.
    return {{"http_proxy", "env.example:1"}, {"HTTP_PROXY", std::nullopt}, {"https_proxy", "env.example:1"},
            {"HTTPS_PROXY", std::nullopt},   {"no_proxy", std::nullopt},   {"NO_PROXY", std::nullopt}};
}

// A written key counts even when it asks for no proxy: the rows with the direct flag and with
// flags 0 must end up direct instead of falling back to the environment.
TEST(ProxySettingsKey, TheSettingsKeyOverridesTheEnvironment) {
    const struct {
        DWORD flags;
        const char* proxy;
        const char* bypass;
        const char* url;
        const char* expected;  // the https proxy of https://far.example/, or "auto <url>"
        const char* logged;
    } cases[] = {
        {PROXY_TYPE_PROXY, "key.example:3128", "", nullptr, "key.example:3128", "Manual - key.example:3128"},
        {PROXY_TYPE_PROXY, "http=a:1;https=b:2", "far.example", nullptr, "direct", "Manual - HTTP a:1; HTTPS b:2"},
        {PROXY_TYPE_DIRECT, nullptr, nullptr, nullptr, "direct", "Disabled."},
        {PROXY_TYPE_AUTO_PROXY_URL, nullptr, nullptr, "http://cfg.example/p.pac", "auto http://cfg.example/p.pac",
         "Auto-config: http://cfg.example/p.pac"},
        {PROXY_TYPE_AUTO_DETECT, nullptr, nullptr, nullptr, "auto ", "Auto-detect."},
        {0, nullptr, nullptr, nullptr, "direct", "Invalid settings, disabled."},
    };
    for (const auto& c : cases) {
        InternetSettingsGuard key;
        for (const auto& v : ProxyEnvironment()) key.env().Set(v.first, v.second);
        key.Write(c.flags, c.proxy, c.bypass, c.url);
        CaptureLog log(8);
        CJUXINetProxy proxy;
        JUXGlobalProxy.store(&proxy);
        EXPECT_TRUE(JUXReadSystemProxySettings()) << c.logged;
        JUXGlobalProxy.store(nullptr);
        // An automatic proxy is described by its script URL instead of being asked for a route.
        // Detection has no URL and therefore gives "auto " with nothing after the blank.
        const std::string got =
            proxy.IsAutomatic() ? "auto " + std::string(proxy.GetScriptUrl().CStr())
                                : (proxy.IsEnabled() ? ProxyFor(proxy, "https://far.example/") : std::string("direct"));
        EXPECT_EQ(c.expected, got) << c.logged;
        EXPECT_TRUE(Logged(log, c.logged)) << c.logged;
    }
}

TEST(ProxySettingsKey, WithoutAKeyTheEnvironmentStillCounts) {
    InternetSettingsGuard noKey;
    for (const auto& v : ProxyEnvironment()) noKey.env().Set(v.first, v.second);
    CJUXINetProxy proxy;
    JUXGlobalProxy.store(&proxy);
    EXPECT_TRUE(JUXReadSystemProxySettings());
    JUXGlobalProxy.store(nullptr);
    EXPECT_EQ("env.example:1", ProxyFor(proxy, "https://far.example/"));
}

TEST(ProxySettingsKey, TheKeysTextsAreHandedOverWhole) {
    InternetSettingsGuard key;
    key.Write(PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, "p:1", "<local>", "http://c.example/x.pac", 2);
    JUXSystemProxySettings s;
    // A start value other than 0, so that the check for 0 below proves that the function wrote the
    // index.
    DWORD failed = 7;
    ASSERT_EQ(0u, JUXQuerySystemProxySettings(&s, &failed));
    EXPECT_EQ(0u, failed);
    // The flags do not include the manual one, yet the proxy text p:1 must still be returned: the
    // query reports what is stored, and choosing is left to JUXApplySystemProxySettings.
    EXPECT_EQ(PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, s.flags);
    EXPECT_STREQ("p:1", s.proxy.CStr());
    EXPECT_STREQ("<local>", s.bypass.CStr());
    EXPECT_STREQ("http://c.example/x.pac", s.configUrl.CStr());
    EXPECT_EQ(2u, s.autoDiscoveryFlags);
}

TEST(ProxySettingsAuto, CacheKeysNameSchemeHostAndPort) {
    const struct {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://h/x", "https://h:443"},
        {"https://h:443/y", "https://h:443"},
        {"http://h", "http://h:80"},
        {"HTTP://h/", "HTTP://h:80"},
        {"http://h:8080/a", "http://h:8080"},
        {"http://[::1]:81/", "http://::1:81"},
        {"http://[::1]/", "http://::1:80"},
        {"ftp://h/", "ftp://h"},
        {"no-slashes", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.key, JUXAutoProxyCacheKey(c.url).CStr()) << c.url;
    const std::string longUrl = "http://" + std::string(600, 'a') + "/";
    EXPECT_EQ(7 + 254 + 3, JUXAutoProxyCacheKey(longUrl.c_str()).GetLength());
}

// "DIRECT; PROXY p:80" yields the proxy, since a direct entry is just remembered while the scan
// goes on. An entry with an empty host, "PROXY :80", is no answer.
TEST(ProxySettingsAuto, AnswerListsGiveTheFirstProxyOrDirect) {
    const struct {
        const char* list;
        bool found;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"DIRECT", true, "", 0},
        {"PROXY p", true, "p", 8080},
        {"DIRECT; PROXY p:80", true, "p", 80},
        {"proxy p:81; PROXY q:82", true, "p", 81},
        {"SOCKS s:1080; PROXY p:3128", true, "p", 3128},
        {"SOCKS s:1080", false, "", 0},
        {"", false, "", 0},
        {"PROXY :80", false, "", 0},
    };
    for (const auto& c : cases) {
        TJUXStringA host;
        // Starts at 1 because the rows without a proxy expect 0, which shows that the port is
        // written even when the function returns false.
        uint16_t port = 1;
        EXPECT_EQ(c.found, JUXParseProxyList(c.list, &host, &port)) << c.list;
        EXPECT_STREQ(c.host, host.CStr()) << c.list;
        EXPECT_EQ(c.port, port) << c.list;
    }
}

}  // namespace
