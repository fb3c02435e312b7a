// The folder browser's protocol: the callback a caller gives it and the messages the callback may send
// the browser. The browser itself (a folder chooser of our own) comes with the windows that open it;
// an item of it is identified by an item list that knows its file-system path, if it has one.
#pragma once

#include <string>

#include "platform/base/types.h"

// Callback notifications (uMsg of the callback).
#define BFFM_INITIALIZED 1u
#define BFFM_SELCHANGED 2u
// Messages to the browser window (WM_USER + n).
#define BFFM_ENABLEOK (0x0400u + 101)
#define BFFM_SETSELECTIONW (0x0400u + 103)
#define BFFM_SETEXPANDED (0x0400u + 106)

// An item of the browser: a folder with a path, or a place without one (such as the list of drives).
struct ITEMIDLIST {
    std::u16string path;  // empty: no file-system path
};
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;

// The item's file-system path into `path` (MAX_PATH units); FALSE (and an empty text) when it has
// none or it does not fit.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path);
