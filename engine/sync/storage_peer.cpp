/*
 * Gathers what the next cloud sync pass has to do, and starts and stops the queue, caller and
 * thread behind it. Local changes wait in a per-share store, lowest DB version first, while events
 * and timers mark shares in the sync-needed and download-queue-needed sets. startPeer loads the
 * shares and posts onStart, which arms the timers and begins to admit local changes; stop shuts
 * them out again. Shares over quota stay in a back-off set until cloud space frees up or local
 * files shrink. These sets are shared under m_lock, while m_runMutex keeps starts and stops apart.
 */
#include "engine/sync/storage_peer.h"

#include "engine/core/share_collection.h"
#include "engine/core/web_site.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/functor.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "engine/framework/share_events.h"
#include "engine/framework/timer.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "engine/state/version_vector.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/sync_texts.h"
#include "runtime/log/logger.h"
#include "webservice/http_caller.h"

namespace {

constexpr const WCHAR* kTag = u"StoragePeer";
constexpr uint64_t kStorage = VersionVector::kStorageClientId;
constexpr DWORD kStorageOperationsStopMs = 3000;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// One entry per path without case (as the database keeps them): a write that respelt the entry
// replaces the change pending under its old spelling instead of standing beside it.
std::u16string Key(const FileState& change) {
    const TJUXStringW folded = change.getLowCasePath();
    return std::u16string(folded.CStr(), folded.GetLength());
}

}  // namespace

// ---- FSStorageChangeManager ----

bool FSStorageChangeManager::handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) {
    return m_changes.handleRemoteChange(remote, sourceClientId, rowId);
}

void FSStorageChangeManager::resumeSavedJobs(uint64_t sourceClientId) { m_changes.resumeSavedJobs(sourceClientId); }

void FSStorageChangeManager::abortStorageJobs(uint64_t shareId) { m_changes.abortStorageJobs(shareId); }

std::map<uint64_t, uint64_t> FSStorageChangeManager::getShareSizes() { return m_changes.getShareSizes(); }

// ---- PendingChangeStore ----

bool PendingChangeStore::add(const FileState& change) {
    // Indexing creates the share's two inner maps on its first change; takeLowest and removeShare
    // drop them again.
    auto& byPath = m_byPath[change.shareId];
    auto& byVersion = m_byVersion[change.shareId];
    const std::u16string path = Key(change);
    auto it = byPath.find(path);
    if (it == byPath.end()) {
        // A DB version names one write of one entry, so another path never holds it; should it, the
        // other path's change goes rather than leave the two maps out of step.
        auto clash = byVersion.find(change.dbVersion);
        // Only the path map is cleaned here, because the assignment below overwrites the version
        // entry of the path that lost.
        if (clash != byVersion.end()) byPath.erase(clash->second);
        byPath.emplace(path, change);
        byVersion[change.dbVersion] = path;
        return true;
    }
    // With version 12 pending, an incoming 10 or 12 is dropped, while 15 replaces it: key 12
    // leaves the version map, key 15 points to the path, and the stored change is overwritten.
    if (it->second.dbVersion >= change.dbVersion) return false;
    byVersion.erase(it->second.dbVersion);
    byVersion[change.dbVersion] = path;
    it->second = change;
    return false;
}

bool PendingChangeStore::isEmpty() const {
    for (const auto& [share, byVersion] : m_byVersion) {
        if (!byVersion.empty()) return false;
    }
    return true;
}

// Both results are zeroed first, so a share with nothing pending yields 0 and 0 rather than the
// caller's old values.
void PendingChangeStore::countUploads(uint64_t shareId, uint64_t& count, uint64_t& bytes) const {
    count = 0;
    bytes = 0;
    auto it = m_byPath.find(shareId);
    if (it == m_byPath.end()) return;
    for (const auto& [path, change] : it->second) {
        if (change.deleted || change.directory) continue;
        ++count;
        bytes += change.size;
    }
}

bool PendingChangeStore::takeLowest(uint64_t shareId, FileState& change) {
    auto versions = m_byVersion.find(shareId);
    if (versions == m_byVersion.end() || versions->second.empty()) return false;
    // The inner map is ordered by DB version, so its first element is the lowest: with 7, 9 and 12
    // pending, successive calls give 7, 9, 12 and then false.
    auto lowest = versions->second.begin();
    auto& byPath = m_byPath[shareId];
    // The result is used without a check, so each version in one map must have its path in the
    // other. Keep that true when changing add.
    auto entry = byPath.find(lowest->second);
    change = entry->second;
    // The change is copied out before its entry goes, and the path entry goes before the version
    // entry whose string was used to find it.
    byPath.erase(entry);
    versions->second.erase(lowest);
    // Drops the share from both maps once its last version is taken, so emptied shares do not pile
    // up.
    if (versions->second.empty()) {
        m_byVersion.erase(versions);
        m_byPath.erase(shareId);
    }
    return true;
}

void PendingChangeStore::removeShare(uint64_t shareId) {
    m_byPath.erase(shareId);
    m_byVersion.erase(shareId);
}

size_t PendingChangeStore::size(uint64_t shareId) const {
    auto it = m_byVersion.find(shareId);
    return it == m_byVersion.end() ? 0 : it->second.size();
}

// ---- StoragePeer: construction, init, start, stop ----

StoragePeer::StoragePeer(const StoragePeerServices& services) : m_services(services) {}

StoragePeer::~StoragePeer() {
    // Ends the run before the listeners go, so the request thread is stopped by the time its
    // subscriptions are removed. It returns at once if the peer is not started.
    stop();
    if (m_subscribed) {
        EventManager& events = *m_services.events;
        events.RemoveListener<ShareAddedEvent>(m_shareAddedListener);
        events.RemoveListener<ShareRemovedEvent>(m_shareRemovedListener);
        events.RemoveListener<StorageFlagChangedForShareEvent>(m_storageFlagListener);
        events.RemoveListener<StorageQuotaChangedEvent>(m_quotaChangedListener);
        events.RemoveListener<StorageTransactionProcessedEvent>(m_processedListener);
    }
}

void StoragePeer::init(CFSHttpRegistration* registration, CFSWebSite* webSite) {
    {
        // The flag is claimed under the lock, but the listeners are added after it is released. A
        // repeated init still replaces the two callers before it returns.
        CJUXLockGuard guard(&m_lock);
        m_registration = registration;
        m_webSite = webSite;
        if (m_subscribed) return;  // a second init keeps the subscriptions it has
        m_subscribed = true;
    }
    EventManager& events = *m_services.events;
    IManagedThread* request = m_services.requestThread;
    m_shareAddedListener = events.AddListener(request, this, &StoragePeer::onShareAdded);
    m_shareRemovedListener = events.AddListener(request, this, &StoragePeer::onShareRemoved);
    m_storageFlagListener = events.AddListener(request, this, &StoragePeer::onStorageFlagChanged);
    m_quotaChangedListener = events.AddListener(request, this, &StoragePeer::onStorageQuotaChanged);
    m_processedListener = events.AddListener(m_services.appThread, this, &StoragePeer::onStorageTransactionProcessed);
}

bool StoragePeer::startPeer() {
    // Held for the whole start, so a concurrent stop waits until the start has finished or failed.
    // m_lock is taken only for short stretches inside, as the services are started without it.
    std::lock_guard run(m_runMutex);
    {
        CJUXLockGuard guard(&m_lock);
        if (m_started) return true;
    }
    if (m_services.uploadQueue != nullptr) m_services.uploadQueue->start();
    if (m_services.storageOperations != nullptr) {
        const uint32_t result = m_services.storageOperations->StartStorageInterface();
        if (result != 0) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"StorageOperations start error: %ls",
                   ResultCodeName(static_cast<int32_t>(result)).CStr());
            FSAddError(kErrorStorageOperationsStart);
            // Undoes the one step already taken. m_started is still false here, so a later stop
            // would return early and leave the queue running.
            if (m_services.uploadQueue != nullptr) m_services.uploadQueue->stop();
            return false;
        }
    }
    m_services.requestThread->start();
    std::vector<ShareInfo> shares;
    m_services.shares->GetShares(shares);
    {
        CJUXLockGuard guard(&m_lock);
        for (const ShareInfo& share : shares) {
            // Shares in other states are not loaded here. The set is not cleared first, so shares
            // kept from an earlier run stay in it.
            if (!share.HasStorage || (share.State != kShareSyncing && share.State != kShareUpToDate)) continue;
            uint64_t point = 0;
            m_services.database->getClientDatabaseVersion(kStorage, share.ShareId, point);
            m_downloadQueuePoints[share.ShareId] = point;
            m_shareSet.insert(share.ShareId);
        }
        // Set only once the shares and their points are loaded, and before onStart is posted,
        // since onStart returns without doing anything when it finds this false.
        m_started = true;
    }
    // Posted instead of called, so that the timers are armed and the saved jobs resumed on the
    // request thread.
    m_services.requestThread->post(new CFSCallback00(MakeFunctor(this, &StoragePeer::onStart)), false);
    return true;
}

void StoragePeer::stop() {
    std::lock_guard run(m_runMutex);
    {
        CJUXLockGuard guard(&m_lock);
        if (!m_started) return;
        m_started = false;
        m_armed = false;
        // From here on addLocalChangeLocked drops new changes and getTransferShareIds answers
        // false.
        m_stopped = true;
    }
    if (m_services.uploadQueue != nullptr) m_services.uploadQueue->stop();
    if (m_services.storageOperations != nullptr) {
        m_services.storageOperations->StopStorageInterface(kStorageOperationsStopMs);
    }
    // Waits without m_lock: handlers and timers on the request thread take that lock, so holding
    // it through an unlimited wait could deadlock.
    m_services.requestThread->stop(kWaitForever);
    CJUXLockGuard guard(&m_lock);
    // Collected after the thread's stop and not together with the flags above, so an id stored in
    // between, as armPassTimerLocked does, is still caught. Zeroing the fields keeps an id from
    // being listed twice.
    for (int32_t* id : {&m_passTimer, &m_maintenanceTimer, &m_progressTimer, &m_backoffCheckTimer}) {
        if (*id != 0) m_staleTimers.push_back(*id);
        *id = 0;
    }
}

void StoragePeer::onStart() {
    {
        CJUXLockGuard guard(&m_lock);
        // A stop that came before this post ran leaves the peer stopped; a start whose onStart was
        // left queued by such a stop finds this run's timers armed by that earlier post.
        if (!m_started || m_armed) return;
        for (int32_t id : m_staleTimers) m_services.requestThread->cancelTimer(id);
        m_staleTimers.clear();
    }
    // Asked for between two locked sections because the change manager must not be called under
    // m_lock. A stop can slip in meanwhile, which is why the flags are tested again below.
    std::map<uint64_t, uint64_t> sizes = m_services.changeManager->getShareSizes();
    {
        CJUXLockGuard guard(&m_lock);
        if (!m_started || m_armed) return;
        m_armed = true;
        // Until this point local changes are dropped, even though startPeer may already have
        // returned true.
        m_stopped = false;
        // The baseline against which the first onBackoffCheckTimer run measures shrinkage.
        m_localSizes = std::move(sizes);
        // Takes m_lock again while it is already held, so the critical section has to be
        // re-entrant.
        syncNeededForAllShares(u"Startup");
        IManagedThread& thread = *m_services.requestThread;
        // The pass timer is started with 1 where the other three get 0, and it is the one that
        // armPassTimerLocked starts anew.
        m_passTimer = StartTimer(thread, kStoragePassIntervalMs, 1, MakeFunctor(this, &StoragePeer::onSyncTimer));
        m_progressTimer =
            StartTimer(thread, kStorageProgressIntervalMs, 0, MakeFunctor(this, &StoragePeer::onProgressTimer));
        m_backoffCheckTimer =
            StartTimer(thread, kStorageBackoffCheckIntervalMs, 0, MakeFunctor(this, &StoragePeer::onBackoffCheckTimer));
        m_maintenanceTimer =
            StartTimer(thread, kStorageMaintenanceIntervalMs, 0, MakeFunctor(this, &StoragePeer::onStorageMaintenance));
    }
    // Runs after m_stopped is cleared, so that local changes arising from the resumed jobs are not
    // dropped, and outside the lock because it calls the change manager.
    m_services.changeManager->resumeSavedJobs(kStorage);
}

// ---- What the next pass asks for ----

void StoragePeer::syncNeeded(uint64_t shareId, const WCHAR* reason) {
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Sync needed for share: %I64u. Reason: %ls", shareId, reason);
    CJUXLockGuard guard(&m_lock);
    m_syncNeeded.insert(shareId);
    m_downloadQueueNeeded.insert(shareId);
}

void StoragePeer::syncNeededForAllShares(const WCHAR* reason) {
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Sync needed for all shares. Reason: %ls", reason);
    CJUXLockGuard guard(&m_lock);
    // Replaces the set instead of adding to it, so an id that is no longer in the share set falls
    // out.
    m_syncNeeded = m_shareSet;
    m_downloadQueueNeeded = m_shareSet;
}

void StoragePeer::downloadQueueNeeded(uint64_t shareId, const WCHAR* reason) {
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Download queue needed for share: %I64u. Reason: %ls", shareId, reason);
    CJUXLockGuard guard(&m_lock);
    m_downloadQueueNeeded.insert(shareId);
}

void StoragePeer::downloadQueueNeededForAllShares(const WCHAR* reason) {
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Download queue needed for all shares. Reason: %ls", reason);
    CJUXLockGuard guard(&m_lock);
    m_downloadQueueNeeded = m_shareSet;
    // Moves parked merged changes to the pending store even if no other change has come along to
    // take them.
    releaseParkedLocked();
}

// ---- Local changes ----

void StoragePeer::addLocalChange(const FileState& change, bool quiet) {
    CJUXLockGuard guard(&m_lock);
    addLocalChangeLocked(change, quiet);
}

void StoragePeer::addLocalChangeLocked(const FileState& change, bool quiet) {
    // The caller must hold m_lock, so that neither the stopped flag nor the share set can change
    // between this test and the insertion.
    if (m_stopped || m_shareSet.count(change.shareId) == 0) return;
    m_pending.add(change);
    // A queued upload of this path stems from an earlier state of the file. It is removed whatever
    // add returned, so also when the change already pending was kept.
    if (m_services.uploadQueue != nullptr) m_services.uploadQueue->removeFileJobs(change.shareId, change.path);
    if (!quiet) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Local change added to StoragePeer: %ls",
               change.toString(false).CStr());
    }
}

void StoragePeer::releaseParkedLocked() {
    std::vector<FileState> parked;
    // Swapping empties the parked list in one step. Entries whose share has since been removed are
    // then filtered out by the share test in addLocalChangeLocked, so removeShare need not search
    // the list.
    parked.swap(m_parked);
    for (const FileState& change : parked) addLocalChangeLocked(change, true);
}

void StoragePeer::addMergedLocalChange(const FileState& change) {
    CJUXLockGuard guard(&m_lock);
    // The test looks at the pending changes of all shares, not just this one. Example: merged
    // changes A and B arrive with nothing pending and are parked; a plain local change C becomes
    // pending; merged change D then finds the store non-empty, is added, and brings A and B with
    // it.
    if (m_pending.isEmpty() && m_shareSet.count(change.shareId) != 0) {
        m_parked.push_back(change);
        return;
    }
    addLocalChangeLocked(change, true);
    releaseParkedLocked();
}

// ---- Global back-off ----

bool StoragePeer::getTransferShareIds(uint64_t shareId, std::vector<uint64_t>& shareIds) {
    CJUXLockGuard guard(&m_lock);
    if (m_stopped || m_shareSet.count(shareId) == 0) return false;
    // Hands out the whole share set in ascending order, not only the share asked about. On false
    // the caller's vector is left as it was.
    shareIds.assign(m_shareSet.begin(), m_shareSet.end());
    return true;
}

void StoragePeer::handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) {
    m_services.changeManager->handleRemoteChange(remote, sourceClientId, rowId);
}

void StoragePeer::enterGlobalBackoff(uint64_t shareId) {
    // The suspension and the back-off entry are made under one lock, so the quota and shrinkage
    // checks cannot see one without the other.
    CJUXLockGuard guard(&m_lock);
    if (m_services.uploadQueue != nullptr) m_services.uploadQueue->suspendShare(shareId);
    m_globalBackoff.insert(shareId);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Global backoff for share: %I64u", shareId);
}

void StoragePeer::resumeFromBackoffLocked(uint64_t shareId, const WCHAR* why) {
    // Leaves the back-off set before the queue resumes. If the cloud refuses an upload again,
    // enterGlobalBackoff puts the share back.
    m_globalBackoff.erase(shareId);
    StorageQuotaExceededEvent event;
    event.shareId = shareId;
    event.exceeded = false;
    m_services.events->fire(event);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Resuming global backoff for share (%ls): %I64u", why, shareId);
    if (m_services.uploadQueue != nullptr) m_services.uploadQueue->resumeShare(shareId);
}

// ---- Event handlers ----

void StoragePeer::onShareAdded(const ShareAddedEvent& event) {
    // A share that is not new is passed over here; known ones come in through startPeer, and a
    // storage flag switched on later through onStorageFlagChanged.
    if (event.share.HasStorage && event.isNew) addShare(event.share.ShareId);
}

void StoragePeer::onShareRemoved(const ShareRemovedEvent& event) { removeShare(event.share.ShareId); }

void StoragePeer::onStorageFlagChanged(const StorageFlagChangedForShareEvent& event) {
    const uint64_t shareId = event.share.ShareId;
    if (event.share.HasStorage) {
        JobMap jobs;
        m_services.database->getStorageJobsOfShare(shareId, jobs);
        // Saved jobs are handed over again under their own job ids, before addShare marks the
        // share for the next pass.
        for (auto& [jobId, saved] : jobs) {
            saved.transactionId = saved.dbVersion;
            m_services.changeManager->handleRemoteChange(saved, kStorage, jobId);
        }
        addShare(shareId);
    } else {
        // The share's storage jobs are aborted first, and only then is its pending and queued work
        // discarded.
        m_services.changeManager->abortStorageJobs(shareId);
        removeShare(shareId);
    }
}

void StoragePeer::addShare(uint64_t shareId) {
    {
        CJUXLockGuard guard(&m_lock);
        m_shareSet.insert(shareId);
        // Zero stands as the point if the database call does not write one. Adding a share twice
        // is harmless to the set and just reads its point again.
        uint64_t point = 0;
        m_services.database->getClientDatabaseVersion(kStorage, shareId, point);
        m_downloadQueuePoints[shareId] = point;
    }
    syncNeeded(shareId, u"Share Added");
}

void StoragePeer::removeShare(uint64_t shareId) {
    {
        CJUXLockGuard guard(&m_lock);
        m_shareSet.erase(shareId);
        m_syncNeeded.erase(shareId);
        m_downloadQueueNeeded.erase(shareId);
        m_downloadQueuePoints.erase(shareId);
        m_pending.removeShare(shareId);
        // The tracker is told 0 below: what was last reported is 0 from now on.
        m_lastReportedBytes.erase(shareId);
        m_lastReportedCount.erase(shareId);
    }
    // Reported here because onProgressTimer walks the share set and will not visit this share any
    // more. Without it the tracker would keep the last non-zero figures.
    if (m_services.progress != nullptr) m_services.progress->setUploadQueue(kStorage, shareId, 0, 0);
    if (m_services.uploadQueue != nullptr) m_services.uploadQueue->dropJobs(shareId);
}

void StoragePeer::onStorageQuotaChanged(const StorageQuotaChangedEvent& event) {
    // Compared without forming the sum, which an absurd answer could overflow.
    if (event.usedFileSize >= event.totalQuota || event.previousVersionsSize >= event.totalQuota - event.usedFileSize) {
        return;
    }
    const uint64_t free = event.totalQuota - event.usedFileSize - event.previousVersionsSize;
    CJUXLockGuard guard(&m_lock);
    // A copy is walked because resumeFromBackoffLocked erases from the original set, which would
    // invalidate the loop's iterator.
    const std::set<uint64_t> backedOff = m_globalBackoff;
    for (uint64_t shareId : backedOff) {
        const uint64_t first =
            m_services.uploadQueue != nullptr ? m_services.uploadQueue->releaseWaitingJobs(shareId) : 0;
        // The comparison is strict: with 10 free, a returned 9 resumes the share and 10 leaves it
        // waiting. Without a queue the figure is 0, and since free is at least 1 here, the share
        // resumes.
        if (first < free) resumeFromBackoffLocked(shareId, u"free space change");
    }
}

void StoragePeer::onStorageTransactionProcessed(const StorageTransactionProcessedEvent& event) {
    CJUXLockGuard guard(&m_lock);
    if (event.kind == StorageTransactionProcessedEvent::kUpload) {
        auto it = m_ongoingUploads.find(event.shareId);
        // A transaction that is not listed as ongoing for the share is ignored, so a repeated
        // event has no effect.
        if (it == m_ongoingUploads.end() || it->second.erase(event.transactionId) == 0) return;
        // Counted before the entry may be erased on the next line, after which the iterator is no
        // longer valid.
        const int left = static_cast<int>(it->second.size());
        if (it->second.empty()) m_ongoingUploads.erase(it);
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
               u"Upload transaction processed: %I64u, #(ongoing upload transactions for share: %I64u): %d",
               event.transactionId, event.shareId, left);
        return;
    }
    constexpr int32_t kDownload = 2;
    if (event.kind != kDownload) return;
    auto it = m_downloadWindow.find(event.shareId);
    if (it == m_downloadWindow.end() || it->second.erase(event.transactionId) == 0) return;
    const int left = static_cast<int>(it->second.size());
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"Download transaction processed: %I64u, #(remaining download transactions for share: %I64u): %d",
           event.transactionId, event.shareId, left);
    if (left == 0) {
        m_downloadWindow.erase(it);
        downloadQueueNeeded(event.shareId, u"Next download queue window");
    }
}

// ---- Timers ----

void StoragePeer::onProgressTimer() {
    std::set<uint64_t> shares;
    {
        CJUXLockGuard guard(&m_lock);
        // Works on a copy so the lock can be released between shares and is not held during the
        // calls to the progress tracker.
        shares = m_shareSet;
    }
    for (uint64_t shareId : shares) {
        uint64_t count = 0;
        uint64_t bytes = 0;
        {
            CJUXLockGuard guard(&m_lock);
            m_pending.countUploads(shareId, count, bytes);
        }
        if (m_services.uploadQueue != nullptr) {
            std::set<uint64_t> versions;
            uint64_t queuedBytes = 0;
            uint64_t queuedCount = 0;
            m_services.uploadQueue->getShareTotals(shareId, versions, queuedBytes, queuedCount);
            // The reported figures join changes still pending with uploads already queued: 2
            // pending files of 300 bytes and 1 queued file of 50 bytes give a count of 3 and 350
            // bytes.
            count += queuedCount;
            bytes += queuedBytes;
        }
        bool changed = false;
        {
            CJUXLockGuard guard(&m_lock);
            if (m_shareSet.count(shareId) == 0) continue;  // removed meanwhile: its 0 was reported
            auto lastBytes = m_lastReportedBytes.find(shareId);
            auto lastCount = m_lastReportedCount.find(shareId);
            // A share not reported before counts as 0 and 0, so an idle share causes no call to
            // the tracker, and unchanged figures are not sent again on each tick.
            const uint64_t oldBytes = lastBytes == m_lastReportedBytes.end() ? 0 : lastBytes->second;
            const uint64_t oldCount = lastCount == m_lastReportedCount.end() ? 0 : lastCount->second;
            if (oldBytes != bytes || oldCount != count) {
                m_lastReportedBytes[shareId] = bytes;
                m_lastReportedCount[shareId] = count;
                changed = true;
            }
        }
        if (changed && m_services.progress != nullptr) {
            // Sent after the lock is released. Note the argument order: bytes come before the
            // count here, while countUploads takes the count first.
            m_services.progress->setUploadQueue(kStorage, shareId, bytes, count);
        }
    }
}

void StoragePeer::onBackoffCheckTimer() {
    // Fetched before locking, as the change manager must not be called under m_lock.
    std::map<uint64_t, uint64_t> sizes = m_services.changeManager->getShareSizes();
    CJUXLockGuard guard(&m_lock);
    // Walks the earlier sizes, so a share that first appears in the new ones merely gets its
    // baseline on this run.
    for (const auto& [shareId, oldSize] : m_localSizes) {
        auto now = sizes.find(shareId);
        // A share whose last live file went has no size any more: it shrank to 0.
        const uint64_t newSize = now == sizes.end() ? 0 : now->second;
        // Rules out shares that grew or stayed equal before the subtraction below, which therefore
        // cannot wrap, and leaves the queue alone for shares not in back-off.
        if (oldSize <= newSize || m_globalBackoff.count(shareId) == 0) continue;
        const uint64_t first =
            m_services.uploadQueue != nullptr ? m_services.uploadQueue->releaseWaitingJobs(shareId) : 0;
        // The shrinkage must exceed the returned figure: from 500 down to 300 is 200, which
        // resumes the share at 150 but not at 200.
        if (oldSize - newSize > first) resumeFromBackoffLocked(shareId, u"local change");
    }
    // The baseline moves on at each run, whether or not a share resumed, so shrinkage is measured
    // from one check to the next and not summed up since the back-off began.
    m_localSizes = std::move(sizes);
}

void StoragePeer::onStorageMaintenance() {
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Storage maintenance triggered");
    CJUXLockGuard guard(&m_lock);
    // Unlike syncNeededForAllShares, this leaves the download-queue-needed set untouched.
    m_syncNeeded = m_shareSet;
}

void StoragePeer::armPassTimerLocked(uint32_t delayMs) {
    // The caller must hold m_lock, because stop reads and clears m_passTimer under it. The new id
    // overwrites the old one without cancelling that timer.
    m_passTimer = StartTimer(*m_services.requestThread, delayMs, 1, MakeFunctor(this, &StoragePeer::onSyncTimer));
}

bool StoragePeer::requestThreadStopping() const { return !m_services.requestThread->isRunning(); }

TJUXStringW StoragePeer::shareText(uint64_t shareId) { return ShareIdToString(m_services.shares, shareId); }

// ---- For tests ----

uint32_t StoragePeer::retryCountForTesting() {
    CJUXLockGuard guard(&m_lock);
    return m_retryCount;
}

size_t StoragePeer::pendingCountForTesting(uint64_t shareId) {
    CJUXLockGuard guard(&m_lock);
    return m_pending.size(shareId);
}

size_t StoragePeer::parkedCountForTesting() {
    CJUXLockGuard guard(&m_lock);
    return m_parked.size();
}

std::set<uint64_t> StoragePeer::shareSetForTesting() {
    CJUXLockGuard guard(&m_lock);
    return m_shareSet;
}

std::set<uint64_t> StoragePeer::ongoingUploadsForTesting(uint64_t shareId) {
    CJUXLockGuard guard(&m_lock);
    auto it = m_ongoingUploads.find(shareId);
    // Gives a copy made under the lock. An empty set means the share has no ongoing uploads, as
    // the processed handler removes a share's entry with its last transaction.
    return it == m_ongoingUploads.end() ? std::set<uint64_t>() : it->second;
}

bool StoragePeer::inGlobalBackoffForTesting(uint64_t shareId) {
    CJUXLockGuard guard(&m_lock);
    return m_globalBackoff.count(shareId) != 0;
}
