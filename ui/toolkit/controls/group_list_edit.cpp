// The group list's in-place edit: a "JUX_VESKU_GroupListItemEdit" window (a superclass of the skinned
// edit) over the cell, committed by Enter or a lost focus, cancelled by Escape.
#include <algorithm>
#include <cwctype>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/edit.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/wnd_class.h"

namespace JUX {
namespace {

// Looked up and registered by this name in RegisterGroupListItemEditClass, then used by StartEdit
// to create the window.
constexpr const WCHAR* kItemEditClass = u"JUX_VESKU_GroupListItemEdit";
// The skinned edit's own window procedure. ItemEditProc hands on to it whatever it does not
// consume, so it must be set before the first window of the class exists.
WNDPROC g_editBase = nullptr;

bool IsEnterOrEscape(WPARAM key) { return key == VK_RETURN || key == VK_ESCAPE; }

// The edit tells its list with a posted 1301 naming itself, so a request that arrives after the
// edit was replaced does not end the new one.
LRESULT ItemEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_GETDLGCODE: {
            // lParam holds the message the dialog manager is about to translate, or null when the
            // question is a general one; a null goes on to the base edit.
            const MSG* msg = reinterpret_cast<const MSG*>(lParam);
            if (msg != nullptr && (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP || msg->message == WM_CHAR) &&
                IsEnterOrEscape(msg->wParam)) {
                // Claiming the key keeps the dialog manager from turning Enter into its default
                // button or Escape into a cancel, so WM_KEYDOWN below gets to see it.
                return DLGC_WANTALLKEYS;
            }
            break;
        }
        case WM_KEYDOWN:
            if (IsEnterOrEscape(wParam)) {
                // Posted, not sent: the list answers by destroying this edit, which must not
                // happen while the edit's own procedure is still on the stack. wParam 1 commits, 0
                // cancels.
                PostMessageW(GetParent(edit), kGlEndEdit, wParam == VK_RETURN ? 1 : 0, reinterpret_cast<LPARAM>(edit));
                return 0;
            }
            break;
        case WM_CHAR:
            // The key press already ended the edit; its translated character is swallowed so the
            // base edit never handles it.
            if (wParam == u'\r' || wParam == 0x1B) return 0;
            break;
        case WM_KILLFOCUS:
            // Also runs when the list destroys a focused edit after Escape or Enter. That late
            // commit request names an edit that is no longer edit_, so EndEdit ignores it.
            PostMessageW(GetParent(edit), kGlEndEdit, 1, reinterpret_cast<LPARAM>(edit));
            break;
        default:
            break;
    }
    return CallWindowProcW(g_editBase, edit, message, wParam, lParam);
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0 || c == 0x3000; }

// Moves both ends inwards past blanks. For "  new text \t" begin stops at 2 and end at 10, leaving
// "new text"; a text of blanks only ends with begin == end and gives an empty string.
std::u16string Trimmed(std::u16string text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// ASCII letters are mapped by adding 32 ('A' 65 to 'a' 97), whatever the locale; other characters
// go through towlower and follow it.
char16_t Lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32)
                                    : static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
}

std::u16string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // One extra element for the terminator that GetWindowTextW writes; the resize below cuts it
    // off again.
    std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
    const int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

}  // namespace

// Can be called before every edit: once the class exists it returns at the first lookup, and
// g_editBase still holds the value from the call that registered it.
bool RegisterGroupListItemEditClass() {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(GetModuleHandleW(nullptr), kItemEditClass, &existing)) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Copies the skinned edit's class so that style, extra bytes and cursor carry over; fails if
    // that class is not registered yet.
    if (!GetClassInfoExW(GetModuleHandleW(nullptr), u"JUX_VESKU_Edit", &wc)) return false;
    g_editBase = wc.lpfnWndProc;
    wc.lpfnWndProc = ItemEditProc;
    wc.lpszClassName = kItemEditClass;
    wc.hInstance = GetModuleHandleW(nullptr);
    return RegisterClassExW(&wc) != 0;
}

// Asks the owner first, then creates the edit over the part of the cell that shows. It gives up
// without an edit when the cell is gone, hidden or scrolled out of view.
void CJuxWndClassGroupList::StartEdit(uint32_t id) {
    // A live edit is committed before another starts (its own commit request may still be queued).
    if (edit_ != nullptr) EndEdit(true, nullptr);
    HWND window = Window();
    editInfo_ = GroupListEditInfo{};
    editInfo_.row = GlRowOf(id);
    editInfo_.cell = GlCellOf(id);
    const GroupListItemInfo* cell = FindCell(id);
    if (cell != nullptr) editInfo_.text = cell->text;
    editInfo_.hdr = NMHDR{window, static_cast<UINT_PTR>(GetDlgCtrlID(window)), kGlnEditStarting};
    HWND target = (options_.options & kGlNotifySelf) ? window : GetParent(window);
    // Sent synchronously, so the owner can change the text, choices, limit or keepText in
    // editInfo_ before they are used below.
    if (target != nullptr) SendMessageW(target, WM_NOTIFY, editInfo_.hdr.idFrom, reinterpret_cast<LPARAM>(&editInfo_));
    cell = FindCell(id);  // the owner may have changed the rows
    const CGLAWItem* item = FindItem(id);
    if (cell == nullptr || item == nullptr || !(item->GetEffectiveStyle() & AWS_VISIBLE)) return;
    const RECT& r = item->Rect();
    RECT client{};
    GetClientRect(window, &client);
    // Content coordinates become client ones and are clipped. A cell from 80 to 340 with scrollX_
    // 100 in a 200 wide client gives -20 to 240, clipped to 0 to 200.
    const RECT rect{std::max(r.left - scrollX_, client.left), std::max(r.top - scrollY_, client.top),
                    std::min(r.right - scrollX_, client.right), std::min(r.bottom - scrollY_, client.bottom)};
    if (rect.right <= rect.left || rect.bottom <= rect.top) return;
    if (!RegisterGroupListItemEditClass()) return;
    const JUXGDI::SkinStateDrawInfo& look = Look(cell->editLook);
    const JUXGDI::SkinDrawInfo& normal = JUXGDI::GetDrawInfoListItem(look, 0);
    const DWORD exStyle = normal.bk.frame.kind != JUXGDI::SKIN_FRAME_NONE ? WS_EX_CLIENTEDGE : 0;
    // The owner's handler may have started an edit of its own during the notification.
    DestroyEdit();
    // Created without WS_VISIBLE, so the margins, look and text are in place before it first
    // shows.
    edit_ = CreateWindowExW(exStyle, kItemEditClass, u"", WS_CHILD | ES_AUTOHSCROLL, rect.left, rect.top,
                            rect.right - rect.left, rect.bottom - rect.top, window, nullptr, nullptr, nullptr);
    if (edit_ == nullptr) return;
    SendMessageW(edit_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    SendMessageW(edit_, kMsgSetEditLook, 0, reinterpret_cast<LPARAM>(&normal));
    SendMessageW(edit_, kMsgSetShape, 0, 0);
    SendMessageW(edit_, kMsgSetLook, 0, reinterpret_cast<LPARAM>(&look));
    SetWindowTextW(edit_, editInfo_.text.c_str());
    // A limit of -1 leaves the edit's own default in force.
    if (editInfo_.textLimit != -1) SendMessageW(edit_, EM_LIMITTEXT, static_cast<WPARAM>(editInfo_.textLimit), 0);
    ShowWindow(edit_, SW_SHOW);
    SetFocus(edit_);
    SendMessageW(edit_, EM_SETSEL, 0, -1);
}

// A null from ends whichever edit is live; otherwise from has to be that edit, which drops
// requests left in the queue by an earlier one.
void CJuxWndClassGroupList::EndEdit(bool commit, HWND from) {
    if (edit_ == nullptr || (from != nullptr && from != edit_)) return;
    if (commit) {
        // With keepText set, the text and choiceIndex stay as the owner left them and the window
        // is not read.
        if (!editInfo_.keepText) {
            editInfo_.text = Trimmed(WindowText(edit_));
            editInfo_.choiceIndex = -1;
            for (size_t i = 0; i < editInfo_.choices.size(); ++i) {
                if (EqualNoCase(editInfo_.choices[i].text, editInfo_.text)) {
                    editInfo_.choiceIndex = static_cast<int32_t>(i);
                    break;
                }
            }
        }
        // The text is read before this, and the owner is told after it, so a handler that starts
        // another edit finds none in its way.
        DestroyEdit();
        HWND window = Window();
        editInfo_.hdr = NMHDR{window, static_cast<UINT_PTR>(GetDlgCtrlID(window)), kGlnEditCommitted};
        HWND target = (options_.options & kGlNotifySelf) ? window : GetParent(window);
        if (target != nullptr) {
            SendMessageW(target, WM_NOTIFY, editInfo_.hdr.idFrom, reinterpret_cast<LPARAM>(&editInfo_));
        }
        return;
    }
    DestroyEdit();
}

void CJuxWndClassGroupList::DestroyEdit() {
    // edit_ is cleared before the window goes, so nothing that runs during the destruction finds a
    // half-destroyed edit through it.
    HWND edit = std::exchange(edit_, nullptr);
    if (edit != nullptr && IsWindow(edit)) DestroyWindow(edit);
}

}  // namespace JUX
