// The shell's file operation, as far as the program uses it: deleting to the recycle bin, which
// here is the freedesktop trash (docs/formats/trash.md).
//
// Model: an item is moved whole into a trash on its own file system, never copied: the user's
// trash under $XDG_DATA_HOME/Trash when the item is on that file system, else the trash
// ".Trash-<uid>" at the top of the item's mount. A name is reserved first by creating its
// ".trashinfo" file exclusively, so two deletions never pick the same name; a failed move removes
// that file again.
//
// Threads: may be called from any thread; concurrent deletions are safe because of that reservation.
#pragma once

#include "platform/base/types.h"

#define FO_MOVE 1u
#define FO_COPY 2u
#define FO_DELETE 3u
#define FO_RENAME 4u

#define FOF_SILENT 0x0004u
#define FOF_NOCONFIRMATION 0x0010u
#define FOF_ALLOWUNDO 0x0040u
#define FOF_NOCONFIRMMKDIR 0x0200u
#define FOF_NOERRORUI 0x0400u

using FILEOP_FLAGS = WORD;

struct SHFILEOPSTRUCTW {
    void* hwnd;     // no window is ever shown
    UINT wFunc;     // only FO_DELETE
    LPCWSTR pFrom;  // absolute paths, each ended by a zero, the list ended by a second zero
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;         // FOF_ALLOWUNDO: to the trash
    BOOL fAnyOperationsAborted;  // FALSE: nothing here asks the user
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
};
using LPSHFILEOPSTRUCTW = SHFILEOPSTRUCTW*;

// FO_DELETE with FOF_ALLOWUNDO moves every listed item to the trash; 0 when all went, else the
// system error code of the first that failed (the items before it stay in the trash).
// ERROR_INVALID_PARAMETER for a relative path, one with "." or ".." parts, or an empty list;
// ERROR_NOT_SUPPORTED for other operations or deleting without FOF_ALLOWUNDO.
int SHFileOperationW(LPSHFILEOPSTRUCTW operation);
