/*
 * Checks that the default TLS context is published once and that queries given no context verify
 * servers through it. Each query runs against a scripted local TLS server, while the test CA is
 * written into or removed from the certificate store folders under a temporary configuration
 * directory. The context is made before those folders change, so the expected results depend on
 * trust being looked up afterwards.
 */
#include "runtime/openssl/default_context.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/net/https_query.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/tls_context.h"
#include "runtime/system/error.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_scripted_server.h"

namespace {

using vesku::test::TlsScriptedServer;

std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Puts the test CA into a store folder as <thumbprint>.der, the way an administrator trusts a CA.
bool TrustTestCa(const std::string& pki, DWORD location, const char* storeName) {
    FILE* in = std::fopen((pki + "/ca.pem").c_str(), "r");
    X509* ca = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in != nullptr) std::fclose(in);
    unsigned char digest[20];
    unsigned int length = 0;
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it is
    // released with OPENSSL_free below. The -1 carries a failed load into the check on the next
    // line.
    const int derLength = ca != nullptr ? i2d_X509(ca, &der) : -1;
    // A SHA-1 digest has 20 bytes, which give a file name of 40 hex digits.
    bool ok = derLength > 0 && X509_digest(ca, EVP_sha1(), digest, &length) == 1 && length == sizeof digest;
    const std::filesystem::path folder = CJUXWindowsCertStore::FolderOf(location, storeName);
    // The error is not examined: a folder that could not be made shows up when the file fails to
    // open.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::string name;
    char hex[3];
    for (unsigned char b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    FILE* out = ok ? std::fopen((folder / (name + ".der")).c_str(), "wb") : nullptr;
    ok = out != nullptr && std::fwrite(der, 1, static_cast<size_t>(derLength), out) == static_cast<size_t>(derLength);
    if (out != nullptr) std::fclose(out);
    // Both calls accept null, so the failure paths need no branches of their own.
    OPENSSL_free(der);
    X509_free(ca);
    return ok;
}

// Each test runs in its own process, so each sees the default context made afresh.
class DefaultContextTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
    }

    const std::string m_pki = vesku::test::TestPkiDir();
    vesku::test::TempDir m_dir;
    // Must stay below m_dir: members are initialised in declaration order and this one needs the
    // directory's path. Destruction runs the other way, so the guard goes before the directory
    // does.
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
};

TEST_F(DefaultContextTest, IsMadeOnceAndPublished) {
    ASSERT_EQ(nullptr, CJUXSSLContext::s_default.load());
    ASSERT_TRUE(JUXSSLCreateDefaultContext());
    CJUXSSLContext* first = CJUXSSLContext::s_default.load();
    ASSERT_NE(nullptr, first);
    EXPECT_NE(nullptr, first->Handle());
    // The second call must report the first call's success and leave the published pointer alone.
    EXPECT_TRUE(JUXSSLCreateDefaultContext());
    EXPECT_EQ(first, CJUXSSLContext::s_default.load());
}

// A query given no context verifies through the default one, which trusts what either location's
// "root" trusts and nothing else from the test PKI.
TEST_F(DefaultContextTest, QueriesWithoutAContextTrustTheUserAndMachineRoots) {
    // A refused handshake gives status 0 and the reason in the error. The last case trusts the CA
    // and still expects a refusal, so a trusted root must not admit an unrelated leaf.
    struct Case {
        DWORD trustedIn;  // 0: the CA is trusted nowhere
        const char* leaf;
        DWORD status;
        DWORD error;
    } cases[] = {
        {JUX_CERT_LOCATION_CURRENT_USER, "localhost", 200, 0},
        {JUX_CERT_LOCATION_LOCAL_MACHINE, "localhost", 200, 0},
        {0, "localhost", 0, JUX_E_CERT_NOT_TRUSTED},
        {JUX_CERT_LOCATION_CURRENT_USER, "selfsigned", 0, JUX_E_CERT_NOT_TRUSTED},
    };
    ASSERT_TRUE(JUXSSLCreateDefaultContext());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.leaf << " trusted in " << std::hex << c.trustedIn);
        std::error_code error;
        // Both locations are emptied each time; otherwise the CA left by the first case would let
        // the second and third succeed for the wrong reason.
        std::filesystem::remove_all(CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root"), error);
        std::filesystem::remove_all(CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_LOCAL_MACHINE, "root"), error);
        if (c.trustedIn != 0) {
            ASSERT_TRUE(TrustTestCa(m_pki, c.trustedIn, "root"));
        }
        TlsScriptedServer::Options options;
        options.leaf = c.leaf;
        TlsScriptedServer server(m_pki, options);
        ASSERT_TRUE(server.ready()) << server.error();
        if (c.status == 200) {
            server.ExpectConnection().ExpectHead().Send(Ok("default")).ExpectEnd();
        } else {
            // The query has to give up during the handshake, so the server expects no request.
            server.ExpectHandshakeOnly();
        }
        {
            // The inner scope destroys the query before WaitDone starts waiting for the server's
            // script to end.
            CJUXHTTPQuery query(nullptr, u"localhost", nullptr);
            EXPECT_EQ(c.status, query.Get(server.Url().c_str()));
            EXPECT_EQ(c.error, query.QueryError());
        }
        server.WaitDone();
    }
}

}  // namespace
