// Between the X display (x11_display.cpp) and its input path (x11_input.cpp). Everything here runs
// on the GUI thread, the one that opened the connection; `display` is the Xlib Display*.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/window/window_types.h"

namespace vesku::platform::gui::detail {

// ---- The input path, called by the display ----

// The connection opened: registers the input events' handlers and the input side's hooks.
void X11InputStart(void* display);
// Once per pump, after the events that were there have been handled (focus is settled here).
void X11InputPass();
// The X window of `window` is about to be destroyed.
void X11InputWindowGone(HWND window, uint32_t xid);
// The connection is about to close (lost: it is not used any more).
void X11InputStop(bool lost);
// A focus change was seen (FocusIn or FocusOut on ours, or the window manager's active window).
void X11FocusChanged();
// The event mask of our X windows as the input path needs it.
long X11InputEventMask();
// The cursor-font shape the input path defined on our X window `xid`, -1 when none (tests).
int X11CursorShapeOf(uint32_t xid);

// ---- The display, called by the input path ----

// Our window shown by the X window `xid` (null: not one of ours).
HWND X11WindowFromXid(uint32_t xid);
// Every X window of ours.
std::vector<uint32_t> X11Windows();

}  // namespace vesku::platform::gui::detail
