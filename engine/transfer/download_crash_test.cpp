// A download killed at any system call of its run, file or database, leaves the target with its old
// or its new content and a database that never claims more than the disk holds; a clean rerun after
// a restart finishes the job.
//
// Each attempt runs in a child process over the state database on disk, as the engine does: the
// child opens it, runs one storage download that replaces a small file (the database commits once
// while the body arrives, as its periodic commit would during a download, and once after the run,
// then closes), and is killed at the n-th call of one kind, for every n the run makes. The parent
// then opens the same database as a restarted engine would and checks, then reruns the job.
//
// The child is this test program started afresh (told its part through the environment), never a fork: the parent has
// threads of its own by then, and a fork copies whatever lock one of them held (the sanitizers' allocator's among them)
// into a child that then waits for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/core/engine_core_services_adapter.h"
#include "engine/core/share_collection.h"
#include "engine/framework/callback.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_fault_vfs.h"
#include "engine/state/database_test_fixture.h"
#include "engine/state/engine_paths.h"
#include "engine/state/fs_file.h"
#include "engine/sync/change_manager.h"
#include "engine/transfer/download_job.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/upload_queue_test_support.h"
#include "engine/transfer/virtual_socket.h"
#include "platform/base/handle.h"
#include "platform/files/files.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/socket_pair.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kShare = 7;
constexpr uint64_t kLocalClient = 100;
constexpr uint64_t kPeer = 200;

const std::string kBefore = "old content";
const std::string kAfter = "new content, longer than the old";

// The peer case: large enough for a delta, the new content two changed blocks and a longer tail.
std::string PeerBody(bool after) {
    std::mt19937 random(5);
    std::string body(9000, '\0');
    for (char& c : body) c = static_cast<char>(random());
    if (after) {
        for (size_t i = 1000; i < 1700; ++i) body[i] = static_cast<char>(~body[i]);
        for (size_t i = 6000; i < 6100; ++i) body[i] = 'x';
        body += std::string(1500, 'y');
    }
    return body;
}
const std::string kPeerBefore = PeerBody(false);
const std::string kPeerAfter = PeerBody(true);

// What one kind of run downloads: a storage body, or another computer's file by a delta over an
// earlier attempt's temporary file.
struct Scenario {
    bool peer = false;
    std::string before = kBefore;
    std::string after = kAfter;
};

// The database's periodic commit, driven on its fake clock.
class Committer {
public:
    Committer(DatabaseSerialization& db, FakeClock& clock) : m_db(db), m_clock(clock) {}
    void commit() {
        platform::WaitForClockWaiters(1);
        m_clock.Advance(1000);
        m_db.waitForPeriodicCommitsForTesting(++m_count);
    }

private:
    DatabaseSerialization& m_db;
    FakeClock& m_clock;
    uint64_t m_count = 0;
};

// The storage body written in pieces through the platform's files area, so its writes can be the
// call the guard kills at; the database commits before the body arrives, so the temporary file's
// record is durable while the file is being written.
class WritingStorage : public IFSStorageTransfers {
public:
    bool doUploadJob(IFSStorageUploadJob&, bool*) override { return false; }
    bool doDownloadJob(IFSStorageDownloadJob&, const FSSharePath& temp, DWORD* status) override {
        *status = 0;
        if (committer != nullptr) committer->commit();
        HANDLE file = CreateFileW(temp.full().CStr(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool ok = true;
        for (size_t at = 0; ok && at < kAfter.size(); at += 16) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(16, kAfter.size() - at));
            ok = WriteFile(file, kAfter.data() + at, piece, &written, nullptr) != FALSE;
        }
        CloseHandle(file);
        return ok;
    }
    Committer* committer = nullptr;
};

// Two sessions in one process over a socket pair: this computer's, and the other computer's, which
// serves `file` of `folder` for every request.
class PeerLink : public LinkedPeers {
public:
    PeerLink(const fs::path& folder, const std::string& file, uint64_t size)
        : LinkedPeers(kLocalClient, kPeer, [folder, file, size](VirtualSocket* socket, const FileState& state) {
              return std::unique_ptr<IFSUploadJob>(std::make_unique<vesku::test::ServeFileJob>(
                  socket, state, FSSharePath{W(folder.string()), W(file)}, size, kLocalClient));
          }) {}
    bool requestDownload(const FileState& local, const FileState& remote, VirtualSocket*& socket) {
        return down().requestDownload(local, remote, socket) == ER_Success;
    }
};

class Lookup : public IFSShareLookup {
public:
    explicit Lookup(CFSShareCollection& shares) : m_shares(shares) {}
    bool GetShareFolder(uint64_t id, TJUXStringW& folder) override { return m_shares.GetShareFolder(id, folder); }
    bool LookupShare(uint64_t, FSShareDatabaseIds*) override { return false; }

private:
    CFSShareCollection& m_shares;
};

// One start of the engine's parts a download needs, over the database file and the share folder.
class Engine {
public:
    Engine(const fs::path& database, const fs::path& root) : m_db(W(database.string())), m_root(root) {
        m_previousCore = FSSetEngineCoreServices(&m_core);
        m_opened = m_db.open();
        if (!m_opened) return;
        m_shares.LoadShares();
        if (!m_shares.ShareExists(kShare)) {
            ShareInfo share(kShare, W("Share"), W(root.string()), kShareUpToDate, true, false);
            share.LocalClientId = kLocalClient;
            m_shares.InsertShare(share);
        }
        m_services.database = &m_db;
        m_services.changes = &m_committer;
        m_services.network = &m_peers;
        m_services.storage = &m_storage;
        m_maker = std::make_unique<TransferJobMaker>(m_services);
    }
    ~Engine() {
        if (m_opened) m_db.close();
        FSSetEngineCoreServices(m_previousCore);
    }
    bool opened() const { return m_opened; }
    // Commits on the body's arrival too (the child's run).
    void commitDuringTransfer() { m_storage.committer = &m_commits; }
    // Downloads from the other computer through `link` from now on.
    void usePeer(PeerLink& link) {
        m_services.requestDownload = [&link](const FileState& local, const FileState& remote, uint64_t,
                                             VirtualSocket*& socket) {
            return link.requestDownload(local, remote, socket);
        };
        m_maker = std::make_unique<TransferJobMaker>(m_services);
    }
    // An earlier attempt's temporary file of `path`'s download, recorded as the transfer's.
    void EarlierTemp(const std::string& path, const std::string& content) {
        const std::optional<FileState> row = Row(path);
        TJUXStringW name;
        name.AppendUInt64(77);
        if (!row.has_value() || !MakeTempFileName(W(path), name)) return;
        std::ofstream(m_root / N(name), std::ios::binary | std::ios::trunc) << content;
        m_db.addActiveFileTransfer(row->entryId, FSSharePath{W(m_root.string()), name}.full());
    }
    void commit() { m_commits.commit(); }

    FSSharePath Item(const std::string& path) const { return FSSharePath{W(m_root.string()), W(path)}; }
    // A synced file: on disk with `content` and mode, its row at the local client's version 1.
    void SyncedFile(const std::string& path, const std::string& content, mode_t mode) {
        std::ofstream(m_root / path, std::ios::binary | std::ios::trunc) << content;
        chmod((m_root / path).c_str(), mode);
        CFSFileImpl::SetTime(Item(path), TimeAt(10));
        FSFileInfo info;
        CFSFileImpl::GetFileInfo(Item(path), info);
        FileState state(0, kShare, W(path), false, false, content.size(), 0, TruncateToSeconds(info.lastWriteTime));
        state.versionVector = VersionVector({{kLocalClient, 1}});
        m_db.insertFileEntry(state);
        m_db.updateFileState(state);
    }
    // The remote version the storage's download queue gives: a newer vector, the new body's hash; a
    // peer's window carries no hash.
    static FileState Remote(const std::string& path, const Scenario& scenario = {}) {
        FileState remote(0, kShare, W(path), false, false, scenario.after.size(), 77, TimeAt(3600));
        remote.versionVector = VersionVector({{kLocalClient, 1}, {kPeer, 2}});
        remote.transactionId = 77;
        if (!scenario.peer) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>(scenario.after.data()), scenario.after.size(), digest);
            remote.setContentHash(digest, SHA256_DIGEST_LENGTH);
        }
        return remote;
    }
    // The job the change manager decides on; null when the change is already carried out.
    std::unique_ptr<ExecutorJob> Decided(const std::string& path, const Scenario& scenario = {}) {
        auto record = std::make_unique<ExecutorJob>();
        record->kind = ExecutorJobKind::kDownload;
        record->remote = Remote(path, scenario);
        record->sourceClientId = scenario.peer ? kPeer : VersionVector::kStorageClientId;
        std::unique_ptr<ExecutorJob> job = m_maker->makeJob(std::move(record));
        if (!m_manager.isExecutionNeeded(*job)) return nullptr;
        return job;
    }
    std::optional<FileState> Row(const std::string& path) {
        FileState state;
        if (!m_db.getFileEntryByPath(kShare, W(path), state)) return std::nullopt;
        return state;
    }
    bool HasTransferRow(uint64_t entryId) {
        TJUXStringW temp;
        return m_db.getActiveFileTransfer(entryId, temp);
    }
    std::string TransferRow(uint64_t entryId) {
        TJUXStringW temp;
        return m_db.getActiveFileTransfer(entryId, temp) ? N(temp) : std::string();
    }

private:
    FakeClock m_clock;
    DatabaseSerialization m_db;
    fs::path m_root;
    EventManager m_events;
    CFSShareCollection m_shares{m_db, m_events};
    Lookup m_lookup{m_shares};
    CFSEngineCoreServices m_core{nullptr, &m_lookup};
    IFSEngineCoreServices* m_previousCore = nullptr;
    bool m_opened = false;
    ChangeManager m_manager{m_db, m_shares, m_events, {}};
    ChangeManagerCommitter m_committer{m_manager};
    NoPeerNetwork m_peers;
    WritingStorage m_storage;
    Committer m_commits{m_db, m_clock};
    TransferServices m_services;
    std::unique_ptr<TransferJobMaker> m_maker;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Where the child is killed: the n-th call of a files-area operation, or of a database write or sync.
struct KillPoint {
    const char* files;  // null for a database kill
    FaultVfs::Op database;
};

extern "C" char** environ;

// The environment variable that makes a started copy of this program the child of one attempt.
constexpr const char* kChildVariable = "VESKU_DOWNLOAD_CRASH_CHILD";

class DownloadCrashTest : public testing::Test {
protected:
    // The child: one start of the engine, one run of the job, killed at the n-th call of the point.
    [[noreturn]] void RunChild(const std::string& path, const KillPoint& point, int n) {
        FaultVfs vfs;  // before the database opens: connections keep the layer they opened with
        bool done = false;
        {
            Engine engine(m_database, m_root);
            if (!engine.opened()) _exit(3);
            if (m_commitDuringTransfer) engine.commitDuringTransfer();
            std::optional<PeerLink> link;
            if (m_scenario.peer) {
                link.emplace(m_up, "file", m_scenario.after.size());
                if (!link->started()) _exit(5);
                engine.usePeer(*link);
            }
            std::unique_ptr<ExecutorJob> job = engine.Decided(path, m_scenario);
            if (job == nullptr) _exit(4);
            std::optional<FileFaultGuard> kill;
            if (point.files != nullptr) {
                kill.emplace(point.files, n, kKillProcess);
            } else {
                vfs.arm(point.database, n, FaultVfs::Action::kKill);
            }
            done = job->run();
            kill.reset();
            engine.commit();
            job.reset();
            link.reset();
        }  // closed: the last commit and the checkpoint
        _exit(done ? 0 : 1);
    }

    // After a kill: the disk holds the old or the new content, the row claims the new version only
    // when the new content is in place, and a rerun after a restart ends with the new version
    // committed, the mode kept and nothing of the transfer left. In the same start, `next` is made
    // ready for the next attempt.
    void CheckAndRerun(const std::string& path, const std::string& next) {
        Engine engine(m_database, m_root);
        ASSERT_TRUE(engine.opened());
        std::optional<PeerLink> link;
        if (m_scenario.peer) {
            link.emplace(m_up, "file", m_scenario.after.size());
            ASSERT_TRUE(link->started());
            engine.usePeer(*link);
        }
        const std::string content = ReadFile(m_root / path);
        EXPECT_TRUE(content == m_scenario.before || content == m_scenario.after) << content.size();
        const std::optional<FileState> row = engine.Row(path);
        ASSERT_TRUE(row.has_value());
        // A temporary file the database does not name would be left for ever: a later version of the
        // file gets a temporary name of its own.
        for (const auto& entry : fs::directory_iterator(m_root)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".$$$_JUX_", 0) != 0 || name.find(path) == std::string::npos) continue;
            EXPECT_EQ(engine.TransferRow(row->entryId), entry.path().string()) << name;
        }
        const VersionVector remote = Engine::Remote(path, m_scenario).versionVector;
        if (VersionVector::equals(row->versionVector, remote)) {
            EXPECT_TRUE(content == m_scenario.after);
        }

        std::unique_ptr<ExecutorJob> job = engine.Decided(path, m_scenario);
        if (job != nullptr) {
            EXPECT_TRUE(job->run());
        }
        EXPECT_TRUE(ReadFile(m_root / path) == m_scenario.after);
        EXPECT_EQ(ModeOf(m_root / path), 0640u);
        const std::optional<FileState> after = engine.Row(path);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(VersionVector::equals(after->versionVector, remote));
        EXPECT_FALSE(engine.HasTransferRow(after->entryId));
        for (const auto& entry : fs::directory_iterator(m_root)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.rfind(".$$$_JUX_", 0) == 0 && name.find(path) != std::string::npos) << name;
        }
        job.reset();
        Prepare(engine, next);
    }
    // A file synced with the old content, and for the peer case an earlier attempt's partial file.
    void Prepare(Engine& engine, const std::string& path) {
        engine.SyncedFile(path, m_scenario.before, 0640);
        if (m_scenario.peer) engine.EarlierTemp(path, m_scenario.after.substr(0, 3000));
    }

    // Every n of the point from `first` until a run makes fewer such calls and ends on its own, or
    // past `last` (0: no bound); the number of runs that were killed.
    int KillAtEveryCall(const std::string& name, const KillPoint& point, int first = 1, int last = 0) {
        int killed = 0;
        const auto pathOf = [&name](int n) { return "crash-" + name + "-" + std::to_string(n) + ".txt"; };
        for (int n = first; last == 0 || n <= last; ++n) {
            SCOPED_TRACE(name + " " + std::to_string(n));
            const std::string path = pathOf(n);
            if (n == first) {
                Engine engine(m_database, m_root);
                EXPECT_TRUE(engine.opened());
                Prepare(engine, path);
            }
            const pid_t child = StartChild(path, point, n);
            EXPECT_GT(child, 0);
            if (child <= 0) return killed;
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
            if (!WIFSIGNALED(status)) {
                // The run made fewer such calls than n: it finished on its own.
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_TRUE(ReadFile(m_root / path) == m_scenario.after);
                return killed;
            }
            ++killed;
            CheckAndRerun(path, pathOf(n + 1));
            if (HasFatalFailure()) return killed;
        }
        return killed;
    }

    // Starts this program again as the child of one attempt (see RunChildFromEnvironment); its pid, or -1.
    pid_t StartChild(const std::string& path, const KillPoint& point, int n) {
        std::ostringstream part;
        part << m_dir.path().string() << '\n'
             << path << '\n'
             << (point.files != nullptr ? point.files : "") << '\n'
             << static_cast<int>(point.database) << '\n'
             << n << '\n'
             << (m_scenario.peer ? 1 : 0) << '\n'
             << (m_commitDuringTransfer ? 1 : 0);
        const std::string variable = std::string(kChildVariable) + "=" + part.str();
        std::vector<std::string> environment{variable};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).rfind(std::string(kChildVariable) + "=", 0) != 0) {
                environment.emplace_back(*entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = fs::read_symlink("/proc/self/exe").string();
        // A filter that matches a case, so that the environments are set up; the child ends there.
        std::string filter = "--gtest_filter=DownloadCrashTest.*";
        char* argv[] = {program.data(), filter.data(), nullptr};
        // The child's test report would repeat for every attempt; its errors still reach stderr.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? child : -1;
    }

public:
    // In the started child: takes the attempt's part from the environment and runs it.
    [[noreturn]] void RunChildFromEnvironment() {
        std::istringstream part(getenv(kChildVariable));
        std::string dir, path, files, database, n, peer, commit;
        for (std::string* field : {&dir, &path, &files, &database, &n, &peer, &commit}) std::getline(part, *field);
        // This copy's own folder stays unused: the attempt works in the parent's.
        std::error_code ignored;
        fs::remove_all(m_dir.path(), ignored);
        const fs::path base = fs::canonical(dir);
        m_root = base / "share";
        m_up = base / "up";
        m_database = base / "vesku.db";
        if (peer == "1") m_scenario = Scenario{true, kPeerBefore, kPeerAfter};
        m_commitDuringTransfer = commit == "1";
        m_childFiles = files;
        const KillPoint point{m_childFiles.empty() ? nullptr : m_childFiles.c_str(),
                              static_cast<FaultVfs::Op>(std::stoi(database))};
        RunChild(path, point, std::stoi(n));
    }

protected:
    std::string m_childFiles;
    TempDir m_dir;
    fs::path m_root = fs::canonical(m_dir.path()) / "share";
    fs::path m_up = fs::canonical(m_dir.path()) / "up";
    fs::path m_database = fs::canonical(m_dir.path()) / "vesku.db";
    Scenario m_scenario;
    bool m_commitDuringTransfer = true;
    void SetUp() override {
        fs::create_directory(m_root);
        fs::create_directory(m_up);
    }
    void UsePeerDelta() {
        m_scenario = Scenario{true, kPeerBefore, kPeerAfter};
        std::ofstream(m_up / "file", std::ios::binary | std::ios::trunc) << kPeerAfter;
    }
};

// In a copy of this program started as the child of one attempt, the attempt runs before any test
// (when gtest sets its environments up, everything initialised) and the copy ends with it.
class ChildOfOneAttempt : public DownloadCrashTest {
public:
    void TestBody() override {}
};

class ChildEnvironment : public testing::Environment {
public:
    void SetUp() override {
        if (getenv(kChildVariable) == nullptr) return;
        ChildOfOneAttempt child;
        child.RunChildFromEnvironment();
    }
};

testing::Environment* const kChildEnvironment = testing::AddGlobalTestEnvironment(new ChildEnvironment);

TEST_F(DownloadCrashTest, AKillAtAnyFileCallLeavesTheOldOrTheNewContentAndARerunFinishes) {
    for (const char* operation : {"write", "fsync", "renameat2", "futimens"}) {
        EXPECT_GT(KillAtEveryCall(operation, {operation, FaultVfs::Op::kWrite}), 0) << operation;
    }
}

// Killed before any periodic commit: the temporary file's record must already be durable when the
// file appears.
TEST_F(DownloadCrashTest, AKillBeforeAnyPeriodicCommitLeavesNoTemporaryFileTheDatabaseDoesNotName) {
    m_commitDuringTransfer = false;
    for (const char* operation : {"write", "fsync"}) {
        EXPECT_GT(KillAtEveryCall(std::string("uncommitted-") + operation, {operation, FaultVfs::Op::kWrite}), 0)
            << operation;
    }
}

// Both sessions run in the child; the download is a delta over the old file and an earlier attempt's
// partial temporary file, which a secondary file then replaces.
TEST_F(DownloadCrashTest, AKillAtAnyFileCallOfAPeerDeltaLeavesTheOldOrTheNewContentAndARerunFinishes) {
    UsePeerDelta();
    for (const char* operation : {"write", "fsync", "unlink", "renameat2", "futimens"}) {
        EXPECT_GT(KillAtEveryCall(std::string("peer-") + operation, {operation, FaultVfs::Op::kWrite}), 0) << operation;
    }
}

// The database's writes in slices, so that each case stays short (every attempt opens the database
// twice, as a start does); the last slice goes on until the run makes no more writes.
struct DatabaseSlice {
    const char* name;
    FaultVfs::Op op;
    int first;
    int last;  // 0: until the run ends on its own
    int atLeast;
};

class DownloadDatabaseCrashTest : public DownloadCrashTest, public testing::WithParamInterface<DatabaseSlice> {};

TEST_P(DownloadDatabaseCrashTest, AKillAtAnyDatabaseWriteOrSyncNeverLetsTheDatabaseRunAheadOfTheDisk) {
    const DatabaseSlice& slice = GetParam();
    EXPECT_GE(KillAtEveryCall(slice.name, {nullptr, slice.op}, slice.first, slice.last), slice.atLeast);
}

INSTANTIATE_TEST_SUITE_P(Slices, DownloadDatabaseCrashTest,
                         testing::Values(DatabaseSlice{"Writes1To15", FaultVfs::Op::kWrite, 1, 15, 15},
                                         DatabaseSlice{"Writes16To30", FaultVfs::Op::kWrite, 16, 30, 15},
                                         DatabaseSlice{"Writes31To45", FaultVfs::Op::kWrite, 31, 45, 1},
                                         DatabaseSlice{"Writes46On", FaultVfs::Op::kWrite, 46, 0, 0},
                                         DatabaseSlice{"Syncs", FaultVfs::Op::kSync, 1, 0, 1}),
                         [](const testing::TestParamInfo<DatabaseSlice>& info) { return info.param.name; });

}  // namespace
}  // namespace vesku::test
