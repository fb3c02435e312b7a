/*
 * Exercises the file digest against real files in a temporary directory, then the computer id with
 * a substituted host name function. Expected digests come from a one-shot OpenSSL call, so the
 * block loop is compared with a computation that has no blocks. Failures and the concurrent abort
 * are produced by replacing platform calls. Those replacements, like the error counter, are
 * program-wide, so each test puts the former one back before it ends.
 */
#include "engine/state/file_digest.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "engine/state/computer_id.h"
#include "engine/state/error_counters.h"
#include "platform/files/file_calls.h"
#include "platform/system/computer_name.h"
#include "tests/support/capture_log.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::Wide;

TJUXStringW W(const std::string& utf8) {
    std::u16string s = Wide(utf8);
    return TJUXStringW(s.c_str(), static_cast<int64_t>(s.size()));
}

// Two lower-case digits per byte, high half first: 0x0e gives "0e".
std::string Hex(const BYTE* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string ReferenceSha256(const std::string& data) {
    BYTE digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return Hex(digest, length);
}

class FileDigestTest : public ::testing::Test {
protected:
    // The size seeds the generator, so each run writes the same bytes for a given size. The stream
    // is a temporary, closed at the end of its statement, so the data is in the file before a
    // digest opens it.
    std::string WriteRandom(const std::string& name, size_t size) {
        std::string data(size, '\0');
        std::mt19937 random(static_cast<unsigned>(size));
        for (char& c : data) c = static_cast<char>(random());
        std::ofstream(dir / name, std::ios::binary) << data;
        return data;
    }
    vesku::test::TempDir dir;
};

TEST_F(FileDigestTest, MatchesSha256AroundTheBlockSize) {
    // An empty file, a single byte, one byte either side of a full block, and 48 full blocks
    // followed by 17 bytes.
    const size_t sizes[] = {
        0, 1, FileDigest::kReadSize - 1, FileDigest::kReadSize, FileDigest::kReadSize + 1, 3 * 1024 * 1024 + 17};
    for (size_t size : sizes) {
        std::string name = "f" + std::to_string(size);
        std::string data = WriteRandom(name, size);
        FileDigest digest;
        TJUXByteBuffer out;
        ASSERT_TRUE(digest.compute(W((dir / name).string()), out)) << size;
        ASSERT_EQ(out.GetLength(), 32) << size;
        EXPECT_EQ(Hex(out.GetData(), 32), ReferenceSha256(data)) << size;
        // The same object computes again from the start.
        ASSERT_TRUE(digest.compute(W((dir / name).string()), out)) << size;
        EXPECT_EQ(Hex(out.GetData(), 32), ReferenceSha256(data)) << size;
    }
    // Ties the reference itself to the known digest of empty input, so that both sides cannot be
    // wrong in the same way.
    EXPECT_EQ(ReferenceSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FileDigestTest, MissingFileAndReadFailureGiveFalse) {
    // The digest logs its failures at debug level, so the capture has to start lower than that.
    vesku::test::CaptureLog log{JUX_LOG_TRACE};
    FileDigest digest;
    TJUXByteBuffer out;
    EXPECT_FALSE(digest.compute(W((dir / "missing").string()), out));
    EXPECT_THAT(log.Messages().back(), testing::HasSubstr("Open file failed: "));
    WriteRandom("f", 100);
    // The file exists by now, so the failure comes from the read and not from the open, as the
    // logged message confirms.
    vesku::test::FileFaultGuard failRead("read", 1, EIO);
    EXPECT_FALSE(digest.compute(W((dir / "f").string()), out));
    EXPECT_THAT(log.Messages().back(), testing::HasSubstr("Failed to read from file "));
    EXPECT_EQ(log.Captured().back().tag, "FileDigest");
}

TEST_F(FileDigestTest, DoesNotFollowALink) {
    WriteRandom("target", 10);
    // The target is an ordinary readable file, so only the link can make the digest fail.
    std::filesystem::create_symlink(dir / "target", dir / "link");
    FileDigest digest;
    TJUXByteBuffer out;
    EXPECT_FALSE(digest.compute(W((dir / "link").string()), out));
}

// The digest is aborted by another thread while it reads: the next block is not read and the
// answer is false.
FileDigest* g_digestToAbort = nullptr;
// Kept in globals because the replacement is a plain function pointer and cannot capture anything.
ssize_t (*g_realRead)(int, void*, size_t) = nullptr;
// The join guarantees that the flag is set before the real read starts. That block is still read
// and digested; the check at the top of the next round then returns false.
ssize_t ReadThenAbortFromAnotherThread(int fd, void* buffer, size_t size) {
    std::thread([] { g_digestToAbort->abort(); }).join();
    return g_realRead(fd, buffer, size);
}

TEST_F(FileDigestTest, ConcurrentAbortStopsTheDigest) {
    // 1 MiB is 16 blocks, so the first read leaves plenty undone when the abort arrives.
    WriteRandom("big", 1024 * 1024);
    FileDigest digest;
    g_digestToAbort = &digest;
    g_realRead = vesku::platform::FileCalls().read;
    vesku::platform::FileCalls().read = ReadThenAbortFromAnotherThread;
    TJUXByteBuffer out;
    bool computed = digest.compute(W((dir / "big").string()), out);
    // Taken out before the expectations, so that no later file read goes through a hook pointing
    // at this test's local digest.
    vesku::platform::FileCalls().read = g_realRead;
    EXPECT_FALSE(computed);
    EXPECT_TRUE(digest.aborted());
}

// Host names for the computer id.
int HostAnn(char* buffer, size_t size) {
    snprintf(buffer, size, "ann-laptop");
    return 0;
}
int HostFails(char*, size_t) {
    errno = EFAULT;
    return -1;
}

// Installs itself on construction and restores the previous counter on destruction, so nested
// instances must end in reverse order. codes is declared before m_previous and is therefore ready
// before the object is published as the counter.
class RecordingCounter : public IFSErrorCounter {
public:
    RecordingCounter() : m_previous(FSSetErrorCounter(this)) {}
    ~RecordingCounter() override { FSSetErrorCounter(m_previous); }
    void addError(int32_t code) override { codes.push_back(code); }
    std::vector<int32_t> codes;

private:
    IFSErrorCounter* m_previous;
};

TEST(ComputerIdTest, Md5OfTheUtf16NameInUpperCaseHex) {
    auto previous = vesku::platform::SetHostNameFunction(HostAnn);
    TJUXStringA id;
    bool ok = Utils::GetComputerID(id);
    TJUXStringA again;
    Utils::GetComputerID(again);
    vesku::platform::SetHostNameFunction(previous);
    ASSERT_TRUE(ok);
    // md5 of "ann-laptop" as UTF-16LE, computed independently with Python's hashlib.
    EXPECT_STREQ(id.CStr(), "0EF62642D259555C20FBAD571F0CC895");
    EXPECT_TRUE(id == again);
}

TEST(ComputerIdTest, NameFailureIsLoggedAndCounted) {
    vesku::test::CaptureLog log;
    RecordingCounter counter;
    auto previous = vesku::platform::SetHostNameFunction(HostFails);
    TJUXStringA id;
    bool ok = Utils::GetComputerID(id);
    vesku::platform::SetHostNameFunction(previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(counter.codes, std::vector<int32_t>{kErrorComputerName});
    ASSERT_FALSE(log.Captured().empty());
    EXPECT_EQ(log.Captured().back().tag, "Utils");
    EXPECT_THAT(log.Messages().back(), testing::HasSubstr("Can't calculate ComputerID, ::GetComputerNameW() failed: "));
}

}  // namespace
