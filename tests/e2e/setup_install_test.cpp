// Installing and uninstalling a home signed in through the fake web service, with the real plans, steps and
// package, each run in a child process (the setup threads' test driver, which carries the client's resources),
// without a display:
// - the Desktop Entries pass desktop-file-validate and name the installed program, the autostart entry's Exec
//   too; the client's executable installed as "vesku.exe" starts hidden from the data folder and runs its
//   engine, and its proxy script evaluator stands beside it;
// - the installed client's "-u" (the uninstall entry's command) unregisters the computer at the web service,
//   removes the entries, the autostart entry, the uninstall key and every registry value but the "Debug"
//   subkey's, and the clean-up program removes the data folder once the client has exited; the default share
//   folder and its files stay.
// The driver's installation copies the driver itself as "vesku.exe" (the plan copies the running executable);
// the client's own first-run installation needs its first-run window, so the test puts the client's executable
// in that place before starting it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "runtime/text/ref_string.h"
#include "tests/e2e/client_home.h"
#include "tests/e2e/engine_host_runner.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/fake_process.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using vesku::test::Eventually;
using vesku::test::HostProcess;
using vesku::test::UseHomeForChildren;

constexpr char kAccount[] = "ann@example.test";
constexpr char kPassword[] = "pw-setup-install-e2e";
namespace fs = std::filesystem;

// How long a wait on another process may take before the test fails.
constexpr int kPatienceSeconds = 60;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program an entry's Exec line starts: its first element, unquoted.
std::string ExecProgram(const std::string& entry) {
    const size_t at = entry.find("\nExec=");
    if (at == std::string::npos) return std::string();
    std::string exec = entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
    if (!exec.empty() && exec[0] == '"') return exec.substr(1, exec.find('"', 1) - 1);
    return exec.substr(0, exec.find(' '));
}

// Runs `program args` to its end; its exit code (-1 when it could not run).
int RunTool(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SetupInstall : public testing::Test {
protected:
    void SetUp() override {
        // Signed in through the fake web service by the engine host's test driver: the stored registration
        // (which the sign-in flow's installation keeps), the fake's addresses as "Debug" overrides, its CA.
        ASSERT_TRUE(fake.Started()) << fake.Error();
        const std::string seed = std::string("{\"cmd\":\"seed\",\"accounts\":[{\"email\":\"") + kAccount +
                                 "\",\"password\":\"" + kPassword + "\"}]}";
        ASSERT_NE(fake.Control(seed).find("\"ok\": true"), std::string::npos);
        std::ofstream(passwordFile) << kPassword << "\n";
        chmod(passwordFile.c_str(), 0600);
        const Json::Value ready = vesku::test::ParseJsonText(fake.ReadyLine());
        const int gatewayPort = ready["gateway_port"].asInt();
        std::vector<std::string> arguments{"--updates", ready["updates"].asString()};
        arguments.insert(
            arguments.end(),
            {"--home", home.string(), "--service", fake.Url(), "--gateway", std::to_string(gatewayPort), "--ca",
             fake.CaPem(), "--account", kAccount, "--password-file", passwordFile.string(), "--host-key",
             vesku::test::TestHostKeyPath(), "--create", "Docs", "--folder", (scratch.path() / "Docs").string()});
        HostProcess host(VESKU_ENGINE_CRASH, arguments, (scratch.path() / "prepare.stderr").string());
        ASSERT_NE(host.WaitFor("ready"), nullptr) << host.Output();
        host.CloseInput();
        ASSERT_EQ(host.WaitExit(), 0) << host.Output();

        UseHomeForChildren(home);
    }
    void TearDown() override { vesku::platform::CloseRegistryHives(); }

    Json::Value FakeState() { return vesku::test::ParseJsonText(fake.Control("{\"cmd\":\"state\"}"))["state"]; }

    int Driver(const std::string& program, const std::vector<std::string>& arguments, const std::string& name) {
        HostProcess driver(program, arguments, (scratch.path() / (name + ".stderr")).string());
        return driver.WaitExit(120000);
    }

    // The names of the values and subkeys left under the application key; "-" when the key is gone.
    std::vector<std::string> AppKeyContents(const char16_t* path) {
        vesku::platform::CloseRegistryHives();
        std::vector<std::string> names;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != 0) return {"-"};
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD length = 256;
            if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
            names.push_back(TJUXStringA::ConvertWideUtf8(TJUXStringW(name)).CStr());
        }
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
            names.push_back(std::string("key ") + TJUXStringA::ConvertWideUtf8(TJUXStringW(name)).CStr());
        }
        RegCloseKey(key);
        vesku::platform::CloseRegistryHives();
        return names;
    }

    vesku::test::TempDir scratch;
    fs::path home = scratch.path() / "home";
    fs::path data = home / "data/quorbel-vesku";
    fs::path applications = home / "data/applications";
    fs::path autostart = home / "config/autostart/Quorbel_Vesku.desktop";
    vesku::test::FakeProcess fake{"webservice", {"--gateway"}};
    fs::path passwordFile = scratch.path() / "password.txt";
};

TEST_F(SetupInstall, AHomeInstallsStartsInstalledAndUninstallsAgain) {
    ASSERT_EQ(0, Driver(VESKU_SETUP_DRIVER, {"install", kAccount, "--autostart"}, "install"))
        << ReadAll(scratch.path() / "install.stderr") << ReadAll(data / "InstallLog.log");

    const std::vector<fs::path> entries = {home / "Desktop/Vesku.desktop", applications / "Vesku.desktop",
                                           applications / "Uninstall Quorbel Vesku.desktop", autostart};
    for (const fs::path& entry : entries) {
        ASSERT_TRUE(fs::exists(entry)) << entry;
        EXPECT_EQ(0, RunTool("desktop-file-validate '" + entry.string() + "' >&2")) << entry;
        const std::string program = ExecProgram(ReadAll(entry));
        EXPECT_EQ(data / "vesku.exe", fs::path(program)) << entry;
    }
    EXPECT_NE(std::string::npos, ReadAll(applications / "Uninstall Quorbel Vesku.desktop").find(" -u\n"));
    EXPECT_NE(std::string::npos, ReadAll(autostart).find(" -hidden\n"));
    EXPECT_TRUE(fs::exists(data / "icons/vesku-0.png"));
    const fs::path evaluator = data / "vesku-proxy-eval";
    ASSERT_TRUE(fs::exists(evaluator));
    EXPECT_EQ(0, access(evaluator.c_str(), X_OK));
    EXPECT_EQ(0, ReadAll(home / "My Vesku/Getting Started.pdf").rfind("%PDF-1.4", 0));
    std::ofstream(home / "My Vesku/notes.txt") << "mine\n";

    // The client's executable in the installed program's place, started the way the autostart entry does.
    const fs::path installed = data / "vesku.exe";
    fs::remove(installed);
    std::error_code error;
    fs::copy_file(VESKU_APP, installed, error);
    ASSERT_FALSE(error) << error.message();
    fs::permissions(installed, fs::perms::owner_all);
    {
        HostProcess client(installed.string(), {"-hidden"}, (scratch.path() / "client.stderr").string());
        ASSERT_TRUE(Eventually(
            [&] {
                return ReadAll(data / "vesku.log").find("Application started (PID: " + std::to_string(client.Pid())) !=
                       std::string::npos;
            },
            kPatienceSeconds))
            << ReadAll(data / "vesku.log");
        // Its window runs once the engine's start has answered (the engine cannot start in this home).
        ASSERT_TRUE(Eventually(
            [&] { return ReadAll(data / "vesku.log").find("Engine call 6000 answered") != std::string::npos; },
            kPatienceSeconds))
            << ReadAll(data / "vesku.log");
        client.Signal(SIGTERM);
        EXPECT_EQ(0, client.WaitExit()) << ReadAll(scratch.path() / "client.stderr") << ReadAll(data / "vesku.log");
    }

    // The uninstallation, by the installed client as the uninstall entry starts it: the data folder goes once it
    // has exited.
    ASSERT_EQ(1u, FakeState()["hosts"].size()) << "the computer is registered";
    {
        HostProcess client(installed.string(), {"-u"}, (scratch.path() / "uninstall.stderr").string());
        EXPECT_EQ(0, client.WaitExit(120000)) << ReadAll(scratch.path() / "uninstall.stderr");
    }
    EXPECT_TRUE(FakeState()["hosts"].empty()) << "the uninstallation unregisters the computer\n"
                                              << ReadAll(data / "vesku.log");
    EXPECT_TRUE(Eventually([&] { return !fs::exists(data); }, kPatienceSeconds))
        << "the clean-up program removes the data folder";
    for (const fs::path& entry : entries) EXPECT_FALSE(fs::exists(entry)) << entry;
    EXPECT_EQ((std::vector<std::string>{"key Debug"}), AppKeyContents(u"SOFTWARE\\Quorbel Vesku"));
    EXPECT_EQ((std::vector<std::string>{"-"}),
              AppKeyContents(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vesku"));
    EXPECT_EQ("mine\n", ReadAll(home / "My Vesku/notes.txt"));
    EXPECT_TRUE(fs::exists(scratch.path() / "Docs")) << "a share's folder stays too";
    EXPECT_TRUE(fs::exists(home / "My Vesku/Getting Started.pdf"));
}

}  // namespace
