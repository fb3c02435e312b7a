// Parts of a window that are not windows: a control that draws clickable things of its own (a list's
// cells) describes them here, so that whoever drives the program as a person would finds them beside
// the child controls (the X display publishes both, docs/formats/x11-window-properties.md).
//
// Model
// - A window has at most one parts source, set by the control's own code and cleared by it before the
//   control's object goes (at the latest in WM_DESTROY); the record's slot goes with the window.
// - The source is asked on the window's thread, never while the window lock is held, only for what is
//   visible now. A control tells the observer (WindowChange::kParts) when what it would answer changed;
//   the observer asks again later, when it publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/window/window_types.h"

namespace vesku::platform::gui {

struct WindowPart {
    RECT rect{};          // in the window's client coordinates, right and bottom exclusive, never empty
    uint32_t id = 0;      // the control's own number for the part
    std::u16string role;  // one word, no blanks: what the part is
    std::u16string text;  // what it shows; empty where it may be what the user typed
};

class WindowPartsSource {
public:
    // Appends the window's visible parts, in their order on the screen as the control sees it.
    virtual void DescribeParts(HWND window, std::vector<WindowPart>* parts) = 0;

protected:
    ~WindowPartsSource() = default;
};

// Sets the window's source (null: none); false for a window that is not there.
bool SetWindowPartsSource(HWND window, WindowPartsSource* source);
WindowPartsSource* GetWindowPartsSource(HWND window);
// The window's parts (none without a source).
std::vector<WindowPart> DescribeWindowParts(HWND window);
// Tells the window observer that the window's parts changed.
void WindowPartsChanged(HWND window);

}  // namespace vesku::platform::gui
