/*
 * Takes an address from the edit through the invitation check to the next page. Typing and Return
 * arrive through the edit's handler and clicks through OnCommand; both ways of sending end in
 * Submit, which locks the controls, shows the busy row and posts one request to the host.
 * OnInvitationResult unlocks them before it acts on the number it gets. Spinner, progress text and
 * error share the busy row, so a change of what it shows is followed by a layout pass through the
 * host.
 */
#include "app/windows/main/pages/welcome_page.h"

#include "app/shell/app_settings.h"
#include "app/shell/https_calls.h"
#include "app/shell/ui_utilities.h"
#include "app/windows/main/pages/setup_pages.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_execute.h"

namespace vesku::app {

using pages::Catalogue;

namespace {

constexpr int32_t kSide = 30;

constexpr uint32_t kTextTitle = 35;
constexpr uint32_t kTextDescription = 98;
constexpr uint32_t kTextEmailCue = 194;
constexpr uint32_t kTextContinue = 192;
constexpr uint32_t kTextChecking = 276;
constexpr uint32_t kTextConnecting = 271;
constexpr uint32_t kTextFooter = 51;
constexpr uint32_t kTextTerms = 178;
constexpr uint32_t kTextInvalidEmail = 122;
constexpr uint32_t kTextConnectionProblem = 78;

// The empty text is turned down here, before IsValidEmail sees it. Typing and Submit both use this
// test, so the button and the final check agree.
bool ValidEmail(const TJUXStringW& text) { return !text.IsEmpty() && IsValidEmail(text); }

}  // namespace

CWelcomePage::CWelcomePage(HWND* mainWindow, ISyncPageHost* host) : ISyncPage(mainWindow, host) {}

void CWelcomePage::CreateControls() {
    AddChild(&m_title);
    m_title.m_hWeight = 1;
    pages::CentreItem(m_title);
    m_title.SetMargins(kSide, 30, kSide, 0);
    pages::MakeStatic(m_title, Catalogue(kTextTitle), TextStyle::kPageTitle, StaticAlign::kCenter);

    AddChild(&m_description);
    m_description.m_hWeight = 1;
    m_description.SetMargins(kSide, 2, kSide, 0);
    pages::MakeStatic(m_description, Catalogue(kTextDescription), TextStyle::kPageContent, StaticAlign::kCenter);

    AddChild(&m_edit);
    m_edit.m_hWeight = 1;
    m_edit.SetMargins(kSide, 15, kSide, 0);
    m_edit.Create(Catalogue(kTextEmailCue));

    AddChild(&m_buttonRow);
    pages::CentreItem(m_buttonRow);
    m_buttonRow.SetMargins(kSide, 20, kSide, 0);
    m_buttonRow.AddChild(&m_button);
    pages::MakeButton(m_button, Catalogue(kTextContinue));
    // The edit starts empty, and an empty address is not valid, so the button must not start
    // enabled.
    SetButtonEnabled(false);

    pages::MakeBusyRow(*this, kSide, m_busyRow, m_spinner, m_progress, m_error, Catalogue(kTextChecking));

    // The footer sits at the page's bottom whatever height the page gets; its sentence takes two lines, as
    // one line is wider than the page.
    AddChild(&m_spacer);
    m_spacer.m_vWeight = 1;
    AddChild(&m_footer);
    m_footer.m_hWeight = 1;
    m_footer.SetMargins(kSide, 10, kSide, 16);
    m_footer.AddChild(&m_footerText);
    m_footer.AddChild(&m_footerLink);
    pages::CentreItem(m_footerText);
    pages::CentreItem(m_footerLink);
    m_footerLink.AddChild(&m_link);
    m_footerLink.AddChild(&m_footerDot);
    pages::MakeStatic(m_footerText, Catalogue(kTextFooter), TextStyle::kPageSmallText, StaticAlign::kNoWrap);
    pages::MakeLink(m_link, Catalogue(kTextTerms), LinkStyle::kSmall);
    pages::MakeStatic(m_footerDot, u".", TextStyle::kPageSmallText, StaticAlign::kNoWrap);
}

void CWelcomePage::OnActivate() {
    if (Edit() != nullptr) SetFocus(Edit());
}

void CWelcomePage::Layout() {
    if (Host() != nullptr) Host()->RunLayout();
}

void CWelcomePage::SetButtonEnabled(bool enable) {
    // Returns early when the state would not change, so typing further characters into an already
    // valid address does not run the main window's layout each time.
    if (Button() == nullptr || (IsWindowEnabled(Button()) != FALSE) == enable) return;
    pages::EnableItem(m_button, enable);
    Layout();
}

void CWelcomePage::OnEditTextChanged(HWND edit) {
    if (edit != Edit()) return;
    // An error belongs to the text that was sent; the first edit after it makes it out of date.
    if (pages::ItemShown(m_error)) {
        pages::ShowItem(m_error, false);
        Layout();
    }
    SetButtonEnabled(ValidEmail(TJUXStringW(pages::ReadText(Edit(), kMaxEmail).c_str())));
}

void CWelcomePage::OnEditReturn(HWND edit) {
    // Return does not pass through the button, so the button's state is tested here. This is what
    // stops a second request while one is running.
    if (edit == Edit() && Button() != nullptr && IsWindowEnabled(Button())) Submit();
}

LRESULT CWelcomePage::OnCommand(UINT code, UINT, HWND control) {
    if (code != BN_CLICKED || control == nullptr) return 0;
    if (control == Button()) {
        Submit();
    } else if (control == Link()) {
        const TJUXStringW terms = GetProductPageUrl(u"/legal");
        ShellExecuteW(nullptr, u"open", terms.CStr(), nullptr, nullptr, SW_SHOWNORMAL);
    }
    return 0;
}

void CWelcomePage::Submit() {
    // Kept in a member because the answer is only a number: OnInvitationResult needs the address
    // later for the no-invitation page.
    m_address = TJUXStringW(pages::ReadText(Edit(), kMaxEmail).c_str());
    // Tested again although the button is normally disabled for such a text, since a click command
    // can reach OnCommand whatever the button's state.
    if (!ValidEmail(m_address)) {
        ShowError(kTextInvalidEmail);
        return;
    }
    m_busy = true;
    // With the edit locked, the text on screen stays the one being checked, and no text change can
    // enable the button again.
    m_edit.SetEditEnabled(false);
    pages::EnableItem(m_button, false);
    if (ProgressText() != nullptr) SetWindowTextW(ProgressText(), Catalogue(kTextChecking).c_str());
    m_spinner.StartSpinner();
    pages::ShowItem(m_spinner, true);
    pages::ShowItem(m_error, false);
    pages::ShowItem(m_progress, true);
    pages::ShowItem(m_busyRow, true);
    Layout();

    HTTPS_BetaInviteCheckParams request;
    request.requester = MainWindow();
    request.email = m_address;
    if (Host() != nullptr) Host()->PostWebCall(request);
}

void CWelcomePage::OnInvitationResult(int result) {
    m_busy = false;
    m_edit.SetEditEnabled(true);
    // No new test of the text is needed: Submit found it valid and the edit has been locked since.
    pages::EnableItem(m_button, true);
    m_spinner.StopSpinner();
    pages::ShowItem(m_spinner, false);
    pages::ShowItem(m_progress, false);
    Layout();

    if (result == -1) {
        ShowError(kTextConnectionProblem);
    } else if (result == 0) {
        if (Host() != nullptr) {
            // The cast gives null for a missing page as well as for one of another type; the
            // switch then still happens, without an address.
            if (auto* page = dynamic_cast<CNoInvitationPage*>(Host()->GetPage(kPageNoInvitation))) {
                page->SetEmail(m_address);
            }
            Host()->SwitchToPage(kPageNoInvitation);
        }
    } else if (Host() != nullptr) {
        Host()->ShowStartPage();
    }
}

// Also used when no request has run, so it hides the spinner and progress text itself and shows
// the row, which may still be hidden.
void CWelcomePage::ShowError(uint32_t text) {
    pages::ShowItem(m_spinner, false);
    pages::ShowItem(m_progress, false);
    if (ErrorText() != nullptr) SetWindowTextW(ErrorText(), Catalogue(text).c_str());
    pages::ShowItem(m_error, true);
    pages::ShowItem(m_busyRow, true);
    Layout();
}

// Shows the same busy row as Submit, but with the connecting text and without posting a request.
void CWelcomePage::ShowProgress() {
    pages::EnableItem(m_button, false);
    if (ProgressText() != nullptr) SetWindowTextW(ProgressText(), Catalogue(kTextConnecting).c_str());
    pages::ShowItem(m_error, false);
    pages::ShowItem(m_spinner, true);
    pages::ShowItem(m_progress, true);
    pages::ShowItem(m_busyRow, true);
    m_spinner.StartSpinner();
    Layout();
}

}  // namespace vesku::app
