// CDeviceListDialog: the callout panel at a share's row that names this computer, starts or stops syncing the
// share here, and lists the user's other computers that take part in the share, online or offline.
//
// Model
// - The list comes from engine call 6008 and is cached in the share's CVesku, so an opened panel shows the
//   last known list at once and asks again.
// - Busy while a start or stop request runs: the button is disabled and further presses do nothing.
// - After the page's join or leave answer the panel refreshes from the share's record and the cached list
//   and asks 6008 again (its first row is never left blank).
// - It ends on WM_CLOSE, Close, the start flow, or losing activation to a window that is neither its own
//   child nor the main window. As its window goes it empties the page's device-list slot.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "app/shell/app_messages.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/device_list_rules.h"
#include "app/windows/popups/panel_page.h"
#include "app/windows/popups/sync_popup.h"

namespace vesku::app {

class CDeviceListDialog : public ISyncPanel {
public:
    static constexpr int kButtonId = 1001;
    static constexpr int kShowLocationId = 1002;

    CDeviceListDialog(uint64_t shareId, IPanelPage* page);
    ~CDeviceListDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override;
    void UpdateShare(const ShareInfo& share) override;
    bool CreateModeless(HWND owner) override { return SUCCEEDED(RunModeless(owner, SW_HIDE)); }

    // The page's join (6003) or leave (6004) answer arrived: the spinner stops and the panel is no longer
    // busy; a success refreshes the panel.
    void OnJoinOrLeaveAnswered(bool success) override;

    // What tests and pictures look at.
    bool Busy() const { return m_busy; }
    HWND Button() const { return m_button.m_wnd.m_hWnd; }
    HWND List() const { return m_list.m_wnd.m_hWnd; }
    HWND HeadName() const { return m_name.m_wnd.m_hWnd; }
    HWND ShowLocationLink() const { return m_link.m_hWnd; }
    CSpinner& Spinner() { return m_spinner; }
    int32_t ListMaxHeight() const { return m_listMaxHeight; }
    const std::vector<DeviceNamePair>& Rows() const { return m_rows; }
    void Refresh();

private:
    void Build();
    void Fill(const std::vector<ShareClientInfo>& clients);
    void OnButton();
    void Relayout();

    IPanelPage* m_page;
    bool m_busy = false;
    int32_t m_listMaxHeight = 0;
    std::vector<DeviceNamePair> m_rows;

    JUX::CAlignedWndCont m_head{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_icon;
    JUX::CAlignedWndCont m_headColumn{JUX::AWS_VISIBLE | JUX::AWS_ENABLED};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_name, m_thisComputer;
    CLinkText m_link;
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_button, m_separator;
    JUX::CAlignedWndCont m_labelRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_label;
    CSpinner m_spinner;
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_list;
    JUX::CAlignedWnd m_bottom;
};

}  // namespace vesku::app
