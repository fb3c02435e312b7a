// The toolkit's registered messages and its two thread message hooks (message_hooks.h).
#include "ui/toolkit/controls/message_hooks.h"

#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"

namespace JUX {
namespace {

int g_users = 0;
HHOOK g_getMessageHook = nullptr;
HHOOK g_callWndProcHook = nullptr;
bool g_inGetMessage = false;
bool g_inCallWndProc = false;

// Sets a flag for the duration of a hook's work.
class Inside {
public:
    // Create one only while the flag is false: the destructor clears it rather than restoring an
    // earlier value, so a nested one would end the outer guard too soon.
    explicit Inside(bool& flag) : flag_(flag) { flag_ = true; }
    ~Inside() { flag_ = false; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    bool& flag_;
};

// Needed because GetParent returns the owner of a popup window; without this test the climb in
// RetargetWheel would pass from a popup into its owner.
bool IsChildWindow(HWND window) { return (static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & WS_CHILD) != 0; }

void RetargetWheel(MSG* msg) {
    const ToolkitMessages& names = RegisteredToolkitMessages();
    // A wheel message carries screen coordinates, which WindowFromPoint takes as they are. The
    // macros keep the sign, as monitors left of or above the primary one have negative
    // coordinates.
    const POINT cursor{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
    HWND window = WindowFromPoint(cursor);
    if (window == nullptr || window == msg->hwnd) return;
    // If a button answers 0 and its parent panel answers 1, the panel gets the wheel. If nobody
    // accepts up to the first non-child window, which is asked too, the message stays as it was.
    // IsWindow is tested because a window may be destroyed while handling the question.
    while (SendMessageW(window, names.hoverMouseWheel, 0, 0) == 0) {
        if (!IsWindow(window) || !IsChildWindow(window)) return;
        window = GetParent(window);
        if (window == nullptr) return;
    }
    // The hook sees the message before the loop dispatches it, so changing the handle is enough to
    // redirect it.
    msg->hwnd = window;
    if (window != GetFocus()) SendMessageW(window, names.inputRedirected, reinterpret_cast<WPARAM>(window), 0);
}

}  // namespace

const ToolkitMessages& RegisteredToolkitMessages() {
    // The values fill the struct by position, so their order has to match the fields of
    // ToolkitMessages.
    static const ToolkitMessages messages{
        RegisterWindowMessageW(u"JUX_VESKU_HoverMouseWheel"),
        RegisterWindowMessageW(u"JUX_VESKU_InputRedirected"),
        RegisterWindowMessageW(u"JUX_VESKU_AncestorSizeMove"),
        RegisterWindowMessageW(u"JUX_VESKU_GetMainWindow"),
    };
    return messages;
}

LRESULT GetMessageHookProc(int code, WPARAM wParam, LPARAM lParam) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    if (!g_inGetMessage && code == HC_ACTION && (wParam & PM_REMOVE) && msg != nullptr &&
        msg->message == WM_MOUSEWHEEL) {
        Inside inside(g_inGetMessage);
        RetargetWheel(msg);
    }
    return CallNextHookEx(g_getMessageHook, code, wParam, lParam);
}

LRESULT CallWndProcHookProc(int code, WPARAM wParam, LPARAM lParam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (!g_inCallWndProc && code == HC_ACTION && call != nullptr &&
        (call->message == WM_MOVE || call->message == WM_SIZE)) {
        Inside inside(g_inCallWndProc);
        HWND focus = GetFocus();
        // IsChild covers descendants at any depth but not the window itself, so a focused window
        // that moves on its own sends nothing. The hook runs before the moved window's procedure
        // does.
        if (focus != nullptr && call->hwnd != nullptr && IsChild(call->hwnd, focus)) {
            SendMessageW(focus, RegisteredToolkitMessages().ancestorSizeMove, reinterpret_cast<WPARAM>(call->hwnd),
                         call->message == WM_SIZE ? 1 : 0);
        }
    }
    return CallNextHookEx(g_callWndProcHook, code, wParam, lParam);
}

// Each call counts, even one that returns false, and needs its own StopMessageHooks. Later calls
// install nothing and only report whether the first one succeeded, so a failed hook isn't tried
// again until the count has gone back to 0.
bool StartMessageHooks() {
    if (g_users++ == 0) {
        RegisteredToolkitMessages();
        g_getMessageHook = SetWindowsHookExW(WH_GETMESSAGE, GetMessageHookProc, nullptr, GetCurrentThreadId());
        g_callWndProcHook = SetWindowsHookExW(WH_CALLWNDPROC, CallWndProcHookProc, nullptr, GetCurrentThreadId());
    }
    return g_getMessageHook != nullptr && g_callWndProcHook != nullptr;
}

void StopMessageHooks() {
    // A stop without a start leaves the count at 0 instead of making it negative, which would keep
    // the next start from installing the hooks.
    if (g_users == 0 || --g_users != 0) return;
    // Tested one by one, since one hook can be in place without the other.
    if (g_getMessageHook != nullptr) UnhookWindowsHookEx(g_getMessageHook);
    if (g_callWndProcHook != nullptr) UnhookWindowsHookEx(g_callWndProcHook);
    g_getMessageHook = g_callWndProcHook = nullptr;
}

int MessageHookUsers() { return g_users; }

}  // namespace JUX
