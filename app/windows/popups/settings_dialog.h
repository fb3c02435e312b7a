// CSettingsDialog: the modal popup in which the user sees the account and edits the notification level,
// start at logon and the proxy. Three tabs, "general", "proxy" and "about", over a copy of the settings
// record; "ok" reads the controls into the copy and ends with 0, "cancel" and closing end with -1 and change
// nothing. Every run starts on "general".
//
// Model
// - Each page is a child window of the skinned dialog class with a layout container of its own; the page
//   passes its controls' commands and notifications on to the dialog. Every page fills the area under the
//   tabs; its skinned frame keeps its controls off its edges.
// - The proxy fields follow the mode and the password box (settings_rules.h); the port takes digits only,
//   at most 5.
// - The about page's links open the web site's pages (app_settings.h), all derived from the main base address.
// - An account too long for its label shows whole in a tooltip while the pointer is on the label.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/shell/app_settings.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/settings_rules.h"
#include "app/windows/popups/sync_popup.h"
#include "app/windows/popups/tooltip.h"

namespace vesku::app {

// One page: a child window with its own layout container, passing WM_COMMAND and WM_NOTIFY to its parent.
class CSettingPage : public JUX::CAlignedWndCont, public JUX::CWindowSubclass {
public:
    CSettingPage() : JUX::CAlignedWndCont(JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_OWNWINDOW) {}
    HWND GetHwnd() const override { return m_hWnd; }

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};

class CSettingsDialog : public ISyncPopup, public IVeskuEditEventHandler, public ILabelHandler {
public:
    static constexpr int kOkId = IDOK;
    static constexpr int kCancelId = IDCANCEL;

    CSettingsDialog(const SettingsRecord& record, bool header);
    ~CSettingsDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndIfLive(-1); }
    int RunModal(HWND owner, int showCommand) override {
        m_selected = 0;  // every opening starts on "general"
        return ISyncPopup::RunModal(owner, showCommand);
    }

    // IVeskuEditEventHandler: nothing but the digits rule, which the edit applies itself.
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND) override {}
    void OnEditReturn(HWND) override {}
    void OnEditEscape(HWND) override {}
    void OnEditTextLimit(HWND) override {}

    // ILabelHandler: the account label's tooltip.
    void OnLabelEnter(HWND label) override;
    void OnLabelLeave(HWND label) override;

    const SettingsRecord& Record() const { return m_record; }
    int32_t SelectedPage() const { return m_selected; }
    void SelectPage(int32_t index);
    void ApplyProxyMode(int32_t mode);
    void ApplyNeedsPassword(bool needs);
    bool AccountShortened() const { return m_accountShortened; }

    // What tests and pictures look at.
    HWND TabButton(int i) const { return m_tabs[i].m_wnd.m_hWnd; }
    HWND PageWindow(int i) const { return m_pages[i].m_hWnd; }
    HWND AccountLabel() const { return m_account.m_hWnd; }
    HWND AccountCaption() const { return m_accountCaption.m_wnd.m_hWnd; }
    // The tooltip showing the whole account, while it is shown.
    CTooltip* AccountTooltip() const;
    HWND NotificationRadio(int i) const { return m_notification[i].m_wnd.m_hWnd; }
    HWND AutostartBox() const { return m_autostart.m_wnd.m_hWnd; }
    HWND ProxyRadio(int i) const { return m_proxyRadio[i].m_wnd.m_hWnd; }
    HWND PasswordBox() const { return m_needsPassword.m_wnd.m_hWnd; }
    CVeskuEdit& Server() { return m_server; }
    CVeskuEdit& Port() { return m_port; }
    CVeskuEdit& User() { return m_user; }
    CVeskuEdit& Password() { return m_password; }
    HWND OkButton() const { return m_ok.m_wnd.m_hWnd; }
    HWND CancelButton() const { return m_cancel.m_wnd.m_hWnd; }
    HWND TermsLink() const { return m_terms.m_wnd.m_hWnd; }
    HWND SiteLink() const { return m_site.m_wnd.m_hWnd; }
    HWND MakerLink() const { return m_maker.m_wnd.m_hWnd; }

private:
    void Build();
    void BuildGeneral(CSettingPage& page);
    void BuildProxy(CSettingPage& page);
    void BuildAbout(CSettingPage& page);
    void LoadRecord();
    void ReadControls();
    void Relayout();
    static bool Checked(HWND button);
    static void SetChecked(HWND button, bool checked);

    using Item = JUX::CAlignedWndDlgItem<JUX::CPlainWindow>;
    SettingsRecord m_record;
    bool m_header;
    int32_t m_selected = 0;
    bool m_accountShortened = false;
    CTooltipManager m_tooltips;
    CTooltip* m_accountTip = nullptr;

    JUX::CAlignedWndCont m_headerRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_logo, m_closeButton;
    JUX::CAlignedWndCont m_tabRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL | JUX::AWS_HALIGN_RIGHT};
    Item m_tabs[3];
    JUX::CAlignedWndCont m_pageArea{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_OVERLAY};
    CSettingPage m_pages[3];
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL |
                                     JUX::AWS_HALIGN_CENTER};
    Item m_ok, m_cancel;

    // General.
    CLabel m_account{this};
    Item m_accountCaption, m_separator1, m_notificationCaption, m_notification[3], m_separator2, m_autostart;
    JUX::CAlignedWnd m_generalFiller;
    // Proxy.
    JUX::CAlignedWndCont m_proxyRadioRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_proxyRadio[3];
    JUX::CAlignedWndCont m_serverRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CVeskuEdit m_server{this}, m_port{this};
    Item m_needsPassword;
    CVeskuEdit m_user{this}, m_password{this};
    JUX::CAlignedWnd m_proxyFiller;
    // About.
    Item m_aboutLogo, m_version;
    JUX::CAlignedWndCont m_noticeRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_notice, m_maker, m_patents;
    JUX::CAlignedWndCont m_linkRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_terms, m_site;
    JUX::CAlignedWnd m_linkFiller;
};

}  // namespace vesku::app
