/*
 * Tests the script runner from the proxy object down to the callbacks. The ProxyScripts fixture
 * serves a script over loopback, lets JUXEvaluateAutoProxy fetch it and run it through
 * JUXRunProxyScript, and reduces the outcome to a short text; connection counts then show whether
 * a cached answer was used. The remaining tests call the runner with a replaced export table, or
 * the callback table directly. The runner, the host-name function and the export table are swapped
 * through setters that return the former value, which is put back afterwards.
 */
#include "runtime/net/proxy/proxy_script_runner.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process/module_path.h"
#include "platform/process/modules.h"
#include "platform/system/computer_name.h"
#include "platform/time/clock.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_auto.h"
#include "runtime/net/proxy/proxy_script_helpers.h"
#include "runtime/net/proxy/proxy_settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/socket_doubles.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::ScriptedServer;

// Stands in for the host-name lookup, so the local computer is named desk wherever the tests run.
int LocalName(char* buffer, size_t size) {
    std::strncpy(buffer, "desk", size);
    return 0;
}

// Automatic proxy answers from scripts served over loopback and run by the real evaluator.
class ProxyScripts : public testing::Test {
protected:
    void SetUp() override {
        // Posing as an executable in the evaluator's folder, where it is looked for.
        const std::string beside = (std::filesystem::path(VESKU_PROXY_EVAL).parent_path() / "vesku").string();
        vesku::platform::SetExecutablePathOverride(std::u16string(beside.begin(), beside.end()));
        previousRunner_ = JUXSetProxyScriptRunner(&JUXRunProxyScript);
        previousHostName_ = vesku::platform::SetHostNameFunction(&LocalName);
    }
    void TearDown() override {
        vesku::platform::SetHostNameFunction(previousHostName_);
        JUXSetProxyScriptRunner(previousRunner_);
        vesku::platform::SetExecutablePathOverride(u"");
    }

    static std::string Served(const std::string& script) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) + "\r\n\r\n" + script;
    }

    // Serves script once and points the proxy object at it.
    void ServeOnce(const std::string& script) {
        // One connection is expected per call; a test that evaluates twice after one ServeOnce
        // relies on the cache for the second answer.
        server_.ExpectConnection().ExpectHead().Send(Served(script)).Close();
        proxy_.SetAutoConfig(server_.Url("/proxy.pac").c_str(), true);
    }

    // Three outcomes: none when the evaluation fails, direct when it succeeds with an empty host,
    // otherwise host:port.
    std::string Evaluate(const char* url) {
        TJUXStringA host;
        uint16_t port = 0;
        if (!JUXEvaluateAutoProxy(&host, &port, &proxy_, url)) return "none";
        if (host.IsEmpty()) return "direct";
        return std::string(host.CStr()) + ":" + std::to_string(port);
    }

    // Replaces real time, so the time limit is reached by Advance rather than by waiting.
    vesku::test::FakeClock clock_;
    ScriptedServer server_;
    CJUXINetProxy proxy_;

private:
    JUXProxyScriptRunner previousRunner_ = nullptr;
    vesku::platform::HostNameFunction previousHostName_ = nullptr;
};

TEST_F(ProxyScripts, ADirectAnswerIsCachedWithoutASecondDownload) {
    ServeOnce("function FindProxyForURL(url, host) { return 'DIRECT'; }");
    EXPECT_EQ("direct", Evaluate("http://h.example/a"));
    // Port 80 is filled in for the URL without a port, so both share one cache key and the path
    // does not matter.
    EXPECT_EQ("direct", Evaluate("http://h.example:80/b"));
    server_.WaitDone();
    EXPECT_EQ(1, server_.connections());
}

// DIRECT and SOCKS entries are passed over when a PROXY entry follows, and a proxy without a port
// gets 8080.
TEST_F(ProxyScripts, AnswerListsGiveTheirFirstProxy) {
    struct Case {
        const char* answer;
        const char* expected;
    };
    const Case kCases[] = {
        {"PROXY p", "p:8080"},
        {"DIRECT; PROXY p:80", "p:80"},
        {"SOCKS s:1080; PROXY q:3128; DIRECT", "q:3128"},
    };
    for (const Case& c : kCases) {
        ServeOnce(std::string("function FindProxyForURL(url, host) { return '") + c.answer + "'; }");
        // A new host each time, so no cached answer stands in for the script.
        const std::string url = std::string("http://") + std::to_string(&c - kCases) + ".example/";
        EXPECT_EQ(c.expected, Evaluate(url.c_str())) << c.answer;
    }
    server_.WaitDone();
}

TEST_F(ProxyScripts, HttpsUrlsWithAndWithoutThePortShareOneEntry) {
    ServeOnce("function FindProxyForURL(url, host) { return 'PROXY ' + host + '-proxy:3128'; }");
    EXPECT_EQ("h-proxy:3128", Evaluate("https://h/x"));
    EXPECT_EQ("h-proxy:3128", Evaluate("https://h:443/y"));
    server_.WaitDone();
    EXPECT_EQ(1, server_.connections());
}

TEST_F(ProxyScripts, AMissingScriptFailsAndIsNotCached) {
    // Two connections are prepared, because a failed download leaves nothing in the cache and the
    // second evaluation asks again.
    for (int i = 0; i < 2; ++i) {
        server_.ExpectConnection()
            .ExpectHead()
            .Send("HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\nDIRECT")
            .Close();
    }
    proxy_.SetAutoConfig(server_.Url("/missing.pac").c_str(), true);
    EXPECT_EQ("none", Evaluate("http://h/"));
    EXPECT_EQ("none", Evaluate("http://h/"));
    server_.WaitDone();
    EXPECT_EQ(2, server_.connections());
}

TEST_F(ProxyScripts, AnEndlessScriptIsKilledAtTheTimeLimitAndNothingIsCached) {
    ServeOnce("function FindProxyForURL(url, host) { for (;;) {} }");
    std::string answer;
    // The evaluation blocks until the limit, so it runs on its own thread while the test thread
    // moves the clock.
    std::thread evaluation([&] { answer = Evaluate("http://h/"); });
    // Advancing before the evaluation waits on the clock could leave it waiting for a limit
    // counted from the later time.
    vesku::platform::WaitForClockWaiters(1);
    clock_.Advance(vesku::platform::kProxyScriptTimeLimitMs);
    evaluation.join();
    EXPECT_EQ("none", answer);
    TJUXStringA host;
    uint16_t port = 0;
    // Looks in the proxy object's cache directly: a killed script must leave no entry, not even a
    // direct one.
    EXPECT_FALSE(proxy_.GetProxyForHost(JUXAutoProxyCacheKey("http://h/"), &host, &port));
}

TEST_F(ProxyScripts, AnEndlessAllocationStopsAtTheHeapCap) {
    CaptureLog log(JUX_LOG_DEBUG);
    // The string doubles on each round, so the cap is reached after few rounds and the clock need
    // not move.
    ServeOnce("function FindProxyForURL(url, host) { var s = 'x'; for (;;) s = s + s; }");
    EXPECT_EQ("none", Evaluate("http://h/"));
    bool logged = false;
    for (const std::string& message : log.Messages()) {
        // Searching back from position 0 makes this a prefix test; the error text that follows is
        // left open.
        if (message.rfind("InternetGetProxyInfo failed. ", 0) == 0) logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(ProxyScripts, LookupsGoThroughTheInjectedResolver) {
    vesku::test::ResolverDouble resolver;
    resolver.Answer("intra.example", {"10.1.2.3"});
    resolver.Answer("desk", {"192.0.2.9"});
    resolver.Fail("gone.example", EAI_NONAME);
    // Each check returns its own wrong-... proxy, so a failed test names the lookup that went
    // astray. The last line makes the host's resolved address the proxy's name.
    ServeOnce(
        "function FindProxyForURL(url, host) {"
        "  if (dnsResolve('gone.example') !== null) return 'PROXY wrong-resolve:1';"
        "  if (myIpAddress() !== '192.0.2.9') return 'PROXY wrong-my-address:1';"
        "  if (!isInNet(host, '10.0.0.0', '255.0.0.0')) return 'PROXY wrong-in-net:1';"
        "  return 'PROXY ' + dnsResolve(host) + ':81';"
        "}");
    EXPECT_EQ("10.1.2.3:81", Evaluate("http://intra.example/"));
    // A lower bound, since both isInNet and dnsResolve need this host's address.
    EXPECT_GE(resolver.lookups("intra.example"), 1);
    EXPECT_EQ(1, resolver.lookups("gone.example"));
    EXPECT_EQ(1, resolver.lookups("desk"));
}

TEST_F(ProxyScripts, TheIPv6AwareLookupsAnswerEmpty) {
    vesku::test::ResolverDouble resolver;
    resolver.Answer("h.example", {"10.1.2.3"});
    // Two empty texts, two false and a last empty text joined with bars give ||false|false|; any
    // other result is spelled out in the proxy name.
    ServeOnce(
        "function FindProxyForURL(url, host) {"
        "  var all = [dnsResolveEx(host), myIpAddressEx(), isResolvableEx(host), isInNetEx('10.1.2.3', '10.0.0.0/8'),"
        "             sortIpAddressList('10.1.2.3;10.0.0.1')].join('|');"
        "  return all === '||false|false|' ? 'PROXY empty:1' : 'PROXY got-' + all + ':1';"
        "}");
    EXPECT_EQ("empty:1", Evaluate("http://h.example/"));
    // The Ex lookups answer without the resolver, although it has an answer for this host.
    EXPECT_EQ(0, resolver.lookups("h.example"));
}

TEST(ProxyScriptRunner, AMissingModuleOrFunctionIsLogged) {
    struct Case {
        vesku::platform::ExportModule module;
        const char* logged;
    };
    // Lists one of the three functions, so with the right library name the load succeeds and the
    // binding then fails.
    static const vesku::platform::ExportEntry kPartial[] = {
        {"InternetInitializeAutoProxyDll", reinterpret_cast<FARPROC>(&InternetInitializeAutoProxyDll)},
    };
    const Case kCases[] = {
        {{"other.dll", kPartial}, "LoadLibrary failed. "},
        {{"jsproxy.dll", kPartial}, "GetProcAddress failed. "},
    };
    for (const Case& c : kCases) {
        const vesku::platform::ListedExportTable table({&c.module, 1});
        const vesku::platform::ExportTable* previous = vesku::platform::SetExportTable(&table);
        CaptureLog log(JUX_LOG_DEBUG);
        TJUXStringA list;
        EXPECT_FALSE(JUXRunProxyScript(TJUXStringA::Create("x", -1), "http://h/", "h", &list));
        // Put back before table, a local of this loop round, goes out of scope.
        vesku::platform::SetExportTable(previous);
        bool logged = false;
        for (const std::string& message : log.Messages()) {
            if (message.rfind(c.logged, 0) == 0) logged = true;
        }
        EXPECT_TRUE(logged) << c.logged;
    }
}

TEST(ProxyScriptCallbacks, TheTableAnswersWithTheRuntimesLookups) {
    vesku::test::ResolverDouble resolver;
    resolver.Answer("host.example", {"10.1.2.3"});
    const AutoProxyHelperVtbl& f = *JUXProxyScriptCallbacks().lpVtbl;
    char buffer[32] = "unchanged";
    DWORD size = sizeof buffer;
    char host[] = "host.example";
    EXPECT_EQ(0u, f.ResolveHostName(host, buffer, &size));
    EXPECT_STREQ("10.1.2.3", buffer);
    // Room for exactly the text, not its NUL: the size needed and 122.
    size = 8;
    EXPECT_EQ(122u, f.ResolveHostName(host, buffer, &size));
    EXPECT_EQ(9u, size);
    EXPECT_TRUE(f.IsResolvable(host));
    char address[] = "10.1.2.3", net[] = "10.0.0.0", mask[] = "255.0.0.0";
    EXPECT_TRUE(f.IsInNet(address, net, mask));

    // The Ex forms clear what they are given and answer 0.
    size = sizeof buffer;
    EXPECT_EQ(0u, f.ResolveHostNameEx(host, buffer, &size));
    EXPECT_EQ(0u, size);
    EXPECT_STREQ("", buffer);
    // Refilled, so that the empty text can come from this call alone; size is reset because the
    // call before set it to 0.
    std::strcpy(buffer, "unchanged");
    size = sizeof buffer;
    EXPECT_EQ(0u, f.GetIPAddressEx(buffer, &size));
    EXPECT_STREQ("", buffer);
    EXPECT_FALSE(f.IsResolvableEx(host));
    EXPECT_FALSE(f.IsInNetEx(address, net));
    size = sizeof buffer;
    EXPECT_EQ(0u, f.SortIpList(address, buffer, &size));
    EXPECT_EQ(0u, size);
    // Two ResolveHostName calls, the refused one included, and one IsResolvable make three;
    // IsInNet works on the dotted texts.
    EXPECT_EQ(3, resolver.lookups("host.example"));  // the Ex forms asked nothing
}

TEST(ProxyScriptCallbacks, TheLocalAddressIsTheComputerNamesAddress) {
    vesku::test::ResolverDouble resolver;
    resolver.Answer("desk", {"192.0.2.9"});
    const auto previous = vesku::platform::SetHostNameFunction(&LocalName);
    char buffer[32] = {};
    DWORD size = sizeof buffer;
    EXPECT_EQ(0u, JUXProxyGetIPAddress(buffer, &size));
    EXPECT_STREQ("192.0.2.9", buffer);
    // A failing host-name function makes GetComputerNameW fail, which must come back as the
    // internal error and not as an unresolved name.
    vesku::platform::SetHostNameFunction([](char*, size_t) {
        errno = EPERM;
        return -1;
    });
    size = sizeof buffer;
    EXPECT_EQ(kJUXErrorInternalError, JUXProxyGetIPAddress(buffer, &size));
    vesku::platform::SetHostNameFunction(previous);
}

}  // namespace
