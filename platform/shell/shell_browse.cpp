/*
 * Copies an item's path out to a caller's buffer of MAX_PATH units.
 */
#include "platform/shell/shell_browse.h"

#include <algorithm>

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path) {
    if (path == nullptr) return FALSE;
    path[0] = 0;
    // A path of MAX_PATH units is refused too, since the terminating zero needs one.
    if (item == nullptr || item->path.empty() || item->path.size() >= MAX_PATH) return FALSE;
    std::copy(item->path.begin(), item->path.end(), path);
    path[item->path.size()] = 0;
    return TRUE;
}
