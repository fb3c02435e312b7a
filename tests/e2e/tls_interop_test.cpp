// Our TLS client against `openssl s_server` and our TLS server against `openssl s_client`: the protocol
// floor and the suites each refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/openssl/digest.h"
#include "runtime/openssl/rsa.h"
#include "runtime/openssl/testdata/fd_stream.h"
#include "runtime/openssl/testdata/test_keys.h"
#include "runtime/openssl/tls_stream.h"
#include "runtime/system/error.h"
#include "tests/e2e/tool_runner.h"
#include "tests/support/temp_dir.h"

namespace {

// A free loopback port: bound, read back and released for the tool to take.
int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class TlsInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey4096Pem, &m_key));
        TJUXByteBuffer publicDer;
        ASSERT_TRUE(
            m_key.CreateSelfSignedCertificate(134117966450000000ull, nullptr, &m_certDer, 137273294450000000ull));
        ASSERT_GT(m_key.EncodePrivateKey(&m_keyDer), 0);
        vesku::test::WriteBytes(m_dir / "cert.der", m_certDer.GetData(), static_cast<size_t>(m_certDer.GetLength()));
        vesku::test::WriteText(m_dir / "key.pem", vesku::test::kTestKey4096Pem);
        ASSERT_EQ(vesku::test::RunTool(m_dir.path(), "openssl x509 -inform DER -in cert.der -out cert.pem"), 0);
        ASSERT_GT(m_key.EncodePublicKey(&publicDer), 0);
        JUXDigestHolder digest;
        DWORD length = sizeof m_pin;
        ASSERT_TRUE(JUXDigestInit(&digest, kJUXDigestSha256) &&
                    JUXDigestUpdate(&digest, static_cast<size_t>(publicDer.GetLength()), publicDer.GetData()) &&
                    JUXDigestFinal(m_pin, &length, &digest));
    }

    // Starts `openssl s_server` for one connection with `options`, connects a pinned client to it and
    // answers whether the handshake succeeded. The server's standard input stays open (it stops at its
    // end) until the connection is over.
    bool HandshakeWith(const std::vector<std::string>& options) {
        const int port = vesku::test::ProbeFreePort();
        std::vector<std::string> args = {
            "openssl",  "s_server", "-naccept", "1",       "-cert",
            "cert.pem", "-key",     "key.pem",  "-accept", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.path().c_str());
        pid_t pid = -1;
        const bool started = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        FILE* server = ::fdopen(output[0], "r");
        // The tool says ACCEPT once it listens; reading its output is the wait.
        char line[512];
        bool listening = false;
        while (started && !listening && std::fgets(line, sizeof line, server) != nullptr) {
            listening = std::string(line).find("ACCEPT") != std::string::npos;
        }
        bool ok = false;
        const int fd = listening ? ConnectLoopback(port) : -1;
        if (fd >= 0) {
            CJUXSSLContext context;
            ok = context.Create();
            CJUXSSLStream client(new vesku::test::FdStream(fd), true);
            ok = ok && client.ConnectPinned(m_pin, &context);
            if (!ok) m_lastError = client.GetLastError();
            client.Close();
        }
        ::close(input[1]);  // the end of its input ends the tool if the connection did not
        m_output.clear();
        while (std::fgets(line, sizeof line, server) != nullptr) m_output += line;
        std::fclose(server);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return ok;
    }

    // Starts `openssl s_client` with our key as its certificate and `options`, accepts its one connection
    // with a pinned server of ours and answers whether our handshake succeeded. The client's standard input
    // stays open (it stops at its end) until our side is done.
    bool AcceptFrom(const std::vector<std::string>& options) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            return false;
        }
        std::vector<std::string> args = {
            "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
            "-cert",   "cert.pem", "-key",     "key.pem"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return false;
        const int output = ::open((m_dir / "client.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, output, 2);
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.path().c_str());
        pid_t pid = -1;
        const bool started = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output);
        // A client that failed to start never connects; the wait is a guard against hanging, not a measure.
        pollfd ready{listener, POLLIN, 0};
        const int fd =
            started && ::poll(&ready, 1, 60000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listener);
        bool ok = false;
        if (fd >= 0) {
            CJUXSSLContext context;
            ok = context.Create() &&
                 context.UseCertificate(m_certDer.GetData(), static_cast<size_t>(m_certDer.GetLength()),
                                        m_keyDer.GetData(), static_cast<size_t>(m_keyDer.GetLength()));
            CJUXSSLStream server(new vesku::test::FdStream(fd), true);
            ok = ok && server.AcceptPinned(m_pin, &context);
            if (!ok) m_lastError = server.GetLastError();
            server.Close();
        }
        ::close(input[1]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        const std::vector<BYTE> log = vesku::test::ReadBytes(m_dir / "client.log");
        m_output.assign(log.begin(), log.end());
        return ok;
    }

    vesku::test::TempDir m_dir;
    CJUXRSA m_key;
    TJUXByteBuffer m_certDer;
    TJUXByteBuffer m_keyDer;
    BYTE m_pin[32] = {};
    DWORD m_lastError = 0;
    std::string m_output;  // what the last server printed after it listened
};

TEST_F(TlsInteropTest, OldProtocolsAndWeakSuitesAreRefused) {
    // Each is refused by the library during the handshake (an alert), not by a broken transport.
    EXPECT_FALSE(HandshakeWith({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}));
    EXPECT_EQ(m_lastError, JUX_E_SSL_LIBRARY) << m_output;
    EXPECT_FALSE(HandshakeWith({"-tls1_2", "-cipher", "AES128-GCM-SHA256"})) << "RSA key exchange only";
    EXPECT_EQ(m_lastError, JUX_E_SSL_LIBRARY) << m_output;
    EXPECT_FALSE(HandshakeWith({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"})) << "CBC only";
    EXPECT_EQ(m_lastError, JUX_E_SSL_LIBRARY) << m_output;
}

TEST_F(TlsInteropTest, ForwardSecretAeadOnTls12AndTls13Connect) {
    EXPECT_TRUE(HandshakeWith({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"})) << std::hex << m_lastError << "\n"
                                                                                      << m_output;
    EXPECT_TRUE(HandshakeWith({"-tls1_3"})) << std::hex << m_lastError << "\n" << m_output;
}

}  // namespace

namespace {

TEST_F(TlsInteropTest, OurServerRefusesOldClientsAndAcceptsCurrentOnes) {
    // The old client has to lower its own security level to offer TLS 1.1 at all; our server still refuses.
    EXPECT_FALSE(AcceptFrom({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}));
    EXPECT_EQ(m_lastError, JUX_E_SSL_LIBRARY) << m_output;
    EXPECT_THAT(m_output, testing::HasSubstr("protocol version")) << "the refusal is the version alert";
    EXPECT_TRUE(AcceptFrom({"-tls1_2"})) << std::hex << m_lastError << "\n" << m_output;
    EXPECT_TRUE(AcceptFrom({"-tls1_3"})) << std::hex << m_lastError << "\n" << m_output;
}

}  // namespace
