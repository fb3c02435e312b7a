// ChangeManager: where a file's local state in the state database meets its state elsewhere.
//
// - A local change (from the directory checker) becomes a new DB version of the entry, with the
//   share's own counter of its version vector raised, and is handed to the storage peer, the peer
//   layer and, for deletions, the change collector.
// - A remote state (from the storage peer, a peer session or a saved job) becomes a job on the
//   share's executor scheduler; a path that would lead outside the share is refused there.
// - Before a job runs, isExecutionNeeded decides by version vector, and for concurrent vectors by the
//   conflict rule (FileState::compareForConflict), whether it is still needed; after it ran,
//   commitRemoteChange merges the vectors and writes the entry; a job's file or folder is committed
//   only when it stands at the row's path (else the commit fails and the job runs again).
// - A local folder deletion, and a folder a job removed for the other side, also versions as deleted
//   the live rows below it whose items are gone from disk (rows committed after the checker listed the
//   folder, or whose items were moved away before it could look again).
//
// Lock: one re-entrant lock over the maps (local client ids, schedulers, share sizes). Under it the
// share collection's read lock and the database are taken; the storage peer, the peer layer and the
// collector are called only after it is released, and schedulers are destroyed outside it (their
// destructors wait for running jobs, which commit through this object).
//
// Threads: "ChangeManager" (a managed thread) hears ShareRemovedEvent; every other operation runs
// on its caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/engine_services.h"
#include "engine/core/share_collection.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/sync_seams.h"

class EventManager;
class IManagedThread;
class ManagedThread;
struct ShareRemovedEvent;

// Error codes the change manager counts (high byte 0x0B).
inline constexpr int32_t kErrorCommitEntryMissing = 0xB00;
inline constexpr int32_t kErrorCommitVersionMoved = 0xB01;
inline constexpr int32_t kErrorCommitItemMissing = 0xB02;

// The seams a change manager calls; null ones are skipped.
struct ChangeManagerSeams {
    IFSExecutorSchedulerFactory* schedulers = nullptr;
    IFSDatabaseVersionTracker* versionTracker = nullptr;
    IFSLocalChangeBroadcaster* network = nullptr;
    IFSStorageChangeSink* storage = nullptr;
};

class ChangeManager : public IFSChangeManager, public IFSJoinedShareSink, public IFSLocalChangeHandler {
public:
    // Not owned: each outlives the change manager.
    ChangeManager(DatabaseSerialization& database, CFSShareCollection& shares, EventManager& events,
                  const ChangeManagerSeams& seams);
    ~ChangeManager() override;
    ChangeManager(const ChangeManager&) = delete;
    ChangeManager& operator=(const ChangeManager&) = delete;

    // IFSChangeManager
    void Create() override {}
    // Starts the registry's "ChangeManager" thread and hears ShareRemovedEvent on it.
    void start() override;
    // The same with a thread the caller owns (tests).
    void startOn(IManagedThread* thread);
    // Takes every scheduler out and destroys them outside the lock (their jobs are saved), then stops
    // the thread it started.
    void stop() override;
    // The collector, when it records changes (IFSChangeRecorder); loads the share sizes and hands
    // the collector a copy.
    void setChangeCollector(IFSChangeCollector* collector) override;
    void setChangeRecorder(IFSChangeRecorder* recorder);
    void addShare(const ShareInfo& share) override;

    void handleLocalChange(const FileState& change) override;
    // True when the job was queued. A path that is not confined to the share is refused.
    bool handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId);
    bool isExecutionNeeded(ExecutorJob& job);
    bool commitRemoteChange(const FileState& remote, uint64_t sourceClientId, FileState& local, bool notify);
    void resumeSavedJobs(uint64_t sourceClientId);
    void removeClientFromShare(uint64_t shareId, uint64_t clientId);
    void abortAllJobs() override;
    void abortStorageJobs(uint64_t shareId);
    // Every job of every share's scheduler.
    std::vector<FSJobView> describeJobs();
    std::map<uint64_t, uint64_t> getShareSizes();
    void onShareRemoved(const ShareRemovedEvent& event);

    // Whether another thread could take the lock right now (tests of the hand-offs).
    bool isLockFreeForTesting();

private:
    // What a commit hands on once the lock is released.
    struct CommitHandOff {
        FileState entry;
        bool removed = false;
        bool appeared = false;
        bool notify = false;
        // A "same" decision on a change from the storage: the merged entry goes back to the storage as a
        // local change (see isExecutionNeeded).
        bool handBack = false;
        uint64_t sourceClientId = 0;
    };

    // placed: the commit of a job that put a file in place, which must then be at the row's path.
    bool commitLocked(const FileState& remote, uint64_t sourceClientId, const FileState& local, bool notify,
                      bool placed, CommitHandOff& handOff);
    // Writes a local change as the entry's next version; false when it changes nothing. Under the lock.
    bool versionLocalChange(const FileState& change, uint64_t clientId, FileState& entry);
    // Versions as deleted every live row below a deleted folder whose item is gone from disk (under the
    // lock; the versioned entries are appended, deepest first).
    void coverChildrenGone(const FileState& folder, uint64_t clientId, std::vector<FileState>& versioned);
    // Versions as live, outermost first, the folders above a job's item whose rows read as deleted but
    // which stand on disk again (made again by the job); under the lock, the entries appended.
    void recordFoldersMadeAgain(const FileState& item, uint64_t clientId, std::vector<FileState>& versioned);
    // Hands a versioned local change to the storage peer, the peer layer and the collector (no lock held).
    void handOffLocalChange(const FileState& entry);
    void handOffCommit(const CommitHandOff& handOff);
    // Takes the schedulers out and destroys them outside the lock.
    void destroySchedulers();
    void updateShareSize(uint64_t shareId, const FileState& entry, bool entryVersioned, bool addSize, uint64_t size);

    DatabaseSerialization& m_database;
    CFSShareCollection& m_shares;
    EventManager& m_events;
    ChangeManagerSeams m_seams;

    std::mutex m_runMutex;  // start and stop
    IManagedThread* m_thread = nullptr;
    ManagedThread* m_ownThread = nullptr;  // the registry's thread, when start took it
    int32_t m_shareRemovedListener = 0;

    std::recursive_mutex m_lock;
    std::map<uint64_t, uint64_t> m_localClients;
    std::map<uint64_t, std::unique_ptr<IFSExecutorScheduler>> m_schedulers;
    std::map<uint64_t, uint64_t> m_shareSizes;
    IFSChangeRecorder* m_collector = nullptr;
};
