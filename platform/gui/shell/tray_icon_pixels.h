// The pixels a tray host shows for an icon: what both hosts (XEmbed and StatusNotifierItem) draw from.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui {

struct TrayIconPixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;  // straight alpha, rows top down
};

// The icon's colour bitmap as 32-bit pixels (empty for no icon, or one above 256 x 256).
TrayIconPixels IconPixels(HICON icon);

}  // namespace vesku::platform::gui
