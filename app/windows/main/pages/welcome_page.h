// The welcome page (page 0): the user enters the address used for the service and the page asks the web
// service whether it holds an invitation. The answer (message 30026 of request 1040) decides the next page:
// -1 shows "connection problem" and leaves the page ready for another try, 0 the no-invitation page, any
// other value lets the application choose between register and log-in from the state it kept of the answer.
//
// Model: ready (edit and continue button enabled) -> busy (request posted, spinner running) -> ready again on
// the answer. The continue button is enabled exactly while the edit holds a valid address. GUI thread only.
#pragma once

#include <string>

#include "app/windows/main/pages/page_parts.h"
#include "app/windows/main/pages/sync_page.h"

namespace vesku::app {

class CWelcomePage : public ISyncPage, public IVeskuEditEventHandler {
public:
    // Characters of the address that are read.
    static constexpr int kMaxEmail = 498;

    CWelcomePage(HWND* mainWindow, ISyncPageHost* host);
    void CreateControls() override;
    LRESULT OnCommand(UINT code, UINT id, HWND control) override;
    void OnActivate() override;

    // The answer of the invitation check (message 30026 of request 1040 while this page is current).
    void OnInvitationResult(int result);
    // The application's install start after a sign-in through the login service.
    void ShowProgress();

    // IVeskuEditEventHandler
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND edit) override;
    void OnEditReturn(HWND edit) override;
    void OnEditEscape(HWND) override {}
    void OnEditTextLimit(HWND) override {}

    const TJUXStringW& Email() const { return m_address; }
    bool IsBusy() const { return m_busy; }
    HWND Edit() const { return m_edit.GetHwnd(); }
    HWND Button() const { return m_button.m_wnd.m_hWnd; }
    HWND Link() const { return m_link.GetHwnd(); }
    HWND ProgressText() const { return m_progress.m_wnd.m_hWnd; }
    HWND ErrorText() const { return m_error.m_wnd.m_hWnd; }
    bool BusyRowShown() const { return pages::ItemShown(m_busyRow); }
    bool ProgressShown() const { return pages::ItemShown(m_progress); }
    bool ErrorShown() const { return pages::ItemShown(m_error); }
    bool SpinnerShown() const { return pages::ItemShown(m_spinner); }

private:
    void Submit();
    void ShowError(uint32_t text);
    void SetButtonEnabled(bool enable);
    void Layout();

    TJUXStringW m_address;
    bool m_busy = false;
    pages::Item m_title, m_description, m_button, m_progress, m_error, m_footerText, m_footerDot;
    JUX::CAlignedWnd m_spacer;
    CVeskuEdit m_edit{this};
    pages::Row m_buttonRow, m_busyRow{JUX::AWS_ENABLED}, m_footerLink;
    JUX::CAlignedWndCont m_footer;
    CSpinner m_spinner;
    CLinkText m_link;
};

}  // namespace vesku::app
