// CSelectDestinationFolderDialog: the modal popup in which the user chooses where a share that is not yet on
// this computer goes, either into a new folder (a location and a new folder's name, "add") or merged into an
// existing folder ("merge"). It validates the choice, asks the engine to join the share there, creates the
// new folder or warns before a merge, and hands the chosen path back.
//
// Model
// - Modes: add (the start) and merge, switched by the radios at any time; each has its own location edit.
//   The accept button is enabled while the current location (and, when adding, the new name) is not empty.
// - Accepting runs the accept sequence (destination_folder_rules.h). It ends the run with 0 only when the
//   engine joined the share at the folder; then the owner's result and LastChosenShareFolder hold the path.
//   Any refusal keeps the popup open with the engine's reason; without an engine the run ends with -1.
// - Folders come from typing, from the folder chooser, or from one folder dropped onto the popup.
// - Child boxes (error box, existing-folder box, merge warning) run modally over the popup: the application's
//   message dialog, existing-folder box and merge warning, unless another maker is registered
//   (SetDestinationChildMaker, for tests). A box that cannot be made leaves its text on the popup's own error
//   line (a merge then goes ahead unwarned).
// - Closing sends WM_CLOSE to an open child box and to an open folder chooser, then ends with -1.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/windows/controls/app_controls.h"
#include "app/windows/controls/drop_target.h"
#include "app/windows/popups/destination_folder_rules.h"
#include "app/windows/popups/sync_popup.h"
#include "ui/toolkit/dialogs/browse_for_folder.h"

namespace vesku::app {

// The path of the last accepted destination; emptied whenever such a popup opens.
const TJUXStringW& LastChosenShareFolder();

enum class DestinationChildKind { kErrorBox, kExistingFolder, kMergeWarning };
// Makes a child box (not yet created): the error box with `text`, the existing-folder box or the merge
// warning for the folder `text` (`shared` for a shared share). Null: the kind cannot be made. An empty maker
// restores the application's boxes.
using DestinationChildMaker =
    std::function<ISyncPopup*(DestinationChildKind kind, const TJUXStringW& text, bool shared)>;
void SetDestinationChildMaker(DestinationChildMaker maker);

class CSelectDestinationFolderDialog : public ISyncPopup,
                                       public JUX::IPopupWithBrowseForFolder,
                                       public IDNDDropTargetCallback,
                                       public IVeskuEditEventHandler,
                                       private IDestinationFolderHost {
public:
    // Control ids.
    static constexpr int kAcceptId = IDOK;
    static constexpr int kCancelId = IDCANCEL;
    static constexpr int kBrowseId = 1001;

    CSelectDestinationFolderDialog(uint64_t shareId, const TJUXStringW& shareName, TJUXStringW* ownerResult);
    ~CSelectDestinationFolderDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndWith(-1); }

    // IDNDDropTargetCallback
    bool OnDragEnter(IDataObject* data, DWORD keyState, POINTL point) override;
    bool OnDragOver(DWORD keyState, POINTL point) override;
    void OnDragLeave() override {}
    bool OnDrop(IDataObject* data, DWORD keyState, POINTL point) override;

    // IVeskuEditEventHandler
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND) override { UpdateAcceptButton(); }
    void OnEditReturn(HWND edit) override;
    void OnEditEscape(HWND edit) override;
    void OnEditTextLimit(HWND) override {}

    // What tests and pictures look at.
    DestinationMode Mode() const { return m_mode; }
    HWND AcceptButton() const { return m_accept.m_wnd.m_hWnd; }
    HWND BrowseButton() const { return m_browse.m_wnd.m_hWnd; }
    HWND AddRadio() const { return m_radioAdd.m_wnd.m_hWnd; }
    HWND MergeRadio() const { return m_radioMerge.m_wnd.m_hWnd; }
    CVeskuEdit& AddLocationEdit() { return m_addEdit; }
    CVeskuEdit& MergeLocationEdit() { return m_mergeEdit; }
    CVeskuEdit& NewNameEdit() { return m_nameEdit; }
    HWND ErrorText() const { return m_error.m_wnd.m_hWnd; }
    HWND TitleText() const { return m_title.m_wnd.m_hWnd; }
    HWND BrowserWindow() const { return m_browserWindow; }
    // The title the folder chooser gets in the current mode.
    std::u16string BrowseTitle();
    void SetMode(DestinationMode mode);
    void Accept();
    void Browse();

private:
    void Build();
    void ShowError(const TJUXStringW& text);
    void HideError();
    void Relayout();
    void UpdateAcceptButton();
    // True when the state changed.
    bool SetAcceptEnabled(bool enable);
    CVeskuEdit& LocationEdit() { return m_mode == DestinationMode::kMerge ? m_mergeEdit : m_addEdit; }
    TJUXStringW EditText(const CVeskuEdit& edit) const;
    int RunChild(int slot, DestinationChildKind kind, const TJUXStringW& text, bool shared);
    void EndWith(int result);

    // IDestinationFolderHost
    bool HasEngine() override;
    ResultCode JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) override;
    bool ReadDword(const WCHAR* valueName, DWORD* value) override;
    void ShowErrorText(const TJUXStringW& text) override;
    void RunErrorBox(const TJUXStringW& text) override;
    void RunExistingFolderBox(const TJUXStringW& path) override;
    int RunMergeWarning(const TJUXStringW& path, bool shared) override;

    HWND m_browserWindow = nullptr;
    TJUXStringW* m_ownerResult;
    DestinationMode m_mode = DestinationMode::kAdd;
    TJUXStringW m_shareName;
    TJUXStringW m_chosenPath;
    ISyncPopup* m_children[3] = {};
    CDNDDropTarget* m_dropTarget = nullptr;

    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_title, m_separator, m_radioAdd, m_radioMerge, m_locationLabel;
    JUX::CAlignedWndCont m_locationRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL | JUX::AWS_VALIGN_TOP};
    JUX::CAlignedWndCont m_column{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_VALIGN_TOP};
    CVeskuEdit m_addEdit{this}, m_mergeEdit{this}, m_nameEdit{this};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_nameLabel, m_browse;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL |
                                     JUX::AWS_HALIGN_CENTER};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_accept, m_cancel, m_error;
};

}  // namespace vesku::app
