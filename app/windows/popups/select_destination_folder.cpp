/*
 * Runs the popup that asks where a share should be placed and turns the answer into a join
 * request. WM_INITDIALOG builds the controls, registers the window for drops and enters add mode;
 * after that, typing, the folder chooser and drops all write to the location edit of the current
 * mode and re-evaluate the accept button. Accept combines the edits into one path and passes it to
 * AcceptDestination, which calls back through the IDestinationFolderHost methods to join the share
 * and show boxes. Most cancelling and closing paths, and success too, end in EndWith, which closes
 * open child boxes before the popup itself. The mode decides which edit is read, so it must be set
 * before LocationEdit is used.
 */
#include "app/windows/popups/select_destination_folder.h"

#include <mutex>
#include <vector>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/ui_utilities.h"
#include "app/windows/popups/confirmations.h"
#include "app/windows/popups/message_dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/shell/drag_drop.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_folders.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/folder_chooser.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

// Message numbers for JUXLoadMessage. The start, merge-chooser and add-chooser texts go through
// WithName, which fills a {0} placeholder; the others are loaded as they are.
constexpr uint32_t kTextStartSyncing = 68;
constexpr uint32_t kTextAddAsNew = 126;
constexpr uint32_t kTextMergeExisting = 43;
constexpr uint32_t kTextLocation = 173;
constexpr uint32_t kTextBrowseForFolder = 40;
constexpr uint32_t kTextNewFolderName = 160;
constexpr uint32_t kTextBrowse = 170;
constexpr uint32_t kTextCancel = 49;
constexpr uint32_t kTextChooseMerge = 199;
constexpr uint32_t kTextChooseAdd = 263;
// Longest path taken from an edit, in UTF-16 units. The path buffers below add one element for the
// terminating null.
constexpr int kMaxPathChars = 260;
// Bottom margin of the button row while no error is shown. ShowError sets it to 0 and HideError
// puts it back.
constexpr int32_t kButtonRowBottom = 40;
// Slots in m_children, one for each kind of child box. They must stay below the array's size of 3,
// and EndWith walks the whole array to find open boxes.
constexpr int kChildMerge = 0;
constexpr int kChildExisting = 1;
constexpr int kChildError = 2;
// The chooser's flags: folders of the file system only, status line, validation, the newer look.
constexpr UINT kBrowseFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_STATUSTEXT | BIF_RETURNFSANCESTORS |
                              BIF_VALIDATE | BIF_NEWDIALOGSTYLE;

TJUXStringW g_lastChosenShareFolder;

// Guards g_childMaker only. The last chosen folder has no lock and relies on the GUI thread rule.
std::mutex g_makerLock;
DestinationChildMaker g_childMaker;

std::u16string Plain(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

std::u16string Text(uint32_t number) { return Plain(JUXLoadMessage(number)); }

// Loads a message and puts the name in place of {0}. The 3 is the length of that placeholder, so
// both must change together.
std::u16string WithName(uint32_t number, const TJUXStringW& name) {
    TJUXStringW text = JUXLoadMessage(number);
    text.ReplaceText(u"{0}", 3, name.CStr(), name.GetLength());
    return Plain(text);
}

// Adapter with the signature an edit control expects from EM_SETWORDBREAKPROC. It drops the text
// and the current position, so the result depends only on the length and the action, not on spaces
// or backslashes in the path.
int WholePathWordBreakProc(LPWSTR, int, int length, int action) { return WholePathWordBreak(action, length); }

constexpr uint32_t kTextOk = 209;

// The application's own boxes, used when nobody registered another maker.
ISyncPopup* MakeStandardChild(DestinationChildKind kind, const TJUXStringW& text, bool shared) {
    switch (kind) {
        case DestinationChildKind::kErrorBox: {
            auto* box = new CSUIMessageDialog();
            box->SetTitle(std::u16string(u"could not create vesku"));
            box->SetText(Plain(text));
            box->SetButtonCount(1);
            box->SetButtonText(0, Text(kTextOk));
            return box;
        }
        case DestinationChildKind::kExistingFolder:
            return new CExistingFolderMsgDlg(Plain(text));
        case DestinationChildKind::kMergeWarning:
            return new CHoldYourHorsesDialog(Plain(text), shared);
    }
    return nullptr;
}

}  // namespace

// Returns a reference to the global itself, so its content changes when another popup opens or
// accepts. Copy it if it must outlast that.
const TJUXStringW& LastChosenShareFolder() { return g_lastChosenShareFolder; }

// Takes effect for the next child box; a box already running is not touched, because RunChild
// works on its own copy of the maker.
void SetDestinationChildMaker(DestinationChildMaker maker) {
    std::lock_guard guard(g_makerLock);
    g_childMaker = std::move(maker);
}

// The owner's result pointer is kept, not copied, so it must stay valid for as long as the popup
// can accept. It may be null when the owner does not want the path.
CSelectDestinationFolderDialog::CSelectDestinationFolderDialog(uint64_t shareId, const TJUXStringW& shareName,
                                                               TJUXStringW* ownerResult)
    : ISyncPopup(shareId), m_ownerResult(ownerResult), m_shareName(shareName) {}

// Covers a popup deleted while its window still exists. Normally WM_DESTROY has already revoked
// the registration and the window check skips this.
CSelectDestinationFolderDialog::~CSelectDestinationFolderDialog() {
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) RevokeDragDrop(m_hWnd);
}

bool CSelectDestinationFolderDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                          LRESULT& result) {
    switch (message) {
        case WM_CLOSE:
            // The folder chooser runs its own modal loop inside Browse, so it is told to close
            // before the popup ends. IsWindow is needed because the stored handle can outlive the
            // chooser's window until Browse clears it.
            if (m_browserWindow != nullptr && IsWindow(m_browserWindow)) SendMessageW(m_browserWindow, WM_CLOSE, 0, 0);
            EndWith(-1);
            result = 0;
            return true;
        // Supplies the handle that WM_CLOSE needs while SHBrowseForFolderW is still running and
        // has returned nothing yet.
        case JUX::kMsgBrowseDialogOpened:
            m_browserWindow = reinterpret_cast<HWND>(lParam);
            result = 0;
            return true;
        case WM_NOTIFY:
            result = 0;
            return true;
        case WM_COMMAND: {
            const HWND from = reinterpret_cast<HWND>(lParam);
            // Tested before the sender is looked at, so a change in whichever edit re-evaluates
            // the accept button.
            if (HIWORD(wParam) == EN_CHANGE) {
                UpdateAcceptButton();
                result = 0;
                return true;
            }
            // Commands without a control, such as those from menus and accelerators, go to the
            // base class. The test also keeps a null sender from matching a control whose window
            // has not been created.
            if (from == nullptr) break;
            if (from == m_accept.m_wnd.m_hWnd) {
                // A command message can arrive without a real click, so the enabled state is
                // checked again here.
                if (IsWindowEnabled(from)) Accept();
            } else if (from == m_cancel.m_wnd.m_hWnd) {
                EndWith(-1);
            } else if (from == m_browse.m_wnd.m_hWnd) {
                Browse();
            } else if (from == m_radioAdd.m_wnd.m_hWnd) {
                SetMode(DestinationMode::kAdd);
            } else if (from == m_radioMerge.m_wnd.m_hWnd) {
                SetMode(DestinationMode::kMerge);
            } else {
                break;
            }
            result = 0;
            return true;
        }
        case WM_DESTROY:
            RevokeDragDrop(window);
            m_dropTarget = nullptr;
            break;
        default:
            break;
    }
    // The base class handles WM_INITDIALOG first and the popup's own set-up follows. WM_DESTROY
    // and unrecognised commands also reach the base class here.
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    if (message == WM_INITDIALOG) {
        g_lastChosenShareFolder.Reset();
        if (const auto* state =
                reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0))) {
            // The frame state comes back as a const pointer, so a copy is changed and sent back.
            // Only one option bit is added; the rest of the state is kept.
            JUX::SkinFrameState changed = *state;
            changed.options |= JUX::kFrameClientIsCaption;
            SendMessageW(window, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
        }
        SendMessageW(window, JUX::kMsgSetShape, 0, 0);
        if (const JUXGDI::CSkinData* skin = SkinOf(window)) {
            SendMessageW(window, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&skin->SyncMessage));
        }
        ShowWindow(window, SW_SHOW);
        Build();
        // Centred on the main window.
        ISyncUIApp* app = GetSyncUIApp();
        const HWND main = app != nullptr ? app->GetMainWindow() : nullptr;
        RECT mainRect{};
        if (main != nullptr && GetWindowRect(main, &mainRect)) {
            RECT client{};
            GetClientRect(window, &client);
            // For example, a main window spanning 100 to 1100 and a client width of 400 give a
            // left edge of 600 - 200 = 400. SWP_NOSIZE makes the two zero sizes irrelevant.
            // Without a main window the popup stays where it is.
            SetWindowPos(window, nullptr, (mainRect.left + mainRect.right) / 2 - client.right / 2,
                         (mainRect.top + mainRect.bottom) / 2 - client.bottom / 2, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        // RegisterDragDrop fails on a thread where OLE has not been initialised, so this has to
        // come first.
        OleInitialize(nullptr);
        m_dropTarget = new CDNDDropTarget(this);
        if (FAILED(RegisterDragDrop(window, m_dropTarget))) {
            // After a failed registration OLE holds no reference to the target. One is taken and
            // dropped so that the object's own Release runs, and the pointer is cleared.
            m_dropTarget->AddRef();
            m_dropTarget->Release();
            m_dropTarget = nullptr;
        }
        SendMessageW(m_addEdit.m_hWnd, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&WholePathWordBreakProc));
        SendMessageW(m_mergeEdit.m_hWnd, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&WholePathWordBreakProc));
        // Needs the controls from Build. The add location is still empty at this point, so accept
        // starts disabled; filling in the profile folder below is what can enable it, hence the
        // second update.
        SetMode(DestinationMode::kAdd);
        WCHAR profile[kMaxPathChars + 1] = {};
        if (SHGetSpecialFolderPathW(nullptr, profile, CSIDL_PROFILE, FALSE)) {
            LocationEdit().SetText(std::u16string(profile));
            UpdateAcceptButton();
        }
        return false;
    }
    return handled;
}

// Creates the controls in the order in which they are laid out. Each item joins its container
// before its window is created. Both location edits and the new-name controls are made once here;
// SetMode later only changes which of them are visible, so text typed in one mode survives a
// switch to the other.
void CSelectDestinationFolderDialog::Build() {
    auto content = [](HWND w) { ApplySkinTextStyle(w, TextStyle::kPageContent); };

    AddChild(&m_title);
    m_title.SetMargins(33, 25, 33, 0);
    m_title.m_hWeight = 1;
    Place(m_title, CreateSkinnedStatic(m_title, WithName(kTextStartSyncing, DestinationTitleName(m_shareName)),
                                       StaticAlign::kLeft));
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageTitle);

    AddChild(&m_separator);
    m_separator.SetMargins(33, 15, 33, 17);
    Place(m_separator, CreateSkinnedSeparator(m_separator));

    AddChild(&m_radioAdd);
    m_radioAdd.SetMargins(33, 0, 33, 0);
    Place(m_radioAdd, CreateSkinnedRadioButton(m_radioAdd, Text(kTextAddAsNew)));
    AddChild(&m_radioMerge);
    m_radioMerge.SetMargins(33, 5, 33, 0);
    Place(m_radioMerge, CreateSkinnedRadioButton(m_radioMerge, Text(kTextMergeExisting)));
    for (HWND radio : {m_radioAdd.m_wnd.m_hWnd, m_radioMerge.m_wnd.m_hWnd}) {
        ApplySkinRadioButtonStyle(radio);
        ApplySkinTextStyle(radio, TextStyle::kPageTitle);
    }
    SendMessageW(m_radioAdd.m_wnd.m_hWnd, BM_SETCHECK, BST_CHECKED, 0);

    AddChild(&m_locationLabel);
    m_locationLabel.SetMargins(35, 15, 33, 8);
    m_locationLabel.m_hWeight = 1;
    Place(m_locationLabel, CreateSkinnedStatic(m_locationLabel, Text(kTextLocation), StaticAlign::kLeft));
    content(m_locationLabel.m_wnd.m_hWnd);

    AddChild(&m_locationRow);
    m_locationRow.m_hWeight = 1;
    m_locationRow.AddChild(&m_column);
    m_column.m_hWeight = 1;
    // The two location edits are neighbours in the same column. Only one is visible at a time, so
    // they appear to the user as one field.
    for (CVeskuEdit* edit : {&m_addEdit, &m_mergeEdit}) {
        m_column.AddChild(edit);
        edit->SetMargins(33, 0, 10, 0);
        edit->m_hWeight = 1;
        edit->ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    }
    m_addEdit.Create(u"");
    m_mergeEdit.Create(Text(kTextBrowseForFolder));
    m_column.AddChild(&m_nameLabel);
    m_nameLabel.SetMargins(35, 14, 33, 8);
    m_nameLabel.m_hWeight = 1;
    Place(m_nameLabel, CreateSkinnedStatic(m_nameLabel, Text(kTextNewFolderName), StaticAlign::kLeft));
    content(m_nameLabel.m_wnd.m_hWnd);
    m_column.AddChild(&m_nameEdit);
    m_nameEdit.SetMargins(33, 0, 10, 0);
    m_nameEdit.m_hWeight = 1;
    m_nameEdit.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_CENTER);
    m_nameEdit.Create(u"");
    ShareInfo share;
    // The data provider's current name for the share is preferred; the name given to the
    // constructor is the fallback when the share is not found.
    m_nameEdit.SetText(Plain(DataProvider::LookupShareInfo(ShareId(), share) ? share.Name : m_shareName));
    m_locationRow.AddChild(&m_browse);
    m_browse.SetMargins(0, 0, 33, 0);
    m_browse.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    Place(m_browse, CreateSkinnedPushButton(m_browse, Text(kTextBrowse), kBrowseId));

    AddChild(&m_buttonRow);
    m_buttonRow.SetMargins(0, 15, 0, kButtonRowBottom);
    m_buttonRow.AddChild(&m_accept);
    m_accept.SetMargins(0, 0, 10, 0);
    Place(m_accept, CreateSkinnedPushButton(m_accept, u"add", kAcceptId));
    m_buttonRow.AddChild(&m_cancel);
    Place(m_cancel, CreateSkinnedPushButton(m_cancel, Text(kTextCancel), kCancelId));
    for (HWND button : {m_browse.m_wnd.m_hWnd, m_accept.m_wnd.m_hWnd, m_cancel.m_wnd.m_hWnd}) {
        ApplySkinButtonStyle(button, ButtonStyle::kNormal);
    }

    AddChild(&m_error);
    m_error.SetMargins(33, 10, 33, 40);
    m_error.m_hWeight = 1;
    m_error.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    Place(m_error, CreateSkinnedStatic(m_error, u"", StaticAlign::kLeft));
    ApplySkinTextStyle(m_error.m_wnd.m_hWnd, TextStyle::kErrorLabel);
    // The error line is created once, empty and hidden, so ShowError only has to set its text and
    // make it visible.
    m_error.ModifyStyle(JUX::AWS_VISIBLE, 0);
}

// Needed after a visibility or margin change, since those only alter the layout items. The
// placement is set again each time, so a popup that grew for an error is measured from the same
// limits once the error is gone.
void CSelectDestinationFolderDialog::Relayout() {
    SetPlacement(JUX::CAWPlacement{{360, 350}, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
}

void CSelectDestinationFolderDialog::ShowError(const TJUXStringW& text) {
    if (m_error.m_wnd.m_hWnd == nullptr) return;
    // The error line below brings its own margins of 10 above and 40 below, so the row gives up
    // its 40. Otherwise the gap between buttons and error would be 50 instead of 10.
    m_buttonRow.SetMargins(-1, -1, -1, 0);
    SetWindowTextW(m_error.m_wnd.m_hWnd, text.CStr());
    m_error.ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
    Relayout();
}

void CSelectDestinationFolderDialog::HideError() {
    if (m_error.m_wnd.m_hWnd == nullptr) return;
    m_buttonRow.SetMargins(-1, -1, -1, kButtonRowBottom);
    SetWindowTextW(m_error.m_wnd.m_hWnd, u"");
    m_error.ModifyStyle(JUX::AWS_VISIBLE, 0);
    Relayout();
}

// Does nothing before the window exists. It can be called from code as well as by a radio click,
// so it sets both radio checks itself. The error goes away because it belonged to the choice made
// in the previous mode.
void CSelectDestinationFolderDialog::SetMode(DestinationMode mode) {
    if (m_hWnd == nullptr) return;
    HideError();
    // Must precede the LocationEdit call below, which picks the edit by this field.
    m_mode = mode;
    const bool add = mode == DestinationMode::kAdd;
    m_addEdit.ModifyStyle(JUX::AWS_VISIBLE, add ? JUX::AWS_VISIBLE : 0);
    m_mergeEdit.ModifyStyle(JUX::AWS_VISIBLE, add ? 0 : JUX::AWS_VISIBLE);
    // A merge uses the chosen folder itself, so there is no new name to ask for.
    m_nameLabel.ModifyStyle(JUX::AWS_VISIBLE, add ? JUX::AWS_VISIBLE : 0);
    m_nameEdit.ModifyStyle(JUX::AWS_VISIBLE, add ? JUX::AWS_VISIBLE : 0);
    SetWindowTextW(m_accept.m_wnd.m_hWnd, add ? u"add" : u"merge");
    SendMessageW(m_radioAdd.m_wnd.m_hWnd, BM_SETCHECK, add ? BST_CHECKED : BST_UNCHECKED, 0);
    SendMessageW(m_radioMerge.m_wnd.m_hWnd, BM_SETCHECK, add ? BST_UNCHECKED : BST_CHECKED, 0);
    // Switching modes enables by the location alone; typing applies the whole rule.
    SetAcceptEnabled(!EditText(LocationEdit()).IsEmpty());
    Relayout();
}

// Returns an empty string for an edit without a window, and cuts longer text to 260 units: 300
// typed characters yield the first 260. The edit itself is not changed.
TJUXStringW CSelectDestinationFolderDialog::EditText(const CVeskuEdit& edit) const {
    if (edit.m_hWnd == nullptr) return TJUXStringW();
    std::u16string text = edit.GetText();
    if (text.size() > static_cast<size_t>(kMaxPathChars)) text.resize(kMaxPathChars);
    return TJUXStringW(text.c_str(), static_cast<int64_t>(text.size()));
}

// Applies the full rule for the current mode. An error on display refers to a path that is now
// being altered, so it is removed as well.
void CSelectDestinationFolderDialog::UpdateAcceptButton() {
    const HWND accept = m_accept.m_wnd.m_hWnd;
    if (accept == nullptr) return;
    const bool enable = DestinationAcceptEnabled(m_mode, EditText(LocationEdit()), EditText(m_nameEdit));
    const bool errorShown = IsWindowVisible(m_error.m_wnd.m_hWnd);
    if (errorShown) HideError();
    const bool changed = SetAcceptEnabled(enable);
    if (changed && !errorShown) LayoutPass(JUX::kLayoutSizeFromLimits);
}

bool CSelectDestinationFolderDialog::SetAcceptEnabled(bool enable) {
    // Through the layout item: a layout pass applies the item's state to the window.
    const bool was = (m_accept.GetEffectiveStyle() & JUX::AWS_ENABLED) != 0;
    m_accept.ModifyStyle(JUX::AWS_ENABLED, enable ? JUX::AWS_ENABLED : 0);
    return was != enable;
}

// In merge mode the title names the share; in add mode it names whatever is in the new-name edit
// at that moment, so it follows the user's typing.
std::u16string CSelectDestinationFolderDialog::BrowseTitle() {
    const TJUXStringW name =
        DestinationBrowseName(m_mode == DestinationMode::kMerge ? m_shareName : EditText(m_nameEdit));
    return WithName(m_mode == DestinationMode::kMerge ? kTextChooseMerge : kTextChooseAdd, name);
}

void CSelectDestinationFolderDialog::Browse() {
    // BROWSEINFOW holds only a pointer to this text, so the string has to live until the chooser
    // returns.
    const std::u16string title = BrowseTitle();
    m_browseTitle = u"Browse";
    m_browseInitialPath.clear();
    BROWSEINFOW info{};
    info.hwndOwner = m_hWnd;
    info.lpszTitle = title.c_str();
    info.ulFlags = kBrowseFlags;
    info.lpfn = &JUX::IPopupWithBrowseForFolder::BrowseCallbackProc;
    // The cast to the base comes first because this class has several bases: the callback gets a
    // bare number back, and the address of the whole object may differ from that of this base.
    info.lParam = reinterpret_cast<LPARAM>(static_cast<JUX::IPopupWithBrowseForFolder*>(this));
    ITEMIDLIST* chosen = SHBrowseForFolderW(&info);
    m_browserWindow = nullptr;
    if (chosen == nullptr) return;
    WCHAR path[kMaxPathChars + 1] = {};
    // The popup may have been closed while the chooser was running its own message loop, so its
    // edits are touched only if it is still live. The item list is freed in either case, as the
    // caller owns it.
    if (IsLive() && SHGetPathFromIDListW(chosen, path)) {
        LocationEdit().SetText(std::u16string(path));
        m_chosenPath = TJUXStringW(path);
        UpdateAcceptButton();
    }
    ILFree(chosen);
}

// Reads the edits afresh, so a path stored by Browse does not count if the user edited it later.
// AcceptDestination may run modal boxes through the host methods before it returns.
void CSelectDestinationFolderDialog::Accept() {
    m_chosenPath = DestinationChosenPath(m_mode, EditText(LocationEdit()), EditText(m_nameEdit));
    ShareInfo share;
    // If the data provider does not know the share, the join still goes ahead with just the id and
    // the name from the constructor.
    if (!DataProvider::LookupShareInfo(ShareId(), share)) {
        share.ShareId = ShareId();
        share.Name = m_shareName;
    }
    TJUXStringW accepted;
    switch (AcceptDestination(*this, m_mode, m_chosenPath, share, &accepted)) {
        case DestinationOutcome::kAccepted:
            // Both results are written before EndWith, so they are in place when the owner's modal
            // run returns with 0.
            g_lastChosenShareFolder = accepted;
            if (m_ownerResult != nullptr) *m_ownerResult = accepted;
            EndWith(0);
            return;
        case DestinationOutcome::kNoEngine:
            EndWith(-1);
            return;
        case DestinationOutcome::kInvalidFolder:
            m_chosenPath.Reset();
            return;
        default:
            return;
    }
}

// Child boxes run modal loops nested inside this popup's, so they are closed first to let those
// loops unwind. RunChild keeps the slots valid by clearing each one before deleting its box.
void CSelectDestinationFolderDialog::EndWith(int result) {
    for (ISyncPopup* child : m_children) {
        if (child != nullptr && child->IsLive()) SendMessageW(child->m_hWnd, WM_CLOSE, 0, 0);
    }
    EndIfLive(result);
}

int CSelectDestinationFolderDialog::RunChild(int slot, DestinationChildKind kind, const TJUXStringW& text,
                                             bool shared) {
    // The maker is copied under the lock and called outside it. Holding the lock through the call
    // would deadlock if the maker registered another one.
    DestinationChildMaker maker;
    {
        std::lock_guard guard(g_makerLock);
        maker = g_childMaker;
    }
    ISyncPopup* child = maker ? maker(kind, text, shared) : MakeStandardChild(kind, text, shared);
    if (child == nullptr) {
        // No box to show it in: the popup's own error line says it.
        if (kind != DestinationChildKind::kMergeWarning) ShowError(text);
        // Without a box there is no answer to return, so the caller sees the same 0 that a box
        // ending with 0 would give.
        return 0;
    }
    // Stored before the modal run so that EndWith can reach the box while it is open, and cleared
    // before the delete so that it cannot reach a freed one.
    m_children[slot] = child;
    const int result = child->RunModal(m_hWnd, SW_SHOW);
    m_children[slot] = nullptr;
    delete child;
    return result;
}

// ---- IDestinationFolderHost -----------------------------------------------------------------------------------

bool CSelectDestinationFolderDialog::HasEngine() { return GetAppGUIInterface() != nullptr; }

// Fetches the engine interface again rather than relying on an earlier HasEngine, as it may have
// gone in between; the join then reports ER_General.
ResultCode CSelectDestinationFolderDialog::JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) {
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return ER_General;
    return gui->JoinShareAt(share, reason, error);
}

bool CSelectDestinationFolderDialog::ReadDword(const WCHAR* valueName, DWORD* value) {
    return ReadRegistryDword(kAppRegistryKey, valueName, value);
}

// Moves the focus to the location edit of the current mode, where the user can correct the path
// straight away.
void CSelectDestinationFolderDialog::ShowErrorText(const TJUXStringW& text) {
    ShowError(text);
    SetFocus(LocationEdit().m_hWnd);
}

void CSelectDestinationFolderDialog::RunErrorBox(const TJUXStringW& text) {
    RunChild(kChildError, DestinationChildKind::kErrorBox, text, false);
}

void CSelectDestinationFolderDialog::RunExistingFolderBox(const TJUXStringW& path) {
    RunChild(kChildExisting, DestinationChildKind::kExistingFolder, path, false);
}

int CSelectDestinationFolderDialog::RunMergeWarning(const TJUXStringW& path, bool shared) {
    return RunChild(kChildMerge, DestinationChildKind::kMergeWarning, path, shared);
}

// ---- Drag and drop and the edits ------------------------------------------------------------------------------

bool CSelectDestinationFolderDialog::OnDragEnter(IDataObject* data, DWORD, POINTL) {
    ShowAndActivate();
    return DropIsSingleFolder(data);
}

// Does not look at the data again: OnDragEnter has judged it, and OnDrop checks the paths once
// more.
bool CSelectDestinationFolderDialog::OnDragOver(DWORD, POINTL) { return true; }

// The folder goes into the current mode's location edit; a drop does not switch modes. Reading the
// first path relies on the single-folder check having passed.
bool CSelectDestinationFolderDialog::OnDrop(IDataObject* data, DWORD, POINTL) {
    std::vector<TJUXStringW> paths;
    if (!GetDroppedPaths(data, &paths) || !PathListIsSingleFolder(paths)) return false;
    LocationEdit().SetText(Plain(paths[0]));
    UpdateAcceptButton();
    return true;
}

// Enter follows the same rule as a click and does nothing while the accept button is disabled.
void CSelectDestinationFolderDialog::OnEditReturn(HWND) {
    if (m_accept.m_wnd.m_hWnd != nullptr && IsWindowEnabled(m_accept.m_wnd.m_hWnd)) Accept();
}

void CSelectDestinationFolderDialog::OnEditEscape(HWND) { EndWith(-1); }

}  // namespace vesku::app
