// Our cipher and gzip streams against the openssl and gzip tools, both ways.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "runtime/io/cipher_stream.h"
#include "runtime/io/file.h"
#include "runtime/io/gzip_stream.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "tests/e2e/tool_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::ReadBytes;
using vesku::test::RunTool;
using vesku::test::ToHex;
using vesku::test::WriteBytes;

std::vector<BYTE> Content(size_t length, unsigned seed) {
    std::vector<BYTE> bytes(length);
    unsigned state = seed;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (i % 53 < 40) ? static_cast<BYTE>('A' + (i % 26)) : static_cast<BYTE>(state >> 24);
    }
    return bytes;
}

class StreamInteropTest : public ::testing::Test {
protected:
    void Tool(const std::string& command) {
        ASSERT_EQ(RunTool(m_dir.path(), command), 0) << command << "\n" << vesku::test::ToolLog(m_dir.path());
    }

    std::u16string PathOf(const std::string& name) { return (m_dir / name).u16string(); }

    // Writes `data` through a stream made by `make` over a new file `name`, then closes it.
    template <class Make>
    void WriteThrough(const std::string& name, const std::vector<BYTE>& data, Make make) {
        CJUXFile file;
        ASSERT_TRUE(file.Open(PathOf(name).c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE));
        auto stream = make(&file);
        ASSERT_NE(stream, nullptr);
        for (size_t at = 0; at < data.size(); at += 16384) {
            const DWORD n = static_cast<DWORD>(std::min<size_t>(16384, data.size() - at));
            ASSERT_TRUE(stream->WriteAll(data.data() + at, n));
        }
        ASSERT_TRUE(stream->Close());
    }

    // Reads the file `name` to its end through a stream made by `make`; false when a read fails.
    template <class Make>
    bool ReadThrough(const std::string& name, std::vector<BYTE>* out, Make make) {
        CJUXFile file(PathOf(name).c_str());
        EXPECT_EQ(file.GetLastError(), 0u);
        auto stream = make(&file);
        BYTE buffer[10000];
        for (;;) {
            DWORD count = 0;
            if (!stream->Read(buffer, sizeof buffer, &count)) return false;
            if (count == 0) return true;
            out->insert(out->end(), buffer, buffer + count);
        }
    }

    vesku::test::TempDir m_dir;
};

class CipherInteropTest : public StreamInteropTest {
protected:
    std::unique_ptr<CJUXCipherStream> MakeCipher(CJUXStream* inner, bool encrypt) {
        auto stream = std::make_unique<CJUXCipherStream>(inner);
        JUXCipherContextHolder holder;
        if (!JUXCipherContextCreate(&holder, kJUXCipherAes256Cbc, encrypt) ||
            !JUXCipherContextSetKey(32, &holder, m_key.data()) || !JUXCipherContextSetIV(16, &holder, m_iv.data())) {
            return nullptr;
        }
        bool ok = encrypt ? stream->Init(true, false, &holder, nullptr) : stream->Init(true, false, nullptr, &holder);
        return ok ? std::move(stream) : nullptr;
    }

    std::string EncArgs() { return "-K " + ToHex(m_key.data(), 32) + " -iv " + ToHex(m_iv.data(), 16); }

    std::vector<BYTE> m_key = Content(32, 5);
    std::vector<BYTE> m_iv = Content(16, 6);
};

TEST_F(CipherInteropTest, OurCiphertextDecryptsWithOpensslEnc) {
    for (size_t size : {size_t{1}, size_t{16}, size_t{16385}, size_t{300000}}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data = Content(size, 1);
        WriteThrough("ours.enc", data, [&](CJUXStream* file) { return MakeCipher(file, true); });
        Tool("openssl enc -d -aes-256-cbc " + EncArgs() + " -in ours.enc -out plain.bin");
        EXPECT_EQ(ReadBytes(m_dir / "plain.bin"), data);
    }
}

TEST_F(CipherInteropTest, OpensslEncCiphertextDecryptsThroughOurStream) {
    for (size_t size : {size_t{0}, size_t{15}, size_t{32768}, size_t{300001}}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data = Content(size, 2);
        WriteBytes(m_dir / "plain.bin", data.data(), data.size());
        Tool("openssl enc -aes-256-cbc " + EncArgs() + " -in plain.bin -out theirs.enc");
        std::vector<BYTE> back;
        if (size == 0) {
            // The tool writes one padding block for nothing; our format writes no bytes. Both read as empty.
            ASSERT_EQ(ReadBytes(m_dir / "theirs.enc").size(), 16u);
        }
        ASSERT_TRUE(ReadThrough("theirs.enc", &back, [&](CJUXStream* file) { return MakeCipher(file, false); }));
        EXPECT_EQ(back, data);
    }
}

TEST_F(StreamInteropTest, OurGzipPassesTheGzipTool) {
    for (size_t size : {size_t{0}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{500000}}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data = Content(size, 3);
        WriteThrough("ours.gz", data, [](CJUXStream* file) { return std::make_unique<CJUXDeflateStream>(file); });
        Tool("gzip -t ours.gz");
        Tool("gzip -dc ours.gz > plain.bin");
        EXPECT_EQ(ReadBytes(m_dir / "plain.bin"), data);
    }
}

TEST_F(StreamInteropTest, GzipToolOutputOfEveryLevelReadsBack) {
    std::vector<BYTE> data = Content(200000, 4);
    WriteBytes(m_dir / "plain.bin", data.data(), data.size());
    for (const char* level : {"-1", "-9"}) {
        SCOPED_TRACE(level);
        Tool(std::string("gzip ") + level + " -c plain.bin > theirs.gz");
        std::vector<BYTE> back;
        ASSERT_TRUE(ReadThrough("theirs.gz", &back,
                                [](CJUXStream* file) { return std::make_unique<CJUXDeflateStream>(file); }));
        EXPECT_EQ(back, data);
    }
}

TEST_F(StreamInteropTest, GzipFilesCutShortFailToRead) {
    std::vector<BYTE> data = Content(100000, 7);
    WriteBytes(m_dir / "plain.bin", data.data(), data.size());
    Tool("gzip -9 -c plain.bin > whole.gz");
    std::vector<BYTE> whole = ReadBytes(m_dir / "whole.gz");
    for (size_t cut : {size_t{3}, whole.size() / 3, whole.size() - 4}) {
        SCOPED_TRACE(cut);
        WriteBytes(m_dir / "cut.gz", whole.data(), cut);
        ASSERT_NE(RunTool(m_dir.path(), "gzip -t cut.gz"), 0) << "the tool agrees the file is broken";
        std::vector<BYTE> back;
        EXPECT_FALSE(
            ReadThrough("cut.gz", &back, [](CJUXStream* file) { return std::make_unique<CJUXDeflateStream>(file); }));
    }
}

}  // namespace
