// The prompt for a proxy's user name and password. It only edits the caller's record: accepting stores both
// fields (at most 498 characters each; the password into the record's secure string), the remember box and
// answered 1; every way of cancelling leaves the record alone. Its modal result is always -1.
// GUI thread only.
#pragma once

#include "app/shell/app_messages.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/sync_popup.h"

namespace vesku::app {

class CProxyConfigDialog : public ISyncPopup, public IVeskuEditEventHandler {
public:
    static constexpr int kMaxField = 498;

    // `header`: the popup shows its own header with a close button and the floating-window frame.
    CProxyConfigDialog(ProxyCredentialsRequest* request, bool header);
    ~CProxyConfigDialog() override;
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndIfLive(-1); }

    HWND UserField() const { return m_user.GetHwnd(); }
    HWND PasswordField() const { return m_password.GetHwnd(); }
    HWND RememberBox() const { return m_remember.m_wnd.m_hWnd; }
    HWND OkButton() const { return m_ok.m_wnd.m_hWnd; }
    HWND CancelButton() const { return m_cancel.m_wnd.m_hWnd; }
    HWND HeaderCloseButton() const { return m_close.m_wnd.m_hWnd; }
    HWND TitleWindow() const { return m_title.m_wnd.m_hWnd; }

    // IVeskuEditEventHandler
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND) override {}
    void OnEditReturn(HWND edit) override;
    // The fields keep Escape from the popup while they have the focus: it cancels as it does elsewhere.
    void OnEditEscape(HWND) override { OnEscapeKey(); }
    void OnEditTextLimit(HWND) override {}

private:
    using Item = JUX::CAlignedWndDlgItem<JUX::CPlainWindow>;
    void Build(HWND window);
    void Accept();

    ProxyCredentialsRequest* m_request;
    bool m_header;
    JUX::CAlignedWndCont m_headerRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_logo, m_close, m_separator, m_title, m_remember, m_ok, m_cancel;
    CVeskuEdit m_user, m_password;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
};

}  // namespace vesku::app
