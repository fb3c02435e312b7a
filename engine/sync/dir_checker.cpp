#include "engine/sync/dir_checker.h"

#include <algorithm>

#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/state/engine_paths.h"
#include "engine/state/share_item.h"
#include "platform/files/files.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"
#include "runtime/io/file.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"DirChecker";
constexpr uint64_t kCycleMs = 500;
// A change is reported once it has been pending for longer than this: a file still being written
// keeps changing, and is reported once, with its last state.
constexpr uint64_t kReportAgeMs = 2500;
constexpr int32_t kErrorInvalidPath = 0x700;
constexpr int32_t kErrorListing = 0x701;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

TJUXStringW Lower(const TJUXStringW& text) {
    TJUXStringW lower = text;
    lower.MakeLower();
    return lower;
}

TJUXStringW Child(const TJUXStringW& folder, const TJUXStringW& name) {
    if (folder.IsEmpty()) return name;
    TJUXStringW path = folder;
    path.AppendChar(u'/');
    path.Append(name);
    return path;
}

// "" for the root, else the lower-case folder and '/'.
TJUXStringW Prefix(const TJUXStringW& folder) {
    if (folder.IsEmpty()) return TJUXStringW();
    TJUXStringW prefix = Lower(folder);
    prefix.AppendChar(u'/');
    return prefix;
}

bool IsUnder(const TJUXStringW& prefix, const TJUXStringW& key) {
    return prefix.IsEmpty() || (key.GetLength() > prefix.GetLength() && StartsWith(prefix, key));
}

bool IsDirectChild(const TJUXStringW& prefix, const TJUXStringW& key) {
    return IsUnder(prefix, key) && key.FindChar(u'/', prefix.GetLength()) < 0;
}

// Splits "a/b/c" into "a/b" and "c" ("" and "c" for "c").
void SplitLast(const TJUXStringW& path, TJUXStringW& parent, TJUXStringW& name) {
    int32_t slash = -1;
    for (int32_t i = 0; i < path.GetLength(); ++i) {
        if (path[i] == u'/') slash = i;
    }
    parent = slash < 0 ? TJUXStringW() : path.Mid(0, slash);
    name = slash < 0 ? path : path.Mid(slash + 1);
}

// True when the stored path's last name is the listed name in another case (the folder part is
// the parent's business).
bool RenamedInCase(const TJUXStringW& stored, const TJUXStringW& listed) {
    TJUXStringW parent, name;
    SplitLast(stored, parent, name);
    return !(name == listed);
}

}  // namespace

struct DirChecker::TaskRun {
    CheckTask task;
    TJUXStringW root;
    Expected expected;
};

struct DirChecker::DiskItem {
    TJUXStringW name;
    bool directory = false;
    uint64_t size = 0;
    uint64_t modified = 0;  // file time, not cut
};

DirChecker::DirChecker(CFSShareCollection& shares, DatabaseSerialization& database, EventManager& events,
                       IFSLocalChangeHandler& changes, IFSDirWatchManager* watchManager)
    : m_shares(shares), m_database(database), m_events(events), m_changes(changes), m_watch(watchManager) {}

DirChecker::~DirChecker() { stop(); }

// ---- Start, stop, shares ----

void DirChecker::start() { startOn(MainThread::getInstance().getThread("APP_THREAD")); }

void DirChecker::startOn(IManagedThread* eventThread) {
    std::lock_guard run(m_runMutex);
    if (m_running) return;
    m_running = true;
    m_stopRequested = false;
    if (eventThread != nullptr) {
        m_addedListener = m_events.AddListener(eventThread, this, &DirChecker::onShareAdded);
        m_removedListener = m_events.AddListener(eventThread, this, &DirChecker::onShareRemoved);
    }
    if (m_watch != nullptr) m_watch->start();
    std::vector<ShareInfo> shares;
    m_shares.GetShares(shares);
    for (const ShareInfo& share : shares) addShare(share.ShareId);
    m_thread = std::thread([this] { threadBody(); });
}

void DirChecker::stop() {
    std::lock_guard run(m_runMutex);
    if (!m_running) return;
    {
        std::lock_guard wait(m_waitMutex);
        m_stopRequested = true;
    }
    m_waitCv.notify_all();
    if (m_addedListener >= 0) m_events.RemoveListener<ShareAddedEvent>(m_addedListener);
    if (m_removedListener >= 0) m_events.RemoveListener<ShareRemovedEvent>(m_removedListener);
    m_addedListener = m_removedListener = -1;
    std::vector<ShareInfo> shares;
    m_shares.GetShares(shares);
    for (const ShareInfo& share : shares) removeShare(share.ShareId);
    if (m_watch != nullptr) {
        m_watch->signalStop();
        m_watch->join();
    }
    if (m_thread.joinable()) m_thread.join();
    m_running = false;
}

void DirChecker::onShareAdded(const ShareAddedEvent& event) {
    if (!m_stopRequested) addShare(event.share.ShareId);
}

void DirChecker::onShareRemoved(const ShareRemovedEvent& event) {
    if (!m_stopRequested) removeShare(event.share.ShareId);
}

void DirChecker::addShare(uint64_t shareId) {
    bool anew;
    if (m_watch != nullptr) {
        anew = m_watch->addShare(shareId);
    } else {
        std::lock_guard incoming(m_incomingLock);
        anew = m_unwatchedShares.insert(shareId).second;
    }
    if (anew) addCheckTask(CheckTask(shareId, TJUXStringW(), CheckTask::kRecursive));
}

void DirChecker::removeShare(uint64_t shareId) {
    if (m_watch != nullptr) m_watch->removeShare(shareId);
    auto ofShare = [shareId](const CheckTask& task) { return task.shareId == shareId; };
    {
        std::lock_guard incoming(m_incomingLock);
        m_unwatchedShares.erase(shareId);
        std::erase_if(m_incoming, ofShare);
        std::lock_guard working(m_workingLock);
        std::erase_if(m_working, ofShare);
    }
    {
        std::lock_guard exclude(m_excludeLock);
        m_excluded.erase(shareId);
    }
    std::lock_guard check(m_checkLock);
    std::erase_if(m_pending, [shareId](const auto& entry) { return entry.second.shareId == shareId; });
    m_pathIndex.erase(shareId);
    m_casePairs.erase(shareId);
    m_folderIdentities.erase(shareId);
    m_specialItems.erase(shareId);
}

// ---- Tasks ----

void DirChecker::addCheckTask(const CheckTask& task) {
    std::lock_guard incoming(m_incomingLock);
    m_incoming.insert(task);
}

void DirChecker::threadBody() {
    // Named as the system shows it, so a look at the threads (a debugger, `ps`, a count of wake-ups)
    // finds the checker under its own name instead of its starter's.
    vesku::platform::SetCurrentThreadName("DirChecker");
    for (;;) {
        {
            std::unique_lock wait(m_waitMutex);
            vesku::platform::ClockWaitUntil(wait, m_waitCv, GetTickCount64() + kCycleMs,
                                            [this] { return m_stopRequested.load(); });
        }
        if (m_stopRequested) return;
        runCycle();
    }
}

void DirChecker::runCycle() {
    processTasks();
    if (!m_stopRequested) reportChanges();
}

void DirChecker::processTasks() {
    {
        std::lock_guard incoming(m_incomingLock);
        if (m_incoming.empty()) return;
        std::lock_guard working(m_workingLock);
        m_working = m_incoming;
        m_incoming.clear();
    }
    while (!m_stopRequested) {
        CheckTask task;
        {
            std::lock_guard working(m_workingLock);
            if (m_working.empty()) return;
            task = *m_working.begin();
            m_working.erase(m_working.begin());
        }
        runCheckTask(task);
    }
}

void DirChecker::runCheckTask(const CheckTask& task) {
    const uint64_t started = GetTickCount64();
    TaskRun run{task, TJUXStringW(), {}};
    if (!m_shares.GetShareFolder(task.shareId, run.root)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Can not get share path for share id: %I64u", task.shareId);
        return;
    }
    // Every folder on the way must be syncable: never a hidden folder, never through a link.
    for (TJUXStringW path = task.path; !path.IsEmpty();) {
        TJUXStringW parent, name;
        SplitLast(path, parent, name);
        if (!IsEntrySyncable(Child(run.root, path), name, true)) return;
        path = parent;
    }
    {
        std::lock_guard check(m_checkLock);
        // Nor through the name left alone of two that differ only in case.
        const auto pairs = m_casePairs.find(task.shareId);
        if (pairs != m_casePairs.end()) {
            const TJUXStringW item = task.secondPath ? Child(task.path, *task.secondPath) : task.path;
            for (TJUXStringW path = item; !path.IsEmpty();) {
                TJUXStringW parent, name;
                SplitLast(path, parent, name);
                const auto pair = pairs->second.find(Lower(path));
                const bool single = path == item && task.type == CheckTask::kSingle;
                // A single item is resolved by the folder's listing below.
                if (!single && pair != pairs->second.end() && !(pair->second == name)) return;
                path = parent;
            }
        }
        if (task.type == CheckTask::kSingle) {
            const TJUXStringW item = task.secondPath ? Child(task.path, *task.secondPath) : task.path;
            if (!item.IsEmpty()) checkItem(run, item);
        } else {
            // The folder's own row first: one found gone by a listing made while it was away, and back
            // (another folder moved into its name) when its own check lists it, would hold live rows
            // below a folder no live row holds. Once it went again, nothing would ever look below it.
            FileState own;
            if (!task.path.IsEmpty() && !knownLive(task.shareId, task.path, own)) {
                TaskRun single{CheckTask(task.shareId, task.path, CheckTask::kSingle), run.root, {}};
                checkItem(single, task.path);
            }
            loadExpected(run, task.path, task.type);
            listDirectory(run, task.path, task.type);
            // A share left meanwhile lost its folder, not its files.
            if (m_shares.IsShareJoined(task.shareId)) {
                const Expected leftOver = run.expected;
                for (auto it = leftOver.rbegin(); it != leftOver.rend(); ++it) {
                    if (run.expected.count(it->first) == 0) continue;  // taken by a folder's deletion
                    if (task.type == CheckTask::kNormal && it->second.directory) markChildrenDeleted(run, it->second);
                    recordDeleted(it->second);
                }
            }
        }
    }
    const uint64_t elapsed = GetTickCount64() - started;
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"Check task (shareId: %I64u, path: \"%ls\", type: %ls) took: %I64u.%03I64u second(s)", task.shareId,
           task.path.IsEmpty() ? u"" : task.path.CStr(), task.type == CheckTask::kNormal ? u"normal" : u"recursive",
           elapsed / 1000, elapsed % 1000);
}

bool DirChecker::knownLive(uint64_t shareId, const TJUXStringW& item, FileState& state) {
    const TJUXStringW key = Lower(item);
    // A pending change is newer than the database.
    const auto index = m_pathIndex.find(shareId);
    if (index != m_pathIndex.end() && index->second.count(key) != 0) {
        for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
            if (it->second.shareId == shareId && Lower(it->second.path) == key) {
                if (it->second.deleted) return false;
                state = it->second;
                return true;
            }
        }
    }
    return m_database.getFileEntryByPath(shareId, item, state) && !state.deleted;
}

void DirChecker::checkItem(TaskRun& run, const TJUXStringW& item) {
    TJUXStringW folder, name;
    SplitLast(item, folder, name);
    FileState known;
    if (knownLive(run.task.shareId, item, known)) run.expected[Lower(item)] = known;
    std::vector<DiskItem> items;
    if (!readFolder(run, folder, items)) return;
    for (const DiskItem& disk : items) {
        if (Lower(disk.name) == Lower(name)) handleDiskEntry(run, folder, disk, CheckTask::kSingle);
    }
    for (auto it = run.expected.rbegin(); it != run.expected.rend(); ++it) {
        if (it->second.directory) markChildrenDeleted(run, it->second);
        recordDeleted(it->second);
    }
}

bool DirChecker::readFolder(TaskRun& run, const TJUXStringW& folder, std::vector<DiskItem>& items) {
    const TJUXStringW full = folder.IsEmpty() ? run.root : Child(run.root, folder);
    CJUXFindFile find;
    if (!find.First(full.CStr())) {
        const DWORD error = GetLastError();
        // An empty folder has no first entry.
        if (error == ERROR_FILE_NOT_FOUND) return true;
        switch (error) {
            case ERROR_PATH_NOT_FOUND:
                JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Path not found for dir lister: %ls", full.CStr());
                break;
            case ERROR_ACCESS_DENIED:
                JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Path is access denied dir lister, trying later: %ls",
                       full.CStr());
                addCheckTask(run.task);
                break;
            case ERROR_INVALID_NAME:
                JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Invalid path for DirLister: %ls", full.CStr());
                m_database.addError(kErrorInvalidPath);
                break;
            case ERROR_DIRECTORY:
                JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Path is not a directory dir lister: %ls", full.CStr());
                break;
            default:
                JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Unknown error (%u) in DirLister: %ls",
                       static_cast<unsigned>(error), full.CStr());
                m_database.addError(kErrorListing);
                break;
        }
        return false;
    }
    // Each name is folded once: folding inside the comparison costs a rescan of a big folder most of its time.
    struct Listed {
        TJUXStringW key;  // lower case
        DiskItem item;
    };
    std::vector<Listed> all;
    JUXFindEntry entry;
    bool ok = true;
    const TJUXStringW prefix = Prefix(folder);
    auto& special = m_specialItems[run.task.shareId];
    std::set<TJUXStringW, DatabasePathLess> specialHere;
    std::vector<std::pair<TJUXStringW, TJUXStringW>> temps;  // name, as its transfer records it
    while (find.Next(&entry, &ok)) {
        TJUXStringW primaryName;
        if (!(entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) &&
            IsTempFileName(entry.name, &primaryName)) {
            temps.emplace_back(entry.name, std::move(primaryName));
            continue;
        }
        if (entry.attributes & FILE_ATTRIBUTE_DEVICE) {
            // Told once while it stays, so a user learns why it never reaches the other computers.
            const TJUXStringW rel = Lower(Child(folder, entry.name));
            specialHere.insert(rel);
            if (special.insert(rel).second) {
                JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"",
                       u"Not syncable: %ls is a pipe, socket or device, not a file or folder",
                       Child(full, entry.name).CStr());
            }
        }
        // Hidden and system items, links and names the other computers cannot hold are not synced;
        // an entry that became one of them counts as deleted.
        if (entry.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!IsValidFileName(entry.name)) continue;
        DiskItem item;
        item.name = entry.name;
        item.directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        item.size = item.directory ? 0 : entry.size;
        item.modified = vesku::platform::FileTimeToUint64(entry.lastWrite);
        TJUXStringW key = Lower(item.name);
        all.push_back({std::move(key), std::move(item)});
    }
    if (!ok) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"File enumeration failed, retyring later: %ls", full.CStr());
        addCheckTask(run.task);
        return false;
    }
    for (const auto& [name, primaryName] : temps) removeUnownedTemp(run, folder, name, primaryName);
    // Names that differ only in case: the one the database holds (same case) is synced, else the
    // smallest; the others are left alone, so the listing never flip-flops between them.
    std::sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) {
        if (!(a.key == b.key)) return DatabasePathLess()(a.key, b.key);
        return DatabasePathLess()(a.item.name, b.item.name);
    });
    std::erase_if(special,
                  [&](const TJUXStringW& rel) { return IsDirectChild(prefix, rel) && !specialHere.count(rel); });
    auto& pairs = m_casePairs[run.task.shareId];
    std::set<TJUXStringW, DatabasePathLess> pairedHere;
    for (size_t i = 0; i < all.size();) {
        size_t end = i + 1;
        const TJUXStringW& key = all[i].key;
        while (end < all.size() && all[end].key == key) ++end;
        size_t chosen = i;
        if (end - i > 1) {
            const TJUXStringW relKey = Child(Lower(folder), key);
            FileState stored;
            if (m_database.getFileEntryByPath(run.task.shareId, Child(folder, all[i].item.name), stored)) {
                TJUXStringW storedFolder, storedName;
                SplitLast(stored.path, storedFolder, storedName);
                for (size_t j = i; j < end; ++j) {
                    if (all[j].item.name == storedName) chosen = j;
                }
            }
            pairedHere.insert(relKey);
            const auto known = pairs.find(relKey);
            const bool warned = known != pairs.end();
            pairs[relKey] = all[chosen].item.name;
            if (!warned) {
                for (size_t j = i; j < end; ++j) {
                    if (j == chosen) continue;
                    JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"",
                           u"Names differ only in case: syncing \"%ls\", leaving \"%ls\" alone",
                           Child(folder, all[chosen].item.name).CStr(), Child(folder, all[j].item.name).CStr());
                }
            }
        }
        items.push_back(std::move(all[chosen].item));
        i = end;
    }
    // A pair that is gone may be warned about again when it comes back.
    std::erase_if(pairs,
                  [&](const auto& pair) { return IsDirectChild(prefix, pair.first) && !pairedHere.count(pair.first); });
    return true;
}

// A download's temporary file is removed by its job at the place the job recorded. One whose folder
// was moved while the download wrote it travels with the folder and would stay for good: a temporary
// file that no download in progress has recorded where it now is goes. (A download writing it loses
// nothing: its folder moved, so it fails and starts again.)
void DirChecker::removeUnownedTemp(const TaskRun& run, const TJUXStringW& folder, const TJUXStringW& name,
                                   const TJUXStringW& primaryName) {
    if (m_database.isActiveFileTransferPath(FSSharePath{run.root, Child(folder, primaryName)}.full())) return;
    FSShareItem item;
    if (!item.Open(FSSharePath{run.root, Child(folder, name)})) return;
    if (DeleteFileW(item.accessPath().CStr())) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Removed a transfer's temporary file no download owns: %ls",
               item.path().full().CStr());
    }
}

bool DirChecker::listDirectory(TaskRun& run, const TJUXStringW& folder, int32_t type) {
    std::vector<DiskItem> items;
    if (!readFolder(run, folder, items)) {
        // Nothing below a folder that could not be read counts as deleted.
        forgetExpected(run, folder, type);
        return false;
    }
    for (const DiskItem& item : items) handleDiskEntry(run, folder, item, type);
    return true;
}

void DirChecker::handleDiskEntry(TaskRun& run, const TJUXStringW& folder, const DiskItem& item, int32_t type) {
    const TJUXStringW rel = Child(folder, item.name);
    const TJUXStringW key = Lower(rel);
    const uint64_t shareId = run.task.shareId;
    FileState disk(0, shareId, rel, false, item.directory, item.size, 0, TruncateToSeconds(item.modified));
    const bool replaced = item.directory && folderReplaced(run, rel, key);
    const auto found = run.expected.find(key);
    if (found == run.expected.end()) {
        addChange(disk);
        if (item.directory && type != CheckTask::kRecursive)
            addCheckTask(CheckTask(shareId, rel, CheckTask::kRecursive));
    } else {
        const FileState expected = found->second;
        run.expected.erase(found);
        if (expected.directory && !item.directory) {
            markChildrenDeleted(run, expected);
            recordDeleted(expected);
            addChange(disk);
        } else if (!expected.directory && item.directory) {
            recordDeleted(expected);
            addChange(disk);
            if (type != CheckTask::kRecursive) addCheckTask(CheckTask(shareId, rel, CheckTask::kRecursive));
        } else if (expected.directory && item.directory && replaced) {
            // Another folder under the known name (one moved away, another moved or made in its place):
            // the watcher names only the folder, and nothing below it matches the rows any more. A
            // recursive check lists it at once.
            if (RenamedInCase(expected.path, item.name)) addChange(disk);
            if (type != CheckTask::kRecursive) addCheckTask(CheckTask(shareId, rel, CheckTask::kRecursive));
        } else if (!expected.directory &&
                   (expected.size != disk.size || TruncateToSeconds(expected.lastModified) != disk.lastModified)) {
            addChange(disk);
        } else if (RenamedInCase(expected.path, item.name)) {
            // Only the case of the name changed: on a file system that tells case apart the stored
            // name no longer opens the item. A folder's items below follow it when it is reported.
            addChange(disk);
        }
    }
    if (type == CheckTask::kRecursive && item.directory) listDirectory(run, rel, CheckTask::kRecursive);
}

bool DirChecker::folderReplaced(const TaskRun& run, const TJUXStringW& rel, const TJUXStringW& key) {
    FSFolderIdentity now;
    // Gone or unreadable since the listing: the next check of its parent tells what happened.
    if (!FSReadFolderIdentity(Child(run.root, rel), now)) return false;
    auto& known = m_folderIdentities[run.task.shareId];
    const auto seen = known.find(key);
    const bool replaced = seen == known.end() || seen->second.device != now.device || seen->second.index != now.index;
    known[key] = now;
    return replaced;
}

void DirChecker::loadExpected(TaskRun& run, const TJUXStringW& folder, int32_t type) {
    const uint64_t shareId = run.task.shareId;
    const TJUXStringW prefix = Prefix(folder);
    FileStateMap rows;
    if (type == CheckTask::kRecursive) {
        m_database.getEntriesUnderPath(shareId, prefix, rows);
    } else {
        m_database.getDirectChildren(shareId, prefix, rows);
    }
    for (auto& [path, state] : rows) run.expected[state.getLowCasePath()] = std::move(state);
    // The pending changes are newer than the database: the newest state wins.
    for (const auto& [time, state] : m_pending) {
        if (state.shareId != shareId) continue;
        const TJUXStringW key = Lower(state.path);
        if (type == CheckTask::kRecursive ? !IsUnder(prefix, key) : !IsDirectChild(prefix, key)) continue;
        if (state.deleted) {
            run.expected.erase(key);
        } else {
            run.expected[key] = state;
        }
    }
}

void DirChecker::forgetExpected(TaskRun& run, const TJUXStringW& folder, int32_t type) {
    if (type != CheckTask::kRecursive) {
        run.expected.clear();
        return;
    }
    const TJUXStringW prefix = Prefix(folder);
    std::erase_if(run.expected, [&](const auto& entry) { return IsUnder(prefix, entry.first); });
}

void DirChecker::markChildrenDeleted(TaskRun& run, const FileState& directory) {
    TaskRun below{run.task, run.root, {}};
    loadExpected(below, directory.path, CheckTask::kRecursive);
    for (auto it = below.expected.rbegin(); it != below.expected.rend(); ++it) {
        run.expected.erase(it->first);
        recordDeleted(it->second);
    }
}

void DirChecker::recordDeleted(const FileState& entry) {
    if (entry.directory) {
        std::lock_guard check(m_checkLock);
        const auto share = m_folderIdentities.find(entry.shareId);
        if (share != m_folderIdentities.end()) share->second.erase(Lower(entry.path));
    }
    FileState deleted = entry;
    deleted.deleted = true;
    addChange(deleted);
}

void DirChecker::addChange(const FileState& state) {
    std::lock_guard check(m_checkLock);
    const TJUXStringW key = Lower(state.path);
    auto& index = m_pathIndex[state.shareId];
    const auto counted = index.find(key);
    if (counted != index.end()) {
        for (auto it = m_pending.end(); it != m_pending.begin();) {
            --it;
            if (it->second.shareId != state.shareId || !(Lower(it->second.path) == key)) continue;
            // A newer state of the same kind replaces the older one; a change of kind or a deletion
            // is kept, so both are reported in order.
            if (it->second.directory == state.directory && !it->second.deleted && !state.deleted) {
                JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Change removed");
                m_pending.erase(it);
                --counted->second;
            }
            break;
        }
        ++counted->second;
    } else {
        index.emplace(key, 1);
    }
    m_pending.emplace(GetTickCount64(), state);
    const TJUXStringW text = state.toString(false);
    if (state.directory && state.deleted) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Local directory is deleted. %ls", text.CStr());
    } else if (state.directory) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Local directory is modified. %ls", text.CStr());
    } else if (state.deleted) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Local file is deleted. %ls", text.CStr());
    } else {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Local file is modified. %ls", text.CStr());
    }
}

void DirChecker::lowerIndexCount(uint64_t shareId, const TJUXStringW& key, bool warnWhenMissing) {
    auto share = m_pathIndex.find(shareId);
    auto counted = share == m_pathIndex.end() ? decltype(share->second.end()){} : share->second.find(key);
    if (share == m_pathIndex.end() || counted == share->second.end()) {
        if (warnWhenMissing) JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"Changed file not found");
        return;
    }
    if (--counted->second == 0) share->second.erase(counted);
}

void DirChecker::reportChanges() {
    std::lock_guard check(m_checkLock);
    if (m_pending.empty()) return;
    const uint64_t now = GetTickCount64();
    if (now <= kReportAgeMs) return;
    const uint64_t cutoff = now - kReportAgeMs;
    for (auto it = m_pending.begin(); it != m_pending.end() && it->first < cutoff;) {
        const FileState& state = it->second;
        const TJUXStringW key = Lower(state.path);
        bool excluded;
        {
            std::lock_guard exclude(m_excludeLock);
            const auto share = m_excluded.find(state.shareId);
            excluded = share != m_excluded.end() && share->second.count(key) != 0;
        }
        if (excluded) {
            ++it;
            continue;
        }
        m_changes.handleLocalChange(state);
        lowerIndexCount(state.shareId, key, true);
        it = m_pending.erase(it);
    }
}

// ---- Exclusions ----

void DirChecker::addExcludedFile(uint64_t shareId, const TJUXStringW& path) {
    std::lock_guard exclude(m_excludeLock);
    m_excluded[shareId].insert(path);
}

void DirChecker::removeExcludedFile(uint64_t shareId, const TJUXStringW& path) {
    std::lock_guard check(m_checkLock);
    std::lock_guard exclude(m_excludeLock);
    const auto share = m_pathIndex.find(shareId);
    if (share != m_pathIndex.end() && share->second.count(path) != 0) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Change found for a file in the exclude list: %ls", path.CStr());
        // Newest first: the first change that matches the disk ends the walk; the newer ones that do
        // not are the job's own writes, or gone.
        for (auto it = m_pending.end(); it != m_pending.begin();) {
            --it;
            if (it->second.shareId != shareId || !(Lower(it->second.path) == path)) continue;
            if (it->second.checkConsistency(true)) break;
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Change removed due to inconsistency in includeFile: %ls",
                   path.CStr());
            it = m_pending.erase(it);
            lowerIndexCount(shareId, path, false);
        }
    }
    const auto excluded = m_excluded.find(shareId);
    if (excluded != m_excluded.end()) excluded->second.erase(path);
}

size_t DirChecker::pendingChangeCountForTesting() {
    std::lock_guard check(m_checkLock);
    return m_pending.size();
}

size_t DirChecker::queuedTaskCountForTesting() {
    std::lock_guard incoming(m_incomingLock);
    return m_incoming.size();
}
