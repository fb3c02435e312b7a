// Scroll information, stored per window and bar; the scroll bars that show it are drawn elsewhere.
#include <algorithm>

#include "platform/base/last_error.h"
#include "platform/gui/window/window_internal.h"

using namespace vesku::platform::gui::detail;

namespace {

// Keeps the page within the range and the position where a whole page still fits.
void Normalise(ScrollData& data) {
    // An inverted range collapses to the single value min (10..3 becomes 10..10), so the span
    // below is at least 1.
    if (data.max < data.min) data.max = data.min;
    // The sums are done in 64 bits because the full int range spans 4294967296 values, more than
    // an int or UINT holds. A page is only replaced when it exceeds the span, so the cast back to
    // UINT loses nothing.
    const int64_t span = int64_t{data.max} - data.min + 1;
    if (data.page > span) data.page = static_cast<UINT>(span);
    // With a range of 0..99 and a page of 10 the last position is 99 - 9 = 90. A page of 0 counts
    // like a page of 1, which lets the position reach max.
    const int64_t last = int64_t{data.max} - std::max<int64_t>(int64_t{data.page} - 1, 0);
    data.pos = static_cast<int>(std::clamp<int64_t>(data.pos, data.min, std::max<int64_t>(last, data.min)));
}

// The callers use bar directly as an index into window->scroll, so this check has to come before
// that access.
bool ValidBar(int bar) { return bar == SB_HORZ || bar == SB_VERT || bar == SB_CTL; }

}  // namespace

int SetScrollInfo(HWND handle, int bar, const SCROLLINFO* info, BOOL redraw) {
    if (info == nullptr || !ValidBar(bar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The position is carried out of the inner block so that the table mutex is released before
    // InvalidateFrame runs.
    int position = 0;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLockedOrFail(tables, handle);
        if (!window) return 0;
        ScrollData& data = window->scroll[bar];
        // Fields left out of the mask keep their stored values, and Normalise runs after all of
        // them are in place. With a page of 10 and a position of 80, a new range of 0..50 alone
        // moves the position to 41.
        if ((info->fMask & SIF_RANGE) != 0) {
            data.min = info->nMin;
            data.max = info->nMax;
        }
        if ((info->fMask & SIF_PAGE) != 0) data.page = info->nPage;
        if ((info->fMask & SIF_POS) != 0) data.pos = info->nPos;
        data.set = true;
        Normalise(data);
        position = data.pos;
    }
    // The window's scroll bars live in its frame.
    if (redraw && bar != SB_CTL) InvalidateFrame(handle);
    return position;
}

BOOL GetScrollInfo(HWND handle, int bar, SCROLLINFO* info) {
    if (info == nullptr || !ValidBar(bar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return FALSE;
    const ScrollData& data = window->scroll[bar];
    // Only the fields named in the mask are written; the caller's others stay as they were.
    if ((info->fMask & SIF_RANGE) != 0) {
        info->nMin = data.min;
        info->nMax = data.max;
    }
    if ((info->fMask & SIF_PAGE) != 0) info->nPage = data.page;
    if ((info->fMask & SIF_POS) != 0) info->nPos = data.pos;
    if ((info->fMask & SIF_TRACKPOS) != 0) info->nTrackPos = data.pos;  // nothing tracks here
    return TRUE;
}

int SetScrollPos(HWND handle, int bar, int position, BOOL redraw) {
    SCROLLINFO info{sizeof(SCROLLINFO), SIF_POS, 0, 0, 0, 0, 0};
    // This call also checks the bar and the handle, so a failure returns before anything is
    // stored. On success the caller gets the position from before the change, not the clamped new
    // one.
    if (!GetScrollInfo(handle, bar, &info)) return 0;
    const int previous = info.nPos;
    info.nPos = position;
    SetScrollInfo(handle, bar, &info, redraw);
    return previous;
}

int GetScrollPos(HWND handle, int bar) {
    SCROLLINFO info{sizeof(SCROLLINFO), SIF_POS, 0, 0, 0, 0, 0};
    return GetScrollInfo(handle, bar, &info) ? info.nPos : 0;
}

BOOL GetScrollBarInfo(HWND handle, LONG objectId, SCROLLBARINFO* info) {
    if (info == nullptr || info->cbSize != sizeof(SCROLLBARINFO) ||
        (objectId != OBJID_HSCROLL && objectId != OBJID_VSCROLL && objectId != OBJID_CLIENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return FALSE;
    const DWORD styleBit = objectId == OBJID_HSCROLL ? WS_HSCROLL : objectId == OBJID_VSCROLL ? WS_VSCROLL : 0;
    // The state flags are OR-ed in below, so the array must start from zero.
    std::fill(std::begin(info->rgstate), std::end(info->rgstate), 0);
    if (styleBit != 0 && (window->style & styleBit) == 0) info->rgstate[0] |= STATE_SYSTEM_INVISIBLE;
    if ((window->style & WS_DISABLED) != 0) info->rgstate[0] |= STATE_SYSTEM_UNAVAILABLE;
    return TRUE;
}
