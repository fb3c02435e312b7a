// The runtime's proxy and authentication code against the scripted proxy fake (tests/fakes/proxy): what
// it sends a proxy (recorded by the fake), NTLM exchanges the fake checks with its own MD4, and the
// faults a real proxy or server can play (refused tunnels, endless challenges, oversized tokens, a
// connection closed before the answer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/security/ntlm.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/net/http_auth.h"
#include "runtime/net/https_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_tunnel.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/system/error.h"
#include "tests/e2e/proxy_doubles.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_scripted_server.h"

namespace {

using testing::HasSubstr;
using vesku::test::AnyLineHas;
using vesku::test::CaptureLog;
using vesku::test::FakeProcess;
using vesku::test::JsonLineMember;
using vesku::test::QueueProxyClient;
using vesku::test::ScriptedServer;
using vesku::test::TlsScriptedServer;

// The body is five bytes to match Content-Length, and Connection: close matches the Close() that
// ends the origin scripts below. Change the body and the length together.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
const char kPassword[] = "planted-Ntlm-0815";

// Matches the reply as text, including the space after the colon, so a reply written as "ok":true
// would count as a failure.
bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

// The number after "name": in a reply line (0 when absent).
int Count(const std::string& reply, const std::string& name) {
    const std::string member = JsonLineMember(reply, name);
    // An absent member and a counter at zero both read as 0, so an expectation of 0 also holds for
    // a misspelled name. A member that doesn't start with a number makes std::stoi throw.
    return member.empty() ? 0 : std::stoi(member);
}

// Each test gets a new fixture object and so its own fake process: faults, users and counters set
// in one test can't reach the next. Within a test they persist, which is why the loops clear the
// records after each pass.
class ProxyFakeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CJUXLockedHeap::Init());
        ASSERT_TRUE(m_fake.Started()) << m_fake.Error();
        ASSERT_EQ("http://127.0.0.1:" + std::to_string(m_fake.Port()), m_fake.Url());
        // The -1 applies the proxy to every URL scheme, so the plain queries and the TLS ones both
        // meet the fake.
        m_proxy.SetManualProxy(-1, "127.0.0.1", m_fake.Port());
    }

    // A failed ASSERT leaves just this helper: the test is marked as failed but carries on with
    // its next line.
    void Control(const std::string& line) { ASSERT_TRUE(Ok(m_fake.Control(line))) << line; }
    std::string Requests() { return m_fake.Control(R"({"cmd": "requests"})"); }
    // One of the fake's counters (its stats reply holds nothing else that could share the name).
    int Counted(const std::string& name) { return Count(m_fake.Control(R"({"cmd": "stats"})"), name); }
    // The looping tests expect counts of exactly 1 on each pass, so they rely on this command
    // resetting the counters as well as the list of requests. Read both before calling it.
    void ClearRecords() { Control(R"({"cmd": "requests", "clear": true})"); }

    // Kept out of SetUp so that the plain HTTP tests run without the test PKI. The store is given
    // the test CA before the context is attached to it. Tests that open a tunnel call this first.
    void SetUpTls() {
        ASSERT_FALSE(m_pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        m_store.SetSystemTrust(m_pki + "/ca.pem", "");
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(m_context.Create());
        ASSERT_TRUE(m_context.AttachCertStore(&m_store));
    }

    FakeProcess m_fake{"proxy"};
    QueueProxyClient m_client;
    // Holds a pointer to m_client, so it is declared after it and destroyed before it.
    CJUXINetProxy m_proxy{&m_client};
    const std::string m_pki = vesku::test::TestPkiDir();
    vesku::test::TempDir m_dir;
    // Takes its path from m_dir, which must therefore be declared earlier. The variable is already
    // redirected when m_store below is constructed, and stays so until after the store is
    // destroyed.
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    CJUXWindowsCertStore m_store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    CJUXSSLContext m_context;
};

TEST_F(ProxyFakeTest, APlainGetReachesTheProxyInAbsoluteFormAskingToKeepTheConnection) {
    ScriptedServer origin;
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    CJUXPlainHTTPQuery query(nullptr, &m_proxy);
    const std::string url = origin.Url("/a?b=1");
    ASSERT_EQ(200u, query.Get(url.c_str())) << std::hex << query.QueryError();
    EXPECT_STREQ("hello", query.TextBody().CStr());
    origin.WaitDone();
    const std::string requests = Requests();
    EXPECT_THAT(requests, HasSubstr(R"("method": "GET", "target": ")" + url + "\""));
    EXPECT_THAT(requests, HasSubstr(R"(["Proxy-Connection", "keep-alive"])"));
    // The bracket and quote before the name keep this pattern from matching the Proxy-Connection
    // header expected above.
    EXPECT_THAT(requests, testing::Not(HasSubstr(R"(["Connection",)")));
    // The absolute target recorded by the proxy arrives here in origin form, which shows that the
    // request was forwarded and not sent unchanged.
    EXPECT_THAT(origin.Received(0), testing::StartsWith("GET /a?b=1 HTTP/1.1\r\n"));
}

TEST_F(ProxyFakeTest, ATunnelAnswered403Or502FallsBackToADirectConnection) {
    SetUpTls();
    for (int status : {403, 502}) {
        SCOPED_TRACE(status);
        Control(R"({"cmd": "fault", "kind": "connect_status", "status": )" + std::to_string(status) + "}");
        TlsScriptedServer origin(m_pki);
        ASSERT_TRUE(origin.ready()) << origin.error();
        // One connection is enough: the refused CONNECT ends at the fake, so the direct attempt is
        // the one the origin sees.
        origin.ExpectConnection().ExpectHead().Send(kOk).Close();
        CaptureLog log(JUX_LOG_DEBUG);
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context, &m_proxy);
        EXPECT_EQ(200u, query.Get(origin.Url("/direct").c_str())) << std::hex << query.QueryError();
        origin.WaitDone();
        EXPECT_TRUE(AnyLineHas(log.Lines(), "status " + std::to_string(status)));
        // Status 200 alone would also fit a working tunnel. This count, the logged status and the
        // recorded CONNECT show that the tunnel was tried once and refused first.
        EXPECT_EQ(1, Counted("connect_refused"));
        EXPECT_THAT(Requests(),
                    HasSubstr(R"("method": "CONNECT", "target": "127.0.0.1:)" + std::to_string(origin.port())));
        ClearRecords();
    }
}

TEST_F(ProxyFakeTest, AConnectionClosedBeforeTheAnswerFailsTheRequest) {
    Control(R"({"cmd": "fault", "kind": "close_before_answer"})");
    CJUXPlainHTTPQuery query(nullptr, &m_proxy);
    EXPECT_EQ(0u, query.Get("http://127.0.0.1:9/x"));
    EXPECT_NE(0u, query.QueryError());
    // A closed connection is not a challenge, so the application must not be asked for
    // credentials.
    EXPECT_EQ(0, m_client.calls.load());
}

// NTLM is preferred over Basic, and the fake recomputes the NTLMv2 and LMv2 responses from the
// password with its own MD4; both ways of naming the domain reach it split.
TEST_F(ProxyFakeTest, NtlmIsChosenOverBasicAndTheProxyAcceptsItsResponses) {
    // NTLM derives its password hash with MD4, so without it there is no exchange to test.
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    // The user table holds plain "bob", so both spellings below can log in only if the domain is
    // split off the name.
    Control(std::string(R"({"cmd": "configure", "auth": ["basic", "ntlm"], "users": {"bob": ")") + kPassword +
            R"("}})");
    const struct {
        const char* user;
        const char* domain;
    } cases[] = {{"CORP\\bob", "CORP"}, {"bob@corp.example", "corp.example"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        ScriptedServer origin;
        origin.ExpectConnection().ExpectHead().Send(kOk).Close();
        // A proxy object keeps the credentials it was given. Sharing m_proxy between passes would
        // let the second one reuse the first spelling without a question, and the count of one
        // call would fail.
        QueueProxyClient client;
        client.Answer(c.user, kPassword);
        CJUXINetProxy proxy(&client);
        proxy.SetManualProxy(-1, "127.0.0.1", m_fake.Port());
        CaptureLog log(JUX_LOG_DEBUG);
        CJUXPlainHTTPQuery query(nullptr, &proxy);
        EXPECT_EQ(200u, query.Get(origin.Url("/n").c_str())) << std::hex << query.QueryError();
        origin.WaitDone();
        EXPECT_EQ(1, client.calls.load());
        EXPECT_EQ(kJUXProxyAuthNtlm, client.lastScheme.load());
        // One negotiate and one authenticate message make up a complete exchange; a higher count
        // would mean it had been restarted.
        EXPECT_EQ(1, Counted("ntlm_negotiate"));
        EXPECT_EQ(1, Counted("ntlm_authenticate"));
        EXPECT_EQ(0, Counted("rejected"));
        const std::string reply = Requests();
        ClearRecords();
        EXPECT_THAT(reply, HasSubstr(std::string(R"("scheme": "ntlm", "user": "bob", "domain": ")") + c.domain + "\""))
            << reply;
        EXPECT_THAT(reply, HasSubstr(R"("accepted": true)"));
        EXPECT_TRUE(AnyLineHas(log.Lines(), "NTLM authentication OK."));
        vesku::test::ExpectNoSecretIn(log.Lines(), {kPassword});
    }
}

TEST_F(ProxyFakeTest, RejectedBasicCredentialsAreAskedForAgain) {
    Control(R"({"cmd": "configure", "auth": ["basic"], "users": {"ann": "right"}})");
    ScriptedServer origin;
    // The 407 rounds take place between client and proxy, so the origin sees a single connection,
    // for the accepted request.
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    m_client.Answer("ann", "mistyped");
    m_client.Answer("ann", "right");
    CJUXPlainHTTPQuery query(nullptr, &m_proxy);
    EXPECT_EQ(200u, query.Get(origin.Url("/").c_str())) << std::hex << query.QueryError();
    origin.WaitDone();
    EXPECT_EQ(2, m_client.calls.load());
    EXPECT_EQ(1, Counted("rejected"));
    EXPECT_EQ(1, Counted("accepted"));
}

// The tunnel's own Basic exchange treats rejected credentials as the query does: the application is
// asked again, and the tunnel carries the request once it is right.
TEST_F(ProxyFakeTest, RejectedTunnelCredentialsAreAskedForAgain) {
    SetUpTls();
    Control(R"({"cmd": "configure", "auth": ["basic"], "users": {"ann": "right"}})");
    TlsScriptedServer origin(m_pki);
    ASSERT_TRUE(origin.ready()) << origin.error();
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    m_client.Answer("ann", "mistyped");
    m_client.Answer("ann", "right");
    CJUXHTTPQuery query(nullptr, u"localhost", &m_context, &m_proxy);
    EXPECT_EQ(200u, query.Get(origin.Url("/t").c_str())) << std::hex << query.QueryError();
    origin.WaitDone();
    EXPECT_EQ(2, m_client.calls.load());
    EXPECT_EQ(1, Counted("rejected"));
    EXPECT_EQ(1, Counted("tunnels"));
}

// A proxy that answers every CONNECT with 407 gets at most the bound of credential rounds; then the
// connection goes direct.
TEST_F(ProxyFakeTest, AnEndless407OnATunnelStopsAfterTheRoundBoundAndGoesDirect) {
    SetUpTls();
    Control(R"({"cmd": "configure", "auth": ["basic"], "users": {"ann": "pw"}})");
    Control(R"({"cmd": "fault", "kind": "endless_407"})");
    // An empty queue acts like a user who cancels, which would end the rounds early. There must be
    // at least as many answers as the bound for the bound itself to be what stops them.
    for (int i = 0; i < 10; ++i) m_client.Answer("ann", "pw");
    TlsScriptedServer origin(m_pki);
    ASSERT_TRUE(origin.ready()) << origin.error();
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    CJUXHTTPQuery query(nullptr, u"localhost", &m_context, &m_proxy);
    EXPECT_EQ(200u, query.Get(origin.Url("/t").c_str())) << std::hex << query.QueryError();
    origin.WaitDone();
    EXPECT_EQ(kJUXProxyAuthRounds, Counted("credential_rounds"));
    // No tunnel was opened, so the 200 above came over the direct connection.
    EXPECT_EQ(0, Counted("tunnels"));
}

TEST_F(ProxyFakeTest, AWrongNtlmPasswordIsRefusedByTheProxyAndAskedForAgain) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    Control(std::string(R"({"cmd": "configure", "auth": ["ntlm"], "users": {"bob": ")") + kPassword + R"("}})");
    ScriptedServer origin;
    origin.ExpectConnection().ExpectHead().Send(kOk).Close();
    m_client.Answer("CORP\\bob", "not-it");
    m_client.Answer("CORP\\bob", kPassword);
    CJUXPlainHTTPQuery query(nullptr, &m_proxy);
    EXPECT_EQ(200u, query.Get(origin.Url("/").c_str())) << std::hex << query.QueryError();
    origin.WaitDone();
    EXPECT_EQ(2, m_client.calls.load());
    // The fake's own reason shows that the message was well formed and failed on the password, not
    // on its layout.
    EXPECT_THAT(Requests(), HasSubstr("NTLMv2 proof does not match"));
    EXPECT_EQ(1, Counted("rejected"));
    EXPECT_EQ(1, Counted("accepted"));
}

TEST_F(ProxyFakeTest, AnEndless407StopsAfterTheRoundBound) {
    Control(R"({"cmd": "configure", "auth": ["basic"], "users": {"ann": "pw"}})");
    Control(R"({"cmd": "fault", "kind": "endless_407"})");
    for (int i = 0; i < 10; ++i) m_client.Answer("ann", "pw");
    CJUXPlainHTTPQuery query(nullptr, &m_proxy);
    // Unlike the tunnel, a plain request does not go direct once the rounds are used up: the
    // caller receives the proxy's 407.
    EXPECT_EQ(407u, query.Get("http://127.0.0.1:9/x"));
    EXPECT_EQ(kJUXAuthRounds, m_client.calls.load());
    EXPECT_EQ(kJUXAuthRounds, Counted("credential_rounds"));
    // The opening request, sent without credentials, is counted here, apart from the credential
    // rounds.
    EXPECT_EQ(1, Counted("challenged"));
}

TEST_F(ProxyFakeTest, AnEndless401StopsAfterTheRoundBound) {
    Control(R"({"cmd": "fault", "kind": "endless_401"})");
    vesku::test::AlwaysYesClient server;
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXPlainHTTPQuery query(&server);  // straight to the fake, which answers as the origin
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(401u, query.Get(("http://127.0.0.1:" + std::to_string(m_fake.Port()) + "/guarded").c_str()));
    EXPECT_EQ(kJUXAuthRounds, server.calls.load());
    // One more than the bound, because the first request carries no credentials and is answered
    // 401 too: a bound of 3 would give 4.
    EXPECT_EQ(kJUXAuthRounds + 1, Counted("endless_401"));
    EXPECT_TRUE(AnyLineHas(log.Lines(), "Authorization: Basic *****"));
    vesku::test::ExpectNoSecretIn(log.Lines(), {"planted-server-password"});
}

// A challenge token above what the exchange accepts but on a line the reader still takes ends the
// exchange with the NTLM error; one whose line passes the reader's cap fails in the line reader.
TEST_F(ProxyFakeTest, OversizedNtlmTokensFailTheRequest) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    Control(R"({"cmd": "configure", "auth": ["ntlm"], "users": {"bob": "pw"}})");
    const struct {
        size_t bytes;
        const char* logged;
    } cases[] = {
        {kJUXNtlmMaxToken + 1000, "Failed to negotiate NTLM token"},
        {13000, "longer than allowed"},  // Base64 of 13000 bytes is 17336 characters, above 16 KiB
    };
    // Keeps the first case on a line the reader accepts, so that the token check is what fails.
    // Base64 turns each started group of 3 bytes into 4 characters, and 64 more are allowed for
    // the rest of the line. With a cap of 16384, kJUXNtlmMaxToken may be at most 11237: 12237
    // bytes give 16316 characters, or 16380 with the allowance.
    static_assert((kJUXNtlmMaxToken + 1000 + 2) / 3 * 4 + 64 < CJUXLineReader::kDefaultLineCap);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Control(R"({"cmd": "fault", "kind": "oversized_token", "size": )" + std::to_string(c.bytes) + "}");
        QueueProxyClient client;
        client.Answer("CORP\\bob", "pw");
        CJUXINetProxy proxy(&client);
        proxy.SetManualProxy(-1, "127.0.0.1", m_fake.Port());
        CaptureLog log(JUX_LOG_DEBUG);
        CJUXPlainHTTPQuery query(nullptr, &proxy);
        EXPECT_EQ(0u, query.Get("http://127.0.0.1:9/x"));
        EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
        // Both cases return the same error code, so the logged text is what tells the two failures
        // apart.
        EXPECT_TRUE(AnyLineHas(log.Lines(), c.logged));
        EXPECT_EQ(1, Counted("ntlm_negotiate"));
        ClearRecords();
    }
}

}  // namespace
