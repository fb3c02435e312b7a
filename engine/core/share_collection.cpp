/*
 * Keeps the share records in memory by id and writes each record change to the database under the
 * same write lock. Readers get copies. The lifecycle calls, the field setters and MergeShareList
 * build on the single-record writes, then hand joined shares to the sink and fire events after the
 * holds are released. A second lock guards the pending set, which creates and joins fill and a
 * merge empties, so the first central list merged after a local change does not undo it.
 * LoadShares replaces the whole map and therefore comes before the other calls.
 */
#include "engine/core/share_collection.h"

#include <algorithm>
#include <new>

#include "engine/core/share_folder_rules.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/share_events.h"
#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "engine/state/fs_file.h"
#include "platform/files/files.h"
#include "platform/files/volumes.h"
#include "platform/process/thread.h"
#include "runtime/log/logger.h"
#include "runtime/text/text.h"

namespace {

constexpr const WCHAR* kTag = u"CFSShareCollection";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// The folder exists as a folder, or was made with its missing parents just now.
bool EnsureFolder(const TJUXStringW& folder) {
    if (folder.IsEmpty()) return false;
    // A plain file at that path gives false rather than an attempt to create a folder over it.
    if (FileExists(folder)) return IsDirectory(folder);
    // The second IsDirectory covers a folder that someone else made between the existence check
    // and the creation: the creation fails, but the folder is there.
    return CreateDirectoryRecursive(folder) || IsDirectory(folder);
}

void CopyKey(const TJUXByteBuffer& from, ShareInfo& to) { to.setEncCDK(from.GetData(), from.GetLength()); }

// Texts of the central list compare exactly; an absent text equals an empty one.
bool SameText(const TJUXStringW& a, const TJUXStringW& b) { return a.Equals(b); }

}  // namespace

// Scoped read lock. The thread id is remembered because the lock counts holds per thread and must
// be released under the id that took it. If the lock cannot be taken the constructor throws, so
// the destructor does not run and nothing is released that was not held.
class CFSShareCollection::ReadHold {
public:
    explicit ReadHold(CJUXRecursiveRWLock& lock) : m_lock(lock), m_thread(GetCurrentThreadId()) {
        if (!m_lock.LockRead(m_thread)) throw std::bad_alloc();
    }
    ~ReadHold() { m_lock.UnlockRead(m_thread); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    CJUXRecursiveRWLock& m_lock;
    DWORD m_thread;
};

// Scoped write lock with the same rules. The writers below keep it across their database call, so
// two changes to one record reach the map and the database in the same order.
class CFSShareCollection::WriteHold {
public:
    explicit WriteHold(CJUXRecursiveRWLock& lock) : m_lock(lock), m_thread(GetCurrentThreadId()) {
        if (!m_lock.LockWrite(m_thread)) throw std::bad_alloc();
    }
    ~WriteHold() { m_lock.UnlockWrite(m_thread); }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

private:
    CJUXRecursiveRWLock& m_lock;
    DWORD m_thread;
};

CFSShareCollection& CFSShareCollection::getInstance() {
    // Allocated on first use and not destroyed at exit, so it does not depend on the order in
    // which static objects are torn down.
    static CFSShareCollection* instance =
        new CFSShareCollection(DatabaseSerialization::getInstance(), EventManager::getInstance());
    return *instance;
}

CFSShareCollection::CFSShareCollection(DatabaseSerialization& database, EventManager& events)
    : m_database(database), m_events(events) {}

CFSShareCollection::~CFSShareCollection() = default;

// The sink is borrowed, not owned. The release store pairs with the acquire load in
// HandToChangeManager, and a null sink simply switches the hand-over off.
void CFSShareCollection::SetJoinedShareSink(IFSJoinedShareSink* sink) { m_sink.store(sink, std::memory_order_release); }

// ---- Lookups ----

bool CFSShareCollection::GetShare(uint64_t id, ShareInfo& share) {
    ReadHold hold(m_shareLock);
    const auto it = m_shares.find(id);
    if (it == m_shares.end()) return false;
    share = it->second;
    return true;
}

bool CFSShareCollection::GetShareFolder(uint64_t id, TJUXStringW& path) {
    ReadHold hold(m_shareLock);
    const auto it = m_shares.find(id);
    // A share that exists but is not joined here counts as having no folder, and `path` keeps its
    // old value.
    if (it == m_shares.end() || !it->second.IsJoinedLocally()) return false;
    path = it->second.FolderName;
    return true;
}

bool CFSShareCollection::IsShareJoined(uint64_t id) {
    ReadHold hold(m_shareLock);
    const auto it = m_shares.find(id);
    return it != m_shares.end() && it->second.IsJoinedLocally();
}

bool CFSShareCollection::ShareExists(uint64_t id) {
    ReadHold hold(m_shareLock);
    return m_shares.count(id) != 0;
}

bool CFSShareCollection::GetShareKey(uint64_t id, TJUXByteBuffer& key) {
    ReadHold hold(m_shareLock);
    const auto it = m_shares.find(id);
    if (it == m_shares.end()) return false;
    const TJUXByteBuffer& stored = it->second.EncCDK;
    // True with an empty key means the share is known but has no key yet; false means there is no
    // such share. Running out of memory throws instead of passing for either.
    if (!key.Assign(stored.GetLength(), stored.GetData())) throw std::bad_alloc();
    return true;
}

// Only locally joined shares are listed. CopyShareMap and CopySharesSortedByName are the ones that
// include the rest.
void CFSShareCollection::GetShares(std::vector<ShareInfo>& shares) {
    shares.clear();
    ReadHold hold(m_shareLock);
    for (const auto& [id, share] : m_shares) {
        if (share.IsJoinedLocally()) shares.push_back(share);
    }
}

void CFSShareCollection::GetJoinedSharesWithoutKey(std::vector<ShareInfo>& shares) {
    shares.clear();
    ReadHold hold(m_shareLock);
    for (const auto& [id, share] : m_shares) {
        if (share.IsJoinedLocally() && share.EncCDK.GetLength() == 0) shares.push_back(share);
    }
}

void CFSShareCollection::CopyShareMap(ShareMap& map) {
    // The copy is made under the lock and swapped in afterwards, so the caller's old contents are
    // freed outside the lock, and a failed copy leaves the caller's map as it was.
    ShareMap copy;
    {
        ReadHold hold(m_shareLock);
        copy = m_shares;
    }
    map.swap(copy);
}

std::vector<ShareInfo> CFSShareCollection::CopySharesSortedByName() {
    ShareMap map;
    CopyShareMap(map);
    std::vector<ShareInfo> shares;
    shares.reserve(map.size());
    for (auto& [id, share] : map) shares.push_back(std::move(share));
    // The comparison ignores case. The map delivers ascending ids and the sort is stable, so
    // shares with equal names stay in id order and the list does not jump between calls.
    std::stable_sort(shares.begin(), shares.end(), [](const ShareInfo& a, const ShareInfo& b) {
        return JUXStrNCmpIW(a.Name.CStr(), a.Name.GetLength(), b.Name.CStr(), b.Name.GetLength()) < 0;
    });
    return shares;
}

namespace {

// Where a folder really is: every link on the way resolved (what does not exist yet is kept as
// text). The text itself when it cannot be resolved.
TJUXStringW RealFolder(const TJUXStringW& folder) {
    std::string resolved;
    const TJUXStringA utf8 = TJUXStringA::ConvertWideUtf8(folder);
    if (folder.IsEmpty() ||
        !vesku::platform::ResolvePathThroughLinks(std::string(utf8.CStr(), utf8.GetLength()), &resolved)) {
        return folder;
    }
    return TJUXStringW::ConvertUtf8(TJUXStringA(resolved.c_str(), static_cast<int32_t>(resolved.size())));
}

bool SameFolder(const TJUXStringW& a, const TJUXStringW& b) { return a.EqualsNoCase(b); }

// True when `inner` lies inside `outer` (not the folder itself).
bool InsideFolder(const TJUXStringW& inner, const TJUXStringW& outer) {
    const int32_t n = outer.GetLength();
    // The character test keeps siblings apart: with outer "/a/b" (n = 4), "/a/b/c" has '/' at
    // index 4 and is inside, while "/a/bc" has 'c' there and is not. The second half of the test
    // admits an outer that itself ends in '/', such as the root "/".
    return n > 0 && n < inner.GetLength() && (inner[n] == u'/' || outer[n - 1] == u'/') &&
           JUXStrNEqualIW(inner.CStr(), outer.CStr(), n);
}

}  // namespace

// Walks the joined shares in id order and copies out the first match. The predicate runs under the
// read hold, so it must not call anything that takes the write lock. On no match `share` is left
// alone.
template <class Match>
bool CFSShareCollection::FindJoined(Match match, ShareInfo& share) {
    ReadHold hold(m_shareLock);
    for (const auto& [id, candidate] : m_shares) {
        if (candidate.IsJoinedLocally() && match(candidate.FolderName)) {
            share = candidate;
            return true;
        }
    }
    return false;
}

bool CFSShareCollection::FindShareByPath(const TJUXStringW& path, ShareInfo& share) {
    return FindJoined([&](const TJUXStringW& folder) { return folder.EqualsNoCase(path); }, share);
}

// The folder is expected without a trailing slash. For "/a/b", n is 4 and a share at "/a/b/c"
// matches; for "/a/b/", n is 5, index 5 holds 'c', and nothing would match.
bool CFSShareCollection::FindShareInside(const TJUXStringW& folder, ShareInfo& share) {
    const int32_t n = folder.GetLength();
    return FindJoined(
        [&](const TJUXStringW& shareFolder) {
            return shareFolder.GetLength() > n && shareFolder[n] == u'/' &&
                   JUXStrNEqualIW(shareFolder.CStr(), folder.CStr(), n);
        },
        share);
}

// The mirror of FindShareInside: here the share's folder is the prefix. A share at the folder
// itself matches neither, because both want a strictly longer path.
bool CFSShareCollection::FindShareAbove(const TJUXStringW& folder, ShareInfo& share) {
    return FindJoined(
        [&](const TJUXStringW& shareFolder) {
            const int32_t n = shareFolder.GetLength();
            return n > 0 && n < folder.GetLength() && folder[n] == u'/' &&
                   JUXStrNEqualIW(folder.CStr(), shareFolder.CStr(), n);
        },
        share);
}

// ---- Single-record writes ----

void CFSShareCollection::LoadShares() {
    // Declared before the hold, so it is destroyed after it: once swapped, the old records are
    // freed with the lock already released.
    ShareMap loaded;
    WriteHold hold(m_shareLock);
    m_database.loadShares(loaded);
    m_shares.swap(loaded);
    m_loaded.store(true, std::memory_order_release);
}

void CFSShareCollection::InsertShare(const ShareInfo& share) {
    WriteHold hold(m_shareLock);
    // An id that is already present leaves both the map and the database untouched, so an insert
    // cannot overwrite a record.
    if (!m_shares.emplace(share.ShareId, share).second) return;
    m_database.insertShare(share);
    // A new row holds no key; a record that came with one keeps it in both places.
    if (share.EncCDK.GetLength() != 0) m_database.setEncCDK(share.ShareId, share.EncCDK);
}

// Replaces every field except the key, which is taken from the stored record. Callers work on
// copies made earlier, and a stale copy must not bring back or drop a key; SetShareKey is the way
// to change it. An unknown id is ignored. Exactly one of the two database calls runs, and each
// gets the merged record.
void CFSShareCollection::UpdateShare(const ShareInfo& share, bool resetDatabaseVersion) {
    WriteHold hold(m_shareLock);
    const auto it = m_shares.find(share.ShareId);
    if (it == m_shares.end()) return;
    ShareInfo updated(share);
    CopyKey(it->second.EncCDK, updated);
    it->second = std::move(updated);
    if (resetDatabaseVersion) {
        m_database.resetMaxDBVersion(it->second);
    } else {
        m_database.updateShare(it->second);
    }
}

void CFSShareCollection::SetShareKey(uint64_t id, const TJUXByteBuffer& key) {
    WriteHold hold(m_shareLock);
    const auto it = m_shares.find(id);
    if (it == m_shares.end()) return;
    CopyKey(key, it->second);
    m_database.setEncCDK(id, key);
}

void CFSShareCollection::DeleteShareRecord(uint64_t id) {
    WriteHold hold(m_shareLock);
    // The database is called only when the map held the id, so deleting twice does no harm.
    if (m_shares.erase(id) == 0) return;
    m_database.deleteShare(id);
}

// ---- Share lifecycle ----

void CFSShareCollection::AddPending(uint64_t id) {
    std::lock_guard lock(m_pendingLock);
    m_pending.insert(id);
}

void CFSShareCollection::HandToChangeManager(const ShareInfo& share) {
    if (IFSJoinedShareSink* sink = m_sink.load(std::memory_order_acquire)) sink->addShare(share);
}

// All checks come before the first write, so a refusal leaves no record and fires no event. A
// share that is not joined needs neither a client id nor a folder and skips those checks.
ResultCode CFSShareCollection::CreateShare(const ShareInfo& share) {
    if (ShareExists(share.ShareId)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Trying to create a share with an ID that already exists:  [Id %I64u - %ls]", share.ShareId,
               share.Name.CStr());
        FSAddError(kErrorCreateShareExists);
        return ER_Algorithm;
    }
    if (share.IsJoinedLocally()) {
        if (share.LocalClientId == 0) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
                   u"The share is being created as a joined share but the local client ID is missing [Id %I64u - %ls]",
                   share.ShareId, share.Name.CStr());
            FSAddError(kErrorCreateShareNoClientId);
            return ER_Algorithm;
        }
        if (!EnsureFolder(share.FolderName)) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Can not create joined share: %ls (%I64u)",
                   share.FolderName.CStr(), share.ShareId);
            FSAddError(kErrorCreateShareFolder);
            return ER_Algorithm;
        }
    }
    // The share is its folder's real path, so a link put in its way later does not move it.
    ShareInfo recorded = share;
    // Resolved only after EnsureFolder, when the whole path exists.
    if (recorded.IsJoinedLocally()) recorded.FolderName = RealFolder(recorded.FolderName);
    // Marked pending before the record becomes visible. In the other order, a merge running in
    // between could find a share that its list does not know and remove it.
    AddPending(recorded.ShareId);
    InsertShare(recorded);
    NotifyShareListChanged();
    if (recorded.IsJoinedLocally()) {
        HandToChangeManager(recorded);
        NotifyJoinedChanged(recorded, true, true);
    }
    return ER_Success;
}

ResultCode CFSShareCollection::JoinShare(const ShareInfo& share) {
    // The client id is looked at first so that a refused join leaves no folder behind.
    if (share.LocalClientId == 0 || !EnsureFolder(share.FolderName)) return ER_Algorithm;
    ShareInfo stored;
    if (!GetShare(share.ShareId, stored)) return ER_No_such_share;
    // A second join of the same share is refused, so its folder and client id cannot be swapped
    // under a running share.
    if (stored.IsJoinedLocally()) return ER_Algorithm;
    // Works on the stored record and takes just the folder and the client id from the argument;
    // name, flags and database ids stay as the central list gave them.
    stored.State = kShareUpToDate;
    stored.FolderName = RealFolder(ToEnginePath(share.FolderName));
    stored.LocalClientId = share.LocalClientId;
    AddPending(share.ShareId);
    // The record is stored as joined before anyone hears of it, so whoever is told can look it up.
    UpdateShare(stored, false);
    HandToChangeManager(stored);
    NotifyJoinedChanged(stored, true, true);
    NotifyShareListChanged();
    return ER_Success;
}

ResultCode CFSShareCollection::LeaveShare(uint64_t id) {
    ShareInfo share;
    if (!GetShare(id, share)) return ER_No_such_share;
    if (!share.IsJoinedLocally()) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"LeaveShare failed because not joined");
        return ER_Algorithm;
    }
    share.State = kShareJoinable;
    // This write keeps the key, as UpdateShare does by design, so the key has to be cleared by the
    // separate call that follows. The local copy is cleared too, so the event does not carry the
    // key of a share that was left.
    UpdateShare(share, true);
    SetShareKey(id, TJUXByteBuffer());
    share.setEncCDK(nullptr, 0);
    NotifyJoinedChanged(share, false, false);
    m_database.clearShareFiles(id);
    NotifyShareListChanged();
    return ER_Success;
}

ResultCode CFSShareCollection::RemoveShare(uint64_t id) {
    ShareInfo share;
    if (!GetShare(id, share)) return ER_No_such_share;
    // The removal event is fired while the record is still stored, and only for a joined share,
    // since listeners were not told of any other.
    if (share.IsJoinedLocally()) NotifyJoinedChanged(share, false, false);
    DeleteShareRecord(id);
    NotifyShareListChanged();
    return ER_Success;
}

// Shared body of the field setters: copy the record, change the copy, write it back, notify. The
// new value is not compared with the old one, so setting the same value again still writes and
// still fires the list event. The storage event is limited to joined shares.
template <class Change>
ResultCode CFSShareCollection::ChangeField(uint64_t id, Change change, bool storageFlag) {
    ShareInfo share;
    if (!GetShare(id, share)) return ER_No_such_share;
    change(share);
    UpdateShare(share, false);
    if (storageFlag && share.IsJoinedLocally()) NotifyStorageFlagChanged(share);
    NotifyShareListChanged();
    return ER_Success;
}

ResultCode CFSShareCollection::SetShareName(uint64_t id, const TJUXStringW& name) {
    return ChangeField(
        id, [&](ShareInfo& share) { share.Name = name; }, false);
}

ResultCode CFSShareCollection::SetHasStorage(uint64_t id, bool hasStorage) {
    return ChangeField(
        id, [&](ShareInfo& share) { share.HasStorage = hasStorage; }, true);
}

ResultCode CFSShareCollection::SetHasInvitation(uint64_t id, bool hasInvitation) {
    return ChangeField(
        id, [&](ShareInfo& share) { share.HasInvitation = hasInvitation; }, false);
}

ResultCode CFSShareCollection::SetHasPublicLinks(uint64_t id, bool hasPublicLinks) {
    return ChangeField(
        id, [&](ShareInfo& share) { share.HasPublicLinks = hasPublicLinks; }, false);
}

// Refuses in a fixed order: links, folders unfit for sharing, then overlap with joined shares as
// same, inside or containing. `name` is filled only for an overlap, with the name of the share in
// the way, and on success neither output is set here.
ResultCode CFSShareCollection::CanFolderBeShared(const TJUXStringW& path, int32_t& reason, TJUXStringW& name) {
    // A link is never synced, so a link is no share either; said as such, not as "not a folder".
    const DWORD attributes = GetFileAttributesW(ToEnginePath(path).CStr());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a path that does not
    // exist would look like a link.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        reason = kFolderNotSyncable;
        return ER_ProblemWithFolderToShare;
    }
    if (!CheckShareableFolder(path, reason)) return ER_ProblemWithFolderToShare;
    // The overlap rules compare texts, so they see the folder in its one canonical spelling: "/a/./b"
    // and "/a/b/" are the share "/a/b".
    TJUXStringW folder;
    if (!CanonicalizePath(folder, ToEnginePath(path))) {
        reason = kFolderNotSyncable;
        return ER_ProblemWithFolderToShare;
    }
    // Texts alone miss a folder reached through a link: the overlap is also decided on where the
    // folders really are, so no two shares ever hold (and delete) the same files.
    const TJUXStringW real = RealFolder(folder);
    ShareInfo share;
    if (FindJoined(
            [&](const TJUXStringW& shareFolder) {
                // Equality needs its own pass because InsideFolder is false for the folder itself.
                return SameFolder(folder, shareFolder) || SameFolder(real, RealFolder(shareFolder));
            },
            share)) {
        reason = kFolderIsShare;
        name = share.Name;
        return ER_PathIsAlreadyShared;
    }
    if (FindJoined(
            [&](const TJUXStringW& shareFolder) {
                return InsideFolder(folder, shareFolder) || InsideFolder(real, RealFolder(shareFolder));
            },
            share)) {
        reason = kFolderInsideShare;
        name = share.Name;
        return ER_PathIsUnderAVesku;
    }
    if (FindJoined(
            [&](const TJUXStringW& shareFolder) {
                // The same test with the arguments exchanged: sharing "/data" is refused while
                // "/data/docs" is a share.
                return InsideFolder(shareFolder, folder) || InsideFolder(RealFolder(shareFolder), real);
            },
            share)) {
        reason = kFolderContainsShare;
        name = share.Name;
        return ER_PathHasAVesku;
    }
    return ER_Success;
}

// Announces the shares loaded from the database with isNew false, since they were joined in an
// earlier run. It works on a copy, so the sink and the listeners may call back into the collection
// without meeting a held lock.
void CFSShareCollection::StartShares() {
    ShareMap shares;
    CopyShareMap(shares);
    for (const auto& [id, share] : shares) {
        if (!share.IsJoinedLocally()) continue;
        HandToChangeManager(share);
        NotifyJoinedChanged(share, true, false);
    }
}

namespace {

// Whether a merge has anything to do for a stored record: a field the central list owns differs, or the
// membership does (which needs a look at the pending set).
bool RowDiffers(const NetworkNameRow& r, const ShareInfo& s) {
    return r.IsMember != s.IsJoinedLocally() || r.HasStorage != s.HasStorage || !SameText(s.Name, r.Name) ||
           !SameText(s.InviterEmail, r.InviterEmail) || !SameText(s.InviterFirstName, r.InviterFirstName) ||
           !SameText(s.InviterLastName, r.InviterLastName) || s.IsOwner != r.IsOwner ||
           s.CentralDBID != r.CentralDBID || s.HasInvitation != r.HasInvitation || s.ShardDBID != r.ShardDBId ||
           s.IsHS != r.IsHS;
}

ShareInfo RecordOfRow(uint64_t id, const NetworkNameRow& r) {
    // No folder and the joinable state: CreateShare then takes its path for shares that are not
    // joined, which makes no folder and needs no client id.
    ShareInfo created(id, r.Name, TJUXStringW(), kShareJoinable, r.HasStorage, r.IsHS);
    created.InviterEmail = r.InviterEmail;
    created.InviterFirstName = r.InviterFirstName;
    created.InviterLastName = r.InviterLastName;
    created.CentralDBID = r.CentralDBID;
    created.IsOwner = r.IsOwner;
    created.HasInvitation = r.HasInvitation;
    created.ShardDBID = r.ShardDBId;
    return created;
}

}  // namespace

// `leaveList` is only appended to and `pending` is only ever set to true, so the caller has to
// initialise both. With `announce`, every row is looked at, because joined shares must be
// announced even when nothing differs.
ResultCode CFSShareCollection::MergeShareList(const NetworkNameRows& rows, std::vector<uint64_t>& leaveList,
                                              bool& pending, bool announce) {
    // Most polls change nothing: one pass under one read hold finds the rows with something to do, so a
    // row that matches its record is neither copied nor looked up again.
    std::vector<bool> needed;
    needed.reserve(rows.size());
    {
        ReadHold hold(m_shareLock);
        for (const auto& [id, r] : rows) {
            const auto it = m_shares.find(id);
            needed.push_back(it == m_shares.end() || announce || RowDiffers(r, it->second));
        }
    }
    ResultCode result = ER_Success;
    size_t index = 0;
    // `index` advances in the loop header so that it stays in step with the row even after a
    // continue. A failed create stops the loop, but the pass for missing ids still runs.
    for (auto row = rows.begin(); row != rows.end() && result == ER_Success; ++row, ++index) {
        if (!needed[index]) continue;
        const uint64_t id = row->first;
        const NetworkNameRow& r = row->second;
        ShareInfo s;
        bool found = false;
        bool work = false;
        {
            // Looked up again because the lock was released after the first pass: the share may
            // have been removed, created or updated meanwhile.
            ReadHold hold(m_shareLock);
            const auto it = m_shares.find(id);
            found = it != m_shares.end();
            work = found && (announce || RowDiffers(r, it->second));
            if (work) s = it->second;
        }
        if (!found) {
            // The central list calls this computer a member of a share it has no record of. The id
            // is reported for leaving, and the record is created as joinable only.
            if (r.IsMember) leaveList.push_back(id);
            result = CreateShare(RecordOfRow(id, r));
            continue;
        }
        if (!work) continue;
        bool changed = false;
        bool storageChanged = false;
        if (r.IsMember != s.IsJoinedLocally()) {
            bool isPending;
            {
                std::lock_guard lock(m_pendingLock);
                // A membership that differs right after a local create or join means the list has
                // not caught up. The local state is then kept and the caller is told through
                // `pending`.
                isPending = m_pending.count(id) != 0;
            }
            if (isPending) {
                pending = true;
            } else {
                s.State = kShareJoinable;
                m_database.clearShareFiles(id);
                changed = true;
            }
        }
        if (r.HasStorage != s.HasStorage) {
            s.HasStorage = r.HasStorage;
            changed = storageChanged = true;
        }
        auto takeText = [&](TJUXStringW& field, const TJUXStringW& value) {
            if (!SameText(field, value)) {
                field = value;
                changed = true;
            }
        };
        takeText(s.Name, r.Name);
        takeText(s.InviterEmail, r.InviterEmail);
        takeText(s.InviterFirstName, r.InviterFirstName);
        takeText(s.InviterLastName, r.InviterLastName);
        auto take = [&](auto& field, auto value) {
            if (field != value) {
                field = value;
                changed = true;
            }
        };
        take(s.IsOwner, r.IsOwner);
        take(s.CentralDBID, r.CentralDBID);
        take(s.HasInvitation, r.HasInvitation);
        take(s.ShardDBID, r.ShardDBId);
        take(s.IsHS, r.IsHS);
        // Written before the announcements below, so whoever is told about the share finds the
        // merged record when looking it up. The stored key survives, as in any UpdateShare.
        if (changed) UpdateShare(s, false);
        if (announce && s.IsJoinedLocally()) {
            HandToChangeManager(s);
            NotifyJoinedChanged(s, true, false);
        }
        if (storageChanged) NotifyStorageFlagChanged(s);
    }

    // The ids without a row, in ascending order: both maps are sorted, so one walk finds them.
    std::vector<uint64_t> missing;
    {
        ReadHold hold(m_shareLock);
        auto row = rows.begin();
        // With rows 10 and 12 and shares 10, 11 and 12, the row stands at 12 when share 11 is
        // reached, so 11 is missing; share 12 then matches the same row. Records created in the
        // loop above have rows and cannot end up here.
        for (const auto& [id, share] : m_shares) {
            while (row != rows.end() && row->first < id) ++row;
            if (row == rows.end() || row->first != id) missing.push_back(id);
        }
    }
    std::set<uint64_t> taken;
    {
        std::lock_guard lock(m_pendingLock);
        // The set is emptied by the merge, so a pending mark protects a share for one merge only.
        // If share 11 was just created and the list lacks it, this merge keeps it and sets
        // `pending`; if the next list still lacks it, it is removed.
        taken.swap(m_pending);
    }
    for (uint64_t id : missing) {
        if (taken.count(id) == 0) {
            RemoveShare(id);
        } else {
            pending = true;
        }
    }
    // Fired at the end of every merge, including one that changed nothing or stopped at a failed
    // create.
    NotifyShareListChanged();
    return result;
}

// ---- Notifications ----

void CFSShareCollection::NotifyJoinedChanged(const ShareInfo& share, bool joined, bool isNew) {
    if (joined) {
        ShareAddedEvent event;
        event.share = share;
        event.isNew = isNew;
        m_events.fire(event);
    } else {
        ShareRemovedEvent event;
        event.share = share;
        m_events.fire(event);
    }
}

void CFSShareCollection::NotifyStorageFlagChanged(const ShareInfo& share) {
    StorageFlagChangedForShareEvent event;
    event.share = share;
    m_events.fire(event);
}

void CFSShareCollection::NotifyShareListChanged() { m_events.fire(ShareListChangedEvent{}); }
