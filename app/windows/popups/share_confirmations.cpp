/*
 * Builds and runs two yes-or-no popups: one asks before a share is removed, the other before its
 * cloud copy is switched off. WM_INITDIALOG leads to Build, which adds the items to the layout,
 * creates their controls and sizes the popup. WM_COMMAND is then matched by control handle: the
 * confirming button ends the dialog with 0, while cancel goes through Close and ends it with -1.
 * Texts come from the message catalogue by number, and the removal popup also puts the share's
 * name into them through UpdateShare, which can run again while the popup is open.
 */
#include "app/windows/popups/share_confirmations.h"

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/windows/popups/message_dialog.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_execute.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"

namespace vesku::app {
namespace {

// Returns its own copy, because the loaded message is a local that ends with this call.
std::u16string Catalogue(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

std::u16string Plain(const TJUXStringW& text) {
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// The first "{0}" becomes `value`.
std::u16string Fill(std::u16string text, const std::u16string& value) {
    // The inserted value is not searched again, so a share named "{0}" keeps its name. With
    // "Photos", a text "Remove {0}?" becomes "Remove Photos?"; a text without the marker comes
    // back unchanged.
    const size_t at = text.find(u"{0}");
    if (at != std::u16string::npos) text.replace(at, 3, value);
    return text;
}

constexpr uint32_t kTextCancel = 49;
constexpr uint32_t kTextAllSyncingStops = 71;
constexpr uint32_t kTextTurnOffCloud = 112;
constexpr uint32_t kTextCloudLetsYou = 146;
constexpr uint32_t kTextRemoveShare = 150;
constexpr uint32_t kTextOk = 209;
constexpr uint32_t kTextTellMeMore = 277;
// Counted in char16_t units and without the dots, so a cut name takes 23 units.
constexpr size_t kNameChars = 20;

void Centre(JUX::CAlignedWnd& item) { item.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER); }

}  // namespace

// ---- CRemoveSyncDialog ------------------------------------------------------------------------------------

CRemoveSyncDialog::CRemoveSyncDialog(uint64_t shareId) : ISyncPanel(shareId, false) {}

// The window has to go while the item members still exist: the base destructor would destroy it
// too, but only after m_title, m_text and the buttons are gone.
CRemoveSyncDialog::~CRemoveSyncDialog() {
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

// Can be called before the controls exist; then it only stores the name. Build calls it with the
// share's record once the title and text have windows to write to.
void CRemoveSyncDialog::UpdateShare(const ShareInfo& share) {
    m_name = Plain(share.Name);
    // A name of exactly 20 units stays whole; one of 25 becomes its first 20 plus the three dots.
    if (m_name.size() > kNameChars) m_name = m_name.substr(0, kNameChars) + u"...";
    if (m_title.m_wnd.m_hWnd != nullptr) {
        SetWindowTextW(m_title.m_wnd.m_hWnd, Fill(Catalogue(kTextRemoveShare), m_name).c_str());
    }
    if (m_text.m_wnd.m_hWnd != nullptr) {
        SetWindowTextW(m_text.m_wnd.m_hWnd, Fill(Catalogue(kTextAllSyncingStops), m_name).c_str());
    }
    // New texts need new room.
    if (m_hWnd != nullptr && !PlacementPending()) LayoutPass(JUX::kLayoutSizeFromLimits);
}

// For each control the order matters: the skin styles are applied to its window handle, so they
// must follow the Place call that receives the new control.
void CRemoveSyncDialog::Build(HWND window) {
    ApplyMessageLook(window);
    AddChild(&m_title);
    Centre(m_title);
    m_title.m_hWeight = 1;
    m_title.SetMargins(33, 25, 33, 0);
    // Starts empty, like the text below; UpdateShare fills both at the end of Build.
    Place(m_title, CreateSkinnedStatic(m_title, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageTitle);
    AddChild(&m_text);
    Centre(m_text);
    m_text.m_hWeight = 1;
    m_text.SetMargins(33, 7, 33, 15);
    Place(m_text, CreateSkinnedStatic(m_text, u"", StaticAlign::kCenter));
    ApplySkinTextStyle(m_text.m_wnd.m_hWnd, TextStyle::kPageContent);
    AddChild(&m_buttonRow);
    Centre(m_buttonRow);
    m_buttonRow.SetMargins(0, 0, 0, 40);
    m_buttonRow.AddChild(&m_remove);
    m_buttonRow.AddChild(&m_cancel);
    m_remove.SetMargins(0, 0, 10, 0);
    Place(m_remove, CreateSkinnedPushButton(m_remove, u"remove", IDOK));
    Place(m_cancel, CreateSkinnedPushButton(m_cancel, Catalogue(kTextCancel), IDCANCEL));
    ApplySkinButtonStyle(m_remove.m_wnd.m_hWnd, ButtonStyle::kNormal);
    ApplySkinButtonStyle(m_cancel.m_wnd.m_hWnd, ButtonStyle::kNormal);
    // When the share has no record, both texts stay empty until someone calls UpdateShare, but the
    // popup still opens.
    ShareInfo share;
    if (DataProvider::Instance()->GetShareInfo(ShareId(), share)) UpdateShare(share);
    // Comes after the texts are filled in, so that the last layout pass works with the real title
    // and not the empty one.
    SetPlacement(JUX::CAWPlacement{{370, 150}, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
}

bool CRemoveSyncDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The base map runs first, but its answer does not end the handling: Build and the button
    // commands must run even when the base reports the message as handled. Its answer counts only
    // in the default case.
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            Build(window);
            result = 0;
            return true;  // no default focus
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            // The null check matters: if the button was never created, its handle is null too, and
            // a command without a control would otherwise count as a confirmation.
            if (control != nullptr && control == m_remove.m_wnd.m_hWnd) {
                EndIfLive(0);
            } else {
                // A command from some other control matches neither button; CloseOnCancel then
                // returns false and the popup stays open.
                CloseOnCancel(control, m_cancel.m_wnd.m_hWnd);
            }
            result = 0;
            return true;
        }
        default:
            // HandleCloseAndNotify stands first so that WM_CLOSE reaches Close even when the base
            // has already handled the message.
            return HandleCloseAndNotify(message, result) || handled;
    }
}

// ---- CTurnOffCloudDialog ----------------------------------------------------------------------------------

CTurnOffCloudDialog::CTurnOffCloudDialog(const ShareInfo& share) : ISyncPopup(0), m_share(share) {}

CTurnOffCloudDialog::~CTurnOffCloudDialog() {
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

// Unlike in the removal popup, the texts are complete when the controls are created, as no name
// has to be filled in.
void CTurnOffCloudDialog::Build(HWND window) {
    ApplyMessageLook(window);
    AddChild(&m_title);
    Centre(m_title);
    m_title.m_hWeight = 1;
    m_title.SetMargins(34, 25, 34, 0);
    Place(m_title, CreateSkinnedStatic(m_title, Catalogue(kTextTurnOffCloud), StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageTitle);
    AddChild(&m_separator);
    Centre(m_separator);
    m_separator.SetMargins(34, 15, 34, 16);
    Place(m_separator, CreateSkinnedSeparator(m_separator));
    AddChild(&m_text);
    Centre(m_text);
    m_text.m_hWeight = 1;
    m_text.SetMargins(34, 0, 34, 0);
    Place(m_text, CreateSkinnedStatic(m_text, Catalogue(kTextCloudLetsYou), StaticAlign::kLeft));
    ApplySkinTextStyle(m_text.m_wnd.m_hWnd, TextStyle::kPageContent);
    AddChild(&m_buttonRow);
    Centre(m_buttonRow);
    m_buttonRow.SetMargins(34, 15, 34, 0);
    m_buttonRow.AddChild(&m_ok);
    m_buttonRow.AddChild(&m_cancel);
    m_ok.SetMargins(0, 0, 10, 0);
    // Identifier 0 means that the handle in lParam is all that tells the two buttons apart in
    // WM_COMMAND.
    Place(m_ok, CreateSkinnedPushButton(m_ok, Catalogue(kTextOk), 0));
    Place(m_cancel, CreateSkinnedPushButton(m_cancel, Catalogue(kTextCancel), 0));
    for (HWND button : {m_ok.m_wnd.m_hWnd, m_cancel.m_wnd.m_hWnd}) {
        ApplySkinButtonStyle(button, ButtonStyle::kNormal);
        // At least seven characters wide, one line, and the push button's five filler characters beside the
        // text, or the frame hugs a longer text such as "access vesku".
        JUX::TextSizeHints hints{7, 0, 1, 1, 5};
        // Sent and not posted: `hints` is a local of this loop pass and must still exist when the
        // button reads it.
        SendMessageW(button, JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
    }
    AddChild(&m_link);
    Centre(m_link);
    m_link.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    m_link.SetMargins(34, 15, 0, 38);
    // Until Attach succeeds nothing owns the new window, so a failed attach destroys it here. The
    // popup then simply has no link.
    if (HWND link = CreateLabelButton(m_link, Catalogue(kTextTellMeMore), false)) {
        if (m_link.Attach(link)) {
            ApplySkinLinkStyle(link, LinkStyle::kButton);
        } else {
            DestroyWindow(link);
        }
    }
    LayoutPass(JUX::kLayoutSizeFromLimits);
    SetPlacement(JUX::CAWPlacement{{361, 150}, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
    // Must follow the creation of the cancel button, since the handle is read at this point.
    PostSetFocus(m_cancel.m_wnd.m_hWnd);
}

bool CTurnOffCloudDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                               LRESULT& result) {
    // As in the removal popup, the base's answer is kept for the default case and does not stop
    // Build or the commands.
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            Build(window);
            result = 0;
            return true;
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            if (control != nullptr && control == m_ok.m_wnd.m_hWnd) {
                EndIfLive(0);
            } else if (control != nullptr && control == m_link.GetHwnd()) {
                // No EndIfLive here, so the question is still open after the page is launched. The
                // temporary address string lives until the call has returned, which keeps the CStr
                // pointer valid.
                ShellExecuteW(nullptr, u"open", GetProductPageUrl(u"/faq#unique_15").CStr(), nullptr, nullptr,
                              SW_SHOWNORMAL);
            } else {
                CloseOnCancel(control, m_cancel.m_wnd.m_hWnd);
            }
            result = 0;
            return true;
        }
        default:
            return HandleCloseAndNotify(message, result) || handled;
    }
}

}  // namespace vesku::app
