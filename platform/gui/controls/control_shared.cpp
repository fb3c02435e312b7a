// What the control procedures share: colours from the parent, notifications and fonts.
#include "platform/gui/controls/control_shared.h"

#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui::detail {

bool DefaultControlColorMessage(UINT message, WPARAM wParam, LRESULT* result) {
    // The WM_CTLCOLOR messages have consecutive numbers, so two comparisons cover them. For other
    // messages the result is left untouched.
    if (message < WM_CTLCOLORMSGBOX || message > WM_CTLCOLORSTATIC) return false;
    HDC dc = reinterpret_cast<HDC>(wParam);
    const bool field = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
    const int background = field ? COLOR_WINDOW : message == WM_CTLCOLORSCROLLBAR ? COLOR_SCROLLBAR : COLOR_BTNFACE;
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(background));
    *result = reinterpret_cast<LRESULT>(GetSysColorBrush(background));
    return true;
}

HBRUSH ControlColors(HWND control, HDC dc, UINT message) {
    HWND parent = GetParent(control);
    LRESULT answer = 0;
    if (parent != nullptr) {
        // The parent sets text and background colours into the context during the call and returns
        // the brush, so the context is ready for drawing afterwards.
        answer = SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
    }
    // Without a parent, or with a zero answer, the system colours apply. That brush belongs to the
    // system and must not be deleted.
    if (answer == 0) DefaultControlColorMessage(message, reinterpret_cast<WPARAM>(dc), &answer);
    return reinterpret_cast<HBRUSH>(answer);
}

void NotifyParent(HWND control, int code) {
    HWND parent = GetParent(control);
    if (parent == nullptr) return;
    // The id travels in the low word and the code in the high word. The parent's handler has
    // finished by the time this returns.
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), reinterpret_cast<LPARAM>(control));
}

HFONT ControlFont(HFONT font) { return font != nullptr ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

}  // namespace vesku::platform::gui::detail
