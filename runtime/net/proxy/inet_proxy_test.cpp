/*
 * Exercises the proxy object through its choice of proxy per URL, its handling of user names and
 * passwords, and the CONNECT tunnels it builds. The choice tests configure a proxy and read its
 * answer through ProxyFor, which folds it into one string. The credential tests put a client
 * object behind QueryCredentials and count how often it is asked. The tunnel tests queue a script
 * on a ScriptedServer, pass its host and port to SetManualProxy and then connect, so the script
 * must be complete before the connection starts. Tunnels use slot 1, because a bare host and port
 * counts as an https target; the plain HTTP query uses slot 0.
 */
#include "runtime/net/proxy/inet_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/net/http_query.h"
#include "runtime/net/proxy/proxy_tunnel.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/net/url.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/scripted_server.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::ScriptedServer;

// Answers credential requests from a queue of {user, password} (an empty queue refuses) and counts them.
class ScriptedProxyClient : public IJUXINetProxyClient {
public:
    // Takes no mutex, so the queue has to be filled before another thread can ask.
    void Answer(std::string user, std::string password) { answers_.emplace_back(std::move(user), std::move(password)); }
    // Each yes uses up one queued pair, so the queue's length sets how often the client agrees
    // before it refuses. A refusal leaves user and password untouched.
    bool OnProxyCredentialsNeeded(CJUXINetProxy*, int scheme, const char* host, uint16_t port, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Counted before the queue is looked at, so refusals count as questions too.
        ++calls;
        lastScheme = scheme;
        lastHost = host != nullptr ? host : "";
        lastPort = port;
        if (answers_.empty()) return false;
        *user = TJUXSecureStringA::Create(answers_.front().first.c_str(), -1);
        *password = TJUXSecureStringA::Create(answers_.front().second.c_str(), -1);
        answers_.pop_front();
        return true;
    }

    std::atomic<int> calls{0};
    // Written under the mutex but read by the tests without it: look at these only when no query
    // is running.
    int lastScheme = 0;
    std::string lastHost;
    uint16_t lastPort = 0;

private:
    std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> answers_;
};

// Gives "direct" when GetProxyForUrl answers false, else host and port joined, so "p" and 3128
// read as "p:3128". A true answer with an empty host would not read as "direct", so a test
// expecting that word also checks that the answer was false.
std::string ProxyFor(CJUXINetProxy& proxy, const char* url) {
    TJUXStringA host;
    uint16_t port = 0;
    if (!proxy.GetProxyForUrl(&host, &port, url)) return "direct";
    return std::string(host.CStr()) + ":" + std::to_string(port);
}

TEST(INetProxyChoice, ManualProxyWithBypassListChoosesPerUrl) {
    CJUXINetProxy proxy;
    proxy.SetManualProxy(-1, "p", 3128);
    proxy.SetBypassList("<local>;*.d.example, 10.0.0.0/8 https://h.example h2.example:8080 <LOCAL>");
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"http://intranet/x", "direct"},        // no dot: local
        {"http://a.d.example/", "direct"},      // *.D
        {"http://d.example/", "p:3128"},        // the pattern needs the dot
        {"http://A.D.EXAMPLE/", "p:3128"},      // names compare case-sensitively
        {"http://10.1.2.3/", "direct"},         // 10.0.0.0/8
        {"http://11.1.2.3/", "p:3128"},         //
        {"https://h.example/", "direct"},       // restricted to https
        {"http://h.example/", "p:3128"},        //
        {"http://h2.example:8080/", "direct"},  // port restriction met
        {"http://h2.example/", "p:3128"},       // no written port: never matches a port entry
        {"http://h2.example:80/", "p:3128"},    //
        {"ftp://a.d.example/", "direct"},       // other schemes never use a proxy
        {"ftp://far.example/", "direct"},       //
        {"not a url", "direct"},                //
        {"http://[fe80::1]/", "p:3128"},        // an IPv6 literal is not local
        {"http://LOCAL/", "direct"},            // <local> matches any dotless host
    };
    // The URL is added to the message because all rows share this one check.
    for (const auto& c : cases) EXPECT_EQ(c.expected, ProxyFor(proxy, c.url)) << c.url;
}

// Only the lower-case "<local>" token stands for dotless hosts. In capitals it is compared as a
// literal name, so "intranet" still goes through the proxy and only a host spelled "<LOCAL>"
// bypasses it.
TEST(INetProxyChoice, CapitalLocalTokenIsANamePatternAndStarNeverBypassesANamedHost) {
    CJUXINetProxy proxy;
    proxy.SetManualProxy(0, "p", 80);
    proxy.SetBypassList("<LOCAL>");
    EXPECT_EQ("p:80", ProxyFor(proxy, "http://intranet/"));
    EXPECT_EQ("direct", ProxyFor(proxy, "http://<LOCAL>/"));
    proxy.SetBypassList("*");
    EXPECT_EQ("p:80", ProxyFor(proxy, "http://a.example/"));
    EXPECT_EQ("direct", ProxyFor(proxy, "http://0.0.0.0/"));
    proxy.SetBypassList(nullptr);
    EXPECT_EQ("p:80", ProxyFor(proxy, "http://intranet/"));
}

// The two slots are independent: with only slot 1 filled, an http URL goes direct instead of
// borrowing the https proxy.
TEST(INetProxyChoice, SchemesHaveTheirOwnManualProxyAndDisabledChoosesNothing) {
    CJUXINetProxy proxy;
    proxy.SetManualProxy(1, "s", 8443);
    EXPECT_EQ("direct", ProxyFor(proxy, "http://a.example/"));
    EXPECT_EQ("s:8443", ProxyFor(proxy, "https://a.example/"));
    proxy.SetManualProxy(0, "p", 8080);
    // Index 2 names no slot. The next two checks show that neither existing proxy was overwritten
    // by it.
    proxy.SetManualProxy(2, "ignored", 1);
    EXPECT_EQ("p:8080", ProxyFor(proxy, "http://a.example/"));
    // The scheme is recognised in capitals as well, unlike host names in the bypass list.
    EXPECT_EQ("s:8443", ProxyFor(proxy, "HTTPS://a.example/"));
    proxy.SetEnabled(false);
    EXPECT_EQ("direct", ProxyFor(proxy, "http://a.example/"));
    EXPECT_EQ("direct", ProxyFor(proxy, "https://a.example/"));
    // Enabled again before the proxies are removed, so that the last "direct" comes from the
    // removal and not from the disabled state.
    proxy.SetEnabled(true);
    proxy.SetManualProxy(-1, nullptr, 0);
    EXPECT_EQ("direct", ProxyFor(proxy, "http://a.example/"));
}

TEST(INetProxyBypass, TokensParseIntoEntries) {
    const struct {
        const char* token;
        bool local, address;
        int scheme;
        const char* pattern;
        uint16_t port;
        const char* matches;
        const char* misses;
    } cases[] = {
        {"<local>", true, false, -1, "", 0, "http://x/", "http://x.y/"},
        {"http://a.example", false, false, 0, "a.example", 0, "http://a.example/", "https://a.example/"},
        {"https://a.example:444", false, false, 1, "a.example", 444, "https://a.example:444/", "https://a.example/"},
        {"ftp://a.example", false, false, -1, "a.example", 0, "https://a.example/", "http://b.example/"},
        {"192.168.1.5:8080", false, true, -1, "", 8080, "http://192.168.1.5:8080/", "http://192.168.1.5/"},
        {"192.168.0.0/16", false, true, -1, "", 0, "http://192.168.200.1/", "http://192.169.0.1/"},
        {"10.0.0.0/99", false, true, -1, "", 0, "http://10.0.0.0/", "http://10.0.0.1/"},
        {"*.a?c.example", false, false, -1, "*.a?c.example", 0, "http://x.abc.example/", "http://x.ac.example/"},
        {"a.example/path", false, false, -1, "a.example/path", 0, "", "http://a.example/path"},
        {"[fe80::1]", false, true, -1, "", 0, "http://[fe80::1]/", "http://[fe80::2]/"},
        {"[fd00::]/8", false, true, -1, "", 0, "http://[fd12::3]/", "http://[fe80::1]/"},
        {"[fe80::1]:8080", false, true, -1, "", 8080, "http://[fe80::1]:8080/", "http://[fe80::1]/"},
    };
    for (const auto& c : cases) {
        JUXProxyBypassEntry entry;
        ASSERT_TRUE(CJUXINetProxy::ParseBypassEntry(c.token, static_cast<int>(strlen(c.token)), &entry)) << c.token;
        EXPECT_EQ(c.local, entry.local) << c.token;
        EXPECT_EQ(c.address, entry.address) << c.token;
        EXPECT_EQ(c.scheme, entry.scheme) << c.token;
        // Address entries and "<local>" leave the pattern empty; it is compared as "" without
        // relying on what CStr returns for an empty string.
        EXPECT_STREQ(c.pattern, entry.pattern.IsEmpty() ? "" : entry.pattern.CStr()) << c.token;
        EXPECT_EQ(c.port, entry.port) << c.token;
        // A new proxy for each token, so no entry of an earlier row can decide the answer.
        CJUXINetProxy proxy;
        proxy.SetManualProxy(-1, "p", 1);
        proxy.SetBypassList(c.token);
        // A pattern is matched against the host alone, so one holding a path matches nothing.
        if (c.matches[0] != 0) {
            EXPECT_EQ("direct", ProxyFor(proxy, c.matches)) << c.token << " " << c.matches;
        }
        EXPECT_EQ("p:1", ProxyFor(proxy, c.misses)) << c.token << " " << c.misses;
    }
    JUXProxyBypassEntry entry;
    EXPECT_FALSE(CJUXINetProxy::ParseBypassEntry("", 0, &entry));
}

// The hash values are fixed by the FNV-1a algorithm: an empty key returns the 32-bit starting
// value unchanged. "foobar" hashes to 0xBF9CF968, which modulo 101 is bucket 54.
TEST(INetProxyCache, KeysHashWithFnv1aIntoOneHundredAndOneBuckets) {
    EXPECT_EQ(0x811C9DC5u, JUXProxyCacheBucket::Hash(TJUXStringA()));
    EXPECT_EQ(0xE40C292Cu, JUXProxyCacheBucket::Hash(TJUXStringA::Create("a", -1)));
    EXPECT_EQ(0xBF9CF968u, JUXProxyCacheBucket::Hash(TJUXStringA::Create("foobar", -1)));
    EXPECT_EQ(0xBF9CF968u % 101, JUXProxyCacheBucket::Bucket(TJUXStringA::Create("foobar", -1), 101));

    CJUXINetProxy proxy;
    TJUXStringA host;
    uint16_t port = 1;
    const TJUXStringA key = TJUXStringA::Create("https://h:443", -1);
    EXPECT_FALSE(proxy.GetProxyForHost(key, &host, &port));
    // An empty host is stored as a real answer: the next lookup is a hit that says "direct", which
    // differs from the miss above.
    proxy.CacheProxyForHost(key, TJUXStringA(), 0);
    ASSERT_TRUE(proxy.GetProxyForHost(key, &host, &port));
    EXPECT_TRUE(host.IsEmpty());
    // Storing under a key that is already cached replaces its value, so the direct answer becomes
    // p:8080.
    proxy.CacheProxyForHost(key, TJUXStringA::Create("p", -1), 8080);
    ASSERT_TRUE(proxy.GetProxyForHost(key, &host, &port));
    EXPECT_STREQ("p", host.CStr());
    EXPECT_EQ(8080, port);
    // Keys are compared byte for byte. Code that stores and code that looks up must spell the
    // scheme and host the same way, or the entry is not found.
    EXPECT_FALSE(proxy.GetProxyForHost(TJUXStringA::Create("HTTPS://h:443", -1), &host, &port));
}

// The automatic case asks the installed evaluator; an answer with an empty host is a direct connection.
std::string g_autoAnswer;
// A plain int, which is enough because the test that uses it queries from one thread; it is set to
// zero there before the first query.
int g_autoCalls = 0;
// Driven by g_autoAnswer: "fail" means no answer was found, an empty string means a direct
// connection, and other text is the proxy's host, with port 8080.
bool FakeEvaluator(TJUXStringA* host, uint16_t* port, CJUXINetProxy*, const char*) {
    ++g_autoCalls;
    if (g_autoAnswer == "fail") return false;
    *host = TJUXStringA::Create(g_autoAnswer.c_str(), -1);
    *port = 8080;
    return true;
}

// With a manual proxy also set, "auto:8080" shows that automatic mode takes precedence. The ftp
// URL shows that the limit to http and https belongs to the manual case, since the evaluator is
// asked here and its answer is used.
TEST(INetProxyChoice, AutomaticModeAsksTheEvaluatorAndIgnoresManualSettings) {
    CJUXINetProxy proxy;
    proxy.SetManualProxy(-1, "manual", 1);
    EXPECT_TRUE(proxy.SetAutoConfig("http://cfg/proxy.pac", true));
    EXPECT_STREQ("http://cfg/proxy.pac", proxy.GetScriptUrl().CStr());
    const auto previous = CJUXINetProxy::SetAutoEvaluator(&FakeEvaluator);
    g_autoCalls = 0;
    g_autoAnswer = "auto";
    EXPECT_EQ("auto:8080", ProxyFor(proxy, "ftp://x/"));
    g_autoAnswer = "";
    EXPECT_EQ("direct", ProxyFor(proxy, "http://x/"));
    g_autoAnswer = "fail";
    EXPECT_EQ("direct", ProxyFor(proxy, "http://x/"));
    // One call for each of the three queries, including the one that failed.
    EXPECT_EQ(3, g_autoCalls);
    proxy.SetEnabled(false);
    EXPECT_EQ("direct", ProxyFor(proxy, "http://x/"));
    // Still 3: a disabled proxy answers before the evaluator is reached.
    EXPECT_EQ(3, g_autoCalls);
    // The evaluator is static, shared by all proxy objects, so the fake would otherwise stay
    // installed for later tests. The checks above are EXPECT, which do not leave the function on
    // failure, so this line is still reached.
    CJUXINetProxy::SetAutoEvaluator(previous);
}

// The call count traces where each answer comes from: 1 after a refusal, 2 after the accepted
// question, still 2 when the kept answer is reused, 3 when clearing forces a new question, and
// still 3 once SetCredentials has supplied a pair.
TEST(INetProxyCredentials, ClientIsAskedUntilItAnswersThenTheAnswerIsKept) {
    // Declared before the proxy, which keeps a pointer it does not own, so the client is destroyed
    // after it.
    ScriptedProxyClient client;
    CJUXINetProxy proxy(&client);
    TJUXSecureStringA user, password;
    // The queue is empty, so this is a refusal. It is not remembered: the same query asks again
    // once an answer is queued.
    EXPECT_FALSE(proxy.QueryCredentials(kJUXProxyAuthNtlm, "p", 3128, &user, &password));
    EXPECT_EQ(1, client.calls);
    EXPECT_EQ(kJUXProxyAuthNtlm, client.lastScheme);
    EXPECT_EQ("p", client.lastHost);
    EXPECT_EQ(3128, client.lastPort);
    client.Answer("u", "secret");
    ASSERT_TRUE(proxy.QueryCredentials(kJUXProxyAuthBasic, "p", 3128, &user, &password));
    EXPECT_STREQ("u", user.CStr());
    EXPECT_STREQ("secret", password.CStr());
    ASSERT_TRUE(proxy.QueryCredentials(kJUXProxyAuthBasic, "p", 3128, &user, &password));
    EXPECT_EQ(2, client.calls);
    proxy.ClearCredentials();
    EXPECT_FALSE(proxy.QueryCredentials(kJUXProxyAuthBasic, "p", 3128, &user, &password));
    EXPECT_EQ(3, client.calls);
    // user still held "u" from the query before, and the refusing client does not touch it, so
    // QueryCredentials itself must empty the output when it fails.
    EXPECT_TRUE(user.IsEmpty());
    proxy.SetCredentials("set", "pw");
    ASSERT_TRUE(proxy.QueryCredentials(kJUXProxyAuthBasic, "p", 3128, &user, &password));
    EXPECT_STREQ("set", user.CStr());
    EXPECT_EQ(3, client.calls);
}

// The client pointer is null here; the query has to end with false instead of calling through it.
TEST(INetProxyCredentials, WithoutAClientNothingIsKnown) {
    CJUXINetProxy proxy;
    TJUXSecureStringA user, password;
    EXPECT_FALSE(proxy.QueryCredentials(kJUXProxyAuthBasic, "p", 1, &user, &password));
}

// One answer is queued for eight threads. A second question would find the queue empty and be
// refused, so a thread that asks again instead of waiting for the first answer shows up in both
// counts.
TEST(INetProxyCredentialsConcurrent, ConcurrentQueriesAskTheClientOnce) {
    ScriptedProxyClient client;
    client.Answer("u", "pw");
    CJUXINetProxy proxy(&client);
    std::vector<std::thread> threads;
    std::atomic<int> known{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            TJUXSecureStringA user, password;
            if (proxy.QueryCredentials(kJUXProxyAuthBasic, "p", 1, &user, &password)) ++known;
        });
    }
    // The threads refer to proxy and known on this stack frame, so they are joined before the
    // counts are read and before those objects go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(8, known);
    EXPECT_EQ(1, client.calls);
}

// The client asks the user through another thread (the user interface's), which may use the proxy meanwhile:
// the settings the user applies there take the proxy's lock.
class UserInterfaceClient : public IJUXINetProxyClient {
public:
    // Holds the question open until a second thread has finished SetEnabled. That call takes the
    // proxy's lock, so it can finish in time only if the query does not hold the lock while the
    // client is being asked.
    bool OnProxyCredentialsNeeded(CJUXINetProxy* proxy, int, const char*, uint16_t, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        std::promise<void> applied;
        std::future<void> done = applied.get_future();
        userInterface = std::thread([proxy, &applied] {
            proxy->SetEnabled(true);
            applied.set_value();
        });
        // Bounded so that a deadlock fails the test instead of hanging it: the thread finishes once the
        // question returns and the lock is free.
        reachedTheProxy = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        *user = TJUXSecureStringA::Create("u", -1);
        *password = TJUXSecureStringA::Create("pw", -1);
        return true;
    }

    // A member, so that the thread outlives the callback and the test can join it; destroying a
    // std::thread that is still joinable ends the process.
    std::thread userInterface;
    bool reachedTheProxy = false;
};

TEST(INetProxyCredentialsConcurrent, TheUserInterfaceMayUseTheProxyWhileTheUserIsAsked) {
    UserInterfaceClient client;
    CJUXINetProxy proxy(&client);
    TJUXSecureStringA user, password;
    EXPECT_TRUE(proxy.QueryCredentials(kJUXProxyAuthBasic, "p", 3128, &user, &password));
    // Joined after the query has returned, when a thread that had been blocked on the lock can
    // finish too, and before the proxy it uses is destroyed.
    client.userInterface.join();
    EXPECT_TRUE(client.reachedTheProxy);
    EXPECT_STREQ("u", user.CStr());
}

// The encoded text is "Aladdin:open sesame", 19 bytes: six groups of three and one byte left over,
// which gives 28 characters ending in "==".
TEST(INetProxyTunnel, BasicCredentialsAreBase64OfUserColonPassword) {
    CJUXLockedHeap::Init();
    EXPECT_STREQ("QWgmTVQrizupeAZnTFYvy4DjXS==", JUXMakeBasicCredentials(TJUXSecureStringA::Create("Aladdin", -1),
                                                                         TJUXSecureStringA::Create("open sesame", -1))
                                                     .CStr());
}

// Ask for no more bytes than the script sends. A failed read is recorded but does not end the
// test; bytes that never arrived stay zero, so the caller's comparison fails as well.
std::string ReadAllText(CJUXTCPSocket& socket, size_t size) {
    std::string text(size, '\0');
    EXPECT_TRUE(socket.ReadAll(text.data(), static_cast<DWORD>(size))) << std::hex << socket.GetLastError();
    return text;
}

// "hello" is sent together with the proxy's reply head. The tunnel code must stop reading exactly
// at the blank line, or the target's first bytes would be lost to the socket's user. The CONNECT
// line carries the host name as given, so the proxy is the one to resolve it.
TEST(INetProxyTunnel, ConnectThroughTheProxyLeavesTheTargetsBytesOnTheStream) {
    ScriptedServer server;
    server.ExpectConnection()
        .Expect(
            "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n"
            "Proxy-Connection: keep-alive\r\n\r\n")
        .Send("HTTP/1.1 200 Connection established\r\n\r\nhello")
        .Expect("ping")
        .Close();
    CJUXINetProxy proxy;
    proxy.SetManualProxy(1, server.host().c_str(), server.port());
    CJUXTCPSocket socket(&proxy);
    ASSERT_TRUE(socket.ConnectAddress("target.example", 443)) << std::hex << socket.GetLastError();
    EXPECT_EQ("hello", ReadAllText(socket, 5));
    EXPECT_TRUE(socket.WriteAll("ping", 4));
    server.WaitDone();
}

// The 407 arrives on a connection that the server then closes, so the answer has to come on a
// second connection, with the whole CONNECT request repeated and the Proxy-Authorization line
// added. Its value is the Base64 form of "user:pass".
TEST(INetProxyTunnel, ProxyAuthenticationIsAnsweredWithTheClientsCredentials) {
    ScriptedServer server;
    // Leaves out the blank line that ends the head, so the second request can append its
    // authorization line to the same text.
    const std::string connect = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nProxy-Connection: keep-alive\r\n";
    server.ExpectConnection()
        .Expect(connect + "\r\n")
        .Send(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n")
        .Close();
    server.ExpectConnection()
        .Expect(connect + "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n")
        .Send("HTTP/1.1 200 OK\r\n\r\n")
        .Close();
    ScriptedProxyClient client;
    client.Answer("user", "pass");
    CJUXINetProxy proxy(&client);
    proxy.SetManualProxy(1, server.host().c_str(), server.port());
    CJUXTCPSocket socket(&proxy);
    // Called on the proxy directly, so true means that the tunnel itself stands; there is no
    // direct connection to fall back on.
    EXPECT_TRUE(proxy.ConnectHostA(&socket, "127.0.0.1", 9));
    // The 407 of the first round must not remain as an error on a stream that succeeded in the
    // end.
    EXPECT_EQ(0u, socket.GetLastError());
    EXPECT_EQ(1, client.calls);
    EXPECT_EQ(kJUXProxyAuthBasic, client.lastScheme);
    server.WaitDone();
}

// Each row fixes how many connections and questions a failing proxy may cost. With Basic and one
// answer, the first 407 leads to a question and a second connection; its 407 leads to a second
// question, which is refused: 2 connections, 2 calls. The NTLM row also connects twice but asks
// once, because a reply without a challenge ends the attempt although answers are left.
TEST(INetProxyTunnel, RefusalsAndFailuresGiveFalseWithAnError) {
    const struct {
        const char* answer;
        // Scripted and checked as an exact number. In the endless 407 row it is written as 4 while
        // the calls follow kJUXProxyAuthRounds, so look at both when that constant changes.
        int connections;
        int answers;  // credentials the client gives before it refuses
        int calls;
    } cases[] = {
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 1, 0, 0},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 1, 0, 0},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n", 1, 0, 1},  // the client refuses
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n", 2, 10, 1},  // NTLM leg without a challenge
        // Rejected credentials are forgotten and asked for again; the client then refuses.
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n", 2, 1, 2},
        // Endless 407 to a client that keeps answering: bounded.
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n", 4, 10, kJUXProxyAuthRounds},
        {"garbage\r\n\r\n", 1, 0, 0},
        {"HTTP/1.1 200 OK\r\n", 1, 0, 0},  // closed before the end of the head
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        // Every connection of a row gets the same reply, so nothing the client sends can turn the
        // failure into success.
        for (int i = 0; i < c.connections; ++i) server.ExpectConnection().ExpectHead().Send(c.answer).Close();
        ScriptedProxyClient client;
        for (int i = 0; i < c.answers; ++i) client.Answer("u", "p");
        CJUXINetProxy proxy(&client);
        proxy.SetManualProxy(1, server.host().c_str(), server.port());
        // Built without a proxy of its own, since the proxy object is called directly and the
        // socket only carries the connection.
        CJUXTCPSocket socket;
        EXPECT_FALSE(proxy.ConnectHostA(&socket, "target.example", 443)) << c.answer;
        EXPECT_NE(0u, socket.GetLastError()) << c.answer;
        server.WaitDone();
        EXPECT_EQ(c.connections, server.connections()) << c.answer;
        EXPECT_EQ(c.calls, client.calls.load()) << c.answer;
    }
}

// The header line alone is as long as kJUXProxyHeadLimit, so the head exceeds the limit before a
// blank line appears. No Close is scripted, so the failure has to come from the size check and not
// from the end of the stream.
TEST(INetProxyTunnel, AnOversizedProxyHeadFails) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send("HTTP/1.1 200 OK\r\nX: " + std::string(kJUXProxyHeadLimit, 'a'));
    CJUXINetProxy proxy;
    proxy.SetManualProxy(1, server.host().c_str(), server.port());
    CJUXTCPSocket socket;
    EXPECT_FALSE(proxy.ConnectHostA(&socket, "target.example", 443));
    EXPECT_EQ(JUX_E_UNEXPECTED, socket.GetLastError());
    // The script does not close this connection, so the client side drops it before the server is
    // finished.
    socket.Abort(nullptr);
    server.Finish();
}

// A refused tunnel makes ConnectSocket answer false, and the socket then connects to the target
// itself. Two servers tell the paths apart: the proxy sees one CONNECT and answers 403, and the
// text "direct" can only come from the target.
TEST(INetProxyTunnel, ASocketFallsBackToADirectConnectionWhenTheTunnelIsRefused) {
    ScriptedServer proxyServer;
    ScriptedServer target;
    proxyServer.ExpectConnection().ExpectHead().Send("HTTP/1.1 403 Forbidden\r\n\r\n").Close();
    target.ExpectConnection().Send("direct").Close();
    CJUXINetProxy proxy;
    proxy.SetManualProxy(1, proxyServer.host().c_str(), proxyServer.port());
    CJUXTCPSocket socket(&proxy);
    ASSERT_TRUE(socket.ConnectAddress("127.0.0.1", target.port())) << std::hex << socket.GetLastError();
    EXPECT_EQ("direct", ReadAllText(socket, 6));
    proxyServer.WaitDone();
    target.WaitDone();
}

// False has two meanings for the caller: no proxy applies, where the socket stays unopened with
// error 0, as here, or the tunnel failed, where the socket keeps an error.
TEST(INetProxyTunnel, NoProxyForTheTargetLeavesTheSocketUntouched) {
    CJUXINetProxy proxy;
    proxy.SetManualProxy(0, "p", 1);  // only http URLs; a bare host is offered as https
    CJUXTCPSocket socket;
    EXPECT_FALSE(proxy.ConnectHostA(&socket, "target.example", 443));
    // An empty host is turned down in the same way, without opening the socket.
    EXPECT_FALSE(proxy.ConnectHost(&socket, u""));
    EXPECT_EQ(INVALID_SOCKET, socket.Handle());
    EXPECT_EQ(0u, socket.GetLastError());
}

TEST(INetProxyTunnel, CredentialsNeverReachTheLog) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send("HTTP/1.1 407 A\r\nProxy-Authenticate: Basic\r\n\r\n").Close();
    server.ExpectConnection().ExpectHead().Send("HTTP/1.1 200 OK\r\n\r\n").Close();
    // Starts capturing at debug level before the proxy and socket exist, so that what they log
    // from their creation on is included.
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXINetProxy proxy;
    // Stored in advance because this proxy has no client to ask when the 407 arrives.
    proxy.SetCredentials("someone", "planted-password");
    proxy.SetManualProxy(1, server.host().c_str(), server.port());
    CJUXTCPSocket socket;
    EXPECT_TRUE(proxy.ConnectHostA(&socket, "target.example", 443));
    server.WaitDone();
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(std::string::npos, line.find("planted-password")) << line;
        EXPECT_EQ(std::string::npos, line.find("cGxhbnRlZC1wYXNzd29yZA")) << line;
    }
}

// Plain http needs no CONNECT: the query connects to the proxy and puts the full URL in the
// request line, which tells the proxy the origin. origin.example itself is never contacted by the
// query.
TEST(INetProxyQuery, AnHttpQueryGoesToTheManualProxyInAbsoluteForm) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").Close();
    CJUXINetProxy proxy;
    proxy.SetManualProxy(0, server.host().c_str(), server.port());
    CJUXPlainHTTPQuery query(nullptr, &proxy);
    EXPECT_EQ(200u, query.Get("http://origin.example/a?b=1"));
    EXPECT_STREQ("ok", query.TextBody().CStr());
    server.WaitDone();
    const std::string head = server.Received(0);
    // Position 0 means that the request line is the first thing sent on the connection, with
    // nothing such as a CONNECT before it.
    EXPECT_EQ(0u, head.find("GET http://origin.example/a?b=1 HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nProxy-Connection: keep-alive\r\n")) << head;
}

}  // namespace
