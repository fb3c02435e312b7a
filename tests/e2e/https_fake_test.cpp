// The HTTPS query against the Python tlsweb fake (tests/fakes/tlsweb), whose own server library is not
// ours: verified GETs, sessions resumed on TLS 1.2 and 1.3 as both sides see it, a host change dropping
// the session, the server name sent only for DNS names, and refused servers giving status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/net/https_query.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using vesku::test::FakeProcess;
using vesku::test::JsonLineMember;

int Count(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A store that verifies no chains and hands out the test CA by its subject: the library then trusts the
// chain itself and the stream checks the host name after the handshake.
class IssuerOnlyStore : public IJUXCertStore {
public:
    explicit IssuerOnlyStore(const std::string& caPem) {
        FILE* in = std::fopen(caPem.c_str(), "r");
        X509* ca = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
        if (in != nullptr) std::fclose(in);
        unsigned char* der = nullptr;
        int length = ca != nullptr ? i2d_X509(ca, &der) : 0;
        m_ca.assign(reinterpret_cast<char*>(der), length > 0 ? length : 0);
        OPENSSL_free(der);
        der = nullptr;
        length = ca != nullptr ? i2d_X509_NAME(X509_get_subject_name(ca), &der) : 0;
        m_subject.assign(reinterpret_cast<char*>(der), length > 0 ? length : 0);
        OPENSSL_free(der);
        X509_free(ca);
    }
    bool FindBySubject(TJUXByteBuffer* out, const BYTE* subject, size_t length) override {
        if (m_subject.empty() || std::string(reinterpret_cast<const char*>(subject), length) != m_subject) return false;
        out->Append(static_cast<int64_t>(m_ca.size()), reinterpret_cast<const BYTE*>(m_ca.data()));
        return true;
    }
    DWORD GetCapabilities() override { return 0; }

private:
    std::string m_ca;
    std::string m_subject;
};

// A context that trusts only the test CA, through a store whose system bundle is the CA's file.
class HttpsFakeTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string pki = vesku::test::TestPkiDir();
        ASSERT_FALSE(pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        m_store.SetSystemTrust(pki + "/ca.pem", "");
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(m_context.Create());
        ASSERT_TRUE(m_context.AttachCertStore(&m_store));
    }

    static std::string Stats(FakeProcess& fake) { return fake.Control(R"({"cmd": "stats", "settle_s": 30})"); }

    vesku::test::TempDir m_dir;
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    CJUXWindowsCertStore m_store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    CJUXSSLContext m_context;
};

TEST_F(HttpsFakeTest, SecondConnectionResumesOnEachProtocol) {
    for (const char* version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        FakeProcess fake("tlsweb", {"--min-version", version, "--max-version", version});
        ASSERT_TRUE(fake.Started()) << fake.Error();
        vesku::test::CaptureLog log(JUX_LOG_DEBUG);
        {
            CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
            ASSERT_EQ(200u, query.Get((fake.Url() + "/first").c_str())) << std::hex << query.QueryError();
            EXPECT_THAT(query.TextBody().CStr(), HasSubstr("GET /first connection 1 TLSv" + std::string(version)));
            EXPECT_THAT(query.TextBody().CStr(), HasSubstr(" New"));
            ASSERT_EQ(200u, query.Get((fake.Url() + "/second").c_str())) << std::hex << query.QueryError();
            EXPECT_THAT(query.TextBody().CStr(), HasSubstr("GET /second connection 2"));
            EXPECT_THAT(query.TextBody().CStr(), HasSubstr(" Reused"));
        }
        EXPECT_EQ(1, Count(log.Messages(), "session reused"));
        const std::string stats = Stats(fake);
        EXPECT_EQ("2", JsonLineMember(stats, "connections")) << stats;
        EXPECT_EQ("1", JsonLineMember(stats, "resumed")) << stats;
    }
}

TEST_F(HttpsFakeTest, HostChangeDropsTheSession) {
    FakeProcess first("tlsweb");
    FakeProcess second("tlsweb");
    ASSERT_TRUE(first.Started() && second.Started()) << first.Error() << second.Error();
    {
        CJUXHTTPQuery query(nullptr, u"localhost", &m_context);
        EXPECT_EQ(200u, query.Get((first.Url() + "/").c_str()));
        EXPECT_EQ(200u, query.Get((second.Url() + "/").c_str()));
        EXPECT_EQ(200u, query.Get((first.Url() + "/").c_str()));
        EXPECT_THAT(query.TextBody().CStr(), HasSubstr(" New"));
    }
    const std::string firstStats = Stats(first);
    EXPECT_EQ("2", JsonLineMember(firstStats, "connections")) << firstStats;
    EXPECT_EQ("0", JsonLineMember(firstStats, "resumed")) << "the session went with the host change";
    EXPECT_EQ("0", JsonLineMember(Stats(second), "resumed"));
}

TEST_F(HttpsFakeTest, ServerNameIsSentForADnsNameAndNotForAnAddress) {
    FakeProcess fake("tlsweb");
    ASSERT_TRUE(fake.Started()) << fake.Error();
    for (const char16_t* name : {u"localhost", u"127.0.0.1"}) {
        // The leaf names both, so both verify and only the hello differs.
        CJUXHTTPQuery query(nullptr, name, &m_context);
        EXPECT_EQ(200u, query.Get((fake.Url() + "/").c_str())) << std::hex << query.QueryError();
    }
    const std::string stats = Stats(fake);
    EXPECT_EQ(1, Occurrences(stats, R"("server_name": "localhost")")) << stats;
    EXPECT_EQ(1, Occurrences(stats, R"("server_name": null)")) << stats;
}

TEST_F(HttpsFakeTest, RefusedServersGiveStatusZero) {
    IssuerOnlyStore issuers(std::string(vesku::test::TestPkiDir()) + "/ca.pem");
    CJUXSSLContext issuerContext;
    ASSERT_TRUE(issuerContext.Create());
    ASSERT_TRUE(issuerContext.AttachCertStore(&issuers));
    struct Case {
        const char* leaf;
        CJUXSSLContext* context;
        DWORD error;
    } cases[] = {
        {"selfsigned", &m_context, JUX_E_CERT_NOT_TRUSTED},
        {"expired", &m_context, JUX_E_CERT_NOT_TRUSTED},
        // A store that verifies chains answers a wrong name as untrusted; only the stream's own name check,
        // after the library trusted the chain, tells a mismatch.
        {"wronghost", &m_context, JUX_E_CERT_NOT_TRUSTED},
        {"wronghost", &issuerContext, JUX_E_CERT_NAME_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        FakeProcess fake("tlsweb", {"--leaf", c.leaf});
        ASSERT_TRUE(fake.Started()) << fake.Error();
        CJUXHTTPQuery query(nullptr, u"localhost", c.context);
        EXPECT_EQ(0u, query.Get((fake.Url() + "/").c_str()));
        EXPECT_EQ(c.error, query.QueryError());
        EXPECT_FALSE(query.HasSavedSession());
        EXPECT_EQ("0", JsonLineMember(Stats(fake), "requests")) << "nothing reached a refused server";
    }
}

}  // namespace
