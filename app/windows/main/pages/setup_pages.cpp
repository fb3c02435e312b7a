/*
 * Builds the setup flow's pages and turns clicks on their controls into calls on the host.
 * CreateControls stacks the items between two spacers and reads the host's state once, so that
 * state must be set before the page is built. After that the host drives the page: it forwards
 * WM_COMMAND to OnCommand, calls OnActivate when the page is shown, and may push in a progress
 * position or an address. Window handles are null until CreateControls has run, so the setters and
 * handlers test them first.
 */
#include "app/windows/main/pages/setup_pages.h"

#include <algorithm>

#include "app/shell/app_settings.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_execute.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {

using pages::Catalogue;

namespace {

constexpr int32_t kSide = 30;  // the pages' left and right margin

// Catalogue numbers, not control ids. The tests repeat several of them as literals, such as 201
// and 284, so a change here must be made there as well.
constexpr uint32_t kTextInstalling = 201;
constexpr uint32_t kTextUninstalling = 284;
constexpr uint32_t kTextGetStarted = 37;
constexpr uint32_t kTextMadeAVesku = 2;
constexpr uint32_t kTextOpenMyVesku = 279;
constexpr uint32_t kTextInstallFailed = 174;
constexpr uint32_t kTextUninstallFailed = 180;
constexpr uint32_t kTextSendUsTheReport = 248;
constexpr uint32_t kTextReportIsAnonymous = 93;
constexpr uint32_t kTextSendReport = 117;
constexpr uint32_t kTextDontSend = 90;
constexpr uint32_t kTextUploadingReport = 251;
constexpr uint32_t kTextNoInvitationFor = 59;
constexpr uint32_t kTextPleaseRequest = 203;
constexpr uint32_t kTextRequestInvite = 127;
constexpr uint32_t kTextGoBack = 232;

// A click of `control` (other notification codes are not commands for the pages).
bool Clicked(UINT code, HWND control, HWND own) { return code == BN_CLICKED && control != nullptr && control == own; }

// A full-width text line of the page.
void AddLine(ISyncPage& page, pages::Item& item, int32_t top, const std::u16string& text, TextStyle style,
             StaticAlign align = StaticAlign::kCenter) {
    // The item joins the page before its window is made, the order used for the other controls
    // too; a control's creation asks its item for the parent handle.
    page.AddChild(&item);
    item.m_hWeight = 1;
    pages::CentreItem(item);
    item.SetMargins(kSide, top, kSide, 0);
    pages::MakeStatic(item, text, style, align);
}

}  // namespace

// ---- Install progress ----------------------------------------------------------------------------------------

CInstallProgressPage::CInstallProgressPage(HWND* mainWindow, ISyncPageHost* host) : ISyncPage(mainWindow, host) {}

// The order of the calls is the order on the page from top to bottom, so the top spacer has to
// come first and the bottom one last for the content to sit in the middle.
void CInstallProgressPage::CreateControls() {
    // Read once: the header does not follow a later change. Without a host the page speaks of
    // installing.
    const bool uninstalling = Host() != nullptr && Host()->IsUninstalling();
    m_spacers.AddTop(*this);
    AddLine(*this, m_header, 0, Catalogue(uninstalling ? kTextUninstalling : kTextInstalling), TextStyle::kPageTitle);

    AddChild(&m_bar);
    m_bar.m_hWeight = 1;
    m_bar.SetMargins(kSide, 50, kSide, 0);
    // Created with no size, because the layout gives the bar its place and FixedHeightItem its 32
    // pixels.
    Place(m_bar, CreateWindowExW(m_bar.GetWindowExStyle(), u"JUX_VESKU_msctls_progress32", u"",
                                 m_bar.GetWindowStyle() | WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, m_bar.GetParentHwnd(),
                                 nullptr, nullptr, nullptr));
    if (Bar() != nullptr) {
        SetWindowTextW(Bar(), u"");
        // The low word is the minimum and the high word the maximum: 0x0064 is 100, so the range
        // is 0 to 100.
        SendMessageW(Bar(), PBM_SETRANGE, 0, 0x640000);
        SendMessageW(Bar(), PBM_SETPOS, 0, 0);
    }

    AddLine(*this, m_error, 10, u"", TextStyle::kErrorLabel, StaticAlign::kLeft);
    pages::ShowItem(m_error, false);
    m_spacers.AddBottom(*this);
}

void CInstallProgressPage::SetProgress(int position) {
    // A position that arrives before the bar exists is dropped, and the bar then starts at 0.
    if (Bar() == nullptr) return;
    // The clamp works on the signed value and must come before the cast, which would turn -1 into
    // a huge number. So -1 gives 0 and 200 gives 100.
    SendMessageW(Bar(), PBM_SETPOS, static_cast<WPARAM>(std::clamp(position, 0, 100)), 0);
}

int CInstallProgressPage::Progress() const {
    // Asks the control itself, so no second copy of the position can drift from what is shown.
    return Bar() != nullptr ? static_cast<int>(SendMessageW(Bar(), PBM_GETPOS, 0, 0)) : 0;
}

// ---- Install finished ----------------------------------------------------------------------------------------

CInstallFinishedPage::CInstallFinishedPage(HWND* mainWindow, ISyncPageHost* host) : ISyncPage(mainWindow, host) {}

void CInstallFinishedPage::CreateControls() {
    m_spacers.AddTop(*this);
    AddLine(*this, m_header, 0, Catalogue(kTextGetStarted), TextStyle::kPageTitle);
    AddLine(*this, m_text, 10, Catalogue(kTextMadeAVesku), TextStyle::kPageContent);
    // Narrower margins keep the share's name on one line.
    m_text.SetMargins(12, 10, 12, 0);

    AddChild(&m_image);
    pages::CentreItem(m_image);
    m_image.SetMargins(0, 20, 0, 0);
    // Without a skin a null image is passed on. get() only lends the image; the skin data keeps
    // it.
    const JUXGDI::CSkinData* skin = Skin();
    Place(m_image, CreateSkinnedImage(m_image, skin != nullptr ? skin->SyncInstallFinishedImage.get() : nullptr, 0));

    AddChild(&m_button);
    pages::CentreItem(m_button);
    m_button.SetMargins(0, 20, 0, 0);
    pages::MakeButton(m_button, Catalogue(kTextOpenMyVesku));
    m_spacers.AddBottom(*this);
}

LRESULT CInstallFinishedPage::OnCommand(UINT code, UINT, HWND control) {
    // Clicked rejects a null control, so a message without one cannot match a button that was
    // never created.
    if (Clicked(code, control, Button())) {
        // The caption promises the new share: open its folder the way the desktop opens folders.
        const TJUXStringW folder = GetDefaultShareFolder();
        if (!folder.IsEmpty()) ShellExecuteW(nullptr, u"open", folder.CStr(), nullptr, nullptr, SW_SHOWNORMAL);
    }
    return 0;
}

void CInstallFinishedPage::OnActivate() {
    // Puts the keyboard on the page's one button each time the page is shown.
    if (Button() != nullptr) SetFocus(Button());
}

// ---- Install error -------------------------------------------------------------------------------------------

CInstallErrorPage::CInstallErrorPage(HWND* mainWindow, ISyncPageHost* host) : ISyncPage(mainWindow, host) {}

void CInstallErrorPage::CreateControls() {
    // Unlike the progress page, a missing host selects the uninstall wording here, because only a
    // reported first run counts as an install.
    const bool firstRun = Host() != nullptr && Host()->IsFirstRun();
    m_spacers.AddTop(*this);
    AddLine(*this, m_header, 0, Catalogue(firstRun ? kTextInstallFailed : kTextUninstallFailed), TextStyle::kPageTitle);
    AddLine(*this, m_text, 10, Catalogue(kTextSendUsTheReport), TextStyle::kPageContent);
    AddLine(*this, m_note, 10, Catalogue(kTextReportIsAnonymous), TextStyle::kPageContent);

    AddChild(&m_buttons);
    pages::CentreItem(m_buttons);
    m_buttons.SetMargins(kSide, 30, kSide, 0);
    // Both buttons sit in one row that is centred as a whole; the left margin of the second makes
    // the 10 pixel gap.
    m_buttons.AddChild(&m_send);
    m_buttons.AddChild(&m_dontSend);
    m_dontSend.SetMargins(10, 0, 0, 0);
    pages::MakeButton(m_send, Catalogue(kTextSendReport));
    pages::MakeButton(m_dontSend, Catalogue(kTextDontSend));

    // The row is constructed without AWS_VISIBLE, so its contents are created now but stay hidden
    // until the report button is clicked.
    AddChild(&m_spinnerRow);
    pages::CentreItem(m_spinnerRow);
    m_spinnerRow.SetMargins(kSide, 20, kSide, 0);
    m_spinnerRow.AddChild(&m_spinner);
    m_spinnerRow.AddChild(&m_uploading);
    pages::MiddleItem(m_spinner);
    pages::MiddleItem(m_uploading);
    m_uploading.SetMargins(5, 0, 0, 0);
    pages::MakeSpinner(m_spinner);
    pages::MakeStatic(m_uploading, Catalogue(kTextUploadingReport), TextStyle::kPageContentNormal,
                      StaticAlign::kNoWrap);
    m_spacers.AddBottom(*this);
}

LRESULT CInstallErrorPage::OnCommand(UINT code, UINT, HWND control) {
    if (Clicked(code, control, SendButton())) {
        // No report is uploaded: the page only shows that it took the request.
        pages::EnableItem(m_send, false);
        // With both buttons disabled, a further click can neither start the spinner again nor ask
        // for the exit.
        pages::EnableItem(m_dontSend, false);
        pages::ShowItem(m_spinnerRow, true);
        m_spinner.StartSpinner();
        // The row has just become visible, and the stack needs a new layout to make room for it.
        if (Host() != nullptr) Host()->RunLayout();
    } else if (Clicked(code, control, DontSendButton())) {
        if (Host() != nullptr) Host()->RequestExit();
    }
    return 0;
}

// ---- No invitation -------------------------------------------------------------------------------------------

CNoInvitationPage::CNoInvitationPage(HWND* mainWindow, ISyncPageHost* host) : ISyncPage(mainWindow, host) {}

void CNoInvitationPage::CreateControls() {
    // An address given through SetEmail before the page was built wins; the host is asked only
    // when there is none. The two flags just complete the call.
    if (Host() != nullptr && m_address.IsEmpty()) {
        bool newRegistration = false, valid = false;
        Host()->GetInvitationState(&m_address, &newRegistration, &valid);
    }
    m_spacers.AddTop(*this);
    AddLine(*this, m_notFound, 0, Catalogue(kTextNoInvitationFor), TextStyle::kPageContent);
    AddLine(*this, m_email, 4, u"", TextStyle::kPageContentBold);
    AddLine(*this, m_request, 20, Catalogue(kTextPleaseRequest), TextStyle::kPageContent);
    // Has to follow the creation of m_email's window, since ShowEmail does nothing without it.
    ShowEmail();

    AddChild(&m_button);
    pages::CentreItem(m_button);
    m_button.SetMargins(0, 30, 0, 0);
    pages::MakeButton(m_button, Catalogue(kTextRequestInvite));

    AddChild(&m_goBack);
    pages::CentreItem(m_goBack);
    m_goBack.SetMargins(0, 22, 0, 0);
    pages::MakeLink(m_goBack, Catalogue(kTextGoBack), LinkStyle::kNormalUnderlined);
    m_spacers.AddBottom(*this);
}

void CNoInvitationPage::SetEmail(const TJUXStringW& email) {
    m_address = email;
    ShowEmail();
}

void CNoInvitationPage::ShowEmail() {
    // Before CreateControls the address is only kept in m_address, and building the page shows it
    // later.
    if (EmailText() == nullptr) return;
    // The dot belongs to the shown text alone and is not stored, so repeated calls do not add up.
    // An empty address shows just the dot.
    const std::u16string line = pages::ToU16(m_address) + u".";
    SetWindowTextW(EmailText(), line.c_str());
    // The new text can need a different size from the old one.
    if (Host() != nullptr) Host()->RunLayout();
}

LRESULT CNoInvitationPage::OnCommand(UINT code, UINT, HWND control) {
    // The link is matched by its window and BN_CLICKED, the same way as a button.
    if (Clicked(code, control, GoBack())) {
        if (Host() != nullptr) Host()->SwitchToPage(kPageWelcome);
    } else if (Clicked(code, control, Button())) {
        if (Host() != nullptr) Host()->OpenWebSite();
    }
    return 0;
}

void CNoInvitationPage::OnActivate() {
    if (Button() != nullptr) SetFocus(Button());
}

}  // namespace vesku::app
