/*
 * Works out how much room a text takes by letting DrawTextW calculate without drawing. The three
 * public functions form a chain: the screen variant calls the window variant, which gets a device
 * context and, if asked, the window's own text, and then calls MeasureText. SIZE is both input and
 * output: its width is the limit going in and the result coming out. The device context gets its
 * earlier font back before it is released.
 */
#include "ui/toolkit/controls/measure_text.h"

#include <algorithm>
#include <string>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"

namespace JUX {
namespace {

// The format has to carry DT_CALCRECT, which makes DrawTextW resize the rectangle instead of
// drawing. The length is passed explicitly, so the view needs no terminator.
SIZE Calc(HDC dc, std::u16string_view text, LONG width, LONG height, UINT format) {
    RECT r{0, 0, width, height};
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r, format);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace

void MeasureText(HDC dc, const JUXGDI::SkinGdiObject* font, SIZE* size, bool singleLine, bool wordBreak,
                 int fillerCount, int minChars, int maxChars, WCHAR filler, std::u16string_view text) {
    HGDIOBJ previous = nullptr;
    // A handle of -1 counts as no font, like null. In that case `previous` stays null and nothing
    // is restored at the end.
    if (font != nullptr && font->font != nullptr && font->font != reinterpret_cast<void*>(-1)) {
        previous = SelectObject(dc, static_cast<HGDIOBJ>(font->font));
    }
    UINT format = DT_CALCRECT | DT_NOPREFIX | DT_NOCLIP;
    if (singleLine) {
        format |= DT_SINGLELINE;
    } else if (wordBreak) {
        format |= DT_WORDBREAK;
    }
    std::u16string copy(text);
    copy.append(static_cast<size_t>(std::max(fillerCount, 0)), filler);
    // Saved now because *size is overwritten below, while the minimum and maximum measurements
    // still need the caller's width.
    const LONG limit = size->cx;
    // An empty text still needs a line height, so one filler supplies it and only its width is
    // dropped.
    if (copy.empty()) {
        const SIZE one = Calc(dc, std::u16string_view(&filler, 1), limit, size->cy, format);
        *size = SIZE{0, one.cy};
    } else {
        *size = Calc(dc, copy, limit, size->cy, format);
    }
    const UINT lineFormat = DT_CALCRECT | DT_NOPREFIX | DT_NOCLIP | DT_SINGLELINE;
    // With minChars 5 and fillerCount 2 the lower bound is seven fillers wide. Zero or a negative
    // number switches the bound off.
    if (minChars > 0) {
        const std::u16string fill(static_cast<size_t>(minChars + std::max(fillerCount, 0)), filler);
        const SIZE least = Calc(dc, fill, limit, size->cy, lineFormat);
        size->cx = std::max(size->cx, least.cx);
        size->cy = std::max(size->cy, least.cy);
    }
    // Applied after the minimum, so the maximum wins when the two contradict each other.
    if (maxChars > 0) {
        const std::u16string fill(static_cast<size_t>(maxChars + std::max(fillerCount, 0)), filler);
        const SIZE most = Calc(dc, fill, limit, size->cy, lineFormat);
        size->cx = std::min(size->cx, most.cx);
        size->cy = std::min(size->cy, most.cy);
    }
    if (previous != nullptr) SelectObject(dc, previous);
}

void MeasureWindowText(HWND window, const JUXGDI::SkinGdiObject* font, SIZE* size, bool singleLine, bool wordBreak,
                       int fillerCount, bool useWindowText, int minChars, int maxChars, WCHAR filler,
                       std::u16string_view text) {
    HDC dc = GetDC(window);
    // Without a context the caller's size keeps its input values.
    if (dc == nullptr) return;
    // Declared outside the branch because `text` may view this buffer until MeasureText returns.
    std::u16string own;
    if (useWindowText) {
        const int length = GetWindowTextLengthW(window);
        // One extra character makes room for the terminator GetWindowTextW writes; the resize
        // takes it off again so it isn't measured.
        own.assign(static_cast<size_t>(length) + 1, u'\0');
        GetWindowTextW(window, own.data(), length + 1);
        own.resize(static_cast<size_t>(length));
        text = own;
    }
    MeasureText(dc, font, size, singleLine, wordBreak, fillerCount, minChars, maxChars, filler, text);
    ReleaseDC(window, dc);
}

void MeasureScreenText(const JUXGDI::SkinGdiObject* font, SIZE* size, bool singleLine, int fillerCount, int minChars,
                       int maxChars, std::u16string_view text) {
    MeasureWindowText(GetDesktopWindow(), font, size, singleLine, false, fillerCount, false, minChars, maxChars, u'X',
                      text);
}

}  // namespace JUX
