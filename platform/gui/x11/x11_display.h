// The X display: shows the GUI thread's top-level windows on a real X server.
//
// Model
// - One connection, opened by StartX11Display on the GUI thread, which alone makes Xlib calls. A
//   watcher thread only polls the connection's descriptor and wakes the GUI thread's queue; the
//   queue then pumps the connection through its display slot (message_source.h) before each look
//   at its messages, so X events are handled inside GetMessageW / PeekMessageW / WaitMessage.
// - Events go through one dispatch table keyed by event type (and, for client messages, the
//   message's atom name); the input, focus and drawing handlers register there.
// - Each shown top-level window of the GUI thread gets an X window that follows its geometry,
//   stacking and map state (a window observer, message_source.h): owned popups, tool windows and
//   no-activate windows are override-redirect, the others managed and undecorated, with
//   _NET_WM_NAME and WM_NAME (the window text), WM_CLASS (one for the program), WM_NORMAL_HINTS (once
//   shown again: the place the user left it at), _NET_WM_PID and WM_TRANSIENT_FOR (the owner).
//   _VESKU_CONTROLS lists the places of their controls and of a tracked menu's items
//   (docs/formats/x11-window-properties.md).
// - Input (x11_input.cpp): pointer and key events of our X windows feed the process-wide input state
//   (input.h) as injected input does; focus changes and the window manager's _NET_ACTIVE_WINDOW
//   become activation, another client's window standing in as a foreign window; capture grabs the
//   pointer, SetCursor shows a cursor-font shape, SetForegroundWindow asks the window manager.
// - The window manager's side: WM_DELETE_WINDOW becomes SC_CLOSE; its moves and sizes become our
//   rectangle (the echo of our own requests is recognised by request serial and not sent back);
//   WM_STATE minimises and restores.
// - The monitors come from RandR and the work area from _NET_WORKAREA (display.h's record).
// - X errors go to the diagnostics sink. A lost connection makes the process headless: the sink
//   hears of it, windows go on without X windows, and nothing exits.
// Xlib's headers stay in x11_*.cpp files; nothing here exposes them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/window/window_types.h"

namespace vesku::platform::gui {

// Opens `displayName` (null: DISPLAY through the environment source) for the calling thread, unless
// the process is headless. False when there is no display name or the server refuses.
bool StartX11Display(const char* displayName = nullptr);

// Closes the connection (if still open) and stops following windows. On the GUI thread.
void StopX11Display();

// Whether the process shows no windows: no display was started, or its connection was lost.
bool IsHeadless();

// Makes the process headless for good (tests and programs that must never open a display).
void SetHeadless();

// Waits until the server has handled every request made so far (tests compare with what another
// connection sees). On the GUI thread.
void SyncX11Display();

// The X window (an XID) showing `window`, 0 when it has none.
uint32_t X11WindowOf(HWND window);

// The drawing layer's presenter (platform/gui/x11/x11_presenter.cpp) plugs in here; every hook runs
// on the GUI thread. `shown`: an X window was mapped for a top-level window; `exposed`: part of it
// needs its pixels again (`serial`: the last request the server had handled then); `pass`: once per
// pump of the connection (`forOneMessage`: by a look for one message); `due`: the tick by which a
// pass is wanted (kNoDeadline: none), which a waiting queue sleeps no longer than; `destroyed`: its
// X window goes; `stopping`: the connection is about to close.
struct X11PresenterHooks {
    void (*shown)(HWND window) = nullptr;
    void (*exposed)(HWND window, unsigned long serial) = nullptr;
    void (*pass)(bool forOneMessage) = nullptr;
    uint64_t (*due)() = nullptr;
    void (*destroyed)(HWND window) = nullptr;
    void (*stopping)() = nullptr;
};
void SetX11PresenterHooks(const X11PresenterHooks& hooks);

// While one lives on the thread that uses a connection (an Xlib Display*; null: the GUI thread's), the
// requests made on it may fail in ways the program expects (a window another client has just destroyed,
// reparented or unmapped, an image asked of a window no longer wholly on the screen): their BadWindow,
// BadMatch and BadDrawable errors, which the server reports later, are not reported as X errors.
class X11ExpectedErrors {
public:
    explicit X11ExpectedErrors(void* connection = nullptr);
    ~X11ExpectedErrors();
    X11ExpectedErrors(const X11ExpectedErrors&) = delete;
    X11ExpectedErrors& operator=(const X11ExpectedErrors&) = delete;

private:
    void* m_display = nullptr;
    unsigned long m_first = 0;
};

// The open connection (an Xlib Display*), null when headless. On the GUI thread.
void* X11Connection();
// The thread that opened the connection (the only one that may use it), 0 when none.
DWORD X11GuiThread();
// The display name the connection was opened with ("" when none).
std::string X11DisplayName();

// A handler of one kind of X event. `event` points at the XEvent.
using X11EventHandler = void (*)(const void* event, void* context);

// Registers handler for events of `type`; for ClientMessage (33), only those whose message type is
// the atom named `clientMessageAtom`. A later registration of the same key replaces the earlier
// one; a null handler removes it. On the GUI thread, after StartX11Display.
void RegisterX11EventHandler(int type, const char* clientMessageAtom, X11EventHandler handler, void* context);

}  // namespace vesku::platform::gui
