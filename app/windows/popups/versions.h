// The versions panel: the archived versions of one file of a share as the web service keeps them, one row
// per version (change time, size) with a radio mark to pick one; a plain floating panel run modally.
//
// Model
// - One request per SetFile: a spinner with "retrieving list" until the answer (30026 for 1041). A failed
//   answer leaves only the header; no versions names the file; versions fill the list, the first row bold
//   and without a radio mark.
// - The request asks for the file's path relative to the share's folder; a path outside the folder sends no
//   request and shows the no-versions text at once.
// - "restore" has no action and the result row stays hidden; Escape does not close the panel (its buttons
//   carry no standard identifiers): only "close" and the header's close button do.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/windows/popups/panel_parts.h"
#include "app/windows/popups/sync_popup.h"

namespace vesku::app {

class CVersionListDialog : public ISyncPanel, public IVeskuEditEventHandler {
public:
    CVersionListDialog(uint64_t shareId, const TJUXStringW& filePath);
    ~CVersionListDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void UpdateShare(const ShareInfo&) override {}
    void Close() override { EndIfLive(-1); }
    void SetFile(uint64_t shareId, const TJUXStringW& path);

    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND) override {}
    void OnEditReturn(HWND) override {}
    void OnEditEscape(HWND) override {}
    void OnEditTextLimit(HWND) override {}

    // Views for tests and screenshots.
    const std::u16string& FileName() const { return m_fileName; }
    const TJUXStringW& RequestPath() const { return m_requestPath; }
    int32_t SelectedRow() const { return m_selected; }
    HWND ListWindow() const { return m_list.m_wnd.m_hWnd; }
    HWND TitleWindow() const { return m_title.m_wnd.m_hWnd; }
    HWND NoVersionsText() const { return m_noVersions.m_wnd.m_hWnd; }
    HWND SpinnerText() const { return m_spinnerText.m_wnd.m_hWnd; }
    HWND CloseButton() const { return m_close.m_wnd.m_hWnd; }
    HWND HeaderCloseButton() const { return m_headerClose.m_wnd.m_hWnd; }
    bool Shown(const JUX::CAlignedWnd& item) const { return (item.GetEffectiveStyle() & JUX::AWS_VISIBLE) != 0; }
    bool VersionBoxShown() const { return Shown(m_versionBox); }
    bool NoVersionsShown() const { return Shown(m_noVersionsBox); }
    bool ButtonRowShown() const { return Shown(m_buttonRow); }
    bool RestoreShown() const { return Shown(m_restore); }
    bool SpinnerRowShown() const { return Shown(m_spinnerRow); }
    bool ResultRowShown() const { return Shown(m_resultRow); }

private:
    void OnInitDialog();
    void BuildControls();
    void RequestVersions();
    void LayoutUpdate();
    void OnAnswer(int32_t value, const HTTPSParams* request);
    void OnListNotify(const JUX::GroupListNotify& notify);
    void SetRadio(int32_t row, int32_t image);
    static void Show(JUX::CAlignedWnd& item, bool visible);

    TJUXStringW m_filePath;
    TJUXStringW m_requestPath;
    std::u16string m_fileName;
    int32_t m_selected = -1;
    bool m_built = false;
    bool m_outside = false;

    JUX::CAlignedWndCont m_headerRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CWindowItem m_headerClose;
    CWindowItem m_separator;
    JUX::CAlignedWndCont m_noVersionsBox{JUX::AWS_VISIBLE | JUX::AWS_ENABLED};
    CWindowItem m_noVersions;
    JUX::CAlignedWndCont m_versionBox{JUX::AWS_VISIBLE | JUX::AWS_ENABLED};
    CWindowItem m_title;
    JUX::CAlignedWndCont m_columns{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CWindowItem m_changedAt;
    CWindowItem m_size;
    CWindowItem m_listSeparator;
    CFixedItem m_list;
    CListNotifySink m_listSink;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CWindowItem m_restore;
    CWindowItem m_close;
    JUX::CAlignedWndCont m_spinnerRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CSpinner m_spinner;
    CWindowItem m_spinnerText;
    JUX::CAlignedWndCont m_resultRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CWindowItem m_resultImage;
    CWindowItem m_resultText;
    JUX::CAlignedWndCont m_bottom{JUX::AWS_VISIBLE | JUX::AWS_ENABLED};
};

}  // namespace vesku::app
