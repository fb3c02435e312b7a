#include "runtime/net/proxy/proxy_auto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/internet/internet_settings.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/internet_settings_guard.h"
#include "tests/support/scripted_server.h"
#include "tests/support/socket_doubles.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::InternetSettingsGuard;
using vesku::test::ResolverDouble;
using vesku::test::ScriptedServer;

// A runner whose "script" is the answer list itself; it records what it was asked.
std::vector<std::string> g_asked;
bool EchoRunner(const TJUXStringA& script, const char* url, const char* host, TJUXStringA* list) {
    g_asked.push_back(std::string(url) + " " + host);
    if (script.IsEmpty()) return false;
    *list = script;
    return true;
}

class ProxyAuto : public testing::Test {
protected:
    void SetUp() override {
        g_asked.clear();
        // The runner is global to the process, so TearDown must put the previous one back; a test
        // may replace it in between, as the one that installs null does.
        previous_ = JUXSetProxyScriptRunner(&EchoRunner);
    }
    void TearDown() override { JUXSetProxyScriptRunner(previous_); }

    static std::string Answer(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Folds the outcome into one string: "none" for failure, "direct" for an empty host, otherwise
    // "host:port", as in "p:8080".
    std::string Evaluate(CJUXINetProxy& proxy, const char* url) {
        TJUXStringA host;
        uint16_t port = 0;
        if (!JUXEvaluateAutoProxy(&host, &port, &proxy, url)) return "none";
        if (host.IsEmpty()) return "direct";
        return std::string(host.CStr()) + ":" + std::to_string(port);
    }

    // The per-user folders of a scratch user, where the temporary script files go.
    InternetSettingsGuard user_;

private:
    JUXProxyScriptRunner previous_ = nullptr;
};

TEST_F(ProxyAuto, ADirectAnswerIsCachedSoTheScriptIsFetchedOnce) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(Answer("DIRECT")).Close();
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(server.Url("/proxy.pac").c_str(), true);
    EXPECT_EQ("direct", Evaluate(proxy, "http://h.example/a"));
    // The spelled-out port 80 and the other path lead to the same key, so this answer must come
    // from the cache; the server expects a single connection.
    EXPECT_EQ("direct", Evaluate(proxy, "http://h.example:80/b"));
    server.WaitDone();
    EXPECT_EQ(1, server.connections());
    ASSERT_EQ(1u, g_asked.size());
    EXPECT_EQ("http://h.example/a h.example", g_asked[0]);
}

TEST_F(ProxyAuto, ProxyAnswersGiveTheirPortAndHttpsUrlsShareOneEntry) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(Answer("PROXY p")).Close();
    server.ExpectConnection().ExpectHead().Send(Answer("DIRECT; PROXY q:80")).Close();
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(server.Url("/proxy.pac").c_str(), true);
    // The answer "PROXY p" names no port, and 8080 is filled in.
    EXPECT_EQ("p:8080", Evaluate(proxy, "https://h/x"));
    EXPECT_EQ("p:8080", Evaluate(proxy, "https://h:443/y"));
    // A new host misses the cache, so the script is fetched again. DIRECT stands first in its
    // list, yet the parser gives the proxy after it.
    EXPECT_EQ("q:80", Evaluate(proxy, "http://other/"));
    server.WaitDone();
    EXPECT_EQ(2u, g_asked.size());
}

TEST_F(ProxyAuto, TheProxyObjectUsesTheEvaluatorInAutomaticMode) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(Answer("PROXY auto.example:3128")).Close();
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(server.Url("/proxy.pac").c_str(), true);
    TJUXStringA host;
    uint16_t port = 0;
    ASSERT_TRUE(proxy.GetProxyForUrl(&host, &port, "http://h.example/"));
    EXPECT_STREQ("auto.example", host.CStr());
    EXPECT_EQ(3128, port);
    server.WaitDone();
}

TEST_F(ProxyAuto, AnInsFileNamesTheScript) {
    ScriptedServer server;
    // The same key under [Other] must be passed over, and the spaces round the key and "=" must
    // not matter.
    server.ExpectConnection()
        .ExpectHead()
        .Send(Answer("[Other]\r\nAutoConfigJSURL=nowhere\r\n[URL]\r\n AutoConfigJSURL = " + server.Url("/real.pac") +
                     "\r\n"))
        .Close();
    server.ExpectConnection().ExpectHead().Send(Answer("PROXY from-ins:1")).Close();
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(server.Url("/settings.INS").c_str(), true);
    EXPECT_EQ("from-ins:1", Evaluate(proxy, "http://h/"));
    server.WaitDone();
    // Index 1 is the second connection, the one that fetches the script the settings file names.
    EXPECT_NE(std::string::npos, server.Received(1).find("GET /real.pac "));
}

TEST_F(ProxyAuto, AnErrorPageIsNeverRunAndFailuresAreNotCached) {
    ScriptedServer server;
    // The body "DIRECT;" would pass as an answer if it reached the runner. Two connections are
    // scripted because the failed first evaluation must not be cached.
    for (int i = 0; i < 2; ++i) {
        server.ExpectConnection()
            .ExpectHead()
            .Send("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nDIRECT;")
            .Close();
    }
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(server.Url("/missing.pac").c_str(), true);
    EXPECT_EQ("none", Evaluate(proxy, "http://h/"));
    EXPECT_EQ("none", Evaluate(proxy, "http://h/"));
    server.WaitDone();
    EXPECT_TRUE(g_asked.empty());
    bool statusLogged = false;
    for (const auto& m : log.Messages()) {
        if (m == "Proxy config script download gave status 404.") statusLogged = true;
    }
    EXPECT_TRUE(statusLogged);
}

TEST_F(ProxyAuto, WithoutScriptUrlRunnerOrValidUrlThereIsNoAnswer) {
    InternetSettingsGuard noKey;  // a scratch user who wrote no settings key
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(nullptr, true);
    EXPECT_EQ("none", Evaluate(proxy, "http://h/"));
    // Rejected before the cache or the script location is looked at, as the URL has no "//".
    EXPECT_EQ("none", Evaluate(proxy, "no-slashes"));
    JUXSetProxyScriptRunner(nullptr);
    // The missing runner is noticed before the download, so nothing connects to this address.
    proxy.SetAutoConfig("http://127.0.0.1:1/p.pac", true);
    EXPECT_EQ("none", Evaluate(proxy, "http://h/"));
    EXPECT_TRUE(g_asked.empty());
}

// Automatic mode without a script URL: the location is detected only when the settings key asks.
class ProxyAutoDetect : public ProxyAuto {
protected:
    void SetUp() override {
        ProxyAuto::SetUp();
        vesku::test::WriteText(dir_ / "resolv.conf", "search corp.example.com\n");
        // Points the resolver configuration at the scratch file, whose search domain makes
        // wpad.corp.example.com the name to look up.
        previousConfig_ = vesku::platform::SetResolverConfigPathForTesting((dir_ / "resolv.conf").string());
    }
    void TearDown() override {
        vesku::platform::SetResolverConfigPathForTesting(previousConfig_);
        ProxyAuto::TearDown();
    }

    vesku::test::TempDir dir_;
    InternetSettingsGuard settings_;
    ResolverDouble resolver_;

private:
    std::string previousConfig_;
};

TEST_F(ProxyAutoDetect, WithoutTheAutoDetectFlagNoWpadLookupHappens) {
    settings_.Write(PROXY_TYPE_DIRECT);
    // The name would resolve, so the lookup count of 0 shows that the missing flag stopped
    // detection and not a failed lookup.
    resolver_.Answer("wpad.corp.example.com", {"127.0.0.1"});
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(nullptr, true);
    EXPECT_EQ("none", Evaluate(proxy, "http://h/"));
    EXPECT_EQ(0, resolver_.lookups());
    EXPECT_TRUE(g_asked.empty());
    bool logged = false;
    for (const auto& m : log.Messages()) {
        if (m.rfind("Could not detect proxy config script location. ", 0) == 0) logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(ProxyAutoDetect, WithTheFlagOnlyWpadOfTheSearchDomainIsAsked) {
    settings_.Write(PROXY_TYPE_AUTO_DETECT);
    // Just the parent domain has an answer. One lookup in total, for wpad.corp.example.com, shows
    // that the search does not climb to it.
    resolver_.Answer("wpad.example.com", {"127.0.0.1"});
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(nullptr, true);
    EXPECT_EQ("none", Evaluate(proxy, "http://h/"));
    EXPECT_EQ(1, resolver_.lookups("wpad.corp.example.com"));
    EXPECT_EQ(1, resolver_.lookups());
}

TEST_F(ProxyAuto, AFileUrlIsCopiedAndTheTemporaryFileIsGoneAfterwards) {
    vesku::test::TempDir dir;
    std::filesystem::create_directories(dir / "my dir");
    vesku::test::WriteText(dir / "my dir" / "p.pac", "PROXY file-proxy:3128");
    std::string url = "file://" + dir.path().string() + "/my%20dir/p.pac";
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(url.c_str(), true);
    EXPECT_EQ("file-proxy:3128", Evaluate(proxy, "http://h/"));
    const auto temp = user_.dir() / "data" / "quorbel-vesku" / "tmp";
    // The folder's existence shows that the temporary file was made here; its emptiness shows that
    // the file was deleted by the time the evaluation returned.
    ASSERT_TRUE(std::filesystem::is_directory(temp));
    EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST_F(ProxyAuto, AnInsFileFromAFileUrlNamesAScriptFile) {
    vesku::test::TempDir dir;
    vesku::test::WriteText(dir / "p.pac", "PROXY ins-file:1");
    vesku::test::WriteText(dir / "settings.ins", "[URL]\nAutoConfigJSURL=file://" + (dir / "p.pac").string() + "\n");
    CJUXINetProxy proxy;
    proxy.SetAutoConfig(("file://" + (dir / "settings.ins").string()).c_str(), true);
    EXPECT_EQ("ins-file:1", Evaluate(proxy, "http://h/"));
}

TEST(ProxyAutoDownload, FileUrlsMustNameAnAbsolutePathWithoutNul) {
    InternetSettingsGuard user;
    const std::string target = (user.dir() / "out").string();
    // In order: no path, a relative path, an encoded NUL, and a host with no path after it.
    for (const char* url : {"file://", "file://relative/p.pac", "file:///a%00b", "file://localhost"}) {
        EXPECT_EQ(JUX_E_INVALID_PARAMETER, DownloadURLToFile(url, target.c_str())) << url;
    }
    EXPECT_NE(0u, DownloadURLToFile("file:///no/such/file.pac", target.c_str()));
    vesku::test::WriteText(user.dir() / "a b.pac", "DIRECT");
    // The path already begins with "/", so dropping "localhost" leaves an absolute path, and "%20"
    // must become the space in "a b.pac".
    const std::string url = "file://localhost" + user.dir().path().string() + "/a%20b.pac";
    EXPECT_EQ(0u, DownloadURLToFile(url.c_str(), target.c_str()));
    EXPECT_EQ("DIRECT", vesku::test::ReadText(target));
}

TEST(ProxyAutoDownload, AnyStatusOtherThan200FailsWithUnexpected) {
    InternetSettingsGuard user;
    // 204 is a success status but still gives no script, and the 500 answer carries a body that
    // must not end up in text.
    for (const char* answer : {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n",
                               "HTTP/1.1 500 Oops\r\nContent-Length: 6\r\n\r\nDIRECT"}) {
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(answer).Close();
        TJUXStringA text;
        EXPECT_EQ(JUX_E_UNEXPECTED, JUXDownloadProxyScript(server.Url("/p.pac").c_str(), &text)) << answer;
        EXPECT_TRUE(text.IsEmpty());
        server.WaitDone();
    }
}

TEST(ProxyAutoIni, ValuesAreFoundInTheirSection) {
    // "a=1" stands before the first section and so belongs to none; the carriage return after 2
    // must be trimmed.
    const TJUXStringA text =
        TJUXStringA::Create("a=1\n[url]\nx = 2\r\nautoconfigjsurl=\n[URL2]\nAutoConfigJSURL=3\n", -1);
    TJUXStringA value;
    EXPECT_TRUE(JUXReadIniValue(text, "URL", "X", &value));
    EXPECT_STREQ("2", value.CStr());
    // The empty value in [url] gives false, and the 3 under [URL2] is not taken instead, since
    // section names are compared whole.
    EXPECT_FALSE(JUXReadIniValue(text, "URL", "AutoConfigJSURL", &value));
    EXPECT_FALSE(JUXReadIniValue(text, "none", "a", &value));
}

}  // namespace
