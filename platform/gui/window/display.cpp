// Monitors, the system parameters and the display metrics, all answered from one display record.
#include "platform/gui/window/display.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/base/last_error.h"
#include "platform/gui/window/window_internal.h"

namespace vesku::platform::gui {
namespace {

// The display used until one is set: a single primary monitor with a band kept free at the bottom,
// so its work area is 1280 by 984.
constexpr LONG kDefaultWidth = 1280;
constexpr LONG kDefaultHeight = 1024;
constexpr LONG kDefaultBand = 40;
// Monitor handles are their place in the record, above the range of small integers.
constexpr uintptr_t kFirstMonitor = 0x10001;

// The record holds at least one monitor at all times: it starts from the default, and SetDisplay
// refuses an empty list. Code that indexes monitors depends on this.
struct DisplayState {
    std::mutex mutex;
    DisplayRecord record = DefaultDisplay();
};

DisplayState& State() {
    static auto* state = new DisplayState;
    return *state;
}

// Index 0 becomes 0x10001 and index 1 becomes 0x10002. A handle names a place, not a device, so
// after SetDisplay it means whatever monitor is then at that place.
HMONITOR ToHandle(size_t index) { return reinterpret_cast<HMONITOR>(kFirstMonitor + index); }

// Zero inside the rectangle. The right and bottom edges are exclusive, hence the +1: for a monitor
// spanning x 0 to 1280, x 1279 is at distance 0 and x 1280 at distance 1. The squares are summed
// in 64 bits, as they can exceed 32.
int64_t DistanceSquared(const RECT& rect, POINT point) {
    const int64_t dx = point.x < rect.left ? rect.left - point.x : point.x >= rect.right ? point.x - rect.right + 1 : 0;
    const int64_t dy = point.y < rect.top ? rect.top - point.y : point.y >= rect.bottom ? point.y - rect.bottom + 1 : 0;
    return dx * dx + dy * dy;
}

// The gap between two rectangles on each axis, 0 where they overlap. At most one of the two
// differences is positive for rectangles that are not empty. Edges that merely touch count as 1
// apart, in line with the exclusive edges above.
int64_t RectDistanceSquared(const RECT& a, const RECT& b) {
    const int64_t dx = std::max<int64_t>({0, int64_t{a.left} - b.right + 1, int64_t{b.left} - a.right + 1});
    const int64_t dy = std::max<int64_t>({0, int64_t{a.top} - b.bottom + 1, int64_t{b.top} - a.bottom + 1});
    return dx * dx + dy * dy;
}

// The first monitor marked primary, or the first of all when none is marked.
size_t PrimaryIndex(const DisplayRecord& record) {
    for (size_t i = 0; i < record.monitors.size(); ++i) {
        if (record.monitors[i].primary) return i;
    }
    return 0;
}

// The answer when nothing was hit, chosen by the caller's flag; a flag that is neither of the two
// handled here gives null. The distance argument is a callable from a monitor's rectangle to its
// squared distance. On a tie the earlier monitor stays, as only a smaller distance replaces it.
HMONITOR Fallback(const DisplayRecord& record, DWORD flags, auto distance) {
    if (flags == MONITOR_DEFAULTTOPRIMARY) return ToHandle(PrimaryIndex(record));
    if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
    size_t best = 0;
    for (size_t i = 1; i < record.monitors.size(); ++i) {
        if (distance(record.monitors[i].monitor) < distance(record.monitors[best].monitor)) best = i;
    }
    return ToHandle(best);
}

// One copy of the record serves the whole search, so the index found belongs to the rectangles
// that were compared.
HMONITOR FromRect(const RECT& rect, DWORD flags) {
    const DisplayRecord record = CurrentDisplay();
    // An empty rectangle overlaps nothing, so its top left corner is looked up as a point instead.
    if (IsRectEmpty(&rect)) {
        const POINT corner{rect.left, rect.top};
        for (size_t i = 0; i < record.monitors.size(); ++i) {
            if (PtInRect(&record.monitors[i].monitor, corner)) return ToHandle(i);
        }
        return Fallback(record, flags, [&](const RECT& r) { return DistanceSquared(r, corner); });
    }
    int64_t bestArea = 0;
    size_t best = 0;
    for (size_t i = 0; i < record.monitors.size(); ++i) {
        RECT overlap;
        if (!IntersectRect(&overlap, &rect, &record.monitors[i].monitor)) continue;
        // The largest overlap wins, and the earlier monitor on a tie. A window from x 1200 to 1400
        // over monitors 0 to 1280 and 1280 to 2560 has 80 columns on the first and 120 on the
        // second, so the second is chosen if both cover its full height.
        const int64_t area = int64_t{overlap.right - overlap.left} * (overlap.bottom - overlap.top);
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    if (bestArea > 0) return ToHandle(best);
    return Fallback(record, flags, [&](const RECT& r) { return RectDistanceSquared(r, rect); });
}

// The smallest rectangle around all monitors. UnionRect skips an empty operand, so starting from
// zeros does not pull 0,0 into the result. Left and top are negative when a monitor lies left of
// or above the origin.
RECT VirtualScreen(const DisplayRecord& record) {
    RECT all{};
    for (const MonitorRecord& monitor : record.monitors) UnionRect(&all, &all, &monitor.monitor);
    return all;
}

}  // namespace

DisplayRecord DefaultDisplay() {
    DisplayRecord record;
    record.monitors.push_back(MonitorRecord{RECT{0, 0, kDefaultWidth, kDefaultHeight},
                                            RECT{0, 0, kDefaultWidth, kDefaultHeight - kDefaultBand}, true});
    return record;
}

// Returns a copy, so callers can read it at leisure without the lock. Two calls may see different
// displays; take one copy when several values have to agree.
DisplayRecord CurrentDisplay() {
    DisplayState& state = State();
    std::lock_guard lock(state.mutex);
    return state.record;
}

// Returns the record it replaces, so a caller can put it back later.
DisplayRecord SetDisplay(const DisplayRecord& display) {
    DisplayState& state = State();
    std::lock_guard lock(state.mutex);
    DisplayRecord previous = state.record;
    state.record = display.monitors.empty() ? DefaultDisplay() : display;
    return previous;
}

}  // namespace vesku::platform::gui

namespace vesku::platform::gui::detail {

// Sizes of the screen come from the record; frame, icon and scroll bar sizes are fixed numbers
// that do not change with it. An index not listed gives 0 and sets no error.
int DisplayMetric(int index) {
    const DisplayRecord record = CurrentDisplay();
    const MonitorRecord& primary = record.monitors[PrimaryIndex(record)];
    const RECT all = VirtualScreen(record);
    const LONG workWidth = primary.work.right - primary.work.left;
    const LONG workHeight = primary.work.bottom - primary.work.top;
    switch (index) {
        case SM_CXSCREEN:
            return primary.monitor.right - primary.monitor.left;
        case SM_CYSCREEN:
            return primary.monitor.bottom - primary.monitor.top;
        case SM_CXFULLSCREEN:
            return workWidth;
        case SM_CYFULLSCREEN:
            // The work area less one caption, the same 23 as SM_CYCAPTION. The default display
            // gives 984 - 23 = 961.
            return workHeight - 23;
        case SM_CXMAXIMIZED:
            return workWidth;
        case SM_CYMAXIMIZED:
            return workHeight;
        // The largest size a window can be dragged to spans all monitors, while the maximised size
        // above stays within the primary's work area.
        case SM_CXMAXTRACK:
            return all.right - all.left;
        case SM_CYMAXTRACK:
            return all.bottom - all.top;
        case SM_XVIRTUALSCREEN:
            return all.left;
        case SM_YVIRTUALSCREEN:
            return all.top;
        case SM_CXVIRTUALSCREEN:
            return all.right - all.left;
        case SM_CYVIRTUALSCREEN:
            return all.bottom - all.top;
        case SM_CMONITORS:
            return static_cast<int>(record.monitors.size());
        case SM_SAMEDISPLAYFORMAT:
            return 1;
        case SM_CXVSCROLL:
        case SM_CYHSCROLL:
        case SM_CYVTHUMB:
        case SM_CXHTHUMB:
        case SM_CYVSCROLL:
        case SM_CXHSCROLL:
            return 17;
        case SM_CYCAPTION:
            return 23;
        case SM_CXBORDER:
        case SM_CYBORDER:
            return 1;
        case SM_CXFIXEDFRAME:
        case SM_CYFIXEDFRAME:
            return 3;
        case SM_CXFRAME:
        case SM_CYFRAME:
        case SM_CXPADDEDBORDER:
        case SM_CXDOUBLECLK:
        case SM_CYDOUBLECLK:
        case SM_CXDRAG:
        case SM_CYDRAG:
            return 4;
        case SM_CXICON:
        case SM_CYICON:
        case SM_CXCURSOR:
        case SM_CYCURSOR:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        case SM_CYMENU:
            return 20;
        case SM_MOUSEPRESENT:
            return 1;
        case SM_CMOUSEBUTTONS:
            return 3;
        case SM_SWAPBUTTON:
            return 0;
        case SM_CXMIN:
        case SM_CXMINTRACK:
            return 136;
        case SM_CYMIN:
        case SM_CYMINTRACK:
            return 39;
        case SM_CXSIZE:
            return 36;
        case SM_CYSIZE:
            return 22;
        case SM_CXMINIMIZED:
            return 160;
        case SM_CYMINIMIZED:
            return 28;
        default:
            return 0;
    }
}

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui;

// PtInRect leaves out the right and bottom edges, so a point on the border of two adjoining
// monitors belongs to just one: x 1280 is on the one that starts there.
HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
    const DisplayRecord record = CurrentDisplay();
    for (size_t i = 0; i < record.monitors.size(); ++i) {
        if (PtInRect(&record.monitors[i].monitor, point)) return ToHandle(i);
    }
    return Fallback(record, flags, [&](const RECT& r) { return DistanceSquared(r, point); });
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
    // Null whatever the flag says: without a rectangle there is nothing to be nearest to.
    if (rect == nullptr) return nullptr;
    return FromRect(*rect, flags);
}

// The window's rectangle is copied out under the tables lock, and the search runs after that lock
// is released.
HMONITOR MonitorFromWindow(HWND handle, DWORD flags) {
    RECT rect{};
    {
        auto& tables = detail::GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = detail::FindLocked(tables, handle);
        // For an unknown window every flag but MONITOR_DEFAULTTONULL leads to the primary, as
        // there is no place to measure from. The display lock is taken here while the tables lock
        // is held, so no code may take the two in the opposite order.
        if (!window) {
            if (flags == MONITOR_DEFAULTTONULL) return nullptr;
            return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY) != nullptr
                       ? ToHandle(PrimaryIndex(CurrentDisplay()))
                       : nullptr;
        }
        // A minimised window belongs where it will come back to.
        if ((window->style & WS_MINIMIZE) != 0 && detail::IsTopLevelLocked(tables, *window)) {
            rect = window->normal;
        } else {
            rect = detail::ScreenRectLocked(tables, *window);
        }
    }
    return FromRect(rect, flags);
}

// The caller's cbSize tells which of the two structures it passed, so it has to be set before the
// call. Any other size is refused before anything is written.
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
    if (info == nullptr || (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXW))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DisplayRecord record = CurrentDisplay();
    const uintptr_t value = reinterpret_cast<uintptr_t>(monitor);
    // With two monitors, 0x10001 and 0x10002 pass and 0x10003 fails. A handle kept from a display
    // with more monitors is caught here as well.
    if (value < kFirstMonitor || value - kFirstMonitor >= record.monitors.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t index = value - kFirstMonitor;
    const MonitorRecord& entry = record.monitors[index];
    info->rcMonitor = entry.monitor;
    info->rcWork = entry.work;
    info->dwFlags = entry.primary ? MONITORINFOF_PRIMARY : 0;
    if (info->cbSize == sizeof(MONITORINFOEXW)) {
        // The number counts from 1 and stays a single digit: index 0 gives 1, index 8 gives 9, and
        // index 9 starts again at 1.
        const std::u16string name = u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'1' + index % 9));
        auto* extended = static_cast<MONITORINFOEXW*>(info);
        // The zeros left after the copied name are its terminator.
        std::fill(std::begin(extended->szDevice), std::end(extended->szDevice), 0);
        std::copy(name.begin(), name.end(), extended->szDevice);
    }
    return TRUE;
}

// Reads settings only. The size and update arguments are ignored, and pvParam has to point to the
// type its action writes: a RECT for the work area, an int for the keyboard delay, a DWORD for its
// speed.
BOOL SystemParametersInfoW(UINT action, UINT, LPVOID pvParam, UINT) {
    if (pvParam == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DisplayRecord record = CurrentDisplay();
    switch (action) {
        case SPI_GETWORKAREA:
            *static_cast<RECT*>(pvParam) = record.monitors[PrimaryIndex(record)].work;
            return TRUE;
        case SPI_GETDRAGFULLWINDOWS:
            *static_cast<BOOL*>(pvParam) = record.dragFullWindows;
            return TRUE;
        case SPI_GETKEYBOARDDELAY:
            *static_cast<int*>(pvParam) = record.keyboardDelay;
            return TRUE;
        case SPI_GETKEYBOARDSPEED:
            *static_cast<DWORD*>(pvParam) = record.keyboardSpeed;
            return TRUE;
        case SPI_GETMOUSEHOVERTIME:
            *static_cast<UINT*>(pvParam) = record.hoverTime;
            return TRUE;
        case SPI_GETMOUSEHOVERWIDTH:
            *static_cast<UINT*>(pvParam) = record.hoverWidth;
            return TRUE;
        case SPI_GETMOUSEHOVERHEIGHT:
            *static_cast<UINT*>(pvParam) = record.hoverHeight;
            return TRUE;
        case SPI_GETWHEELSCROLLLINES:
            *static_cast<UINT*>(pvParam) = record.wheelScrollLines;
            return TRUE;
        case SPI_GETWHEELSCROLLCHARS:
            *static_cast<UINT*>(pvParam) = record.wheelScrollChars;
            return TRUE;
        case SPI_GETMENUSHOWDELAY:
            *static_cast<UINT*>(pvParam) = record.menuShowDelay;
            return TRUE;
        // Actions that set a value end here too, so they fail and leave the record as it was.
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}
