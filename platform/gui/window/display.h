// The display as the windowing layer sees it: its monitors with their work areas and the system
// parameters, in one record that tests (and the X display, from RandR and _NET_WORKAREA) replace.
//
// Without a display the record is one 1280 x 1024 monitor at 0,0 whose bottom 40 pixels are the
// task bar's band, with the parameters' usual defaults. Reads and replacements are safe from any
// thread; a replacement takes effect for the next question asked.
#pragma once

#include <vector>

#include "platform/gui/window/window_types.h"

namespace vesku::platform::gui {

struct MonitorRecord {
    RECT monitor;
    RECT work;
    bool primary = false;
};

struct DisplayRecord {
    std::vector<MonitorRecord> monitors;
    BOOL dragFullWindows = TRUE;
    int keyboardDelay = 1;     // 0..3, a quarter second each
    DWORD keyboardSpeed = 31;  // 0..31
    UINT hoverTime = 400;      // ms
    UINT hoverWidth = 4;
    UINT hoverHeight = 4;
    UINT wheelScrollLines = 3;
    UINT wheelScrollChars = 3;
    UINT menuShowDelay = 400;   // ms
    UINT caretBlinkTime = 530;  // ms, each phase
};

// The record of a machine without a display (see above).
DisplayRecord DefaultDisplay();

// The current record.
DisplayRecord CurrentDisplay();

// Replaces the current record (a record without monitors puts the default back) and returns the
// previous one.
DisplayRecord SetDisplay(const DisplayRecord& display);

}  // namespace vesku::platform::gui
