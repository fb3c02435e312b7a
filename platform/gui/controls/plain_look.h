// Drawing helpers of the flat plain look the standard controls paint.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/gdi/gdi_types.h"

namespace vesku::platform::gui::detail {

// The plain look's fixed colours (the system colours fill the rest).
constexpr COLORREF kPlainLine = RGB(122, 122, 122);
constexpr COLORREF kPlainPressed = RGB(204, 228, 247);
constexpr COLORREF kPlainMark = RGB(51, 51, 51);
constexpr COLORREF kPlainTrack = RGB(230, 230, 230);
constexpr COLORREF kPlainThumb = RGB(166, 166, 166);

void FillColor(HDC dc, const RECT& rect, COLORREF color);
void FrameColor(HDC dc, const RECT& rect, COLORREF color, int thickness = 1);
// A disc inscribed in the square box.
void FillDisc(HDC dc, const RECT& box, COLORREF color);
// Text in the font (the stock GUI font when null), transparent background.
void DrawControlText(HDC dc, HFONT font, std::u16string_view text, RECT rect, UINT format, COLORREF color);
std::u16string WindowText(HWND window);
// Text in rect: one line, or with wrap words broken over lines; centred vertically either way.
void DrawLabel(HDC dc, HFONT font, std::u16string_view text, RECT rect, UINT horizontal, bool wrap, COLORREF color);
// A bitmap (IMAGE_BITMAP) or an icon's colour image (IMAGE_ICON) at `at`, or centred in `box` when at
// is null; its own size.
void DrawImage(HDC dc, HANDLE image, UINT type, const RECT& box, const POINT* at);

}  // namespace vesku::platform::gui::detail
