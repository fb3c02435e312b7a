// The confirmations before a share is removed and before its cloud copy is switched off, and the product web
// site's addresses that popups open.
//
// Model
// - Both end with 0 to go ahead and -1 otherwise. Removing: "remove" is IDOK, so Enter confirms; the share's
//   name (cut to 20 characters and "...") comes from its record. Turning off: the buttons carry no
//   identifiers, so Enter and Escape decline; the focus starts on "cancel"; the help link opens the site's
//   page and the popup stays.
// - GUI thread only.
#pragma once

#include <string>

#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/sync_popup.h"
#include "engine/state/share_info.h"

namespace vesku::app {

class CRemoveSyncDialog : public ISyncPanel {
public:
    explicit CRemoveSyncDialog(uint64_t shareId);
    ~CRemoveSyncDialog() override;
    // Only the popup's map: neither the callout frame nor the panel's painting.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndIfLive(-1); }
    void UpdateShare(const ShareInfo& share) override;

    HWND TitleWindow() const { return m_title.m_wnd.m_hWnd; }
    HWND RemoveButton() const { return m_remove.m_wnd.m_hWnd; }
    HWND CancelButton() const { return m_cancel.m_wnd.m_hWnd; }

private:
    void Build(HWND window);

    std::u16string m_name;
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_title, m_text, m_remove, m_cancel;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
};

class CTurnOffCloudDialog : public ISyncPopup {
public:
    explicit CTurnOffCloudDialog(const ShareInfo& share);
    ~CTurnOffCloudDialog() override;
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndIfLive(-1); }

    HWND OkButton() const { return m_ok.m_wnd.m_hWnd; }
    HWND CancelButton() const { return m_cancel.m_wnd.m_hWnd; }
    HWND LinkWindow() const { return m_link.GetHwnd(); }

private:
    void Build(HWND window);

    ShareInfo m_share;
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_title, m_separator, m_text, m_ok, m_cancel;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CLinkText m_link;
};

}  // namespace vesku::app
