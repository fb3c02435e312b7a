#include "runtime/http_auth.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "runtime/http_query.h"
#include "runtime/inet_proxy.h"
#include "tests/support/capture_log.h"
#include "tests/support/scripted_server.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::ScriptedServer;

JUXAuthChallenge Parse(const std::string& headers, const char* name) {
    JUXAuthChallenge challenge;
    JUXParseAuthChallenges(TJUXStringA::Create(headers.c_str(), -1), name, &challenge);
    return challenge;
}

TEST(HttpAuthChallenge, SchemesAreFoundBetweenTheirParameters) {
    const struct {
        std::string headers;
        bool basic, ntlm;
        const char* token;
    } cases[] = {
        {"WWW-Authenticate: Basic realm=\"a, b\"\r\n", true, false, ""},
        {"www-authenticate: basic\r\n", true, false, ""},
        {"WWW-Authenticate: NTLM\r\n", false, true, ""},
        {"WWW-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n", false, true, "TlRMTVNTUAACAAAA"},
        {"WWW-Authenticate: Digest realm=\"x\", nonce=abc, Basic realm=y\r\n", true, false, ""},
        {"WWW-Authenticate: Digest realm=\"Basic\"\r\n", false, false, ""},
        {"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"r\"\r\n", true, true,
         ""},
        {"Proxy-Authenticate: Basic\r\n", false, false, ""},  // another header's challenge
        {"WWW-Authenticate: Basicx\r\nX-Basic: Basic\r\n", false, false, ""},
        {"WWW-Authenticate: Basic realm=\"unterminated\r\n", true, false, ""},
    };
    for (const auto& c : cases) {
        const JUXAuthChallenge challenge = Parse(c.headers, "WWW-Authenticate");
        EXPECT_EQ(c.basic, challenge.basic) << c.headers;
        EXPECT_EQ(c.ntlm, challenge.ntlm) << c.headers;
        EXPECT_STREQ(c.token, challenge.ntlmToken.CStr()) << c.headers;
    }
}

TEST(HttpAuthChallenge, NtlmIsPreferredWhenItCanBeSpoken) {
    JUXAuthChallenge both;
    both.basic = both.ntlm = true;
    EXPECT_EQ(kJUXAuthNtlm, JUXChooseAuthScheme(both, true));
    EXPECT_EQ(kJUXAuthBasic, JUXChooseAuthScheme(both, false));
    JUXAuthChallenge ntlmOnly;
    ntlmOnly.ntlm = true;
    EXPECT_EQ(kJUXAuthNone, JUXChooseAuthScheme(ntlmOnly, false));
    EXPECT_EQ(kJUXAuthNone, JUXChooseAuthScheme(JUXAuthChallenge(), true));
}

class QueueClient : public IJUXHTTPQueryClient {
public:
    bool GetHTTPCredentials(CJUXPlainHTTPQuery*, int scheme, const char* host, uint16_t port, TJUXSecureStringW* user,
                            TJUXSecureStringW* password) override {
        ++calls;
        lastScheme = scheme;
        lastHost = host;
        lastPort = port;
        if (alwaysYes) return true;
        if (answers.empty()) return false;
        user->AssignUtf8Text(answers.front().first.c_str(), -1);
        password->AssignUtf8Text(answers.front().second.c_str(), -1);
        answers.pop_front();
        return true;
    }
    std::deque<std::pair<std::string, std::string>> answers;
    bool alwaysYes = false;
    int calls = 0;
    int lastScheme = 0;
    std::string lastHost;
    uint16_t lastPort = 0;
};

class QueueProxyClient : public IJUXINetProxyClient {
public:
    bool OnProxyCredentialsNeeded(CJUXINetProxy*, int, const char*, uint16_t, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        ++calls;
        if (answers.empty()) return false;
        *user = TJUXSecureStringA::Create(answers.front().first.c_str(), -1);
        *password = TJUXSecureStringA::Create(answers.front().second.c_str(), -1);
        answers.pop_front();
        return true;
    }
    std::deque<std::pair<std::string, std::string>> answers;
    int calls = 0;
};

const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
const std::string kProxyAuth =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: "
    "0\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpAuth, ServerChallengeIsAnsweredWithTheClientsCredentialsOnTheSameConnection) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(kUnauthorized).ExpectHead().Send(kOk).Close();
    QueueClient client;
    client.answers.emplace_back("user", "pass");
    CJUXPlainHTTPQuery query(&client);
    query.GetSettings().keepAlive = true;
    query.Headers().AppendText("X-Caller: 1\r\n", -1);
    EXPECT_EQ(200u, query.Get(server.Url("/secret").c_str()));
    EXPECT_STREQ("ok", query.TextBody().CStr());
    server.WaitDone();
    const std::string received = server.Received(0);
    const size_t second = received.find("GET /secret", 1);
    ASSERT_NE(std::string::npos, second) << received;
    EXPECT_EQ(std::string::npos, received.substr(0, second).find("Authorization")) << received;
    EXPECT_NE(std::string::npos, received.find("\r\nX-Caller: 1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n", second))
        << received;
    EXPECT_EQ(1, client.calls);
    EXPECT_EQ(kJUXAuthBasic, client.lastScheme);
    EXPECT_EQ("127.0.0.1", client.lastHost);
    EXPECT_EQ(server.port(), client.lastPort);
    EXPECT_STREQ("X-Caller: 1\r\n", query.Headers().CStr()) << "the caller's lines are restored";
}

TEST(HttpAuth, AClientThatKeepsSayingYesStopsAfterTheRoundLimit) {
    ScriptedServer server;
    auto& script = server.ExpectConnection();
    for (int i = 0; i <= kJUXAuthRounds; ++i) script.ExpectHead().Send(kUnauthorized);
    script.Close();
    QueueClient client;
    client.alwaysYes = true;
    CJUXPlainHTTPQuery query(&client);
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(401u, query.Get(server.Url("/").c_str()));
    server.WaitDone();
    EXPECT_EQ(kJUXAuthRounds, client.calls);
}

TEST(HttpAuth, RefusedOrUnspokenChallengesLeaveTheAnswerAsItStands) {
    const struct {
        std::string answer;
        bool withCredentials;
        int calls;
    } cases[] = {
        {kUnauthorized, false, 1},
        {"HTTP/1.1 401 U\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", true, 0},
        {"HTTP/1.1 401 U\r\nContent-Length: 0\r\n\r\n", true, 0},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(c.answer).Close();
        QueueClient client;
        if (c.withCredentials) client.answers.emplace_back("u", "p");
        CJUXPlainHTTPQuery query(&client);
        EXPECT_EQ(401u, query.Get(server.Url("/").c_str())) << c.answer;
        EXPECT_EQ(c.calls, client.calls) << c.answer;
        server.WaitDone();
    }
}

TEST(HttpAuth, ARejectedAttemptAsksTheClientAgain) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send(kUnauthorized)
        .ExpectHead()
        .Send(kUnauthorized)
        .ExpectHead()
        .Send(kOk)
        .Close();
    QueueClient client;
    client.answers.emplace_back("wrong", "x");
    client.answers.emplace_back("right", "y");
    CJUXPlainHTTPQuery query(&client);
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(200u, query.Get(server.Url("/").c_str()));
    EXPECT_EQ(2, client.calls);
    server.WaitDone();
    EXPECT_NE(std::string::npos, server.Received(0).find("Authorization: Basic cmlnaHQ6eQ==\r\n"));
}

TEST(HttpAuth, ProxyChallengeIsAnsweredAndTheLogShowsOnlyStars) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(kProxyAuth).ExpectHead().Send(kOk).Close();
    CaptureLog log(JUX_LOG_DEBUG);
    QueueProxyClient proxyClient;
    proxyClient.answers.emplace_back("someone", "planted-password");
    CJUXINetProxy proxy(&proxyClient);
    proxy.SetManualProxy(0, server.host().c_str(), server.port());
    CJUXPlainHTTPQuery query(nullptr, &proxy);
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(200u, query.Get("http://origin.example/"));
    server.WaitDone();
    EXPECT_EQ(1, proxyClient.calls);
    EXPECT_NE(std::string::npos,
              server.Received(0).find("Proxy-Authorization: Basic c29tZW9uZTpwbGFudGVkLXBhc3N3b3Jk\r\n"));
    bool starred = false;
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(std::string::npos, line.find("planted-password")) << line;
        EXPECT_EQ(std::string::npos, line.find("c29tZW9uZTpwbGFudGVkLXBhc3N3b3Jk")) << line;
        if (line.find("Proxy-Authorization: Basic *****") != std::string::npos) starred = true;
    }
    EXPECT_TRUE(starred);
}

TEST(HttpAuth, AProxyChallengeWithoutCredentialsEndsWith407AndEndless407sStop) {
    {
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(kProxyAuth).Close();
        QueueProxyClient proxyClient;
        CJUXINetProxy proxy(&proxyClient);
        proxy.SetManualProxy(0, server.host().c_str(), server.port());
        CJUXPlainHTTPQuery query(nullptr, &proxy);
        EXPECT_EQ(407u, query.Get("http://origin.example/"));
        EXPECT_EQ(1, proxyClient.calls);
        server.WaitDone();
    }
    {
        ScriptedServer server;
        auto& script = server.ExpectConnection();
        for (int i = 0; i <= kJUXAuthRounds; ++i) script.ExpectHead().Send(kProxyAuth);
        script.Close();
        QueueProxyClient proxyClient;
        for (int i = 0; i < 10; ++i) proxyClient.answers.emplace_back("u", "p");
        CJUXINetProxy proxy(&proxyClient);
        proxy.SetManualProxy(0, server.host().c_str(), server.port());
        CJUXPlainHTTPQuery query(nullptr, &proxy);
        query.GetSettings().keepAlive = true;
        EXPECT_EQ(407u, query.Get("http://origin.example/"));
        EXPECT_EQ(kJUXAuthRounds, proxyClient.calls) << "rejected credentials are asked for again";
        server.WaitDone();
    }
}

TEST(HttpAuth, A407WithoutAProxyObjectIsLeftAlone) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(kProxyAuth).Close();
    CJUXPlainHTTPQuery query;
    EXPECT_EQ(407u, query.Get(server.Url("/").c_str()));
    server.WaitDone();
}

}  // namespace
