// The services the executors and their jobs call but this library does not build, each a small
// interface: the peer layer's view of a share's windows and connected clients, the change manager's
// decision and commit, the directory checker's excluded paths and check queue, and the storage
// peer's download of a file body. TransferServices bundles them with the state database, the version
// tracker, the progress tracker and the worker pool; the engine's assembly fills it with the real
// services, tests with doubles.
//
// Threads: every call may come from any executor worker or the scheduler's thread; implementations
// guard their own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/sync/sync_seams.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

class ChangeManager;
class DatabaseSerialization;
class DirChecker;
class IFSCheckTaskSink;
class IFSStorageTransfers;
class ProgressTracker;
class ThreadPool;

// What the executors ask of the peer layer.
class IFSTransferNetwork {
public:
    virtual ~IFSTransferNetwork() = default;
    // A connected peer is still delivering a version-vector window for the share.
    virtual bool isShareWindowPending(uint64_t shareId) = 0;
    virtual bool isClientConnected(uint64_t clientId) = 0;
    // A job of that client's window was processed (the session counts down its window).
    virtual void onJobProcessed(uint64_t clientId, uint64_t shareId, uint64_t dbVersion) = 0;
};

// No peer layer (the transfer jobs run alone, in tests and benchmarks): no window pending, no peer connected.
class NoPeerNetwork : public IFSTransferNetwork {
public:
    bool isShareWindowPending(uint64_t) override { return false; }
    bool isClientConnected(uint64_t) override { return false; }
    void onJobProcessed(uint64_t, uint64_t, uint64_t) override {}
};

// The change manager's side of a job: whether it is still needed (which fills the job's local state
// and conflict flag), and the commit of its result.
class IFSRemoteChangeCommitter {
public:
    virtual ~IFSRemoteChangeCommitter() = default;
    virtual bool isExecutionNeeded(ExecutorJob& job) = 0;
    virtual bool commitRemoteChange(const FileState& remote, uint64_t sourceClientId, FileState& local,
                                    bool notify) = 0;
};

class ChangeManagerCommitter : public IFSRemoteChangeCommitter {
public:
    explicit ChangeManagerCommitter(ChangeManager& changes) : m_changes(changes) {}
    bool isExecutionNeeded(ExecutorJob& job) override;
    bool commitRemoteChange(const FileState& remote, uint64_t sourceClientId, FileState& local, bool notify) override;

private:
    ChangeManager& m_changes;
};

// The directory checker's list of paths a job is changing (lower-case, share-relative).
class IFSExcludedPathSink {
public:
    virtual ~IFSExcludedPathSink() = default;
    virtual void addExcludedFile(uint64_t shareId, const TJUXStringW& path) = 0;
    virtual void removeExcludedFile(uint64_t shareId, const TJUXStringW& path) = 0;
};

class DirCheckerExclusions : public IFSExcludedPathSink {
public:
    explicit DirCheckerExclusions(DirChecker& checker) : m_checker(checker) {}
    void addExcludedFile(uint64_t shareId, const TJUXStringW& path) override;
    void removeExcludedFile(uint64_t shareId, const TJUXStringW& path) override;

private:
    DirChecker& m_checker;
};

// Everything a scheduler and its jobs use; not owned, each outlives the schedulers. Null seams are
// skipped (no version tracking, no exclusions, no check tasks); `database`, `changes` and `pool`
// are required.
class VirtualSocket;

struct TransferServices {
    DatabaseSerialization* database = nullptr;
    IFSDatabaseVersionTracker* tracker = nullptr;
    IFSTransferNetwork* network = nullptr;
    ProgressTracker* progress = nullptr;  // queued download totals, running transfers, job order
    IFSRemoteChangeCommitter* changes = nullptr;
    IFSExcludedPathSink* excluded = nullptr;
    IFSCheckTaskSink* checks = nullptr;
    IFSStorageTransfers* storage = nullptr;  // the storage download of a file body
    ThreadPool* pool = nullptr;
    // Opens a virtual socket to the client and asks it for the remote version (Network::requestDownload);
    // the socket comes with a reference for the caller. Empty: no peer download is possible.
    std::function<bool(const FileState& local, const FileState& remote, uint64_t clientId, VirtualSocket*& socket)>
        requestDownload;
};

// Turns the change manager's job record into the runnable job of its kind.
class IFSExecutorJobMaker {
public:
    virtual ~IFSExecutorJobMaker() = default;
    virtual std::unique_ptr<ExecutorJob> makeJob(std::unique_ptr<ExecutorJob> record) = 0;
};
