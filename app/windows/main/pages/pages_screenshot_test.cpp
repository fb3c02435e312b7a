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

using vesku::test::PumpMessages;

class PageScreenshots : public test::PageWindows {
protected:
    void SetUp() override {
        test::PageWindows::SetUp();
        main_.AddPage(kPageWelcome, &welcome_);
        main_.AddPage(kPageRegister, &register_);
        main_.AddPage(kPageLogin, &login_);
        main_.AddPage(kPageNoInvitation, &noInvitation_);
        main_.AddPage(kPageInstallProgress, &progress_);
        main_.AddPage(kPageInstallFinished, &finished_);
        main_.AddPage(kPageInstallError, &error_);
    }
    void TearDown() override {
        main_.Destroy();
        test::PageWindows::TearDown();
    }
    void Save(const std::string& file) {
        PumpMessages();
        EXPECT_TRUE(SavePicture(main_.m_hWnd, file)) << file;
    }
    static void Type(HWND edit, std::u16string_view text) {
        for (char16_t c : text) SendMessageW(edit, WM_CHAR, c, 0);
    }

    test::StandInMain main_;
    CWelcomePage welcome_{&main_.m_hWnd, &main_};
    CRegisterPage register_{&main_.m_hWnd, &main_};
    CLoginPage login_{&main_.m_hWnd, &main_};
    CNoInvitationPage noInvitation_{&main_.m_hWnd, &main_};
    CInstallProgressPage progress_{&main_.m_hWnd, &main_};
    CInstallFinishedPage finished_{&main_.m_hWnd, &main_};
    CInstallErrorPage error_{&main_.m_hWnd, &main_};
};

TEST_F(PageScreenshots, WelcomeEmptyValidAndBusy) {
    ASSERT_TRUE(main_.Open(kPageWelcome));
    Save("welcome_empty.png");
    Type(welcome_.Edit(), u"ann@example.com");
    Save("welcome_valid.png");
    SendMessageW(welcome_.Edit(), WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(welcome_.IsBusy());
    Save("welcome_busy.png");
}

TEST_F(PageScreenshots, RegisterWithMismatchedPasswords) {
    ASSERT_TRUE(main_.Open(kPageRegister));
    Type(register_.EmailEdit(), u"ann@example.com");
    Type(register_.PasswordEdit(), u"Password");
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
    noInvitation_.SetEmail(TJUXStringW(u"ann@example.com"));
    ASSERT_TRUE(main_.Open(kPageNoInvitation));
    Save("no_invitation.png");
    main_.SwitchToPage(kPageInstallProgress);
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
