// The runtime's proxy support against a real proxy: tinyproxy forwarding plain HTTP in absolute form
// and tunnelling HTTPS through CONNECT, asking for Basic credentials, and refusing tunnels to ports it
// does not allow. The origins are the scripted loopback servers of tests/support.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/containers/locked_heap.h"
#include "runtime/net/https_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/system/error.h"
#include "tests/e2e/proxy_doubles.h"
#include "tests/e2e/tinyproxy_runner.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_scripted_server.h"

namespace {

using testing::HasSubstr;
using vesku::test::AnyLineHas;
using vesku::test::CaptureLog;
using vesku::test::QueueProxyClient;
using vesku::test::ScriptedServer;
using vesku::test::Tinyproxy;
using vesku::test::TlsScriptedServer;

const char kUser[] = "ann";
const char kPassword[] = "planted-Pw-4711";
// Base64 of "ann:planted-Pw-4711": what the wire carries and no log may show.
const char kBasicToken[] = "YW5uOnBsYW50ZWQtUHctNDcxMQ==";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

Tinyproxy::Options WithAuth() {
    Tinyproxy::Options options;
    options.user = kUser;
    options.password = kPassword;
    return options;
}

class TinyproxyTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CJUXLockedHeap::Init());
        ASSERT_FALSE(m_pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        m_store.SetSystemTrust(m_pki + "/ca.pem", "");
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(m_context.Create());
        ASSERT_TRUE(m_context.AttachCertStore(&m_store));
    }

    // Every URL scheme goes through the proxy.
    static void UseProxy(CJUXINetProxy& proxy, const Tinyproxy& tiny) {
        proxy.SetManualProxy(-1, "127.0.0.1", tiny.port());
    }

    const std::string m_pki = vesku::test::TestPkiDir();
    vesku::test::TempDir m_dir;
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    CJUXWindowsCertStore m_store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    CJUXSSLContext m_context;
};

TEST_F(TinyproxyTest, PlainGetGoesToTheProxyInAbsoluteForm) {
    Tinyproxy tiny({});
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    ScriptedServer origin;
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    CJUXINetProxy proxy;
    UseProxy(proxy, tiny);
    CJUXPlainHTTPQuery query(nullptr, &proxy);
    query.Headers().AppendText("X-Caller: 1\r\n", -1);
    const std::string url = origin.Url("/page?x=1");
    ASSERT_EQ(200u, query.Get(url.c_str())) << std::hex << query.QueryError() << "\n" << tiny.Log();
    EXPECT_STREQ("hello", query.TextBody().CStr());
    origin.WaitDone();
    // tinyproxy takes only absolute-form targets from a client and logs each request line.
    EXPECT_TRUE(tiny.WaitForLog("GET " + url + " HTTP/1.1")) << tiny.Log();
    const std::string received = origin.Received(0);
    // tinyproxy may speak HTTP/1.0 to the origin; the target is in origin form either way.
    EXPECT_THAT(received, testing::StartsWith("GET /page?x=1 HTTP/1."));
    EXPECT_THAT(received, HasSubstr("X-Caller: 1\r\n"));
}

TEST_F(TinyproxyTest, HttpsGetTunnelsThroughConnectToAVerifiedServer) {
    Tinyproxy tiny({});
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    TlsScriptedServer origin(m_pki);
    ASSERT_TRUE(origin.ready()) << origin.error();
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    CJUXINetProxy proxy;
    UseProxy(proxy, tiny);
    CJUXHTTPQuery query(nullptr, u"localhost", &m_context, &proxy);
    ASSERT_EQ(200u, query.Get(origin.Url("/secure").c_str())) << std::hex << query.QueryError() << "\n" << tiny.Log();
    EXPECT_STREQ("hello", query.TextBody().CStr());
    origin.WaitDone();
    EXPECT_TRUE(tiny.WaitForLog("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1")) << tiny.Log();
    ASSERT_EQ(1u, origin.Handshakes().size());
    EXPECT_TRUE(origin.Handshakes()[0].completed);
    EXPECT_THAT(origin.Received(0), testing::StartsWith("GET /secure HTTP/1.1\r\n"));
}

// Basic is answered with the application's credentials, on the plain path and through the tunnel, and
// the application is asked once for both: the proxy object keeps what it was told.
TEST_F(TinyproxyTest, BasicChallengeIsAnsweredWithTheApplicationsCredentialsAskedOnce) {
    Tinyproxy tiny(WithAuth());
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    ScriptedServer plain;
    plain.ExpectConnection().ExpectHead().Send(kOk).Close();
    TlsScriptedServer secure(m_pki);
    ASSERT_TRUE(secure.ready()) << secure.error();
    secure.ExpectConnection().ExpectHead().Send(kOk).Close();
    QueueProxyClient client;
    client.Answer(kUser, kPassword);
    CJUXINetProxy proxy(&client);
    UseProxy(proxy, tiny);
    CaptureLog log(JUX_LOG_DEBUG);

    CJUXPlainHTTPQuery query(nullptr, &proxy);
    EXPECT_EQ(200u, query.Get(plain.Url("/p").c_str())) << std::hex << query.QueryError() << "\n" << tiny.Log();
    CJUXHTTPQuery secureQuery(nullptr, u"localhost", &m_context, &proxy);
    EXPECT_EQ(200u, secureQuery.Get(secure.Url("/s").c_str())) << std::hex << secureQuery.QueryError();
    plain.WaitDone();
    secure.WaitDone();

    EXPECT_EQ(1, client.calls.load());
    EXPECT_EQ(kJUXProxyAuthBasic, client.lastScheme.load());
    EXPECT_EQ("127.0.0.1", client.lastHost);
    EXPECT_EQ(tiny.port(), client.lastPort.load());
    const std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(AnyLineHas(lines, "Proxy-Authorization: Basic *****"));
    vesku::test::ExpectNoSecretIn(lines, {kPassword, kBasicToken});
}

TEST_F(TinyproxyTest, ConcurrentQueriesMeetingTheChallengeAskTheApplicationOnce) {
    constexpr int kQueries = 4;
    Tinyproxy tiny(WithAuth());
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    ScriptedServer origin;
    for (int i = 0; i < kQueries; ++i) origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    QueueProxyClient client;
    client.Answer(kUser, kPassword);
    CJUXINetProxy proxy(&client);
    UseProxy(proxy, tiny);
    std::vector<DWORD> statuses(kQueries, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueries; ++i) {
        threads.emplace_back([&, i] {
            CJUXPlainHTTPQuery query(nullptr, &proxy);
            statuses[static_cast<size_t>(i)] = query.Get(origin.Url("/c" + std::to_string(i)).c_str());
        });
    }
    for (auto& thread : threads) thread.join();
    origin.WaitDone();
    EXPECT_EQ(std::vector<DWORD>(kQueries, 200u), statuses) << tiny.Log();
    EXPECT_EQ(1, client.calls.load());
}

TEST_F(TinyproxyTest, ConcurrentTunnelsMeetingTheChallengeAskTheApplicationOnce) {
    constexpr int kQueries = 4;
    Tinyproxy tiny(WithAuth());
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    TlsScriptedServer origin(m_pki);
    ASSERT_TRUE(origin.ready()) << origin.error();
    for (int i = 0; i < kQueries; ++i) origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    QueueProxyClient client;
    client.Answer(kUser, kPassword);
    CJUXINetProxy proxy(&client);
    UseProxy(proxy, tiny);
    CaptureLog log(JUX_LOG_DEBUG);
    std::vector<DWORD> statuses(kQueries, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueries; ++i) {
        threads.emplace_back([&, i] {
            CJUXHTTPQuery query(nullptr, u"localhost", &m_context, &proxy);
            statuses[static_cast<size_t>(i)] = query.Get(origin.Url("/t" + std::to_string(i)).c_str());
        });
    }
    for (auto& thread : threads) thread.join();
    origin.WaitDone();
    EXPECT_EQ(std::vector<DWORD>(kQueries, 200u), statuses) << tiny.Log();
    EXPECT_EQ(1, client.calls.load());
    // Every connection went through the proxy: none fell back to a direct one.
    int tunnels = 0;
    for (const std::string& message : log.Messages()) {
        if (message.find("Tunnel to 127.0.0.1:") == 0 && message.find("status 200.") != std::string::npos) ++tunnels;
    }
    EXPECT_EQ(kQueries, tunnels);
}

// tinyproxy answers credentials it rejects with 401 and a server challenge instead of another 407, so
// the client cannot tell them from an origin's challenge: the request ends with that 401 after one
// question, and no credential round repeats. (Against a proxy that answers 407 the user is asked
// again: proxy_fake_test.cpp.)
TEST_F(TinyproxyTest, CredentialsTheProxyRejectsEndTheRequestWithItsAnswer) {
    Tinyproxy tiny(WithAuth());
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    QueueProxyClient client;
    client.Answer(kUser, "mistyped-planted");
    client.Answer(kUser, kPassword);
    CJUXINetProxy proxy(&client);
    UseProxy(proxy, tiny);
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXPlainHTTPQuery query(nullptr, &proxy);
    EXPECT_EQ(401u, query.Get("http://127.0.0.1:9/"));
    EXPECT_EQ(1, client.calls.load());
    vesku::test::ExpectNoSecretIn(log.Lines(), {"mistyped-planted"});
}

TEST_F(TinyproxyTest, ARefusalEndsTheRequestWith407) {
    Tinyproxy tiny(WithAuth());
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    QueueProxyClient client;  // answers nothing: the user cancelled
    CJUXINetProxy proxy(&client);
    UseProxy(proxy, tiny);
    CJUXPlainHTTPQuery query(nullptr, &proxy);
    EXPECT_EQ(407u, query.Get("http://127.0.0.1:9/never"));
    EXPECT_EQ(1, client.calls.load());
    // Nothing was remembered: the next request asks again.
    EXPECT_EQ(407u, query.Get("http://127.0.0.1:9/again"));
    EXPECT_EQ(2, client.calls.load());
}

TEST_F(TinyproxyTest, ATunnelTheProxyForbidsFallsBackToADirectConnection) {
    Tinyproxy::Options options;
    options.connectPorts = {443};  // the origin's port is not among them: CONNECT gets 403
    Tinyproxy tiny(options);
    ASSERT_TRUE(tiny.ready()) << tiny.Log();
    TlsScriptedServer origin(m_pki);
    ASSERT_TRUE(origin.ready()) << origin.error();
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    CJUXINetProxy proxy;
    UseProxy(proxy, tiny);
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXHTTPQuery query(nullptr, u"localhost", &m_context, &proxy);
    EXPECT_EQ(200u, query.Get(origin.Url("/direct").c_str())) << std::hex << query.QueryError();
    origin.WaitDone();
    EXPECT_TRUE(tiny.WaitForLog("CONNECT 127.0.0.1:" + std::to_string(origin.port()))) << tiny.Log();
    EXPECT_TRUE(AnyLineHas(log.Lines(), "status 403")) << "the tunnel was tried and refused";
}

}  // namespace
