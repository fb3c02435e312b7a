/*
 * Keeps count of queued and running file transfers and publishes the figures as events. Each
 * TrackedTransfer adjusts its own record under its mutex and passes a copy to the ProgressTracker,
 * which stores it by share, updates the peer's sum of remaining bytes and fires a progress event
 * at once. Queue totals are only collected, and go out on the timer tick that Create starts. Locks
 * are taken in one order: the transfer's mutex, then m_lock, then m_remainingLock. The last guards
 * just the per-client sums, so comparing jobs by progress does not need m_lock.
 */
#include "engine/sync/progress_tracker.h"

#include "engine/framework/event_hub.h"
#include "engine/framework/functor.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/timer.h"
#include "engine/sync/sync_seams.h"

namespace {

// Subtraction that stops at zero: Minus(5, 8) is 0, where plain unsigned arithmetic would wrap to
// a huge byte count.
uint64_t Minus(uint64_t value, uint64_t n) { return n > value ? 0 : value - n; }

// Holds the per-client lock for a scope.
class WriteHold {
public:
    explicit WriteHold(CJUXRWLock& lock) : m_lock(lock) { m_lock.LockWrite(); }
    ~WriteHold() { m_lock.UnlockWrite(); }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

private:
    CJUXRWLock& m_lock;
};

// The shared counterpart of WriteHold: readers of the per-client sums do not shut each other out.
class ReadHold {
public:
    explicit ReadHold(CJUXRWLock& lock) : m_lock(lock) { m_lock.LockRead(); }
    ~ReadHold() { m_lock.UnlockRead(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    CJUXRWLock& m_lock;
};

}  // namespace

// ---- TrackedTransfer ----

TrackedTransfer::TrackedTransfer(ProgressTracker* tracker, uint64_t shareId, uint64_t peerClientId,
                                 const TJUXStringW& path, uint64_t totalBytes, TransferDirection direction)
    : m_tracker(tracker), m_id(ProgressTracker::nextTransferId()) {
    // The tracker learns of the transfer with its first report, not here. It may be null, in which
    // case the record is still kept up to date but nothing is published.
    m_record.id = m_id;
    m_record.shareId = shareId;
    m_record.peerClientId = peerClientId;
    m_record.path = path;
    m_record.totalBytes = totalBytes;
    m_record.remainingBytes = totalBytes;
    m_record.direction = direction;
}

// Confirmed bytes replace the provisional ones instead of adding to them. With 100 bytes
// remaining, reportProvisional(30) leaves 70; reportTransferred(40) first puts the 30 back and
// then subtracts 40, leaving 60 and not 30.
void TrackedTransfer::reportTransferred(uint64_t n) {
    std::lock_guard lock(m_mutex);
    m_record.remainingBytes += m_record.provisionalBytes;
    m_record.provisionalBytes = 0;
    m_record.remainingBytes = Minus(m_record.remainingBytes, n);
    // Still under the transfer's mutex: two reports of one transfer reach the tracker in their order.
    if (m_tracker != nullptr) m_tracker->updateTransfer(m_record);
}

// Lowers the remaining count ahead of confirmation and remembers by how much, so that the next
// reportTransferred can take it back.
void TrackedTransfer::reportProvisional(uint64_t n) {
    std::lock_guard lock(m_mutex);
    m_record.provisionalBytes += n;
    m_record.remainingBytes = Minus(m_record.remainingBytes, n);
    if (m_tracker != nullptr) m_tracker->updateTransfer(m_record);
}

void TrackedTransfer::setRemaining(uint64_t remaining) {
    std::lock_guard lock(m_mutex);
    m_record.remainingBytes = remaining;
    if (m_tracker != nullptr) m_tracker->updateTransfer(m_record);
}

// Resets only this record. The tracker keeps its last snapshot until the next report replaces it.
void TrackedTransfer::restart() {
    std::lock_guard lock(m_mutex);
    m_record.remainingBytes = m_record.totalBytes;
    m_record.provisionalBytes = 0;
}

void TrackedTransfer::remove() {
    std::lock_guard lock(m_mutex);
    if (m_tracker != nullptr) m_tracker->removeTransfer(m_record);
}

TransferSnapshot TrackedTransfer::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_record;
}

// ---- ProgressTracker: life ----

uint32_t ProgressTracker::nextTransferId() {
    // Numbering starts at 1. Relaxed order is enough, because the ids only have to differ and
    // order no other memory access.
    static std::atomic<uint32_t> s_counter{0};
    return s_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

ProgressTracker::ProgressTracker(EventManager& events, IManagedThread& appThread)
    : m_events(events), m_appThread(appThread) {}

ProgressTracker::~ProgressTracker() {
    // The exchange takes the id and clears it in one step, so one timer cannot be cancelled twice.
    const int32_t id = m_timerId.exchange(0);
    // A stopped thread's timers never fire again, and a waiting cancel to it would never return.
    if (id != 0 && m_appThread.isRunning()) CancelTimer(m_appThread, id);
}

void ProgressTracker::Create() {
    std::lock_guard once(m_createMutex);
    // An id other than 0 means the timer is running, so calling Create again does nothing. The
    // mutex keeps two simultaneous calls from both seeing 0 and starting two timers.
    if (m_timerId.load() != 0) return;
    m_timerId = StartTimer(m_appThread, kTickIntervalMs, 0, MakeFunctor(this, &ProgressTracker::onTimer));
}

// ---- Queued totals ----

void ProgressTracker::addDownloadJob(const ExecutorJob& job) {
    addDownloadJob(job.sourceClientId, job.remote.shareId, job.remote.size);
}

void ProgressTracker::removeDownloadJob(const ExecutorJob& job) {
    removeDownloadJob(job.sourceClientId, job.remote.shareId, job.remote.size);
}

void ProgressTracker::addDownloadJob(uint64_t clientId, uint64_t shareId, uint64_t bytes) {
    CJUXLockGuard guard(&m_lock);
    Totals& totals = m_downloadJobTotals[{clientId, shareId}];
    totals.bytes += bytes;
    totals.count += 1;
    // Stores the new totals, not the difference. Several changes to one client and share between
    // two ticks therefore merge into one entry holding the latest state.
    m_changedDownloadTotals[{clientId, shareId}] = totals;
    recomputeShareLocked(shareId);
}

void ProgressTracker::removeDownloadJob(uint64_t clientId, uint64_t shareId, uint64_t bytes) {
    CJUXLockGuard guard(&m_lock);
    // The entry stays in the map when it reaches zero, so the next tick reports a count of 0 for
    // this client and share. Removing more than was added also ends at zero.
    Totals& totals = m_downloadJobTotals[{clientId, shareId}];
    totals.bytes = Minus(totals.bytes, bytes);
    totals.count = Minus(totals.count, 1);
    m_changedDownloadTotals[{clientId, shareId}] = totals;
    recomputeShareLocked(shareId);
}

// Replaces the pair's previous figures, unlike addDownloadJob, which adds to them.
void ProgressTracker::setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) {
    CJUXLockGuard guard(&m_lock);
    m_uploadQueueTotals[{clientId, shareId}] = Totals{bytes, count};
    recomputeShareLocked(shareId);
}

void ProgressTracker::setDownloadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) {
    CJUXLockGuard guard(&m_lock);
    m_downloadQueueTotals[{clientId, shareId}] = Totals{bytes, count};
    recomputeShareLocked(shareId);
}

// Drops the client's queue totals but leaves m_downloadJobTotals alone, since jobs are taken off
// one at a time by removeDownloadJob.
void ProgressTracker::removeClient(uint64_t clientId) {
    CJUXLockGuard guard(&m_lock);
    for (TotalsMap* map : {&m_uploadQueueTotals, &m_downloadQueueTotals}) {
        // Keys are ordered by client first, so the client's entries lie side by side, starting at
        // the first key not below {clientId, 0}.
        auto it = map->lower_bound({clientId, 0});
        while (it != map->end() && it->first.first == clientId) it = map->erase(it);
    }
    // The ids are copied first because recomputeShareLocked writes to the map being walked. Each
    // known share is summed again, as the client may have had entries in it.
    std::set<uint64_t> shares;
    for (const auto& [shareId, counts] : m_shareTotals) shares.insert(shareId);
    for (uint64_t shareId : shares) recomputeShareLocked(shareId);
}

// Sums the share afresh from the totals maps rather than adjusting it, so it cannot drift from
// them. Downloads come from two maps: 2 files as jobs and 3 in the queue make 5 to download. Needs
// m_lock held; the result waits for the next tick.
void ProgressTracker::recomputeShareLocked(uint64_t shareId) {
    SyncStatusCounts counts;
    for (const auto& [key, totals] : m_uploadQueueTotals) {
        if (key.second != shareId) continue;
        counts.filesToUpload += totals.count;
        counts.bytesToUpload += totals.bytes;
    }
    for (const TotalsMap* map : {&m_downloadJobTotals, &m_downloadQueueTotals}) {
        for (const auto& [key, totals] : *map) {
            if (key.second != shareId) continue;
            counts.filesToDownload += totals.count;
            counts.bytesToDownload += totals.bytes;
        }
    }
    m_shareTotals[shareId] = counts;
    m_statusPublished = false;
}

// ---- Running transfers ----

void ProgressTracker::subtractRemainingLocked(uint64_t clientId, uint64_t bytes) {
    // The caller holds m_remainingLock for writing. An unknown client is ignored and gets no
    // entry.
    auto it = m_remainingPerClient.find(clientId);
    if (it == m_remainingPerClient.end()) return;
    it->second = Minus(it->second, bytes);
}

// Replaces the transfer's previous snapshot and corrects the client's sum by the difference. If
// the sum is 500 and this transfer falls from 100 to 60 remaining, it becomes 500 - 100 + 60 =
// 460. Both steps share one write hold, so a reader never sees the sum with the old value gone and
// the new one missing.
void ProgressTracker::updateTransfer(const TransferSnapshot& transfer) {
    CJUXLockGuard guard(&m_lock);
    auto& running = m_running[transfer.shareId];
    auto found = running.find(transfer.id);
    {
        WriteHold hold(m_remainingLock);
        if (found != running.end()) {
            subtractRemainingLocked(transfer.peerClientId, found->second.remainingBytes);
            running.erase(found);
        }
        m_remainingPerClient[transfer.peerClientId] += transfer.remainingBytes;
        running.emplace(transfer.id, transfer);
    }
    publishShareLocked(transfer.shareId);
}

void ProgressTracker::removeTransfer(const TransferSnapshot& transfer) {
    CJUXLockGuard guard(&m_lock);
    auto share = m_running.find(transfer.shareId);
    if (share != m_running.end()) {
        auto found = share->second.find(transfer.id);
        if (found != share->second.end()) {
            // What the snapshot counted leaves the client's sum with it: the sum stays the remaining
            // bytes of running transfers, and a retry that reports again starts from a clean slate.
            WriteHold hold(m_remainingLock);
            subtractRemainingLocked(transfer.peerClientId, found->second.remainingBytes);
            share->second.erase(found);
        }
    }
    // Published even if the transfer was no longer stored. When the last one has just been
    // removed, the event has empty containers and the share's entry is dropped.
    publishShareLocked(transfer.shareId);
}

void ProgressTracker::publishShareLocked(uint64_t shareId) {
    TransferProgressChangedEvent event;
    event.shareId = shareId;
    std::map<TJUXStringW, uint64_t, WideStringLess> transfersOfPath;
    auto share = m_running.find(shareId);
    if (share != m_running.end()) {
        for (const auto& [id, snapshot] : share->second) {
            (snapshot.direction == TransferDirection::kDownload ? event.downloadingPeers : event.uploadingPeers)
                .insert(snapshot.peerClientId);
            TransferBytes& bytes = event.files[snapshot.path];
            bytes.total += snapshot.totalBytes;
            bytes.remaining += snapshot.remainingBytes;
            ++transfersOfPath[snapshot.path];
        }
    }
    // One file moved from several peers shows as one entry: the average over its transfers.
    for (auto& [path, bytes] : event.files) {
        // The count is at least 1, as each path in event.files was counted in the loop above. Two
        // transfers of a 100-byte file with 100 and 50 remaining show as total 100, remaining 75.
        const uint64_t n = transfersOfPath[path];
        bytes.total /= n;
        bytes.remaining /= n;
    }
    m_events.fire(event);
    if (share == m_running.end()) return;
    // Finished transfers are dropped only after the event has gone out, so listeners see each one
    // once with 0 remaining. The client's sum needs no correction, because they add nothing to it.
    // Marking the share dirty lets the tick announce the end.
    for (auto it = share->second.begin(); it != share->second.end();) {
        if (it->second.remainingBytes == 0) {
            it = share->second.erase(it);
            m_dirtyShares.insert(shareId);
        } else {
            ++it;
        }
    }
    if (share->second.empty()) m_running.erase(share);
}

uint64_t ProgressTracker::getClientRemaining(uint64_t clientId) {
    ReadHold hold(m_remainingLock);
    auto it = m_remainingPerClient.find(clientId);
    return it == m_remainingPerClient.end() ? 0 : it->second;
}

// Puts the job whose source client has more bytes outstanding first: 300 against 200 gives -1.
// Clients without running transfers count as 0.
int ProgressTracker::compareByProgress(const ExecutorJob& a, const ExecutorJob& b) {
    const uint64_t left = getClientRemaining(a.sourceClientId);
    const uint64_t right = getClientRemaining(b.sourceClientId);
    if (left > right) return -1;
    if (right > left) return 1;
    return 0;
}

// ---- The tick ----

void ProgressTracker::onTimer() {
    // One tick sends up to three kinds of event: changed download totals grouped by client, the
    // end of transfers in dirty shares, and the status of the shares.
    CJUXLockGuard guard(&m_lock);
    if (!m_changedDownloadTotals.empty()) {
        DownSyncStatusChangedEvent event;
        for (const auto& [key, totals] : m_changedDownloadTotals) {
            event.clients[key.first].push_back(DownSyncStatusEntry{key.second, totals.count, totals.bytes});
        }
        m_events.fire(event);
        m_changedDownloadTotals.clear();
    }
    // The set is emptied before the loop, so each share is handled once. One with transfers
    // running again is skipped, as their own reports publish it.
    std::set<uint64_t> dirty;
    dirty.swap(m_dirtyShares);
    for (uint64_t shareId : dirty) {
        // Empty containers tell the user interface that the share's transfers have ended.
        if (m_running.count(shareId) == 0) publishShareLocked(shareId);
    }
    // However many recounts took place since the last tick, one event carries the totals of all
    // shares, not just the changed ones.
    if (!m_statusPublished) {
        SyncStatusChangedEvent event;
        event.shares = m_shareTotals;
        m_events.fire(event);
        m_statusPublished = true;
    }
}

// ---- For tests ----

std::map<uint64_t, SyncStatusCounts> ProgressTracker::shareTotalsForTesting() {
    CJUXLockGuard guard(&m_lock);
    return m_shareTotals;
}

size_t ProgressTracker::runningCountForTesting(uint64_t shareId) {
    CJUXLockGuard guard(&m_lock);
    auto it = m_running.find(shareId);
    return it == m_running.end() ? 0 : it->second.size();
}
