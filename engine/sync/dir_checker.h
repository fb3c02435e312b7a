// DirChecker: turns "something changed in this folder" into exact local changes.
//
// Check tasks (queued by directory watching, share registration, the jobs and the checker itself)
// coalesce in an ordered set. Each cycle (every 500 ms on the "DirChecker" thread) runs the queued
// tasks: it lists the named folder of the share, compares each item with the entries the state
// database holds overlaid with the changes already pending, and records every difference as a
// pending change. A pending change older than 2.5 s on the monotonic clock goes to the change
// manager, unless a job has its path on the exclude list. A known folder listed under its name but
// with another identity (device and index) than the checker last saw there, or one it never saw, is
// checked recursively: a folder moved into another's name reads as unchanged by its name alone.
//
// Names: an item whose name is not syncable (a leading '.', a reserved or invalid name), a hidden
// item or a symbolic link is never recorded and never descended; an entry that became such an item
// counts as deleted. Case: keys are lower-case; of two names in one folder that differ only in case,
// the one the database holds is synced, else the smaller in code-unit order; the other is ignored
// (one Warning while the pair lasts).
//
// Locks, outermost first: the incoming-task lock, then the working-task lock; the check lock (pending
// store, path index; held for a whole task and while the change manager runs), then the exclude lock.
// Queueing tasks and adding exclusions never wait for a running task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/engine_services.h"
#include "engine/state/database_serialization.h"
#include "engine/state/file_state.h"
#include "engine/state/folder_presence.h"
#include "engine/sync/sync_seams.h"
#include "runtime/text/ref_string.h"

class CFSShareCollection;
class EventManager;
class IManagedThread;
struct ShareAddedEvent;
struct ShareRemovedEvent;

// One directory check. Ordered by share id, type, path, then second path (code unit by code unit),
// so equal tasks coalesce and, per share, a recursive task runs before normal ones and a folder
// before its subfolders.
struct CheckTask {
    enum Type : int32_t {
        kRecursive = 0,  // the folder and everything below
        kNormal = 1,     // the folder's direct children
        kSingle = 2,     // one item: path, or secondPath inside path
    };

    uint64_t shareId = 0;
    TJUXStringW path;  // relative to the share root, '/'-separated; empty for the root
    std::optional<TJUXStringW> secondPath;
    int32_t type = kNormal;

    CheckTask() = default;
    CheckTask(uint64_t share, const TJUXStringW& folder, int32_t taskType)
        : shareId(share), path(folder), type(taskType) {}
    CheckTask(uint64_t share, const TJUXStringW& folder, const TJUXStringW& name)
        : shareId(share), path(folder), secondPath(name), type(kSingle) {}

    bool operator<(const CheckTask& other) const;
    bool operator==(const CheckTask& other) const;
};

// Where check tasks are queued (the directory checker); any thread.
class IFSCheckTaskSink {
public:
    virtual ~IFSCheckTaskSink() = default;
    virtual void addCheckTask(const CheckTask& task) = 0;
};

// The directory watching the checker owns.
class IFSDirWatchManager {
public:
    virtual ~IFSDirWatchManager() = default;
    // Starts the processor thread.
    virtual void start() = 0;
    // True when the share was registered anew (the checker then queues a recursive root check).
    virtual bool addShare(uint64_t shareId) = 0;
    virtual void removeShare(uint64_t shareId) = 0;
    virtual void signalStop() = 0;
    virtual void join() = 0;
};

class DirChecker : public IFSDirChecker, public IFSCheckTaskSink {
public:
    // Not owned: every reference outlives the checker. watchManager may be null (no watching).
    DirChecker(CFSShareCollection& shares, DatabaseSerialization& database, EventManager& events,
               IFSLocalChangeHandler& changes, IFSDirWatchManager* watchManager);
    ~DirChecker() override;
    DirChecker(const DirChecker&) = delete;
    DirChecker& operator=(const DirChecker&) = delete;

    // The watching, when it is built after the checker (it queues its checks here). Before start.
    void setWatchManager(IFSDirWatchManager* watchManager) { m_watch = watchManager; }

    // IFSDirChecker
    void Create() override {}
    // Subscribes the share events (delivered on `eventThread`), starts watching every joined share
    // and the checker's thread. Nothing when already running.
    void start() override;
    void startOn(IManagedThread* eventThread);
    // Removes every joined share, stops watching and returns when the checker's thread has ended.
    void stop() override;

    // IFSCheckTaskSink: queues a task (any thread; never waits for a running task).
    void addCheckTask(const CheckTask& task) override;

    // A job's scope around its work on one path (lower-case, relative to the share root).
    void addExcludedFile(uint64_t shareId, const TJUXStringW& path);
    void removeExcludedFile(uint64_t shareId, const TJUXStringW& path);

    void addShare(uint64_t shareId);
    void removeShare(uint64_t shareId);

    void onShareAdded(const ShareAddedEvent& event);
    void onShareRemoved(const ShareRemovedEvent& event);

    // One cycle of the thread's body: runs the queued tasks, then reports the changes old enough.
    // The thread calls it; tests call it directly with the checker not started.
    void runCycle();
    // Counts for tests and the bench.
    size_t pendingChangeCountForTesting();
    size_t queuedTaskCountForTesting();

private:
    using Expected = std::map<TJUXStringW, FileState, DatabasePathLess>;  // key: lower-case path
    struct TaskRun;
    struct DiskItem;

    void threadBody();
    void processTasks();
    void reportChanges();
    void runCheckTask(const CheckTask& task);
    // The item's newest state when it is live: its pending change, else its row (m_checkLock held).
    bool knownLive(uint64_t shareId, const TJUXStringW& item, FileState& state);
    // Checks one item against its parent's listing (m_checkLock held).
    void checkItem(TaskRun& run, const TJUXStringW& item);
    bool listDirectory(TaskRun& run, const TJUXStringW& folder, int32_t type);
    // Reads the folder's syncable items with the case rule applied; false (logged, maybe re-queued)
    // when the listing failed or was cut short.
    bool readFolder(TaskRun& run, const TJUXStringW& folder, std::vector<DiskItem>& items);
    void removeUnownedTemp(const TaskRun& run, const TJUXStringW& folder, const TJUXStringW& name,
                           const TJUXStringW& primaryName);
    void handleDiskEntry(TaskRun& run, const TJUXStringW& folder, const DiskItem& item, int32_t type);
    // Whether the folder at rel is another one than the checker last saw there (or one it never saw);
    // remembers the one there now.
    bool folderReplaced(const TaskRun& run, const TJUXStringW& rel, const TJUXStringW& key);
    void loadExpected(TaskRun& run, const TJUXStringW& folder, int32_t type);
    void forgetExpected(TaskRun& run, const TJUXStringW& folder, int32_t type);
    void markChildrenDeleted(TaskRun& run, const FileState& directory);
    void recordDeleted(const FileState& entry);
    void addChange(const FileState& state);
    void lowerIndexCount(uint64_t shareId, const TJUXStringW& key, bool warnWhenMissing);

    CFSShareCollection& m_shares;
    DatabaseSerialization& m_database;
    EventManager& m_events;
    IFSLocalChangeHandler& m_changes;
    IFSDirWatchManager* m_watch;

    std::mutex m_runMutex;  // start and stop
    bool m_running = false;
    std::thread m_thread;
    std::mutex m_waitMutex;  // the thread's 500 ms wait
    std::condition_variable m_waitCv;
    std::atomic<bool> m_stopRequested{false};

    std::mutex m_incomingLock;
    std::set<CheckTask> m_incoming;
    std::set<uint64_t> m_unwatchedShares;  // shares added without a watch manager (incoming lock)
    std::mutex m_workingLock;
    std::set<CheckTask> m_working;

    std::recursive_mutex m_checkLock;
    // Detection time on the monotonic clock (ms) -> state; equal times keep their insertion order.
    std::multimap<uint64_t, FileState> m_pending;
    std::map<uint64_t, std::map<TJUXStringW, uint32_t, DatabasePathLess>> m_pathIndex;
    // Names that differ only in case, already warned about: share -> lower-case relative path -> the
    // name synced. A task whose path passes through another of the names is dropped.
    std::map<uint64_t, std::map<TJUXStringW, TJUXStringW, DatabasePathLess>> m_casePairs;
    // The folder each known folder's name led to when last listed (share -> lower-case relative path):
    // a folder moved away and another moved into its name reads as the same path, and only its
    // identity tells that everything below it changed.
    std::map<uint64_t, std::map<TJUXStringW, FSFolderIdentity, DatabasePathLess>> m_folderIdentities;
    // Pipes, sockets and device nodes already told about: share -> lower-case relative path.
    std::map<uint64_t, std::set<TJUXStringW, DatabasePathLess>> m_specialItems;

    std::mutex m_excludeLock;
    std::map<uint64_t, std::set<TJUXStringW, DatabasePathLess>> m_excluded;

    int32_t m_addedListener = -1;
    int32_t m_removedListener = -1;
};
