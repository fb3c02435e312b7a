// The toolkit's registered messages and its two thread message hooks. The get-message hook sends a
// mouse wheel to the control under the cursor (the first window up the child chain that says it
// takes the wheel) instead of the focus; the call-window-procedure hook tells the focused window
// when one of its ancestors moves or sizes.
//
// Model
// - Registered messages: "JUX_VESKU_HoverMouseWheel" (a window answers non-zero when it takes the
//   wheel), "JUX_VESKU_InputRedirected" (wParam: the window the wheel went to instead of the focus),
//   "JUX_VESKU_AncestorSizeMove" (wParam: the ancestor, lParam: 1 size, 0 move) and
//   "JUX_VESKU_GetMainWindow"; registered once, the same numbers in every module.
// - Installation: one process-wide use count; the first StartMessageHooks installs both hooks for
//   the calling thread, the matching last StopMessageHooks removes them.
// - Each hook has a re-entrancy flag: what a hook sends does not run the same hook's work again.
// - Threads: the GUI thread only; plain counts and flags, no locks.
#pragma once

#include "platform/gui/window/window_types.h"

namespace JUX {

struct ToolkitMessages {
    UINT hoverMouseWheel;
    UINT inputRedirected;
    UINT ancestorSizeMove;
    UINT getMainWindow;
};
// Registers the four names on the first call (RegisterWindowMessageW) and answers their numbers.
const ToolkitMessages& RegisteredToolkitMessages();

// WH_GETMESSAGE: for a WM_MOUSEWHEEL being removed from the queue (PM_REMOVE only, so a look
// without removing and the removal that follows ask once), the window under the cursor, when it is
// not the message's own, is asked "JUX_VESKU_HoverMouseWheel" and then its parents while it is a
// child; the first that answers non-zero becomes the message's window and is sent
// "JUX_VESKU_InputRedirected" (wParam itself) unless it has the focus. Always passed on.
LRESULT GetMessageHookProc(int code, WPARAM wParam, LPARAM lParam);
// WH_CALLWNDPROC: WM_MOVE (0) and WM_SIZE (1) of a window whose descendant has the focus send the
// focused window "JUX_VESKU_AncestorSizeMove" (wParam the window, lParam 0 or 1). Always passed on.
LRESULT CallWndProcHookProc(int code, WPARAM wParam, LPARAM lParam);

// A user of the hooks starts (the first installs them for the calling thread; true when both are in
// place) and stops (the last removes them).
bool StartMessageHooks();
void StopMessageHooks();
int MessageHookUsers();

}  // namespace JUX
