// Focus and activation: the active root, the focus window, the foreground, and the messages a change
// sends (see input.h for the model).
#include <mutex>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/thread.h"

namespace vesku::platform::gui {
namespace {

using detail::GetTables;
using detail::Tables;
using detail::Window;

// The active root and focus of the application, and the foreign window that holds the foreground
// while none of ours does. One set for the process: this is one application.
struct Activation {
    std::mutex lock;
    HWND active = nullptr;
    HWND focus = nullptr;
    HWND foreignActive = nullptr;
};

Activation& State() {
    static Activation* state = new Activation;
    return *state;
}

HWND Active() {
    std::lock_guard lock(State().lock);
    return State().active;
}

HWND Focus() {
    std::lock_guard lock(State().lock);
    return State().focus;
}

HWND Root(HWND window) { return GetAncestor(window, GA_ROOT); }

bool Activatable(HWND root) {
    if (root == nullptr || !IsWindowVisible(root) || !IsWindowEnabled(root)) return false;
    return (GetWindowLongW(root, GWL_EXSTYLE) & WS_EX_NOACTIVATE) == 0;
}

// Moves the focus to window (null: nowhere): WM_KILLFOCUS to the old one, then WM_SETFOCUS, each
// naming the other.
HWND MoveFocus(HWND window) {
    HWND previous;
    {
        std::lock_guard lock(State().lock);
        previous = State().focus;
        if (previous == window) return previous;
        State().focus = window;
    }
    if (previous != nullptr && IsWindow(previous)) {
        SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    }
    if (window != nullptr && Focus() == window) {
        SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    }
    return previous;
}

DWORD ThreadOf(HWND window) { return window != nullptr ? GetWindowThreadProcessId(window, nullptr) : 0; }

// WM_ACTIVATEAPP to every top-level window of `thread` (shown or not), in z-order; `other` is the
// thread on the other side of the change (0 for another process).
void TellThreadsWindows(DWORD thread, BOOL active, DWORD other) {
    if (thread == 0) return;
    std::vector<HWND> tops;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        for (const Window* top : tables.desktop->children) {
            if (!top->foreign && top->threadId == thread) tops.push_back(top->handle);
        }
    }
    for (HWND top : tops) {
        if (IsWindow(top)) SendMessageW(top, WM_ACTIVATEAPP, static_cast<WPARAM>(active), static_cast<LPARAM>(other));
    }
}

// A window made active comes to the front, as users expect of a window they clicked: the top of
// its band (topmost windows stay above a plain one), then the display's stacking.
void Raise(HWND root) {
    if (IsIconic(root)) return;
    const bool topmost = (GetWindowLongW(root, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    HWND above = GetWindow(root, GW_HWNDPREV);
    const bool onTop = above == nullptr || (!topmost && (GetWindowLongW(above, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    if (!onTop) SetWindowPos(root, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (auto hook = detail::DisplayHooks().raise) hook(root);
}

}  // namespace

namespace detail {

// The old root hears it is inactive (lParam: the new root, or the foreign window when activation
// leaves the application), then the new one that it is active (lParam: the old root).
void Activate(HWND root, WORD how, HWND foreign) {
    HWND old;
    {
        std::lock_guard lock(State().lock);
        old = State().active;
        if (old == root && (root != nullptr || foreign == State().foreignActive)) return;
        State().active = root;
        State().foreignActive = root == nullptr ? foreign : nullptr;
    }
    // Activation moving to another thread (another process's window is on thread 0) tells the
    // windows of both threads with WM_ACTIVATEAPP: the old ones after their WM_ACTIVATE, the new ones
    // before theirs.
    const DWORD oldThread = old != nullptr && IsWindow(old) ? ThreadOf(old) : 0;
    const DWORD newThread = ThreadOf(root);
    if (old != nullptr && IsWindow(old)) {
        SendMessageW(old, WM_NCACTIVATE, FALSE, 0);
        SendMessageW(old, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, IsIconic(old)),
                     reinterpret_cast<LPARAM>(root != nullptr ? root : foreign));
    }
    if (oldThread != newThread) {
        TellThreadsWindows(oldThread, FALSE, newThread);
        TellThreadsWindows(newThread, TRUE, oldThread);
    }
    if (root == nullptr) {
        // Activation left the application: the focus and a capture go with it.
        MoveFocus(nullptr);
        ReleaseCapture();
        return;
    }
    Raise(root);
    SendMessageW(root, WM_NCACTIVATE, TRUE, 0);
    SendMessageW(root, WM_ACTIVATE, MAKEWPARAM(how, IsIconic(root)), reinterpret_cast<LPARAM>(old));
    // A focus left behind in the old root does not stay in an inactive window.
    HWND focus = Focus();
    if (focus != nullptr && Active() == root && Root(focus) != root) MoveFocus(nullptr);
}

HWND ActiveWindow() { return Active(); }

void ActivationWindowGoing(HWND window) {
    HWND focus = Focus();
    if (focus != nullptr && (focus == window || IsChild(window, focus))) MoveFocus(nullptr);
    if (Active() != window) return;
    // The owner takes over, else the next visible enabled top-level window of ours.
    HWND next = GetWindow(window, GW_OWNER);
    if (!Activatable(next)) {
        next = nullptr;
        std::vector<HWND> tops;
        {
            Tables& tables = GetTables();
            std::lock_guard lock(tables.mutex);
            for (const Window* top : tables.desktop->children) {
                if (!top->foreign && top->handle != window) tops.push_back(top->handle);
            }
        }
        for (HWND top : tops) {
            if (Activatable(top)) {
                next = top;
                break;
            }
        }
    }
    Activate(next, WA_ACTIVE, nullptr);
}

void ActivateShown(HWND window) {
    if (GetAncestor(window, GA_PARENT) != GetDesktopWindow() || !Activatable(window)) return;
    Activate(window, WA_ACTIVE, nullptr);
}

bool DefaultActivationMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
        case WM_ACTIVATE:
            if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(window)) SetFocus(window);
            *result = 0;
            return true;
        case WM_NCACTIVATE:
            *result = TRUE;
            return true;
        case WM_MOUSEACTIVATE: {
            // A child asks its parent first; a parent's answer stands.
            if ((GetWindowLongW(window, GWL_STYLE) & WS_CHILD) != 0) {
                if (LRESULT parent = SendMessageW(GetParent(window), WM_MOUSEACTIVATE, wParam, lParam)) {
                    *result = parent;
                    return true;
                }
            }
            *result = MA_ACTIVATE;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace detail

void ActivateForeignWindow(HWND foreign) {
    RaiseForeignWindow(foreign);
    detail::Activate(nullptr, WA_INACTIVE, foreign);
}

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

HWND GetActiveWindow() { return Active(); }

HWND SetActiveWindow(HWND window) {
    HWND root = Root(window);
    if (root == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND previous = Active();
    if (Activatable(root)) detail::Activate(root, WA_ACTIVE, nullptr);
    return previous;
}

HWND GetFocus() { return Focus(); }

HWND SetFocus(HWND window) {
    if (window == nullptr) return MoveFocus(nullptr);
    if (!IsWindow(window) || !IsWindowEnabled(window)) {
        if (!IsWindow(window)) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND previous = Focus();
    HWND root = Root(window);
    if (Active() != root) {
        if (!Activatable(root)) return nullptr;
        detail::Activate(root, WA_ACTIVE, nullptr);  // its default focuses the root
    }
    MoveFocus(window);
    return previous;
}

HWND GetForegroundWindow() {
    std::lock_guard lock(State().lock);
    return State().active != nullptr ? State().active : State().foreignActive;
}

BOOL SetForegroundWindow(HWND window) {
    HWND root = Root(window);
    if (!Activatable(root)) return FALSE;
    detail::Activate(root, WA_ACTIVE, nullptr);
    // The display's window manager hears of it, so keys reach us there too.
    if (auto hook = detail::DisplayHooks().foreground) hook(root);
    return TRUE;
}

BOOL AllowSetForegroundWindow(DWORD) { return TRUE; }
