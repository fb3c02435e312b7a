/*
 * Implements the log-in and register pages on a shared base that lays out the controls, shows
 * errors and switches between idle and busy. Clicks and the Return key both end in Submit, which
 * validates the fields, enters the busy state and hands the data to the host's StartInstall. The
 * page stays busy until EndBusy is called, which the main window's error callback does after
 * ShowError. Spinner, progress text and error share one row, so each state change shows some of
 * them, hides the others and runs the layout again.
 */
#include "app/windows/main/pages/account_pages.h"

#include <string.h>

#include "app/shell/app_settings.h"
#include "app/shell/ui_utilities.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_execute.h"
#include "ui/toolkit/controls/control_messages.h"

namespace vesku::app {

using pages::Catalogue;

namespace {

constexpr int32_t kSide = 30;

// These numbers are looked up through Catalogue() when a control is made or an error shown, so
// changing one changes which text appears.
constexpr uint32_t kTextEmailCue = 194;
constexpr uint32_t kTextPasswordCue = 240;
constexpr uint32_t kTextConfirmCue = 152;
constexpr uint32_t kTextGoBack = 232;
constexpr uint32_t kTextInvalidEmail = 122;
constexpr uint32_t kTextInvalidEmailOrPassword = 225;
constexpr uint32_t kTextPasswordsDiffer = 121;
constexpr uint32_t kTextPasswordTooShort = 208;
constexpr uint32_t kTextPasswordTooLong = 83;
// Log-in page.
constexpr uint32_t kTextLoginTitle = 4;
constexpr uint32_t kTextLoginText = 281;
constexpr uint32_t kTextForgot = 179;
constexpr uint32_t kTextLogin = 236;
constexpr uint32_t kTextConnecting = 271;
// Register page.
constexpr uint32_t kTextRegisterTitle = 223;
constexpr uint32_t kTextRegisterText = 23;
constexpr uint32_t kTextNews = 86;
constexpr uint32_t kTextCreateAccount = 200;
constexpr uint32_t kTextCreating = 198;

// Compared with GetLength(), which counts WCHAR units rather than visible characters. The limit is
// inclusive: five units are refused, six pass.
constexpr int kMinPassword = 6;

// The empty check comes first, so IsValidEmail is asked only about actual text.
bool ValidEmail(const TJUXStringW& text) { return !text.IsEmpty() && IsValidEmail(text); }

// Empty without a host, or when the host fills in no address. The two flags are fetched because
// the call wants them, but they do not affect the result.
TJUXStringW InvitationEmail(ISyncPageHost* host) {
    TJUXStringW email;
    bool newRegistration = false, valid = false;
    if (host != nullptr) host->GetInvitationState(&email, &newRegistration, &valid);
    return email;
}

// Folds only A to Z, and only in `text`, so `prefix` must be given in lower case. A text shorter
// than the prefix never matches, which also keeps the index within bounds.
bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Lengths are compared first, so memcmp never reads past the shorter string. The match is exact:
// case counts.
bool SameText(const TJUXSecureStringW& a, const TJUXSecureStringW& b) {
    return a.GetLength() == b.GetLength() &&
           memcmp(a.CStr(), b.CStr(), static_cast<size_t>(a.GetLength()) * sizeof(WCHAR)) == 0;
}

}  // namespace

// ---- Both pages ----------------------------------------------------------------------------------------------

CAccountPage::CAccountPage(HWND* mainWindow, ISyncPageHost* host) : ISyncPage(mainWindow, host) {}

void CAccountPage::AddTitle(uint32_t title, uint32_t text) {
    AddChild(&m_title);
    m_title.m_hWeight = 1;
    pages::CentreItem(m_title);
    m_title.SetMargins(kSide, 30, kSide, 0);
    pages::MakeStatic(m_title, Catalogue(title), TextStyle::kPageTitle, StaticAlign::kCenter);
    AddChild(&m_text);
    m_text.m_hWeight = 1;
    pages::CentreItem(m_text);
    m_text.SetMargins(kSide, 2, kSide, 0);
    pages::MakeStatic(m_text, Catalogue(text), TextStyle::kPageContent, StaticAlign::kCenter);
}

void CAccountPage::AddEmail(bool readOnly) {
    AddChild(&m_email);
    m_email.m_hWeight = 1;
    m_email.SetMargins(kSide, 13, kSide, 0);
    m_email.Create(Catalogue(kTextEmailCue), false, readOnly);
}

// Used for the password and its confirmation alike. The second argument to Create is true here and
// false for the email field, which is what sets the two kinds apart.
void CAccountPage::AddPassword(CVeskuEdit& edit, uint32_t cue, int32_t top) {
    AddChild(&edit);
    edit.m_hWeight = 1;
    edit.SetMargins(kSide, top, kSide, 0);
    edit.Create(Catalogue(cue), true, false);
}

void CAccountPage::AddButtonAndBusyRow(uint32_t caption, int32_t top, uint32_t progress) {
    AddChild(&m_buttonRow);
    pages::CentreItem(m_buttonRow);
    m_buttonRow.SetMargins(kSide, top, kSide, 0);
    m_buttonRow.AddChild(&m_button);
    pages::MakeButton(m_button, Catalogue(caption));

    pages::MakeBusyRow(*this, kSide, m_busyRow, m_spinner, m_progress, m_error, Catalogue(progress));
    // Nothing is running when the page is built, so both stay hidden until EnterBusy shows them.
    pages::ShowItem(m_spinner, false);
    pages::ShowItem(m_progress, false);
}

void CAccountPage::AddGoBack() {
    AddChild(&m_spacer);
    m_spacer.m_vWeight = 1;
    AddChild(&m_goBack);
    pages::CentreItem(m_goBack);
    m_goBack.SetMargins(0, 10, 0, 22);
    pages::MakeLink(m_goBack, Catalogue(kTextGoBack), LinkStyle::kNormalUnderlined);
}

// Runs on activation because the invitation may have changed since the controls were made. An
// invited address is filled in and locked, and focus moves on to the password. Without one the
// field is unlocked again, keeping whatever text it holds, and takes the focus itself.
void CAccountPage::OnActivate() {
    const TJUXStringW email = InvitationEmail(Host());
    if (EmailEdit() == nullptr) return;
    if (!email.IsEmpty()) {
        SetWindowTextW(EmailEdit(), email.CStr());
        SendMessageW(EmailEdit(), EM_SETREADONLY, TRUE, 0);
        if (PasswordEdit() != nullptr) SetFocus(PasswordEdit());
    } else {
        SendMessageW(EmailEdit(), EM_SETREADONLY, FALSE, 0);
        SetFocus(EmailEdit());
    }
}

void CAccountPage::Layout() {
    if (Host() != nullptr) Host()->RunLayout();
}

bool CAccountPage::IsEmpty(HWND edit) { return edit == nullptr || GetWindowTextLengthW(edit) <= 0; }

void CAccountPage::SetButtonEnabled(bool enable) {
    // Called on text changes, so it returns early when the state already fits and spares a layout
    // per keystroke. IsWindowEnabled yields a BOOL, compared with FALSE first because any nonzero
    // value means enabled.
    if (Button() == nullptr || (IsWindowEnabled(Button()) != FALSE) == enable) return;
    pages::EnableItem(m_button, enable);
    Layout();
}

// Return must do no more than a click could: it is ignored while a request is pending or the
// button is disabled. Without the m_busy test a second StartInstall could follow the first.
void CAccountPage::OnEditReturn(HWND edit) {
    if (edit == nullptr || m_busy || Button() == nullptr || !IsWindowEnabled(Button())) return;
    Submit();
}

LRESULT CAccountPage::OnCommand(UINT code, UINT, HWND control) {
    // A null control is refused up front, as it would otherwise equal the handle of a button or
    // link whose window does not exist.
    if (code != BN_CLICKED || control == nullptr) return 0;
    if (control == Button()) {
        if (Host() != nullptr) Host()->CloseMessageBubbles();
        Submit();
    } else if (control == GoBack()) {
        if (Host() != nullptr) Host()->CloseMessageBubbles();
        // Passwords and any old error are cleared before leaving, so they are not there when the
        // user comes back. The email text is kept.
        ClearPasswords();
        pages::ShowItem(m_error, false);
        Layout();
        if (Host() != nullptr) Host()->SwitchToPage(kPageWelcome);
    } else {
        OnOwnLink(control);
    }
    return 0;
}

void CAccountPage::ClearPasswords() {
    if (PasswordEdit() != nullptr) SetWindowTextW(PasswordEdit(), u"");
}

void CAccountPage::EnableEdits(bool enable) {
    m_email.SetEditEnabled(enable);
    m_password.SetEditEnabled(enable);
}

void CAccountPage::ShowCatalogueError(uint32_t text) { ShowError(Catalogue(text)); }

// Replaces the progress display with the message, but does not end the busy state; after a failed
// request the caller must also call EndBusy. Validation errors need no such call, since they arise
// before EnterBusy.
void CAccountPage::ShowError(const std::u16string& text) {
    pages::ShowItem(m_spinner, false);
    pages::ShowItem(m_progress, false);
    if (ErrorText() != nullptr) SetWindowTextW(ErrorText(), text.c_str());
    pages::ShowItem(m_error, true);
    // The row holds the error text, so it has to be shown as well for the message to appear.
    pages::ShowItem(m_busyRow, true);
    Layout();
}

// Locks everything that could change the input or leave the page while the host works. EndBusy
// must undo each of these steps, so a control added here needs its counterpart there.
void CAccountPage::EnterBusy() {
    m_busy = true;
    if (Host() != nullptr) Host()->EnableHeaderButtons(false);
    pages::EnableItem(m_button, false);
    pages::EnableItem(m_goBack, false);
    EnableOwnLinks(false);
    EnableEdits(false);
    m_spinner.StartSpinner();
    pages::ShowItem(m_error, false);
    pages::ShowItem(m_spinner, true);
    pages::ShowItem(m_progress, true);
    pages::ShowItem(m_busyRow, true);
    Layout();
}

// Leaves m_error alone on purpose: a message set by ShowError just before stays on screen while
// the controls come back to life.
void CAccountPage::EndBusy() {
    m_busy = false;
    if (Host() != nullptr) Host()->EnableHeaderButtons(true);
    pages::EnableItem(m_button, true);
    pages::EnableItem(m_goBack, true);
    EnableOwnLinks(true);
    EnableEdits(true);
    m_spinner.StopSpinner();
    pages::ShowItem(m_spinner, false);
    pages::ShowItem(m_progress, false);
    Layout();
}

// ---- Log-in page ---------------------------------------------------------------------------------------------

CLoginPage::CLoginPage(HWND* mainWindow, ISyncPageHost* host) : CAccountPage(mainWindow, host) {}

void CLoginPage::CreateControls() {
    AddTitle(kTextLoginTitle, kTextLoginText);
    // An invited address makes the field read-only from the start; OnActivate later sets its text
    // and settles the lock anew.
    AddEmail(!InvitationEmail(Host()).IsEmpty());
    AddPassword(m_password, kTextPasswordCue, 8);

    AddChild(&m_forgot);
    pages::CentreItem(m_forgot);
    m_forgot.SetMargins(0, 13, 0, 0);
    pages::MakeLink(m_forgot, Catalogue(kTextForgot), LinkStyle::kSmall);

    AddButtonAndBusyRow(kTextLogin, 17, kTextConnecting);
    // The password starts out empty, so the button waits for OnEditTextChanged to enable it.
    pages::EnableItem(m_button, false);
    AddGoBack();
}

// Only the password decides whether the button is enabled. A missing or malformed email is
// reported by Submit instead.
void CLoginPage::OnEditTextChanged(HWND edit) {
    if (edit == PasswordEdit()) SetButtonEnabled(!IsEmpty(PasswordEdit()));
}

// Checks the email before the password, and the first failure shows its message and puts the focus
// in the field to correct. No length rule applies here, unlike on the register page.
void CLoginPage::Submit() {
    const TJUXStringW email(pages::ReadText(EmailEdit()).c_str());
    TJUXSecureStringW password = pages::ReadSecureText(PasswordEdit());
    if (!ValidEmail(email)) {
        ShowCatalogueError(kTextInvalidEmail);
        if (EmailEdit() != nullptr) SetFocus(EmailEdit());
        return;
    }
    if (password.IsEmpty()) {
        ShowCatalogueError(kTextInvalidEmailOrPassword);
        if (PasswordEdit() != nullptr) SetFocus(PasswordEdit());
        return;
    }
    // The page goes busy before the host is called. In the other order, an error reported from
    // within StartInstall would be covered by the busy display and the controls would stay locked.
    EnterBusy();
    if (Host() != nullptr) Host()->StartInstall(email, password, true, false);
    Layout();
}

bool CLoginPage::OnOwnLink(HWND control) {
    if (control != ForgotLink()) return false;
    if (Host() != nullptr) Host()->CloseMessageBubbles();
    const TJUXStringW url = ForgotPasswordUrl();
    ShellExecuteW(nullptr, u"open", url.CStr(), nullptr, nullptr, SW_SHOWNORMAL);
    return true;
}

void CLoginPage::EnableOwnLinks(bool enable) { pages::EnableItem(m_forgot, enable); }

TJUXStringW CLoginPage::ForgotPasswordUrl() {
    std::u16string url = pages::ToU16(GetMainBaseUrl());
    // A scheme is case-insensitive: "HTTPS://host" already names one.
    if (!StartsWithNoCase(url, u"http://") && !StartsWithNoCase(url, u"https://")) url = u"https://" + url;
    url += u"/forgotpassword";
    return TJUXStringW(url.c_str());
}

// ---- Register page -------------------------------------------------------------------------------------------

CRegisterPage::CRegisterPage(HWND* mainWindow, ISyncPageHost* host) : CAccountPage(mainWindow, host) {}

void CRegisterPage::CreateControls() {
    AddTitle(kTextRegisterTitle, kTextRegisterText);
    AddEmail(false);
    AddPassword(m_password, kTextPasswordCue, 8);
    AddPassword(m_confirmation, kTextConfirmCue, 8);
    m_password.SetTextLimit(kMaxPassword);
    m_confirmation.SetTextLimit(kMaxPassword);

    AddChild(&m_news);
    pages::CentreItem(m_news);
    m_news.SetMargins(kSide, 12, kSide, 0);
    const std::u16string news = Catalogue(kTextNews);
    // If the check box cannot be created, styling is skipped and the page works without it; Submit
    // then reads the choice as false.
    if (Place(m_news, CreateSkinnedCheckBox(m_news, news, false)) != nullptr) {
        ApplySkinCheckBoxStyle(NewsBox());
        ApplySkinTextStyle(NewsBox(), TextStyle::kPageContent);
        JUX::TextSizeHints hints{static_cast<int32_t>(news.size()), 0, 1, 1, 0};
        // SendMessageW returns only after the message is handled, so passing the address of a
        // local is fine here; a posted message would find it gone.
        SendMessageW(NewsBox(), JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
        SendMessageW(NewsBox(), BM_SETCHECK, BST_CHECKED, 0);
    }

    AddButtonAndBusyRow(kTextCreateAccount, 15, kTextCreating);
    AddGoBack();
}

void CRegisterPage::OnEditTextChanged(HWND edit) {
    if (edit == nullptr) return;
    // The first edit after an error takes the message away. The layout runs only if one was
    // showing, not on each keystroke.
    if (pages::ItemShown(m_error)) {
        pages::ShowItem(m_error, false);
        Layout();
    }
    if (edit == PasswordEdit() || edit == ConfirmationEdit()) {
        // Both fields need text, so emptying either one disables the button again.
        SetButtonEnabled(!IsEmpty(PasswordEdit()) && !IsEmpty(ConfirmationEdit()));
    }
}

void CRegisterPage::OnEditTextLimit(HWND edit) {
    // Only the password fields carry the limit the text speaks of.
    if (edit == PasswordEdit() || edit == ConfirmationEdit()) ShowCatalogueError(kTextPasswordTooLong);
}

// The first failing check picks the message: email, empty field, mismatch, then length. Two
// matching five-unit passwords therefore reach the last branch and are called too short, while an
// empty one is reported earlier. Focus goes to the password unless the email was at fault.
void CRegisterPage::Submit() {
    const bool news = NewsBox() != nullptr && SendMessageW(NewsBox(), BM_GETCHECK, 0, 0) == BST_CHECKED;
    const TJUXStringW email(pages::ReadText(EmailEdit()).c_str());
    TJUXSecureStringW password = pages::ReadSecureText(PasswordEdit());
    TJUXSecureStringW confirmation = pages::ReadSecureText(ConfirmationEdit());
    HWND focus = PasswordEdit();
    if (!ValidEmail(email)) {
        ShowCatalogueError(kTextInvalidEmail);
        focus = EmailEdit();
    } else if (password.IsEmpty() || confirmation.IsEmpty()) {
        ShowCatalogueError(kTextInvalidEmailOrPassword);
    } else if (!SameText(password, confirmation)) {
        ShowCatalogueError(kTextPasswordsDiffer);
    } else if (password.GetLength() >= kMinPassword && password.GetLength() <= kMaxPassword) {
        EnterBusy();
        // The third argument is false here and true on the log-in page; the fourth carries the
        // check box, which log-in passes as false.
        if (Host() != nullptr) Host()->StartInstall(email, password, false, news);
        return;
    } else {
        ShowCatalogueError(password.GetLength() < kMinPassword ? kTextPasswordTooShort : kTextPasswordTooLong);
    }
    if (focus != nullptr) SetFocus(focus);
}

// The base handles only the email and the first password, so the confirmation must follow here or
// it would stay editable during a request.
void CRegisterPage::EnableEdits(bool enable) {
    CAccountPage::EnableEdits(enable);
    m_confirmation.SetEditEnabled(enable);
}

// Clears the confirmation too, so going back leaves neither copy of the password in its field.
void CRegisterPage::ClearPasswords() {
    CAccountPage::ClearPasswords();
    if (ConfirmationEdit() != nullptr) SetWindowTextW(ConfirmationEdit(), u"");
}

}  // namespace vesku::app
