// The download job's peer branch: two sessions over a socket pair, the uploading session's jobs
// scripted, the downloading side a real DownloadJob over a state database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/transfer/block_summer.h"
#include "engine/transfer/download_job.h"
#include "engine/transfer/job_test_support.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/piece_hasher.h"
#include "engine/transfer/upload_queue_test_support.h"
#include "engine/transfer/virtual_socket.h"
#include "platform/files/file_calls.h"
#include "tests/support/capture_log.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/socket_pair.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {
namespace {

enum class Serve { kFile, kNotMember, kStall, kStallDelta };

// What the uploading side does with a request: send a file of its folder, answer flag 3, or offer a
// copy (or a delta, taking the checksums' first byte) and then send nothing.
class ScriptedUpload : public IFSUploadJob {
public:
    ScriptedUpload(VirtualSocket* socket, const FileState& state, Serve serve, FSSharePath file, uint64_t size)
        : m_socket(socket), m_state(state), m_serve(serve), m_file(std::move(file)), m_size(size) {}
    ~ScriptedUpload() override {
        m_socket->peer().removeVirtualSocket(m_socket);
        m_socket->release();
    }
    const FileState& fileState() const override { return m_state; }
    // Ends with the socket closed, as the queue's deletion of a real job after its run does.
    bool run() override {
        const bool sent = serve();
        m_socket->peer().removeVirtualSocket(m_socket);
        finished = true;
        return sent;
    }
    bool serve() {
        if (m_serve == Serve::kFile) {
            return CFSFileTransfer::SendFile(m_socket, m_transfer, m_file, m_size, 1, TJUXStringW(u"up")) == ER_Success;
        }
        uint8_t flag = m_serve == Serve::kNotMember    ? kTransferNotMember
                       : m_serve == Serve::kStallDelta ? kTransferSync
                                                       : kTransferCopy;
        m_socket->WriteAll(&flag, 1);
        if (m_serve == Serve::kStall || m_serve == Serve::kStallDelta) {
            m_socket->ReadAll(&flag, 1);
            if (m_serve == Serve::kStallDelta) m_socket->ReadAll(&flag, 1);  // the checksums have begun
            stalled = true;
            m_socket->ReadAll(&flag, 1);  // until the socket ends
        }
        return false;
    }
    void abort() override {
        m_transfer.abort(true);
        m_socket->Abort(u"test");
    }
    std::atomic<bool> stalled{false};
    std::atomic<bool> finished{false};

private:
    VirtualSocket* m_socket;
    FileState m_state;
    Serve m_serve;
    FSSharePath m_file;
    uint64_t m_size;
    CFSFileTransfer m_transfer{nullptr};
};

// A read double for one file (by inode): the first read that starts once `after` bytes of it were read
// fails, returns its bytes with the first one changed, or waits until released.
struct OneFileReads {
    enum class Act { kFail, kFlip, kHold };
    static inline ino_t inode = 0;
    static inline uint64_t after = 0;
    static inline Act act = Act::kFail;
    static inline std::atomic<uint64_t> bytes{0};
    static inline std::atomic<bool> acted{false};
    static inline std::atomic<bool> released{false};
    static void Reset(ino_t file, uint64_t at, Act what) {
        inode = file;
        after = at;
        act = what;
        bytes = 0;
        acted = false;
        released = false;
    }
    static ssize_t Read(int fd, void* buffer, size_t size) {
        struct stat st;
        const bool ours = fstat(fd, &st) == 0 && st.st_ino == inode;
        const bool now = ours && bytes.load() >= after && !acted.exchange(true);
        if (now && act == Act::kFail) {
            errno = EIO;
            return -1;
        }
        while (now && act == Act::kHold && !released.load()) std::this_thread::yield();
        const ssize_t got = vesku::platform::RealFileCalls().read(fd, buffer, size);
        if (ours && got > 0) bytes.fetch_add(static_cast<uint64_t>(got));
        if (now && act == Act::kFlip && got > 0) static_cast<uint8_t*>(buffer)[0] ^= 1;
        return got;
    }
};

// The calls that put a file on disk, in the order they were made from any thread: the write-back
// hints with their range, flags and the file's size when asked, the flushes and the moves, each with
// the inode of its file. Each call goes on to the table's entry from before (`before`).
struct DurableCalls {
    struct Call {
        char op;  // 'h' a write-back hint, 'f' a flush, 'm' a move of the file
        ino_t inode;
        uint64_t offset;
        uint64_t length;
        unsigned flags;
        uint64_t size;
    };
    static inline std::mutex lock;
    static inline std::vector<Call> calls;
    static inline vesku::platform::FileCallTable before;

    // The file is named by its descriptor, or by `path` under `dirfd` (the descriptor -1).
    static void Add(int dirfd, const char* path, int fd, Call call) {
        struct stat st {};
        if (fd >= 0) {
            if (fstat(fd, &st) != 0) return;
        } else if (path == nullptr || fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        call.inode = st.st_ino;
        call.size = static_cast<uint64_t>(st.st_size);
        std::lock_guard guard(lock);
        calls.push_back(call);
    }
    static int Hint(int fd, off_t offset, off_t length, unsigned flags) {
        Add(AT_FDCWD, nullptr, fd, {'h', 0, static_cast<uint64_t>(offset), static_cast<uint64_t>(length), flags, 0});
        return before.sync_file_range(fd, offset, length, flags);
    }
    static int Flush(int fd) {
        Add(AT_FDCWD, nullptr, fd, {'f', 0, 0, 0, 0, 0});
        return before.fsync(fd);
    }
    static int Move(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
        Add(olddirfd, oldpath, -1, {'m', 0, 0, 0, 0, 0});
        return before.renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    }
    // The calls on one file, in order.
    static std::vector<Call> Of(ino_t inode) {
        std::lock_guard guard(lock);
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.inode == inode) out.push_back(c);
        }
        return out;
    }
};

class PeerDownloadJobTest : public JobTest {
protected:
    static constexpr uint64_t kOwn = kLocalClient;

    void SetUp() override {
        JobTest::SetUp();
        m_services.requestDownload = [this](const FileState& local, const FileState& remote, uint64_t,
                                            VirtualSocket*& socket) {
            return m_peers->down().requestDownload(local, remote, socket) == ER_Success;
        };
        m_maker = std::make_unique<TransferJobMaker>(m_services);
        m_peers.emplace(kOwn, kPeer, [this](VirtualSocket* socket, const FileState& state) {
            return std::unique_ptr<IFSUploadJob>(std::make_unique<ScriptedUpload>(
                socket, state, m_serve, FSSharePath{W(m_upFolder.path().string()), W("file")}, m_upSize));
        });
        ASSERT_TRUE(m_peers->started());
    }
    void TearDown() override {
        m_job.reset();
        m_peers.reset();
        JobTest::TearDown();
    }
    // The uploader holds `body`; its row says `size` (the body's own when 0).
    void Upload(const std::string& body, uint64_t size = 0) {
        std::ofstream(m_upFolder / "file", std::ios::binary | std::ios::trunc) << body;
        m_upSize = size != 0 ? size : body.size();
    }
    // A peer's remote state: windows carry no content hash.
    FileState PeerRemote(const std::string& path, uint64_t size) {
        FileState remote = Remote(path, std::string(size, 'x'));
        remote.contentHash.SetLength(0);
        return remote;
    }

    bool Logged(const std::string& text) const {
        for (const std::string& m : m_log.Messages()) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }
    static std::string RandomBody(size_t n, uint32_t seed) {
        std::mt19937 random(seed);
        std::string body(n, '\0');
        for (char& c : body) c = static_cast<char>(random());
        return body;
    }

    // Before any thread starts: every line of the sessions and jobs lands here.
    CaptureLog m_log{JUX_LOG_DEBUG};
    TempDir m_upFolder;
    Serve m_serve = Serve::kFile;
    uint64_t m_upSize = 0;
    std::optional<LinkedPeers> m_peers;
    std::unique_ptr<ExecutorJob> m_job;
};

TEST_F(PeerDownloadJobTest, ResultsOfThePeerEndTheJobByTheirKind) {
    struct Case {
        const char* name;
        Serve serve;
        std::string upBody;
        uint64_t remoteSize;  // 0: the body's
        bool ran;
        int32_t state;
        std::string onDisk;
        bool tempKept;
    };
    const Case cases[] = {
        {"copied and committed", Serve::kFile, "new body of the file", 0, true, 0, "new body of the file", false},
        {"the same content is committed without a move", Serve::kFile, "old", 0, true, 0, "old", false},
        {"not available: obsolete", Serve::kFile, "", 0, false, kJobObsolete, "old", false},
        {"the peer left the share: aborted", Serve::kNotMember, "x", 0, false, kJobAborted, "old", false},
        {"shorter than its row: failed, the temporary file kept", Serve::kFile, "short", 40, false, kJobTransferFailed,
         "old", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "f" + std::to_string(n++) + ".txt";
        SyncedFile(path, "old");
        m_serve = c.serve;
        if (c.upBody.empty()) {
            std::filesystem::remove(m_upFolder / "file");
            m_upSize = 3;
        } else {
            Upload(c.upBody);
        }
        const uint64_t size = c.remoteSize != 0 ? c.remoteSize : (c.upBody.empty() ? 3 : c.upBody.size());
        m_job = Decided(PeerRemote(path, size), kPeer);
        ASSERT_NE(m_job, nullptr);
        EXPECT_EQ(m_job->run(), c.ran);
        if (!c.ran) {
            EXPECT_EQ(m_job->stateCode(), c.state);
        }
        EXPECT_EQ(ReadFile(path), c.onDisk);
        EXPECT_EQ(!TempFiles().empty(), c.tempKept);
        EXPECT_EQ(m_peers->down().socketCountForTesting(), 0u);
        for (const std::string& t : TempFiles()) std::filesystem::remove(Disk(t));
        m_job.reset();
    }
}

// A final move that fails leaves the complete new content in the temporary file; the retry takes a
// delta against that file, and the result must be installed: the old file in place is not the same.
TEST_F(PeerDownloadJobTest, ARetryAfterAFailedMoveInstallsTheNewContentAndCommitsIt) {
    const std::string old = RandomBody(1 << 20, 1);
    std::string fresh = old;
    for (size_t i = 300000; i < 304096; ++i) fresh[i] = static_cast<char>(~fresh[i]);
    SyncedFile("r.bin", old);
    Upload(fresh);
    const FileState remote = PeerRemote("r.bin", fresh.size());
    m_job = Decided(remote, kPeer);
    ASSERT_NE(m_job, nullptr);
    {
        FileFaultGuard failMove("renameat2", 1, EIO);
        EXPECT_FALSE(m_job->run());
    }
    EXPECT_EQ(m_job->stateCode(), 7);
    EXPECT_TRUE(ReadFile("r.bin") == old);
    ASSERT_EQ(TempFiles().size(), 1u);
    EXPECT_TRUE(ReadFile(TempFiles()[0]) == fresh);
    m_job.reset();
    m_log.Clear();

    m_job = Decided(remote, kPeer);
    ASSERT_NE(m_job, nullptr);
    ASSERT_TRUE(m_job->run());
    EXPECT_TRUE(Logged("File sync started"));
    EXPECT_TRUE(ReadFile("r.bin") == fresh) << "the old content was committed";
    const FileState row = Row("r.bin");
    EXPECT_TRUE(VersionVector::equals(row.versionVector, remote.versionVector));
    EXPECT_EQ(row.size, fresh.size());
    EXPECT_FALSE(HasTransferRow(row.entryId));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(m_peers->down().socketCountForTesting(), 0u);
}

TEST_F(PeerDownloadJobTest, ADeltaEqualToTheFileInPlaceIsCommittedWithoutAMove) {
    const std::string body = RandomBody(1 << 20, 2);
    SyncedFile("d.bin", body);
    Upload(body);
    const FileState remote = PeerRemote("d.bin", body.size());
    m_job = Decided(remote, kPeer);
    ASSERT_NE(m_job, nullptr);
    {
        // Any move would fail the job.
        FileFaultGuard noMove("renameat2", 1, EIO, 1000);
        ASSERT_TRUE(m_job->run());
    }
    EXPECT_TRUE(Logged("File sync started"));
    EXPECT_TRUE(ReadFile("d.bin") == body);
    const FileState row = Row("d.bin");
    EXPECT_TRUE(VersionVector::equals(row.versionVector, remote.versionVector));
    EXPECT_FALSE(HasTransferRow(row.entryId));
    EXPECT_TRUE(TempFiles().empty());
}

// A run that ended after its final move, before its commit, left the peer's version in place with
// the remote's size and time; the window carries no hash, so only the peer's "same file" proves it.
TEST_F(PeerDownloadJobTest, AFileLeftInPlaceByAnEarlierRunIsCommittedOnlyWhenThePeerFindsItTheSame) {
    struct Case {
        const char* name;
        bool sameAsPeer;
    };
    int n = 0;
    for (const Case& c : {Case{"the peer's content: committed", true}, Case{"other content: refused", false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = "p" + std::to_string(n++) + ".bin";
        const std::string old = RandomBody(6000, 5);
        const std::string fresh = RandomBody(8000, 6);
        std::string other = fresh;
        other[4000] ^= 1;
        SyncedFile(path, old);
        Upload(fresh);
        const FileState remote = PeerRemote(path, fresh.size());
        std::ofstream(Disk(path), std::ios::binary | std::ios::trunc) << (c.sameAsPeer ? fresh : other);
        ASSERT_TRUE(CFSFileImpl::SetTime(FSSharePath{W(m_root.string()), W(path)}, remote.lastModified));
        m_job = Decided(remote, kPeer);
        ASSERT_NE(m_job, nullptr);
        EXPECT_EQ(m_job->run(), c.sameAsPeer);
        const FileState row = Row(path);
        EXPECT_EQ(VersionVector::equals(row.versionVector, remote.versionVector), c.sameAsPeer);
        EXPECT_TRUE(ReadFile(path) == (c.sameAsPeer ? fresh : other));
        if (!c.sameAsPeer) {
            EXPECT_EQ(m_job->stateCode(), 1);
        }
        m_job.reset();
        for (const std::string& t : TempFiles()) std::filesystem::remove(Disk(t));
    }
}

// The uploader's file was emptied after its row was offered: its delta still ends (with the empty
// file's digest), and the job refuses what is far shorter than the row.
TEST_F(PeerDownloadJobTest, AnEmptiedSourceEndsItsDeltaAndTheSizeIsRefused) {
    const std::string old = RandomBody(7040, 3);  // whole blocks only: no short last block
    SyncedFile("e.bin", old);
    Upload("", old.size());
    m_job = Decided(PeerRemote("e.bin", old.size()), kPeer);
    ASSERT_NE(m_job, nullptr);
    EXPECT_FALSE(m_job->run());
    EXPECT_EQ(m_job->stateCode(), kJobTransferFailed);
    EXPECT_TRUE(Logged("File sync started"));
    EXPECT_TRUE(Logged("file is corrupt (based on file size)"));
    EXPECT_TRUE(ReadFile("e.bin") == old);
    ASSERT_EQ(TempFiles().size(), 1u);
    EXPECT_EQ(ReadFile(TempFiles()[0]), "");
    EXPECT_EQ(m_peers->down().socketCountForTesting(), 0u);
}

TEST_F(PeerDownloadJobTest, ConcurrentAbortEndsAStalledPeerDeltaPromptly) {
    const std::string old = RandomBody(5000, 4);
    SyncedFile("s.bin", old);
    m_serve = Serve::kStallDelta;
    Upload("never sent", old.size());
    m_job = Decided(PeerRemote("s.bin", old.size()), kPeer);
    ASSERT_NE(m_job, nullptr);
    std::atomic<bool> ran{true};
    std::thread worker([&] { ran = m_job->run(); });
    while (m_peers->queue().last<ScriptedUpload>() == nullptr ||
           !m_peers->queue().last<ScriptedUpload>()->stalled.load())
        std::this_thread::yield();
    m_job->abort(false);
    worker.join();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(m_job->stateCode(), kJobAborted);
    EXPECT_TRUE(Logged("File sync started"));
    EXPECT_TRUE(ReadFile("s.bin") == old);
    EXPECT_EQ(m_peers->down().socketCountForTesting(), 0u);
}

TEST_F(PeerDownloadJobTest, ConcurrentAbortEndsAStalledPeerCopyPromptly) {
    SyncedFile("s.txt", "old");
    m_serve = Serve::kStall;
    Upload("never sent");
    m_job = Decided(PeerRemote("s.txt", 10), kPeer);
    ASSERT_NE(m_job, nullptr);
    std::atomic<bool> ran{true};
    std::thread worker([&] { ran = m_job->run(); });
    while (m_peers->queue().last<ScriptedUpload>() == nullptr ||
           !m_peers->queue().last<ScriptedUpload>()->stalled.load())
        std::this_thread::yield();
    m_job->abort(false);
    worker.join();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(m_job->stateCode(), kJobAborted);
    EXPECT_EQ(ReadFile("s.txt"), "old");
}

// A large file's SHA-256 is taken on helper threads (the sender's whole-file digest of a delta, the
// receiver's digest of what it writes). A byte changed on the way is still refused by the digest, and
// a read failure or a cancel midway ends the transfer with the helpers gone and nothing installed.
// A large rebuilt file is set to be written to disk while it is rebuilt, each range only once written
// to its end; whether or not the system takes those hints, the file holds the new content and is still
// flushed whole after the last of them and before it is moved into place.
TEST_F(PeerDownloadJobTest, ARebuiltFileIsWrittenBackBehindItsWritesAndStillFlushedBeforeItsMove) {
    struct Case {
        const char* name;
        bool refused;
    };
    const size_t size = (20u << 20) + 5000;
    const std::string old = RandomBody(size, 8);
    std::string fresh = old;
    for (size_t i = 2000; i < size; i += 3000000) fresh[i] = static_cast<char>(~fresh[i]);
    int n = 0;
    for (const Case& c : {Case{"hints taken", false}, Case{"hints refused", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = "w" + std::to_string(n++) + ".bin";
        SyncedFile(path, old);
        Upload(fresh);
        const FileState remote = PeerRemote(path, fresh.size());
        m_job = Decided(remote, kPeer);
        ASSERT_NE(m_job, nullptr);
        m_log.Clear();
        DurableCalls::calls.clear();
        {
            std::optional<FileFaultGuard> refuse;
            if (c.refused) refuse.emplace("sync_file_range", 1, EIO, CallFaultGuard::kEvery);
            vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
            DurableCalls::before = calls;
            calls.sync_file_range = &DurableCalls::Hint;
            calls.fsync = &DurableCalls::Flush;
            calls.renameat2 = &DurableCalls::Move;
            EXPECT_TRUE(m_job->run());
            calls = DurableCalls::before;
            if (refuse) {
                EXPECT_GT(refuse->failures(), 0);
            }
        }
        EXPECT_TRUE(Logged("File sync started"));
        EXPECT_TRUE(ReadFile(path) == fresh);
        EXPECT_TRUE(VersionVector::equals(Row(path).versionVector, remote.versionVector));
        struct stat st;
        ASSERT_EQ(stat(Disk(path).c_str(), &st), 0);
        const std::vector<DurableCalls::Call> calls = DurableCalls::Of(st.st_ino);
        // The hints: one range after the other from the start, each within what was written when asked,
        // together every whole range of the file, and only ever a request to start writing.
        uint64_t hinted = 0;
        size_t lastHint = 0;
        uint64_t range = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].op != 'h') continue;
            SCOPED_TRACE(i);
            if (range == 0) range = calls[i].length;
            EXPECT_EQ(calls[i].offset, hinted);
            EXPECT_EQ(calls[i].length, range);
            EXPECT_LE(calls[i].offset + calls[i].length, calls[i].size);
            EXPECT_EQ(calls[i].flags, static_cast<unsigned>(SYNC_FILE_RANGE_WRITE));
            hinted = calls[i].offset + calls[i].length;
            lastHint = i;
        }
        ASSERT_GT(range, 0u) << "no write-back was asked for";
        EXPECT_GT(hinted + range, fresh.size());
        EXPECT_LE(hinted, fresh.size());
        // Then the whole file is flushed, and moved only after that.
        size_t flush = calls.size();
        size_t move = calls.size();
        for (size_t i = lastHint; i < calls.size(); ++i) {
            if (calls[i].op == 'f' && move == calls.size()) flush = i;
            if (calls[i].op == 'm' && move == calls.size()) move = i;
        }
        ASSERT_LT(flush, calls.size()) << "no flush after the last hint";
        ASSERT_LT(move, calls.size()) << "the file was not moved";
        EXPECT_LT(flush, move);
        EXPECT_EQ(calls[flush].size, fresh.size());
        m_job.reset();
        for (const std::string& t : TempFiles()) std::filesystem::remove(Disk(t));
    }
}

TEST_F(PeerDownloadJobTest, ConcurrentLargeDownloadsAreCheckedAndEndCleanlyWithTheirDigestsOnHelpers) {
    using Act = OneFileReads::Act;
    enum class Fault { kNone, kFlipSent, kFailSource, kCancel, kFlipBasis };
    struct Case {
        const char* name;
        bool delta;
        Fault fault;
        const char* logged;  // for a refused transfer
    };
    const Case cases[] = {
        {"a copy", false, Fault::kNone, nullptr},
        {"a copy with a byte changed on the way: refused", false, Fault::kFlipSent, "file is corrupt (based on hash)"},
        {"a copy whose source fails to read midway", false, Fault::kFailSource, "Couldn't copy file"},
        {"a copy cancelled midway", false, Fault::kCancel, nullptr},
        {"a delta", true, Fault::kNone, nullptr},
        {"a delta rebuilt from a basis read wrong: refused", true, Fault::kFlipBasis, "checksum error"},
        {"a delta whose source fails to read midway", true, Fault::kFailSource, "ReadDiff() failed"},
        {"a delta cancelled midway", true, Fault::kCancel, nullptr},
    };
    const size_t size = 3 * PieceHasher::kHelperFrom + 1000;
    const std::string old = RandomBody(size, 7);
    std::string fresh = old;
    for (size_t i = 1000; i < size; i += 400000) fresh[i] = static_cast<char>(~fresh[i]);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "h" + std::to_string(n++) + ".bin";
        SyncedFile(path, c.delta ? old : "old");
        Upload(fresh);
        const FileState remote = Remote(path, fresh);
        m_job = Decided(remote, kPeer);
        ASSERT_NE(m_job, nullptr);
        const bool onBasis = c.fault == Fault::kFlipBasis;
        struct stat st;
        ASSERT_EQ(stat((onBasis ? Disk(path) : m_upFolder / "file").c_str(), &st), 0);
        // The basis is read once whole for its checksums before the rebuild reads it.
        OneFileReads::Reset(
            st.st_ino, onBasis ? size + size / 3 : size / 3,
            c.fault == Fault::kCancel ? Act::kHold : (c.fault == Fault::kFailSource ? Act::kFail : Act::kFlip));
        m_log.Clear();
        const int started = PieceHasher::StartedHelpersForTesting();
        const int startedSums = BlockSummer::StartedHelpersForTesting();
        bool ran = false;
        {
            vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
            const auto saved = calls.read;
            if (c.fault != Fault::kNone) calls.read = &OneFileReads::Read;
            std::thread worker([&] { ran = m_job->run(); });
            if (c.fault == Fault::kCancel) {
                while (!OneFileReads::acted.load()) std::this_thread::yield();
                m_job->abort(false);
            }
            worker.join();
            OneFileReads::released = true;
            while (m_peers->queue().last<ScriptedUpload>() == nullptr ||
                   !m_peers->queue().last<ScriptedUpload>()->finished.load())
                std::this_thread::yield();
            calls.read = saved;
        }
        EXPECT_EQ(c.fault != Fault::kNone, OneFileReads::acted.load());
        EXPECT_EQ(ran, c.fault == Fault::kNone);
        EXPECT_TRUE(Logged(c.delta ? "File sync started" : "File copy started"));
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(c.logged));
        }
        if (c.fault == Fault::kCancel) {
            EXPECT_EQ(m_job->stateCode(), kJobAborted);
        }
        EXPECT_TRUE(ReadFile(path) == (ran ? fresh : (c.delta ? old : "old")));
        EXPECT_EQ(VersionVector::equals(Row(path).versionVector, remote.versionVector), ran);
        EXPECT_GE(PieceHasher::StartedHelpersForTesting(), started + (c.delta && ran ? 2 : 1));
        EXPECT_EQ(PieceHasher::RunningHelpersForTesting(), 0);
        // The basis's checksums were summed beside their reads too.
        EXPECT_GE(BlockSummer::StartedHelpersForTesting(), startedSums + (c.delta ? 1 : 0));
        EXPECT_EQ(BlockSummer::RunningHelpersForTesting(), 0);
        m_job.reset();
        for (const std::string& t : TempFiles()) std::filesystem::remove(Disk(t));
    }
}

}  // namespace
}  // namespace vesku::test
