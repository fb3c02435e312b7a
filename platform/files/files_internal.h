// Helpers shared by the files area's sources; not part of the layer's interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/files/files.h"

namespace vesku::platform::files {

// The UTF-8 form of a wide path. Null gives ERROR_INVALID_PARAMETER, an empty path
// ERROR_PATH_NOT_FOUND, a text without a UTF-8 form (a lone surrogate) ERROR_INVALID_NAME; the
// last error is set and false returned. A name ending in ":Zone.Identifier" (the downloaded-file mark,
// an NTFS stream) gives ERROR_NOT_SUPPORTED: no file system here keeps such streams, and the name
// would make a stray file beside the one it means to mark.
bool PathToUtf8(LPCWSTR path, std::string* out);

// The UTF-16 form of a UTF-8 name, only when the bytes are well-formed UTF-8, so that converting
// the result back gives the same bytes (a name that fails this could not be named again).
bool NameToWide(std::string_view name, std::u16string* out);

// write(2) to a pipe whose reader may have gone: the EPIPE failure comes back with errno set, while the
// SIGPIPE it raises (which ends the process by default) is held back for this thread during the write
// and, when the write raised it, taken from the pending set.
ssize_t WriteWithoutSignal(int fd, const char* data, size_t size);

// Appends the UTF-8 encoding of one code point (at most 0x10FFFF, no surrogates).
void AppendUtf8(char32_t c, std::string* out);

// Sets the last error from errno after a call on `path` failed. ENOENT becomes
// ERROR_FILE_NOT_FOUND when the path's folder exists and ERROR_PATH_NOT_FOUND otherwise.
void SetErrorForPath(int error, const std::string& path);

// Sets the last error from errno for a call that names no path (a handle's read or write).
void SetErrorFromErrno(int error);

// The system's code for an errno value (the base's table; 0 stays 0).
DWORD ErrorFromErrno(int error);

// fsync of a path's item or folder (extraFlags: O_DIRECTORY for a folder); failures are ignored, as a
// write-through move ignores them.
void SyncPath(const std::string& path, int extraFlags);

// The folder part of a path ("." when it has none); trailing '/' of the path are ignored.
std::string ParentOf(const std::string& path);

// The last component of a path, ignoring trailing '/'.
std::string_view LastComponent(std::string_view path);

// Renames without ever replacing the target; on failure errno tells why (EEXIST for an existing
// target). Falls back to link and unlink where the file system refuses RENAME_NOREPLACE.
bool RenameNoReplace(const std::string& from, const std::string& to);

FILETIME FileTimeFromTimespec(const struct timespec& ts);

// The attributes that POSIX has no place for (system, archive) live in one extended attribute of
// the item, as the hexadecimal text of their bits. Links and special files never carry it (the
// kernel refuses user attributes on them).
inline constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The kept bits of the item at `path` whose (not followed) status is `st`. `follow` reads through a
// last component that is a link, for the /proc names of descriptors (DescriptorPath). Reading never
// fails: no attribute, a file system without them, an unreadable or malformed value all give 0.
DWORD ReadKeptAttributes(const std::string& path, const struct stat& st, bool follow = false);
// The same for the entry `name` of the folder open as dirFd, never following a link: one lookup of the
// name where the kernel offers it (getxattrat), else through DescriptorPath.
DWORD ReadKeptAttributesAt(int dirFd, const char* name, const struct stat& st);

// Stores the kept bits of `attributes` on the item at `path` (no link is followed); 0 removes the
// attribute. False with errno set (ENOTSUP where the file system keeps no user attributes).
bool WriteKeptAttributes(const std::string& path, DWORD attributes);

// A path that reaches the item open as `fd`, or with a name, the entry `name` of the folder open as
// `fd`, for calls that take only paths.
std::string DescriptorPath(int fd, std::string_view name = {});

// A pipe, socket or device node: neither a regular file, a folder nor a link. Opening one for data
// can block (a pipe without a writer) or never end (a device), so no data open accepts it.
inline bool IsSpecialKind(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

// Attributes of an item from its (not followed) status, its name and its kept bits.
DWORD AttributesFromStat(const struct stat& st, std::string_view name, DWORD kept);

}  // namespace vesku::platform::files
