// The client's executable (vesku) in a prepared home against the fake web service, without a display: a
// home signed in and holding the share "Docs" (made by the engine host's test driver) with the executable
// in its data folder, so the client counts as installed. A hidden start runs the engine, a file written
// into the share reaches the fake's storage, and the tray state the main window's tick logs goes from
// "Connecting" to up to date once the gateway connected; a second hidden start exits at once; SIGTERM, and separately
// "-closeall" from another process, end the first one cleanly. A home without an installation and without the
// browser program opens the main window instead of the login dialog.
// On a desktop (Xvfb, a session bus of the test's own and a status-notifier watcher on it) the tray icon is an
// item on the bus, and every way out of the program (the menu's "Exit Vesku" as a panel shows it, a second
// start handing over, "-closeall", SIGTERM, "-u", the display lost at the session's end) ends each process
// with status 0, no crash report and no sanitizer report.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gui/shell/tray_sni_test_support.h"
#include "tests/e2e/client_home.h"
#include "tests/e2e/engine_host_runner.h"
#include "tests/e2e/xvfb_runner.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/fake_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using vesku::test::Eventually;
using vesku::test::HostProcess;
using vesku::test::ParseJsonText;
using vesku::test::ReadFileText;
using vesku::test::UseHomeForChildren;
namespace fs = std::filesystem;

constexpr char kAccount[] = "ann@example.test";
constexpr char kPassword[] = "pw-vesku-app-e2e";

// How long a wait on another process may take before the test fails.
constexpr int kPatienceSeconds = 120;

class VeskuAppTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.Started()) << fake.Error();
        const Json::Value ready = ParseJsonText(fake.ReadyLine());
        gatewayPort = ready["gateway_port"].asInt();
        updatesUrl = ready["updates"].asString();
        ASSERT_NE(gatewayPort, 0) << fake.ReadyLine();
        const std::string seed = std::string("{\"cmd\":\"seed\",\"accounts\":[{\"email\":\"") + kAccount +
                                 "\",\"password\":\"" + kPassword + "\"}]}";
        ASSERT_NE(fake.Control(seed).find("\"ok\": true"), std::string::npos);
        std::ofstream(passwordFile) << kPassword << "\n";
        chmod(passwordFile.c_str(), 0600);
    }

    fs::path LogFile() const { return home / "data" / "quorbel-vesku" / "vesku.log"; }
    std::string Log() const { return ReadFileText(LogFile().string()); }

    // The home as a signed-in computer holding "Docs": the engine host's test driver signs in, writes the
    // fake's addresses as "Debug" overrides, trusts its CA and creates the share, then stops.
    void SignIn(bool install) {
        std::vector<std::string> arguments{"--updates", updatesUrl};
        arguments.insert(
            arguments.end(),
            {"--home", home.string(), "--service", fake.Url(), "--gateway", std::to_string(gatewayPort), "--ca",
             fake.CaPem(), "--account", kAccount, "--password-file", passwordFile.string(), "--host-key",
             vesku::test::TestHostKeyPath(), "--create", "Docs", "--folder", share.string()});
        HostProcess host(VESKU_ENGINE_CRASH, arguments, (scratch.path() / "prepare.stderr").string());
        ASSERT_NE(host.WaitFor("ready"), nullptr) << host.Output();
        host.CloseInput();
        ASSERT_EQ(host.WaitExit(), 0) << host.Output();
        if (install) {
            // Installed: the executable stands in the data folder.
            const fs::path installed = home / "data" / "quorbel-vesku" / "vesku.exe";
            std::error_code error;
            fs::create_hard_link(VESKU_APP, installed, error);
            if (error) fs::copy_file(VESKU_APP, installed, error);
            ASSERT_FALSE(error) << error.message();
        }
        // The children run with the home's folders; the instance endpoints live in it too.
        UseHomeForChildren(home);
    }

    std::unique_ptr<HostProcess> Start(const std::vector<std::string>& arguments, const std::string& name) {
        return std::make_unique<HostProcess>(VESKU_APP, arguments, (scratch.path() / (name + ".stderr")).string());
    }

    // Waits until the running client's engine has started and its gateway login is done.
    void WaitUntilRunning() {
        ASSERT_TRUE(Eventually([&] { return Log().find("Successfully started Vesku engine") != std::string::npos; },
                               kPatienceSeconds))
            << Log();
        ASSERT_TRUE(Eventually([&] { return Log().find("VESKU ENGINE STARTED SUCCESSFULLY") != std::string::npos; },
                               kPatienceSeconds))
            << Log();
    }

    // Whether the fake's storage holds an uploaded body (encrypted) of the share's file `name`.
    bool StorageHolds(const std::string& name) {
        const Json::Value state = ParseJsonText(fake.Control("{\"cmd\":\"state\"}"))["state"];
        for (const Json::Value& tx : state["transactions"]) {
            const std::string path = tx["file"]["FullPath"].asString();
            if (tx["state"].asString() == "uploaded" && path.size() >= name.size() &&
                path.compare(path.size() - name.size(), name.size(), name) == 0 && tx["body"]["size"].asUInt64() > 0)
                return true;
        }
        return false;
    }

    vesku::test::TempDir scratch;
    fs::path home = scratch.path() / "home";
    fs::path share = scratch.path() / "Docs";
    vesku::test::FakeProcess fake{"webservice", {"--gateway"}};
    int gatewayPort = 0;
    std::string updatesUrl;
    fs::path passwordFile = scratch.path() / "password.txt";
};

TEST_F(VeskuAppTest, AHiddenStartSyncsTheShareAndASecondStartOrSigtermEndsCleanly) {
    SignIn(true);
    std::unique_ptr<HostProcess> first = Start({"-hidden"}, "first");
    WaitUntilRunning();
    // The "Debug" overrides' addresses are the ones the application uses, the update check's included: the
    // start looked for updates at the fake's listener (which offers none), nowhere else.
    EXPECT_NE(Log().find("Service addresses: web service " + fake.Url()), std::string::npos) << Log();
    EXPECT_TRUE(Eventually(
        [&] {
            return fake.Control(R"({"cmd":"update_requests"})").find("/Host/versioncheck.ashx?Version=10964") !=
                   std::string::npos;
        },
        kPatienceSeconds))
        << Log();

    const std::string content = "written while vesku runs hidden\n";
    std::ofstream(share / "hello.txt") << content;
    EXPECT_TRUE(Eventually([&] { return StorageHolds("hello.txt"); }, kPatienceSeconds)) << Log();

    // The main window's tick sets the tray state once a second: up to date or syncing (0, 4) only once the
    // gateway connected; while it is cut off, "not connected" (2); back to 0 or 4 when it is back. (Whether a tick
    // falls before the first connection depends on how fast the engine starts, so the cut is made on purpose.)
    auto position = [&](std::initializer_list<const char*> texts, size_t from = 0) {
        const std::string log = Log();
        size_t first = std::string::npos;
        for (const char* text : texts) first = std::min(first, log.find(text, from));
        return first;
    };
    EXPECT_TRUE(Eventually(
        [&] {
            return position({"Tray state 0", "Tray state 4"}) != std::string::npos;
        },
        kPatienceSeconds))
        << Log();
    EXPECT_LT(position({"Gateway connected"}), position({"Tray state 0", "Tray state 4"})) << Log();
    const size_t beforeCut = Log().size();
    fake.Control("{\"cmd\":\"outage\",\"ms\":3000}");
    EXPECT_TRUE(
        Eventually([&] { return position({"Tray state 2"}, beforeCut) != std::string::npos; }, kPatienceSeconds))
        << Log();
    const size_t cut = position({"Tray state 2"}, beforeCut);
    EXPECT_TRUE(Eventually(
        [&] {
            return position({"Gateway connected"}, cut) != std::string::npos &&
                   position({"Tray state 0", "Tray state 4"}, cut) != std::string::npos;
        },
        kPatienceSeconds))
        << Log();
    EXPECT_LT(position({"Gateway connected"}, cut), position({"Tray state 0", "Tray state 4"}, cut)) << Log();

    // A second hidden start finds the first and leaves at once.
    std::unique_ptr<HostProcess> second = Start({"-hidden"}, "second");
    EXPECT_EQ(second->WaitExit(), 0);
    EXPECT_NE(Log().find("Another running instance found (PID: " + std::to_string(first->Pid()) + "), exiting"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(first->Running());

    first->Signal(SIGTERM);
    EXPECT_EQ(first->WaitExit(), 0) << ReadFileText((scratch.path() / "first.stderr").string());
    EXPECT_NE(Log().find("Stopping engine..."), std::string::npos) << Log();
    EXPECT_NE(Log().find("Exiting application"), std::string::npos) << Log();
}

TEST_F(VeskuAppTest, CloseAllFromAnotherProcessEndsTheRunningClient) {
    SignIn(true);
    std::unique_ptr<HostProcess> first = Start({"-hidden"}, "first");
    WaitUntilRunning();
    std::unique_ptr<HostProcess> closer = Start({"-closeall"}, "closer");
    EXPECT_EQ(closer->WaitExit(), 0);
    EXPECT_EQ(first->WaitExit(), 0);
    EXPECT_NE(Log().find("Exiting application"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Terminated other GUI instance"), std::string::npos) << Log();
}

// Without the browser program a first run falls back to the main window with the first run's pages and no
// engine; the end of the session ends it.
TEST_F(VeskuAppTest, AnUninstalledHomeWithoutTheBrowserFallsBackToTheMainWindow) {
    SignIn(false);
    const char* path = getenv("PATH");
    const std::string savedPath = path != nullptr ? path : "";
    setenv("PATH", (scratch.path() / "no-browser").c_str(), 1);
    std::unique_ptr<HostProcess> client = Start({"-hidden"}, "client");
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(Eventually([&] { return Log().find("First run: the main window shows page 0") != std::string::npos; },
                           kPatienceSeconds))
        << Log();
    EXPECT_NE(Log().find("CLS: no browser"), std::string::npos) << Log();
    EXPECT_TRUE(client->Running());
    client->Signal(SIGTERM);
    EXPECT_EQ(client->WaitExit(), 0);
    EXPECT_NE(Log().find("Exiting application"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Successfully started Vesku engine"), std::string::npos) << Log();
}

// The client on a desktop whose panel hosts status-notifier items: the home signed in and installed, an Xvfb,
// a private session bus and the test's watcher on it, all named in the children's environment.
class VeskuOnADesktopTest : public VeskuAppTest {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "dbus-daemon"}) {
            const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0) continue;
            const char* ci = getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << tool << " is not installed";
            GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_NO_FATAL_FAILURE(VeskuAppTest::SetUp());
        xvfb = std::make_unique<vesku::test::Xvfb>();
        ASSERT_TRUE(xvfb->ready()) << "Xvfb did not start";
        bus = std::make_unique<vesku::test::PrivateBus>();
        ASSERT_FALSE(bus->address().empty()) << "the private bus did not start";
        watcher = std::make_unique<vesku::test::TestWatcher>(bus->address());
        ASSERT_TRUE(watcher->owned());
        SignIn(true);
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        if (const char* before = getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus = before;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        environmentSet = true;
        crashFolders = {home / "data" / "quorbel-vesku" / "diag", fs::path(VESKU_APP).parent_path() / "diag"};
        reportsBefore = CrashReports();
    }
    void TearDown() override {
        if (!environmentSet) return;
        unsetenv("DISPLAY");
        if (savedBus.empty()) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
        }
        watcher.reset();
        bus.reset();
        xvfb.reset();
    }

    std::vector<fs::path> CrashReports() const {
        std::vector<fs::path> found;
        for (const fs::path& folder : crashFolders) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // The item the process registered with the watcher (empty when none did in time).
    std::string ItemOf(const HostProcess& process) {
        const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(process.Pid()) + "-";
        std::string item;
        Eventually(
            [&] {
                for (const std::string& name : watcher->Items())
                    if (name.rfind(prefix, 0) == 0) item = name;
                return !item.empty();
            },
            kPatienceSeconds);
        return item;
    }

    // The process ended on its own with status 0, and said nothing of a crash or a sanitizer's find.
    void ExpectCleanEnd(HostProcess& process, const std::string& name) {
        SCOPED_TRACE(name);
        const std::string stderrPath = (scratch.path() / (name + ".stderr")).string();
        EXPECT_EQ(0, process.WaitExit(kPatienceSeconds * 1000)) << ReadFileText(stderrPath);
        const std::string output = ReadFileText(stderrPath);
        for (const char* bad : {"terminate called", "AddressSanitizer", "runtime error", "LeakSanitizer"}) {
            EXPECT_EQ(std::string::npos, output.find(bad)) << output;
        }
        EXPECT_EQ(reportsBefore, CrashReports()) << "a crash report was written";
    }

    std::unique_ptr<vesku::test::Xvfb> xvfb;
    std::unique_ptr<vesku::test::PrivateBus> bus;
    std::unique_ptr<vesku::test::TestWatcher> watcher;
    std::string savedBus;
    bool environmentSet = false;
    std::vector<fs::path> crashFolders;
    std::vector<fs::path> reportsBefore;
};

// The entry of the exported menu labelled `label` (-1 when the layout has none).
int MenuEntry(const vesku::test::MenuNode& node, const std::string& label) {
    for (const vesku::test::MenuNode& child : node.children) {
        auto it = child.properties.find("label");
        if (it != child.properties.end() && it->second == label) return child.id;
        if (const int inner = MenuEntry(child, label); inner >= 0) return inner;
    }
    return -1;
}

TEST_F(VeskuOnADesktopTest, EveryWayOutEndsWithStatusZeroAndNoCrash) {
    // The tray's "Exit Vesku", clicked in the menu as a panel that shows it itself does.
    {
        std::unique_ptr<HostProcess> client = Start({"-hidden"}, "menu-exit");
        const std::string item = ItemOf(*client);
        ASSERT_FALSE(item.empty()) << "the tray icon never became an item";
        const std::string path = watcher->MenuPath(item);
        ASSERT_FALSE(path.empty()) << "the item has no menu";
        int exitEntry = -1;
        EXPECT_TRUE(Eventually(
            [&] {
                uint32_t revision = 0;
                vesku::test::MenuNode root;
                if (watcher->GetLayout(item, path, &revision, &root)) exitEntry = MenuEntry(root, "Exit Vesku");
                return exitEntry >= 0;
            },
            kPatienceSeconds));
        ASSERT_TRUE(watcher->MenuEvent(item, path, exitEntry, "clicked"));
        ExpectCleanEnd(*client, "menu-exit");
    }
    // A second start shows the first one's window and leaves; SIGTERM (the session's end) ends the first.
    {
        std::unique_ptr<HostProcess> first = Start({"-hidden"}, "first");
        ASSERT_FALSE(ItemOf(*first).empty());
        std::unique_ptr<HostProcess> second = Start({}, "second");
        ExpectCleanEnd(*second, "second");
        EXPECT_TRUE(first->Running());
        first->Signal(SIGTERM);
        ExpectCleanEnd(*first, "first");
    }
    // "-closeall" from another process.
    {
        std::unique_ptr<HostProcess> running = Start({"-hidden"}, "closed");
        ASSERT_FALSE(ItemOf(*running).empty());
        std::unique_ptr<HostProcess> closer = Start({"-closeall"}, "closer");
        ExpectCleanEnd(*closer, "closer");
        ExpectCleanEnd(*running, "closed");
    }
    // The session's end as the loss of the display the main window shows on (the X server gone at a logout).
    {
        const size_t logged = Log().size();
        std::unique_ptr<HostProcess> shown = Start({}, "display-lost");
        ASSERT_FALSE(ItemOf(*shown).empty());
        // The main window's tick: the window is there.
        ASSERT_TRUE(
            Eventually([&] { return Log().find("Tray state", logged) != std::string::npos; }, kPatienceSeconds));
        xvfb->Kill();
        ExpectCleanEnd(*shown, "display-lost");
        xvfb = std::make_unique<vesku::test::Xvfb>();
        ASSERT_TRUE(xvfb->ready()) << "Xvfb did not start again";
        setenv("DISPLAY", xvfb->display().c_str(), 1);
    }
    // "-u" ends a running client and then itself.
    {
        std::unique_ptr<HostProcess> running = Start({"-hidden"}, "uninstalled");
        ASSERT_FALSE(ItemOf(*running).empty());
        std::unique_ptr<HostProcess> uninstaller = Start({"-u"}, "uninstaller");
        ExpectCleanEnd(*running, "uninstalled");
        ExpectCleanEnd(*uninstaller, "uninstaller");
    }
}

}  // namespace
