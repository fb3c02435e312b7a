/*
 * Reads an icon's colour bitmap into 32-bit pixels; a null icon, a missing or oversized bitmap or
 * a failed read gives an empty result.
 */
#include "platform/gui/shell/tray_icon_pixels.h"

#include "platform/gui/window/window.h"

namespace vesku::platform::gui {

TrayIconPixels IconPixels(HICON icon) {
    TrayIconPixels pixels;
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return pixels;
    BITMAP bitmap{};
    if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap) && bitmap.bmWidth > 0 &&
        bitmap.bmHeight > 0 && bitmap.bmWidth <= 256 && bitmap.bmHeight <= 256) {
        BITMAPINFO header{};
        header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        header.bmiHeader.biWidth = bitmap.bmWidth;
        // A negative height asks for the rows top down, the order TrayIconPixels keeps; a positive
        // one would deliver the picture upside down.
        header.bmiHeader.biHeight = -bitmap.bmHeight;
        header.bmiHeader.biPlanes = 1;
        header.bmiHeader.biBitCount = 32;
        pixels.width = bitmap.bmWidth;
        pixels.height = bitmap.bmHeight;
        pixels.argb.resize(static_cast<size_t>(pixels.width) * pixels.height);
        HDC dc = GetDC(nullptr);
        if (!GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(pixels.height), pixels.argb.data(), &header,
                       DIB_RGB_COLORS)) {
            pixels = TrayIconPixels{};
        }
        ReleaseDC(nullptr, dc);
    }
    // GetIconInfo hands out bitmaps that the caller owns, so both are deleted here, whether or not
    // the pixels could be read.
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return pixels;
}

}  // namespace vesku::platform::gui
