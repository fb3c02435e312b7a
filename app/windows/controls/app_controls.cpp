/*
 * Builds skinned buttons, statics, edits and a spinner as real windows for layout items, then
 * dresses them by sending toolkit messages with fonts, looks and images from the window's skin.
 * The creators share one window-making helper, and the look functions work on a window that
 * already exists, so creation comes first. Controls with behaviour of their own subclass the
 * created window: messages reach ProcessSubclassMessage, which either answers them or returns
 * false to let the skinned class handle them. User actions then leave through a handler interface
 * or a WM_NOTIFY to the parent.
 */
#include "app/windows/controls/app_controls.h"

#include <algorithm>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/button.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/edit.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

using JUXGDI::CSkinData;

// The item's own styles are ORed with the caller's, so a style bit set on the item cannot be
// cleared here. The window starts at position 0,0 with no size and relies on layout to place it.
// For a child window the menu argument carries the control id, which is why `id` is cast to HMENU.
HWND CreateFor(const JUX::CAlignedWnd& item, LPCWSTR className, DWORD style, DWORD exStyle, const std::u16string& text,
               int id = 0) {
    return CreateWindowExW(item.GetWindowExStyle() | exStyle, className, text.c_str(), item.GetWindowStyle() | style, 0,
                           0, 0, 0, item.GetParentHwnd(), reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr,
                           nullptr);
}

// SendMessageW returns only after the window has handled the message, so callers may pass a
// temporary. The pointer is good for the length of this call and no longer.
void SetHints(HWND window, const JUX::TextSizeHints& hints) {
    SendMessageW(window, JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
}
// MinChars(5) gives {5, 0, 1, 0, 0}: only the first field varies, and the last stays 0 where
// ButtonHints has 5.
JUX::TextSizeHints MinChars(int32_t chars) { return JUX::TextSizeHints{chars, 0, 1, 0, 0}; }
// A push button measures five filler characters beyond its text from its creation on; the button looks keep
// that room, or their frame would hug the text and the button read as a plain outlined box.
JUX::TextSizeHints ButtonHints() { return JUX::TextSizeHints{1, 0, 1, 0, 5}; }

// A missing font object, a null handle and the value -1 all leave the window with the font it has.
// WM_SETFONT does not hand over ownership, so the skin's font must stay alive while the window
// uses it.
void SetFont(HWND window, const JUXGDI::SkinPtr<JUXGDI::SkinGdiObject>& font) {
    const JUXGDI::SkinGdiObject* f = font.get();
    if (f == nullptr || f->font == nullptr || f->font == reinterpret_cast<void*>(-1)) return;
    SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(f->font), TRUE);
}
void SetLook(HWND window, const JUXGDI::SkinStateDrawInfo& look) {
    SendMessageW(window, JUX::kMsgSetLook, 0, reinterpret_cast<LPARAM>(&look));
}
// Sent after the font and look have been set, so that the shape is worked out from the final
// state.
void RecomputeShape(HWND window) { SendMessageW(window, JUX::kMsgSetShape, 0, 0); }

}  // namespace

// A null window is allowed and gives skin 0, as does a window without a skin. The result can still
// be null, so callers test it before reading a look.
const CSkinData* SkinOf(HWND window) {
    const CSkinData* skin = window != nullptr ? JUXGDI::GetWindowSkin(window) : nullptr;
    return skin != nullptr ? skin : JUXGDI::GetSkin(0);
}

// Works on a copy of the window's current frame state and adds one option bit, so the other
// options and fields go back unchanged. A window that answers with null is left alone.
void InheritSkinStyle(HWND window) {
    const auto* current =
        reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0));
    if (current == nullptr) return;
    JUX::SkinFrameState state = *current;
    state.options |= JUX::kFrameHoverWinsOverFocus;
    SendMessageW(window, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state));
}

// The one creator that takes a control id; windows from the others get id 0 and have to be told
// apart by their handle.
HWND CreateSkinnedPushButton(const JUX::CAlignedWnd& item, const std::u16string& text, int id) {
    return CreateFor(item, u"JUX_VESKU_Button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | kButtonTextLeft, 0, text, id);
}

HWND CreateSkinnedButton(const JUX::CAlignedWnd& item) {
    return CreateFor(item, u"JUX_VESKU_Button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | kButtonTextLeft, 0, u"");
}

// The check box gets either kButtonTextLeft or BS_MULTILINE, never both from here. BS_AUTOCHECKBOX
// makes the button flip its own check state on a click.
HWND CreateSkinnedCheckBox(const JUX::CAlignedWnd& item, const std::u16string& text, bool textLeft) {
    return CreateFor(item, u"JUX_VESKU_Button",
                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | (textLeft ? kButtonTextLeft : BS_MULTILINE),
                     0, text);
}

// WS_GROUP is not added, so where a set of radio buttons begins has to come from the item's own
// style.
HWND CreateSkinnedRadioButton(const JUX::CAlignedWnd& item, const std::u16string& text) {
    return CreateFor(item, u"JUX_VESKU_Button",
                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTORADIOBUTTON | kButtonTextLeft, 0, text);
}

HWND CreateSkinnedStatic(const JUX::CAlignedWnd& item, const std::u16string& text, StaticAlign align) {
    // SS_LEFT is zero and adds no bits; like SS_CENTER it wraps long text, while SS_LEFTNOWORDWRAP
    // clips it.
    const DWORD alignStyle = align == StaticAlign::kNoWrap   ? SS_LEFTNOWORDWRAP
                             : align == StaticAlign::kCenter ? SS_CENTER
                                                             : SS_LEFT;
    return CreateFor(item, u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | alignStyle, 0, text);
}

HWND CreateSkinnedSeparator(JUX::CAlignedWnd& item) {
    // Neither WS_CHILD nor WS_VISIBLE is added here, so both depend on the item's own style.
    HWND window = CreateFor(item, u"JUX_VESKU_Static", SS_BLACKRECT, 0, u"");
    if (window == nullptr) return nullptr;
    if (const CSkinData* skin = SkinOf(window)) SetLook(window, skin->SyncSeparatorLine);
    // The weights change only once the window exists; a failed creation leaves the item as it was.
    // This is why the item is taken as non-const.
    item.m_vWeight = 0;
    item.m_hWeight = 1;
    return window;
}

HWND CreateSkinnedImageButton(const JUX::CAlignedWnd& item, bool hoverOverFocus, int image) {
    HWND window = CreateFor(item, u"JUX_VESKU_Button", WS_CHILD | WS_VISIBLE | kButtonImageOnly, 0, u"");
    if (window == nullptr) return nullptr;
    // The image first: setting the list shows it at once, where an image set afterwards is a change of
    // look that cross-fades from image 0, so that the button's first pictures show image 0.
    SendMessageW(window, JUX::kMsgSetImageIndex, static_cast<WPARAM>(image), 0);
    // Without a skin the button is still returned, with its image index set but no image list.
    if (const CSkinData* skin = SkinOf(window)) {
        SendMessageW(window, JUX::kMsgSetImageList, 0, reinterpret_cast<LPARAM>(skin->SyncButtonImgList.get()));
    }
    if (hoverOverFocus) InheritSkinStyle(window);
    return window;
}

HWND CreateSkinnedImage(const JUX::CAlignedWnd& item, const JUXGDI::CSkinImage* images, int index) {
    HWND window = CreateFor(item, u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_BITMAP, 0, u"");
    // With no images the index is not sent either, and the bare static is returned. A null result
    // therefore still means that creation failed.
    if (window == nullptr || images == nullptr) return window;
    SendMessageW(window, JUX::kMsgSetImageList, 0, reinterpret_cast<LPARAM>(images));
    SendMessageW(window, JUX::kMsgSetImageIndex, static_cast<WPARAM>(index), 0);
    return window;
}

HWND CreateSkinnedEdit(const JUX::CAlignedWnd& item, const std::u16string& cue, bool password, bool readOnly) {
    // As with the separator, WS_CHILD and WS_VISIBLE are left to the item's style.
    const DWORD style = WS_TABSTOP | ES_AUTOHSCROLL | (password ? ES_PASSWORD : 0) | (readOnly ? ES_READONLY : 0);
    HWND window = CreateFor(item, u"JUX_VESKU_Edit", style, WS_EX_CLIENTEDGE, u"");
    if (window == nullptr) return nullptr;
    SendMessageW(window, JUX::kMsgSetCueText, JUX::kCueWhileFocused, reinterpret_cast<LPARAM>(cue.c_str()));
    if (const CSkinData* skin = SkinOf(window)) {
        SetFont(window, skin->GenEdit);
        // This is the background for an enabled edit without focus. CVeskuEdit::SetBackground
        // replaces it when the focus or the enabled state changes.
        SendMessageW(window, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&skin->SyncDefaultEditBkDrawInfo));
        SetLook(window, skin->SyncDefaultEditStateDrawInfo);
    }
    RecomputeShape(window);
    return window;
}

// No WS_TABSTOP is added, so the Tab key skips a label unless the item's style says otherwise.
// Font and look are not set here either; the caller applies them afterwards.
HWND CreateLabelButton(const JUX::CAlignedWnd& item, const std::u16string& text, bool hoverOverFocus) {
    HWND window = CreateFor(item, u"JUX_VESKU_Button", WS_CHILD | WS_VISIBLE | kButtonLabelStyle, 0, text);
    if (window == nullptr) return nullptr;
    SetHints(window, JUX::TextSizeHints{1, 0, 1, 0, 0});
    if (hoverOverFocus) InheritSkinStyle(window);
    RecomputeShape(window);
    return window;
}

HWND CreateCustomButton(const JUX::CAlignedWnd& item, const std::u16string& text, DWORD style, bool hoverOverFocus) {
    // Only a style of exactly 0 gets the defaults. Any other value is used as given, so it must
    // bring WS_CHILD and WS_VISIBLE itself unless the item's style has them.
    if (style == 0) style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    HWND window = CreateFor(item, u"JUX_VESKU_Button", style | WS_TABSTOP | kButtonLabelStyle, 0, text);
    if (window == nullptr) return nullptr;
    SetHints(window, JUX::TextSizeHints{0, 0, 0, 0, 0});
    if (hoverOverFocus) InheritSkinStyle(window);
    return window;
}

HWND CreateSubclassedStatic(const JUX::CAlignedWnd& item, JUX::CWindowSubclass& subclass, DWORD style) {
    HWND window = CreateFor(item, u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | style, 0, u"");
    if (window == nullptr) return nullptr;
    // A window without its subclass would look right but lack its behaviour, so it is destroyed
    // and the caller sees an ordinary creation failure.
    if (!subclass.SubclassWindow(window)) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

// ---- Looks ------------------------------------------------------------------------------------------------

void ApplySkinTextStyle(HWND window, TextStyle style) {
    const CSkinData* skin = SkinOf(window);
    // SkinOf returns a default skin even for a null window, so testing the skin alone would not
    // catch a missing window.
    if (window == nullptr || skin == nullptr) return;
    // Pointers to members let one constant table serve whichever skin the window has; they are
    // resolved against that skin at the end.
    struct Entry {
        JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> CSkinData::*font;
        JUXGDI::SkinStateDrawInfo CSkinData::*look;
    };
    // Rows are picked by the numeric value of TextStyle, so their order must match the enum and a
    // new style needs its row at the same position. For example, kErrorLabel is 7 and picks the
    // eighth row: the small text font with the SyncErrorLabel look.
    static constexpr Entry kEntries[] = {
        {&CSkinData::SyncPageTitle, &CSkinData::SyncTextPageTitle},
        {&CSkinData::SyncPageTitleXL, &CSkinData::SyncTextPageTitleXL},
        {&CSkinData::SyncPageContentNormal, &CSkinData::SyncTextPageContentNormal},
        {&CSkinData::SyncPageContent, &CSkinData::SyncTextPageContent},
        {&CSkinData::SyncPageContentBold, &CSkinData::SyncTextPageContentBold},
        {&CSkinData::SyncPageSmallText, &CSkinData::SyncTextPageSmallText},
        {&CSkinData::SyncPageSmallBold, &CSkinData::SyncTextPageSmallBold},
        {&CSkinData::SyncPageSmallText, &CSkinData::SyncErrorLabel},
        {&CSkinData::SyncPageContent, &CSkinData::SyncErrorLabelNormal},
    };
    const Entry& entry = kEntries[static_cast<size_t>(style)];
    SetFont(window, skin->*entry.font);
    SetLook(window, skin->*entry.look);
}

// The two tab styles share a font and differ only in look, so calling this again with the other
// one switches a tab between selected and unselected. The shape is recomputed last, when font,
// hints and look are all in place.
void ApplySkinButtonStyle(HWND window, ButtonStyle style) {
    const CSkinData* skin = SkinOf(window);
    if (window == nullptr || skin == nullptr) return;
    SetFont(window, style == ButtonStyle::kNormal ? skin->SyncNormalButtonFont : skin->SyncTabButtonFont);
    SetHints(window, ButtonHints());
    SetLook(window, style == ButtonStyle::kNormal ? skin->SyncNormalButtonStateDrawInfo
                    : style == ButtonStyle::kTab  ? skin->SyncTabButtonStateDrawInfo
                                                  : skin->SyncSelectedTabButton);
    RecomputeShape(window);
}

void ApplySkinRadioButtonStyle(HWND window) {
    const CSkinData* skin = SkinOf(window);
    if (window == nullptr || skin == nullptr) return;
    SendMessageW(window, JUX::kMsgSetImageList, 0, reinterpret_cast<LPARAM>(skin->SyncRadioButtonImages.get()));
    SetFont(window, skin->SyncNormalButtonFont);
    SetHints(window, MinChars(5));
    RecomputeShape(window);
    SendMessageW(window, JUX::kMsgSetPushOffsets, 2, 1);
}

// No font is set, unlike for radio buttons, so the check box keeps the one it has.
void ApplySkinCheckBoxStyle(HWND window) {
    const CSkinData* skin = SkinOf(window);
    if (window == nullptr || skin == nullptr) return;
    SetHints(window, MinChars(0));
    SendMessageW(window, JUX::kMsgSetImageList, 0, reinterpret_cast<LPARAM>(skin->SyncCheckboxStateImages.get()));
    SendMessageW(window, JUX::kMsgSetPushOffsets, 2, 2);
}

void ApplySkinLinkStyle(HWND window, LinkStyle style) {
    const CSkinData* skin = SkinOf(window);
    if (window == nullptr || skin == nullptr) return;
    // `look` refers to the skin's own entry and is not a copy. kNormalUnderlined is the last
    // branch, so a new LinkStyle value would get the underlined look until it has a branch of its
    // own.
    const JUXGDI::SkinStateDrawInfo& look = style == LinkStyle::kButton  ? skin->SyncLinkButtonButton
                                            : style == LinkStyle::kSmall ? skin->SyncLinkButtonSmallStateDrawInfo
                                            : style == LinkStyle::kNormal
                                                ? skin->SyncLinkButtonNormalStateDrawInfo
                                                : skin->SyncLinkButtonNormalUnderlinedStateDrawInfo;
    // The underlined look takes the plain look's font: only its colours differ.
    const JUXGDI::SkinStateDrawInfo& fontFrom =
        style == LinkStyle::kNormalUnderlined ? skin->SyncLinkButtonNormalStateDrawInfo : look;
    // A look holds a list of draw infos, but a window has one font, so the font is taken from
    // entry 0.
    const JUXGDI::SkinDrawInfo& first = JUXGDI::GetDrawInfoListItem(fontFrom, 0);
    SetFont(window, first.font);
    SetLook(window, look);
    RecomputeShape(window);
    SetHints(window, MinChars(0));
}

// ---- CLinkText and CLabel -----------------------------------------------------------------------------------

void CLinkText::NotifyParent(UINT code) {
    HWND parent = GetParent(m_hWnd);
    if (parent == nullptr) return;
    // The header lives on the stack, which works because SendMessageW waits for the parent to
    // finish. A parent must not keep the pointer. Labels made by CreateLabelButton have id 0, so a
    // parent with several of them needs hwndFrom to know which one is meant.
    NMHDR header{m_hWnd, static_cast<UINT_PTR>(GetDlgCtrlID(m_hWnd)), code};
    SendMessageW(parent, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

void CLinkText::OnEnter() {
    // A system cursor loaded with a null instance is shared and must not be destroyed.
    SetCursor(LoadCursorW(nullptr, IDC_HAND));
    NotifyParent(JUX::kMsgMouseEnterClient);
}

void CLinkText::OnLeave() { NotifyParent(JUX::kMsgMouseLeaveClient); }

bool CLinkText::ProcessSubclassMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (message != JUX::kMsgMouseEnterClient && message != JUX::kMsgMouseLeaveClient) return false;
    // The button keeps its own hover look first.
    result = CallNextProc(message, wParam, lParam);
    if (message == JUX::kMsgMouseEnterClient) {
        OnEnter();
    } else {
        OnLeave();
    }
    // The next procedure has already run above; returning false would pass the same message on a
    // second time.
    return true;
}

// If creation fails, the null window skips the attach test and is returned as it is. If attaching
// fails, the new window is destroyed, so no label is left without its enter and leave handling.
HWND CLabel::Create(const std::u16string& text, bool hoverOverFocus) {
    HWND window = CreateLabelButton(*this, text, hoverOverFocus);
    if (window != nullptr && !Attach(window)) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

// A handler replaces the link behaviour entirely: there is then no hand cursor and no WM_NOTIFY to
// the parent. The label does not own the handler, which must outlive it or be cleared with
// SetHandler.
void CLabel::OnEnter() {
    if (m_handler == nullptr) return CLinkText::OnEnter();
    m_handler->OnLabelEnter(m_hWnd);
}

// The handler is looked up at each event, so changing it while the pointer is inside sends the
// enter to one receiver and the leave to another.
void CLabel::OnLeave() {
    if (m_handler == nullptr) return CLinkText::OnLeave();
    m_handler->OnLabelLeave(m_hWnd);
}

// ---- CVeskuEdit -------------------------------------------------------------------------------------------

namespace {

// Empty text counts as all digits, so a digits-only edit can be cleared. Only 0 to 9 pass; digits
// of other scripts do not.
bool AllDigits(const std::u16string& text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

HWND CVeskuEdit::Create(const std::u16string& cue, bool password, bool readOnly) {
    HWND window = CreateSkinnedEdit(*this, cue, password, readOnly);
    if (window == nullptr) return nullptr;
    if (!SubclassWindow(window)) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

// The present text becomes the accepted one even if it has other characters. With "12a" in the
// edit, typing on to "12ab" is let through, because there is no digits-only text to go back to.
// Once the text has become "12", a change to "12x" is undone.
void CVeskuEdit::SetDigitsOnly(bool digitsOnly) {
    m_digitsOnly = digitsOnly;
    if (m_hWnd != nullptr) m_lastAccepted = GetText();
}

// The limit applies to what the user enters, not to SetText. Input beyond it arrives as EN_MAXTEXT
// and is reported through OnEditTextLimit.
void CVeskuEdit::SetTextLimit(int limit) {
    if (m_hWnd != nullptr) SendMessageW(m_hWnd, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0);
}

// Setting the text raises EN_CHANGE just as typing does, so the handler hears of it and
// digits-only mode applies. SetText("12a") over an accepted "12" ends with "12" in the edit.
void CVeskuEdit::SetText(const std::u16string& text) {
    if (m_hWnd != nullptr) SetWindowTextW(m_hWnd, text.c_str());
}

std::u16string CVeskuEdit::GetText() const {
    if (m_hWnd == nullptr) return {};
    const int length = GetWindowTextLengthW(m_hWnd);
    // One extra character makes room for the terminator that GetWindowTextW writes. For "123" the
    // buffer holds 4, 3 are copied, and the resize below cuts the string back to 3. A failed or
    // empty read gives an empty string.
    std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
    const int copied = GetWindowTextW(m_hWnd, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(copied, 0)));
    return text;
}

void CVeskuEdit::SetBackground(bool focused) {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (skin == nullptr) return;
    // Disabled wins over focused, so `focused` has no effect while the window is disabled.
    const JUXGDI::SkinBkDrawInfo& bk = !IsWindowEnabled(m_hWnd) ? skin->SyncDisabledEdit
                                       : focused                ? skin->SyncFocusedEditBkDrawInfo
                                                                : skin->SyncDefaultEditBkDrawInfo;
    SendMessageW(m_hWnd, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&bk));
}

void CVeskuEdit::SetEditEnabled(bool enabled) {
    if (m_hWnd == nullptr) return;
    // The window must change state first, because SetBackground asks IsWindowEnabled to choose the
    // background.
    EnableWindow(m_hWnd, enabled ? TRUE : FALSE);
    SetBackground(enabled && GetFocus() == m_hWnd);
    // Keeps the layout item's enabled flag in step with the window's state.
    ModifyStyle(JUX::AWS_ENABLED, enabled ? JUX::AWS_ENABLED : 0);
}

void CVeskuEdit::OnChange() {
    // SetWindowTextW below sends EN_CHANGE before it returns, which leads back here. The flag
    // makes that inner call do nothing, so an undo is not reported as a change.
    if (m_restoring) return;
    const std::u16string text = GetText();
    // An undo needs accepted text that is itself all digits. With "12" accepted, pasting "x" to
    // make "12x" puts "12" back; if the accepted text had letters, restoring it would not help and
    // the new text is taken instead.
    if (m_digitsOnly && !AllDigits(text) && AllDigits(m_lastAccepted)) {
        // Undo the input; the caret goes after the restored text and nothing is reported.
        m_restoring = true;
        SetWindowTextW(m_hWnd, m_lastAccepted.c_str());
        // Equal start and end give a caret without a selection; for "12" both are 2.
        const auto end = static_cast<WPARAM>(m_lastAccepted.size());
        SendMessageW(m_hWnd, EM_SETSEL, end, static_cast<LPARAM>(end));
        m_restoring = false;
        return;
    }
    // Stored before the handler runs, so LastAcceptedText already matches the edit when it is
    // called. A handler that calls SetText comes back through here and is notified again, so it
    // must stop once the text is as it wants.
    m_lastAccepted = text;
    if (m_handler != nullptr) m_handler->OnEditTextChanged(m_hWnd);
}

bool CVeskuEdit::ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_SETFOCUS:
            // The base edit does its focus work first, then the background changes, and the
            // handler is told last, so it sees the edit in its new state.
            result = CallNextProc(message, wParam, lParam);
            SetBackground(true);
            if (m_handler != nullptr) m_handler->OnEditFocusGained(window);
            return true;
        case WM_KILLFOCUS:
            result = CallNextProc(message, wParam, lParam);
            SetBackground(false);
            if (m_handler != nullptr) m_handler->OnEditFocusLost(window);
            return true;
        case WM_GETDLGCODE: {
            result = CallNextProc(message, wParam, lParam);
            // lParam is null when the dialog asks in general and not about a certain key. The test
            // on wParam serves both messages, since VK_RETURN and VK_ESCAPE equal the character
            // codes 0x0D and 0x1B.
            const auto* msg = reinterpret_cast<const MSG*>(lParam);
            if (msg != nullptr && (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) &&
                (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) {
                // Without this flag the dialog's keyboard handling would take Return and Escape
                // for its default and cancel buttons, and the WM_KEYDOWN case below would not see
                // them. The base edit's own flags are kept.
                result |= DLGC_WANTALLKEYS;
            }
            return true;
        }
        case WM_KEYDOWN:
            // Both keys are consumed even when there is no handler, so the base edit does not act
            // on them.
            if (wParam == VK_RETURN || wParam == VK_ESCAPE) {
                if (m_handler != nullptr) {
                    if (wParam == VK_RETURN) {
                        m_handler->OnEditReturn(window);
                    } else {
                        m_handler->OnEditEscape(window);
                    }
                }
                result = 0;
                return true;
            }
            return false;
        case WM_CHAR:
            // The base edit would beep or insert a control character for these.
            if (wParam == u'\r' || wParam == 0x1B) {
                result = 0;
                return true;
            }
            return false;
        // The parent sends the edit's own WM_COMMAND notifications back in a record, with the
        // notification code in the high word of wParam. Codes other than EN_CHANGE and EN_MAXTEXT
        // return false and go on to the skinned class.
        case JUX::kMsgReflect: {
            auto* record = reinterpret_cast<JUX::ReflectedMessage*>(lParam);
            if (record == nullptr || record->message != WM_COMMAND) return false;
            const UINT code = HIWORD(record->wParam);
            if (code == EN_CHANGE) {
                OnChange();
            } else if (code == EN_MAXTEXT) {
                if (m_handler != nullptr) m_handler->OnEditTextLimit(window);
            } else {
                return false;
            }
            // Two answers are given: 0 in the record for the original WM_COMMAND, and 1 as the
            // result of the reflected message itself.
            record->result = 0;
            result = 1;
            return true;
        }
        default:
            return false;
    }
}

// ---- CSpinner -------------------------------------------------------------------------------------------

HWND CSpinner::Create() { return CreateSubclassedStatic(*this, *this, SS_BITMAP); }

// The message passes this object's ProcessSubclassMessage, which is where m_images is picked up. A
// call before Create has no window to send to and is dropped, so create first.
void CSpinner::SetImageList(const JUXGDI::CSkinImage* images) {
    if (m_hWnd != nullptr) SendMessageW(m_hWnd, JUX::kMsgSetImageList, 0, reinterpret_cast<LPARAM>(images));
}

void CSpinner::StartSpinner() {
    if (m_hWnd == nullptr) return;
    m_spinning = true;
    // Only the run starts over. m_frame and m_steps stay as they are, so the restart at the end of
    // a run continues with the next frame instead of jumping back.
    m_animation = JUX::AnimationRecord{0, 10000000, 0, 0};
    JUX::CUITimerService::Instance().StartAnimation(m_hWnd, kSpinnerAnimationId, m_animation);
}

void CSpinner::StopSpinner() {
    // Cleared before the animations are stopped, so a step that still arrives cannot start a new
    // run.
    m_spinning = false;
    if (m_hWnd == nullptr) return;
    // This stops by window and not by id, so it ends any other animation running on the spinner's
    // window too.
    JUX::CUITimerService::Instance().StopWindowAnimations(m_hWnd);
    SendMessageW(m_hWnd, JUX::kMsgSetImageIndex, static_cast<WPARAM>(-1), 0);
    // The next start then counts up from -1, so its first change shows frame 0. A spinner that has
    // never been stopped begins at 0 and changes to frame 1 first.
    m_frame = -1;
    InvalidateRect(m_hWnd, nullptr, TRUE);
}

bool CSpinner::ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (message == JUX::kMsgSetImageList) {
        // Only the pointer is kept, so the list must stay alive while the spinner uses it. Until a
        // list is set, steps return false below and the run is not restarted at its end, so set
        // the list before starting.
        m_images = reinterpret_cast<const JUXGDI::CSkinImage*>(lParam);
        return false;  // the static keeps its own reference for painting
    }
    if (message != JUX::kMsgAnimationStep || wParam != kSpinnerAnimationId || lParam == 0 || m_images == nullptr) {
        return false;
    }
    const auto& record = *reinterpret_cast<const JUX::AnimationRecord*>(lParam);
    // With the default of 1, the first step counts to 1 and does nothing; the second reaches 2,
    // resets the count and changes the frame. A setting of 0 changes it on every step.
    if (++m_steps > m_stepsPerFrame) {
        m_steps = 0;
        // An empty list counts as one frame, which keeps the remainder below from dividing by
        // zero.
        const int32_t frames = std::max(m_images->CellCount(), 1);
        // With 8 frames, 7 wraps to 0 and -1 also gives 0. The lower bound of -1 keeps the sum
        // from being negative.
        m_frame = (std::max(m_frame, -1) + 1) % frames;
        SendMessageW(window, JUX::kMsgSetImageIndex, static_cast<WPARAM>(m_frame), 0);
        InvalidateRect(window, nullptr, TRUE);
    }
    // The run restarts at its end; with animations switched off the service answers a start with
    // one final step at once, so restarting then would never return.
    if (record.position >= record.to && m_spinning && JUX::CUITimerService::Instance().Interval() != 0) {
        StartSpinner();
    }
    result = 0;
    return true;
}

}  // namespace vesku::app
