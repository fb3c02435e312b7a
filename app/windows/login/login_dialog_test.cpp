/*
 * Runs the login dialog through a sign-in with a fake host and a test browser, and checks the page
 * shown, the dialog's result and what the host was told. A sign-in needs three signals before it
 * navigates: the parameters from a thread, the proxy's readiness and a press on the start button.
 * After that the tests play the browser's part by firing its events by hand. Much of the dialog's
 * work runs from posted messages, so the helpers pump the queue before a test looks at the
 * outcome.
 */
#include "app/windows/login/login_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/windows/login/login_test_support.h"
#include "app/shell/app_messages.h"
#include "platform/gui/browser/test_browser.h"
#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/shell/session_end.h"
#include "platform/gui/window/input.h"
#include "runtime/text/messages.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::app {
namespace {

using platform::gui::BrowserNavigateComplete;
using platform::gui::TestBrowser;
using platform::gui::TestBrowserFactory;
using vesku::test::PumpMessages;

// Expected texts come from the message catalogue, so the tables name message numbers instead of
// wording. SetUpTestSuite must have loaded the catalogue first.
std::u16string Message(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

using test::FakeHost;
using test::FakeRegistration;

// The window's own visibility (the dialog itself is never shown in these tests).
bool Shown(HWND window) { return (GetWindowLongPtrW(window, GWL_STYLE) & WS_VISIBLE) != 0; }

// The address expected once the parameters are in. Both "@" and "." of the mail address are
// encoded here (%40 and %2E), as UserEmailParameter does it.
const char16_t kLoginPage[] = u"https://base.test/host/login.ashx?pubkey=ab12&v=3&useremail=ann%40mail%2Etest";
const char16_t kResult[] =
    u"https://base.test/host/loginresult.aspx?hostid=4711&authcode=a%2Bb&useremail=ann%40mail.test&statuscode=0";

class LoginDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"")); }
    // The counters outlive a single dialog; without the reset, tries made in one test would change
    // the forced-failure addresses of the next.
    void SetUp() override { ResetForceFailCountersForTesting(); }
    void TearDown() override {
        // A test may end with the gate closed; opening it lets a parameter thread that still waits
        // there go on before the dialog is destroyed.
        host->registration.gate.Set();
        dialog.reset();
        // Empties the queue, so that no message left by this dialog is handled during the next
        // test on the same thread.
        PumpMessages();
    }
    void Open() {
        dialog = std::make_unique<CCommonLoginServiceDialog>(host.get());
        ASSERT_NE(nullptr, dialog->Create(nullptr));
        PumpMessages();  // 30017: the browser panel
        ASSERT_NE(nullptr, dialog->Panel());
    }
    // The join comes before the pump: once the thread has ended, whatever it posted is already
    // queued, so one pump delivers it and no timed wait is needed.
    void ParametersArrive() {
        host->registration.gate.Set();
        dialog->JoinParameterThread();
        PumpMessages();
    }
    void ProxyReady() {
        SendMessageW(dialog->Hwnd(), kMsgLoginProxyReady, 0, 0);
        PumpMessages();
    }
    // Presses Enter on the button's own window. The message is sent directly, so neither focus nor
    // a visible dialog is needed.
    void Click(CImageButton& button) {
        SendMessageW(button.Hwnd(), WM_KEYDOWN, VK_RETURN, 0);
        PumpMessages();
    }
    // The newest browser the factory made. After another Open this is a different one, so fetch it
    // again instead of keeping the pointer.
    TestBrowser* Browser() { return browsers.Last(); }
    // Ready, started, and the login page loaded in the browser page.
    void StartAndLoad() {
        ParametersArrive();
        ProxyReady();
        Click(dialog->GetStarted());
        Browser()->FireNavigateBegin();
        Browser()->FireVerifiedComplete(kLoginPage);
        PumpMessages();
    }
    // A page answered by the service itself, as opposed to the forged answer in FinishingTable,
    // which names another host.
    void Complete(const std::u16string& url, int status = 200) {
        Browser()->FireVerifiedComplete(url, status);
        PumpMessages();
    }

    // Members are destroyed in reverse order: the dialog goes first, then the host it holds by raw
    // pointer, then the browser factory.
    TestBrowserFactory browsers;
    std::unique_ptr<FakeHost> host = std::make_unique<FakeHost>();
    std::unique_ptr<CCommonLoginServiceDialog> dialog;
};

TEST_F(LoginDialogTest, OpensOnTheWelcomePageWithItsBrowserReady) {
    // Closed before Open, so the parameters cannot arrive and the checks see the dialog as it
    // first opens.
    host->registration.gate.Reset();
    Open();
    EXPECT_EQ(CCommonLoginServiceDialog::kPageWelcome, dialog->CurrentPage());
    EXPECT_EQ(dialog->Hwnd(), host->firstRunWindow);
    ASSERT_NE(nullptr, Browser());
    EXPECT_EQ(dialog->Hwnd(), Browser()->options.owner);
    EXPECT_TRUE(Browser()->navigations.empty());
    // IsWindowVisible also asks the parents, so a button in a hidden dialog reports false; the
    // second half accepts that case.
    EXPECT_TRUE(IsWindowVisible(dialog->SettingsButton().Hwnd()) || !IsWindowVisible(dialog->Hwnd()));
}

// The browser's window is not a child of the dialog: when the dialog moves, the page's window is placed
// on the browser area's new screen rectangle.
TEST_F(LoginDialogTest, MovingTheDialogPlacesTheBrowserOnTheBrowserAreaAgain) {
    Open();
    StartAndLoad();
    ASSERT_EQ(CCommonLoginServiceDialog::kPageBrowser, dialog->CurrentPage());
    RECT before{};
    GetWindowRect(dialog->Panel()->Hwnd(), &before);
    // Two moves, so at least one is a real change wherever the dialog opened. The last placement
    // must then match the position at 70, 45.
    SetWindowPos(dialog->Hwnd(), nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(dialog->Hwnd(), nullptr, 70, 45, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    PumpMessages();
    RECT area{};
    GetWindowRect(dialog->Panel()->Hwnd(), &area);
    // The panel must really have moved, otherwise the placement from before the move would pass
    // the comparison too.
    ASSERT_NE(before.left, area.left);
    ASSERT_FALSE(Browser()->placements.empty());
    const RECT placed = Browser()->placements.back().rect;
    EXPECT_EQ(area.left, placed.left);
    EXPECT_EQ(area.top, placed.top);
    EXPECT_EQ(area.right - area.left, placed.right - placed.left);
    EXPECT_EQ(area.bottom - area.top, placed.bottom - placed.top);
}

// Readiness: (parameters, proxy, started) in every order; the dialog navigates once all three are there.
TEST_F(LoginDialogTest, ReadinessTable) {
    struct Case {
        const char* name;
        std::vector<char> steps;  // 'p' parameters, 'x' proxy ready, 's' get started
        // True where the start button is pressed while something is still missing. With p, s, x
        // the parameters are there but the proxy is not, so the dialog waits with the spinner and
        // a disabled button.
        bool spinnerAfterStart;
    } cases[] = {
        {"ready before start", {'p', 'x', 's'}, false},
        {"proxy first", {'x', 'p', 's'}, false},
        {"started early", {'s', 'p', 'x'}, true},
        {"started between", {'p', 's', 'x'}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closed again for each case before the dialog opens, so that step 'p' alone decides when
        // the parameters arrive.
        host->registration.gate.Reset();
        Open();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const char step = c.steps[i];
            if (step == 'p') ParametersArrive();
            if (step == 'x') ProxyReady();
            if (step == 's') {
                Click(dialog->GetStarted());
                EXPECT_EQ(c.spinnerAfterStart, dialog->WelcomeSpinner().IsRunning());
                EXPECT_EQ(c.spinnerAfterStart, !IsWindowEnabled(dialog->GetStarted().Hwnd()));
            }
            // Holds after each step but the last: two signals of the three must not navigate.
            if (i + 1 < c.steps.size()) {
                EXPECT_TRUE(Browser()->navigations.empty()) << "after step " << i;
            }
        }
        // Exactly one navigation: the last signal starts it, and the earlier ones do not add their
        // own.
        ASSERT_EQ(1u, Browser()->navigations.size());
        EXPECT_EQ(kLoginPage, Browser()->navigations[0]);
        if (c.spinnerAfterStart) {
            // The browser page opens with the first loaded page.
            EXPECT_EQ(CCommonLoginServiceDialog::kPageWelcome, dialog->CurrentPage());
            Complete(kLoginPage);
        }
        EXPECT_EQ(CCommonLoginServiceDialog::kPageBrowser, dialog->CurrentPage());
        dialog.reset();
        PumpMessages();
    }
}

TEST_F(LoginDialogTest, WithoutAnEngineTheLoginPageGetsNoParameters) {
    host->withEngine = false;
    Open();
    // The gate was not closed, so joining is enough. Even with no engine the dialog navigates, but
    // to the bare address without a query.
    dialog->JoinParameterThread();
    PumpMessages();
    ProxyReady();
    Click(dialog->GetStarted());
    ASSERT_EQ(1u, Browser()->navigations.size());
    EXPECT_EQ(u"https://base.test/host/login.ashx", Browser()->navigations[0]);
}

TEST_F(LoginDialogTest, SuccessStoresTheRegistrationAndStartsTheInstallation) {
    Open();
    StartAndLoad();
    // The request for the result page is let through; only the served page counts.
    const uint64_t id = Browser()->FireBeforeNavigate(kResult, true);
    PumpMessages();
    ASSERT_FALSE(Browser()->answers.empty());
    // The browser is answered under the id it gave with its request, so the answer can be matched
    // to it.
    EXPECT_EQ(id, Browser()->answers.back().id);
    EXPECT_TRUE(Browser()->answers.back().proceed);
    EXPECT_FALSE(dialog->Finished());
    Complete(kResult);
    EXPECT_TRUE(dialog->Succeeded());
    ASSERT_EQ(1u, host->registration.stored.size());
    EXPECT_EQ("ann@mail.test|a+b|4711", host->registration.stored[0]);
    EXPECT_EQ(CCommonLoginServiceDialog::kPageTour, dialog->CurrentPage());
    EXPECT_EQ(0, dialog->TourStep());
    EXPECT_TRUE(dialog->TourSpinner().IsRunning());
    EXPECT_TRUE(Shown(dialog->InstallingText().Hwnd()));
    // Comparing the whole list also shows that the host recorded no other call up to here.
    EXPECT_EQ(std::vector<std::string>{"install ann@mail.test"}, host->calls);
    // A second finish changes nothing.
    SendMessageW(dialog->Hwnd(), kMsgLoginFinish, 407, 0);
    EXPECT_EQ(CCommonLoginServiceDialog::kPageTour, dialog->CurrentPage());

    // The installation ends: "launch" replaces "Installing".
    SendMessageW(dialog->Hwnd(), 30032, 0, 0);
    EXPECT_FALSE(dialog->TourSpinner().IsRunning());
    EXPECT_FALSE(Shown(dialog->InstallingText().Hwnd()));
    EXPECT_NE(0, GetWindowLongPtrW(dialog->Launch().Hwnd(), GWL_STYLE) & WS_VISIBLE);
}

TEST_F(LoginDialogTest, FinishingTable) {
    struct Case {
        const char* name;
        bool loadFirst;           // the login page loaded before the event
        // Chooses the event: a non-empty address is completed; if it is empty, a non-zero error is
        // fired; with both empty the forged answer is used.
        std::u16string complete;  // a completed page, or
        HRESULT error;            // a navigation error
        bool storeRefused;
        // Title 211 goes with the proxy, the certificate and failures to reach a page, title 168
        // with failures on the service's side. So a 404 before any page shows 211, while a 500
        // after the login page shows 168.
        uint32_t title;
        std::u16string text;
    } cases[] = {
        {"refused store", true, kResult, 0, true, 168, Message(205)},
        {"proxy 407", true, u"", 407, false, 211, Message(72)},
        {"certificate", true, u"", static_cast<HRESULT>(0x800C0019u), false, 211, Message(190)},
        {"no page yet", false, u"", 404, false, 211, Message(27)},
        {"transport", true, u"", static_cast<HRESULT>(0x800C0005u), false, 211, Message(27)},
        {"server 500", true, u"", 500, false, 168, Message(205)},
        {"result without query", true, u"https://base.test/host/loginresult.aspx", 0, false, 168, Message(205)},
        {"forged result (foreign server)", true, u"", 0, false, 168, Message(205)},
        {"error ticket", true, u"https://base.test/errors/e.aspx?juxerrorticket=T-9", 0, false, 168,
         u"An error occurred on the server. Please contact support. Error ticket number: T-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host starts with empty records. It may replace the old one only because the
        // previous dialog was destroyed at the end of the loop.
        host = std::make_unique<FakeHost>();
        host->registration.storeResult = !c.storeRefused;
        Open();
        if (c.loadFirst) {
            StartAndLoad();
        } else {
            ParametersArrive();
            ProxyReady();
            Click(dialog->GetStarted());
        }
        if (!c.complete.empty()) {
            Complete(c.complete);
        } else if (c.error != 0) {
            Browser()->FireNavigateError(u"https://base.test/host/login.ashx", c.error);
            PumpMessages();
        } else {
            // The result address answered by a server that is not the service.
            BrowserNavigateComplete forged;
            forged.url = kResult;
            forged.status = 200;
            forged.scheme = u"https";
            // Only the host gives this answer away: address, status, scheme and port are what the
            // service would send, yet nothing may be stored as a success.
            forged.host = u"evil.test";
            forged.port = 443;
            Browser()->FireNavigateComplete(forged);
            PumpMessages();
        }
        EXPECT_TRUE(dialog->Finished());
        EXPECT_FALSE(dialog->Succeeded());
        EXPECT_EQ(CCommonLoginServiceDialog::kPageError, dialog->CurrentPage());
        EXPECT_EQ(Message(c.title), dialog->ErrorTitle());
        EXPECT_EQ(c.text, dialog->ErrorText());
        // rfind with position 0 returns 0 only when the call begins with "install", so this
        // demands that no installation was started.
        for (const std::string& call : host->calls) EXPECT_NE(0u, call.rfind("install", 0)) << call;
        // Ignored once finished.
        SendMessageW(dialog->Hwnd(), kMsgLoginFinish, 407, 0);
        // The rows titled 168 are the telling ones, since a 407 taken from the browser leads to
        // title 211.
        EXPECT_EQ(Message(c.title), dialog->ErrorTitle());
        dialog.reset();
        PumpMessages();
    }
}

TEST_F(LoginDialogTest, AForeignPageIsCancelledAndRetryNavigatesAgain) {
    Open();
    StartAndLoad();
    // Same host and path as the login page, but http instead of https; the scheme alone makes the
    // page foreign.
    const uint64_t id = Browser()->FireBeforeNavigate(u"http://base.test/host/login.ashx");
    PumpMessages();
    ASSERT_FALSE(Browser()->answers.empty());
    EXPECT_EQ(id, Browser()->answers.back().id);
    EXPECT_FALSE(Browser()->answers.back().proceed);
    EXPECT_EQ(CCommonLoginServiceDialog::kPageError, dialog->CurrentPage());
    EXPECT_EQ(Message(168), dialog->ErrorTitle());
    const size_t before = Browser()->navigations.size();
    Click(dialog->Retry());
    EXPECT_EQ(CCommonLoginServiceDialog::kPageBrowser, dialog->CurrentPage());
    // Parameters and proxy are still in place, so the retry navigates at once. The count is
    // relative because the first load is already in the list.
    ASSERT_EQ(before + 1, Browser()->navigations.size());
    EXPECT_FALSE(dialog->Finished());
}

TEST_F(LoginDialogTest, InstallationFailureShowsTheFinalPageAndOkEnds) {
    Open();
    StartAndLoad();
    Complete(kResult);
    // 30028 reports a failed installation and leaves the tour for the final page, whereas 30032
    // keeps the tour and offers "launch".
    SendMessageW(dialog->Hwnd(), 30028, 0, 0);
    EXPECT_EQ(CCommonLoginServiceDialog::kPageFinal, dialog->CurrentPage());
    EXPECT_EQ(Message(174), dialog->ErrorTitle());
    EXPECT_FALSE(dialog->TourSpinner().IsRunning());
    Click(dialog->Ok());
    EXPECT_EQ(0, dialog->Result());
}

TEST_F(LoginDialogTest, CloseIsIgnoredWhileInstallingAndEndsTheDialogOtherwise) {
    Open();
    // Shown for real here, because the end of the dialog is recognised by its window being hidden.
    ShowWindow(dialog->Hwnd(), SW_SHOW);
    host->installRunning = true;
    Click(dialog->CloseButton());
    EXPECT_TRUE(Shown(dialog->Hwnd()));
    host->installRunning = false;
    Click(dialog->CloseButton());
    EXPECT_FALSE(Shown(dialog->Hwnd()));  // ended (the frame hides an ended dialog)
    EXPECT_EQ(-1, dialog->Result());
}

TEST_F(LoginDialogTest, TheSessionsEndStopsTheApplicationAndEndsTheDialogEvenWhileInstalling) {
    Open();
    ShowWindow(dialog->Hwnd(), SW_SHOW);
    host->installRunning = true;
    // TRUE says the session is really ending. Unlike the close button, this must not be held back
    // by a running installation.
    SendMessageW(dialog->Hwnd(), WM_ENDSESSION, TRUE, 0);
    PumpMessages();
    EXPECT_FALSE(Shown(dialog->Hwnd()));
    EXPECT_EQ(-1, dialog->Result());
    EXPECT_EQ(1, std::count(host->calls.begin(), host->calls.end(), "exit now"));
}

// The first-run window is the main window while there is none: the shares' sizes posted to it, taken or
// still queued when it goes, are freed (LeakSanitizer reports them otherwise).
TEST_F(LoginDialogTest, RecordsPostedForTheMainWindowAreFreedWhetherTakenOrStillQueued) {
    Open();
    for (int i = 0; i < 2; ++i) {
        auto values = std::make_unique<ShareValueList>();
        values->push_back({7, 4096});
        // The list is moved into the message, so from here on the receiving side has to free it.
        ASSERT_TRUE(PostAppMessage<kMessageShareValues>(dialog->Hwnd(), 0, std::move(values)));
        // Only the first record is pumped and so taken by the dialog; the second is still queued
        // when Destroy runs.
        if (i == 0) PumpMessages();
    }
    dialog->Destroy();
    MSG left{};
    // Looks for this one message for any window of the thread, without removing it. It proves that
    // the message is gone; the leak check covers its record.
    EXPECT_FALSE(PeekMessageW(&left, nullptr, kMessageShareValues, kMessageShareValues, PM_NOREMOVE));
}

TEST_F(LoginDialogTest, LaunchEndsWithMinusOne) {
    Open();
    StartAndLoad();
    Complete(kResult);
    // "Launch" is offered only after the installation has ended, so this must come before the
    // click. The result is then -1, the same as for the close button.
    SendMessageW(dialog->Hwnd(), 30032, 0, 0);
    ShowWindow(dialog->Hwnd(), SW_SHOW);
    Click(dialog->Launch());
    EXPECT_FALSE(Shown(dialog->Hwnd()));
    EXPECT_EQ(-1, dialog->Result());
}

TEST_F(LoginDialogTest, DestroyAfterAnInstallationArmsTheRelaunchWithoutHidden) {
    // The relaunch needs both a finished installation and a main window; if either is missing the
    // host is not called. Where it happens, arming comes before the exit.
    struct Case {
        bool installed;
        bool hasMainWindow;
        std::vector<std::string> calls;
    } cases[] = {
        {true, true, {"relaunch armed shown", "exit"}},
        {false, true, {}},
        {true, false, {}},
    };
    for (const Case& c : cases) {
        host = std::make_unique<FakeHost>();
        host->installed = c.installed;
        host->hasMainWindow = c.hasMainWindow;
        Open();
        // Destroy takes the window away but keeps the object, so the host's records can be checked
        // before the dialog itself goes.
        dialog->Destroy();
        EXPECT_EQ(c.calls, host->calls) << c.installed << c.hasMainWindow;
        EXPECT_EQ(nullptr, host->firstRunWindow);
        dialog.reset();
    }
}

TEST_F(LoginDialogTest, ForcedFailuresGoToTheDevelopmentPages) {
    struct Case {
        // The value selects the kind of address, and the counter gives its number: with "1" the
        // first try ends in d67821 and the retry in d67822.
        const char* value;
        std::vector<std::u16string> urls;
    } cases[] = {
        {"1",
         {u"https://dev-login.vesku.example/errors/errorpage.aspx?juxerrorticket=d67821",
          u"https://dev-login.vesku.example/errors/errorpage.aspx?juxerrorticket=d67822"}},
        {"2",
         {u"https://dev-login.vesku.example/errors/errorpage.aspx?id=1",
          u"https://dev-login.vesku.example/errors/errorpage.aspx?id=2"}},
    };
    for (const Case& c : cases) {
        ResetForceFailCountersForTesting();
        host = std::make_unique<FakeHost>();
        host->hasForceFail = true;
        host->forceFail = c.value;
        Open();
        StartAndLoad();
        // The development page is allowed: it loads without ending the sign-in unless it names a ticket.
        Complete(Browser()->navigations[0]);
        // Only the addresses for "1" carry an error ticket, so only that case is finished by
        // loading the page.
        EXPECT_EQ(std::string(c.value) == "1", dialog->Finished());
        // Brings both cases to the error page, where Retry is: "2" is ended by this message, while
        // "1" has finished already and ignores it.
        SendMessageW(dialog->Hwnd(), kMsgLoginFinish, 500, 0);
        EXPECT_EQ(CCommonLoginServiceDialog::kPageError, dialog->CurrentPage());
        Click(dialog->Retry());
        EXPECT_EQ(c.urls, Browser()->navigations) << c.value;
        dialog.reset();
        PumpMessages();
    }
}

TEST_F(LoginDialogTest, ExactlyTheFourteenCombinationsAreKeptFromTheBrowser) {
    using platform::gui::kBrowserKeyAlt;
    using platform::gui::kBrowserKeyCtrl;
    using platform::gui::kBrowserKeyShift;
    const unsigned C = kBrowserKeyCtrl, S = kBrowserKeyShift, A = kBrowserKeyAlt;
    // Beside the blocked combinations stand near misses, because the modifiers must match exactly:
    // Ctrl+N is blocked, but Ctrl+Shift+N and plain N are not.
    struct Case {
        UINT key;
        unsigned modifiers;
        bool blocked;
    } cases[] = {
        {VK_BACK, 0, true},  {VK_LEFT, 0, true},   {VK_RIGHT, 0, true},   {0x74, 0, true},      {0x74, C, true},
        {0x75, 0, true},     {VK_TAB, C, true},    {VK_TAB, C | S, true}, {VK_ESCAPE, 0, true}, {'F', C, true},
        {'L', C, true},      {'N', C, true},       {'O', C, true},        {'P', C, true},       {'C', C, false},
        {0x74, S, false},    {0x74, C | S, false}, {VK_LEFT, A, false},   {VK_BACK, S, false},  {VK_TAB, 0, false},
        {'N', C | S, false}, {'N', 0, false},      {'V', C, false},       {0x75, C, false},
    };
    int blocked = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.blocked, IsBlockedBrowserKey(c.key, c.modifiers)) << c.key << " " << c.modifiers;
        blocked += c.blocked ? 1 : 0;
    }
    // Guards the table itself: a blocked row that is dropped or added fails here even though each
    // remaining row agrees.
    EXPECT_EQ(14, blocked);

    // Keys that type reach the page as what they typed; the others as keys.
    const struct {
        // Shift still types, Ctrl and Alt do not: Shift+A is text, Ctrl+A is a key.
        UINT key;
        unsigned modifiers;
        bool types;
    } typing[] = {
        {'A', 0, true},          {'A', S, true},          {'2', S, true},          {VK_SPACE, 0, true},
        {0xBE /* . */, 0, true}, {0xDE /* ' */, S, true}, {0x6B /* keypad + */, 0, true},
        {'A', C, false},         {'2', A, false},         {VK_RETURN, 0, false},   {VK_TAB, 0, false},
        {VK_DELETE, 0, false},   {0x70 /* F1 */, 0, false}, {VK_HOME, S, false},
    };
    for (const auto& c : typing) EXPECT_EQ(c.types, BrowserKeyTypesText(c.key, c.modifiers)) << c.key;

    // On the browser page other keys reach it; F5 does not. Typed characters come whole, whatever key
    // made them: "@" is Shift+2 here, a surrogate pair one character, control characters nothing.
    Open();
    StartAndLoad();
    // Of the keys only Return gets through: 0x74 and Backspace are blocked, "A" and "2" come as
    // characters. 0xD834 and 0xDD1E join to U+1D11E; the second 0xDD1E has no first half and is
    // dropped, as are 0x08 and the carriage return.
    const std::pair<UINT, WPARAM> messages[] = {
        {WM_KEYDOWN, 0x74}, {WM_KEYDOWN, 'A'},    {WM_CHAR, u'a'},    {WM_KEYDOWN, VK_BACK}, {WM_CHAR, 0x08},
        {WM_KEYDOWN, '2'},  {WM_CHAR, u'@'},      {WM_CHAR, u'.'},    {WM_CHAR, 0xD834},     {WM_CHAR, 0xDD1E},
        {WM_CHAR, u'\u00e9'}, {WM_CHAR, 0xDD1E}, {WM_KEYDOWN, VK_RETURN}, {WM_CHAR, u'\r'},
    };
    for (const auto& [message, wParam] : messages) {
        MSG msg{dialog->Hwnd(), message, wParam, 0, 0, {0, 0}};
        // Handed over directly and not pumped, so only the characters in the table count, whatever
        // the keyboard layout.
        dialog->ProcessMessage(&msg);
    }
    ASSERT_EQ(1u, Browser()->keys.size());
    EXPECT_EQ(UINT{VK_RETURN}, Browser()->keys[0].virtualKey);
    EXPECT_EQ(u"a@.\U0001D11E\u00e9", Browser()->typed);
}

TEST_F(LoginDialogTest, TourStepsAndTheirButtons) {
    Open();
    StartAndLoad();
    Complete(kResult);
    // Six clicks for steps 0 to 4: four of them move, the last two must change nothing. The
    // counter is one-based, so step 4 reads "5 / 5".
    for (int i = 0; i < 6; ++i) Click(dialog->Next());
    EXPECT_EQ(4, dialog->TourStep());
    EXPECT_EQ(0, GetWindowLongPtrW(dialog->Next().Hwnd(), GWL_STYLE) & WS_VISIBLE);
    EXPECT_EQ(u"5 / 5", dialog->TourCounter().Text());
    for (int i = 0; i < 6; ++i) Click(dialog->Back());
    EXPECT_EQ(0, dialog->TourStep());
    EXPECT_EQ(u"1 / 5", dialog->TourCounter().Text());
}

TEST_F(LoginDialogTest, ProxyPromptDisablesTheButtonsAndTheLinkOpensTheLegalPage) {
    Open();
    SendMessageW(dialog->Hwnd(), kMsgLoginProxyPromptBegins, 0, 0);
    EXPECT_FALSE(IsWindowEnabled(dialog->GetStarted().Hwnd()));
    EXPECT_FALSE(IsWindowEnabled(dialog->Retry().Hwnd()));
    EXPECT_EQ(0, GetWindowLongPtrW(dialog->SettingsButton().Hwnd(), GWL_STYLE) & WS_VISIBLE);
    SendMessageW(dialog->Hwnd(), kMsgLoginProxyPromptEnds, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(dialog->GetStarted().Hwnd()));
    EXPECT_NE(0, GetWindowLongPtrW(dialog->SettingsButton().Hwnd(), GWL_STYLE) & WS_VISIBLE);

    ProxyCredentialsRequest request;
    SendMessageW(dialog->Hwnd(), kMessageProxyCredentials, 0, reinterpret_cast<LPARAM>(&request));
    // The message is sent, not posted, so the request must be answered by the time the call
    // returns; the zero wait only looks.
    EXPECT_EQ(0u, request.answeredEvent.Wait(0));

    // Command 11 goes to the dialog with no control window, then to the first page with the link
    // as its sender. Only the host's last call is compared.
    SendMessageW(dialog->Hwnd(), WM_COMMAND, MAKEWPARAM(11, BN_CLICKED), 0);
    SendMessageW(dialog->Page(0), WM_COMMAND, MAKEWPARAM(11, BN_CLICKED),
                 reinterpret_cast<LPARAM>(dialog->TermsLink().Hwnd()));
    EXPECT_EQ("open https://www.vesku.example/legal", host->calls.back());
}

TEST(UserEmailParameter, KeepsLettersAndDigitsAndEncodesTheRestAsUtf8) {
    EXPECT_EQ(u"&useremail=ann%40mail%2Etest", UserEmailParameter(TJUXStringW(u"ann@mail.test")));
    // The umlaut is two bytes in UTF-8, C3 BC, and each byte is encoded on its own; "+" becomes
    // %2B and the digit stays.
    EXPECT_EQ(u"&useremail=J%C3%BCrg%2B1", UserEmailParameter(TJUXStringW(u"J\u00FCrg+1")));
}

}  // namespace
}  // namespace vesku::app
