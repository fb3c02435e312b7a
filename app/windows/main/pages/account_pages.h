// The log-in page (page 2) and the register page (page 1): both collect the address and the password, check
// them, and start the application's install flow, which signs in or registers, registers this computer and
// installs the program. Failures of that flow come back as formatted texts (ShowError, then EndBusy).
//
// Model
// - Ready -> (a check fails: one error text shown, the focus in the field to correct) -> ready;
//   ready -> (checks pass) busy: header buttons, button, links and edits disabled, spinner running ->
//   EndBusy -> ready.
// - An address kept from the invitation check is put into the e-mail field, which is then read-only, and
//   the cursor starts in the password field.
// - Passwords are read into secure strings (the read buffer is wiped) and handed on; nothing here logs them.
// - GUI thread only.
#pragma once

#include <string>

#include "app/windows/main/pages/page_parts.h"
#include "app/windows/main/pages/sync_page.h"

namespace vesku::app {

// What both pages share: fields, busy row, links and the busy state.
class CAccountPage : public ISyncPage, public IVeskuEditEventHandler {
public:
    // The longest password the service takes.
    static constexpr int kMaxPassword = 255;

    CAccountPage(HWND* mainWindow, ISyncPageHost* host);
    LRESULT OnCommand(UINT code, UINT id, HWND control) override;
    void OnActivate() override;

    // A failure text: spinner and progress text hidden, the text shown in the busy row.
    void ShowError(const std::u16string& text);
    // Leaves the busy state: header buttons, button, links and edits enabled again.
    void EndBusy();

    // IVeskuEditEventHandler
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditReturn(HWND edit) override;
    void OnEditEscape(HWND) override {}
    void OnEditTextLimit(HWND) override {}

    bool IsBusy() const { return m_busy; }
    HWND EmailEdit() const { return m_email.GetHwnd(); }
    HWND PasswordEdit() const { return m_password.GetHwnd(); }
    HWND Button() const { return m_button.m_wnd.m_hWnd; }
    HWND GoBack() const { return m_goBack.GetHwnd(); }
    HWND ErrorText() const { return m_error.m_wnd.m_hWnd; }
    HWND ProgressText() const { return m_progress.m_wnd.m_hWnd; }
    bool ErrorShown() const { return pages::ItemShown(m_error); }
    bool ProgressShown() const { return pages::ItemShown(m_progress); }
    bool BusyRowShown() const { return pages::ItemShown(m_busyRow); }
    bool SpinnerShown() const { return pages::ItemShown(m_spinner); }

protected:
    // Controls above the button (title, text, fields ...), then the button and below it the busy row and the
    // "go back" link; `progress` is the busy row's text.
    void AddTitle(uint32_t title, uint32_t text);
    void AddEmail(bool readOnly);
    void AddPassword(CVeskuEdit& edit, uint32_t cue, int32_t top);
    void AddButtonAndBusyRow(uint32_t caption, int32_t top, uint32_t progress);
    void AddGoBack();

    // The page's own submit, and its links besides "go back".
    virtual void Submit() = 0;
    virtual bool OnOwnLink(HWND) { return false; }
    // The page's password fields, cleared by "go back".
    virtual void ClearPasswords();
    // Links besides "go back" that the busy state disables.
    virtual void EnableOwnLinks(bool) {}
    // The page's edits, which the busy state disables.
    virtual void EnableEdits(bool enable);

    void ShowCatalogueError(uint32_t text);
    void EnterBusy();
    void Layout();
    void SetButtonEnabled(bool enable);
    static bool IsEmpty(HWND edit);

    bool m_busy = false;
    pages::Item m_title, m_text, m_button, m_progress, m_error;
    CVeskuEdit m_email{this}, m_password{this};
    pages::Row m_buttonRow, m_busyRow{JUX::AWS_ENABLED};
    CSpinner m_spinner;
    JUX::CAlignedWnd m_spacer;
    CLinkText m_goBack;
};

class CLoginPage : public CAccountPage {
public:
    CLoginPage(HWND* mainWindow, ISyncPageHost* host);
    void CreateControls() override;
    void OnEditTextChanged(HWND edit) override;

    HWND ForgotLink() const { return m_forgot.GetHwnd(); }
    // "MainBaseURL" (or its default) with "https://" in front when it names no scheme, then "/forgotpassword".
    static TJUXStringW ForgotPasswordUrl();

private:
    void Submit() override;
    bool OnOwnLink(HWND control) override;
    void EnableOwnLinks(bool enable) override;

    CLinkText m_forgot;
};

class CRegisterPage : public CAccountPage {
public:
    CRegisterPage(HWND* mainWindow, ISyncPageHost* host);
    void CreateControls() override;
    void OnEditTextChanged(HWND edit) override;
    void OnEditTextLimit(HWND edit) override;

    HWND ConfirmationEdit() const { return m_confirmation.GetHwnd(); }
    HWND NewsBox() const { return m_news.m_wnd.m_hWnd; }

private:
    void Submit() override;
    void ClearPasswords() override;
    void EnableEdits(bool enable) override;

    CVeskuEdit m_confirmation{this};
    pages::Item m_news;
};

}  // namespace vesku::app
