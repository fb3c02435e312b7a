// Text measuring for the skinned controls and the layout: DrawTextW's calculation with filler
// characters and minimum and maximum lengths in characters. GUI thread only.
#pragma once

#include <string_view>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUX {

// Selects the font (null: the context's), measures `text` followed by `fillerCount` filler
// characters with DT_CALCRECT | DT_NOPREFIX | DT_NOCLIP (plus DT_SINGLELINE, else DT_WORDBREAK when
// asked) within size->cx, and writes the measured width and height to `size`. An empty copy
// measures one filler character and reports width 0. Minimum characters raise the size to that
// many (+ fillers) filler characters measured on one line; maximum characters lower it likewise.
void MeasureText(HDC dc, const JUXGDI::SkinGdiObject* font, SIZE* size, bool singleLine, bool wordBreak,
                 int fillerCount, int minChars, int maxChars, WCHAR filler, std::u16string_view text);
// The same on the window's own context, for the window's text (useWindowText) or `text`.
void MeasureWindowText(HWND window, const JUXGDI::SkinGdiObject* font, SIZE* size, bool singleLine, bool wordBreak,
                       int fillerCount, bool useWindowText, int minChars, int maxChars, WCHAR filler,
                       std::u16string_view text);
// The same on the desktop window's context, without word break, with the filler 'X'.
void MeasureScreenText(const JUXGDI::SkinGdiObject* font, SIZE* size, bool singleLine, int fillerCount, int minChars,
                       int maxChars, std::u16string_view text);

}  // namespace JUX
