// The client's update through the real program (vesku-test-anchors, the executable with the test signer as its
// update anchor): a hidden client checks at the fake's update listener, downloads, applies and comes back as the
// new version.
//
// The client's "-apply" run
// killed at the n-th file write, sync, rename and unlink: after each kill the application folder's program (or,
// while the kill left none there, the update folder's) is started, and its start-up leaves the installed
// files exactly the old version, or the new one once the run had marked its journal applied. A run that
// completes relaunches the new program hidden, which logs its start and ends on "-closeall".
//
// Each kind of call is killed at its first few points, then at doubling points past the run's end and halving
// back to its last point (Sweep): the applier's own kill loop walks every point; this one proves the real
// program's start-up recovery, and every point through the whole program took 15-20 minutes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "setup/updater/testdata/update_fixture.h"
#include "tests/e2e/client_home.h"
#include "tests/e2e/engine_host_runner.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/fake_process.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::FileSet;

const FileSet kOldSmall = {{"lib/a.so", "old a"}, {"b.dat", "old b"}, {"gone", "x"}};
const FileSet kNewSmall = {{"lib/a.so", "new a"}, {"b.dat", "new b"}, {"lib/sub/c.txt", "a new file"}};
const char kTrailer[] = "\n-- the new version's trailer --\n";

// Starts a program with its output into `output` (a client it starts must not hold a pipe of ours); -1 when it
// could not start.
pid_t StartProgram(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits at most two minutes for a started program: the exit status, -signal when killed, -1000 after the wait
// (the program then killed).
int WaitProgram(pid_t pid) {
    if (pid < 0) return -2000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1000;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 1, 20);
    }
}

int RunProgram(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output) {
    return WaitProgram(StartProgram(program, arguments, output));
}

// The whole file in one read (the programs are large).
std::string ReadAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return std::string();
    std::string data(static_cast<size_t>(file.tellg()), '\0');
    file.seekg(0);
    file.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

class UpdateApplyKillTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_signer.ok()) << "the test PKI is missing";
        m_old = ReadAll(VESKU_TEST_ANCHORS_APP);
        ASSERT_FALSE(m_old.empty());
        m_newProgram = m_scratch.path() / "new-vesku.exe";
        std::ofstream(m_newProgram, std::ios::binary) << m_old << kTrailer;
        fs::permissions(m_newProgram, fs::perms::owner_all);
        FileSet listed = kNewSmall;
        listed["vesku.exe"] = m_old + kTrailer;
        m_document = m_signer.Document(vesku::test::UpdateLines(listed, "Delete: gone\n"));
    }

    // A fresh home: the old version installed, the new one downloaded with its document.
    void Prepare(const fs::path& home) {
        const fs::path app = home / "data" / "quorbel-vesku";
        vesku::test::WriteFiles(app / "update", kNewSmall);
        fs::create_hard_link(m_newProgram, app / "update" / "vesku.exe");
        vesku::test::WriteText(app / "update" / "version_sha.txt", m_document);
        InstallFiles(home);
        // Signed in (so a relaunched client counts as installed), with every service address on a closed
        // loopback port.
        using vesku::test::Sz;
        vesku::platform::CloseRegistryHives();
        const std::u16string key = u"SOFTWARE\\Quorbel Vesku";
        ASSERT_EQ(vesku::test::SetUserValue(key, u"AuthCode", REG_SZ, Sz(u"AUTH-UPDATE-TEST")), 0);
        for (const char16_t* name : {u"MainBaseURL", u"CLSBaseURL"})
            ASSERT_EQ(vesku::test::SetUserValue(key + u"\\Debug", name, REG_SZ, Sz(u"127.0.0.1:9")), 0);
        ASSERT_EQ(vesku::test::SetUserValue(key + u"\\Debug", u"WebServiceURL", REG_SZ, Sz(u"https://127.0.0.1:9")), 0);
        ASSERT_EQ(vesku::test::SetUserValue(key + u"\\Debug", u"AutoUpdateURL", REG_SZ, Sz(u"http://127.0.0.1:9/")), 0);
        vesku::platform::CloseRegistryHives();
    }

    // The old version's files in the home's application folder; the programs started next run in the home.
    static void InstallFiles(const fs::path& home) {
        const fs::path app = home / "data" / "quorbel-vesku";
        vesku::test::WriteFiles(app, kOldSmall);
        // The programs are never written in place (a copy goes through a temporary file), so links do.
        fs::create_hard_link(VESKU_TEST_ANCHORS_APP, app / "vesku.exe");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        unsetenv("DISPLAY");
    }

    // The update's files as they stand in the application folder: "old", "new", or what they are.
    static std::string Version(const fs::path& app, const std::string& oldProgram) {
        FileSet files;
        for (const char* name : {"lib/a.so", "b.dat", "gone", "lib/sub/c.txt"})
            if (fs::exists(app / name)) files[name] = ReadAll(app / name);
        const std::string program = fs::exists(app / "vesku.exe") ? ReadAll(app / "vesku.exe") : "(none)";
        if (files == kOldSmall && program == oldProgram) return "old";
        if (files == kNewSmall && program == oldProgram + kTrailer) return "new";
        std::string what = "program " + std::to_string(program.size()) + " bytes;";
        for (const auto& [name, content] : files) what += " " + name + "=" + content;
        return what;
    }

    static bool JournalMarked(const fs::path& update) {
        for (const auto& entry : fs::directory_iterator(update))
            if (ReadAll(entry.path() / "update.journal").find("\napplied\n") != std::string::npos) return true;
        return false;
    }

    static bool HasBackup(const fs::path& update) {
        for (const auto& entry : fs::directory_iterator(update))
            if (entry.path().filename().string().rfind("backup_", 0) == 0) return true;
        return false;
    }

    // Ends every hidden client the home's log names that still runs; with `wait`, first waits (at most
    // 60 s) until the relaunched one logged its start.
    static void EndHiddenClients(const fs::path& app, bool wait = false) {
        std::string log = ReadAll(app / "vesku.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (wait && log.find("tray icon only") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd none{-1, 0, 0};
            poll(&none, 1, 50);
            log = ReadAll(app / "vesku.log");
        }
        static const std::regex started(R"(Application started \(PID: (\d+) - tray icon only\))");
        for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
            const pid_t pid = std::stoi((*it)[1]);
            if (kill(pid, 0) == 0) kill(pid, SIGKILL);
        }
    }

    // One "-apply" killed at `kind`:`nth`: the exit status (0, 1), or -9 when the kill point was reached.
    int Apply(const fs::path& home, const std::string& kind, int nth) {
        const fs::path app = home / "data" / "quorbel-vesku";
        setenv("VESKU_TEST_CRASH_AT", (kind + ":" + std::to_string(nth)).c_str(), 1);
        const int status = RunProgram(app / "update" / "vesku.exe", {"-apply", app.string(), "vesku.exe"},
                                      m_scratch.path() / "apply.out");
        unsetenv("VESKU_TEST_CRASH_AT");
        return status;
    }

    // Runs one kill point in a fresh home and checks what the next start leaves; true when the run completed.
    bool RunOnce(const std::string& kind, int nth) {
        SCOPED_TRACE(kind + ":" + std::to_string(nth));
        vesku::test::TempDir scratch;
        const fs::path home = scratch.path() / "home";
        const fs::path app = home / "data" / "quorbel-vesku";
        Prepare(home);
        const int status = Apply(home, kind, nth);
        EXPECT_TRUE(status == 0 || status == -SIGKILL) << status << "\n" << ReadAll(app / "vesku.log");
        if (status == 0) {
            // Completed: the new version, and the relaunched client hidden.
            EXPECT_EQ(Version(app, m_old), "new");
            EXPECT_FALSE(HasBackup(app / "update"));
            EndHiddenClients(app, true);
            return true;
        }
        const bool marked = JournalMarked(app / "update");
        // The next start of the application folder's program undoes or finishes the run ("-closeall" ends it
        // right after its recovery). A kill between a file's backup and its copy leaves no program there.
        const fs::path program = fs::exists(app / "vesku.exe") ? app / "vesku.exe" : app / "update" / "vesku.exe";
        EXPECT_EQ(RunProgram(program, {"-closeall"}, m_scratch.path() / "start.out"), 0);
        const std::string version = Version(app, m_old);
        if (marked) {
            EXPECT_EQ(version, "new");
        } else {
            EXPECT_TRUE(version == "old" || version == "new") << version;
        }
        EXPECT_FALSE(HasBackup(app / "update"));
        EndHiddenClients(app);
        ++m_kills;
        return false;
    }

    void Sweep(const char* kind, int all);

    vesku::test::TempDir m_scratch;
    vesku::test::UpdateSigner m_signer;
    std::string m_old;
    fs::path m_newProgram;
    std::string m_document;
    int m_kills = 0;
};

// Kills one kind of call: every point from the first to `all`, then doubling until a run completes and halving
// back to the last point that still kills. The applier's own kill loop (setup/updater) walks every point; this one
// proves the real program's start-up recovery, so a sample of points suffices (VESKU_KILL_LOOP_FULL=1 walks all).
void UpdateApplyKillTest::Sweep(const char* kind, int all) {
    SCOPED_TRACE(kind);
    if (const char* full = std::getenv("VESKU_KILL_LOOP_FULL"); full != nullptr && std::string(full) == "1")
        all = 1 << 20;
    int n = 1;
    for (; n <= all; ++n) {
        if (RunOnce(kind, n)) return;
        if (HasFailure()) return;
    }
    int killed = n - 1;
    int completes = 2 * killed;
    while (!RunOnce(kind, completes)) {
        if (HasFailure()) return;
        killed = completes;
        completes *= 2;
        ASSERT_LT(completes, 1 << 20) << "the run never completes";
    }
    while (completes - killed > 1) {
        const int middle = (killed + completes) / 2;
        if (RunOnce(kind, middle)) {
            completes = middle;
        } else {
            killed = middle;
        }
        if (HasFailure()) return;
    }
}

TEST_F(UpdateApplyKillTest, EveryKillIsUndoneOrFinishedByTheNextStart) {
    for (const char* kind : {"fsync", "renameat2", "unlink"}) Sweep(kind, 3);
    Sweep("write", 4);
    EXPECT_GT(m_kills, 20);
}

TEST_F(UpdateApplyKillTest, ACompletedApplyRelaunchesTheNewProgramHiddenWhichEndsOnCloseAll) {
    const fs::path home = m_scratch.path() / "home";
    const fs::path app = home / "data" / "quorbel-vesku";
    Prepare(home);
    ASSERT_EQ(Apply(home, "write", 1 << 30), 0);
    struct Ender {
        fs::path app;
        ~Ender() { EndHiddenClients(app); }
    } ender{app};
    EXPECT_EQ(Version(app, m_old), "new");
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((log = ReadAll(app / "vesku.log")).find("tray icon only") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd none{-1, 0, 0};
        poll(&none, 1, 100);
    }
    ASSERT_NE(log.find("Update applied."), std::string::npos) << log;
    ASSERT_NE(log.find("tray icon only"), std::string::npos) << log;
    EXPECT_EQ(RunProgram(app / "vesku.exe", {"-closeall"}, m_scratch.path() / "closer.out"), 0);
    EXPECT_EQ(ReadAll(app / "vesku.log").find("Terminated other GUI instance"), std::string::npos);
    EndHiddenClients(app);
}

// The percent-decoded path of a request the fake's update listener logged (the client escapes "." and "_").
std::string Decoded(const std::string& path) {
    std::string text;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            text += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += path[i];
        }
    }
    return text.substr(0, text.find('?'));
}

// The value of HKEY_CURRENT_USER\<key> as another process left it: {type, bytes}, type 0 when absent.
std::pair<DWORD, vesku::test::RegistryBytes> StoredValue(const std::u16string& key, const char16_t* name) {
    vesku::platform::CloseRegistryHives();
    DWORD type = 0;
    vesku::test::RegistryBytes data;
    if (vesku::test::QueryUserValue(key, name, &type, &data) != 0) return {0, {}};
    return {type, data};
}

// An installed hidden client finds a 3-file update at the fake (a patched program, a new file from a cabinet, a
// small file plain), downloads it after its pause, starts the applier and ends; the applier replaces the files and
// relaunches the program, now the new one, which records the update: "UpdateCompleted" back to 0, the version
// shown to the system written.
TEST_F(UpdateApplyKillTest, AHiddenClientChecksDownloadsAppliesAndRelaunchesAsTheNewVersion) {
    vesku::test::FakeProcess fake("webservice", {"--gateway"});
    ASSERT_TRUE(fake.Started()) << fake.Error();
    const Json::Value ready = vesku::test::ParseJsonText(fake.ReadyLine());
    ASSERT_EQ(ready["updates"].asString().rfind("http://127.0.0.1:", 0), 0u) << fake.ReadyLine();
    const fs::path home = m_scratch.path() / "home";
    const fs::path app = home / "data" / "quorbel-vesku";
    // Signed in through the fake by the engine host's test driver, which writes the fake's addresses (the update
    // check's included) as "Debug" overrides; then the old version installed.
    ASSERT_NE(fake.Control(R"({"cmd":"seed","accounts":[{"email":"ann@example.test","password":"pw-update-e2e"}]})")
                  .find("\"ok\": true"),
              std::string::npos);
    const fs::path password = m_scratch.path() / "password.txt";
    vesku::test::WriteText(password, "pw-update-e2e\n");
    {
        vesku::test::HostProcess host(VESKU_ENGINE_CRASH,
                                      {"--home", home.string(), "--service", fake.Url(), "--gateway",
                                       std::to_string(ready["gateway_port"].asInt()), "--ca", fake.CaPem(), "--updates",
                                       ready["updates"].asString(), "--account", "ann@example.test", "--password-file",
                                       password.string(), "--host-key", vesku::test::TestHostKeyPath()},
                                      (m_scratch.path() / "sign-in.stderr").string());
        ASSERT_NE(host.WaitFor("ready"), nullptr) << host.Output();
        host.CloseInput();
        ASSERT_EQ(host.WaitExit(), 0) << host.Output();
    }
    InstallFiles(home);
    const std::string big = [] {
        std::string data;
        for (int i = 0; data.size() < 20000; ++i) data += "block " + std::to_string(i * 7919 % 10007) + ";";
        return data;
    }();
    vesku::test::WriteFiles(m_scratch.path() / "offer", {{"big.so", big}, {"b.dat", "new b"}});

    // vesku.exe as a patch of the installed program, lib/big.so (new, past the small-file limit) from a stored
    // cabinet, b.dat (small) plain.
    Json::Value offer;
    offer["cmd"] = "update_offer";
    // The new program is of this build: an update of the same version whose files differ is still one, and the
    // relaunched program then finds its files matching and looks no further.
    offer["version"] = "1.0.10964";
    offer["files"]["vesku.exe"]["path"] = m_newProgram.string();
    offer["files"]["lib/big.so"]["path"] = (m_scratch.path() / "offer" / "big.so").string();
    offer["files"]["b.dat"]["path"] = (m_scratch.path() / "offer" / "b.dat").string();
    offer["old"]["vesku.exe"]["path"] = VESKU_TEST_ANCHORS_APP;
    offer["formats"].append("patch10964.cab");
    offer["formats"].append("cabinets");
    offer["extra"].append("Delete: gone");
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const Json::Value offered = vesku::test::ParseJsonText(fake.Control(Json::writeString(writer, offer)));
    ASSERT_TRUE(offered["ok"].asBool()) << offered;

    auto requests = [&] {
        const Json::Value log = vesku::test::ParseJsonText(fake.Control(R"({"cmd":"update_requests"})"));
        std::vector<std::string> paths;
        for (const Json::Value& request : log["requests"]) paths.push_back(Decoded(request["path"].asString()));
        return paths;
    };
    const pid_t first = StartProgram(app / "vesku.exe", {"-hidden"}, m_scratch.path() / "first.out");
    ASSERT_GT(first, 0);
    struct Ender {
        fs::path app;
        ~Ender() { EndHiddenClients(app); }
    } ender{app};
    // The first client checks, downloads after its pause, starts the applier and ends.
    EXPECT_EQ(WaitProgram(first), 0) << ReadAll(m_scratch.path() / "first.out") << ReadAll(app / "vesku.log");

    const std::u16string key = u"SOFTWARE\\Quorbel Vesku";
    const std::u16string uninstallKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vesku";
    // The relaunched program applies the settings after the update.
    ASSERT_TRUE(
        vesku::test::Eventually([&] { return StoredValue(uninstallKey, u"DisplayVersion").first == REG_SZ; }, 120))
        << ReadAll(app / "vesku.log");
    const std::string log = ReadAll(app / "vesku.log");
    EXPECT_EQ(StoredValue(uninstallKey, u"DisplayVersion").second, vesku::test::Sz(u"1.0.0.10964"));
    const std::pair<DWORD, vesku::test::RegistryBytes> completed = StoredValue(key, u"UpdateCompleted");
    EXPECT_EQ(completed.first, DWORD{REG_DWORD});
    EXPECT_EQ(completed.second, (vesku::test::RegistryBytes{0, 0, 0, 0}));
    EXPECT_NE(log.find("Update applied."), std::string::npos) << log;
    EXPECT_NE(log.find("Applying settings after successful update..."), std::string::npos) << log;

    // The application folder holds the new version; what the update did not name stays.
    EXPECT_EQ(ReadAll(app / "vesku.exe"), m_old + kTrailer);
    EXPECT_EQ(ReadAll(app / "lib" / "big.so"), big);
    EXPECT_EQ(ReadAll(app / "b.dat"), "new b");
    EXPECT_EQ(ReadAll(app / "lib" / "a.so"), "old a");
    EXPECT_FALSE(fs::exists(app / "gone"));
    EXPECT_FALSE(HasBackup(app / "update"));

    // Each file came in its format, once; the relaunched program runs the new file.
    const std::vector<std::string> paths = requests();
    for (const char* download : {"/dl/patch10964.cab/vesku.exe.cab", "/dl/cabinets/lib__big.so.cab", "/dl/b.dat"})
        EXPECT_EQ(std::count(paths.begin(), paths.end(), download), 1) << download;
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.rfind("/dl/", 0) == 0; }),
              3);
    static const std::regex started(R"(Application started \(PID: (\d+) - tray icon only\))");
    std::vector<pid_t> pids;
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it)
        pids.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(pids.size(), 2u) << log;
    EXPECT_EQ(pids[0], first);
    EXPECT_EQ(ReadAll(fs::path("/proc") / std::to_string(pids[1]) / "exe"), m_old + kTrailer);
    EXPECT_EQ(RunProgram(app / "vesku.exe", {"-closeall"}, m_scratch.path() / "closer.out"), 0);
}

}  // namespace
