#include "engine/transfer/executor_job.h"

#include <mutex>
#include <string_view>

#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "engine/state/fs_file.h"
#include "engine/state/share_item.h"
#include "engine/sync/dir_checker.h"
#include "engine/transfer/download_job.h"
#include "platform/base/last_error.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace {

constexpr const WCHAR* kTag = u"ExecutorJob";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Serialises the preparation of parent folders across every job of the process.
std::mutex& ParentDirectoryLock() {
    static std::mutex lock;
    return lock;
}

bool LastName(const TJUXStringW& relative, TJUXStringW& name) { return GetFileName(relative, name); }

}  // namespace

ExcludedPath::ExcludedPath(IFSExcludedPathSink* sink, uint64_t shareId, const TJUXStringW& lowCasePath)
    : m_sink(sink), m_shareId(shareId), m_path(lowCasePath) {
    if (m_sink != nullptr) m_sink->addExcludedFile(m_shareId, m_path);
}

ExcludedPath::~ExcludedPath() {
    if (m_sink != nullptr) m_sink->removeExcludedFile(m_shareId, m_path);
}

TJUXStringW ExecutorJobBase::fullPath() const {
    const FileState& state = local.path.IsEmpty() ? remote : local;
    return state.getFullPath();
}

bool ExecutorJobBase::setFailure(int32_t code) { return setFailureNamed(code, fullPath()); }

void ExecutorJobBase::abort(bool obsolete) {
    setFailureNamed(obsolete ? kJobObsolete : kJobAborted, remote.getFullPath());
}

bool ExecutorJobBase::setFailureNamed(int32_t code, TJUXStringW path) {
    size_t count = 0;
    const JobFailureText* table = failureTable(count);
    const JobFailureText* row = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (table[i].code == code) row = &table[i];
    }
    if (row != nullptr && row->text != nullptr) {
        int level = JUX_LOG_ERROR;
        if (code == stateCode()) {
            level = JUX_LOG_DEBUG;
        } else if (code == 1 || code == kJobObsolete || code == kJobAborted) {
            level = JUX_LOG_INFO;
        }
        if (path.IsEmpty()) path = remote.path;
        // Each text names the path once, where its "%ls" stands.
        const std::u16string_view text(row->text);
        const size_t at = text.find(u"%ls");
        TJUXStringW line(text.substr(0, at).data(), static_cast<int32_t>(text.substr(0, at).size()));
        line.Append(path);
        if (at != std::u16string_view::npos) {
            const std::u16string_view rest = text.substr(at + 3);
            line.Append(TJUXStringW(rest.data(), static_cast<int32_t>(rest.size())));
        }
        JUXLog(Logger(), level, kTag, u"", u"%ls", line.CStr());
    }
    if (row != nullptr && row->counter != 0) FSAddError(row->counter);
    recordState(code);
    return false;
}

void ExecutorJobBase::queueCheck(const TJUXStringW& relative, int32_t type) {
    if (m_services.checks != nullptr) m_services.checks->addCheckTask(CheckTask(remote.shareId, relative, type));
}

ShareItemLook LookAtShareItem(const FSSharePath& path) {
    // A missing item, or one the walk refuses, reads as all bits but FILE_ATTRIBUTE_NORMAL.
    constexpr DWORD kMissing = ~DWORD{FILE_ATTRIBUTE_NORMAL};
    const DWORD attributes = GetFileAttributesLong(path);
    ShareItemLook look;
    if (attributes == kMissing) return look;
    look.exists = true;
    look.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    look.hiddenOrSystem = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    look.reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return look;
}

bool ExecutorJobBase::prepareParentDirectory() {
    FSSharePath item;
    if (!local.getSharePath(item)) return false;
    TJUXStringW parent;
    if (!GetParentPath(item.relative, parent)) parent = TJUXStringW();
    std::lock_guard lock(ParentDirectoryLock());
    return prepareDirectory(item.root, parent);
}

bool ExecutorJobBase::prepareDirectory(const TJUXStringW& root, const TJUXStringW& relative) {
    const FSSharePath item{root, relative};
    const TJUXStringW full = item.full();
    const ShareItemLook look = LookAtShareItem(item);
    if (look.exists) {
        // A link in the folder's place is no folder: nothing is ever written through it.
        if (!look.directory) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"prepareDirectory failed, path is not a directory: %ls",
                   full.CStr());
            return false;
        }
        if (relative.IsEmpty()) return true;
        TJUXStringW name;
        if (!LastName(relative, name) || !IsValidFileName(name) || look.hiddenOrSystem || look.reparsePoint) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"prepareDirectory failed, path is not valid: %ls", full.CStr());
            return false;
        }
        return true;
    }
    if (relative.IsEmpty()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"prepareDirectory failed, top share path doesn't exist: %ls",
               full.CStr());
        return false;
    }
    TJUXStringW parent;
    if (!GetParentPath(relative, parent)) parent = TJUXStringW();
    if (!prepareDirectory(root, parent)) return false;
    if (FileExists(item)) return true;
    FileState entry;
    if (!m_services.database->getFileEntryByPath(remote.shareId, relative, entry)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"prepareDirectory failed because not found in local DB: %ls",
               full.CStr());
        return false;
    }
    if (entry.dbVersion == 0 || !entry.deleted) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
               u"prepareDirectory failed because DB version is 0 or not deleted: %ls", full.CStr());
        return false;
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Directory %ls found in DB with deleted state, creating on file system",
           full.CStr());
    if (!CreateDirectoryOnce(item)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"prepareDirectory failed because CreateDir failed: %ls",
               full.CStr());
        return false;
    }
    queueCheck(relative, CheckTask::kRecursive);
    return true;
}

bool ExecutorJobBase::conflictRename(FSSharePath* movedTo) {
    if (!conflict || local.deleted) return true;
    FSSharePath item;
    if (!local.getSharePath(item)) return false;
    for (uint32_t n = 0;; ++n) {
        const FSSharePath target{item.root, MakeConflictName(item.relative, n, local.lastModified)};
        if (CFSFileImpl::Move(item, target, false)) {
            if (movedTo != nullptr) *movedTo = target;
            break;
        }
        const DWORD error = JUXMapWin32Error(GetLastError());
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Conflict RenameFile failed: %ls -> %ls (replace: NO, error code: %u)", item.full().CStr(),
               target.full().CStr(), error);
        FSAddError(0x500);
        if (error != JUX_E_ALREADY_EXISTS || n == UINT32_MAX) return false;
    }
    TJUXStringW parent;
    if (!GetParentPath(item.relative, parent)) parent = TJUXStringW();
    queueCheck(parent, CheckTask::kNormal);
    return true;
}

bool RemoveActiveFileTransfer(const TransferServices& services, const FileState& local) {
    return RemoveActiveFileTransfer(*services.database, local);
}

// ---- DeleteJob --------------------------------------------------------------------------------

namespace {

const JobFailureText kDeleteFailures[] = {
    {1, u"Delete job failed: %ls file system is not consistent with DB", 0},
    {13, u"Delete job failed: %ls", 0x300},
    {15, u"Delete job obsolete: %ls", 0},
    {16, u"Delete job aborted: %ls", 0},
};

const JobFailureText kDirectoryFailures[] = {
    {1, u"Directory job failed: %ls File system changed", 0},
    {4, u"Create directory job failed: %ls Directory is hidden or system", 0x503},
    {10, nullptr, 0},
    {11, u"Create directory job failed: %ls", 0x401},
    {12, u"Delete directory job failed: %ls", 0x400},
    {14, u"Directory job failed: %ls No parent folder yet", 0x402},
    {15, u"Directory job obsolete: %ls", 0},
    {16, u"Directory executor job aborted: %ls", 0},
};

bool Finished(const ExecutorJob& job) {
    const int32_t state = job.stateCode();
    return state != kJobObsolete && state != kJobAborted;
}

}  // namespace

const JobFailureText* DeleteJob::failureTable(size_t& count) const {
    count = std::size(kDeleteFailures);
    return kDeleteFailures;
}

void DeleteJob::clearTransferState() {}

bool DeleteJob::run() {
    FSSharePath item;
    if (!local.getSharePath(item)) return setFailure(kJobObsolete);
    const TJUXStringW full = item.full();
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Delete job started: %ls", full.CStr());
    ExcludedPath excluded(m_services.excluded, remote.shareId, local.getLowCasePath());
    if (!local.checkConsistency(false)) return setFailure(1);
    // A download of an older version of the item is over whatever happens to what is on disk: its
    // temporary file goes now, also when a folder in the item's place stays.
    if (RemoveActiveFileTransfer(m_services, local)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Removed active file transfer for delete job %ls", full.CStr());
    }
    bool deleted = false;
    if (local.dbVersion != 0 && !local.deleted) {
        if (local.directory || IsDirectory(item)) {
            // A file's deletion never takes a folder with it: the folder may hold files this computer
            // never synced, and their rows would then read as deleted everywhere. Only an empty
            // folder goes, as the folder job does; anything else stays and syncs as it is.
            if (!IsDirectoryEmpty(item)) return setFailure(1);
            if (!CFSFileImpl::RemoveDirectory(item)) return setFailure(13);
        } else if (!CFSFileImpl::Delete(item)) {
            return setFailure(13);
        }
        deleted = true;
    }
    remote.setContentHash(nullptr, 0);
    if (!m_services.changes->commitRemoteChange(remote, sourceClientId, local, deleted)) return setFailure(1);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Delete job succeeded: %ls", full.CStr());
    return Finished(*this);
}

// ---- DirectoryExecutorJob ---------------------------------------------------------------------

const JobFailureText* DirectoryExecutorJob::failureTable(size_t& count) const {
    count = std::size(kDirectoryFailures);
    return kDirectoryFailures;
}

bool DirectoryExecutorJob::run() {
    FSSharePath item;
    if (!local.getSharePath(item)) return setFailure(kJobObsolete);
    const TJUXStringW full = item.full();
    ExcludedPath excluded(m_services.excluded, remote.shareId, local.getLowCasePath());
    if (!local.checkConsistency(false)) return setFailure(1);
    bool moved = false;
    if (remote.deleted) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Delete directory job started: %ls", full.CStr());
        if (local.dbVersion != 0 && !local.deleted) {
            // A folder that still holds anything (an unsynced file) stays.
            if (!CFSFileImpl::RemoveDirectory(item)) return setFailure(12);
            moved = true;
        }
    } else {
        if (!prepareParentDirectory()) return setFailure(14);
        // As for a new file (DownloadJob): a folder made here under the name in another spelling, not
        // yet recorded, is recorded first; the two are then one folder, in this computer's spelling.
        if (!FileExists(item) && HoldsOtherSpelling(item)) return setFailure(1);
        if (!conflictRename()) setFailure(10);
        // A synced file whose version the folder's holds (another computer put the folder in its place,
        // knowing the file) goes to the trash, as that computer's deletion of it would: else the folder
        // could never be made here, and this computer would keep the file while the others keep the
        // folder. A file in conflict with the folder was moved aside just above.
        if (!conflict && !local.directory && !local.deleted && local.dbVersion != 0 && !IsDirectory(item) &&
            !CFSFileImpl::Delete(item)) {
            return setFailure(11);
        }
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Create directory job started: %ls", full.CStr());
        if (CreateDirectoryOnce(item)) {
            moved = true;
        } else if (IsDirectory(item)) {
            if (CFSFileImpl::IsHiddenOrSystem(item)) return setFailure(4);
        } else {
            return setFailure(11);
        }
        // The item is a folder now: a download of it as a file never finishes, and its temporary file
        // would stay in the share for good.
        RemoveActiveFileTransfer(m_services, local);
    }
    if (!m_services.changes->commitRemoteChange(remote, sourceClientId, local, moved)) return setFailure(1);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Directory job succeeded: %ls", full.CStr());
    return Finished(*this);
}

// ---- TransferJobMaker -------------------------------------------------------------------------

void ExecutorJobBase::assignRecord(const ExecutorJob& record) {
    kind = record.kind;
    remote = record.remote;
    local = record.local;
    sourceClientId = record.sourceClientId;
    conflict = record.conflict;
    rowId = record.rowId;
}

std::unique_ptr<ExecutorJob> TransferJobMaker::makeJob(std::unique_ptr<ExecutorJob> record) {
    std::unique_ptr<ExecutorJobBase> job;
    switch (record->kind) {
        case ExecutorJobKind::kDownload:
            return std::make_unique<DownloadJob>(m_services, *record);
        case ExecutorJobKind::kDelete:
            job = std::make_unique<DeleteJob>(m_services);
            break;
        case ExecutorJobKind::kDirectory:
            job = std::make_unique<DirectoryExecutorJob>(m_services);
            break;
    }
    if (job) job->assignRecord(*record);
    return job;
}
