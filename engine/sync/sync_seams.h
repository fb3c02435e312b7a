// The services the change manager and the directory checker call but this library does not build:
// the per-share executor scheduler and its jobs, the database-version tracker, the peer layer's
// broadcast of local changes, the storage peer, the change collector and the application's leaving
// of a share. Each is a small interface; the engine's assembly fills them with the real services,
// tests with recording fakes (tests/support/fake_sync_seams.h).
//
// Threads: every call may come from any engine thread; implementations guard their own state.
// ChangeManager never calls the storage peer, the peer layer or the collector's notices while it holds
// its lock, and destroys schedulers outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/state/file_state.h"
#include "runtime/text/ref_string.h"

// What a job queued for a remote state does.
enum class ExecutorJobKind : int {
    kDownload = 0,   // a live file
    kDelete = 1,     // a deleted file
    kDirectory = 2,  // a directory, deleted or not
};

// Job state codes the executor acts on (a job's own failure codes lie between them).
inline constexpr int32_t kJobDone = 0;
inline constexpr int32_t kJobTransferFailed = 9;
inline constexpr int32_t kJobObsolete = 15;
inline constexpr int32_t kJobAborted = 16;

// One remote change on its way through a share's scheduler. ChangeManager fills the record; the
// scheduler turns it into the runnable job of its kind (engine/transfer), which overrides the
// operations below. The state code is written by abort on other threads while run reads it.
struct ExecutorJob {
    ExecutorJob() = default;
    virtual ~ExecutorJob() = default;
    ExecutorJob(const ExecutorJob&) = delete;
    ExecutorJob& operator=(const ExecutorJob&) = delete;

    // True when done; false when the state code says why. The bare record has nothing to do.
    virtual bool run() { return true; }
    // Stops the job as obsolete (15) or aborted (16); any thread, also while run is in progress.
    virtual void abort(bool obsolete) { setFailure(obsolete ? kJobObsolete : kJobAborted); }
    // Discards the job's temporary file and transfer row, if any.
    virtual void clearTransferState() {}
    // Records the failure (see recordState); false.
    virtual bool setFailure(int32_t code) {
        recordState(code);
        return false;
    }

    int32_t stateCode() const { return state.load(std::memory_order_acquire); }
    // 15 always replaces the state; any other code leaves a state of 15 or 16 as it is.
    void recordState(int32_t code) {
        int32_t current = state.load(std::memory_order_acquire);
        while (code == kJobObsolete || (current != kJobObsolete && current != kJobAborted)) {
            if (state.compare_exchange_weak(current, code, std::memory_order_acq_rel)) return;
        }
    }

    ExecutorJobKind kind = ExecutorJobKind::kDownload;
    FileState remote;  // the state to reach
    FileState local;   // the local state the decision was made on (empty until decided)
    uint64_t sourceClientId = 0;
    bool conflict = false;  // chosen by the conflict rule
    uint64_t rowId = 0;     // the job's saved row; 0 for a new job
    std::atomic<int32_t> state{kJobDone};
};

// One queued or running job as a diagnostic listing shows it (the engine host's status, for a test
// that must say what a computer that does not settle still holds).
struct FSJobView {
    const char* kind = "";   // "upload", "download", "delete", "directory"
    const char* place = "";  // "running", "ready", "waiting"
    uint64_t shareId = 0;
    TJUXStringW path;
    uint64_t sourceClientId = 0;  // the version's sender; 0 for an upload
    uint64_t ageMs = 0;           // since the job (an executor's: its path's first job) was queued
    uint64_t nextTryInMs = 0;     // waiting: until its next try
};

// A share's executor scheduler. Destroying it aborts its jobs and saves the unfinished ones, unless
// it was marked obsolete (then they are dropped and, with clearTransferState, their temporary files
// and transfer rows removed); destruction waits for running jobs.
class IFSExecutorScheduler {
public:
    virtual ~IFSExecutorScheduler() = default;
    // True when the job was taken.
    virtual bool addJob(std::unique_ptr<ExecutorJob> job) = 0;
    virtual void abortJobsOfClient(uint64_t clientId) = 0;
    virtual void abortAllJobs() = 0;
    virtual void abortStorageJobs() = 0;
    virtual void markObsolete() = 0;
    virtual void setClearTransferState() = 0;
    // Appends every job the scheduler holds.
    virtual void describeJobs(std::vector<FSJobView>& jobs) { (void)jobs; }
};

class IFSExecutorSchedulerFactory {
public:
    virtual ~IFSExecutorSchedulerFactory() = default;
    virtual std::unique_ptr<IFSExecutorScheduler> createScheduler(uint64_t shareId) = 0;
};

// How far this computer has consumed each client's changes of a share (the cloud storage's under
// VersionVector::kStorageClientId, its versions being the service's transaction ids). Any thread.
class IFSDatabaseVersionTracker {
public:
    virtual ~IFSDatabaseVersionTracker() = default;
    virtual void forgetClientShare(uint64_t shareId, uint64_t clientId) = 0;
    // A change of `clientId` at `version` is on its way to being carried out.
    virtual void addPendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) = 0;
    // The change is carried out or saved as a job; the recorded version may advance.
    virtual void removePendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) = 0;
    // The storage's recorded version of the share never passes `bound` (the download queue's point).
    virtual void setStorageVersion(uint64_t shareId, uint64_t bound) = 0;
    // Every client's open versions of the share are dropped.
    virtual void forgetShare(uint64_t shareId) = 0;
};

// The peer layer: tells the user's other computers that the share has a new DB version.
class IFSLocalChangeBroadcaster {
public:
    virtual ~IFSLocalChangeBroadcaster() = default;
    virtual void broadcastLocalChange(uint64_t shareId, const TJUXStringW& path, uint64_t dbVersion) = 0;
};

// The storage peer's intake of local changes.
class IFSStorageChangeSink {
public:
    virtual ~IFSStorageChangeSink() = default;
    virtual void addLocalChange(const FileState& entry) = 0;
    virtual void addMergedLocalChange(const FileState& entry) = 0;
};

// The change collector's side of the change manager.
class IFSChangeRecorder {
public:
    virtual ~IFSChangeRecorder() = default;
    virtual void recordChange(const FileState& entry, bool removed, bool appeared) = 0;
    virtual void noteRemoteChange(const FileState& entry, bool removed, bool appeared) = 0;
    virtual void setPendingShareSizes(const std::map<uint64_t, uint64_t>& sizes) = 0;
    virtual void setPendingShareSize(uint64_t shareId, uint64_t bytes) = 0;
    virtual void removeShare(uint64_t shareId) = 0;
};

// The application's leaving of a share (directory watching, when a share's folder is really gone).
class IFSShareLeaver {
public:
    virtual ~IFSShareLeaver() = default;
    virtual void LeaveShare(uint64_t shareId) = 0;
};

// Where the directory checker reports a local change (the change manager).
class IFSLocalChangeHandler {
public:
    virtual ~IFSLocalChangeHandler() = default;
    virtual void handleLocalChange(const FileState& change) = 0;
};

