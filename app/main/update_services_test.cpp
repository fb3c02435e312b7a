/*
 * Drives the application object through checking for, downloading and applying an update, with a
 * local scripted server in place of the update host. SetUp fills a scratch data folder with the
 * installed files, points the AutoUpdateURL value at that server and builds the object from seams
 * that swallow or record program starts. A check runs on the updater's own threads; news of a
 * finished download comes back through the main thread's queue, which the tests pump themselves,
 * and where time has to pass they advance a fake clock. Replies are scripted before the step that
 * asks for them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/main/application.h"
#include "app/shell/app_settings.h"
#include "app/shell/test_engine.h"
#include "engine/framework/managed_thread.h"
#include "platform/base/event.h"
#include "platform/registry/registry.h"
#include "runtime/settings/settings.h"
#include "runtime/text/messages.h"
#include "setup/updater/testdata/update_fixture.h"
#include "setup/updater/update_journal.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/registry_values.h"
#include "tests/support/scripted_server.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesku::test::FileSet;
using vesku::test::HttpOkAnswer;
using vesku::test::ReadFiles;
using vesku::test::ReadText;
using vesku::test::ScriptedServer;
using vesku::test::WriteFiles;
using vesku::test::WriteText;

// A window of the test's thread standing for the main window.
class TestWindow {
public:
    // Visibility is the input that matters: OnUpdateDownloaded has the update applied at once
    // behind a hidden window and returns early for a visible one.
    explicit TestWindow(bool visible) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"UpdateServicesTestWindow";
        RegisterClassExW(&windowClass);
        handle = CreateWindowExW(0, u"UpdateServicesTestWindow", u"", visible ? WS_VISIBLE : 0, 0, 0, 10, 10, nullptr,
                                 nullptr, nullptr, nullptr);
    }
    ~TestWindow() {
        DestroyWindow(handle);
        UnregisterClassW(u"UpdateServicesTestWindow", nullptr);
    }
    // Takes a posted WM_CLOSE out of the queue, so a second call answers false unless another was
    // posted; it must run on the thread that made the window.
    bool Closed() {
        MSG message;
        return PeekMessageW(&message, handle, WM_CLOSE, WM_CLOSE, PM_REMOVE) && message.wParam == 1;
    }
    HWND handle = nullptr;
};

// Both files differ between the sets, so a move from one to the other has to replace both, and a
// check offering kInstalled finds nothing to download.
const FileSet kInstalled = {{"vesku.exe", "old exe"}, {"a.dll", "old a"}};
const FileSet kUpdate = {{"vesku.exe", "new exe"}, {"a.dll", "new a"}};

// The application object in a scratch home with a fake engine; the updater checks a scripted server and
// verifies with the test signer.
class UpdateServicesTest : public ::testing::Test {
protected:
    UpdateServicesTest()
        : m_env({{"XDG_CONFIG_HOME", (m_home.path() / "config").string()},
                 {"XDG_DATA_HOME", (m_home.path() / "data").string()},
                 {"HOME", m_home.path().string()}}) {}
    // The object goes first, while the members its seams point at still exist; the settings and
    // the open hives are then dropped so that the next test starts with its own.
    ~UpdateServicesTest() override {
        m_app.reset();
        JUXSetAppSettings(nullptr);
        vesku::platform::CloseRegistryHives();
    }

    void SetUp() override {
        ASSERT_TRUE(m_signer.ok()) << "the test PKI is missing";
        // A static, so the catalogue is loaded once for the whole test process; the log texts
        // compared below come from it.
        static bool catalogue = JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
        ASSERT_TRUE(catalogue);
        m_data = m_home.path() / "data" / "quorbel-vesku";
        std::filesystem::create_directories(m_data);
        WriteFiles(m_data, kInstalled);
        ASSERT_EQ(vesku::test::SetUserValue(kAppDebugSubKey, u"AutoUpdateURL", REG_SZ,
                                            vesku::test::Sz(JUXUpdaterWide(m_server.Url("/versioncheck")))),
                  0);
        m_app = std::make_unique<SyncUIApp>(Seams());
    }

    SyncUIAppSeams Seams() {
        SyncUIAppSeams seams;
        seams.engine = vesku::test::FakeHostedEngine::Factory(m_journal);
        seams.instances = [](HWND) { return std::vector<OtherInstance>(); };
        // Returning here lets Run come back to the test instead of ending the process.
        seams.exitProcess = [](int) {};
        seams.spawn = [](const std::u16string&, const std::u16string&) {};
        // The updater verifies against the test signer's anchor, so documents signed by m_signer
        // are accepted.
        seams.updater.anchors = m_signer.anchors();
        seams.updater.anchorCount = 1;
        seams.updater.shellExecute = [this](HWND, const WCHAR* file, const WCHAR* parameters) {
            m_opened.push_back(JUXUpdaterNarrow(file) + " " + JUXUpdaterNarrow(parameters));
            // ShellExecute reports success with a value above 32; 42 is such a value.
            return reinterpret_cast<HINSTANCE>(uintptr_t{42});
        };
        return seams;
    }

    std::string Document(const FileSet& files, const std::string& version) {
        return m_signer.Document(vesku::test::UpdateLines(
            files, "Base server: 127.0.0.1:" + std::to_string(m_server.port()) + "\nBase directory: /dl/\n", version));
    }

    // Runs a check that finds kUpdate and its download to the end; the download tells the application object.
    void DownloadUpdate() {
        m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer(Document(kUpdate, "1.0.10965"))).Close();
        m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer("new a")).Close();
        m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer("new exe")).Close();
        vesku::test::FakeClock clock;
        m_app->StartUpdateCheck();
        // The clock may be advanced once the updater is waiting on it; advancing earlier would
        // leave the download delay to run from the later time.
        vesku::platform::WaitForClockWaiters(1);
        clock.Advance(kAutoUpdateDownloadDelayMs);
        // The download thread hands its news to the main thread's queue (set ready, then posted).
        do {
            // The callback posted by OnUpdateDownloaded runs in here, on this thread, and looks at
            // the main window to choose between applying and waiting, so a test sets its window
            // before it calls DownloadUpdate.
            MainThread::getInstance().processPending(true);
        } while (!m_app->IsUpdateReady());
        m_server.WaitDone();
        ASSERT_TRUE(m_app->IsUpdateReady());
    }

    bool LogHas(const std::string& text) {
        for (const std::string& line : m_log.Messages())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Built first and destroyed last, because m_env takes its paths from here and the object's
    // files live in it.
    vesku::test::TempDir m_home;
    vesku::test::EnvironmentGuard m_env;
    vesku::test::CaptureLog m_log{9};
    vesku::test::UpdateSigner m_signer;
    ScriptedServer m_server;
    std::shared_ptr<vesku::test::FakeEngineJournal> m_journal = std::make_shared<vesku::test::FakeEngineJournal>();
    std::filesystem::path m_data;
    std::vector<std::string> m_opened;
    std::unique_ptr<SyncUIApp> m_app;
};

TEST_F(UpdateServicesTest, SkipAutoUpdateLogsTheWarningAndStartsNoCheck) {
    ASSERT_EQ(vesku::test::SetUserValue(kAppDebugSubKey, u"SkipAutoUpdate", REG_SZ, vesku::test::Sz(u"1")), 0);
    m_app->StartUpdateCheck();
    EXPECT_EQ(m_app->updater()->checksStarted(), 0);
    EXPECT_TRUE(LogHas("Skipping AutoUpdate (disabled in registry)"));
    // Any other text checks.
    ASSERT_EQ(vesku::test::SetUserValue(kAppDebugSubKey, u"SkipAutoUpdate", REG_SZ, vesku::test::Sz(u"0")), 0);
    // The listing matches the installed files, so one connection is scripted and no download
    // follows.
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer(Document(kInstalled, "1.0.10963"))).Close();
    m_app->StartUpdateCheck();
    EXPECT_EQ(m_app->updater()->checksStarted(), 1);
    m_server.WaitDone();
}

// The start page is where a start looks for updates: not on a first run, not while uninstalling, once otherwise.
TEST_F(UpdateServicesTest, TheStartPageChecksForUpdatesOnlyOnAnInstalledClientsNormalStart) {
    const struct {
        const char* name;
        bool installed;
        const char16_t* commandLine;
        int checks;
    } cases[] = {{"first run", false, u"", 0}, {"uninstall", true, u"-u", 0}, {"normal", true, u"-hidden", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int shown = 0;
        // Minus one fails the comparison with 0 if the start page was not reached.
        int checks = -1;
        // The window the start chose calls the start page, as the real windows do once they are ready.
        auto showStartPage = [&](SyncUIApp& app, bool firstRun) {
            ++shown;
            TestWindow window(false);
            if (firstRun) {
                app.SetFirstRunWindowHandle(window.handle);
            } else {
                app.SetMainWindowHandle(window.handle);
            }
            if (c.checks > 0)
                m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer(Document(kInstalled, "1.0.10963"))).Close();
            app.ShowStartPage();
            checks = app.updater()->checksStarted();
            if (c.checks > 0) {
                m_server.WaitDone();
                // The engine's start answers the window; taken (and freed) before the window goes.
                MSG reply;
                ASSERT_GT(GetMessageW(&reply, window.handle, kMessageEngineResult, kMessageEngineResult), 0);
                delete reinterpret_cast<COMResultPacket*>(reply.lParam);
            }
            // Cleared while the window still exists, so the object keeps no handle to a destroyed
            // window.
            app.SetMainWindowHandle(nullptr);
            app.SetFirstRunWindowHandle(nullptr);
        };
        SyncUIAppSeams seams = Seams();
        seams.loadSkin = [] { return true; };
        seams.isInstalled = [&] { return c.installed; };
        seams.firstRunWindow = [&](SyncUIApp& app) { showStartPage(app, true); };
        seams.mainWindow = [&](SyncUIApp& app, int) { showStartPage(app, false); };
        m_app = std::make_unique<SyncUIApp>(std::move(seams));
        EXPECT_EQ(m_app->Run(nullptr, c.commandLine), 0);
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(checks, c.checks);
        m_app.reset();
        JUXSetAppSettings(nullptr);
    }
}

// An updater that does not end (here its applier's start hangs inside a forced update's check) holds Stop for its
// bound and no longer: the process then ends without it.
TEST_F(UpdateServicesTest, ConcurrentStopWaitsForAStuckUpdaterOnlyUntilItsBound) {
    vesku::test::FakeClock clock;
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<int> aborts;
    SyncUIAppSeams seams = Seams();
    seams.updater.shellExecute = [&](HWND, const WCHAR*, const WCHAR*) {
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
        return reinterpret_cast<HINSTANCE>(uintptr_t{42});
    };
    // Records the exit code in place of ending the process, so the test can go on after the bound.
    seams.abortProcess = [&](int code) { aborts.push_back(code); };
    m_app = std::make_unique<SyncUIApp>(std::move(seams));
    // The Forced line makes the updater download and start the applier within the check, so this
    // test advances no clock to get there.
    m_server.ExpectConnection()
        .ExpectHead()
        .Send(HttpOkAnswer(m_signer.Document(vesku::test::UpdateLines(
            kUpdate,
            "Base server: 127.0.0.1:" + std::to_string(m_server.port()) + "\nBase directory: /dl/\nForced: 10964\n",
            "1.0.10965"))))
        .Close();
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer("new a")).Close();
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer("new exe")).Close();
    m_app->StartUpdateCheck();
    ASSERT_EQ(WaitForSingleObject(entered, INFINITE), WAIT_OBJECT_0);
    m_server.WaitDone();

    std::atomic<bool> stopped{false};
    // Stop blocks until the updater ends or the bound passes, so it needs a thread of its own
    // while this one moves the clock.
    std::thread stopper([&] {
        m_app->Stop();
        stopped = true;
    });
    // The stuck thread's wait for its release is one clock waiter, Stop's wait for the updater the other.
    vesku::platform::WaitForClockWaiters(2);
    // One millisecond short of the bound: both waiters must still be there and Stop must not have
    // returned; the next millisecond completes it.
    clock.Advance(kUpdaterStopBoundMs - 1);
    vesku::platform::WaitForClockWaiters(2);
    EXPECT_FALSE(stopped.load());
    clock.Advance(1);
    stopper.join();
    EXPECT_THAT(aborts, ElementsAre(1));
    EXPECT_TRUE(LogHas("The updater did not end within its time; the application ends without it"));
    EXPECT_FALSE(LogHas("Exiting application"));
    // Let the updater go so the test ends tidily.
    SetEvent(release);
    // The object goes before the events are closed, because the released thread may still be using
    // their handles.
    m_app.reset();
    CloseHandle(entered);
    CloseHandle(release);
}

TEST_F(UpdateServicesTest, AnUpdateDownloadedBehindAHiddenWindowIsAppliedAndTheApplicationExits) {
    TestWindow main(false);
    m_app->SetMainWindowHandle(main.handle);
    DownloadUpdate();
    EXPECT_TRUE(LogHas("Update downloaded successfully"));
    EXPECT_TRUE(LogHas("Starting AutoUpdate applier..."));
    const std::string update = (m_data / "update").string();
    // The downloaded exe is started from the update folder and told the install folder and the
    // program's name; the recorder joins file and parameters with one space.
    EXPECT_THAT(m_opened, Contains(update + "/vesku.exe -apply \"" + m_data.string() + "\" \"vesku.exe\""));
    EXPECT_TRUE(main.Closed());
    // No second check while the update waits.
    m_app->StartUpdateCheck();
    // The count stays at 1 because StartUpdateCheck returns early once the update is ready.
    EXPECT_EQ(m_app->updater()->checksStarted(), 1);
}

TEST_F(UpdateServicesTest, AnUpdateDownloadedWhileTheWindowIsVisibleWaits) {
    TestWindow main(true);
    m_app->SetMainWindowHandle(main.handle);
    DownloadUpdate();
    // The callback returned early for the visible window: the update stays ready, with no applier
    // started and no close posted.
    EXPECT_THAT(m_opened, IsEmpty());
    EXPECT_FALSE(main.Closed());
    // Minimising applies it.
    m_app->ApplyDownloadedUpdate();
    EXPECT_EQ(m_opened.size(), 1u);
    EXPECT_TRUE(main.Closed());
}

TEST_F(UpdateServicesTest, ApplyOnStartupInstallsArmsTheRelaunchAndRecordsTheUpdate) {
    WriteFiles(m_data / "update", kUpdate);
    // The signed listing lies beside the files, for the apply to verify them against.
    WriteText(m_data / "update" / "version_sha.txt", m_signer.Document(vesku::test::UpdateLines(kUpdate)));
    ASSERT_EQ(vesku::test::SetUserValue(kAppRegistryKey, u"JUXAccount", REG_SZ, vesku::test::Sz(u"ann@example.com")),
              0);
    EXPECT_EQ(m_app->Run(nullptr, u"-apply"), 0);
    MSG quit;
    // Removing the quit message also keeps it from ending a message loop in a later test on this
    // thread.
    EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(ReadFiles(m_data), kUpdate);
    // The relaunch is armed but not carried out: VeskuStartUp's teardown calls RunRelaunch, and
    // this test does not register it.
    EXPECT_TRUE(m_app->relaunchArmed());
    EXPECT_EQ(m_app->relaunchCommandLine(), u"vesku.exe -hidden");
    DWORD completed = 0;
    EXPECT_TRUE(ReadRegistryDword(kAppRegistryKey, u"UpdateCompleted", &completed));
    // This 1 is the flag that ApplySettingsAfterUpdate later looks for and sets back to 0.
    EXPECT_EQ(completed, 1u);
    // The clean-up ran before the process's end: no backup, no downloaded copy but the applier.
    EXPECT_FALSE(std::filesystem::exists(m_data / "update" / "backup_10964"));
    EXPECT_FALSE(std::filesystem::exists(m_data / "update" / "a.dll"));
    // This instance is gone before the relaunched one looks for others.
    EXPECT_EQ(m_app->trayWindow(), nullptr);
}

TEST_F(UpdateServicesTest, AStartRollsBackAnApplyThatDiedHalfWay) {
    // An applier killed after it moved "a.dll" into its backup and before the new one came.
    const std::filesystem::path backup = m_data / "update" / "backup_10964";
    std::filesystem::create_directories(backup);
    {
        CJUXUpdateJournal journal;
        ASSERT_TRUE(journal.Create(JUXUpdaterWide(backup.string()), JUXUpdaterWide(m_data.string()),
                                   JUXUpdaterWide((m_data / "update").string())));
        // The entry is written before the file is moved, so the journal already names a.dll when
        // the apply stops.
        ASSERT_TRUE(journal.AppendMoved("a.dll"));
        std::filesystem::rename(m_data / "a.dll", backup / "a.dll");
        journal.Close();
    }
    EXPECT_EQ(m_app->Run(nullptr, u"-closeall"), 0);
    EXPECT_EQ(ReadFiles(m_data), kInstalled);
    EXPECT_FALSE(std::filesystem::exists(backup));
}

}  // namespace
