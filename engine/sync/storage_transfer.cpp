#include "engine/sync/storage_transfer.h"

#include <cstring>

#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "engine/sync/engine_streams.h"
#include "engine/sync/sync_texts.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/secret_memory.h"
#include "runtime/system/error.h"
#include "webservice/response_stream.h"
#include "webservice/storage_operations.h"

namespace {

constexpr const WCHAR* kTag = u"StoragePeer";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// The content hash as the storage wants it in the query: upper-case hex.
TJUXStringA HashQueryText(const FileState& state) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    TJUXStringA text;
    const BYTE* bytes = state.contentHash.GetData();
    for (size_t i = 0; i < static_cast<size_t>(state.contentHash.GetLength()); ++i) {
        text.AppendChar(kDigits[bytes[i] >> 4]);
        text.AppendChar(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

// The error text of a stream's recorded code.
const WCHAR* StreamErrorText(CJUXStream& stream) {
    const DWORD code = stream.GetLastError();
    return JUXGetErrorText(code != 0 ? code : JUX_E_UNEXPECTED);
}

// What a download's answer was: the service's status text when it gave a status, "Success" only with
// HTTP 200; else the HTTP status (0 when no answer came: a cut connection, a time-out).
TJUXStringW DownloadOutcomeText(DWORD httpStatus, DWORD status) {
    if (status != 0 || httpStatus == 200) return WsStatusText(status);
    TJUXStringW text;
    text.AppendFormat(u"Failed (HTTP status %u)", httpStatus);
    return text;
}

}  // namespace

// ---- FSShareDataKey ----

FSShareDataKey::~FSShareDataKey() { Clear(); }

void FSShareDataKey::Clear() {
    JUXSecretFree(m_bytes);  // wipes before it frees
    m_bytes = nullptr;
    m_length = 0;
}

bool FSShareDataKey::Assign(const BYTE* bytes, size_t length) {
    Clear();
    if (bytes == nullptr || length == 0 || length > kMaxLength) return false;
    m_bytes = static_cast<BYTE*>(JUXSecretAlloc(length));
    if (m_bytes == nullptr) return false;
    std::memcpy(m_bytes, bytes, length);
    m_length = length;
    return true;
}

// ---- Upload ----

FileState StorageTransfer::LearnedVectorChange(const FileState& uploaded, const VersionVector& vector) {
    FileState stored(uploaded);
    stored.versionVector = vector;
    // A storage change is numbered by its transaction, also when saved as a job and resumed (which
    // takes the number as the transaction to fetch); the local DB version names nothing there.
    stored.dbVersion = uploaded.transactionId;
    return stored;
}

bool StorageTransfer::doUploadJob(IFSStorageUploadJob& job, bool* globalBackoff) {
    bool ignored = false;
    if (globalBackoff == nullptr) globalBackoff = &ignored;
    *globalBackoff = false;
    FileState& state = job.uploadState();
    std::vector<uint64_t> shareIds;
    if (!m_services.peer->getTransferShareIds(state.shareId, shareIds)) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"doUploadJob aborted (share not joined/stopping): %ls",
               state.toString(false).CStr());
        return true;
    }

    const TJUXStringW fullPath = state.getFullPath();
    FSSharePath sharePath;
    state.getSharePath(sharePath);
    FileStreamOfConstSizeDeletable file(sharePath, state.size);
    const DWORD openError = file.GetLastError();
    if (openError != 0 && openError != JUX_E_STREAM_CLOSED) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"doUploadJob: Open(%ls) failed: %ls.", fullPath.CStr(),
               JUXGetErrorText(openError));
        return false;
    }

    FSShareDataKey key;
    if (m_services.keys == nullptr || !m_services.keys->GetShareDataKey(state.shareId, key)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doUploadJob: Could not fetch encryption keys %ls",
               fullPath.CStr());
        FSAddError(kErrorUploadKey);
        return false;
    }

    // Every attempt hashes again, and only the bytes the body sends: a hash of the whole file as it
    // is now would name content the storage never receives, which every other computer then rejects.
    if (state.hashRecordedContent() == FileState::UploadHash::kChanged) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"doUploadJob: %ls changed since its change was recorded",
               fullPath.CStr());
        return replacedByNewerVersion(state);
    }
    if (state.contentHash.GetLength() == 0) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doUploadJob failed, could not calculate hash for %ls",
               fullPath.CStr());
        FSAddError(kErrorUploadHash);
        return false;
    }

    CFSCipherReaderStream body(&file, state.size, key.Data(), key.Length(), job.trackedTransfer());
    key.Clear();  // the cipher contexts hold their own copy in the locked heap
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"HTTP upload started on: %ls", state.toString(false).CStr());

    DWORD status = 0;
    UploadFileHTTPAnswer answer;
    const TJUXStringA hash = HashQueryText(state);
    const bool called =
        m_services.storage->UploadFileHTTP(shareIds, state.transactionId, state.shareId, state.lastModified, &body,
                                           body.PlainSize(), hash.CStr(), &status, answer, job.controller());
    if (called && status == 0 && !answer.VersionVector.empty() &&
        !VersionVector::equals(answer.VersionVector, state.versionVector)) {
        // The storage holds another vector for this version than the job had: the database learns it.
        m_services.peer->handleRemoteChange(LearnedVectorChange(state, answer.VersionVector),
                                            VersionVector::kStorageClientId, 0);
    }
    file.Close();

    bool result = false;
    bool onStorage = false;
    switch (status) {
        case 0:
            result = called;
            onStorage = called;
            break;
        case kFSStatusAlreadyUploaded:
        case kFSStatusContentRestored:
            result = onStorage = true;
            break;
        case kFSStatusUnknownTransaction:
            // The service lost or superseded the transaction: nothing was stored. The job is done, the
            // version goes back to the pending changes, and the entry stays off the storage until the
            // new transaction's upload (or its missing echo) says otherwise, so a stop before the next
            // pass finds it again among the entries not on storage.
            result = true;
            m_services.peer->requeueLocalChange(state);
            break;
        default:
            break;
    }
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"HTTP upload %ls [%ls, (%u)]: %ls", result ? u"succeeded" : u"failed",
           WsStatusText(status).CStr(), status, state.toString(false).CStr());

    if (m_services.events != nullptr) {
        StorageQuotaExceededEvent event;
        event.shareId = state.shareId;
        event.exceeded = status == kFSStatusQuotaExceeded;
        m_services.events->fire(event);
    }
    if (status == kFSStatusQuotaExceeded) {
        m_services.peer->enterGlobalBackoff(state.shareId);
        *globalBackoff = true;
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Global backoff for share: %I64u", state.shareId);
    }
    if (onStorage && m_services.database != nullptr) m_services.database->setOnStorage(state.shareId, state.dbVersion);
    return result;
}

// A newer local change replaces a waiting job when it is recorded, but nothing replaces a job whose
// version the database left before the job existed: a newer change recorded while the transaction was
// on its way, or another computer's version put in place with ours moved to a conflict name (a remote
// change, which this computer never announces). Such a job could never upload, and the service would
// hold every later change of the share back from the other computers while it waits for the body.
bool StorageTransfer::replacedByNewerVersion(const FileState& uploaded) {
    if (m_services.database == nullptr) return false;
    FileState current;
    if (!m_services.database->getFileEntryByPath(uploaded.shareId, uploaded.path, current)) return false;
    if (current.dbVersion <= uploaded.dbVersion) return false;
    current.shareId = uploaded.shareId;
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Upload transaction %I64u replaced by the newer version %I64u of %ls",
           uploaded.transactionId, current.dbVersion, current.path.CStr());
    m_services.peer->requeueLocalChange(current);
    return true;
}

// ---- Download ----

bool StorageTransfer::doDownloadJob(IFSStorageDownloadJob& job, const FSSharePath& temp, DWORD* status) {
    DWORD ignored = 0;
    if (status == nullptr) status = &ignored;
    *status = 0;
    const FileState& remote = job.remoteState();
    std::vector<uint64_t> shareIds;
    if (!m_services.peer->getTransferShareIds(remote.shareId, shareIds)) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"doDownloadJob failed (share not joined/stopping): %ls",
               remote.toString(false).CStr());
        return false;
    }

    // Made inside the folder the share's walk reached: a folder on the way swapped for a link (even
    // after the job's own checks) fails the open instead of taking the body outside the share. A link
    // planted at the name is not followed either; CREATE_ALWAYS truncates what an earlier attempt left.
    const TJUXStringW tempPath = temp.full();
    FSShareItem item;
    CJUXFile file;
    if (!item.Open(temp)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doDownloadJob: Open(%ls) failed: %ls.", tempPath.CStr(),
               JUXGetLastErrorText());
        FSAddError(kErrorDownloadTempFile);
        return false;
    }
    if (!file.Open(item.accessPath().CStr(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_READ | JUX_FILE_WRITE,
                   FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doDownloadJob: Open(%ls) failed: %ls.", tempPath.CStr(),
               StreamErrorText(file));
        FSAddError(kErrorDownloadTempFile);
        return false;
    }

    const TJUXStringW fullPath = remote.getFullPath();
    FSShareDataKey key;
    if (m_services.keys == nullptr || !m_services.keys->GetShareDataKey(remote.shareId, key)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doDownloadJob: Could not fetch encryption keys for %ls. Error:%ls",
               fullPath.CStr(), JUXGetErrorText(::GetLastError()));
        FSAddError(kErrorDownloadKey);
        return false;
    }

    CFSCipherWriterStream writer(&file, job.trackedTransfer());
    CFSHTTPResponseStream response(&writer);
    const bool keySet = writer.SetKey(key.Data(), key.Length());
    key.Clear();
    if (!keySet) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doDownloadJob: Could not initialize cipher stream %ls. Error:%ls",
               fullPath.CStr(), StreamErrorText(writer));
        FSAddError(kErrorDownloadCipher);
        return false;
    }

    const TJUXStringW shareText = ShareIdToString(m_services.shares, remote.shareId);
    const TJUXStringW vectorText = VersionVector::toString(remote.versionVector);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"DownloadFileHTTP started: '%ls' trid: %I64u network: %ls (VV: %ls)",
           remote.path.CStr(), remote.transactionId, shareText.CStr(), vectorText.CStr());
    const DWORD httpStatus = m_services.storage->DownloadFileHTTP(shareIds, remote.transactionId, remote.shareId,
                                                                  &response, status, job.controller());
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"",
           u"DownloadFileHTTP: %ls. File name '%ls', Network: '%ls', Trid: %I64u, Version: %ls",
           DownloadOutcomeText(httpStatus, *status).CStr(), remote.path.CStr(), shareText.CStr(), remote.transactionId,
           vectorText.CStr());
    bool result = httpStatus == 200 && *status == 0;

    // The end of the body (last block, padding) and the file's close are where a damaged body or a lost
    // write shows; both are checked, not left to destructors.
    if (result && !writer.Close()) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doDownloadJob: Could not finish decrypting %ls. Error:%ls",
               fullPath.CStr(), StreamErrorText(writer));
        result = false;
    }
    if (!file.Close() && result) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"doDownloadJob: Could not close %ls. Error:%ls", tempPath.CStr(),
               StreamErrorText(file));
        result = false;
    }
    return result;
}
