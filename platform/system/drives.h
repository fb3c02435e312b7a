// The logical drives: one file-system tree, so one drive, "/", the first ("VOLUME1" where the program
// names a share after its drive's position).
#pragma once

#include "platform/base/types.h"

// Writes the list "/" NUL NUL when `length` (characters) holds it and returns 2, its length without
// the final NUL; else returns the size needed (3).
DWORD GetLogicalDriveStringsW(DWORD length, LPWSTR buffer);
