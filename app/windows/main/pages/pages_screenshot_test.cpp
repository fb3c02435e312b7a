// Pictures of the pages as a user sees them, under <build>/screenshots/main-window/.
#include <gtest/gtest.h>

#include <string>

#include "app/windows/main/pages/account_pages.h"
#include "app/windows/main/pages/pages_test_support.h"
#include "app/windows/main/pages/setup_pages.h"
#include "app/windows/main/pages/welcome_page.h"
#include "app/windows/popups/popup_test_support.h"

namespace vesku::app {
namespace {

using test::Type;
using vesku::test::PumpMessages;

// Only adds the setup pages to those WelcomePageWindows::SetUp registers. Nothing is built yet,
// because Open builds the pages in the order they were added, so a page added after Open would
// have no controls.
class PageScreenshots : public test::WelcomePageWindows {
protected:
    void SetUp() override {
        test::WelcomePageWindows::SetUp();
        main_.AddPage(kPageInstallProgress, &progress_);
        main_.AddPage(kPageInstallFinished, &finished_);
        main_.AddPage(kPageInstallError, &error_);
    }
    // Pending messages are pumped first so the picture holds the finished paint. A failed save is
    // only an EXPECT, so the test goes on to its later pictures.
    void Save(const std::string& file) {
        PumpMessages();
        EXPECT_TRUE(SavePicture(main_.m_hWnd, file)) << file;
    }

    CInstallProgressPage progress_{&main_.m_hWnd, &main_};
    CInstallFinishedPage finished_{&main_.m_hWnd, &main_};
    CInstallErrorPage error_{&main_.m_hWnd, &main_};
};

TEST_F(PageScreenshots, WelcomeEmptyValidAndBusy) {
    ASSERT_TRUE(main_.Open(kPageWelcome));
    Save("welcome_empty.png");
    Type(welcome_.Edit(), u"ann@example.com");
    Save("welcome_valid.png");
    // StandInMain only records the invitation check and sends no reply, so the page stays busy
    // while the picture is taken.
    SendMessageW(welcome_.Edit(), WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(welcome_.IsBusy());
    Save("welcome_busy.png");
}

TEST_F(PageScreenshots, RegisterWithMismatchedPasswords) {
    ASSERT_TRUE(main_.Open(kPageRegister));
    Type(register_.EmailEdit(), u"ann@example.com");
    Type(register_.PasswordEdit(), u"Password");
    // Differs from the password only in the case of the first letter, which is enough for the
    // mismatch error.
    Type(register_.ConfirmationEdit(), u"password");
    test::Click(register_.Button());
    PumpMessages();
    ASSERT_TRUE(register_.ErrorShown());
    Save("register_error_121.png");
}

TEST_F(PageScreenshots, LoginBusy) {
    main_.invitationEmail = TJUXStringW(u"ann@example.com");
    ASSERT_TRUE(main_.Open(kPageLogin));
    Type(login_.PasswordEdit(), u"secret");
    SendMessageW(login_.PasswordEdit(), WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(login_.IsBusy());
    Save("login_busy.png");
}

TEST_F(PageScreenshots, SetupPages) {
    // Set before Open, when there is no window to show it; the page keeps the address and writes
    // it out in CreateControls.
    noInvitation_.SetEmail(TJUXStringW(u"ann@example.com"));
    ASSERT_TRUE(main_.Open(kPageNoInvitation));
    Save("no_invitation.png");
    main_.SwitchToPage(kPageInstallProgress);
    // Within 0 to 100, so the bar shows 60 unchanged.
    progress_.SetProgress(60);
    Save("install_progress_60.png");
    main_.SwitchToPage(kPageInstallFinished);
    Save("install_finished.png");
    main_.SwitchToPage(kPageInstallError);
    test::Click(error_.SendButton());
    PumpMessages();
    ASSERT_TRUE(error_.SpinnerRowShown());
    Save("install_error_sending.png");
}

}  // namespace
}  // namespace vesku::app
