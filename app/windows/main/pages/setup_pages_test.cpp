/*
 * Drives the setup pages through real window messages inside StandInMain and checks both what the
 * controls show and what the pages ask of their host. A test sets the host's state first, then
 * opens a page, clicks or calls a setter, pumps messages and reads the records. Tests that need
 * different build-time state make a fresh host and page for each case, because a page reads that
 * state only while it builds its controls.
 */
#include "app/windows/main/pages/setup_pages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/shell/test_opener.h"
#include "app/windows/main/pages/pages_test_support.h"
#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/controls/standard_controls.h"

namespace vesku::app {
namespace {

using test::CatalogueText;
using test::TextOf;
using vesku::test::PumpMessages;

class SetupPages : public test::PageWindows {
protected:
    // Call it once in a test, after setting any state the pages read while building. The welcome
    // page is left out on purpose of the switch test below. A failed ASSERT here leaves only this
    // helper, not the calling test.
    void Open(int page) {
        main_.AddPage(kPageNoInvitation, &noInvitation_);
        main_.AddPage(kPageInstallProgress, &progress_);
        main_.AddPage(kPageInstallFinished, &finished_);
        main_.AddPage(kPageInstallError, &error_);
        ASSERT_TRUE(main_.Open(page));
    }
    void TearDown() override {
        // The window must go before the base class takes the skins down.
        main_.Destroy();
        test::PageWindows::TearDown();
    }

    test::StandInMain main_;
    CNoInvitationPage noInvitation_{&main_.m_hWnd, &main_};
    CInstallProgressPage progress_{&main_.m_hWnd, &main_};
    CInstallFinishedPage finished_{&main_.m_hWnd, &main_};
    CInstallErrorPage error_{&main_.m_hWnd, &main_};
};

TEST_F(SetupPages, TheProgressBarFollowsTheInstallAndClampsOutOfRangePositions) {
    Open(kPageInstallProgress);
    PBRANGE range{};
    // With a PBRANGE in lParam the control fills in both limits at once.
    SendMessageW(progress_.Bar(), PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(0, range.iLow);
    EXPECT_EQ(100, range.iHigh);
    EXPECT_EQ(0, progress_.Progress());
    struct Step {
        int sent, shown;
    };
    // Covers both overruns, 200 to 100 and -1 to 0, and also falling positions, since the bar may
    // move backwards.
    for (const Step& step : {Step{33, 33}, {66, 66}, {200, 100}, {-1, 0}, {66, 66}, {33, 33}, {0, 0}, {100, 100}}) {
        progress_.SetProgress(step.sent);
        EXPECT_EQ(step.shown, progress_.Progress()) << "sent " << step.sent;
    }
    RECT bar{};
    GetWindowRect(progress_.Bar(), &bar);
    // The height comes from FixedHeightItem, so it is measured on the real window after the
    // layout.
    EXPECT_EQ(32, bar.bottom - bar.top);
}

TEST_F(SetupPages, TheProgressHeaderSaysWhetherTheRunInstallsOrUninstalls) {
    for (bool uninstalling : {false, true}) {
        test::StandInMain main;
        main.uninstalling = uninstalling;
        // Declared after its host, so the page is destroyed first.
        CInstallProgressPage page(&main.m_hWnd, &main);
        main.AddPage(kPageInstallProgress, &page);
        ASSERT_TRUE(main.Open(kPageInstallProgress));
        EXPECT_EQ(CatalogueText(uninstalling ? 284 : 201), TextOf(page.Header())) << uninstalling;
    }
    // One text is compared literally, because the comparison above would also pass if both sides
    // were empty.
    EXPECT_EQ(u"Uninstalling Vesku from your computer", CatalogueText(284));
}

TEST_F(SetupPages, TheFinishedButtonHasTheFocusAndOpensTheDefaultShareFolder) {
    // HOME points at the temporary directory, so the default share folder is expected here.
    const std::filesystem::path share = home_.path() / "My Vesku";
    std::filesystem::create_directories(share);
    vesku::test::RecordingOpener opener;
    // PATH holds only the recorder's directory, so the desktop's opener is looked up there and no
    // real folder window appears.
    vesku::test::EnvironmentGuard path({{"PATH", opener.bin()}});
    Open(kPageInstallFinished);
    EXPECT_EQ(CatalogueText(279), TextOf(finished_.Button()));
    // Open ends in SwitchToPage, whose OnActivate call sets this focus.
    EXPECT_EQ(finished_.Button(), GetFocus());
    // Notifications other than a click are no command.
    SendMessageW(main_.m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_SETFOCUS), reinterpret_cast<LPARAM>(finished_.Button()));
    test::Click(finished_.Button());
    PumpMessages();
    EXPECT_EQ("1\n" + share.string() + "\n", opener.Recorded());
    EXPECT_EQ(0, main_.exits);
    // Open cleared its own switch, so an entry here would come from the button.
    EXPECT_TRUE(main_.switches.empty());
}

TEST_F(SetupPages, TheErrorHeaderNamesTheFailedStep) {
    for (bool firstRun : {true, false}) {
        test::StandInMain main;
        main.firstRun = firstRun;
        CInstallErrorPage page(&main.m_hWnd, &main);
        main.AddPage(kPageInstallError, &page);
        ASSERT_TRUE(main.Open(kPageInstallError));
        EXPECT_EQ(CatalogueText(firstRun ? 174 : 180), TextOf(page.Header())) << firstRun;
    }
}

TEST_F(SetupPages, SendReportOnlyShowsItsSpinnerAndDontSendExits) {
    Open(kPageInstallError);
    EXPECT_FALSE(error_.SpinnerRowShown());
    // The layout item and the real window are checked separately, as the item's style alone does
    // not prove that the window is hidden.
    EXPECT_FALSE(IsWindowVisible(error_.Spinner().GetHwnd()));
    test::Click(error_.SendButton());
    PumpMessages();
    EXPECT_TRUE(error_.SpinnerRowShown());
    EXPECT_TRUE(IsWindowVisible(error_.Spinner().GetHwnd()));
    EXPECT_FALSE(IsWindowEnabled(error_.SendButton()));
    EXPECT_FALSE(IsWindowEnabled(error_.DontSendButton()));
    EXPECT_EQ(0, main_.exits);
    // The click leaves no trace at the host beyond the layout: no install and no invitation check.
    EXPECT_TRUE(main_.installs.empty());
    EXPECT_TRUE(main_.invitationChecks.empty());

    // A second page, fresh: "don't send" asks the application to end.
    test::StandInMain main;
    CInstallErrorPage page(&main.m_hWnd, &main);
    main.AddPage(kPageInstallError, &page);
    ASSERT_TRUE(main.Open(kPageInstallError));
    test::Click(page.DontSendButton());
    PumpMessages();
    EXPECT_EQ(1, main.exits);
    // Asking for the exit leaves the page itself unchanged.
    EXPECT_FALSE(page.SpinnerRowShown());
}

TEST_F(SetupPages, TheNoInvitationPageShowsTheAddressAsEnteredFollowedByADot) {
    // A different address at the host shows that the one from SetEmail wins.
    main_.invitationEmail = TJUXStringW(u"old@example.com");
    // Given before the page's windows exist, the address is kept and shown once they do.
    noInvitation_.SetEmail(TJUXStringW(u"Ann.Smith@Example.COM"));
    Open(kPageNoInvitation);
    EXPECT_EQ(u"Ann.Smith@Example.COM.", TextOf(noInvitation_.EmailText()));
    // The windows exist now, so the text changes at once, without another activation.
    noInvitation_.SetEmail(TJUXStringW(u"b@c.de"));
    EXPECT_EQ(u"b@c.de.", TextOf(noInvitation_.EmailText()));
    EXPECT_EQ(noInvitation_.Button(), GetFocus());
}

TEST_F(SetupPages, TheNoInvitationPageStartsWithTheLastCheckedAddress) {
    // No SetEmail call here, so CreateControls takes the address from the host.
    main_.invitationEmail = TJUXStringW(u"checked@example.com");
    Open(kPageNoInvitation);
    EXPECT_EQ(u"checked@example.com.", TextOf(noInvitation_.EmailText()));
}

TEST_F(SetupPages, GoBackReturnsToTheWelcomePageAndTheButtonOpensTheWebSite) {
    Open(kPageNoInvitation);
    EXPECT_EQ(CatalogueText(127), TextOf(noInvitation_.Button()));
    test::Click(noInvitation_.Button());
    PumpMessages();
    EXPECT_EQ(1, main_.webSites);
    EXPECT_TRUE(main_.switches.empty());
    test::Click(noInvitation_.GoBack());
    PumpMessages();
    // No welcome page was added, so the host records the request and leaves the current page in
    // place.
    EXPECT_EQ(std::vector<int>{kPageWelcome}, main_.switches);
    // Still 1: going back does not open the web site again.
    EXPECT_EQ(1, main_.webSites);
}

}  // namespace
}  // namespace vesku::app
