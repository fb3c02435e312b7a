// The engine's storage bodies against the openssl tool: every body the upload stream makes opens with
// `openssl enc -d`, and a body that `openssl enc` made from the same key, IV and text is the very body
// the stream makes with that IV, and decrypts through the download stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sync/engine_streams.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/scripted_stream.h"
#include "runtime/system/random.h"
#include "tests/e2e/tool_runner.h"
#include "tests/support/random_double.h"
#include "tests/support/scripted_source_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::ReadBytes;
using vesku::test::RunTool;
using vesku::test::ToHex;
using vesku::test::WriteBytes;

// Since 29 is odd, the byte runs through all 256 values before it repeats; the i >> 10 term then
// shifts each further 1024 bytes by one, so a misplaced or repeated chunk shows up in a
// comparison. With seed 3, index 0 gives 3, index 1 gives 32 and index 1024 gives 4.
std::vector<BYTE> Pattern(size_t length, BYTE seed) {
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 29 + seed + (i >> 10));
    return bytes;
}

// The body of `plain` under `key`, its IV drawn from the random source as it stands.
std::vector<BYTE> Body(const std::vector<BYTE>& plain, const std::vector<BYTE>& key) {
    vesku::test::ScriptedSourceStream source(plain, {});
    CFSCipherReaderStream reader(&source, plain.size(), key.data(), key.size(), nullptr);
    std::vector<BYTE> body;
    // 1023 cipher blocks and a half, so a read that fills the buffer ends inside a block.
    BYTE buffer[16376];
    // A successful read of 0 bytes is the end of the body; a failed read gives an empty body,
    // which the callers' checks then reject.
    for (;;) {
        DWORD count = 0;
        if (!reader.Read(buffer, sizeof buffer, &count)) {
            ADD_FAILURE() << "the body could not be read";
            return {};
        }
        if (count == 0) return body;
        body.insert(body.end(), buffer, buffer + count);
    }
}

class EngineStreamsInteropTest : public testing::Test {
protected:
    void Tool(const std::string& command) {
        // The fatal assertion returns from this helper only, so the calling test goes on to its
        // own comparison.
        ASSERT_EQ(RunTool(m_dir.path(), command), 0) << command << "\n" << vesku::test::ToolLog(m_dir.path());
    }

    vesku::test::TempDir m_dir;
};

TEST_F(EngineStreamsInteropTest, EveryBodyOpensWithOpensslEnc) {
    // Every size under the share keys' usual cipher; one size under each other key length.
    struct Row {
        size_t keyLength;
        const char* cipher;
        std::vector<size_t> sizes;
    } ciphers[] = {
        {32, "aes-256-cbc", {1, 15, 16, 17, 16383, 16384, 16385, 1 << 20}},
        {24, "aes-192-cbc", {17}},
        {16, "aes-128-cbc", {17}},
        {20, "aes-128-cbc", {17}},
    };
    for (const Row& c : ciphers) {
        const std::vector<BYTE> key = Pattern(c.keyLength, 3);
        // A 20-byte key is expected to work as AES-128 under its first 16 bytes, so the tool is
        // given just those.
        const std::string keyHex = ToHex(key.data(), c.keyLength == 20 ? 16 : c.keyLength);
        for (size_t size : c.sizes) {
            SCOPED_TRACE(std::string(c.cipher) + " key " + std::to_string(c.keyLength) + ", " + std::to_string(size) +
                         " bytes");
            const std::vector<BYTE> plain = Pattern(size, static_cast<BYTE>(size));
            const std::vector<BYTE> body = Body(plain, key);
            // An IV and one padded block are the least a body can hold. This also keeps the size()
            // - 16 below from wrapping when Body failed.
            ASSERT_GE(body.size(), 32u);
            WriteBytes(m_dir / "cipher.bin", body.data() + 16, body.size() - 16);
            // The tool takes the IV from its command line, so the body's first 16 bytes go there
            // and only the rest into the file.
            Tool(std::string("openssl enc -d -") + c.cipher + " -K " + keyHex + " -iv " + ToHex(body.data(), 16) +
                 " -in cipher.bin -out plain.bin");
            EXPECT_EQ(ReadBytes(m_dir / "plain.bin"), plain);
        }
    }
}

TEST_F(EngineStreamsInteropTest, AnOpensslFixtureIsReproducedByteForByteAndDecrypts) {
    const std::vector<BYTE> key = Pattern(32, 9);
    const std::vector<BYTE> iv = Pattern(16, 200);
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over: 0123456789 abcdefghij.\n";
    vesku::test::WriteText(m_dir / "text.txt", text);
    Tool("openssl enc -aes-256-cbc -K " + ToHex(key.data(), key.size()) + " -iv " + ToHex(iv.data(), iv.size()) +
         " -in text.txt -out fixture.bin");
    // Laid out as the stream's body is, IV first: 16 bytes, then 96 of ciphertext, as the 80-byte
    // text fills five blocks and padding adds a sixth.
    std::vector<BYTE> fixture = iv;
    const std::vector<BYTE> ciphertext = ReadBytes(m_dir / "fixture.bin");
    fixture.insert(fixture.end(), ciphertext.begin(), ciphertext.end());

    vesku::test::RandomDouble random;
    // Script and reset both come before Body, so that it draws the IV the tool was given; another
    // IV would change the ciphertext from the first block on.
    random.SetBytes(iv);
    JUXRandomPoolResetForTesting();
    const std::vector<BYTE> body = Body(std::vector<BYTE>(text.begin(), text.end()), key);
    JUXRandomPoolResetForTesting();
    EXPECT_EQ(body, fixture);

    vesku::test::ScriptedStream destination;
    CFSCipherWriterStream writer(&destination, nullptr);
    ASSERT_TRUE(writer.SetKey(key.data(), key.size()));
    // Steps of 5 never line up with the 16-byte blocks: the fourth write carries the IV's last
    // byte and four of ciphertext, and the last of the 23 writes has 2 bytes.
    for (size_t at = 0; at < fixture.size(); at += 5) {
        DWORD count = 0;
        ASSERT_TRUE(
            writer.Write(fixture.data() + at, static_cast<DWORD>(std::min<size_t>(5, fixture.size() - at)), &count));
    }
    // Closed before the comparison, because only the end of the input tells which block carries
    // the padding.
    ASSERT_TRUE(writer.Close());
    EXPECT_EQ(destination.Written(), std::vector<BYTE>(text.begin(), text.end()));
}

}  // namespace
