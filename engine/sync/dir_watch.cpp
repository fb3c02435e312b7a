/*
 * Turns change notifications of share folders into check tasks. A detector thread waits on one
 * event per watched folder, copies each result into the processor's queue and starts the next
 * read; the processor thread works out which folder each record concerns and queues a check of it.
 * Callers add and remove shares by editing pending sets under the detector's lock, and the
 * detector thread alone opens and closes the folders. What it has to tell the leaver and the check
 * sink is gathered in Outcalls and delivered once the lock is released.
 */
#include "engine/sync/dir_watch.h"

#include <algorithm>
#include <cstring>

#include "engine/core/share_collection.h"
#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "platform/base/event.h"
#include "platform/base/last_error.h"
#include "platform/base/multi_wait.h"
#include "platform/files/dir_changes.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr uint32_t kLongPathChars = 32767;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

std::u16string Text(const TJUXStringW& text) { return std::u16string(text.CStr(), size_t(text.GetLength())); }
TJUXStringW Str(const std::u16string& text) {
    return text.empty() ? TJUXStringW() : TJUXStringW(text.data(), int64_t(text.size()));
}

// The root as the processor joins names to it: without a trailing '/' ("/" stays).
std::u16string RootForm(const TJUXStringW& folder) {
    std::u16string root = Text(ToWindowsPath(folder, true));
    while (root.size() > 1 && root.back() == u'/') root.pop_back();
    return root;
}

// The long form of path, or false when nothing exists there.
bool LongPath(const std::u16string& path, std::u16string& out) {
    // Only the processor thread expands paths, and one at a time.
    static thread_local std::u16string buffer(kLongPathChars, u'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), buffer.data(), kLongPathChars);
    // Zero means failure. A value of the buffer's size or more is the size needed and not a length
    // written, so the buffer holds no usable text then.
    if (length == 0 || length >= kLongPathChars) return false;
    out.assign(buffer.data(), length);
    return true;
}

}  // namespace

// ---- DirWatchHandleImpl ----

DirWatchHandleImpl::DirWatchHandleImpl(uint64_t id)
    : shareId(id), buffer(new uint8_t[kBufferSize]), handle(INVALID_HANDLE_VALUE) {}

DirWatchHandleImpl::~DirWatchHandleImpl() { close(); }

// Opens the share's folder for change reports but starts no read; read() has to follow. The record
// must be closed beforehand, because handle and event are overwritten. A failed open leaves the
// identity of an earlier one in place, and openRecord needs it to tell a folder that is gone from
// one out of reach.
DirWatchHandleImpl::OpenResult DirWatchHandleImpl::open(CFSShareCollection& shares) {
    TJUXStringW folder;
    if (!shares.GetShareFolder(shareId, folder)) {
        JUXLog(Logger(), JUX_LOG_WARNING, u"DirWatchHandleImpl", u"", u"Can not get share path for share id: %I64u",
               shareId);
        return OpenResult::kNoFolder;
    }
    root = Str(RootForm(folder));
    handle = CreateDirectoryChangeHandle(root.CStr());
    if (handle == INVALID_HANDLE_VALUE) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"DirWatchHandleImpl", u"", u"createDirHandle failed");
        return OpenResult::kFailed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info)) {
        identity.device = info.dwVolumeSerialNumber;
        // The two 32-bit halves form one index: high 1 and low 2 give 0x100000002. Together with
        // the device it tells this folder from another one that later stands at the same path.
        identity.index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
        identityKnown = true;
    }
    // Auto-reset: the wait that returns for this event also clears it, so each completed read
    // wakes the detector once.
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    length = kBufferSize;
    unwatched = vesku::platform::GetDirectoryChangesUnwatched(handle);
    return OpenResult::kOpened;
}

// Starts one asynchronous read over the whole tree, with completion shown by the event. It yields
// a single result, so handleSignal calls it again after taking each one; without that the share
// would fall silent.
bool DirWatchHandleImpl::read() {
    length = kBufferSize;
    return ReadDirectoryChanges(handle, kBufferSize, TRUE, kFilter, event);
}

// Can be called repeatedly, since handle and event are reset once closed; the destructor relies on
// this after closeRecord. A record that is in the detector's tables must go through closeRecord
// instead, because the event needed to find its entries is lost here.
void DirWatchHandleImpl::close() {
    if (handle != INVALID_HANDLE_VALUE) {
        // The cancel completes at once: nothing is left pending on the buffer.
        CancelDirectoryChanges(handle);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    if (event != nullptr) {
        CloseHandle(event);
        event = nullptr;
    }
}

// ---- DirWatchProcessorImpl ----

DirWatchProcessorImpl::DirWatchProcessorImpl(CFSShareCollection& shares, IFSCheckTaskSink& checks)
    : CJUXThread("DirWatchProcessor"),
      m_shares(shares),
      m_checks(checks),
      m_stopEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_workEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// The thread must have ended by now, as Run waits on both events. DirWatchManager sees to that by
// joining in its destructor before its members go.
DirWatchProcessorImpl::~DirWatchProcessorImpl() {
    CloseHandle(m_stopEvent);
    CloseHandle(m_workEvent);
}

void DirWatchProcessorImpl::signalStop() { SetEvent(m_stopEvent); }

// Takes over the buffer's bytes. Several detector threads may call this at the same time, each
// while holding its own lock.
void DirWatchProcessorImpl::queueBuffer(NotificationBuffer buffer) {
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back(std::move(buffer));
    }
    SetEvent(m_workEvent);
}

void DirWatchProcessorImpl::Run() {
    const HANDLE events[2] = {m_stopEvent, m_workEvent};
    for (;;) {
        const DWORD signalled = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        // When both events are signalled the lower index is returned, so a stop takes effect
        // before the next buffer and whatever is still queued is dropped.
        if (signalled == WAIT_OBJECT_0) return;
        if (signalled != WAIT_OBJECT_0 + 1) continue;
        NotificationBuffer buffer;
        bool have = false;
        {
            std::lock_guard lock(m_lock);
            if (!m_queue.empty()) {
                buffer = std::move(m_queue.front());
                m_queue.pop_front();
                have = true;
            }
        }
        // Runs without the lock, so detectors can go on queueing meanwhile. They take this lock
        // while holding their own, so nothing that needs a detector's lock may be called under it.
        if (have) processBuffer(buffer);
        std::lock_guard lock(m_lock);
        // The event remembers one signal however many buffers arrived: three queued during a long
        // processBuffer leave it set just once. Setting it again brings the loop back for the
        // rest, with a chance to notice a stop between buffers.
        if (!m_queue.empty()) SetEvent(m_workEvent);
    }
}

// Walks the chained records of one result and hands each name to resolveLongPath. A buffer whose
// share has no folder any more is ignored, since it may have waited in the queue while the share
// was removed.
void DirWatchProcessorImpl::processBuffer(const NotificationBuffer& buffer) {
    TJUXStringW folder;
    if (!m_shares.GetShareFolder(buffer.shareId, folder)) return;
    const std::u16string root = RootForm(folder);
    // An empty result means the changes did not fit the buffer, so nobody knows which folders they
    // touched and only a recursive check from the root can find them.
    if (buffer.length == 0) {
        JUXLog(Logger(), JUX_LOG_INFO, u"DirWatchProcessor", u"",
               u"FILE_NOTIFY_INFORMATION buffer overflow, processing full test");
        m_checks.addCheckTask(CheckTask(buffer.shareId, TJUXStringW(), CheckTask::kRecursive));
        return;
    }
    const uint32_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (uint32_t offset = 0; offset + header <= buffer.length;) {
        // The three fields are the distance to the next record, the action and the name's length
        // in bytes. The action is not used: the check compares the folder with the database
        // whatever happened.
        DWORD fields[3];
        std::memcpy(fields, buffer.bytes.get() + offset, sizeof fields);
        const uint32_t nameBytes = fields[2];
        // The name has no terminator and must lie within the result. A record at offset 0 naming
        // "a.txt" needs 12 + 10 = 22 bytes; with fewer the walk ends.
        if (offset + header + nameBytes > buffer.length) break;
        std::u16string name(nameBytes / sizeof(WCHAR), u'\0');
        std::memcpy(name.data(), buffer.bytes.get() + offset + header, name.size() * sizeof(WCHAR));
        resolveLongPath(buffer.shareId, root, name);
        // A distance of zero marks the last record. It is tested after the name was resolved, so
        // that the last record counts too, and before the addition, which would otherwise repeat
        // the same record for ever.
        if (fields[0] == 0) break;
        offset += fields[0];
    }
}

// Queues a plain check of the folder holding the named item, not of the item itself. With root
// "/r" and name "d/b.txt" the task's path is "d". If "/r/d" is gone as well, the climb ends at
// "/r" and the root is checked, where the missing folder shows up.
void DirWatchProcessorImpl::resolveLongPath(uint64_t shareId, const std::u16string& root, const std::u16string& name) {
    // Every part of the name must be one that is synchronised: a record inside a hidden folder (a
    // transfer's temporary area, a dot-folder) names nothing to check.
    if (!IsConfinedRelativePath(Str(name))) return;
    std::u16string full = root == u"/" ? root + name : root + u"/" + name;
    std::u16string expanded;
    const bool exists = LongPath(full, expanded);
    if (exists) full = expanded;
    const size_t separator = full.rfind(u'/');
    if (separator == std::u16string::npos) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"DirWatchProcessor", u"", u"No separator found for filename");
        return;
    }
    // Tests the last part as it is spelled after expansion, which can differ from the reported
    // name that was tested above.
    if (!IsValidFileName(Str(full.substr(separator + 1)))) return;
    std::u16string folder = full.substr(0, separator);
    if (!exists) {
        // The item is gone: check its nearest existing ancestor, never above the share root.
        while (folder.size() > root.size()) {
            if (LongPath(folder, expanded)) {
                folder = expanded;
                break;
            }
            const size_t up = folder.rfind(u'/');
            if (up == std::u16string::npos) {
                JUXLog(Logger(), JUX_LOG_DEBUG, u"DirWatchProcessor", u"", u"No parent found with long path");
                return;
            }
            // Drops the last part and tries again: from "/r/a/b" with only "/r/a" left, the second
            // round finds "/r/a" and the check is for "a".
            folder.resize(up);
        }
    }
    // Equal length is the root itself. Shorter happens for root "/": the item "/x" has its
    // separator at 0, which leaves an empty folder text.
    if (folder.size() <= root.size()) {
        m_checks.addCheckTask(CheckTask(shareId, TJUXStringW(), CheckTask::kNormal));
        return;
    }
    // Skips the root and the separator after it: for "/r" the relative part of "/r/d" starts at
    // index 3, while "/" is its own separator and only 1 is skipped.
    const std::u16string relative = folder.substr(root == u"/" ? 1 : root.size() + 1);
    m_checks.addCheckTask(CheckTask(shareId, ToEnginePath(Str(relative)), CheckTask::kNormal));
}

// ---- DirWatchDetectorImpl ----

DirWatchDetectorImpl::DirWatchDetectorImpl(CFSShareCollection& shares, DirWatchProcessorImpl& processor,
                                           IFSCheckTaskSink& checks, IFSShareLeaver& leaver)
    : CJUXThread("DirWatchDetector"), m_shares(shares), m_processor(processor), m_checks(checks), m_leaver(leaver) {
    m_handles.reserve(kMaxShares + 1);
    // The wake event stays at index 0 for the detector's whole life; Run takes that index to mean
    // a stop or a changed request. The events of watched folders follow it.
    m_handles.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

DirWatchDetectorImpl::~DirWatchDetectorImpl() {
    m_watched.clear();
    // The other handles in the array belong to the records, which close them themselves, so only
    // the wake event is left to close here.
    CloseHandle(m_handles[0]);
}

// Answers as if the pending requests were already carried out: a share waiting to be opened
// counts, one waiting to be closed does not.
bool DirWatchDetectorImpl::hasShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    return m_toAdd.count(shareId) != 0 || (m_watched.count(shareId) != 0 && m_toRemove.count(shareId) == 0);
}

// Uses the same view as hasShare, so the manager can tell right after removeShare that the last
// share is going, before the thread has closed it.
bool DirWatchDetectorImpl::isEmpty() {
    std::lock_guard lock(m_lock);
    if (!m_toAdd.empty()) return false;
    for (const auto& [id, record] : m_watched) {
        if (m_toRemove.count(id) == 0) return false;
    }
    return true;
}

// Returns false only when there is no free place, which sends the manager to another detector.
// Places are counted with pending removals done: 3 watched, 1 to add and 1 to remove take up 3.
bool DirWatchDetectorImpl::addShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    // The share is still watched and its removal has not been carried out, so cancelling that
    // request is enough and nothing needs to be reopened.
    if (m_toRemove.erase(shareId) != 0) return true;
    // Parked shares hold their place as watched ones do.
    if (m_watched.size() + m_toAdd.size() >= m_toRemove.size() + kMaxShares) return false;
    if (m_toAdd.insert(shareId).second) SetEvent(m_handles[0]);
    return true;
}

// False means the share is not held here. True means only that the removal is accepted: the folder
// is closed later, by the detector thread, because that thread may be waiting on its event right
// now.
bool DirWatchDetectorImpl::removeShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    // The folder was never opened, so withdrawing the request completes the removal.
    if (m_toAdd.erase(shareId) != 0) return true;
    if (m_watched.count(shareId) == 0) return false;
    if (m_toRemove.insert(shareId).second) SetEvent(m_handles[0]);
    return true;
}

void DirWatchDetectorImpl::signalStop() {
    std::lock_guard lock(m_lock);
    // The wake event also announces additions and removals, and several signals can merge into
    // one. The flag, set under the lock, is what tells Run that a stop is among them.
    m_stop = true;
    SetEvent(m_handles[0]);
}

size_t DirWatchDetectorImpl::watchedCountForTesting() {
    std::lock_guard lock(m_lock);
    size_t count = 0;
    for (const auto& [id, record] : m_watched) count += record->handle != INVALID_HANDLE_VALUE ? 1 : 0;
    return count;
}

// Takes the event out of the wait array and the lookup before closing it; otherwise the thread
// would wait on a closed handle. The record itself stays in m_watched, and callers that drop it
// erase it themselves. Like the other helpers below, it expects m_lock to be held.
void DirWatchDetectorImpl::closeRecord(DirWatchHandleImpl& record) {
    if (record.event != nullptr) {
        std::erase(m_handles, record.event);
        m_byEvent.erase(record.event);
    }
    record.close();
}

void DirWatchDetectorImpl::processRemovals() {
    for (uint64_t id : m_toRemove) {
        const auto it = m_watched.find(id);
        if (it == m_watched.end()) {
            JUXLog(Logger(), JUX_LOG_ERROR, u"DirWatchDetector", u"", u"Share not found to remove: %I64u", id);
            FSAddError(kDirWatchShareNotFound);
            continue;
        }
        closeRecord(*it->second);
        m_watched.erase(it);
    }
    m_toRemove.clear();
}

// Keeps the share in m_watched with nothing open, so it holds its place but sends no events; only
// lookAgain, once the time set here has come, can bring it back. The warning is given on entering
// this state and not at each failed retry.
void DirWatchDetectorImpl::park(DirWatchHandleImpl& record, const char16_t* why) {
    closeRecord(record);
    if (!record.parked) {
        JUXLog(Logger(), JUX_LOG_WARNING, u"DirWatchDetector", u"",
               u"Share %I64u not watched: %ls; looking again every 5 minutes", record.shareId, why);
    }
    record.parked = true;
    record.nextLookMs = GetTickCount64() + kDirWatchRetryMs;
}

// Plans a retry for a share that is open but lacks watches on some of its folders. It is not
// parked: changes in the folders that do have a watch keep coming in.
void DirWatchDetectorImpl::noteUnwatched(DirWatchHandleImpl& record, Outcalls&) {
    if (record.unwatched <= 0) return;
    JUXLog(Logger(), JUX_LOG_WARNING, u"DirWatchDetector", u"",
           u"Share %I64u: %I64d folders not watched, the system's limit of watches is reached; raise "
           u"fs.inotify.max_user_watches (or fs.inotify.max_user_instances)",
           record.shareId, static_cast<int64_t>(record.unwatched));
    record.nextLookMs = GetTickCount64() + kDirWatchRetryMs;
}

// True means the caller keeps the record, watched or parked; false means it must drop it. A folder
// that cannot be opened counts as gone only if an earlier open recorded its identity, so a share
// that fails at its first open is parked and not left.
bool DirWatchDetectorImpl::openRecord(DirWatchHandleImpl& record, Outcalls& out) {
    switch (record.open(m_shares)) {
        case DirWatchHandleImpl::OpenResult::kNoFolder:
            // Not joined here (any more): nothing to watch, nothing to leave.
            return false;
        case DirWatchHandleImpl::OpenResult::kFailed: {
            // Taken before the presence check, whose own calls may replace the error.
            const DWORD error = GetLastError();
            if (record.identityKnown &&
                FSCheckFolderPresence(record.root, record.identity) == FSFolderPresence::kGone) {
                out.leave.push_back(record.shareId);
                return false;
            }
            park(record,
                 error == ERROR_ACCESS_DENIED ? u"its folder can not be read" : u"its folder can not be reached");
            return true;
        }
        case DirWatchHandleImpl::OpenResult::kOpened:
            break;
    }
    if (!record.read()) {
        park(record, u"its folder can not be read");
        return true;
    }
    m_handles.push_back(record.event);
    // A plain pointer is enough, since the record lives behind a unique_ptr and keeps its address
    // when processAdditions moves that into m_watched.
    m_byEvent[record.event] = &record;
    record.parked = false;
    // Must come before noteUnwatched, which sets the time again when some folders are without a
    // watch.
    record.nextLookMs = 0;
    noteUnwatched(record, out);
    return true;
}

// Opens what addShare accepted. A share whose record is refused by openRecord is simply not kept,
// although addShare has already returned true for it.
void DirWatchDetectorImpl::processAdditions(Outcalls& out) {
    for (uint64_t id : m_toAdd) {
        if (m_watched.count(id) != 0) continue;
        auto record = std::make_unique<DirWatchHandleImpl>(id);
        if (openRecord(*record, out)) m_watched.emplace(id, std::move(record));
    }
    m_toAdd.clear();
}

// Serves the records whose retry time has come; a time of 0 means none is planned. Parked records
// are opened again if their folder is back, while open ones with unwatched folders get another try
// at the missing watches.
void DirWatchDetectorImpl::lookAgain(uint64_t now, Outcalls& out) {
    // Collected first and erased after the loop, because erasing from m_watched inside it would
    // break the iteration.
    std::vector<uint64_t> dropped;
    for (auto& [id, record] : m_watched) {
        if (record->nextLookMs == 0 || now < record->nextLookMs || m_toRemove.count(id) != 0) continue;
        ++m_looks;
        if (record->parked) {
            if (record->identityKnown) {
                // Looked at before opening, since some other folder at the same path, such as a
                // bare mount point, could be opened just as well.
                const FSFolderPresence presence = FSCheckFolderPresence(record->root, record->identity);
                if (presence == FSFolderPresence::kGone) {
                    out.leave.push_back(id);
                    dropped.push_back(id);
                    continue;
                }
                if (presence == FSFolderPresence::kUnreachable) {
                    // Still out of reach (an empty mount point among others): look again later.
                    record->nextLookMs = now + kDirWatchRetryMs;
                    continue;
                }
            }
            if (!openRecord(*record, out)) {
                dropped.push_back(id);
            } else if (!record->parked) {
                // Only a folder that is back is checked: listing an empty mount point would find the
                // whole share deleted.
                JUXLog(Logger(), JUX_LOG_INFO, u"DirWatchDetector", u"", u"Share %I64u watched again", id);
                out.checks.push_back(CheckTask(id, TJUXStringW(), CheckTask::kRecursive));
            }
            continue;
        }
        // Changes in the unwatched folders were not seen: the whole share is checked.
        out.checks.push_back(CheckTask(id, TJUXStringW(), CheckTask::kRecursive));
        // The result is the number of folders still without a watch. Until it reaches 0 the share
        // gets a full check at each look.
        record->unwatched = vesku::platform::RetryDirectoryChangeWatches(record->handle);
        if (record->unwatched == 0) {
            record->nextLookMs = 0;
            JUXLog(Logger(), JUX_LOG_INFO, u"DirWatchDetector", u"", u"Share %I64u: all folders are watched now", id);
        } else {
            record->nextLookMs = now + kDirWatchRetryMs;
        }
    }
    for (uint64_t id : dropped) {
        closeRecord(*m_watched[id]);
        m_watched.erase(id);
    }
}

// Reopens the watched shares after a failure and queues a full check of each, since changes may
// have been missed while no read was running. A failing share of 0 blames none. Shares about to be
// removed are passed over.
void DirWatchDetectorImpl::rebuild(uint64_t failingShare, Outcalls& out) {
    const uint64_t now = GetTickCount64();
    std::vector<uint64_t> dropped;
    for (auto& [id, record] : m_watched) {
        if (m_toRemove.count(id) != 0) continue;
        out.checks.push_back(CheckTask(id, TJUXStringW(), CheckTask::kRecursive));
        if (id == failingShare) {
            // Zero stands for no failure so far. Without that test, a first failure soon after the
            // system started would look like a repeated one, because the tick count itself would
            // still be below the limit.
            if (record->lastFailureMs != 0 && now - record->lastFailureMs < kDirWatchRefailMs) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"DirWatchDetector", u"",
                       u"Watching share %I64u failed again within a minute, checking it fully every 5 minutes", id);
                record->lastFailureMs = now;
                // Parking breaks the circle of failing, reopening and failing again at once; the
                // next attempt waits for lookAgain.
                park(*record, u"its watches failed again");
                continue;
            }
            record->lastFailureMs = now;
        }
        if (record->parked) continue;
        // Has to come first: opening overwrites the handle and event, and the old event would stay
        // in the wait array.
        closeRecord(*record);
        if (!openRecord(*record, out)) dropped.push_back(id);
    }
    for (uint64_t id : dropped) m_watched.erase(id);
}

// The earliest planned look, which bounds the wait in Run. With none planned, the wait ends only
// on an event.
uint64_t DirWatchDetectorImpl::nextLook() const {
    uint64_t next = vesku::platform::kNoDeadline;
    for (const auto& [id, record] : m_watched) {
        if (record->nextLookMs != 0 && record->nextLookMs < next) next = record->nextLookMs;
    }
    return next;
}

// Takes one finished read: confirms the folder, passes a copy of the result on and starts the next
// read. A failure of either read step ends in rebuild.
void DirWatchDetectorImpl::handleSignal(DirWatchHandleImpl& record, Outcalls& out) {
    // The folder at the root path must still be the one opened; otherwise decide whether it is really
    // gone (leave) or only out of reach (park).
    FSFolderIdentity now;
    if (!FSReadFolderIdentity(record.root, now) || now.device != record.identity.device ||
        now.index != record.identity.index) {
        if (FSCheckFolderPresence(record.root, record.identity) == FSFolderPresence::kGone) {
            out.leave.push_back(record.shareId);
            // The record is closed by processRemovals in the next pass of Run; until then hasShare
            // already answers that the share is not here.
            m_toRemove.insert(record.shareId);
        } else {
            park(record, u"its folder is not the one watched any more");
        }
        return;
    }
    DWORD transferred = 0;
    if (!GetDirectoryChangesResult(record.handle, record.buffer.get(), DirWatchHandleImpl::kBufferSize, &transferred)) {
        const DWORD error = GetLastError();
        JUXLog(Logger(), JUX_LOG_ERROR, u"DirWatchDetector", u"", u"getOverlappedResult failed with error code: %u",
               error);
        FSAddError(kDirWatchResultFailed);
        // This can erase the very record referred to here, so nothing may touch it afterwards.
        rebuild(record.shareId, out);
        return;
    }
    record.length = transferred;
    NotificationBuffer buffer;
    buffer.shareId = record.shareId;
    buffer.length = transferred;
    // An overflowed result has length 0 and is still passed on, for processBuffer to turn into a
    // full check; one byte is allocated so that the pointer is valid.
    buffer.bytes.reset(new uint8_t[transferred == 0 ? 1 : transferred]);
    // Copied because the read started below fills the same buffer again, perhaps before the
    // processor gets to this result.
    std::memcpy(buffer.bytes.get(), record.buffer.get(), transferred);
    m_processor.queueBuffer(std::move(buffer));
    if (!record.read()) {
        const DWORD error = GetLastError();
        JUXLog(Logger(), JUX_LOG_ERROR, u"DirWatchDetector", u"", u"readDirectoryChanges failed with error code: %u",
               error);
        FSAddError(kDirWatchReadFailed);
        rebuild(record.shareId, out);
    }
}

// Each pass applies the pending requests and due looks under the lock, makes the collected calls
// without it, then waits for an event or the next look. The loop ends only on a stop.
void DirWatchDetectorImpl::Run() {
    for (;;) {
        Outcalls out;
        std::vector<HANDLE> handles;
        uint64_t next;
        {
            std::lock_guard lock(m_lock);
            // Removals go first because addShare has already counted their places as free for the
            // additions.
            processRemovals();
            processAdditions(out);
            lookAgain(GetTickCount64(), out);
            // A copy lets the wait run without the lock, so callers can add and remove shares
            // meanwhile.
            handles = m_handles;
            next = nextLook();
        }
        // Called with the lock released, so that a callee that turns back to this detector does
        // not block on it.
        for (uint64_t id : out.leave) m_leaver.LeaveShare(id);
        for (const CheckTask& task : out.checks) m_checks.addCheckTask(task);
        // Emptied so that the calls after the wait do not repeat those just made.
        out = Outcalls();

        m_waitingUntil = next;
        const DWORD signalled =
            vesku::platform::WaitForMultipleUntil(static_cast<DWORD>(handles.size()), handles.data(), next);
        m_waitingUntil = 0;
        // A look is due; the next pass carries it out in lookAgain.
        if (signalled == WAIT_TIMEOUT) continue;
        if (signalled == WAIT_OBJECT_0) {
            std::lock_guard lock(m_lock);
            if (!m_stop) continue;
            // Additions not yet opened are dropped and the remaining records are marked for
            // removal, so that the thread closes its own folders before it ends.
            m_toAdd.clear();
            for (const auto& [id, record] : m_watched) m_toRemove.insert(id);
            processRemovals();
            return;
        }
        {
            std::lock_guard lock(m_lock);
            const DWORD index = signalled - WAIT_OBJECT_0;
            if (signalled == WAIT_FAILED || index >= handles.size()) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"DirWatchDetector", u"", u"Invalid event received: %d",
                       static_cast<int>(signalled));
                FSAddError(kDirWatchInvalidEvent);
                rebuild(0, out);
            } else if (const auto it = m_byEvent.find(handles[index]); it == m_byEvent.end()) {
                // The record may have been parked or rebuilt since the copy of the array was taken.
                if (std::find(m_handles.begin(), m_handles.end(), handles[index]) != m_handles.end()) {
                    JUXLog(Logger(), JUX_LOG_ERROR, u"DirWatchDetector", u"",
                           u"Event received handle has no dir watch handle");
                    FSAddError(kDirWatchEventWithoutRecord);
                    rebuild(0, out);
                }
            } else {
                handleSignal(*it->second, out);
            }
        }
        for (uint64_t id : out.leave) m_leaver.LeaveShare(id);
        for (const CheckTask& task : out.checks) m_checks.addCheckTask(task);
    }
}

// ---- DirWatchManager ----

DirWatchManager::DirWatchManager(CFSShareCollection& shares, IFSCheckTaskSink& checks, IFSShareLeaver& leaver)
    : m_shares(shares),
      m_checks(checks),
      m_leaver(leaver),
      m_processor(std::make_unique<DirWatchProcessorImpl>(shares, checks)) {}

// The threads use the processor, the detectors and the references held here, so both kinds must
// have ended before the members are destroyed.
DirWatchManager::~DirWatchManager() {
    signalStop();
    join();
}

// Starts the processor only; addShare creates and starts detectors when they are needed.
void DirWatchManager::start() { m_processor->Start(); }

// False means the share is already held, true that it is new here. All detectors are asked before
// one is chosen, as an earlier one may have room while a later one holds the share.
bool DirWatchManager::addShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    for (const auto& detector : m_detectors) {
        if (detector->hasShare(shareId)) {
            JUXLog(Logger(), JUX_LOG_DEBUG, u"DirWatchManager", u"", u"Share already added: %I64u", shareId);
            return false;
        }
    }
    for (const auto& detector : m_detectors) {
        if (detector->addShare(shareId)) return true;
    }
    auto detector = std::make_unique<DirWatchDetectorImpl>(m_shares, *m_processor, m_checks, m_leaver);
    detector->Start();
    // The detector is new and empty, so it has a place and the result is not looked at.
    detector->addShare(shareId);
    m_detectors.push_back(std::move(detector));
    return true;
}

void DirWatchManager::removeShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    for (auto it = m_detectors.begin(); it != m_detectors.end(); ++it) {
        if (!(*it)->removeShare(shareId)) continue;
        // With its last share gone the detector is stopped, waited for and destroyed, so no idle
        // thread remains. Erasing invalidates the iterator, which is why the return has to follow.
        if ((*it)->isEmpty()) {
            (*it)->signalStop();
            if ((*it)->Handle() != nullptr) WaitForSingleObject((*it)->Handle(), INFINITE);
            m_detectors.erase(it);
        }
        return;
    }
}

void DirWatchManager::signalStop() {
    m_processor->signalStop();
    std::lock_guard lock(m_lock);
    for (const auto& detector : m_detectors) detector->signalStop();
}

// signalStop must come first, as neither thread loop ends by itself and the waits have no time
// limit. A null handle belongs to a thread that was not started, which leaves nothing to wait for.
void DirWatchManager::join() {
    if (m_processor->Handle() != nullptr) WaitForSingleObject(m_processor->Handle(), INFINITE);
    std::lock_guard lock(m_lock);
    for (const auto& detector : m_detectors) {
        if (detector->Handle() != nullptr) WaitForSingleObject(detector->Handle(), INFINITE);
    }
    m_detectors.clear();
}

// Sums the detectors that exist now; the looks of one that was dropped go with it.
uint64_t DirWatchManager::looksForTesting() {
    std::lock_guard lock(m_lock);
    uint64_t looks = 0;
    for (const auto& detector : m_detectors) looks += detector->looksForTesting();
    return looks;
}

uint64_t DirWatchManager::waitingUntilForTesting() {
    std::lock_guard lock(m_lock);
    return m_detectors.empty() ? 0 : m_detectors.front()->waitingUntilForTesting();
}

size_t DirWatchManager::detectorCountForTesting() {
    std::lock_guard lock(m_lock);
    return m_detectors.size();
}
