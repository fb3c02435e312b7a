// What the control procedures share: colours from the parent, notifications, fonts, and the flat
// plain look's drawing helpers.
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/control_draw.h"
#include "platform/gui/window/controls_internal.h"

namespace vesku::platform::gui::detail {

// Relies on the colour messages having consecutive numbers. Edit and list boxes get the window
// colour, scroll bars their own and the rest the button face. The text background and the brush
// use the same system colour, so text blends into the filled area.
bool DefaultControlColorMessage(UINT message, WPARAM wParam, LRESULT* result) {
    if (message < WM_CTLCOLORMSGBOX || message > WM_CTLCOLORSTATIC) return false;
    HDC dc = reinterpret_cast<HDC>(wParam);
    const bool field = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
    const int background = field ? COLOR_WINDOW : message == WM_CTLCOLORSCROLLBAR ? COLOR_SCROLLBAR : COLOR_BTNFACE;
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(background));
    *result = reinterpret_cast<LRESULT>(GetSysColorBrush(background));
    return true;
}

// The parent chooses first and may set colours on the DC as it answers. An answer of 0 means it
// gave no brush, and the defaults then overwrite those colours too.
HBRUSH ControlColors(HWND control, HDC dc, UINT message) {
    HWND parent = GetParent(control);
    LRESULT answer = 0;
    if (parent != nullptr) {
        answer = SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
    }
    if (answer == 0) DefaultControlColorMessage(message, reinterpret_cast<WPARAM>(dc), &answer);
    return reinterpret_cast<HBRUSH>(answer);
}

void NotifyParent(HWND control, int code) {
    HWND parent = GetParent(control);
    if (parent == nullptr) return;
    // The send returns only after the parent has handled it, and the parent may have destroyed the
    // control by then. A caller should check before touching its state again.
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), reinterpret_cast<LPARAM>(control));
}

HFONT ControlFont(HFONT font) { return font != nullptr ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// The stock DC brush takes its colour from the DC, so there is no brush to create or delete. The
// DC keeps the new brush colour.
void FillColor(HDC dc, const RECT& rect, COLORREF color) {
    SetDCBrushColor(dc, color);
    FillRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

// The frame lies inside the rectangle. For 0,0,10,10 and thickness 1, the right side covers x 9 to
// 10, with the right edge exclusive.
void FrameColor(HDC dc, const RECT& rect, COLORREF color, int thickness) {
    const RECT sides[] = {{rect.left, rect.top, rect.right, rect.top + thickness},
                          {rect.left, rect.bottom - thickness, rect.right, rect.bottom},
                          {rect.left, rect.top, rect.left + thickness, rect.bottom},
                          {rect.right - thickness, rect.top, rect.right, rect.bottom}};
    for (const RECT& side : sides) FillColor(dc, side, color);
}

// Draws one strip per pixel row, measured at the row's centre. The box's width gives the diameter
// and its height is not read. At size 4 the radius is 2: row 0 has dy -1.5, half 1.75 and span 1,
// so 2 pixels; row 1 has half 3.75 and span 2, so the full 4.
void FillDisc(HDC dc, const RECT& box, COLORREF color) {
    const int size = box.right - box.left;
    const double radius = size / 2.0;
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

// The rectangle is taken by value because DrawTextW may write to it. Font and background mode are
// put back; the text colour is not.
void DrawControlText(HDC dc, HFONT font, std::u16string_view text, RECT rect, UINT format, COLORREF color) {
    HGDIOBJ old = SelectObject(dc, ControlFont(font));
    SetTextColor(dc, color);
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &rect, format);
    SetBkMode(dc, oldMode);
    SelectObject(dc, old);
}

std::u16string WindowText(HWND window) {
    // GetWindowTextW counts the terminator in its limit, hence one more unit. "Save" gets a buffer
    // of 5, and the copied count of 4 then trims it.
    std::u16string text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace vesku::platform::gui::detail
