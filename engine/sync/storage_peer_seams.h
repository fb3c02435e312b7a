// The services the storage peer drives but this library does not build: its upload queue and the
// storage upload jobs it fills the queue with, the progress tracker's upload backlog, and the change
// manager as the peer sees it. Each is a small interface; the engine's assembly fills them with the
// real services (engine_transfer's queue, jobs and tracker), tests with recording doubles.
//
// Threads: see each operation. Implementations guard their own state. The storage peer calls
// removeFileJobs, suspendShare, resumeShare and releaseWaitingJobs while it holds its own lock (the
// queue takes its lock after it), and every other operation without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "engine/state/file_state.h"
#include "runtime/text/ref_string.h"

// One upload that an upload queue runs on a pool thread: the storage upload job (and later the peer
// upload job). The queue owns it; destroying it ends it.
class IFSUploadJob {
public:
    virtual ~IFSUploadJob() = default;
    // The version to upload: share, path, size and DB version are what the queue orders and drops by.
    virtual const FileState& fileState() const = 0;
    // Runs the upload on the calling (pool) thread; the queue does not use the result.
    virtual bool run() = 0;
    // Asks a running upload to stop (any thread); the job still finishes through its run.
    virtual void abort() = 0;
    // After a run: when the upload should be tried again (GetTickCount64 scale), 0 when it is done.
    virtual uint64_t nextTryTime() const { return 0; }
};

// The uploads one destination still has to receive. Every operation may come from any thread.
class IFSUploadQueue {
public:
    virtual ~IFSUploadQueue() = default;
    virtual void start() = 0;
    // Deletes the queued jobs, aborts the running ones and waits until none runs.
    virtual void stop() = 0;
    // Takes the job; a stopped queue deletes it at once.
    virtual void addJob(std::unique_ptr<IFSUploadJob> job) = 0;
    // Deletes the share's queued jobs and aborts its running ones.
    virtual void dropJobs(uint64_t shareId) = 0;
    // The same for the jobs of one path of the share (compared without regard to case).
    virtual void removeFileJobs(uint64_t shareId, const TJUXStringW& path) = 0;
    // None of the share's uploads starts until resumeShare.
    virtual void suspendShare(uint64_t shareId) = 0;
    virtual void resumeShare(uint64_t shareId) = 0;
    // Moves the share's waiting (backed-off) jobs back to ready; the size of its smallest ready job,
    // 0 when it has none.
    virtual uint64_t releaseWaitingJobs(uint64_t shareId) = 0;
    // The share's ready, waiting and running jobs: their DB versions, total size and count.
    virtual void getShareTotals(uint64_t shareId, std::set<uint64_t>& dbVersions, uint64_t& bytes, uint64_t& count) = 0;
};

// Makes the storage upload job of one transaction the service put into an upload queue. `state`
// carries the service's transaction id; `jobId` is the storage peer's process-wide job number.
// Called on "Storage Peer Request Thread".
class IFSStorageUploadJobFactory {
public:
    virtual ~IFSStorageUploadJobFactory() = default;
    virtual std::unique_ptr<IFSUploadJob> createStorageUploadJob(const FileState& state, uint64_t jobId) = 0;
};

// The progress tracker's totals of what a destination still has to receive of a share
// (ProgressTracker::setUploadQueue). Any thread.
class IFSUploadQueueProgress {
public:
    virtual ~IFSUploadQueueProgress() = default;
    virtual void setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) = 0;
};

// The change manager as the storage peer calls it (ChangeManager; tests use a recording double).
// Never called while the storage peer holds its lock.
class IFSStorageChangeManager {
public:
    virtual ~IFSStorageChangeManager() = default;
    // Queues a job for a remote state; true when it was taken.
    virtual bool handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) = 0;
    virtual void resumeSavedJobs(uint64_t sourceClientId) = 0;
    // Aborts the share's running and queued storage jobs.
    virtual void abortStorageJobs(uint64_t shareId) = 0;
    // Per share, the total size of its local entries that are not deleted.
    virtual std::map<uint64_t, uint64_t> getShareSizes() = 0;
};
