/*
 * Tests the signature check with anchors generated from test keys, for which signatures can be
 * made on the spot. The fixture prepares two anchors and captures the log, and the cases check the
 * verdict together with the lines it produced. Each count of lines relies on TakeLines having
 * emptied the capture before. The last case turns to the program's own anchors instead.
 */
#include "runtime/openssl/update_signature.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/detached_signature.h"
#include "runtime/openssl/testdata/test_keys.h"

namespace {

// A self-signed anchor for a test key, as PEM text.
std::string MakeAnchor(EVP_PKEY* key, const char* name) {
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    // The anchor is valid for one hour from its creation.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(certificate, subject);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* text = nullptr;
    long length = BIO_get_mem_data(out, &text);
    // The text belongs to the BIO, so it is copied before the BIO is freed.
    std::string pem(text, static_cast<size_t>(length));
    BIO_free(out);
    X509_free(certificate);
    return pem;
}

// A detached PKCS#7 signature (PEM) over `data` by the anchor's key with `md`.
std::string Sign(const std::string& anchorPem, EVP_PKEY* key, const EVP_MD* md, const std::string& data) {
    return vesku::test::SignDetached(anchorPem, key, md, data);
}

class UpdateSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey1024Pem, &m_firstKey));
        ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey4096Pem, &m_secondKey));
        m_first = MakeAnchor(m_firstKey.Get(), "first anchor");
        m_second = MakeAnchor(m_secondKey.Get(), "second anchor");
        // The array points into m_first and m_second, so those strings must not change after this.
        m_anchors[0] = m_first.c_str();
        m_anchors[1] = m_second.c_str();
        m_facility.name = TJUXStringW(u"UpdateCheck");
    }

    bool Verify(const std::string& data, const std::string& signature) {
        return JUXVerifyDigitalSignatureWith(data.c_str(), signature.c_str(), &m_facility, m_anchors, 2);
    }

    CJUXRSA m_firstKey;
    CJUXRSA m_secondKey;
    // Stays empty here; only the failure test generates it.
    CJUXRSA m_foreignKey;
    std::string m_first;
    std::string m_second;
    const char* m_anchors[2] = {};
    JUXUpdaterLogFacility m_facility;
    vesku::test::CaptureLog m_log;
    const std::string m_data = "<version>1.0.0.10965</version>\n";
};

TEST_F(UpdateSignatureTest, EitherAnchorVerifiesWithoutALogLine) {
    EXPECT_TRUE(Verify(m_data, Sign(m_first, m_firstKey.Get(), EVP_sha256(), m_data)));
    // Here the first anchor is tried and fails before the second succeeds. The empty log below
    // shows that a failed trial alone writes nothing.
    EXPECT_TRUE(Verify(m_data, Sign(m_second, m_secondKey.Get(), EVP_sha256(), m_data)));
    EXPECT_TRUE(vesku::test::TakeLines(m_log).empty());
}

TEST_F(UpdateSignatureTest, FailuresLogOneErrorLineWithTheLastReason) {
    ASSERT_TRUE(m_foreignKey.Generate(1024));
    std::string changed = m_data;
    // Flips the lowest bit of 'r', giving 's', so the text starts with "<vession>". The length
    // stays the same and only the digest differs.
    changed[3] ^= 0x01;
    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string reason;  // empty: the library's text, which names no reason of ours
    } cases[] = {
        {"sha1", m_data, Sign(m_second, m_secondKey.Get(), EVP_sha1(), m_data), "Digest algorithm is not SHA256."},
        {"changed data", changed, Sign(m_second, m_secondKey.Get(), EVP_sha256(), m_data), ""},
        {"not pem", m_data, "this is no signature", "Unable to parse signature."},
        {"foreign key", m_data,
         Sign(MakeAnchor(m_foreignKey.Get(), "foreign"), m_foreignKey.Get(), EVP_sha256(), m_data), ""},
    };
    // The SHA-1 case gets the same reason from both anchors, since the digest algorithm is checked
    // before the signature itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Verify(c.data, c.signature));
        std::vector<vesku::test::CapturedLine> lines = vesku::test::TakeLines(m_log);
        // Two anchors were tried, yet only one line may appear.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].tag, "Updater");
        EXPECT_EQ(lines[0].subTag, "UpdateCheck");
        const std::string prefix = "Version signature failed to verify: ";
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        ASSERT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
        std::string reason = lines[0].message.substr(prefix.size());
        if (!c.reason.empty()) {
            // The reasons already end in a full stop and the log format adds another, so the line
            // ends in two.
            EXPECT_EQ(reason, c.reason + ".");
        } else {
            // OpenSSL's formatted error texts begin with "error:".
            EXPECT_EQ(reason.rfind("error:", 0), 0u) << reason;
        }
    }
}

TEST_F(UpdateSignatureTest, BrokenAnchorsAndMissingInputsFail) {
    std::string signature = Sign(m_first, m_firstKey.Get(), EVP_sha256(), m_data);
    const char* broken[] = {"not a certificate"};
    EXPECT_FALSE(JUXVerifyDigitalSignatureWith(m_data.c_str(), signature.c_str(), &m_facility, broken, 1));
    std::vector<vesku::test::CapturedLine> lines = vesku::test::TakeLines(m_log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Version signature failed to verify: Unable to convert certificate..");
    // With null data no anchor is tried, but the failure is still logged. The next call has no
    // facility and stays silent, so the single line counted below comes from this one.
    EXPECT_FALSE(JUXVerifyDigitalSignatureWith(nullptr, signature.c_str(), &m_facility, m_anchors, 2));
    EXPECT_FALSE(JUXVerifyDigitalSignatureWith("other data", signature.c_str(), nullptr, m_anchors, 2));
    EXPECT_EQ(vesku::test::TakeLines(m_log).size(), 1u) << "no facility, no line";
}

TEST_F(UpdateSignatureTest, TheProgramsAnchorsParseAndRefuseTestSignatures) {
    size_t count = 0;
    const char* const* anchors = JUXUpdateAnchors(&count);
    ASSERT_EQ(count, 2u);
    for (size_t i = 0; i < count; ++i) {
        BIO* bio = BIO_new_mem_buf(anchors[i], -1);
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // An expectation rather than an assertion, so one bad anchor does not keep the other from
        // being checked.
        EXPECT_NE(certificate, nullptr) << i;
        X509_free(certificate);
        BIO_free(bio);
    }
    // The signature is correctly made, but by a test key, so the program's anchors must refuse it.
    EXPECT_FALSE(JUXVerifyDigitalSignature(m_data.c_str(),
                                           Sign(m_first, m_firstKey.Get(), EVP_sha256(), m_data).c_str(), &m_facility));
}

}  // namespace
