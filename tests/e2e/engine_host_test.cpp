// The headless engine host (tools/vesku-engine, and its test driver vesku-engine-crash with a pre-made
// host key) against the fake web service with its gateway: a home without an account, sign-in with a
// good and a wrong password, every way to stop, a home in use, create and join on two computers, and an
// unknown share name. The assembled engine is what runs: its log
// after a start and a stop names no stand-in but the two left to the peer layer, once each.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/engine_host_runner.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/fake_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using vesku::test::HostProcess;
using vesku::test::ParseJsonText;
using vesku::test::ReadFileText;
namespace fs = std::filesystem;

// SetUp seeds this address into the fake and SignedIn passes it as --account, so both sides have
// to use the one constant.
constexpr char kAccount[] = "ann@example.test";
// A password no log line, output or setting may ever hold.
constexpr char kPassword[] = "pw-Qz7-unlikely-anywhere-else";

// A value under HKEY_CURRENT_USER\SOFTWARE\Quorbel Vesku (or its "Debug" subkey) of the home's hive:
// {type, bytes}; type -1 when absent.
std::pair<int, std::string> RegistryValue(const fs::path& home, const std::string& name, bool debug = false) {
    // The hive is an SQLite file, at the same path that the scripted-overrides test below fills
    // before its host starts.
    const fs::path hive = home / "config" / "quorbel-vesku" / "user.reg.db";
    sqlite3* db = nullptr;
    std::pair<int, std::string> found{-1, ""};
    // Opened read-only and without the create flag, so looking at a home that has no hive reports
    // "absent" and leaves no new file behind. SQLite usually hands back a handle even when opening
    // fails, which is why the failure path closes it too.
    if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return found;
    }
    sqlite3_stmt* statement = nullptr;
    // Each join climbs one level, from the value to its key and on through the parents. The folded
    // columns are compared with lower-case names, so the asked name goes through lower() and
    // callers may write it in any ASCII case. The debug form climbs one level more, since its
    // values sit in a subkey of the product's key.
    const char* sql =
        debug
            ? "SELECT v.type, v.data FROM reg_value v JOIN reg_key d ON v.key = d.id JOIN reg_key k ON d.parent = k.id "
              "JOIN reg_key p ON k.parent = p.id WHERE p.folded = 'software' AND k.folded = 'quorbel vesku' AND "
              "d.folded = 'debug' AND v.folded = lower(?1)"
            : "SELECT v.type, v.data FROM reg_value v JOIN reg_key k ON v.key = k.id JOIN reg_key p ON k.parent = "
              "p.id WHERE p.folded = 'software' AND k.folded = 'quorbel vesku' AND v.folded = lower(?1)";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        // Bind positions count from 1, while the result columns read below count from 0.
        sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            found.first = sqlite3_column_int(statement, 0);
            // The blob is copied out here because SQLite's pointer is good only until the
            // statement is stepped again or finalized. The explicit length keeps zero bytes, which
            // DWORD and UTF-16 values are full of.
            found.second.assign(static_cast<const char*>(sqlite3_column_blob(statement, 1)),
                                static_cast<size_t>(sqlite3_column_bytes(statement, 1)));
        }
    }
    // The statement goes before the connection, as sqlite3_close refuses to close while a
    // statement is open. When the prepare failed the statement is still null, and finalizing null
    // does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
}

// Every file below `folder` whose bytes hold `needle`.
std::vector<std::string> FilesHolding(const fs::path& folder, const std::string& needle) {
    std::vector<std::string> holding;
    // With an error_code the walk ends on a failure instead of throwing; a folder that cannot be
    // opened gives an empty list.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
        if (it->is_regular_file() && ReadFileText(it->path().string()).find(needle) != std::string::npos)
            holding.push_back(it->path().string());
    }
    return holding;
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Each test gets a fresh fixture, and with it its own scratch folder and its own fake service, so
// accounts, hosts and shares from one test are not seen by the next. Hosts are locals of the test
// body, so their destructors kill what still runs before the fake and the folder go away.
class EngineHostTest : public testing::Test {
protected:
    // GoogleTest skips the test body when an ASSERT fails here, so the tests can count on a
    // running fake, a known gateway port and a seeded account.
    void SetUp() override {
        ASSERT_TRUE(fake.Started()) << fake.Error();
        // A ready line without the port parses to null, which asInt turns into 0; the check on the
        // next line catches that.
        gatewayPort = ParseJsonText(fake.ReadyLine())["gateway_port"].asInt();
        ASSERT_NE(gatewayPort, 0) << fake.ReadyLine();
        // The JSON is put together by hand, which works because neither constant holds a quote or
        // a backslash.
        const std::string seed = std::string("{\"cmd\":\"seed\",\"accounts\":[{\"email\":\"") + kAccount +
                                 "\",\"password\":\"" + kPassword + "\"}]}";
        // This matches the reply's exact spelling, including the space after the colon.
        ASSERT_NE(fake.Control(seed).find("\"ok\": true"), std::string::npos);
        WritePassword(passwordFile, kPassword);
    }

    static void WritePassword(const fs::path& path, const std::string& password) {
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // file before the mode is narrowed to its owner.
        std::ofstream(path) << password << "\n";
        chmod(path.c_str(), 0600);
    }

    // Only builds the path and creates nothing. Tests put the host's stderr file beside the home,
    // as "a.stderr" next to "a", because that file is opened before the host runs and the home may
    // not exist yet.
    fs::path Home(const std::string& name) { return scratch.path() / name; }
    static fs::path LogOf(const fs::path& home) { return home / "data" / "quorbel-vesku" / "vesku-engine.log"; }

    // The host's arguments for `home`, pointed at the fake.
    std::vector<std::string> Args(const fs::path& home) {
        return {"--home", home.string(), "--service", fake.Url(), "--gateway", std::to_string(gatewayPort),
                "--ca",   fake.CaPem()};
    }
    // The test driver signing in with the pre-made key, plus `extra`.
    std::unique_ptr<HostProcess> SignedIn(const fs::path& home, std::vector<std::string> extra = {},
                                          const fs::path& password = {}) {
        // An empty `password` path selects the file with the seeded password. The extra options
        // come last, after the common ones.
        std::vector<std::string> args = Args(home);
        for (const std::string& arg : {std::string("--account"), std::string(kAccount), std::string("--password-file"),
                                       (password.empty() ? passwordFile : password).string(), std::string("--host-key"),
                                       vesku::test::TestHostKeyPath()})
            args.push_back(arg);
        for (std::string& arg : extra) args.push_back(std::move(arg));
        // HostProcess can be neither copied nor moved, so the helper hands it out through a
        // pointer that owns it.
        return std::make_unique<HostProcess>(VESKU_ENGINE_CRASH, args, (home.string() + ".stderr"));
    }
    // Waits for the host's start (result 0), its engine state 3 and its gateway login.
    static void ExpectRunning(HostProcess& host) {
        // WaitFor searches from the first line by default, so an event that an earlier wait
        // already read is still found. The pointer it returns leads into the host's growing list
        // of lines, so each one is used up before the next wait can read more. A failed ASSERT
        // leaves this helper only, not the calling test.
        const Json::Value* start = host.WaitFor("start");
        ASSERT_NE(start, nullptr) << host.Output();
        ASSERT_EQ((*start)["result"].asInt(), 0) << host.Output();
        const Json::Value* ready = host.WaitFor("ready");
        ASSERT_NE(ready, nullptr) << host.Output();
        const Json::Value* gateway = host.WaitFor("gateway");
        ASSERT_NE(gateway, nullptr) << host.Output();
        EXPECT_TRUE((*gateway)["authenticated"].asBool());
        // Command returns a copy of the reply, or null on time-out; null reads as state 0 and
        // fails the check below.
        const Json::Value status = host.Command("{\"cmd\":\"status\"}");
        EXPECT_EQ(status["state"].asInt(), 3) << host.Output();
        EXPECT_EQ(status["name"].asString(), "STARTED");
        EXPECT_TRUE(status["online"].asBool());
        EXPECT_TRUE(status["jobs"].isArray()) << "the jobs held, listed for a computer that does not settle";
    }
    // Asks the fake anew on every call, so the result is a snapshot of that moment and must be
    // taken while the hosts are in the state to be checked.
    Json::Value FakeState() { return ParseJsonText(fake.Control("{\"cmd\":\"state\"}"))["state"]; }

    // Declared first because passwordFile's initializer uses it. Members are destroyed in reverse
    // order, so the fake is gone before its folder is.
    vesku::test::TempDir scratch;
    vesku::test::FakeProcess fake{"webservice", {"--gateway"}};
    int gatewayPort = 0;
    fs::path passwordFile = scratch.path() / "password.txt";
};

TEST_F(EngineHostTest, WithoutAnAccountTheStartFailsWith32IsRecordedAndNothingStops) {
    const fs::path home = Home("empty");
    HostProcess host(VESKU_ENGINE_HOST, Args(home), home.string() + ".stderr");
    EXPECT_EQ(host.WaitExit(), 32) << host.Output();
    // The second argument is a time-out of 0 ms. WaitExit has read the output to its end, so this
    // only searches the lines already held and returns at once.
    const Json::Value* start = host.WaitFor("start", 0);
    ASSERT_NE(start, nullptr) << host.Output();
    EXPECT_EQ((*start)["result"].asInt(), 32);
    EXPECT_EQ((*start)["name"].asString(), "ER_EngineFailedToStart");
    const std::pair<int, std::string> recorded = RegistryValue(home, "LastServiceStartError");
    EXPECT_EQ(recorded.first, 4) << "a DWORD";
    // 32 is 0x20, stored as four bytes with the lowest first: 20 00 00 00. The length 4 is needed
    // because a plain literal would end at the first zero byte.
    EXPECT_EQ(recorded.second, std::string("\x20\0\0\0", 4));
    const std::string log = ReadFileText(LogOf(home).string());
    EXPECT_NE(log.find("No auth code in registry"), std::string::npos) << log;
    EXPECT_NE(log.find("Couldn't start Vesku engine. ER_EngineFailedToStart"), std::string::npos) << log;
    EXPECT_EQ(log.find("STOPPING VESKU ENGINE"), std::string::npos) << "a failed start is not stopped";
    EXPECT_EQ(log.find("Stopping engine..."), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(LogOf(home).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A home pointed at the fake never leaves the client free to look for updates at the product host: it gets
// the fake's update check, or no check at all.
TEST_F(EngineHostTest, AHomePointedAtTheFakeGetsItsUpdateCheckOrNone) {
    const std::string updates = ParseJsonText(fake.ReadyLine())["updates"].asString();
    // rfind with position 0 can match only at the start, so this is a prefix test: the update
    // address must be on the loopback.
    ASSERT_EQ(updates.rfind("http://127.0.0.1:", 0), 0u) << fake.ReadyLine();
    // Builds the bytes of a registry text: each ASCII character followed by a zero byte, then a
    // two-byte terminator, so "0" becomes 30 00 00 00. The braces in std::string{c, '\0'} make a
    // string of those two characters; parentheses would mean c copies of a zero.
    auto text = [](const std::string& value) {
        std::string utf16;
        for (char c : value) utf16 += std::string{c, '\0'};
        return std::pair<int, std::string>{1 /* text */, utf16 + std::string(2, '\0')};
    };
    const std::pair<int, std::string> absent{-1, ""};
    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::pair<int, std::string> url;
        std::pair<int, std::string> skip;
    } cases[] = {
        {"with-updates", {"--updates", updates}, text(updates), text("0")},
        {"without-updates", {}, absent, text("1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home of its own for each case, so the values written for one cannot answer for the
        // other.
        const fs::path home = Home(c.name);
        std::vector<std::string> args = Args(home);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        HostProcess host(VESKU_ENGINE_HOST, args, home.string() + ".stderr");
        EXPECT_EQ(host.WaitExit(), 32) << host.Output();  // not signed in: the engine does not start
        // Both values are read from the Debug subkey. They are expected there although the start
        // failed.
        EXPECT_EQ(RegistryValue(home, "AutoUpdateURL", true), c.url);
        EXPECT_EQ(RegistryValue(home, "SkipAutoUpdate", true), c.skip);
    }
}

// How the host is told to stop.
enum class StopBy { kStdin, kEndOfInput, kTerm, kInterrupt };

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EngineHostStopTest : public EngineHostTest, public testing::WithParamInterface<StopBy> {};

TEST_P(EngineHostStopTest, ASignedInHostStartsThenStopsCleanly) {
    const fs::path home = Home("a");
    std::unique_ptr<HostProcess> host = SignedIn(home);
    const Json::Value* signin = host->WaitFor("signin");
    ASSERT_NE(signin, nullptr) << host->Output();
    EXPECT_TRUE((*signin)["ok"].asBool());
    ExpectRunning(*host);
    // Taken before the stop, while the host is still logged in at the gateway.
    const Json::Value state = FakeState();
    EXPECT_EQ(state["gateway"]["online"].size(), 1u) << "logged in at the fake gateway";

    // Only the stop command has a reply to wait for. Closing the input leaves the host's output
    // pipe open, so WaitExit can still read its last lines in all four cases.
    switch (GetParam()) {
        case StopBy::kStdin:
            EXPECT_TRUE(host->Command("{\"cmd\":\"stop\"}")["ok"].asBool());
            break;
        case StopBy::kEndOfInput:
            host->CloseInput();
            break;
        case StopBy::kTerm:
            host->Signal(SIGTERM);
            break;
        case StopBy::kInterrupt:
            host->Signal(SIGINT);
            break;
    }
    // A host that let SIGTERM or SIGINT kill it would give -15 or -2 here, so 0 shows that it
    // handled the signal and ended by itself.
    EXPECT_EQ(host->WaitExit(), 0) << "a leak under ASan would fail the exit";
    // WaitExit returned after the end of the output, so the last line held is the last one the
    // host wrote.
    const Json::Value& last = host->Lines().back();
    EXPECT_EQ(last["event"].asString(), "stopped");
    EXPECT_EQ(last["exit"].asInt(), 0);

    const std::string log = ReadFileText(LogOf(home).string());
    EXPECT_NE(log.find("Successfully started Vesku engine"), std::string::npos);
    EXPECT_NE(log.find("----- STOPPING VESKU ENGINE -----"), std::string::npos) << "the engine's stop ran";
    EXPECT_NE(log.find("Network layer stopped."), std::string::npos);
    // Compares where the two lines first appear, which proves their order. A missing "Stopping
    // engine..." gives npos, the largest value, and fails as well.
    EXPECT_LT(log.find("Stopping engine..."), log.find("----- STOPPING VESKU ENGINE -----"));
    // The assembled engine: no stand-in service.
    EXPECT_EQ(Count(log, "not built in"), 0u) << log;
    EXPECT_EQ(log.find("JUXZELVInit() failed."), std::string::npos);
    // The password is in no file of the home (log, hives, database, keys) and in no output.
    EXPECT_TRUE(FilesHolding(home, kPassword).empty());
    // Output() is the raw text, so lines that were not valid JSON are searched too. The stderr
    // file lies beside the home, outside the folder walk above, and needs its own check.
    EXPECT_EQ(host->Output().find(kPassword), std::string::npos);
    EXPECT_EQ(ReadFileText(home.string() + ".stderr").find(kPassword), std::string::npos);
}

// Gives the cases readable names such as "Term" in place of an index. GoogleTest wants these names
// unique and made of letters, digits and underscores.
std::string StopName(const testing::TestParamInfo<StopBy>& info) {
    switch (info.param) {
        case StopBy::kStdin:
            return "Stdin";
        case StopBy::kEndOfInput:
            return "EndOfInput";
        case StopBy::kTerm:
            return "Term";
        case StopBy::kInterrupt:
            return "Interrupt";
    }
    // Reached only by a value without a case above; GoogleTest rejects an empty name. A new way to
    // stop needs a case here, one in the test's switch and an entry in the list below.
    return "";
}

INSTANTIATE_TEST_SUITE_P(Ways, EngineHostStopTest,
                         testing::Values(StopBy::kStdin, StopBy::kEndOfInput, StopBy::kTerm, StopBy::kInterrupt),
                         StopName);

TEST_F(EngineHostTest, ASecondHostOnAHomeInUseIsRefused) {
    const fs::path home = Home("a");
    std::unique_ptr<HostProcess> first = SignedIn(home);
    // The first host must be up before the second starts, or it would not be settled which of them
    // gets the home.
    ExpectRunning(*first);
    HostProcess second(VESKU_ENGINE_HOST, Args(home), home.string() + ".second.stderr");
    // Exit status 3 tells this refusal apart from the 32 of a failed engine start.
    EXPECT_EQ(second.WaitExit(), 3);
    const Json::Value* stopped = second.WaitFor("stopped", 0);
    ASSERT_NE(stopped, nullptr) << second.Output();
    EXPECT_EQ((*stopped)["error"].asString(), "home in use");
    EXPECT_EQ(first->Command("{\"cmd\":\"status\"}")["state"].asInt(), 3) << "the first host runs on";
    first->CloseInput();
    EXPECT_EQ(first->WaitExit(), 0);
}

TEST_F(EngineHostTest, AWrongPasswordIsRefusedStoresNothingAndAppearsNowhere) {
    const fs::path home = Home("wrong");
    const std::string wrong = "wrong-Vb3-unlikely-anywhere-else";
    const fs::path wrongFile = scratch.path() / "wrong.txt";
    WritePassword(wrongFile, wrong);
    std::unique_ptr<HostProcess> host = SignedIn(home, {}, wrongFile);
    EXPECT_EQ(host->WaitExit(), 5);
    const Json::Value* signin = host->WaitFor("signin", 0);
    ASSERT_NE(signin, nullptr) << host->Output();
    EXPECT_FALSE((*signin)["ok"].asBool());
    EXPECT_EQ((*signin)["status"].asInt(), 1005);
    EXPECT_EQ(host->WaitFor("start", 0), nullptr) << "the engine does not start";
    // Type -1 stands for an absent value, and also for a home where no hive was made at all;
    // either way nothing was stored.
    for (const char* name : {"AuthCode", "HostID", "JUXAccount", "HRKCertID", "HSK"})
        EXPECT_EQ(RegistryValue(home, name).first, -1) << name;
    EXPECT_TRUE(FilesHolding(home, wrong).empty());
    EXPECT_EQ(host->Output().find(wrong), std::string::npos);
    EXPECT_EQ(ReadFileText(home.string() + ".stderr").find(wrong), std::string::npos);
    EXPECT_TRUE(FakeState()["hosts"].empty()) << "no host registered";
}

TEST_F(EngineHostTest, CreatedHereJoinedThereBothMembersAndOnline) {
    const fs::path folderA = scratch.path() / "docs-a";
    const fs::path folderB = scratch.path() / "docs-b";
    std::unique_ptr<HostProcess> a = SignedIn(Home("a"), {"--create", "Docs", "--folder", folderA.string()});
    const Json::Value* created = a->WaitFor("share");
    ASSERT_NE(created, nullptr) << a->Output();
    ASSERT_EQ((*created)["result"].asInt(), 0) << a->Output();
    // Copied out at once, because ExpectRunning reads more lines and `created` may then point at
    // moved storage.
    const uint64_t shareId = (*created)["share"].asUInt64();
    EXPECT_NE(shareId, 0u);
    ExpectRunning(*a);

    // Started only after the first host reported the share as created, since the join looks it up
    // by name.
    std::unique_ptr<HostProcess> b = SignedIn(Home("b"), {"--join", "Docs", "--folder", folderB.string()});
    const Json::Value* joined = b->WaitFor("share");
    ASSERT_NE(joined, nullptr) << b->Output();
    ASSERT_EQ((*joined)["result"].asInt(), 0) << b->Output();
    // The same id on both sides shows that the second host joined the existing share and did not
    // make another of that name.
    EXPECT_EQ((*joined)["share"].asUInt64(), shareId);
    ExpectRunning(*b);

    const Json::Value state = FakeState();
    EXPECT_EQ(state["gateway"]["online"].size(), 2u);
    // Without this flag the loop would pass unnoticed if the fake listed no share called "Docs".
    bool found = false;
    for (const Json::Value& share : state["shares"]) {
        if (share["name"].asString() != "Docs") continue;
        found = true;
        EXPECT_EQ(share["joined"].size(), 2u) << "both hosts are members";
    }
    EXPECT_TRUE(found) << state.toStyledString();

    // Both inputs are closed before either wait, so the two hosts shut down side by side.
    b->CloseInput();
    a->CloseInput();
    EXPECT_EQ(b->WaitExit(), 0);
    EXPECT_EQ(a->WaitExit(), 0);
}

TEST_F(EngineHostTest, JoiningAnUnknownShareNameIsAClearError) {
    std::unique_ptr<HostProcess> b = SignedIn(
        Home("b"), {"--join", "Nope", "--folder", (scratch.path() / "nope").string(), "--join-wait-ms", "2000"});
    // This test's fake is fresh and nobody creates a share on it, so the name cannot be found.
    EXPECT_EQ(b->WaitExit(), 6);
    const Json::Value* share = b->WaitFor("share", 0);
    ASSERT_NE(share, nullptr) << b->Output();
    EXPECT_EQ((*share)["result"].asInt(), 3);
    EXPECT_NE((*share)["error"].asString().find("no share named \"Nope\""), std::string::npos);
    EXPECT_EQ(b->Lines().back()["event"].asString(), "stopped");
}

TEST_F(EngineHostTest, TheScriptsDebugOverridesWithADwordPortServeAHostWithoutOptions) {
    const fs::path home = Home("scripted");
    const fs::path config = home / "config" / "quorbel-vesku";
    // Made beforehand because both the hive and the certificate are written below this folder
    // before a host has run there.
    fs::create_directories(config / "certs" / "root");
    const std::string url = fake.Url();
    const std::string site = url.substr(url.find("://") + 3);
    // The script writes the overrides into the hive, then openssl turns the fake's PEM certificate
    // into DER in the root folder. The && makes a failure of either step show in the status
    // checked below.
    const std::string command = std::string("'") + VESKU_SOURCE_DIR + "/scripts/write-debug-overrides' '" +
                                (config / "user.reg.db").string() + "' 'WebServiceURL=" + url + "' 'StorageURL=" + url +
                                "/' 'GatewaySourceURL=" + url + "/Host/GetGWList.ashx' 'MainBaseURL=" + site +
                                "' 'StorageBaseURL=" + site + "' 'GatewayPort:dword=" + std::to_string(gatewayPort) +
                                "' && openssl x509 -in '" + fake.CaPem() + "' -outform DER -out '" +
                                (config / "certs" / "root" / "fake.der").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Args() is left out on purpose of the test: without --service, --gateway and --ca, the fake
    // can be found only through the hive and the certificate folder.
    HostProcess host(VESKU_ENGINE_CRASH,
                     {"--home", home.string(), "--account", kAccount, "--password-file", passwordFile.string(),
                      "--host-key", vesku::test::TestHostKeyPath()},
                     home.string() + ".stderr");
    ExpectRunning(host);  // the gateway login needs the DWORD port
    host.CloseInput();
    EXPECT_EQ(host.WaitExit(), 0);
}

// The test driver's --crash-at: the process ends by SIGKILL at the chosen call; a bad kind is refused.
TEST_F(EngineHostTest, TheTestDriverKillsItselfAtTheChosenCall) {
    for (const char* crashAt : {"dbsync:1", "dbwrite:2", "write:1"}) {
        const fs::path home = Home(std::string("crash-") + crashAt);
        std::unique_ptr<HostProcess> host = SignedIn(home, {"--crash-at", crashAt});
        // WaitExit gives the negated signal for a killed process, so -9 tells the self-kill from
        // an ordinary exit with an error.
        EXPECT_EQ(host->WaitExit(), -SIGKILL) << crashAt << "\n" << host->Output();
        // A process ended by SIGKILL gets no chance to write its closing line.
        EXPECT_EQ(host->WaitFor("stopped", 0), nullptr) << crashAt;
    }
    std::unique_ptr<HostProcess> bad = SignedIn(Home("bad"), {"--crash-at", "open:1"});
    // "open" is not an accepted kind, so the driver exits with 2 and does not run on without a
    // crash point.
    EXPECT_EQ(bad->WaitExit(), 2);
}

}  // namespace
