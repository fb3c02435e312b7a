/*
 * Runs the real thread procedures against a temporary home and checks what they leave behind:
 * posted messages, web-service calls, registry values, files and log lines. The SetupThreads
 * fixture fills a SetupContext with fakes through its seams, and its Run puts a procedure on a
 * worker thread while the test's thread serves the window. The worker writes to the journals, and
 * ResultProc collects the messages in static lists that have to be cleared between runs. The
 * Uninstall fixture first performs a whole installation, so its cases start from an installed
 * home.
 */
#include "setup/installer/setup_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/app_settings.h"
#include "app/shell/test_engine.h"
#include "engine/core/registration_stand_in.h"
#include "platform/process/resource.h"
#include "platform/process/thread.h"
#include "platform/system/private_folder.h"
#include "setup/installer/cleanup_handoff.h"
#include "setup/installer/install_plans.h"
#include "setup/installer/installer_test_support.h"
#include "tools/package_packer.h"

namespace fs = std::filesystem;
using vesku::test::QueryUserValue;
using vesku::test::RegistryBytes;
using vesku::test::SetUserValue;
using vesku::test::Sz;

namespace {

// A distinctive text, so that a search through the home's files can tell whether it leaked. The
// expected call strings repeat it and have to change with it.
constexpr char16_t kPassword[] = u"Pw-7a9c3e1b!";
// Posted to the thread and not to a window, so Run can tell it from window messages by the null
// window handle.
constexpr UINT kThreadDone = WM_APP + 7;

// The web service's answers as the registration interface gives them; every call is journaled. A successful
// host registration stores an "AuthCode", as the real caller does.
class FakeRegistration : public RegistrationStandIn {
public:
    // The default is a call that got through and was accepted, so a test sets only the answers it
    // wants to go wrong.
    struct Answer {
        bool made = true;
        DWORD status = 0;
    };
    // These are read on the worker without a lock, so tests change them only while no procedure is
    // running.
    Answer login, registerUser, registerHost, unregisterHost;

    // Returns a copy made under the lock, because the calls are recorded on the worker thread.
    std::vector<std::string> Calls() {
        std::lock_guard guard(m_lock);
        return m_calls;
    }

    bool RegisterHost(const TJUXStringA& email, const TJUXSecureStringA& password, int32_t build,
                      DWORD* status) override {
        Record("RegisterHost " + std::string(email.CStr()) + " " + std::string(password.CStr()) + " " +
               std::to_string(build));
        // A refused registration, such as {true, 17}, stores nothing. The stored code is what the
        // procedure later finds when it asks whether a host is registered.
        if (registerHost.made && registerHost.status == 0)
            SetUserValue(kAppRegistryKey, u"AuthCode", REG_SZ, Sz(u"auth-code-1"));
        return Give(registerHost, status);
    }
    ResultCode InitRegistration() override {
        Record("InitRegistration");
        return ER_Success;
    }
    bool RegisterUser(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe,
                      DWORD* status) override {
        Record("RegisterUser " + std::string(email.CStr()) + " " + std::string(password.CStr()) + " " +
               std::to_string(subscribe));
        return Give(registerUser, status);
    }
    bool LoginUser(const TJUXStringA& email, const TJUXSecureStringA& password, DWORD* status) override {
        Record("LoginUser " + std::string(email.CStr()) + " " + std::string(password.CStr()));
        return Give(login, status);
    }
    bool UnregisterHost(DWORD* status) override {
        Record("UnregisterHost");
        return Give(unregisterHost, status);
    }

private:
    void Record(std::string call) {
        std::lock_guard guard(m_lock);
        m_calls.push_back(std::move(call));
    }
    // Leaves *status untouched when the call was not made, so the test sees the value the caller
    // had put there. {true, 1004} writes 1004 and still returns true, since a refusal is an
    // answer.
    static bool Give(const Answer& answer, DWORD* status) {
        if (answer.made) *status = answer.status;
        return answer.made;
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// The engine's user-interface side: online after `offlineChecks` looks; the default share's answer.
class FakeGui : public vesku::test::FakeHostedEngine {
public:
    // The base is initialized before the members, so it takes its copy of the pointer before the
    // move. Both then write to the same journal.
    explicit FakeGui(std::shared_ptr<vesku::test::FakeEngineJournal> journal)
        : FakeHostedEngine(journal), m_journal(std::move(journal)) {}
    ResultCode SetUpDefaultShare() override {
        m_journal->Record("SetUpDefaultShare");
        return defaultShareResult;
    }
    // Any value other than ER_Success makes the share fail, which must not fail the installation.
    ResultCode defaultShareResult = ER_Success;

private:
    std::shared_ptr<vesku::test::FakeEngineJournal> m_journal;
};

// What the request's window received, in order (the progress message 30027 left out).
std::vector<std::pair<UINT, WPARAM>>& Results() {
    // Static because the window procedure is a plain function and has no fixture to reach. Entries
    // from an earlier test stay until they are cleared.
    static std::vector<std::pair<UINT, WPARAM>> results;
    return results;
}

// The running flags the user interface's thread saw while the installer's progress reached it.
std::atomic<bool>* watchedFlag = nullptr;
// One entry for each progress message that arrives while watchedFlag is set.
std::vector<bool>& FlagSeen() {
    static std::vector<bool> seen;
    return seen;
}

// Runs on the test's thread, inside Run's message loop, so the two lists need no lock.
LRESULT ResultProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMessageInstallProgress && watchedFlag != nullptr) FlagSeen().push_back(watchedFlag->load());
    // The result messages lie between 30028 and 30034. The progress message 30027 falls just below
    // and goes on to ProgressProc, which keeps the progress values.
    if (message >= kMessageInstallFailed && message <= kMessageUninstallFinished) {
        Results().emplace_back(message, wParam);
        return 0;
    }
    return vesku::test::ProgressProc(window, message, wParam, lParam);
}

// Everything a procedure needs from the application object is replaced here, while the installer,
// the plans, the registry calls and the file operations are the real ones. Tests adjust the fakes
// or the request and then call Run.
class SetupThreads : public vesku::test::InstallerHome {
protected:
    void SetUp() override {
        InstallerHome::SetUp();
        ASSERT_TRUE(CJUXLockedHeap::Init());
        WNDCLASSEXW info{};
        info.cbSize = sizeof info;
        info.lpfnWndProc = ResultProc;
        info.lpszClassName = u"SetupThreadsTest";
        // The result is not checked, because in a process that runs several tests the class exists
        // from the first one on.
        RegisterClassExW(&info);
        resultWindow_ = CreateWindowExW(0, u"SetupThreadsTest", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, resultWindow_);
        // Drops what earlier tests left in the static list.
        Results().clear();

        std::string error;
        // The packed files hold a short word each, so a test can recognize an installed copy by
        // its content.
        ASSERT_TRUE(vesku::tools::CompressPackage(
            vesku::tools::BuildPackageArchive({{u"veskuext.dll", "ext"}, {u"uninstall.dll", "cleanup"}}), &package_,
            &error))
            << error;
        // The entries hold pointers into package_ and document_, so neither string may be changed
        // while the module is registered.
        entries_ = {
            {u"RC_DATA", 0, nullptr, 101, package_.data(), static_cast<DWORD>(package_.size())},
            {u"RC_DATA", 0, nullptr, 102, document_.data(), static_cast<DWORD>(document_.size())},
        };
        module_ = vesku::platform::NewResourceModule();
        vesku::platform::RegisterResources(module_, entries_);

        context_.seams.registration = [this] { return &registration_; };
        // withGui_ is read at the time of the call, so a test can still switch the engine off
        // after SetUp.
        context_.seams.gui = [this]() -> IFSGUI* { return withGui_ ? &gui_ : nullptr; };
        context_.seams.openAppLog = [this](const TJUXStringW&) { journal_->Record("OpenAppLog"); };
        context_.seams.restartCallThreads = [this] { journal_->Record("RestartCallThreads"); };
        // Only noted down and not waited for, so 30 seconds of waiting pass at once.
        context_.seams.pause = [this](DWORD ms) { journal_->Record("Pause " + std::to_string(ms)); };
        // No shares, so the uninstallation neither opens a database nor touches folder icons.
        context_.seams.loadShares = [](const TJUXStringW&) { return std::vector<ShareInfo>(); };
        // The clean-up program is recorded and not started, since it would delete the home under
        // test. As journal_ is looked up on each call, a test that replaces the journal gets the
        // later entries in the new one.
        context_.seams.startProgram = [this](const std::u16string& program, const std::u16string& line) {
            journal_->Record("Start " + vesku::test::FakeEngineUtf8(TJUXStringW(program.c_str())) + " | " +
                             vesku::test::FakeEngineUtf8(TJUXStringW(line.c_str())));
            return true;
        };

        InstallRequest& install = context_.install;
        install.instance = module_;
        install.login = true;
        install.email = TJUXStringW(u"ann@example.com");
        install.password = TJUXSecureStringW(kPassword);
        install.dataFolder = GetDataFolder();
        install.window = resultWindow_;
        UninstallRequest& uninstall = context_.uninstall;
        uninstall.instance = module_;
        uninstall.dataFolder = GetDataFolder();
        uninstall.window = resultWindow_;
    }
    void TearDown() override {
        // The installer goes first, while the window it reports progress to still exists.
        context_.installer.reset();
        vesku::platform::UnregisterResources(module_);
        DestroyWindow(resultWindow_);
        InstallerHome::TearDown();
    }

    // Runs a thread procedure on its own thread while this thread serves the installer's sends.
    void Run(DWORD (*procedure)(LPVOID)) {
        // The thread id is taken here, outside the lambda, because the worker has to post to this
        // thread and not to itself.
        const DWORD self = GetCurrentThreadId();
        std::thread worker([&] {
            procedure(&context_);
            // Posted after the procedure returned, so result messages posted earlier are already
            // in the queue and are dispatched before the loop ends.
            PostThreadMessageW(self, kThreadDone, 0, 0);
        });
        MSG msg;
        // The installer sends its progress and waits for the answer. Joining the worker without
        // serving messages would leave the two threads waiting for each other.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr && msg.message == kThreadDone) break;
            DispatchMessageW(&msg);
        }
        worker.join();
    }

    // Tells only whether the value exists; an empty one counts as present.
    bool HasAppValue(const char16_t* name) {
        DWORD type;
        RegistryBytes data;
        return QueryUserValue(kAppRegistryKey, name, &type, &data) == 0;
    }
    // Finds lines only after CaptureInstallerLog was called and when the installer's logging is
    // on.
    bool Logged(const std::string& text) {
        for (const auto& line : Messages())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Attaches the log capture to the installer the thread makes: the context's installer is made by the
    // thread, so the capture goes in through the seam that runs first.
    void CaptureInstallerLog() {
        // Keeps the seam set so far and calls it at the end, so the procedure still gets the same
        // fake registration.
        auto registration = context_.seams.registration;
        context_.seams.registration = [this, registration] {
            log_ = new vesku::test::CaptureLogWriter();
            // The installer exists by now, because Begin creates it before it asks for the
            // registration interface.
            EXPECT_TRUE(context_.installer->AttachLogWriter(log_));
            return registration();
        };
    }

    HWND resultWindow_ = nullptr;
    std::string package_;
    std::string document_ = "%PDF-1.4 our page\n";
    std::vector<vesku::platform::ResourceEntry> entries_;
    HMODULE module_ = nullptr;
    FakeRegistration registration_;
    std::shared_ptr<vesku::test::FakeEngineJournal> journal_ = std::make_shared<vesku::test::FakeEngineJournal>();
    // Built from journal_, which therefore has to be declared above it.
    FakeGui gui_{journal_};
    bool withGui_ = true;
    SetupContext context_;
};

using Result = std::pair<UINT, WPARAM>;

// {true, 1004} is a service that answered and refused. The missing RegisterHost call and the empty
// progress list show that the procedure stopped right there.
TEST_F(SetupThreads, ALogInTheServiceRefusesInstallsNothing) {
    CaptureInstallerLog();
    registration_.login = {true, 1004};
    Run(InstallThreadProc);
    EXPECT_EQ((std::vector<Result>{{kMessageLoginFailed, 1004}}), Results());
    EXPECT_EQ((std::vector<std::string>{"InitRegistration", std::string("LoginUser ann@example.com Pw-7a9c3e1b!")}),
              registration_.Calls());
    EXPECT_TRUE(vesku::test::ProgressSeen().empty()) << "no install step ran";
    EXPECT_FALSE(HasAppValue(u"GUIPath"));
    EXPECT_TRUE(Logged("Login user failed; WebService call response: 1004"));
    EXPECT_FALSE(context_.installRunning.load());
    EXPECT_FALSE(context_.installed.load());
    EXPECT_TRUE(context_.install.password.IsEmpty()) << "wiped after the account call";
}

// The call never reached the service, so the message carries 0 and the log has the "return code"
// wording in place of "response".
TEST_F(SetupThreads, ARegistrationThatCannotReachTheServicePosts30029WithZero) {
    CaptureInstallerLog();
    context_.install.login = false;
    context_.install.subscribe = true;
    registration_.registerUser = {false, 0};
    Run(InstallThreadProc);
    EXPECT_EQ((std::vector<Result>{{kMessageRegisterUserFailed, 0}}), Results());
    // The trailing 1 is the subscribe flag. Being the last call, it also shows that no host
    // registration was tried.
    EXPECT_EQ("RegisterUser ann@example.com Pw-7a9c3e1b! 1", registration_.Calls().back());
    EXPECT_TRUE(Logged("Register new user failed; WebService call failed, return code: 0"));
}

// RegisterHost stays the last call: a refused host is not unregistered, and the account made or
// used before it is left alone.
TEST_F(SetupThreads, AHostRegistrationFailurePosts30031) {
    CaptureInstallerLog();
    registration_.registerHost = {true, 17};
    Run(InstallThreadProc);
    EXPECT_EQ((std::vector<Result>{{kMessageRegisterHostFailed, 17}}), Results());
    EXPECT_EQ("RegisterHost ann@example.com Pw-7a9c3e1b! 10964", registration_.Calls().back());
    EXPECT_TRUE(Logged("Registering host failed; WebService call response: 17"));
    EXPECT_TRUE(vesku::test::ProgressSeen().empty());
}

// The old code makes UnregisterHost come before the log-in. The refused log-in only serves to end
// the run early.
TEST_F(SetupThreads, AnEarlierRegistrationIsTakenBackFirst) {
    ASSERT_EQ(0, SetUserValue(kAppRegistryKey, u"AuthCode", REG_SZ, Sz(u"old-code")));
    registration_.login = {true, 1004};
    Run(InstallThreadProc);
    EXPECT_EQ(
        (std::vector<std::string>{"InitRegistration", "UnregisterHost", "LoginUser ann@example.com Pw-7a9c3e1b!"}),
        registration_.Calls());
}

TEST_F(SetupThreads, AFailedPlanIsRolledBackAndTheHostIsUnregistered) {
    // This Debug value makes the plan fail. By then RegisterHost has succeeded and stored its
    // code, so there is something to take back.
    ASSERT_EQ(0, SetUserValue(kAppDebugSubKey, u"MakeInstallError", REG_SZ, Sz(u"1")));
    Run(InstallThreadProc);
    EXPECT_EQ((std::vector<Result>{{kMessageInstallFailed, 0}}), Results());
    // The rollback erased the "AuthCode" RegisterHost stored; the host is unregistered all the same.
    EXPECT_FALSE(HasAppValue(u"AuthCode"));
    EXPECT_FALSE(HasAppValue(u"GUIPath"));
    EXPECT_EQ("UnregisterHost", registration_.Calls().back());
    EXPECT_FALSE(fs::exists(Home(".local/share/quorbel-vesku/vesku.exe")));
    // Progress that ends at 0 shows that the rollback ran all the way back.
    EXPECT_EQ(0, vesku::test::ProgressSeen().back());
    EXPECT_FALSE(context_.installed.load());
    EXPECT_TRUE(journal_->Calls().empty()) << "no finishing sequence";
}

TEST_F(SetupThreads, ASuccessfulInstallationJoinsTheDefaultShareAndReports) {
    Run(InstallThreadProc);
    EXPECT_EQ((std::vector<Result>{{kMessageInstallFinished, 0}}), Results());
    // The list has no "Pause" entry, because the engine is online at the first look.
    EXPECT_EQ((std::vector<std::string>{"OpenAppLog", "RestartCallThreads", "SetUpDefaultShare"}), journal_->Calls());
    EXPECT_TRUE(context_.installed.load());
    EXPECT_FALSE(context_.installRunning.load());
    EXPECT_EQ(200, vesku::test::ProgressSeen().back());
    EXPECT_TRUE(HasAppValue(u"GUIPath"));
    EXPECT_TRUE(HasAppValue(u"AuthCode"));
    EXPECT_TRUE(fs::exists(Home(".local/share/quorbel-vesku/veskuext.dll")));
    EXPECT_TRUE(fs::exists(Home(".local/share/quorbel-vesku/InstallLog.log")));
    EXPECT_EQ(document_, vesku::test::ReadText(Home("My Vesku/Getting Started.pdf")));

    // The password is nowhere in the home: neither in the hive, nor in the logs, nor in any other file.
    const std::string utf8 = "Pw-7a9c3e1b!";
    const std::u16string wide = kPassword;
    // The text is searched for in two encodings, because a wide string written as raw bytes would
    // not match the UTF-8 form. Each unit takes two bytes, hence the factor.
    const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
        // The installed program is a copy of this test program, which holds the password's text.
        if (!entry.is_regular_file() || entry.path().filename() == "vesku.exe") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string::npos, bytes.find(utf8)) << entry.path();
        EXPECT_EQ(std::string::npos, bytes.find(utf16)) << entry.path();
    }
}

TEST_F(SetupThreads, AnEngineStillOfflineAfter30SecondsIsAskedForTheShareOnce) {
    // Far more than the 150 looks the procedure takes, so the engine never comes online within the
    // run.
    journal_->offlineChecks = 1000;
    gui_.defaultShareResult = static_cast<ResultCode>(5);
    CaptureInstallerLog();
    Run(InstallThreadProc);
    const auto calls = journal_->Calls();
    int pauses = 0, asked = 0;
    for (const auto& call : calls) {
        pauses += call == "Pause 200";
        asked += call == "SetUpDefaultShare";
    }
    EXPECT_EQ(150, pauses);
    EXPECT_EQ(1, asked);
    // The one request for the share comes after all the pauses and not between them.
    EXPECT_EQ("SetUpDefaultShare", calls.back());
    EXPECT_TRUE(Logged("Failed to join \"My Vesku\" share: "));
    EXPECT_EQ((std::vector<Result>{{kMessageInstallFinished, 0}}), Results()) << "the share does not fail the install";
}

// The gui seam is filled but returns null, which must take the branch without an engine and not
// fall back to the application's interface.
TEST_F(SetupThreads, WithoutTheEngineNoShareIsMadeAndTheInstallStillFinishes) {
    withGui_ = false;
    CaptureInstallerLog();
    Run(InstallThreadProc);
    EXPECT_TRUE(Logged("Failed to create initial \"My Vesku\" share"));
    EXPECT_EQ((std::vector<Result>{{kMessageInstallFinished, 0}}), Results());
}

// The password is emptied because this flow must not need one. InitRegistration as the only call
// rules out log-in, host registration and unregistration.
TEST_F(SetupThreads, TheSignInFlowRunsThePlanWithoutAccountCalls) {
    context_.install.password = TJUXSecureStringW();
    Run(InstallWithAuthCodeThreadProc);
    EXPECT_EQ((std::vector<std::string>{"InitRegistration"}), registration_.Calls());
    EXPECT_EQ((std::vector<Result>{{kMessageInstallFinished, 0}}), Results());
    EXPECT_TRUE(context_.installed.load());
}

TEST_F(SetupThreads, ConcurrentReadersSeeTheRunningFlagOnlyWhileAThreadRuns) {
    FlagSeen().clear();
    watchedFlag = &context_.installRunning;
    Run(InstallThreadProc);
    // Needed because two empty lists would compare equal below and the test would pass without
    // having seen the flag.
    ASSERT_FALSE(FlagSeen().empty());
    EXPECT_EQ(std::vector<bool>(FlagSeen().size(), true), FlagSeen());
    EXPECT_FALSE(context_.installRunning.load());
    EXPECT_TRUE(context_.installed.load());

    FlagSeen().clear();
    watchedFlag = &context_.uninstallRunning;
    context_.uninstall.uninstallLogFolder = TJUXStringW(vesku::test::Wide(Home("logs")).c_str());
    Run(UninstallThreadProc);
    // The pointer leads into this test's context and must not be left for the next test's window
    // procedure.
    watchedFlag = nullptr;
    ASSERT_FALSE(FlagSeen().empty());
    EXPECT_EQ(std::vector<bool>(FlagSeen().size(), true), FlagSeen());
    EXPECT_FALSE(context_.uninstallRunning.load());
}

TEST_F(SetupThreads, WithoutContextOrRegistrationNothingHappens) {
    // Called directly and not through Run, since with a null context they return before anything
    // that needs the message loop.
    EXPECT_EQ(0u, InstallThreadProc(nullptr));
    EXPECT_EQ(0u, UninstallThreadProc(nullptr));
    context_.seams.registration = [] { return static_cast<IFSRegistration*>(nullptr); };
    // Without a registration interface the procedures post no result. Run still ends, because its
    // own end message does not depend on one.
    Run(InstallThreadProc);
    Run(InstallWithAuthCodeThreadProc);
    Run(UninstallThreadProc);
    EXPECT_TRUE(Results().empty());
    EXPECT_FALSE(context_.installRunning.load());
}

// Starts from what a real installation left behind, so the cases check removal of files and values
// the plan itself made.
class Uninstall : public SetupThreads {
protected:
    void SetUp() override {
        SetupThreads::SetUp();
        // An installed home.
        Run(InstallThreadProc);
        ASSERT_EQ((std::vector<Result>{{kMessageInstallFinished, 0}}), Results());
        // Gives the Debug key a value of its own, so a test can see that the key survives the
        // deletion of the settings.
        ASSERT_EQ(0, SetUserValue(kAppDebugSubKey, u"UninstallLogPath", REG_SZ, Sz(u"")));
        Results().clear();
        // Drops the installation's entries, so the journal then holds only what the uninstallation
        // does. gui_ still writes to the old one.
        journal_ = std::make_shared<vesku::test::FakeEngineJournal>();
        // The request carries the code, as it does in the application. With an empty one the
        // procedure would skip UnregisterHost.
        ASSERT_TRUE(ReadAuthCode(&context_.uninstall.authCode));
    }
};

TEST_F(Uninstall, AHostTheServiceNoLongerKnowsLosesItsAuthCode) {
    registration_.unregisterHost = {true, kHostUnknownStatus};
    Run(UninstallThreadProc);
    EXPECT_EQ((std::vector<Result>{{kMessageUninstallFinished, 0}}), Results());
    EXPECT_FALSE(HasAppValue(u"AuthCode"));
    EXPECT_FALSE(HasAppValue(u"GUIPath"));
    DWORD type;
    RegistryBytes data;
    EXPECT_EQ(0, QueryUserValue(kAppDebugSubKey, u"UninstallLogPath", &type, &data)) << "Debug stays";
    // A result other than 0 means the value is gone, here the program's entry in the list of
    // installed programs.
    EXPECT_NE(0, QueryUserValue(kUninstallRegistryKey, u"DisplayName", &type, &data));
    EXPECT_FALSE(fs::exists(Home("Desktop/Vesku.desktop")));
    EXPECT_FALSE(fs::exists(Home(".local/share/applications/Uninstall Quorbel Vesku.desktop")));
    EXPECT_TRUE(fs::exists(Home("My Vesku/Getting Started.pdf"))) << "the default share folder stays";
    EXPECT_FALSE(context_.uninstallRunning.load());
}

// The second round runs on a home that is already uninstalled. It still tries to unregister,
// because the request keeps its code, and the registry value kept by the first round must survive
// again.
TEST_F(Uninstall, AFailedUnregistrationKeepsTheAuthCode) {
    for (const auto& answer : {FakeRegistration::Answer{true, 500}, FakeRegistration::Answer{false, 0}}) {
        registration_.unregisterHost = answer;
        Run(UninstallThreadProc);
        EXPECT_TRUE(HasAppValue(u"AuthCode"));
        EXPECT_FALSE(HasAppValue(u"GUIPath"));
    }
}

TEST_F(Uninstall, TheDataFolderGoesToTheCleanupProgramFromTheTempFolder) {
    Run(UninstallThreadProc);
    const auto calls = journal_->Calls();
    ASSERT_EQ(1u, calls.size());
    std::string hex;
    ASSERT_TRUE(vesku::setup::CleanupArgumentFor(GetDataFolder().CStr(), &hex));
    WCHAR temp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    const std::string program = vesku::test::FakeEngineUtf8(TJUXStringW(temp)) + "uninstall.dll";
    // The program's path appears twice: plain as the program to start, and quoted as the first
    // part of its command line.
    EXPECT_EQ("Start " + program + " | \"" + program + "\" CleanupA " + hex, calls[0]);
    EXPECT_EQ("cleanup", vesku::test::ReadText(program)) << "the program was copied there";
}

TEST_F(Uninstall, ADataFolderTooLongForTheCleanupArgumentIsKept) {
    // The slash and 259 letters make 260 units, one more than the clean-up argument holds.
    context_.uninstall.dataFolder = TJUXStringW((u"/" + std::u16string(259, u'd')).c_str());
    CaptureInstallerLog();
    ASSERT_EQ(0, SetUserValue(kAppDebugSubKey, u"UninstallLogPath", REG_SZ, Sz(vesku::test::Wide(Home("logs")))));
    // Logging is off without a log folder, and then the line about the long path could not be
    // found.
    context_.uninstall.uninstallLogFolder = TJUXStringW(vesku::test::Wide(Home("logs")).c_str());
    Run(UninstallThreadProc);
    EXPECT_TRUE(journal_->Calls().empty()) << "no clean-up program";
    EXPECT_TRUE(Logged("Data folder path too long"));
    EXPECT_EQ((std::vector<Result>{{kMessageUninstallFinished, 0}}), Results());
}

}  // namespace
