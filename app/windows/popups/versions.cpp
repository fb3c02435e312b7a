/*
 * Builds a modal panel that asks the web service for one file's archived versions and shows a
 * spinner, a list or a no-versions text. Control runs through window messages: WM_INITDIALOG
 * builds the controls and calls SetFile, which works out the request path and goes on to
 * RequestVersions; the reply comes back as kMessageWebResult and OnAnswer picks the box to show.
 * Boxes are switched by a visibility style bit, and a layout pass must follow for the window to
 * match. The controls have to exist before SetFile runs, because a path outside the share is
 * answered inside that same call. The chosen row is shared state: SetFile clears it, a click sets
 * it and OnAnswer reads it while building rows.
 */
#include "app/windows/popups/versions.h"

#include <algorithm>

#include "app/shell/data_provider.h"
#include "app/windows/popups/panel_rows.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {

namespace {

constexpr uint32_t kListOptions = JUX::kGlNotifySelf | JUX::kGlHotTracking;
constexpr int32_t kRowHeight = 28;
constexpr int32_t kMaxRows = 7;
constexpr uint32_t kTop = JUX::AWS_VALIGN_TOP;

// The mask clears the whole top byte before the new bits go in, so horizontal and vertical
// alignment must be passed together, as in AWS_HALIGN_CENTER | kTop; a second call would drop what
// the first one set there.
void Align(JUX::CAlignedWnd& item, uint32_t alignment) { item.ModifyStyle(0xFF000000u, alignment); }

}  // namespace

CVersionListDialog::CVersionListDialog(uint64_t shareId, const TJUXStringW& filePath)
    : ISyncPanel(shareId, true), m_filePath(filePath) {}

CVersionListDialog::~CVersionListDialog() = default;

void CVersionListDialog::Show(JUX::CAlignedWnd& item, bool visible) {
    item.ModifyStyle(JUX::AWS_VISIBLE, visible ? JUX::AWS_VISIBLE : 0);
}

bool CVersionListDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    if (message == WM_INITDIALOG) {
        // The base handles the message first, but its result and return value are replaced. FALSE
        // is the WM_INITDIALOG reply that stops the dialog manager from setting its default focus.
        ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
        OnInitDialog();
        result = FALSE;
        return true;
    }
    // Taken before the base sees it. wParam is the result value and lParam points to the request,
    // which OnAnswer reads during this message without storing the pointer.
    if (message == kMessageWebResult) {
        OnAnswer(static_cast<int32_t>(wParam), reinterpret_cast<const HTTPSParams*>(lParam));
        result = 0;
        return true;
    }
    if (ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
    switch (message) {
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            // Buttons are told apart by window handle, not by command number. The null test
            // matters because a command without a control has lParam 0, which would equal the
            // handle of a button not created yet.
            if (control != nullptr && (control == CloseButton() || control == HeaderCloseButton())) EndIfLive(-1);
            result = 0;
            return true;
        }
        case WM_CLOSE:
            Close();
            result = 0;
            return true;
        default:
            return false;
    }
}

void CVersionListDialog::OnInitDialog() {
    SetWindowTextW(m_hWnd, u"versions");
    SendMessageW(m_hWnd, JUX::kMsgSetShape, 0, 0);
    BuildControls();
    // Needs the controls from BuildControls: it sets the title and clears the list. Its closing
    // layout also means the window is shown with its contents already arranged.
    SetFile(ShareId(), m_filePath);
    if (HasAnchor()) ISyncPanel::PlaceAtAnchor(m_anchor, 0);
    ShowAndActivate();
}

void CVersionListDialog::BuildControls() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    AddChild(&m_headerRow);
    m_headerRow.m_hWeight = 1;
    Align(m_headerRow, JUX::AWS_HALIGN_RIGHT);
    m_headerRow.AddChild(&m_headerClose);
    Place(m_headerClose, CreateSkinnedImageButton(m_headerClose, true));
    AddChild(&m_separator);
    Place(m_separator, CreateSkinnedSeparator(m_separator));

    AddChild(&m_noVersionsBox);
    m_noVersionsBox.m_hWeight = 1;
    m_noVersionsBox.m_vWeight = 1;
    m_noVersionsBox.AddChild(&m_noVersions);
    Place(m_noVersions, CreateSkinnedStatic(m_noVersions, u"", StaticAlign::kCenter));
    ApplySkinTextStyle(m_noVersions.m_wnd.m_hWnd, TextStyle::kPageContent);
    m_noVersions.m_hWeight = 1;
    Align(m_noVersions, JUX::AWS_HALIGN_CENTER | kTop);

    AddChild(&m_versionBox);
    m_versionBox.m_hWeight = 1;
    m_versionBox.m_vWeight = 1;
    m_versionBox.AddChild(&m_title);
    Place(m_title, CreateSkinnedStatic(m_title, u"", StaticAlign::kLeft));
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageTitle);
    m_title.m_hWeight = 1;
    Align(m_title, kTop);
    m_versionBox.AddChild(&m_columns);
    m_columns.AddChild(&m_changedAt);
    m_columns.AddChild(&m_size);
    Place(m_changedAt, CreateSkinnedStatic(m_changedAt, u"", StaticAlign::kNoWrap));
    Place(m_size, CreateSkinnedStatic(m_size, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_changedAt.m_wnd.m_hWnd, TextStyle::kPageSmallText);
    ApplySkinTextStyle(m_size.m_wnd.m_hWnd, TextStyle::kPageSmallText);
    m_changedAt.m_hWeight = 5;
    m_size.m_hWeight = 3;
    Align(m_changedAt, kTop);
    Align(m_size, kTop);
    m_versionBox.AddChild(&m_listSeparator);
    Place(m_listSeparator, CreateSkinnedSeparator(m_listSeparator));
    m_versionBox.AddChild(&m_list);
    std::vector<JUXGDI::SkinStateDrawInfo> looks;
    std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> images;
    // With no skin both vectors stay empty and the list is still created, just without looks and
    // icons. The order of the looks fixes their indexes: normal is 0, bold is 1.
    if (skin != nullptr) {
        looks = {skin->SyncVersionListNormalStateDrawInfo, skin->SyncVersionListBoldStateDrawInfo};
        images = {skin->SyncFileVersionListIcons};
    }
    HWND list = CreatePanelList(m_list, kListOptions, nullptr, std::move(looks), std::move(images));
    if (list != nullptr) {
        // The handler is set before subclassing, so no notification can meet an empty one.
        // Capturing this fits because the sink is a member of the panel.
        m_listSink.onNotify = [this](const JUX::GroupListNotify& notify) { OnListNotify(notify); };
        m_listSink.SubclassWindow(list);
    }

    AddChild(&m_buttonRow);
    Align(m_buttonRow, JUX::AWS_HALIGN_CENTER);
    m_buttonRow.AddChild(&m_restore);
    m_buttonRow.AddChild(&m_close);
    Place(m_restore, CreateSkinnedPushButton(m_restore, u"restore", 0));
    Place(m_close, CreateSkinnedPushButton(m_close, u"close", 0));
    ApplySkinButtonStyle(m_restore.m_wnd.m_hWnd, ButtonStyle::kNormal);
    ApplySkinButtonStyle(m_close.m_wnd.m_hWnd, ButtonStyle::kNormal);

    AddChild(&m_spinnerRow);
    Align(m_spinnerRow, JUX::AWS_HALIGN_CENTER);
    m_spinnerRow.AddChild(&m_spinner);
    m_spinnerRow.AddChild(&m_spinnerText);
    m_spinner.Create();
    m_spinner.SetImageList(skin != nullptr ? skin->SyncSpinner.get() : nullptr);
    Align(m_spinner, JUX::AWS_HALIGN_CENTER | kTop);
    Place(m_spinnerText, CreateSkinnedStatic(m_spinnerText, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_spinnerText.m_wnd.m_hWnd, TextStyle::kPageContent);

    // Built for a restore result that nothing produces yet: it stays hidden.
    AddChild(&m_resultRow);
    m_resultRow.AddChild(&m_resultImage);
    m_resultRow.AddChild(&m_resultText);
    Place(m_resultImage,
          CreateSkinnedImage(m_resultImage, skin != nullptr ? skin->SyncVersionListIcons.get() : nullptr, 0));
    Place(m_resultText, CreateSkinnedStatic(m_resultText, u"", StaticAlign::kNoWrap));
    AddChild(&m_bottom);

    AddFrameOptions(m_hWnd, JUX::kFrameClientIsCaption);
    SetWindowTextW(m_changedAt.m_wnd.m_hWnd, u"changed at");
    SetWindowTextW(m_size.m_wnd.m_hWnd, u"size");
    Show(m_resultRow, false);
    // The containers are declared visible, so those that depend on an answer are hidden here. The
    // spinner row is left alone, since the SetFile call that follows either shows it or has
    // OnAnswer hide it.
    Show(m_buttonRow, false);
    Show(m_noVersionsBox, false);
    Show(m_versionBox, false);
    m_built = true;
    LayoutPass(JUX::kLayoutSizeFromLimits);
}

void CVersionListDialog::SetFile(uint64_t, const TJUXStringW& path) {
    // OnInitDialog passes m_filePath itself, so this can be a self-assignment and path may alias
    // the member.
    m_filePath = path;
    m_fileName = VersionFileName(path);
    ShareInfo share;
    // If the share lookup fails, ShareRequestPath is not called and m_requestPath would still hold
    // the previous file's path; that is why it is emptied below whenever m_outside is true.
    m_outside = !DataProvider::Instance()->GetShareInfo(ShareId(), share) ||
                !ShareRequestPath(path, share.FolderName, &m_requestPath);
    if (m_outside) m_requestPath = TJUXStringW();
    if (m_built) {
        TJUXStringW title;
        title.Format(u"Archived versions of \"%s\"", m_fileName.c_str());
        SetWindowTextW(TitleWindow(), title.CStr());
    }
    if (HWND list = ListWindow()) {
        SendMessageW(list, JUX::kGlGetRowCount, 0, 0);
        SendMessageW(list, JUX::kGlSetRowCount, 0, 0);
    }
    // Must come before any answer is handled, because OnAnswer marks rows from this index and an
    // old one would point into another file's list.
    m_selected = -1;
    RequestVersions();
    LayoutUpdate();
}

void CVersionListDialog::RequestVersions() {
    Show(m_buttonRow, false);
    Show(m_noVersionsBox, false);
    Show(m_versionBox, false);
    if (m_outside) {
        // Nothing of this share to ask for: answer at once as the service does for a file without versions.
        HTTPS_GetFileVersionsParams none;
        OnAnswer(0, &none);
        return;
    }
    if (m_built) {
        m_spinner.StartSpinner();
        Show(m_spinner, true);
        SetWindowTextW(SpinnerText(), u"retrieving list");
        Show(m_spinnerRow, true);
        LayoutUpdate();
    }
    HTTPS_GetFileVersionsParams request;
    request.requester = m_hWnd;
    request.shareId = ShareId();
    request.path = m_requestPath;
    PanelPostWebCall(request);
}

void CVersionListDialog::LayoutUpdate() {
    m_headerClose.SetMargins(0, 20, 27, 0);
    m_separator.SetMargins(34, 34, 34, 0);
    m_noVersions.SetMargins(34, 14, 34, 0);
    m_title.SetMargins(34, 14, 34, 0);
    m_columns.SetMargins(0, 20, 0, 0);
    m_changedAt.SetMargins(74, 0, 0, 0);
    m_size.SetMargins(6, 0, 0, 0);
    m_listSeparator.SetMargins(34, 5, 34, 0);
    m_list.SetMargins(34, 0, 34, 0);
    m_buttonRow.SetMargins(0, 12, 0, 0);
    m_restore.SetMargins(0, 0, 10, 0);
    m_spinnerRow.SetMargins(0, 10, 0, 0);
    m_spinner.SetMargins(0, 0, 5, 0);
    m_resultRow.SetMargins(0, 10, 0, 0);
    m_resultImage.SetMargins(0, 0, 5, 3);
    m_bottom.SetMargins(0, 0, 0, 35);
    // The height follows the rows the list holds now, so the row count has to be set before this
    // method is called. Without a list window it counts as 0.
    const auto rows =
        ListWindow() != nullptr ? static_cast<int32_t>(SendMessageW(ListWindow(), JUX::kGlGetRowCount, 0, 0)) : 0;
    // Three rows give 3 * 28 = 84; ten rows are capped at 7 * 28 = 196.
    m_list.minimumHeight = kRowHeight * std::min(rows, kMaxRows);
    if (HWND list = ListWindow()) {
        // The height limit is set only past the cap: 7 rows leave it 0, 8 rows make it 196. A
        // stack variable is enough because SendMessageW returns after the list has handled the
        // message.
        SIZE maxSize{0, rows > kMaxRows ? kRowHeight * kMaxRows : 0};
        SendMessageW(list, JUX::kGlSetMaxSize, 0, reinterpret_cast<LPARAM>(&maxSize));
    }
    if (m_hWnd == nullptr) return;
    LayoutPass(JUX::kLayoutSizeFromLimits);
    SetPlacement(JUX::CAWPlacement{{415, 200}, {415, 200}, 1});
}

void CVersionListDialog::OnAnswer(int32_t value, const HTTPSParams* request) {
    // This check also makes the static_cast below valid: only a request of this kind has a
    // versions member to read.
    if (request == nullptr || request->message != kHTTPSGetFileVersions) return;
    if (m_built) {
        m_spinner.StopSpinner();
        Show(m_spinnerRow, false);
        LayoutUpdate();
    }
    // The spinner is already gone and RequestVersions hid the boxes and buttons, so a failed
    // answer leaves just the header.
    if (value != 0) return;
    const auto& answer = static_cast<const HTTPS_GetFileVersionsParams&>(*request);
    if (!answer.versions.empty()) {
        Show(m_noVersionsBox, false);
        Show(m_versionBox, true);
        Show(m_restore, true);
        Show(m_buttonRow, true);
        LayoutUpdate();
        HWND list = ListWindow();
        SendMessageW(list, JUX::kGlGetRowCount, 0, 0);
        // Dropping to zero first discards earlier rows; the new count must then be set before
        // SetListRow can address rows 0 to count - 1.
        SendMessageW(list, JUX::kGlSetRowCount, 0, 0);
        const auto count = static_cast<int32_t>(answer.versions.size());
        SendMessageW(list, JUX::kGlSetRowCount, static_cast<WPARAM>(count), 0);
        int32_t i = 0;
        for (const FileVersionRecord& version : answer.versions) {
            SetListRow(list, i, MakeVersionRow(i, m_selected, count, version));
            ++i;
        }
        SendMessageW(list, JUX::kMsgSetShape, 0, 0);
        SendMessageW(list, JUX::kGlLayout, 0, 0);
        // The layout before filling saw an empty list. This one reads the new count, so three
        // versions raise the list's minimum height from 0 to 84.
        LayoutUpdate();
        return;
    }
    TJUXStringW text;
    // The file name is repeated here because the title that also carries it sits in the version
    // box, which is hidden in this state. Only the close button remains in the button row.
    text.Format(u"No archived versions available for\r\n\"%s\"", m_fileName.c_str());
    SetWindowTextW(NoVersionsText(), text.CStr());
    Show(m_versionBox, false);
    Show(m_restore, false);
    Show(m_noVersionsBox, true);
    Show(m_buttonRow, true);
    LayoutUpdate();
}

void CVersionListDialog::SetRadio(int32_t row, int32_t image) {
    HWND list = ListWindow();
    // The list's own row is read-only here, so it is copied, changed in cell 1 and written back. A
    // missing list or row yields null and nothing happens, as with a row of fewer than two cells.
    const auto* own = reinterpret_cast<const JUX::GroupListRowInfo*>(SendMessageW(list, JUX::kGlGetRow, row, 0));
    if (own == nullptr || own->cells.size() < 2) return;
    JUX::GroupListRowInfo copy = *own;
    copy.cells[1].imageIndex = image;
    SetListRow(list, row, copy);
    SendMessageW(list, JUX::kGlLayout, 0, 0);
}

void CVersionListDialog::OnListNotify(const JUX::GroupListNotify& notify) {
    // Clicking the chosen row again does nothing, so a choice can be moved but not cleared by a
    // repeated click.
    if (notify.hdr.code != JUX::kGlnClick || notify.row == m_selected) return;
    SetRadio(notify.row, 1);
    // The old index is needed before it is overwritten: with row 2 chosen, a click on row 4 gives
    // row 4 image 1, row 2 image 0, and then stores 4. At -1 there is no earlier mark to remove.
    if (m_selected != -1) SetRadio(m_selected, 0);
    m_selected = notify.row;
}

}  // namespace vesku::app
