/*
 * Runs the public links panel as a loop of request and answer: a click, a pending path or the
 * opening posts a web call, the answer returns as a window message, and the list it carries is
 * ordered, stored and laid out again. Refresh is the centre: it reads the share anew, sets the
 * texts and the check box, fills the rows and ends in LayoutUpdate, which decides what is visible
 * and how high the panel is. The controls locked by a change are unlocked by the next list answer,
 * so a change has to be followed by RequestLinks.
 */
#include "app/windows/popups/public_links.h"

#include <algorithm>
#include <cstring>

#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/windows/popups/panel_rows.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/clipboard.h"
#include "platform/gui/window/window.h"
#include "platform/memory/global_memory.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {

namespace {

constexpr uint32_t kTextSyncToCloud = 157;
constexpr uint32_t kTextPublicLinkFor = 155;
constexpr uint32_t kTextItemsWithLink = 195;
constexpr uint32_t kTextNoCloud = 286;
// With kGlNotifySelf the list's notifications arrive at the list's own window, which is why
// BuildControls subclasses that window with m_listSink.
constexpr uint32_t kListOptions = JUX::kGlNotifySelf | JUX::kGlHotTracking;
// Seven rows of 28 make the list at most 196 high; from the eighth link on it scrolls.
constexpr int32_t kRowHeight = 28;
constexpr int32_t kMaxRows = 7;

std::u16string Wide(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

// Puts the name in place of the first "{0}" (three characters) of the message. A message without
// the mark comes back unchanged, and a "{0}" inside the name itself is not expanded.
std::u16string WithName(uint32_t number, const std::u16string& name) {
    std::u16string text = Wide(JUXLoadMessage(number));
    const size_t at = text.find(u"{0}");
    if (at != std::u16string::npos) text.replace(at, 3, name);
    return text;
}

// The whole text is one word, so a double click selects the whole link.
int WholeTextWordBreak(LPWSTR, int current, int length, int action) {
    switch (action) {
        case WB_ISDELIMITER:
            return 0;
        case WB_LEFT:
        case WB_MOVEWORDLEFT:
        case WB_LEFTBREAK:
            return 0;
        default:
            return current < 0 ? 0 : length;
    }
}

}  // namespace

// The share is read here, before a window exists, because BuildControls takes margins and the
// spinner's start from m_share.HasStorage. m_b is the side margin, 36 in the plain frame and 30 in
// the callout.
CPublicLinkListDialog::CPublicLinkListDialog(uint64_t shareId, bool plain, IPanelPage* ownerPage)
    : ISyncPanel(shareId, plain), m_ownerPage(ownerPage), m_b(plain ? 36 : 30) {
    DataProvider::Instance()->GetShareInfo(shareId, m_share);
}

CPublicLinkListDialog::~CPublicLinkListDialog() = default;

void CPublicLinkListDialog::SetPendingPath(const TJUXStringW& path) {
    if (IsLive()) {
        CreateLinkFor(path);
    } else {
        m_pendingPath = path;
    }
}

void CPublicLinkListDialog::UpdateShare(const ShareInfo& share) {
    // Compared before Refresh, which overwrites m_share from the data provider: afterwards the old
    // value would be lost and the arrival of storage would go unnoticed. Only that change from no
    // storage to storage asks for the links here.
    const bool storageCame = share.HasStorage && !m_share.HasStorage;
    if (IsLive()) Refresh(nullptr, false);
    if (storageCame && IsLive()) RequestLinks();
    m_share = share;
}

bool CPublicLinkListDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                 LRESULT& result) {
    if (message == WM_INITDIALOG) {
        ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
        OnInitDialog();
        // By Win32 convention FALSE means that the dialog has dealt with the focus itself;
        // OnInitDialog posts it to the link's field.
        result = FALSE;
        return true;
    }
    if (message == WM_DESTROY) {
        // The slot may already hold another panel by the time this one is destroyed. Without the
        // comparison, the late WM_DESTROY of the old panel would report a close and empty the slot
        // of its successor.
        if (m_ownerPage != nullptr && m_ownerPage->PanelInSlot(PanelSlot::kPublicLinks) == this) {
            m_ownerPage->OnPanelClosed(this, false, true);
            m_ownerPage->ClearPanelSlot(PanelSlot::kPublicLinks);
        }
        return ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
    }
    if (message == WM_ACTIVATE && LOWORD(wParam) == WA_INACTIVE && !m_plainFrame) {
        // The base class sees the deactivation first, because EndIfLive below may end the panel.
        ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
        const HWND other = reinterpret_cast<HWND>(lParam);
        const auto& notifier = GetPanelServices().isNotifierPopup;
        // lParam can be null, as when the activated window belongs to another thread. That counts
        // as somewhere else, so the callout closes, as it does when no notifier test is installed.
        const bool toNotifier = other != nullptr && notifier && notifier(other);
        if (!toNotifier) EndIfLive(-1);
        result = 0;
        return true;
    }
    if (message == kMessageWebResult) {
        OnAnswer(static_cast<int32_t>(wParam), reinterpret_cast<const HTTPSParams*>(lParam));
        result = 0;
        return true;
    }
    // The messages above need their own order or result, so they are taken before the base class.
    // Those below are handled only if the base class did not consume them.
    if (ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
    switch (message) {
        case WM_COMMAND:
            OnCommand(wParam, reinterpret_cast<HWND>(lParam));
            result = 0;
            return true;
        case WM_NOTIFY:
            result = 0;
            return true;
        case WM_CLOSE:
            Close();
            result = 0;
            return true;
        default:
            return false;
    }
}

void CPublicLinkListDialog::OnInitDialog() {
    SetWindowTextW(m_hWnd, u"public link");
    SendMessageW(m_hWnd, JUX::kMsgSetShape, 0, 0);
    BuildControls();
    std::vector<PublicLinkInfo> cached;
    PublicLinkCache* cache = GetPanelServices().linkCache;
    // Links from the cache are shown first, so the panel has content while the request is under
    // way. RequestLinks follows in either case, because the cached list may be out of date.
    if (cache != nullptr && cache->Find(ShareId(), &cached)) Refresh(&cached, false);
    RequestLinks();
    if (m_edit.m_hWnd != nullptr) {
        SendMessageW(m_edit.m_hWnd, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&WholeTextWordBreak));
    }
    // Acts only on a path that is still pending. For a share with storage, the Refresh at the end
    // of BuildControls has already asked for the link and cleared the path, so one path gives one
    // request.
    if (!m_pendingPath.IsEmpty()) CreateLinkFor(m_pendingPath);
    if (HasAnchor()) ISyncPanel::PlaceAtAnchor(m_anchor, 0);
    if (m_edit.m_hWnd != nullptr) {
        PostSetFocus(m_edit.m_hWnd);
        SendMessageW(m_edit.m_hWnd, EM_SETSEL, 0, -1);
    }
    if (m_plainFrame) ShowAndActivate();
}

void CPublicLinkListDialog::BuildControls() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    const int32_t b = m_b;
    if (m_plainFrame) m_headerRow.Build(*this, RECT{36, 12, 33, 0}, RECT{9, 8, 0, 0}, RECT{0, 13, 0, 19});
    // One separator item serves both frames in different places: under the header in the plain
    // frame, between the link's field and the list in the callout. LayoutUpdate therefore hides it
    // with the list only in the callout.
    auto addSeparator = [&] {
        AddChild(&m_separator);
        Place(m_separator, CreateSkinnedSeparator(m_separator));
        m_separator.SetMargins(b, m_plainFrame ? 10 : 20, b, m_plainFrame ? 20 : 0);
    };
    if (m_plainFrame) addSeparator();
    AddChild(&m_checkRow);
    m_checkRow.m_hWeight = 1;
    m_checkRow.SetMargins(0, m_plainFrame ? 0 : 32, 0, 0);
    m_checkRow.AddChild(&m_check);
    Place(m_check, CreateSkinnedCheckBox(m_check, u"", true));
    ApplySkinCheckBoxStyle(m_check.m_wnd.m_hWnd);
    ApplySkinTextStyle(m_check.m_wnd.m_hWnd, TextStyle::kPageTitle);
    m_check.ModifyStyle(0xF0000000u, JUX::AWS_VALIGN_TOP);
    m_check.SetMargins(b, 0, 0, 0);
    m_checkRow.AddChild(&m_spinner);
    m_spinner.Create();
    m_spinner.SetImageList(skin != nullptr ? skin->SyncSpinner.get() : nullptr);
    m_spinner.ModifyStyle(0xF0000000u, JUX::AWS_VALIGN_TOP);
    m_spinner.m_hWeight = 1;
    m_spinner.SetMargins(5, 0, b, 0);
    if (m_share.HasStorage) m_spinner.StartSpinner();

    AddChild(&m_noCloud);
    Place(m_noCloud, CreateSkinnedStatic(m_noCloud, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_noCloud.m_wnd.m_hWnd, TextStyle::kPageTitle);
    m_noCloud.ModifyStyle(0xF0000000u, JUX::AWS_VALIGN_TOP);
    m_noCloud.SetMargins(b, !m_plainFrame ? 32 : (m_share.HasStorage ? 75 : 0), b, 5);
    AddChild(&m_syncButton);
    Place(m_syncButton, CreateSkinnedPushButton(m_syncButton, Wide(JUXLoadMessage(kTextSyncToCloud)), 0));
    ApplySkinButtonStyle(m_syncButton.m_wnd.m_hWnd, ButtonStyle::kNormal);
    m_syncButton.ModifyStyle(0x0F000000u, JUX::AWS_HALIGN_CENTER);
    m_syncButton.SetMargins(0, 10, 0, 35);
    AddChild(&m_edit);
    m_edit.Create(u"", false, true);
    m_edit.m_hWeight = 1;
    m_edit.SetMargins(b, 10, b, 0);
    if (!m_plainFrame) addSeparator();
    AddChild(&m_label);
    Place(m_label, CreateSkinnedStatic(m_label, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_label.m_wnd.m_hWnd, TextStyle::kPageContent);
    m_label.ModifyStyle(0xF0000000u, JUX::AWS_VALIGN_TOP);
    m_label.SetMargins(b, 20, 0, 5);
    AddChild(&m_list);
    std::vector<JUXGDI::SkinStateDrawInfo> looks;
    std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> images;
    if (skin != nullptr) {
        looks = {skin->SyncDeviceList, skin->SyncTextDeviceListName, skin->SyncTextDeviceListDesc,
                 skin->SyncTextPageContent};
        images = {skin->SyncPublicLinkIcons, skin->SyncPublicLinkListClipboardButton,
                  skin->SyncNetworkListDeleteRenameImages};
    }
    HWND list = CreatePanelList(m_list, kListOptions, nullptr, std::move(looks), std::move(images));
    m_list.SetMargins(b, 0, b, 28);
    // The sink is attached only to a list that was really created; FillList and LayoutUpdate also
    // check for a missing list window.
    if (list != nullptr) {
        m_listSink.onNotify = [this](const JUX::GroupListNotify& notify) { OnListNotify(notify); };
        m_listSink.SubclassWindow(list);
    }
    if (m_plainFrame) AddFrameOptions(m_hWnd, JUX::kFrameClientIsCaption);
    // The texts were created empty and the visibility is not yet decided; this call settles both
    // from m_share before the panel is first shown.
    Refresh(nullptr, false);
}

// Changes the layout item's flag, not the window, so the next layout pass agrees with it instead
// of undoing it.
void CPublicLinkListDialog::Show(JUX::CAlignedWnd& item, bool visible) {
    item.ModifyStyle(JUX::AWS_VISIBLE, visible ? JUX::AWS_VISIBLE : 0);
}

// Turning the spinner on also makes its item visible; turning it off stops the animation and
// leaves the item's visibility alone.
void CPublicLinkListDialog::SpinnerRunning(bool on) {
    if (on) {
        Show(m_spinner, true);
        m_spinner.StartSpinner();
    } else {
        m_spinner.StopSpinner();
    }
}

// The requester is this window, which is where the answer comes back as kMessageWebResult and
// reaches OnAnswer.
void CPublicLinkListDialog::RequestLinks() {
    HTTPS_GetPublicLinksParams request;
    request.requester = m_hWnd;
    request.shareId = ShareId();
    PanelPostWebCall(request);
}

// With links null the rows, m_linked and m_linkUrl stay as they are and only the share's state and
// the display are renewed. UpdateShare and the end of BuildControls rely on this.
void CPublicLinkListDialog::Refresh(const std::vector<PublicLinkInfo>* links, bool request) {
    DataProvider::Instance()->GetShareInfo(ShareId(), m_share);
    m_spinner.StartSpinner();
    // The share's own link goes into m_linked and m_linkUrl, the others into m_links in display
    // order. All three change together, so the check box and the rows belong to the same answer.
    if (links != nullptr) m_links = OrderPublicLinks(*links, &m_linked, &m_linkUrl);
    if (m_share.HasStorage) {
        const std::u16string name = LinkPanelShareName(m_share.Name);
        SetWindowTextW(CheckBox(), WithName(kTextPublicLinkFor, name).c_str());
        SetWindowTextW(ListLabel(), WithName(kTextItemsWithLink, name).c_str());
        if (!m_pendingPath.IsEmpty()) {
            CreateLinkFor(m_pendingPath);
        } else {
            m_spinner.StopSpinner();
        }
        if (m_linked) {
            m_edit.SetText(Wide(m_linkUrl));
            // BM_SETCHECK sends no click notification, so bringing the box in line with the answer
            // does not start another create or delete through OnCommand.
            SendMessageW(CheckBox(), BM_SETCHECK, BST_CHECKED, 0);
            Show(m_edit, true);
            PostSetFocus(m_edit.m_hWnd);
            SendMessageW(m_edit.m_hWnd, EM_SETSEL, 0, -1);
        } else {
            Show(m_edit, false);
            SendMessageW(CheckBox(), BM_SETCHECK, BST_UNCHECKED, 0);
        }
        FillList();
    } else {
        SetWindowTextW(NoCloudText(), Wide(JUXLoadMessage(kTextNoCloud)).c_str());
    }
    LayoutUpdate();
    if (request) RequestLinks();
}

// Gives m_noLink for a row outside the list, so callers always get a valid reference. The
// reference lasts until Refresh replaces m_links.
const PublicLinkInfo& CPublicLinkListDialog::LinkAt(int32_t row) const {
    if (row < 0 || static_cast<size_t>(row) >= m_links.size()) return m_noLink;
    return m_links[static_cast<size_t>(row)];
}

void CPublicLinkListDialog::FillList() {
    HWND list = ListWindow();
    if (list == nullptr || m_share.State == 0) return;
    // The row count is set before the rows, so that each index written below exists, and before
    // the selection is read, so that the selected row is asked of the list in its new length.
    SendMessageW(list, JUX::kGlSetRowCount, m_links.size(), 0);
    const auto selected = static_cast<int32_t>(SendMessageW(list, JUX::kGlGetSelectedRow, 0, 0));
    for (size_t i = 0; i < m_links.size(); ++i) {
        SetListRow(list, static_cast<int32_t>(i), MakeLinkRow(m_links[i], static_cast<int32_t>(i) == selected));
    }
    SendMessageW(list, JUX::kMsgSetShape, 0, 0);
    SendMessageW(list, JUX::kGlLayout, 0, 0);
    LayoutUpdate();
}

void CPublicLinkListDialog::LayoutUpdate() {
    // Only entries with a file id count as rows, because id 0 stands for the share itself. With 3
    // links the list is at least 84 high and not capped; with 8 it is at least 196 and capped at
    // 196.
    const auto n = static_cast<int32_t>(
        std::count_if(m_links.begin(), m_links.end(), [](const PublicLinkInfo& link) { return link.FileId != 0; }));
    const int32_t rows = std::min(n, kMaxRows);
    if (HWND list = ListWindow()) {
        // Capped only when it scrolls anyway: a cap below the rows' own height would switch the scroll bar on
        // and off at every layout.
        SIZE maxSize{0, n > kMaxRows ? kRowHeight * kMaxRows : 0};
        SendMessageW(list, JUX::kGlSetMaxSize, 0, reinterpret_cast<LPARAM>(&maxSize));
    }
    m_list.minimumHeight = kRowHeight * rows;
    const int32_t bottomGap = m_plainFrame ? 30 : 25;
    if (m_share.HasStorage) {
        Show(m_noCloud, false);
        Show(m_syncButton, false);
        Show(m_edit, m_linked);
        m_check.m_marginBottom = m_linked ? 8 : 0;
        Show(m_checkRow, true);
        Show(m_check, true);
        if (n > 0) {
            Show(m_separator, true);
            Show(m_label, true);
            Show(m_list, true);
            m_edit.m_marginBottom = 0;
        } else {
            // In the plain frame the separator divides the header from the content and stays; in
            // the callout it has nothing to divide once the list is hidden.
            if (!m_plainFrame) Show(m_separator, false);
            Show(m_label, false);
            Show(m_list, false);
            // The lowest visible item carries the gap to the panel's edge: the check box when
            // there is no link, else the edit, in which case the check box keeps only 5 above it.
            m_check.m_marginBottom = m_linked ? 5 : bottomGap;
            m_edit.m_marginBottom = bottomGap;
        }
    } else {
        Show(m_noCloud, true);
        Show(m_syncButton, true);
        Show(m_checkRow, false);
        if (!m_plainFrame) Show(m_separator, false);
        Show(m_check, false);
        Show(m_edit, false);
        Show(m_label, false);
        Show(m_list, false);
    }
    // Two rows in a callout give 56 + 120 - 65 = 111, in the plain frame 176. The link's field is
    // not part of this sum.
    m_minimum = SIZE{m_share.HasStorage ? 350 : 280, kRowHeight * rows + 120 - (m_plainFrame ? 0 : 65)};
    SetPlacement(JUX::CAWPlacement{m_minimum, {0, 0}, 1});
}

void CPublicLinkListDialog::CreateLinkFor(const TJUXStringW& path) {
    TJUXStringW relative;
    const bool inside = ShareRequestPath(path, m_share.FolderName, &relative);
    // Cleared only after ShareRequestPath has used it, because path may be a reference to
    // m_pendingPath itself. It is cleared for a path outside the folder too, otherwise each later
    // Refresh would try it again.
    m_pendingPath = TJUXStringW();
    if (!inside) return;
    HTTPS_CreatePublicLinkParams request;
    request.requester = m_hWnd;
    request.shareId = ShareId();
    request.relativePath = relative;
    PanelPostWebCall(request);
    SpinnerRunning(true);
    LayoutPass(JUX::kLayoutSizeFromLimits);
    RequestLinks();
}

void CPublicLinkListDialog::OnCommand(WPARAM wParam, HWND control) {
    if (control != nullptr && control == SyncButton()) {
        if (CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId())) {
            ISyncUIApp* app = GetSyncUIApp();
            vesku->SetCloudEnabled(app != nullptr ? app->GetMainWindow() : nullptr, true);
        }
        // Reads the share again after the switch, so the panel leaves its no-cloud view as soon as
        // the data provider reports storage.
        Refresh(nullptr, false);
        return;
    }
    if (control != nullptr && control == CheckBox()) {
        // The box has already changed when the click arrives, so this is the state the user wants,
        // not the earlier one.
        const bool checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
        // Through the layout item: the layout would enable the window again at its next pass.
        m_check.ModifyStyle(JUX::AWS_ENABLED, 0);
        EnableWindow(control, FALSE);
        if (checked) {
            m_edit.SetEditEnabled(false);
            SpinnerRunning(true);
            LayoutPass(JUX::kLayoutSizeFromLimits);
            HTTPS_CreatePublicLinkParams request;
            request.requester = m_hWnd;
            request.shareId = ShareId();
            PanelPostWebCall(request);
        } else {
            // Dropped before the service answers, so that LayoutUpdate hides the link's field at
            // once; the list requested below then confirms or restores it.
            m_linked = false;
            SpinnerRunning(true);
            LayoutUpdate();
            HTTPS_DeletePublicLinkParams request;
            request.requester = m_hWnd;
            request.shareId = ShareId();
            // File id 0 means the share's own link; the delete button of a row sends the id of
            // that row's item.
            request.fileId = 0;
            PanelPostWebCall(request);
        }
        // Needed after both branches: the list's answer is what enables the check box and the
        // field again, not the answer to the create or delete.
        RequestLinks();
        return;
    }
    if (control != nullptr && control == LinkEdit()) {
        if (HIWORD(wParam) == EN_SETFOCUS) SendMessageW(control, EM_SETSEL, 0, -1);
        return;
    }
    const bool closeButton = control != nullptr && control == CloseButton();
    if (closeButton || (LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == 0)) EndIfLive(-1);
}

void CPublicLinkListDialog::OnAnswer(int32_t value, const HTTPSParams* request) {
    if (request == nullptr) return;
    switch (request->message) {
        case kHTTPSGetPublicLinks: {
            if (m_pendingPath.IsEmpty()) m_spinner.StopSpinner();
            m_check.ModifyStyle(JUX::AWS_ENABLED, JUX::AWS_ENABLED);
            EnableWindow(CheckBox(), TRUE);
            m_edit.SetEditEnabled(true);
            // The controls were enabled above, before this test, so a failed list leaves the panel
            // usable. It also leaves the rows and the cache as they were.
            if (value != 0) return;
            const auto& answer = static_cast<const HTTPS_GetPublicLinksParams&>(*request);
            if (PublicLinkCache* cache = GetPanelServices().linkCache) cache->Store(ShareId(), answer.links);
            Refresh(&answer.links, false);
            return;
        }
        case kHTTPSCreatePublicLink: {
            const auto& answer = static_cast<const HTTPS_CreatePublicLinkParams&>(*request);
            // Only the share's own link (id 0) has a field to show it in. A link made for an item
            // inside the share appears as a row with the next list.
            if (answer.fileId == 0) {
                m_edit.SetText(Wide(TJUXStringW::FromUtf8(answer.link.CStr(), answer.link.GetLength())));
                PostSetFocus(m_edit.m_hWnd);
                SendMessageW(m_edit.m_hWnd, EM_SETSEL, 0, -1);
            }
            m_pendingPath = TJUXStringW();
            return;
        }
        case kHTTPSDeletePublicLink: {
            const auto& answer = static_cast<const HTTPS_DeletePublicLinkParams&>(*request);
            if (answer.fileId == 0) m_edit.SetText(u"");
            return;
        }
        default:
            return;
    }
}

void CPublicLinkListDialog::OnListNotify(const JUX::GroupListNotify& notify) {
    HWND list = ListWindow();
    if (notify.hdr.code == JUX::kGlnSelectionChanged) {
        SendMessageW(list, JUX::kGlGetRowCount, 0, 0);
        // The row losing the selection is rebuilt as unselected and the new one as selected.
        // Either index may be out of range, for instance when nothing was selected, and is then
        // skipped.
        if (notify.row >= 0 && static_cast<size_t>(notify.row) < m_links.size()) {
            SetListRow(list, notify.row, MakeLinkRow(LinkAt(notify.row), false));
        }
        if (notify.newRow >= 0 && static_cast<size_t>(notify.newRow) < m_links.size()) {
            SetListRow(list, notify.newRow, MakeLinkRow(LinkAt(notify.newRow), true));
        }
        SendMessageW(list, JUX::kGlLayout, 0, 0);
        LayoutPass(0);
        return;
    }
    if (notify.hdr.code != JUX::kGlnClick) return;
    const PublicLinkInfo& link = LinkAt(notify.row);
    if (notify.cell == 3) {
        CopyToClipboard(link.URL);
    } else if (notify.cell == 4) {
        HTTPS_DeletePublicLinkParams request;
        request.requester = m_hWnd;
        request.shareId = ShareId();
        request.fileId = link.FileId;
        PanelPostWebCall(request);
        SpinnerRunning(true);
        LayoutPass(JUX::kLayoutSizeFromLimits);
        RequestLinks();
    }
}

void CPublicLinkListDialog::CopyToClipboard(const TJUXStringW& text) {
    if (!OpenClipboard(nullptr)) return;
    // Two bytes for each UTF-16 unit plus two for the terminator CF_UNICODETEXT requires: 11
    // characters take 24 bytes. The memcpy below copies the terminator from CStr() along with the
    // text.
    const size_t bytes = 2 * static_cast<size_t>(text.GetLength()) + 2;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block != nullptr) {
        if (void* memory = GlobalLock(block)) {
            std::memcpy(memory, text.CStr(), bytes);
            GlobalUnlock(block);
            // Emptied only when the new text is ready, so a failed allocation or lock leaves the
            // earlier clipboard content in place.
            EmptyClipboard();
            // On success the system owns the block and it must not be freed here; it is freed only
            // when the hand-over fails.
            if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) GlobalFree(block);
        } else {
            GlobalFree(block);
        }
    }
    CloseClipboard();
}

}  // namespace vesku::app
