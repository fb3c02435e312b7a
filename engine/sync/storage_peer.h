// StoragePeer: the service's cloud storage as one more peer of every share that has cloud storage.
//
// What it owns:
// - the share set (shares that take part in storage sync) with each share's download-queue point;
// - the pending local changes (PendingChangeStore) until a transaction pass sends them, and the
//   parked list of merged changes that wait for some other change to go out with;
// - the sync-needed and download-queue-needed sets that tell the next pass what to ask for;
// - the ongoing upload transactions per share and the global back-off set (shares whose uploads wait
//   because the cloud quota was exceeded);
// - the retry count of failed passes and the ids of its four timers.
// Its upload queue, the upload jobs, the progress tracker, the version tracker and the change manager
// are reached through interfaces (storage_peer_seams.h, sync_seams.h); the engine's assembly fills
// them. The transaction pass itself is in storage_pass.cpp.
//
// Lifecycle: stopped (after construction and stop) -> start (queue, storage operations and request
// thread started, shares with storage loaded, onStart posted) -> running (onStart cleared the stopped
// flag and armed the timers) -> stop -> stopped; a stopped peer can start again. Start and stop come
// from threads other than the request thread.
//
// Threads:
// - "Storage Peer Request Thread": the four timers (pass, progress 500 ms, back-off check 20 s,
//   maintenance 24 h), the share and quota event handlers and onStart. Passes run only here, so they
//   never overlap.
// - "APP_THREAD": the processed-transaction handler.
// - addLocalChange and addMergedLocalChange on their callers' threads (the change manager's);
//   the content transfers on executor threads.
// Lock: one critical section guards every member. It is never held across a web-service call or a
// call into the change manager, the progress tracker or UploadQueue::dropJobs/addJob; removeFileJobs,
// suspendShare, resumeShare and releaseWaitingJobs are called under it (the queue's lock comes after).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/engine_services.h"
#include "engine/state/file_state.h"
#include "engine/sync/storage_peer_seams.h"
#include "engine/sync/storage_transfer.h"
#include "engine/sync/sync_seams.h"
#include "runtime/system/lock.h"
#include "webservice/transaction_exchange.h"

class CFSHTTPCaller;
class ChangeManager;
class CFSShareCollection;
class DatabaseSerialization;
class EventManager;
class IManagedThread;
struct ShareAddedEvent;
struct ShareRemovedEvent;
struct StorageFlagChangedForShareEvent;
struct StorageQuotaChangedEvent;
struct StorageTransactionProcessedEvent;

// The client id under which the latest transaction id the sync service reported is kept per share.
inline constexpr uint64_t kCloudLatestClientId = 0xFFFFFFFFFFFFFFFDull;

// Error codes of cloud sync (high byte 0x12).
inline constexpr int32_t kErrorStorageOperationsStart = 0x1200;
inline constexpr int32_t kErrorStoragePassFailed = 0x1206;
inline constexpr int32_t kErrorGetLatestTransactionIdFailed = 0x1207;
inline constexpr int32_t kErrorSynchronizeTransactionsFailed = 0x1208;
inline constexpr int32_t kErrorBadUploadTransaction = 0x1209;

// Passes and their timing.
inline constexpr uint32_t kStoragePassIntervalMs = 3000;
inline constexpr uint32_t kStorageProgressIntervalMs = 500;
inline constexpr uint32_t kStorageBackoffCheckIntervalMs = 20000;
inline constexpr uint32_t kStorageMaintenanceIntervalMs = 86400000;
// At most this many local changes go out in one pass, over all shares.
inline constexpr size_t kStorageTransactionsPerPass = 100;

// The local changes waiting for a pass, per share, by path and by DB version (kept in step). The DB
// version order decides which change goes out first; paths are keyed without case, as the database
// keeps one entry per such path.
// Not locked: the storage peer's lock guards it.
class PendingChangeStore {
public:
    // True when the path (without case) was not pending. A pending change of the path with a DB version
    // at least as high stays and the new one is dropped; a lower one is replaced, whatever its spelling.
    bool add(const FileState& change);
    // No share holds a pending change.
    bool isEmpty() const;
    // The share's pending live files (neither deleted nor directories): how many, and their sizes.
    void countUploads(uint64_t shareId, uint64_t& count, uint64_t& bytes) const;
    // Takes the share's change with the lowest DB version; false when it has none.
    bool takeLowest(uint64_t shareId, FileState& change);
    void removeShare(uint64_t shareId);
    // The share's pending changes, for tests.
    size_t size(uint64_t shareId) const;

private:
    std::map<uint64_t, std::map<std::u16string, FileState>> m_byPath;
    std::map<uint64_t, std::map<uint64_t, std::u16string>> m_byVersion;
};

// The change manager as the storage peer calls it: the engine's assembly hands this to the peer.
class FSStorageChangeManager : public IFSStorageChangeManager {
public:
    explicit FSStorageChangeManager(ChangeManager& changes) : m_changes(changes) {}
    bool handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) override;
    void resumeSavedJobs(uint64_t sourceClientId) override;
    void abortStorageJobs(uint64_t shareId) override;
    std::map<uint64_t, uint64_t> getShareSizes() override;

private:
    ChangeManager& m_changes;
};

// What a storage peer works with. Not owned; each outlives the peer. The upload queue, its job
// factory, the progress tracker and the version tracker may be null (their steps are skipped); the
// others are required.
struct StoragePeerServices {
    DatabaseSerialization* database = nullptr;
    CFSShareCollection* shares = nullptr;
    EventManager* events = nullptr;
    IFSStorageChangeManager* changeManager = nullptr;
    IFSUploadQueue* uploadQueue = nullptr;
    IFSStorageUploadJobFactory* uploadJobs = nullptr;
    IFSUploadQueueProgress* progress = nullptr;
    IFSDatabaseVersionTracker* versionTracker = nullptr;
    // The content transfers' caller (CFSStorageOperations), started and stopped with the peer; may be
    // null.
    CFSHTTPCaller* storageOperations = nullptr;
    IManagedThread* requestThread = nullptr;  // "Storage Peer Request Thread"
    IManagedThread* appThread = nullptr;      // "APP_THREAD"
};

class StoragePeer : public IFSStoragePeer, public IFSStorageChangeSink, public IFSStorageTransferPeer {
public:
    explicit StoragePeer(const StoragePeerServices& services);
    // Stops a running peer, then ends the five subscriptions.
    ~StoragePeer() override;
    StoragePeer(const StoragePeer&) = delete;
    StoragePeer& operator=(const StoragePeer&) = delete;

    // ---- IFSStoragePeer ----
    void Create() override {}
    // Keeps the callers (the registration caller is not used here) and subscribes to the share and
    // quota events on the request thread and to StorageTransactionProcessedEvent on "APP_THREAD".
    void init(CFSHttpRegistration* registration, CFSWebSite* webSite) override;
    void start() override { startPeer(); }
    // Stops the queue, the storage operations (3000 ms) and the request thread (no limit). The shares
    // and pending changes stay.
    void stop() override;
    // False (logged, counted 0x1200) when the storage operations cannot start; the peer stays stopped.
    // True at once when the peer was started already.
    bool startPeer();

    // ---- What the next pass asks for ----
    void syncNeeded(uint64_t shareId, const WCHAR* reason);
    void syncNeededForAllShares(const WCHAR* reason);
    void downloadQueueNeeded(uint64_t shareId, const WCHAR* reason);
    // Also sends the parked merged changes with the next pass.
    void downloadQueueNeededForAllShares(const WCHAR* reason);

    // ---- Local changes (the change manager's threads) ----
    void addLocalChange(const FileState& change) override { addLocalChange(change, false); }
    // Dropped while stopped or for a share not in the share set; otherwise pending, and a queued upload
    // of the same file is dropped. `quiet` leaves out the log line.
    void addLocalChange(const FileState& change, bool quiet);
    // A change made by committing a peer's change: parked while nothing else is pending.
    void addMergedLocalChange(const FileState& change) override;

    // ---- What the content transfers need (IFSStorageTransferPeer; executor threads) ----
    // False while stopped or for a share not in the share set; else the share set's ids.
    bool getTransferShareIds(uint64_t shareId, std::vector<uint64_t>& shareIds) override;
    void requeueLocalChange(const FileState& entry) override { addLocalChange(entry, true); }
    void handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) override;
    // The cloud quota refused an upload of the share: its uploads wait until the quota frees up.
    void enterGlobalBackoff(uint64_t shareId) override;

    // ---- Event handlers ----
    void onShareAdded(const ShareAddedEvent& event);
    void onShareRemoved(const ShareRemovedEvent& event);
    void onStorageFlagChanged(const StorageFlagChangedForShareEvent& event);
    void onStorageQuotaChanged(const StorageQuotaChangedEvent& event);
    void onStorageTransactionProcessed(const StorageTransactionProcessedEvent& event);

    // ---- Timers (request thread) ----
    void onStart();
    void onSyncTimer();
    void onProgressTimer();
    void onBackoffCheckTimer();
    void onStorageMaintenance();

    // ---- The pass (storage_pass.cpp; request thread) ----
    bool GetLatestTransactionId(const std::set<uint64_t>& shares);
    bool SynchronizeTransactions(const std::set<uint64_t>& downloadQueueShares);
    // Under the lock: cycle over the selected shares in ascending id, one change (the lowest DB
    // version) from each per cycle, until kStorageTransactionsPerPass are taken or a cycle took none.
    std::vector<FileState> takePendingChanges(const std::set<uint64_t>& selected);
    void processUploadTransactions(const std::vector<TransactionWS>& sent, const std::vector<TransactionWS>& uploads);
    void processExecutableTransactions(uint64_t shareId, uint64_t synchronizationPoint,
                                       const std::vector<TransactionWS>& queue);

    // ---- For tests ----
    uint32_t retryCountForTesting();
    size_t pendingCountForTesting(uint64_t shareId);
    size_t parkedCountForTesting();
    std::set<uint64_t> shareSetForTesting();
    std::set<uint64_t> ongoingUploadsForTesting(uint64_t shareId);
    bool inGlobalBackoffForTesting(uint64_t shareId);

private:
    void addShare(uint64_t shareId);
    void removeShare(uint64_t shareId);
    // Under the lock.
    void addLocalChangeLocked(const FileState& change, bool quiet);
    void releaseParkedLocked();
    void resumeFromBackoffLocked(uint64_t shareId, const WCHAR* why);
    void armPassTimerLocked(uint32_t delayMs);
    void logSynchronizeInput(const std::vector<FileState>& taken, const std::vector<NetworkVersion>& points);
    // Whether the thread running the pass is being stopped.
    bool requestThreadStopping() const;
    TJUXStringW shareText(uint64_t shareId);

    StoragePeerServices m_services;
    CFSWebSite* m_webSite = nullptr;
    CFSHttpRegistration* m_registration = nullptr;

    std::mutex m_runMutex;  // one start or stop at a time; never taken on the request thread
    CJUXCriticalSection m_lock{4000};
    bool m_stopped = true;   // cleared by onStart
    bool m_started = false;  // between a successful start and stop; onStart does nothing without it
    bool m_armed = false;    // this run's onStart armed the timers
    std::set<uint64_t> m_shareSet;
    std::map<uint64_t, uint64_t> m_lastReportedBytes;
    std::map<uint64_t, uint64_t> m_lastReportedCount;
    PendingChangeStore m_pending;
    std::vector<FileState> m_parked;
    uint32_t m_retryCount = 0;
    std::set<uint64_t> m_syncNeeded;
    std::set<uint64_t> m_downloadQueueNeeded;
    std::map<uint64_t, std::set<uint64_t>> m_ongoingUploads;
    std::map<uint64_t, std::set<uint64_t>> m_downloadWindow;  // nothing fills it yet: always empty
    std::set<uint64_t> m_globalBackoff;
    std::map<uint64_t, uint64_t> m_localSizes;
    std::map<uint64_t, uint64_t> m_downloadQueuePoints;
    int32_t m_passTimer = 0;
    int32_t m_maintenanceTimer = 0;
    int32_t m_progressTimer = 0;
    int32_t m_backoffCheckTimer = 0;
    // Timers of an earlier run: a stopped thread keeps its timers frozen, so onStart cancels them
    // before it arms new ones.
    std::vector<int32_t> m_staleTimers;

    bool m_subscribed = false;
    int32_t m_shareAddedListener = 0;
    int32_t m_shareRemovedListener = 0;
    int32_t m_storageFlagListener = 0;
    int32_t m_quotaChangedListener = 0;
    int32_t m_processedListener = 0;
};

// The storage peer as its users see it before it exists: the change manager hands it local changes,
// and the content transfer (which the peer's upload-job factory needs first) calls back into it. Set
// `peer` once the peer is built; no call may come before.
struct StoragePeerSinkForward : IFSStorageChangeSink {
    void addLocalChange(const FileState& entry) override { peer->addLocalChange(entry); }
    void addMergedLocalChange(const FileState& entry) override { peer->addMergedLocalChange(entry); }
    StoragePeer* peer = nullptr;
};

struct StoragePeerTransferForward : IFSStorageTransferPeer {
    bool getTransferShareIds(uint64_t shareId, std::vector<uint64_t>& shareIds) override {
        return peer->getTransferShareIds(shareId, shareIds);
    }
    void requeueLocalChange(const FileState& entry) override { peer->requeueLocalChange(entry); }
    void handleRemoteChange(const FileState& remote, uint64_t source, uint64_t rowId) override {
        peer->handleRemoteChange(remote, source, rowId);
    }
    void enterGlobalBackoff(uint64_t shareId) override { peer->enterGlobalBackoff(shareId); }
    StoragePeer* peer = nullptr;
};
