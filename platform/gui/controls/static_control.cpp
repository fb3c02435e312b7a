// The "Static" procedure: text by the SS_* styles, filled and framed rectangles, images and
// owner-drawn statics. Without SS_NOTIFY a static is transparent to the mouse, so a click falls
// through to the window beneath it.
#include "platform/gui/controls/control_shared.h"
#include "platform/gui/controls/plain_look.h"
#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui::detail {
namespace {

// Handles the messages of a static window and paints it from its style bits, its window text and a
// small record holding font and image. StaticProc makes the record at WM_NCCREATE, looks it up for
// each message and erases it at WM_NCDESTROY. Setters change the record or the window text and
// then invalidate, and the later paint message reaches PaintStatic, which reads the current state
// afresh. The record only borrows its font and image handles; nothing here deletes them.
struct StaticRecord {
    HFONT font = nullptr;
    HANDLE image = nullptr;
    UINT imageType = IMAGE_BITMAP;
};

// The table is allocated at the first call and never deleted, so no destructor at process exit can
// take it away from a window that still gets messages.
PerWindow<StaticRecord>& Statics() {
    static auto* table = new PerWindow<StaticRecord>;
    return *table;
}

UINT TextFormat(DWORD style) {
    UINT format = DT_NOPREFIX;  // the toolkit never draws mnemonics
    switch (style & SS_TYPEMASK) {
        case SS_CENTER:
            format |= DT_CENTER | DT_WORDBREAK;
            break;
        case SS_RIGHT:
            format |= DT_RIGHT | DT_WORDBREAK;
            break;
        case SS_SIMPLE:
        case SS_LEFTNOWORDWRAP:
            format |= DT_SINGLELINE;
            break;
        default:
            format |= DT_WORDBREAK;
            break;
    }
    // DT_VCENTER has an effect only together with DT_SINGLELINE, so centring gives up the word
    // wrap chosen above.
    if (style & SS_CENTERIMAGE) format = (format & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
    // The ellipsis styles are values of a two-bit field, not separate flags: SS_WORDELLIPSIS
    // (0xC000) contains the bits of both others (0x4000 and 0x8000). The masked value must
    // therefore be compared whole.
    switch (style & SS_WORDELLIPSIS) {
        case SS_ENDELLIPSIS:
            format |= DT_END_ELLIPSIS;
            break;
        case SS_PATHELLIPSIS:
            format |= DT_PATH_ELLIPSIS;
            break;
        case SS_WORDELLIPSIS:
            format |= DT_WORD_ELLIPSIS;
            break;
        default:
            break;
    }
    return format;
}

void PaintStatic(HWND control, StaticRecord& record, HDC dc) {
    RECT client{};
    GetClientRect(control, &client);
    const DWORD style = StyleOf(control);
    switch (style & SS_TYPEMASK) {
        case SS_OWNERDRAW: {
            DRAWITEMSTRUCT item{};
            item.CtlType = ODT_STATIC;
            item.CtlID = static_cast<UINT>(GetDlgCtrlID(control));
            item.itemAction = ODA_DRAWENTIRE;
            item.itemState = IsWindowEnabled(control) ? 0 : ODS_DISABLED;
            item.hwndItem = control;
            item.hDC = dc;
            item.rcItem = client;
            // The parent draws the whole item during this call, while dc and the item on the stack
            // are valid; no background is filled for it beforehand.
            SendMessageW(GetParent(control), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
            return;
        }
        case SS_BLACKRECT:
            FillColor(dc, client, RGB(0, 0, 0));
            return;
        case SS_GRAYRECT:
            FillColor(dc, client, kPlainThumb);
            return;
        case SS_WHITERECT:
            FillColor(dc, client, RGB(255, 255, 255));
            return;
        case SS_BLACKFRAME:
            FrameColor(dc, client, RGB(0, 0, 0));
            return;
        case SS_GRAYFRAME:
        case SS_ETCHEDFRAME:
            FrameColor(dc, client, kPlainThumb);
            return;
        case SS_WHITEFRAME:
            FrameColor(dc, client, RGB(255, 255, 255));
            return;
        case SS_ETCHEDHORZ:
            FillColor(dc, RECT{client.left, client.top, client.right, client.top + 1}, kPlainThumb);
            return;
        case SS_ETCHEDVERT:
            FillColor(dc, RECT{client.left, client.top, client.left + 1, client.bottom}, kPlainThumb);
            return;
        default:
            break;
    }
    // This must run before GetTextColor below, because the parent's answer to WM_CTLCOLORSTATIC
    // may set the text colour in dc.
    HBRUSH brush = ControlColors(control, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &client, brush);
    const UINT type = style & SS_TYPEMASK;
    if (type == SS_BITMAP || type == SS_ICON) {
        // At the top-left corner, or centred with SS_CENTERIMAGE.
        const POINT corner{client.left, client.top};
        DrawImage(dc, record.image, record.imageType, client, (style & SS_CENTERIMAGE) ? nullptr : &corner);
        return;
    }
    // A disabled static is drawn in the system's grey, whatever text colour the parent chose.
    const COLORREF color = IsWindowEnabled(control) ? GetTextColor(dc) : GetSysColor(COLOR_GRAYTEXT);
    DrawControlText(dc, record.font, WindowText(control), client, TextFormat(style), color);
}

}  // namespace

LRESULT StaticProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) Statics().Make(control);
    // Fetched after Make so that WM_NCCREATE itself already finds its record. The local handle
    // also keeps the record usable until return if a notified parent destroys this window.
    auto record = Statics().Get(control);
    if (!record || message == WM_NCDESTROY) {
        Statics().Erase(control);
        return DefWindowProcW(control, message, wParam, lParam);
    }
    const bool notify = (StyleOf(control) & SS_NOTIFY) != 0;
    switch (message) {
        case WM_NCHITTEST:
            return notify ? HTCLIENT : HTTRANSPARENT;
        case WM_GETDLGCODE:
            return DLGC_STATIC;
        case WM_LBUTTONDOWN:
            if (notify) NotifyParent(control, STN_CLICKED);
            return 0;
        case WM_LBUTTONDBLCLK:
            if (notify) NotifyParent(control, STN_DBLCLK);
            return 0;
        case WM_ENABLE:
            if (notify) NotifyParent(control, wParam ? STN_ENABLE : STN_DISABLE);
            InvalidateRect(control, nullptr, TRUE);
            return 0;
        case WM_SETFONT:
            // The font stays the sender's and must outlive its use here; a null handle is kept as
            // it is and means the stock GUI font when drawing.
            record->font = reinterpret_cast<HFONT>(wParam);
            if (lParam != 0) InvalidateRect(control, nullptr, TRUE);
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(record->font);
        case WM_SETTEXT: {
            // The default procedure stores the text first; the repaint then reads it back through
            // WindowText.
            LRESULT result = DefWindowProcW(control, message, wParam, lParam);
            InvalidateRect(control, nullptr, TRUE);
            return result;
        }
        case STM_SETIMAGE:
        case STM_SETICON: {
            // The old handle goes back to the sender, who can then free it, since replacing an
            // image here deletes nothing.
            HANDLE previous = record->image;
            // STM_SETICON carries the icon in wParam, while STM_SETIMAGE carries the image type in
            // wParam and the handle in lParam.
            record->image = reinterpret_cast<HANDLE>(message == STM_SETICON ? wParam : lParam);
            record->imageType = message == STM_SETICON ? IMAGE_ICON : static_cast<UINT>(wParam);
            InvalidateRect(control, nullptr, TRUE);
            return reinterpret_cast<LRESULT>(previous);
        }
        case STM_GETIMAGE:
        case STM_GETICON:
            return reinterpret_cast<LRESULT>(record->image);
        case WM_ERASEBKGND:
            // Reports the background as erased, so it is not wiped before painting; for text and
            // images PaintStatic fills the client area with the parent's brush itself.
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return PaintControl(control, message, wParam, [&](HDC dc) { PaintStatic(control, *record, dc); });
        default:
            return DefWindowProcW(control, message, wParam, lParam);
    }
}

}  // namespace vesku::platform::gui::detail
