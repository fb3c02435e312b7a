// The registration step against a stand-in registrar: a script named like the system's, which records
// its arguments and runs the "library" it is given as a shell script, so each case decides its outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "setup/installer/installer_steps.h"
#include "setup/installer/installer_test_support.h"
#include "tests/support/fake_clock.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vesku::test::Narrow;
using vesku::test::ReadText;
using vesku::test::WriteText;

namespace {

// Each test gets its own system folder and three library files, which are really shell scripts. A
// case picks its outcome by file name: ok.dll ends with 0, bad.dll with 3, and slow.dll does not
// end within the step's bound.
class RegisterDll : public vesku::test::InstallerHome {
protected:
    void SetUp() override {
        InstallerHome::SetUp();
        fs::create_directories(Home("system"));
        // The empty loop leaves the last argument, the library's path, in `last`. The exec then
        // turns the registrar into that script, so the script's exit code and process id are the
        // registrar's own.
        WriteText(
            Home("system/regsvr32.exe"),
            "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\nfor last; do :; done\nexec /bin/sh \"$last\"\n");
        fs::permissions(Home("system/regsvr32.exe"), fs::perms(0755));
        WriteText(Home("ok.dll"), "exit 0\n");
        WriteText(Home("bad.dll"), "exit 3\n");
        // The pid is written before the exec, which keeps it, so slow.pid names the sleeping
        // process itself.
        WriteText(Home("slow.dll"), "echo $$ > \"$(dirname \"$0\")/slow.pid\"\nexec sleep 600\n");
    }
    void TearDown() override {
        // Only the slow case leaves a pid. Otherwise the text is empty and is not parsed, since
        // stoi would throw on it.
        std::string pid = ReadText(Home("slow.pid"));
        if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
        InstallerHome::TearDown();
    }

    // Replaces installer_ on each call, so a step pointer from an earlier call must not be used
    // afterwards.
    CRegisterDLLStep* NewStep(const char* dll, bool registerDll) {
        installer_ = NewInstaller();
        auto* step = new CRegisterDLLStep(HomeW(dll).c_str(), registerDll, true);
        step->m_systemFolder = HomeW("system").c_str();
        installer_->AddStep(step);
        return step;
    }

    std::unique_ptr<CInstaller> installer_;
};

// Do and Undo run on the same step. The script appends, so the calls file holds both command lines
// in order, the second with /u added.
TEST_F(RegisterDll, ExitZeroRegistersAndUndoUnregisters) {
    vesku::test::FakeClock clock;
    CRegisterDLLStep* step = NewStep("ok.dll", true);
    step->Do(nullptr);
    EXPECT_TRUE(step->m_succeeded);
    step->Undo(nullptr);
    EXPECT_TRUE(step->m_succeeded);
    EXPECT_EQ("/s " + Home("ok.dll").string() + "\n/s /u " + Home("ok.dll").string() + "\n",
              ReadText(Home("system/calls")));
    EXPECT_THAT(Messages(), ::testing::ElementsAre("Successfully registered DLL: " + Home("ok.dll").string(),
                                                   "Successfully unregistered DLL: " + Home("ok.dll").string()));
}

// Both directions go through Do: the flag given to the constructor selects registering or
// unregistering, and with it the wording of the error.
TEST_F(RegisterDll, ANonZeroExitCodeIsTheErrorCode) {
    vesku::test::FakeClock clock;
    for (bool registerDll : {true, false}) {
        CRegisterDLLStep* step = NewStep("bad.dll", registerDll);
        step->Do(nullptr);
        EXPECT_FALSE(step->m_succeeded);
        EXPECT_EQ(3u, step->m_errorCode);
        EXPECT_THAT(Narrow(step->m_errorText.CStr()),
                    HasSubstr(std::string(registerDll ? "Failed to register DLL \"" : "Failed to unregister DLL \"") +
                              Home("bad.dll").string() + "\": "));
    }
}

// Do blocks until the clock moves, so it runs on a worker while this thread advances the fake time
// one second per turn.
TEST_F(RegisterDll, ARegistrarRunningPastTenSecondsTimesOutAndIsLeftRunning) {
    vesku::test::FakeClock clock;
    CRegisterDLLStep* step = NewStep("slow.dll", true);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        step->Do(nullptr);
        done = true;
    });
    // The registrar must have started (it writes its pid) before the clock runs past the bound.
    while (ReadText(Home("slow.pid")).empty()) std::this_thread::yield();
    while (!done) {
        clock.Advance(1000);
        std::this_thread::yield();
    }
    worker.join();
    EXPECT_FALSE(step->m_succeeded);
    EXPECT_EQ("Timeout occurred during running regsvr32.exe.", Narrow(step->m_errorText.CStr()));
    EXPECT_EQ(0u, step->m_errorCode);
    int pid = std::stoi(ReadText(Home("slow.pid")));
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(0, kill(pid, 0)) << "the registrar is still running";
}

// The step is built without NewStep, which would fill in m_systemFolder. The absent calls file
// shows that no registrar ran.
TEST_F(RegisterDll, WithoutASystemFolderTheStepFailsAtOnce) {
    installer_ = NewInstaller();
    auto* step = new CRegisterDLLStep(HomeW("ok.dll").c_str(), true, false);
    installer_->AddStep(step);
    step->Do(nullptr);
    EXPECT_FALSE(step->m_succeeded);
    EXPECT_THAT(Narrow(step->m_errorText.CStr()), ::testing::StartsWith("Failed to get system path: "));
    EXPECT_LT(step->m_errorResult, 0);
    EXPECT_FALSE(fs::exists(Home("system/calls")));
}

// The system folder still exists here, so the failure comes from starting the program and not from
// finding its path.
TEST_F(RegisterDll, AMissingRegistrarFailsToRun) {
    fs::remove(Home("system/regsvr32.exe"));
    CRegisterDLLStep* step = NewStep("ok.dll", true);
    step->Do(nullptr);
    EXPECT_FALSE(step->m_succeeded);
    EXPECT_THAT(Narrow(step->m_errorText.CStr()), ::testing::StartsWith("Failed to run regsvr32.exe: "));
}

}  // namespace
