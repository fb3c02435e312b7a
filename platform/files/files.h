// Files, folders and their attributes, in the Windows-style interface the program is written
// against, over POSIX.
//
// Model: CreateFileW gives a handle (platform/base/handle.h) that owns one file descriptor, opened with
// O_CLOEXEC so no child process inherits it. Paths are native POSIX paths in UTF-16; they are
// converted to UTF-8 exactly (a text that has no UTF-8 form fails with ERROR_INVALID_NAME).
// Every system call goes through platform/files/file_calls.h, so tests can fail any of them.
//
// Differences from the system the program was written for, on purpose:
// - Share modes are accepted and not enforced: POSIX has no mandatory locks, so no call fails with
//   ERROR_SHARING_VIOLATION. Other processes may read, rename or delete an open file.
// - Symbolic links are never followed by the attribute, delete, move and find functions: a link
//   is reported as itself with FILE_ATTRIBUTE_REPARSE_POINT. CreateFileW follows a link unless
//   FILE_FLAG_OPEN_REPARSE_POINT is given.
// - Attributes: FILE_ATTRIBUTE_DIRECTORY from the file type; FILE_ATTRIBUTE_READONLY means "no
//   owner write bit"; FILE_ATTRIBUTE_HIDDEN means "the name begins with '.'";
//   FILE_ATTRIBUTE_SYSTEM and FILE_ATTRIBUTE_ARCHIVE are kept in an extended attribute of a file or
//   folder where the file system allows (elsewhere they read clear and cannot be set);
//   FILE_ATTRIBUTE_NORMAL when no other bit is set.
//
// Error codes (GetLastError): a missing item gives ERROR_FILE_NOT_FOUND (2) when its folder exists
// and ERROR_PATH_NOT_FOUND (3) otherwise; a name that is too long gives
// ERROR_FILENAME_EXCED_RANGE (206); enumerating something that is not a folder gives
// ERROR_DIRECTORY (267); an existing target of a move gives ERROR_ALREADY_EXISTS (183).
//
// Threads: every function may be called from any thread; a handle may be used by several threads,
// as a file descriptor may.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/base/security.h"
#include "platform/base/types.h"

// Access rights of CreateFileW.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x1u
#define FILE_WRITE_DATA 0x2u
#define FILE_APPEND_DATA 0x4u

// Share modes: accepted, not enforced (see above).
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

// Dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Attributes.
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_SYSTEM 0x4u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_DEVICE 0x40u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// Flags of CreateFileW, in the same word as the attributes.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// SetFilePointer.
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// The reparse tag a symbolic link carries in WIN32_FIND_DATAW::dwReserved0.
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

// Overlapped input and output is not offered: every call that takes an OVERLAPPED wants null.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

// Opens or creates a file, or with FILE_FLAG_BACKUP_SEMANTICS a folder (without it a folder gives
// ERROR_ACCESS_DENIED). Access 0 opens the item itself without reading or writing (O_PATH).
// A created file gets the mode of `security`'s descriptor (0666 less the umask without one), and
// FILE_ATTRIBUTE_READONLY takes its write bits away. FILE_FLAG_SEQUENTIAL_SCAN and
// FILE_FLAG_RANDOM_ACCESS become read-ahead advice. CREATE_ALWAYS and OPEN_ALWAYS succeed with last
// error ERROR_ALREADY_EXISTS when the file existed, else 0. INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Reads up to toRead bytes at the file position; *read is 0 at the end of the file (TRUE).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, LPOVERLAPPED overlapped);

// Writes all toWrite bytes at the file position unless an error stops it; *written tells how many
// went out (FALSE when fewer than asked).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, LPOVERLAPPED overlapped);

// Moves the file position. With distanceHigh the distance is the 64-bit (*distanceHigh, low) and
// the new position's high half is stored back; without it, low is a signed 32-bit distance.
// Returns the new position's low half; INVALID_SET_FILE_POINTER with a non-zero last error on
// failure (the last error is 0 on success, since the low half may be all ones).
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod);

// Makes the file's data durable (fsync).
BOOL FlushFileBuffers(HANDLE file);

// The size's low half, the high half in *sizeHigh; INVALID_FILE_SIZE with a non-zero last error on
// failure (the last error is 0 on success).
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);

// Times of the open file. The last-write time is the modification time; the system keeps no
// creation time we can rely on, so creation reports the modification time too.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);

// Attributes of the item itself (a link is not followed); INVALID_FILE_ATTRIBUTES on failure.
DWORD GetFileAttributesW(LPCWSTR fileName);

// FILE_ATTRIBUTE_READONLY set removes every write bit; clear, it gives the owner write back.
// FILE_ATTRIBUTE_SYSTEM and FILE_ATTRIBUTE_ARCHIVE are kept in an extended attribute of the item;
// where the file system keeps none, asking for either fails with ERROR_NOT_SUPPORTED and changes
// nothing (reading them there gives them clear). Other attributes are accepted and not kept (hidden
// comes from the name). A link is left as it is.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// Deletes a file (not a folder: ERROR_ACCESS_DENIED). A read-only file is refused with
// ERROR_ACCESS_DENIED, as the system does, although unlink itself would not look at the mode.
BOOL DeleteFileW(LPCWSTR fileName);

// Renames a file or folder; never replaces an existing target (ERROR_ALREADY_EXISTS) and never
// copies between file systems (ERROR_NOT_SAME_DEVICE).
BOOL MoveFileW(LPCWSTR existingName, LPCWSTR newName);

// Enumerates the folder part of the pattern. The last part selects names: "*" and "*.*" take
// every entry ("." and ".." included, as the system gives them), other wildcards (* and ?) match
// as shell patterns, a plain name finds that one entry. A vanished entry, and one whose name has
// no exact UTF-16 form, is skipped. Failure: INVALID_HANDLE_VALUE; ERROR_PATH_NOT_FOUND for a
// missing folder, ERROR_DIRECTORY when the folder part is a file, ERROR_FILE_NOT_FOUND when no
// entry matches. FindNextFileW ends with ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData);
BOOL FindClose(HANDLE find);
