#include "engine/transfer/download_job.h"

#include <cstring>

#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "engine/state/file_digest.h"
#include "engine/state/fs_file.h"
#include "engine/state/share_item.h"
#include "engine/state/version_vector.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/virtual_socket.h"
#include "platform/base/last_error.h"
#include "platform/files/files.h"
#include "platform/files/volumes.h"
#include "runtime/log/logger.h"
#include "webservice/form_query.h"

namespace {

constexpr const WCHAR* kTag = u"DownloadJob";

// Counted by the digest check (the failure handler counts its own code's counter too).
constexpr int32_t kErrorCorruptDownload = 0x501;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

const JobFailureText kDownloadFailures[] = {
    {1, u"Download job failed: %ls File changed before executing job", 0},
    {2, u"Download job failed: %ls Couldn't set last modified time", 0x504},
    {4, u"Download job failed: %ls File is hidden or system", 0x503},
    {6, u"Download job failed: %ls Couldn't create temp file", 0x506},
    {7, u"Download job failed: %ls Rename temp file failed", 0x507},
    {8, u"Download job failed: %ls Not enough disk space to download file", 0x508},
    {9, u"Download job failed: %ls", 0x502},
    {10, u"Download job failed: %ls Couldn't create conflict file", 0x509},
    {14, u"Download job failed: %ls Parent folder not yet ready", 0x50A},
    {15, u"Download job obsolete: %ls", 0},
    {16, u"Download job aborted: %ls", 0},
};

bool SameBytes(const TJUXByteBuffer& a, const TJUXByteBuffer& b) {
    return a.GetLength() == b.GetLength() &&
           (a.GetLength() == 0 || std::memcmp(a.GetData(), b.GetData(), static_cast<size_t>(a.GetLength())) == 0);
}

bool Ended(int32_t state) { return state == kJobObsolete || state == kJobAborted; }

// Deletes a temporary file of the share, never through a link; errors ignored.
void DeleteTemp(const FSSharePath& temp) {
    FSShareItem item;
    if (item.Open(temp)) DeleteFileW(item.accessPath().CStr());
}

}  // namespace

DownloadJob::DownloadJob(const TransferServices& services, const ExecutorJob& record)
    : ExecutorJobBase(services),
      m_transfer(std::make_unique<DownloadTransfer>()),
      m_tracked(services.progress, record.remote.shareId, record.sourceClientId, record.remote.path, record.remote.size,
                TransferDirection::kDownload) {
    assignRecord(record);
    if (m_services.progress != nullptr) m_services.progress->addDownloadJob(*this);
}

DownloadJob::~DownloadJob() {
    m_tracked.setRemaining(0);
    m_transfer.reset();
    if (m_services.progress != nullptr) m_services.progress->removeDownloadJob(*this);
}

const JobFailureText* DownloadJob::failureTable(size_t& count) const {
    count = std::size(kDownloadFailures);
    return kDownloadFailures;
}

bool DownloadJob::run() {
    FSSharePath target;
    if (!local.getSharePath(target)) return setFailure(kJobObsolete);
    const TJUXStringW full = target.full();
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Download job started: %ls, clientId: %I64u", full.CStr(),
           sourceClientId);
    if (!prepareParentDirectory()) return setFailure(14);

    FSSharePath parent;
    target.parent(parent);
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(parent.full().CStr(), &available, nullptr, nullptr) || available.QuadPart < remote.size) {
        return setFailure(8);
    }
    // A link in the target's place counts as hidden or system, whatever the database says of the name.
    // One look serves this and the hidden-or-system test below: nothing in between changes the disk.
    const ShareItemLook look = LookAtShareItem(target);
    if (look.exists && look.reparsePoint) return setFailure(4);
    bool proveInPlace = false;
    if (!local.checkConsistency(false)) {
        // An earlier run that ended after its final rename, before its commit, left the wanted version
        // in place: it is committed as such. A peer's version carries no hash: the peer is asked, and
        // only its answer that the file in place is the same lets it be committed.
        if (alreadyInPlace(target)) {
            clearTransferState();
            return commit(target, true);
        }
        if (!maybeInPlaceUnhashed(target)) return setFailure(1);
        proveInPlace = true;
    }
    if (look.exists && look.hiddenOrSystem) return setFailure(4);
    TJUXStringW tempFull;
    if (!prepareTempFile(target, tempFull)) return setFailure(6);

    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Starting download file: %ls", full.CStr());
    // Every attempt fetches the whole body again.
    m_tracked.restart();
    if (!transfer(target, tempFull)) {
        m_tracked.remove();
        return setFailure(9);
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Finished download file: %ls", full.CStr());
    if (proveInPlace) {
        std::unique_lock lock(m_transfer->lock);
        // New content received instead: the file in place was changed by someone else after all.
        if (!m_transfer->tempPath.IsEmpty()) return setFailure(1);
        lock.unlock();
        return commit(target, true);
    }

    ExcludedPath excluded(m_services.excluded, remote.shareId, local.getLowCasePath());
    if (!local.checkConsistency(false)) return setFailure(1);
    // An absent target stays absent as long as the row's consistency holds: only its folder is looked at.
    if (!look.exists && waitsForOtherSpelling(target)) return setFailure(1);
    {
        std::lock_guard lock(m_transfer->lock);
        tempFull = m_transfer->tempPath;  // emptied when the file on disk already is the wanted content
    }
    const bool newContent = !tempFull.IsEmpty();
    if (newContent) {
        if (!putInPlace(target, tempFull)) return false;
    } else if (!CFSFileImpl::SetTime(target, remote.lastModified)) {
        return setFailure(2);
    }
    return commit(target, newContent);
}

// A file made here under the name in another spelling, not yet recorded: a new file beside it would
// make two names that differ only in case, and the one made here would never be synced. The job
// waits until that file is recorded; the version vectors, or the conflict rule with its conflict
// copy, then decide between the two as for any pair of changes of one path.
bool DownloadJob::waitsForOtherSpelling(const FSSharePath& target) const {
    TJUXStringW other;
    if (!HoldsOtherSpelling(target, &other)) return false;
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Download job waits: %ls is spelt \"%ls\" here", target.full().CStr(),
           other.CStr());
    return true;
}

void DownloadJob::takeRemoteSpelling(const FSSharePath& target) {
    TJUXStringW remoteName, localName, parent;
    if (!GetFileName(remote.path, remoteName) || !GetFileName(local.path, localName) || remoteName == localName ||
        !(remote.getLowCasePath() == local.getLowCasePath())) {
        return;
    }
    // The folders keep this computer's spelling: only the item itself is renamed.
    TJUXStringW wanted;
    if (GetParentPath(local.path, parent)) {
        wanted = parent;
        wanted.AppendChar(u'/');
    }
    wanted.Append(remoteName);
    const FSSharePath renamed{target.root, wanted};
    // Never over another item: where the name is taken (a second name that differs only in case, or a
    // file system that does not tell case apart) the row keeps the name on disk.
    if (FileExists(renamed) || !CFSFileImpl::Move(target, renamed, false)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Keeping local spelling %ls for %ls", target.full().CStr(),
               remote.path.CStr());
        return;
    }
    local.path = wanted;
}

bool DownloadJob::commit(const FSSharePath& target, bool newContent) {
    takeRemoteSpelling(target);
    const TJUXStringW full = target.full();
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Starting commit remote change: %ls", full.CStr());
    if (!m_services.changes->commitRemoteChange(remote, sourceClientId, local, newContent)) return setFailure(1);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Download job succeeded: %ls", full.CStr());
    return !Ended(stateCode());
}

bool DownloadJob::alreadyInPlace(const FSSharePath& target) {
    if (remote.contentHash.GetLength() == 0) return false;
    FSFileInfo info;
    if (!CFSFileImpl::GetFileInfo(target, info) || !info.exists || info.isDirectory || info.size != remote.size ||
        TruncateToSeconds(info.lastWriteTime) != remote.lastModified) {
        return false;
    }
    FileDigest digest;
    TJUXByteBuffer hash;
    return digest.compute(target, hash) && SameBytes(hash, remote.contentHash);
}

bool DownloadJob::maybeInPlaceUnhashed(const FSSharePath& target) const {
    if (remote.contentHash.GetLength() != 0 || sourceClientId == VersionVector::kStorageClientId) return false;
    FSFileInfo info;
    return CFSFileImpl::GetFileInfo(target, info) && info.exists && !info.isDirectory && info.size == remote.size &&
           TruncateToSeconds(info.lastWriteTime) == remote.lastModified;
}

bool DownloadJob::tempItem(const FSSharePath& target, const TJUXStringW& tempFull, FSSharePath& out) const {
    TJUXStringW relative;
    if (tempFull.IsEmpty() || !GetRelativePath(tempFull, target.root, relative) || relative.IsEmpty()) return false;
    out = FSSharePath{target.root, relative};
    return true;
}

bool DownloadJob::prepareTempFile(const FSSharePath& target, TJUXStringW& tempFull) {
    FSSharePath temp;
    TJUXStringW recorded;
    // A partly downloaded (or rejected) file from an earlier attempt keeps its name across restarts.
    if (local.entryId != 0 && m_services.database->getActiveFileTransfer(local.entryId, recorded) &&
        tempItem(target, recorded, temp)) {
        tempFull = recorded;
    } else {
        TJUXStringW name;
        name.AppendUInt64(remote.dbVersion);
        if (local.entryId == 0 || !MakeTempFileName(target.relative, name)) return false;
        tempFull = FSSharePath{target.root, name}.full();
        m_services.database->addActiveFileTransfer(local.entryId, tempFull);
        // The row is the only trace of the file about to be made: a kill before the periodic commit
        // would leave a file no later run knows to reuse or remove. (Inside a group of writes the
        // group's end commits it.)
        if (!m_services.database->commitNow() && m_services.database->isFailed()) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Could not record temporary file %ls", tempFull.CStr());
            return false;
        }
    }
    std::lock_guard lock(m_transfer->lock);
    m_transfer->tempPath = tempFull;
    return true;
}

bool DownloadJob::transfer(const FSSharePath& target, const TJUXStringW& tempFull) {
    const TJUXStringW full = target.full();
    if (sourceClientId != VersionVector::kStorageClientId) return peerTransfer(target, tempFull);
    if (remote.contentHash.GetLength() != 0 && local.size == remote.size && FileExists(target)) {
        // The file on disk itself is hashed: its recorded hash may be older than its content.
        FileDigest digest;
        TJUXByteBuffer hash;
        if (digest.compute(target, hash) && SameBytes(hash, remote.contentHash)) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
                   u"Conflicting storage download job: %ls but file is same, no need to download", full.CStr());
            clearTransferState();
            conflict = false;
            return true;
        }
    }
    FSSharePath temp;
    if (!tempItem(target, tempFull, temp)) return false;
    DWORD status = 0;
    const bool received = m_services.storage != nullptr && m_services.storage->doDownloadJob(*this, temp, &status);
    if (!received || Ended(stateCode())) {
        // A failed storage transfer starts over: its partial file goes.
        clearTransferState();
        if (status == kFSStatusUnknownTransaction) {
            JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Unknown transaction for download job: %ls", full.CStr());
            setFailure(kJobObsolete);
        }
        return false;
    }
    return verify(target, tempFull);
}

bool DownloadJob::peerTransfer(const FSSharePath& target, const TJUXStringW& tempFull) {
    const TJUXStringW full = target.full();
    FSSharePath temp;
    if (!tempItem(target, tempFull, temp)) return false;
    VirtualSocket* socket = nullptr;
    const bool asked = m_services.requestDownload && m_services.requestDownload(local, remote, sourceClientId, socket);
    if (!asked || socket == nullptr) {
        // A socket opened for a request that could not be sent is still ours to end.
        if (socket != nullptr) {
            socket->peer().removeVirtualSocket(socket);
            socket->release();
        }
        return false;
    }
    CFSFileTransfer fileTransfer(&m_tracked);
    bool started = false;
    {
        std::lock_guard lock(m_transfer->lock);
        // An abort that came first is not missed: the transfer does not start.
        if (!Ended(stateCode())) {
            m_transfer->socket = socket;
            m_transfer->fileTransfer = &fileTransfer;
            started = true;
        }
    }
    TJUXStringW client;
    client.AppendUInt64(sourceClientId);
    ResultCode result = ER_General;
    uint8_t digest[32] = {};
    if (started) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Download file started: %ls from client: %ls", full.CStr(),
               client.CStr());
        result = CFSFileTransfer::Receive(socket, fileTransfer, local, remote, temp, sourceClientId, digest);
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Download file finished: %ls from client: %ls, result: %ls",
               full.CStr(), client.CStr(), ResultCodeName(result).CStr());
    }
    {
        std::lock_guard lock(m_transfer->lock);
        m_transfer->socket = nullptr;
        m_transfer->fileTransfer = nullptr;
    }
    socket->peer().removeVirtualSocket(socket);
    socket->release();
    if (result == ER_FileNotAvailable) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Download job: %ls failed, file is not available on remote client",
               full.CStr());
        setFailure(kJobObsolete);
        return false;
    }
    if (result == ER_ClientIsNotJoinedToShare) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Download job: %ls failed, client not member of the share",
               full.CStr());
        setFailure(kJobAborted);
        return false;
    }
    if (result == ER_Same_file) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
               u"Conflicting P2P download job: %ls but file is same, no conflict file generated", full.CStr());
        clearTransferState();
        conflict = false;
        return !Ended(stateCode());
    }
    if (result != ER_Success || Ended(stateCode())) return false;
    return verify(target, tempFull, digest);
}

bool DownloadJob::verify(const FSSharePath& target, const TJUXStringW& tempFull, const uint8_t* receivedDigest) {
    const TJUXStringW full = target.full();
    FSSharePath temp;
    if (!tempItem(target, tempFull, temp)) return false;
    if (remote.contentHash.GetLength() != 0) {
        FileDigest digest;
        TJUXByteBuffer hash;
        if (receivedDigest != nullptr) hash.Append(32, receivedDigest);
        if ((receivedDigest == nullptr && !digest.compute(temp, hash)) || !SameBytes(hash, remote.contentHash)) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Download job: %ls failed, file is corrupt (based on hash)",
                   full.CStr());
            FSAddError(kErrorCorruptDownload);
            return false;
        }
        return true;
    }
    uint64_t size = 0;
    if (!CFSFile::GetFileSize(temp, size) || size != remote.size) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Download job: %ls failed, file is corrupt (based on file size)",
               full.CStr());
        FSAddError(kErrorCorruptDownload);
        return false;
    }
    return true;
}

bool DownloadJob::putInPlace(const FSSharePath& target, const TJUXStringW& tempFull) {
    FSSharePath temp;
    if (!tempItem(target, tempFull, temp)) return setFailure(6);
    const bool replace = local.dbVersion != 0 && !local.deleted;
    // One walk for the whole step: the temporary file sits beside its target, so the target is
    // reached through the folder the temporary file's walk holds.
    FSShareItem tempFile;
    FSShareItem targetFile;
    if (!OpenShareItem(tempFile, temp, u"SetTime")) return setFailure(2);
    OpenShareItem(targetFile, target, u"Move", &tempFile);
    const DWORD attributes = replace ? GetFileAttributesLong(targetFile) : FILE_ATTRIBUTE_ARCHIVE;
    // The new content gets its time and the target's attributes first, and the target is moved aside
    // only right before the new content takes its place: no step that may still fail finds it changed.
    if (!CFSFileImpl::SetTime(tempFile, remote.lastModified)) return setFailure(2);
    if (!CFSFileImpl::SetAttributes(tempFile,
                                    attributes & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        return setFailure(7);
    }
    FSSharePath conflictCopy;
    if (!conflictRename(&conflictCopy)) return setFailure(10);
    // The file replaces a folder the other computer knew (its vector holds the folder's; a folder in
    // conflict with it was moved aside just above). Nothing renames a file over a folder: an empty one
    // goes, as that computer's deletion of the folder would take it. One that still holds anything (a
    // file the other computer may never have seen) stays where it is and the file waits: the folder is
    // never moved from under its user, and a later change of the path settles it (often that computer
    // deleting the file again).
    bool folderRemoved = false;
    if (conflictCopy.relative.IsEmpty() && replace && local.directory && IsDirectory(target)) {
        if (!IsDirectoryEmpty(target) || !CFSFileImpl::RemoveDirectory(target)) return setFailure(7);
        folderRemoved = true;
    }
    // Where a folder stood, whatever took its name meanwhile is not replaced.
    const bool overwrite = replace && !folderRemoved;
    if (!CFSFileImpl::Move(tempFile, targetFile, overwrite)) {
        const DWORD error = GetLastError();
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"RenameFile failed: %ls -> %ls (replace: %ls, error code: %u)",
               tempFull.CStr(), target.full().CStr(), overwrite ? u"YES" : u"NO", error);
        // The local item goes back under its name (never over anything that took it meanwhile).
        if (!conflictCopy.relative.IsEmpty()) CFSFileImpl::Move(conflictCopy, target, false);
        if (folderRemoved) CreateDirectoryOnce(target);
        return setFailure(7);
    }
    // The temporary file is gone into place: its record goes too.
    m_services.database->deleteActiveFileTransfer(local.entryId);
    std::lock_guard lock(m_transfer->lock);
    m_transfer->tempPath = TJUXStringW();
    return true;
}

void DownloadJob::clearTransferState() {
    RemoveActiveFileTransfer(m_services, local);
    TJUXStringW tempFull;
    {
        std::lock_guard lock(m_transfer->lock);
        tempFull = m_transfer->tempPath;
        m_transfer->tempPath = TJUXStringW();
    }
    FSSharePath target;
    FSSharePath temp;
    if (local.getSharePath(target) && tempItem(target, tempFull, temp)) DeleteTemp(temp);
}

void DownloadJob::abort(bool obsolete) {
    // Never the local state: the worker may be writing it (see ExecutorJobBase::abort).
    const TJUXStringW full = remote.getFullPath();
    std::lock_guard lock(m_transfer->lock);
    if (stateCode() == kJobAborted) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"No data to abort for download job: %ls", full.CStr());
        setFailureNamed(obsolete ? kJobObsolete : kJobAborted, full);
        return;
    }
    // The state first: a query offered from now on is refused, so no transfer starts after the abort.
    setFailureNamed(obsolete ? kJobObsolete : kJobAborted, full);
    if (sourceClientId != VersionVector::kStorageClientId) {
        if (m_transfer->fileTransfer != nullptr) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Aborting download socket for download job: %ls", full.CStr());
            // Wakes the transfer's reader and waits until the transfer has returned; the worker takes
            // this lock only after that, so the transfer object outlives the wait.
            m_transfer->fileTransfer->abort(false);
        } else {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"No download socket to abort for download job: %ls",
                   full.CStr());
        }
        return;
    }
    if (m_transfer->query != nullptr) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Aborting http query for download job: %ls", full.CStr());
        m_transfer->query->AbortConnection();
    } else {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"No http query to abort for download job: %ls", full.CStr());
    }
}

bool DownloadJob::SetQuery(CFSHttpFormQuery* query) {
    std::lock_guard lock(m_transfer->lock);
    if (query == nullptr) {
        m_transfer->query = nullptr;
        return true;
    }
    if (Ended(stateCode())) return false;
    m_transfer->query = query;
    return true;
}

TJUXStringW DownloadJob::tempPathForTesting() {
    std::lock_guard lock(m_transfer->lock);
    return m_transfer->tempPath;
}
