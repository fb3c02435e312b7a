/*
 * Gathers file changes and share sizes under one lock and passes them on in batches when the timer
 * fires. noteRemoteChange feeds both the per-share path sets, which onTimer empties, and the
 * recent list, which getRecentChanges reads; recordChange feeds the list only. The list, its id
 * set and the database rows are changed together in recordLocked and dropRecord, while removeShare
 * leaves the rows alone. Nothing is sent until start has armed the timer.
 */
#include "engine/sync/change_collector.h"

#include "engine/framework/managed_thread.h"
#include "engine/framework/timer.h"
#include "engine/state/database_serialization.h"
#include "platform/time/clock.h"

namespace {

// Used for notices and for the type of list records; a record is only ever modified or added,
// since a removal deletes it.
constexpr uint32_t kKindDeleted = 0;
constexpr uint32_t kKindModified = 1;
constexpr uint32_t kKindAdded = 2;

// Returns the text after the last slash: the whole path when there is none, an empty text when the
// path ends in one.
TJUXStringW LastComponent(const TJUXStringW& path) {
    int32_t start = 0;
    for (int32_t i = 0; i < path.GetLength(); ++i) {
        if (path[i] == u'/') start = i + 1;
    }
    return TJUXStringW(path.CStr() + start, path.GetLength() - start);
}

// Makes one notice per set and none for an empty one. Only a single change carries its path and
// file name; three added files give just count 3.
void AddNotice(std::vector<FileChangeNotice>& notices, uint64_t shareId, uint32_t kind,
               const std::set<TJUXStringW, WideStringLess>& paths) {
    if (paths.empty()) return;
    FileChangeNotice notice;
    notice.shareId = shareId;
    notice.kind = kind;
    notice.count = static_cast<uint32_t>(paths.size());
    if (paths.size() == 1) {
        notice.path = *paths.begin();
        notice.fileName = LastComponent(notice.path);
    }
    notices.push_back(std::move(notice));
}

}  // namespace

ChangeCollector::ChangeCollector(IFSGUIChangesNotifier* notifier, DatabaseSerialization& database,
                                 IManagedThread& appThread)
    : m_notifier(notifier), m_database(database), m_appThread(appThread) {
    std::vector<LastModifiedFile> rows;
    // The order in which the rows arrive becomes the age order of the list, front oldest.
    m_database.getLastModifiedFiles(rows);
    CJUXLockGuard guard(&m_lock);
    for (LastModifiedFile& row : rows) {
        // A row whose entry is gone (or a second row of one entry) has nothing to show.
        if (row.state.entryId == 0 || !m_recentIds.insert(row.state.entryId).second) continue;
        m_recent.push_back({std::move(row.state), static_cast<uint32_t>(row.ModifiedType), row.ModifiedTime});
    }
}

ChangeCollector::~ChangeCollector() {
    // A thread that no longer runs fires nothing more, and a cancel would wait for it forever.
    if (m_appThread.isRunning()) stop();
}

void ChangeCollector::start() {
    // The callback holds a bare this, so the timer must be cancelled before the collector goes
    // away.
    TimerRequest* request =
        MakeTimerRequest(m_appThread, kPeriodMs, 0, MakeCallableFunctor<void()>([this] { onTimer(); }));
    // An id of 0 in m_timerId means that no timer is armed.
    int32_t expected = 0;
    // Two starts arm one timer: the loser's request is never handed to the thread.
    if (!m_timerId.compare_exchange_strong(expected, request->id)) {
        delete request;
        return;
    }
    PostAddTimer(m_appThread, request);
}

void ChangeCollector::stop() {
    // The exchange lets only one of several concurrent stops cancel the timer, and the 0 it leaves
    // allows a later start.
    if (int32_t id = m_timerId.exchange(0); id != 0) CancelTimer(m_appThread, id);
}

void ChangeCollector::noteRemoteChange(const FileState& state, bool removed, bool appeared) {
    CJUXLockGuard guard(&m_lock);
    PendingShareChanges& pending = m_pending[state.shareId];
    // Clearing all three sets first keeps a path in one set only: a file added and then modified
    // within one period is reported as modified.
    pending.added.erase(state.path);
    pending.modified.erase(state.path);
    pending.removed.erase(state.path);
    if (removed) {
        pending.removed.insert(state.path);
    } else if (appeared) {
        pending.added.insert(state.path);
    } else {
        pending.modified.insert(state.path);
    }
    // Directories are noted in the sets above too, but recordLocked skips them, so they never
    // enter the recent list.
    recordLocked(state, removed, appeared);
}

void ChangeCollector::recordChange(const FileState& state, bool removed, bool appeared) {
    CJUXLockGuard guard(&m_lock);
    recordLocked(state, removed, appeared);
}

// Expects m_lock to be held. An older record of the same entry is taken out of list and table and
// a new one is added at the end, so a file changed again becomes the newest. A removal only takes
// out.
void ChangeCollector::recordLocked(const FileState& state, bool removed, bool appeared) {
    if (state.directory) return;
    // The id set mirrors the list, which spares a walk through it for entries without a record.
    if (m_recentIds.count(state.entryId) != 0) {
        for (auto it = m_recent.begin(); it != m_recent.end(); ++it) {
            if (it->state.entryId != state.entryId) continue;
            m_database.deleteLastModifiedFile(state.entryId);
            m_recent.erase(it);
            break;
        }
        if (removed) {
            // Without a removal the id stays in the set, as the record added below uses it again.
            m_recentIds.erase(state.entryId);
            return;
        }
    } else {
        if (removed) return;
        m_recentIds.insert(state.entryId);
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    RecentChange record{state, appeared ? kKindAdded : kKindModified, vesku::platform::FileTimeToUint64(now)};
    // The row is filled before record is moved into the list.
    LastModifiedFile row;
    row.state = state;
    row.ModifiedType = static_cast<int32_t>(record.type);
    row.ModifiedTime = record.time;
    m_database.addLastModifiedFile(row);
    m_recent.push_back(std::move(record));
    // A call adds one record, so dropping the oldest is enough: 101 records go back to 100.
    if (m_recent.size() > kMaxRecent) dropRecord(m_recent.begin());
}

void ChangeCollector::dropRecord(std::list<RecentChange>::iterator record) {
    // The id is read from the record twice, so the list node must be erased last.
    m_recentIds.erase(record->state.entryId);
    m_database.deleteLastModifiedFile(record->state.entryId);
    m_recent.erase(record);
}

void ChangeCollector::setPendingShareSizes(const std::map<uint64_t, uint64_t>& sizes) {
    CJUXLockGuard guard(&m_lock);
    // Replaces the whole map, so sizes still waiting for other shares are dropped;
    // setPendingShareSize changes one share and keeps the rest.
    m_pendingSizes = sizes;
}

void ChangeCollector::setPendingShareSize(uint64_t shareId, uint64_t bytes) {
    CJUXLockGuard guard(&m_lock);
    m_pendingSizes[shareId] = bytes;
}

void ChangeCollector::removeShare(uint64_t shareId) {
    CJUXLockGuard guard(&m_lock);
    // The rows stay: they name entries of a share that may be joined again.
    for (auto it = m_recent.begin(); it != m_recent.end();) {
        if (it->state.shareId == shareId) {
            // The id must be taken out before the erase, which destroys the record it is read
            // from.
            m_recentIds.erase(it->state.entryId);
            it = m_recent.erase(it);
        } else {
            ++it;
        }
    }
    m_pendingSizes.erase(shareId);
}

// Appends up to count records to out, newest first, without clearing what out already holds.
void ChangeCollector::getRecentChanges(std::vector<RecentChangeInfo>& out, uint32_t count) {
    std::vector<RecentChange> newest;
    {
        CJUXLockGuard guard(&m_lock);
        // Records are copied, so they stay valid after the lock is released even if the list
        // changes.
        for (auto it = m_recent.rbegin(); it != m_recent.rend() && newest.size() < count; ++it) newest.push_back(*it);
    }
    // Full paths go through the share lookup, whose lock is not ordered against ours.
    for (const RecentChange& record : newest) out.push_back({record.state.getFullPath(), record.time, record.type});
}

void ChangeCollector::onTimer() {
    if (m_notifier == nullptr) return;
    std::vector<FileChangeNotice> notices;
    std::vector<ShareSizeUpdate> sizes;
    {
        CJUXLockGuard guard(&m_lock);
        // A share can yield up to three notices, in the order added, modified, deleted.
        for (const auto& [shareId, pending] : m_pending) {
            AddNotice(notices, shareId, kKindAdded, pending.added);
            AddNotice(notices, shareId, kKindModified, pending.modified);
            AddNotice(notices, shareId, kKindDeleted, pending.removed);
        }
        // Cleared under the same lock as the reading, so a change noted meanwhile waits for the
        // next firing and none is reported twice.
        m_pending.clear();
        for (const auto& [shareId, bytes] : m_pendingSizes) sizes.push_back({shareId, bytes});
        m_pendingSizes.clear();
    }
    m_notifier->OnFilesChanged(notices);
    m_notifier->OnShareSizesChanged(sizes);
}

std::vector<RecentChange> ChangeCollector::recentForTesting() {
    CJUXLockGuard guard(&m_lock);
    return {m_recent.begin(), m_recent.end()};
}

std::unique_ptr<IFSChangeCollector> ChangeCollectorFactory::CreateChangeCollector(IFSGUIChangesNotifier* notifier) {
    // The new collector has loaded its list but has no timer yet; start must be called on it.
    return std::make_unique<ChangeCollector>(notifier, m_database, *m_threads.getThread("APP_THREAD"));
}
