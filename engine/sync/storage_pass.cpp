// The transaction pass of the storage peer: one exchange with the sync service on "Storage Peer
// Request Thread", run by a one-shot timer that every pass re-arms (3000 ms after a success, after
// the back-off delay after a failure).
//
// Steps of a pass (onSyncTimer):
//   take the needed sets -> GetLatestTransactionId (only when a share needs it) -> release the parked
//   changes when something else is pending -> SynchronizeTransactions -> re-arm;
//   a failed call of either -> restore the sets, count, back off.
// The lock is released around both web calls and around every hand-over to the change manager, so a
// local change arriving during a call is never blocked by it; it waits for the next pass.
#include <algorithm>

#include "engine/core/share_collection.h"
#include "engine/core/web_site.h"
#include "engine/framework/timer.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "engine/state/version_vector.h"
#include "engine/sync/backoff.h"
#include "engine/sync/storage_peer.h"
#include "engine/sync/sync_texts.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"StoragePeer";
constexpr uint64_t kStorage = VersionVector::kStorageClientId;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

void SortByPathLength(std::vector<FileState>& states) {
    std::stable_sort(states.begin(), states.end(),
                     [](const FileState& a, const FileState& b) { return a.path.GetLength() < b.path.GetLength(); });
}

}  // namespace

void StoragePeer::onSyncTimer() {
    std::set<uint64_t> latestShares;
    std::set<uint64_t> downloadShares;
    {
        CJUXLockGuard guard(&m_lock);
        latestShares.swap(m_syncNeeded);
        downloadShares.swap(m_downloadQueueNeeded);
    }
    bool ok = true;
    if (!latestShares.empty()) {
        ok = GetLatestTransactionId(latestShares);
        CJUXLockGuard guard(&m_lock);
        if (ok && m_retryCount != 0) {
            JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"GetLatestTransactionId succeeded after %d attempts",
                   static_cast<int>(m_retryCount + 1));
            m_retryCount = 0;
        }
    }
    if (ok) {
        {
            CJUXLockGuard guard(&m_lock);
            latestShares.clear();
            if (!m_pending.isEmpty()) releaseParkedLocked();
            // A stopped peer's chain ends here; the next start begins a new one.
            if (m_stopped) return;
        }
        ok = SynchronizeTransactions(downloadShares);
        if (ok) {
            CJUXLockGuard guard(&m_lock);
            if (m_retryCount != 0) {
                JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"SynchronizeTransactions succeeded after %d attempts",
                       static_cast<int>(m_retryCount + 1));
                m_retryCount = 0;
            }
            armPassTimerLocked(kStoragePassIntervalMs);
            return;
        }
    }
    JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Synchronization failed. Retrying with back off...");
    FSAddError(kErrorStoragePassFailed);
    CJUXLockGuard guard(&m_lock);
    m_syncNeeded.insert(latestShares.begin(), latestShares.end());
    m_downloadQueueNeeded.insert(downloadShares.begin(), downloadShares.end());
    const uint32_t previous = m_retryCount;
    m_retryCount = previous + 1;
    const uint32_t delay = StorageBackoffDelay(previous);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Backoff time: Type: %ls, RetryCount: %u SleepTime: %u",
           BackoffTypeName(kBackoffWebsiteCall).CStr(), m_retryCount, delay);
    armPassTimerLocked(delay);
}

bool StoragePeer::GetLatestTransactionId(const std::set<uint64_t>& shares) {
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Get the latest transactions from cloud.");
    const std::vector<uint64_t> shareIds(shares.begin(), shares.end());
    if (requestThreadStopping()) return true;
    CFSWebSite* webSite = nullptr;
    {
        CJUXLockGuard guard(&m_lock);
        webSite = m_webSite;
    }
    NetworkVersionVector versions;
    DWORD status = 0;
    const bool called =
        webSite != nullptr && FSGetLatestTransactionIdV3(*webSite, webSite->Host(), shareIds, versions, &status);
    // A refusal (a non-zero status) says nothing about the shares' latest ids: the entries not yet on
    // the storage must be read again by a later pass, so it fails the pass like a failed call.
    if (!called || status != 0) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"GetLatestTransactionId failed: %ls.", WsStatusText(status).CStr());
        FSAddError(kErrorGetLatestTransactionIdFailed);
        return false;
    }
    for (const NetworkVersion& version : versions.Versions) {
        const uint64_t shareId = version.Network.NetworkId;
        const uint64_t latest = version.LatestKnownTransactionId;
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Latest transaction id for share:%ls, Id:%I64u)",
               shareText(shareId).CStr(), latest);
        {
            // Only the shares asked about that still take part: the answer comes from outside.
            CJUXLockGuard guard(&m_lock);
            if (shares.count(shareId) == 0 || m_shareSet.count(shareId) == 0) continue;
        }
        // The latest id is the highest version the service holds in full, not a mark below which it
        // holds everything: bodies go up smallest first, so a stop (or a kill) part-way through a pass's
        // uploads leaves earlier versions without theirs. Every entry not known to be on the storage
        // goes out again; its new transaction takes the place of the one whose body never came.
        std::vector<FileState> entries;
        m_services.database->getEntriesNotOnStorage(shareId, 0, entries);
        m_services.database->setClientDatabaseVersion(kCloudLatestClientId, shareId, latest);
        CJUXLockGuard guard(&m_lock);
        if (m_stopped) return true;
        if (m_shareSet.count(shareId) == 0) continue;
        for (const FileState& entry : entries) m_pending.add(entry);
    }
    return true;
}

std::vector<FileState> StoragePeer::takePendingChanges(const std::set<uint64_t>& selected) {
    std::vector<FileState> taken;
    CJUXLockGuard guard(&m_lock);
    bool tookAny = true;
    while (tookAny && taken.size() < kStorageTransactionsPerPass) {
        tookAny = false;
        for (uint64_t shareId : selected) {
            if (taken.size() >= kStorageTransactionsPerPass) break;
            FileState change;
            if (!m_pending.takeLowest(shareId, change)) continue;
            taken.push_back(std::move(change));
            tookAny = true;
        }
    }
    return taken;
}

bool StoragePeer::SynchronizeTransactions(const std::set<uint64_t>& downloadQueueShares) {
    std::vector<uint64_t> shareIds;
    SynchronizeTransactionsInput input;
    std::set<uint64_t> selected;
    {
        CJUXLockGuard guard(&m_lock);
        shareIds.assign(m_shareSet.begin(), m_shareSet.end());
        for (uint64_t shareId : downloadQueueShares) {
            // A share that left the share set since it was named has no point to ask from.
            if (m_shareSet.count(shareId) == 0) continue;
            auto window = m_downloadWindow.find(shareId);
            if (window != m_downloadWindow.end() && !window->second.empty()) continue;
            ShareInfo share;
            m_services.shares->GetShare(shareId, share);
            NetworkVersion point;
            point.Network.NetworkId = shareId;
            point.Network.NetworkDBId = share.CentralDBID;
            point.Network.ShardDBId = share.ShardDBID;
            point.LatestKnownTransactionId = m_downloadQueuePoints[shareId];
            input.DownloadQueueIdsByNetwork.push_back(point);
        }
        for (uint64_t shareId : m_shareSet) {
            auto ongoing = m_ongoingUploads.find(shareId);
            const bool uploading = ongoing != m_ongoingUploads.end() && !ongoing->second.empty();
            if (!uploading || m_globalBackoff.count(shareId) != 0) selected.insert(shareId);
        }
    }
    std::vector<FileState> taken = takePendingChanges(selected);
    if (taken.empty() && input.DownloadQueueIdsByNetwork.empty()) return true;

    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"SynchronizeTransactions [execution]");
    logSynchronizeInput(taken, input.DownloadQueueIdsByNetwork);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Generating transactions...");
    for (FileState& change : taken) {
        // The hash of the bytes an upload of this version sends: the recorded size, no more.
        if (change.contentHash.GetLength() == 0 && !change.deleted && !change.directory) change.hashRecordedContent();
        TransactionWS transaction;
        FileStateToTransactionWS(transaction, change);
        ShareInfo share;
        m_services.shares->GetShare(change.shareId, share);
        transaction.Network.NetworkDBId = share.CentralDBID;
        transaction.Network.ShardDBId = share.ShardDBID;
        input.Transactions.push_back(std::move(transaction));
    }

    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Calling SynchronizeTransactions...");
    CFSWebSite* webSite = nullptr;
    {
        CJUXLockGuard guard(&m_lock);
        webSite = m_webSite;
    }
    SynchronizeTransactionsAnswer answer;
    DWORD status = 0;
    const bool called = webSite != nullptr && FSSynchronizeTransactionsV3(*webSite, shareIds, input, answer, &status);
    if (!called) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"SynchronizeTransactions failed: %ls.",
               WsStatusText(status).CStr());
        FSAddError(kErrorSynchronizeTransactionsFailed);
        CJUXLockGuard guard(&m_lock);
        for (const FileState& change : taken) addLocalChangeLocked(change, true);
        return false;
    }
    std::vector<TransactionWS> uploads;
    for (const SynchronizeTransactionsAnswerItem& item : answer.Items) {
        uploads.insert(uploads.end(), item.UploadQueue.begin(), item.UploadQueue.end());
    }
    processUploadTransactions(input.Transactions, uploads);
    for (const SynchronizeTransactionsAnswerItem& item : answer.Items) {
        processExecutableTransactions(item.Network.NetworkId, item.SynchronizationPoint, item.DownloadQueue);
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"SynchronizeTransactions [execution finished]");
    return true;
}

void StoragePeer::processUploadTransactions(const std::vector<TransactionWS>& sent,
                                            const std::vector<TransactionWS>& uploads) {
    std::set<std::pair<uint64_t, uint64_t>> awaited;
    for (const TransactionWS& upload : uploads) awaited.emplace(upload.Network.NetworkId, upload.DBVersion);
    for (const TransactionWS& transaction : sent) {
        // The service needs no upload of what it does not echo.
        if (awaited.count({transaction.Network.NetworkId, transaction.DBVersion}) == 0) {
            m_services.database->setOnStorage(transaction.Network.NetworkId, transaction.DBVersion);
        }
    }
    static std::atomic<uint64_t> s_jobCounter{0};
    for (const TransactionWS& upload : uploads) {
        if (!upload.File.IsFile || upload.Operation == kTransactionOperationDelete) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Bad transaction returned from the website: %I64u",
                   upload.TransactionId);
            FSAddError(kErrorBadUploadTransaction);
            continue;
        }
        FileState state;
        if (!TransactionWSToFileState(upload, state)) {
            JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"",
                   u"Skipping an upload transaction that cannot be carried out: %I64u", upload.TransactionId);
            continue;
        }
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Upload transaction: %ls", state.toString(false).CStr());
        {
            CJUXLockGuard guard(&m_lock);
            m_ongoingUploads[state.shareId].insert(upload.TransactionId);
        }
        if (m_services.uploadJobs == nullptr || m_services.uploadQueue == nullptr) continue;
        const uint64_t jobId = s_jobCounter.fetch_add(1, std::memory_order_relaxed) + 1;
        std::unique_ptr<IFSUploadJob> job = m_services.uploadJobs->createStorageUploadJob(state, jobId);
        if (job) m_services.uploadQueue->addJob(std::move(job));
    }
}

void StoragePeer::processExecutableTransactions(uint64_t shareId, uint64_t synchronizationPoint,
                                                const std::vector<TransactionWS>& queue) {
    if (queue.empty()) return;
    if (m_services.versionTracker != nullptr)
        m_services.versionTracker->setStorageVersion(shareId, synchronizationPoint);
    std::vector<FileState> live;
    std::vector<FileState> deleted;
    for (const TransactionWS& transaction : queue) {
        FileState state;
        if (!TransactionWSToFileState(transaction, state)) {
            JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"",
                   u"Skipping a download transaction that cannot be carried out: %I64u", transaction.TransactionId);
            continue;
        }
        state.dbVersion = transaction.TransactionId;
        if (m_services.versionTracker != nullptr) {
            m_services.versionTracker->addPendingVersion(kStorage, state.shareId, transaction.TransactionId);
        }
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Executable transaction: %ls", state.toString(false).CStr());
        (state.deleted ? deleted : live).push_back(std::move(state));
    }
    {
        CJUXLockGuard guard(&m_lock);
        m_downloadQueuePoints[shareId] = synchronizationPoint;
    }
    // Folders before what they hold; deletions of what they hold before the folders.
    SortByPathLength(live);
    SortByPathLength(deleted);
    std::reverse(deleted.begin(), deleted.end());
    for (std::vector<FileState>* list : {&live, &deleted}) {
        for (const FileState& state : *list) {
            {
                CJUXLockGuard guard(&m_lock);
                if (m_stopped) return;
            }
            m_services.changeManager->handleRemoteChange(state, kStorage, 0);
        }
    }
}

void StoragePeer::logSynchronizeInput(const std::vector<FileState>& taken, const std::vector<NetworkVersion>& points) {
    if (!taken.empty()) {
        TJUXStringW text;
        for (const FileState& change : taken) {
            text.Append(TJUXStringW(u"\n"));
            text.Append(shareText(change.shareId));
            text.Append(TJUXStringW(u" : "));
            text.Append(change.path);
            text.AppendFormat(u" (db version: %I64u)", change.dbVersion);
            text.Append(TJUXStringW(change.deleted ? u", op: DELETE" : u", op: WRITE"));
            text.Append(TJUXStringW(u", vv: "));
            text.Append(VersionVector::toString(change.versionVector));
        }
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"SynchronizeTransactions input (num: %d): %ls\n",
               static_cast<int>(taken.size()), text.CStr());
    }
    if (!points.empty()) {
        TJUXStringW text;
        for (const NetworkVersion& point : points) {
            text.Append(TJUXStringW(u"\nshare: "));
            text.Append(shareText(point.Network.NetworkId));
            text.AppendFormat(u" : %I64u", point.LatestKnownTransactionId);
        }
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"SynchronizeTransactions DownloadQueue sync points: %ls\n",
               text.CStr());
    }
}
