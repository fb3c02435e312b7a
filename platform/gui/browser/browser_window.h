// The browser's own window under X: found by the child's _NET_WM_PID, made transient for the owner's
// dialog, undecorated and kept off task lists and pagers, withdrawn while the page is hidden (and mapped
// again on the panel when it shows), and followed as a foreign window of ours (so activation treats it as
// part of the dialog). On the GUI thread that holds the X connection.
#pragma once

#include <memory>

#include "platform/gui/window/window_types.h"

namespace vesku::platform::gui::detail {

class BrowserWindow {
public:
    virtual ~BrowserWindow() = default;
    // Looks for the window up to timeoutMs; false when it did not appear.
    virtual bool Find(DWORD timeoutMs) = 0;
    // The browser's id of the window (for Browser.setWindowBounds).
    virtual void SetBrowserWindowId(int id) = 0;
    virtual int BrowserWindowId() const = 0;
    // The panel's screen rectangle and whether the page shows there.
    virtual void Follow(const RECT& screenRect, bool visible) = 0;
    // The window as a foreign window of ours; null until found.
    virtual HWND Foreign() const = 0;
};

// Null when there is no X connection on this thread.
std::unique_ptr<BrowserWindow> CreateBrowserWindow(DWORD processId, HWND owner);

}  // namespace vesku::platform::gui::detail
