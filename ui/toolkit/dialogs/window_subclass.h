// Window subclassing for toolkit objects: an object puts its handler in front of a window's own
// procedure, several objects may do so on one window, and each can leave again in any order.
//
// Model
// - One procedure (the subclass procedure) replaces the window's; a per-window record keeps the
//   procedure it replaced and the subclass objects as a stack, newest on top. A message runs the
//   objects from the top; the first that consumes it ends the walk, else the replaced procedure runs.
//   An object may also call the layers below itself (CallNextProc) and work on their answer.
// - Leaving (UnsubclassWindow) only takes the object out of the stack; the last one leaving puts the
//   replaced procedure back, unless someone else has replaced the subclass procedure meanwhile (then
//   the record stays and keeps forwarding).
// - When the window goes, WM_NCDESTROY runs through every layer and the replaced procedure, then each
//   object still attached forgets the window (m_hWnd null) and hears OnSubclassedWindowGone.
// - Threads: a window's messages arrive on its own thread, so the records live in a per-thread table;
//   an object is attached and detached on its window's thread. No locks.
#pragma once

#include "platform/gui/window/window_types.h"

namespace JUX {

class CWindowSubclass {
public:
    CWindowSubclass() = default;
    CWindowSubclass(const CWindowSubclass&) = delete;
    CWindowSubclass& operator=(const CWindowSubclass&) = delete;
    // Leaves the window when still attached.
    virtual ~CWindowSubclass();

    // Puts this object on top of `window`'s handlers. False when the object already holds a window,
    // or `window` is not a window of the calling thread.
    bool SubclassWindow(HWND window);
    // Takes this object out of its window's handlers and forgets the window; false when it held none.
    bool UnsubclassWindow();
    bool IsSubclassed() const { return m_hWnd != nullptr; }

    // The layers below this object and the window's own procedure: what the message would get
    // without this object.
    LRESULT CallNextProc(UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;

protected:
    // True when the message is consumed; `result` is then its answer.
    virtual bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
    // The window has been destroyed while this object was attached (m_hWnd is already null).
    virtual void OnSubclassedWindowGone(HWND) {}

private:
    friend struct SubclassDispatch;
};

}  // namespace JUX
