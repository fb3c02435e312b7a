/*
 * Searches child windows by their properties and answers questions about window and monitor
 * geometry. A search packs its criteria, mode and progress into one Walk, which EnumChildWindows
 * hands to Visit for each descendant; Visit writes matches into the caller's deque and ends the
 * enumeration once the mode has its answer. The two work-area functions differ in how they pick
 * the monitor and share one helper for the rest. The other functions read or refresh a single
 * window, and nothing is kept between calls.
 */
#include "ui/toolkit/dialogs/window_utilities.h"

#include "platform/gui/window/window.h"

namespace JUX {
namespace {

// Lives on the stack of one ForEachChildWindow call; the result pointer borrows the caller's
// deque.
struct Walk {
    DWORD match;
    DWORD mask;
    HWND parent;
    HWND reference;
    ChildWalk mode;
    bool listReference;
    std::deque<ChildWindowEntry>* result;
    bool seenReference = false;
    bool done = false;
    // Stays -1 when the reference window does not get listed.
    int referenceIndex = -1;
};

bool Has(DWORD mask, DWORD bit) { return (mask & bit) != 0; }

bool Matches(const Walk& walk, const ChildWindowEntry& e) {
    const DWORD properties =
        ((e.style & WS_VISIBLE) ? kChildVisible : 0) | ((e.style & WS_DISABLED) ? 0 : kChildEnabled) |
        ((e.style & WS_TABSTOP) ? kChildTabStop : 0) | ((e.exStyle & WS_EX_CONTROLPARENT) ? kChildControlParent : 0) |
        ((e.dialogCode & DLGC_BUTTON) ? kChildButton : 0) |
        ((e.dialogCode & DLGC_RADIOBUTTON) ? kChildRadioButton : 0) | ((e.dialogCode & DLGC_STATIC) ? kChildStatic : 0);
    // The XOR marks the properties that differ from the wanted ones, and the mask keeps those that
    // count. With match = visible and mask = visible plus enabled, a visible and enabled window
    // differs in the enabled bit and is rejected.
    if (((properties ^ walk.match) & walk.mask) != 0) return false;
    // The style bit describes the window alone, while IsWindowVisible also looks at its ancestors.
    // A child with WS_VISIBLE inside a hidden parent therefore fails here.
    if (Has(walk.match & walk.mask, kChildVisible) && !IsWindowVisible(e.window)) return false;
    if (Has(walk.match & walk.mask, kChildEnabled) && !IsWindowEnabled(e.window)) return false;
    return true;
}

BOOL Visit(HWND window, LPARAM lParam) {
    Walk& walk = *reinterpret_cast<Walk*>(lParam);
    if (walk.done) return FALSE;
    // EnumChildWindows also reports grandchildren and deeper windows, so the direct mode passes
    // over those with another parent.
    if (walk.mode == ChildWalk::kDirectChildren && GetAncestor(window, GA_PARENT) != walk.parent) return TRUE;
    // The dialog code is asked with a sent message, so each window's procedure runs during the
    // search.
    ChildWindowEntry entry{window, static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)),
                           static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE)),
                           static_cast<UINT>(SendMessageW(window, WM_GETDLGCODE, 0, 0))};
    const bool isReference = window == walk.reference && window != nullptr;
    switch (walk.mode) {
        case ChildWalk::kAll:
        case ChildWalk::kDirectChildren:
            // With listReference the reference window is listed even when it fails the filter.
            if ((isReference && walk.listReference) || Matches(walk, entry)) {
                // Taken before the push, so it is the position the entry is about to get. Entries
                // the caller already had in the deque count: after two old ones, a first match
                // gets index 2.
                if (isReference) walk.referenceIndex = static_cast<int>(walk.result->size());
                walk.result->push_back(entry);
            }
            break;
        case ChildWalk::kLastBefore:
            if (isReference) {
                walk.done = true;
                return FALSE;
            }
            // Each match replaces the whole content of the deque, so the latest one before the
            // reference remains. If the reference never turns up, this ends with the last match of
            // all.
            if (Matches(walk, entry)) walk.result->assign(1, entry);
            break;
        case ChildWalk::kFirstAfter:
            if (isReference) {
                walk.seenReference = true;
            } else if (walk.seenReference && Matches(walk, entry)) {
                walk.result->push_back(entry);
                walk.done = true;
                return FALSE;
            }
            break;
        case ChildWalk::kFirst:
            if (Matches(walk, entry)) {
                walk.result->push_back(entry);
                walk.done = true;
                return FALSE;
            }
            break;
        case ChildWalk::kLast:
            // The last match is not known until the enumeration ends, so this mode never stops
            // early.
            if (Matches(walk, entry)) walk.result->assign(1, entry);
            break;
    }
    return TRUE;
}

}  // namespace

int ForEachChildWindow(DWORD match, HWND parent, std::deque<ChildWindowEntry>& result, HWND reference, DWORD extraMask,
                       ChildWalk mode, bool listReference) {
    if (!IsWindow(parent)) return 0;
    // Properties in match must be present; those in extraMask but not in match must be absent.
    Walk walk{match, match | extraMask, parent, reference, mode, listReference, &result};
    EnumChildWindows(parent, Visit, reinterpret_cast<LPARAM>(&walk));
    return walk.referenceIndex;
}

namespace {

void MonitorWorkArea(HMONITOR monitor, RECT* area) {
    MONITORINFO info{};
    // GetMonitorInfoW needs the size filled in before the call.
    info.cbSize = sizeof(info);
    if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) {
        *area = info.rcWork;
        return;
    }
    // Without monitor data the desktop window's full client area is the fallback, so space taken
    // by the taskbar is not left out.
    GetClientRect(GetDesktopWindow(), area);
}

}  // namespace

void GetMonitorWorkAreaForWindow(HWND window, RECT* area) {
    MonitorWorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), area);
}

void GetMonitorWorkAreaForPoint(POINT point, RECT* area) {
    MonitorWorkArea(MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST), area);
}

void GetWindowNormalRect(HWND window, RECT* rect) {
    *rect = {0, 0, 0, 0};
    if (window == nullptr) return;
    // A minimized or hidden window is described by its stored normal position; otherwise the
    // current rectangle is used. The root is tested so that a child of a minimized window takes
    // the first way too.
    if (IsIconic(GetAncestor(window, GA_ROOT)) || !IsWindowVisible(window)) {
        WINDOWPLACEMENT placement{};
        placement.length = sizeof(placement);
        // On failure the rectangle stays all zero, as set at the start.
        if (!GetWindowPlacement(window, &placement)) return;
        *rect = placement.rcNormalPosition;
        // Top-level windows other than tool windows keep it in workspace coordinates (from the work
        // area's corner); callers compare it with screen rectangles.
        const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
        const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE));
        if ((style & WS_CHILD) == 0 && (exStyle & WS_EX_TOOLWINDOW) == 0) {
            MONITORINFO info{};
            info.cbSize = sizeof(info);
            if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) {
                // With a 40-pixel taskbar at the top of the monitor, dx is 0 and dy is 40, so a
                // stored top of 100 becomes 140 on the screen.
                const LONG dx = info.rcWork.left - info.rcMonitor.left;
                const LONG dy = info.rcWork.top - info.rcMonitor.top;
                *rect = RECT{rect->left + dx, rect->top + dy, rect->right + dx, rect->bottom + dy};
            }
        }
        return;
    }
    GetWindowRect(window, rect);
}

void RefreshFrame(HWND window) {
    if (window == nullptr) return;
    // SWP_FRAMECHANGED makes the window recalculate its non-client area although its size stays
    // the same; the other flags keep size, position, order and activation as they are.
    SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
}

HWND GetParentIfChild(HWND window) {
    // GetParent would return the owner for an owned popup, so the child style is checked first and
    // such a window gets null.
    if (!IsWindow(window) || (GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_CHILD)) == 0) return nullptr;
    return GetParent(window);
}

}  // namespace JUX
