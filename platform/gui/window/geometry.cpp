// Geometry: SetWindowPos with its messages, the stacking order, show states (minimised, maximised,
// restored), coordinate mapping, placement and enabling.
#include <algorithm>

#include "platform/base/last_error.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/thread.h"

using namespace vesku::platform::gui;
using namespace vesku::platform::gui::detail;

namespace {

// A copy of a window's geometry and styles taken under the table lock, so that callers can compute
// and send messages without holding it. It can be out of date as soon as a handler has run.
struct Snapshot {
    RECT rect;    // parent client coordinates
    RECT client;  // window coordinates
    DWORD style;
    DWORD exStyle;
    bool topLevel;
};

// Doubles as the handle check for the functions below: on false the window was not found and out
// is untouched.
bool Read(HWND handle, Snapshot& out) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return false;
    out = Snapshot{window->rect, window->client, window->style, window->exStyle, IsTopLevelLocked(tables, *window)};
    return true;
}

// Negative for a rectangle whose right edge lies left of its left edge; nothing is clamped here.
LONG Width(const RECT& r) { return r.right - r.left; }
LONG Height(const RECT& r) { return r.bottom - r.top; }

// The monitor work area and monitor rectangle of a window (the nearest monitor).
void MonitorOf(HWND handle, RECT& monitor, RECT& work) {
    // The size member has to be filled in before GetMonitorInfoW is called, which uses it to
    // recognise the structure.
    MONITORINFO info{sizeof(MONITORINFO), {}, {}, 0};
    GetMonitorInfoW(MonitorFromWindow(handle, MONITOR_DEFAULTTONEAREST), &info);
    monitor = info.rcMonitor;
    work = info.rcWork;
}

}  // namespace

namespace vesku::platform::gui::detail {

// Sends WM_SIZE and WM_MOVE as the flags of a finished position change require. Both messages are
// built from one snapshot, so they describe the same geometry even if the first handler moves the
// window again.
void SendSizeAndMove(HWND handle, UINT flags, bool sizeFirst) {
    Snapshot now;
    if (!Read(handle, now)) return;
    // A change of show state forces both messages, even when the client area kept its place and
    // size.
    const bool stateChanged = (flags & SWP_STATECHANGED) != 0;
    const bool move = (flags & SWP_NOCLIENTMOVE) == 0 || stateChanged;
    const bool size = (flags & SWP_NOCLIENTSIZE) == 0 || stateChanged;
    // The minimised bit is tested first, so it wins if both bits are set.
    const WPARAM kind = (now.style & WS_MINIMIZE) != 0   ? SIZE_MINIMIZED
                        : (now.style & WS_MAXIMIZE) != 0 ? SIZE_MAXIMIZED
                                                         : SIZE_RESTORED;
    const auto sendSize = [&] {
        SendMessageW(handle, WM_SIZE, kind, MAKELPARAM(Width(now.client), Height(now.client)));
    };
    if (size && sizeFirst) sendSize();
    // WM_MOVE carries the client area's corner, not the window's. A window at 10,20 whose client
    // area starts at 4,30 inside it reports 14,50.
    if (move)
        SendMessageW(handle, WM_MOVE, 0, MAKELPARAM(now.rect.left + now.client.left, now.rect.top + now.client.top));
    if (size && !sizeFirst) sendSize();
}

}  // namespace vesku::platform::gui::detail

// The one path by which this file moves, resizes, shows, hides or restacks a window. It asks the
// window (WM_WINDOWPOSCHANGING, WM_NCCALCSIZE), stores the result under the lock, then tells the
// window and finally the observer. The lock is not held while messages go out, because handlers
// may call functions here that take it.
BOOL SetWindowPos(HWND handle, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    Snapshot before;
    if (!Read(handle, before)) return FALSE;
    // The ignored arguments are replaced with current values, so the handler and the code below
    // see a complete rectangle whatever the flags are.
    if ((flags & SWP_NOMOVE) != 0) {
        x = before.rect.left;
        y = before.rect.top;
    }
    if ((flags & SWP_NOSIZE) != 0) {
        cx = Width(before.rect);
        cy = Height(before.rect);
    }
    // Negative sizes become 0 before the window sees them.
    WINDOWPOS pos{handle, insertAfter, x, y, std::max(cx, 0), std::max(cy, 0), flags};
    if ((flags & SWP_NOSENDCHANGING) == 0) {
        SendMessageW(handle, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
        // The handler may have destroyed the window. From here on the values come from pos, not
        // from the arguments, since the handler may have changed them.
        if (!IsWindow(handle)) return FALSE;
    }
    const RECT rect{pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy};
    const bool resized = Width(rect) != Width(before.rect) || Height(rect) != Height(before.rect);
    // Without a new calculation the frame keeps its thickness and the client area takes up the
    // whole difference. A 200 x 100 window with client 4,4,196,96 that grows to 300 x 150 gets
    // 4,4,296,146.
    RECT client{before.client.left, before.client.top, before.client.right + Width(rect) - Width(before.rect),
                before.client.bottom + Height(rect) - Height(before.rect)};
    // A plain move keeps the client rectangle and skips the question; SWP_FRAMECHANGED asks it
    // even at an unchanged size.
    if (resized || (pos.flags & SWP_FRAMECHANGED) != 0) {
        NCCALCSIZE_PARAMS params{};
        // On entry the three rectangles are the new window, the old window and the old client
        // area, all in the parent's coordinates. On return the first holds the new client area.
        params.rgrc[0] = rect;
        params.rgrc[1] = before.rect;
        params.rgrc[2] = RECT{before.rect.left + before.client.left, before.rect.top + before.client.top,
                              before.rect.left + before.client.right, before.rect.top + before.client.bottom};
        params.lppos = &pos;
        SendMessageW(handle, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
        // The answer is in the parent's coordinates while the window stores its client area
        // relative to its own corner, so the corner is subtracted. For a window at 100,100 an
        // answer starting at 104,130 is stored as 4,30.
        const RECT& answer = params.rgrc[0];
        client =
            RECT{answer.left - rect.left, answer.top - rect.top, answer.right - rect.left, answer.bottom - rect.top};
    }
    bool shown = false;
    bool hidden = false;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        // Looked up again because the window may have gone while its messages were handled.
        auto window = FindLocked(tables, handle);
        if (!window) return FALSE;
        window->rect = rect;
        window->client = client;
        // The flags shown and hidden record real changes. Showing a visible window or hiding a
        // hidden one leaves them false, and the observer hears nothing of it.
        if ((pos.flags & SWP_SHOWWINDOW) != 0 && (window->style & WS_VISIBLE) == 0) {
            window->style |= WS_VISIBLE;
            shown = true;
        }
        if ((pos.flags & SWP_HIDEWINDOW) != 0 && (window->style & WS_VISIBLE) != 0) {
            window->style &= ~WS_VISIBLE;
            hidden = true;
        }
        if ((pos.flags & SWP_NOZORDER) == 0) {
            // The topmost bit is updated before the window is placed, so the stacking call works
            // on a window whose style already matches its new band.
            if (pos.hwndInsertAfter == HWND_TOPMOST) window->exStyle |= WS_EX_TOPMOST;
            if (pos.hwndInsertAfter == HWND_NOTOPMOST) window->exStyle &= ~WS_EX_TOPMOST;
            PlaceInZOrderLocked(tables, *window, pos.hwndInsertAfter);
        }
    }
    // These two flags are worked out from the result, not taken from the caller, and travel with
    // WM_WINDOWPOSCHANGED to tell whether the client area changed. The position test adds window
    // and client corners: a window moved by 5 whose left frame shrank by 5 has not moved its
    // client area.
    if (Width(client) == Width(before.client) && Height(client) == Height(before.client)) {
        pos.flags |= SWP_NOCLIENTSIZE;
    }
    if (rect.left + client.left == before.rect.left + before.client.left &&
        rect.top + client.top == before.rect.top + before.client.top) {
        pos.flags |= SWP_NOCLIENTMOVE;
    }
    SendMessageW(handle, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    if ((pos.flags & SWP_FRAMECHANGED) != 0) InvalidateFrame(handle);
    // The observer is told after the window, with the lock released. A z-order notice goes out
    // whenever restacking was requested, even if the order came out the same.
    if (rect.left != before.rect.left || rect.top != before.rect.top || resized) {
        NotifyObserver(handle, WindowChange::kGeometry);
    }
    if ((pos.flags & SWP_NOZORDER) == 0) NotifyObserver(handle, WindowChange::kZOrder);
    if (shown) NotifyObserver(handle, WindowChange::kShown);
    if (hidden) NotifyObserver(handle, WindowChange::kHidden);
    return TRUE;
}

// The repaint argument is unnamed and has no effect. The stacking order and activation are left
// alone.
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The zeros are placeholders: the two flags make SetWindowPos use the current position and size.
BOOL BringWindowToTop(HWND window) { return SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); }

// The stored rectangle is relative to the parent, so it is converted to screen coordinates under
// the same lock that protects the parents.
BOOL GetWindowRect(HWND handle, RECT* rect) {
    if (rect == nullptr) return FALSE;
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return FALSE;
    *rect = ScreenRectLocked(tables, *window);
    return TRUE;
}

// The client area's own coordinates start at 0,0, so the right and bottom values are its width and
// height.
BOOL GetClientRect(HWND handle, RECT* rect) {
    Snapshot now;
    if (rect == nullptr || !Read(handle, now)) return FALSE;
    *rect = RECT{0, 0, Width(now.client), Height(now.client)};
    return TRUE;
}

namespace {

// Gives the screen position of a window's client corner. Null and the desktop both stand for the
// screen itself, at 0,0.
bool ClientOrigin(HWND handle, POINT& origin) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    if (handle == nullptr || handle == tables.desktop->handle) {
        origin = POINT{0, 0};
        return true;
    }
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return false;
    origin = ClientOriginLocked(tables, *window);
    return true;
}

}  // namespace

// Adds the difference between the two client origins to each point. From a window at 100,50 to one
// at 30,20 the offset is 70,30, so 10,10 becomes 80,40. The offset is returned in the low and high
// words; 0 is also the result for an unknown window, so it does not prove success.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    POINT a;
    POINT b;
    if (!ClientOrigin(from, a) || !ClientOrigin(to, b)) return 0;
    const LONG dx = a.x - b.x;
    const LONG dy = a.y - b.y;
    // With no points the loop is skipped and the offset is still returned.
    for (UINT i = 0; points != nullptr && i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    return MAKELONG(dx, dy);
}

BOOL ClientToScreen(HWND window, POINT* point) {
    POINT origin;
    if (point == nullptr || !ClientOrigin(window, origin)) return FALSE;
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

BOOL ScreenToClient(HWND window, POINT* point) {
    POINT origin;
    if (point == nullptr || !ClientOrigin(window, origin)) return FALSE;
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

namespace {

// Changes the minimised / maximised state bits and moves the window to where that state puts it.
void ChangeState(HWND handle, DWORD newState, UINT showFlags) {
    Snapshot now;
    if (!Read(handle, now)) return;
    const DWORD oldState = now.style & (WS_MINIMIZE | WS_MAXIMIZE);
    if (oldState == newState) {
        // With the state unchanged there is nothing to place, and SetWindowPos is called just to
        // apply the show flags, if there are any.
        if (showFlags != 0)
            SetWindowPos(handle, nullptr, 0, 0, 0, 0, showFlags | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
        return;
    }
    RECT target{};
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLocked(tables, handle);
        if (!window) return;
        // The normal rectangle is saved only when leaving the normal state. Going from maximised
        // to minimised must not replace it with the maximised one, or the original size would be
        // lost.
        if (oldState == 0) window->normal = window->rect;
        // Remembers whether a later restore leads back to the maximised state; ShowWindow reads
        // it.
        if (newState == WS_MINIMIZE) window->restoreMaximized = oldState == WS_MAXIMIZE;
        // The state bits change before SetWindowPos runs, so a handler that reads the style during
        // the move finds the new state.
        window->style = (window->style & ~(WS_MINIMIZE | WS_MAXIMIZE)) | newState;
        target = window->normal;
    }
    if (newState == WS_MINIMIZE) {
        target = RECT{JUX_ICONIC_POSITION, JUX_ICONIC_POSITION, JUX_ICONIC_POSITION + GetSystemMetrics(SM_CXMINIMIZED),
                      JUX_ICONIC_POSITION + GetSystemMetrics(SM_CYMINIMIZED)};
    } else if (newState == WS_MAXIMIZE) {
        RECT monitor;
        RECT work;
        MonitorOf(handle, monitor, work);
        MINMAXINFO info{};
        info.ptMaxSize = POINT{Width(work), Height(work)};
        // The maximised position is relative to the monitor's corner. For a monitor at 1280,0 of
        // 1280 x 1024 whose bottom 40 pixels are reserved, the proposal is position 0,0 and size
        // 1280 x 984, and the target becomes 1280,0,2560,984.
        info.ptMaxPosition = POINT{work.left - monitor.left, work.top - monitor.top};
        info.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
        // A top-level window may change the proposed values here; the target below is computed
        // from whatever it leaves in the structure.
        if (now.topLevel) SendMessageW(handle, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        target = RECT{monitor.left + info.ptMaxPosition.x, monitor.top + info.ptMaxPosition.y,
                      monitor.left + info.ptMaxPosition.x + info.ptMaxSize.x,
                      monitor.top + info.ptMaxPosition.y + info.ptMaxSize.y};
    }
    // SWP_STATECHANGED makes SendSizeAndMove report both size and move, and SWP_FRAMECHANGED has
    // the frame recalculated even if the size happens to stay the same.
    SetWindowPos(handle, nullptr, target.left, target.top, Width(target), Height(target),
                 showFlags | SWP_NOZORDER | SWP_FRAMECHANGED | SWP_STATECHANGED);
}

}  // namespace

// Returns whether the window was visible before, not whether the call succeeded, so showing a
// hidden window yields FALSE. WM_SHOWWINDOW goes out before the change, and only if the visibility
// is about to change.
BOOL ShowWindow(HWND handle, int command) {
    Snapshot now;
    if (!Read(handle, now)) return FALSE;
    const bool wasVisible = (now.style & WS_VISIBLE) != 0;
    const bool noActivate = command == SW_SHOWNA || command == SW_SHOWNOACTIVATE || command == SW_SHOWMINNOACTIVE ||
                            command == SW_MINIMIZE || command == SW_FORCEMINIMIZE;
    const UINT activate = noActivate ? SWP_NOACTIVATE : 0;
    if (command == SW_HIDE) {
        // Hiding a hidden window sends no messages.
        if (!wasVisible) return FALSE;
        SendMessageW(handle, WM_SHOWWINDOW, FALSE, 0);
        SetWindowPos(handle, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return TRUE;
    }
    if (!wasVisible) SendMessageW(handle, WM_SHOWWINDOW, TRUE, 0);
    // Zero for a visible window, so SW_SHOW on it does not reach SetWindowPos at all.
    const UINT show = wasVisible ? 0 : SWP_SHOWWINDOW;
    switch (command) {
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
        case SW_FORCEMINIMIZE:
            ChangeState(handle, WS_MINIMIZE, show | activate);
            break;
        case SW_SHOWMAXIMIZED:
            ChangeState(handle, WS_MAXIMIZE, show | activate);
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
        case SW_SHOWDEFAULT: {
            DWORD restoreTo = 0;
            // Restoring a window that was minimised from maximised brings back the maximised
            // state; a second restore then reaches the normal one. The lock ends with this block,
            // before ChangeState takes it again.
            if ((now.style & WS_MINIMIZE) != 0) {
                Tables& tables = GetTables();
                std::lock_guard lock(tables.mutex);
                auto window = FindLocked(tables, handle);
                if (window && window->restoreMaximized) restoreTo = WS_MAXIMIZE;
            }
            ChangeState(handle, restoreTo, show | activate);
            break;
        }
        default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE: as it is
            if (show != 0) {
                SetWindowPos(handle, nullptr, 0, 0, 0, 0, show | activate | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
            }
            break;
    }
    // Activation comes last, once the window is visible and in its place.
    if (!noActivate && command != SW_SHOWNA) ActivateShown(handle);
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window || window->messageOnly) return FALSE;
    // A window counts as visible when it and all its ancestors below the desktop have WS_VISIBLE,
    // so a child of a hidden parent is not. Anything under the message-only root is not visible
    // either.
    for (const Window* at = window.get(); at != nullptr && at != tables.desktop.get(); at = at->parent) {
        if ((at->style & WS_VISIBLE) == 0 || at == tables.messageRoot.get()) return FALSE;
    }
    return TRUE;
}

BOOL IsIconic(HWND window) { return (GetWindowLongW(window, GWL_STYLE) & WS_MINIMIZE) != 0 ? TRUE : FALSE; }

BOOL IsZoomed(HWND window) { return (GetWindowLongW(window, GWL_STYLE) & WS_MAXIMIZE) != 0 ? TRUE : FALSE; }

BOOL IsWindowEnabled(HWND window) {
    // An unknown handle counts as not enabled, which the style test alone could not tell.
    return IsWindow(window) && (GetWindowLongW(window, GWL_STYLE) & WS_DISABLED) == 0 ? TRUE : FALSE;
}

// Returns whether the window was disabled before the call, whatever the call did.
BOOL EnableWindow(HWND handle, BOOL enable) {
    bool wasDisabled;
    bool changed;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLockedOrFail(tables, handle);
        if (!window) return FALSE;
        wasDisabled = (window->style & WS_DISABLED) != 0;
        // True when the request differs from the present state: a disabled window being enabled,
        // or an enabled one being disabled. Repeating the present state sends no messages.
        changed = wasDisabled == (enable != FALSE);
        if (enable)
            window->style &= ~WS_DISABLED;
        else
            window->style |= WS_DISABLED;
    }
    // Whatever the window was in the middle of (a capture, a drag) ends before it hears it is disabled.
    if (changed && !enable) SendMessageW(handle, WM_CANCELMODE, 0, 0);
    if (changed) SendMessageW(handle, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

namespace {

// Top-level windows other than tool windows have their normal rectangle in workspace coordinates:
// relative to the work area's corner rather than the monitor's.
POINT WorkspaceOffset(HWND handle, const Snapshot& now) {
    if (!now.topLevel || (now.exStyle & WS_EX_TOOLWINDOW) != 0) return POINT{0, 0};
    RECT monitor;
    RECT work;
    MonitorOf(handle, monitor, work);
    return POINT{work.left - monitor.left, work.top - monitor.top};
}

}  // namespace

// The caller must have set the length member, otherwise the call fails with
// ERROR_INVALID_PARAMETER.
BOOL GetWindowPlacement(HWND handle, WINDOWPLACEMENT* placement) {
    Snapshot now;
    if (placement == nullptr || placement->length != sizeof(WINDOWPLACEMENT) || !Read(handle, now)) {
        if (placement != nullptr && placement->length != sizeof(WINDOWPLACEMENT)) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RECT normal;
    bool restoreMaximized;
    POINT minPosition;
    POINT maxPosition;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLocked(tables, handle);
        if (!window) return FALSE;
        // The saved rectangle is current only while the window is minimised or maximised;
        // otherwise the window's own rectangle is its normal position.
        normal = (window->style & (WS_MINIMIZE | WS_MAXIMIZE)) != 0 ? window->normal : window->rect;
        restoreMaximized = window->restoreMaximized;
        minPosition = window->minPosition;
        maxPosition = window->maxPosition;
    }
    const POINT offset = WorkspaceOffset(handle, now);
    // The remembered flag is reported for a minimised window alone, since it can be left over from
    // an earlier minimising.
    placement->flags = (now.style & WS_MINIMIZE) != 0 && restoreMaximized ? WPF_RESTORETOMAXIMIZED : 0;
    placement->showCmd = (now.style & WS_MINIMIZE) != 0   ? SW_SHOWMINIMIZED
                         : (now.style & WS_MAXIMIZE) != 0 ? SW_SHOWMAXIMIZED
                                                          : SW_SHOWNORMAL;
    placement->ptMinPosition = minPosition;
    placement->ptMaxPosition = maxPosition;
    placement->rcNormalPosition =
        RECT{normal.left - offset.x, normal.top - offset.y, normal.right - offset.x, normal.bottom - offset.y};
    return TRUE;
}

// The reverse of GetWindowPlacement: the workspace offset is added back to get the normal
// rectangle, and showCmd then goes through ShowWindow.
BOOL SetWindowPlacement(HWND handle, const WINDOWPLACEMENT* placement) {
    Snapshot now;
    if (placement == nullptr || placement->length != sizeof(WINDOWPLACEMENT) || !Read(handle, now)) {
        if (placement != nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const POINT offset = WorkspaceOffset(handle, now);
    const RECT& r = placement->rcNormalPosition;
    const RECT normal{r.left + offset.x, r.top + offset.y, r.right + offset.x, r.bottom + offset.y};
    if ((now.style & (WS_MINIMIZE | WS_MAXIMIZE)) != 0) {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        // A minimised or maximised window stays where it is for now. The stored rectangle takes
        // effect when ShowWindow restores it through ChangeState.
        if (auto window = FindLocked(tables, handle)) window->normal = normal;
    } else {
        SetWindowPos(handle, nullptr, normal.left, normal.top, Width(normal), Height(normal),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(handle, static_cast<int>(placement->showCmd));
    return TRUE;
}

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
    if (rect == nullptr) return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL SetRectEmpty(RECT* rect) { return SetRect(rect, 0, 0, 0, 0); }

BOOL CopyRect(RECT* to, const RECT* from) {
    if (to == nullptr || from == nullptr) return FALSE;
    *to = *from;
    return TRUE;
}

// Null counts as empty, and so does a rectangle with zero or negative width or height.
BOOL IsRectEmpty(const RECT* rect) {
    return rect == nullptr || rect->right <= rect->left || rect->bottom <= rect->top ? TRUE : FALSE;
}

// Two null pointers are not equal: a missing rectangle on either side gives FALSE.
BOOL EqualRect(const RECT* a, const RECT* b) {
    return a != nullptr && b != nullptr && a->left == b->left && a->top == b->top && a->right == b->right &&
                   a->bottom == b->bottom
               ? TRUE
               : FALSE;
}

// The left and top edges belong to the rectangle, the right and bottom edges do not. In
// 0,0,200,200 the point 199,199 is inside and 200,10 is not, so adjacent rectangles share no
// point.
BOOL PtInRect(const RECT* rect, POINT point) {
    return rect != nullptr && point.x >= rect->left && point.x < rect->right && point.y >= rect->top &&
                   point.y < rect->bottom
               ? TRUE
               : FALSE;
}

BOOL OffsetRect(RECT* rect, int dx, int dy) {
    if (rect == nullptr) return FALSE;
    *rect = RECT{rect->left + dx, rect->top + dy, rect->right + dx, rect->bottom + dy};
    return TRUE;
}

// Each side moves by the full amount, so the width changes by twice dx. Negative amounts shrink
// without a limit: 0,0,10,10 by -6 becomes 6,6,4,4, which IsRectEmpty reports as empty.
BOOL InflateRect(RECT* rect, int dx, int dy) {
    if (rect == nullptr) return FALSE;
    *rect = RECT{rect->left - dx, rect->top - dy, rect->right + dx, rect->bottom + dy};
    return TRUE;
}

BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
    if (out == nullptr || a == nullptr || b == nullptr) return FALSE;
    // Computed into a local first, so out may be the same rectangle as a or b. Rectangles that
    // merely touch do not intersect: 0..10 and 10..20 give left 10 and right 10, which is empty.
    const RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                 std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r) || IsRectEmpty(a) || IsRectEmpty(b)) {
        *out = RECT{};
        return FALSE;
    }
    *out = r;
    return TRUE;
}

BOOL UnionRect(RECT* out, const RECT* a, const RECT* b) {
    if (out == nullptr || a == nullptr || b == nullptr) return FALSE;
    // An empty rectangle does not stretch the union, wherever it lies; the other one is returned
    // as it is. The result is FALSE when both are empty.
    if (IsRectEmpty(a)) return CopyRect(out, b) && !IsRectEmpty(b);
    if (IsRectEmpty(b)) return CopyRect(out, a);
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
    return TRUE;
}

// Multiplies in 64 bits and rounds to the nearest integer, halves away from zero: 7 * 3 / 2 is
// 10.5 and gives 11, and -7 gives -11. A zero denominator or a result outside int returns -1,
// which can also be a genuine result.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const int64_t product = static_cast<int64_t>(number) * numerator;
    // Works on magnitudes so that rounding is the same for both signs. The product of two ints is
    // at most 2^62 in size, so negating it cannot overflow.
    const uint64_t magnitude = product < 0 ? static_cast<uint64_t>(-product) : static_cast<uint64_t>(product);
    // Widened before negating, because the smallest int has no positive counterpart in 32 bits.
    const uint64_t divisor = denominator < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(denominator))
                                             : static_cast<uint64_t>(denominator);
    const uint64_t quotient = (magnitude + divisor / 2) / divisor;
    const bool negative = (product < 0) != (denominator < 0) && quotient != 0;
    // The negative range reaches one further than the positive one, so a magnitude of 0x80000000
    // is accepted only with a minus sign.
    if (negative ? quotient > 0x80000000ull : quotient > 0x7FFFFFFFull) return -1;
    return negative ? static_cast<int>(-static_cast<int64_t>(quotient)) : static_cast<int>(quotient);
}
