/*
 * Carries out file and folder operations on absolute paths, on items named by share and relative
 * path, and on share items that are already open. An absolute path goes straight to the system
 * call, while a share's item is first reached by a walk from the share's folder, and the call then
 * uses the path that walk provides. Both meet in common helpers through a Target, which keeps the
 * path to act on apart from the name to log. The last error travels alongside the results, and
 * some callers decide by it, so the order of logging and system calls matters.
 */
#include "engine/state/fs_file.h"

#include <atomic>

#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "engine/state/share_item.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/files/file_beneath.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "platform/shell/shell_folders.h"
#include "runtime/io/file.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"
#include "runtime/text/date_time.h"

namespace {

constexpr const WCHAR* kImplTag = u"CFSFileImpl";
constexpr const WCHAR* kFileTag = u"CFSFile";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The pointer is loaded anew for each line, so a change of logger takes effect at once. The
// acquire order pairs with a releasing store, making the logger's own setup visible to this
// thread.
JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

bool IsAbsolute(const TJUXStringW& path) { return path.GetLength() > 0 && path[0] == u'/'; }

// Attributes of the item itself, or INVALID_FILE_ATTRIBUTES (without touching the disk for a path
// that is not absolute).
DWORD Attributes(const TJUXStringW& path) {
    // The last error is not set on this path, so it says nothing about why a relative path gave no
    // attributes.
    if (!IsAbsolute(path)) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(path.CStr());
}

bool IsMissingError(DWORD code) {
    // A name the system cannot accept counts as missing too, since no item can stand under it.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
}

// The time as the log shows it.
TJUXStringW TimeText(uint64_t fileTime) {
    TJUXStringA narrow;
    // The low 32 bits go first and the high 32 bits second, the order of the FILETIME fields.
    JUXFileTimeToText(FILETIME{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)}, narrow, false);
    return TJUXStringW::ConvertUtf8(narrow);
}

// Closes a handle GetFileInfo opened; logs and counts a failure.
bool CloseInfoHandle(HANDLE handle, const TJUXStringW& path) {
    if (CloseHandle(handle)) return true;
    JUXLog(Logger(), JUX_LOG_ERROR, kImplTag, u"", u"::CloseHandle(%ls) failed: %ls.", path.CStr(),
           JUXGetLastErrorText());
    FSAddError(kErrorCloseHandle);
    return false;
}

// Where an operation acts and how its log lines name the item. An absolute path acts on itself; a
// share's item acts through the folder its walk holds, and is named by its full path.
struct Target {
    // Both members are references, so the strings must outlive the Target. Callers therefore keep
    // the full path in a local variable for as long as the operation runs.
    const TJUXStringW& access;
    const TJUXStringW& shown;
};

// Logs why a share's item was refused, when the reason is not simply that it is missing; the last
// error stays as the walk set it.
void LogRefusal(const FSSharePath& path, const WCHAR* tag, const WCHAR* operation) {
    // Saved before logging, which may itself change the last error, and put back at the end.
    // CreateDirectoryRecursive and GetFileInfo depend on reading the walk's own code after a
    // failure.
    DWORD error = GetLastError();
    if (error == ERROR_STOPPED_ON_SYMLINK || error == ERROR_INVALID_NAME) {
        JUXLog(Logger(), JUX_LOG_WARNING, tag, u"", u"%ls: refused \"%ls\": %ls", operation, path.full().CStr(),
               JUXGetLastErrorText());
    }
    SetLastError(error);
}

// Walks to a share's item and runs op on it; `refused` when the walk fails.
template <class Result, class Op>
Result OnShareItem(const FSSharePath& path, const WCHAR* tag, const WCHAR* operation, Result refused, Op op) {
    // The item stays open until op has returned, because the access path is only meant to be used
    // while the walk behind it is held.
    FSShareItem item;
    if (!item.Open(path)) {
        LogRefusal(path, tag, operation);
        // Each operation chooses its own answer for a failed walk: false for an action or an
        // existence check, but true for IsHiddenOrSystem and IsReparsePoint, so an item that
        // cannot be reached looks like one to leave alone.
        return refused;
    }
    TJUXStringW shown = path.full();
    return op(item, Target{item.accessPath(), shown});
}

}  // namespace

namespace vesku::state {

// An empty path is refused as well, because it has no leading slash. The last error is not set
// here, so the caller learns of the refusal from the return value and the log.
bool AcceptItemPath(const TJUXStringW& path, const WCHAR* tag, const WCHAR* operation) {
    if (IsAbsolute(path)) return true;
    JUXLog(Logger(), JUX_LOG_ERROR, tag, u"", u"%ls: refused the path \"%ls\", which is not absolute.", operation,
           path.CStr());
    return false;
}

}  // namespace vesku::state

using vesku::state::AcceptItemPath;

// ---- The operations, once, on a target ----

namespace {

DWORD AttributesOf(const Target& t) { return GetFileAttributesW(t.access.CStr()); }

DWORD LongAttributes(DWORD attributes) {
    // With FILE_ATTRIBUTE_NORMAL being 0x80, a failure becomes 0xFFFFFF7F. That no longer equals
    // INVALID_FILE_ATTRIBUTES, and tests for the directory, hidden or read-only bit all succeed on
    // it, so callers cannot recognise a missing item by the usual comparison.
    if (attributes == INVALID_FILE_ATTRIBUTES) return ~DWORD{FILE_ATTRIBUTE_NORMAL};
    // A plain 0x80 becomes 0x20, and a read-only directory, 0x11, becomes 0x31.
    return (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_ARCHIVE;
}

bool ClearReadOnlyOn(const Target& t) {
    DWORD attributes = AttributesOf(t);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // Writes the other bits back as they were read, because SetFileAttributesW replaces the whole
    // set.
    return SetFileAttributesW(t.access.CStr(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) != FALSE;
}

bool RemoveDirectoryOn(const Target& t) {
    // The result is ignored, since the removal itself gives the answer. When the removal fails,
    // the folder stays behind without its read-only bit.
    ClearReadOnlyOn(t);
    return RemoveDirectoryW(t.access.CStr()) != FALSE;
}

// True means the question was answered, not that the item exists: for a missing item it returns
// true and leaves info as the caller reset it. False means the state of the item is unknown, and
// must not be taken for a deletion.
bool GetFileInfoOn(const Target& t, FSFileInfo& info) {
    DWORD attributes = AttributesOf(t);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (IsMissingError(code)) return true;
        JUXLog(Logger(), JUX_LOG_WARNING, kImplTag, u"", u"::GetFileAttributesW(%ls) failed: %ls. Error code: %d.",
               t.shown.CStr(), JUXGetLastErrorText(), static_cast<int32_t>(code));
        return false;
    }
    // A first reading, needed to choose the open flags, as a directory cannot be opened without
    // FILE_FLAG_BACKUP_SEMANTICS. It is read again from the handle below, because another item may
    // have taken the name in between.
    info.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Access 0 opens the item itself: a link is read as the link, never as what it points to.
    DWORD flags =
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | (info.isDirectory ? FILE_FLAG_BACKUP_SEMANTICS : 0u);
    HANDLE handle = CreateFileW(t.access.CStr(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Taken before the log call can change it. An item that vanished after its attributes were
        // read counts as missing, and the directory flag is cleared so that it does not describe
        // something that is gone.
        DWORD code = GetLastError();
        JUXLog(Logger(), JUX_LOG_WARNING, kImplTag, u"", u"::CreateFileW(%ls) failed: %ls.", t.shown.CStr(),
               JUXGetLastErrorText());
        info.isDirectory = false;
        return IsMissingError(code);
    }
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(handle, &data)) {
        DWORD code = GetLastError();
        JUXLog(Logger(), JUX_LOG_WARNING, kImplTag, u"", u"::GetFileInformationByHandle(%ls) failed: %ls.",
               t.shown.CStr(), JUXGetLastErrorText());
        CloseHandle(handle);
        info.isDirectory = false;
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    info.attributes = data.dwFileAttributes;
    info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The high word counts units of 4294967296, so high 1 and low 5 give 4294967301. Widening to
    // 64 bits before the shift keeps the high word from being lost.
    info.lastWriteTime = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    // A link count of 0 means the name was removed while this handle still held the file, so it is
    // reported as not existing although it could be opened.
    info.exists = data.nNumberOfLinks != 0;
    info.size = info.isDirectory ? 0 : (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    // A failed close turns the answer into false even though info has been filled in by then.
    return CloseInfoHandle(handle, t.shown);
}

bool SetTimeOn(const Target& t, uint64_t lastWriteTime) {
    DWORD attributes = LongAttributes(AttributesOf(t));
    // Only a read-only item needs the second call that gives its bit back: for any other the first
    // call already left the attributes as they end (a download sets the time of every file it makes).
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    // A read-only file cannot be opened for writing, so the bit has to go before the open. For
    // attributes of 0x21 this writes 0x20, and 0x21 is written back both after a failed open and
    // at the end.
    SetFileAttributesW(t.access.CStr(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    HANDLE handle = CreateFileW(t.access.CStr(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        JUXLog(Logger(), JUX_LOG_ERROR, kImplTag, u"", u"Open file failed: %ls, Error: %ls.", t.shown.CStr(),
               JUXGetLastErrorText());
        FSAddError(kErrorOpenFile);
        if (readOnly) SetFileAttributesW(t.access.CStr(), attributes);
        return false;
    }
    FILETIME time{static_cast<DWORD>(lastWriteTime), static_cast<DWORD>(lastWriteTime >> 32)};
    // The two null pointers leave the creation and access times alone.
    bool set = SetFileTime(handle, nullptr, nullptr, &time) != FALSE;
    if (!set) {
        // Logged before the handle is closed and the attributes are restored, as either call may
        // overwrite the error that explains the failure.
        JUXLog(Logger(), JUX_LOG_ERROR, kImplTag, u"", u"SetTime(%ls, %ls) failed. Error: %ls.", t.shown.CStr(),
               TimeText(lastWriteTime).CStr(), JUXGetLastErrorText());
        FSAddError(kErrorSetFileTime);
    }
    CloseHandle(handle);
    if (readOnly) SetFileAttributesW(t.access.CStr(), attributes);
    return set;
}

bool GetFileSizeOn(const Target& t, uint64_t& size) {
    HANDLE handle = CreateFileW(t.access.CStr(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        JUXLog(Logger(), JUX_LOG_ERROR, kFileTag, u"", u"Open file failed: %ls, Error: %ls.", t.shown.CStr(),
               JUXGetLastErrorText());
        FSAddError(kErrorOpenFile);
        return false;
    }
    DWORD high = 0;
    DWORD low = ::GetFileSize(handle, &high);
    // INVALID_FILE_SIZE is 0xFFFFFFFF, which is also the true low half for a file of 4294967295
    // bytes, so the last error has to tell the two apart. On failure size keeps the caller's
    // value.
    bool ok = !(low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS);
    if (ok) size = (uint64_t{high} << 32) | low;
    CloseHandle(handle);
    return ok;
}

bool IsDirectoryEmptyAt(const TJUXStringW& folder) {
    CJUXFindFile find;
    // A folder that cannot be listed counts as empty, so true does not prove that the folder
    // exists.
    if (!find.First(folder.CStr())) return true;
    JUXFindEntry entry;
    while (find.Next(&entry, nullptr)) {
        // Hidden entries do not count. A folder holding nothing but hidden files is called empty
        // here, although RemoveDirectoryW would still refuse to remove it.
        if ((entry.attributes & FILE_ATTRIBUTE_HIDDEN) == 0) return false;
    }
    return true;
}

}  // namespace

// ---- Absolute paths ----

bool FileExists(const TJUXStringW& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const TJUXStringW& path) {
    // The empty path counts as a directory, while FileExists gives false for it.
    if (path.IsEmpty()) return true;
    DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

DWORD GetFileAttributesLong(const TJUXStringW& path) { return LongAttributes(Attributes(path)); }

bool CreateDirectoryOnce(const TJUXStringW& path) {
    if (!AcceptItemPath(path, kImplTag, u"CreateDirectoryOnce")) return false;
    return CreateDirectoryW(path.CStr(), nullptr) != FALSE;
}

bool CreateDirectoryRecursive(const TJUXStringW& path) {
    if (!AcceptItemPath(path, kImplTag, u"CreateDirectoryRecursive")) return false;
    // Tries the whole path first, so the usual case of an existing parent costs one call. A folder
    // that already exists gives false, as CreateDirectoryW fails for it.
    if (CreateDirectoryW(path.CStr(), nullptr)) return true;
    TJUXStringW parent;
    // Ends the recursion: once the parent is the root, there is nothing left above to make.
    if (!GetParentPath(path, parent) || IsRootPath(parent)) return false;
    // The result is not needed, because the second attempt shows whether the parents stand. For
    // /a/b/c with /a missing, the calls fail on c, b and then succeed on a, after which b and c
    // are made on the way back.
    CreateDirectoryRecursive(parent);
    return CreateDirectoryW(path.CStr(), nullptr) != FALSE;
}

bool IsDirectoryEmpty(const TJUXStringW& path) {
    if (!IsAbsolute(path)) return true;
    return IsDirectoryEmptyAt(path);
}

bool CFSFileImpl::IsHiddenOrSystem(const TJUXStringW& path) {
    DWORD attributes = Attributes(path);
    // An item whose attributes cannot be read counts as hidden, so a caller that skips hidden
    // items skips it as well.
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

bool CFSFileImpl::IsReparsePoint(const TJUXStringW& path) {
    DWORD attributes = Attributes(path);
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool CFSFileImpl::SetAttributes(const TJUXStringW& path, DWORD attributes) {
    if (!AcceptItemPath(path, kImplTag, u"SetAttributes")) return false;
    return SetFileAttributesW(path.CStr(), attributes) != FALSE;
}

bool CFSFileImpl::ClearReadOnly(const TJUXStringW& path) {
    if (!AcceptItemPath(path, kImplTag, u"ClearReadOnly")) return false;
    return ClearReadOnlyOn(Target{path, path});
}

bool CFSFileImpl::RemoveDirectory(const TJUXStringW& path) {
    if (!AcceptItemPath(path, kImplTag, u"RemoveDirectory")) return false;
    return RemoveDirectoryOn(Target{path, path});
}

bool CFSFileImpl::Delete(const TJUXStringW& path) {
    if (!AcceptItemPath(path, kImplTag, u"Delete")) return false;
    // The trash comes first, and 0 means success. If that fails the file is deleted for good, so
    // true does not promise that it can be restored.
    if (CJUXFile::DeleteToTrash(path.CStr()) == 0) return true;
    return DeleteFileW(path.CStr()) != FALSE;
}

bool CFSFileImpl::Move(const TJUXStringW& existingPath, const TJUXStringW& newPath, bool replace) {
    if (!AcceptItemPath(existingPath, kImplTag, u"Move") || !AcceptItemPath(newPath, kImplTag, u"Move")) return false;
    // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into
    // a copy and a delete. Without replace, an existing target makes the move fail.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0u);
    return MoveFileExW(existingPath.CStr(), newPath.CStr(), flags) != FALSE;
}

bool CFSFileImpl::GetFileInfo(const TJUXStringW& path, FSFileInfo& info) {
    // Reset before the path is checked, so even a refused call leaves no values from an earlier
    // item behind.
    info = FSFileInfo();
    if (!AcceptItemPath(path, kImplTag, u"GetFileInfo")) return false;
    return GetFileInfoOn(Target{path, path}, info);
}

bool CFSFileImpl::SetTime(const TJUXStringW& path, uint64_t lastWriteTime) {
    if (!AcceptItemPath(path, kImplTag, u"SetTime")) return false;
    return SetTimeOn(Target{path, path}, lastWriteTime);
}

TJUXStringW CFSFileImpl::GetDefaultShareFolder() {
    WCHAR documents[MAX_PATH];
    // An empty string tells the caller that no default could be worked out.
    if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents) != S_OK) {
        return TJUXStringW();
    }
    TJUXStringW folder(documents);
    TJUXStringW parent;
    if (!GetParentPath(folder, parent)) return TJUXStringW();
    // The folder goes beside the documents folder, not inside it: /home/ann/Documents gives
    // /home/ann/My Vesku.
    return JoinPath(parent, TJUXStringW(u"My Vesku"));
}

bool CFSFile::GetFileSize(const TJUXStringW& path, uint64_t& size) {
    if (!AcceptItemPath(path, kFileTag, u"GetFileSize")) return false;
    return GetFileSizeOn(Target{path, path}, size);
}

// ---- A share's items: each walks from the share's folder first ----

bool FileExists(const FSSharePath& path) {
    // A missing folder on the way makes the walk fail, which gives the same false as a missing
    // item at the end.
    return OnShareItem(path, kImplTag, u"FileExists", false,
                       [](FSShareItem&, const Target& t) { return AttributesOf(t) != INVALID_FILE_ATTRIBUTES; });
}

bool IsDirectory(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"IsDirectory", false, [](FSShareItem&, const Target& t) {
        DWORD attributes = AttributesOf(t);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    });
}

DWORD GetFileAttributesLong(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"GetFileAttributesLong", LongAttributes(INVALID_FILE_ATTRIBUTES),
                       [](FSShareItem&, const Target& t) { return LongAttributes(AttributesOf(t)); });
}

bool CreateDirectoryOnce(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"CreateDirectoryOnce", false, [](FSShareItem&, const Target& t) {
        return CreateDirectoryW(t.access.CStr(), nullptr) != FALSE;
    });
}

bool CreateDirectoryRecursive(const FSSharePath& path) {
    if (CreateDirectoryOnce(path)) return true;
    // Only a missing folder on the way is worth making; a link on the way stays refused.
    if (GetLastError() != ERROR_PATH_NOT_FOUND) return false;
    FSSharePath parent;
    // An empty relative path is the share's own folder, which is not created here: if it is
    // missing, the call fails instead of building a new, empty share.
    if (!path.parent(parent) || parent.relative.IsEmpty()) return false;
    // For docs/2012/a with docs missing, this goes down to docs, creates it, and then creates
    // docs/2012 and a on the way back. Each level walks again from the share's folder, so a link
    // that appears meanwhile is refused.
    CreateDirectoryRecursive(parent);
    return CreateDirectoryOnce(path);
}

bool IsDirectoryEmpty(const FSSharePath& path) {
    FSShareItem item;
    // OpenFolder is used because the folder itself is to be listed, not looked up as an entry of
    // its parent. A refusal gives true, as for an absolute path that cannot be listed.
    if (!item.OpenFolder(path)) {
        LogRefusal(path, kImplTag, u"IsDirectoryEmpty");
        return true;
    }
    return IsDirectoryEmptyAt(item.accessPath());
}

// Looks in the item's folder for an entry whose name differs only in case, such as a.TXT when the
// path ends in A.txt. The first match is reported; false also covers a folder that cannot be
// opened or listed.
bool HoldsOtherSpelling(const FSSharePath& path, TJUXStringW* other) {
    FSSharePath parent;
    TJUXStringW name;
    if (!path.parent(parent) || !GetFileName(path.relative, name)) return false;
    FSShareItem folder;
    if (!folder.OpenFolder(parent)) return false;
    // The key is a separate string because MakeLower changes its string in place, and the exact
    // spelling is still needed to pass over the item itself.
    TJUXStringW key(name.CStr(), name.GetLength());
    key.MakeLower();
    CJUXFindFile find;
    if (!find.First(folder.accessPath().CStr())) return false;
    JUXFindEntry entry;
    while (find.Next(&entry, nullptr)) {
        if (entry.name == name) continue;
        constexpr DWORD kNeverSynced =
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        // Hidden and system entries, links and devices do not count as a clash, even when the
        // folded names are equal.
        if (entry.attributes & kNeverSynced) continue;
        if (!IsValidFileName(entry.name)) continue;
        TJUXStringW folded(entry.name.CStr(), entry.name.GetLength());
        folded.MakeLower();
        if (!(folded == key)) continue;
        // Written just on a match, so the caller's string is untouched when the result is false. A
        // null pointer asks for the yes or no alone.
        if (other != nullptr) *other = entry.name;
        return true;
    }
    return false;
}

bool CFSFileImpl::IsHiddenOrSystem(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"IsHiddenOrSystem", true, [](FSShareItem&, const Target& t) {
        DWORD attributes = AttributesOf(t);
        return attributes == INVALID_FILE_ATTRIBUTES ||
               (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    });
}

bool CFSFileImpl::IsReparsePoint(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"IsReparsePoint", true, [](FSShareItem&, const Target& t) {
        DWORD attributes = AttributesOf(t);
        return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    });
}

bool CFSFileImpl::SetAttributes(const FSSharePath& path, DWORD attributes) {
    return OnShareItem(path, kImplTag, u"SetAttributes", false, [attributes](FSShareItem&, const Target& t) {
        return SetFileAttributesW(t.access.CStr(), attributes) != FALSE;
    });
}

bool CFSFileImpl::ClearReadOnly(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"ClearReadOnly", false,
                       [](FSShareItem&, const Target& t) { return ClearReadOnlyOn(t); });
}

bool CFSFileImpl::RemoveDirectory(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"RemoveDirectory", false,
                       [](FSShareItem&, const Target& t) { return RemoveDirectoryOn(t); });
}

bool CFSFileImpl::Delete(const FSSharePath& path) {
    return OnShareItem(path, kImplTag, u"Delete", false, [](FSShareItem& item, const Target& t) {
        // Works from the open folder and the entry's name, so the item is not looked up again
        // through its full path, where a folder on the way could have been swapped since the walk.
        if (MoveFolderEntryToTrash(item.folder(), item.name().CStr(), t.shown.CStr()) == ERROR_SUCCESS) return true;
        return DeleteFileW(t.access.CStr()) != FALSE;
    });
}

bool CFSFileImpl::Move(const FSSharePath& existingPath, const FSSharePath& newPath, bool replace) {
    // Both items are declared out here so that both walks are still held when the move runs. A
    // refusal of either one leaves the disk unchanged.
    FSShareItem from;
    FSShareItem to;
    if (!from.Open(existingPath)) {
        LogRefusal(existingPath, kImplTag, u"Move");
        return false;
    }
    if (!to.Open(newPath)) {
        LogRefusal(newPath, kImplTag, u"Move");
        return false;
    }
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0u);
    return MoveFileExW(from.accessPath().CStr(), to.accessPath().CStr(), flags) != FALSE;
}

bool CFSFileImpl::GetFileInfo(const FSSharePath& path, FSFileInfo& info) {
    info = FSFileInfo();
    // Does its own walk because OnShareItem has one answer for all failures, while here a missing
    // folder means true with an empty info and a refusal means false.
    FSShareItem item;
    if (!item.Open(path)) {
        // A folder on the way that is missing or no folder: the item is not there. Anything else
        // (a link on the way, a path that leaves the share) is no answer.
        if (GetLastError() == ERROR_PATH_NOT_FOUND) return true;
        LogRefusal(path, kImplTag, u"GetFileInfo");
        return false;
    }
    TJUXStringW shown = path.full();
    return GetFileInfoOn(Target{item.accessPath(), shown}, info);
}

bool CFSFileImpl::SetTime(const FSSharePath& path, uint64_t lastWriteTime) {
    return OnShareItem(path, kImplTag, u"SetTime", false,
                       [lastWriteTime](FSShareItem&, const Target& t) { return SetTimeOn(t, lastWriteTime); });
}

// ---- An open item: the walk that opened it serves every call ----

namespace {

// False with ERROR_INVALID_HANDLE for an item that is not open.
bool IsOpenItem(const FSShareItem& item) {
    if (item.isOpen()) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

// Opens an item for several calls in a row, saving a new walk for each. With a sibling the opening
// goes through OpenBeside, otherwise the walk starts at the share's folder. After a failure the
// last error still holds the reason.
bool OpenShareItem(FSShareItem& item, const FSSharePath& path, const WCHAR* operation, const FSShareItem* sibling) {
    const bool opened = sibling != nullptr ? item.OpenBeside(*sibling, path) : item.Open(path);
    if (!opened) LogRefusal(path, kImplTag, operation);
    return opened;
}

DWORD GetFileAttributesLong(const FSShareItem& item) {
    // An item that is not open gives the same nearly full set of bits as a missing one. Unlike the
    // calls that change something, this one does not set the last error.
    if (!item.isOpen()) return LongAttributes(INVALID_FILE_ATTRIBUTES);
    return LongAttributes(GetFileAttributesW(item.accessPath().CStr()));
}

bool CFSFileImpl::SetAttributes(const FSShareItem& item, DWORD attributes) {
    if (!IsOpenItem(item)) return false;
    return SetFileAttributesW(item.accessPath().CStr(), attributes) != FALSE;
}

bool CFSFileImpl::SetTime(const FSShareItem& item, uint64_t lastWriteTime) {
    if (!IsOpenItem(item)) return false;
    // Kept in a local because the Target refers to it until SetTimeOn has finished logging.
    const TJUXStringW shown = item.path().full();
    return SetTimeOn(Target{item.accessPath(), shown}, lastWriteTime);
}

bool CFSFileImpl::Move(const FSShareItem& existing, const FSShareItem& target, bool replace) {
    // Both items have to be open already, and they stay open afterwards. Their path objects still
    // name the old places, as the move changes the disk and not the items.
    if (!IsOpenItem(existing) || !IsOpenItem(target)) return false;
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0u);
    return MoveFileExW(existing.accessPath().CStr(), target.accessPath().CStr(), flags) != FALSE;
}

bool CFSFile::GetFileSize(const FSSharePath& path, uint64_t& size) {
    // The size is captured by reference and written when the reading succeeds, so a refused walk
    // leaves the caller's value as it was.
    return OnShareItem(path, kFileTag, u"GetFileSize", false,
                       [&size](FSShareItem&, const Target& t) { return GetFileSizeOn(t, size); });
}
