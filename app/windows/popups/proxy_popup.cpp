/*
 * Builds and runs a small login prompt over a caller's credentials record. WM_INITDIALOG leads to
 * Build, which creates the controls and prefills them from the record; the OK button and Return in
 * a field lead to Accept, which writes the fields back and closes, while the other buttons and
 * Escape go straight to Close. The record is borrowed: it must outlive the popup, and a null one
 * is tolerated throughout.
 */
#include "app/windows/popups/proxy_popup.h"

#include <string.h>

#include <string>

#include "app/windows/popups/message_dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

std::u16string Catalogue(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

constexpr uint32_t kTextCancel = 49;
constexpr uint32_t kTextOk = 209;
constexpr uint32_t kTextPasswordCue = 240;

void Centre(JUX::CAlignedWnd& item) { item.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER); }
void Middle(JUX::CAlignedWnd& item) { item.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_CENTER); }

// Reads at most `limit` characters of the field into a secure string; the buffer is wiped.
template <class Secure>
Secure ReadField(HWND field, int limit) {
    // One unit more than `limit` makes room for the terminating zero: with kMaxField 498 the
    // buffer holds 499, and GetWindowTextW copies at most 498 characters. A null or empty field
    // leaves `text` empty.
    std::u16string buffer(static_cast<size_t>(limit) + 1, u'\0');
    const int length = field != nullptr ? GetWindowTextW(field, buffer.data(), limit + 1) : 0;
    Secure text;
    if (length > 0) text.AssignText(buffer.data(), length);
    // explicit_bzero is not optimised away, as a memset of a buffer about to be freed could be; it
    // covers the whole buffer, not just the characters read.
    explicit_bzero(buffer.data(), buffer.size() * sizeof(char16_t));
    return text;
}

}  // namespace

CProxyConfigDialog::CProxyConfigDialog(ProxyCredentialsRequest* request, bool header)
    : ISyncPopup(0), m_request(request), m_header(header), m_user(this), m_password(this) {}

CProxyConfigDialog::~CProxyConfigDialog() {
    // Done in the destructor body, while the child items and edits still exist, since
    // DestroyWindow sends its messages before it returns. IsWindow covers a window that is already
    // gone.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

void CProxyConfigDialog::Build(HWND window) {
    const JUXGDI::CSkinData* skin = SkinOf(window);
    ApplyMessageLook(window);
    if (m_header && skin != nullptr) {
        SendMessageW(window, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&skin->SyncFloatingWindowBk));
    }
    SetWindowTextW(window, u"proxy config");

    if (m_header) {
        AddChild(&m_headerRow);
        m_headerRow.m_hWeight = 1;
        m_headerRow.SetMargins(41, 12, 30, 0);
        m_headerRow.AddChild(&m_logo);
        m_headerRow.AddChild(&m_close);
        m_logo.m_hWeight = 1;
        m_logo.SetMargins(9, 8, 0, 0);
        Place(m_logo, CreateSkinnedImage(m_logo, skin != nullptr ? skin->SyncVeskuLogoSmallImage.get() : nullptr, 0));
        m_close.SetMargins(0, 12, 0, 19);
        Place(m_close, CreateSkinnedImageButton(m_close, false));
        if (skin != nullptr && m_close.m_wnd.m_hWnd != nullptr) {
            SendMessageW(m_close.m_wnd.m_hWnd, JUX::kMsgSetImageList, 0,
                         reinterpret_cast<LPARAM>(skin->SyncButtonImgList.get()));
        }
        AddChild(&m_separator);
        m_separator.SetMargins(31, 10, 33, 0);
        Place(m_separator, CreateSkinnedSeparator(m_separator));
    }

    AddChild(&m_title);
    Centre(m_title);
    m_title.SetMargins(0, m_header ? 20 : 30, 0, 0);
    std::u16string host;
    // The host is converted from UTF-8; with a null request it stays empty and the title is just
    // the fixed words.
    if (m_request != nullptr) {
        const TJUXStringW wide = TJUXStringW::FromUtf8(m_request->host.CStr(), m_request->host.GetLength());
        host.assign(wide.CStr(), static_cast<size_t>(wide.GetLength()));
    }
    Place(m_title, CreateSkinnedStatic(m_title, u"Connect to " + host, StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageTitle);

    AddChild(&m_user);
    m_user.m_hWeight = 1;
    m_user.SetMargins(41, 20, 43, 0);
    m_user.Create(u"username", false, false);
    m_user.SetTextLimit(kMaxField);
    AddChild(&m_password);
    m_password.m_hWeight = 1;
    m_password.SetMargins(41, 10, 43, 0);
    m_password.Create(Catalogue(kTextPasswordCue), true, false);
    m_password.SetTextLimit(kMaxField);
    // Values already in the record prefill the fields, so accepting without an edit writes the
    // same name and password back, up to kMaxField characters.
    if (m_request != nullptr) {
        if (!m_request->userName.IsEmpty()) SetWindowTextW(m_user.GetHwnd(), m_request->userName.CStr());
        if (!m_request->password.IsEmpty()) SetWindowTextW(m_password.GetHwnd(), m_request->password.CStr());
    }

    AddChild(&m_remember);
    Centre(m_remember);
    m_remember.SetMargins(0, 15, 0, 0);
    const std::u16string rememberText = u"remember my password";
    Place(m_remember, CreateSkinnedCheckBox(m_remember, rememberText, false));
    ApplySkinCheckBoxStyle(m_remember.m_wnd.m_hWnd);
    ApplySkinTextStyle(m_remember.m_wnd.m_hWnd, TextStyle::kPageContent);
    // The first hint is the text's length, here 20. A local struct will do, because SendMessageW
    // returns after the message has been handled.
    JUX::TextSizeHints hints{static_cast<int32_t>(rememberText.size()), 0, 1, 1, 0};
    SendMessageW(m_remember.m_wnd.m_hWnd, JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
    if (m_request != nullptr && m_request->remember) {
        SendMessageW(m_remember.m_wnd.m_hWnd, BM_SETCHECK, BST_CHECKED, 0);
    }

    AddChild(&m_buttonRow);
    Centre(m_buttonRow);
    m_buttonRow.SetMargins(0, 20, 0, 40);
    m_buttonRow.AddChild(&m_ok);
    m_buttonRow.AddChild(&m_cancel);
    Middle(m_ok);
    Middle(m_cancel);
    m_ok.SetMargins(41, 0, 0, 0);
    m_cancel.SetMargins(10, 0, 43, 0);
    Place(m_ok, CreateSkinnedPushButton(m_ok, Catalogue(kTextOk), 0));
    Place(m_cancel, CreateSkinnedPushButton(m_cancel, Catalogue(kTextCancel), 0));
    ApplySkinButtonStyle(m_ok.m_wnd.m_hWnd, ButtonStyle::kNormal);
    ApplySkinButtonStyle(m_cancel.m_wnd.m_hWnd, ButtonStyle::kNormal);

    SetPlacement(JUX::CAWPlacement{{350, 0}, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
    PostSetFocus(m_user.GetHwnd());
}

void CProxyConfigDialog::Accept() {
    // The fields are read before Close, while their windows still exist. Close ends with -1 here
    // as on cancelling, so `answered` is what tells the caller that the prompt was accepted.
    if (m_request != nullptr) {
        m_request->answered = true;
        m_request->userName = ReadField<TJUXSecureStringW>(m_user.GetHwnd(), kMaxField);
        m_request->password = ReadField<TJUXSecureStringW>(m_password.GetHwnd(), kMaxField);
        m_request->remember = SendMessageW(m_remember.m_wnd.m_hWnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
    Close();
}

void CProxyConfigDialog::OnEditReturn(HWND) {
    // Return in either field counts as a click on OK, and does nothing while that button is
    // missing or disabled.
    if (m_ok.m_wnd.m_hWnd != nullptr && IsWindowEnabled(m_ok.m_wnd.m_hWnd)) Accept();
}

bool CProxyConfigDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    // The base class sees the message first, so its own WM_INITDIALOG work is done before Build
    // adds the controls; its answer is kept in `handled`.
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            Build(window);
            return handled;
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            // The null tests matter: a command without a control has lParam 0, which would
            // otherwise match the null handle of a button that was not created, such as m_close
            // when there is no header.
            if (control != nullptr && control == m_ok.m_wnd.m_hWnd) {
                Accept();
            } else if ((control != nullptr && (control == m_cancel.m_wnd.m_hWnd || control == m_close.m_wnd.m_hWnd)) ||
                       (control == nullptr && LOWORD(wParam) == IDCANCEL)) {
                // Enter with no button focused does not cancel here: only Escape does.
                Close();
            }
            result = 0;
            return true;
        }
        // Reported as handled with result 0 whatever the base class answered, and without reaching
        // HandleCloseAndNotify.
        case WM_ACTIVATE:
            result = 0;
            return true;
        default:
            // HandleCloseAndNotify stands first so that it runs even when the base class has
            // handled the message; the other way round, || would skip it.
            return HandleCloseAndNotify(message, result) || handled;
    }
}

}  // namespace vesku::app
