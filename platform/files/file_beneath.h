// Reaching the items below a trusted folder without following a symbolic link on the way: the walk
// that keeps a share's file operations inside the share.
//
// Model: OpenFolderBeneath reaches the root folder (the caller's trusted anchor, such as a share's
// folder, recorded as its real path) and the relative path's components below it without following a
// link anywhere from "/" on: each component must be a folder, not a link, so a link put in the root's
// own path after it was recorded does not move the root elsewhere, it fails the walk. Where the system
// resolves a path refusing every link (openat2 with RESOLVE_NO_SYMLINKS) that is one call; a refusal,
// or a system without the call, walks from "/" one component at a time with
// openat(O_PATH | O_NOFOLLOW | O_DIRECTORY), which also tells which component failed and why. Nothing
// is held between walks, so a file system holding a share can be unmounted. Its handle holds the last
// folder reached: whatever later happens to the names on the way (a folder renamed, a link put in its
// place), the handle stays the folder the walk checked.
//
// FolderEntryPath names one entry of such a folder through the held descriptor ("/proc/self/fd/N/"
// and the entry's name), in the form every file function of this layer takes. The system reaches
// the folder through the open descriptor and looks up only the entry's own name, which the
// attribute, delete, move and folder functions never follow, nor CreateFileW with
// FILE_FLAG_OPEN_REPARSE_POINT. A walk and one of those calls therefore act inside the folder the
// walk checked, or fail; nothing reaches past a link.
//
// Errors (the last error after a failed call): ERROR_STOPPED_ON_SYMLINK for a symbolic link on the
// way; ERROR_PATH_NOT_FOUND for a component that is missing or is no folder; ERROR_INVALID_NAME for
// an empty, "." or ".." component or an absolute relative path; others as the system gives them.
//
// Threads: any thread may call any function; a handle may be used by several threads.
#pragma once

#include <string>

#include "platform/base/handle.h"
#include "platform/base/types.h"

// Walks `root` (absolute) and then `relative` ('/'-separated; empty for the root itself) without
// following a link. The handle holds the folder reached; close it with CloseHandle.
// INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE OpenFolderBeneath(LPCWSTR root, LPCWSTR relative);

// The path that names the entry `name` (one component, or "." for the folder itself) of the folder
// that `folder` holds; valid while the handle is open. Empty, with ERROR_INVALID_HANDLE for a handle
// that holds no file or ERROR_INVALID_NAME for a name that is not one component, on failure.
std::u16string FolderEntryPath(HANDLE folder, LPCWSTR name);

// Whether the folder that `folder` holds still has the entry `name` (one component; a link counts as
// the link, never followed): one status call through the held descriptor, no walk and no attributes
// read, for a caller that asks again and again while it works on an item (a file being sent). False
// with the last error set otherwise: ERROR_FILE_NOT_FOUND for a missing entry, ERROR_INVALID_HANDLE
// or ERROR_INVALID_NAME as FolderEntryPath gives them, others as the system gives them.
bool FolderEntryExists(HANDLE folder, LPCWSTR name);

// FO_DELETE with FOF_ALLOWUNDO (platform/shell/shell_files.h) of the entry `name` of `folder`: the entry
// itself is moved into the trash, and its record there names it `shownPath` (the absolute path the
// user knows it by), which also decides which trash it goes to. 0, or the system error code.
DWORD MoveFolderEntryToTrash(HANDLE folder, LPCWSTR name, LPCWSTR shownPath);
