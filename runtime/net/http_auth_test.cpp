#include "runtime/net/http_auth.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "platform/security/ntlm.h"
#include "runtime/net/http_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/system/error.h"
#include "runtime/text/encoding.h"
#include "tests/support/capture_log.h"
#include "tests/support/random_double.h"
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

TEST(HttpAuth, ServerCredentialsAreKeptForTheSameServerOnly) {
    ScriptedServer server;
    for (int i = 0; i < 2; ++i)
        server.ExpectConnection().ExpectHead().Send(kUnauthorized).ExpectHead().Send(kOk).Close();
    ScriptedServer other;
    other.ExpectConnection().ExpectHead().Send(kUnauthorized).ExpectHead().Send(kOk).Close();
    QueueClient client;
    client.answers.emplace_back("user", "pass");
    client.answers.emplace_back("other", "word");
    CJUXPlainHTTPQuery query(&client);
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(200u, query.Get(server.Url("/a").c_str()));
    EXPECT_EQ(200u, query.Get(server.Url("/b").c_str()));
    EXPECT_EQ(1, client.calls) << "the second challenge reuses the kept credentials";
    EXPECT_EQ(200u, query.Get(other.Url("/c").c_str()));
    EXPECT_EQ(2, client.calls) << "another server's challenge asks again";
    server.WaitDone();
    other.WaitDone();
    EXPECT_NE(std::string::npos, server.Received(1).find("Authorization: Basic dXNlcjpwYXNz\r\n"));
    EXPECT_EQ(std::string::npos, other.Received(0).find("dXNlcjpwYXNz")) << other.Received(0);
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
        {"HTTP/1.1 401 U\r\nWWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n", true, 0},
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

TEST(HttpAuthNtlm, UserTextsNameTheirDomain) {
    const struct {
        std::u16string text, user, domain;
    } cases[] = {
        {u"Domain\\User", u"User", u"Domain"},
        {u"User@Domain", u"User", u"Domain"},
        {u"User", u"User", u""},
        {u"a\\b@c", u"b@c", u"a"},
    };
    for (const auto& c : cases) {
        std::u16string user, domain;
        JUXNtlmSplitUser(c.text, &user, &domain);
        EXPECT_EQ(c.user, user);
        EXPECT_EQ(c.domain, domain);
    }
}

std::string Base64Of(const std::vector<BYTE>& bytes) {
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    text.resize(static_cast<size_t>(
        JUXBase64Encode(text.data(), static_cast<int>(text.size()), bytes.data(), static_cast<int>(bytes.size()))));
    return text;
}

std::vector<BYTE> ChallengeMessage(const std::vector<BYTE>& targetInfo) {
    std::vector<BYTE> m = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,    2,    0,    0,    0,    0,    0,    0,    0,
                           48,  0,   0,   0,   0x05, 0x82, 0x89, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    m.insert(m.end(), 8, 0);
    m.push_back(static_cast<BYTE>(targetInfo.size()));
    m.push_back(0);
    m.push_back(static_cast<BYTE>(targetInfo.size()));
    m.push_back(0);
    m.insert(m.end(), {48, 0, 0, 0});
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

uint32_t Le32(const std::vector<BYTE>& m, size_t at) {
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}

std::vector<BYTE> Field(const std::vector<BYTE>& m, size_t at) {
    const size_t length = m[at] | (m[at + 1] << 8);
    const size_t offset = Le32(m, at + 4);
    return std::vector<BYTE>(m.begin() + static_cast<ptrdiff_t>(offset),
                             m.begin() + static_cast<ptrdiff_t>(offset + length));
}

TEST(HttpAuthNtlm, NtlmIsChosenOverBasicAndItsResponseChecksOut) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    const std::vector<BYTE> targetInfo = {2, 0, 4, 0, 'D', 0, 'O', 0, 0, 0, 0, 0};
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send(
            "HTTP/1.1 407 P\r\nProxy-Authenticate: Basic realm=x\r\nProxy-Authenticate: NTLM\r\n"
            "Content-Length: 0\r\n\r\n")
        .ExpectHead()
        .Send("HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM " + Base64Of(ChallengeMessage(targetInfo)) +
              "\r\nContent-Length: 0\r\n\r\n")
        .ExpectHead()
        .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        .Close();
    vesku::test::RandomDouble random;
    random.SetBytes(std::vector<uint8_t>(8, 0xaa));
    QueueProxyClient proxyClient;
    proxyClient.answers.emplace_back("Domain\\User", "Password");
    CJUXINetProxy proxy(&proxyClient);
    proxy.SetManualProxy(0, server.host().c_str(), server.port());
    CJUXPlainHTTPQuery query(nullptr, &proxy);
    query.GetSettings().keepAlive = true;  // the legs need one connection
    CaptureLog log(JUX_LOG_DEBUG);
    EXPECT_EQ(200u, query.Get("http://origin.example/"));
    server.WaitDone();
    const std::string received = server.Received(0);
    EXPECT_NE(std::string::npos, received.find("Proxy-Authorization: NTLM TlRMTVNTUAAB")) << received;
    const std::string marker = "Proxy-Authorization: NTLM TlRMTVNTUAAD";
    const size_t at = received.find(marker);
    ASSERT_NE(std::string::npos, at) << received;
    const size_t start = at + std::string("Proxy-Authorization: NTLM ").size();
    const std::string text = received.substr(start, received.find("\r\n", start) - start);
    std::vector<BYTE> message(text.size());
    message.resize(static_cast<size_t>(JUXBase64Decode(text.c_str(), static_cast<int>(text.size()), message.data(),
                                                       static_cast<int>(message.size()))));
    ASSERT_GE(message.size(), 64u);
    EXPECT_EQ(3u, Le32(message, 8));
    const std::vector<BYTE> domain = Field(message, 28), user = Field(message, 36), nt = Field(message, 20);
    EXPECT_EQ((std::vector<BYTE>{'D', 0, 'o', 0, 'm', 0, 'a', 0, 'i', 0, 'n', 0}), domain);
    EXPECT_EQ((std::vector<BYTE>{'U', 0, 's', 0, 'e', 0, 'r', 0}), user);
    // The response is proof plus the blob; recomputed with the blob's time stamp it must agree, and
    // the client challenge is the random source's.
    ASSERT_EQ(16u + 28u + targetInfo.size() + 4u, nt.size());
    EXPECT_EQ(std::vector<BYTE>(8, 0xaa), std::vector<BYTE>(nt.begin() + 32, nt.begin() + 40));
    uint64_t time = 0;
    for (int i = 7; i >= 0; --i) time = (time << 8) | nt[24 + static_cast<size_t>(i)];
    BYTE key[16];
    ASSERT_TRUE(JUXNtlmOwfV2(u"User", u"Domain", u"Password", key));
    const BYTE serverChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const BYTE clientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    std::vector<BYTE> expectedNt, expectedLm;
    ASSERT_TRUE(JUXNtlmV2Responses(key, serverChallenge, clientChallenge, time, targetInfo, &expectedNt, &expectedLm));
    EXPECT_EQ(expectedNt, nt);
    EXPECT_EQ(expectedLm, Field(message, 12));
    bool ok = false;
    for (const auto& m : log.Messages()) ok = ok || m == "NTLM authentication OK.";
    EXPECT_TRUE(ok);
    for (const auto& line : log.Lines()) EXPECT_EQ(std::string::npos, line.find("TlRMTVNTUAAD")) << line;
}

TEST(HttpAuthNtlm, ATokenAboveTheMaximumEndsTheExchange) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    std::vector<BYTE> big = ChallengeMessage({});
    big.resize(kJUXNtlmMaxToken + 600, 0x41);
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send("HTTP/1.1 401 U\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
        .ExpectHead()
        .Send("HTTP/1.1 401 U\r\nWWW-Authenticate: NTLM " + Base64Of(big) + "\r\nContent-Length: 0\r\n\r\n")
        .Close();
    QueueClient client;
    client.answers.emplace_back("u", "p");
    CJUXPlainHTTPQuery query(&client);
    query.GetSettings().keepAlive = true;
    CaptureLog log(JUX_LOG_DEBUG);
    EXPECT_EQ(0u, query.Get(server.Url("/").c_str()));
    EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
    EXPECT_EQ(kJUXAuthNtlm, client.lastScheme);
    bool logged = false;
    for (const auto& m : log.Messages()) logged = logged || m.find("Failed to negotiate NTLM token") == 0;
    EXPECT_TRUE(logged);
    server.Finish();
}

TEST(HttpAuthNtlm, WithoutAUserNtlmCredentialsCannotBePrepared) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send("HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
        .Close();
    QueueProxyClient proxyClient;
    proxyClient.answers.emplace_back("", "secret-without-user");
    CJUXINetProxy proxy(&proxyClient);
    proxy.SetManualProxy(0, server.host().c_str(), server.port());
    CJUXPlainHTTPQuery query(nullptr, &proxy);
    query.GetSettings().keepAlive = true;
    CaptureLog log(JUX_LOG_DEBUG);
    EXPECT_EQ(0u, query.Get("http://origin.example/"));
    EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
    EXPECT_EQ(1, proxyClient.calls);
    bool logged = false;
    for (const auto& m : log.Messages())
        logged = logged || m.find("Failed to prepare NTLM credentials: errorcode=0x8009030e") == 0;
    EXPECT_TRUE(logged);
    for (const auto& line : log.Lines()) EXPECT_EQ(std::string::npos, line.find("secret-without-user")) << line;
    server.Finish();
}

}  // namespace
