// ProgressTracker: what the engine still has to move and what it is moving now, published to the user
// interface and to connected peers.
//
// What it owns:
// - per (client, share): the totals of queued download jobs, of what a peer's windows still hold for
//   this computer (download queue) and of what a destination still has to receive (upload queue);
// - per share: the totals derived from them (the payload of SyncStatusChangedEvent) and a snapshot of
//   every running transfer (TrackedTransfer), which each progress report replaces;
// - per client: the remaining bytes of its running transfers (compareByProgress orders executor jobs
//   by it);
// - the download totals changed and the shares whose transfers ended since the last tick.
//
// Events (all queued through the hub): TransferProgressChangedEvent at every progress report of a
// share's transfer; DownSyncStatusChangedEvent and SyncStatusChangedEvent batched to the 500 ms tick.
//
// Threads: reports and totals come from executor workers (jobs and their streams), peer threads, the
// storage peer's request thread and "APP_THREAD"; the tick runs on "APP_THREAD" (armed by Create).
// Locks: one critical section around every operation; events are fired while it is held (they are
// posted, never delivered inline). The per-client map sits under a reader-writer lock taken inside it,
// so getClientRemaining and compareByProgress read without the main lock. A TrackedTransfer's own
// mutex is taken before the tracker's lock, never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "engine/core/engine_services.h"
#include "engine/framework/engine_events.h"
#include "engine/sync/storage_peer_seams.h"
#include "engine/sync/storage_transfer.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

class EventManager;
class IManagedThread;
class ProgressTracker;
struct ExecutorJob;

enum class TransferDirection : uint8_t {
    kDownload = 0,
    kUpload = 1,
};

// The progress of one running upload or download as the tracker keeps it.
struct TransferSnapshot {
    uint32_t id = 0;
    uint64_t shareId = 0;
    uint64_t peerClientId = 0;  // the other side; VersionVector::kStorageClientId for the cloud storage
    TJUXStringW path;           // share-relative
    uint64_t totalBytes = 0;
    uint64_t remainingBytes = 0;
    uint64_t provisionalBytes = 0;  // counted as done before they are confirmed (delta transfer)
    TransferDirection direction = TransferDirection::kDownload;
};

// One running transfer, embedded in its job. The streams and the transfer code report the bytes they
// move; each report reaches the tracker at once. Any thread; reports of one transfer are serialised by
// its own mutex. A null tracker keeps the figures without publishing them.
class TrackedTransfer : public IFSTrackedTransfer {
public:
    TrackedTransfer(ProgressTracker* tracker, uint64_t shareId, uint64_t peerClientId, const TJUXStringW& path,
                    uint64_t totalBytes, TransferDirection direction);
    TrackedTransfer(const TrackedTransfer&) = delete;
    TrackedTransfer& operator=(const TrackedTransfer&) = delete;

    // remaining += provisional, provisional = 0, then remaining -= n (not below 0); published.
    void reportTransferred(uint64_t n) override;
    // provisional += n, remaining -= n (not below 0); published.
    void reportProvisional(uint64_t n);
    // Sets the remaining bytes (the job's end sets 0); published.
    void setRemaining(uint64_t remaining);
    // A new attempt moves the whole file again: remaining = total, provisional = 0. Not published: the
    // attempt's first report is.
    void restart();
    // The transfer's run ended: its snapshot leaves the tracker.
    void remove();

    uint32_t id() const { return m_id; }
    TransferSnapshot snapshot() const;

private:
    ProgressTracker* const m_tracker;
    mutable std::mutex m_mutex;
    TransferSnapshot m_record;  // under m_mutex (id, share, peer, path and total never change)
    const uint32_t m_id;
};

class ProgressTracker : public IFSProgressTracker, public IFSUploadQueueProgress {
public:
    static constexpr uint32_t kTickIntervalMs = 500;

    // Totals of queued items: bytes and count.
    struct Totals {
        uint64_t bytes = 0;
        uint64_t count = 0;
        bool operator==(const Totals&) const = default;
    };
    using ClientShare = std::pair<uint64_t, uint64_t>;  // (client id, share id)

    // Events go to `events`; the tick runs on `appThread` ("APP_THREAD") once Create armed it. Both
    // outlive the tracker.
    ProgressTracker(EventManager& events, IManagedThread& appThread);
    // Cancels the tick while "APP_THREAD" runs (on it or from another thread); must not run while that
    // thread is stopping.
    ~ProgressTracker() override;
    ProgressTracker(const ProgressTracker&) = delete;
    ProgressTracker& operator=(const ProgressTracker&) = delete;

    // IFSProgressTracker: arms the 500 ms tick on "APP_THREAD" (once).
    void Create() override;

    // ---- Queued totals ----
    // A download job was queued / left the queue: its source client's totals of the share move by the
    // job file's size and 1 (never below 0).
    void addDownloadJob(const ExecutorJob& job);
    void removeDownloadJob(const ExecutorJob& job);
    void addDownloadJob(uint64_t clientId, uint64_t shareId, uint64_t bytes);
    void removeDownloadJob(uint64_t clientId, uint64_t shareId, uint64_t bytes);
    // What a destination still has to receive of a share (IFSUploadQueueProgress).
    void setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override;
    // What a peer's windows still hold for this computer.
    void setDownloadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count);
    // A peer session ended: its upload and download queue totals go (its download jobs' stay).
    void removeClient(uint64_t clientId);

    // ---- Running transfers ----
    // Replaces the transfer's snapshot and publishes its share.
    void updateTransfer(const TransferSnapshot& transfer);
    // Drops the transfer's snapshot (its remaining bytes leave its client's sum) and publishes its share.
    void removeTransfer(const TransferSnapshot& transfer);
    // The remaining bytes of the client's running transfers; 0 for an unknown client.
    uint64_t getClientRemaining(uint64_t clientId);
    // -1 when a's source client has more bytes still moving than b's, 1 when fewer, 0 when equal.
    int compareByProgress(const ExecutorJob& a, const ExecutorJob& b);

    // The 500 ms tick ("APP_THREAD"; tests call it directly).
    void onTimer();

    // ---- For tests ----
    std::map<uint64_t, SyncStatusCounts> shareTotalsForTesting();
    size_t runningCountForTesting(uint64_t shareId);

    // Ids of TrackedTransfer: from 1, one process-wide atomic counter.
    static uint32_t nextTransferId();

private:
    using TotalsMap = std::map<ClientShare, Totals>;

    // Under m_lock.
    void recomputeShareLocked(uint64_t shareId);
    void publishShareLocked(uint64_t shareId);
    void subtractRemainingLocked(uint64_t clientId, uint64_t bytes);

    EventManager& m_events;
    IManagedThread& m_appThread;
    std::mutex m_createMutex;  // one Create at a time
    std::atomic<int32_t> m_timerId{0};

    CJUXCriticalSection m_lock{4000};
    TotalsMap m_downloadJobTotals;
    TotalsMap m_downloadQueueTotals;
    TotalsMap m_uploadQueueTotals;
    CJUXRWLock m_remainingLock;                         // taken inside m_lock only for writing
    std::map<uint64_t, uint64_t> m_remainingPerClient;  // under m_remainingLock
    std::map<uint64_t, SyncStatusCounts> m_shareTotals;
    bool m_statusPublished = false;
    std::map<uint64_t, std::map<uint32_t, TransferSnapshot>> m_running;  // share -> id -> snapshot
    TotalsMap m_changedDownloadTotals;
    std::set<uint64_t> m_dirtyShares;
};
