#include "engine/transfer/peer_file_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/state/engine_paths.h"
#include "engine/state/fs_file.h"
#include "platform/base/handle.h"
#include "platform/files/file_calls.h"
#include "runtime/io/file.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/random_bytes.h"
#include "tests/support/socket_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vesku::test::TempDir;
using vesku::test::Wide;

using vesku::test::RandomBytes;

Bytes Sha256Of(const Bytes& data) {
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

void WriteFile(const std::filesystem::path& path, const Bytes& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TJUXStringW W(const std::string& s) { return TJUXStringW(Wide(s).c_str()); }

FSSharePath Item(const TempDir& root, const std::string& relative) { return {W(root.path().string()), W(relative)}; }

bool Logged(const vesku::test::CaptureLog& log, const std::string& text) {
    for (const std::string& m : log.Messages()) {
        if (m.find(text) != std::string::npos) return true;
    }
    return false;
}

// Two computers' share folders and one connected stream pair between them.
class PeerFileTransferTest : public ::testing::Test {
protected:
    ~PeerFileTransferTest() override {
        delete m_streams.first;
        delete m_streams.second;
    }

    const std::string kTemp = ".$$$_JUX_file.TMP_1";

    void TearDownPair() {
        delete m_streams.first;
        delete m_streams.second;
        m_streams = vesku::test::MakeStreamPair();
    }

    // The uploader sends `relative` of its folder, recorded with `size`; the downloader receives
    // it into "file" through the primary temporary file.
    ResultCode Transfer(const std::string& relative, uint64_t size, ResultCode* sent = nullptr) {
        CFSFileTransfer sender(nullptr);
        CFSFileTransfer receiver(nullptr);
        ResultCode sendResult = ER_General;
        std::thread uploader([&] {
            sendResult =
                CFSFileTransfer::SendFile(m_streams.first, sender, Item(m_up, relative), size, 2, TJUXStringW(u"up"));
            m_streams.first->Close();
        });
        PeerReceiveTarget target;
        target.destination = Item(m_down, "file");
        target.primaryTemp = Item(m_down, kTemp);
        target.expectedSize = size;
        target.clientId = 1;
        target.text = TJUXStringW(u"down");
        m_digest.assign(32, 0);
        const ResultCode received = CFSFileTransfer::ReceiveFile(m_streams.second, receiver, target, m_digest.data());
        m_streams.second->Close();
        uploader.join();
        if (sent != nullptr) *sent = sendResult;
        return received;
    }

    Bytes Temp() const { return ReadFile(m_down / kTemp); }
    bool HasSecondary() const {
        return std::filesystem::exists(m_down.path() /
                                       vesku::test::Narrow(std::u16string(ToSecondaryTempName(W(kTemp)).CStr())));
    }

    TempDir m_up;
    TempDir m_down;
    vesku::test::StreamPair m_streams = vesku::test::MakeStreamPair();
    Bytes m_digest;
    vesku::test::CaptureLog m_log{JUX_LOG_DEBUG};
};

TEST_F(PeerFileTransferTest, TheDownloaderChoosesCopyOrSync) {
    struct Case {
        const char* name;
        size_t size;
        bool oldFile;
        bool sync;
    };
    const Case cases[] = {
        {"704 bytes are copied", 704, true, false},
        {"705 bytes with a basis are synced", 705 * 3, true, true},
        {"no basis: copied", 100000, false, false},
        {"a basis: synced", 100000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownPair();
        const Bytes next = RandomBytes(c.size, static_cast<uint32_t>(c.size));
        Bytes old = next;
        old[c.size / 2] ^= 1;
        WriteFile(m_up / "file", next);
        std::filesystem::remove(m_down / "file");
        if (c.oldFile) WriteFile(m_down / "file", old);
        std::filesystem::remove(m_down / kTemp);
        m_log.Clear();
        ResultCode sent = ER_General;
        EXPECT_EQ(Transfer("file", c.size, &sent), ER_Success);
        EXPECT_EQ(sent, ER_Success);
        EXPECT_TRUE(Temp() == next);
        EXPECT_EQ(m_digest, Sha256Of(next));
        EXPECT_EQ(Logged(m_log, "File sync started"), c.sync);
        EXPECT_EQ(Logged(m_log, "File copy started"), !c.sync);
    }
}

TEST_F(PeerFileTransferTest, UnavailableFilesAreAnsweredWithFlagZero) {
    const std::filesystem::path outside = m_up.path().parent_path() / (m_up.path().filename().string() + "-outside");
    WriteFile(outside / "secret", RandomBytes(5000, 1));
    std::filesystem::create_directory_symlink(outside, m_up.path() / "link");
    WriteFile(m_up / ".hidden", RandomBytes(5000, 2));  // hidden by its name
    // A pipe with no writer: opening it to read would wait for ever.
    ASSERT_EQ(mkfifo((m_up.path() / "pipe").c_str(), 0600), 0);
    for (const char* relative : {"missing", ".hidden", "../x", "/etc/passwd", "link/secret", "pipe"}) {
        SCOPED_TRACE(relative);
        TearDownPair();
        std::filesystem::remove(m_down / kTemp);
        ResultCode sent = ER_General;
        EXPECT_EQ(Transfer(relative, 5000, &sent), ER_FileNotAvailable);
        EXPECT_EQ(sent, ER_FileNotAvailable);
        EXPECT_TRUE(Temp().empty());
    }
    std::filesystem::remove_all(outside);
}

// A link planted at the temporary file's name is never followed: the file it points to outside the
// share keeps its bytes, with or without a file in place to start from.
TEST_F(PeerFileTransferTest, ALinkAtTheTemporaryNameIsNotFollowed) {
    const TempDir outside;
    const Bytes kept = RandomBytes(3000, 9);
    const Bytes next = RandomBytes(100000, 10);
    WriteFile(m_up / "file", next);
    for (bool basis : {false, true}) {
        SCOPED_TRACE(basis ? "a file in place" : "no file in place");
        TearDownPair();
        WriteFile(outside / "victim", kept);
        std::filesystem::remove(m_down / "file");
        std::filesystem::remove(m_down / kTemp);
        if (basis) WriteFile(m_down / "file", RandomBytes(100000, 11));
        std::filesystem::create_symlink(outside / "victim", m_down / kTemp);
        EXPECT_EQ(Transfer("file", next.size()), ER_FileOpen);
        EXPECT_EQ(ReadFile(outside / "victim"), kept);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
        EXPECT_TRUE(std::filesystem::is_symlink(m_down / kTemp));
    }
}

// The file replaces a folder of the same name here: the folder is no basis to sync against (it
// cannot be read as a file), so the whole file is copied.
TEST_F(PeerFileTransferTest, AFolderInTheFilesPlaceIsNoBasis) {
    const Bytes next = RandomBytes(100000, 12);
    WriteFile(m_up / "file", next);
    WriteFile(m_down / "file" / "entry", RandomBytes(100000, 13));
    EXPECT_EQ(Transfer("file", next.size()), ER_Success);
    EXPECT_TRUE(Temp() == next);
    EXPECT_TRUE(Logged(m_log, "File copy started"));
}

TEST_F(PeerFileTransferTest, ACopyEqualToTheFileInPlaceIsTheSameFile) {
    const Bytes content = RandomBytes(600, 3);
    WriteFile(m_up / "file", content);
    WriteFile(m_down / "file", content);
    EXPECT_EQ(Transfer("file", content.size()), ER_Same_file);
    EXPECT_EQ(m_digest, Sha256Of(content));
}

TEST_F(PeerFileTransferTest, ASyncOverAnEarlierPartialFileReplacesIt) {
    const Bytes next = RandomBytes(300000, 4);
    Bytes old = next;
    for (size_t at = 0; at < old.size(); at += 30000) old[at] ^= 1;
    WriteFile(m_up / "file", next);
    WriteFile(m_down / "file", old);
    WriteFile(m_down / kTemp, Bytes(next.begin(), next.begin() + 100000));
    EXPECT_EQ(Transfer("file", next.size()), ER_Success);
    EXPECT_TRUE(Temp() == next);
    EXPECT_FALSE(HasSecondary());
    EXPECT_TRUE(ReadFile(m_down / "file") == old);
}

// A complete earlier attempt (its move failed) is the basis of the retry: the rebuilt file equals that
// basis, yet the file in place is still the old one, so the job must install the new content.
TEST_F(PeerFileTransferTest, ARetryOverACompleteTemporaryFileIsNotTheSameFile) {
    const Bytes next = RandomBytes(1 << 20, 5);
    Bytes old = next;
    old[1000] ^= 1;
    WriteFile(m_up / "file", next);
    WriteFile(m_down / "file", old);
    WriteFile(m_down / kTemp, next);
    EXPECT_EQ(Transfer("file", next.size()), ER_Success);
    EXPECT_TRUE(Temp() == next);
    EXPECT_EQ(m_digest, Sha256Of(next));

    // With the new content already in place there is nothing to install.
    TearDownPair();
    WriteFile(m_down / "file", next);
    EXPECT_EQ(Transfer("file", next.size()), ER_Same_file);
}

TEST_F(PeerFileTransferTest, AFileShorterThanItsRecordFailsTheCopyAndTheDownloaderPromptly) {
    WriteFile(m_up / "file", RandomBytes(500, 6));
    ResultCode sent = ER_General;
    EXPECT_EQ(Transfer("file", 700000, &sent), ER_SocketReadFailed);
    EXPECT_EQ(sent, ER_FileRead);
}

// A read double that, once `after` bytes of one file were read, runs `act` once (the user moving or
// deleting the file while it is sent).
struct ActAfterReads {
    static inline ino_t inode = 0;
    static inline uint64_t after = 0;
    static inline std::function<void()> act;
    static inline std::atomic<uint64_t> bytes{0};
    static inline std::atomic<bool> acted{false};
    static ssize_t Read(int fd, void* buffer, size_t size) {
        const ssize_t got = vesku::platform::RealFileCalls().read(fd, buffer, size);
        struct stat st;
        if (got > 0 && fstat(fd, &st) == 0 && st.st_ino == inode &&
            bytes.fetch_add(static_cast<uint64_t>(got)) + static_cast<uint64_t>(got) >= after &&
            !acted.exchange(true)) {
            act();
        }
        return got;
    }
};

// A file the user moves or deletes while its copy is sent stops being sent: at once when the file
// itself went, within a bounded number of pieces when a folder above it moved. What was sent is what
// the downloader wrote to its temporary file before its read failed.
TEST_F(PeerFileTransferTest, AFileMovedOrDeletedWhileItIsCopiedStopsBeingSent) {
    namespace fs = std::filesystem;
    const TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void()> act;
        uint64_t morePieces;  // at most this many pieces go out after the one being read
    };
    const Case cases[] = {
        {"the file deleted", [&] { fs::remove(m_up / "folder/file"); }, 0},
        {"the file renamed in its folder", [&] { fs::rename(m_up / "folder/file", m_up / "folder/other"); }, 0},
        {"the file moved out of the share", [&] { fs::rename(m_up / "folder/file", elsewhere / "file"); }, 0},
        {"its folder renamed", [&] { fs::rename(m_up / "folder", m_up / "renamed"); },
         CFSFileTransfer::kPathWalkPieces},
        {"its folder moved out of the share", [&] { fs::rename(m_up / "folder", elsewhere / "folder"); },
         CFSFileTransfer::kPathWalkPieces},
    };
    constexpr uint64_t kPiece = CFSFileTransfer::kCopyPiece;
    constexpr uint64_t kPieces = 3 * CFSFileTransfer::kPathWalkPieces;
    constexpr uint64_t kActedAt = 3;  // pieces read when the user acts
    const Bytes data = RandomBytes(kPieces * kPiece, 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownPair();
        fs::remove_all(m_up / "folder");
        fs::remove_all(m_up / "renamed");
        fs::remove_all(elsewhere / "file");
        fs::remove_all(elsewhere / "folder");
        fs::remove(m_down / kTemp);
        WriteFile(m_up / "folder/file", data);
        struct stat st;
        ASSERT_EQ(stat((m_up / "folder/file").c_str(), &st), 0);
        ActAfterReads::inode = st.st_ino;
        ActAfterReads::after = kActedAt * kPiece;
        ActAfterReads::act = c.act;
        ActAfterReads::bytes = 0;
        ActAfterReads::acted = false;
        vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
        const auto saved = calls.read;
        calls.read = &ActAfterReads::Read;
        m_log.Clear();
        ResultCode sent = ER_Success;
        const ResultCode received = Transfer("folder/file", data.size(), &sent);
        calls.read = saved;
        ASSERT_TRUE(ActAfterReads::acted.load());
        EXPECT_EQ(sent, ER_FileRead);
        EXPECT_EQ(received, ER_SocketReadFailed);
        EXPECT_TRUE(Logged(m_log, "The file has been deleted during the transfer!"));
        const Bytes got = Temp();
        EXPECT_EQ(got.size() % kPiece, 0u);
        EXPECT_GE(got.size(), kActedAt * kPiece);
        EXPECT_LE(got.size(), (kActedAt + c.morePieces) * kPiece);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
}

// A read double that counts the bytes read from one file (by inode).
struct CountReadsOf {
    static inline ino_t inode = 0;
    static inline std::atomic<uint64_t> bytes{0};
    static ssize_t Read(int fd, void* buffer, size_t size) {
        const ssize_t got = vesku::platform::RealFileCalls().read(fd, buffer, size);
        struct stat st;
        if (got > 0 && fstat(fd, &st) == 0 && st.st_ino == inode) bytes.fetch_add(static_cast<uint64_t>(got));
        return got;
    }
};

// The file in place is the whole basis: the receiver reads it once for the checksums and once for the
// blocks it copies, never a third time to learn whether the result equals it.
TEST_F(PeerFileTransferTest, TheFileInPlaceIsNotReadBackAfterASync) {
    struct Case {
        const char* name;
        size_t flipAt;  // SIZE_MAX: the file in place already holds the new content
        ResultCode result;
    };
    const size_t size = 1 << 20;
    const Case cases[] = {
        {"unchanged: nothing to install", SIZE_MAX, ER_Same_file},
        {"one byte changed: installed", size / 3, ER_Success},
        {"last byte changed: installed", size - 1, ER_Success},
    };
    const Bytes next = RandomBytes(size, 21);
    WriteFile(m_up / "file", next);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownPair();
        Bytes old = next;
        if (c.flipAt != SIZE_MAX) old[c.flipAt] ^= 1;
        WriteFile(m_down / "file", old);
        std::filesystem::remove(m_down / kTemp);
        struct stat st;
        ASSERT_EQ(stat((m_down / "file").c_str(), &st), 0);
        CountReadsOf::inode = st.st_ino;
        CountReadsOf::bytes = 0;
        vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
        const auto saved = calls.read;
        calls.read = &CountReadsOf::Read;
        m_log.Clear();
        const ResultCode received = Transfer("file", size);
        calls.read = saved;
        EXPECT_EQ(received, c.result);
        EXPECT_TRUE(Logged(m_log, "File sync started"));
        EXPECT_EQ(m_digest, Sha256Of(next));
        if (c.result == ER_Success) {
            EXPECT_TRUE(Temp() == next);
        }
        EXPECT_TRUE(ReadFile(m_down / "file") == old);
        EXPECT_LE(CountReadsOf::bytes.load(), 2 * static_cast<uint64_t>(size));
    }
}

// A read double that, once `after` bytes of one file were read, changes one byte of it in place and
// gives it a later modification time, as an editor saving it meanwhile would.
struct RewriteAfterReads {
    static inline ino_t inode = 0;
    static inline std::string path;
    static inline uint64_t after = 0;
    static inline std::atomic<uint64_t> bytes{0};
    static inline std::atomic<bool> rewritten{false};
    static ssize_t Read(int fd, void* buffer, size_t size) {
        const ssize_t got = vesku::platform::RealFileCalls().read(fd, buffer, size);
        struct stat st;
        if (got > 0 && fstat(fd, &st) == 0 && st.st_ino == inode &&
            bytes.fetch_add(static_cast<uint64_t>(got)) + static_cast<uint64_t>(got) >= after &&
            !rewritten.exchange(true)) {
            const int out = ::open(path.c_str(), O_WRONLY);
            const uint8_t byte = 0x5A;
            EXPECT_EQ(::pwrite(out, &byte, 1, 0), 1);
            const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}};
            EXPECT_EQ(::futimens(out, times), 0);
            ::close(out);
        }
        return got;
    }
};

// The file in place held the new content when the checksums were made but was changed before the
// run ended: it is looked at again, not taken for the new content, and the job installs the file.
// Changed while the file is rebuilt, its first byte (copied already) differs from the new content
// although every byte the rebuild read afterwards still matched.
TEST_F(PeerFileTransferTest, AFileInPlaceChangedDuringTheSyncIsStillReplaced) {
    const size_t size = 1 << 20;
    struct Case {
        const char* name;
        uint64_t after;  // bytes of the file in place read before it changes
    };
    const Case cases[] = {
        {"after the checksums' pass and the copied blocks' pass", 2 * static_cast<uint64_t>(size)},
        {"halfway through the copied blocks", static_cast<uint64_t>(size) + size / 2},
    };
    const Bytes next = RandomBytes(size, 22);
    ASSERT_NE(next[0], 0x5A);
    WriteFile(m_up / "file", next);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDownPair();
        WriteFile(m_down / "file", next);
        std::filesystem::remove(m_down / kTemp);
        struct stat st;
        ASSERT_EQ(stat((m_down / "file").c_str(), &st), 0);
        RewriteAfterReads::inode = st.st_ino;
        RewriteAfterReads::path = (m_down / "file").string();
        RewriteAfterReads::after = c.after;
        RewriteAfterReads::bytes = 0;
        RewriteAfterReads::rewritten = false;
        vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
        const auto saved = calls.read;
        calls.read = &RewriteAfterReads::Read;
        const ResultCode received = Transfer("file", size);
        calls.read = saved;
        ASSERT_TRUE(RewriteAfterReads::rewritten.load());
        EXPECT_EQ(received, ER_Success);
        EXPECT_TRUE(Temp() == next);
        EXPECT_EQ(m_digest, Sha256Of(next));
        EXPECT_EQ(ReadFile(m_down / "file")[0], 0x5A);
    }
}

// A read double that cuts one file to half its size right after the first read of it returned, as a
// writer truncating the file while it is sent would.
struct ShrinkAfterFirstRead {
    static inline ino_t inode = 0;
    static inline std::string path;
    static inline off_t to = 0;
    static inline std::atomic<int> reads{0};
    static ssize_t Read(int fd, void* buffer, size_t size) {
        const ssize_t got = vesku::platform::RealFileCalls().read(fd, buffer, size);
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_ino == inode && reads.fetch_add(1) == 0) {
            EXPECT_EQ(truncate(path.c_str(), to), 0);
        }
        return got;
    }
};

TEST_F(PeerFileTransferTest, AFileShrunkWhileItsDeltaIsSentAbortsTheDeltaWithOne) {
    const Bytes next = RandomBytes(4 << 20, 8);
    Bytes old = next;
    for (size_t i = 0; i < old.size(); i += 100000) old[i] ^= 0x5A;
    WriteFile(m_up / "file", next);
    WriteFile(m_down / "file", old);
    struct stat st;
    ASSERT_EQ(stat((m_up / "file").c_str(), &st), 0);
    ShrinkAfterFirstRead::inode = st.st_ino;
    ShrinkAfterFirstRead::path = (m_up / "file").string();
    ShrinkAfterFirstRead::to = static_cast<off_t>(next.size() / 2);
    ShrinkAfterFirstRead::reads = 0;
    vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
    const auto saved = calls.read;
    calls.read = &ShrinkAfterFirstRead::Read;
    ResultCode sent = ER_Success;
    const ResultCode received = Transfer("file", next.size(), &sent);
    calls.read = saved;
    EXPECT_GE(ShrinkAfterFirstRead::reads.load(), 1);
    EXPECT_EQ(sent, ER_General);
    EXPECT_EQ(received, ER_General);
    EXPECT_TRUE(Logged(m_log, "File sync started"));
    EXPECT_TRUE(Logged(m_log, "ReadDiff() failed. Error: 1 ")) << "the source's ABORT carries 1";
    EXPECT_FALSE(Logged(m_log, "Successfully sent file"));
    EXPECT_TRUE(ReadFile(m_down / "file") == old);
}

TEST_F(PeerFileTransferTest, ConcurrentAbortOfTheUploaderMidDeltaEndsBothSides) {
    // The downloader chooses a delta and then sends no checksums: the uploader waits for them.
    const Bytes body = RandomBytes(100000, 9);
    WriteFile(m_up / "file", body);
    CFSFileTransfer sender(nullptr);
    ResultCode result = ER_Success;
    std::thread uploader([&] {
        result =
            CFSFileTransfer::SendFile(m_streams.first, sender, Item(m_up, "file"), body.size(), 2, TJUXStringW(u"up"));
    });
    uint8_t offer = 0;
    ASSERT_TRUE(m_streams.second->ReadAll(&offer, 1));
    EXPECT_EQ(offer, kTransferSync);
    const uint8_t choice = kTransferSync;
    ASSERT_TRUE(m_streams.second->WriteAll(&choice, 1));
    ASSERT_TRUE(m_streams.second->Flush());
    while (!sender.runningForTesting()) std::this_thread::yield();
    // A raw stream is woken by its abort (closing its descriptor under a reader would race); the
    // upload job closes its virtual socket instead, which wakes the reader by itself.
    sender.abort(false);
    EXPECT_FALSE(sender.runningForTesting());
    uploader.join();
    EXPECT_NE(result, ER_Success);
    EXPECT_FALSE(Logged(m_log, "Successfully sent file"));
    // The downloader's side sees the stream end.
    uint8_t more = 0;
    EXPECT_FALSE(m_streams.second->ReadAll(&more, 1));
}

TEST_F(PeerFileTransferTest, ATransferObjectServesOnce) {
    CFSFileTransfer transfer(nullptr);
    WriteFile(m_up / "file", RandomBytes(100, 7));
    std::thread downloader([&] {
        CFSFileTransfer receiver(nullptr);
        PeerReceiveTarget target;
        target.destination = Item(m_down, "file");
        target.primaryTemp = Item(m_down, kTemp);
        target.expectedSize = 100;
        uint8_t digest[32];
        CFSFileTransfer::ReceiveFile(m_streams.second, receiver, target, digest);
    });
    EXPECT_EQ(CFSFileTransfer::SendFile(m_streams.first, transfer, Item(m_up, "file"), 100, 2, TJUXStringW(u"up")),
              ER_Success);
    downloader.join();
    EXPECT_EQ(CFSFileTransfer::SendFile(m_streams.first, transfer, Item(m_up, "file"), 100, 2, TJUXStringW(u"up")),
              ER_General);
    uint8_t digest[32];
    PeerReceiveTarget target;
    target.primaryTemp = Item(m_down, "other");
    EXPECT_EQ(CFSFileTransfer::ReceiveFile(m_streams.first, transfer, target, digest), ER_General);
    EXPECT_FALSE(std::filesystem::exists(m_down / "other"));
}

TEST_F(PeerFileTransferTest, ConcurrentAbortEndsABlockedTransferAndWaitsForIt) {
    // The downloader waits for an offer that never comes until another thread aborts it.
    CFSFileTransfer receiver(nullptr);
    std::atomic<bool> returned{false};
    ResultCode result = ER_Success;
    std::thread downloader([&] {
        PeerReceiveTarget target;
        target.destination = Item(m_down, "file");
        target.primaryTemp = Item(m_down, kTemp);
        target.expectedSize = 10;
        uint8_t digest[32];
        result = CFSFileTransfer::ReceiveFile(m_streams.second, receiver, target, digest);
        returned = true;
    });
    while (!receiver.runningForTesting()) std::this_thread::yield();
    receiver.abort(false);
    // The transfer's own run has ended by now; ReceiveFile itself may still be returning.
    EXPECT_FALSE(receiver.runningForTesting());
    downloader.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result, ER_SocketReadFailed);
}

TEST(PeerTempReplaceTest, DeletesRetriedOnTheClock) {
    struct Case {
        int failures;
        ResultCode result;
    };
    for (const Case c : {Case{3, ER_Success}, Case{6, ER_FileDelete}}) {
        SCOPED_TRACE(c.failures);
        TempDir dir;
        WriteFile(dir / "t", Bytes{1, 2});
        WriteFile(dir / "u", Bytes{3, 4, 5});
        vesku::test::FakeClock clock;
        ResultCode result = ER_General;
        std::atomic<bool> done{false};
        {
            vesku::test::FileFaultGuard guard("unlink", 1, EACCES, c.failures);
            // Other threads of the process may be pausing too: only this worker's pauses count.
            const int others = vesku::platform::PausedThreadsForTesting();
            std::thread worker([&] {
                result = CFSFileTransfer::replacePrimaryTemp(Item(dir, "t"), Item(dir, "u"));
                done = true;
            });
            // Each pause of the worker ends when the clock has moved on; no thread ever sleeps.
            while (!done.load()) {
                if (vesku::platform::PausedThreadsForTesting() > others) clock.Advance(500);
                std::this_thread::yield();
            }
            worker.join();
        }
        EXPECT_EQ(result, c.result);
        if (c.result == ER_Success) {
            EXPECT_EQ(ReadFile(dir / "t"), (Bytes{3, 4, 5}));
            EXPECT_FALSE(std::filesystem::exists(dir / "u"));
        } else {
            EXPECT_EQ(ReadFile(dir / "t"), (Bytes{1, 2}));
        }
    }
}

}  // namespace
