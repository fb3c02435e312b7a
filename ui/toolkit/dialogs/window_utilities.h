// Window utilities the dialogs, the skinned classes and the application windows share: filtered
// enumeration of child windows, monitor work areas, restored rectangles and small tree questions.
// GUI thread only.
#pragma once

#include <deque>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/window/window_types.h"

namespace JUX {

// Filter bits of ForEachChildWindow: a window matches when, for each bit of (match | extra mask),
// its property equals that bit of the match value.
inline constexpr DWORD kChildVisible = 0x1;        // WS_VISIBLE (and IsWindowVisible when asked for)
inline constexpr DWORD kChildEnabled = 0x2;        // not WS_DISABLED (and IsWindowEnabled when asked for)
inline constexpr DWORD kChildTabStop = 0x4;        // WS_TABSTOP
inline constexpr DWORD kChildControlParent = 0x8;  // WS_EX_CONTROLPARENT
inline constexpr DWORD kChildButton = 0x10;        // dialog code DLGC_BUTTON
inline constexpr DWORD kChildRadioButton = 0x20;   // dialog code DLGC_RADIOBUTTON
inline constexpr DWORD kChildStatic = 0x40;        // dialog code DLGC_STATIC

// What ForEachChildWindow collects.
enum class ChildWalk {
    kAll = 0,             // every match; with the reference flag the reference window is always listed
    kLastBefore = 1,      // the last match before the reference window
    kFirstAfter = 2,      // the first match after the reference window
    kFirst = 3,           // the first match
    kLast = 4,            // the last match of all
    kDirectChildren = 5,  // as kAll, direct children of the parent only
};

struct ChildWindowEntry {
    HWND window = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    UINT dialogCode = 0;
};

// Walks every descendant of `parent` (pre-order) and fills `result` as `mode` says. Returns the index
// of `reference` in the list when the mode lists it, else -1; 0 when `parent` is not a window.
int ForEachChildWindow(DWORD match, HWND parent, std::deque<ChildWindowEntry>& result, HWND reference, DWORD extraMask,
                       ChildWalk mode, bool listReference);

// The work area of the monitor nearest to the window (or point); the desktop's client rectangle when
// the monitors cannot tell.
void GetMonitorWorkAreaForWindow(HWND window, RECT* area);
void GetMonitorWorkAreaForPoint(POINT point, RECT* area);

// Empty for no window; the restored rectangle while the window is hidden or its root is minimised;
// else the window rectangle.
void GetWindowNormalRect(HWND window, RECT* rect);

// Makes the frame be recomputed without moving, sizing or activating; nothing for null.
void RefreshFrame(HWND window);

// The parent of a child window; null for anything else.
HWND GetParentIfChild(HWND window);

}  // namespace JUX
