// The skinned progress bar's own state ("JUX_VESKU_msctls_progress32", which replaces the system
// progress bar): range, position and step, the text template and its formatted text, the look and
// the cached size limits. Position and range are kept as given, never clamped against each other.
// The handling is in progress_control.cpp.
//
// Model: GUI thread only; a plain record inside the window object.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/layout/aligned_wnd.h"
#include "ui/toolkit/skin/skin_progress_text.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUX {

struct ProgressControlState {
    int32_t minimum = 0;
    int32_t maximum = 100;
    int32_t position = 0;
    int32_t step = 1;
    JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> font;
    std::u16string format = JUXGDI::kDefaultProgressFormat;
    std::u16string text = JUXGDI::FormatProgressText(100, JUXGDI::kDefaultProgressFormat, 0, 0);
    bool sizeDirty = true;
    CAWSizeLimits limits{0, 0, 0, 0, 1};
    JUXGDI::SkinProgressDrawInfo look;
};

// The DrawTextW format of a progress look's text flags: the ellipsis (t & 3), single line unless
// 0x10, centred for 0x100 and right-aligned for 0x200 in t & 0x300.
UINT ProgressTextFormat(uint32_t textFlags);

}  // namespace JUX
