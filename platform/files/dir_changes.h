// Change notification for a folder tree, in the record layout the program reads, over inotify.
//
// Model: a change handle watches one folder and everything below it with one inotify watch per
// folder (IN_ONLYDIR | IN_DONT_FOLLOW: links are never followed, listed through or watched). Each
// handle has its own inotify instance; one process-wide poller thread reads every instance (through
// the files call table's `read`), turns events into records and signals the event of the armed read.
// No folder descriptor stays open, so a watched file system can still be unmounted.
//
// A read is armed with ReadDirectoryChanges and an event; the handle signals that event when records
// are ready, and GetDirectoryChangesResult fetches them without waiting. Records are kept between
// reads up to the last read's buffer size; beyond it, or when the kernel's queue overflowed, the
// result is 0 bytes (look at the whole tree). A folder created or moved in is watched with its
// subtree before its record can be fetched, and what the walk finds in it is reported as added; a
// folder moved within the tree keeps its watches under the new name; one moved out loses them. Names
// that are not valid UTF-8 are neither watched nor reported.
//
// The root deleted, moved away or unmounted completes the armed read; a later read fails. The handle
// remembers the root's identity (GetFileInformationByHandle on the handle gives the device and index
// it was opened with), so a caller can tell its folder from another one at the same path.
//
// Watch limit: a folder the kernel refuses for lack of watches (ENOSPC, ENOMEM), or every folder when
// no instance could be made (EMFILE, ENFILE), is counted as unwatched; GetDirectoryChangesUnwatched
// tells how many, and RetryDirectoryChangeWatches walks the tree again for them.
//
// Threads: any thread may call any function; one mutex per handle guards its state against the
// poller. Lock order: the handle's mutex, then the armed event's (Signal).
#pragma once

#include "platform/base/handle.h"
#include "platform/base/types.h"
#include "platform/files/file_operations.h"

#define FILE_LIST_DIRECTORY 0x1u

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x1u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x2u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x4u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x10u

#define FILE_ACTION_ADDED 1u
#define FILE_ACTION_REMOVED 2u
#define FILE_ACTION_MODIFIED 3u
#define FILE_ACTION_RENAMED_OLD_NAME 4u
#define FILE_ACTION_RENAMED_NEW_NAME 5u

#define ERROR_IO_INCOMPLETE 996u

// One change record. Records follow each other at NextEntryOffset (0 in the last one), each aligned to
// four bytes; the name is UTF-16 without a terminator, relative to the watched folder, parts
// separated by '/'.
struct FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;  // bytes
    WCHAR FileName[1];
};

// Opens a change handle on the folder `folder` (a link is not followed: ERROR_DIRECTORY, as for a
// file). INVALID_HANDLE_VALUE with the last error on failure. A missing instance or watch limit does
// not fail the open (see GetDirectoryChangesUnwatched).
HANDLE CreateDirectoryChangeHandle(LPCWSTR folder);

// Arms a read of up to bufferLength bytes of records for the changes `filter` selects
// (FILE_NOTIFY_CHANGE_*); `event` (an event handle) is signalled when records are ready, at once when
// some already are. Only whole trees are watched: watchSubtree FALSE gives ERROR_INVALID_PARAMETER, so
// does a length below one record. Fails with ERROR_ACCESS_DENIED once the root is gone.
BOOL ReadDirectoryChanges(HANDLE changes, DWORD bufferLength, BOOL watchSubtree, DWORD filter, HANDLE event);

// Fetches the armed read's records without waiting: FALSE with ERROR_IO_INCOMPLETE while none are
// ready, with ERROR_OPERATION_ABORTED after CancelDirectoryChanges, with the read's system error when
// reading the kernel's events failed. On success *transferred bytes of records were copied (0: the
// records did not fit, look at the whole tree) and the read is over. `bufferLength` must hold the
// armed length.
BOOL GetDirectoryChangesResult(HANDLE changes, LPVOID buffer, DWORD bufferLength, DWORD* transferred);

// Ends the armed read at once; the records kept so far are dropped.
BOOL CancelDirectoryChanges(HANDLE changes);

// GetFileInformationByHandle's view of a change handle: the root's identity when it was opened
// (device as serial number, inode as index, folder attribute). False for other handles.
namespace vesku::platform {
bool DirectoryChangesInformation(HANDLE changes, BY_HANDLE_FILE_INFORMATION* information);

// Folders under the handle left unwatched for the watch limit (0: all watched); -1 for a bad handle.
long GetDirectoryChangesUnwatched(HANDLE changes);

// Walks the tree again and watches what is missing; returns the folders still unwatched (-1 for a
// bad handle).
long RetryDirectoryChangeWatches(HANDLE changes);

// Bytes the layer holds per watched folder (its bookkeeping, not the kernel's), for the benchmark.
size_t DirectoryChangesBytesForTesting(HANDLE changes);
}  // namespace vesku::platform

// The long form of a path: the same text when the item exists (a final link is not followed), else 0
// with ERROR_FILE_NOT_FOUND (folder exists) or ERROR_PATH_NOT_FOUND. Returns the length without the
// terminator, or the size needed with it when `length` is too small.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD length);
