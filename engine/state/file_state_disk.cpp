// The parts of FileState that look at the disk.
#include "engine/state/engine_core_services.h"
#include "engine/state/engine_paths.h"
#include "engine/state/file_digest.h"
#include "engine/state/file_state.h"
#include "engine/state/fs_file.h"
#include "platform/files/files.h"
#include "runtime/log/logger.h"

namespace {

const WCHAR* TrueFalse(bool value) { return value ? u"true" : u"false"; }

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

void FileState::computeContentHash() {
    if (deleted || directory || contentHash.GetLength() > 0) return;
    FSSharePath item;
    if (!getSharePath(item)) return;
    FileDigest digest;
    TJUXByteBuffer hash;
    if (digest.compute(item, hash)) setContentHash(hash.GetData(), hash.GetLength());
}

FileState::UploadHash FileState::hashRecordedContent() {
    setContentHash(nullptr, 0);
    FSSharePath item;
    if (deleted || directory || !getSharePath(item)) return UploadHash::kUnreadable;
    if (!checkConsistency(true)) return UploadHash::kChanged;
    FileDigest digest;
    TJUXByteBuffer hash;
    if (!digest.computePrefix(item, size, hash)) return UploadHash::kUnreadable;
    // A change while the digest read (same size, a new time) would leave the hash between versions.
    if (!checkConsistency(true)) return UploadHash::kChanged;
    setContentHash(hash.GetData(), hash.GetLength());
    return UploadHash::kHashed;
}

bool FileState::checkConsistency(bool ignoreVersion) const {
    // Without a known folder (or with a path that would leave the share) nothing on disk can
    // belong to this state: the disk side counts as absent, and no path relative to the working
    // directory is ever looked at.
    FSSharePath item;
    TJUXStringW fullPath = getSharePath(item) ? item.full() : TJUXStringW();
    FSFileInfo info;
    bool syncable = false;
    if (!fullPath.IsEmpty()) {
        if (!CFSFileImpl::GetFileInfo(item, info)) {
            JUXLog(Logger(), JUX_LOG_DEBUG, u"FileState", u"",
                   u"Consistency check failed for file: %ls, can not get fileinfo", fullPath.CStr());
            return false;
        }
        // The item's own attributes came with its information: only its folders are walked again.
        syncable = ArePathComponentsSyncable(item, info.exists ? info.attributes : INVALID_FILE_ATTRIBUTES);
    }
    bool hiddenOrSystem = (info.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    bool onDisk = info.exists && syncable && !hiddenOrSystem;
    bool inDatabase = !deleted && (ignoreVersion || dbVersion != 0);
    const WCHAR* shown = fullPath.IsEmpty() ? path.CStr() : fullPath.CStr();
    if (onDisk != inDatabase) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"FileState", u"",
               u"Consistency check failed for file: %ls, FS exist: %ls (origExist: %ls, syncable: %ls, hiddenOrSystem: "
               u"%ls), DB exist: %ls (deleted: %ls, ignore version: %ls, version: %I64u)",
               shown, TrueFalse(onDisk), TrueFalse(info.exists), TrueFalse(syncable), TrueFalse(hiddenOrSystem),
               TrueFalse(inDatabase), TrueFalse(deleted), TrueFalse(ignoreVersion), dbVersion);
        return false;
    }
    if (!onDisk) return true;
    if (info.isDirectory != directory) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"FileState", u"",
               u"Consistency check failed for file: %ls, FS dir: %ls, DB dir: %ls", shown, TrueFalse(info.isDirectory),
               TrueFalse(directory));
        return false;
    }
    if (directory) return true;
    uint64_t diskTime = TruncateToSeconds(info.lastWriteTime);
    if (diskTime != lastModified) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"FileState", u"",
               u"Consistency check failed for file: %ls, FS last mod: %I64u, DB last mod: %I64u", shown, diskTime,
               lastModified);
        return false;
    }
    if (info.size != size) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"FileState", u"",
               u"Consistency check failed for file: %ls, FS size: %I64u, DB size: %I64u", shown, info.size, size);
        return false;
    }
    return true;
}
