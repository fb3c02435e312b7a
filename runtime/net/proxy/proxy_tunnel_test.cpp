/*
 * Runs whole CONNECT exchanges between the proxy code and a ScriptedServer that plays the proxy
 * over real sockets. Each test first scripts the connections in the order they must arrive, then
 * queues credentials in an Answers object and calls OpenTunnel. WaitDone comes before the received
 * bytes are inspected, so the script has finished by then. The checks compare the schemes asked
 * for, the request heads received and the log.
 */
#include "runtime/net/proxy/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/security/ntlm.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/text/encoding.h"
#include "tests/support/capture_log.h"
#include "tests/support/scripted_server.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::ScriptedServer;

// Plays the user at the credentials prompt: each request takes the next queued pair, and an empty
// queue refuses.
class Answers : public IJUXINetProxyClient {
public:
    bool OnProxyCredentialsNeeded(CJUXINetProxy*, int scheme, const char*, uint16_t, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        // Recorded before the queue is looked at, so a refused request counts too and the tests
        // see every prompt.
        schemes.push_back(scheme);
        if (answers.empty()) return false;
        *user = TJUXSecureStringA::Create(answers.front().first.c_str(), -1);
        *password = TJUXSecureStringA::Create(answers.front().second.c_str(), -1);
        answers.pop_front();
        return true;
    }
    std::deque<std::pair<std::string, std::string>> answers;
    std::vector<int> schemes;
};

// Every started group of 3 bytes gives 4 characters, and one more is reserved for a terminator: 52
// bytes make 18 groups, so 73 characters are allocated. The result is then cut to the length the
// encoder returns.
std::string Base64Of(const std::vector<BYTE>& bytes) {
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    text.resize(static_cast<size_t>(
        JUXBase64Encode(text.data(), static_cast<int>(text.size()), bytes.data(), static_cast<int>(bytes.size()))));
    return text;
}

// Builds the smallest server message these tests need: 32 bytes, then 8 zeros, then 12 more, 52 in
// all, which is exactly the capacity reserved below.
std::vector<BYTE> ChallengeMessage() {
    std::vector<BYTE> m = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,    2,    0,    0,    0,    0,    0,    0,    0,
                           48,  0,   0,   0,   0x05, 0x82, 0x89, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Reserved up front: GCC 12 otherwise reports the inserts' reallocation path, which moves the empty
    // tail after the insertion point, as reading past the initial 32 bytes (a false -Warray-bounds).
    m.reserve(52);
    m.insert(m.end(), 8, 0);
    m.insert(m.end(), {4, 0, 4, 0, 48, 0, 0, 0, 0, 0, 0, 0});
    return m;
}

// Ends with the blank line that closes the head, so text appended to it is the target's first
// data.
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Opens a tunnel to target.example:443 through the scripted proxy; the bytes the target sent first.
std::string OpenTunnel(CJUXINetProxy& proxy, const ScriptedServer& server, bool* opened) {
    proxy.SetManualProxy(1, server.host().c_str(), server.port());
    CJUXTCPSocket socket(&proxy);
    *opened = proxy.ConnectUrl(&socket, "https://target.example/", 443);
    // Exactly the length of "hello". If reading the proxy's head swallowed even one byte of it,
    // ReadAll could not fill the array and the result would be empty.
    char data[5] = {};
    if (!*opened || !socket.ReadAll(data, sizeof(data))) return "";
    return std::string(data, sizeof(data));
}

// Takes three connections: one without credentials, one with the rejected pair and one with the
// accepted pair. Each 407 closes its connection, so a retry on the old one would fail.
TEST(ProxyTunnel, RejectedBasicCredentialsAreAskedForAgain) {
    ScriptedServer server;
    const std::string challenge =
        "HTTP/1.1 407 P\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
    server.ExpectConnection().ExpectHead().Send(challenge).Close();
    server.ExpectConnection().ExpectHead().Send(challenge).Close();
    server.ExpectConnection().ExpectHead().Send(kEstablished + "hello").Close();
    Answers answers;
    answers.answers.emplace_back("a", "wrong");
    answers.answers.emplace_back("b", "right");
    CJUXINetProxy proxy(&answers);
    bool opened = false;
    EXPECT_EQ("hello", OpenTunnel(proxy, server, &opened));
    EXPECT_TRUE(opened);
    server.WaitDone();
    EXPECT_EQ((std::vector<int>{kJUXProxyAuthBasic, kJUXProxyAuthBasic}), answers.schemes);
    // Connections count from 0, so this is the third. The 7 bytes of "b:right" encode to 12
    // characters, padding included.
    EXPECT_NE(std::string::npos, server.Received(2).find("Proxy-Authorization: Basic YjpyaWdodA==\r\n"))
        << server.Received(2);
}

// Basic is listed before NTLM in the first answer, so choosing by position would pick the wrong
// scheme and fail the scheme check.
TEST(ProxyTunnel, NtlmIsPreferredAndItsLegsShareOneConnection) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send(
            "HTTP/1.1 407 P\r\nProxy-Authenticate: Basic realm=x\r\nProxy-Authenticate: NTLM\r\n"
            "Content-Length: 0\r\n\r\n")
        .Close();
    // Both heads are expected on this one connection. The 5 body bytes "abcde" must be dropped
    // between them, or they would be read as the start of the 200 answer.
    server.ExpectConnection()
        .ExpectHead()
        .Send("HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM " + Base64Of(ChallengeMessage()) +
              "\r\nContent-Length: 5\r\n\r\nabcde")
        .ExpectHead()
        .Send(kEstablished + "hello")
        .Close();
    Answers answers;
    answers.answers.emplace_back("Domain\\User", "Password");
    CJUXINetProxy proxy(&answers);
    CaptureLog log(JUX_LOG_DEBUG);
    bool opened = false;
    EXPECT_EQ("hello", OpenTunnel(proxy, server, &opened));
    EXPECT_TRUE(opened);
    server.WaitDone();
    // A single entry shows that both legs used one set of credentials, without a second prompt.
    EXPECT_EQ(std::vector<int>{kJUXProxyAuthNtlm}, answers.schemes);
    const std::string received = server.Received(1);
    EXPECT_NE(std::string::npos, received.find("CONNECT target.example:443 HTTP/1.1\r\n")) << received;
    // This prefix and the next differ only in their last character, so finding both proves that
    // each leg was sent on connection 1.
    EXPECT_NE(std::string::npos, received.find("Proxy-Authorization: NTLM TlRMTVNTUAAB")) << received;
    EXPECT_NE(std::string::npos, received.find("Proxy-Authorization: NTLM TlRMTVNTUAAD")) << received;
    for (const auto& line : log.Lines()) EXPECT_EQ(std::string::npos, line.find("Password")) << line;
}

// The message keeps its valid beginning and is only padded past the limit, so its size is what
// gets it refused. No third connection is scripted.
TEST(ProxyTunnel, AnNtlmTokenAboveTheMaximumEndsTheTunnel) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    std::vector<BYTE> big = ChallengeMessage();
    big.resize(kJUXNtlmMaxToken + 100, 0x41);
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send("HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
        .Close();
    server.ExpectConnection()
        .ExpectHead()
        .Send("HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM " + Base64Of(big) + "\r\nContent-Length: 0\r\n\r\n")
        .Close();
    Answers answers;
    answers.answers.emplace_back("u", "p");
    CJUXINetProxy proxy(&answers);
    CaptureLog log(JUX_LOG_DEBUG);
    // Starts as true so that the check below proves OpenTunnel stored a failure.
    bool opened = true;
    OpenTunnel(proxy, server, &opened);
    EXPECT_FALSE(opened);
    server.WaitDone();
    bool logged = false;
    // rfind from position 0 matches only at the start, so whatever follows the prefix in the
    // message is left open.
    for (const auto& m : log.Messages()) logged = logged || m.rfind("Failed to negotiate NTLM token", 0) == 0;
    EXPECT_TRUE(logged);
}

}  // namespace
