/*
 * Tests the main window: first the functions that compute its height, saved placement and
 * update-check period, then a live CSUIMainDialog driven by window messages. The MainWindow
 * fixture gives the dialog callbacks that read fixture fields and note what they are called with.
 * A test sets those fields, opens the window, sends or posts messages, pumps the queue and
 * compares the records. The recording popups return from RunModal at once, after an optional
 * callback that lets a test act while the popup counts as open. The dialog uses the fixture's
 * fields until it ends, so TearDown destroys it first.
 */
#include "app/windows/main/main_dialog.h"

#include <gtest/gtest.h>

#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/https_calls.h"
#include "app/shell/sync_ui_app.h"
#include "app/windows/main/main_pages.h"
#include "app/windows/popups/message_dialog.h"
#include "app/windows/popups/sync_popup.h"
#include "platform/gui/gdi/window_paint.h"
#include "runtime/text/messages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {
namespace {

// ---- The arithmetic ---------------------------------------------------------------------------------------------

TEST(MainGeometry, AutoHeightTable) {
    // A window of 30 (non-client) + 100 (fixed) + rows x 58; the work area 1000 high unless said.
    struct Case {
        const char* what;
        int32_t height;
        int32_t remembered;
        std::optional<int32_t> workArea;
        std::optional<int32_t> target;
    };
    const int32_t n = 30;
    const int32_t fixed = 100;
    // Gives the height of a window with that many whole rows: rows(6) is 30 + 100 + 6 x 58 = 478,
    // rows(8) is 594 and rows(15) is 1000. Every target in the table is such a height, so a result
    // that cuts a row in half fails.
    auto rows = [&](int32_t count) { return n + fixed + count * kShareRowHeight; };
    // The sign of the change against the remembered height decides the direction, not its size:
    // 598 against 594 goes up to 652, 590 goes down to 536. nullopt means that no correction is
    // needed. The limits apply on top: without a monitor 652 may not pass 546, and the largest
    // whole-row height below that is rows(7) = 536. In the last row both heights are 1290 and the
    // window still shrinks to 1000, so an unchanged height must not skip the check for the
    // maximum.
    const Case cases[] = {
        {"unchanged", rows(8), rows(8), 1000, std::nullopt},
        {"a few pixels taller adds one row", rows(8) + 4, rows(8), 1000, rows(9)},
        {"a few pixels shorter removes one row", rows(8) - 4, rows(8), 1000, rows(7)},
        {"never below six rows", rows(6) - 4, rows(6), 1000, rows(6)},
        {"far below six rows", 200, rows(6), 1000, rows(6)},
        {"past the work area whole rows go", rows(20), rows(8), 1000, rows(15)},
        {"no monitor: at most 546", rows(9), rows(8), std::nullopt, rows(7)},
        {"the same height past the maximum still shrinks", rows(20), rows(20), 1000, rows(15)},
    };
    for (const Case& c : cases) {
        AutoHeightFacts facts;
        facts.windowHeight = c.height;
        facts.nonClientHeight = n;
        facts.rememberedHeight = c.remembered;
        facts.fixedPart = fixed;
        facts.workAreaHeight = c.workArea;
        EXPECT_EQ(c.target, AutoHeightTarget(facts)) << c.what;
    }
    // The maximum is the work area plus a third of the non-client height: 1010 here.
    EXPECT_LE(rows(15), 1000 + n / 3);
    // rows(15) is 1000 and rows(16) is 1058, so 1010 lies between them and the two checks together
    // pin 15 as the largest count that fits.
    EXPECT_GT(rows(16), 1000 + n / 3);
    // A minimum above six rows is met in whole rows.
    AutoHeightFacts facts;
    facts.windowHeight = rows(6) + 4;
    facts.nonClientHeight = n;
    facts.rememberedHeight = rows(6);
    facts.fixedPart = fixed;
    facts.workAreaHeight = 1000;
    // 546 lies between rows(7) = 536 and rows(8) = 594, so rows(8) is the smallest whole-row
    // height that meets it. The 4 extra pixels by themselves would have given rows(7).
    facts.minimumHeight = 546;
    EXPECT_EQ(rows(8), AutoHeightTarget(facts));
}

TEST(MainGeometry, AnimatedStepsHalveTheDistanceAndLandOnTheTarget) {
    std::vector<int32_t> heights;
    int32_t current = 400;
    // left counts the steps still to go, this one included. The distance of 64 halves to 32, 16
    // and 8, giving 432, 448 and 456. The step with left = 1 takes the whole rest, since halving
    // alone would stop short at 460.
    for (int32_t left = kAnimatedSteps; left >= 1; --left) {
        current = AutoHeightStep(current, 464, left);
        heights.push_back(current);
    }
    EXPECT_EQ((std::vector<int32_t>{432, 448, 456, 464}), heights);
    // With left = 1 a shrinking window lands on its target at once too.
    EXPECT_EQ(342, AutoHeightStep(400, 342, 1));
}

// These two are passed as the monitor check. Their fixed answers keep the results independent of
// the monitors of the machine that runs the tests.
bool Anywhere(const RECT&) { return true; }
bool Nowhere(const RECT&) { return false; }

TEST(MainGeometry, SavedPlacementTable) {
    struct Case {
        const char* what;
        std::optional<RECT> saved;
        bool (*onMonitor)(const RECT&);
        std::optional<RECT> placed;
    };
    // The first rectangle is 100 x 200 and grows to 400 x 546 with its top-left corner kept: 10 +
    // 400 = 410 and 20 + 546 = 566. One that already exceeds both minimums comes back unchanged.
    const Case cases[] = {
        {"grown to the minimum and applied", RECT{10, 20, 110, 220}, &Anywhere, RECT{10, 20, 410, 566}},
        {"a larger one kept", RECT{0, 0, 800, 900}, &Anywhere, RECT{0, 0, 800, 900}},
        {"off every monitor ignored", RECT{-5000, -5000, -4000, -4000}, &Nowhere, std::nullopt},
        {"none stored", std::nullopt, &Anywhere, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<RECT> placed = RestoredPlacement(c.saved, c.onMonitor);
        // Compared first and fatally, because the lines below read both optionals. After this
        // check they are either both set or both empty.
        ASSERT_EQ(c.placed.has_value(), placed.has_value()) << c.what;
        if (!placed) continue;
        EXPECT_EQ(c.placed->left, placed->left) << c.what;
        EXPECT_EQ(c.placed->top, placed->top) << c.what;
        EXPECT_EQ(c.placed->right, placed->right) << c.what;
        EXPECT_EQ(c.placed->bottom, placed->bottom) << c.what;
    }
}

TEST(MainGeometry, UpdateCheckPeriod) {
    EXPECT_EQ(300000u, UpdateCheckPeriodMs(5));
    // Without a stored interval the period is one hour, 60 x 60000 ms.
    EXPECT_EQ(3600000u, UpdateCheckPeriodMs(std::nullopt));
}

// ---- The window ---------------------------------------------------------------------------------------------------

// An application object that records what the window asked of it.
class RecordingApp : public ISyncUIApp {
public:
    bool IsUninstalling() const override { return uninstalling; }
    bool IsFirstRun() const override { return firstRun; }
    bool IsExiting() const override { return exiting; }
    void RequestExit(bool stopNow) override { exits.push_back(stopNow); }
    void SetRelaunchOnExit(bool arm, bool hidden) override {
        relaunchArmed = arm;
        relaunchHidden = hidden;
    }
    // Ownership of the packet arrives with the call, so it is deleted here. The count shows how
    // many packets reached the application.
    void OnEngineCallResult(COMResultPacket* packet) override {
        ++engineResults;
        delete packet;
    }
    void OnTimer() override { ++ticks; }
    void UpdateStatus() override { ++statusUpdates; }
    void StartUpdateCheck() override { ++updateChecks; }
    void ClearCachedHighSecurityPassword() override { ++passwordClears; }
    void OnMainWindowMinimized() override { ++minimized; }
    void OnInvitationCheckResult(const HTTPSParams&, int) override { ++webResults; }
    bool IsInstallRunning() override { return installRunning; }
    // Hands online through unchanged. With true the shell commands go on; with false the offline
    // rows of the command table expect the kMessage popup.
    bool IsSyncBlocked() override { return online; }
    void SetTrayState(int state) override { trayStates.push_back(state); }

    bool uninstalling = false;
    bool firstRun = false;
    bool exiting = false;
    bool installRunning = false;
    bool online = true;
    std::vector<bool> exits;
    bool relaunchArmed = false;
    // Starts as true, so a test that expects false also proves that SetRelaunchOnExit was called.
    bool relaunchHidden = true;
    int engineResults = 0;
    int ticks = 0;
    int statusUpdates = 0;
    int updateChecks = 0;
    int passwordClears = 0;
    int minimized = 0;
    int webResults = 0;
    std::vector<int> trayStates;
};

// What the stand-in popups did.
struct PopupLog {
    // Kinds in the order the dialog asked for them, noted when a popup is made and not when it
    // runs.
    std::vector<MainPopupKind> made;
    std::vector<std::u16string> selectedPaths;
    std::vector<std::pair<uint64_t, std::u16string>> retargets;
    std::vector<HWND> owners;
    std::vector<uint64_t> panelUpdates;
    int activations = 0;
    int deleted = 0;
    // The value RunModal returns. The default of -1 is also what the dialog answers for a refused
    // message box, so the tests of refusal set another value.
    int endCode = -1;
    // Called once from inside RunModal, while the dialog still counts the popup as open.
    std::function<void()> duringRun;
};

class StandInMainPopup : public CVeskuPopup {
public:
    explicit StandInMainPopup(PopupLog& log) : m_log(log) {}
    ~StandInMainPopup() override { ++m_log.deleted; }
    void SetCloseHandler(IPopupOwner*) override {}
    int RunModal(HWND owner, int) override {
        m_log.owners.push_back(owner);
        // The callback is taken out of the log before it is called. A popup that runs from within
        // it finds duringRun empty and returns at once; otherwise the callback could start itself
        // again without end.
        if (m_log.duringRun) std::exchange(m_log.duringRun, nullptr)();
        return m_log.endCode;
    }
    bool CreateModeless(HWND) override { return true; }
    bool IsLive() const override { return false; }
    void Close() override {}
    void MarkClosed() override {}
    void ShowAndActivate() override { ++m_log.activations; }

private:
    PopupLog& m_log;
};

// A share panel that runs like the stand-in popup and records the share records it is given.
class StandInMainPanel : public ISyncPanel {
public:
    // Derives from ISyncPanel so that the dialog can hand it share records, which the plain
    // recording popup cannot take. The share id goes to the base class.
    StandInMainPanel(PopupLog& log, uint64_t shareId) : ISyncPanel(shareId, true), m_log(log) {}
    ~StandInMainPanel() override { ++m_log.deleted; }
    int RunModal(HWND owner, int) override {
        m_log.owners.push_back(owner);
        if (m_log.duringRun) std::exchange(m_log.duringRun, nullptr)();
        return m_log.endCode;
    }
    void ShowAndActivate() override { ++m_log.activations; }
    // The id alone is enough to tell which share's record arrived and how often.
    void UpdateShare(const ShareInfo& share) override { m_log.panelUpdates.push_back(share.ShareId); }

private:
    PopupLog& m_log;
};

// A page that may refuse to be left.
class StandInPage : public ISyncPage {
public:
    using ISyncPage::ISyncPage;
    void CreateControls() override {}
    LRESULT OnCommand(UINT, UINT, HWND) override { return 0; }
    bool CanLeave() override { return canLeave; }
    void OnMainWindowClosing() override { ++closings; }
    bool canLeave = true;
    int closings = 0;
};

class MainWindow : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        SetSyncUIApp(&app_);
    }
    void TearDown() override {
        // The dialog goes first. It calls back into fixture fields, and several of them are
        // declared after dialog_, so the fixture's own destructor would destroy them before it.
        // Pump then delivers what is still queued while app_ is registered, and after that the
        // pointer is withdrawn.
        dialog_.reset();
        Pump();
        SetSyncUIApp(nullptr);
        JUX::test::SkinnedWindows::TearDown();
    }

    // Builds the callbacks that connect the dialog to the fixture. They capture this and read the
    // fields when they are called, so a test may change engineReady_ or userPaused_ after Open and
    // the next command sees the new value. A test may also replace a callback before it passes the
    // set on, as those that set pages to null do.
    MainDialogSeams Seams() {
        MainDialogSeams seams;
        seams.app = &app_;
        seams.popups = [this](const MainPopupRequest& request) {
            popups_.made.push_back(request.kind);
            MainPopup made;
            // Invitations and public links are the two kinds that can get a panel, and they get
            // one when a test sets sharePanels_. Otherwise the plain popup serves for them, since
            // it logs runs, owners and deletions in the same way.
            const bool panel =
                request.kind == MainPopupKind::kInvitations || request.kind == MainPopupKind::kPublicLinks;
            if (panel && sharePanels_) {
                made.popup = std::make_unique<StandInMainPanel>(popups_, request.shareId);
            } else {
                made.popup = std::make_unique<StandInMainPopup>(popups_);
            }
            // Both callbacks are attached whatever the kind. Which one the dialog calls is its own
            // decision, and the logs show it: selectedPaths is checked for public links and
            // retargets for versions.
            made.selectPath = [this](const TJUXStringW& path) { popups_.selectedPaths.push_back(path.CStr()); };
            made.retarget = [this](uint64_t shareId, const TJUXStringW& path) {
                popups_.retargets.emplace_back(shareId, path.CStr());
            };
            return made;
        };
        seams.readPlacement = [this] { return saved_; };
        seams.writePlacement = [this](const RECT& rect) { written_.push_back(rect); };
        seams.onMonitor = &Anywhere;
        seams.updateIntervalMinutes = [this] { return interval_; };
        seams.postEngineCall = [this](const ShareListCall& call) { calls_.push_back(call); };
        seams.postGuiHidden = [this](bool hidden) { guiHidden_.push_back(hidden); };
        seams.engineReady = [this] { return engineReady_; };
        seams.userPaused = [this] { return userPaused_; };
        // Paths under /home/u/Vesku/ lie in share 5; the engine reports a share without id under /home/u/Gone/.
        seams.shareByPath = [](const TJUXStringW& path, ShareInfo* share) {
            const std::u16string text = path.CStr();
            // rfind with start position 0 can match at the very beginning alone, so this is a
            // prefix test. The prefixes end in a slash: /home/u/Vesku/a lies in share 5, but
            // /home/u/Vesku itself lies in no share.
            if (text.rfind(u"/home/u/Gone/", 0) == 0) {
                // Reports success together with an id of all ones, so the caller has to check the
                // id as well as the return value.
                share->ShareId = ~uint64_t{0};
                return true;
            }
            if (text.rfind(u"/home/u/Vesku/", 0) != 0) return false;
            share->ShareId = 5;
            return true;
        };
        seams.pages = [this](HWND* window, ISyncPageHost* host, IShareListHost* listHost) {
            MainWindowPages pages = MakeMainWindowPages(window, host, listHost);
            // The pages below kPageShareList are exchanged once the full set has been made; the
            // share list page stays the real one. The raw pointer is kept before the move, because
            // page is empty afterwards. The page set owns the objects, so the pointers in
            // standIns_ must not be used once the dialog is gone.
            for (int i = 0; i < kPageShareList; ++i) {
                auto page = std::make_unique<StandInPage>(window, host);
                standIns_[i] = page.get();
                pages.pages[i] = std::move(page);
            }
            pages.setInstallProgress = [this](int position) { progress_.push_back(position); };
            pages.welcomeResult = [this](const HTTPSParams&, int code) { welcomeResults_.push_back(code); };
            pages.showInstallError = [this](int page, const std::u16string& text) {
                installErrors_.emplace_back(page, text);
            };
            return pages;
        };
        return seams;
    }

    // Creates and shows the window, then drains the messages its creation left in the queue. The
    // dialog gets the address of handle_ and fills it in. Some tests that open several windows set
    // handle_ to null in between, so that the check below speaks for the new window.
    void Open() {
        dialog_ = std::make_unique<CSUIMainDialog>(&handle_, Seams());
        ASSERT_TRUE(SUCCEEDED(dialog_->Create(nullptr, nullptr, nullptr, WS_POPUP, SW_SHOW)));
        ASSERT_NE(nullptr, handle_);
        Pump();
    }

    // Dispatches until the thread's queue is empty, including messages that handlers post
    // meanwhile, and returns without waiting for more. A posted message has no effect until this
    // runs, whereas a sent one is handled before the send returns. A popup's callback may call it
    // too, which nests the dispatching inside the popup's run.
    static void Pump() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }

    SIZE Client() const {
        RECT client{};
        GetClientRect(handle_, &client);
        return SIZE{client.right, client.bottom};
    }
    SIZE Window() const {
        RECT window{};
        GetWindowRect(handle_, &window);
        return SIZE{window.right - window.left, window.bottom - window.top};
    }

    RecordingApp app_;
    PopupLog popups_;
    std::unique_ptr<CSUIMainDialog> dialog_;
    HWND handle_ = nullptr;
    std::optional<RECT> saved_;
    std::vector<RECT> written_;
    std::optional<uint32_t> interval_;
    std::vector<ShareListCall> calls_;
    std::vector<bool> guiHidden_;
    bool engineReady_ = true;
    bool userPaused_ = false;
    bool sharePanels_ = false;
    std::array<StandInPage*, kPageShareList> standIns_{};
    std::vector<int> progress_;
    std::vector<int> welcomeResults_;
    std::vector<std::pair<int, std::u16string>> installErrors_;
};

TEST_F(MainWindow, EachPageHasItsSizeAndFrame) {
    Open();
    for (int page = 0; page < kPageShareList; ++page) {
        dialog_->SwitchToPage(page);
        EXPECT_EQ(page, dialog_->CurrentPage());
        EXPECT_EQ(kSetupClientWidth, Client().cx) << page;
        EXPECT_EQ(kSetupClientHeight, Client().cy) << page;
        // The byte is 0xFF on the setup pages and 0xE9 on the share list, so it has to follow the
        // page and cannot be fixed when the window is created.
        EXPECT_EQ(0xFFu, dialog_->FrameSizeByte()) << page;
    }
    dialog_->SwitchToPage(kPageShareList);
    EXPECT_EQ(kPageShareList, dialog_->CurrentPage());
    // These are lower bounds, as the share list's window may be larger than its minimum, while a
    // setup page has one exact client size.
    EXPECT_GE(Window().cx, kShareListMinWidth);
    EXPECT_GE(Window().cy, kShareListMinHeight);
    EXPECT_EQ(0xE9u, dialog_->FrameSizeByte());
    // Back to a setup page: the fixed size again.
    dialog_->SwitchToPage(kPageLogin);
    EXPECT_EQ(kSetupClientHeight, Client().cy);
    // Out of range: no page is current.
    dialog_->SwitchToPage(8);
    EXPECT_EQ(-1, dialog_->CurrentPage());
}

// The current page's CanLeave decides. While it answers false, SwitchToPage leaves the page as it
// was, so a caller that depends on the change has to read CurrentPage afterwards.
TEST_F(MainWindow, APageThatCannotBeLeftStays) {
    Open();
    dialog_->SwitchToPage(kPageRegister);
    standIns_[kPageRegister]->canLeave = false;
    dialog_->SwitchToPage(kPageLogin);
    EXPECT_EQ(kPageRegister, dialog_->CurrentPage());
    standIns_[kPageRegister]->canLeave = true;
    dialog_->SwitchToPage(kPageLogin);
    EXPECT_EQ(kPageLogin, dialog_->CurrentPage());
}

TEST_F(MainWindow, TheShareListTakesTheSavedPlacementGrownToTheMinimum) {
    // The size is 100 x 100, below the minimum in both directions, so the corner is expected
    // unchanged while width and height grow. It is set before Open, so it is there whenever the
    // dialog asks for it.
    saved_ = RECT{30, 40, 130, 140};
    Open();
    dialog_->SwitchToPage(kPageShareList);
    RECT window{};
    GetWindowRect(handle_, &window);
    EXPECT_EQ(30, window.left);
    EXPECT_EQ(40, window.top);
    EXPECT_GE(window.right - window.left, kShareListMinWidth);
    EXPECT_GE(window.bottom - window.top, kShareListMinHeight);
}

TEST_F(MainWindow, ClosingPerPage) {
    struct Case {
        int page;
        WPARAM wParam;
        bool ends;
    };
    // With wParam 0 the progress, finished and share list pages hide the window, and the other
    // five end it. With wParam 1 the window ends even where a plain close hides it, as the paired
    // rows for the share list and the progress page show.
    const Case cases[] = {
        {kPageWelcome, 0, true},         {kPageRegister, 0, true},         {kPageLogin, 0, true},
        {kPageNoInvitation, 0, true},    {kPageInstallProgress, 0, false}, {kPageInstallFinished, 0, false},
        {kPageInstallError, 0, true},    {kPageShareList, 0, false},       {kPageShareList, 1, true},
        {kPageInstallProgress, 1, true},
    };
    for (const Case& c : cases) {
        Open();
        dialog_->SwitchToPage(c.page);
        // app_ lives through the whole loop, so its counter is compared with its value before the
        // close. It rises by one whether the window ends or is just hidden.
        const int clears = app_.passwordClears;
        SendMessageW(handle_, WM_CLOSE, c.wParam, 0);
        Pump();
        EXPECT_EQ(clears + 1, app_.passwordClears) << c.page;
        EXPECT_EQ(!c.ends, IsWindow(handle_) != FALSE) << "page " << c.page << " wParam " << c.wParam;
        if (!c.ends) {
            EXPECT_FALSE(IsWindowVisible(handle_)) << c.page;
        }
        // The placement is saved on every close (not during a first run or an uninstall).
        EXPECT_FALSE(written_.empty()) << c.page;
        // Cleared for each case, or the placement written by one close would satisfy the check of
        // the next.
        written_.clear();
        dialog_.reset();
        handle_ = nullptr;
    }
}

TEST_F(MainWindow, TheCloseButtonWaitsForARunningInstallAndIsDisabledUnderTheUninstaller) {
    Open();
    dialog_->SwitchToPage(kPageLogin);
    app_.installRunning = true;
    // The click is sent as the button's notification to its parent. The control id in the low word
    // is 0, as it is for the minimise button in a later test, so the window has to tell the
    // buttons apart by the handle in lParam.
    SendMessageW(handle_, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(dialog_->CloseButton()));
    Pump();
    EXPECT_TRUE(IsWindow(handle_));
    app_.installRunning = false;
    SendMessageW(handle_, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(dialog_->CloseButton()));
    Pump();
    EXPECT_FALSE(IsWindow(handle_));
    dialog_.reset();

    // Set before Open, because the close button is expected to be disabled from the start.
    // EnableHeaderButtons(true) must then leave it disabled, while the minimise button is enabled.
    app_.uninstalling = true;
    Open();
    EXPECT_FALSE(IsWindowEnabled(dialog_->CloseButton()));
    dialog_->EnableHeaderButtons(true);
    EXPECT_FALSE(IsWindowEnabled(dialog_->CloseButton()));
    EXPECT_TRUE(IsWindowEnabled(dialog_->MinimizeButton()));
}

// The uninstaller's window shows the progress page; nothing of the share list, which it never shows, may
// sit at the window's origin (its list's rounded frame was a small circle in the top-left corner).
TEST_F(MainWindow, UnderTheUninstallerTheSetupPagesShowNothingOfTheShareList) {
    // This test draws the real pages, so the message catalogue is loaded first. Tests with the
    // replaced setup pages do without it.
    ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
    app_.uninstalling = true;
    MainDialogSeams seams = Seams();
    seams.pages = nullptr;  // the real pages
    dialog_ = std::make_unique<CSUIMainDialog>(&handle_, std::move(seams));
    ASSERT_TRUE(SUCCEEDED(dialog_->Create(nullptr, nullptr, nullptr, WS_POPUP, SW_SHOW)));
    const HWND list = dialog_->ShareList()->List();
    ASSERT_NE(nullptr, list);
    // The progress page first, as the application shows it, then the other setup pages.
    for (const int page : {kPageInstallProgress, kPageWelcome, kPageRegister, kPageLogin, kPageNoInvitation,
                           kPageInstallFinished, kPageInstallError}) {
        dialog_->SwitchToPage(page);
        Pump();
        EXPECT_FALSE(IsWindowVisible(list)) << "page " << page;
        // The top-left corner inside the frame's rounding shows the window's background only.
        const auto image = vesku::platform::gui::WindowImage(handle_);
        ASSERT_GT(image.width, 20);
        // The pixel at (20, 40) gives the background colour. The scan covers the 16 x 16 pixels
        // from (4, 4) to (19, 19), and a single one of another colour fails the page.
        const uint32_t background = image.at(20, 40);
        int inked = 0;
        for (int y = 4; y < 20; ++y) {
            for (int x = 4; x < 20; ++x) inked += image.at(x, y) != background;
        }
        EXPECT_EQ(0, inked) << "page " << page;
    }
    // The share list's own page shows it where the layout puts it.
    dialog_->SwitchToPage(kPageShareList);
    Pump();
    EXPECT_TRUE(IsWindowVisible(list));
    RECT window{}, placed{};
    GetWindowRect(handle_, &window);
    GetWindowRect(list, &placed);
    // More than 100 pixels down and more than 100 wide rules out a list that was left at the
    // origin or without a size. Both rectangles are in screen coordinates, so the position of the
    // window itself cancels out.
    EXPECT_GT(placed.top - window.top, 100);
    EXPECT_GT(placed.right - placed.left, 100);
}

TEST_F(MainWindow, MinimisingDropsThePasswordAndHidingTellsTheEngine) {
    Open();
    dialog_->SwitchToPage(kPageShareList);
    SendMessageW(handle_, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(dialog_->MinimizeButton()));
    Pump();
    EXPECT_EQ(1, app_.passwordClears);
    // Drops the notices of the steps above. The two checked below are counted from the end, as
    // further notices may come before them: the hide gives true, the show after it false.
    guiHidden_.clear();
    ShowWindow(handle_, SW_HIDE);
    ShowWindow(handle_, SW_SHOW);
    Pump();
    ASSERT_GE(guiHidden_.size(), 2u);
    EXPECT_TRUE(guiHidden_[guiHidden_.size() - 2]);
    EXPECT_FALSE(guiHidden_.back());
}

// A plain close on the finished page hides the window in an ordinary run, as the closing table
// shows, but ends it in a first run. The relaunch is then armed with hidden = false.
TEST_F(MainWindow, AFirstRunEndsAtItsFinishedPageWithTheRelaunchArmed) {
    app_.firstRun = true;
    Open();
    dialog_->SwitchToPage(kPageInstallFinished);
    SendMessageW(handle_, WM_CLOSE, 0, 0);
    Pump();
    EXPECT_FALSE(IsWindow(handle_));
    EXPECT_TRUE(app_.relaunchArmed);
    EXPECT_FALSE(app_.relaunchHidden);
    // Nothing of a first run's window is remembered.
    EXPECT_TRUE(written_.empty());
}

TEST_F(MainWindow, TimersOnTheFakeClock) {
    // Created before Open so that the window's timers start on it. Time then moves through Advance
    // alone, and Pump delivers the timer messages that have fallen due.
    vesku::test::FakeClock clock;
    interval_ = 5;
    Open();
    dialog_->SwitchToPage(kPageLogin);
    clock.Advance(1000);
    Pump();
    EXPECT_EQ(1, app_.ticks);
    // The status update runs only on the share list and the finished page.
    EXPECT_EQ(0, app_.statusUpdates);
    dialog_->SwitchToPage(kPageShareList);
    clock.Advance(1000);
    Pump();
    EXPECT_EQ(1, app_.statusUpdates);
    EXPECT_EQ(0, app_.updateChecks);
    // Together with the two seconds above this makes 300000 ms, the period for the 5 minutes in
    // interval_. The default period of an hour would not have run out yet.
    clock.Advance(300000 - 2000);
    Pump();
    EXPECT_EQ(1, app_.updateChecks);
}

// The window's first picture, before any animation step: the minimise button shows its own image, not the
// close button's cross on its way to it.
TEST_F(MainWindow, TheFirstPictureShowsTheMinimiseButtonsOwnImage) {
    vesku::test::FakeClock clock;
    // Animations run as in the program: a change of look takes steps of the fake clock.
    JUX::CUITimerService::Instance().SetAnimationTimerInterval(10);
    // Both states are tried because the close button is enabled in one and disabled in the other,
    // so its picture may differ. The clock is not advanced inside the loop, so no animation step
    // can come before the picture.
    for (const bool uninstalling : {false, true}) {
        app_.uninstalling = uninstalling;
        Open();
        dialog_->SwitchToPage(kPageShareList);
        Pump();
        const auto image = vesku::platform::gui::WindowImage(handle_);
        ASSERT_GT(image.width, 0);
        RECT window{}, minimize{}, close{};
        GetWindowRect(handle_, &window);
        GetWindowRect(dialog_->MinimizeButton(), &minimize);
        GetWindowRect(dialog_->CloseButton(), &close);
        // The buttons are compared pixel by pixel at equal offsets, which needs equal sizes. The
        // width check keeps an empty button from being compared at all.
        ASSERT_EQ(minimize.right - minimize.left, close.right - close.left);
        ASSERT_EQ(minimize.bottom - minimize.top, close.bottom - close.top);
        ASSERT_GT(minimize.right - minimize.left, 0);
        int differing = 0, inked = 0;
        for (int y = 0; y < minimize.bottom - minimize.top; ++y) {
            for (int x = 0; x < minimize.right - minimize.left; ++x) {
                // GetWindowRect gives screen coordinates while the image begins at the window's
                // own corner, so the window's left and top are subtracted.
                const uint32_t a = image.at(minimize.left - window.left + x, minimize.top - window.top + y);
                const uint32_t b = image.at(close.left - window.left + x, close.top - window.top + y);
                differing += a != b;
                // The button's top-left pixel serves as its background; a pixel that differs from
                // it counts as part of the image.
                inked += a != image.at(minimize.left - window.left, minimize.top - window.top);
            }
        }
        EXPECT_GT(inked, 0) << "the minimise button shows an image; uninstalling " << uninstalling;
        EXPECT_GT(differing, 0) << "the minimise button shows the close button's image; uninstalling " << uninstalling;
        dialog_.reset();
        handle_ = nullptr;
    }
    // The timer service is a single instance that outlives this test, so its animation timer is
    // stopped before the fake clock goes.
    JUX::CUITimerService::Instance().KillAnimationTimer();
}

TEST_F(MainWindow, NoUpdateCheckDuringAFirstRunOrAnUninstall) {
    vesku::test::FakeClock clock;
    for (int run = 0; run < 2; ++run) {
        app_.firstRun = run == 0;
        app_.uninstalling = run == 1;
        Open();
        // interval_ is empty, so the period is one hour, exactly the time that passes here. In an
        // ordinary run a check would now be due.
        clock.Advance(3600000);
        Pump();
        EXPECT_EQ(0, app_.updateChecks) << run;
        dialog_.reset();
    }
}

// A panel that counts its deletions.
class CountedPanel : public ISyncPanel {
public:
    // Holds a reference to a local variable of the test, so the panel has to be deleted before
    // that test returns.
    explicit CountedPanel(int& deleted) : ISyncPanel(1, true), m_deleted(deleted) {}
    ~CountedPanel() override { ++m_deleted; }
    void UpdateShare(const ShareInfo&) override {}

private:
    int& m_deleted;
};

TEST_F(MainWindow, DeferredPanelsGoTenSecondsAfterTheLastDeferralAndOnce) {
    vesku::test::FakeClock clock;
    Open();
    int deleted = 0;
    // DeferPanelDelete takes over the ownership. The raw pointer may be passed in again while the
    // wait runs, but not used once the wait is over.
    auto* panel = new CountedPanel(deleted);
    dialog_->DeferPanelDelete(panel);
    clock.Advance(6000);
    Pump();
    // The second deferral starts the wait anew and must not list the panel twice, or it would be
    // deleted twice. Counted from the first deferral, the panel still lives at 12 s, because just
    // 6 s have passed since the second; at 16 s the ten are full and it goes.
    dialog_->DeferPanelDelete(panel);
    EXPECT_EQ(1u, dialog_->DeferredPanelCount());
    clock.Advance(6000);
    Pump();
    EXPECT_EQ(0, deleted);
    clock.Advance(4000);
    Pump();
    EXPECT_EQ(1, deleted);
    EXPECT_EQ(0u, dialog_->DeferredPanelCount());
}

// While the application stops, the messages its threads wait on are answered at once and nobody is asked.
TEST_F(MainWindow, WhileExitingTheWaitedMessagesAnswerWithoutAPopup) {
    Open();
    app_.exiting = true;
    ProxyCredentialsRequest proxy;
    SendAppMessage<kMessageProxyCredentials>(handle_, 0, &proxy);
    // A wait of 0 just polls, so the event must have been set before the send returned; a thread
    // blocked on it can go on. answered stays false, which tells that thread no credentials were
    // given.
    EXPECT_EQ(WAIT_OBJECT_0, proxy.answeredEvent.Wait(0));
    EXPECT_FALSE(proxy.answered);
    HighSecurityPasswordRequest password;
    // Preset to 1, so that the 0 below shows the handler wrote its refusal.
    password.accepted = 1;
    SendAppMessage<kMessageHighSecurityPassword>(handle_, 0, &password);
    EXPECT_EQ(0, password.accepted);
    // The record is handed over with the message, so it has to be freed even though nothing is
    // shown.
    SendAppMessage<kMessageTrayNotification>(handle_, 0, std::make_unique<TrayNotificationRecord>());
    EXPECT_TRUE(popups_.made.empty());
    // Null records are answered 0.
    EXPECT_EQ(0, SendMessageW(handle_, kMessageProxyCredentials, 0, 0));
    EXPECT_EQ(0, SendMessageW(handle_, kMessageHighSecurityPassword, 0, 0));
    EXPECT_EQ(0, SendMessageW(handle_, kMessageTrayNotification, 0, 0));
}

TEST_F(MainWindow, TheProxyQuestionRunsItsPopupAndAnswers) {
    Open();
    ProxyCredentialsRequest proxy;
    SendAppMessage<kMessageProxyCredentials>(handle_, 0, &proxy);
    // The send returns after the popup has run and its slot is free again, so the event, the log
    // and PopupOpen can be read without a Pump.
    EXPECT_EQ(WAIT_OBJECT_0, proxy.answeredEvent.Wait(0));
    EXPECT_EQ(std::vector<MainPopupKind>{MainPopupKind::kProxyCredentials}, popups_.made);
    EXPECT_FALSE(dialog_->PopupOpen(MainPopupKind::kProxyCredentials));
}

// The shell's commands over kind, page, connection, engine and path. `again` repeats the command (with the
// path "/home/u/Vesku/a/again") while the first one's popup runs: the open popup is reused, never a second one.
TEST_F(MainWindow, ShellCommandTable) {
    // kPaused keeps the connection and sets userPaused_, while kOffline sets app_.online to false.
    // The two lead to different results: a pause brings the resume question for kinds 1 and 4 and
    // is ignored by 2 and 3, whereas being offline gives the kMessage popup for all four.
    enum class Net { kOnline, kPaused, kOffline };
    using K = MainPopupKind;
    // The fields up to visible are inputs and the last three are expectations. popups lists the
    // kinds in the order they are made: {kResumeSyncing, kVersions} is a pause answered with 0,
    // after which the command goes on, while an answer of -1 leaves kResumeSyncing as the sole
    // entry.
    struct Case {
        const char* what;
        UINT kind;
        int page;
        Net net;
        bool engine;
        const char16_t* path;
        int answer;  // what a question popup answers (0: resume)
        bool again;
        bool visible;
        std::vector<K> popups;
        size_t createCalls;
        int activations;
    };
    constexpr int L = kPageShareList;
    constexpr auto on = Net::kOnline, paused = Net::kPaused, off = Net::kOffline;
    // The three paths are chosen for the shareByPath callback: in gives share 5, out is in no
    // share, and gone is found but without a usable id.
    const char16_t* in = u"/home/u/Vesku/a";
    const char16_t* out = u"/tmp/x";
    const char16_t* gone = u"/home/u/Gone/a";
    // A page other than the share list or an engine that is not ready ends a command silently,
    // with no popup and no call. For kinds 2 to 4 a path without a usable share does the same;
    // kind 1 takes a folder outside the shares.
    const Case cases[] = {
        // kind 1: a new share from any folder
        {"1 posts a new share", 1, L, on, true, u"/home/u/Projects", -1, false, true, {}, 1, 0},
        {"1 on the log-in page", 1, kPageLogin, on, true, u"/home/u/Projects", -1, false, true, {}, 0, 0},
        {"1 on the welcome page", 1, kPageWelcome, on, true, u"/home/u/Projects", -1, false, true, {}, 0, 0},
        {"1 on the finished page", 1, kPageInstallFinished, on, true, u"/home/u/Projects", -1, false, true, {}, 0, 0},
        {"1 without an engine", 1, L, on, false, u"/home/u/Projects", -1, false, true, {}, 0, 0},
        {"1 paused, resume refused", 1, L, paused, true, u"/home/u/Projects", -1, false, true, {K::kResumeSyncing}, 0, 0},
        {"1 paused, resumed", 1, L, paused, true, u"/home/u/Projects", 0, false, true, {K::kResumeSyncing}, 1, 0},
        {"1 offline", 1, L, off, true, u"/home/u/Projects", 0, false, true, {K::kMessage}, 0, 0},
        // kind 2: invitations
        {"2 in a share", 2, L, on, true, in, -1, false, true, {K::kInvitations}, 0, 0},
        {"2 in a share, again", 2, L, on, true, in, -1, true, true, {K::kInvitations}, 0, 1},
        {"2 paused is allowed", 2, L, paused, true, in, -1, false, true, {K::kInvitations}, 0, 0},
        {"2 offline", 2, L, off, true, in, -1, false, true, {K::kMessage}, 0, 0},
        {"2 outside every share", 2, L, on, true, out, -1, false, true, {}, 0, 0},
        {"2 share id all ones", 2, L, on, true, gone, -1, false, true, {}, 0, 0},
        {"2 without an engine", 2, L, on, false, in, -1, false, true, {}, 0, 0},
        {"2 on the log-in page", 2, kPageLogin, on, true, in, -1, false, true, {}, 0, 0},
        {"2 hidden window", 2, L, on, true, in, -1, false, false, {K::kInvitations}, 0, 0},
        // kind 3: public links
        {"3 in a share", 3, L, on, true, in, -1, false, true, {K::kPublicLinks}, 0, 0},
        {"3 in a share, again", 3, L, on, true, in, -1, true, true, {K::kPublicLinks}, 0, 1},
        {"3 paused is allowed", 3, L, paused, true, in, -1, false, true, {K::kPublicLinks}, 0, 0},
        {"3 offline", 3, L, off, true, in, -1, false, true, {K::kMessage}, 0, 0},
        {"3 outside every share", 3, L, on, true, out, -1, false, true, {}, 0, 0},
        {"3 share id all ones", 3, L, on, true, gone, -1, false, true, {}, 0, 0},
        {"3 without an engine", 3, L, on, false, in, -1, false, true, {}, 0, 0},
        // kind 4: versions
        {"4 in a share", 4, L, on, true, u"/home/u/Vesku/a/f.txt", -1, false, true, {K::kVersions}, 0, 0},
        {"4 in a share, again", 4, L, on, true, u"/home/u/Vesku/a/f.txt", -1, true, true, {K::kVersions}, 0, 1},
        {"4 paused, resume refused", 4, L, paused, true, in, -1, false, true, {K::kResumeSyncing}, 0, 0},
        {"4 paused, resumed", 4, L, paused, true, in, 0, false, true, {K::kResumeSyncing, K::kVersions}, 0, 0},
        {"4 offline", 4, L, off, true, in, -1, false, true, {K::kMessage}, 0, 0},
        {"4 outside every share", 4, L, on, true, out, -1, false, true, {}, 0, 0},
        {"4 share id all ones", 4, L, on, true, gone, -1, false, true, {}, 0, 0},
        {"4 on the install progress page", 4, kPageInstallProgress, on, true, in, -1, false, true, {}, 0, 0},
        // no command
        {"0 is no command", 0, L, on, true, in, -1, false, true, {}, 0, 0},
        {"5 is no command", 5, L, on, true, in, -1, false, true, {}, 0, 0},
    };
    // One window serves the whole table, so each row sets the page, visibility, engine, connection
    // and log it depends on before its command is posted.
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialog_->SwitchToPage(c.page);
        ShowWindow(handle_, c.visible ? SW_SHOW : SW_HIDE);
        Pump();
        engineReady_ = c.engine;
        app_.online = c.net != Net::kOffline;
        userPaused_ = c.net == Net::kPaused;
        // Assigned over the same object, because the callbacks and popups refer to popups_ itself.
        // This also drops a duringRun that an earlier row may have left uncalled.
        popups_ = PopupLog{};
        popups_.endCode = c.answer;
        calls_.clear();
        if (c.again) {
            // Posts the same kind again from inside the first popup's RunModal and pumps, so the
            // second command is dispatched while the first is still on the stack. The log then has
            // to show one popup made and one activation.
            popups_.duringRun = [&] {
                PostAppMessage<kMessageShellCommand>(
                    handle_, c.kind, std::make_unique<PathHolder>(PathHolder{TJUXStringW(u"/home/u/Vesku/a/again")}));
                Pump();
            };
        }
        PostAppMessage<kMessageShellCommand>(handle_, c.kind,
                                             std::make_unique<PathHolder>(PathHolder{TJUXStringW(c.path)}));
        Pump();
        EXPECT_EQ(c.popups, popups_.made);
        EXPECT_EQ(c.createCalls, calls_.size());
        EXPECT_EQ(c.activations, popups_.activations);
        // Every popup is gone once its run ended.
        EXPECT_EQ(int(popups_.made.size()), popups_.deleted);
        if (!calls_.empty()) {
            // The whole folder path goes into FolderName and its last part into Name, so
            // /home/u/Projects gives Projects.
            EXPECT_EQ(kEngineCallCreateShare, calls_[0].code);
            EXPECT_EQ(std::u16string(u"/home/u/Projects"), calls_[0].share.FolderName.CStr());
            EXPECT_EQ(std::u16string(u"Projects"), calls_[0].share.Name.CStr());
        }
        // Owners: invitations and links the main window while it is visible, else the desktop; versions
        // always the desktop.
        const K last = c.popups.empty() ? K::kMessage : c.popups.back();
        if (last == K::kInvitations || last == K::kPublicLinks || last == K::kVersions) {
            const bool byMain = last != K::kVersions && c.visible;
            // back() is the owner of the popup that ran last, so in the resumed versions row the
            // owner of the resume question is not looked at.
            EXPECT_EQ(byMain ? handle_ : GetDesktopWindow(), popups_.owners.back());
        }
        if (last == K::kPublicLinks) {
            // The first path also travels through selectPath once the popup is made, and the
            // repeated command adds the second path to the same popup.
            std::vector<std::u16string> selected = {c.path};
            if (c.again) selected.push_back(u"/home/u/Vesku/a/again");
            EXPECT_EQ(selected, popups_.selectedPaths);
        }
        // An open versions popup is moved to the share id and path of the second command. The
        // first command makes no retarget call, so the list holds one entry.
        if (last == K::kVersions && c.again) {
            EXPECT_EQ((std::vector<std::pair<uint64_t, std::u16string>>{{5, u"/home/u/Vesku/a/again"}}),
                      popups_.retargets);
        }
    }
}

TEST_F(MainWindow, AnEngineThatDidNotStartIsShownAndEndsTheApplication) {
    Open();
    dialog_->SwitchToPage(kPageShareList);
    auto packet = std::make_unique<COMResultPacket>();
    // The start packet carries a failing result. The dialog shows a message box, requests an exit
    // with stopNow false and still passes the packet to the application, which frees it, so
    // engineResults is 1.
    packet->code = kEngineCallStart;
    packet->result = static_cast<ResultCode>(12345);
    PostAppMessage<kMessageEngineResult>(handle_, 0, std::move(packet));
    Pump();
    EXPECT_EQ(std::vector<MainPopupKind>{MainPopupKind::kMessage}, popups_.made);
    EXPECT_EQ(std::vector<bool>{false}, app_.exits);
    EXPECT_EQ(1, app_.engineResults);
    // Without a current page the packet is only freed.
    dialog_->SwitchToPage(8);
    packet = std::make_unique<COMResultPacket>();
    packet->code = kEngineCallPing;
    // The current page is now -1, yet the packet goes to the application as before, and the
    // application object deletes it.
    PostAppMessage<kMessageEngineResult>(handle_, 0, std::move(packet));
    Pump();
    EXPECT_EQ(2, app_.engineResults);
}

TEST_F(MainWindow, ASecondMessageBoxIsRefusedWhileOneIsOpen) {
    Open();
    // A value of 1 tells the outer box's result from the -1 of a refused one. inner starts at 0,
    // so -1 there shows that the nested call ran and was turned away without a popup being made.
    popups_.endCode = 1;
    int inner = 0;
    popups_.duringRun = [&] { inner = dialog_->ShowMessage(u"t", u"x", {u"ok"}); };
    EXPECT_EQ(1, dialog_->ShowMessage(u"t", u"x", {u"ok", u"cancel"}));
    EXPECT_EQ(-1, inner);
    EXPECT_EQ(std::vector<MainPopupKind>{MainPopupKind::kMessage}, popups_.made);
    // Once it ended the next one opens.
    EXPECT_EQ(1, dialog_->ShowMessage(u"t", u"x", {u"ok"}));
}

// The resume question is a message box too: while either is open the other is refused, both ways.
TEST_F(MainWindow, TheResumeQuestionAndAMessageBoxShareOneSlot) {
    Open();
    popups_.endCode = 0;
    int inner = 0;
    popups_.duringRun = [&] { inner = dialog_->AskResumeSyncing(u"t", u"x", {u"resume", u"later"}); };
    EXPECT_EQ(0, dialog_->ShowMessage(u"t", u"x", {u"ok"}));
    EXPECT_EQ(-1, inner);
    // RunModal took the first callback out of the log, so a new one is set for the other
    // direction.
    popups_.duringRun = [&] { inner = dialog_->ShowMessage(u"t", u"x", {u"ok"}); };
    EXPECT_EQ(0, dialog_->AskResumeSyncing(u"t", u"x", {u"resume", u"later"}));
    EXPECT_EQ(-1, inner);
    EXPECT_EQ((std::vector<MainPopupKind>{MainPopupKind::kMessage, MainPopupKind::kResumeSyncing}), popups_.made);
    // Once both ended either opens again.
    EXPECT_EQ(0, dialog_->AskResumeSyncing(u"t", u"x", {u"resume", u"later"}));
}

TEST_F(MainWindow, ASecondSettingsRequestActivatesTheOpenDialog) {
    Open();
    // A sent message goes straight to the window, so this nested request arrives while the first
    // RunModal is still running. The open dialog is activated and no second one is made.
    popups_.duringRun = [&] { SendAppMessage<kMessageOpenSettings>(handle_); };
    SendAppMessage<kMessageOpenSettings>(handle_);
    EXPECT_EQ(std::vector<MainPopupKind>{MainPopupKind::kSettings}, popups_.made);
    EXPECT_EQ(1, popups_.activations);
}

TEST_F(MainWindow, KindThreeSelectsThePathInAnOpenLinkPanel) {
    Open();
    dialog_->SwitchToPage(kPageShareList);
    // OnShellCommand is called directly here, so the second command runs nested inside the first
    // without any message being queued.
    popups_.duringRun = [&] {
        dialog_->OnShellCommand(3, std::make_unique<PathHolder>(PathHolder{TJUXStringW(u"/home/u/Vesku/a/second")}));
    };
    dialog_->OnShellCommand(3, std::make_unique<PathHolder>(PathHolder{TJUXStringW(u"/home/u/Vesku/a/first")}));
    EXPECT_EQ(std::vector<MainPopupKind>{MainPopupKind::kPublicLinks}, popups_.made);
    EXPECT_EQ((std::vector<std::u16string>{u"/home/u/Vesku/a/first", u"/home/u/Vesku/a/second"}),
              popups_.selectedPaths);
    EXPECT_EQ(1, popups_.activations);
}

TEST_F(MainWindow, InstallMessagesMoveThePages) {
    Open();
    dialog_->SwitchToPage(kPageLogin);
    // Disabled first, so that the check after the finished message shows that the window enabled
    // the close button again. Each message below gets its own Pump, because the checks read the
    // state that message left behind.
    dialog_->EnableHeaderButtons(false);
    PostAppMessage<kMessageInstallFinished>(handle_);
    Pump();
    EXPECT_EQ(kPageInstallFinished, dialog_->CurrentPage());
    EXPECT_TRUE(IsWindowEnabled(dialog_->CloseButton()));
    EXPECT_EQ(std::vector<int>{0}, app_.trayStates);
    PostAppMessage<kMessageInstallFailed>(handle_);
    Pump();
    EXPECT_EQ(kPageInstallError, dialog_->CurrentPage());
    PostAppMessage<kMessageUninstallFinished>(handle_);
    Pump();
    EXPECT_FALSE(IsWindow(handle_));
}

TEST_F(MainWindow, AnotherInstanceEndsOrShowsTheWindow) {
    Open();
    dialog_->SwitchToPage(kPageShareList);
    // Hidden first, so that the visibility checked below can be credited to kInstanceShow.
    ShowWindow(handle_, SW_HIDE);
    PostAppMessage<kMessageInstance>(handle_, kInstanceShow);
    Pump();
    EXPECT_TRUE(IsWindowVisible(handle_));
    PostAppMessage<kMessageInstance>(handle_, kInstanceExit);
    Pump();
    EXPECT_FALSE(IsWindow(handle_));
}

// Records posted to the window that it never saw are freed with it (LSan sees a leak otherwise).
TEST_F(MainWindow, RecordsQueuedAtItsEndAreFreed) {
    Open();
    PostAppMessage<kMessageShareValues>(handle_, 0, std::make_unique<ShareValueList>(2));
    PostAppMessage<kMessageShellCommand>(handle_, 3, std::make_unique<PathHolder>());
    // The window has to go before the Pump: pumping first would deliver both records to it in the
    // ordinary way.
    DestroyWindow(handle_);
    Pump();
}

TEST_F(MainWindow, InstallProgressMovesTheBarOnlyWhileItsPageIsCurrent) {
    Open();
    dialog_->SwitchToPage(kPageLogin);
    // Sent while the log-in page is current, so this 33 is dropped; the list below holds just the
    // seven later positions.
    SendAppMessage<kMessageInstallProgress>(handle_, 33);
    dialog_->SwitchToPage(kPageInstallProgress);
    for (int position : {33, 66, 200, -1, 66, 33, 0})
        SendAppMessage<kMessageInstallProgress>(handle_, WPARAM(position));
    // Positions arrive as sent, without clamping and without a rule against going back. -1 travels
    // as a WPARAM of all ones and becomes -1 again as an int.
    EXPECT_EQ((std::vector<int>{33, 66, 200, -1, 66, 33, 0}), progress_);
}

TEST_F(MainWindow, WebResultsReachTheWelcomePageOnlyWhileItIsCurrent) {
    Open();
    // Lives on the stack, which works because a sent message is handled before the call returns.
    // Posting its address could outlive it.
    HTTPS_BetaInviteCheckParams check;
    dialog_->SwitchToPage(kPageLogin);
    SendAppMessage<kMessageWebResult>(handle_, WPARAM(1001), &check);
    EXPECT_TRUE(welcomeResults_.empty());
    dialog_->SwitchToPage(kPageWelcome);
    SendAppMessage<kMessageWebResult>(handle_, WPARAM(1002), &check);
    EXPECT_EQ(std::vector<int>{1002}, welcomeResults_);
    // The application hears every result.
    EXPECT_EQ(2, app_.webResults);
    EXPECT_EQ(0, SendMessageW(handle_, kMessageWebResult, 0, 0));
}

// A successful 6007 refreshes the open invitation and link popups with the share's record; a 6008 with a
// computer list stores it in the share's CVesku, a failed one or one without a list stores nothing; every
// packet still reaches the application and the current page.
TEST_F(MainWindow, EngineResultsRefreshTheSharePopupsAndStoreTheComputerList) {
    // DataProvider is one object for the whole process, so its shares are reset before the test
    // and again after it, the second time once the dialog is gone.
    DataProvider::Instance()->ResetForTesting();
    ShareInfo five;
    five.ShareId = 5;
    five.Name = TJUXStringW(u"Five");
    DataProvider::Instance()->RebuildFromList({five});
    // The refresh goes through UpdateShare, which the plain popup does not have, so this test
    // needs the panels.
    sharePanels_ = true;
    Open();
    dialog_->SwitchToPage(kPageShareList);
    // Builds a packet for share 5 without a computer list. The steps below add a list or change
    // the share id where they need to.
    auto result = [&](int32_t code, ResultCode answer) {
        auto packet = std::make_unique<COMResultPacket>();
        packet->code = code;
        packet->result = answer;
        packet->shareId = 5;
        return packet;
    };
    // No popup open: nothing to refresh.
    PostAppMessage<kMessageEngineResult>(handle_, 0, result(kEngineCallSetCloudState, ER_Success));
    Pump();
    EXPECT_TRUE(popups_.panelUpdates.empty());
    for (UINT kind : {2u, 3u}) {
        SCOPED_TRACE(kind);
        popups_.panelUpdates.clear();
        // Posted from inside RunModal, because a panel can be refreshed only during its run. The
        // same result with no popup open left panelUpdates empty above.
        popups_.duringRun = [&] {
            PostAppMessage<kMessageEngineResult>(handle_, 0, result(kEngineCallSetCloudState, ER_Success));
            Pump();
        };
        dialog_->OnShellCommand(kind, std::make_unique<PathHolder>(PathHolder{TJUXStringW(u"/home/u/Vesku/a")}));
        EXPECT_EQ(std::vector<uint64_t>{5}, popups_.panelUpdates);
    }
    // 6008
    CVesku* vesku = DataProvider::Instance()->FindVesku(5);
    ASSERT_NE(nullptr, vesku);
    auto listed = [](std::vector<uint64_t> ids) {
        auto clients = std::make_unique<std::vector<ShareClientInfo>>();
        for (uint64_t id : ids) clients->push_back(ShareClientInfo{id, TJUXStringW(u"pc"), true, true, false});
        return clients;
    };
    auto clientIds = [&] {
        std::vector<uint64_t> ids;
        for (const ShareClientInfo& client : vesku->GetShareClients()) ids.push_back(client.ClientId);
        return ids;
    };
    auto packet = result(kEngineCallGetShareClients, ER_Success);
    packet->clients = listed({11, 12});
    PostAppMessage<kMessageEngineResult>(handle_, 0, std::move(packet));
    Pump();
    EXPECT_EQ((std::vector<uint64_t>{11, 12}), clientIds());
    // Three packets that must not change the list: a failed result with a list, a success without
    // one, and a success for share 6. The ids stay 11 and 12.
    packet = result(kEngineCallGetShareClients, static_cast<ResultCode>(7));
    packet->clients = listed({13});
    PostAppMessage<kMessageEngineResult>(handle_, 0, std::move(packet));
    PostAppMessage<kMessageEngineResult>(handle_, 0, result(kEngineCallGetShareClients, ER_Success));
    packet = result(kEngineCallGetShareClients, ER_Success);
    packet->shareId = 6;  // not listed
    packet->clients = listed({14});
    PostAppMessage<kMessageEngineResult>(handle_, 0, std::move(packet));
    Pump();
    EXPECT_EQ((std::vector<uint64_t>{11, 12}), clientIds());
    // One packet came with no popup open, two came in the loop and four for
    // kEngineCallGetShareClients, so ignored packets are counted as well.
    EXPECT_EQ(7, app_.engineResults);
    dialog_.reset();
    DataProvider::Instance()->ResetForTesting();
}

// A 1032 answered 0 stores the invitations in the share's CVesku, whichever page is current; a failed one,
// one for a share that is not listed and a 1040 leave them alone.
TEST_F(MainWindow, InvitationAnswersAreStoredInTheirShare) {
    DataProvider::Instance()->ResetForTesting();
    ShareInfo five;
    five.ShareId = 5;
    DataProvider::Instance()->RebuildFromList({five});
    Open();
    CVesku* vesku = DataProvider::Instance()->FindVesku(5);
    ASSERT_NE(nullptr, vesku);
    // Sends one answer with a single invitation while the given page is current, so the address
    // found in the share afterwards tells which answer was stored.
    auto answer = [&](int page, uint64_t shareId, int code, const char16_t* email) {
        dialog_->SwitchToPage(page);
        HTTPS_GetInvitationInformationParams request;
        request.shareId = shareId;
        InvitationInfo invitation;
        invitation.Email = TJUXStringW(email);
        request.invitations.push_back(invitation);
        EXPECT_EQ(0, SendAppMessage<kMessageWebResult>(handle_, WPARAM(code), &request));
    };
    auto emails = [&] {
        std::vector<std::u16string> list;
        for (const InvitationInfo& invitation : vesku->GetInvitations()) list.push_back(invitation.Email.CStr());
        return list;
    };
    answer(kPageShareList, 5, 0, u"a@example.com");
    EXPECT_EQ(std::vector<std::u16string>{u"a@example.com"}, emails());
    answer(kPageWelcome, 5, 0, u"b@example.com");
    // The new answer replaces the stored list and is not added to it.
    EXPECT_EQ(std::vector<std::u16string>{u"b@example.com"}, emails());
    // The welcome page was current for the last answer, yet it was not told: this request type is
    // handled differently from the HTTPS_BetaInviteCheckParams of an earlier test.
    EXPECT_TRUE(welcomeResults_.empty());
    // Code 0 alone stores the invitations, so 1 and -1 are both failures. The third call succeeds
    // but names share 6, which was not put into DataProvider.
    answer(kPageShareList, 5, 1, u"c@example.com");
    answer(kPageShareList, 5, -1, u"d@example.com");
    answer(kPageShareList, 6, 0, u"e@example.com");
    EXPECT_EQ(std::vector<std::u16string>{u"b@example.com"}, emails());
    EXPECT_EQ(5, app_.webResults);
    dialog_.reset();
    DataProvider::Instance()->ResetForTesting();
}

TEST_F(MainWindow, InstallErrorsGoToTheirPage) {
    Open();
    dialog_->SwitchToPage(kPageRegister);
    // One Pump delivers the three in the order they were posted, so the entries can be checked by
    // index. The login failure is reported for kPageLogin although the test had opened
    // kPageRegister.
    PostAppMessage<kMessageRegisterUserFailed>(handle_, 3);
    PostAppMessage<kMessageLoginFailed>(handle_, 3);
    PostAppMessage<kMessageRegisterHostFailed>(handle_, 3);
    Pump();
    ASSERT_EQ(3u, installErrors_.size());
    EXPECT_EQ(kPageRegister, installErrors_[0].first);
    EXPECT_EQ(kPageLogin, installErrors_[1].first);
    EXPECT_EQ(kPageRegister, installErrors_[2].first);
    // A host registration failure on another page shows nothing.
    dialog_->SwitchToPage(kPageShareList);
    PostAppMessage<kMessageRegisterHostFailed>(handle_, 3);
    Pump();
    EXPECT_EQ(3u, installErrors_.size());
}

// ---- Pictures ------------------------------------------------------------------------------------------------------

bool SaveMainPicture(HWND window, const std::string& file) {
    return vesku::test::SaveWindowPicture(window, "main-window/" + file, 20);
}

// Builds an up-to-date, owned share whose folder is /home/u/Vesku/ followed by its name.
ShareInfo PictureShare(uint64_t id, const char16_t* name) {
    ShareInfo share(id, TJUXStringW(name), TJUXStringW((u"/home/u/Vesku/" + std::u16string(name)).c_str()),
                    kShareUpToDate, true, false);
    share.IsOwner = true;
    return share;
}

TEST_F(MainWindow, PictureOfTheShareListWithThreeSharesAndAMessageBoxOverIt) {
    ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
    // The shares are in place before the window is made. Rebuild then fills the list from them,
    // one row for each, hence the 3 below.
    DataProvider::Instance()->RebuildFromList(
        {PictureShare(1, u"My Vesku"), PictureShare(2, u"Holiday photos"), PictureShare(3, u"Thesis")});
    MainDialogSeams seams = Seams();
    seams.pages = nullptr;  // the real pages
    dialog_ = std::make_unique<CSUIMainDialog>(&handle_, std::move(seams));
    ASSERT_TRUE(SUCCEEDED(dialog_->Create(nullptr, nullptr, nullptr, WS_POPUP, SW_SHOW)));
    dialog_->SwitchToPage(kPageShareList);
    dialog_->ShareList()->Rebuild();
    Pump();
    EXPECT_EQ(3, static_cast<int>(SendMessageW(dialog_->ShareList()->List(), JUX::kGlGetRowCount, 0, 0)));
    EXPECT_TRUE(SaveMainPicture(handle_, "share_list_three_shares.png"));

    CSUIMessageDialog box;
    box.SetTitle(std::u16string(u"You are not connected to the Internet"));
    box.SetText(std::u16string(u"Please check your network connection."));
    box.AddButton(0, TJUXStringW(u"ok"));
    // Modeless, because a modal run would not return until the box is closed, and the picture has
    // to be taken while it is open.
    ASSERT_TRUE(box.CreateModeless(handle_));
    Pump();
    EXPECT_TRUE(SaveMainPicture(handle_, "share_list_message_box.png"));
    // The box goes before the window it was created over, and the shares are dropped after the
    // dialog that lists them.
    DestroyWindow(box.m_hWnd);
    dialog_.reset();
    DataProvider::Instance()->ResetForTesting();
}

}  // namespace
}  // namespace vesku::app
