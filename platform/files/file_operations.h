// More of the files area: moves with options, folder creation and removal, what an open handle
// tells about its item, and setting a file's times.
//
// Same model as platform/files/files.h: native POSIX paths in UTF-16, every system call through the
// replaceable table of platform/files/file_calls.h, symbolic links never followed by these functions,
// errors through the base's errno table. Any thread may call any function.
#pragma once

#include "platform/base/types.h"
#include "platform/files/files.h"

// Options of MoveFileExW.
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_WRITE_THROUGH 0x8u

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

// Renames a file or folder. Without MOVEFILE_REPLACE_EXISTING an existing target is never
// replaced (ERROR_ALREADY_EXISTS; where the file system refuses the no-replace rename a file is
// linked and unlinked instead); with it the target is replaced as rename(2) does. Never copies
// between file systems (ERROR_NOT_SAME_DEVICE; MOVEFILE_COPY_ALLOWED is not offered).
// MOVEFILE_WRITE_THROUGH first makes the item durable (fsync; a failed flush fails the move, nothing
// renamed), then, after the move, both folders (best effort: the move itself has happened). With
// MOVEFILE_REPLACE_EXISTING a regular file that replaces another takes over its permission bits.
BOOL MoveFileExW(LPCWSTR existingName, LPCWSTR newName, DWORD flags);

// Creates one folder (its parent must exist): ERROR_ALREADY_EXISTS when the name exists,
// ERROR_PATH_NOT_FOUND when the parent is missing. The security attributes are not used.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);

// Removes an empty folder: ERROR_DIR_NOT_EMPTY when it holds anything, ERROR_DIRECTORY when the
// name is not a folder (a link to a folder included: it is never followed).
BOOL RemoveDirectoryW(LPCWSTR pathName);

// The item behind a handle, including one opened with access 0 (then, with
// FILE_FLAG_OPEN_REPARSE_POINT, a link is reported as itself with FILE_ATTRIBUTE_REPARSE_POINT):
// attributes as GetFileAttributesW gives them, times, size (0 for a folder), the number of links
// (0 once the item is deleted), device and inode as serial number and index.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

// Sets the access and last-write times of a file open for writing; a null time leaves that time
// as it is. The system keeps no settable creation time: it is accepted and ignored.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
