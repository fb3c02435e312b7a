/*
 * Drives the welcome page inside a test main window that records invitation checks and start-page
 * requests instead of reaching a web service. Input goes through real window messages, which
 * PumpMessages lets through before the results are read. The service's answer is played by calling
 * OnInvitationResult directly, so a test has to set what the application would have stored before
 * that call.
 */
#include "app/windows/main/pages/welcome_page.h"

#include <gtest/gtest.h>

#include <string>

#include "app/shell/test_opener.h"
#include "app/windows/main/pages/account_pages.h"
#include "app/windows/main/pages/pages_test_support.h"
#include "app/windows/main/pages/setup_pages.h"
#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/controls/standard_controls.h"

namespace vesku::app {
namespace {

using test::Backspace;
using test::CatalogueText;
using test::PressReturn;
using test::TextOf;
using test::Type;
using vesku::test::PumpMessages;

class WelcomePage : public test::WelcomePageWindows {
protected:
    void SetUp() override {
        test::WelcomePageWindows::SetUp();
        // Asserted rather than expected, because the tests go on to use the page's windows.
        ASSERT_TRUE(main_.Open(kPageWelcome));
    }
    bool ButtonEnabled() const { return IsWindowEnabled(welcome_.Button()) != FALSE; }
    // Types a valid address and submits it with Return.
    void Submit(std::u16string_view address) {
        // Typing comes first because Return is ignored while the button is disabled, that is,
        // until the text is valid.
        Type(welcome_.Edit(), address);
        PressReturn(welcome_.Edit());
        PumpMessages();
    }
};

TEST_F(WelcomePage, ContinueIsEnabledExactlyWhileTheTypedAddressIsValid) {
    EXPECT_EQ(welcome_.Edit(), GetFocus());
    EXPECT_FALSE(ButtonEnabled());
    struct Step {
        const char16_t* typed;  // nullptr: one backspace
        bool enabled;           // after every character of the step
    };
    const Step steps[] = {
        {u"ann@example.c", false},  // invalid all the way
        {u"o", true},               // the last character makes it valid
        {nullptr, false},           // one deletion makes it invalid again
        {u"om", true},              // "...com": the first character already makes it valid again
        {u"@", false},
        {nullptr, true},
    };
    std::u16string text;
    for (const Step& step : steps) {
        if (step.typed == nullptr) {
            Backspace(welcome_.Edit());
            text.pop_back();
            EXPECT_EQ(step.enabled, ButtonEnabled()) << test::Utf8(text);
            continue;
        }
        // Typed one character at a time so that the button can be read after each of them, as a
        // user would see it.
        for (const char16_t* c = step.typed; *c != 0; ++c) {
            Type(welcome_.Edit(), std::u16string_view(c, 1));
            text += *c;
            const bool last = c[1] == 0;
            if (last || !step.enabled) {
                EXPECT_EQ(step.enabled, ButtonEnabled()) << test::Utf8(text);
            }
        }
    }
    // The steps leave ".co", then ".c", then ".com"; the "@" is added and deleted again.
    EXPECT_EQ(u"ann@example.com", TextOf(welcome_.Edit()));
    // Typing alone must not send anything, even while the address is valid.
    EXPECT_TRUE(main_.invitationChecks.empty());
}

TEST_F(WelcomePage, AnAddressLongerThan498CharactersIsCutBeforeItIsChecked) {
    // 498 characters make a valid address; the 499th would make it invalid.
    const std::u16string valid = std::u16string(498 - 12, u'a') + u"@example.com";
    ASSERT_EQ(498u, valid.size());
    SetWindowTextW(welcome_.Edit(), (valid + u"@").c_str());
    PumpMessages();
    // The whole text ends in a second "@" and would be refused; an enabled button shows that the
    // cut comes before the check.
    EXPECT_TRUE(ButtonEnabled());
    PressReturn(welcome_.Edit());
    PumpMessages();
    ASSERT_EQ(1u, main_.invitationChecks.size());
    EXPECT_EQ(test::Utf8(valid), main_.invitationChecks[0]);
    EXPECT_EQ(test::Utf8(valid), test::Utf8(welcome_.Email()));
}

TEST_F(WelcomePage, SubmitPostsOneInvitationCheckAndShowsTheBusyRow) {
    EXPECT_FALSE(welcome_.BusyRowShown());
    Submit(u"ann@example.com");
    ASSERT_EQ(std::vector<std::string>{"ann@example.com"}, main_.invitationChecks);
    EXPECT_TRUE(welcome_.IsBusy());
    EXPECT_FALSE(IsWindowEnabled(welcome_.Edit()));
    EXPECT_FALSE(ButtonEnabled());
    EXPECT_TRUE(welcome_.BusyRowShown());
    EXPECT_TRUE(IsWindowVisible(welcome_.ProgressText()));
    EXPECT_EQ(CatalogueText(276), TextOf(welcome_.ProgressText()));
    EXPECT_TRUE(welcome_.SpinnerShown());
    EXPECT_FALSE(welcome_.ErrorShown());
    // Neither Return nor the (disabled) button sends a second check while one runs.
    PressReturn(welcome_.Edit());
    // Return and the click take different paths, the edit's handler and WM_COMMAND, so both are
    // tried.
    test::Click(welcome_.Button());
    PumpMessages();
    EXPECT_EQ(1u, main_.invitationChecks.size());
}

TEST_F(WelcomePage, TheAnswerDecidesTheNextPage) {
    struct Case {
        int value;
        bool newRegistration;
        int page;        // the page shown afterwards
        uint32_t error;  // the error shown on the welcome page, 0: none
    };
    // One row for each branch of OnInvitationResult, with two values above 0: the page treats 1001
    // and 1002 alike, and newRegistration makes the difference between log-in and registration.
    for (const Case& c : {Case{-1, false, kPageWelcome, 78}, Case{0, false, kPageNoInvitation, 0},
                          Case{1001, false, kPageLogin, 0}, Case{1002, true, kPageRegister, 0}}) {
        SCOPED_TRACE(c.value);
        main_.SwitchToPage(kPageWelcome);
        // Clears what the round before left behind, so that a start page cannot be chosen from an
        // old address.
        main_.invitationEmail = TJUXStringW();
        // Submit types into the edit, so text left from the last round would end up joined to the
        // new address.
        SetWindowTextW(welcome_.Edit(), u"");
        Submit(u"Ann@Example.com");
        // What the application keeps of an invited address before the page hears the answer.
        if (c.value > 0) {
            main_.invitationEmail = TJUXStringW(u"Ann@Example.com");
            main_.invitationNew = c.newRegistration;
        }
        welcome_.OnInvitationResult(c.value);
        PumpMessages();
        EXPECT_EQ(c.page, main_.CurrentPage());
        EXPECT_FALSE(welcome_.IsBusy());
        EXPECT_TRUE(IsWindowEnabled(welcome_.Edit()));
        EXPECT_TRUE(ButtonEnabled());
        EXPECT_FALSE(welcome_.SpinnerShown());
        EXPECT_FALSE(welcome_.ProgressShown());
        // Rows with error 0 expect no error at all, including the one left by the -1 round.
        EXPECT_EQ(c.error != 0, welcome_.ErrorShown());
        if (c.error != 0) {
            EXPECT_EQ(CatalogueText(c.error), TextOf(welcome_.ErrorText()));
            // Ready for another try: typing hides the error.
            Type(welcome_.Edit(), u"x");
            EXPECT_FALSE(welcome_.ErrorShown());
        }
        if (c.page == kPageNoInvitation) {
            // The last full stop is part of the label's sentence, not of the address.
            EXPECT_EQ(u"Ann@Example.com.", TextOf(noInvitation_.EmailText()));
        }
        if (c.page == kPageLogin) {
            EXPECT_EQ(u"Ann@Example.com", TextOf(login_.EmailEdit()));
            // The log-in page takes over the checked address as read-only, which leaves the
            // password as the field to fill in.
            EXPECT_NE(0, GetWindowLongW(login_.EmailEdit(), GWL_STYLE) & ES_READONLY);
            EXPECT_EQ(login_.PasswordEdit(), GetFocus());
        }
    }
    // Two of the four rows, 1001 and 1002, leave the choice to the application; -1 and 0 must not
    // ask for it.
    EXPECT_EQ(2, main_.startPageRequests);
}

TEST_F(WelcomePage, AnInvalidAddressIsRefusedWithoutACheck) {
    SetWindowTextW(welcome_.Edit(), u"not an address");
    PumpMessages();
    EXPECT_FALSE(ButtonEnabled());
    // The button's command as the main window forwards it, whatever its state.
    SendMessageW(main_.m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(welcome_.Button()));
    EXPECT_TRUE(main_.invitationChecks.empty());
    EXPECT_TRUE(welcome_.ErrorShown());
    EXPECT_EQ(CatalogueText(122), TextOf(welcome_.ErrorText()));
    EXPECT_FALSE(welcome_.IsBusy());
}

TEST_F(WelcomePage, ShowProgressSaysItConnects) {
    // Called without a Submit before it, so the row must appear by itself.
    welcome_.ShowProgress();
    EXPECT_FALSE(ButtonEnabled());
    EXPECT_TRUE(welcome_.BusyRowShown());
    EXPECT_TRUE(welcome_.SpinnerShown());
    EXPECT_EQ(CatalogueText(271), TextOf(welcome_.ProgressText()));
}

TEST_F(WelcomePage, TheTermsLinkOpensTheLegalPage) {
    vesku::test::RecordingOpener opener;
    // PATH leads to the recording opener's directory, so the link's ShellExecuteW call ends there
    // and not in a browser.
    vesku::test::EnvironmentGuard path({{"PATH", opener.bin()}});
    test::Click(welcome_.Link());
    PumpMessages();
    EXPECT_EQ("1\nhttps://www.vesku.example/legal\n", opener.Recorded());
}

}  // namespace
}  // namespace vesku::app
