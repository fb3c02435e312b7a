#include "app/windows/main/pages/account_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/shell/test_opener.h"
#include "app/windows/main/pages/pages_test_support.h"
#include "app/windows/main/pages/welcome_page.h"
#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/controls/standard_controls.h"
#include "tests/support/capture_log.h"
#include "tests/support/registry_values.h"

namespace vesku::app {
namespace {

using test::CatalogueText;
using test::PressReturn;
using test::TextOf;
using test::Type;
using vesku::test::PumpMessages;
bool ReadOnly(HWND edit) { return (GetWindowLongW(edit, GWL_STYLE) & ES_READONLY) != 0; }

// The main window with the welcome, register and log-in pages.
struct Pages {
    explicit Pages(const char16_t* invitationEmail = nullptr) {
        if (invitationEmail != nullptr) main.invitationEmail = TJUXStringW(invitationEmail);
        main.AddPage(kPageWelcome, &welcome);
        main.AddPage(kPageRegister, &registration);
        main.AddPage(kPageLogin, &login);
    }
    // Every index other than kPageLogin gives the register page, kPageWelcome included, so pass
    // just the two account indexes.
    CAccountPage& Page(int index) {
        return index == kPageLogin ? static_cast<CAccountPage&>(login) : static_cast<CAccountPage&>(registration);
    }
    // The page's fields as the user left them (the confirmation only on the register page).
    void Fill(int index, const char16_t* email, const char16_t* password, const char16_t* confirmation) {
        // SetWindowTextW replaces the whole text at once, which lets a case put in 256 characters
        // where typing stops at 255.
        SetWindowTextW(Page(index).EmailEdit(), email);
        SetWindowTextW(Page(index).PasswordEdit(), password);
        if (index == kPageRegister) SetWindowTextW(registration.ConfirmationEdit(), confirmation);
    }
    // The button's command as the main window forwards it, whatever the button's state.
    void Submit(int index) {
        // The id is 0, so the page has to recognise its button by the handle in lParam. Sending
        // the command directly reaches the checks even with empty passwords, when the button is
        // disabled and a real click would do nothing.
        SendMessageW(main.m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Page(index).Button()));
        PumpMessages();
    }

    // Declared first because the pages take the address of its window handle and the host pointer;
    // it is therefore built before them and destroyed after them.
    test::StandInMain main;
    CWelcomePage welcome{&main.m_hWnd, &main};
    CRegisterPage registration{&main.m_hWnd, &main};
    CLoginPage login{&main.m_hWnd, &main};
};

// Holds at most one set of pages, and destroys its main window before the page objects go, so that
// the window never outlives the pages it refers to.
class AccountPages : public test::PageWindows {
protected:
    void TearDown() override {
        if (pages_ != nullptr) pages_->main.Destroy();
        pages_.reset();
        test::PageWindows::TearDown();
    }
    // Replaces the set from an earlier call, so a test can loop over scenarios. The returned
    // reference is valid until the next Open or TearDown.
    Pages& Open(int page, const char16_t* invitationEmail = nullptr) {
        if (pages_ != nullptr) pages_->main.Destroy();
        pages_.reset();
        pages_ = std::make_unique<Pages>(invitationEmail);
        EXPECT_TRUE(pages_->main.Open(page));
        return *pages_;
    }
    std::unique_ptr<Pages> pages_;
};

// Where the focus must be after a failed check; kNone marks the rows that start the install, for
// which the focus is not compared.
enum class Field { kNone, kEmail, kPassword };

TEST_F(AccountPages, TheChecksShowOneErrorAndFocusTheFieldOrStartTheInstall) {
    // The edges of the accepted lengths: 6 is the shortest password the register page takes, 255
    // the longest, and 256 is one too many.
    const std::u16string six = u"abc123", max(255, u'p'), over(256, u'p');
    struct Case {
        int page;
        const char16_t* email;
        std::u16string password;
        std::u16string confirmation;  // register page only
        bool news;                    // the check box as left by the user
        uint32_t error;               // 0: the install starts
        Field focus;
    };
    // The log-in page accepts a single character, while registering refuses 5 with text 208 and
    // takes 6. One empty password field out of two gives 225, the same text as an empty log-in
    // password. "Password" against "password" gives 121, so the comparison respects case. Even
    // when the confirmation is the empty one, the focus goes to the first password field.
    const Case cases[] = {
        {kPageLogin, u"not an address", u"secret", u"", false, 122, Field::kEmail},
        {kPageLogin, u"", u"secret", u"", false, 122, Field::kEmail},
        {kPageLogin, u"ann@example.com", u"", u"", false, 225, Field::kPassword},
        {kPageLogin, u"ann@example.com", u"x", u"", false, 0, Field::kNone},
        {kPageRegister, u"ann@", six, six, true, 122, Field::kEmail},
        {kPageRegister, u"ann@example.com", u"", u"", true, 225, Field::kPassword},
        {kPageRegister, u"ann@example.com", six, u"", true, 225, Field::kPassword},
        {kPageRegister, u"ann@example.com", u"", six, true, 225, Field::kPassword},
        {kPageRegister, u"ann@example.com", u"Password", u"password", true, 121, Field::kPassword},
        {kPageRegister, u"ann@example.com", u"abc12", u"abc12", true, 208, Field::kPassword},
        {kPageRegister, u"ann@example.com", six, six, true, 0, Field::kNone},
        {kPageRegister, u"ann@example.com", max, max, true, 0, Field::kNone},
        {kPageRegister, u"ann@example.com", over, over, true, 83, Field::kPassword},
        {kPageRegister, u"ann@example.com", six, six, false, 0, Field::kNone},
    };
    Pages& p = Open(kPageLogin);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page == kPageLogin ? "log-in " : "register ") + test::Utf8(c.email) + " / " +
                     std::to_string(c.password.size()) + " / " + std::to_string(c.confirmation.size()) +
                     (c.news ? " news" : ""));
        // All rows share one window, so texts, errors and the busy state carry over from row to
        // row and have to be reset here.
        p.main.SwitchToPage(c.page);
        CAccountPage& page = p.Page(c.page);
        // A row that started an install leaves its page busy. EndBusy must come before the lists
        // are cleared, because it records a header button change itself and a following error row
        // expects that list to be empty.
        if (page.IsBusy()) page.EndBusy();
        p.main.installs.clear();
        p.main.headerButtons.clear();
        p.Fill(c.page, c.email, c.password.c_str(), c.confirmation.c_str());
        if (c.page == kPageRegister) {
            SendMessageW(p.registration.NewsBox(), BM_SETCHECK, c.news ? BST_CHECKED : BST_UNCHECKED, 0);
        }
        // Created after the fields are filled, so it captures what the submit logs and nothing
        // from the preparation.
        vesku::test::CaptureLog log;
        p.Submit(c.page);
        for (const auto& line : log.Captured()) {
            // An empty password is skipped because find reports an empty string at position 0 in
            // any line, which would fail the check. With the password "x", no captured line may
            // contain that letter.
            if (!c.password.empty()) {
                EXPECT_EQ(std::string::npos, line.line.find(test::Utf8(c.password)));
            }
        }
        if (c.error != 0) {
            EXPECT_TRUE(p.main.installs.empty());
            EXPECT_FALSE(page.IsBusy());
            EXPECT_TRUE(page.ErrorShown());
            EXPECT_EQ(CatalogueText(c.error), TextOf(page.ErrorText()));
            // Anything but kEmail is compared with the password field, so an error row must name
            // one of the two real fields.
            EXPECT_EQ(c.focus == Field::kEmail ? page.EmailEdit() : page.PasswordEdit(), GetFocus());
            EXPECT_TRUE(IsWindowEnabled(page.EmailEdit()));
            EXPECT_TRUE(IsWindowEnabled(page.PasswordEdit()));
            // An empty list shows that the page never became busy, rather than becoming busy and
            // leaving that state again.
            EXPECT_TRUE(p.main.headerButtons.empty());
            continue;
        }
        // ASSERT rather than EXPECT, since the next line reads element 0 and must not run on an
        // empty list.
        ASSERT_EQ(1u, p.main.installs.size());
        const test::InstallCall& call = p.main.installs[0];
        EXPECT_EQ(test::Utf8(c.email), call.email);
        EXPECT_EQ(c.password, call.password);
        EXPECT_EQ(c.page == kPageLogin, call.login);
        EXPECT_EQ(c.news, call.news);
        EXPECT_TRUE(page.IsBusy());
        // Both pages reach their first passing row straight after a failing one, so this also
        // proves that the old error text has gone.
        EXPECT_FALSE(page.ErrorShown());
    }
}

TEST_F(AccountPages, BusyDisablesHeaderButtonsLinksAndEditsAndTheFailureMessagesEndIt) {
    for (int index : {kPageLogin, kPageRegister}) {
        SCOPED_TRACE(index);
        Pages& p = Open(index);
        CAccountPage& page = p.Page(index);
        p.Fill(index, u"ann@example.com", u"secret1", u"secret1");
        PumpMessages();
        // Has to hold before Return is pressed: with the button disabled, Return submits nothing
        // and the rest of the test would have no busy state to examine.
        ASSERT_TRUE(IsWindowEnabled(page.Button()));
        PressReturn(page.PasswordEdit());
        PumpMessages();
        ASSERT_EQ(1u, p.main.installs.size());
        // Exactly one entry: the header buttons were switched off once, with no extra call in
        // between.
        EXPECT_EQ(std::vector<bool>{false}, p.main.headerButtons);
        std::vector<HWND> controls{page.Button(), page.GoBack(), page.EmailEdit(), page.PasswordEdit()};
        if (index == kPageLogin) controls.push_back(p.login.ForgotLink());
        if (index == kPageRegister) controls.push_back(p.registration.ConfirmationEdit());
        for (HWND control : controls) EXPECT_FALSE(IsWindowEnabled(control));
        EXPECT_TRUE(page.SpinnerShown());
        EXPECT_TRUE(page.BusyRowShown());
        EXPECT_TRUE(IsWindowVisible(page.ProgressText()));
        EXPECT_EQ(CatalogueText(index == kPageLogin ? 271 : 198), TextOf(page.ProgressText()));
        // A second Return while busy starts nothing.
        PressReturn(page.PasswordEdit());
        EXPECT_EQ(1u, p.main.installs.size());

        // What the main window does with 30029, 30030 or 30031: the formatted text, then the end of busy.
        page.ShowError(u"That did not work (7)");
        // EndBusy must leave the error text standing, because the user reads it after the controls
        // are enabled again.
        page.EndBusy();
        PumpMessages();
        EXPECT_EQ(u"That did not work (7)", TextOf(page.ErrorText()));
        EXPECT_TRUE(page.ErrorShown());
        EXPECT_FALSE(page.SpinnerShown());
        EXPECT_FALSE(page.ProgressShown());
        EXPECT_FALSE(page.IsBusy());
        // The full sequence since Open: off when the install started, on when the busy state
        // ended.
        EXPECT_EQ((std::vector<bool>{false, true}), p.main.headerButtons);
        for (HWND control : controls) EXPECT_TRUE(IsWindowEnabled(control));
    }
}

TEST_F(AccountPages, AnAddressFromTheInvitationCheckIsReadOnlyAndTheCursorStartsInThePassword) {
    for (int index : {kPageLogin, kPageRegister}) {
        // The casts give both entries one type; a literal and a bare nullptr would not let the
        // loop deduce its list.
        for (const char16_t* email :
             {static_cast<const char16_t*>(u"ann@example.com"), static_cast<const char16_t*>(nullptr)}) {
            SCOPED_TRACE(std::to_string(index) + (email != nullptr ? " with address" : " without"));
            // A new set for every turn, as the address is handed over when the pages are built.
            Pages& p = Open(index, email);
            CAccountPage& page = p.Page(index);
            EXPECT_EQ(email != nullptr ? std::u16string(email) : std::u16string(), TextOf(page.EmailEdit()));
            EXPECT_EQ(email != nullptr, ReadOnly(page.EmailEdit()));
            EXPECT_EQ(email != nullptr ? page.PasswordEdit() : page.EmailEdit(), GetFocus());
        }
    }
}

TEST_F(AccountPages, TheLoginButtonFollowsThePasswordField) {
    Pages& p = Open(kPageLogin, u"ann@example.com");
    EXPECT_FALSE(IsWindowEnabled(p.login.Button()));
    Type(p.login.PasswordEdit(), u"s");
    EXPECT_TRUE(IsWindowEnabled(p.login.Button()));
    // 0x08 is the backspace character; it removes the single "s", so the field is empty again.
    SendMessageW(p.login.PasswordEdit(), WM_CHAR, 0x08, 0);
    EXPECT_FALSE(IsWindowEnabled(p.login.Button()));
    // Return with the button disabled submits nothing.
    PressReturn(p.login.PasswordEdit());
    EXPECT_TRUE(p.main.installs.empty());
    // No error either: Return stops at the disabled button and never reaches the checks, unlike
    // the forwarded command, which shows text 225 for an empty password.
    EXPECT_FALSE(p.login.ErrorShown());
}

TEST_F(AccountPages, TheRegisterButtonNeedsBothPasswordsAndTypingHidesTheError) {
    Pages& p = Open(kPageRegister);
    CRegisterPage& page = p.registration;
    EXPECT_EQ(BST_CHECKED, SendMessageW(page.NewsBox(), BM_GETCHECK, 0, 0));
    Type(page.PasswordEdit(), u"a");
    EXPECT_FALSE(IsWindowEnabled(page.Button()));
    Type(page.ConfirmationEdit(), u"b");
    // "a" and "b" differ and the button is still enabled: it asks for text in both fields and
    // leaves the comparison to the submit.
    EXPECT_TRUE(IsWindowEnabled(page.Button()));
    Type(page.EmailEdit(), u"ann@example.com");
    p.Submit(kPageRegister);
    // Both passwords are also shorter than 6 characters, so text 121 instead of 208 shows that the
    // mismatch is checked before the length.
    EXPECT_EQ(CatalogueText(121), TextOf(page.ErrorText()));
    EXPECT_TRUE(page.ErrorShown());
    Type(page.ConfirmationEdit(), u"c");
    EXPECT_FALSE(page.ErrorShown());
}

TEST_F(AccountPages, ThePasswordFieldsStopAt255CharactersAndSaySo) {
    Pages& p = Open(kPageRegister);
    CRegisterPage& page = p.registration;
    for (HWND edit : {page.PasswordEdit(), page.ConfirmationEdit()}) {
        SetWindowTextW(edit, std::u16string(255, u'p').c_str());
        PumpMessages();
        // Exactly 255 characters are fine; the error belongs to the attempt to add one more.
        EXPECT_FALSE(page.ErrorShown());
        Type(edit, u"q");
        EXPECT_EQ(255, GetWindowTextLengthW(edit));
        EXPECT_TRUE(page.ErrorShown());
        EXPECT_EQ(CatalogueText(83), TextOf(page.ErrorText()));
        // Typing in another field hides the error too, which the second turn needs because it
        // starts by expecting none.
        Type(page.EmailEdit(), u"a");
        EXPECT_FALSE(page.ErrorShown());
    }
    // The address field has no such limit: long addresses never claim a password problem.
    SetWindowTextW(page.EmailEdit(), std::u16string(300, u'a').c_str());
    Type(page.EmailEdit(), u"b");
    EXPECT_FALSE(page.ErrorShown());
}

TEST_F(AccountPages, GoBackClearsThePasswordsAndReturnsToTheWelcomePage) {
    for (int index : {kPageLogin, kPageRegister}) {
        SCOPED_TRACE(index);
        Pages& p = Open(index);
        CAccountPage& page = p.Page(index);
        // The differing confirmation makes the register page fail its checks, so it shows an error
        // without becoming busy. The log-in page ignores that value, starts the install, and needs
        // its error set by hand.
        p.Fill(index, u"ann@example.com", u"secret1", u"other");
        p.Submit(index);
        if (index == kPageLogin) {
            page.ShowError(u"failed");
        }
        ASSERT_TRUE(page.ErrorShown());
        // The busy state disables the "go back" link, so it has to end before the click can work.
        if (index == kPageLogin) page.EndBusy();
        test::Click(page.GoBack());
        PumpMessages();
        EXPECT_EQ(kPageWelcome, p.main.CurrentPage());
        EXPECT_EQ(u"", TextOf(page.PasswordEdit()));
        if (index == kPageRegister) {
            EXPECT_EQ(u"", TextOf(p.registration.ConfirmationEdit()));
        }
        EXPECT_EQ(u"ann@example.com", TextOf(page.EmailEdit()));
        EXPECT_FALSE(page.ErrorShown());
        EXPECT_LE(1, p.main.bubbleCloses);
    }
}

TEST_F(AccountPages, ForgotPasswordOpensTheSitesPageWithASchemeInFront) {
    const char16_t* kDebug = u"SOFTWARE\\Quorbel Vesku\\Debug";
    struct Case {
        const char16_t* base;  // nullptr: no Debug value
        const char* url;
    };
    for (const Case& c : {Case{nullptr, "https://www.vesku.example/forgotpassword"},
                          Case{u"127.0.0.1:4443", "https://127.0.0.1:4443/forgotpassword"},
                          Case{u"http://local.test", "http://local.test/forgotpassword"},
                          Case{u"https://secure.test", "https://secure.test/forgotpassword"},
                          Case{u"HTTPS://upper.test", "HTTPS://upper.test/forgotpassword"}}) {
        if (c.base != nullptr) {
            ASSERT_EQ(0, vesku::test::SetUserValue(kDebug, u"MainBaseURL", REG_SZ, vesku::test::Sz(c.base)));
        }
        EXPECT_EQ(c.url, test::Utf8(CLoginPage::ForgotPasswordUrl()));
    }
    vesku::test::RecordingOpener opener;
    // Puts the recording opener's directory in PATH, and must stay alive until the click has been
    // handled.
    vesku::test::EnvironmentGuard path({{"PATH", opener.bin()}});
    Pages& p = Open(kPageLogin);
    test::Click(p.login.ForgotLink());
    PumpMessages();
    EXPECT_EQ("1\nHTTPS://upper.test/forgotpassword\n", opener.Recorded());
    EXPECT_EQ(1, p.main.bubbleCloses);
}

}  // namespace
}  // namespace vesku::app
