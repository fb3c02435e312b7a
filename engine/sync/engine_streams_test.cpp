/*
 * Runs files and scripted sources through CFSCipherReaderStream, which puts out a random 16-byte
 * IV followed by AES-CBC ciphertext, and feeds such bodies to CFSCipherWriterStream, which gives
 * the plain bytes back. What the reader produces is checked twice: by OpenSSL's own decryption in
 * OracleDecrypt and by a round trip through WriterDecrypt. Scripted streams and a scripted random
 * source force short reads, source errors, a failing IV draw and damaged bodies. In both
 * directions a key has to be accepted before any byte passes, and the writer's Close gives the
 * final verdict on a body.
 */
#include "engine/sync/engine_streams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/sync/storage_transfer.h"
#include "runtime/openssl/cipher_context.h"
#include "runtime/openssl/testdata/scripted_stream.h"
#include "runtime/system/random.h"
#include "tests/support/capture_log.h"
#include "tests/support/random_double.h"
#include "tests/support/scripted_source_stream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using testing::HasSubstr;
using vesku::test::ScriptedSourceStream;
using vesku::test::ScriptedStream;

// Multiplying by 131 alone repeats every 256 bytes; adding i >> 9 shifts the values by one for
// each 512 bytes. With seed 3, byte 0 is 3 and byte 512 is 4, so a chunk that is lost, doubled or
// moved by 512 bytes shows up in a comparison.
std::vector<BYTE> Pattern(size_t length, BYTE seed) {
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 131 + seed + (i >> 9));
    return bytes;
}

// The key's 32 bytes select AES-256, and the IV is one 16-byte cipher block.
const std::vector<BYTE> kKey = Pattern(32, 7);
const std::vector<BYTE> kIV = Pattern(16, 99);

// Sums what a stream reports.
class CountingTracker : public IFSTrackedTransfer {
public:
    void reportTransferred(uint64_t bytes) override {
        total += bytes;
        ++reports;
    }
    uint64_t total = 0;
    int reports = 0;
};

// The next IV the runtime draws is kIV.
class FixedIV {
public:
    FixedIV() {
        // The scripted bytes are set before the pool is reset, so that the next draw takes them
        // and not bytes pooled earlier.
        m_random.SetBytes(kIV);
        JUXRandomPoolResetForTesting();
    }
    // The destructor body runs before m_random is destroyed. Resetting the pool here keeps
    // scripted bytes from being handed to a later test.
    ~FixedIV() { JUXRandomPoolResetForTesting(); }

private:
    vesku::test::RandomDouble m_random;
};

// Reads a body to its end as the HTTP layer does (16376-byte requests); false when a read failed.
bool ReadBody(CJUXStream& stream, std::vector<BYTE>& body, DWORD request = 16376) {
    // The default request is no multiple of 16 (16376 = 1023 * 16 + 8), so reads end in the middle
    // of a cipher block and the reader has to carry the rest over. A successful read of 0 bytes is
    // the end of the body. Data is appended, so after a failure the caller still sees what arrived
    // before it.
    std::vector<BYTE> buffer(request);
    for (;;) {
        DWORD count = 0;
        if (!stream.Read(buffer.data(), request, &count)) return false;
        if (count == 0) return true;
        body.insert(body.end(), buffer.begin(), buffer.begin() + count);
    }
}

// The library's own CBC decryption of a body (IV first), the oracle for what the reader produced.
bool OracleDecrypt(const EVP_CIPHER* cipher, const BYTE* key, const std::vector<BYTE>& body, std::vector<BYTE>& plain) {
    plain.clear();
    // An empty file has an empty body, without IV or padding, so this counts as a successful
    // decryption to nothing.
    if (body.empty()) return true;
    if (body.size() < 16) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The ciphertext is body.size() - 16 bytes long, and EVP_DecryptUpdate may need room for one
    // block more than its input, which makes body.size() just enough.
    plain.resize(body.size());
    int n = 0, last = 0;
    // The first 16 bytes serve as the IV and decryption starts behind them. Update holds back the
    // last block until Final has checked and removed its padding: for a 32-byte body made from 1
    // plain byte, n is 0 and last is 1.
    bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key, body.data()) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, body.data() + 16, static_cast<int>(body.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(ok ? static_cast<size_t>(n + last) : 0);
    return ok;
}

// Decrypts a body through a writer fed in the given piece sizes (repeated); the result of Close.
bool WriterDecrypt(const std::vector<BYTE>& body, const std::vector<size_t>& pieces, std::vector<BYTE>& plain,
                   CountingTracker* tracker = nullptr, const std::vector<BYTE>& key = kKey) {
    ScriptedStream destination;
    CFSCipherWriterStream writer(&destination, tracker);
    EXPECT_TRUE(writer.SetKey(key.data(), key.size()));
    // The piece sizes are used in a cycle and the last piece is cut to what is left: 32 bytes with
    // {5, 7, 1, 1} go out as 5, 7, 1, 1, 5, 7, 1, 1, 4. The list must not be empty and needs a
    // size above 0, or the loop could not advance.
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], body.size() - at);
        DWORD count = 0;
        if (!writer.Write(body.data() + at, static_cast<DWORD>(n), &count)) return false;
        EXPECT_EQ(count, n);
        at += n;
    }
    const bool closed = writer.Close();
    // The output is copied even when Close failed; after a failed Write, plain keeps its old
    // content.
    plain = destination.Written();
    return closed;
}

// Gives each test its own temporary directory, along with helpers to put a file there and to pass
// its path to the runtime's wide string type.
class EngineStreamsTest : public testing::Test {
protected:
    std::filesystem::path Plant(const std::string& name, const std::vector<BYTE>& bytes) {
        const std::filesystem::path path = dir / name;
        vesku::test::WriteText(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }
    static TJUXStringW Wide(const std::filesystem::path& path) { return TJUXStringW(vesku::test::Wide(path).c_str()); }

    vesku::test::TempDir dir;
};

TEST_F(EngineStreamsTest, BodySizesAndBothDecryptionsOfFilesFromTheDisk) {
    // A body that is not empty takes 16 bytes of IV plus (plain / 16 + 1) * 16 bytes of
    // ciphertext, because padding adds 1 to 16 bytes. So 15 plain bytes give 16 + 16 = 32, while
    // 16 give 16 + 32 = 48, a whole block being padding. The sizes around 16384 repeat this edge
    // on a larger buffer. An empty file is the exception, with no body.
    struct Row {
        size_t plain;
        size_t body;
    } rows[] = {
        {0, 0},         {1, 32},        {15, 32},       {16, 48},           {17, 48},
        {16383, 16400}, {16384, 16416}, {16385, 16416}, {1 << 20, 1048608},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.plain);
        const std::vector<BYTE> plain = Pattern(row.plain, 3);
        const std::filesystem::path path = Plant("f.bin", plain);
        // Set up before the reader exists and anew for each row, so that each body starts with the
        // known IV.
        FixedIV iv;
        FileStreamOfConstSizeDeletable file(Wide(path), row.plain);
        CountingTracker tracker;
        CFSCipherReaderStream reader(&file, row.plain, kKey.data(), kKey.size(), &tracker);
        std::vector<BYTE> body;
        ASSERT_TRUE(ReadBody(reader, body));
        ASSERT_EQ(body.size(), row.body);
        EXPECT_EQ(reader.PlainSize(), row.plain);
        EXPECT_EQ(tracker.total, row.plain) << "the plain bytes taken from the file";
        // An empty body has no IV, and begin() + 16 would lie beyond its end.
        if (row.plain > 0) {
            EXPECT_EQ(std::vector<BYTE>(body.begin(), body.begin() + 16), kIV);
        }
        std::vector<BYTE> decrypted;
        ASSERT_TRUE(OracleDecrypt(EVP_aes_256_cbc(), kKey.data(), body, decrypted));
        EXPECT_EQ(decrypted, plain);
        // The two directions count different things: for the 16384-byte row the reader's tracker
        // ends at 16384 plain bytes, this one at 16416 body bytes.
        CountingTracker written;
        ASSERT_TRUE(WriterDecrypt(body, {16384}, decrypted, &written));
        EXPECT_EQ(decrypted, plain);
        EXPECT_EQ(written.total, row.body) << "the body bytes, IV included";
    }
}

// No FixedIV here, since the point is the real draw. With one key and one plain text, a repeated
// IV would make the two bodies identical and reveal that the files are equal.
TEST_F(EngineStreamsTest, TwoBodiesOfTheSameFileHaveDifferentIVs) {
    const std::vector<BYTE> plain = Pattern(100, 1);
    std::vector<BYTE> first, second;
    for (std::vector<BYTE>* body : {&first, &second}) {
        ScriptedSourceStream source(plain, {});
        CFSCipherReaderStream reader(&source, plain.size(), kKey.data(), kKey.size(), nullptr);
        ASSERT_TRUE(ReadBody(reader, *body));
    }
    EXPECT_NE(std::vector<BYTE>(first.begin(), first.begin() + 16),
              std::vector<BYTE>(second.begin(), second.begin() + 16));
}

TEST_F(EngineStreamsTest, KeyLengthChoosesTheCipher) {
    // Lengths of 16, 24 and 32 bytes pick the matching AES variant. The other lengths tested, 20
    // and 40, fall back to AES-128 with the leading 16 bytes; 40 does not become AES-256 although
    // it has enough bytes.
    struct Row {
        size_t length;
        const EVP_CIPHER* cipher;
    } rows[] = {
        {16, EVP_aes_128_cbc()}, {24, EVP_aes_192_cbc()},
        {32, EVP_aes_256_cbc()}, {20, EVP_aes_128_cbc()},  // its first 16 bytes
        {40, EVP_aes_128_cbc()},
    };
    const std::vector<BYTE> plain = Pattern(1000, 5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        const std::vector<BYTE> key = Pattern(row.length, 77);
        ScriptedSourceStream source(plain, {});
        CFSCipherReaderStream reader(&source, plain.size(), key.data(), key.size(), nullptr);
        std::vector<BYTE> body, decrypted;
        ASSERT_TRUE(ReadBody(reader, body));
        ASSERT_TRUE(OracleDecrypt(row.cipher, key.data(), body, decrypted));
        EXPECT_EQ(decrypted, plain);
        // The writer gets the key at its full length and has to arrive at the same cipher by
        // itself.
        ASSERT_TRUE(WriterDecrypt(body, {100}, decrypted, nullptr, key));
        EXPECT_EQ(decrypted, plain);
    }
}

TEST_F(EngineStreamsTest, AShortKeyIsRefusedAndEveryReadFails) {
    vesku::test::CaptureLog log;
    // Ten bytes are fewer than the 16 that the smallest AES key needs.
    const std::vector<BYTE> key = Pattern(10, 1);
    ScriptedSourceStream source(Pattern(100, 1), {});
    CFSCipherReaderStream reader(&source, 100, key.data(), key.size(), nullptr);
    EXPECT_TRUE(reader.InitFailed());
    BYTE buffer[64];
    // The count starts at 9 to prove that a failed read sets it to 0, and the second pass proves
    // that the failure lasts.
    for (int i = 0; i < 2; ++i) {
        DWORD count = 9;
        EXPECT_FALSE(reader.Read(buffer, sizeof buffer, &count));
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(reader.GetLastError(), JUX_E_INVALID_PARAMETER);
    EXPECT_TRUE(source.ReadSizes().empty()) << "nothing is read from a source that cannot be encrypted";
    EXPECT_THAT(log.Messages(), testing::Contains(HasSubstr("Invalid cipher key.")));

    ScriptedStream destination;
    CFSCipherWriterStream writer(&destination, nullptr);
    EXPECT_FALSE(writer.SetKey(key.data(), key.size()));
    EXPECT_EQ(writer.GetLastError(), JUX_E_INVALID_PARAMETER);
    DWORD count = 0;
    EXPECT_FALSE(writer.Write(buffer, 16, &count));
}

TEST_F(EngineStreamsTest, NoRandomIVNoBody) {
    vesku::test::RandomDouble random;
    random.FailWith(5);
    // Without the reset, random bytes pooled earlier could still supply an IV and hide the failing
    // source.
    JUXRandomPoolResetForTesting();
    ScriptedSourceStream source(Pattern(100, 1), {});
    CFSCipherReaderStream reader(&source, 100, kKey.data(), kKey.size(), nullptr);
    EXPECT_TRUE(reader.InitFailed());
    std::vector<BYTE> body;
    EXPECT_FALSE(ReadBody(reader, body));
    EXPECT_TRUE(body.empty());
}

TEST_F(EngineStreamsTest, AFileThatShrankFailsAndOneThatGrewIsCutAtTheRecordedSize) {
    vesku::test::CaptureLog log;
    const std::vector<BYTE> plain = Pattern(300, 9);
    const std::filesystem::path path = Plant("f.bin", plain);
    {
        // The file holds 300 bytes but 400 were recorded, so the source runs dry 100 bytes early.
        // The body has to fail rather than end with valid padding, which would pass off a
        // shortened file as complete.
        FileStreamOfConstSizeDeletable file(Wide(path), 400);
        CFSCipherReaderStream reader(&file, 400, kKey.data(), kKey.size(), nullptr);
        std::vector<BYTE> body;
        EXPECT_FALSE(ReadBody(reader, body));
        EXPECT_EQ(reader.GetLastError(), JUX_E_TRUNCATED);
        EXPECT_EQ(file.GetLastError(), JUX_E_TRUNCATED);
        EXPECT_THAT(log.Messages(), testing::Contains(HasSubstr("File stream has changed.")));
    }
    {
        // Now 200 bytes are recorded for the same 300-byte file: the body ends after the first
        // 200, and the extra 100 are not an error.
        FileStreamOfConstSizeDeletable file(Wide(path), 200);
        CFSCipherReaderStream reader(&file, 200, kKey.data(), kKey.size(), nullptr);
        std::vector<BYTE> body, decrypted;
        ASSERT_TRUE(ReadBody(reader, body));
        ASSERT_TRUE(OracleDecrypt(EVP_aes_256_cbc(), kKey.data(), body, decrypted));
        EXPECT_EQ(decrypted, std::vector<BYTE>(plain.begin(), plain.begin() + 200));
    }
}

TEST_F(EngineStreamsTest, AMissingFileReportsItsOpenError) {
    FileStreamOfConstSizeDeletable file(Wide(dir / "gone.bin"), 10);
    // The open error can be read straight after construction, before any Read.
    EXPECT_EQ(file.GetLastError(), JUX_E_NOT_FOUND);
    BYTE buffer[16];
    DWORD count = 0;
    EXPECT_FALSE(file.Read(buffer, sizeof buffer, &count));
}

TEST_F(EngineStreamsTest, ShortSourceReadsMidFileStillGiveTheWholeBody) {
    const std::vector<BYTE> plain = Pattern(40000, 4);
    // Whole requests, then pieces of 1 to 15 bytes, then whole requests again.
    ScriptedSourceStream source(plain, {4096, 1, 7, 15, 3, 16, 9, 2, 4096, 14, 5});
    CountingTracker tracker;
    CFSCipherReaderStream reader(&source, plain.size(), kKey.data(), kKey.size(), &tracker);
    std::vector<BYTE> body, decrypted;
    ASSERT_TRUE(ReadBody(reader, body));
    EXPECT_EQ(source.Delivered(), plain.size());
    // For 40000 bytes this is 16 + 2501 * 16 = 40032.
    EXPECT_EQ(body.size(), 16 + (plain.size() / 16 + 1) * 16);
    ASSERT_TRUE(OracleDecrypt(EVP_aes_256_cbc(), kKey.data(), body, decrypted));
    EXPECT_EQ(decrypted, plain);
    EXPECT_EQ(tracker.total, plain.size());
}

TEST_F(EngineStreamsTest, ASmallReadBufferGetsEveryStagedByte) {
    const std::vector<BYTE> plain = Pattern(5000, 8);
    ScriptedSourceStream source(plain, {});
    CFSCipherReaderStream reader(&source, plain.size(), kKey.data(), kKey.size(), nullptr);
    std::vector<BYTE> body, decrypted;
    // Seven bytes are less than the IV and less than a cipher block, so both have to be handed out
    // over several reads. The 5024-byte body takes at least 718 of them.
    ASSERT_TRUE(ReadBody(reader, body, 7));
    ASSERT_TRUE(OracleDecrypt(EVP_aes_256_cbc(), kKey.data(), body, decrypted));
    EXPECT_EQ(decrypted, plain);
}

TEST_F(EngineStreamsTest, ASourceFailureFailsTheBodyWithItsCode) {
    ScriptedSourceStream source(Pattern(50000, 4), {});
    source.FailAt(20000, JUX_E_STREAM_ABORTED_BY_PEER);
    CFSCipherReaderStream reader(&source, 50000, kKey.data(), kKey.size(), nullptr);
    std::vector<BYTE> body;
    EXPECT_FALSE(ReadBody(reader, body));
    EXPECT_EQ(reader.GetLastError(), JUX_E_STREAM_ABORTED_BY_PEER);
    // What came out before the failure cannot exceed the 20000 delivered bytes by more than an IV
    // and one block.
    EXPECT_LT(body.size(), 20000u + 32);
}

TEST_F(EngineStreamsTest, TheWriterGathersTheIVAcrossSmallWrites) {
    const std::vector<BYTE> plain = Pattern(1000, 6);
    ScriptedSourceStream source(plain, {});
    CFSCipherReaderStream reader(&source, plain.size(), kKey.data(), kKey.size(), nullptr);
    std::vector<BYTE> body, decrypted;
    ASSERT_TRUE(ReadBody(reader, body));
    struct Row {
        std::vector<size_t> pieces;
    } rows[] = {{{1}}, {{7}}, {{5, 1, 7}}, {{5, 7, 1, 1}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pieces.size());
        CountingTracker tracker;
        ASSERT_TRUE(WriterDecrypt(body, row.pieces, decrypted, &tracker));
        EXPECT_EQ(decrypted, plain);
        EXPECT_EQ(tracker.total, body.size());
    }
}

TEST_F(EngineStreamsTest, ADamagedOrCutBodyFailsAtClose) {
    const std::vector<BYTE> plain = Pattern(100, 2);
    ScriptedSourceStream source(plain, {});
    CFSCipherReaderStream reader(&source, plain.size(), kKey.data(), kKey.size(), nullptr);
    std::vector<BYTE> body;
    ASSERT_TRUE(ReadBody(reader, body));
    std::vector<BYTE> flipped = body;
    flipped.back() ^= 0x40;
    struct Row {
        const char* name;
        std::vector<BYTE> body;
    } rows[] = {
        {"flipped byte in the last block", flipped},
        {"9 bytes: inside the IV", std::vector<BYTE>(body.begin(), body.begin() + 9)},
        {"IV and 9 bytes: off the grid", std::vector<BYTE>(body.begin(), body.begin() + 25)},
        {"the last block missing", std::vector<BYTE>(body.begin(), body.end() - 16)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so that a message logged by an earlier row cannot satisfy
        // this one.
        vesku::test::CaptureLog log;
        std::vector<BYTE> decrypted;
        EXPECT_FALSE(WriterDecrypt(row.body, {16384}, decrypted));
        EXPECT_THAT(log.Messages(), testing::Contains(HasSubstr("Cannot decrypt final data.")));
    }
}

TEST_F(EngineStreamsTest, AnEmptyBodyGivesAnEmptyFile) {
    ScriptedStream destination;
    CFSCipherWriterStream writer(&destination, nullptr);
    ASSERT_TRUE(writer.SetKey(kKey.data(), kKey.size()));
    // Zero bytes are the valid body of an empty file, so Close succeeds without an IV, whereas a
    // body cut inside its IV fails.
    EXPECT_TRUE(writer.Close());
    EXPECT_TRUE(destination.Written().empty());
    EXPECT_EQ(destination.CloseCalls(), 0) << "the caller closes its file itself";
}

TEST_F(EngineStreamsTest, AnAbortedBodyDoesNotCloseCleanly) {
    ScriptedStream destination;
    CFSCipherWriterStream writer(&destination, nullptr);
    ASSERT_TRUE(writer.SetKey(kKey.data(), kKey.size()));
    EXPECT_TRUE(writer.Abort(u"cut"));
    EXPECT_EQ(vesku::test::Narrow(writer.AbortReason().CStr()), "cut");
    // No byte was written, and an empty body would normally close well, so the failure can only
    // come from the abort.
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(writer.GetLastError(), JUX_E_STREAM_ABORTED);
}

}  // namespace
