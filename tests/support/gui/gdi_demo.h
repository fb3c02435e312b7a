// The drawing demo: an 800 x 600 layered window (gradient, translucent rounded frame, soft shadow
// margin, text in each DrawTextW mode in three faces and weights, an icon's PNG stretched through
// AlphaBlend), a plain popup with a round region and painted children, and a topmost layered popup at
// constant alpha 160. The plain popup paints when messages are pumped; the layered ones are pushed at
// once. Needs the icon fixture (resource 14/7) in the binary.
#pragma once

#include "platform/gui/gdi/window_paint.h"

namespace vesku::test {

struct GdiDemo {
    HWND main = nullptr;
    HWND popup = nullptr;
    HWND topmost = nullptr;
    void Destroy();
};

GdiDemo BuildGdiDemo();

// Writes the desktop and each demo window as PNGs to the screenshot folder (prefix_desktop.png, ...).
bool WriteGdiDemoScreenshots(const GdiDemo& demo, const char* prefix);

}  // namespace vesku::test
