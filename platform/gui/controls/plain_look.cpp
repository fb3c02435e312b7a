// The flat plain look's drawing helpers.
#include "platform/gui/controls/plain_look.h"

#include <algorithm>

#include "platform/gui/controls/control_shared.h"
#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui::detail {

// Paints solid areas, text and images into a device context the caller supplies. Frames and discs
// are built from FillColor rectangles, and single-line and wrapped labels both end in
// DrawControlText. Selected fonts and bitmaps and the background mode are put back after use, but
// the DC brush colour and the text colour stay changed.
void FillColor(HDC dc, const RECT& rect, COLORREF color) {
    SetDCBrushColor(dc, color);
    FillRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void FrameColor(HDC dc, const RECT& rect, COLORREF color, int thickness) {
    const RECT sides[] = {{rect.left, rect.top, rect.right, rect.top + thickness},
                          {rect.left, rect.bottom - thickness, rect.right, rect.bottom},
                          {rect.left, rect.top, rect.left + thickness, rect.bottom},
                          {rect.right - thickness, rect.top, rect.right, rect.bottom}};
    for (const RECT& side : sides) FillColor(dc, side, color);
}

void FillDisc(HDC dc, const RECT& box, COLORREF color) {
    const int size = box.right - box.left;
    const double radius = size / 2.0;
    // Fills one strip per pixel row, measured at the row's centre, where half is the squared
    // half-width. With size 4, row 0 has dy -1.5 and half 1.75, so span stops at 1 and two pixels
    // are filled; row 1 has half 3.75 and fills four.
    for (int row = 0; row < size; ++row) {
        const double dy = row + 0.5 - radius;
        const double half = radius * radius - dy * dy;
        if (half <= 0) continue;
        int span = 0;
        while ((span + 0.5) * (span + 0.5) <= half) ++span;
        const int mid = box.left + size / 2;
        FillColor(dc, RECT{mid - span, box.top + row, mid + span + (size % 2), box.top + row + 1}, color);
    }
}

void DrawControlText(HDC dc, HFONT font, std::u16string_view text, RECT rect, UINT format, COLORREF color) {
    HGDIOBJ old = SelectObject(dc, ControlFont(font));
    SetTextColor(dc, color);
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &rect, format);
    SetBkMode(dc, oldMode);
    SelectObject(dc, old);
}

void DrawLabel(HDC dc, HFONT font, std::u16string_view text, RECT rect, UINT horizontal, bool wrap, COLORREF color) {
    if (!wrap) {
        DrawControlText(dc, font, text, rect, horizontal | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX, color);
        return;
    }
    HGDIOBJ old = SelectObject(dc, ControlFont(font));
    // DT_VCENTER works only with a single line, so wrapped text is measured first: DT_CALCRECT
    // draws nothing and sets bottom to the height needed at this width.
    RECT measured{0, 0, rect.right - rect.left, 0};
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &measured, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    const int height = measured.bottom - measured.top;
    // Text 32 high in a rect 60 high moves down by 14; text taller than the rect starts at its
    // top, so the first lines stay visible.
    rect.top += std::max(0, (rect.bottom - rect.top - height) / 2);
    DrawControlText(dc, font, text, rect, horizontal | DT_WORDBREAK | DT_NOPREFIX, color);
}

void DrawImage(HDC dc, HANDLE image, UINT type, const RECT& box, const POINT* at) {
    if (image == nullptr) return;
    HBITMAP bitmap = nullptr;
    ICONINFO icon{};
    const bool isIcon = type == IMAGE_ICON;
    if (isIcon) {
        // GetIconInfo creates new bitmaps that this function must delete at the end; a bitmap
        // passed in by the caller is left alone.
        if (!GetIconInfo(static_cast<HICON>(image), &icon)) return;
        bitmap = icon.hbmColor;
    } else {
        bitmap = static_cast<HBITMAP>(image);
    }
    BITMAP info{};
    if (bitmap != nullptr && GetObjectW(bitmap, sizeof info, &info) != 0) {
        const int height = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
        const POINT corner = at != nullptr ? *at
                                           : POINT{box.left + (box.right - box.left - info.bmWidth) / 2,
                                                   box.top + (box.bottom - box.top - height) / 2};
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, bitmap);
        const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, static_cast<BYTE>(isIcon ? AC_SRC_ALPHA : 0)};
        AlphaBlend(dc, corner.x, corner.y, info.bmWidth, height, source, 0, 0, info.bmWidth, height, blend);
        SelectObject(source, old);
        DeleteDC(source);
    }
    if (isIcon) {
        DeleteObject(icon.hbmColor);
        DeleteObject(icon.hbmMask);
    }
}

std::u16string WindowText(HWND window) {
    // The extra unit holds the terminator GetWindowTextW writes; the resize then cuts the string
    // to the count copied, which leaves it empty when that is 0.
    std::u16string text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace vesku::platform::gui::detail
