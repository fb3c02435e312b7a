// The HTTPS query against `openssl s_server -www`, with the test PKI's leaves: a verified GET, and the
// session of the first connection resumed by the second on TLS 1.2 and on TLS 1.3 (the tool's status page
// says "New" or "Reused", and so does our log).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/net/https_query.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/system/error.h"
#include "tests/e2e/tool_runner.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_scripted_server.h"

namespace {

using testing::HasSubstr;

// `openssl s_server -www` on a loopback port, serving a leaf of the test PKI until the object goes.
class WwwServer {
public:
    // Nothing is thrown or returned on failure: without a port, pipe or child, m_listening stays
    // false, so a test must assert listening() before it queries.
    WwwServer(const std::string& pki, const std::string& leaf, const std::string& version)
        : m_port(vesku::test::ProbeFreePort()) {
        std::vector<std::string> args = {"openssl",
                                         "s_server",
                                         "-www",
                                         "-cert",
                                         pki + "/" + leaf + ".pem",
                                         "-key",
                                         pki + "/" + leaf + ".key.pem",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(m_port),
                                         version};
        // argv holds pointers into the strings of args, so args must not change or go away before
        // the spawn; the null pointer ends the list.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int output[2];
        // Both pipe ends close on exec. The copies made by dup2 below do not, so the tool holds
        // the write end only as its descriptors 1 and 2.
        if (m_port <= 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        // posix_spawnp returns an error number, and m_pid is unspecified then; -1 keeps the wait
        // below and the destructor from using it.
        if (posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        // Our own write end is closed by now, so if the tool exits early, fgets meets the end of
        // the stream instead of blocking for good.
        m_output = ::fdopen(output[0], "r");
        // The tool says ACCEPT once it listens; reading its output is the wait.
        char line[512];
        // m_listening is tested before fgets: once ACCEPT was read, another read could block, as
        // the tool may print nothing until a client connects.
        while (m_pid > 0 && !m_listening && std::fgets(line, sizeof line, m_output) != nullptr) {
            m_listening = std::string(line).find("ACCEPT") != std::string::npos;
        }
    }
    ~WwwServer() {
        // The guard matters: kill with -1 would signal every process the user may signal. The
        // waitpid reaps the child, so none is left as a zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Closed only after the child is gone; a tool still writing to a pipe without a reader
        // would get SIGPIPE.
        if (m_output != nullptr) std::fclose(m_output);
    }
    // A copy would stop the same child and close the same stream twice.
    WwwServer(const WwwServer&) = delete;
    WwwServer& operator=(const WwwServer&) = delete;

    bool listening() const { return m_listening; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_port;
    pid_t m_pid = -1;
    FILE* m_output = nullptr;
    bool m_listening = false;
};

class HttpsInteropTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        m_store.SetSystemTrust(m_pki + "/ca.pem", "");
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(m_context.Create());
        ASSERT_TRUE(m_context.AttachCertStore(&m_store));
    }

    // The order of these members counts: m_env needs the path of m_dir, and destruction runs
    // backwards, so the context goes before the store attached to it and the environment guard
    // before the folder.
    const std::string m_pki = vesku::test::TestPkiDir();
    vesku::test::TempDir m_dir;
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    CJUXWindowsCertStore m_store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    CJUXSSLContext m_context;
};

TEST_F(HttpsInteropTest, SecondConnectionResumesOnEachProtocol) {
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        // Each version gets its own server and query, so a session made on TLS 1.2 cannot be
        // offered in the TLS 1.3 round.
        WwwServer server(m_pki, "localhost", version);
        ASSERT_TRUE(server.listening());
        vesku::test::CaptureLog log(JUX_LOG_DEBUG);
        // One query object makes both requests, since it is what carries the session from the
        // first connection to the second.
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
        ASSERT_EQ(200u, query.Get(server.Url().c_str())) << std::hex << query.QueryError();
        EXPECT_THAT(query.TextBody().CStr(), HasSubstr("New, "));
        ASSERT_EQ(200u, query.Get(server.Url().c_str()));
        EXPECT_THAT(query.TextBody().CStr(), HasSubstr("Reused, "));
        EXPECT_THAT(log.Messages(), testing::Contains(HasSubstr("session reused")));
    }
}

TEST_F(HttpsInteropTest, UntrustedAndMisnamedServersGiveStatusZero) {
    struct Case {
        const char* leaf;
        DWORD error;
    } cases[] = {{"selfsigned", JUX_E_CERT_NOT_TRUSTED}, {"wronghost", JUX_E_CERT_NOT_TRUSTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        WwwServer server(m_pki, c.leaf, "-tls1_3");
        ASSERT_TRUE(server.listening());
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
        EXPECT_EQ(0u, query.Get(server.Url().c_str()));
        // Status 0 alone does not tell why the request failed; the code shows that the certificate
        // was the reason.
        EXPECT_EQ(c.error, query.QueryError());
    }
}

}  // namespace
