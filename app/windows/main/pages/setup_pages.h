// The four simple pages of the setup flow: install progress (page 4), install finished (page 5), install
// error (page 6) and no invitation (page 3).
//
// Model
// - Each page builds its controls once (CreateControls) as children of the main window, in a vertical stack,
//   and answers the main window's WM_COMMAND by comparing the control window with its own (clicks only:
//   other notification codes are ignored).
// - Install progress: a bar with the range 0 to 100 whose position the main window sets while the page is
//   current; positions outside the range are clamped (the skinned bar keeps what it is given).
// - Install finished: the button opens the default share folder, as its caption says.
// - Install error: "send report" only shows its spinner (there is no upload behind it); "don't send" asks
//   the application to exit.
// - No invitation: shows the address checked on the welcome page followed by "."; "go back" returns to the
//   welcome page, the button opens the service's web site.
// - GUI thread only.
#pragma once

#include <string>

#include "app/windows/main/pages/page_parts.h"
#include "app/windows/main/pages/sync_page.h"

namespace vesku::app {

class CInstallProgressPage : public ISyncPage {
public:
    CInstallProgressPage(HWND* mainWindow, ISyncPageHost* host);
    void CreateControls() override;
    LRESULT OnCommand(UINT, UINT, HWND) override { return 0; }

    // The install's progress (message 30027): below 0 empties the bar, above 100 fills it.
    void SetProgress(int position);
    int Progress() const;

    HWND Header() const { return m_header.m_wnd.m_hWnd; }
    HWND Bar() const { return m_bar.m_wnd.m_hWnd; }

private:
    pages::Item m_header, m_error;
    pages::FixedHeightItem m_bar{32};
    pages::Spacers m_spacers;
};

class CInstallFinishedPage : public ISyncPage {
public:
    CInstallFinishedPage(HWND* mainWindow, ISyncPageHost* host);
    void CreateControls() override;
    LRESULT OnCommand(UINT code, UINT id, HWND control) override;
    void OnActivate() override;

    HWND Button() const { return m_button.m_wnd.m_hWnd; }

private:
    pages::Item m_header, m_text, m_image, m_button;
    pages::Spacers m_spacers;
};

class CInstallErrorPage : public ISyncPage {
public:
    CInstallErrorPage(HWND* mainWindow, ISyncPageHost* host);
    void CreateControls() override;
    LRESULT OnCommand(UINT code, UINT id, HWND control) override;

    HWND Header() const { return m_header.m_wnd.m_hWnd; }
    HWND SendButton() const { return m_send.m_wnd.m_hWnd; }
    HWND DontSendButton() const { return m_dontSend.m_wnd.m_hWnd; }
    bool SpinnerRowShown() const { return pages::ItemShown(m_spinnerRow); }
    const CSpinner& Spinner() const { return m_spinner; }

private:
    pages::Item m_header, m_text, m_note, m_send, m_dontSend, m_uploading;
    pages::Row m_buttons, m_spinnerRow{JUX::AWS_ENABLED};
    CSpinner m_spinner;
    pages::Spacers m_spacers;
};

class CNoInvitationPage : public ISyncPage {
public:
    CNoInvitationPage(HWND* mainWindow, ISyncPageHost* host);
    void CreateControls() override;
    LRESULT OnCommand(UINT code, UINT id, HWND control) override;
    void OnActivate() override;

    // Keeps the address and, once the page's windows exist, shows it followed by ".".
    void SetEmail(const TJUXStringW& email);

    HWND EmailText() const { return m_email.m_wnd.m_hWnd; }
    HWND Button() const { return m_button.m_wnd.m_hWnd; }
    HWND GoBack() const { return m_goBack.GetHwnd(); }

private:
    void ShowEmail();

    TJUXStringW m_address;
    pages::Item m_notFound, m_email, m_request, m_button;
    CLinkText m_goBack;
    pages::Spacers m_spacers;
};

}  // namespace vesku::app
