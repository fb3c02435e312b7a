// The skinned scroll-bar control's own state ("JUX_VESKU_ScrollBar", which replaces the system
// scroll-bar control): its scroll numbers, orientation, the pressed and hovered part, the timers,
// the thumb drag, the geometry and the look. The parts and their geometry are those of the
// non-client bars (nc_core.h); the handling is in scroll_bar_control.cpp.
//
// Parts: 0 first arrow, 1 page before, 2 thumb, 3 page after, 4 second arrow, 5 track without a
// thumb, 7 none. A pressed part runs: idle -> pressed (capture; arrows and pages act once and start
// the delay timer 5003) -> repeating (timer 5004 while the part is hovered) -> released; the thumb:
// idle -> dragging (SB_THUMBTRACK per move) -> released (SB_THUMBPOSITION, then SB_ENDSCROLL).
//
// Model: GUI thread only; a plain record inside the window object.
#pragma once

#include <cstdint>

#include "ui/toolkit/controls/nc_core.h"

namespace JUX {

inline constexpr int32_t kScrollPartNone = 7;

struct ScrollBarControlState {
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t page = 0;
    int32_t position = 0;
    int32_t trackPosition = 0;
    bool vertical = false;
    int32_t pressed = kScrollPartNone;
    int32_t hovered = kScrollPartNone;
    POINT cursor{-30000, -30000};
    bool delayTimer = false;
    bool repeatTimer = false;
    int32_t dragStart = 0;
    int32_t dragAnchor = 0;
    int32_t dragOffset = 0;
    ScrollBarGeometry geometry;
    ScrollBarLook look;
    SkinBkDrawInfo background;
};

// After every change: the page at most 0x3FFFFFFF, the maximum at least minimum + page, the
// position and the track position within [minimum, maximum - page'] (page' = page - 1 from 2 on).
void NormaliseScrollState(ScrollBarControlState* state);
// The highest position: maximum - page', computed without overflow.
int32_t HighestScrollPosition(const ScrollBarControlState& state);

}  // namespace JUX
