#include "engine/sync/change_manager.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/state/engine_paths.h"
#include "engine/state/fs_file.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"ChangeManager";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

const WCHAR* Kind(const FileState& state) { return state.directory ? u"directory" : u"file"; }

// What stands at the state's path (never through a link); false when it cannot be looked at.
bool LookOnDisk(const FileState& state, FSFileInfo& info) {
    FSSharePath item;
    return state.getSharePath(item) && CFSFileImpl::GetFileInfo(item, info);
}

// The state's kind (file or folder) stands at its path.
bool IsOnDisk(const FileState& state) {
    FSFileInfo info;
    return LookOnDisk(state, info) && info.exists && info.isDirectory == state.directory;
}

// Nothing at the state's path: looked at, and found missing.
bool IsAbsentOnDisk(const FileState& state) {
    FSFileInfo info;
    return LookOnDisk(state, info) && !info.exists;
}

}  // namespace

ChangeManager::ChangeManager(DatabaseSerialization& database, CFSShareCollection& shares, EventManager& events,
                             const ChangeManagerSeams& seams)
    : m_database(database), m_shares(shares), m_events(events), m_seams(seams) {}

ChangeManager::~ChangeManager() {
    stop();
    // Never started, or stopped and given shares again: the schedulers still go first, while every
    // member their last jobs commit through is alive (members are destroyed after this body).
    destroySchedulers();
}

void ChangeManager::destroySchedulers() {
    std::map<uint64_t, std::unique_ptr<IFSExecutorScheduler>> taken;
    {
        std::lock_guard lock(m_lock);
        taken.swap(m_schedulers);
    }
    // Each destructor aborts and saves its scheduler's jobs and waits for the running ones, which
    // commit through this object: never under the lock.
    taken.clear();
}

void ChangeManager::start() {
    ManagedThread* thread = MainThread::getInstance().getThread("ChangeManager");
    {
        std::lock_guard run(m_runMutex);
        if (m_thread != nullptr) return;
        m_ownThread = thread;
    }
    startOn(thread);
}

void ChangeManager::startOn(IManagedThread* thread) {
    std::lock_guard run(m_runMutex);
    if (m_thread != nullptr && m_thread != thread) return;
    m_thread = thread;
    thread->start();
    m_shareRemovedListener = m_events.AddListener(thread, this, &ChangeManager::onShareRemoved);
}

void ChangeManager::stop() {
    std::lock_guard run(m_runMutex);
    if (m_thread == nullptr) return;
    m_events.RemoveListener<ShareRemovedEvent>(m_shareRemovedListener);
    m_shareRemovedListener = 0;
    destroySchedulers();
    if (m_ownThread != nullptr) {
        m_ownThread->stop(kWaitForever);
        MainThread::getInstance().removeThread(m_ownThread);
        m_ownThread = nullptr;
    }
    m_thread = nullptr;
}

void ChangeManager::setChangeCollector(IFSChangeCollector* collector) {
    setChangeRecorder(dynamic_cast<IFSChangeRecorder*>(collector));
}

void ChangeManager::setChangeRecorder(IFSChangeRecorder* recorder) {
    std::lock_guard lock(m_lock);
    m_collector = recorder;
    m_shareSizes.clear();
    m_database.getShareSizes(m_shareSizes);
    if (m_collector != nullptr) m_collector->setPendingShareSizes(m_shareSizes);
}

void ChangeManager::addShare(const ShareInfo& share) {
    std::lock_guard lock(m_lock);
    m_localClients[share.ShareId] = share.LocalClientId;
    if (m_schedulers.count(share.ShareId) != 0 || m_seams.schedulers == nullptr) return;
    m_schedulers[share.ShareId] = m_seams.schedulers->createScheduler(share.ShareId);
}

void ChangeManager::updateShareSize(uint64_t shareId, const FileState& entry, bool entryVersioned, bool addSize,
                                    uint64_t size) {
    uint64_t total = m_shareSizes[shareId];
    if (entryVersioned && !entry.deleted && !entry.directory) total -= entry.size;
    if (addSize) total += size;
    m_shareSizes[shareId] = total;
    // The collector's size map has its own lock, taken after this one and never held while calling out.
    if (m_collector != nullptr) m_collector->setPendingShareSize(shareId, total);
}

void ChangeManager::handleLocalChange(const FileState& change) {
    std::vector<FileState> versioned;
    {
        std::lock_guard lock(m_lock);
        if (!m_shares.IsShareJoined(change.shareId)) return;
        const TJUXStringW fullPath = change.getFullPath();
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"handleLocalChange for file: %ls", fullPath.CStr());
        const auto client = m_localClients.find(change.shareId);
        if (client == m_localClients.end()) {
            // A share the collection never handed over has no client of its own to count the change for.
            JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"No local client for share %I64u: %ls", change.shareId,
                   fullPath.CStr());
            return;
        }
        if (change.directory && change.deleted) coverChildrenGone(change, client->second, versioned);
        FileState entry;
        if (versionLocalChange(change, client->second, entry)) versioned.push_back(entry);
    }
    for (const FileState& entry : versioned) handOffLocalChange(entry);
}

void ChangeManager::coverChildrenGone(const FileState& folder, uint64_t clientId, std::vector<FileState>& versioned) {
    // The checker recorded the children it knew when it found the folder gone; an item committed below
    // it after that (a download that landed as the folder was moved away) still reads as live. Without
    // its own deletion the other computers keep it, and hold a folder deletion they can never carry out.
    TJUXStringW prefix = folder.getLowCasePath();
    prefix.AppendChar(u'/');
    FileStateMap rows;
    m_database.getEntriesUnderPath(folder.shareId, prefix, rows);
    std::vector<FileState> below;
    for (auto& [path, state] : rows) below.push_back(std::move(state));
    // Deepest first, as the checker reports a folder's children: each folder after what it held.
    std::sort(below.begin(), below.end(), [](const FileState& a, const FileState& b) {
        return DatabasePathLess()(b.getLowCasePath(), a.getLowCasePath());
    });
    for (FileState& child : below) {
        // Something there again (the folder came back) is the checker's to report, never a deletion.
        if (child.deleted || !IsAbsentOnDisk(child)) continue;
        child.deleted = true;
        FileState entry;
        if (versionLocalChange(child, clientId, entry)) versioned.push_back(entry);
    }
}

void ChangeManager::recordFoldersMadeAgain(const FileState& item, uint64_t clientId, std::vector<FileState>& versioned) {
    // A job whose folder's row reads as deleted made the folder again (ExecutorJob::prepareDirectory) and
    // left it to a check to record. Moved away before that check ran, the folder would never be recorded,
    // nor would the job's item below it ever be recorded gone: its row would stay live for good, its
    // upload would wait for a file that is not there, and the other computers' deletion of it would
    // wait on a disk that does not match. Recorded now, as that check would, outermost first, the folder
    // is found gone by the next check of its parent like any other.
    std::vector<FileState> folders;
    TJUXStringW path = item.path;
    TJUXStringW parent;
    while (GetParentPath(path, parent) && !parent.IsEmpty()) {
        FileState row;
        if (!m_database.getFileEntryByPath(item.shareId, parent, row) || !row.deleted || row.dbVersion == 0) break;
        FileState disk = row;
        disk.deleted = false;
        FSSharePath folder;
        FSFileInfo info;
        if (!disk.getSharePath(folder) || !CFSFileImpl::GetFileInfo(folder, info) || !info.exists ||
            !info.isDirectory || !disk.checkConsistency(true)) {
            break;
        }
        disk.lastModified = TruncateToSeconds(info.lastWriteTime);
        folders.push_back(disk);
        path = parent;
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        FileState entry;
        if (versionLocalChange(*it, clientId, entry)) versioned.push_back(entry);
    }
}

bool ChangeManager::versionLocalChange(const FileState& change, uint64_t clientId, FileState& entry) {
    const TJUXStringW fullPath = change.getFullPath();
    if (!m_database.getFileEntryByPath(change.shareId, change.path, entry)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"File not found in local DB, adding new entry: %ls",
               fullPath.CStr());
        entry = change;
        entry.entryId = 0;
        entry.dbVersion = 0;
        entry.versionVector.clear();
        m_database.insertFileEntry(entry);
    }
    // A name changed only in case is a change of its own: the row takes the name on disk, and the
    // new spelling reaches the other computers.
    const bool respelt = entry.dbVersion != 0 && !change.deleted && !(entry.path == change.path);
    if (entry.dbVersion != 0 && entry.isSameContent(change) && !respelt) return false;
    updateShareSize(change.shareId, entry, entry.dbVersion != 0, !change.deleted && !change.directory, change.size);
    VersionVector::increment(entry.versionVector, clientId);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"handleLocalChange: %ls file version incremented: %ls", fullPath.CStr(),
           VersionVector::toString(entry.versionVector).CStr());
    entry.assignFrom(change);
    entry.setContentHash(nullptr, 0);
    m_database.updateFileEntryVersion(entry, clientId);
    if (respelt && entry.directory) m_database.respellEntriesUnder(entry.shareId, entry.path);
    return true;
}

void ChangeManager::handOffLocalChange(const FileState& entry) {
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Broadcasting local change: [%ls]: %ls", entry.deleted ? u"D" : u"M",
           entry.toString(false).CStr());
    if (m_seams.storage != nullptr) m_seams.storage->addLocalChange(entry);
    if (m_seams.network != nullptr) m_seams.network->broadcastLocalChange(entry.shareId, entry.path, entry.dbVersion);
    if (entry.deleted) {
        IFSChangeRecorder* collector;
        {
            std::lock_guard relock(m_lock);
            collector = m_collector;
        }
        if (collector != nullptr) collector->recordChange(entry, true, false);
    }
}

bool ChangeManager::handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) {
    std::lock_guard lock(m_lock);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Received remote change from %ls: %ls",
           ClientIdToString(sourceClientId, m_database).CStr(), remote.toString(false).CStr());
    // Every remote source comes through here: a path that would leave the share never becomes a row
    // or a job.
    if (!IsConfinedRelativePath(remote.path)) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"Refusing remote change outside the share %I64u", remote.shareId);
        return false;
    }
    const auto scheduler = m_schedulers.find(remote.shareId);
    if (scheduler == m_schedulers.end() || scheduler->second == nullptr) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Skipping remote change, share not joined: %ls",
               remote.toString(false).CStr());
        return false;
    }
    auto job = std::make_unique<ExecutorJob>();
    job->kind = remote.directory ? ExecutorJobKind::kDirectory
                                 : (remote.deleted ? ExecutorJobKind::kDelete : ExecutorJobKind::kDownload);
    job->remote = remote;
    job->sourceClientId = sourceClientId;
    job->rowId = rowId;
    return scheduler->second->addJob(std::move(job));
}

bool ChangeManager::isExecutionNeeded(ExecutorJob& job) {
    const FileState& remote = job.remote;
    std::unique_lock lock(m_lock);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Checking if execution is needed for this remote change: %ls",
           remote.toString(false).CStr());
    bool needed = false;
    bool conflict = false;
    bool same = false;
    FileState local;
    if (!m_database.getFileEntryByPath(remote.shareId, remote.path, local)) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Remote %ls. Not in local DB.", remote.toString(false).CStr());
        local = remote;
        // A new item under a folder this computer spells otherwise goes into that folder, never into
        // a second one whose name differs only in case.
        TJUXStringW parent, name;
        FileState folder;
        if (GetParentPath(remote.path, parent) && GetFileName(remote.path, name) &&
            m_database.getFileEntryByPath(remote.shareId, parent, folder) && folder.directory && !folder.deleted &&
            !(folder.path == parent)) {
            local.path = folder.path;
            local.path.AppendChar(u'/');
            local.path.Append(name);
        }
        local.entryId = 0;
        local.dbVersion = 0;
        local.size = 0;
        local.versionVector.clear();
        local.setContentHash(nullptr, 0);
        m_database.insertFileEntry(local);
        needed = true;
    } else if (local.dbVersion == 0) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Remote %ls. In local DB with 0 version.",
               remote.toString(false).CStr());
        needed = true;
    } else {
        const TJUXStringW comparison = local.describeComparison(remote, true);
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Remote %ls %ls. Comparing it with local %ls. %ls", Kind(remote),
               remote.deleted ? u"deleted" : u"modified", Kind(local), comparison.CStr());
        // The comparison expects vectors without zero counters.
        FileState localClean = local;
        FileState remoteClean = remote;
        localClean.versionVector = VersionVector::withoutZeroEntries(local.versionVector);
        remoteClean.versionVector = VersionVector::withoutZeroEntries(remote.versionVector);
        switch (VersionVector::compare(localClean.versionVector, remoteClean.versionVector)) {
            case VersionVector::kEqual:
                JUXLog(Logger(), JUX_LOG_INFO, kTag, u"",
                       u"VV Compare result: remote is same as local.\n[comparison]: %ls", comparison.CStr());
                break;
            case VersionVector::kFirstDominates:
                JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"VV Compare result: local wins.\n[comparison]: %ls",
                       comparison.CStr());
                break;
            case VersionVector::kSecondDominates:
                JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"VV Compare result: remote wins.\n[comparison]: %ls",
                       comparison.CStr());
                needed = true;
                break;
            default: {
                const ConflictWinner winner = FileState::compareForConflict(localClean, remoteClean);
                JUXLog(Logger(), JUX_LOG_INFO, kTag, u"",
                       u"VV Compare result: conflict. Winner: %ls\n[comparison]: %ls",
                       winner == ConflictWinner::kSecond ? u"remote" : u"local", comparison.CStr());
                needed = winner == ConflictWinner::kSecond;
                conflict = needed;
                same = winner == ConflictWinner::kSame;
                break;
            }
        }
    }
    if (needed) {
        job.local = local;
        job.conflict = conflict;
    }
    CommitHandOff handOff;
    const bool committed = same && commitLocked(remote, job.sourceClientId, local, false, false, handOff);
    // The other computers learn this row only from the storage, which holds the two states merged here
    // but never their merge. A computer that made its next version of the item before it took in ours
    // made it from a vector this merge covers: that version loses here, while ours loses there to it, and
    // each keeps its own state for good. So the merged row goes back as this computer's change. "Same"
    // comes only from concurrent vectors, so the merge is beyond the remote's. The other side finds it
    // equal (nothing done), newer (run once; what that sends on is equal here) or concurrent (merged once
    // more, which is newer here): the exchange ends.
    handOff.handBack = committed && job.sourceClientId == VersionVector::kStorageClientId;
    // No job follows: a download of the item that stopped part-way (its source had moved the file, or a
    // newer version came meanwhile) is over, and nothing else would remove its temporary file, which
    // stays recorded. No download of the path runs now: a path's jobs run one at a time.
    if (!needed) RemoveActiveFileTransfer(m_database, local);
    lock.unlock();
    // The merged entry goes to the storage peer and the peer layer only now that the lock is free.
    if (committed) handOffCommit(handOff);
    return needed;
}

bool ChangeManager::commitRemoteChange(const FileState& remote, uint64_t sourceClientId, FileState& local,
                                       bool notify) {
    CommitHandOff handOff;
    std::vector<FileState> covered;
    bool committed;
    {
        std::lock_guard lock(m_lock);
        // The job removed the folder, so it was empty: a row below it that still reads as live stands for
        // an item moved away before the checker could look (or after it last did). With the folder's row
        // deleted no check ever lists it again, and its own deletion from the other side would wait for
        // ever on a disk that does not match it. Versioned as this computer's deletions, before the
        // folder's, as a local folder deletion is.
        const auto client = m_localClients.find(remote.shareId);
        if (notify && remote.deleted && local.directory && client != m_localClients.end()) {
            coverChildrenGone(local, client->second, covered);
        }
        if (!remote.deleted && client != m_localClients.end()) recordFoldersMadeAgain(local, client->second, covered);
        committed = commitLocked(remote, sourceClientId, local, notify, true, handOff);
    }
    for (const FileState& entry : covered) handOffLocalChange(entry);
    if (!committed) return false;
    handOffCommit(handOff);
    local = handOff.entry;
    return true;
}

bool ChangeManager::commitLocked(const FileState& remote, uint64_t sourceClientId, const FileState& local, bool notify,
                                 bool placed, CommitHandOff& handOff) {
    FileState entry;
    if (!m_database.getFileEntryByPath(remote.shareId, remote.path, entry)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Commit remote change failed for %ls not found in local DB",
               local.getFullPath().CStr());
        m_database.addError(kErrorCommitEntryMissing);
        return false;
    }
    if (entry.dbVersion != local.dbVersion) {
        TJUXStringW line(u"Commit remote change failed for ");
        line.Append(local.getFullPath());
        line.Append(TJUXStringW(u" db version in db: "));
        line.AppendUInt64(entry.dbVersion);
        line.Append(TJUXStringW(u", in file state: "));
        line.AppendUInt64(local.dbVersion);
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"%ls", line.CStr());
        m_database.addError(kErrorCommitVersionMoved);
        return false;
    }
    const VersionVector merged = VersionVector::merge(entry.versionVector, remote.versionVector);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"%ls file common version: %ls", local.getFullPath().CStr(),
           VersionVector::toString(merged).CStr());
    handOff.appeared = entry.dbVersion == 0 || (entry.deleted && !remote.deleted);
    handOff.removed = remote.deleted;
    if (notify) {
        updateShareSize(remote.shareId, entry, entry.dbVersion != 0, !remote.deleted && !remote.directory, remote.size);
    }
    entry.versionVector = merged;
    // The row keeps the name the item has on disk here: the job's local spelling (a download that
    // renamed its file to the remote spelling says so there), never the remote's alone.
    const TJUXStringW spelling = local.getLowCasePath() == entry.getLowCasePath() ? local.path : entry.path;
    entry.assignFrom(remote);
    entry.path = spelling;
    // A job's file or folder is recorded only where it really is. A file's final rename goes through a
    // handle of its folder: when the user moved the folder meanwhile, the file landed there, and a row at
    // the old path would stand for nothing. A folder the job made may be moved away before this commit,
    // and the checker, having listed its parent while the row was a placeholder, has nothing more to look
    // at: a live row would stay for good, and every later job of the path would find the disk changed.
    // The job fails and runs again; the checker finds the item where it is.
    // Checked under the lock, so a folder deletion versioned before this covers the row, and one after
    // it finds the row (see coverChildrenGone).
    if (placed && !entry.deleted && !IsOnDisk(entry)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Commit remote change failed for %ls not found on disk",
               local.getFullPath().CStr());
        m_database.addError(kErrorCommitItemMissing);
        return false;
    }
    m_database.updateFileState(entry);
    handOff.entry = entry;
    handOff.notify = notify;
    handOff.sourceClientId = sourceClientId;
    return true;
}

void ChangeManager::handOffCommit(const CommitHandOff& handOff) {
    const FileState& entry = handOff.entry;
    IFSChangeRecorder* collector;
    {
        std::lock_guard lock(m_lock);
        collector = m_collector;
    }
    if (handOff.notify && collector != nullptr) collector->noteRemoteChange(entry, handOff.removed, handOff.appeared);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Broadcasting local change caused by remote change: [%ls]: %ls",
           entry.deleted ? u"D" : u"M", entry.toString(false).CStr());
    TJUXStringW path;
    if (handOff.notify) {
        if (m_seams.storage != nullptr) m_seams.storage->addLocalChange(entry);
        path = entry.path;
    } else if (handOff.handBack) {
        if (m_seams.storage != nullptr) m_seams.storage->addLocalChange(entry);
    } else if (handOff.sourceClientId != VersionVector::kStorageClientId && m_seams.storage != nullptr) {
        m_seams.storage->addMergedLocalChange(entry);
    }
    if (m_seams.network != nullptr) m_seams.network->broadcastLocalChange(entry.shareId, path, entry.dbVersion);
}

void ChangeManager::resumeSavedJobs(uint64_t sourceClientId) {
    JobMap jobs;
    m_database.getJobsOfClient(sourceClientId, jobs);
    const bool storage = sourceClientId == VersionVector::kStorageClientId;
    for (auto& [rowId, state] : jobs) {
        if (storage) {
            state.transactionId = state.dbVersion;
            ShareInfo share;
            if (!m_shares.GetShare(state.shareId, share) || !share.HasStorage) continue;
        }
        handleRemoteChange(state, sourceClientId, rowId);
    }
}

void ChangeManager::removeClientFromShare(uint64_t shareId, uint64_t clientId) {
    std::lock_guard lock(m_lock);
    if (m_seams.versionTracker != nullptr) m_seams.versionTracker->forgetClientShare(shareId, clientId);
    const auto it = m_schedulers.find(shareId);
    if (it != m_schedulers.end() && it->second != nullptr) it->second->abortJobsOfClient(clientId);
}

void ChangeManager::abortAllJobs() {
    std::lock_guard lock(m_lock);
    for (auto& [id, scheduler] : m_schedulers) {
        if (scheduler != nullptr) scheduler->abortAllJobs();
    }
}

std::vector<FSJobView> ChangeManager::describeJobs() {
    std::vector<FSJobView> jobs;
    std::lock_guard lock(m_lock);
    for (auto& [id, scheduler] : m_schedulers) {
        if (scheduler != nullptr) scheduler->describeJobs(jobs);
    }
    return jobs;
}

void ChangeManager::abortStorageJobs(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    const auto it = m_schedulers.find(shareId);
    if (it != m_schedulers.end() && it->second != nullptr) it->second->abortStorageJobs();
}

std::map<uint64_t, uint64_t> ChangeManager::getShareSizes() {
    std::lock_guard lock(m_lock);
    return m_shareSizes;
}

void ChangeManager::onShareRemoved(const ShareRemovedEvent& event) {
    const uint64_t shareId = event.share.ShareId;
    IFSChangeRecorder* collector;
    {
        std::lock_guard lock(m_lock);
        collector = m_collector;
    }
    if (collector != nullptr) collector->removeShare(shareId);
    std::unique_ptr<IFSExecutorScheduler> scheduler;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_schedulers.find(shareId);
        if (it != m_schedulers.end()) {
            scheduler = std::move(it->second);
            m_schedulers.erase(it);
        }
        if (scheduler != nullptr) {
            scheduler->markObsolete();
            scheduler->setClearTransferState();
        }
        m_database.deleteJobsOfShare(shareId);
        m_shareSizes.erase(shareId);
    }
    scheduler.reset();
}

bool ChangeManager::isLockFreeForTesting() {
    bool free = false;
    std::thread probe([&] {
        if (m_lock.try_lock()) {
            free = true;
            m_lock.unlock();
        }
    });
    probe.join();
    return free;
}
