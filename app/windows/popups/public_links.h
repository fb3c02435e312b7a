// The public links panel of one share: the share's own read-only link, switched with a check box, and the
// items inside the share that have links, each with a copy and a delete button. A share without cloud
// storage cannot have links: the panel says so and offers to switch the cloud on.
//
// Model
// - Every change goes to the web service through the call thread (create 1036, delete 1037) and is followed
//   by a fresh list (1035); each answer comes back as 30026. A good list is stored in the public-link cache,
//   which fills the next opening at once.
// - Pending path: a path the shell asked a link for. On an open panel the link is asked for at once, else
//   when the window exists. Only paths inside the share's folder (the folder itself or below its '/') are
//   asked for; any other path only clears the pending path.
// - The callout closes when another window is activated, unless it is the tray notifier's popup; when it is
//   destroyed it tells the share list page that opened it.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/windows/popups/panel_page.h"
#include "app/windows/popups/panel_parts.h"
#include "app/windows/popups/sync_popup.h"

namespace vesku::app {

class CPublicLinkListDialog : public ISyncPanel, public IVeskuEditEventHandler {
public:
    CPublicLinkListDialog(uint64_t shareId, bool plain, IPanelPage* ownerPage);
    ~CPublicLinkListDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void UpdateShare(const ShareInfo& share) override;
    void Close() override { EndIfLive(-1); }
    void SetPendingPath(const TJUXStringW& path);

    // IVeskuEditEventHandler: the panel ignores the edit's events but Escape, which the edit keeps from the
    // panel while it has the focus: the panel takes it as its own.
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND) override {}
    void OnEditReturn(HWND) override {}
    void OnEditEscape(HWND) override { OnEscapeKey(); }
    void OnEditTextLimit(HWND) override {}

    // Views for tests and screenshots.
    const std::vector<PublicLinkInfo>& Links() const { return m_links; }
    bool ShareLinked() const { return m_linked; }
    const TJUXStringW& PendingPath() const { return m_pendingPath; }
    HWND CheckBox() const { return m_check.m_wnd.m_hWnd; }
    HWND LinkEdit() const { return m_edit.m_hWnd; }
    HWND ListWindow() const { return m_list.m_wnd.m_hWnd; }
    HWND ListLabel() const { return m_label.m_wnd.m_hWnd; }
    HWND NoCloudText() const { return m_noCloud.m_wnd.m_hWnd; }
    HWND SyncButton() const { return m_syncButton.m_wnd.m_hWnd; }
    HWND CloseButton() const { return m_headerRow.close.m_wnd.m_hWnd; }
    const CSpinner& Spinner() const { return m_spinner; }
    bool ItemShown(const JUX::CAlignedWnd& item) const { return (item.GetEffectiveStyle() & JUX::AWS_VISIBLE) != 0; }
    bool EditShown() const { return ItemShown(m_edit); }
    bool ListShown() const { return ItemShown(m_list); }
    SIZE MinimumSize() const { return m_minimum; }

private:
    void OnInitDialog();
    void BuildControls();
    void Refresh(const std::vector<PublicLinkInfo>* links, bool request);
    void RequestLinks();
    void FillList();
    void LayoutUpdate();
    void CreateLinkFor(const TJUXStringW& path);
    void OnCommand(WPARAM wParam, HWND control);
    void OnAnswer(int32_t value, const HTTPSParams* request);
    void OnListNotify(const JUX::GroupListNotify& notify);
    void CopyToClipboard(const TJUXStringW& text);
    void SpinnerRunning(bool on);
    const PublicLinkInfo& LinkAt(int32_t row) const;
    static void Show(JUX::CAlignedWnd& item, bool visible);

    ShareInfo m_share;
    std::vector<PublicLinkInfo> m_links;
    PublicLinkInfo m_noLink;
    IPanelPage* m_ownerPage;
    TJUXStringW m_pendingPath;
    bool m_linked = false;
    TJUXStringW m_linkUrl;
    int32_t m_b;
    SIZE m_minimum{0, 0};

    HeaderRow m_headerRow;
    CWindowItem m_separator;
    JUX::CAlignedWndCont m_checkRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CWindowItem m_check;
    CSpinner m_spinner;
    CWindowItem m_noCloud;
    CWindowItem m_syncButton;
    CVeskuEdit m_edit{this};
    CWindowItem m_label;
    CFixedItem m_list;
    CListNotifySink m_listSink;
};

}  // namespace vesku::app
