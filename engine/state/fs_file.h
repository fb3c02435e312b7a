// The engine's operations on the files and folders of its shares: existence and attribute tests,
// folder creation and removal, deletion to the trash, moves, a file's modification time, what an
// item is on disk, and the default folder for new shares.
//
// Each operation comes in two forms:
// - On a share's item (FSSharePath: the share's folder and a path relative to it): the form for
//   everything inside a share. It reaches the item through the one confinement walk of
//   engine/state/share_item.h, so no symbolic link is followed in any component, the last one
//   included, and a link swapped in after the walk cannot redirect it. A path with a link on the way,
//   or one that would leave the share, is refused: false (or the operation's "unknown" answer),
//   logged, with GetLastError ERROR_STOPPED_ON_SYMLINK or ERROR_INVALID_NAME.
// - On an absolute engine path: for the program's own files outside the shares (the database's
//   folder, a share's folder itself). An empty or relative path is refused (false, logged), so a
//   path that lost its share folder can never act relative to the process's working directory. The
//   last component is never followed; folders on the way are taken as the system finds them.
// - On an open FSShareItem: for an operation that makes several calls on an item, which then share
//   the one walk that opened it (engine/state/share_item.h); the item names itself in log lines by
//   its full path. An item that is not open fails with ERROR_INVALID_HANDLE.
// Either way a link is an item of its own, reported with FILE_ATTRIBUTE_REPARSE_POINT.
//
// Stateless; any thread. Failures are logged under "CFSFileImpl" and "CFSFile"; opening a file
// (0x1301), setting its time (0x1302) and closing a handle (0x1300) also raise error counters.
#pragma once

#include <cstdint>

#include "engine/state/share_item.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

// Error counter codes raised here.
inline constexpr int32_t kErrorCloseHandle = 0x1300;
inline constexpr int32_t kErrorOpenFile = 0x1301;
inline constexpr int32_t kErrorSetFileTime = 0x1302;

// What GetFileInfo learned of an item.
struct FSFileInfo {
    bool exists = false;
    bool isDirectory = false;
    uint64_t size = 0;           // 0 for a directory
    uint64_t lastWriteTime = 0;  // file time, UTC, not cut to the second
    DWORD attributes = 0;
};

// Whether the item exists; false for an empty or relative path.
bool FileExists(const TJUXStringW& path);
// Whether the item exists and is a directory (a link to one is not); true for an empty path,
// false for a relative one.
bool IsDirectory(const TJUXStringW& path);
// The attributes without FILE_ATTRIBUTE_NORMAL and with FILE_ATTRIBUTE_ARCHIVE; all bits but
// FILE_ATTRIBUTE_NORMAL for a missing item (or an empty or relative path).
DWORD GetFileAttributesLong(const TJUXStringW& path);
// Creates the directory; true only when this call created it (false when it exists already).
bool CreateDirectoryOnce(const TJUXStringW& path);
// Creates the directory and its missing parents; true when the directory was created, false when
// it existed already (callers test FileExists first) or could not be made.
bool CreateDirectoryRecursive(const TJUXStringW& path);
// Whether the directory holds nothing but hidden entries; one that cannot be listed counts as empty.
bool IsDirectoryEmpty(const TJUXStringW& path);

// The same on a share's item. A folder on the way that is missing answers as a missing item, a link
// on the way as an unreachable one (false). An empty relative path names the share's folder itself.
bool FileExists(const FSSharePath& path);
bool IsDirectory(const FSSharePath& path);
DWORD GetFileAttributesLong(const FSSharePath& path);
bool CreateDirectoryOnce(const FSSharePath& path);
// Creates missing folders down from the share's folder (which must exist); never through a link.
bool CreateDirectoryRecursive(const FSSharePath& path);
// Lists the folder through the walk; a folder that cannot be reached or listed counts as empty.
bool IsDirectoryEmpty(const FSSharePath& path);
// Whether the item's folder holds another item whose name differs from the item's own only in case,
// one a listing of the folder would sync (neither a link nor hidden or system, a name the other
// computers can hold); its name in `other`. A folder that cannot be reached or listed holds none.
bool HoldsOtherSpelling(const FSSharePath& path, TJUXStringW* other = nullptr);

// Opens the share's item for an operation of several calls (Open, or OpenBeside when `sibling` is
// given); a refusal is logged under `operation` as the path forms log theirs.
bool OpenShareItem(FSShareItem& item, const FSSharePath& path, const WCHAR* operation,
                   const FSShareItem* sibling = nullptr);
DWORD GetFileAttributesLong(const FSShareItem& item);

class CFSFileImpl {
public:
    // The forms on an open item; each behaves as its path form.
    static bool SetAttributes(const FSShareItem& item, DWORD attributes);
    static bool SetTime(const FSShareItem& item, uint64_t lastWriteTime);
    static bool Move(const FSShareItem& existing, const FSShareItem& target, bool replace);

    // The forms on a share's item; each behaves as its absolute form below.
    static bool IsHiddenOrSystem(const FSSharePath& path);
    static bool IsReparsePoint(const FSSharePath& path);
    static bool SetAttributes(const FSSharePath& path, DWORD attributes);
    static bool ClearReadOnly(const FSSharePath& path);
    static bool RemoveDirectory(const FSSharePath& path);
    // The trash records the item under its full path.
    static bool Delete(const FSSharePath& path);
    // With replace, an existing target (a link included) is replaced itself, never written through.
    static bool Move(const FSSharePath& existingPath, const FSSharePath& newPath, bool replace);
    // A folder on the way that is missing gives true with info.exists false; a link on the way
    // gives false (logged).
    static bool GetFileInfo(const FSSharePath& path, FSFileInfo& info);
    static bool SetTime(const FSSharePath& path, uint64_t lastWriteTime);

    // Hidden or system attribute; true for a missing item.
    static bool IsHiddenOrSystem(const TJUXStringW& path);
    // A symbolic link; true for a missing item.
    static bool IsReparsePoint(const TJUXStringW& path);
    static bool SetAttributes(const TJUXStringW& path, DWORD attributes);
    // Clears the read-only attribute; false for a missing item.
    static bool ClearReadOnly(const TJUXStringW& path);
    // Clears read-only, then removes the empty directory; true when it was removed.
    static bool RemoveDirectory(const TJUXStringW& path);
    // Moves the item to the trash, else deletes the file; true when either worked.
    static bool Delete(const TJUXStringW& path);
    // Renames durably (item and both folders flushed). Without replace an existing target is never
    // overwritten; with it, it is.
    static bool Move(const TJUXStringW& existingPath, const TJUXStringW& newPath, bool replace);
    // True when the answer is known: info.exists false for a missing item (also when a folder on
    // the way is missing or not a folder), else the item's information. False on any other error
    // (a loop of links on the way, for example), logged.
    static bool GetFileInfo(const TJUXStringW& path, FSFileInfo& info);
    // Sets only the file's last-write time; a read-only file stays read-only.
    static bool SetTime(const TJUXStringW& path, uint64_t lastWriteTime);
    // The parent of the user's documents folder + "/My Vesku"; null when the folder is unknown.
    static TJUXStringW GetDefaultShareFolder();
};

class CFSFile {
public:
    static bool GetFileSize(const FSSharePath& path, uint64_t& size);
    // The file's size; false (logged, counted 0x1301) when it cannot be opened.
    static bool GetFileSize(const TJUXStringW& path, uint64_t& size);
};

namespace vesku::state {
// Logs and answers false for a path the operations refuse (empty or relative); true otherwise.
bool AcceptItemPath(const TJUXStringW& path, const WCHAR* tag, const WCHAR* operation);
}  // namespace vesku::state
