// The "Button" procedure: push, default push, check, 3-state, radio (plain and automatic), group
// box and owner-drawn buttons.
//
// States: released -> pushed (a press captured inside, or Space down) -> released; a release while
// pushed clicks. Leaving the button while pressed un-pushes it; coming back pushes it again. Losing
// the capture or the focus releases it without a click.
#include <algorithm>

#include "platform/gui/controls/control_shared.h"
#include "platform/gui/controls/plain_look.h"
#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui::detail {
namespace {

// What one button remembers between messages. The font and image are borrowed handles: nothing
// here deletes them, so they must stay valid while the button uses them. The mouse flag is
// separate from BST_PUSHED because a press dragged off the button is still tracked while the
// button looks released.
struct ButtonRecord {
    UINT state = 0;  // BST_* bits
    HFONT font = nullptr;
    HANDLE image = nullptr;
    UINT imageType = IMAGE_BITMAP;
    bool mouseDown = false;  // a press is being tracked
    bool spaceDown = false;
};

PerWindow<ButtonRecord>& Buttons() {
    static auto* table = new PerWindow<ButtonRecord>;
    return *table;
}

// The type is a number in the low style bits, not a set of flags, so it is compared for equality.
// It is read from the style each time because BM_SETSTYLE can change it.
UINT TypeOf(HWND button) { return StyleOf(button) & BS_TYPEMASK; }

bool IsRadio(UINT type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }
bool IsCheck(UINT type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
}

// The parent does the drawing during this call: the message is sent, not posted, so the structure
// on the stack and the context are valid only until it returns.
void DrawOwnerItem(HWND button, ButtonRecord& record, HDC dc, UINT action) {
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = static_cast<UINT>(GetDlgCtrlID(button));
    item.itemAction = action;
    item.itemState = ((record.state & BST_PUSHED) ? ODS_SELECTED : 0) | ((record.state & BST_FOCUS) ? ODS_FOCUS : 0) |
                     (IsWindowEnabled(button) ? 0 : ODS_DISABLED);
    item.hwndItem = button;
    item.hDC = dc;
    GetClientRect(button, &item.rcItem);
    SendMessageW(GetParent(button), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
}

void PaintButton(HWND button, ButtonRecord& record, HDC dc) {
    const UINT type = TypeOf(button);
    if (type == BS_OWNERDRAW) {
        DrawOwnerItem(button, record, dc, ODA_DRAWENTIRE);
        return;
    }
    RECT client{};
    GetClientRect(button, &client);
    // BS_PUSHLIKE gives check boxes and radio buttons the push button's face; their type, and so
    // their click behaviour, stays the same.
    const bool push = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_USERBUTTON ||
                      type == BS_PUSHBOX || (StyleOf(button) & BS_PUSHLIKE) != 0;
    // This must come before GetTextColor below, as the parent sets its text colour into the
    // context while it answers.
    HBRUSH brush = ControlColors(button, dc, push ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC);
    const COLORREF textColor = IsWindowEnabled(button) ? GetTextColor(dc) : GetSysColor(COLOR_GRAYTEXT);
    const std::u16string text = WindowText(button);
    if (push) {
        FillRect(dc, &client, brush);
        if (record.state & BST_PUSHED) {
            RECT inner = client;
            InflateRect(&inner, -1, -1);
            FillColor(dc, inner, kPlainPressed);
        }
        // The default push button is told apart by a highlight-coloured frame two pixels thick.
        FrameColor(dc, client, type == BS_DEFPUSHBUTTON ? GetSysColor(COLOR_HIGHLIGHT) : kPlainLine,
                   type == BS_DEFPUSHBUTTON ? 2 : 1);
        if (record.state & BST_FOCUS) {
            RECT focus = client;
            InflateRect(&focus, -3, -3);
            FrameColor(dc, focus, kPlainLine);
        }
        // BS_BITMAP and BS_ICON show the image instead of the text.
        if ((StyleOf(button) & (BS_BITMAP | BS_ICON)) != 0 && record.image != nullptr) {
            DrawImage(dc, record.image, record.imageType, client, nullptr);
            return;
        }
        RECT label = client;
        InflateRect(&label, -4, -2);
        DrawLabel(dc, record.font, text, label, DT_CENTER, (StyleOf(button) & BS_MULTILINE) != 0, textColor);
        return;
    }
    FillRect(dc, &client, brush);
    if (type == BS_GROUPBOX) {
        TEXTMETRICW metrics{};
        // The caption is measured in the font it will be drawn with; the previous font goes back
        // into the context afterwards.
        HGDIOBJ old = SelectObject(dc, ControlFont(record.font));
        GetTextMetricsW(dc, &metrics);
        SIZE extent{};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        SelectObject(dc, old);
        // The frame's top edge runs through the middle of the caption line: with a text height of
        // 16 it lies 8 pixels down.
        RECT frame{client.left, client.top + metrics.tmHeight / 2, client.right, client.bottom};
        FrameColor(dc, frame, kPlainLine);
        if (!text.empty()) {
            RECT label{client.left + 6, client.top, client.left + 10 + extent.cx, client.top + metrics.tmHeight};
            // Wiping this strip interrupts the frame behind the caption. The strip runs from 6 to
            // 10 plus the text width and the text starts at 8, which leaves 2 pixels clear on
            // either side.
            FillRect(dc, &label, brush);
            label.left += 2;
            DrawControlText(dc, record.font, text, label, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX, textColor);
        }
        return;
    }
    // Check boxes and radio buttons: a 13-pixel mark centred vertically, the text beside it.
    const int box = 13;
    // In a button 21 pixels high the mark starts (21 - 13) / 2 = 4 pixels down.
    const int top = client.top + (client.bottom - client.top - box) / 2;
    const bool leftText = (StyleOf(button) & BS_LEFTTEXT) != 0;
    RECT mark{leftText ? client.right - box : client.left, top, 0, top + box};
    mark.right = mark.left + box;
    const bool pushed = (record.state & BST_PUSHED) != 0;
    if (IsRadio(type)) {
        // The ring is two discs on top of each other, 13 and 11 pixels wide; the one-pixel rim
        // left over is the outline. The check is a third disc of 5 pixels.
        FillDisc(dc, mark, kPlainLine);
        RECT inner = mark;
        InflateRect(&inner, -1, -1);
        FillDisc(dc, inner, pushed ? kPlainPressed : GetSysColor(COLOR_WINDOW));
        if (record.state & BST_CHECKED) {
            InflateRect(&inner, -3, -3);
            FillDisc(dc, inner, kPlainMark);
        }
    } else {
        FillColor(dc, mark, pushed ? kPlainPressed : GetSysColor(COLOR_WINDOW));
        FrameColor(dc, mark, kPlainLine);
        RECT inner = mark;
        InflateRect(&inner, -3, -3);
        if (record.state & BST_CHECKED) FillColor(dc, inner, kPlainMark);
        if (record.state & BST_INDETERMINATE) FillColor(dc, inner, kPlainThumb);
    }
    RECT label = client;
    if (leftText) {
        label.right = mark.left - 4;
    } else {
        label.left = mark.right + 4;
    }
    DrawLabel(dc, record.font, text, label, DT_LEFT, (StyleOf(button) & BS_MULTILINE) != 0, textColor);
    // The focus frame surrounds the text area, not the mark.
    if (record.state & BST_FOCUS) FrameColor(dc, label, kPlainThumb);
}

// A state change shows at once: owner-drawn buttons are asked to draw it, others repaint.
void StateChanged(HWND button, ButtonRecord& record, UINT action) {
    if (TypeOf(button) == BS_OWNERDRAW) {
        HDC dc = GetDC(button);
        DrawOwnerItem(button, record, dc, action);
        ReleaseDC(button, dc);
    }
    // Owner-drawn buttons come here too, so their parent hears twice: now with the specific
    // action, and again with ODA_DRAWENTIRE when the paint message arrives.
    InvalidateRect(button, nullptr, FALSE);
}

// The one place where the pushed bit changes. An unchanged state returns early, so moving the
// mouse within a pressed button neither notifies nor repaints. The bit is stored before the parent
// is told, so a handler that asks for the state gets the new one.
void SetPushed(HWND button, ButtonRecord& record, bool pushed) {
    if (((record.state & BST_PUSHED) != 0) == pushed) return;
    record.state = pushed ? (record.state | BST_PUSHED) : (record.state & ~BST_PUSHED);
    if (StyleOf(button) & BS_NOTIFY) NotifyParent(button, pushed ? BN_PUSHED : BN_UNPUSHED);
    StateChanged(button, record, ODA_SELECT);
}

// The other radio buttons of the group (siblings between WS_GROUP marks) lose their check.
void ClearRadioGroup(HWND button) {
    HWND parent = GetParent(button);
    std::vector<HWND> siblings;
    // The siblings are collected before any message is sent, so the walk does not depend on what
    // the handlers do to the window order.
    for (HWND at = GetWindow(parent, GW_CHILD); at != nullptr; at = GetWindow(at, GW_HWNDNEXT)) siblings.push_back(at);
    auto self = std::find(siblings.begin(), siblings.end(), button);
    if (self == siblings.end()) return;
    // WS_GROUP marks the first member of a group, so the backward walk includes the marked window
    // and the forward walk stops before the next one. With A and D marked among A, B, C, D, a
    // click on C covers A to C. Without marks the group is all the siblings.
    auto first = self;
    while (first != siblings.begin() && (StyleOf(*first) & WS_GROUP) == 0) --first;
    auto end = self + 1;
    while (end != siblings.end() && (StyleOf(*end) & WS_GROUP) == 0) ++end;
    for (auto it = first; it != end; ++it) {
        if (*it == button) continue;
        // A group may hold other controls as well; only windows that call themselves radio buttons
        // are unchecked.
        if (SendMessageW(*it, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) SendMessageW(*it, BM_SETCHECK, BST_UNCHECKED, 0);
    }
}

// Carries out a completed click from the mouse, the space bar or BM_CLICK. The check is read and
// set by messages rather than in the record, so a procedure put in front of this one sees them
// too.
void Click(HWND button) {
    switch (TypeOf(button)) {
        case BS_AUTOCHECKBOX: {
            const LRESULT checked = SendMessageW(button, BM_GETCHECK, 0, 0);
            SendMessageW(button, BM_SETCHECK, checked == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
            break;
        }
        case BS_AUTO3STATE: {
            const LRESULT checked = SendMessageW(button, BM_GETCHECK, 0, 0);
            // Cycles unchecked (0), checked (1), indeterminate (2) and back to 0.
            SendMessageW(button, BM_SETCHECK, (checked + 1) % 3, 0);
            break;
        }
        case BS_AUTORADIOBUTTON:
            SendMessageW(button, BM_SETCHECK, BST_CHECKED, 0);
            ClearRadioGroup(button);
            break;
        default:
            break;
    }
    // Sent after the check has changed, so the parent's handler reads the new state.
    NotifyParent(button, BN_CLICKED);
}

bool InsideClient(HWND button, LPARAM lParam) {
    RECT client{};
    GetClientRect(button, &client);
    // While the mouse is captured the coordinates can be negative, hence the signed macros.
    // PtInRect leaves out the right and bottom edges: a button 80 pixels wide accepts x from 0 to
    // 79.
    return PtInRect(&client, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}) != 0;
}

// Tells the dialog manager which buttons can be the default one. ClearRadioGroup relies on the
// radio button code to find the members it unchecks.
LRESULT DialogCodeOf(UINT type) {
    switch (type) {
        case BS_PUSHBUTTON:
        case BS_USERBUTTON:
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_DEFPUSHBUTTON:
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX:
            return DLGC_STATIC;
        default:
            return DLGC_BUTTON;
    }
}

}  // namespace

LRESULT ButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) Buttons().Make(button);
    // The shared pointer keeps the record valid to the end of this call, even when a handler run
    // by a notification destroys the button.
    auto record = Buttons().Get(button);
    if (!record || message == WM_NCDESTROY) {
        Buttons().Erase(button);
        return DefWindowProcW(button, message, wParam, lParam);
    }
    const UINT type = TypeOf(button);
    switch (message) {
        case WM_GETDLGCODE:
            return DialogCodeOf(type);
        case WM_NCHITTEST:
            // A group box lets the mouse through, so the controls it surrounds receive their
            // clicks.
            return type == BS_GROUPBOX ? HTTRANSPARENT : HTCLIENT;
        case WM_SETFONT:
            record->font = reinterpret_cast<HFONT>(wParam);
            if (lParam != 0) InvalidateRect(button, nullptr, TRUE);
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(record->font);
        case WM_SETTEXT: {
            // The default procedure stores the text, so it has to run before the repaint is
            // requested.
            LRESULT result = DefWindowProcW(button, message, wParam, lParam);
            InvalidateRect(button, nullptr, TRUE);
            return result;
        }
        case WM_ENABLE:
            InvalidateRect(button, nullptr, TRUE);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return PaintControl(button, message, wParam, [&](HDC dc) { PaintButton(button, *record, dc); });
        case WM_LBUTTONDBLCLK:
            if (type == BS_GROUPBOX) return 0;
            // These kinds report the second press of a double click instead of starting a new one,
            // so the release that follows finds no tracked press. The others treat it as an
            // ordinary press, and two quick clicks on a check box toggle it twice.
            if ((StyleOf(button) & BS_NOTIFY) || IsRadio(type) || type == BS_OWNERDRAW) {
                NotifyParent(button, BN_DOUBLECLICKED);
                return 0;
            }
            [[fallthrough]];
        case WM_LBUTTONDOWN:
            if (type == BS_GROUPBOX) return 0;
            SetCapture(button);
            SetFocus(button);
            // Set only after the capture and focus calls, so messages they send to this button
            // find no press to cancel.
            record->mouseDown = true;
            SetPushed(button, *record, true);
            return 0;
        case WM_MOUSEMOVE:
            // With the capture held, moves outside the button arrive here as well, which is how
            // dragging off and back changes the pushed look.
            if (record->mouseDown && GetCapture() == button) SetPushed(button, *record, InsideClient(button, lParam));
            return 0;
        case WM_LBUTTONUP: {
            if (!record->mouseDown) return 0;
            // Cleared before ReleaseCapture, whose WM_CAPTURECHANGED would otherwise be taken for
            // a lost press.
            record->mouseDown = false;
            // Decided before SetPushed clears the bit it depends on.
            const bool clicked = (record->state & BST_PUSHED) != 0 && InsideClient(button, lParam);
            SetPushed(button, *record, false);
            ReleaseCapture();
            // The click comes last, when the press is fully over: the parent's handler may open a
            // dialog or destroy the button.
            if (clicked) Click(button);
            return 0;
        }
        case WM_CAPTURECHANGED:
            if (record->mouseDown) {
                record->mouseDown = false;
                SetPushed(button, *record, false);
            }
            return 0;
        case WM_KEYDOWN:
            // The flag filters out the key's auto-repeat, so holding Space pushes the button once.
            if (wParam == VK_SPACE && type != BS_GROUPBOX && !record->spaceDown) {
                record->spaceDown = true;
                SetPushed(button, *record, true);
            }
            return 0;
        case WM_KEYUP:
            // A release whose press went to another control does nothing.
            if (wParam == VK_SPACE && record->spaceDown) {
                record->spaceDown = false;
                const bool clicked = (record->state & BST_PUSHED) != 0;
                SetPushed(button, *record, false);
                if (clicked) Click(button);
            }
            return 0;
        case WM_SETFOCUS:
            record->state |= BST_FOCUS;
            StateChanged(button, *record, ODA_FOCUS);
            if (StyleOf(button) & BS_NOTIFY) NotifyParent(button, BN_SETFOCUS);
            DialogFocusMoved(button);
            return 0;
        case WM_KILLFOCUS:
            record->state &= ~BST_FOCUS;
            // Forgetting the key here means that releasing Space later does not click.
            record->spaceDown = false;
            SetPushed(button, *record, false);
            // The mouse flag is still set at this point; the WM_CAPTURECHANGED that follows clears
            // it, and with the button already released it changes nothing else.
            if (GetCapture() == button) ReleaseCapture();
            StateChanged(button, *record, ODA_FOCUS);
            if (StyleOf(button) & BS_NOTIFY) NotifyParent(button, BN_KILLFOCUS);
            return 0;
        case BM_GETCHECK:
            return record->state & (BST_CHECKED | BST_INDETERMINATE);
        case BM_SETCHECK: {
            // Push buttons, group boxes and owner-drawn buttons have no check to set.
            if (!IsCheck(type) && !IsRadio(type)) return 0;
            UINT check = static_cast<UINT>(wParam) & (BST_CHECKED | BST_INDETERMINATE);
            // Kinds with two states drop the indeterminate bit, so BST_INDETERMINATE leaves them
            // unchecked.
            if (type != BS_3STATE && type != BS_AUTO3STATE) check &= BST_CHECKED;
            record->state = (record->state & ~(BST_CHECKED | BST_INDETERMINATE)) | check;
            // A checked radio button is its group's tab stop.
            if (IsRadio(type)) {
                const DWORD style = StyleOf(button);
                SetWindowLongPtrW(button, GWL_STYLE, check ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
            }
            InvalidateRect(button, nullptr, FALSE);
            return 0;
        }
        case BM_GETSTATE:
            return record->state;
        case BM_SETSTATE:
            // Changes the look, and notifies with BS_NOTIFY, but does not click.
            SetPushed(button, *record, wParam != 0);
            return 0;
        case BM_SETSTYLE: {
            // Only the type changes: the other bits are the caller's business through GWL_STYLE.
            const DWORD style = StyleOf(button);
            SetWindowLongPtrW(button, GWL_STYLE, (style & ~BS_TYPEMASK) | (static_cast<DWORD>(wParam) & BS_TYPEMASK));
            if (lParam != 0) InvalidateRect(button, nullptr, TRUE);
            return 0;
        }
        case BM_CLICK:
            // Clicks without showing a press; a disabled button ignores it.
            if (IsWindowEnabled(button)) Click(button);
            return 0;
        case BM_GETIMAGE:
            return reinterpret_cast<LRESULT>(record->image);
        case BM_SETIMAGE: {
            // The old handle goes back to the caller, who remains responsible for it.
            HANDLE previous = record->image;
            record->image = reinterpret_cast<HANDLE>(lParam);
            record->imageType = static_cast<UINT>(wParam);
            InvalidateRect(button, nullptr, TRUE);
            return reinterpret_cast<LRESULT>(previous);
        }
        default:
            return DefWindowProcW(button, message, wParam, lParam);
    }
}

}  // namespace vesku::platform::gui::detail
