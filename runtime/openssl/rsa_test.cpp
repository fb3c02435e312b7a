/*
 * Checks CJUXRSA against the crypto library's own RSA code, so that a mistake made alike in
 * wrapping and unwrapping still shows. Blocks written by one side are opened by the other,
 * signatures are verified through EVP, and refusals are told apart by their last error. The
 * fixture supplies a 4096-bit key (k = 512) and a 1024-bit key (k = 128), from which many of the
 * lengths follow. Captured log lines tell a failure inside the library from a refusal made before
 * it.
 */
#include "runtime/openssl/rsa.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/base/last_error.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/test_keys.h"
#include "runtime/system/error.h"

namespace {

using vesku::test::LoadTestKey;

// Bytes 0xA0 to 0xBF, each different, so a shifted, shortened or reordered copy cannot compare
// equal.
std::vector<BYTE> Secret() {
    std::vector<BYTE> secret(kJUXRsaSecretLength);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<BYTE>(0xA0 + i);
    return secret;
}

// The library's own OAEP, used as the independent side of each check.
std::vector<BYTE> LibraryOaep(EVP_PKEY* key, bool encrypt, const EVP_MD* md, const std::vector<BYTE>& input) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    std::vector<BYTE> output(1024);
    size_t length = output.size();
    // The chain stops at its first failing call. The digest is set twice, for the label hash and
    // for MGF1, because these are separate settings and both must match the other side.
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(context, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(context, md) == 1 &&
              (encrypt ? EVP_PKEY_encrypt(context, output.data(), &length, input.data(), input.size())
                       : EVP_PKEY_decrypt(context, output.data(), &length, input.data(), input.size())) == 1;
    EVP_PKEY_CTX_free(context);
    // A failure comes back as an empty vector, which no test here expects, so it shows as a
    // mismatch.
    output.resize(ok ? length : 0);
    return output;
}

class RsaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadTestKey(vesku::test::kTestKey4096Pem, &m_key4096));
        ASSERT_TRUE(LoadTestKey(vesku::test::kTestKey1024Pem, &m_key1024));
    }
    CJUXRSA m_key4096;
    CJUXRSA m_key1024;
    vesku::test::CaptureLog m_log;
};

TEST_F(RsaTest, WrappedSecretIsTypeByteAndOneLibraryOaepBlock) {
    std::vector<BYTE> secret = Secret();
    BYTE wrapped[513];
    ASSERT_EQ(m_key4096.Encrypt(wrapped, sizeof wrapped, secret.data()), 513u);
    EXPECT_EQ(wrapped[0], 0x02);

    // Decrypt asks for room of k bytes even though the secret inside takes only 32.
    BYTE plain[512];
    ASSERT_EQ(m_key4096.Decrypt(wrapped, sizeof wrapped, plain, sizeof plain), 32u);
    EXPECT_EQ(std::vector<BYTE>(plain, plain + 32), secret);

    // The block after the type byte is standard OAEP with SHA-256 and MGF1-SHA-256.
    std::vector<BYTE> block(wrapped + 1, wrapped + 513);
    EXPECT_EQ(LibraryOaep(m_key4096.Get(), false, EVP_sha256(), block), secret);

    // Random seeds: a second wrap differs but unwraps alike.
    BYTE again[513];
    ASSERT_EQ(m_key4096.Encrypt(again, sizeof again, secret.data()), 513u);
    EXPECT_NE(std::vector<BYTE>(again, again + 513), std::vector<BYTE>(wrapped, wrapped + 513));
}

TEST_F(RsaTest, LibrarySha256BlockWithTypeByteUnwraps) {
    std::vector<BYTE> secret = Secret();
    std::vector<BYTE> input = LibraryOaep(m_key1024.Get(), true, EVP_sha256(), secret);
    ASSERT_EQ(input.size(), 128u);
    // Both type bytes lead to the same SHA-256 decoding, so one library block serves for each.
    for (BYTE type : {0x01, 0x02}) {
        std::vector<BYTE> typed = input;
        typed.insert(typed.begin(), type);
        BYTE plain[128];
        ASSERT_EQ(m_key1024.Decrypt(typed.data(), typed.size(), plain, sizeof plain), 32u) << int{type};
        EXPECT_EQ(std::vector<BYTE>(plain, plain + 32), secret);
    }
}

// Length alone picks the hash: 512 bytes are read as SHA-1 OAEP, while 513 with a type byte would
// be SHA-256. The five-byte message also shows that this form is not tied to 32-byte secrets.
TEST_F(RsaTest, BlockOfExactlyKBytesIsSha1Oaep) {
    std::vector<BYTE> message = {'s', 'h', 'a', '-', '1'};
    std::vector<BYTE> block = LibraryOaep(m_key4096.Get(), true, EVP_sha1(), message);
    ASSERT_EQ(block.size(), 512u);
    BYTE plain[512];
    ASSERT_EQ(m_key4096.Decrypt(block.data(), block.size(), plain, sizeof plain), message.size());
    EXPECT_EQ(std::vector<BYTE>(plain, plain + message.size()), message);
}

TEST_F(RsaTest, DecryptRefusesEveryOtherLengthBeforeAnyRsaWork) {
    size_t k = m_key4096.Size();
    // With k = 512 the first four lengths, 0, 5, 511 and 514, fit neither form; the last two cases
    // have the right length of 513 but a type byte other than 0x01 or 0x02. A length of exactly k
    // is absent because such input goes on to RSA work.
    struct Case {
        size_t length;
        BYTE first;
    } cases[] = {{0, 0x02}, {5, 0x02}, {k - 1, 0x02}, {k + 2, 0x02}, {k + 1, 0x03}, {k + 1, 0x00}};
    std::vector<BYTE> input(k + 2, 0x55);
    BYTE plain[512];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        input[0] = c.first;
        // Clears what the previous case left, which would otherwise pass for this one's error.
        SetLastError(0);
        EXPECT_EQ(m_key4096.Decrypt(c.length == 0 ? nullptr : input.data(), c.length, plain, sizeof plain), 0u);
        EXPECT_EQ(GetLastError(), JUX_E_INVALID_PARAMETER);
    }
    EXPECT_TRUE(vesku::test::TakeLines(m_log).empty()) << "no RSA work was attempted";
}

TEST_F(RsaTest, TamperedWrapFailsAndLogs) {
    std::vector<BYTE> secret = Secret();
    BYTE wrapped[129];
    ASSERT_EQ(m_key1024.Encrypt(wrapped, sizeof wrapped, secret.data()), 129u);
    // Index 0 is the type byte, so this flips a bit of the RSA block itself; the private key turns
    // it into an unrelated block whose OAEP check fails.
    wrapped[60] ^= 0x01;
    BYTE plain[128];
    EXPECT_EQ(m_key1024.Decrypt(wrapped, sizeof wrapped, plain, sizeof plain), 0u);
    EXPECT_EQ(GetLastError(), JUX_E_SSL_LIBRARY);
    std::vector<vesku::test::CapturedLine> lines = vesku::test::TakeLines(m_log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].message.rfind("Cannot decrypt.", 0), 0u);
}

TEST_F(RsaTest, RoomAndKeyChecks) {
    std::vector<BYTE> secret = Secret();
    BYTE out[600];
    SetLastError(0);
    EXPECT_EQ(m_key4096.Encrypt(out, 512, secret.data()), 0u);
    EXPECT_EQ(GetLastError(), JUX_E_BUFFER_TOO_SMALL);

    ASSERT_EQ(m_key4096.Encrypt(out, 513, secret.data()), 513u);
    BYTE plain[600];
    // One byte below k, though ample for the 32-byte secret: the room is judged by k.
    EXPECT_EQ(m_key4096.Decrypt(out, 513, plain, 511), 0u);
    EXPECT_EQ(GetLastError(), JUX_E_BUFFER_TOO_SMALL);

    CJUXRSA empty;
    EXPECT_EQ(empty.Encrypt(out, sizeof out, secret.data()), 0u);
    EXPECT_EQ(GetLastError(), JUX_E_UNEXPECTED);
    EXPECT_EQ(empty.Decrypt(out, 513, plain, sizeof plain), 0u);
    EXPECT_EQ(GetLastError(), JUX_E_UNEXPECTED);
    EXPECT_EQ(empty.Size(), 0u);

    // A public-only key wraps but cannot unwrap.
    TJUXByteBuffer der;
    ASSERT_GT(m_key4096.EncodePublicKey(&der), 0);
    // d2i_PublicKey moves the pointer it is given past the key, so it gets a copy and the buffer's
    // own stays put.
    const BYTE* p = der.GetData();
    CJUXRSA publicOnly;
    publicOnly.Reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der.GetLength()));
    ASSERT_NE(publicOnly.Get(), nullptr);
    EXPECT_FALSE(publicOnly.HasPrivateKey());
    ASSERT_EQ(publicOnly.Encrypt(out, sizeof out, secret.data()), 513u);
    EXPECT_EQ(publicOnly.Decrypt(out, 513, plain, sizeof plain), 0u);
    EXPECT_EQ(GetLastError(), JUX_E_UNEXPECTED);
    // The same bytes open with the full key, so the refusal above came from the missing private
    // half and not from a bad wrap.
    EXPECT_EQ(m_key4096.Decrypt(out, 513, plain, sizeof plain), 32u);
}

// 512 bits give k = 64, where k - 66 is not positive; 768 bits give k = 96, which leaves 30 bytes,
// a positive limit but short of the 32-byte secret. The two shortfalls report different errors.
TEST_F(RsaTest, KeysBelowNinetyEightBytesCannotWrap) {
    struct Case {
        unsigned bits;
        DWORD error;
    } cases[] = {{512, JUX_E_INVALID_PARAMETER}, {768, JUX_E_SSL_LIBRARY}};
    std::vector<BYTE> secret = Secret();
    for (const Case& c : cases) {
        CJUXRSA small;
        ASSERT_TRUE(small.Generate(c.bits));
        BYTE out[200];
        SetLastError(0);
        EXPECT_EQ(small.Encrypt(out, sizeof out, secret.data()), 0u) << c.bits;
        EXPECT_EQ(GetLastError(), c.error) << c.bits;
    }
}

TEST_F(RsaTest, MaxPlaintextByKind) {
    EXPECT_EQ(m_key4096.MaxPlaintext(kJUXRsaOaepSha256), 512u - 66);
    EXPECT_EQ(m_key4096.MaxPlaintext(kJUXRsaOaepSha1), 512u - 42);
    EXPECT_EQ(m_key4096.MaxPlaintext(3), 0u);
    EXPECT_EQ(CJUXRSA().MaxPlaintext(kJUXRsaOaepSha1), 0u);
}

TEST_F(RsaTest, OaepPaddingRoundTripAndMismatches) {
    std::vector<BYTE> message = Secret();
    std::vector<BYTE> block(128);
    ASSERT_TRUE(CJUXRSA::AddOaepPadding(block.data(), block.size(), message.data()));
    EXPECT_EQ(block[0], 0x00);
    BYTE out[128];
    ASSERT_EQ(CJUXRSA::CheckOaepPadding(block.data(), out, sizeof out, block.size(), 128), 32);
    EXPECT_EQ(std::vector<BYTE>(out, out + 32), message);
    // Leading zero left off: still right-aligned and decoded.
    EXPECT_EQ(CJUXRSA::CheckOaepPadding(block.data() + 1, out, sizeof out, 127, 128), 32);

    EXPECT_EQ(CJUXRSA::CheckOaepPadding(block.data(), out, 31, block.size(), 128), -1) << "room";
    std::vector<BYTE> bad = block;
    bad[0] = 0x01;
    EXPECT_EQ(CJUXRSA::CheckOaepPadding(bad.data(), out, sizeof out, bad.size(), 128), -1) << "first byte";
    bad = block;
    // The masked data starts at index 33, after the zero byte and the 32-byte masked seed. A
    // changed bit there alters the recovered seed and with it the whole data mask, so the label
    // hash no longer matches.
    bad[70] ^= 0x40;
    EXPECT_EQ(CJUXRSA::CheckOaepPadding(bad.data(), out, sizeof out, bad.size(), 128), -1) << "masked data";
    EXPECT_EQ(CJUXRSA::CheckOaepPadding(block.data(), out, sizeof out, 64, 65), -1) << "k below 66";
    // One byte below the minimum of 98: 66 bytes of overhead and the 32-byte message.
    std::vector<BYTE> small(97);
    EXPECT_FALSE(CJUXRSA::AddOaepPadding(small.data(), small.size(), message.data()));
}

TEST_F(RsaTest, SignatureIsPkcs1Sha1AndDeterministic) {
    const BYTE data[] = "host identity";
    BYTE signature[512];
    size_t room = sizeof signature;
    // sizeof counts the terminating null, so 14 bytes are signed, and verifying must cover the
    // same 14.
    ASSERT_EQ(m_key4096.Sign(data, sizeof data, signature, &room), 512u);
    EXPECT_EQ(room, 512u);

    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha1(), nullptr, m_key4096.Get()), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, signature, room, data, sizeof data), 1);
    EVP_MD_CTX_free(verify);

    BYTE second[512];
    size_t secondRoom = sizeof second;
    ASSERT_EQ(m_key4096.Sign(data, sizeof data, second, &secondRoom), 512u);
    // PKCS#1 v1.5 signature padding has no random part, unlike OAEP, so equal data gives equal
    // signatures.
    EXPECT_EQ(std::vector<BYTE>(second, second + 512), std::vector<BYTE>(signature, signature + 512));

    room = 100;
    EXPECT_EQ(m_key4096.Sign(data, sizeof data, signature, &room), 0u);
    CJUXRSA empty;
    // Full room again, so the absent key is the only reason left to fail.
    room = sizeof signature;
    EXPECT_EQ(empty.Sign(data, sizeof data, signature, &room), 0u);
}

TEST_F(RsaTest, PrivateKeyDerRoundTripsAndGarbageEmptiesTheHolder) {
    TJUXByteBuffer der;
    int32_t length = m_key1024.EncodePrivateKey(&der);
    ASSERT_GT(length, 0);
    EXPECT_EQ(der.GetData()[0], 0x30);
    // Trailing bytes are not consumed.
    BYTE extra[3] = {1, 2, 3};
    der.Append(3, extra);
    CJUXRSA parsed;
    EXPECT_EQ(parsed.ParsePrivateKey(der.GetData(), static_cast<size_t>(der.GetLength())), static_cast<size_t>(length));
    EXPECT_EQ(EVP_PKEY_eq(parsed.Get(), m_key1024.Get()), 1);
    EXPECT_TRUE(parsed.HasPrivateKey());

    TJUXByteBuffer publicDer;
    ASSERT_GT(m_key1024.EncodePublicKey(&publicDer), 0);
    // RSAPublicKey is a SEQUENCE too, but its first integer is the modulus where RSAPrivateKey has
    // a version, so it must not parse. The holder had a key before the call, which shows that
    // failure drops it.
    EXPECT_EQ(parsed.ParsePrivateKey(publicDer.GetData(), static_cast<size_t>(publicDer.GetLength())), 0u);
    EXPECT_EQ(parsed.Get(), nullptr);
    EXPECT_EQ(parsed.ParsePrivateKey(der.GetData(), 40), 0u) << "truncated";
    std::vector<vesku::test::CapturedLine> lines = vesku::test::TakeLines(m_log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message.rfind("Cannot parse PKCS#1 private key.", 0), 0u);

    CJUXRSA empty;
    TJUXByteBuffer none;
    EXPECT_EQ(empty.EncodePublicKey(&none), 0);
    EXPECT_EQ(empty.EncodePrivateKey(&none), 0);
    EXPECT_EQ(none.GetLength(), 0);
}

}  // namespace
