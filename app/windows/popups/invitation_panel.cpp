/*
 * Shows who a share is shared with and lets the user invite an address or remove a guest. Web
 * requests leave through Post and come back as kMessageWebResult; a list answer is stored in the
 * share's CVesku and passed to Refresh, which orders it into m_entries and redraws title and rows.
 * The rows are never edited locally: Invite and RemoveRow ask for the list again and the answer
 * changes them. Relayout derives what is visible from whether the share is in the cloud, so
 * changes of state end there. Build has to run before the other steps, which Refresh checks.
 */
#include "app/windows/popups/invitation_panel.h"

#include <algorithm>
#include <atomic>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/vesku.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

constexpr uint32_t kTextSharedWith = 148;
constexpr uint32_t kTextMustBeInCloud = 224;
constexpr uint32_t kTextSyncToCloud = 212;
constexpr uint32_t kTextAddEmail = 241;
constexpr uint32_t kTextInvite = 66;
constexpr int kMaxAddressChars = 498;
// Cell numbers follow the order in which ComposeRow pushes the cells: 0 is the row's frame, 4 the
// name, 9 the remove link. A cell inserted ahead of the link would make clicks on it miss
// RemoveRow unless this number moves too.
constexpr int32_t kRemoveCell = 9;
constexpr int32_t kNameCell = 4;

std::u16string Plain(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }
std::u16string Text(uint32_t number) { return Plain(JUXLoadMessage(number)); }

// Null while no app object is set, so callers have to allow for it.
HWND MainWindow() {
    ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr ? app->GetMainWindow() : nullptr;
}

constexpr uint32_t kCellStyle = JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_VALIGN_TOP;

JUX::GroupListItemInfo Cell(uint32_t kind, JUX::GroupListCellRect rect) {
    JUX::GroupListItemInfo cell;
    cell.flags = kind;
    cell.rect = rect;
    return cell;
}

// The visible bit is cleared by the mask and set again when wanted, so one call serves both
// showing and hiding.
void SetVisible(JUX::CAlignedWnd& item, bool visible) {
    item.ModifyStyle(JUX::AWS_VISIBLE, visible ? JUX::AWS_VISIBLE : 0);
}

}  // namespace

CInvitationListDialog::CInvitationListDialog(uint64_t shareId, bool plainFrame, IPanelPage* page)
    : ISyncPanel(shareId, plainFrame), m_page(page) {
    // Gives the panel a record to judge by before the first Refresh. The result is not checked:
    // for an unknown share m_share is what the lookup leaves.
    DataProvider::LookupShareInfo(shareId, m_share);
}

CInvitationListDialog::~CInvitationListDialog() {
    // The window goes while this class still answers its messages (its WM_DESTROY empties the page's slot).
    if (IsLive()) {
        // Both are switched off before DestroyWindow, so that the end of the window neither
        // reports a close nor deletes the object that is already being destroyed.
        SetCloseHandler(nullptr);
        SetDeleteFlag(false);
        DestroyWindow(m_hWnd);
    }
}

// A poster that has been set takes the request in place of the real web call. The requests are
// locals of the calling methods, so a receiver must not keep the reference after it returns.
void CInvitationListDialog::Post(const HTTPSParams& request) {
    if (m_poster) {
        m_poster(request);
    } else {
        PanelPostWebCall(request);
    }
}

// Messages the panel settles itself return true at once. WM_DESTROY and unknown commands go on to
// the base class, and so does WM_INITDIALOG, whose own work comes after the base has handled it.
bool CInvitationListDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                 LRESULT& result) {
    switch (message) {
        case WM_CLOSE:
            Close();
            result = 0;
            return true;
        case WM_ACTIVATE: {
            if (LOWORD(wParam) == WA_INACTIVE) {
                const HWND other = reinterpret_cast<HWND>(lParam);
                // The null test comes first because MainWindow() may be null as well, and two
                // nulls would count as a match. Windows passes null when the other window belongs
                // to another program, so that closes the panel. GetParent also yields the owner of
                // a popup window, which keeps the panel open for popups it owns.
                const bool ours = other != nullptr && (other == MainWindow() || GetParent(other) == window);
                // With the plain frame the panel is a window of its own and stays open when it
                // loses activation.
                if (!PlainFrame() && !ours) Close();
            } else if (LOWORD(wParam) == WA_ACTIVE && m_address.m_hWnd != nullptr) {
                // Set the selection again so the caret shows.
                DWORD start = 0, end = 0;
                SendMessageW(m_address.m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                             reinterpret_cast<LPARAM>(&end));
                // Posted, so it takes effect after the activation has been dealt with. Activation
                // by a mouse click arrives as WA_CLICKACTIVE and does not come here.
                PostMessageW(m_address.m_hWnd, EM_SETSEL, start, end);
            }
            result = 0;
            return true;
        }
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // The sender is checked before the cast, because only the list's notifications carry
            // the longer structure.
            if (header != nullptr && header->hwndFrom == m_list.m_wnd.m_hWnd) {
                const auto* note = reinterpret_cast<const JUX::GroupListNotify*>(lParam);
                if (header->code == JUX::kGlnSelectionChanged) HoverRow(note->newRow);
                if (header->code == JUX::kGlnClick && note->cell == kRemoveCell) RemoveRow(note->row);
            }
            result = 0;
            return true;
        }
        case WM_COMMAND: {
            const HWND from = reinterpret_cast<HWND>(lParam);
            // The null tests matter: a control that was not created has a null handle, and
            // commands from menus or keys carry a null lParam. m_close, for example, gets a window
            // only with the plain frame, and without the test such a command would count as a
            // press on it.
            if (from != nullptr && from == m_invite.m_wnd.m_hWnd) {
                Invite();
            } else if (from != nullptr && from == m_syncToCloud.m_wnd.m_hWnd) {
                if (CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId())) {
                    vesku->SetCloudEnabled(MainWindow(), true);
                }
                // No entries are passed, so the rows stay as they are while the share's record is
                // read again and the cloud layout follows it.
                Refresh(nullptr, false);
            } else if ((from != nullptr && from == m_close.m_wnd.m_hWnd) || LOWORD(wParam) == IDCANCEL) {
                Close();
            } else {
                break;
            }
            result = 0;
            return true;
        }
        case kMessageWebResult: {
            const auto* request = reinterpret_cast<const HTTPSParams*>(lParam);
            const int32_t value = static_cast<int32_t>(wParam);
            if (request != nullptr && request->message == kHTTPSShareVesku) {
                // The address is emptied before the error is shown. OnAddressChanged hides a
                // visible error, so a change arriving after ShowError would take the message away
                // again.
                m_address.SetText(u"");
                m_invite.ModifyStyle(JUX::AWS_ENABLED, 0);
                if (value == kNoInvitationLeft) {
                    SetWindowTextW(m_error.m_wnd.m_hWnd, OutOfInvitationsText().CStr());
                    ShowError(true);
                }
                Relayout();
            } else if (request != nullptr && request->message == kHTTPSGetInvitationInformation && value == 0) {
                // The message number tells which request type this is, so the cast is valid only
                // behind that test. The reference points into the request and is used only while
                // this message is handled.
                const auto& answer = static_cast<const HTTPS_GetInvitationInformationParams&>(*request).invitations;
                // Stored in the share's record so that the next panel opened for this share can
                // show the list before its own answer arrives.
                if (CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId())) vesku->SetInvitations(answer);
                m_spinner.StopSpinner();
                m_spinning = false;
                Refresh(&answer, false);
            }
            result = 0;
            return true;
        }
        case WM_DESTROY:
            // The slot is emptied only while it still holds this panel. If the page has put
            // another one there, that one must not be dropped.
            if (m_page != nullptr && m_page->PanelInSlot(PanelSlot::kInvitations) == this) {
                m_page->OnPanelClosed(this, false, false);
                m_page->ClearPanelSlot(PanelSlot::kInvitations);
            }
            break;
        default:
            break;
    }
    const bool handled = ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
    if (message == WM_INITDIALOG) {
        SetWindowTextW(window, u"share now");
        // Read before the first Refresh, which needs the account to order the entries and to mark
        // the user's own row.
        ReadAccount(&m_ownAccount);
        SendMessageW(window, JUX::kMsgSetShape, 0, 0);
        Build();
        if (HasAnchor()) PlaceAtAnchor(m_anchor, 0);
        if (PlainFrame()) ShowAndActivate();
        if (PlainFrame()) {
            if (const auto* state =
                    reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0))) {
                // The frame's state is only readable through the returned pointer, so a copy is
                // changed and sent back. Just one option is added and the others are kept.
                JUX::SkinFrameState changed = *state;
                changed.options |= JUX::kFrameClientIsCaption;
                SendMessageW(window, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
            }
        }
        // Without a share there is nothing to ask or list. Otherwise the request is sent and the
        // cached entries fill the panel meanwhile. Refresh gets false because the request has
        // already gone out.
        if (ShareId() != 0) {
            RequestList();
            std::vector<InvitationInfo> cached;
            if (CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId())) cached = vesku->GetInvitations();
            Refresh(&cached, false);
        }
        // Focus goes to the control that is usable in the current state. By the Windows dialog
        // convention, returning false keeps the system from moving the focus to the first control
        // afterwards.
        SetFocus(InCloud() ? m_address.m_hWnd : m_syncToCloud.m_wnd.m_hWnd);
        return false;
    }
    return handled;
}

// Children are laid out in the order they are added, so the order of these blocks is the order on
// screen. The controls for both the cloud and the non-cloud state are made here, and Relayout
// later picks which are shown. The skin may be null, so each use of it is guarded.
void CInvitationListDialog::Build() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (PlainFrame()) {
        AddChild(&m_header);
        m_header.SetMargins(31, 12, 30, 0);
        m_header.m_hWeight = 1;
        m_header.AddChild(&m_logo);
        m_logo.SetMargins(9, 8, 0, 0);
        m_logo.m_hWeight = 1;
        Place(m_logo, CreateSkinnedImage(m_logo, skin != nullptr ? skin->SyncVeskuLogoSmallImage.get() : nullptr, 0));
        m_header.AddChild(&m_close);
        m_close.SetMargins(0, 13, 0, 19);
        Place(m_close, CreateSkinnedImageButton(m_close, true));
        if (skin != nullptr && m_close.m_wnd.m_hWnd != nullptr) {
            SendMessageW(m_close.m_wnd.m_hWnd, JUX::kMsgSetImageList, 0,
                         reinterpret_cast<LPARAM>(skin->SyncButtonImgList.get()));
        }
        // There is one separator member with two possible places: under the header with the plain
        // frame, otherwise below the cloud button. The two conditions exclude each other, so it is
        // added once.
        AddChild(&m_separator);
        m_separator.SetMargins(31, 10, 33, 0);
        Place(m_separator, CreateSkinnedSeparator(m_separator));
    }
    AddChild(&m_titleRow);
    m_titleRow.SetMargins(0, PlainFrame() ? 18 : 32, 0, 0);
    m_titleRow.m_hWeight = 1;
    m_titleRow.AddChild(&m_title);
    m_title.m_hWeight = 1;
    Place(m_title, CreateSkinnedStatic(m_title, u"", StaticAlign::kLeft));
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageTitle);
    m_titleRow.AddChild(&m_spinner);
    m_spinner.SetMargins(5, 0, 33, 0);
    m_spinner.Create();
    if (skin != nullptr) m_spinner.SetImageList(skin->SyncSpinner.get());

    AddChild(&m_syncToCloud);
    m_syncToCloud.SetMargins(0, 10, 0, 35);
    m_syncToCloud.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    Place(m_syncToCloud, CreateSkinnedPushButton(m_syncToCloud, Text(kTextSyncToCloud), kSyncToCloudId));
    ApplySkinButtonStyle(m_syncToCloud.m_wnd.m_hWnd, ButtonStyle::kNormal);

    if (!PlainFrame()) {
        AddChild(&m_separator);
        m_separator.SetMargins(31, 10, 33, 0);
        Place(m_separator, CreateSkinnedSeparator(m_separator));
    }

    AddChild(&m_editRow);
    m_editRow.SetMargins(0, PlainFrame() ? 10 : 19, 0, 0);
    m_editRow.m_hWeight = 1;
    m_editRow.AddChild(&m_address);
    m_address.SetMargins(31, 0, 10, 0);
    m_address.m_hWeight = 1;
    m_address.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_CENTER);
    m_address.Create(Text(kTextAddEmail));
    m_editRow.AddChild(&m_invite);
    m_invite.SetMargins(0, 0, 33, 0);
    Place(m_invite, CreateSkinnedPushButton(m_invite, Text(kTextInvite), kInviteId));
    ApplySkinButtonStyle(m_invite.m_wnd.m_hWnd, ButtonStyle::kNormal);
    // Starts disabled, since the address is empty. OnAddressChanged enables it once InviteEnabled
    // accepts the text.
    m_invite.ModifyStyle(JUX::AWS_ENABLED, 0);

    AddChild(&m_list);
    m_list.SetMargins(31, 15, 33, 25);
    std::vector<JUXGDI::SkinStateDrawInfo> looks;
    std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> images;
    if (skin != nullptr) {
        // ComposeRow refers to these by position: look 1 is the name, 2 the status line, 3 the
        // "(you)" text; image list 0 holds the status icons and 1 the remove picture. Reordering
        // either list changes what the cells show.
        looks = {skin->SyncDeviceList, skin->SyncTextDeviceListName, skin->SyncTextDeviceListDesc,
                 skin->SyncTextDeviceListNameNormal};
        images = {skin->SyncInvitationIcons, skin->SyncNetworkListDeleteRenameImages};
    }
    // Hot tracking: the selected row is the row under the pointer. Notifications go to the panel.
    CreatePanelList(m_list, JUX::kGlHotTracking | JUX::kGlRowSelection, nullptr, std::move(looks), std::move(images),
                    WS_VSCROLL, 0xFFFFFFFFu);

    AddChild(&m_error);
    m_error.SetMargins(31, 5, 33, 25);
    m_error.m_hWeight = 1;
    Place(m_error, CreateSkinnedStatic(m_error, u"", StaticAlign::kLeft));
    ApplySkinTextStyle(m_error.m_wnd.m_hWnd, TextStyle::kErrorLabel);
    SetVisible(m_error, false);
}

// Brings visibility, margins, list height and panel width in line with the current state. It reads
// everything afresh, so it can be called repeatedly and after any change.
void CInvitationListDialog::Relayout() {
    const bool cloud = InCloud();
    SetVisible(m_syncToCloud, !cloud);
    SetVisible(m_separator, cloud || PlainFrame());
    SetVisible(m_list, cloud);
    SetVisible(m_editRow, cloud);
    SetVisible(m_spinner, cloud);
    m_title.SetMargins(31, 0, cloud ? 0 : 33, 5);
    const bool errorShown = (m_error.GetEffectiveStyle() & JUX::AWS_VISIBLE) != 0;
    // Only the bottom margin changes; -1 stands for the sides set in Build. The error label below
    // has a bottom margin of 25 itself, so the list gives up its own while the label is shown.
    m_list.SetMargins(-1, -1, -1, errorShown ? 0 : 25);
    if (const HWND list = m_list.m_wnd.m_hWnd; list != nullptr) {
        // Up to seven rows are shown whole; more scroll.
        SIZE most{0, InvitationListHeight(m_entries.size())};
        SendMessageW(list, JUX::kGlSetMaxSize, 0, reinterpret_cast<LPARAM>(&most));
        SendMessageW(list, JUX::kGlLayout, 0, 0);
    }
    SetPlacement(JUX::CAWPlacement{{cloud ? 350 : 280, 0}, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
}

void CInvitationListDialog::ShowError(bool shown) { SetVisible(m_error, shown); }

void CInvitationListDialog::UpdateShare(const ShareInfo& share) {
    // Compared before m_share is overwritten. Only the step from no storage to storage asks for
    // the list; other updates just redraw.
    const bool cloudJustOn = !m_share.HasStorage && share.HasStorage;
    m_share = share;
    Refresh(nullptr, cloudJustOn);
}

// Null entries mean "keep the rows": only the share's record is read again. With entries,
// m_entries is replaced and the page learns whether the share has guests, so its row is rebuilt as
// well.
void CInvitationListDialog::Refresh(const std::vector<InvitationInfo>* entries, bool request) {
    // A share update may arrive before the window and its controls exist, and there is nothing to
    // write to yet.
    if (m_hWnd == nullptr || m_title.m_wnd.m_hWnd == nullptr) return;
    ShareInfo current;
    // The lookup fills a separate variable, so a share that is no longer known leaves the last
    // good record in m_share.
    if (DataProvider::LookupShareInfo(ShareId(), current)) m_share = current;
    if (entries != nullptr) {
        bool shared = false;
        m_entries = OrderInvitations(*entries, m_ownAccount, &shared);
        if (m_page != nullptr && MainWindow() != nullptr) {
            m_page->RecordGuestList(ShareId(), static_cast<uint32_t>(GetTickCount64()), shared);
            m_page->RebuildRow(ShareId());
        }
    }
    if (InCloud()) {
        TJUXStringW title = JUXLoadMessage(kTextSharedWith);
        const TJUXStringW name = InvitationTitleName(m_share.Name);
        title.ReplaceText(u"{0}", 3, name.CStr(), name.GetLength());
        SetWindowTextW(m_title.m_wnd.m_hWnd, title.CStr());
        FillList();
    } else {
        SetWindowTextW(m_title.m_wnd.m_hWnd, Text(kTextMustBeInCloud).c_str());
    }
    // Needed although FillList also does it: FillList returns early without a list window or a
    // valid share, and the non-cloud branch does not call it.
    Relayout();
    if (request) RequestList();
}

void CInvitationListDialog::FillList() {
    const HWND list = m_list.m_wnd.m_hWnd;
    if (list == nullptr) return;
    // The selection is taken off while the rows are rewritten and put back afterwards. As the list
    // tracks the pointer, it marks the hovered row, and the rows are composed below as not
    // hovered.
    const LRESULT selected = SendMessageW(list, JUX::kGlGetSelectedRow, 0, 0);
    SendMessageW(list, JUX::kGlSelectRow, static_cast<WPARAM>(-1), 0);
    ShareInfo current;
    // An unknown or invalid share leaves the rows as they were.
    if (!DataProvider::LookupShareInfo(ShareId(), current) || current.State == kShareInvalid) return;
    SendMessageW(list, JUX::kGlSetRowCount, m_entries.size(), 0);
    for (size_t i = 0; i < m_entries.size(); ++i) ComposeRow(static_cast<int32_t>(i), false);
    SendMessageW(list, JUX::kGlLayout, 0, 0);
    Relayout();
    if (selected >= 0) SendMessageW(list, JUX::kGlSelectRow, static_cast<WPARAM>(selected), 0);
}

// Answers by the same rule that ComposeRow draws with, taking m_hovered as the hovered row. The
// two have to stay in step, or the answer would differ from what the row shows.
bool CInvitationListDialog::RowShowsRemove(int32_t row) const {
    if (row < 0 || static_cast<size_t>(row) >= m_entries.size()) return false;
    ShareInfo current;
    const bool known = DataProvider::LookupShareInfo(ShareId(), current);
    return InvitationRemovable(row == m_hovered, m_entries[static_cast<size_t>(row)], m_ownAccount, current.IsOwner,
                               known);
}

// Builds the whole row anew and replaces it in the list. Group cells nest: cells 0, 2 and 3 open a
// group, and 6, 8 and 10 close them in reverse order. So the icon stands beside a column that
// holds the name line and the status, with the remove link after it.
void CInvitationListDialog::ComposeRow(int32_t row, bool hovered) {
    const HWND list = m_list.m_wnd.m_hWnd;
    // HoverRow passes -1 when no row was hovered before, and this range test turns that into
    // nothing.
    if (list == nullptr || row < 0 || static_cast<size_t>(row) >= m_entries.size()) return;
    const InvitationInfo& entry = m_entries[static_cast<size_t>(row)];
    const bool own = IsOwnInvitation(entry, m_ownAccount);
    ShareInfo current;
    const bool known = DataProvider::LookupShareInfo(ShareId(), current);
    const bool removable = InvitationRemovable(hovered, entry, m_ownAccount, current.IsOwner, known);

    JUX::GroupListRowInfo info;
    info.rect = JUX::GroupListCellRect{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL, 1, 0, 0, 0, 0, 0};
    JUX::GroupListItemInfo frame =
        Cell(JUX::kGlGroupStart, {kCellStyle | JUX::AWS_HORIZONTAL | JUX::AWS_KEEPSPACE, 1, 0, 0, 0, 0, 0});
    const auto guest = static_cast<uint64_t>(entry.GuestLoginUserId);
    // The guest's 64-bit id is kept in the row as two 32-bit halves: 0x0000000100000002 gives
    // extra3 = 2 and extra4 = 1. RemoveRow puts them together again.
    frame.extra3 = static_cast<uint32_t>(guest);
    frame.extra4 = static_cast<uint32_t>(guest >> 32);
    info.cells.push_back(frame);
    JUX::GroupListItemInfo icon = Cell(JUX::kGlText, {kCellStyle, 0, 0, 0, 2, 7, 0});
    icon.imageList = 0;
    icon.imageIndex = InvitationStatusIcon(entry.Status);
    icon.look = 1;
    info.cells.push_back(icon);
    info.cells.push_back(Cell(JUX::kGlGroupStart, {kCellStyle, 1, 1, 0, 0, 0, 0}));
    info.cells.push_back(Cell(JUX::kGlGroupStart, {kCellStyle | JUX::AWS_HORIZONTAL, 1, 1, 0, 0, 0, 0}));
    // For the user's own row the name takes no share of the spare width, so "(you)" follows right
    // behind it. In other rows the name gets that width.
    JUX::GroupListItemInfo name = Cell(JUX::kGlText, {kCellStyle, own ? 0u : 1u, 0, 0, 0, 5, 0});
    name.text = Plain(InvitationRowName(entry));
    name.look = 1;
    name.textFlags = own ? 0 : 1;
    info.cells.push_back(name);
    // Added to each row, with empty text for other people, so that the remove link keeps its cell
    // number.
    JUX::GroupListItemInfo you = Cell(JUX::kGlText, {kCellStyle, own ? 1u : 0u, 0, 0, 0, 5, 0});
    you.text = own ? u"(you)" : u"";
    you.look = 3;
    info.cells.push_back(you);
    info.cells.push_back(Cell(JUX::kGlGroupEnd, {kCellStyle, 0, 0, 0, 0, 0, 0}));
    JUX::GroupListItemInfo status = Cell(JUX::kGlText, {kCellStyle, 0, 0, 0, 0, 5, 7});
    status.text = Plain(InvitationStatusText(entry.Status));
    status.look = 2;
    info.cells.push_back(status);
    info.cells.push_back(Cell(JUX::kGlGroupEnd, {kCellStyle, 0, 0, 0, 0, 0, 0}));
    // The link is part of each row and only its visible bit depends on the rule. Leaving the cell
    // out would change the row's structure between hovered and not hovered.
    JUX::GroupListItemInfo remove =
        Cell(JUX::kGlLink, {(removable ? JUX::AWS_VISIBLE : 0u) | JUX::AWS_ENABLED | JUX::AWS_COLLAPSE |
                                JUX::AWS_HALIGN_RIGHT | JUX::AWS_VALIGN_TOP,
                            0, 0, 0, 1, 0, 0});
    remove.imageList = 1;
    remove.imageIndex = 0;
    remove.look = 1;
    info.cells.push_back(remove);
    info.cells.push_back(Cell(JUX::kGlGroupEnd, {kCellStyle, 0, 0, 0, 0, 0, 0}));
    SendMessageW(list, JUX::kGlSetRow, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&info));
}

void CInvitationListDialog::HoverRow(int32_t row) {
    const int32_t old = m_hovered;
    m_hovered = row;
    // The old row is composed first. If old and new are the same row, the second call wins and the
    // row ends up hovered.
    ComposeRow(old, false);
    if (row != -1) ComposeRow(row, true);
    if (m_list.m_wnd.m_hWnd != nullptr) SendMessageW(m_list.m_wnd.m_hWnd, JUX::kGlLayout, 0, 0);
    Relayout();
}

void CInvitationListDialog::RemoveRow(int32_t row) {
    if (row < 0 || static_cast<size_t>(row) >= m_entries.size()) return;
    // The entry's id is the fallback. The id stored in the row's first cell takes its place when
    // the list can return that cell, so the request names the guest of the row that was clicked.
    uint64_t guest = static_cast<uint64_t>(m_entries[static_cast<size_t>(row)].GuestLoginUserId);
    if (const HWND list = m_list.m_wnd.m_hWnd; list != nullptr) {
        if (const auto* cell = reinterpret_cast<const JUX::GroupListItemInfo*>(
                SendMessageW(list, JUX::kGlGetCell, JUX::GlCellId(row, 0), 0))) {
            guest = (uint64_t{cell->extra4} << 32) | cell->extra3;
        }
    }
    HTTPS_StopShareVeskuParams request;
    request.requester = m_hWnd;
    request.shareId = ShareId();
    request.guestLoginUserId = guest;
    Post(request);
    // The row stays until the new list arrives; nothing is taken out of m_entries here.
    RequestList();
}

// Starts the spinner and asks for the share's invitations. The answer comes back to this window as
// kMessageWebResult, and the spinner stops there once a list has been received.
void CInvitationListDialog::RequestList() {
    ShareInfo current;
    const bool known = DataProvider::LookupShareInfo(ShareId(), current);
    m_spinner.StartSpinner();
    m_spinning = true;
    SetVisible(m_spinner, true);
    // Relayout has the last word on the spinner: for a share outside the cloud it hides it again.
    Relayout();
    HTTPS_GetInvitationInformationParams request;
    request.requester = m_hWnd;
    // An id of 0 is sent when the provider does not know the share.
    request.shareId = known ? current.ShareId : 0;
    Post(request);
}

void CInvitationListDialog::OnAddressChanged() {
    // The error belongs to the previous attempt, so the first change of the address removes it.
    if ((m_error.GetEffectiveStyle() & JUX::AWS_VISIBLE) != 0) {
        ShowError(false);
        Relayout();
    }
    std::u16string text = m_address.GetText();
    const bool enable = InviteEnabled(TJUXStringW(text.c_str(), static_cast<int64_t>(text.size())));
    const bool was = (m_invite.GetEffectiveStyle() & JUX::AWS_ENABLED) != 0;
    m_invite.ModifyStyle(JUX::AWS_ENABLED, enable ? JUX::AWS_ENABLED : 0);
    // A layout pass is run only when the button's state flips, not on each key press.
    if (was != enable) Relayout();
}

void CInvitationListDialog::OnEditReturn(HWND) {
    // The Return key does not pass through the button, so its enabled state has to be asked here.
    // Otherwise an address that InviteEnabled refuses could be sent.
    if ((m_invite.GetEffectiveStyle() & JUX::AWS_ENABLED) != 0) Invite();
}

void CInvitationListDialog::Invite() {
    std::u16string text = m_address.GetText();
    // The cut is made in UTF-16 units before the conversion to UTF-8: a text of 600 units is sent
    // as its first 498. An empty text sends nothing.
    if (text.size() > static_cast<size_t>(kMaxAddressChars)) text.resize(kMaxAddressChars);
    if (text.empty()) return;
    HTTPS_ShareVeskuParams request;
    request.requester = m_hWnd;
    request.shareId = ShareId();
    request.email = TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str(), static_cast<int64_t>(text.size())));
    Post(request);
    m_spinner.StartSpinner();
    m_spinning = true;
    Relayout();
    // Asked for right after the invitation, so that the new guest can appear in the rows.
    RequestList();
}

}  // namespace vesku::app
