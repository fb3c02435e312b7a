// Copying a file whole, as setup copies the running program into its data folder.
//
// Same model as platform/files/files.h: native POSIX paths in UTF-16, every system call through the
// replaceable table of platform/files/file_calls.h. Any thread may call it.
#pragma once

#include "platform/base/types.h"

// Copies the bytes of `existingName` onto `newName`. The copy is written into a new file beside the
// target and renamed over it once complete, so a failed copy (a full disk, a failed write) leaves an
// earlier target as it was and no partial file behind. The copy is durable once TRUE comes back: its
// bytes are synced before the rename and the target's folder after it. The copy takes the source's permission bits
// (a program stays runnable). A target that is a symbolic link is replaced, never followed. With
// `failIfExists` an existing target is left alone: ERROR_FILE_EXISTS. The source may be a link (it
// is read through it). Copying a file onto itself leaves it as it was. TRUE, or FALSE with the last
// error (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing source or target folder, the
// system's code for a failed read, write or rename).
BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists);

namespace vesku::platform {

// Deletes the temporary files that copies onto `newName` left beside it when their process died before
// the rename. A copy still running loses its file: call it only where none can run (recovery at start).
// TRUE (also for a missing folder), or FALSE with the last error when the folder cannot be read or a
// leftover not deleted.
BOOL DeleteCopyLeftovers(LPCWSTR newName);

}  // namespace vesku::platform
