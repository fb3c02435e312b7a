// The fixture of the job tests: the sync fixture's database, share folder and core services, a real
// change manager for the decision and the commit, recording doubles of the excluded-path list and
// the check queue, and a scripted storage download that writes a chosen body into the temporary file.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "engine/state/fs_file.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/dir_checker.h"
#include "engine/sync/sync_test_harness.h"
#include "engine/transfer/download_job.h"
#include "engine/transfer/executor_job.h"
#include "tests/support/recording_error_counter.h"
#include "webservice/form_query.h"

namespace vesku::test {

class RecordingExclusions : public IFSExcludedPathSink {
public:
    void addExcludedFile(uint64_t, const TJUXStringW& path) override { lines.push_back("+" + N(path)); }
    void removeExcludedFile(uint64_t, const TJUXStringW& path) override { lines.push_back("-" + N(path)); }
    std::vector<std::string> lines;
};

class RecordingChecks : public IFSCheckTaskSink {
public:
    void addCheckTask(const CheckTask& task) override {
        tasks.push_back((task.type == CheckTask::kRecursive ? "recursive '" : "normal '") + N(task.path) + "'");
    }
    std::vector<std::string> tasks;
};

// A query whose only working part is the abort.
class AbortableQuery : public CFSHttpFormQuery {
public:
    DWORD Execute(const char*, CJUXStream*, CJUXStream*, uint64_t, const char*) override { return 0; }
    bool Reset() override { return true; }
    bool AppendHeaders(const char*, int64_t) override { return true; }
    bool AppendSecretHeader(const char*, const TJUXSecureStringA&) override { return true; }
    void SetTimeout(DWORD) override {}
    DWORD GetTimeout() override { return 0; }
    DWORD GetStatus() override { return 0; }
    DWORD GetLastErrorCode() override { return 0; }
    void AbortConnection() override {
        std::lock_guard lock(m_mutex);
        aborts++;
        m_changed.notify_all();
    }
    // Blocks until aborted (bounded as a guard against a hang); true when it was.
    bool waitForAbort() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return aborts > 0; });
    }
    int abortCount() {
        std::lock_guard lock(m_mutex);
        return aborts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int aborts = 0;
};

// The storage download as the job calls it: writes `body` (or its first half when `cut`) into the
// temporary file and answers `result` with `status`. `during`, when set, runs inside the call.
class ScriptedStorage : public IFSStorageTransfers {
public:
    bool doUploadJob(IFSStorageUploadJob&, bool*) override { return false; }
    bool doDownloadJob(IFSStorageDownloadJob& job, const FSSharePath& temp, DWORD* status) override {
        calls++;
        temps.push_back(N(temp.full()));
        *status = 0;
        if (during && !during(job)) return false;
        std::ofstream out(N(temp.full()), std::ios::binary | std::ios::trunc);
        out.write(body.data(), static_cast<std::streamsize>(cut ? body.size() / 2 : body.size()));
        out.close();
        *status = answer;
        return result;
    }
    std::string body;
    bool cut = false;
    bool result = true;
    DWORD answer = 0;
    std::function<bool(IFSStorageDownloadJob&)> during;
    int calls = 0;
    std::vector<std::string> temps;
};

class JobTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        ShareInfo share;
        ASSERT_TRUE(m_shares.GetShare(kShare, share));
        m_manager.addShare(share);
        m_services.database = &m_db;
        m_services.network = &m_peers;
        m_services.changes = &m_committer;
        m_services.excluded = &m_exclusions;
        m_services.checks = &m_checks;
        m_services.storage = &m_storageTransfer;
        m_maker = std::make_unique<TransferJobMaker>(m_services);
        // After the database opened (it installs itself as the counter).
        m_errors = std::make_unique<RecordingErrorCounter>();
    }
    void TearDown() override {
        m_errors.reset();
        SyncTest::TearDown();
    }

    std::filesystem::path Disk(const std::string& path) const { return m_root / path; }
    void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
        std::filesystem::remove(Disk(path));
        std::ofstream(Disk(path), std::ios::binary) << content;
        // Older than every remote version the tests send, so a remote change wins the conflict rule.
        CFSFileImpl::SetTime(FSSharePath{W(m_root.string()), W(path)}, TimeAt(10));
        chmod(Disk(path).c_str(), mode);
    }
    std::string ReadFile(const std::string& path) const {
        std::ifstream in(Disk(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    mode_t ModeOf(const std::string& path) const {
        struct stat st;
        return lstat(Disk(path).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    uint64_t DiskTime(const std::string& path) {
        FSFileInfo info;
        EXPECT_TRUE(CFSFileImpl::GetFileInfo(FSSharePath{W(m_root.string()), W(path)}, info));
        return TruncateToSeconds(info.lastWriteTime);
    }
    // A file on disk and its synced row, as a finished sync would leave them.
    FileState SyncedFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
        WriteFile(path, content, mode);
        FileState state = State(path, false, false, content.size(), 0, VV(kLocalClient, 1));
        state.lastModified = DiskTime(path);
        return Stored(state);
    }
    FileState SyncedFolder(const std::string& path) {
        std::filesystem::create_directories(Disk(path));
        return Stored(State(path, false, true, 0, 0, VV(kLocalClient, 1)));
    }
    static VersionVector VV(uint64_t client, uint64_t counter) { return VersionVector({{client, counter}}); }

    // The remote state a storage download queue would give: a newer vector, the body's SHA-256.
    FileState Remote(const std::string& path, const std::string& body, bool deleted = false, bool directory = false) {
        FileState remote = State(path, deleted, directory, directory || deleted ? 0 : body.size(), 3600,
                                 VersionVector({{kLocalClient, 1}, {kPeer, 2}}));
        remote.dbVersion = 77;
        remote.transactionId = 77;
        if (!directory && !deleted) {
            TJUXByteBuffer hash;
            Sha256(body, hash);
            remote.setContentHash(hash.GetData(), hash.GetLength());
        }
        return remote;
    }
    static void Sha256(const std::string& text, TJUXByteBuffer& out) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        out.Assign(SHA256_DIGEST_LENGTH, digest);
    }

    // A job of the record's kind, decided by the change manager; null when it is not needed.
    std::unique_ptr<ExecutorJob> Decided(const FileState& remote, uint64_t source = VersionVector::kStorageClientId) {
        auto record = std::make_unique<ExecutorJob>();
        record->kind = remote.directory ? ExecutorJobKind::kDirectory
                                        : (remote.deleted ? ExecutorJobKind::kDelete : ExecutorJobKind::kDownload);
        record->remote = remote;
        record->sourceClientId = source;
        std::unique_ptr<ExecutorJob> job = m_maker->makeJob(std::move(record));
        if (!m_manager.isExecutionNeeded(*job)) return nullptr;
        return job;
    }
    FileState Row(const std::string& path) {
        FileState state;
        EXPECT_TRUE(Read(path, state));
        return state;
    }
    bool HasTransferRow(uint64_t entryId) {
        TJUXStringW temp;
        return m_db.getActiveFileTransfer(entryId, temp);
    }
    // Names in the share's folder that carry the temporary-file marker.
    std::vector<std::string> TempFiles(const std::string& folder = "") {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Disk(folder))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".$$$_JUX_", 0) == 0) names.push_back(name);
        }
        return names;
    }

    ChangeManager m_manager{m_db, m_shares, m_events, {&m_schedulers, &m_tracker, &m_network, &m_storage}};
    ChangeManagerCommitter m_committer{m_manager};
    NoPeerNetwork m_peers;
    RecordingExclusions m_exclusions;
    RecordingChecks m_checks;
    ScriptedStorage m_storageTransfer;
    TransferServices m_services;
    std::unique_ptr<TransferJobMaker> m_maker;
    std::unique_ptr<RecordingErrorCounter> m_errors;
};

}  // namespace vesku::test
