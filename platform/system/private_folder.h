// Folders private to the user: the per-user temp folder, and the checks every private folder passes.
//
// A folder shared with other users (the system's temp folder) lets them plant files or sockets
// where this program writes or connects. So whatever the program writes under a temp folder, and the
// sockets of its instance endpoint, live in a folder of its own: made 0700 when missing, and refused,
// never repaired, when it is there but belongs to someone else, is wider than 0700, or is not a plain
// folder (a symbolic link is not followed).
#pragma once

#include <string>

#include "platform/base/types.h"

namespace vesku::platform {

// Makes `path` a 0700 folder of the effective user when it is missing (its parent must exist), or
// checks the one that is there. 0 when it may be used; ERROR_ACCESS_DENIED when it belongs to another
// user, is wider than 0700 or is not a folder (a symbolic link to one included); else the failure's code.
DWORD EnsurePrivateFolder(const std::string& path);

// Makes `path` (absolute) and every folder above it that is missing, each 0700 (the user's own folders, made
// at a first start); what is there is left as it is.
void MakeMissingFolders(const std::string& path);

// The per-user temp folder: "quorbel-vesku-<uid>" in $TMPDIR when that holds an absolute path, else in
// /tmp, made and checked by EnsurePrivateFolder. Empty with *error set when it cannot be used.
std::string PerUserTempFolder(DWORD* error = nullptr);

}  // namespace vesku::platform

// The per-user temp folder with a trailing '/'. Returns its length without the terminator when
// `size` (characters) holds it and the terminator, else the size needed; 0 with the last error when
// the folder is refused (ERROR_ACCESS_DENIED) or cannot be made.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
