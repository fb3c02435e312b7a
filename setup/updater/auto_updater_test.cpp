/*
 * Runs the updater's check, download and apply steps against a scripted local server, signed
 * update documents and a fake application. A test that needs the network first queues the
 * connections the server will answer, in order, then drives the updater and looks at the files,
 * the log and the calls recorded by FakeApp and the shell hook. The fixture redirects the home
 * folders before the data folder is looked up, so the files land in a scratch directory. Tests of
 * the download pause create a FakeClock before the updater and wait for one clock waiter before
 * they advance time or shut down.
 */
#include "setup/updater/auto_updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/app_settings.h"
#include "platform/registry/registry.h"
#include "runtime/text/messages.h"
#include "setup/updater/testdata/update_fixture.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/registry_values.h"
#include "tests/support/scripted_server.h"

namespace {

using vesku::test::FileSet;
using vesku::test::HttpOkAnswer;
using vesku::test::ReadFiles;
using vesku::test::ReadText;
using vesku::test::ScriptedServer;
using vesku::test::WriteFiles;
using vesku::test::WriteText;

// An arbitrary handle value that is only compared, to show that the updater passes on the window
// it got from the application.
const HWND kMainWindow = reinterpret_cast<HWND>(uintptr_t{0x5150});

// A substring match within one message, so text split over two messages is not found.
bool LogHas(const vesku::test::CaptureLog& log, const std::string& text) {
    for (const std::string& line : log.Messages()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The application object as the updater sees it.
class FakeApp : public ISyncUIApp {
public:
    bool IsUninstalling() const override { return false; }
    HWND GetMainWindow() override { return kMainWindow; }
    bool IsUpdateReady() const override { return ready; }
    // The concurrent tests wait for this on the test thread while the download runs on another, so
    // the count changes under the lock and the waiter is woken.
    void OnUpdateDownloaded() override {
        std::lock_guard<std::mutex> guard(lock);
        ++downloaded;
        wake.notify_all();
    }
    void SetRelaunchOnExit(bool arm, bool) override { relaunch.push_back(arm); }
    // The predicate looks at the count before sleeping, so a download that finished before this
    // call returns at once instead of hanging the test.
    void WaitForDownloaded() {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [this] { return downloaded > 0; });
    }
    int Downloaded() {
        std::lock_guard<std::mutex> guard(lock);
        return downloaded;
    }

    // Not covered by the lock: a test sets it before it creates the updater that reads it.
    bool ready = false;
    std::vector<bool> relaunch;  // the arm flag of each SetRelaunchOnExit

private:
    std::mutex lock;
    std::condition_variable wake;
    int downloaded = 0;
};

// A scratch home: the data folder, its registry, and the real catalogue.
class AutoUpdaterTest : public ::testing::Test {
protected:
    // m_home is declared before m_env, so the scratch path already exists when the environment
    // values are built from it. Keep that member order.
    AutoUpdaterTest()
        : m_env({{"XDG_CONFIG_HOME", (m_home.path() / "config").string()},
                 {"XDG_DATA_HOME", (m_home.path() / "data").string()},
                 {"HOME", m_home.path().string()}}) {}
    // The body runs before the members are destroyed, so the registry hives are closed while the
    // scratch home and the redirected environment still exist.
    ~AutoUpdaterTest() override { vesku::platform::CloseRegistryHives(); }

    void SetUp() override {
        ASSERT_TRUE(m_signer.ok()) << "the test PKI is missing";
        // The static loads the catalogue once per process; later tests reuse the result and still
        // fail here if that load failed.
        static bool catalogue = JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
        ASSERT_TRUE(catalogue);
        m_data = TJUXStringA::ConvertWideUtf8(GetDataFolder()).CStr();
        std::filesystem::create_directories(m_data);
        // Sends the version check to this fixture's server, whose port is known only at run time.
        ASSERT_EQ(vesku::test::SetUserValue(kAppDebugSubKey, u"AutoUpdateURL", REG_SZ,
                                            vesku::test::Sz(JUXUpdaterWide(m_server.Url("/versioncheck")))),
                  0);
    }

    // The shell hook captures the fixture and the anchors belong to m_signer, so an updater built
    // from these options must not outlive the fixture.
    CAutoUpdaterOptions Options() {
        CAutoUpdaterOptions options;
        options.anchors = m_signer.anchors();
        options.anchorCount = 1;
        options.shellExecute = [this](HWND owner, const WCHAR* file, const WCHAR* parameters) {
            m_opened.push_back({owner, JUXUpdaterNarrow(file), JUXUpdaterNarrow(parameters)});
            return reinterpret_cast<HINSTANCE>(uintptr_t(m_shellResult));
        };
        return options;
    }

    // The base server line points back at m_server, so the version check and the file downloads
    // arrive at one script, one connection after the other.
    std::string Document(const FileSet& files, const std::string& version = "1.0.10965") {
        return m_signer.Document(vesku::test::UpdateLines(
            files, "Base server: 127.0.0.1:" + std::to_string(m_server.port()) + "\nBase directory: /dl/\n", version));
    }

    struct Opened {
        HWND owner;
        std::string file;
        std::string parameters;
    };

    vesku::test::TempDir m_home;
    vesku::test::EnvironmentGuard m_env;
    vesku::test::UpdateSigner m_signer;
    ScriptedServer m_server;
    FakeApp m_app;
    std::filesystem::path m_data;
    std::vector<Opened> m_opened;
    // ShellExecute reports success with a value above 32, so the default of 42 counts as a started
    // applier.
    uintptr_t m_shellResult = 42;
};

const FileSet kInstalled = {{"vesku.exe", "old exe"}, {"a.dll", "a"}};
// Only vesku.exe differs from kInstalled. That is why the scripts expect a single file download
// after the version check: a.dll is already up to date.
const FileSet kUpdate = {{"vesku.exe", "new exe"}, {"a.dll", "a"}};

// Covers the whole background path: check, pause, download, notification, then the start of the
// applier. The script allows two connections, the document and the one changed file.
TEST_F(AutoUpdaterTest, ConcurrentDownloadAfterThePauseThenTheApplierOpensWithTheDataFolder) {
    WriteFiles(m_data, kInstalled);
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer(Document(kUpdate))).Close();
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer("new exe")).Close();
    vesku::test::CaptureLog log(9);
    // Must exist before the updater starts, so that the pause is measured on fake time and ends
    // only when the test moves the clock.
    vesku::test::FakeClock clock;
    CAutoUpdater updater(&m_app, Options());
    ASSERT_TRUE(updater.StartCheck());
    // The download thread pauses on the clock: nothing is fetched before the pause ends.
    vesku::platform::WaitForClockWaiters(1);
    // The one connection is the version check; a second one here would mean the download had
    // skipped its pause.
    EXPECT_EQ(m_server.connections(), 1);
    clock.Advance(kAutoUpdateDownloadDelayMs);
    m_app.WaitForDownloaded();
    m_server.WaitDone();
    EXPECT_EQ(ReadText(m_data / "update" / "vesku.exe"), "new exe");
    EXPECT_TRUE(updater.engine().IsDownloadComplete());
    EXPECT_TRUE(LogHas(log, "Checking for updates..."));
    EXPECT_TRUE(LogHas(log, "Update found, version: 1.0.10965"));

    ASSERT_TRUE(updater.StartApplierLocked());
    // An ASSERT rather than an EXPECT, because the next lines index the first element.
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_EQ(m_opened[0].owner, kMainWindow);
    EXPECT_EQ(m_opened[0].file, (m_data / "update" / "vesku.exe").string());
    // Both arguments are quoted, so a data folder with spaces in its path stays one argument.
    EXPECT_EQ(m_opened[0].parameters, "-apply \"" + m_data.string() + "\" \"vesku.exe\"");
    // A shell that fails (32 and below) is the applier's failure.
    m_shellResult = 2;
    EXPECT_EQ(updater.StartApplier(u"/x"), JUX_E_UNEXPECTED);
}

TEST_F(AutoUpdaterTest, AnUpdateAlreadyWaitingOrNoUpdateStartsNoDownload) {
    struct Case {
        const char* what;
        bool ready;
        std::string version;
        const char* logged;
    } cases[] = {
        {"an update waits", true, "1.0.10965", "Update found, version: 1.0.10965"},
        {"nothing new", false, "1.0.10963", "No update found."},
    };
    WriteFiles(m_data, kInstalled);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server per case starts the connection count at zero. Its port differs, so the URL
        // value written by SetUp is replaced as well.
        ScriptedServer server;
        ASSERT_EQ(vesku::test::SetUserValue(kAppDebugSubKey, u"AutoUpdateURL", REG_SZ,
                                            vesku::test::Sz(JUXUpdaterWide(server.Url("/versioncheck")))),
                  0);
        // The document still names m_server as its base server. That server has no script here,
        // since neither case may go on to a download.
        server.ExpectConnection().ExpectHead().Send(HttpOkAnswer(Document(kUpdate, c.version))).Close();
        m_app.ready = c.ready;
        vesku::test::CaptureLog log(9);
        CAutoUpdater updater(&m_app, Options());
        // Called directly instead of through StartCheck, so downloadStarted can be read right
        // afterwards without waiting for a pause.
        updater.RunCheck();
        server.WaitDone();
        EXPECT_EQ(updater.downloadStarted(), false);
        EXPECT_TRUE(LogHas(log, c.logged));
        EXPECT_EQ(server.connections(), 1);
    }
}

// The "Forced: 10964" line makes the check fetch the file and open the applier itself. Hence two
// connections and one shell call, but no download thread and no OnUpdateDownloaded.
TEST_F(AutoUpdaterTest, AForcedUpdateStartsItsApplierOnceAndNoDownloadThread) {
    WriteFiles(m_data, kInstalled);
    m_server.ExpectConnection()
        .ExpectHead()
        .Send(HttpOkAnswer(m_signer.Document(vesku::test::UpdateLines(
            kUpdate,
            "Base server: 127.0.0.1:" + std::to_string(m_server.port()) + "\nBase directory: /dl/\nForced: 10964\n",
            "1.0.10965"))))
        .Close();
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer("new exe")).Close();
    CAutoUpdater updater(&m_app, Options());
    updater.RunCheck();
    m_server.WaitDone();
    EXPECT_EQ(m_opened.size(), 1u);
    EXPECT_FALSE(updater.downloadStarted());
    EXPECT_EQ(m_app.Downloaded(), 0);
}

TEST_F(AutoUpdaterTest, ConcurrentShutdownDuringThePauseEndsItAtOnceWithoutDownloading) {
    WriteFiles(m_data, kInstalled);
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer(Document(kUpdate))).Close();
    vesku::test::FakeClock clock;
    CAutoUpdater updater(&m_app, Options());
    ASSERT_TRUE(updater.StartCheck());
    vesku::platform::WaitForClockWaiters(1);
    // No clock move: the pause ends on the shutdown alone.
    updater.Shutdown();
    m_server.WaitDone();
    EXPECT_EQ(m_server.connections(), 1);
    EXPECT_EQ(m_app.Downloaded(), 0);
    // Shutdown is final: the same updater refuses later checks.
    EXPECT_FALSE(updater.StartCheck());
}

// The hourly check while a download is still being sent: the engine and its query belong to the download, so
// the check is refused and nothing else connects; once the download is done a check runs again.
TEST_F(AutoUpdaterTest, ConcurrentCheckWhileADownloadRunsIsRefusedUntilItEnds) {
    WriteFiles(m_data, kInstalled);
    m_server.ExpectConnection().ExpectHead().Send(HttpOkAnswer(Document(kUpdate))).Close();
    // Hold keeps the answer back until Release("download"), which gives the test a stable moment
    // in the middle of a download.
    m_server.ExpectConnection().ExpectHead().Hold("download").Send(HttpOkAnswer("new exe")).Close();
    // The third connection belongs to the check made after the download. A 404 is enough, as only
    // the fact that this check runs matters.
    m_server.ExpectConnection().ExpectHead().Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n").Close();
    vesku::test::FakeClock clock;
    CAutoUpdater updater(&m_app, Options());
    ASSERT_TRUE(updater.StartCheck());
    // During the pause before the download, and while the download's answer is held back.
    vesku::platform::WaitForClockWaiters(1);
    EXPECT_FALSE(updater.StartCheck());
    // Connections count from zero, so Received(1) is the download request. The loop waits for the
    // blank line that ends its headers, which proves the download is under way before the refusals
    // are tested.
    clock.Advance(kAutoUpdateDownloadDelayMs);
    while (m_server.Received(1).find("\r\n\r\n") == std::string::npos) std::this_thread::yield();
    EXPECT_FALSE(updater.StartCheck());
    EXPECT_FALSE(updater.StartCheck());
    EXPECT_EQ(m_server.connections(), 2);
    m_server.Release("download");
    m_app.WaitForDownloaded();
    EXPECT_EQ(ReadText(m_data / "update" / "vesku.exe"), "new exe");
    EXPECT_TRUE(updater.engine().IsDownloadComplete());
    // The engine is free again: the next check runs (the check thread of the first one may still be ending).
    while (!updater.StartCheck()) std::this_thread::yield();
    m_server.WaitDone();
    EXPECT_TRUE(updater.Shutdown());
    // Refused calls are not counted: the first check and the one after the download make 2,
    // however often the loop above was turned away.
    EXPECT_EQ(updater.checksStarted(), 2);
    EXPECT_EQ(m_server.connections(), 3);
}

// The "-apply" run over the data folder.
class AutoUpdateApplierTest : public AutoUpdaterTest {
protected:
    // Lays out what a finished download leaves behind: the installed files, the new ones in
    // "update" and the signed document beside them. The server lines are empty because applying
    // needs no network.
    void Prepare(const std::string& version = "1.0.10964") {
        WriteFiles(m_data, kInstalled);
        WriteFiles(m_data / "update", kUpdate);
        WriteText(m_data / "update" / "version_sha.txt",
                  m_signer.Document(vesku::test::UpdateLines(kUpdate, "", version)));
    }
};

TEST_F(AutoUpdateApplierTest, ASuccessfulApplyReplacesTheFilesAndKeepsTheRelaunch) {
    Prepare();
    vesku::test::CaptureLog log(9);
    {
        // The inner block ends the applier's life before the later checks, since its destructor
        // does the clean-up they look for.
        CAutoUpdateApplier applier(&m_app, m_signer.anchors(), 1);
        EXPECT_TRUE(applier.Apply());
        EXPECT_EQ(JUXUpdaterNarrow(applier.engine().backupFolder()), (m_data / "update" / "backup_10964").string());
        EXPECT_EQ(ReadText(m_data / "update" / "backup_10964" / "vesku.exe"), "old exe");
    }
    EXPECT_EQ(ReadFiles(m_data), kUpdate);
    // No call at all means that a relaunch armed earlier stays armed.
    EXPECT_TRUE(m_app.relaunch.empty());
    EXPECT_TRUE(LogHas(log, "Applying updates..."));
    EXPECT_TRUE(LogHas(log, "Update applied."));
    // The destructor cleaned up: no backups, no downloaded copies but the applier's own.
    EXPECT_FALSE(std::filesystem::exists(m_data / "update" / "backup_10964"));
    EXPECT_FALSE(std::filesystem::exists(m_data / "update" / "a.dll"));
    EXPECT_TRUE(std::filesystem::exists(m_data / "update" / "vesku.exe"));
}

TEST_F(AutoUpdateApplierTest, AFailedApplyCancelsTheRelaunch) {
    struct Case {
        const char* what;
        bool document;
        std::string version;
    } cases[] = {
        // A fatal error reaches OnError.
        {"another version", true, "1.0.10965"},
        // The declined retry of the open makes the engine give up, so its fatal error is never asked about.
        {"no document", false, "1.0.10964"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty data folder, so nothing left by the previous applier can
        // influence it.
        std::filesystem::remove_all(m_data);
        Prepare(c.version);
        if (!c.document) std::filesystem::remove(m_data / "update" / "version_sha.txt");
        m_app.relaunch.clear();
        vesku::test::CaptureLog log(9);
        CAutoUpdateApplier applier(&m_app, m_signer.anchors(), 1);
        EXPECT_FALSE(applier.Apply());
        // A failed apply must leave the installed files exactly as they were.
        EXPECT_EQ(ReadFiles(m_data), kInstalled);
        // Calling back() on an empty vector is undefined, so the test stops here if no call was
        // recorded. The last call decides, and it must disarm.
        ASSERT_FALSE(m_app.relaunch.empty());
        EXPECT_FALSE(m_app.relaunch.back());
        EXPECT_TRUE(LogHas(log, "Failed to apply update."));
    }
}

}  // namespace
