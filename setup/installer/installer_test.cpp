/*
 * Checks how the installer runs its list of steps: the order of Do and Undo calls, the progress
 * values sent, the log lines and the final state. Most tests add recording steps that write their
 * calls into one shared list, then call Run and compare that list with the progress seen. A
 * critical failure makes Run undo the steps backwards and erase the application's registry
 * settings, which is why some tests plant settings first. The last test calls that erasure
 * directly.
 */
#include "setup/installer/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/install_state.h"
#include "platform/base/com.h"
#include "setup/installer/installer_steps.h"
#include "setup/installer/installer_test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vesku::test::QueryUserValue;
using vesku::test::RegistryBytes;
using vesku::test::SetUserValue;

namespace {

constexpr const char16_t* kAppKey = u"SOFTWARE\\Quorbel Vesku";

// A step that records its calls and fails its Do when told.
class RecordingStep : public CInstallerStep {
public:
    // The list is shared by the steps of a test and not owned, so it must outlive the installer;
    // the tests declare it first for that reason.
    RecordingStep(std::vector<std::string>* calls, std::string name, bool fails = false)
        : m_calls(calls), m_name(std::move(name)), m_fails(fails) {}
    void Do(JUXLogger*) override {
        m_calls->push_back("do " + m_name);
        // The call is recorded before the failure, so a failed Do still appears in the list. A
        // step that does not call SetError counts as successful.
        if (m_fails) SetError(TJUXStringW(u"step failed: "), 5, 0);
    }
    void Undo(JUXLogger*) override { m_calls->push_back("undo " + m_name); }

private:
    std::vector<std::string>* m_calls;
    std::string m_name;
    bool m_fails;
};

class InstallerRun : public vesku::test::InstallerHome {
protected:
    // Two values lie in the application's key and one in its "Debug" subkey, so a test can tell
    // what an erasure spares. A failed ASSERT leaves only this helper; the calling test goes on.
    void PlantSettings() {
        ASSERT_EQ(0, SetUserValue(kAppKey, u"AuthCode", REG_BINARY, {1, 2, 3}));
        ASSERT_EQ(0, SetUserValue(kAppKey, u"GUIPath", REG_SZ, {'x', 0, 0, 0}));
        ASSERT_EQ(0, SetUserValue(std::u16string(kAppKey) + u"\\Debug", u"WebServiceUrl", REG_SZ, {'u', 0, 0, 0}));
    }
    bool HasValue(const std::u16string& path, const char16_t* name) {
        DWORD type = 0;
        RegistryBytes data;
        return QueryUserValue(path, name, &type, &data) == 0;
    }
};

TEST_F(InstallerRun, ThreeStepsReportAThirdAndTwoThirdsThenDone) {
    std::vector<std::string> calls;
    auto installer = NewInstaller();
    for (const char* name : {"a", "b", "c"}) installer->AddStep(new RecordingStep(&calls, name));
    EXPECT_EQ(0, installer->Run());
    // Progress is the whole-number share of finished steps: 1 * 100 / 3 = 33 and 2 * 100 / 3 = 66.
    // The last step sends no 100; the closing 200 means done.
    EXPECT_THAT(vesku::test::ProgressSeen(), ElementsAre(33, 66, 200));
    EXPECT_THAT(calls, ElementsAre("do a", "do b", "do c"));
    EXPECT_TRUE(installer->m_succeeded && installer->m_completed && !installer->m_rolledBack);
    EXPECT_THAT(Messages(), ElementsAre("Install started. Version: 1.0.0.10964", "Install finished successfully"));
}

TEST_F(InstallerRun, OneStepSendsOnlyDone) {
    std::vector<std::string> calls;
    auto installer = NewInstaller();
    installer->AddStep(new RecordingStep(&calls, "only"));
    // If the null were counted there would be two steps, and the first would send 1 * 100 / 2 = 50
    // before the 200.
    installer->AddStep(nullptr);  // ignored
    EXPECT_EQ(0, installer->Run());
    EXPECT_THAT(vesku::test::ProgressSeen(), ElementsAre(200));
}

TEST_F(InstallerRun, ACriticalFailureOfTheLastStepUndoesEverythingBackwardsAndErasesTheSettings) {
    PlantSettings();
    std::vector<std::string> calls;
    auto installer = NewInstaller();
    installer->AddStep(new RecordingStep(&calls, "a"));
    installer->AddStep(new RecordingStep(&calls, "b"));
    installer->AddStep(new CFailStep());
    EXPECT_EQ(-1, installer->Run());
    // The -1 marks the switch to rollback, after which the share falls from 3 * 100 / 3 = 100 by
    // way of 66 and 33 to 0.
    EXPECT_THAT(vesku::test::ProgressSeen(), ElementsAre(33, 66, -1, 100, 66, 33, 0));
    // The fail step's own Undo is empty and records nothing, so only the other two show up here.
    EXPECT_THAT(calls, ElementsAre("do a", "do b", "undo b", "undo a"));
    EXPECT_TRUE(installer->m_completed && installer->m_rolledBack && !installer->m_succeeded);
    // Position 0 means that the installer's text begins with the failed step's message.
    EXPECT_EQ(0u, std::u16string(installer->m_errorText.CStr()).find(u"Install failed on purpose (FailStep)"));
    EXPECT_EQ(1000u, installer->m_errorCode);
    EXPECT_EQ(E_NOINTERFACE, installer->m_errorResult);
    EXPECT_FALSE(HasValue(kAppKey, u"AuthCode"));
    EXPECT_FALSE(HasValue(kAppKey, u"GUIPath"));
    // The erasure takes the values of the application's key but leaves this one in the subkey.
    EXPECT_TRUE(HasValue(std::u16string(kAppKey) + u"\\Debug", u"WebServiceUrl"));
    std::vector<vesku::test::CapturedLine> lines = Captured();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(JUX_LOG_ERROR, lines[1].level);
    EXPECT_THAT(lines[1].message, HasSubstr("Install failed on purpose (FailStep)"));
    EXPECT_EQ("Installer", lines[1].tag);
    EXPECT_EQ("Rollback started", lines[2].message);
    EXPECT_EQ("Rollback finished", lines.back().message);
}

TEST_F(InstallerRun, ANonCriticalFailureIsAWarningAndTheRunGoesOn) {
    std::vector<std::string> calls;
    auto installer = NewInstaller();
    installer->AddStep(new RecordingStep(&calls, "a", true), false);
    installer->AddStep(new RecordingStep(&calls, "b"));
    EXPECT_EQ(0, installer->Run());
    // The failed step still counts as finished, so 1 * 100 / 2 = 50 is sent as usual, and no -1
    // follows.
    EXPECT_THAT(vesku::test::ProgressSeen(), ElementsAre(50, 200));
    EXPECT_THAT(calls, ElementsAre("do a", "do b"));
    std::vector<vesku::test::CapturedLine> lines = Captured();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(JUX_LOG_WARNING, lines[1].level);
    EXPECT_THAT(lines[1].message, HasSubstr("step failed: "));
}

TEST_F(InstallerRun, WithoutRollbackEveryStepRunsAndTheRunSucceeds) {
    PlantSettings();
    std::vector<std::string> calls;
    auto installer = NewInstaller();
    // Must be set before Run. Even a critical failure then neither stops the remaining steps nor
    // changes the result from 0, and the planted settings stay.
    installer->m_rollbackOnFailure = false;
    installer->m_logSuccessLine = false;
    installer->AddStep(new RecordingStep(&calls, "a", true));
    installer->AddStep(new RecordingStep(&calls, "b"));
    EXPECT_EQ(0, installer->Run());
    EXPECT_THAT(calls, ElementsAre("do a", "do b"));
    EXPECT_TRUE(HasValue(kAppKey, u"AuthCode"));
    EXPECT_THAT(Messages(), ::testing::Not(::testing::Contains("Install finished successfully")));
}

TEST_F(InstallerRun, WithLoggingOffNothingIsWritten) {
    std::vector<std::string> calls;
    auto installer = NewInstaller();
    // Only the messages stop; the failure still comes back as -1.
    installer->m_logging = false;
    installer->AddStep(new CFailStep());
    EXPECT_EQ(-1, installer->Run());
    EXPECT_TRUE(Messages().empty());
}

TEST_F(InstallerRun, TheLogFileIsWrittenWhereOpenLogPointsIt) {
    {
        // The braces destroy the installer before its log file is read. OpenLog comes before Run
        // so that the start line lands in the file, whose name gets ".log" added.
        auto installer = NewInstaller();
        installer->OpenLog(u"InstallLog", HomeW("").c_str());
        installer->AddStep(new CFailStep());
        installer->Run();
    }
    std::string text = vesku::test::ReadText(Home("InstallLog.log"));
    EXPECT_THAT(text, HasSubstr("Install started. Version: 1.0.0.10964"));
    EXPECT_THAT(text, HasSubstr("Rollback finished"));
}

TEST_F(InstallerRun, SettingsErasureKeepsAuthCodeOnlyWhenAsked) {
    PlantSettings();
    DeleteRegistrySettings(true);
    EXPECT_TRUE(HasValue(kAppKey, u"AuthCode"));
    EXPECT_FALSE(HasValue(kAppKey, u"GUIPath"));
    // AuthCode survived the first call, so this second one shows that the flag alone decides about
    // it.
    DeleteRegistrySettings(false);
    EXPECT_FALSE(HasValue(kAppKey, u"AuthCode"));
    EXPECT_TRUE(HasValue(std::u16string(kAppKey) + u"\\Debug", u"WebServiceUrl"));
    HKEY key = nullptr;
    // Emptying the subkey by hand sets up the last check: the application's key stays while
    // "Debug" holds a value, and goes together with it once it is empty.
    ASSERT_EQ(0, RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Quorbel Vesku\\Debug", 0, KEY_ALL_ACCESS, &key));
    RegDeleteValueW(key, u"WebServiceUrl");
    RegCloseKey(key);
    DeleteRegistrySettings(false);
    EXPECT_NE(0, RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_READ, &key)) << "an empty Debug key goes too";
}

}  // namespace
