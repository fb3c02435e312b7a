// Creating and destroying windows, with the messages in the order the program's windows expect.
//
// Creation: WM_GETMINMAXINFO (top-level windows), WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE,
// WM_MOVE, WM_PARENTNOTIFY up the parent chain, then the show when WS_VISIBLE was asked for. A
// refused WM_NCCREATE still gets WM_NCDESTROY; a refused WM_CREATE gets WM_DESTROY and WM_NCDESTROY.
//
// Destruction: the windows it owns first, WM_PARENTNOTIFY, the hide, WM_DESTROY to the window and
// then its descendants (parents first), WM_NCDESTROY to the descendants and then the window
// (children first); then its queued messages and what the sources hold for it go.
#include <algorithm>

#include "platform/base/last_error.h"
#include "platform/gui/shell/endpoint.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"

using namespace vesku::platform::gui;
using namespace vesku::platform::gui::detail;

namespace {

constexpr int kDefaultOffset = 26;

// A top-level window's default place: the primary work area's corner, three quarters of its size.
void ApplyDefaults(const Tables& tables, bool child, int& x, int& y, int& cx, int& cy) {
    (void)tables;
    // Callers pass true for message-only windows as well, so neither kind is measured against a
    // monitor: a default place or size simply becomes 0.
    if (child) {
        if (x == CW_USEDEFAULT) x = y = 0;
        if (cx == CW_USEDEFAULT) cx = cy = 0;
        return;
    }
    MONITORINFO info{sizeof(MONITORINFO), {}, {}, 0};
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    // x decides for both coordinates: the y passed along with a default x is ignored. The width
    // decides for the height in the same way.
    if (x == CW_USEDEFAULT) {
        x = info.rcWork.left + kDefaultOffset;
        y = info.rcWork.top + kDefaultOffset;
    }
    if (cx == CW_USEDEFAULT) {
        // Integer arithmetic, multiplied before dividing: a work area of 1920 by 1040 gives 1440
        // by 780, and a width of 1366 gives 1024.
        cx = (info.rcWork.right - info.rcWork.left) * 3 / 4;
        cy = (info.rcWork.bottom - info.rcWork.top) * 3 / 4;
    }
}

// WM_PARENTNOTIFY to the parent, and on up while the window just told is itself a child that lets
// notifications through.
void NotifyParents(HWND window, UINT event, LPARAM lParam) {
    // Targets are gathered under the window lock and told after it is released, because no lock
    // may be held while a window procedure runs. Handles are kept rather than records, so a window
    // destroyed by an earlier target's handler is merely a send that answers 0.
    std::vector<HWND> targets;
    WPARAM wParam = 0;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto self = FindLocked(tables, window);
        if (!self || (self->style & WS_CHILD) == 0 || (self->exStyle & WS_EX_NOPARENTNOTIFY) != 0) return;
        // The id shares wParam with the event and keeps only its low 16 bits: 0x12345 arrives as
        // 0x2345.
        wParam = MAKEWPARAM(event, static_cast<WORD>(self->id));
        for (Window* up = self->parent; up != nullptr && up != tables.desktop.get() && up != tables.messageRoot.get();
             up = up->parent) {
            targets.push_back(up->handle);
            // Tested after the push, so the window that ends the climb is still told. For a button
            // in a child panel in a top-level frame, the panel and the frame both hear of it, and
            // the climb stops at the frame.
            if ((up->style & WS_CHILD) == 0 || (up->exStyle & WS_EX_NOPARENTNOTIFY) != 0) break;
        }
    }
    for (HWND target : targets) SendMessageW(target, WM_PARENTNOTIFY, wParam, lParam);
}

// Frees the record once WM_NCDESTROY has been sent.
void Retire(HWND window) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    // A handle whose record has already gone is ignored, so retiring twice does no harm. Creation
    // relies on this when a handler destroyed the window first.
    if (auto record = FindLocked(tables, window)) RemoveWindowLocked(tables, *record);
}

// The children are listed only after the window's own WM_DESTROY has returned, so the list
// reflects whatever that handler did to them.
void SendDestroyDown(HWND window) {
    SendMessageW(window, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        if (auto record = FindLocked(tables, window)) {
            for (Window* child : record->children) {
                // All siblings are marked before the first of them gets its message. A handler
                // that calls DestroyWindow on one then gets TRUE at once instead of starting a
                // second teardown.
                child->state = WindowState::kDestroying;
                children.push_back(child->handle);
            }
        }
    }
    for (HWND child : children) SendDestroyDown(child);
}

// For A with children B and C the order is B, C, A, where SendDestroyDown went A, B, C. The child
// handles are copied first because each recursive call removes a record from the tree being
// walked.
void SendNcDestroyUp(HWND window) {
    std::vector<HWND> children;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        if (auto record = FindLocked(tables, window)) {
            for (Window* child : record->children) children.push_back(child->handle);
        }
    }
    for (HWND child : children) SendNcDestroyUp(child);
    SendMessageW(window, WM_NCDESTROY, 0, 0);
    // The thread id has to be read while the record exists. Retire comes last so that the message
    // clean-up, the observer and the endpoint code run before the record is removed.
    DWORD threadId = 0;
    if (auto record = Find(window)) threadId = record->threadId;
    ForgetWindowMessages(window, threadId);
    NotifyObserver(window, WindowChange::kDestroyed);
    EndpointWindowGone(window);
    Retire(window);
}

}  // namespace

// The record is built and linked into the tree under one hold of the lock; the messages follow
// without it, and the lock is retaken only for short updates. The shared pointer keeps the record
// readable even if a handler destroys the window, so code after a send must ask IsWindow whether
// the handle still stands.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    EnsureThreadQueue();
    Tables& tables = GetTables();
    std::shared_ptr<Window> window;
    const bool child = (style & WS_CHILD) != 0;
    {
        std::lock_guard lock(tables.mutex);
        auto windowClass = FindClassLocked(tables, className);
        if (!windowClass) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        Window* parentRecord = tables.desktop.get();
        HWND owner = nullptr;
        bool messageOnly = false;
        // Message-only windows hang under their own root, so enumerating the desktop's children
        // never meets them.
        if (parent == HWND_MESSAGE) {
            parentRecord = tables.messageRoot.get();
            messageOnly = true;
        } else if (parent != nullptr && parent != tables.desktop->handle) {
            auto found = FindLocked(tables, parent);
            if (!found || found->foreign) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            if (child) {
                parentRecord = found.get();
            } else {
                // A window given as the parent of a top-level window owns it through its root.
                owner = RootLocked(tables, found.get())->handle;
            }
        } else if (child && parent == nullptr) {
            // A child needs a parent, but the desktop's handle given explicitly is accepted and
            // puts the child directly under the desktop.
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        ApplyDefaults(tables, child || messageOnly, x, y, width, height);
        window = NewWindowLocked(tables);
        window->threadId = GetCurrentThreadId();
        window->processId = GetCurrentProcessId();
        window->messageOnly = messageOnly;
        window->windowClass = windowClass;
        ++windowClass->windows;
        // Copied from the class, so replacing one window's procedure through GWLP_WNDPROC leaves
        // the class and its other windows alone.
        window->proc = windowClass->proc;
        // The window stays hidden through all creation messages. The caller's style, WS_VISIBLE
        // included, still goes into the CREATESTRUCTW and decides on the show at the end.
        window->style = style & ~WS_VISIBLE;
        window->exStyle = exStyle;
        window->instance = instance;
        // For a child window the menu argument carries the control id.
        window->id = child ? reinterpret_cast<LONG_PTR>(menu) : 0;
        window->extra.assign(static_cast<size_t>(windowClass->wndExtra), 0);
        window->owner = owner;
        window->parent = parentRecord;
        window->rect = RECT{x, y, x + width, y + height};
        window->normal = window->rect;
        // Relative to the window's own corner, and provisional until WM_NCCALCSIZE has been
        // answered.
        window->client = RECT{0, 0, width, height};
        if (child) {
            parentRecord->children.push_back(window.get());  // bottom of its siblings: creation order
        } else {
            parentRecord->children.push_back(window.get());
            PlaceInZOrderLocked(tables, *window, HWND_TOP);
        }
    }
    const HWND handle = window->handle;
    // Coordinates and size have their defaults resolved by now, while the name and class are the
    // caller's own pointers, valid only during the call.
    CREATESTRUCTW create{param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
                         windowName, className, exStyle};
    if (!child && !window->messageOnly) {
        // The minimum track size starts at zero, so there is no lower limit unless the handler
        // sets one.
        MINMAXINFO info{};
        info.ptMaxSize = POINT{GetSystemMetrics(SM_CXMAXIMIZED), GetSystemMetrics(SM_CYMAXIMIZED)};
        info.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
        SendMessageW(handle, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        std::lock_guard lock(tables.mutex);
        // A negative maximum counts as 0, since std::clamp needs its bounds in order. The minimum
        // is applied afterwards and wins a conflict: with limits 200 to 1900, a width of 5000
        // becomes 1900 and one of 50 becomes 200.
        const LONG cx = std::clamp<LONG>(width, 0, std::max<LONG>(info.ptMaxTrackSize.x, 0));
        const LONG cy = std::clamp<LONG>(height, 0, std::max<LONG>(info.ptMaxTrackSize.y, 0));
        window->rect.right = window->rect.left + std::max(cx, info.ptMinTrackSize.x);
        window->rect.bottom = window->rect.top + std::max(cy, info.ptMinTrackSize.y);
        window->normal = window->rect;
        // WM_NCCREATE and WM_CREATE must report the size after the limits, not the one asked for.
        create.cx = window->rect.right - window->rect.left;
        create.cy = window->rect.bottom - window->rect.top;
    }
    // A send to a window that is gone answers 0, so a window destroyed during WM_GETMINMAXINFO
    // also ends here.
    if (!SendMessageW(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
        SendMessageW(handle, WM_NCDESTROY, 0, 0);
        Retire(handle);
        return nullptr;
    }
    RECT rect;
    {
        std::lock_guard lock(tables.mutex);
        // Read again because the WM_NCCREATE handler may have moved or resized the window.
        rect = window->rect;
    }
    RECT clientRect = rect;
    SendMessageW(handle, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&clientRect));
    {
        std::lock_guard lock(tables.mutex);
        // The handler answers in the window rectangle's coordinates. A window at 100,100 to
        // 500,400 answered with 104,130 to 496,396 stores a client area of 4,30 to 396,296.
        window->client = RECT{clientRect.left - rect.left, clientRect.top - rect.top, clientRect.right - rect.left,
                              clientRect.bottom - rect.top};
    }
    if (SendMessageW(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        {
            std::lock_guard lock(tables.mutex);
            // Makes a DestroyWindow call from the WM_DESTROY handler return at once.
            window->state = WindowState::kDestroying;
        }
        SendMessageW(handle, WM_DESTROY, 0, 0);
        SendMessageW(handle, WM_NCDESTROY, 0, 0);
        ForgetWindowMessages(handle, window->threadId);
        Retire(handle);
        return nullptr;
    }
    {
        std::lock_guard lock(tables.mutex);
        // Only a window still being created becomes live; a kDestroying set by a handler must not
        // be overwritten.
        if (window->state == WindowState::kCreating) window->state = WindowState::kLive;
    }
    if (!IsWindow(handle)) return nullptr;  // it destroyed itself while being created
    SendSizeAndMove(handle, 0, true);
    NotifyParents(handle, WM_CREATE, reinterpret_cast<LPARAM>(handle));
    NotifyObserver(handle, WindowChange::kCreated);
    // The endpoint takes the name the caller passed, not the stored text, which the procedure may
    // have changed or never stored.
    if (window->messageOnly && windowName != nullptr) EndpointWindowCreated(handle, std::u16string(View(windowName)));
    // Checked again, since the size, move and parent notifications ran handlers that could destroy
    // the window. Maximize wins when both state styles are set.
    if ((style & WS_VISIBLE) != 0 && !window->messageOnly && IsWindow(handle)) {
        ShowWindow(handle, (style & WS_MAXIMIZE) != 0   ? SW_SHOWMAXIMIZED
                           : (style & WS_MINIMIZE) != 0 ? SW_SHOWMINIMIZED
                                                        : SW_SHOW);
    }
    return IsWindow(handle) ? handle : nullptr;
}

BOOL DestroyWindow(HWND handle) {
    Tables& tables = GetTables();
    std::vector<HWND> owned;
    {
        std::lock_guard lock(tables.mutex);
        auto window = FindLocked(tables, handle);
        if (!window || window->foreign || window.get() == tables.desktop.get() ||
            window.get() == tables.messageRoot.get()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (window->state == WindowState::kDestroying) return TRUE;  // already on its way
        // Set under the same hold of the lock as the test above, so a nested call from any handler
        // below sees it and returns.
        window->state = WindowState::kDestroying;
        if (IsTopLevelLocked(tables, *window)) {
            // Only top-level windows are searched for as owners, because creation records an owner
            // as the root of the window given.
            for (auto& [value, other] : tables.windows) {
                if (other->owner == handle && other->state != WindowState::kDestroying) owned.push_back(other->handle);
            }
            // Handles rise with creation, so sorting them destroys the owned windows oldest first.
            std::sort(owned.begin(), owned.end());
        }
    }
    for (HWND window : owned) DestroyWindow(window);
    InputWindowGoing(handle);
    NotifyParents(handle, WM_DESTROY, reinterpret_cast<LPARAM>(handle));
    // The style bit is tested as well, so a window marked visible inside a hidden parent is hidden
    // too.
    if (IsWindowVisible(handle) || (GetWindowLongW(handle, GWL_STYLE) & WS_VISIBLE) != 0) {
        SetWindowPos(handle, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The whole tree gets WM_DESTROY before any window in it gets WM_NCDESTROY, so a parent's
    // handler can still reach its children.
    SendDestroyDown(handle);
    SendNcDestroyUp(handle);
    return TRUE;
}

// Stays TRUE during destruction, until Retire has removed the record.
BOOL IsWindow(HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    return FindLocked(tables, handle) != nullptr ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND handle, DWORD* processId) {
    auto window = Find(handle);
    // On this path the caller's processId is left untouched.
    if (!window) return 0;
    if (processId != nullptr) *processId = window->processId;
    // Another instance's endpoint: its process's main thread, whose id is the process id.
    if (window->foreign && window->messageOnly) return window->processId;
    return window->threadId;
}
