/*
 * Runs the page that lists shares as rows of a group list, together with a drop area and a storage
 * bar. Messages reach it through ProcessMessage, and changes to a row end in BuildRow, which joins
 * model facts with page state such as the hot cell, the selection and the open panel. m_rows maps
 * row numbers to share ids and has to match the list's rows. Clicks that open a panel, or join,
 * remove or switch a share, pass CheckCanAct first; engine calls are posted, and their outcome
 * comes back in OnEngineResult.
 */
#include "app/windows/sharelist/share_list_page.h"

#include <algorithm>
#include <utility>

#include "app/shell/app_messages.h"
#include "app/shell/app_settings.h"
#include "app/shell/ui_utilities.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/sync_popup.h"
#include "engine/core/share_folder_rules.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {

namespace {

using JUX::GroupListNotify;
using JUX::GroupListOptions;
using JUX::GroupListRowInfo;

// Catalogue texts.
constexpr uint32_t kTextCancel = 49;
constexpr uint32_t kTextOk = 209;
constexpr uint32_t kTextBrowseTitle = 235;
constexpr uint32_t kTextBrowseStatus = 101;
// Hover delay when the skin gives none.
constexpr uint32_t kDefaultHoverDelay = 600;

std::u16string Text(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

std::u16string Wide(const TJUXStringW& text) {
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

TJUXStringW Jux(const std::u16string& text) { return TJUXStringW(text.c_str()); }

std::vector<TJUXStringW> JuxList(const std::vector<std::u16string>& texts) {
    std::vector<TJUXStringW> out;
    for (const auto& t : texts) out.push_back(Jux(t));
    return out;
}

// The share id a row carries in its first cell.
uint64_t RowShareId(const GroupListRowInfo* row) {
    if (row == nullptr || row->cells.empty()) return 0;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. BuildRow writes the two halves the same way round: extra2 = 1 and extra1 = 2 give
    // 4294967298.
    return (static_cast<uint64_t>(row->cells[0].extra2) << 32) | row->cells[0].extra1;
}

// The payload is taken over and freed here, so one message's lParam can be read only once. On
// false the caller's shareId is left as it was.
template <UINT N>
bool ReadShareIdRecord(LPARAM lParam, uint64_t* shareId) {
    const std::unique_ptr<ShareIdRecord> record = TakeAppPayload<N>(lParam);
    if (record == nullptr) return false;
    *shareId = record->ShareId();
    return true;
}

// The cells whose hover keeps the tooltip delay running when the pointer moves between them.
bool SameButton(int32_t a, int32_t b) {
    // ButtonOfCell is negative for a cell that belongs to no button. Without that check two such
    // cells could compare equal and pass for one button.
    return a >= 0 && b >= 0 && ButtonOfCell(a) >= 0 && ButtonOfCell(a) == ButtonOfCell(b);
}

}  // namespace

CNewNetworkListPage::CNewNetworkListPage(IShareListHost* host) : m_host(host) {}

CNewNetworkListPage::~CNewNetworkListPage() {
    // Open panels would outlive the page that holds them.
    for (ISyncPanel** slot : {&m_devicePanel, &m_invitationPanel, &m_linkPanel}) {
        // The slot is emptied before Close, so a callback from the closing panel no longer finds
        // it there. Deletion is left to the host because the panel may still be handling messages.
        if (ISyncPanel* panel = std::exchange(*slot, nullptr)) {
            panel->Close();
            m_host->DeferPanelDelete(panel);
        }
    }
    // The list may already have been destroyed along with its parent window, hence the IsWindow
    // test.
    if (m_list.window != nullptr && IsWindow(m_list.window)) DestroyWindow(m_list.window);
}

// ---- Controls ------------------------------------------------------------------------------------------

void CNewNetworkListPage::CreateControls(JUX::CAlignedWndCont* root) {
    CJUXLockGuard guard(&m_pageLock);
    m_root = root;
    HWND main = m_host->MainWindow();
    const JUXGDI::CSkinData* skin = SkinOf(main);
    if (skin != nullptr && skin->SyncTooltipHoverDelay > 0) {
        m_hoverDelay = static_cast<uint32_t>(skin->SyncTooltipHoverDelay);
    } else {
        m_hoverDelay = kDefaultHoverDelay;
    }
    if (main != nullptr) {
        // The endless animation delivers the kMsgAnimationStep messages that OnAnimationStep uses
        // to turn spinners and move the cloud switches.
        JUX::CUITimerService::Instance().StartAnimation(main, kPageAnimationId,
                                                        JUX::AnimationRecord{0, JUX::kEndlessAnimation, 0, 0});
    }

    m_list.m_hWeight = 1;
    m_list.m_vWeight = 1;
    root->AddChild(&m_list);
    HWND parent = m_list.GetParentHwnd();  // the nearest windowed ancestor (the root may have no window)
    // The list starts shown only if its page is: the layout never places the list of a hidden page, and a
    // shown one would stay at the window's top-left corner, its rounded frame a small circle over the other
    // page. Showing the page shows the list.
    const DWORD shown = m_list.GetWindowStyle() & WS_VISIBLE;
    m_list.window = CreateWindowExW(0, u"JUX_VESKU_GroupList", u"", WS_CHILD | shown | WS_VSCROLL, 0, 0, 10, 10, parent,
                                    nullptr, nullptr, nullptr);
    if (m_list.window != nullptr) {
        GroupListOptions setup;
        // Hot tracking makes the list report pointer moves, on which the hover timer and the
        // transfer panel depend.
        setup.options = JUX::kGlHotTracking;
        if (skin != nullptr) {
            const JUXGDI::SkinPtr<JUXGDI::CSkinImage> images[7] = {
                skin->SyncVeskuImages,
                skin->SyncNetworkListDeleteRenameImages,
                skin->SyncNetworkListDeviceListButton,
                skin->SyncNetworkListShareListButton,
                skin->SyncNetworkListPublicLinkListButton,
                skin->SyncCloudButton,
                skin->SyncSpinnerLarge,
            };
            setup.imageLists.assign(std::begin(images), std::end(images));
            setup.background = skin->SyncMainDialog;
            setup.looks = {skin->SyncNetworkList,
                           skin->SyncTextNetworkListName,
                           skin->SyncTextNetworkListSharedBy,
                           skin->SyncTextNotSyncedYet,
                           skin->SyncSeparatorLineNetworkListRowNormal,
                           skin->SyncTextNetworkListButtonText,
                           skin->SyncTextNetworkListButtonTextDisabled};
        }
        // The flags name the four parts of setup that the list is to take over. The list handles
        // the message before SendMessageW returns, so setup can be a local.
        SendMessageW(m_list.window, JUX::kGlSetOptions,
                     JUX::kGlChangeOptions | JUX::kGlChangeBackground | JUX::kGlChangeLooks | JUX::kGlChangeImageLists,
                     reinterpret_cast<LPARAM>(&setup));
    }
    // This reads the options back from the list, so it has to come after they were set above.
    SetNormalEditState(false);

    root->AddChild(&m_dropArea);
    m_dropArea.SetMargins(0, 20, 3, 0);
    m_dropArea.m_hWeight = 1;
    m_dropArea.ModifyStyle(JUX::AWS_STRETCHWIDTH | JUX::AWS_IGNOREMAXWIDTH,
                           JUX::AWS_STRETCHWIDTH | JUX::AWS_IGNOREMAXWIDTH);
    m_dropArea.Create();
    root->AddChild(&m_storageBar);
    m_storageBar.SetMargins(0, 20, 3, 6);
    m_storageBar.m_hWeight = 1;
    m_storageBar.ModifyStyle(JUX::AWS_STRETCHWIDTH | JUX::AWS_IGNOREMAXWIDTH,
                             JUX::AWS_STRETCHWIDTH | JUX::AWS_IGNOREMAXWIDTH);
    m_storageBar.Create();
}

// Closes the panels through their windows and leaves the slots alone; emptying those is up to
// ClearPanelSlot. The loop runs over copies of the three pointers, so a slot emptied during one
// close does not change what is visited next. It also ends the animation begun in CreateControls.
void CNewNetworkListPage::ClosePopups() {
    if (HWND main = m_host->MainWindow()) JUX::CUITimerService::Instance().StopWindowAnimations(main);
    for (ISyncPanel* panel : {m_devicePanel, m_invitationPanel, m_linkPanel}) {
        if (panel != nullptr && panel->m_hWnd != nullptr) SendMessageW(panel->m_hWnd, WM_CLOSE, 0, 0);
    }
}

void CNewNetworkListPage::OnCommand(HWND control) {
    // Before the drop area has a window its handle is null, and a null control would match it; the
    // first test prevents that.
    if (control != nullptr && control == m_dropArea.m_hWnd) BrowseForNewShare();
}

void CNewNetworkListPage::OnActivate() {
    if (m_devicePanel != nullptr) {
        // The same call that RefreshHotRow posts for a share, repeated on activation so that an
        // open device panel gets fresh data.
        m_host->PostEngineCall(ShareListCall{6008, m_devicePanel->ShareId(), {}});
    }
}

// ---- Rows -----------------------------------------------------------------------------------------------

int32_t CNewNetworkListPage::SwitchPosition(uint64_t shareId) const {
    auto it = m_switchPositions.find(shareId);
    // -1 means that no position is recorded yet; entries are created by FactsFor and
    // OnAnimationStep.
    return it != m_switchPositions.end() ? it->second : -1;
}

uint64_t CNewNetworkListPage::ShareOfRow(int32_t row) const {
    // An out-of-range row, including -1 for no row, gives 0, which the callers treat as no share.
    return row >= 0 && static_cast<size_t>(row) < m_rows.size() ? m_rows[static_cast<size_t>(row)] : 0;
}

int32_t CNewNetworkListPage::RowOfShare(uint64_t shareId) const {
    auto it = std::find(m_rows.begin(), m_rows.end(), shareId);
    // Id 0 is refused even if it were found, so that 0 keeps meaning no share in both directions
    // of the mapping.
    return it == m_rows.end() || shareId == 0 ? -1 : static_cast<int32_t>(it - m_rows.begin());
}

// Collects what the model knows about a share for BuildShareRow. A share without a CVesku object
// keeps the default facts for syncing, quota and switch.
ShareRowFacts CNewNetworkListPage::FactsFor(const ShareInfo& share) {
    ShareRowFacts facts;
    facts.share = share;
    facts.accountEmail = m_host->AccountEmail();
    if (CVesku* vesku = DataProvider::Instance()->FindVesku(share.ShareId)) {
        facts.syncIndicatorOn = vesku->IsSyncIndicatorOn();
        facts.cloudFull = vesku->IsQuotaExceeded();
        const int32_t target = vesku->GetDisplayCurrent();
        // emplace stores the initial position only when the share has none yet; otherwise the
        // position reached by the animation stays. With 2 stored and a target of 5, the row is
        // drawn at 2 and marked as moving.
        auto [it, fresh] = m_switchPositions.emplace(share.ShareId, vesku->GetDisplayInitial());
        // A stored -1 has no place on the switch and is drawn as 0, while the comparison below
        // still uses the real value.
        facts.switchPosition = std::max(it->second, 0);
        facts.switchMoving = it->second != target;
    }
    // Without a size from SetShareSize the text stays at its default.
    if (auto it = m_sizes.find(share.ShareId); it != m_sizes.end()) {
        TJUXStringW size;
        FormatByteSizeParts(static_cast<int64_t>(it->second), &size);
        facts.sizeText = Wide(size);
    }
    return facts;
}

// Adds the page's own state to a row: hover, open panel, spinner frame and scroll bar. A change to
// one of these shows only after the row has been built again.
ShareRowView CNewNetworkListPage::ViewFor(uint64_t shareId, bool selected) {
    ShareRowView view;
    view.selected = selected;
    const int32_t row = RowOfShare(shareId);
    // The test for row >= 0 matters because an unlisted share gives -1, and m_hotRow is also -1
    // when no row is hot; the two must not match.
    view.hotCell = row >= 0 && row == m_hotRow ? m_hotCell : -1;
    view.freshShared = m_sharing.Lookup(shareId, GetTickCount());
    view.animationFrame = m_animationFrame;
    view.verticalScrollBar = m_verticalScrollBar;
    view.devicePanelOpen = m_devicePanel != nullptr && m_devicePanel->ShareId() == shareId;
    view.invitationPanelOpen = m_invitationPanel != nullptr && m_invitationPanel->ShareId() == shareId;
    view.linkPanelOpen = m_linkPanel != nullptr && m_linkPanel->ShareId() == shareId;
    return view;
}

// Sends one complete row to the list. The caller supplies the row number, which must be the
// share's place in m_rows, and issues the redraw itself.
void CNewNetworkListPage::BuildRow(int32_t row, const ShareInfo& share, bool selected) {
    {
        // The lock covers gathering the facts and sending the row. It ends with this block, so the
        // transfer panel further down is opened without it.
        CJUXLockGuard guard(&m_rowLock);
        GroupListRowInfo info = BuildShareRow(FactsFor(share), ViewFor(share.ShareId, selected));
        // Splits the 64-bit id over two 32-bit fields for RowShareId to join again: 4294967298
        // becomes 2 here and 1 in extra2. Click and selection notifications find their share
        // through these fields, so a row sent without them would not react.
        info.cells[0].extra1 = static_cast<uint32_t>(share.ShareId);
        info.cells[0].extra2 = static_cast<uint32_t>(share.ShareId >> 32);
        for (int32_t button = 0; button < kButtonCount; ++button) {
            // The image and the caption stay clickable while their group shows the open panel, so a second
            // click on the button closes it.
            info.cells[static_cast<size_t>(ButtonImageCell(button))].rect.style |= JUX::AWS_ALWAYSENABLED;
            info.cells[static_cast<size_t>(ButtonCaptionCell(button))].rect.style |= JUX::AWS_ALWAYSENABLED;
        }
        if (m_list.window == nullptr) return;
        SendMessageW(m_list.window, JUX::kGlSetRow, row, reinterpret_cast<LPARAM>(&info));
    }
    // A pointer resting on the icon when the share starts syncing opens the panel too: the pointer does not
    // have to leave the icon and come back.
    if (row == m_hotRow && m_hotCell == kCellIcon) ShowTransfersOfSyncingRow(row);
}

// Returns true whenever the share is syncing, even if a tooltip on show keeps the panel from
// opening. OnHotChanged relies on this to leave out the tooltip timer for a syncing icon.
bool CNewNetworkListPage::ShowTransfersOfSyncingRow(int32_t row) {
    CVesku* vesku = DataProvider::Instance()->FindVesku(ShareOfRow(row));
    if (vesku == nullptr || !vesku->IsSyncIndicatorOn()) return false;
    if (!m_host->HasPageTooltip()) vesku->ShowTransferProgress(false, TransferPanelAnchor(row));
    return true;
}

// Refills the whole list from the model, then brings panel and selection into line with it. A
// panel or selection whose share is gone is dropped, except that the selection is kept while the
// pointer is on another control.
void CNewNetworkListPage::Rebuild() {
    std::vector<ShareInfo> shares;
    DataProvider::Instance()->GetShareInfos(shares);
    SortSharesByName(shares);
    DWORD logDevices = 0;
    if (ReadRegistryDword(kAppDebugSubKey, u"LogDevices", &logDevices) && logDevices != 0) {
        for (const ShareInfo& s : shares) {
            JUXLog(JUXMainLogger.load(std::memory_order_acquire), 7, u"Quorbel", u"Vesku",
                   u"Sync item, ID: %llu, name: %s, state: %d, path: %s", static_cast<unsigned long long>(s.ShareId),
                   s.Name.CStr(), s.State, s.FolderName.CStr());
        }
    }

    // The model is read and sorted before the lock is taken. The lock has to be re-entrant, since
    // ClosePanels below reaches RebuildRow, which takes it again.
    CJUXLockGuard guard(&m_pageLock);
    if (m_list.window == nullptr || SkinOf(m_list.window) == nullptr) return;
    EnableWindow(m_list.window, TRUE);
    m_rows.clear();
    for (const ShareInfo& s : shares) {
        // The filter and order here must equal those of the loop below, where row counts only the
        // listed shares. With A valid, B invalid and C valid, m_rows holds A and C, and C is built
        // as row 1.
        if (s.State != kShareInvalid) m_rows.push_back(s.ShareId);
    }
    // The list gets its new row count before the rows are filled, so that each BuildRow addresses
    // an existing row.
    SendMessageW(m_list.window, JUX::kGlSetRowCount, m_rows.size(), 0);
    // The hot row may be past the end now.
    if (m_hotRow >= static_cast<int32_t>(m_rows.size())) m_hotRow = m_hotCell = -1;

    bool selectionListed = false;
    bool panelMatched = false;
    int32_t row = 0;
    for (const ShareInfo& s : shares) {
        if (s.State == kShareInvalid) continue;
        // The second test keeps an id of 0 from counting as selected when nothing is.
        const bool selected = s.ShareId == m_selectedShare && m_selectedShare != 0;
        BuildRow(row, s, selected);
        if (selected) {
            selectionListed = true;
            SendMessageW(m_list.window, JUX::kGlSelectRow, row, 0);
        }
        // OpenPanel allows one panel at a time, so the search ends for good at the first match.
        if (!panelMatched) {
            for (ISyncPanel* panel : {m_devicePanel, m_invitationPanel, m_linkPanel}) {
                if (panel != nullptr && panel->ShareId() == s.ShareId) {
                    panel->UpdateShare(s);
                    panelMatched = true;
                    break;
                }
            }
        }
        ++row;
    }
    // No listed share owns the open panel any more, so it has nothing left to show.
    if (AnyPanelOpen() && !panelMatched) ClosePanels(false);
    if (m_selectedShare != 0 && !selectionListed && m_enteredControl == nullptr) {
        m_host->HideTooltips();
        DataProvider::Instance()->CloseTransientPopups();
        m_selectedShare = 0;
    }
    // Nothing moves or resizes; SWP_FRAMECHANGED makes Windows work out the list's non-client area
    // again, which includes its scroll bar.
    SetWindowPos(m_list.window, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Redraw();
    m_host->RunLayout();
}

// Rebuilds one row after a change to its share. Does nothing if the share is not listed or the
// model no longer knows it, so it can be called with an id that has just gone.
void CNewNetworkListPage::RebuildRow(uint64_t shareId) {
    CJUXLockGuard guard(&m_pageLock);
    const int32_t row = RowOfShare(shareId);
    if (row < 0 || m_list.window == nullptr) return;
    ShareInfo share;
    if (!DataProvider::LookupShareInfo(shareId, share)) return;
    // The selection is asked from the list itself here, whereas Rebuild and RefreshHotRow go by
    // m_selectedShare.
    const LRESULT selected = SendMessageW(m_list.window, JUX::kGlGetSelectedRow, 0, 0);
    BuildRow(row, share, selected == row);
    Redraw();
}

void CNewNetworkListPage::RefreshHotRow(int32_t row) {
    const uint64_t shareId = ShareOfRow(row);
    if (shareId == 0) return;
    // insert reports true only for an id that was not in the set, so moving the pointer over the
    // same row again does not post the call again.
    if (m_askedForClients.insert(shareId).second) m_host->PostEngineCall(ShareListCall{6008, shareId, {}});
    ShareInfo share;
    if (!DataProvider::LookupShareInfo(shareId, share)) return;
    BuildRow(row, share, shareId == m_selectedShare);
}

void CNewNetworkListPage::Redraw() {
    if (m_list.window != nullptr) SendMessageW(m_list.window, JUX::kGlLayout, 0, 0);
}

// Used while a panel or dialog is up: the list stops following the pointer and shows a selected
// row instead. SetNormalEditState is the counterpart, and each path that sets the busy state has
// to reach it, or hover feedback stays off.
void CNewNetworkListPage::SetBusyEditState() {
    m_busy = true;
    if (m_list.window == nullptr) return;
    auto* own = reinterpret_cast<GroupListOptions*>(SendMessageW(m_list.window, JUX::kGlGetOptions, 0, 0));
    if (own == nullptr) return;
    GroupListOptions change;
    // Starts from the list's current options, so only these two bits change although the mask
    // covers all 32.
    change.options = (own->options & ~JUX::kGlHotTracking) | JUX::kGlRowSelection;
    change.mask = 0xFFFFFFFFu;
    SendMessageW(m_list.window, JUX::kGlSetOptions, JUX::kGlChangeOptions, reinterpret_cast<LPARAM>(&change));
}

void CNewNetworkListPage::SetNormalEditState(bool postNoSelection) {
    m_busy = false;
    if (m_list.window == nullptr) return;
    auto* own = reinterpret_cast<GroupListOptions*>(SendMessageW(m_list.window, JUX::kGlGetOptions, 0, 0));
    if (own == nullptr) return;
    GroupListOptions change;
    change.options = (own->options & ~JUX::kGlRowSelection) | JUX::kGlHotTracking;
    change.mask = 0xFFFFFFFFu;
    SendMessageW(m_list.window, JUX::kGlSetOptions, JUX::kGlChangeOptions, reinterpret_cast<LPARAM>(&change));
    // Posted rather than sent, so the selection is cleared only after the running handler has
    // returned to the message loop.
    if (postNoSelection) PostMessageW(m_list.window, JUX::kGlSelectRow, static_cast<WPARAM>(-1), 0);
}

void CNewNetworkListPage::RecordGuestList(uint64_t shareId, uint32_t tickCount, bool shared) {
    // Recorded before the rebuild, because ViewFor looks the value up while the row is being
    // built. SetShareSize follows the same order.
    m_sharing.Set(shareId, tickCount, shared);
    RebuildRow(shareId);
}

void CNewNetworkListPage::SetShareSize(uint64_t shareId, uint64_t bytes) {
    m_sizes[shareId] = bytes;
    RebuildRow(shareId);
}

// ---- Panels ---------------------------------------------------------------------------------------------

ISyncPanel*& CNewNetworkListPage::Slot(PanelSlot slot) {
    switch (slot) {
        case PanelSlot::kDeviceList:
            return m_devicePanel;
        case PanelSlot::kInvitations:
            return m_invitationPanel;
        default:
            return m_linkPanel;
    }
}

ISyncPanel* CNewNetworkListPage::PanelInSlot(PanelSlot slot) { return Slot(slot); }

void CNewNetworkListPage::ClearPanelSlot(PanelSlot slot) {
    // The slot is emptied before the rebuild because ViewFor reads the slots. The panel is neither
    // closed nor queued for deletion here; that is the work of OnPanelClosed.
    const ISyncPanel* held = std::exchange(Slot(slot), nullptr);
    // The row showed its button group as the open panel's; a panel that closed itself must not leave it so.
    if (held != nullptr) RebuildRow(held->ShareId());
}

bool CNewNetworkListPage::AnyPanelOpen() const {
    return m_devicePanel != nullptr || m_invitationPanel != nullptr || m_linkPanel != nullptr;
}

bool CNewNetworkListPage::HasOpenPopups() { return AnyPanelOpen() || DataProvider::Instance()->HasOpenPopups(); }

// Last step of each panel's life: ends the busy state, closes the panel if asked and queues it for
// deletion. Pass close = false when the panel is already closing by itself. With refresh = true
// the list's selection is cleared as well.
void CNewNetworkListPage::OnPanelClosed(ISyncPanel* panel, bool close, bool refresh) {
    CJUXLockGuard guard(&m_panelLock);
    SetNormalEditState(refresh);
    if (panel != nullptr) {
        if (close) panel->Close();
        // A panel that closed itself (foreign activation, its own start flow) reports here from its
        // WM_DESTROY and nobody else holds it: it is queued too, or every such close would leak it.
        m_host->DeferPanelDelete(panel);
    }
    Redraw();
    m_host->RunLayout();
}

void CNewNetworkListPage::ClosePanel(PanelSlot slot, bool refresh) {
    // OnPanelClosed takes this lock again, and OpenPanel already holds it when it gets here
    // through ClosePanels, so it has to be re-entrant.
    CJUXLockGuard guard(&m_panelLock);
    ISyncPanel*& held = Slot(slot);
    if (held == nullptr) return;
    ISyncPanel* panel = held;
    held = nullptr;  // cleared first: closing the panel may call back into the page
    OnPanelClosed(panel, true, refresh);
}

void CNewNetworkListPage::ClosePanels(bool refresh) {
    // The ids are noted first, since the slots are empty after the closes. The rows can only be
    // rebuilt afterwards, when ViewFor no longer finds an open panel. An empty slot gives 0 and is
    // skipped.
    const uint64_t shareIds[3] = {m_devicePanel ? m_devicePanel->ShareId() : 0,
                                  m_invitationPanel ? m_invitationPanel->ShareId() : 0,
                                  m_linkPanel ? m_linkPanel->ShareId() : 0};
    ClosePanel(PanelSlot::kDeviceList, refresh);
    ClosePanel(PanelSlot::kInvitations, refresh);
    ClosePanel(PanelSlot::kPublicLinks, refresh);
    // The rows show their buttons enabled again.
    for (uint64_t id : shareIds) {
        if (id != 0) RebuildRow(id);
    }
}

bool CNewNetworkListPage::CellScreenRect(int32_t row, int32_t cell, RECT* rect) const {
    if (m_list.window == nullptr) return false;
    RECT r{};
    // The list answers 0 on success, so any other value means there is no such cell.
    if (SendMessageW(m_list.window, JUX::kGlGetCellRect, JUX::GlCellId(row, cell), reinterpret_cast<LPARAM>(&r)) != 0) {
        return false;
    }
    POINT scroll{0, 0};
    SendMessageW(m_list.window, JUX::kGlGetScrollPos, 0, reinterpret_cast<LPARAM>(&scroll));
    // The cell's rectangle is in scrolled content coordinates. With a top of 300, a scroll
    // position of 120 and a client area starting at screen height 400, the cell is at 180 in the
    // window and 580 on the screen.
    POINT topLeft{r.left - scroll.x, r.top - scroll.y};
    POINT bottomRight{r.right - scroll.x, r.bottom - scroll.y};
    ClientToScreen(m_list.window, &topLeft);
    ClientToScreen(m_list.window, &bottomRight);
    *rect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
    return true;
}

// Gives the middle of the cell's upper or lower edge in screen coordinates. If the cell cannot be
// found, both the point and the height are 0.
POINT CNewNetworkListPage::CellAnchor(int32_t row, int32_t cell, bool bottom, int32_t* height) const {
    RECT r{};
    if (!CellScreenRect(row, cell, &r)) {
        if (height != nullptr) *height = 0;
        return POINT{0, 0};
    }
    if (height != nullptr) *height = r.bottom - r.top;
    return POINT{(r.left + r.right) / 2, bottom ? r.bottom : r.top};
}

POINT CNewNetworkListPage::UnderRowAnchor(int32_t row, int32_t cell, int32_t* height) const {
    // Under the cell, from the row's bottom: hung from the cell's own bottom a panel covered the lower half
    // of the row, where the buttons' captions (the cloud switch's share size among them) are. The height
    // reaches up to the cell's top, so a panel placed above the point still clears the cell.
    int32_t cellHeight = 0;
    POINT anchor = CellAnchor(row, cell, true, &cellHeight);
    RECT whole{};
    // For a cell from 100 to 130 in a row ending at 160, the point moves from 130 to 160 and the
    // height grows from 30 to 60; 160 - 60 is again the cell's top, 100.
    if (CellScreenRect(row, kCellRow, &whole) && whole.bottom > anchor.y) {
        cellHeight += whole.bottom - anchor.y;
        anchor.y = whole.bottom;
    }
    if (height != nullptr) *height = cellHeight;
    return anchor;
}

POINT CNewNetworkListPage::TransferPanelAnchor(int32_t row) const { return UnderRowAnchor(row, kCellIcon, nullptr); }

// Opens a panel for a row's button, or closes the open one if a panel of that kind is already up,
// which makes the button a toggle. Everything that can refuse comes before the first change to the
// page.
void CNewNetworkListPage::OpenPanel(PanelSlot kind, int32_t row, int32_t anchorCell, uint64_t shareId) {
    CJUXLockGuard guard(&m_panelLock);
    int32_t height = 0;
    // Measured first, before CheckCanAct can put up a dialog.
    const POINT anchor = UnderRowAnchor(row, anchorCell, &height);
    // Only the device list is refused while syncing is paused, unless the user resumes; the other
    // two kinds may open during a pause.
    if (!CheckCanAct(shareId, kind != PanelSlot::kDeviceList)) return;
    if (DataProvider::Instance()->FindVesku(shareId) == nullptr) return;
    if (Slot(kind) != nullptr) {
        ClosePanels(false);
        return;
    }
    ISyncPanel* panel = m_host->MakePanel(kind, shareId, this);
    // The new panel is made before the old ones are closed, so a failure here leaves the page as
    // it was.
    if (panel == nullptr) return;
    // One panel at a time.
    ClosePanels(false);
    // The slot is filled before the row is built, so that ViewFor already marks the panel as open.
    Slot(kind) = panel;
    m_selectedShare = shareId;
    ShareInfo share;
    if (DataProvider::LookupShareInfo(shareId, share)) BuildRow(row, share, true);
    Redraw();
    m_host->RunLayout();
    // Has to follow ClosePanels, which puts the list back into its normal state when it closes
    // something.
    SetBusyEditState();
    panel->SetAnchor(anchor);
    panel->SetAnchorHeight(height);
    if (!panel->CreateModeless(m_host->MainWindow())) {
        // The window could not be created, so the steps above are undone: the slot is emptied, the
        // row loses its open mark, and the panel is queued for deletion with the selection
        // cleared.
        ClearPanelSlot(kind);
        OnPanelClosed(panel, true, true);
    }
}

// ---- Notifications and messages ---------------------------------------------------------------------------

bool CNewNetworkListPage::ProcessMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_CLOSE:
            // An open browse dialog is told to close too, while the main window goes on with its
            // own WM_CLOSE.
            if (m_browseDialog != nullptr) PostMessageW(m_browseDialog, WM_CLOSE, 0, 0);
            return false;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header == nullptr) return false;
            // Sender and code range are both checked before the cast, because only the list's own
            // notifications carry a GroupListNotify. The null test keeps a sender of 0 from
            // matching a list that was not created.
            if (header->hwndFrom == m_list.window && m_list.window != nullptr &&
                header->code >= JUX::kGlnEditStarting && header->code <= JUX::kGlnScrollBarsChanged) {
                OnListNotify(*reinterpret_cast<const GroupListNotify*>(lParam));
                result = 0;
                return true;
            }
            if (header->code == JUX::kMsgMouseEnterClient) {
                StopHoverTimer();
                // The pointer is on a plain control now, so no row is hot, and OnHoverTimer has to
                // go by m_enteredControl instead.
                m_hotRow = m_hotCell = -1;
                m_enteredControl = header->hwndFrom;
                StartHoverTimer();
            } else if (header->code == JUX::kMsgMouseLeaveClient) {
                m_enteredControl = nullptr;
                m_host->HideTooltips();
            }
            return false;
        }
        case WM_TIMER:
            // The main window has timers of its own; other ids are left to it.
            if (wParam != kHoverTimerId) return false;
            OnHoverTimer();
            result = 0;
            return true;
        case JUX::kMsgAnimationStep:
            if (wParam == kPageAnimationId) OnAnimationStep();
            return false;  // the main window's own handling runs too
        case kMessageShareListChanged:
            Rebuild();
            result = 0;
            return true;
        case kMessageSyncIndicator: {
            uint64_t shareId = 0;
            if (ReadShareIdRecord<kMessageSyncIndicator>(lParam, &shareId)) RebuildRow(shareId);
            result = 0;
            return true;
        }
        case kMessageRefreshSharePanels:
            // The device panel is not part of this refresh; it gets its updates from Rebuild and
            // OnEngineResult.
            for (ISyncPanel* panel : {m_invitationPanel, m_linkPanel}) {
                ShareInfo share;
                if (panel != nullptr && DataProvider::LookupShareInfo(panel->ShareId(), share))
                    panel->UpdateShare(share);
            }
            result = 0;
            return true;
        case kMessageGatewayAuthFailed:
            UpdateStorageBarState(false);
            result = 0;
            return true;
        case kMessageStatusChanged: {
            QuotaInfo quota;
            DataProvider::Instance()->GetQuotaInfo(quota);
            m_storageBar.SetQuota(
                QuotaRecord{quota.TotalQuotaSize, quota.FileSize, quota.PreviousVersionsSize, quota.Valid});
            result = 0;
            return true;
        }
        case kMessageShowTransfers: {
            uint64_t shareId = 0;
            if (ReadShareIdRecord<kMessageShowTransfers>(lParam, &shareId)) {
                if (CVesku* vesku = DataProvider::Instance()->FindVesku(shareId)) {
                    // A nonzero wParam is passed on as the first argument, where
                    // ShowTransfersOfSyncingRow passes false.
                    vesku->ShowTransferProgress(wParam != 0, TransferPanelAnchor(RowOfShare(shareId)));
                }
            }
            result = 0;
            return true;
        }
        case kMessageJoinShare: {
            uint64_t shareId = 0;
            if (!ReadShareIdRecord<kMessageJoinShare>(lParam, &shareId)) {
                // No record means no share to join, and the sender is told so with -1.
                result = -1;
                return true;
            }
            JoinShare(shareId);
            result = 0;
            return true;
        }
        case kMessageBrowseDialog:
            // Kept so that WM_CLOSE can reach the dialog while it runs; BrowseForNewShare resets
            // it afterwards.
            m_browseDialog = reinterpret_cast<HWND>(lParam);
            result = 0;
            return true;
        default:
            return false;
    }
}

void CNewNetworkListPage::OnListNotify(const GroupListNotify& note) {
    switch (note.hdr.code) {
        case JUX::kGlnClick:
            m_host->HideTooltips();
            if (RowShareId(note.rowData) != 0) OnCellClick(note.row, note.cell);
            break;
        case JUX::kGlnDoubleClick: {
            const uint64_t shareId = RowShareId(note.rowData);
            if (shareId == 0) break;
            m_selectedShare = shareId;
            ShareInfo share;
            // A double click acts only on a share that can still be joined; for others it just
            // records the selection.
            if (DataProvider::LookupShareInfo(shareId, share) && share.State == kShareJoinable) JoinShare(shareId);
            break;
        }
        case JUX::kGlnSelectionChanged:
            OnSelectionChanged(note);
            break;
        case JUX::kGlnHotChanged:
            OnHotChanged(note);
            break;
        case JUX::kGlnScrollBarsChanged:
            OnScrollBarsChanged(note);
            break;
        default:
            break;
    }
}

// In the notification, row and rowData describe the row that loses the selection, newRow and
// newRowData the one that gains it. Three cases follow: nothing selected, another share selected,
// and the same share reported again.
void CNewNetworkListPage::OnSelectionChanged(const GroupListNotify& note) {
    CJUXLockGuard guard(&m_pageLock);
    StopHoverTimer();
    if (note.newRow >= 0) SetFocus(m_list.window);
    const uint64_t oldShare = RowShareId(note.rowData);
    if (oldShare != 0) {
        if (CVesku* vesku = DataProvider::Instance()->FindVesku(oldShare)) vesku->CloseTransientPopups();
    }
    ShareInfo share;
    if (note.newRow < 0) {
        // Panels are closed before the old row is built, so that the row is not drawn with an open
        // panel.
        ClosePanels(false);
        if (note.row >= 0 && DataProvider::LookupShareInfo(oldShare, share)) BuildRow(note.row, share, false);
        m_selectedShare = 0;
        SendMessageW(m_list.window, JUX::kGlSelectRow, static_cast<WPARAM>(-1), 0);
        Redraw();
        return;
    }
    const uint64_t newShare = RowShareId(note.newRowData);
    if (newShare == 0) return;
    // Both rows are rebuilt after the panels have closed, the old one as unselected and the new
    // one as selected.
    if (newShare != m_selectedShare) {
        m_selectedShare = newShare;
        ClosePanels(false);
        if (note.row >= 0 && DataProvider::LookupShareInfo(oldShare, share)) BuildRow(note.row, share, false);
        if (DataProvider::LookupShareInfo(newShare, share)) BuildRow(note.newRow, share, true);
        Redraw();
        return;
    }
    // The same share again: its row may have moved, so an open device panel is placed anew at its
    // button.
    if (m_devicePanel != nullptr) {
        RECT cell{}, client{};
        GetClientRect(m_list.window, &client);
        POINT corner{0, 0};
        ClientToScreen(m_list.window, &corner);
        OffsetRect(&client, corner.x, corner.y);
        RECT overlap{};
        // Once the button lies wholly outside the list's visible area the panel has nothing to
        // point at, so it is closed.
        if (!CellScreenRect(note.newRow, ButtonImageCell(kButtonSync), &cell) ||
            !IntersectRect(&overlap, &cell, &client)) {
            ClosePanels(false);
            return;
        }
        const POINT anchor{(cell.left + cell.right) / 2, cell.top};
        m_devicePanel->SetAnchor(anchor);
        m_devicePanel->PlaceAtAnchor(anchor, cell.bottom - cell.top);
    }
}

// Follows the pointer from cell to cell: restarts the tooltip delay, rebuilds the rows whose look
// depends on hovering, and opens the transfer panel over a syncing icon.
void CNewNetworkListPage::OnHotChanged(const GroupListNotify& note) {
    const int32_t oldRow = m_hotRow;
    const int32_t oldCell = m_hotCell;
    const int32_t newRow = note.cellData != nullptr || note.row >= 0 ? note.row : -1;
    const int32_t newCell = newRow >= 0 ? note.cell : -1;
    // Moving from a button's image to its caption in the same row lets the running delay continue;
    // any other move starts it over.
    const bool keepTimer = m_hoverTimer && newRow == oldRow && newRow >= 0 && SameButton(oldCell, newCell);
    if (!keepTimer) StopHoverTimer();
    m_hotRow = newRow;
    m_hotCell = newCell;
    m_enteredControl = nullptr;
    if (oldRow != newRow && oldRow >= 0) {
        // The row being left is built while no row counts as hot. The new value is put back before
        // the new row is built, because ViewFor finds the hot cell through it.
        const int32_t keep = m_hotRow;
        m_hotRow = -1;
        RefreshHotRow(oldRow);
        m_hotRow = keep;
    }
    // Inside one row a rebuild is needed only when the pointer crosses the border of the icon's
    // hover cells.
    if (newRow >= 0 && (oldRow != newRow || IsIconHoverCell(oldCell) != IsIconHoverCell(newCell))) {
        RefreshHotRow(newRow);
    }
    // The transfer panel takes the place of a tooltip here, so no hover timer is started.
    if (newRow >= 0 && newCell == kCellIcon && ShowTransfersOfSyncingRow(newRow)) return;
    if (newRow >= 0 && newCell >= 0 && !m_hoverTimer) StartHoverTimer();
    if (oldRow != newRow || oldCell != newCell) Redraw();
}

// ViewFor passes the scroll bar state into each row, so a bar that appears or goes means building
// all rows again. The selected row is read beforehand and selected again at the end.
void CNewNetworkListPage::OnScrollBarsChanged(const GroupListNotify& note) {
    m_verticalScrollBar = (note.newBars & WS_VSCROLL) != 0;
    const LRESULT selected = SendMessageW(m_list.window, JUX::kGlGetSelectedRow, 0, 0);
    for (int32_t row = 0; row < static_cast<int32_t>(m_rows.size()); ++row) {
        ShareInfo share;
        if (DataProvider::LookupShareInfo(m_rows[static_cast<size_t>(row)], share))
            BuildRow(row, share, row == selected);
    }
    if (selected >= 0) SendMessageW(m_list.window, JUX::kGlSelectRow, static_cast<WPARAM>(selected), 0);
    Redraw();
}

void CNewNetworkListPage::StartHoverTimer() {
    // SetTimer with an id already in use on the same window replaces that timer, so a second start
    // only begins the delay anew.
    if (HWND main = m_host->MainWindow()) SetTimer(main, kHoverTimerId, m_hoverDelay, nullptr);
    m_hoverTimer = true;
}

void CNewNetworkListPage::StopHoverTimer() {
    if (m_hoverTimer) {
        if (HWND main = m_host->MainWindow()) KillTimer(main, kHoverTimerId);
    }
    m_hoverTimer = false;
}

void CNewNetworkListPage::OnHoverTimer() {
    // A Windows timer repeats until it is killed; stopping it first makes the tooltip a single
    // event for each start.
    StopHoverTimer();
    // A tooltip would lie over an open panel or popup, so none is shown then.
    if (HasOpenPopups()) return;
    // The null test matters as long as the drop area has no window, since both handles would then
    // be null.
    if (m_enteredControl != nullptr && m_enteredControl == m_dropArea.m_hWnd) {
        RECT r{};
        GetWindowRect(m_dropArea.m_hWnd, &r);
        m_host->ShowTooltip(0, POINT{(r.left + r.right) / 2, r.top}, Text(kDropAreaTooltip.title),
                            Text(kDropAreaTooltip.text));
        return;
    }
    const uint64_t shareId = ShareOfRow(m_hotRow);
    // With no hot row ShareOfRow gives 0, which also covers a row that vanished while the delay
    // ran.
    if (shareId == 0 || m_hotCell < 0) return;
    ShareInfo share;
    if (!DataProvider::LookupShareInfo(shareId, share)) return;
    CVesku* vesku = DataProvider::Instance()->FindVesku(shareId);
    const TooltipTexts texts = ChooseCellTooltip(m_hotCell, share, vesku != nullptr && vesku->IsQuotaExceeded());
    if (!texts.Shown()) return;
    std::u16string title = texts.title != 0 ? Text(texts.title) : std::u16string();
    if (texts.nameInTitle) {
        const size_t at = title.find(u"{0}");
        // The 3 is the length of the placeholder {0}: for a share named Docs, "Leave {0}" would
        // become "Leave Docs". A title without the placeholder stays unchanged.
        if (at != std::u16string::npos) title.replace(at, 3, Wide(share.Name));
    }
    m_host->ShowTooltip(shareId, CellAnchor(m_hotRow, m_hotCell, true, nullptr), title,
                        texts.text != 0 ? Text(texts.text) : std::u16string());
}

void CNewNetworkListPage::OnAnimationStep() {
    // Acts on every second step only, which halves the speed: step 1 is skipped, step 2 draws.
    if (++m_animationTicks % 2 != 0) return;
    const JUXGDI::CSkinData* skin = SkinOf(m_list.window);
    // At least one frame, also without a skin or spinner, so the remainder below never divides by
    // zero. With 8 cells, frame 7 is followed by 0.
    const int32_t frames = skin != nullptr && skin->SyncSpinner ? std::max(skin->SyncSpinner->CellCount(), 1) : 1;
    m_animationFrame = (m_animationFrame + 1) % frames;
    std::vector<CVesku*> veskus;
    DataProvider::Instance()->GetVeskus(veskus);
    for (CVesku* vesku : veskus) {
        const uint64_t shareId = vesku->GetId();
        const int32_t target = vesku->GetDisplayCurrent();
        auto [it, fresh] = m_switchPositions.emplace(shareId, vesku->GetDisplayInitial());
        int32_t& position = it->second;
        const bool moving = position != target;
        // Idle shares are skipped, so that only rows with a turning spinner or a moving switch are
        // built again.
        if (!vesku->IsSyncIndicatorOn() && !moving) continue;
        // One place per drawn frame: from 2 to a target of 5 the switch goes through 3 and 4. From
        // -1, which is no real place, it jumps straight to the target.
        if (moving) position = position == -1 ? target : position + (target > position ? 1 : -1);
        RebuildRow(shareId);
    }
}

// Acts only when the state changes, so repeated reports of the same state cost no new layout.
void CNewNetworkListPage::UpdateStorageBarState(bool online) {
    if (!m_online && online) {
        m_online = true;
        m_host->RunLayout();
    } else if (m_online && !online) {
        m_online = false;
        // Going offline empties the storage bar, except during a pause by the user with the
        // network ready, when the last figures stay.
        if (!(m_host->IsNetworkReady() && m_host->IsUserPaused())) m_storageBar.SetQuota(QuotaRecord{});
        m_host->RunLayout();
    }
}

void CNewNetworkListPage::GetShareMarks(bool* anySyncing, bool* anyCloudFull) {
    *anySyncing = false;
    *anyCloudFull = false;
    std::vector<CVesku*> veskus;
    DataProvider::Instance()->GetVeskus(veskus);
    for (CVesku* vesku : veskus) {
        if (vesku->IsSyncing()) *anySyncing = true;
        // A full cloud counts only for a share that keeps its data there.
        if (vesku->IsQuotaExceeded() && vesku->GetShareInfo().HasStorage) *anyCloudFull = true;
    }
}

// ---- Actions ------------------------------------------------------------------------------------------------

bool CNewNetworkListPage::CheckCanAct(uint64_t shareId, bool allowedWhilePaused) {
    CVesku* vesku = shareId != 0 ? DataProvider::Instance()->FindVesku(shareId) : nullptr;
    const bool paused = m_host->IsUserPaused();
    const bool hasWindow = m_host->MainWindow() != nullptr;
    switch (DecideCanAct(m_host->IsOnlineOrPaused(), paused, allowedWhilePaused, vesku != nullptr || hasWindow)) {
        case CanActOutcome::kAct:
            return true;
        case CanActOutcome::kAskResume: {
            const std::u16string title = u"Syncing is paused";
            const std::u16string text = u"Resume syncing to perform this action.";
            // The order matters: the answer is the button's index, and only 0, resume, lets the
            // action go on.
            const std::vector<std::u16string> buttons = {u"resume", Text(kTextCancel)};
            if (vesku != nullptr) {
                // A dialog of the share's own object holds the list in its busy state; afterwards
                // the selection is cleared as well.
                SetBusyEditState();
                const int answer = vesku->ShowResumeSyncingDialog(Jux(title), Jux(text), JuxList(buttons));
                SetNormalEditState(true);
                return answer == 0;
            }
            return m_host->AskResumeSyncing(title, text, buttons) == 0;
        }
        case CanActOutcome::kShowOffline: {
            const std::u16string title = u"You are not connected to the Internet";
            const std::u16string text = u"Please check your network connection.";
            const std::vector<std::u16string> buttons = {Text(kTextOk)};
            if (vesku != nullptr) {
                vesku->ShowMessageDialog(Jux(title), Jux(text), JuxList(buttons));
            } else {
                m_host->ShowMessage(title, text, buttons);
            }
            return false;
        }
        default:
            return false;
    }
}

void CNewNetworkListPage::OnCellClick(int32_t row, int32_t cell) {
    m_host->HideTooltips();
    const uint64_t shareId = ShareOfRow(row);
    ShareInfo share;
    // The row may have changed since the click was reported, so the share is looked up afresh
    // before anything is done with it.
    if (shareId == 0 || !DataProvider::LookupShareInfo(shareId, share) || share.State == kShareInvalid) return;
    int32_t anchor = -1;
    switch (ChooseCellAction(cell, &anchor)) {
        case CellAction::kDevicePanel:
            OpenPanel(PanelSlot::kDeviceList, row, anchor, shareId);
            break;
        case CellAction::kInvitationPanel:
            OpenPanel(PanelSlot::kInvitations, row, anchor, shareId);
            break;
        case CellAction::kLinkPanel:
            OpenPanel(PanelSlot::kPublicLinks, row, anchor, shareId);
            break;
        case CellAction::kToggleCloud:
            ToggleCloud(shareId);
            break;
        case CellAction::kRemove:
            RemoveShare(shareId);
            break;
        case CellAction::kOpen:
            if (CVesku* vesku = DataProvider::Instance()->FindVesku(shareId)) vesku->Open();
            break;
        case CellAction::kNone:
            break;
    }
}

void CNewNetworkListPage::ToggleCloud(uint64_t shareId) {
    ShareInfo share;
    // Only the owner may switch cloud storage; for others the click does nothing.
    if (!DataProvider::LookupShareInfo(shareId, share) || !share.IsOwner) return;
    if (!CheckCanAct(shareId, false)) return;
    CVesku* vesku = DataProvider::Instance()->FindVesku(shareId);
    if (vesku == nullptr) return;
    SetBusyEditState();
    // The new setting is the opposite of the one just read from the model.
    vesku->SetCloudEnabled(m_host->MainWindow(), !share.HasStorage);
    SetNormalEditState(false);
}

void CNewNetworkListPage::RemoveShare(uint64_t shareId) {
    if (!CheckCanAct(shareId, false)) return;
    // Panels are closed before the prompt, and before the busy state is set, since closing one
    // would end that state again.
    ClosePanels(false);
    CVesku* vesku = DataProvider::Instance()->FindVesku(shareId);
    if (vesku == nullptr) return;
    SetBusyEditState();
    bool confirmed = false;
    vesku->ShowRemoveDialog(&confirmed);
    if (confirmed) {
        DWORD dontWarn = 0;
        ReadRegistryDword(kAppRegistryKey, u"DontWarnVeskuRemovalFromCloud", &dontWarn);
        ShareInfo share;
        // The model may have dropped the share while the prompt ran.
        if (!DataProvider::LookupShareInfo(shareId, share)) {
            confirmed = false;
        } else if (dontWarn != 1 && share.HasStorage && share.IsOwner) {
            if (CVesku* again = DataProvider::Instance()->FindVesku(shareId)) again->ShowRemoveCloudDialog(&confirmed);
        }
    }
    if (confirmed) m_host->PostEngineCall(ShareListCall{6005, shareId, {}});
    // Reached with either answer, so the list always leaves its busy state.
    SetNormalEditState(false);
}

void CNewNetworkListPage::JoinShare(uint64_t shareId) {
    if (!CheckCanAct(shareId, false)) return;
    CVesku* vesku = DataProvider::Instance()->FindVesku(shareId);
    if (vesku == nullptr || m_host->MainWindow() == nullptr) return;
    SetBusyEditState();
    bool confirmed = false;
    vesku->ShowSelectDestinationFolderDialog(&confirmed, TJUXStringW());
    // The busy state ends right after the dialog, ahead of the early returns below.
    SetNormalEditState(false);
    if (!confirmed) return;
    ShareInfo share;
    if (!DataProvider::LookupShareInfo(shareId, share)) return;
    // The dialog reports only yes or no; the folder itself comes from the host. An empty one ends
    // the join without a call to the engine.
    const TJUXStringW folder = m_host->LastChosenShareFolder();
    if (folder.IsEmpty()) return;
    share.FolderName = folder;
    m_host->PostEngineCall(ShareListCall{6003, shareId, share});
}

void CNewNetworkListPage::BrowseForNewShare() {
    // Id 0, because the share does not exist yet; any dialog is then shown by the host.
    if (!CheckCanAct(0, false)) return;
    ClosePanels(true);
    std::u16string path;
    const bool chosen = m_host->BrowseForFolder(Text(kTextBrowseTitle), Text(kTextBrowseStatus), &path);
    // The dialog is gone by now, and a later WM_CLOSE must not be posted to its old handle.
    m_browseDialog = nullptr;
    if (chosen && !path.empty()) CreateShareFromFolder(Jux(path));
}

// Takes the share's name from the folder and its path as given; the id stays 0 until the engine
// has created the share.
void CNewNetworkListPage::CreateShareFromFolder(const TJUXStringW& path) {
    ShareInfo share;
    GetFolderDisplayName(path, &share.Name);
    share.FolderName = path;
    m_host->PostEngineCall(ShareListCall{6002, 0, share});
}

// Takes the engine's answer to a posted call. The row is updated first, then PlanEngineResult
// decides about an error message, the refresh of the device panel and the state of the storage
// bar.
void CNewNetworkListPage::OnEngineResult(COMResultPacket* packet) {
    if (packet == nullptr) return;
    const int32_t code = packet->code;
    const int32_t result = static_cast<int32_t>(packet->result);
    // Whatever the answer, the device panel stops waiting for it: a failed leave left its spinner turning
    // and its button disabled until the panel closed. A success also has it read the new state.
    if ((code == 6003 || code == 6004) && m_devicePanel != nullptr) m_devicePanel->OnJoinOrLeaveAnswered(result == 0);
    if ((code == 6003 || code == 6004) && result == 0) {
        ShareInfo share;
        if (DataProvider::LookupShareInfo(packet->shareId, share)) {
            // Changes a local copy only, so the row shows the new state at once without touching
            // the model; the next rebuild draws what the model holds. Code 6003 answers the call
            // JoinShare posts, so its folder is the one chosen there.
            share.State = code == 6003 ? kShareSyncing : kShareJoinable;
            if (code == 6003) share.FolderName = m_host->LastChosenShareFolder();
            const int32_t row = RowOfShare(share.ShareId);
            // The share may have left the list before the answer came; then there is no row to
            // update.
            if (row >= 0) {
                const LRESULT selected = SendMessageW(m_list.window, JUX::kGlGetSelectedRow, 0, 0);
                BuildRow(row, share, selected == row);
                Redraw();
            }
        }
    }
    const EngineResultPlan plan = PlanEngineResult(code, result);
    // Codes the plan does not handle stop here, after the row update above has already been made.
    if (!plan.handled) return;
    if (plan.showError) {
        const TJUXStringW text =
            plan.reasonText ? ShareFolderReasonText(packet->details) : ShareErrorText(packet->result);
        // Some errors yield no text, and an empty message box is not shown for them.
        if (!text.IsEmpty()) {
            m_host->ShowErrorMessage(plan.title != 0 ? Text(plan.title) : std::u16string(), Wide(text));
        }
    }
    // Any handled answer may have changed what the open device panel lists, so its data is asked
    // for again.
    if (m_devicePanel != nullptr) m_host->PostEngineCall(ShareListCall{6008, m_devicePanel->ShareId(), {}});
    UpdateStorageBarState(plan.markOnline);
}

}  // namespace vesku::app
