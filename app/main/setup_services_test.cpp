/*
 * Runs the application object's setup steps in a scratch home and checks what they leave on disk,
 * in the registry and in the setup context. The fixture gives the object a fake engine and
 * replaces the context's seams, so account calls, share loading and program starts stay inside the
 * test. The document and after-update steps are called directly and checked at once; install and
 * uninstall run on a setup thread, so their tests wait for it before they read the context. The
 * context is reached through a static call, so the fixture puts its seams back at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/main/application.h"
#include "app/shell/app_settings.h"
#include "app/shell/test_engine.h"
#include "engine/core/registration_stand_in.h"
#include "platform/process/resource.h"
#include "platform/registry/registry.h"
#include "setup/installer/install_plans.h"
#include "setup/installer/setup_threads.h"
#include "tests/support/environment_guard.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using vesku::test::QueryUserValue;
using vesku::test::RegistryBytes;
using vesku::test::SetUserValue;
using vesku::test::Sz;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The document the executable carries (resource 102).
std::string ShippedDocument() {
    HRSRC found = FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(102), u"RC_DATA");
    // An absent resource gives an empty string, which the size check in the first test turns into
    // a failure.
    if (found == nullptr) return std::string();
    const DWORD size = SizeofResource(GetModuleHandleW(nullptr), found);
    HGLOBAL loaded = LoadResource(GetModuleHandleW(nullptr), found);
    return std::string(static_cast<const char*>(LockResource(loaded)), size);
}

// Refuses every account call, so a started install thread ends at once with its request kept.
class RefusingRegistration : public RegistrationStandIn {
public:
    // Reports success with status 0, so an uninstall goes on as unregistered and drops the stored
    // AuthCode.
    bool UnregisterHost(DWORD* status) override {
        ++unregistered;
        *status = 0;
        return true;
    }
    std::atomic<int> unregistered{0};
};

class SetupServices : public ::testing::Test {
protected:
    SetupServices() : env_(vesku::test::EnvironmentGuard::HomeOnly(home_.path().string())) {
        // Hives opened under an earlier home must not serve this one, so they are closed once env_
        // has switched the home and before the first registry call.
        vesku::platform::CloseRegistryHives();
        // VeskuStartUp does this in the program; the fixture builds the object without it, and the
        // secure strings need the heap.
        CJUXLockedHeap::Init();
        SyncUIAppSeams seams;
        seams.engine = vesku::test::FakeHostedEngine::Factory(std::make_shared<vesku::test::FakeEngineJournal>());
        app_ = std::make_unique<SyncUIApp>(std::move(seams));
        // Captures the fixture, so it must be replaced before registration_ is destroyed.
        SyncUIApp::setupContext().seams.registration = [this] { return &registration_; };
        SyncUIApp::setupContext().seams.loadShares = [](const TJUXStringW&) { return std::vector<ShareInfo>(); };
        SyncUIApp::setupContext().seams.startProgram = [](const std::u16string&, const std::u16string&) {
            return true;
        };
        // The application key exists once installed.
        EXPECT_EQ(0, SetUserValue(kAppRegistryKey, u"JUXAccount", REG_SZ, Sz(u"ann@example.com")));
    }
    // The setup thread may still use the seams and registration_, so it is waited for first, for
    // up to 60 seconds; then the seams go, then the object, and last the registry of this home is
    // closed.
    ~SetupServices() override {
        EXPECT_TRUE(SyncUIApp::WaitForSetupThread(60000));
        SyncUIApp::setupContext().seams = SetupSeams();
        app_.reset();
        vesku::platform::CloseRegistryHives();
    }

    fs::path Document() const { return home_.path() / "My Vesku" / "Getting Started.pdf"; }
    bool HasValue(const std::u16string& key, const char16_t* name, RegistryBytes* data = nullptr) {
        DWORD type;
        RegistryBytes bytes;
        const bool found = QueryUserValue(key, name, &type, &bytes) == 0;
        if (data != nullptr) *data = bytes;
        return found;
    }

    // Declared before env_, whose initialiser reads this folder's path.
    vesku::test::TempDir home_;
    vesku::test::EnvironmentGuard env_;
    RefusingRegistration registration_;
    std::unique_ptr<SyncUIApp> app_;
};

TEST_F(SetupServices, TheDocumentIsWrittenWhenMissingEmptyOrDifferentAndKeptWhenEqual) {
    const std::string shipped = ShippedDocument();
    ASSERT_GT(shipped.size(), 100u);
    ASSERT_EQ(0, shipped.rfind("%PDF-1.4", 0));

    app_->ExtractGettingStartedPdf();
    EXPECT_FALSE(fs::exists(Document())) << "no default share folder: nothing written";

    fs::create_directories(Document().parent_path());
    struct Case {
        const char* name;
        bool exists;
        std::string content;
    };
    for (const Case& c : {Case{"missing", false, ""}, Case{"empty", true, ""}, Case{"different", true, "%PDF old"}}) {
        // Each case starts without a file; removing a missing one is no error, so the first pass
        // works too.
        fs::remove(Document());
        if (c.exists) std::ofstream(Document(), std::ios::binary) << c.content;
        app_->ExtractGettingStartedPdf();
        EXPECT_EQ(shipped, ReadFile(Document())) << c.name;
    }

    // An equal document is left as it is (its time stamp shows it).
    struct utimbuf old {
        1000, 1000
    };
    // Both times are set to second 1000, so a rewrite would show as a current time stamp.
    ASSERT_EQ(0, utime(Document().c_str(), &old));
    app_->ExtractGettingStartedPdf();
    struct stat info {};
    ASSERT_EQ(0, stat(Document().c_str(), &info));
    EXPECT_EQ(1000, info.st_mtime);
}

TEST_F(SetupServices, SettingsAfterAnUpdateAreAppliedOnce) {
    // With the folder there, a missing document below shows that the step was skipped, not that it
    // had nowhere to write.
    fs::create_directories(Document().parent_path());
    // Not after an update: nothing happens.
    app_->ApplySettingsAfterUpdate();
    EXPECT_FALSE(fs::exists(Document()));
    EXPECT_FALSE(HasValue(kUninstallRegistryKey, u"DisplayVersion"));

    ASSERT_TRUE(WriteRegistryDword(1, u"UpdateCompleted"));
    app_->ApplySettingsAfterUpdate();
    // Starts at 7 so that the 0 checked below has to come from the registry.
    DWORD completed = 7;
    ASSERT_TRUE(ReadRegistryDword(kAppRegistryKey, u"UpdateCompleted", &completed));
    EXPECT_EQ(0u, completed);
    RegistryBytes version;
    ASSERT_TRUE(HasValue(kUninstallRegistryKey, u"DisplayVersion", &version));
    EXPECT_EQ(Sz(u"1.0.0.10964"), version);
    EXPECT_EQ(ShippedDocument(), ReadFile(Document()));
}

TEST_F(SetupServices, StartInstallFillsTheRequestAndTheThreadWipesThePassword) {
    app_->StartInstall(TJUXStringW(u"ann@example.com"), TJUXSecureStringW(u"secret"), true, true);
    ASSERT_TRUE(SyncUIApp::WaitForSetupThread(60000));
    const SetupContext& context = SyncUIApp::setupContext();
    EXPECT_NE(0u, context.threadId.load());
    EXPECT_TRUE(context.install.login);
    EXPECT_TRUE(context.install.subscribe);
    EXPECT_EQ(TJUXStringW(u"ann@example.com"), context.install.email);
    EXPECT_EQ(GetDataFolder(), context.install.dataFolder);
    EXPECT_EQ(GetWebServiceUrl(), context.install.webServiceUrl);
    EXPECT_TRUE(context.install.password.IsEmpty());
    EXPECT_FALSE(context.installRunning.load());
    EXPECT_FALSE(context.installed.load());
}

TEST_F(SetupServices, StartUninstallTakesTheStoredAuthCodeAndLogFolder) {
    ASSERT_EQ(0, SetUserValue(kAppRegistryKey, u"AuthCode", REG_SZ, Sz(u"code-9")));
    ASSERT_EQ(0, SetUserValue(kAppDebugSubKey, u"UninstallLogPath", REG_SZ, Sz(u"/tmp/none")));
    app_->StartUninstall();
    ASSERT_TRUE(SyncUIApp::WaitForSetupThread(60000));
    const SetupContext& context = SyncUIApp::setupContext();
    // The request still holds its own copy of the code although the registry value is gone by now.
    EXPECT_EQ(TJUXSecureStringW(u"code-9"), context.uninstall.authCode);
    EXPECT_EQ(TJUXStringW(u"/tmp/none"), context.uninstall.uninstallLogFolder);
    EXPECT_EQ(GetDataFolder(), context.uninstall.dataFolder);
    EXPECT_EQ(1, registration_.unregistered.load());
    EXPECT_FALSE(HasValue(kAppRegistryKey, u"AuthCode")) << "unregistered, so not kept";
    EXPECT_FALSE(context.uninstallRunning.load());
}

}  // namespace
