/*
 * Builds host certificates with test keys and checks them both byte for byte against a stored hex
 * string and through OpenSSL's own parser and verifier. The fixture loads a 1024-bit key, and its
 * Make helper runs the builder on a buffer that already holds stale bytes, returning a vector that
 * is empty after a refusal. Tables of dates and serials cover the encoding choices. Refused input
 * and a 4096-bit key, which needs longer DER lengths, are tested apart.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/openssl/rsa.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/host_certificate_golden.h"
#include "runtime/openssl/testdata/test_keys.h"

namespace {

using vesku::test::ToHex;

// 2026-01-02 03:04:05 and 2036-01-02 03:04:05 UTC as file times.
constexpr uint64_t kNotBefore = 134117966450000000ull;
constexpr uint64_t kNotAfter = 137273294450000000ull;
// Two leading zeros are to be dropped, leaving 01 02 83 04 05 06. The top bit of 01 is clear, so
// no sign byte is added, and the high bit of 83 inside the number has no effect.
constexpr BYTE kSerial[8] = {0x00, 0x00, 0x01, 0x02, 0x83, 0x04, 0x05, 0x06};

// GoogleTest makes a new fixture for each test, so the key is loaded afresh every time. A fatal
// failure in SetUp keeps the test body from running.
class HostCertificateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey1024Pem, &m_key)); }

    // The three stale bytes show that the builder clears the buffer: left in place, they would
    // spoil the golden bytes on success and make a refusal look non-empty. The check inside ties
    // the returned bool to whether there are bytes.
    std::vector<BYTE> Make(const BYTE* serial, uint64_t notBefore = kNotBefore, uint64_t notAfter = kNotAfter) {
        TJUXByteBuffer out;
        BYTE stale[3] = {9, 9, 9};
        out.Append(3, stale);
        bool ok = m_key.CreateSelfSignedCertificate(notBefore, serial, &out, notAfter);
        std::vector<BYTE> bytes(out.GetData(), out.GetData() + out.GetLength());
        EXPECT_EQ(ok, !bytes.empty());
        return bytes;
    }

    CJUXRSA m_key;
};

// Comparing whole certificates works because PKCS#1 v1.5 signatures have no random part: the same
// key, dates and serial give the same bytes.
TEST_F(HostCertificateTest, MatchesTheGoldenBytesTwice) {
    std::vector<BYTE> first = Make(kSerial);
    EXPECT_EQ(ToHex(first.data(), first.size()), vesku::test::kHostCertificateGoldenHex);
    std::vector<BYTE> second = Make(kSerial);
    EXPECT_EQ(first, second);
}

TEST_F(HostCertificateTest, LibraryParsesItAndItVerifiesWithItsOwnKey) {
    std::vector<BYTE> der = Make(kSerial);
    // d2i_X509 moves p past what it has read, so p reaching the end shows that the outer length
    // matches the buffer and nothing trails it.
    const BYTE* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(X509_verify(certificate, m_key.Get()), 1);
    // The version field counts from zero, so 2 means version 3.
    EXPECT_EQ(X509_get_version(certificate), 2);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha1WithRSAEncryption);

    char name[128];
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, kJUXHostCertificateName);
    // Issuer and subject must be equal for a self-signed certificate.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);

    ASN1_TIME* expected = ASN1_TIME_new();
    ASSERT_EQ(ASN1_TIME_set_string(expected, "260102030405Z"), 1);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(certificate), expected), 0);
    ASSERT_EQ(ASN1_TIME_set_string(expected, "360102030405Z"), 1);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(certificate), expected), 0);
    ASN1_TIME_free(expected);

    // The result is 0 although the key usage includes certificate signing, because the
    // basicConstraints extension is present and does not set the CA flag.
    EXPECT_EQ(X509_check_ca(certificate), 0);
    EXPECT_EQ(X509_get_key_usage(certificate),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                    KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN));
    EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    // Compares the public parts only, so the full key pair held by the fixture can be matched with
    // the certificate's key.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate), m_key.Get()), 1);

    // The key identifier is the SHA-1 of the PKCS#1 public key.
    TJUXByteBuffer publicKey;
    ASSERT_GT(m_key.EncodePublicKey(&publicKey), 0);
    BYTE sha1[20];
    unsigned sha1Length = 0;
    ASSERT_EQ(EVP_Digest(publicKey.GetData(), static_cast<size_t>(publicKey.GetLength()), sha1, &sha1Length, EVP_sha1(),
                         nullptr),
              1);
    const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(certificate);
    ASSERT_NE(keyId, nullptr);
    EXPECT_EQ(ToHex(ASN1_STRING_get0_data(keyId), static_cast<size_t>(ASN1_STRING_length(keyId))), ToHex(sha1, 20));
    X509_free(certificate);
}

// A UTC calendar time as a file time (100 ns since 1601).
uint64_t FileTimeOf(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    using namespace std::chrono;
    const sys_seconds at =
        sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
    // The offset is the number of seconds from 1601 to 1970. It is added while the value is still
    // signed, because the 1949 case has a negative count since 1970; the cast comes after the sum
    // is positive.
    return static_cast<uint64_t>(at.time_since_epoch().count() + 11644473600LL) * 10000000ull;
}

// UTCTime holds the years 1950 to 2049 only; every other year is written as GeneralizedTime, so a
// not-after from 2050 on does not read back as a date a century before.
TEST_F(HostCertificateTest, ValidityYearsOutsideUtcTimeAreGeneralizedTime) {
    // The rows sit on both sides of the 2049 to 2050 boundary, go a full century past 2026, and
    // put a GeneralizedTime in the not-before field. Rows that mix the two forms also exercise the
    // two extra bytes in the size sums.
    struct Case {
        uint64_t notBefore;
        uint64_t notAfter;
        const char* before;
        const char* after;
        int afterType;
    } cases[] = {
        {kNotBefore, FileTimeOf(2049, 12, 31, 23, 59, 59), "260102030405Z", "491231235959Z", V_ASN1_UTCTIME},
        {kNotBefore, FileTimeOf(2050, 1, 1, 0, 0, 0), "260102030405Z", "20500101000000Z", V_ASN1_GENERALIZEDTIME},
        {kNotBefore, FileTimeOf(2126, 1, 2, 3, 4, 5), "260102030405Z", "21260102030405Z", V_ASN1_GENERALIZEDTIME},
        {FileTimeOf(1949, 6, 1, 0, 0, 0), kNotAfter, "19490601000000Z", "360102030405Z", V_ASN1_UTCTIME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        std::vector<BYTE> der = Make(kSerial, c.notBefore, c.notAfter);
        const BYTE* p = der.data();
        X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ(p, der.data() + der.size()) << "the lengths add up";
        EXPECT_EQ(X509_verify(certificate, m_key.Get()), 1);
        // Comparing times by value cannot tell the two encodings apart, so the type of the
        // not-after field is checked on its own.
        EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(certificate)), c.afterType);
        ASN1_TIME* expected = ASN1_TIME_new();
        ASSERT_EQ(ASN1_TIME_set_string(expected, c.before), 1);
        EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(certificate), expected), 0);
        ASSERT_EQ(ASN1_TIME_set_string(expected, c.after), 1);
        EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(certificate), expected), 0);
        ASN1_TIME_free(expected);
        if (c.afterType == V_ASN1_GENERALIZEDTIME) {
            // A result of 1 means later than now. Had 2050 been written as a UTCTime, its year 50
            // would read as 1950 and the certificate would count as expired.
            EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(certificate)), 1) << "not expired";
        }
        X509_free(certificate);
    }
}

// Covers each branch of the serial encoding. No serial gives 1, while eight zero bytes give 0.
// 0x80 needs a 00 in front to stay positive, and a full eight-byte serial with its top bit set
// grows to nine content bytes.
TEST_F(HostCertificateTest, SerialsAreMinimalPositiveIntegers) {
    struct Case {
        std::vector<BYTE> serial;  // empty: none given
        const char* element;
    } cases[] = {
        {{}, "020101"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "020100"},
        {{0, 0, 0, 0, 0, 0, 0, 0x7f}, "02017f"},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, "02020080"},
        {{0x80, 0, 0, 0, 0, 0, 0, 1}, "0209008000000000000001"},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> der = Make(c.serial.empty() ? nullptr : c.serial.data());
        ASSERT_FALSE(der.empty());
        // Certificate and TBSCertificate headers (4 bytes each for a 1024-bit key), then the 5 version bytes.
        std::string hex = ToHex(der.data() + 13, std::strlen(c.element) / 2);
        EXPECT_EQ(hex, c.element);
        const BYTE* p = der.data();
        X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(certificate, nullptr);
        X509_free(certificate);
    }
}

// The bad dates go through Make, whose stale bytes must be gone afterwards. The two keys without a
// private part call the builder directly.
TEST_F(HostCertificateTest, RefusalsLeaveTheBufferEmpty) {
    EXPECT_TRUE(Make(kSerial, kNotBefore, kNotBefore).empty()) << "equal dates";
    EXPECT_TRUE(Make(kSerial, kNotAfter, kNotBefore).empty()) << "reversed dates";
    EXPECT_TRUE(Make(kSerial, kNotBefore, ~uint64_t{0}).empty()) << "no date";

    TJUXByteBuffer publicDer;
    ASSERT_GT(m_key.EncodePublicKey(&publicDer), 0);
    // A separate pointer, since d2i_PublicKey advances the one it is given.
    const BYTE* p = publicDer.GetData();
    CJUXRSA publicOnly;
    publicOnly.Reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, publicDer.GetLength()));
    TJUXByteBuffer out;
    EXPECT_FALSE(publicOnly.CreateSelfSignedCertificate(kNotBefore, kSerial, &out, kNotAfter));
    EXPECT_EQ(out.GetLength(), 0);
    CJUXRSA empty;
    EXPECT_FALSE(empty.CreateSelfSignedCertificate(kNotBefore, kSerial, &out, kNotAfter));
}

// With k = 512 the signature's BIT STRING holds 513 bytes, so its header is 03 82 02 01. For the
// 1024-bit key the content is 129 bytes and the header 03 81 81.
TEST(HostCertificateLargeKeyTest, FourKilobitKeyUsesTwoByteLengths) {
    CJUXRSA key;
    ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey4096Pem, &key));
    TJUXByteBuffer out;
    ASSERT_TRUE(key.CreateSelfSignedCertificate(kNotBefore, nullptr, &out, kNotAfter));
    const BYTE* p = out.GetData();
    X509* certificate = d2i_X509(nullptr, &p, out.GetLength());
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(p, out.GetData() + out.GetLength());
    EXPECT_EQ(X509_verify(certificate, key.Get()), 1);
    X509_free(certificate);
}

}  // namespace
