/*
 * Runs the panel that shows this computer, a button to start or stop syncing a share, and the list
 * of its devices. WM_INITDIALOG builds the controls and calls Refresh, which shows the cached
 * devices at once and asks the engine for current ones; the answer comes back as a window message,
 * updates the cache and goes through Fill again. Fill redoes the rows, the visibility, the layout
 * and the position. A button press posts its request and, for a leave, keeps m_busy set until
 * OnJoinOrLeaveAnswered or Refresh clears it.
 */
#include "app/windows/popups/device_list_panel.h"

#include <memory>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/vesku.h"
#include "app/windows/popups/panel_parts.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "runtime/log/logger.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

constexpr uint32_t kTextThisComputer = 73;
constexpr uint32_t kTextShowLocation = 267;
constexpr uint32_t kTextStopSyncing = 144;
constexpr uint32_t kTextStartSyncing = 61;
constexpr uint32_t kTextSyncingWith = 285;
constexpr int32_t kListMaxWidth = 1000;

std::u16string Plain(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }
std::u16string Text(uint32_t number) { return Plain(JUXLoadMessage(number)); }

// Null when the application object does not exist.
HWND MainWindow() {
    ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr ? app->GetMainWindow() : nullptr;
}

JUX::GroupListItemInfo Cell(uint32_t kind, JUX::GroupListCellRect rect) {
    JUX::GroupListItemInfo cell;
    cell.flags = kind;
    cell.rect = rect;
    return cell;
}

constexpr uint32_t kCellStyle = JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_VALIGN_TOP;

// Seven cells: the row's frame, the icon, and a column of name and status.
JUX::GroupListRowInfo ComposeRow(const DeviceNamePair& pair) {
    JUX::GroupListRowInfo row;
    row.rect = JUX::GroupListCellRect{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL, 1, 0, 0, 0, 0, 0};
    // Looks are indexes into the list that Build passes to CreatePanelList: 0 and 1 are the name
    // online and offline, 2 and 3 the status. An offline device therefore gets name look 1 and
    // status look 2 + 1 = 3.
    const int32_t onlineLook = pair.online ? 0 : 1;
    JUX::GroupListItemInfo frame =
        Cell(JUX::kGlGroupStart, {kCellStyle | JUX::AWS_HORIZONTAL | JUX::AWS_KEEPSPACE, 1, 0, 0, 0, 0, 0});
    row.cells.push_back(frame);
    JUX::GroupListItemInfo icon = Cell(JUX::kGlClickable, {kCellStyle, 0, 0, 0, 10, 0, 0});
    // Image list 1 is SyncComputerIcons, the second entry of the images in Build; list 0 holds the
    // checkbox images. Changing the order there changes the icons here.
    icon.imageList = 1;
    icon.imageIndex = pair.online ? 0 : 1;
    row.cells.push_back(icon);
    // Opens the column inside the row's frame, so that name and status stand below each other
    // beside the icon.
    row.cells.push_back(Cell(JUX::kGlGroupStart, {kCellStyle, 1, 1, 0, 0, 0, 0}));
    JUX::GroupListItemInfo name = Cell(JUX::kGlClickable, {kCellStyle, 1, 0, 10, 6, 5, 0});
    name.text = Plain(pair.name);
    name.look = onlineLook;
    row.cells.push_back(name);
    JUX::GroupListItemInfo status = Cell(JUX::kGlClickable, {kCellStyle, 1, 0, 10, 0, 5, 6});
    status.text = Plain(pair.status);
    status.look = 2 + onlineLook;
    row.cells.push_back(status);
    // Two groups were started, so two ends are needed: the first closes the column, the second the
    // row's frame.
    row.cells.push_back(Cell(JUX::kGlGroupEnd, {kCellStyle, 0, 0, 0, 0, 0, 0}));
    row.cells.push_back(Cell(JUX::kGlGroupEnd, {kCellStyle, 0, 0, 0, 0, 0, 0}));
    return row;
}

}  // namespace

CDeviceListDialog::CDeviceListDialog(uint64_t shareId, IPanelPage* page) : ISyncPanel(shareId, false), m_page(page) {}

CDeviceListDialog::~CDeviceListDialog() {
    // The window goes while this class still answers its messages (its WM_DESTROY frees queued answers and
    // empties the page's slot); nobody is handed the object that is being destroyed.
    if (IsLive()) {
        SetCloseHandler(nullptr);
        SetDeleteFlag(false);
        DestroyWindow(m_hWnd);
    }
}

void CDeviceListDialog::Close() {
    // Posted rather than sent, so the panel ends from its message loop and not inside the caller.
    // The WM_CLOSE branch does not read the -1 and ends with its own.
    if (IsLive()) PostMessageW(m_hWnd, WM_CLOSE, static_cast<WPARAM>(-1), 0);
}

// The record passed in is ignored; Refresh looks the share up again by its id.
void CDeviceListDialog::UpdateShare(const ShareInfo&) { Refresh(); }

bool CDeviceListDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_CLOSE:
            EndIfLive(-1);
            result = 0;
            return true;
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                const HWND other = reinterpret_cast<HWND>(lParam);
                // Losing activation ends the panel, unless the newly active window belongs to the
                // panel or is the main window. The null test stands first so that GetParent is
                // asked only about a real handle.
                if ((other == nullptr || GetParent(other) != window) && other != MainWindow()) EndIfLive(-1);
                result = 0;
                return true;
            }
            break;
        case WM_COMMAND: {
            // Menu and accelerator commands carry no control handle; they, and commands from other
            // controls, fall through to the base class.
            const HWND from = reinterpret_cast<HWND>(lParam);
            if (from != nullptr && from == m_button.m_wnd.m_hWnd) {
                OnButton();
            } else if (from != nullptr && from == m_link.m_hWnd) {
                if (CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId())) vesku->ExploreFolder();
            } else {
                break;
            }
            result = 0;
            return true;
        }
        case kMessageEngineResult: {
            // The message hands over ownership of the packet, so it is freed on every path, also
            // when the call failed or was a different one.
            std::unique_ptr<COMResultPacket> packet(reinterpret_cast<COMResultPacket*>(lParam));
            // A failed answer changes nothing, and the rows filled from the cache stay on show.
            if (packet != nullptr && packet->code == kEngineCallGetShareClients && packet->result == ER_Success &&
                packet->clients != nullptr) {
                if (CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId())) {
                    vesku->SetShareClients(*packet->clients);
                }
                // Filled from the packet itself, so the list is updated even when the vesku is no
                // longer found and nothing could be cached.
                Fill(*packet->clients);
            }
            result = 0;
            return true;
        }
        case WM_DESTROY: {
            // Answers already queued for this window would never be dispatched: free them here.
            MSG queued;
            // Both filter bounds are the same message, so only engine answers are taken out of the
            // queue; other messages stay.
            while (PeekMessageW(&queued, window, kMessageEngineResult, kMessageEngineResult, PM_REMOVE)) {
                delete reinterpret_cast<COMResultPacket*>(queued.lParam);
            }
            // The slot is emptied only while it still holds this panel, so a panel that has since
            // taken the slot is not removed.
            if (m_page != nullptr && m_page->PanelInSlot(PanelSlot::kDeviceList) == this) {
                m_page->OnPanelClosed(this, false, false);
                m_page->ClearPanelSlot(PanelSlot::kDeviceList);
            }
            // Leaves the switch instead of returning, because the base class has to see WM_DESTROY
            // too.
            break;
        }
        default:
            break;
    }
    const bool handled = ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
    // The base class has handled the message by now. The children have to exist before Refresh,
    // which returns at once while there is no button.
    if (message == WM_INITDIALOG) {
        SendMessageW(window, JUX::kMsgSetShape, 0, 0);
        Build();
        if (HasAnchor()) PlaceAtAnchor(m_anchor, 0);
        if (ShareId() != 0) Refresh();
        Relayout();
        SetFocus(m_list.m_wnd.m_hWnd);
        // By the dialog convention, false keeps the focus just set on the list instead of letting
        // the dialog choose a control.
        return false;
    }
    return handled;
}

// Creates each child and adds it to its parent in the order in which it is to appear. The skin may
// be null; the controls are then still made, but without images, spinner frames or list looks.
void CDeviceListDialog::Build() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    AddChild(&m_head);
    m_head.SetMargins(28, 37, 0, 0);
    m_head.m_hWeight = 1;
    m_head.AddChild(&m_icon);
    m_icon.SetMargins(0, 4, 0, 48);
    Place(m_icon, CreateSkinnedImage(m_icon, skin != nullptr ? skin->SyncComputerIcons.get() : nullptr, 0));
    m_head.AddChild(&m_headColumn);
    m_headColumn.SetMargins(10, 0, 0, 0);
    m_headColumn.m_hWeight = 1;
    m_headColumn.AddChild(&m_name);
    m_name.SetMargins(0, 0, 17, 1);
    Place(m_name, CreateSkinnedStatic(m_name, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_name.m_wnd.m_hWnd, TextStyle::kPageTitle);
    m_headColumn.AddChild(&m_thisComputer);
    Place(m_thisComputer, CreateSkinnedStatic(m_thisComputer, Text(kTextThisComputer), StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_thisComputer.m_wnd.m_hWnd, TextStyle::kPageSmallText);
    m_headColumn.AddChild(&m_link);
    if (HWND link = CreateLabelButton(m_link, Text(kTextShowLocation), false)) {
        m_link.Attach(link);
        ApplySkinLinkStyle(link, LinkStyle::kSmall);
    }

    AddChild(&m_button);
    m_button.SetMargins(28, 0, 29, 0);
    m_button.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    // The label is provisional: Refresh sets it to start or stop, depending on whether the share
    // is joined here.
    Place(m_button, CreateSkinnedPushButton(m_button, Text(kTextStartSyncing), kButtonId));
    ApplySkinButtonStyle(m_button.m_wnd.m_hWnd, ButtonStyle::kNormal);

    AddChild(&m_separator);
    m_separator.SetMargins(28, 20, 29, 0);
    Place(m_separator, CreateSkinnedSeparator(m_separator));

    AddChild(&m_labelRow);
    m_labelRow.SetMargins(0, 17, 0, 0);
    m_labelRow.m_hWeight = 1;
    m_labelRow.AddChild(&m_label);
    m_label.SetMargins(28, 0, 0, 5);
    Place(m_label, CreateSkinnedStatic(m_label, Text(kTextSyncingWith), StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_label.m_wnd.m_hWnd, TextStyle::kPageTitle);
    m_labelRow.AddChild(&m_spinner);
    m_spinner.SetMargins(5, 0, 29, 0);
    m_spinner.Create();
    if (skin != nullptr) m_spinner.SetImageList(skin->SyncSpinner.get());

    AddChild(&m_list);
    m_list.SetMargins(28, 0, 19, 0);
    std::vector<JUXGDI::SkinStateDrawInfo> looks;
    std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> images;
    if (skin != nullptr) {
        // The order is fixed by ComposeRow, which picks looks by number: name, name offline,
        // status, status offline.
        looks = {skin->SyncTextDeviceListName, skin->SyncTextDeviceListNameOffline, skin->SyncTextDeviceListDesc,
                 skin->SyncTextDeviceListDescOffline};
        images = {skin->SyncCheckboxImages, skin->SyncComputerIcons};
    }
    // Clicks on a computer do nothing, so the list's notifications are left to its parent.
    CreatePanelList(m_list, JUX::kGlNoHScroll, nullptr, std::move(looks), std::move(images), WS_VSCROLL, 0xFFFFFFFFu);
    AddChild(&m_bottom);
    m_bottom.SetMargins(0, 0, 0, 30);
}

// The list lays out its rows first, because the pass over the panel takes its size from the limits
// of its children.
void CDeviceListDialog::Relayout() {
    if (m_list.m_wnd.m_hWnd != nullptr) SendMessageW(m_list.m_wnd.m_hWnd, JUX::kGlLayout, 0, 0);
    LayoutPass(JUX::kLayoutSizeFromLimits);
    SetPlacement(JUX::CAWPlacement{{0, 0}, {0, 0}, 1});
}

void CDeviceListDialog::Refresh() {
    // UpdateShare can ask for a refresh while the window or its controls do not exist; there is
    // nothing to update then.
    if (m_hWnd == nullptr || m_button.m_wnd.m_hWnd == nullptr) return;
    ShareInfo share;
    DataProvider::LookupShareInfo(ShareId(), share);
    m_busy = false;
    // The first argument selects the style bits to change and the second gives their new values:
    // this turns enabling on, while OnButton passes 0 to turn it off.
    m_button.ModifyStyle(JUX::AWS_ENABLED, JUX::AWS_ENABLED);
    const bool joined = share.IsJoinedLocally();
    m_link.ModifyStyle(JUX::AWS_VISIBLE, joined ? JUX::AWS_VISIBLE : 0);
    SetWindowTextW(m_button.m_wnd.m_hWnd, Text(joined ? kTextStopSyncing : kTextStartSyncing).c_str());
    SetWindowTextW(m_thisComputer.m_wnd.m_hWnd, Text(kTextThisComputer).c_str());
    SetWindowTextW(m_label.m_wnd.m_hWnd, Text(kTextSyncingWith).c_str());
    // Showing the cached devices first avoids an empty list while the engine is being asked.
    // Without a vesku the list starts empty.
    std::vector<ShareClientInfo> cached;
    if (CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId())) cached = vesku->GetShareClients();
    Fill(cached);
    // The answer arrives in the kMessageEngineResult branch and runs Fill a second time.
    PostGetShareClients(m_hWnd, ShareId());
}

void CDeviceListDialog::Fill(const std::vector<ShareClientInfo>& clients) {
    m_spinner.StopSpinner();
    ShareInfo share;
    DataProvider::LookupShareInfo(ShareId(), share);
    // Without the GUI interface the id is 0, and the rows and the name are worked out with that.
    const uint64_t localId = [] {
        IFSGUI* gui = GetAppGUIInterface();
        return gui != nullptr ? gui->GetHostId() : 0;
    }();
    // A share the engine does not know (state 0) lists nobody.
    const std::vector<ShareClientInfo> shown = share.State != kShareInvalid ? clients : std::vector<ShareClientInfo>{};
    m_rows = DeviceRows(shown, localId);
    // Rows and height limit are stored before the list window is checked, so they match the
    // clients even when there is no window to show them.
    m_listMaxHeight = DeviceListMaxHeight(m_rows.size());
    const HWND list = m_list.m_wnd.m_hWnd;
    if (list == nullptr) return;
    // A local can be passed by address here because SendMessageW returns only after the list has
    // handled the message; the same holds for each row below.
    SIZE most{kListMaxWidth, m_listMaxHeight};
    SendMessageW(list, JUX::kGlSetMaxSize, 0, reinterpret_cast<LPARAM>(&most));
    if (share.State != kShareInvalid && IsDeviceLoggingEnabled()) {
        JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
        JUXLog(logger, JUX_LOG_DEBUG, u"Quorbel", u"Vesku", u"Local client ID: %llu",
               static_cast<unsigned long long>(localId));
        // Logs the clients as they were passed in, before DeviceRows makes rows of them.
        for (const ShareClientInfo& c : clients) {
            JUXLog(logger, JUX_LOG_DEBUG, u"Quorbel", u"Vesku", u"Device, client ID: %llu, joined: %d, name: %s",
                   static_cast<unsigned long long>(c.ClientId), c.IsMember ? 1 : 0, c.ClientName.CStr());
        }
    }
    // The count has to be set before the rows, since each kGlSetRow addresses a row by its index.
    SendMessageW(list, JUX::kGlSetRowCount, m_rows.size(), 0);
    TJUXStringW name;
    // If this computer is not among the clients, the name already on show is kept.
    if (ThisComputerName(shown, localId, &name)) SetWindowTextW(m_name.m_wnd.m_hWnd, name.CStr());
    for (size_t i = 0; i < m_rows.size(); ++i) {
        JUX::GroupListRowInfo row = ComposeRow(m_rows[i]);
        SendMessageW(list, JUX::kGlSetRow, i, reinterpret_cast<LPARAM>(&row));
    }
    // With no rows the separator, the label row and the list are hidden together, leaving the head
    // and the button.
    const uint32_t shownBits = m_rows.empty() ? 0 : JUX::AWS_VISIBLE;
    m_separator.ModifyStyle(JUX::AWS_VISIBLE, shownBits);
    m_labelRow.ModifyStyle(JUX::AWS_VISIBLE, shownBits);
    m_list.ModifyStyle(JUX::AWS_VISIBLE, shownBits);
    Relayout();
    // The panel's height depends on the number of rows, so it is placed at its anchor again after
    // the layout.
    if (HasAnchor()) PlaceAtAnchor(m_anchor, 0);
}

void CDeviceListDialog::OnButton() {
    m_button.ModifyStyle(JUX::AWS_ENABLED, 0);
    ShareInfo share;
    DataProvider::LookupShareInfo(ShareId(), share);
    // m_busy is passed in so that a press while a leave is still pending can be told from a first
    // one.
    switch (DeviceButtonPressed(m_busy, share.IsJoinedLocally(), share.State)) {
        case DeviceButtonAction::kLeave:
            m_busy = true;
            m_spinner.StartSpinner();
            m_spinner.ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
            Relayout();
            // Given the main window, not this panel's as in PostGetShareClients, so the request is
            // not tied to the panel's window.
            PostLeaveShare(MainWindow(), ShareId());
            break;
        case DeviceButtonAction::kStartJoin: {
            // Only the share's id travels with the message, so it stays valid after the panel ends
            // on the next line.
            PostAppMessage<kMessageJoinShare>(MainWindow(), 0, ShareIdRecord::Of(ShareId()));
            EndIfLive(-1);
            m_busy = false;
            break;
        }
        case DeviceButtonAction::kNone:
            break;
    }
}

void CDeviceListDialog::OnJoinOrLeaveAnswered(bool success) {
    m_spinner.StopSpinner();
    Relayout();
    m_busy = false;
    // A success changed what the head and the button show: read them again rather than blanking a row.
    if (success) Refresh();
}

}  // namespace vesku::app
