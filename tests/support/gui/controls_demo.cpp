/*
 * Builds a dialog in memory, byte by byte as an extended template, then fills in the state a
 * template cannot carry. The dialog procedure sets check marks, scroll and progress positions
 * during WM_INITDIALOG and paints the owner-drawn button on request. Once the dialog exists, the
 * builder selects part of the edit's text and attaches a tracked tooltip. The tooltip is owned by
 * the dialog, so ending the dialog ends both.
 */
#include "tests/support/gui/controls_demo.h"

#include "platform/gui/gdi/gdi.h"
#include "tests/support/dialog_template_bytes.h"

namespace vesku::test {
namespace {

INT_PTR DemoProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SendDlgItemMessageW(dialog, kDemoPassword, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"hunter2"));
        CheckDlgButton(dialog, kDemoCheckOn, BST_CHECKED);
        CheckRadioButton(dialog, kDemoRadio1, kDemoRadio2, kDemoRadio2);
        // Range 0 to 100 with a page of 25 at position 30; the page makes 76 (100 - 25 + 1) the
        // furthest position the thumb can reach.
        SCROLLINFO info{sizeof info, SIF_ALL, 0, 100, 25, 30, 0};
        SendDlgItemMessageW(dialog, kDemoScroll, SBM_SETSCROLLINFO, TRUE, reinterpret_cast<LPARAM>(&info));
        SendDlgItemMessageW(dialog, kDemoProgress, PBM_SETPOS, 60, 0);
        return TRUE;
    }
    if (message == WM_DRAWITEM) {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        SetDCBrushColor(item->hDC, (item->itemState & ODS_SELECTED) ? RGB(40, 90, 40) : RGB(60, 160, 60));
        // DC_BRUSH is a stock object that takes the colour set just above, so there is no brush to
        // delete.
        FillRect(item->hDC, &item->rcItem, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
        // DrawTextW takes a writable rectangle and the item is const, hence the copy.
        RECT text = item->rcItem;
        SetBkMode(item->hDC, TRANSPARENT);
        SetTextColor(item->hDC, RGB(255, 255, 255));
        DrawTextW(item->hDC, u"Owner", -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        return TRUE;
    }
    return FALSE;
}

void Item(DialogTemplateBytes& t, DWORD style, int16_t x, int16_t y, int16_t cx, int16_t cy, int id, uint16_t ordinal,
          std::u16string_view text) {
    // 0xFFFF announces a predefined class given by ordinal (0x80 button, 0x81 edit, 0x82 static,
    // 0x84 scroll bar) in place of a class name; the last 0 says that no creation data follows.
    t.Item(WS_CHILD | WS_VISIBLE | style, 0, x, y, cx, cy, static_cast<DWORD>(id)).W(0xFFFF).W(ordinal).S(text).W(0);
}

}  // namespace

void ControlsDemo::Destroy() {
    if (IsWindow(dialog)) DestroyWindow(dialog);
    dialog = tip = nullptr;
}

ControlsDemo BuildControlsDemo(int x, int y) {
    DialogTemplateBytes t;
    // The count of 12 must match the items added below. Templates place dialogs in dialog units,
    // so the pixel position is converted: x 200 becomes 114 and y 150 becomes 80.
    t.Header(WS_POPUP | WS_VISIBLE | DS_SETFONT | DS_ABSALIGN, 0, 12, static_cast<int16_t>(x * 4 / 7),
             static_cast<int16_t>(y * 8 / 15), 240, 150)
        .W(0)
        .W(0)
        .S(u"Controls");
    t.Font(8, 400, 0, 1, u"MS Shell Dlg");
    Item(t, SS_LEFT, 8, 8, 224, 18, kDemoStatic, 0x82,
         u"A static text in the plain look, long enough to wrap onto a second line.");
    Item(t, WS_TABSTOP | WS_GROUP | WS_BORDER | ES_AUTOHSCROLL, 8, 30, 110, 12, kDemoEdit, 0x81, u"Some selected text");
    Item(t, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD, 124, 30, 108, 12, kDemoPassword, 0x81, u"");
    Item(t, WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 8, 48, 100, 10, kDemoCheck, 0x80, u"Unchecked box");
    Item(t, WS_TABSTOP | BS_AUTOCHECKBOX, 8, 60, 100, 10, kDemoCheckOn, 0x80, u"Checked box");
    Item(t, WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 124, 48, 100, 10, kDemoRadio1, 0x80, u"First choice");
    Item(t, BS_AUTORADIOBUTTON, 124, 60, 100, 10, kDemoRadio2, 0x80, u"Second choice");
    // WS_GROUP here closes the group opened by the first radio button, so item order decides which
    // buttons exclude each other.
    Item(t, WS_GROUP | SBS_HORZ, 8, 76, 224, 9, kDemoScroll, 0x84, u"");
    t.Item(WS_CHILD | WS_VISIBLE, 0, 8, 90, 224, 10, kDemoProgress).S(u"msctls_progress32").W(0).W(0);
    Item(t, WS_TABSTOP | BS_DEFPUSHBUTTON, 126, 128, 50, 14, IDOK, 0x80, u"OK");
    Item(t, WS_TABSTOP | BS_OWNERDRAW, 182, 128, 50, 14, kDemoOwnerDraw, 0x80, u"");
    Item(t, WS_TABSTOP | BS_PUSHBUTTON, 70, 128, 50, 14, IDCANCEL, 0x80, u"Cancel");
    ControlsDemo demo;
    demo.dialog =
        CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(t.b.data()), nullptr, DemoProc, 0);
    if (demo.dialog == nullptr) return demo;
    // The focused edit shows a part of its text selected (entering it selected all of it).
    SendDlgItemMessageW(demo.dialog, kDemoEdit, EM_SETSEL, 5, 13);

    demo.tip = CreateWindowExW(WS_EX_TOPMOST, u"tooltips_class32", nullptr, WS_POPUP, 0, 0, 0, 0, demo.dialog, nullptr,
                               nullptr, nullptr);
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    tool.hwnd = demo.dialog;
    tool.uId = 1;
    tool.lpszText =
        const_cast<LPWSTR>(u"A tooltip wraps its text within the maximum width it was given, line by line.");
    SendMessageW(demo.tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    SendMessageW(demo.tip, TTM_SETMAXTIPWIDTH, 0, 200);
    RECT rect{};
    GetWindowRect(demo.dialog, &rect);
    // The position is sent before the activation, so the tip first appears in its place, 6 pixels
    // below the dialog.
    SendMessageW(demo.tip, TTM_TRACKPOSITION, 0, MAKELPARAM(rect.left + 20, rect.bottom + 6));
    SendMessageW(demo.tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
    return demo;
}

}  // namespace vesku::test
