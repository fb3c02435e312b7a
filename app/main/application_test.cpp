#include "app/main/application.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/main/instance_lock.h"
#include "app/shell/test_engine.h"
#include "engine/core/registration_stand_in.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "platform/base/event.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/shell/tray.h"
#include "platform/process/command_line.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/e2e/xvfb_runner.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_data_source.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/timer/ui_timer.h"

// Last: its macros (None, Status) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;

std::u16string CommandLine(const std::vector<std::string>& arguments) {
    const TJUXStringW wide = TJUXStringW::FromUtf8(vesku::platform::JoinCommandLine(arguments).c_str(), -1);
    return std::u16string(wide.CStr(), size_t(wide.GetLength()));
}

// A window of the test's thread standing for another instance's tray window: what is posted to it stays in
// the test thread's queue.
class InstanceWindow {
public:
    InstanceWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"ApplicationTestInstance";
        RegisterClassExW(&windowClass);
        handle =
            CreateWindowExW(0, u"ApplicationTestInstance", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    ~InstanceWindow() {
        DestroyWindow(handle);
        UnregisterClassW(u"ApplicationTestInstance", nullptr);
    }
    // The wParams of the 30001 messages posted to it.
    std::vector<WPARAM> Received() {
        std::vector<WPARAM> received;
        MSG message;
        while (PeekMessageW(&message, handle, kMessageInstance, kMessageInstance, PM_REMOVE))
            received.push_back(message.wParam);
        return received;
    }
    HWND handle = nullptr;
};

// Everything outside the application object is a fake; the settings live in a scratch home.
class ApplicationTest : public ::testing::Test {
protected:
    ApplicationTest()
        : env_({{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"HOME", home_.path().string()}}) {}
    ~ApplicationTest() override {
        JUXSetAppSettings(nullptr);
        vesku::platform::CloseRegistryHives();
    }

    SyncUIAppSeams Seams() {
        SyncUIAppSeams seams;
        seams.engine = FakeHostedEngine::Factory(journal_);
        seams.loadSkin = [this] {
            ++skinLoads_;
            return skin_;
        };
        seams.isInstalled = [this] { return installed_; };
        seams.mainWindow = [this](SyncUIApp& app, int show) {
            mainShows_.push_back(show);
            settingsDuringWindow_ = JUXGetAppSettings() != nullptr;
            if (stopInWindow_) {
                app.Stop();
                app.Stop();
            }
        };
        seams.instances = [this](HWND own) {
            ++collections_;
            ownSeen_ = own;
            std::vector<OtherInstance> list = instances_;
            if (instancesLeave_) instances_.clear();  // they leave once asked
            return list;
        };
        seams.openProcess = [this](DWORD processId) {
            opened_.push_back(processId);
            return HANDLE(nullptr);
        };
        seams.exitProcess = [this](int code) { exits_.push_back(code); };
        seams.spawn = [this](const std::u16string& path, const std::u16string& line) {
            spawned_.push_back(TJUXStringA::ConvertWideUtf8(TJUXStringW(path.c_str())).CStr() + std::string(" | ") +
                               TJUXStringA::ConvertWideUtf8(TJUXStringW(line.c_str())).CStr());
        };
        return seams;
    }

    int Run(const std::vector<std::string>& arguments) {
        app_ = std::make_unique<SyncUIApp>(Seams());
        const std::u16string line = CommandLine(arguments);
        return app_->Run(nullptr, line.c_str());
    }

    std::vector<std::string> Messages() { return log_.Messages(); }
    size_t Count(const std::string& text) {
        const std::vector<std::string> messages = Messages();
        return size_t(std::count(messages.begin(), messages.end(), text));
    }

    vesku::test::TempDir home_;
    vesku::test::EnvironmentGuard env_;
    vesku::test::CaptureLog log_;
    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    bool skin_ = true;
    bool installed_ = true;
    bool instancesLeave_ = true;
    bool stopInWindow_ = false;
    int skinLoads_ = 0;
    int collections_ = 0;
    bool settingsDuringWindow_ = false;
    HWND ownSeen_ = nullptr;
    std::vector<int> mainShows_;
    std::vector<OtherInstance> instances_;
    std::vector<DWORD> opened_;
    std::vector<int> exits_;
    std::vector<std::string> spawned_;
    std::unique_ptr<SyncUIApp> app_;
};

const std::string kStarted = "Application started (PID: " + std::to_string(GetCurrentProcessId()) + ")";
const std::string kStartedHidden =
    "Application started (PID: " + std::to_string(GetCurrentProcessId()) + " - tray icon only)";

TEST_F(ApplicationTest, ApplyAndCloseAllReturnBeforeSettingsTrayAndWindows) {
    for (const char* verb : {"-apply", "-closeall"}) {
        SCOPED_TRACE(verb);
        InstanceWindow other;
        instances_ = {{other.handle, 4242}};
        mainShows_.clear();
        skinLoads_ = 0;
        // No update waits: "-apply" fails, and the relaunch it armed is cancelled.
        EXPECT_EQ(Run({verb}), std::string(verb) == "-apply" ? 1 : 0);
        EXPECT_FALSE(app_->relaunchArmed());
        EXPECT_EQ(JUXGetAppSettings(), nullptr);
        EXPECT_EQ(skinLoads_, 0);
        EXPECT_THAT(mainShows_, IsEmpty());
        EXPECT_EQ(journal_->made.load(), 0);
        // Both close the other instances first.
        EXPECT_THAT(other.Received(), ElementsAre(kInstanceExit));
        app_.reset();
    }
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

// The tray window is the tray icon handler's: its icon is there while the main window runs, in the state
// the status set, and Stop takes it away.
TEST_F(ApplicationTest, TheTrayIconLivesFromStartToStop) {
    const auto trayIcons = [] {
        std::vector<std::string> tips;
        for (const auto& icon : vesku::platform::gui::TrayIcons())
            if (icon.id == kTrayIconId)
                tips.push_back(TJUXStringA::ConvertWideUtf8(TJUXStringW(icon.tip.c_str())).CStr());
        return tips;
    };
    std::vector<std::string> duringWindow;
    HWND trayWindow = nullptr;
    SyncUIAppSeams seams = Seams();
    seams.mainWindow = [&](SyncUIApp& app, int) {
        trayWindow = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, kTrayWindowName);
        duringWindow = trayIcons();
        app.Stop();
    };
    app_ = std::make_unique<SyncUIApp>(seams);
    const std::u16string line = CommandLine({});
    EXPECT_EQ(app_->Run(nullptr, line.c_str()), 0);
    EXPECT_EQ(trayWindow, CTrayIconHandler::Instance().window());
    ASSERT_EQ(duringWindow.size(), 1u);
    EXPECT_EQ(duringWindow[0], "Connecting");
    EXPECT_THAT(trayIcons(), IsEmpty());
    EXPECT_EQ(CTrayIconHandler::Instance().state(), 5);
    app_.reset();
    EXPECT_EQ(CTrayIconHandler::Instance().window(), nullptr);
}

// The skin's animation interval drives the toolkit's animations from the start: an endless one started
// by a window (the share list's, whose ticks also step its window's height row by row) keeps running
// instead of ending at once.
TEST_F(ApplicationTest, TheSkinsAnimationIntervalRunsTheToolkitsAnimations) {
    JUX::CUITimerService& timers = JUX::CUITimerService::Instance();
    timers.SetAnimationTimerInterval(0);
    bool running = false;
    SyncUIAppSeams seams = Seams();
    seams.loadSkin = [] {
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        return JUXGDI::LoadSkins(&source);
    };
    seams.mainWindow = [&](SyncUIApp& app, int) {
        HWND window = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
        timers.StartAnimation(window, 1000, JUX::AnimationRecord{0, JUX::kEndlessAnimation, 0, 0});
        running = timers.FindAnimation(window, 1000) != nullptr;
        timers.StopWindowAnimations(window);
        DestroyWindow(window);
        app.Stop();
    };
    app_ = std::make_unique<SyncUIApp>(seams);
    const std::u16string line = CommandLine({});
    EXPECT_EQ(app_->Run(nullptr, line.c_str()), 0);
    ASSERT_NE(JUXGDI::GetSkin(0), nullptr);
    EXPECT_EQ(timers.Interval(), 15u) << "the skin's Animation/TimerElapse";
    EXPECT_TRUE(running);
    timers.SetAnimationTimerInterval(0);
}

// Both skins carry the application's 16 x 16 icon as their window-icon image while the windows run, and
// let it go when Run ends.
TEST_F(ApplicationTest, BothSkinsCarryTheSmallApplicationIconWhileTheWindowsRun) {
    SyncUIAppSeams seams = Seams();
    seams.loadSkin = [] {
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        return JUXGDI::LoadSkins(&source);
    };
    std::array<JUXGDI::SkinPtr<JUXGDI::CSkinImage>, 2> during;
    seams.mainWindow = [&](SyncUIApp& app, int) {
        for (int variant : {0, 1})
            if (JUXGDI::CSkinData* skin = JUXGDI::GetSkin(variant)) during[variant] = skin->appIcon;
        app.Stop();
    };
    app_ = std::make_unique<SyncUIApp>(seams);
    const std::u16string line = CommandLine({});
    EXPECT_EQ(app_->Run(nullptr, line.c_str()), 0);
    ASSERT_NE(nullptr, during[0].get());
    EXPECT_EQ(during[0].get(), during[1].get());
    EXPECT_EQ(16, during[0]->cellWidth);
    EXPECT_EQ(16, during[0]->height);
    // The pixels of the executable's icon 1 at that size.
    auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
    ASSERT_NE(nullptr, icon);
    const JUXGDI::SkinPtr<JUXGDI::CSkinImage> expected = JUXGDI::IconToBitmap(icon);
    DestroyIcon(icon);
    ASSERT_NE(nullptr, expected.get());
    EXPECT_EQ(expected->pixels, during[0]->pixels);
    for (int variant : {0, 1}) {
        ASSERT_NE(nullptr, JUXGDI::GetSkin(variant));
        EXPECT_EQ(nullptr, JUXGDI::GetSkin(variant)->appIcon.get()) << variant;
    }
    // The real skin armed the toolkit's animation interval; later tests start without it.
    JUX::CUITimerService::Instance().SetAnimationTimerInterval(0);
}

TEST_F(ApplicationTest, HiddenWithUninstallSetsOnlyHidden) {
    EXPECT_EQ(Run({"-hidden", "-u"}), 0);
    EXPECT_TRUE(app_->hidden());
    EXPECT_FALSE(app_->uninstall());
    EXPECT_THAT(mainShows_, ElementsAre(0));
    EXPECT_THAT(Messages(), Contains(kStartedHidden));
}

TEST_F(ApplicationTest, UninstallClosesTheOthersWithoutAskingThemToShow) {
    InstanceWindow other;
    instances_ = {{other.handle, 4242}};
    EXPECT_EQ(Run({"-u"}), 0);
    EXPECT_TRUE(app_->uninstall());
    EXPECT_THAT(other.Received(), ElementsAre(kInstanceExit));
    EXPECT_THAT(Messages(), Contains("Uninstall: terminating other running instances..."));
    EXPECT_THAT(exits_, IsEmpty());
    // Not a first run, even though nothing is installed.
    installed_ = false;
    app_.reset();
    EXPECT_EQ(Run({"-u"}), 0);
    EXPECT_FALSE(app_->firstRun());
    EXPECT_THAT(mainShows_, ElementsAre(5, 5));
}

// The windows' work (the uninstallation of "-u", the first run's installation) needs the registration interface
// while the engine has not started: the engine object is made at start-up, and only the start request starts it.
TEST_F(ApplicationTest, TheWindowsFindTheRegistrationInterfaceBeforeTheEngineStarts) {
    const struct {
        const char* label;
        std::vector<std::string> arguments;
        bool installed;
    } kRows[] = {
        {"uninstall", {"-u"}, true},
        {"first run", {}, false},
        {"normal", {}, true},
        {"hidden", {"-hidden"}, true},
    };
    RegistrationStandIn registration;
    journal_->registration = &registration;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.label);
        installed_ = row.installed;
        const int madeBefore = journal_->made.load();
        IFSRegistration* seen = nullptr;
        int startsSeen = -1;
        SyncUIAppSeams seams = Seams();
        auto look = [&] {
            seen = GetAppRegistrationInterface();
            startsSeen = journal_->starts.load();
        };
        seams.mainWindow = [&](SyncUIApp&, int) { look(); };
        seams.firstRunWindow = [&](SyncUIApp&) { look(); };
        app_ = std::make_unique<SyncUIApp>(std::move(seams));
        const std::u16string line = CommandLine(row.arguments);
        EXPECT_EQ(app_->Run(nullptr, line.c_str()), 0);
        EXPECT_EQ(seen, &registration);
        EXPECT_EQ(startsSeen, 0);
        EXPECT_EQ(journal_->made.load(), madeBefore + 1);
        app_.reset();
        EXPECT_EQ(journal_->deleted.load(), journal_->made.load()) << "the host deletes an engine that never ran";
        EXPECT_EQ(journal_->starts.load(), 0);
        JUXSetAppSettings(nullptr);
    }
}

// The running instance holds the instance lock; the log line names its holder.
const std::string kHandOver =
    "Another running instance found (PID: " + std::to_string(GetCurrentProcessId()) + "), exiting";

TEST_F(ApplicationTest, AHiddenStartBesideAnotherInstanceExitsWithTheLogLine) {
    InstanceWindow other;
    instances_ = {{other.handle, 4242}};
    instancesLeave_ = false;
    InstanceLock running;
    ASSERT_EQ(running.Take(), InstanceLockState::kHeld);
    Run({"-hidden"});
    EXPECT_THAT(exits_, ElementsAre(0));
    EXPECT_THAT(Messages(), Contains(kHandOver));
    EXPECT_THAT(other.Received(), IsEmpty());
    EXPECT_THAT(mainShows_, IsEmpty());
    EXPECT_EQ(skinLoads_, 0);
}

TEST_F(ApplicationTest, ANormalStartAsksTheOtherInstanceToShowItselfAndExits) {
    InstanceWindow first;
    InstanceWindow second;
    instances_ = {{first.handle, 4242}, {second.handle, 4343}};
    instancesLeave_ = false;
    InstanceLock running;
    ASSERT_EQ(running.Take(), InstanceLockState::kHeld);
    Run({});
    EXPECT_THAT(first.Received(), ElementsAre(kInstanceShow));
    EXPECT_THAT(second.Received(), ElementsAre(kInstanceShow));
    EXPECT_THAT(exits_, ElementsAre(0));
    EXPECT_THAT(Messages(), Contains(kHandOver));
    EXPECT_THAT(mainShows_, IsEmpty());
}

// Starts at the same moment each find the others, which published before anybody looked: the one holding
// the lock stays, whatever it finds, and a start that finds the lock held hands over even when it finds nobody
// (the endpoint of the holder unreachable).
TEST_F(ApplicationTest, TheInstanceLockDecidesWhichStartStays) {
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        bool otherHoldsTheLock;
        bool othersFound;
        bool stays;
    };
    const Row rows[] = {
        {"hidden, others found, lock taken", {"-hidden"}, false, true, true},
        {"shown, others found, lock taken", {}, false, true, true},
        {"hidden, nobody found, lock held", {"-hidden"}, true, false, false},
        {"shown, nobody found, lock held", {}, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        InstanceWindow other;
        instances_.clear();
        if (row.othersFound) instances_ = {{other.handle, 4242}};
        instancesLeave_ = false;
        exits_.clear();
        mainShows_.clear();
        log_.Clear();
        InstanceLock running;
        if (row.otherHoldsTheLock) {
            ASSERT_EQ(running.Take(), InstanceLockState::kHeld);
        }
        Run(row.arguments);
        EXPECT_THAT(other.Received(), IsEmpty());
        if (row.stays) {
            EXPECT_THAT(exits_, IsEmpty());
            EXPECT_EQ(mainShows_.size(), 1u);
            EXPECT_THAT(Messages(), Not(Contains(kHandOver)));
        } else {
            EXPECT_THAT(exits_, ElementsAre(0));
            EXPECT_THAT(mainShows_, IsEmpty());
            EXPECT_THAT(Messages(), Contains(kHandOver));
        }
        app_.reset();
        JUXSetAppSettings(nullptr);
    }
}

// A lock file that cannot be opened, and an endpoint folder wider than the user's alone, are logged; without
// the lock, finding another instance still hands over.
TEST_F(ApplicationTest, UnusableGuardFoldersAreLoggedAndTheSearchStillHandsOver) {
    env_.Set("XDG_RUNTIME_DIR", std::nullopt);  // the endpoint's folder is then the data folder's
    const std::filesystem::path data = home_.path() / "data" / "quorbel-vesku";
    std::filesystem::create_directories(data / "instance.lock");  // a folder where the file belongs
    std::filesystem::create_directories(data / "run");
    std::filesystem::permissions(data / "run", std::filesystem::perms::all);
    InstanceWindow other;
    instances_ = {{other.handle, 4242}};
    instancesLeave_ = false;
    Run({"-hidden"});
    EXPECT_THAT(exits_, ElementsAre(0));
    EXPECT_THAT(Messages(), Contains("Another running instance found (PID: 4242), exiting"));
    EXPECT_THAT(Messages(), Contains("The instance lock " + (data / "instance.lock").string() +
                                     " cannot be used (error 5): only the search finds other instances"));
    EXPECT_THAT(Messages(), Contains("The instance endpoint's folder " + (data / "run").string() +
                                     " cannot be used (error 5): other starts do not find this one"));
}

TEST_F(ApplicationTest, AFirstRunRunsTheRegisteredFirstRunWindow) {
    installed_ = false;
    int firstRuns = 0;
    app_ = std::make_unique<SyncUIApp>([&] {
        SyncUIAppSeams seams = Seams();
        seams.firstRunWindow = [&](SyncUIApp&) { ++firstRuns; };
        return seams;
    }());
    const std::u16string line = CommandLine({});
    EXPECT_EQ(app_->Run(nullptr, line.c_str()), 0);
    EXPECT_TRUE(app_->firstRun());
    EXPECT_EQ(firstRuns, 1);
    EXPECT_THAT(mainShows_, IsEmpty());
    EXPECT_THAT(Messages(), Not(Contains(kStarted)));
    EXPECT_THAT(Messages(), Contains("Exiting application"));
}

// Without a registered first-run window the main window serves, shown, with the first run's pages.
TEST_F(ApplicationTest, AFirstRunWithoutAFirstRunWindowRunsTheMainWindow) {
    installed_ = false;
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(app_->firstRun());
    EXPECT_THAT(mainShows_, ElementsAre(5));
    EXPECT_EQ(Count("Exiting application"), 1u);
}

TEST_F(ApplicationTest, AnInstalledClientRunsTheMainWindowShownOrHidden) {
    EXPECT_EQ(Run({}), 0);
    EXPECT_THAT(mainShows_, ElementsAre(5));
    // The own tray window is the one the instance list leaves out.
    EXPECT_NE(app_->trayWindow(), nullptr);
    EXPECT_EQ(ownSeen_, app_->trayWindow());
    EXPECT_TRUE(settingsDuringWindow_);
    EXPECT_TRUE(app_->publicLinksPending());
    EXPECT_FALSE(app_->firstRun());
    EXPECT_THAT(Messages(), Contains(kStarted));
    EXPECT_EQ(Count("Exiting application"), 1u);
    app_.reset();
    EXPECT_EQ(Run({"-hidden"}), 0);
    EXPECT_THAT(mainShows_, ElementsAre(5, 0));
}

TEST_F(ApplicationTest, AFailedSkinLoadShowsNothing) {
    skin_ = false;
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(skinLoads_, 1);
    EXPECT_THAT(mainShows_, IsEmpty());
    EXPECT_EQ(Count("Exiting application"), 0u);
}

TEST_F(ApplicationTest, StopTwiceActsOnce) {
    stopInWindow_ = true;
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(app_->IsExiting());
    EXPECT_EQ(Count("Exiting application"), 1u);
}

TEST_F(ApplicationTest, AnArmedRelaunchStartsTheDataFoldersExecutableHidden) {
    app_ = std::make_unique<SyncUIApp>(Seams());
    app_->RunRelaunch();
    EXPECT_THAT(spawned_, IsEmpty());  // disarmed
    app_->SetRelaunchOnExit(true, true);
    app_->RunRelaunch();
    app_->RunRelaunch();  // once
    const std::string folder = (home_.path() / "data" / "quorbel-vesku").string();
    EXPECT_THAT(spawned_, ElementsAre(folder + "/vesku.exe | vesku.exe -hidden"));
    app_->SetRelaunchOnExit(true, false);
    app_->SetRelaunchOnExit(false, false);
    app_->RunRelaunch();
    EXPECT_EQ(spawned_.size(), 1u);
}

struct ExitListener {
    void onExiting(const VeskuAppExitingEvent&) { ++heard; }
    int heard = 0;
};

TEST_F(ApplicationTest, RequestExitTellsTheListenersThenClosesTheMainWindowOrStops) {
    ExitListener listener;
    EventManager& events = EventManager::getInstance();
    const int32_t id = events.AddListener(&MainThread::getInstance(), &listener, &ExitListener::onExiting);
    app_ = std::make_unique<SyncUIApp>(Seams());
    InstanceWindow main;
    app_->SetMainWindowHandle(main.handle);
    app_->RequestExit(false);
    EXPECT_EQ(listener.heard, 1);
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, main.handle, WM_CLOSE, WM_CLOSE, PM_REMOVE));
    EXPECT_EQ(message.wParam, 1u);
    EXPECT_FALSE(app_->IsExiting());
    // Without a window: the loop is told to quit and the stop runs at once.
    app_->SetMainWindowHandle(nullptr);
    app_->RequestExit(false);
    EXPECT_EQ(listener.heard, 2);
    EXPECT_TRUE(app_->IsExiting());
    EXPECT_EQ(Count("Exiting application"), 1u);
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    events.RemoveListener<VeskuAppExitingEvent>(id);
}

// ---- Shell verbs ----

struct VerbRow {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::string> calls;  // the engine's, after the start
    int32_t pendingCode;             // the call whose result the verb left
};

TEST_F(ApplicationTest, ShellVerbsRunOneEngineCallOnWholeArgumentsAndEnd) {
    journal_->shares = {ShareInfo(9, TJUXStringW(u"My Vesku"), TJUXStringW(u"/home/ann/My Vesku"), 0, true, false),
                        ShareInfo(12, TJUXStringW(u"Name"), TJUXStringW(u""), 0, false, false)};
    const VerbRow rows[] = {
        {"add",
         {"-add", "/home/ann/My Documents"},
         {"CreateShare name=My Documents folder=/home/ann/My Documents cloud=1 details=1"},
         kEngineCallCreateShare},
        {"add a root", {"-add", "/"}, {"CreateShare name=VOLUME1 folder=/ cloud=1 details=1"}, kEngineCallCreateShare},
        {"leave", {"-leave", "My Vesku"}, {"GetShares", "LeaveShare 9"}, kEngineCallLeaveShare},
        {"delete", {"-del", "My Vesku"}, {"GetShares", "DeleteShare 9"}, kEngineCallDeleteShare},
        {"cloud", {"-cloud", "My Vesku"}, {"GetShares", "SetShareCloudState 9 0"}, kEngineCallSetCloudState},
        {"join",
         {"-join", "Name", "/a b"},
         {"GetShares", "JoinShare id=12 folder=/a b skip=0 details=1"},
         kEngineCallJoinShare},
        {"unknown", {"-leave", "Nobody"}, {"GetShares"}, kEngineCallPing},
    };
    for (const VerbRow& row : rows) {
        SCOPED_TRACE(row.label);
        InstanceWindow other;
        instances_ = {{other.handle, 4242}};
        exits_.clear();
        const size_t before = journal_->Calls().size();
        Run(row.arguments);
        const std::vector<std::string> calls = journal_->Calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + ptrdiff_t(before), calls.end()), row.calls);
        EXPECT_TRUE(app_->shellVerb());
        // The verb's calls have no reply window: the last result waits for the verb.
        std::unique_ptr<COMResultPacket> pending(app_->TakePendingResult());
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(pending->code, row.pendingCode);
        EXPECT_THAT(exits_, ElementsAre(0));
        // The other instances were closed first; no window, and the engine is stopped again.
        EXPECT_THAT(other.Received(), ElementsAre(kInstanceExit));
        EXPECT_THAT(mainShows_, IsEmpty());
        EXPECT_EQ(journal_->stops.load(), journal_->starts.load());
        app_.reset();
    }
}

// A verb asks nothing of the engine before it is online (its share calls need the gateway's session).
TEST_F(ApplicationTest, AVerbWaitsUntilTheEngineIsOnline) {
    vesku::test::FakeClock clock;
    journal_->offlineChecks = 3;
    std::atomic<bool> running{true};
    // Small steps: the verb's two-minute bound must not pass between two of its 100 ms polls while this
    // thread runs ahead of it (with 100 ms steps a busy machine got there within 1,200 steps).
    std::thread advancer([&] {
        while (running.load()) {
            clock.Advance(1);
            std::this_thread::yield();
        }
    });
    Run({"-add", "/home/ann/Photos"});
    running = false;
    advancer.join();
    EXPECT_THAT(journal_->Calls(), ElementsAre("IsOnline false", "IsOnline false", "IsOnline false",
                                               "CreateShare name=Photos folder=/home/ann/Photos cloud=1 details=1"));
}

TEST(ApplicationAccount, ParseAccountFromExeName) {
    const struct {
        const char16_t* path;
        const char16_t* account;
    } rows[] = {
        {u"/home/ann/.local/share/quorbel-vesku/vesku_for_ann@example.com (2).exe", u"ann@example.com"},
        {u"C:\\Downloads\\vesku_for_ann@example.com.exe", u"ann@example.com"},
        {u"/tmp/VESKU_FOR_Ann@Example.COM.EXE", u"Ann@Example.COM"},
        {u"/tmp/vesku_for_ann@example.com[1].exe", u"ann@example.com"},
        {u"/tmp/vesku_for_not an address.exe", u""},
        {u"/tmp/vesku_for_ann@@example.com.exe", u""},
        {u"/tmp/vesku_for_.exe", u""},
        {u"/tmp/vesku.exe", u""},
        {u"/tmp/vesku_for_ann@example.com.exe.bak", u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(TJUXStringA::ConvertWideUtf8(TJUXStringW(row.path)).CStr());
        const TJUXStringW account = SyncUIApp::ParseAccountFromExeName(TJUXStringW(row.path));
        EXPECT_EQ(std::u16string(account.CStr(), size_t(account.GetLength())), std::u16string(row.account));
    }
}

// ---- Stopping ----

TEST_F(ApplicationTest, InstancesThatStayAreTerminatedAfterTwentyWaitsAndLogged) {
    vesku::test::FakeClock clock;
    InstanceWindow stays;
    instances_ = {{stays.handle, 4242}};
    instancesLeave_ = false;
    std::atomic<bool> closing{true};
    std::thread advancer([&] {
        while (closing.load()) {
            clock.Advance(500);
            std::this_thread::yield();
        }
    });
    app_ = std::make_unique<SyncUIApp>(Seams());
    app_->CollectOtherInstances();
    const uint64_t start = clock.TickMs();
    app_->CloseOtherInstances();
    closing = false;
    advancer.join();
    EXPECT_EQ(collections_, 1 + 20);
    EXPECT_GE(clock.TickMs() - start, 20u * 500u);
    EXPECT_THAT(opened_, ElementsAre(4242u));
    ASSERT_THAT(Messages(), Not(IsEmpty()));
    EXPECT_EQ(Messages().back().rfind("Failed to open other GUI instance (PID: 4242): ", 0), 0u);
}

// Stop runs inside the main window's handler while the stopping engine sends to that very window: the wait
// serves the send, so neither side hangs.
SyncUIApp* g_stoppingApp = nullptr;
std::atomic<int> g_sendsServed{0};

LRESULT StoppingWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        g_stoppingApp->Stop();
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_USER + 1) {
        ++g_sendsServed;
        return 7;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(ApplicationTest, ConcurrentStopInAWindowHandlerServesTheStoppingEnginesSend) {
    g_sendsServed = 0;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &StoppingWindowProcedure;
    windowClass.lpszClassName = u"ApplicationTestMain";
    RegisterClassExW(&windowClass);
    const HWND window =
        CreateWindowExW(0, u"ApplicationTestMain", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    std::atomic<LRESULT> answer{0};
    journal_->stopHook = [&] { answer = SendMessageW(window, WM_USER + 1, 0, 0); };
    app_ = std::make_unique<SyncUIApp>(Seams());
    g_stoppingApp = app_.get();
    app_->engineCallHandler()->Start();
    WaitForSingleObject(app_->engineCallHandler()->startedEvent(), INFINITE);
    PostMessageW(window, WM_CLOSE, 0, 0);
    MSG message;
    while (IsWindow(window) && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    EXPECT_EQ(answer.load(), 7);
    EXPECT_EQ(g_sendsServed.load(), 1);
    EXPECT_EQ(journal_->deleted.load(), 1);
    EXPECT_EQ(Count("Exiting application"), 1u);
    UnregisterClassW(u"ApplicationTestMain", nullptr);
}

// The engine's stop never returns: Stop gives up at its bound, names the thread, runs the armed relaunch and
// ends the process at once.
TEST_F(ApplicationTest, AStopThatOutlivesItsBoundEndsTheProcessWithTheError) {
    vesku::test::FakeClock clock;
    HANDLE inStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    journal_->stopHook = [&] {
        SetEvent(inStop);
        WaitForSingleObject(release, INFINITE);
    };
    std::vector<int> aborts;
    app_ = std::make_unique<SyncUIApp>([&] {
        SyncUIAppSeams seams = Seams();
        seams.abortProcess = [&](int code) { aborts.push_back(code); };
        return seams;
    }());
    app_->engineCallHandler()->Start();
    WaitForSingleObject(app_->engineCallHandler()->startedEvent(), INFINITE);
    app_->SetRelaunchOnExit(true, true);
    std::atomic<bool> waiting{true};
    std::thread advancer([&] {
        WaitForSingleObject(inStop, INFINITE);
        while (waiting.load()) {
            clock.Advance(10000);
            std::this_thread::yield();
        }
    });
    app_->Stop();
    waiting = false;
    advancer.join();
    EXPECT_THAT(aborts, ElementsAre(1));
    EXPECT_THAT(Messages(), Contains("The engine-call thread did not end within its time; the application ends "
                                     "without it"));
    EXPECT_THAT(Messages(), Not(Contains("Exiting application")));
    EXPECT_EQ(spawned_.size(), 1u);
    // Let the engine go so the test ends tidily.
    SetEvent(release);
    EXPECT_EQ(app_->engineCallHandler()->Stop(true, true), WAIT_OBJECT_0);
    CloseHandle(inStop);
    CloseHandle(release);
}

}  // namespace

namespace {

// ---- Other instances as real processes ----

// Starts the child as another instance; its "ready" line read.
FILE* StartInstance(const char* mode, const std::string& runtimeFolder) {
    const std::string command =
        "XDG_RUNTIME_DIR='" + runtimeFolder + "' exec '" + VESKU_APP_MAIN_CHILD + "' instance " + mode + " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return nullptr;
    char line[64] = {};
    std::string output;
    while (std::fgets(line, sizeof line, child) != nullptr) {
        output = line;
        if (output.rfind("ready", 0) == 0) break;
    }
    return child;
}

TEST(InstancesAsProcesses, OneLeavesOnRequestTheOtherIsTerminatedAfterTheWaits) {
    vesku::test::TempDir runtime;
    vesku::test::EnvironmentGuard env({{"XDG_RUNTIME_DIR", runtime.path().string()}});
    vesku::test::CaptureLog log;
    FILE* leaver = StartInstance("leave", runtime.path().string());
    FILE* stayer = StartInstance("ignore", runtime.path().string());
    ASSERT_NE(leaver, nullptr);
    ASSERT_NE(stayer, nullptr);
    vesku::test::FakeClock clock;
    SyncUIAppSeams seams;
    seams.engine = FakeHostedEngine::Factory(std::make_shared<FakeEngineJournal>());
    SyncUIApp app(std::move(seams));
    app.CollectOtherInstances();
    ASSERT_EQ(app.otherInstances().size(), 2u);
    const DWORD stayerId = app.otherInstances()[1].processId;
    std::atomic<bool> closing{true};
    int leaverStatus = -1;
    // Time moves only once the leaver is gone, so its leaving never races the waits.
    std::thread advancer([&] {
        leaverStatus = pclose(leaver);
        while (closing.load()) {
            clock.Advance(500);
            std::this_thread::yield();
        }
    });
    const uint64_t start = clock.TickMs();
    app.CloseOtherInstances();
    closing = false;
    advancer.join();
    EXPECT_GE(clock.TickMs() - start, 20u * 500u);
    EXPECT_TRUE(WIFEXITED(leaverStatus) && WEXITSTATUS(leaverStatus) == 0) << leaverStatus;
    const int stayerStatus = pclose(stayer);
    EXPECT_TRUE(WIFSIGNALED(stayerStatus) && WTERMSIG(stayerStatus) == SIGKILL) << stayerStatus;
    EXPECT_THAT(log.Messages(),
                ElementsAre("Terminated other GUI instance successfully (PID: " + std::to_string(stayerId) + ")"));
}

}  // namespace

namespace {

// ---- The relaunch at the process's end ----

// The child in `mode` in a scratch home; the lines it printed that are among `kept` or begin with "spawn ".
std::vector<std::string> ChildLinesAtExit(const vesku::test::TempDir& home, const std::string& mode,
                                          const std::vector<std::string>& kept) {
    const std::string command = "HOME='" + home.path().string() + "' XDG_DATA_HOME='" +
                                (home.path() / "data").string() + "' XDG_CONFIG_HOME='" +
                                (home.path() / "config").string() + "' exec '" + VESKU_APP_MAIN_CHILD + "' " + mode +
                                " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    EXPECT_NE(child, nullptr);
    std::vector<std::string> lines;
    if (child == nullptr) return lines;
    char line[1024];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        std::string text(line);
        if (text.rfind("spawn ", 0) == 0 || std::find(kept.begin(), kept.end(), text) != kept.end()) {
            lines.push_back(text);
        }
    }
    const int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return lines;
}

TEST(RelaunchAtExit, AnArmedRecordStartsTheDataFoldersExecutableWhenTheProcessEnds) {
    vesku::test::TempDir home;
    // The record acts after the object's own end: after "exiting", once.
    EXPECT_THAT(ChildLinesAtExit(home, "relaunch", {"exiting\n"}),
                ElementsAre("exiting\n", "spawn " + (home.path() / "data" / "quorbel-vesku").string() +
                                             "/vesku.exe | vesku.exe -hidden\n"));
}

// The teardown stops the threads that may use a static made after the start-up (a tray host answering
// the panel at the exit used one that was already gone): the program's way out runs it before such a
// static is destroyed.
TEST(RelaunchAtExit, TheTeardownRunsBeforeAStaticMadeAfterTheStartUpIsDestroyed) {
    vesku::test::TempDir home;
    EXPECT_THAT(ChildLinesAtExit(home, "late-static", {"exiting\n", "static gone\n"}),
                ElementsAre("exiting\n",
                            "spawn " + (home.path() / "data" / "quorbel-vesku").string() +
                                "/vesku.exe | vesku.exe -hidden\n",
                            "static gone\n"));
}

}  // namespace

namespace {

// ---- The session's end as a real process ----

// The child program in one of its modes, in a scratch home (its own runtime folder unless told otherwise), on
// the X server `display` names when one is given; its output read line by line against a deadline, its
// standard input open until CloseInput.
class AppMainChild {
public:
    AppMainChild(std::vector<std::string> arguments, const std::filesystem::path& home, const std::string& display = {},
                 std::vector<std::string> env = {}, bool runtimeFolder = true) {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        m_out = out[0];
        m_in = in[1];
        env.insert(env.end(), {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"});
        if (runtimeFolder) {
            std::filesystem::create_directories(home / "run");
            std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
            env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
        }
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = VESKU_APP_MAIN_CHILD;
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
    }
    ~AppMainChild() {
        vesku::test::KillChild(&m_pid);
        CloseInput();
        if (m_out >= 0) close(m_out);
    }
    AppMainChild(const AppMainChild&) = delete;
    AppMainChild& operator=(const AppMainChild&) = delete;
    pid_t pid() const { return m_pid; }
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }

    // Lines until `last` was read or the output ended; false when the deadline passed first.
    bool ReadUntil(const std::string& last, std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            for (size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
                lines.push_back(m_pending.substr(0, end));
                m_pending.erase(0, end + 1);
                if (lines.back() == last) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd wait{m_out, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            const ssize_t got = read(m_out, buffer, sizeof buffer);
            if (got <= 0) return true;  // the output ended
            m_pending.append(buffer, static_cast<size_t>(got));
        }
    }
    // The exit status, or -1 when the process did not end within the time.
    int Wait(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t ended = waitpid(m_pid, &status, WNOHANG);
            if (ended == m_pid) {
                m_pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::vector<std::string> lines;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_pending;
};

// The sizes of the icons in a window's _NET_WM_ICON, in order.
std::vector<long> IconSizes(const std::string& displayName, unsigned long window) {
    std::vector<long> sizes;
    ::Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) return sizes;
    // A window that is gone answers an empty list instead of ending the test program.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 16, False,
                           AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
        const auto* values = reinterpret_cast<const long*>(data);
        for (unsigned long at = 0; at + 2 <= items && values[at] > 0; at += 2 + values[at] * values[at + 1])
            sizes.push_back(values[at]);
        XFree(data);
    }
    XCloseDisplay(display);
    return sizes;
}

// A logout (SIGTERM) while the engine is busy: the stop runs inside the main window's session-end handler
// and the engine's stop sends the high-security prompt (30024) and the proxy question (30006) to that very
// window. Both are answered without asking anybody, the placement is saved and the process ends; before,
// the process hung at logout.
TEST(SessionEndAsProcess, ATermSignalDuringTheEnginesQuestionsEndsTheProcess) {
    if (!vesku::test::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    vesku::test::Xvfb server;
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";
    vesku::test::TempDir home;
    AppMainChild child({"stop-sends"}, home.path(), server.display());
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.ReadUntil("ready", std::chrono::seconds(60))) << "the program never came up";
    ASSERT_FALSE(child.lines.empty());
    ASSERT_EQ("ready", child.lines.back()) << "the program ended before it was up";
    // The main window carries the program's icons (its big and small one, each loaded at the big size) for
    // the window manager and the taskbar.
    ASSERT_GE(child.lines.size(), 2u);
    const std::string xidLine = child.lines[child.lines.size() - 2];
    ASSERT_EQ(0u, xidLine.rfind("main window x11 ", 0)) << xidLine;
    const unsigned long xid = std::stoul(xidLine.substr(16));
    EXPECT_EQ((std::vector<long>{32, 32}), IconSizes(server.display(), xid));
    ASSERT_EQ(0, kill(child.pid(), SIGTERM));
    // A hang ends here instead of at the test's time-out.
    EXPECT_TRUE(child.ReadUntil("ended 0", std::chrono::seconds(60)));
    const int status = child.Wait(std::chrono::seconds(30));
    ASSERT_NE(-1, status) << "the process did not end after the session's end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(child.lines,
                testing::IsSupersetOf({std::string("stopping, main window live"), std::string("30024 accepted 0"),
                                       std::string("30006 event set answered 0")}));
    // The window's place was saved on the way out.
    bool saved = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path() / "config")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (text.find("MainDialogPos") != std::string::npos) saved = true;
    }
    EXPECT_TRUE(saved) << "no saved placement under " << (home.path() / "config");
}

}  // namespace

namespace {

// ---- Starts as real processes ----

// Waits until each child said "staying" or ended, and gives back how many stay; the ones that ended must have
// ended with 0.
int CountStaying(std::vector<std::unique_ptr<AppMainChild>>& children, std::vector<bool>* staying) {
    int count = 0;
    staying->assign(children.size(), false);
    for (size_t i = 0; i < children.size(); ++i) {
        AppMainChild& child = *children[i];
        EXPECT_TRUE(child.ReadUntil("staying", std::chrono::seconds(60)))
            << "start " << i << " neither stayed nor ended";
        if (!child.lines.empty() && child.lines.back() == "staying") {
            (*staying)[i] = true;
            ++count;
            continue;
        }
        const int status = child.Wait(std::chrono::seconds(60));
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start " << i << ": " << status;
    }
    return count;
}

// Ends the children that stayed (their input ends) and checks that they end with 0.
void EndStaying(std::vector<std::unique_ptr<AppMainChild>>& children, const std::vector<bool>& staying) {
    for (size_t i = 0; i < children.size(); ++i) {
        if (!staying[i]) continue;
        children[i]->CloseInput();
        const int status = children[i]->Wait(std::chrono::seconds(60));
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start " << i << ": " << status;
    }
}

// A double click, a login's autostart beside a click, three at once: whatever the gap between the starts, one
// stays and the others hand over to it. Before, starts that each published before the others looked all left.
TEST(InstancesAsProcesses, OfStartsAtAboutTheSameMomentExactlyOneStays) {
    struct Row {
        const char* what;
        int starts;
        std::chrono::microseconds gap;
    };
    const Row rows[] = {{"two at once", 2, std::chrono::microseconds(0)},
                        {"two 1 ms apart", 2, std::chrono::microseconds(1000)},
                        {"two 5 ms apart", 2, std::chrono::microseconds(5000)},
                        {"three at once", 3, std::chrono::microseconds(0)}};
    vesku::test::TempDir home;
    for (int round = 0; round < 6; ++round) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", round " + std::to_string(round));
            std::vector<std::unique_ptr<AppMainChild>> children;
            for (int i = 0; i < row.starts; ++i) {
                // The gap between two starts is what the case is about, not a wait for a state.
                if (i > 0 && row.gap.count() > 0) std::this_thread::sleep_for(row.gap);
                children.push_back(std::make_unique<AppMainChild>(std::vector<std::string>{"start"}, home.path()));
                ASSERT_GT(children.back()->pid(), 0);
            }
            std::vector<bool> staying;
            EXPECT_EQ(CountStaying(children, &staying), 1);
            EndStaying(children, staying);
            if (HasFailure()) return;
        }
    }
}

// The user's single-instance guard cannot be switched off from outside: without a runtime folder the endpoint
// no longer lives in the shared temp folder, where another user may have made its folder first; and with an
// endpoint folder that is refused (logged), the instance lock still sends a second start away.
TEST(InstancesAsProcesses, AFolderMadeBeforehandByAnotherUserLetsNoSecondStartStay) {
    struct Row {
        const char* what;
        bool runtimeFolder;
    };
    for (const Row& row : {Row{"the temp folder's endpoint folder", false}, Row{"the runtime folder's", true}}) {
        SCOPED_TRACE(row.what);
        vesku::test::TempDir home;
        vesku::test::TempDir temp;
        // Open to everybody, as another user would leave it (owned by that user when the test runs as root).
        std::filesystem::path hostile = temp.path() / ("quorbel-vesku-" + std::to_string(geteuid()));
        if (row.runtimeFolder) hostile = home.path() / "run" / "quorbel-vesku";
        std::filesystem::create_directories(hostile);
        std::filesystem::permissions(hostile, std::filesystem::perms::all);
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(hostile.c_str(), 65534, 65534));
        }
        const std::vector<std::string> env = {"TMPDIR=" + temp.path().string()};
        std::vector<std::unique_ptr<AppMainChild>> children;
        children.push_back(
            std::make_unique<AppMainChild>(std::vector<std::string>{"start"}, home.path(), "", env, row.runtimeFolder));
        std::vector<bool> staying;
        ASSERT_EQ(CountStaying(children, &staying), 1);
        const pid_t first = children[0]->pid();
        children.push_back(
            std::make_unique<AppMainChild>(std::vector<std::string>{"start"}, home.path(), "", env, row.runtimeFolder));
        std::vector<bool> secondStaying;
        std::vector<std::unique_ptr<AppMainChild>> second;
        second.push_back(std::move(children.back()));
        children.pop_back();
        EXPECT_EQ(CountStaying(second, &secondStaying), 0);
        EndStaying(second, secondStaying);
        EndStaying(children, staying);
        std::ifstream file(home.path() / "data" / "quorbel-vesku" / "vesku.log");
        const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(log.find("Another running instance found (PID: " + std::to_string(first) + "), exiting"),
                  std::string::npos)
            << log;
        const bool refusedLogged =
            log.find("The instance endpoint's folder " + hostile.string() + " cannot be used") != std::string::npos;
        EXPECT_EQ(row.runtimeFolder, refusedLogged) << log;
    }
}

// A logout's SIGTERM during the start: the process ends with 0 and takes its endpoint with it.
TEST(SessionEndAsProcess, ATermSignalWhileStartingEndsWithZeroAndLeavesNoEndpoint) {
    for (const char* point : {"start-up", "endpoint"}) {
        SCOPED_TRACE(point);
        vesku::test::TempDir home;
        AppMainChild child({"term-at", point}, home.path());
        ASSERT_GT(child.pid(), 0);
        EXPECT_TRUE(child.ReadUntil("ended 0", std::chrono::seconds(60)));
        const int status = child.Wait(std::chrono::seconds(60));
        ASSERT_NE(-1, status) << "the process did not end after the session's end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path() / "run"))
            if (entry.path().extension() == ".sock") left.push_back(entry.path().string());
        EXPECT_THAT(left, IsEmpty());
    }
}

}  // namespace
