// The controls demo: a dialog from an extended template in the plain look (a static, an edit with
// text and a selection, a password edit, check boxes, radio buttons, a default and an owner-drawn
// push button, a scroll bar, a progress bar at 60 %) and a wrapped tooltip tracked beside it.
// Destroy() ends them.
#pragma once

#include "platform/gui/controls/standard_controls.h"

namespace vesku::test {

struct ControlsDemo {
    HWND dialog = nullptr;
    HWND tip = nullptr;
    void Destroy();
};

// The ids of the demo's controls.
enum ControlsDemoId : int {
    kDemoStatic = 100,
    kDemoEdit = 101,
    kDemoPassword = 102,
    kDemoCheck = 103,
    kDemoCheckOn = 104,
    kDemoRadio1 = 105,
    kDemoRadio2 = 106,
    kDemoOwnerDraw = 107,
    kDemoScroll = 108,
    kDemoProgress = 109,
};

// The dialog shows at (x, y) in screen coordinates.
ControlsDemo BuildControlsDemo(int x = 200, int y = 150);

}  // namespace vesku::test
