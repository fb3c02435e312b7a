// The skinned static's own state ("JUX_VESKU_Static"): its look, font, image and cached size
// limits. The system static keeps the text and the image handle; the skinned part paints with the
// skin and measures itself for the layout. The handling is in static_control.cpp.
//
// Model: GUI thread only; a plain record inside the window object.
#pragma once

#include <cstdint>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/layout/aligned_wnd.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUX {

struct StaticControlState {
    bool sizeDirty = true;
    CAWSizeLimits limits{0, 0, 0, 0, 1};
    JUXGDI::SkinStateDrawInfo look;
    JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> font;
    JUXGDI::SkinPtr<JUXGDI::CSkinImage> image;
    int32_t imageIndex = 0;
};

// The DrawTextW format a static of `style` paints its text with (types 0-2, 11 and 12).
UINT StaticTextFormat(DWORD style);

}  // namespace JUX
