/*
 * Runs CJUXHTTPQuery against a scripted TLS server and compares what both ends saw: status, body,
 * error and saved session at the query, received text and resumption at the server. The fixture
 * gives the client a context whose trust comes from the test CA; IssuerOnlyStore replaces that
 * store where the name check has to happen in the stream instead. A test first scripts the
 * connections it expects, then runs its requests, mostly in an inner scope so that the query's
 * destructor ends what is still open. Server records are read after WaitDone, when the script has
 * run to its end.
 */
#include "runtime/net/https_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/openssl/cert_store.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_scripted_server.h"

namespace {

using testing::HasSubstr;
using vesku::test::CaptureLog;
using vesku::test::TlsScriptedServer;
using Mode = TlsScriptedServer::Mode;

// Content-Length is the body's size in bytes ("over tls" gives 8), so the client can find the end
// of the answer without the connection closing. The tests that keep a connection depend on this.
std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Counts messages, not occurrences: a message that holds the part twice adds one. The list is held
// in a local so that begin and end belong to the same container.
int CountMessages(const CaptureLog& log, const std::string& part) {
    const auto messages = log.Messages();
    return static_cast<int>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(part) != m.npos; }));
}

// A context that trusts only the test CA, through a store whose system bundle is the CA's file.
class HttpsQueryTest : public testing::Test {
protected:
    // The trust file is set before the store is attached, and the library is initialised before
    // the context is created. A failed ASSERT here keeps the test body from running, so tests can
    // take a working context for granted.
    void SetUp() override {
        ASSERT_FALSE(m_pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        m_store.SetSystemTrust(m_pki + "/ca.pem", "");
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(m_context.Create());
        ASSERT_TRUE(m_context.AttachCertStore(&m_store));
    }

    // The resumption test passes TLS1_2_VERSION or TLS1_3_VERSION as maxVersion; the refusal cases
    // leave it at 0.
    TlsScriptedServer::Options Leaf(const std::string& leaf, int maxVersion = 0) {
        TlsScriptedServer::Options options;
        options.leaf = leaf;
        options.maxVersion = maxVersion;
        return options;
    }

    const std::string m_pki = vesku::test::TestPkiDir();
    // Declaration order matters from here on. The directory must exist before m_env reads its
    // path, and the environment must be changed before m_store is constructed. The context comes
    // last, so it is destroyed first, while the store attached to it still exists.
    vesku::test::TempDir m_dir;
    // Code that looks up the configuration directory during a test finds the temporary one instead
    // of the user's own.
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    CJUXWindowsCertStore m_store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    CJUXSSLContext m_context;
};

TEST_F(HttpsQueryTest, GetsOverTlsVerifiedByTheGivenServerName) {
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready()) << server.error();
    server.ExpectConnection().ExpectHead().Send(Ok("over tls")).ExpectEnd();
    {
        // The server is reached by its address while its certificate names localhost, so the name
        // given here is what lets the verification succeed.
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
        EXPECT_EQ(200u, query.Get(server.Url("/a?b=1").c_str()));
        EXPECT_STREQ("over tls", query.TextBody().CStr());
        EXPECT_EQ(std::u16string(u"HTTPS"), query.TypeName());
        // With keepAlive left at its default the query holds no connection once the answer has
        // been read.
        EXPECT_EQ(nullptr, query.GetConnection());
    }
    server.WaitDone();
    EXPECT_THAT(server.Received(0), testing::StartsWith("GET /a?b=1 HTTP/1.1\r\n"));
    ASSERT_EQ(1u, server.Handshakes().size());
    EXPECT_TRUE(server.Handshakes()[0].completed);
}

TEST_F(HttpsQueryTest, SecondConnectionResumesTheSessionOnEachProtocol) {
    // The two protocols save the session at different moments. With TLS 1.2 Connect can keep it
    // right after the handshake; with TLS 1.3 it becomes resumable when a ticket arrives, so it is
    // kept by a later offer from Read or from the stream's destructor.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TlsScriptedServer server(m_pki, Leaf("localhost", version));
        ASSERT_TRUE(server.ready()) << server.error();
        server.ExpectConnection().ExpectHead().Send(Ok("one")).ExpectEnd();
        server.ExpectConnection().ExpectHead().Send(Ok("two")).ExpectEnd();
        // Debug messages are captured too, because the last check of the loop counts log messages
        // about session reuse.
        CaptureLog log(JUX_LOG_DEBUG);
        {
            CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
            EXPECT_EQ(200u, query.Get(server.Url("/1").c_str()));
            // For TLS 1.3 this shows that the offer after the handshake worked, as Connect's own
            // call to KeepResumable came before the ticket was read.
            EXPECT_TRUE(query.HasSavedSession());
            EXPECT_EQ(200u, query.Get(server.Url("/2").c_str()));
            EXPECT_STREQ("two", query.TextBody().CStr());
        }
        server.WaitDone();
        const auto handshakes = server.Handshakes();
        ASSERT_EQ(2u, handshakes.size());
        EXPECT_FALSE(handshakes[0].resumed);
        EXPECT_TRUE(handshakes[1].resumed);
        EXPECT_EQ(version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3", handshakes[1].version);
        // Two handshakes, one message: the first is a full handshake and the second reuses the
        // saved session.
        EXPECT_EQ(1, CountMessages(log, "session reused"));
    }
}

// Both servers are verified under the name localhost, so the name comparison in Connect would find
// no difference between them. It is DropConnection, called for the change of port, that frees the
// session.
TEST_F(HttpsQueryTest, HostChangeDropsTheSessionSoNoOtherServerIsOfferedIt) {
    TlsScriptedServer first(m_pki);
    TlsScriptedServer second(m_pki);
    ASSERT_TRUE(first.ready() && second.ready());
    first.ExpectConnection().ExpectHead().Send(Ok("a")).ExpectEnd();
    second.ExpectConnection().ExpectHead().Send(Ok("b")).ExpectEnd();
    first.ExpectConnection().ExpectHead().Send(Ok("a again")).ExpectEnd();
    {
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
        EXPECT_EQ(200u, query.Get(first.Url().c_str()));
        EXPECT_EQ(200u, query.Get(second.Url().c_str()));
        EXPECT_EQ(200u, query.Get(first.Url().c_str()));
        EXPECT_STREQ("a again", query.TextBody().CStr());
    }
    first.WaitDone();
    second.WaitDone();
    ASSERT_EQ(2u, first.Handshakes().size());
    EXPECT_FALSE(first.Handshakes()[1].resumed) << "the session was dropped when the host changed";
    ASSERT_EQ(1u, second.Handshakes().size());
    EXPECT_FALSE(second.Handshakes()[0].resumed);
}

// A store that verifies no chains and only hands out the test CA by its subject: the library then
// trusts the chain itself and the stream checks the host name after the handshake.
class IssuerOnlyStore : public IJUXCertStore {
public:
    // If the file can't be read or parsed, ca is null and m_subject stays empty, which makes
    // FindBySubject answer false for whatever it is asked.
    explicit IssuerOnlyStore(const std::string& caDer) {
        std::ifstream in(caDer, std::ios::binary);
        m_ca.assign(std::istreambuf_iterator<char>(in), {});
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate one
        // and m_ca keeps its own.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_ca.data());
        X509* ca = d2i_X509(nullptr, &p, static_cast<long>(m_ca.size()));
        // Starting from null makes i2d_X509_NAME allocate the buffer. It belongs to this
        // constructor, which copies it into m_subject and then frees it.
        unsigned char* der = nullptr;
        const int length = ca != nullptr ? i2d_X509_NAME(X509_get_subject_name(ca), &der) : 0;
        m_subject.assign(reinterpret_cast<char*>(der), length > 0 ? length : 0);
        OPENSSL_free(der);
        X509_free(ca);
    }
    // The subject is compared as encoded bytes, length included, with no normalising of names. A
    // match appends the whole CA certificate in DER form.
    bool FindBySubject(TJUXByteBuffer* out, const BYTE* subject, size_t length) override {
        if (m_subject.empty() || std::string(reinterpret_cast<const char*>(subject), length) != m_subject) return false;
        out->Append(static_cast<int64_t>(m_ca.size()), reinterpret_cast<const BYTE*>(m_ca.data()));
        return true;
    }
    // Zero announces no chain verification by the store; this is what sends the tests down the
    // path where the library builds the chain.
    DWORD GetCapabilities() override { return 0; }

private:
    std::string m_ca;
    std::string m_subject;
};

TEST_F(HttpsQueryTest, RefusedServersGiveStatusZeroWithTheStreamsCodeAndLeaveNoSession) {
    IssuerOnlyStore issuers(m_pki + "/ca.der");
    CJUXSSLContext issuerContext;
    ASSERT_TRUE(issuerContext.Create());
    ASSERT_TRUE(issuerContext.AttachCertStore(&issuers));
    struct Case {
        const char* leaf;
        const char16_t* serverName;
        // Chooses the context: true takes the fixture's store, false the one that only supplies
        // the issuer. The same wronghost leaf gives a different error code in each.
        bool verifyingStore;
        DWORD error;
    } cases[] = {
        // A store that verifies chains refuses a wrong name itself, which the stream reports as untrusted.
        {"wronghost", u"localhost", true, JUX_E_CERT_NOT_TRUSTED},
        {"selfsigned", u"localhost", true, JUX_E_CERT_NOT_TRUSTED},
        {"expired", u"localhost", true, JUX_E_CERT_NOT_TRUSTED},
        {"wronghost", u"localhost", false, JUX_E_CERT_NAME_MISMATCH},
        {"selfsigned", u"localhost", false, JUX_E_CERT_NOT_TRUSTED},
        {"localhost", u"other.invalid", false, JUX_E_CERT_NAME_MISMATCH},
        // Without a server name the URL's host, 127.0.0.1, is the name, and the leaf names localhost.
        {"localhost", nullptr, false, JUX_E_CERT_NAME_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + (c.serverName == nullptr ? " without name" : "") +
                     (c.verifyingStore ? " (verifying store)" : " (issuer store)"));
        TlsScriptedServer server(m_pki, Leaf(c.leaf));
        ASSERT_TRUE(server.ready()) << server.error();
        // Tried twice: a refused server must not leave a session that would let the second try resume
        // without verification.
        server.ExpectHandshakeOnly();
        // One expectation per attempt. The script stops at the handshake because a refused client
        // sends no request.
        server.ExpectHandshakeOnly();
        {
            CJUXHTTPQuery query(nullptr, c.serverName, c.verifyingStore ? &m_context : &issuerContext);
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_EQ(0u, query.Get(server.Url().c_str()));
                EXPECT_EQ(0u, query.Status());
                // Connect copies the TLS stream's error into the query before it drops the
                // connection, so the code is still there after the stream has gone.
                EXPECT_EQ(c.error, query.QueryError());
                EXPECT_EQ(nullptr, query.GetConnection());
                // A failed Connect does not reach SetOwner, so the stream's destructor has no
                // query to offer its session to.
                EXPECT_FALSE(query.HasSavedSession());
            }
        }
        server.WaitDone();
        for (const auto& handshake : server.Handshakes()) EXPECT_FALSE(handshake.resumed);
    }
}

TEST_F(HttpsQueryTest, IssuerStoreTrustsTheTestChainAndTheNameIsCheckedAfterwards) {
    IssuerOnlyStore issuers(m_pki + "/ca.der");
    CJUXSSLContext issuerContext;
    ASSERT_TRUE(issuerContext.Create());
    ASSERT_TRUE(issuerContext.AttachCertStore(&issuers));
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready());
    server.ExpectConnection().ExpectHead().Send(Ok("fine")).ExpectEnd();
    {
        // The name holds two alternatives separated by a bar. The first does not fit the
        // certificate, so status 200 shows that the second was tried as well.
        CJUXHTTPQuery query(nullptr, u"nothere.invalid|localhost", &issuerContext);
        EXPECT_EQ(200u, query.Get(server.Url().c_str()));
    }
    server.WaitDone();
}

TEST_F(HttpsQueryTest, RedirectToHttpOnTheSameHostAndPortClosesTlsAndGoesOnInPlainText) {
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready());
    // The plain URL has the same host and port, so the redirect is no host change. The TLS
    // connection has to be closed by IsSchemeSupported, which sees the secure flag flip.
    const std::string target = server.PlainUrl("/plain");
    server.ExpectConnection(Mode::kTls)
        .ExpectHead()
        .Send("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n")
        .ExpectEnd();
    server.ExpectConnection(Mode::kPlain).ExpectHead().Send(Ok("in clear")).ExpectEnd();
    {
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
        // With keepAlive on, the end of the TLS connection that the script expects comes from the
        // change of scheme and not from the end of the exchange.
        query.GetSettings().keepAlive = true;
        EXPECT_EQ(200u, query.Get(server.Url("/start").c_str()));
        EXPECT_STREQ("in clear", query.TextBody().CStr());
        EXPECT_STREQ(target.c_str(), query.LastRedirect().CStr());
        EXPECT_EQ(std::u16string(u"HTTP"), query.TypeName());
        EXPECT_NE(nullptr, query.GetConnection()) << "the plain connection is kept";
        query.CloseConnection(false);
    }
    server.WaitDone();
    EXPECT_THAT(server.Received(1), testing::StartsWith("GET /plain HTTP/1.1\r\n"));
}

// Gives the same user and password every time it is asked, and counts the questions.
class SameCredentials : public IJUXHTTPQueryClient {
public:
    bool GetHTTPCredentials(CJUXPlainHTTPQuery*, int, const char*, uint16_t, TJUXSecureStringW* user,
                            TJUXSecureStringW* password) override {
        ++calls;
        user->AssignUtf8Text("ann", -1);
        password->AssignUtf8Text("tls-only-secret", -1);
        return true;
    }
    int calls = 0;
};

TEST_F(HttpsQueryTest, CredentialsGivenOverTlsNeverGoAsBasicInClearTextToTheSameHost) {
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready());
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
        "Content-Length: 0\r\n\r\n";
    // The TLS connection carries two heads: one that is challenged and one that answers with the
    // credentials.
    server.ExpectConnection(Mode::kTls).ExpectHead().Send(challenge).ExpectHead().Send(Ok("over tls")).ExpectEnd();
    // The same host and port without TLS (as after a redirect from https to http) challenges again.
    server.ExpectConnection(Mode::kPlain).ExpectHead().Send(challenge).ExpectEnd();
    SameCredentials client;
    CaptureLog log;
    {
        CJUXHTTPQuery query(&client, u"localhost", &m_context);
        query.GetSettings().keepAlive = true;  // the answer to a challenge goes on the same connection
        EXPECT_EQ(200u, query.Get(server.Url("/start").c_str()));
        EXPECT_STREQ("over tls", query.TextBody().CStr());
        EXPECT_EQ(401u, query.Get(server.PlainUrl("/plain").c_str())) << "the challenge stays unanswered";
        query.CloseConnection(false);
    }
    server.WaitDone();
    // The received text is gathered per connection, so index 0 covers both heads sent over TLS and
    // index 1 the plain request.
    EXPECT_THAT(server.Received(0), testing::HasSubstr("Authorization: Basic "));
    EXPECT_THAT(server.Received(1), testing::Not(testing::HasSubstr("Authorization")));
    EXPECT_EQ(1, client.calls) << "the client is not asked for the plain connection either";
}

TEST_F(HttpsQueryTest, KeptConnectionServesSeveralRequestsAndItsEndLeavesAResumableSession) {
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready());
    // The server closes after its second answer while the query still regards the connection as
    // kept.
    server.ExpectConnection().ExpectHead().Send(Ok("1")).ExpectHead().Send(Ok("2")).Close();
    server.ExpectConnection().ExpectHead().Send(Ok("3")).ExpectEnd();
    {
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
        query.GetSettings().keepAlive = true;
        EXPECT_EQ(200u, query.Get(server.Url("/1").c_str()));
        EXPECT_EQ(200u, query.Get(server.Url("/2").c_str()));
        // The server has ended the kept connection; the next request needs a new one, which resumes.
        EXPECT_EQ(200u, query.Get(server.Url("/3").c_str()));
        EXPECT_STREQ("3", query.TextBody().CStr());
        query.CloseConnection(false);
    }
    server.WaitDone();
    const auto handshakes = server.Handshakes();
    ASSERT_EQ(2u, handshakes.size());
    // This rests on the copy made by KeepResumable: the library may mark its own session as not
    // resumable when a connection ends badly, and the copy is not affected.
    EXPECT_TRUE(handshakes[1].resumed);
}

using HttpsQueryConcurrentTest = HttpsQueryTest;

TEST_F(HttpsQueryConcurrentTest, AbortFromAnotherThreadEndsARequestWaitingOnTls) {
    TlsScriptedServer server(m_pki);
    ASSERT_TRUE(server.ready());
    server.ExpectConnection().ExpectHead().Hold("late");
    // Declared outside the thread's function so that it outlives the request and can be aborted
    // and inspected from here.
    CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
    // Starts at 1 so that the 0 checked below must have been written by Get.
    DWORD status = 1;
    std::thread runner([&] { status = query.Get(server.Url().c_str()); });
    // Once the head went through, the query waits for an answer that the server holds back.
    while (server.Received(0).find("\r\n\r\n") == std::string::npos) std::this_thread::yield();
    // Aborting before the whole head had arrived could hit the connect or the handshake instead of
    // the wait for an answer, which is the case meant here.
    query.AbortConnection();
    // The join must come before the checks: it makes the thread's write to status visible and
    // leaves the query to this thread alone.
    runner.join();
    EXPECT_EQ(0u, status);
    EXPECT_NE(0u, query.QueryError());
    EXPECT_EQ(nullptr, query.GetConnection());
    // The script is still holding its answer; without the release WaitDone would keep waiting for
    // it.
    server.Release("late");
    server.WaitDone();
}

TEST_F(HttpsQueryTest, OtherSchemesAreRefused) {
    CJUXHTTPQuery query(nullptr, nullptr, &m_context);
    // No server is needed, since IsSchemeSupported accepts nothing but http and https.
    EXPECT_EQ(0u, query.Get("ftp://127.0.0.1/file"));
    EXPECT_EQ(JUX_E_INVALID_PARAMETER, query.QueryError());
}

}  // namespace
