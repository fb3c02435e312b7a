// The default form query over real TLS: the caller's requests through the process-wide factory to a
// scripted TLS server, trusted through the current user's "root" folder.
#include "webservice/https_form_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/containers/locked_heap.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_scripted_server.h"
#include "webservice/http_caller.h"
#include "webservice/test_doubles.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using vesku::test::FakeServiceHost;
using vesku::test::TlsScriptedServer;

// Goes between the caller's base URL and the method name: with the base "/base", the request line
// holds "/base", this path and "GetNetworkInfoV3".
constexpr char kPath[] = "/api/ws/hostservice.svc/HostServiceV3/";

// Content-Length is taken from the body, "{}\n" giving 3, so the client can find the end of an
// answer on a connection that stays open.
std::string Answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpsFormQueryTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test starts a server
        // without its certificates.
        ASSERT_FALSE(m_pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        ASSERT_EQ(FSGetHttpFormQueryFactory(), FSSetHttpFormQueryFactory(nullptr)) << "a test factory was left";
    }

    // Puts the test CA where the current user's trusted roots are kept.
    void TrustTestCa() {
        // m_env has already pointed XDG_CONFIG_HOME at the temporary folder, so the certificate
        // lands there and not in the real user's configuration.
        const std::filesystem::path root = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
        std::filesystem::create_directories(root);
        // copy_file throws when the target exists, so a test can call this only once.
        std::filesystem::copy_file(m_pki + "/ca.der", root / "test-ca.der");
    }

    // Sends an empty input record, whose body is the 3 bytes the server scripts wait for after
    // each head.
    bool Call(CFSHTTPCaller& caller, DWORD* status, TJUXStringA* data = nullptr, DWORD timeoutMs = 0) {
        JsonEmpty input;
        JsonEmpty output;
        return caller.Call({}, output, input, caller.BaseUrl().CStr(), kPath, "GetNetworkInfoV3", status, timeoutMs,
                           data);
    }

    const std::string m_pki = vesku::test::TestPkiDir();
    vesku::test::TempDir m_dir;
    // Declared after m_dir, whose path it takes. Destruction runs the other way round, so the
    // guard goes before the folder it names.
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    FakeServiceHost m_host;
};

// The script allows a single connection carrying two requests, so the second call passes only if
// it reuses the first one's connection. The second answer is an HTTP 400 with a JSON body: Call
// still returns true, because the body was delivered and its StatusCode 1001 could be read.
TEST_F(HttpsFormQueryTest, CallsGoOverOneVerifiedKeptConnectionAndEveryAnswerBodyArrives) {
    TrustTestCa();
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready()) << server.error();
    server.ExpectConnection()
        .ExpectHead()
        .ExpectBytes(3)
        .Send(Answer("200 OK", "{}\n"))
        .ExpectHead()
        .ExpectBytes(3)
        .Send(Answer("400 Bad Request", R"({"StatusCode":1001,"Data":["Host authentication failed"]})"))
        .ExpectReset();
    {
        // The inner scope destroys the caller, and with it the pooled connection, before WaitDone;
        // otherwise the script's last step would still be waiting for the connection to end.
        CFSHTTPCaller caller(&m_host);
        ASSERT_TRUE(caller.InitSSLContext(server.Url("/base").c_str()));
        caller.StartStorageInterface();
        // Starts at a value no answer gives, so the 0 below proves that the call wrote it.
        DWORD status = 99;
        EXPECT_TRUE(Call(caller, &status));
        EXPECT_EQ(0u, status);
        TJUXStringA data;
        EXPECT_TRUE(Call(caller, &status, &data));
        EXPECT_EQ(1001u, status);
        EXPECT_STREQ("Host authentication failed", data.CStr());
        EXPECT_EQ(1u, caller.PoolSize());
        EXPECT_EQ(1, m_host.ErrorCount(kFSErrorHttpRequestFailed)) << "the 400 counts as a failed request";
    }
    server.WaitDone();
    const std::string sent = server.Received(0);
    EXPECT_THAT(sent, StartsWith("POST /base/api/ws/hostservice.svc/HostServiceV3/GetNetworkInfoV3 HTTP/1.1\r\n"));
    EXPECT_THAT(sent, HasSubstr("\r\nX-Sync-ClientId: -5\r\nX-Sync-AuthCode: auth-c0de\r\nX-Sync-Version: "));
    EXPECT_THAT(sent, HasSubstr("\r\nConnection: keep-alive\r\n"));
    // One handshake for two requests confirms the reuse from the server's side.
    ASSERT_EQ(1u, server.Handshakes().size());
}

// The default factory, keeping the runtime query of every form query it makes.
class KeepingFactory : public IFSHttpFormQueryFactory {
public:
    // Installs itself and remembers the factory it replaced, which the destructor puts back. An
    // instance must therefore exist before the caller makes its first query and outlive that
    // caller.
    KeepingFactory() { m_previous = FSSetHttpFormQueryFactory(this); }
    ~KeepingFactory() override { FSSetHttpFormQueryFactory(m_previous); }
    CFSHttpFormQuery* CreateQuery(StorageQueryClient* client, const char* serverName,
                                  IFSTlsClientContext* tls) override {
        CFSHttpFormQuery* query = m_real.CreateQuery(client, serverName, tls);
        if (auto* https = dynamic_cast<FSHttpsFormQuery*>(query)) made.push_back(&https->Query());
        return query;
    }
    IFSTlsClientContext* CreateTlsContext() override { return m_real.CreateTlsContext(); }

    // Borrowed pointers: each is valid only while the form query that owns the runtime query is
    // alive, here as long as the caller keeps it in its pool.
    std::vector<CJUXHTTPQuery*> made;

private:
    FSHttpsFormQueryFactory m_real;
    IFSHttpFormQueryFactory* m_previous;
};

// Blocks of the locked heap that held a secret header line when they were released, and whether each
// was wiped before it went back.
struct SecretBlocks {
    // Static, because the heap's hooks are plain function pointers and have no object to carry the
    // counts.
    static inline std::atomic<int> withLine{0};
    static inline std::atomic<int> dirty{0};
    // While this is null the size hook searches nothing and counts nothing.
    static inline const char* line = nullptr;
};

// Stands in for HeapSize. It can find the line only if the heap asks for a block's size before
// wiping it; the test's check for at least one hit shows that this happens.
SIZE_T SizeSeeingSecretLines(HANDLE heap, DWORD flags, LPCVOID block) {
    const SIZE_T size = HeapSize(heap, flags, block);
    // Built with the explicit size, since a block may hold zero bytes and need not end with one.
    const std::string_view bytes(static_cast<const char*>(block), size);
    if (SecretBlocks::line != nullptr && bytes.find(SecretBlocks::line) != std::string_view::npos) {
        ++SecretBlocks::withLine;
    }
    return size;
}

// Stands in for HeapFree and looks at the block just before it goes back. It covers the whole
// block, so remains beyond the end of a string are caught too, and counts a block once however
// many bytes are left.
BOOL FreeCheckingWipe(HANDLE heap, DWORD flags, LPVOID block) {
    // Calls HeapSize directly, not the hook above, so this look does not add to withLine.
    const SIZE_T size = HeapSize(heap, 0, block);
    const BYTE* bytes = static_cast<const BYTE*>(block);
    for (SIZE_T i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            ++SecretBlocks::dirty;
            break;
        }
    }
    return HeapFree(heap, flags, block);
}

// An input record that needs the account password.
class PasswordInput : public JsonEmpty {
public:
    explicit PasswordInput(IFSAccountPasswordProvider* provider) : m_provider(provider) {}
    IFSAccountPasswordProvider* GetAccountPasswordProvider() const override { return m_provider; }

private:
    IFSAccountPasswordProvider* m_provider;
};

TEST_F(HttpsFormQueryTest, SecretHeaderLinesLiveOnlyInWipedMemoryAndGoWhenTheRequestEnds) {
    // Static, so the table is still there for as long as the heap holds its address.
    static const JUXLockedHeapBackend backend = {&HeapCreate,       &HeapAlloc,   &SizeSeeingSecretLines,
                                                 &FreeCheckingWipe, &VirtualLock, &HeapReAlloc};
    const JUXLockedHeapBackend* previous = CJUXLockedHeap::SetBackendForTesting(&backend);
    SecretBlocks::line = "X-Sync-AccPwd: pa55-w0rd\r\n";
    m_host.authCode = "s3cret-auth";
    TrustTestCa();
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready()) << server.error();
    server.ExpectConnection().ExpectHead().ExpectBytes(3).Send(Answer("200 OK", "{}\n")).ExpectReset();
    vesku::test::ScriptedPasswordProvider provider({"pa55-w0rd"});
    // Captured at debug level so that the request head is among the lines checked at the end.
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    // Declared outside the caller's scope, so it is in place before the first query and is removed
    // after the caller has gone.
    KeepingFactory factory;
    {
        CFSHTTPCaller caller(&m_host);
        ASSERT_TRUE(caller.InitSSLContext(server.Url().c_str()));
        caller.StartStorageInterface();
        PasswordInput input(&provider);
        JsonEmpty output;
        DWORD status = 99;
        EXPECT_TRUE(
            caller.Call({}, output, input, caller.BaseUrl().CStr(), kPath, "NetworkJoinV3", &status, 0, nullptr));
        ASSERT_EQ(1u, factory.made.size());
        // The pooled query keeps nothing of them once the request is over.
        const std::string plain = factory.made[0]->Headers().CStr();
        EXPECT_THAT(plain, Not(HasSubstr("s3cret-auth")));
        EXPECT_THAT(plain, Not(HasSubstr("pa55-w0rd")));
        EXPECT_EQ(0u, factory.made[0]->SecretHeaderCountForTesting());
        // Checked while the caller is still alive, so the block was released by the end of the
        // request and not by the caller's destructor.
        EXPECT_GE(SecretBlocks::withLine.load(), 1) << "the password line was not released from the locked heap";
    }
    server.WaitDone();
    // Restored only after the caller has gone, so the blocks it releases on destruction still pass
    // through the checking hooks and count towards `dirty`.
    CJUXLockedHeap::SetBackendForTesting(previous);
    EXPECT_EQ(0, SecretBlocks::dirty.load());
    // The wire carries the values in their places; the log never does.
    const std::string sent = server.Received(0);
    EXPECT_THAT(sent, HasSubstr("\r\nX-Sync-ClientId: -5\r\nX-Sync-AuthCode: s3cret-auth\r\nX-Sync-Version: "));
    // The substring spans the neighbouring lines, so it also fixes the order: the password follows
    // X-Sync-ShardDBIds and comes directly before Host.
    EXPECT_THAT(sent, HasSubstr("\r\nX-Sync-ShardDBIds: \r\nX-Sync-AccPwd: pa55-w0rd\r\nHost: "));
    std::string logged;
    for (const std::string& line : log.Lines()) logged += line + "\n";
    // The masked forms prove that the head was logged at all; the two negative checks below would
    // also hold for an empty log.
    EXPECT_THAT(logged, HasSubstr("X-Sync-AuthCode: {...}"));
    EXPECT_THAT(logged, HasSubstr("X-Sync-AccPwd: {...}"));
    EXPECT_THAT(logged, Not(HasSubstr("s3cret-auth")));
    EXPECT_THAT(logged, Not(HasSubstr("pa55-w0rd")));
}

// TrustTestCa is left out on purpose of the case: the temporary "root" folder lacks the CA that
// signed the server's certificate, so the client gives up during the handshake and the script sees
// no request head.
TEST_F(HttpsFormQueryTest, AServerOutsideTheTrustedRootsGetsNoRequest) {
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready()) << server.error();
    server.ExpectHandshakeOnly();
    {
        CFSHTTPCaller caller(&m_host);
        ASSERT_TRUE(caller.InitSSLContext(server.Url().c_str()));
        caller.StartStorageInterface();
        DWORD status = 99;
        EXPECT_FALSE(Call(caller, &status));
        EXPECT_EQ(0u, status);
        EXPECT_EQ(1, m_host.ErrorCount(kFSErrorHttpRequestFailed));
    }
    server.WaitDone();
}

TEST_F(HttpsFormQueryTest, AnAddressInTheClearIsRefusedBeforeAnyConnection) {
    TrustTestCa();
    TlsScriptedServer server(m_pki);  // any connection to it would fail its check
    ASSERT_TRUE(server.ready()) << server.error();
    // Declared before the query, which keeps a pointer to it. It gets no trust store, as the
    // refusal comes before any handshake.
    CJUXSSLContext context;
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    ASSERT_TRUE(context.Create());
    FSHttpsFormQuery query(StorageQueryClient::Instance(), nullptr, &context);
    ASSERT_TRUE(query.Reset());
    EXPECT_EQ(0u, query.Execute(server.PlainUrl("/x").c_str(), nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(JUX_E_INVALID_PARAMETER, query.GetLastErrorCode());
    EXPECT_EQ(0u, query.GetStatus());
}

// The first call opens the connection under the default time-out. The second passes 300 ms, which
// takes effect only if it is set on the socket that is already open.
TEST_F(HttpsFormQueryTest, APerCallTimeOutHoldsOnTheKeptConnection) {
    TrustTestCa();
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready()) << server.error();
    server.ExpectConnection()
        .ExpectHead()
        .ExpectBytes(3)
        .Send(Answer("200 OK", "{}\n"))
        .ExpectHead()
        .ExpectBytes(3)
        .Hold("answer");
    {
        CFSHTTPCaller caller(&m_host);
        ASSERT_TRUE(caller.InitSSLContext(server.Url().c_str()));
        caller.StartStorageInterface();
        DWORD status = 99;
        // Fatal on failure, because without this answer there is no kept connection to test.
        ASSERT_TRUE(Call(caller, &status));
        // The held answer never comes; only the short time-out given to this call can end the wait.
        EXPECT_FALSE(Call(caller, &status, nullptr, 300));
        EXPECT_EQ(0u, status);
        EXPECT_EQ(1, m_host.ErrorCount(kFSErrorHttpRequestFailed));
    }
    // The server is still held at the answer; it has to be let go before WaitDone can return.
    server.Release("answer");
    server.WaitDone();
}

TEST_F(HttpsFormQueryTest, ResetPreparesTheQueryForTheService) {
    // A null client and a null context are enough, since no request is run.
    FSHttpsFormQuery query(nullptr, "localhost", nullptr);
    // Wipes what the constructor set, so the flags checked below can come only from Reset.
    query.Query().GetSettings() = CJUXPlainHTTPQuery::Settings();
    ASSERT_TRUE(query.Reset());
    const CJUXPlainHTTPQuery::Settings& settings = query.Query().GetSettings();
    EXPECT_TRUE(settings.deliverAllBodies);
    EXPECT_TRUE(settings.keepAlive);
    EXPECT_TRUE(settings.earlyResponse);
    EXPECT_FALSE(query.AppendHeaders("x", -1));
}

TEST_F(HttpsFormQueryTest, TheFactoryOnlyServesItsOwnContexts) {
    FSHttpsFormQueryFactory factory;
    // Implements the same interface but is another class, so the factory's cast yields null.
    vesku::test::NullTlsContext foreign;
    EXPECT_EQ(nullptr, factory.CreateQuery(StorageQueryClient::Instance(), nullptr, &foreign));
    // Declared before the query, so it is destroyed after the query that uses its context.
    std::unique_ptr<IFSTlsClientContext> tls(factory.CreateTlsContext());
    ASSERT_NE(nullptr, tls);
    EXPECT_TRUE(tls->AttachTrustStore(&m_host));
    std::unique_ptr<CFSHttpFormQuery> query(factory.CreateQuery(StorageQueryClient::Instance(), nullptr, tls.get()));
    EXPECT_NE(nullptr, query);
}

using HttpsFormQueryConcurrentTest = HttpsFormQueryTest;

TEST_F(HttpsFormQueryConcurrentTest, AbortFromAnotherThreadEndsTheRequest) {
    TrustTestCa();
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready()) << server.error();
    server.ExpectConnection().ExpectHead().Hold("late");
    FSHttpsFormQueryFactory factory;
    std::unique_ptr<IFSTlsClientContext> tls(factory.CreateTlsContext());
    ASSERT_TRUE(tls != nullptr && tls->AttachTrustStore(&m_host));
    std::unique_ptr<CFSHttpFormQuery> query(factory.CreateQuery(StorageQueryClient::Instance(), nullptr, tls.get()));
    ASSERT_TRUE(query->Reset());
    // A plain variable is enough: the runner writes it and this thread reads it only after join.
    // The starting 1 shows that the 0 came from Execute.
    DWORD status = 1;
    std::thread runner([&] { status = query->Execute(server.Url().c_str(), nullptr, nullptr, 0, nullptr); });
    // Once the head went through, the query waits for an answer that the server holds back.
    while (server.Received(0).find("\r\n\r\n") == std::string::npos) std::this_thread::yield();
    // The wait above matters: an abort sent earlier could arrive before there is a request to end.
    query->AbortConnection();
    runner.join();
    EXPECT_EQ(0u, status);
    EXPECT_NE(0u, query->GetLastErrorCode());
    server.Release("late");
    server.WaitDone();
}

}  // namespace
