// The application's skinned message box and its existing-folder variant.
//
// Model
// - CSUIMessageDialog: a modal popup with a title, a text, up to four push buttons in a centred row and a
//   hidden spinner row with a status text. Its result is the index of the pressed button, or -1 when it is
//   closed any other way (Enter, Escape, WM_CLOSE, a command without a control). A button count outside
//   0..4 leaves the four buttons as built (all shown, captions empty).
// - Subclasses build their own message area (CreateMessageArea) and see every command first
//   (PreviewCommand).
// - CExistingFolderMsgDlg: says that a folder of that name exists and links to it; the link opens the
//   folder and the box stays.
// - Only the normal look is built; the compact look is not (nothing asks for it).
// - GUI thread only.
#pragma once

#include <string>

#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/sync_popup.h"

namespace vesku::app {

// The message popups' common look: the program's icons, dragged by the client area, the shape and
// background of the skin's "Message" item, the title "Vesku"; then shown.
void ApplyMessageLook(HWND window);

class CSUIMessageDialog : public ISyncPopup {
public:
    CSUIMessageDialog();
    ~CSUIMessageDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    // Ends the box with -1 while its window exists.
    void Close() override { EndIfLive(-1); }

    void SetTitle(const std::u16string& title) { m_title = title; }
    void SetText(const std::u16string& text) { m_text = text; }
    // An index above 3 (or below 0) is ignored.
    void SetButtonText(int index, const std::u16string& text);
    void SetButtonCount(int count) { m_buttonCount = count; }
    int ButtonCount() const { return m_buttonCount; }

    // CVeskuPopup's message popup operations; a caption also makes room for its button.
    void SetTitle(const TJUXStringW& title) override;
    void SetText(const TJUXStringW& text) override;
    void AddButton(int index, const TJUXStringW& text) override;

    void StartResumeSpinner();
    void StopResumeSpinner();

    // For tests and pictures.
    HWND ButtonWindow(int index) const { return index >= 0 && index < 4 ? m_buttons[index].m_wnd.m_hWnd : nullptr; }
    HWND TitleWindow() const { return m_titleItem.m_wnd.m_hWnd; }
    HWND TextWindow() const { return m_textItem.m_wnd.m_hWnd; }
    bool SpinnerShown() const;
    const JUX::CAlignedWnd& ButtonRow() const { return m_buttonRow; }
    const CSpinner& Spinner() const { return m_spinner; }

protected:
    // Builds the title and text items inside the margins.
    virtual void CreateMessageArea(int32_t left, int32_t top, int32_t right, int32_t bottom);
    // Sees every WM_COMMAND first (`control` the message's control window); true when it handled it.
    virtual bool PreviewCommand(HWND /*control*/) { return false; }
    // Builds the title item as the base does (margins left, top, right, bottom 0).
    void CreateTitleItem(int32_t left, int32_t top, int32_t right);
    void ApplyPlacement();

    bool m_compact = false;
    std::u16string m_title;
    std::u16string m_text;
    int m_buttonCount = 0;
    std::u16string m_captions[4];
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_titleItem;
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_textItem;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_buttons[4];
    JUX::CAlignedWndCont m_spinnerRow{JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CSpinner m_spinner;
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_status;

private:
    void OnInitDialog(HWND window);
    void Build();
};

class CExistingFolderMsgDlg : public CSUIMessageDialog {
public:
    explicit CExistingFolderMsgDlg(std::u16string folder);

    HWND LinkWindow() const { return m_link.GetHwnd(); }
    const std::u16string& Folder() const { return m_folder; }

protected:
    void CreateMessageArea(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    bool PreviewCommand(HWND control) override;

private:
    std::u16string m_folder;
    JUX::CAlignedWndCont m_line{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CLinkText m_link;
};

}  // namespace vesku::app
