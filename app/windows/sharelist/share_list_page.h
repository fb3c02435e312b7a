// The share list page: one row per share in a group list, the drop area for a new share and the storage
// bar, the hover tooltips and the syncing animation, the panels opened at a row and the share actions.
//
// Model
// - The page lives in the main window: its controls are the main window's children and the main window
//   hands it every message its frameworks left (ProcessMessage). What the page asks of the main window,
//   the engine and the user goes through IShareListHost, so the page runs in a stand-in host in tests.
// - Rows: the shares with a State other than 0, sorted by name (share_rows.h builds each row). A row's item
//   data is its share id (the row's first cell's extra words), so notifications for rows without one
//   are ignored.
// - Panels: at most one of device list, invitations, public links is open, made by the host's factory and
//   kept in the page's slots. A closed panel is queued for deletion through the host.
// - Edit state: busy (no hot tracking, no selection changes) while a panel or a modal step is open,
//   normal otherwise.
// - Locks: the page lock (rebuilds, row changes), the row-data lock and the panel lock (opening and closing
//   panels). All three are re-entrant: modal prompts run nested message loops, so a click or a panel's
//   callback can come back into the page while one of them is held.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/shell/app_messages.h"
#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/windows/controls/create_vesku.h"
#include "app/windows/popups/panel_page.h"
#include "app/windows/sharelist/share_rows.h"
#include "app/windows/sharelist/storage_bar.h"
#include "runtime/system/lock.h"
#include "ui/toolkit/layout/aligned_wnd.h"

namespace vesku::app {

class ISyncPanel;

// The page's timers and animation on the main window.
inline constexpr UINT_PTR kHoverTimerId = 1009;
inline constexpr UINT kPageAnimationId = 1000;

// An engine call the page posts (the host posts it with the main window as reply window).
struct ShareListCall {
    int32_t code = 0;  // 6002 create, 6003 join, 6005 delete, 6008 computer list
    uint64_t shareId = 0;
    ShareInfo share;  // 6002, 6003
};

// What the page asks of the main window and the application.
class IShareListHost {
public:
    virtual HWND MainWindow() = 0;
    // Runs the main window's layout.
    virtual void RunLayout() = 0;
    // Deletes a closed panel later (the main window's delayed delete).
    virtual void DeferPanelDelete(ISyncPanel* panel) = 0;
    virtual void ShowErrorMessage(const std::u16string& title, const std::u16string& text) = 0;
    // Modal prompts without a share: the index of the button chosen.
    virtual int ShowMessage(const std::u16string& title, const std::u16string& text,
                            const std::vector<std::u16string>& buttons) = 0;
    virtual int AskResumeSyncing(const std::u16string& title, const std::u16string& text,
                                 const std::vector<std::u16string>& buttons) = 0;
    // Makes a panel of the kind for the share (not yet created); null when none can be made.
    virtual ISyncPanel* MakePanel(PanelSlot kind, uint64_t shareId, IPanelPage* page) = 0;
    // Tooltips: the page's own (drop area) and those of a share's row, all hidden together.
    virtual void ShowTooltip(uint64_t shareId, POINT anchor, const std::u16string& title,
                             const std::u16string& text) = 0;
    virtual void HideTooltips() = 0;
    virtual bool HasPageTooltip() = 0;
    // Engine and application state.
    virtual bool IsOnlineOrPaused() = 0;
    virtual bool IsUserPaused() = 0;
    virtual bool IsNetworkReady() = 0;
    virtual void PostEngineCall(const ShareListCall& call) = 0;
    // The folder chosen in the last destination dialog.
    virtual TJUXStringW LastChosenShareFolder() = 0;
    // The folder browser for a new share: true with the chosen path.
    virtual bool BrowseForFolder(const std::u16string& title, const std::u16string& status, std::u16string* path) = 0;
    virtual std::u16string AccountEmail() { return {}; }

protected:
    ~IShareListHost() = default;
};

class CNewNetworkListPage : public IPanelPage, public IStorageBarPage, public ICreateVeskuOwner {
public:
    explicit CNewNetworkListPage(IShareListHost* host);
    virtual ~CNewNetworkListPage();
    CNewNetworkListPage(const CNewNetworkListPage&) = delete;
    CNewNetworkListPage& operator=(const CNewNetworkListPage&) = delete;

    // ---- The page as the main window runs it ----
    // Creates the list, the drop area and the storage bar under `root` (whose window is the main window's
    // page area) and starts the page's animation.
    void CreateControls(JUX::CAlignedWndCont* root);
    void ClosePopups();
    // The drop area's click.
    void OnCommand(HWND control);
    void OnActivate();
    void OnMainWindowHidden() { ClosePanels(true); }
    void OnMainWindowClosing() { ClosePanels(true); }
    void OnMainWindowMove() { ClosePanels(true); }
    // A message of the main window; true when handled (`result` set).
    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    void OnEngineResult(COMResultPacket* packet);

    // ---- Used by other windows ----
    void Rebuild();
    void RebuildRow(uint64_t shareId) override;
    void ClosePanels(bool refresh);
    void UpdateStorageBarState(bool online);
    bool HasOpenPopups() override;
    void OnPanelClosed(ISyncPanel* panel, bool close, bool refresh) override;
    ISyncPanel* PanelInSlot(PanelSlot slot) override;
    void ClearPanelSlot(PanelSlot slot) override;
    void RecordGuestList(uint64_t shareId, uint32_t tickCount, bool shared) override;
    // The shares' sizes (message 30023).
    void SetShareSize(uint64_t shareId, uint64_t bytes);

    // ---- Actions ----
    bool CheckCanAct(uint64_t shareId, bool allowedWhilePaused);
    void OnCellClick(int32_t row, int32_t cell);
    void OpenPanel(PanelSlot kind, int32_t row, int32_t anchorCell, uint64_t shareId);
    void ToggleCloud(uint64_t shareId);
    void RemoveShare(uint64_t shareId);
    void JoinShare(uint64_t shareId);
    void BrowseForNewShare();
    void CreateShareFromFolder(const TJUXStringW& path) override;

    // ---- IStorageBarPage ----
    void GetShareMarks(bool* anySyncing, bool* anyCloudFull) override;

    // ---- Inspection ----
    HWND List() const { return m_list.window; }
    CCreateVesku& DropArea() { return m_dropArea; }
    CCloudProgressBar& StorageBar() { return m_storageBar; }
    uint64_t SelectedShare() const { return m_selectedShare; }
    int32_t HotRow() const { return m_hotRow; }
    int32_t HotCell() const { return m_hotCell; }
    bool HoverTimerRunning() const { return m_hoverTimer; }
    bool IsOnline() const { return m_online; }
    bool IsBusy() const { return m_busy; }
    int32_t AnimationFrame() const { return m_animationFrame; }
    int32_t SwitchPosition(uint64_t shareId) const;
    // The share id of the row (0: none).
    uint64_t ShareOfRow(int32_t row) const;
    int32_t RowOfShare(uint64_t shareId) const;
    // The cell's rectangle in screen coordinates (false when hidden or unknown).
    bool CellScreenRect(int32_t row, int32_t cell, RECT* rect) const;

private:
    struct ListItem : JUX::CAlignedWnd {
        HWND window = nullptr;
        HWND GetHwnd() const override { return window; }
        bool GetSizeLimits(JUX::CAWSizeLimits&) override { return true; }
    };

    ShareRowFacts FactsFor(const ShareInfo& share);
    ShareRowView ViewFor(uint64_t shareId, bool selected);
    void BuildRow(int32_t row, const ShareInfo& share, bool selected);
    void RefreshHotRow(int32_t row);
    void Redraw();
    void SetBusyEditState();
    void SetNormalEditState(bool postNoSelection);
    void OnListNotify(const JUX::GroupListNotify& note);
    void OnSelectionChanged(const JUX::GroupListNotify& note);
    void OnHotChanged(const JUX::GroupListNotify& note);
    void OnScrollBarsChanged(const JUX::GroupListNotify& note);
    void OnHoverTimer();
    void OnAnimationStep();
    void StartHoverTimer();
    void StopHoverTimer();
    void ClosePanel(PanelSlot slot, bool refresh);
    ISyncPanel*& Slot(PanelSlot slot);
    bool AnyPanelOpen() const;
    POINT CellAnchor(int32_t row, int32_t cell, bool bottom, int32_t* height) const;
    // The bottom centre of a cell, lowered to the row's bottom (height: from there up to the cell's top):
    // where the row's panels hang.
    POINT UnderRowAnchor(int32_t row, int32_t cell, int32_t* height) const;
    // Where the transfer panel hangs: below the row, under its state icon.
    POINT TransferPanelAnchor(int32_t row) const;
    // Shows the transfer panel at the row's icon when its share syncs (not over a page tooltip); whether it
    // syncs.
    bool ShowTransfersOfSyncingRow(int32_t row);

    IShareListHost* m_host;
    JUX::CAlignedWndCont* m_root = nullptr;
    ListItem m_list;
    CCreateVesku m_dropArea{this};
    CCloudProgressBar m_storageBar{this};
    ISyncPanel* m_devicePanel = nullptr;
    ISyncPanel* m_invitationPanel = nullptr;
    ISyncPanel* m_linkPanel = nullptr;

    uint64_t m_selectedShare = 0;
    int32_t m_hotRow = -1;
    int32_t m_hotCell = -1;
    bool m_hoverTimer = false;
    uint32_t m_hoverDelay = 600;
    HWND m_enteredControl = nullptr;
    HWND m_browseDialog = nullptr;
    bool m_online = true;
    bool m_busy = false;
    bool m_verticalScrollBar = false;
    int32_t m_animationFrame = 0;
    uint32_t m_animationTicks = 0;

    std::vector<uint64_t> m_rows;  // share id by row
    SharingMap m_sharing;
    std::map<uint64_t, int32_t> m_switchPositions;  // the cloud switches' animated positions
    std::map<uint64_t, uint64_t> m_sizes;
    std::set<uint64_t> m_askedForClients;  // computer lists asked for once per share

    CJUXCriticalSection m_pageLock;
    CJUXCriticalSection m_rowLock;
    CJUXCriticalSection m_panelLock;
};

}  // namespace vesku::app
