#include "engine/transfer/peer_file_transfer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "engine/state/file_digest.h"
#include "engine/state/fs_file.h"
#include "engine/sync/progress_tracker.h"
#include "engine/transfer/delta_transfer.h"
#include "engine/transfer/piece_hasher.h"
#include "platform/base/handle.h"
#include "platform/files/file_beneath.h"
#include "platform/files/files.h"
#include "runtime/io/file.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace {

constexpr const WCHAR* kTag = u"CFSFileTransfer";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Opens a share's item through the confinement walk; `item` must outlive the file's use of its path.
// A link at the item's own name is refused too: a temporary file's name is easy to guess, and
// following a link planted there would write (or read) a file outside the share.
bool OpenItem(const FSSharePath& path, FSShareItem& item, CJUXFile& file, DWORD disposition, DWORD flags) {
    if (!item.Open(path)) return false;
    return file.Open(item.accessPath().CStr(), disposition, flags,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

// The block size DeltaBlockSize gives, for any size (below the range: the smallest block).
uint64_t BlockSizeOf(uint64_t size) {
    return std::clamp<uint64_t>((size / 10000) & ~static_cast<uint64_t>(15), kDeltaMinBlock, kDeltaMaxBlock);
}

bool SameDigest(const FSSharePath& path, uint64_t expectedSize, const uint8_t* digest) {
    FSFileInfo info;
    if (!CFSFileImpl::GetFileInfo(path, info) || !info.exists || info.isDirectory || info.size != expectedSize) {
        return false;
    }
    FileDigest hasher;
    TJUXByteBuffer old;
    return hasher.compute(path, old) && old.GetLength() == static_cast<int32_t>(kDeltaDigestSize) &&
           std::memcmp(old.GetData(), digest, kDeltaDigestSize) == 0;
}

bool DeleteItem(const FSSharePath& path, DWORD& error) {
    FSShareItem item;
    if (!item.Open(path)) {
        error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND;
    }
    if (DeleteFileW(item.accessPath().CStr())) return true;
    error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND;
}

DWORD StreamError(CJUXStream& stream) { return stream.GetLastError(); }

}  // namespace

// ---- CFSClientSocket ----

bool CFSClientSocket::Read(void* buffer, DWORD n, DWORD* count) {
    *count = 0;
    return m_stream.Read(buffer, n, count) && *count > 0;
}

bool CFSClientSocket::Write(const void* bytes, DWORD n) { return m_stream.WriteAll(bytes, n); }

bool CFSClientSocket::ReadAll(void* buffer, DWORD n) { return m_stream.ReadAll(buffer, n); }

DWORD CFSClientSocket::LastError() {
    const DWORD error = m_stream.GetLastError();
    return error == JUX_E_STREAM_CLOSED ? 0 : error;
}

// ---- CFSFileTransfer ----

CFSFileTransfer::CFSFileTransfer(TrackedTransfer* tracked) : m_tracked(tracked) {}

template <class Body>
ResultCode CFSFileTransfer::runOnce(CJUXStream* socket, Body&& body) {
    {
        std::lock_guard lock(m_lock);
        if (m_aborted || socket == nullptr) return ER_General;
        m_running = socket;
        m_done = false;
    }
    const ResultCode result = body(*socket);
    {
        std::lock_guard lock(m_lock);
        m_running = nullptr;
        m_aborted = true;
        m_done = true;
    }
    m_doneChanged.notify_all();
    return result;
}

void CFSFileTransfer::abort(bool closeOnly) {
    std::unique_lock lock(m_lock);
    m_aborted = true;
    if (m_running != nullptr) {
        if (closeOnly) {
            m_running->Close();
        } else {
            m_running->Abort(u"The transfer was aborted");
        }
    }
    m_doneChanged.wait(lock, [this] { return m_done; });
}

ResultCode CFSFileTransfer::Send(CJUXStream* socket, CFSFileTransfer& transfer, const FileState& state,
                                 uint64_t clientId) {
    FSSharePath path;
    state.getSharePath(path);  // an empty path fails the walk: flag 0
    return SendFile(socket, transfer, path, state.size, clientId, state.toString(false));
}

ResultCode CFSFileTransfer::SendFile(CJUXStream* socket, CFSFileTransfer& transfer, const FSSharePath& path,
                                     uint64_t size, uint64_t clientId, const TJUXStringW& text) {
    const ResultCode result =
        transfer.runOnce(socket, [&](CJUXStream& stream) { return transfer.sendFile(stream, path, size); });
    if (result != ER_Success) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Could not send file to host %I64u: %ls, Error: %ls.", clientId,
               text.CStr(), ResultCodeName(result).CStr());
        FSAddError(0x1601);
    } else {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Successfully sent file to host %I64u: %ls", clientId, text.CStr());
    }
    return result;
}

ResultCode CFSFileTransfer::sendFile(CJUXStream& socket, const FSSharePath& path, uint64_t size) {
    const TJUXStringW full = path.full();
    FSShareItem item;
    CJUXFile file;
    bool available = true;
    if (!OpenItem(path, item, file, JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Open file failed: %ls", full.CStr());
        FSAddError(0x1606);
        available = false;
    } else if (CFSFileImpl::IsHiddenOrSystem(path)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Transfering %ls failed, file is hidden", full.CStr());
        FSAddError(0x160C);
        available = false;
    }
    if (!available) {
        const uint8_t flag = kTransferNotAvailable;
        if (socket.WriteAll(&flag, 1)) return ER_FileNotAvailable;
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Couldn't send file transfer flags for file %ls. Error: %u",
               full.CStr(), StreamError(socket));
        FSAddError(0x1605);
        return ER_SocketWriteFailed;
    }
    const uint8_t offer = size > kDeltaFromSize ? kTransferSync : kTransferCopy;
    if (!socket.WriteAll(&offer, 1)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Couldn't send file transfer flags for file %ls. Error: %u",
               full.CStr(), StreamError(socket));
        FSAddError(0x1605);
        return ER_SocketWriteFailed;
    }
    uint8_t choice = 0;
    if (!socket.ReadAll(&choice, 1)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Couldn't read file transfer flags for file %ls. Error: %u",
               full.CStr(), StreamError(socket));
        FSAddError(0x1602);
        return ER_SocketReadFailed;
    }
    if (choice == kTransferCopy) return copySend(socket, file, item, size);
    if (choice != kTransferSync) return ER_Algorithm;
    CFSClientSocket client(socket);
    CFileTransferSocket channel(client);
    return CFileTransfer::SyncSrc(channel, file, item.accessPath(), m_tracked) == kDeltaDone ? ER_Success : ER_General;
}

ResultCode CFSFileTransfer::copySend(CJUXStream& socket, CJUXFile& file, const FSShareItem& item, uint64_t size) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyPiece]);
    for (uint64_t remaining = size, piece = 0; remaining > 0; ++piece) {
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(remaining, kCopyPiece));
        // The user moving or deleting the file ends the copy. Its own name is looked up in the folder
        // the walk holds before every piece (one status call); the walk from the share's folder, which
        // also sees a folder above it moved away, costs a descriptor per call and runs every
        // kPathWalkPieces pieces, so a copy goes on for at most that many pieces after such a move.
        const bool there = piece % kPathWalkPieces == 0 ? FileExists(item.path())
                                                        : FolderEntryExists(item.folder(), item.name().CStr());
        if (!there) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"The file has been deleted during the transfer!");
            return ER_FileRead;
        }
        if (!file.ReadAll(buffer.get(), n)) return ER_FileRead;
        if (!socket.WriteAll(buffer.get(), n)) return ER_SocketWriteFailed;
        if (m_tracked != nullptr) m_tracked->reportTransferred(n);
        remaining -= n;
    }
    return socket.Flush() ? ER_Success : ER_SocketWriteFailed;
}

ResultCode CFSFileTransfer::Receive(CJUXStream* socket, CFSFileTransfer& transfer, const FileState& local,
                                    const FileState& remote, const FSSharePath& primaryTemp, uint64_t clientId,
                                    uint8_t* digest) {
    PeerReceiveTarget target;
    local.getSharePath(target.destination);
    target.primaryTemp = primaryTemp;
    target.expectedSize = remote.size;
    target.clientId = clientId;
    target.text = remote.toString(false);
    return ReceiveFile(socket, transfer, target, digest);
}

ResultCode CFSFileTransfer::ReceiveFile(CJUXStream* socket, CFSFileTransfer& transfer, const PeerReceiveTarget& target,
                                        uint8_t* digest) {
    return transfer.runOnce(socket, [&](CJUXStream& stream) { return transfer.receiveFile(stream, target, digest); });
}

ResultCode CFSFileTransfer::receiveFile(CJUXStream& socket, const PeerReceiveTarget& target, uint8_t* digest) {
    uint8_t offer = 0;
    if (!socket.ReadAll(&offer, 1)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Failed to read file transfer flags: %ls, Client: %I64u, Error: %d.", target.text.CStr(),
               target.clientId, static_cast<int32_t>(StreamError(socket)));
        FSAddError(0x1602);
        return ER_SocketReadFailed;
    }
    if (offer == kTransferNotAvailable) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"File is not available at remote client: %ls, Client: %I64u",
               target.text.CStr(), target.clientId);
        FSAddError(0x1603);
        return ER_FileNotAvailable;
    }
    if (offer == kTransferNotMember) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Client is not joined to share: %ls, Client: %I64u",
               target.text.CStr(), target.clientId);
        FSAddError(0x1604);
        return ER_ClientIsNotJoinedToShare;
    }
    // The basis a delta would use: the earlier attempt's data, else the file in place.
    uint64_t basis = 0;
    FSFileInfo info;
    if (CFSFileImpl::GetFileInfo(target.primaryTemp, info) && info.exists) {
        basis = info.size;
    } else if (CFSFileImpl::GetFileInfo(target.destination, info) && info.exists) {
        basis = info.size;
    }
    const uint64_t remote = target.expectedSize;
    const bool copy = offer != kTransferSync || remote <= BlockSizeOf(basis) || basis <= BlockSizeOf(remote) ||
                      basis <= kDeltaFromSize || !DeltaBasisOffered(basis);
    const uint8_t choice = copy ? kTransferCopy : kTransferSync;
    if (!socket.WriteAll(&choice, 1) || !socket.Flush()) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Failed to send file transfer flags: %ls, Client: %I64u, Error: %d",
               target.text.CStr(), target.clientId, static_cast<int32_t>(StreamError(socket)));
        FSAddError(0x1605);
        return ER_SocketWriteFailed;
    }
    return copy ? copyReceive(socket, target, digest) : syncReceive(socket, target, digest);
}

ResultCode CFSFileTransfer::copyReceive(CJUXStream& socket, const PeerReceiveTarget& target, uint8_t* digest) {
    const TJUXStringW tempText = target.primaryTemp.full();
    FSShareItem tempItem;
    CJUXFile temp;
    if (!OpenItem(target.primaryTemp, tempItem, temp, JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Couldn't open temporary file: %ls.", tempText.CStr());
        FSAddError(0x1609);
        return ER_FileOpen;
    }
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"File copy started from remote client: %I64u, File: %ls, Tempfile: %ls",
           target.clientId, target.destination.full().CStr(), tempText.CStr());
    // Two pieces: the one being written and the next, of which whatever has come already is taken
    // before the write. A virtual socket reuses its buffer only once it was read to the end, so taking
    // the next piece's first bytes early lets the session refill it while this piece is written and
    // hashed, instead of after. A large file's digest is taken on a helper thread meanwhile.
    std::unique_ptr<uint8_t[]> buffers(new uint8_t[2 * kCopyPiece]);
    uint8_t* buffer = buffers.get();
    uint8_t* next = buffer + kCopyPiece;
    DWORD ahead = 0;  // bytes of `buffer` taken while the piece before it was written
    PieceHasher hasher;
    if (target.expectedSize >= PieceHasher::kHelperFrom) hasher.StartHelper();
    ResultCode result = ER_Success;
    for (uint64_t remaining = target.expectedSize; remaining > 0;) {
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(remaining, kCopyPiece));
        if (ahead < n && !socket.ReadAll(buffer + ahead, n - ahead)) {
            result = ER_SocketReadFailed;
            break;
        }
        // Only what can be had without waiting; a failure here shows at that piece's whole-read.
        DWORD taken = 0;
        if (remaining > n && socket.Available() &&
            !socket.Read(next, static_cast<DWORD>(std::min<uint64_t>(remaining - n, kCopyPiece)), &taken)) {
            taken = 0;
        }
        if (!temp.WriteAll(buffer, n)) {
            result = ER_SocketWriteFailed;
            break;
        }
        hasher.Add(buffer, n);
        if (m_tracked != nullptr) m_tracked->reportTransferred(n);
        remaining -= n;
        std::swap(buffer, next);
        ahead = taken;
    }
    hasher.Final(digest);
    if (result == ER_Success && !temp.Close()) result = ER_FileWrite;
    if (result == ER_Success && SameDigest(target.destination, target.expectedSize, digest)) result = ER_Same_file;
    if (result != ER_Success && result != ER_Same_file) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Couldn't copy file from client: %I64u, File: %ls, Tempfile: %ls, Error: %ls.", target.clientId,
               target.destination.full().CStr(), tempText.CStr(), ResultCodeName(result).CStr());
        FSAddError(0x160A);
    }
    return result;
}

ResultCode CFSFileTransfer::syncReceive(CJUXStream& socket, const PeerReceiveTarget& target, uint8_t* digest) {
    const TJUXStringW tempText = target.primaryTemp.full();
    // Looked at before the file is opened: should it be replaced or written to from here on, the look
    // after the run differs and the basis no longer stands for it.
    FSFileInfo before;
    const bool inPlace = CFSFileImpl::GetFileInfo(target.destination, before) && before.exists && !before.isDirectory;
    FSShareItem oldItem;
    CJUXFile old;
    if (!OpenItem(target.destination, oldItem, old, JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Open file failed: %ls", target.destination.full().CStr());
    }
    FSFileInfo info;
    const bool hadTemp = CFSFileImpl::GetFileInfo(target.primaryTemp, info) && info.exists;
    FSShareItem tempItem;
    CJUXFile temp;
    if (!OpenItem(target.primaryTemp, tempItem, temp, JUX_FILE_OPEN_ALWAYS, JUX_FILE_READ | JUX_FILE_WRITE)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Open file failed: %ls", tempText.CStr());
        FSAddError(0x1606);
        return ER_FileOpen;
    }
    if (!temp.Seek(0, 0)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Seek to the beginning of the file failed: %ls", tempText.CStr());
        FSAddError(0x1607);
        return ER_FileOpen;
    }
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"File sync started from remote client: %I64u, File: %ls, Tempfile: %ls",
           target.clientId, target.destination.full().CStr(), tempText.CStr());

    CFSClientSocket client(socket);
    CFileTransferSocket channel(client);
    CFileSyncDestState state;
    state.oldFile = &old;
    state.partialFile = &temp;
    state.expectedSize = target.expectedSize;
    bool same = false;
    uint32_t code = 0;
    ResultCode replaced = ER_Success;
    if (!hadTemp) {
        state.outputFile = &temp;
        code = CFileTransfer::SyncDest(channel, state, same, digest, m_tracked);
        if (!temp.Close() && code == kDeltaDone) code = kDeltaSourceFailed;
    } else {
        // The earlier data is part of the basis: the new file goes to the secondary name, which then
        // replaces it. A secondary file left by an earlier run starts empty.
        FSSharePath secondary{target.primaryTemp.root, ToSecondaryTempName(target.primaryTemp.relative)};
        FSShareItem outItem;
        CJUXFile out;
        if (!OpenItem(secondary, outItem, out, JUX_FILE_CREATE_ALWAYS, JUX_FILE_READ | JUX_FILE_WRITE)) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Open file failed: %ls", secondary.full().CStr());
            FSAddError(0x1606);
            return ER_FileOpen;
        }
        state.outputFile = &out;
        code = CFileTransfer::SyncDest(channel, state, same, digest, m_tracked);
        temp.Close();
        if (!out.Close() && code == kDeltaDone) code = kDeltaSourceFailed;
        replaced = replacePrimaryTemp(target.primaryTemp, secondary);
    }
    ResultCode result = code == kDeltaDone ? ER_Success : ER_General;
    if (result == ER_Success && replaced != ER_Success) result = replaced;
    // Only the file in place holding exactly this content makes the transfer moot; the basis may be
    // the earlier attempt's temporary file, which the job must still install.
    old.Close();
    if (result == ER_Success) {
        // With no earlier data the basis is the file in place, which the rebuild compared with the
        // new content as it went: unchanged since, reading it back and hashing it would only repeat
        // that.
        FSFileInfo after;
        const bool basisIsFile = inPlace && !hadTemp && state.partialSize == 0 && state.oldSize == before.size &&
                                 CFSFileImpl::GetFileInfo(target.destination, after) && after.exists &&
                                 !after.isDirectory && after.size == before.size &&
                                 after.lastWriteTime == before.lastWriteTime;
        const bool inPlaceIsNew = basisIsFile ? before.size == target.expectedSize && state.outputIsBasis
                                              : SameDigest(target.destination, target.expectedSize, digest);
        if (inPlaceIsNew) result = ER_Same_file;
    }
    if (result != ER_Success && result != ER_Same_file) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Couldn't sync file from client: %I64u, File: %ls, Tempfile: %ls, Error: %ls.", target.clientId,
               target.destination.full().CStr(), tempText.CStr(), ResultCodeName(result).CStr());
        FSAddError(0x1608);
    }
    return result;
}

ResultCode CFSFileTransfer::replacePrimaryTemp(const FSSharePath& primary, const FSSharePath& secondary) {
    DWORD error = 0;
    bool deleted = false;
    for (int attempt = 0; attempt < 6 && !deleted; ++attempt) {
        deleted = DeleteItem(primary, error);
        if (!deleted && attempt < 5 && JUXMapWin32Error(error) != 0) vesku::platform::Pause(500);
    }
    if (!deleted) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Cannot replace the primary temp file (%ls) with the secondary temp file (%ls), delete. Error: %ls",
               primary.full().CStr(), secondary.full().CStr(), JUXGetErrorText(JUXMapWin32Error(error)));
        FSAddError(0x160B);
        return ER_FileDelete;
    }
    bool moved = false;
    for (int attempt = 0; attempt < 6 && !moved; ++attempt) {
        moved = !primary.relative.IsEmpty() && !secondary.relative.IsEmpty() &&
                CFSFileImpl::Move(secondary, primary, false);
        error = moved ? 0 : GetLastError();
        if (!moved && attempt < 5 && JUXMapWin32Error(error) != 0) vesku::platform::Pause(500);
    }
    if (!moved) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Cannot replace the primary temp file (%ls) with the secondary temp file (%ls), move. Error: %ls",
               primary.full().CStr(), secondary.full().CStr(), JUXGetErrorText(JUXMapWin32Error(error)));
        FSAddError(0x160B);
        return ER_FileWrite;
    }
    return ER_Success;
}
