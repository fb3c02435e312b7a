// CInvitationListDialog: the panel in which the user shares a share with other accounts. It lists everybody
// invited to the share with the invitation's state, lets the share's owner remove guests and invites a new
// address. A share without its cloud copy cannot be shared: the panel then offers to turn the cloud copy on.
//
// Model
// - Opened by the share list page as a callout at the share's row (closing when another window is activated),
//   or by a shell command as a plain panel that stays.
// - Web calls (1032 the list, 1033 invite, 1034 remove) go through the web-service call thread and come back
//   as 30026; the spinner runs from each request until a list answer succeeds. A failed list answer changes
//   nothing. 1033's value is the service's return code; 1043 means no invitation is left.
// - Each list answer is ordered (owner, the user, the others), cached in the share's CVesku and reported to
//   the page (whether a guest other than the owner is listed, with the tick).
// - Hovering a row that shows a name (not the address) shows the address in a tooltip above the name.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app/shell/https_calls.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/invitation_rules.h"
#include "app/windows/popups/panel_page.h"
#include "app/windows/popups/panel_parts.h"
#include "app/windows/popups/sync_popup.h"
#include "app/windows/popups/tooltip.h"

namespace vesku::app {

class CInvitationListDialog : public ISyncPanel, public IVeskuEditEventHandler {
public:
    static constexpr int kInviteId = 1001;
    static constexpr int kSyncToCloudId = 1002;
    static constexpr int kHeaderCloseId = 1003;

    CInvitationListDialog(uint64_t shareId, bool plainFrame, IPanelPage* page);
    ~CInvitationListDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndIfLive(-1); }
    void UpdateShare(const ShareInfo& share) override;

    // IVeskuEditEventHandler
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND) override { OnAddressChanged(); }
    void OnEditReturn(HWND) override;
    void OnEditEscape(HWND) override { Close(); }
    void OnEditTextLimit(HWND) override {}

    // Where its requests go (tests record them); by default PanelWebCalls.
    void SetPoster(std::function<void(const HTTPSParams&)> poster) { m_poster = std::move(poster); }

    // What tests and pictures look at.
    const std::vector<InvitationInfo>& Entries() const { return m_entries; }
    HWND Title() const { return m_title.m_wnd.m_hWnd; }
    HWND InviteButton() const { return m_invite.m_wnd.m_hWnd; }
    HWND SyncToCloudButton() const { return m_syncToCloud.m_wnd.m_hWnd; }
    HWND ErrorLabel() const { return m_error.m_wnd.m_hWnd; }
    HWND List() const { return m_list.m_wnd.m_hWnd; }
    CVeskuEdit& AddressEdit() { return m_address; }
    CSpinner& Spinner() { return m_spinner; }
    bool Spinning() const { return m_spinning; }
    int32_t HoveredRow() const { return m_hovered; }
    // Composes row i with the hover state; the remove button's visibility follows the rules.
    bool RowShowsRemove(int32_t row) const;
    void HoverRow(int32_t row);
    // The panel's tooltips (at most the hovered row's).
    const CTooltipManager& Tooltips() const { return m_tooltips; }
    void RemoveRow(int32_t row);

private:
    void Build();
    void Refresh(const std::vector<InvitationInfo>* entries, bool request);
    void FillList();
    void ComposeRow(int32_t row, bool hovered);
    void RequestList();
    void Invite();
    void OnAddressChanged();
    void Relayout();
    void ShowError(bool shown);
    void ShowAddressTooltip(int32_t row);
    void Post(const HTTPSParams& request);
    bool InCloud() const { return m_share.HasStorage; }

    IPanelPage* m_page;
    ShareInfo m_share;
    TJUXStringW m_ownAccount;
    std::vector<InvitationInfo> m_entries;
    std::function<void(const HTTPSParams&)> m_poster;
    bool m_spinning = false;
    int32_t m_hovered = -1;
    CTooltipManager m_tooltips;

    JUX::CAlignedWndCont m_header{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_logo, m_close;
    JUX::CAlignedWndCont m_titleRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_title;
    CSpinner m_spinner;
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_syncToCloud, m_separator;
    JUX::CAlignedWndCont m_editRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CVeskuEdit m_address{this};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_invite, m_list, m_error;
};

}  // namespace vesku::app
