/*
 * Shows a modal message box whose result is the index of the pressed button. The title, text and
 * captions are stored as plain strings before the window exists. WM_INITDIALOG then applies the
 * look, builds the controls from those strings, sizes the window and shows it, so values set later
 * do not reach the controls. WM_COMMAND turns a button's window back into its index. The
 * existing-folder box replaces the message area and handles its link before the buttons are
 * searched.
 */
#include "app/windows/popups/message_dialog.h"

#include <utility>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_execute.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_draw_info.h"

namespace vesku::app {
namespace {

std::u16string Plain(const TJUXStringW& text) {
    // Copies by length, not up to a terminator.
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// The space under the buttons while the spinner row is hidden; StopResumeSpinner restores it.
constexpr int32_t kButtonRowBottom = 40;

}  // namespace

CSUIMessageDialog::CSUIMessageDialog() : ISyncPopup(0) {}

CSUIMessageDialog::~CSUIMessageDialog() {
    // The window goes while the layout items it points into still exist.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

void CSUIMessageDialog::SetButtonText(int index, const std::u16string& text) {
    if (index < 0 || index > 3) return;
    m_captions[index] = text;
}

void CSUIMessageDialog::SetTitle(const TJUXStringW& title) { m_title = Plain(title); }

void CSUIMessageDialog::SetText(const TJUXStringW& text) { m_text = Plain(text); }

void CSUIMessageDialog::AddButton(int index, const TJUXStringW& text) {
    if (index < 0 || index > 3) return;
    SetButtonText(index, Plain(text));
    // The count grows and does not shrink. Adding index 2 to an empty box gives a count of 3, so
    // buttons 0 and 1 are shown too, with whatever captions they have.
    if (m_buttonCount < index + 1) m_buttonCount = index + 1;
}

bool CSUIMessageDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The base sees the message first, but its answer is returned only for messages without a case
    // below.
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog(window);
            result = 0;
            return true;  // declared not handled: no default focus
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            // Enter and Escape post a standard button's identifier without a control window.
            if (CloseOnCancel(control, nullptr)) return true;
            // Runs before the button search, so a subclass can take a command and keep the box
            // open by returning true.
            if (PreviewCommand(control)) return true;
            for (int i = 0; i < 4; ++i) {
                if (m_buttons[i].m_wnd.m_hWnd == control) {
                    EndIfLive(i);
                    return true;
                }
            }
            // A command from some other control is consumed and the box stays open.
            return true;
        }
        case JUX::kMsgPaintSelf:
            // lParam carries the surface to paint on. Without a surface or a skin nothing is
            // drawn, yet the message still counts as handled.
            if (lParam != 0) {
                if (const JUXGDI::CSkinData* skin = SkinOf(window)) {
                    auto& surface = *reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam);
                    JUXGDI::DrawSkinDrawInfo(surface, skin->DialogPopupWithFrame, surface.Rect());
                }
            }
            result = 0;
            return true;
        default:
            return handled;
    }
}

void ApplyMessageLook(HWND window) {
    const JUXGDI::CSkinData* skin = SkinOf(window);
    const HINSTANCE module = GetModuleHandleW(nullptr);
    if (HICON big = LoadIconW(module, MAKEINTRESOURCEW(1))) {
        SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    }
    if (HICON small = LoadIconW(module, MAKEINTRESOURCEW(2))) {
        SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    }
    if (const auto* state =
            reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0))) {
        // The window's state is read only here, so a copy gets the extra option and is sent back,
        // which keeps the options already set. The local copy is enough because SendMessageW
        // returns after the message has been handled.
        JUX::SkinFrameState changed = *state;
        changed.options |= JUX::kFrameClientIsCaption;
        SendMessageW(window, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
    }
    SendMessageW(window, JUX::kMsgSetShape, 0, 0);
    if (skin != nullptr) {
        SendMessageW(window, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&skin->SyncMessage));
    }
    SetWindowTextW(window, u"Vesku");
    ShowWindow(window, SW_SHOW);
}

void CSUIMessageDialog::OnInitDialog(HWND window) {
    ApplyMessageLook(window);
    // Build must come before ApplyPlacement, whose layout pass works on the items added here.
    Build();
    ApplyPlacement();
    ShowAndActivate();
}

void CSUIMessageDialog::CreateTitleItem(int32_t left, int32_t top, int32_t right) {
    AddChild(&m_titleItem);
    m_titleItem.SetMargins(left, top, right, 0);
    m_titleItem.m_hWeight = 1;
    m_titleItem.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    // Created empty: Build writes m_title into it later, and the existing-folder box writes its
    // own title at once.
    Place(m_titleItem, CreateSkinnedStatic(m_titleItem, u"", StaticAlign::kLeft));
    ApplySkinTextStyle(m_titleItem.m_wnd.m_hWnd, TextStyle::kPageTitle);
}

// The bottom margin passed in is not used; the space below comes from the text's own 10 and the
// button row's margin.
void CSUIMessageDialog::CreateMessageArea(int32_t left, int32_t top, int32_t right, int32_t /*bottom*/) {
    CreateTitleItem(left, top, right);
    AddChild(&m_textItem);
    m_textItem.SetMargins(left, 10, right, 10);
    m_textItem.m_hWeight = 1;
    m_textItem.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    Place(m_textItem, CreateSkinnedStatic(m_textItem, u"", StaticAlign::kLeft));
    ApplySkinTextStyle(m_textItem.m_wnd.m_hWnd, TextStyle::kPageContent);
}

void CSUIMessageDialog::Build() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    // This comes first because an override may set m_buttonCount and m_captions, which are read
    // further down; CExistingFolderMsgDlg does so.
    CreateMessageArea(33, 25, 33, 40);

    AddChild(&m_buttonRow);
    m_buttonRow.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    m_buttonRow.SetMargins(0, 0, 0, kButtonRowBottom);
    // Four buttons are created whatever the count, and the surplus is hidden below. The 10 px gap
    // is a left margin, so the first button has none.
    for (int i = 0; i < 4; ++i) {
        m_buttonRow.AddChild(&m_buttons[i]);
        if (i > 0) m_buttons[i].SetMargins(10, 0, 0, 0);
        Place(m_buttons[i], CreateSkinnedPushButton(m_buttons[i], u"", 0));
        ApplySkinButtonStyle(m_buttons[i].m_wnd.m_hWnd, ButtonStyle::kNormal);
    }
    // With a count of 2, four captions are written and buttons 2 and 3 lose their visible bit.
    if (m_buttonCount >= 0 && m_buttonCount <= 4) {
        for (int i = 0; i < 4; ++i) {
            SetWindowTextW(m_buttons[i].m_wnd.m_hWnd, m_captions[i].c_str());
            if (i >= m_buttonCount) m_buttons[i].ModifyStyle(JUX::AWS_VISIBLE, 0);
        }
    }
    if ((!m_title.empty() || !m_text.empty()) && m_titleItem.m_wnd.m_hWnd != nullptr) {
        SetWindowTextW(m_titleItem.m_wnd.m_hWnd, m_title.c_str());
        if (m_textItem.m_wnd.m_hWnd != nullptr) SetWindowTextW(m_textItem.m_wnd.m_hWnd, m_text.c_str());
    }

    // The row's initial style lacks AWS_VISIBLE, so it is built here but stays hidden until
    // StartResumeSpinner.
    AddChild(&m_spinnerRow);
    m_spinnerRow.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    m_spinnerRow.SetMargins(33, 0, 33, 40);
    m_spinnerRow.AddChild(&m_spinner);
    m_spinner.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_CENTER);
    m_spinner.m_hWeight = 1;
    m_spinner.Create();
    // The skin keeps ownership of the images; the spinner gets a plain pointer, or null without a
    // skin.
    m_spinner.SetImageList(skin != nullptr ? skin->SyncSpinner.get() : nullptr);
    m_spinnerRow.AddChild(&m_status);
    m_status.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_CENTER);
    m_status.SetMargins(5, 0, 0, 0);
    Place(m_status, CreateSkinnedStatic(m_status, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_status.m_wnd.m_hWnd, TextStyle::kPageContentNormal);
}

// The spinner functions run this again, since showing or hiding a row changes what the window has
// to fit.
void CSUIMessageDialog::ApplyPlacement() {
    SetPlacement(JUX::CAWPlacement{{350, 250}, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
}

void CSUIMessageDialog::StartResumeSpinner() {
    if (m_status.m_wnd.m_hWnd != nullptr) SetWindowTextW(m_status.m_wnd.m_hWnd, u"Resume syncing...");
    // The spinner row brings its own bottom margin of 40, so the button row's margin drops from 40
    // to 10 while both are shown.
    m_buttonRow.SetMargins(0, 0, 0, 10);
    m_spinnerRow.ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
    m_spinner.StartSpinner();
    if (m_hWnd != nullptr) ApplyPlacement();
}

void CSUIMessageDialog::StopResumeSpinner() {
    m_spinner.StopSpinner();
    m_spinnerRow.ModifyStyle(JUX::AWS_VISIBLE, 0);
    m_buttonRow.SetMargins(0, 0, 0, kButtonRowBottom);
    if (m_hWnd != nullptr) ApplyPlacement();
}

bool CSUIMessageDialog::SpinnerShown() const {
    // The style bit says that the row is switched on; IsWindowVisible also requires the parent
    // windows to be visible.
    return (m_spinnerRow.Style() & JUX::AWS_VISIBLE) != 0 && m_spinner.GetHwnd() != nullptr &&
           IsWindowVisible(m_spinner.GetHwnd());
}

// ---- CExistingFolderMsgDlg --------------------------------------------------------------------------------

CExistingFolderMsgDlg::CExistingFolderMsgDlg(std::u16string folder) : m_folder(std::move(folder)) {}

void CExistingFolderMsgDlg::CreateMessageArea(int32_t left, int32_t top, int32_t right, int32_t /*bottom*/) {
    CreateTitleItem(left, top, right);
    // Replaces a title set by the caller. Build later writes the same string again from m_title.
    m_title = u"There is already a folder by that name";
    SetWindowTextW(m_titleItem.m_wnd.m_hWnd, m_title.c_str());

    // The text and the link are children of one horizontal container, so they read as a single
    // sentence; the text's trailing blank separates them.
    AddChild(&m_line);
    m_line.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    m_line.SetMargins(0, 15, 0, 20);
    m_line.AddChild(&m_textItem);
    m_textItem.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    m_textItem.m_hWeight = 1;
    m_text = u"Enter a unique name or merge with ";
    Place(m_textItem, CreateSkinnedStatic(m_textItem, m_text, StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_textItem.m_wnd.m_hWnd, TextStyle::kPageContent);
    m_line.AddChild(&m_link);
    m_link.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    if (HWND link = CreateLabelButton(m_link, u"existing folder.", false)) {
        if (m_link.Attach(link)) {
            ApplySkinLinkStyle(link, LinkStyle::kNormalUnderlined);
        } else {
            // A window that could not be attached has no owner, so it is destroyed here.
            DestroyWindow(link);
        }
    }
    // Overrides a count set earlier: the box has one button, "ok", with result 0.
    m_buttonCount = 1;
    m_captions[0] = u"ok";
}

bool CExistingFolderMsgDlg::PreviewCommand(HWND control) {
    // The null test matters when the link was not created: a null control would otherwise equal
    // its null handle.
    if (control == nullptr || control != m_link.GetHwnd()) return false;
    ShellExecuteW(nullptr, u"open", m_folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // True ends the handling of the command, so the box stays open after the folder is opened.
    return true;
}

}  // namespace vesku::app
