// Our RSA, certificate, cipher, envelope and signature code against the openssl tool and Python.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "runtime/openssl/cipher_context.h"
#include "runtime/openssl/envelope.h"
#include "runtime/openssl/rsa.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/test_keys.h"
#include "runtime/openssl/update_signature.h"
#include "tests/e2e/tool_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::ReadBytes;
using vesku::test::RunTool;
using vesku::test::ToHex;
using vesku::test::WriteBytes;
using vesku::test::WriteText;

// Each test gets a fresh scratch folder where the two sides swap files. The same 4096-bit key is
// held in memory as m_key and on disk as key.pem, so what one side writes the other can open.
// Results are compared only after passing through the outside tool, so a mistake made alike in our
// encoder and decoder still shows.
class CryptoInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey4096Pem, &m_key));
        WriteText(m_dir / "key.pem", vesku::test::kTestKey4096Pem);
        // Eleven is odd, so the 32 bytes all differ even after wrapping at 256 (index 24 gives
        // 265, stored as 9); a shifted or cut secret can't compare equal.
        for (size_t i = 0; i < m_secret.size(); ++i) m_secret[i] = static_cast<BYTE>(i * 11 + 1);
    }

    // Runs a tool and fails the test with its output when it does not succeed.
    void Tool(const std::string& command) {
        // A fatal assertion returns from this helper only: the failure is recorded, but the
        // calling test goes on to its next line.
        ASSERT_EQ(RunTool(m_dir.path(), command), 0) << command << "\n" << vesku::test::ToolLog(m_dir.path());
    }

    vesku::test::TempDir m_dir;
    CJUXRSA m_key;
    // Written with parentheses because braces would make a vector holding the single byte 32.
    std::vector<BYTE> m_secret = std::vector<BYTE>(32);
};

TEST_F(CryptoInteropTest, OurWrapOpensWithPkeyutlSha256Oaep) {
    BYTE wrapped[513];
    ASSERT_EQ(m_key.Encrypt(wrapped, sizeof wrapped, m_secret.data()), 513u);
    // Encrypt returns 513 bytes, one leading byte and then the 512-byte RSA block. The tool takes
    // exactly one block of the key's size, so the first byte is left out.
    WriteBytes(m_dir / "block.bin", wrapped + 1, 512);
    // Both digests must be named, since the tool's OAEP default is SHA-1 and the block would not
    // open with it.
    Tool(
        "openssl pkeyutl -decrypt -inkey key.pem -in block.bin -out plain.bin -pkeyopt rsa_padding_mode:oaep "
        "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256");
    EXPECT_EQ(ReadBytes(m_dir / "plain.bin"), m_secret);
}

TEST_F(CryptoInteropTest, PkeyutlSha1OaepBlockOpensThroughTheKBytePath) {
    WriteBytes(m_dir / "secret.bin", m_secret.data(), m_secret.size());
    // No digest options here, so OAEP and its mask function use the tool's SHA-1 default.
    Tool("openssl pkeyutl -encrypt -inkey key.pem -in secret.bin -out block.bin -pkeyopt rsa_padding_mode:oaep");
    std::vector<BYTE> block = ReadBytes(m_dir / "block.bin");
    ASSERT_EQ(block.size(), 512u);
    BYTE plain[512];
    // The block goes in as the bare 512 bytes, without the leading byte that Encrypt puts in front
    // of its own output.
    ASSERT_EQ(m_key.Decrypt(block.data(), block.size(), plain, sizeof plain), 32u);
    EXPECT_EQ(std::vector<BYTE>(plain, plain + 32), m_secret);
}

TEST_F(CryptoInteropTest, SignatureVerifiesWithDgstSha1) {
    const std::string data = "host registration";
    WriteText(m_dir / "data.txt", data);
    BYTE signature[512];
    // Goes in as the buffer's capacity and serves below as the signature's length; for a 4096-bit
    // key both are 512.
    size_t room = sizeof signature;
    ASSERT_EQ(m_key.Sign(reinterpret_cast<const BYTE*>(data.data()), data.size(), signature, &room), 512u);
    WriteBytes(m_dir / "data.sig", signature, room);
    Tool("openssl pkey -in key.pem -pubout -out public.pem");
    Tool("openssl dgst -sha1 -verify public.pem -signature data.sig data.txt");
}

TEST_F(CryptoInteropTest, Pkcs1DerTravelsBothWays) {
    TJUXByteBuffer privateDer;
    TJUXByteBuffer publicDer;
    ASSERT_GT(m_key.EncodePrivateKey(&privateDer), 0);
    ASSERT_GT(m_key.EncodePublicKey(&publicDer), 0);
    WriteBytes(m_dir / "private.der", privateDer.GetData(), static_cast<size_t>(privateDer.GetLength()));
    WriteBytes(m_dir / "public.der", publicDer.GetData(), static_cast<size_t>(publicDer.GetLength()));
    // With -check the tool also tests that the primes and exponents fit together, beyond the DER
    // merely parsing.
    Tool("openssl rsa -inform DER -in private.der -check -noout");
    Tool("openssl rsa -RSAPublicKey_in -inform DER -in public.der -noout");

    // Without -traditional, newer openssl releases write PKCS#8, a different structure from the
    // PKCS#1 form tested here.
    Tool(
        "openssl genrsa -traditional -out traditional.pem 1024 && "
        "openssl rsa -traditional -in traditional.pem -outform DER -out traditional.der");
    std::vector<BYTE> der = ReadBytes(m_dir / "traditional.der");
    CJUXRSA parsed;
    // The return value is the number of bytes consumed, so equality means nothing was left over.
    // The 1024-bit key differs from the fixture's, and its Size is 1024 / 8 = 128.
    EXPECT_EQ(parsed.ParsePrivateKey(der.data(), der.size()), der.size());
    EXPECT_EQ(parsed.Size(), 128u);
}

TEST_F(CryptoInteropTest, HostCertificateReadsWithX509) {
    TJUXByteBuffer certificate;
    ASSERT_TRUE(m_key.CreateSelfSignedCertificate(134117966450000000ull, nullptr, &certificate, 137273294450000000ull));
    WriteBytes(m_dir / "host.der", certificate.GetData(), static_cast<size_t>(certificate.GetLength()));
    Tool("openssl x509 -inform DER -in host.der -noout -text > host.txt");
    Tool("grep -q 'CN = com.quorbel.vesku.host' host.txt && grep -q 'Key Usage: critical' host.txt");
    // By default openssl does not check a self-signed root's own signature, so -check_ss_sig is
    // what makes this a real test of it. The fixed -attime must stay within the certificate's
    // validity and keeps the result independent of the clock.
    Tool(
        "openssl x509 -inform DER -in host.der -out host.pem && "
        "openssl verify -check_ss_sig -CAfile host.pem -attime 1800000000 host.pem");
}

TEST_F(CryptoInteropTest, CipherContextsMatchOpensslEncBothWays) {
    std::vector<BYTE> key(32);
    std::vector<BYTE> iv(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(0x30 + i);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<BYTE>(0xC0 + i);
    // 1000 is not a multiple of 16, so padding is exercised: 62 full blocks leave 8 bytes, and the
    // ciphertext is 1008 bytes long.
    std::vector<BYTE> plaintext(1000);
    for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<BYTE>(i * 13);
    // -K and -iv pass the raw key and IV in hex, so no passphrase derivation or salt header comes
    // into play.
    const std::string keyArgs = " -K " + ToHex(key.data(), key.size()) + " -iv " + ToHex(iv.data(), iv.size());

    auto run = [&](bool encrypt, const std::vector<BYTE>& input) {
        JUXCipherContextHolder holder;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(JUXCipherContextCreate(&holder, kJUXCipherAes256Cbc, encrypt));
        EXPECT_TRUE(JUXCipherContextSetKey(key.size(), &holder, key.data()));
        EXPECT_TRUE(JUXCipherContextSetIV(iv.size(), &holder, iv.data()));
        std::vector<BYTE> output(input.size() + 32);
        JUXCipherIo io{input.data(), output.data(), output.size()};
        EXPECT_TRUE(JUXCipherContextUpdate(&io, &holder, input.size()));
        // After Update, io.room holds the bytes written instead of the space offered, so Final
        // continues right behind them and the two counts add up to the output's length.
        JUXCipherIo last{nullptr, output.data() + io.room, 16};
        EXPECT_TRUE(JUXCipherContextFinal(&last, &holder));
        output.resize(io.room + last.room);
        return output;
    };

    std::vector<BYTE> ours = run(true, plaintext);
    WriteBytes(m_dir / "ours.bin", ours.data(), ours.size());
    Tool("openssl enc -d -aes-256-cbc" + keyArgs + " -in ours.bin -out plain.bin");
    EXPECT_EQ(ReadBytes(m_dir / "plain.bin"), plaintext);

    WriteBytes(m_dir / "plain2.bin", plaintext.data(), plaintext.size());
    Tool("openssl enc -aes-256-cbc" + keyArgs + " -in plain2.bin -out theirs.bin");
    EXPECT_EQ(run(false, ReadBytes(m_dir / "theirs.bin")), plaintext);
}

TEST_F(CryptoInteropTest, EnvelopeMacAndPlaintextReproduceWithPythonAndOpenssl) {
    std::vector<BYTE> plaintext = {'s', 'h', 'a', 'r', 'e', ' ', 'k', 'e', 'y', ' ', 'b', 'y', 't', 'e', 's', '!', '?'};
    TJUXByteBuffer envelope;
    ASSERT_TRUE(JUXSealEnvelope(m_secret.data(), &envelope, plaintext.data(), plaintext.size()));
    // 81 fixed bytes are version 1, IV 16, salt 32 and MAC 32. The 17-byte plaintext is one over a
    // block, so it pads to 32 and the envelope is 113 bytes.
    ASSERT_EQ(envelope.GetLength(), 81 + 32);
    WriteBytes(m_dir / "envelope.bin", envelope.GetData(), static_cast<size_t>(envelope.GetLength()));
    WriteBytes(m_dir / "key.bin", m_secret.data(), m_secret.size());
    // The MAC covers version, IV and ciphertext, here the first 49 bytes; the salt enters only
    // through the MAC key, SHA-256 of key and salt. A failed assert exits non-zero, which fails
    // Tool.
    WriteText(m_dir / "check.py", R"(import hashlib, hmac, sys
e = open('envelope.bin', 'rb').read()
key = open('key.bin', 'rb').read()
assert e[0] == 1, 'version'
salt, mac = e[-64:-32], e[-32:]
macKey = hashlib.sha256(key + salt).digest()
assert hmac.compare_digest(hmac.new(macKey, e[:-64], hashlib.sha256).digest(), mac), 'mac'
open('iv.hex', 'w').write(e[1:17].hex())
open('ciphertext.bin', 'wb').write(e[17:-64])
)");
    Tool("python3 check.py");
    // The cipher uses the secret itself, not the derived MAC key. check.py must have run first, as
    // it writes iv.hex and ciphertext.bin.
    Tool("openssl enc -d -aes-256-cbc -K " + ToHex(m_secret.data(), m_secret.size()) +
         " -iv $(cat iv.hex) -in ciphertext.bin -out plain.bin");
    EXPECT_EQ(ReadBytes(m_dir / "plain.bin"), plaintext);
}

TEST_F(CryptoInteropTest, UpdateSignaturesMadeWithSmime) {
    const std::string data = "<update version=\"1.0.0.10966\"/>\n";
    WriteText(m_dir / "version.xml", data);
    for (const char* anchor : {"anchor1", "anchor2"}) {
        Tool(std::string("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=") + anchor +
             " -keyout " + anchor + ".key.pem -out " + anchor + ".pem");
    }
    // Signed by the second anchor, so verification has to look past the first entry. -binary keeps
    // the newline in the data from being turned into CRLF, which would change the signed bytes.
    Tool(
        "openssl smime -sign -binary -md sha256 -outform PEM -in version.xml -signer anchor2.pem "
        "-inkey anchor2.key.pem -out sha256.p7");
    // The signer is in the anchor list as well, leaving the SHA-1 digest as the reason for
    // refusal.
    Tool(
        "openssl smime -sign -binary -md sha1 -outform PEM -in version.xml -signer anchor1.pem "
        "-inkey anchor1.key.pem -out sha1.p7");
    std::vector<BYTE> a1 = ReadBytes(m_dir / "anchor1.pem");
    std::vector<BYTE> a2 = ReadBytes(m_dir / "anchor2.pem");
    std::vector<BYTE> s256 = ReadBytes(m_dir / "sha256.p7");
    std::vector<BYTE> s1 = ReadBytes(m_dir / "sha1.p7");
    // The copies supply the terminating null that the raw file bytes lack, and they must outlive
    // the pointers kept in anchors.
    std::string anchor1(a1.begin(), a1.end()), anchor2(a2.begin(), a2.end());
    std::string sha256(s256.begin(), s256.end()), sha1(s1.begin(), s1.end());
    const char* anchors[] = {anchor1.c_str(), anchor2.c_str()};

    vesku::test::CaptureLog log;
    JUXUpdaterLogFacility facility{TJUXStringW(u"Updater")};
    EXPECT_TRUE(JUXVerifyDigitalSignatureWith(data.c_str(), sha256.c_str(), &facility, anchors, 2));
    EXPECT_TRUE(vesku::test::TakeLines(log).empty());
    EXPECT_FALSE(JUXVerifyDigitalSignatureWith(data.c_str(), sha1.c_str(), &facility, anchors, 2));
    std::vector<vesku::test::CapturedLine> lines = vesku::test::TakeLines(log);
    ASSERT_EQ(lines.size(), 1u);
    // The whole message is compared, so any change to the logged wording has to be made here too.
    EXPECT_EQ(lines[0].message, "Version signature failed to verify: Digest algorithm is not SHA256..");
}

}  // namespace
