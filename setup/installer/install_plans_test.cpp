/*
 * Compares whole plans with written-out tables: each step is turned into one line of text, so a
 * single vector comparison checks the steps' kinds, data, critical flags and order. Building a
 * plan reads the registry and the file system, so a test puts its values and files in place first
 * and builds afterwards. The plans are only built, not run, except in the last test, which runs
 * one with a failed salt draw and looks for the rollback.
 */
#include "setup/installer/install_plans.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/shell/app_settings.h"
#include "platform/process/resource.h"
#include "platform/text/wide_utf8.h"
#include "setup/installer/installer_steps.h"
#include "setup/installer/installer_test_support.h"
#include "tests/support/random_double.h"
#include "tools/package_packer.h"

namespace fs = std::filesystem;
using vesku::test::QueryUserValue;
using vesku::test::RandomDouble;
using vesku::test::RegistryBytes;
using vesku::test::SetUserValue;
using vesku::test::Sz;

namespace {

std::string U8(const TJUXStringW& text) { return vesku::platform::WideToUtf8(text.CStr()); }

// The mark brings its own leading blank, so it can be appended to any line.
const char* Critical(const CInstallerStep* step) { return step->m_critical ? " crit" : ""; }

// One step as a line: its class, its data and whether it is critical. Paths of the scratch home read as "~",
// the data folder as "D".
std::string Describe(const CInstallerStep* step, const std::string& home, const std::string& data) {
    std::string line;
    // A cast also matches derived classes: the salt step, a registry write with its own Do, is
    // described here as an ordinary write.
    if (auto* write = dynamic_cast<const CWriteToRegistryStep*>(step)) {
        // The expected lines name HKCU throughout, so a write under another root shows up as "?".
        const std::string root = write->m_root == HKEY_CURRENT_USER ? "HKCU" : "?";
        line = "write " + root + "\\" + U8(write->m_keyPath) + " " + U8(write->m_valueName) + " = ";
        // Only the size of binary data is shown, because the salt differs from plan to plan.
        if (write->m_type == REG_BINARY)
            line += "binary " + std::to_string(write->m_data.size());
        else
            line += (write->m_type == REG_DWORD ? "dword " : "") + U8(write->m_valueText);
    } else if (auto* remove = dynamic_cast<const CDeleteFromRegistryStep*>(step)) {
        // With no value name the blank before it stays, which is why the expected uninstall line
        // has two blanks before "crit".
        line = "delete HKCU\\" + U8(remove->m_keyPath) + " " + U8(remove->m_valueName);
    } else if (auto* decompress = dynamic_cast<const CDecompressStep*>(step)) {
        line = "decompress " + std::to_string(decompress->m_id) + " " + U8(decompress->m_type) + " " +
               U8(decompress->m_target);
    } else if (auto* extract = dynamic_cast<const CExtractResourceStep*>(step)) {
        line = "extract " + std::to_string(extract->m_id) + " " + U8(extract->m_type) + " " + U8(extract->m_target);
    } else if (auto* copy = dynamic_cast<const CCopyFileStep*>(step)) {
        line = "copy " + U8(copy->m_source) + " " + U8(copy->m_target);
    } else if (auto* folder = dynamic_cast<const CCreateFolderStep*>(step)) {
        line = "folder " + U8(folder->m_folder);
    } else if (auto* link = dynamic_cast<const CCreateShortcutStep*>(step)) {
        line = "shortcut " + U8(link->m_shortcutPath) + " -> " + U8(link->m_target) + " [" + U8(link->m_arguments) +
               "] \"" + U8(link->m_description) + "\" icon " + U8(link->m_iconPath) + "," +
               std::to_string(link->m_iconIndex);
    } else if (auto* file = dynamic_cast<const CDeleteFileStep*>(step)) {
        line = "delete file " + U8(file->m_file);
    } else if (auto* record = dynamic_cast<const CRecordMadeFoldersStep*>(step)) {
        line = "record made folders in " + record->m_file + ":";
        for (const std::string& folder : record->m_folders) line += " " + folder;
    } else if (auto* made = dynamic_cast<const CRemoveMadeFoldersStep*>(step)) {
        line = "remove made folders in " + made->m_file;
    } else if (dynamic_cast<const CFailStep*>(step) != nullptr) {
        line = "fail";
    } else {
        // An unknown kind of step still gets a line, so it fails the comparison by name instead of
        // slipping through.
        line = std::string("other ") + typeid(*step).name();
    }
    line += Critical(step);
    // The data folder goes first because it may lie inside the home: with home /h and data
    // /h/data, replacing the home first would turn "/h/data/vesku.exe" into "~/data/vesku.exe",
    // and "D" would no longer match.
    for (const auto& [from, to] : {std::pair{data, std::string("D")}, std::pair{home, std::string("~")}}) {
        // The search goes on behind the inserted text, so a replacement is never itself replaced.
        for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
            line.replace(at, from.size(), to);
    }
    return line;
}

// The keys are spelled out here rather than taken from the constants of the code under test, so a
// changed key fails the tests.
constexpr const char* kApp = "write HKCU\\SOFTWARE\\Quorbel Vesku ";
constexpr const char* kUninstall = "write HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vesku ";

class Plans : public vesku::test::InstallerHome {
protected:
    void SetUp() override {
        InstallerHome::SetUp();
        request_.email = TJUXStringW(u"ann@example.com");
        request_.dataFolder = GetDataFolder();
        // The same folder as `request_.dataFolder`, in UTF-8 for the lines. A test that changes
        // one must change the other, or its paths will not be shortened to "D".
        data_ = U8(request_.dataFolder);
    }

    // The steps are turned into text before the installer goes out of scope, so nothing returned
    // points into it.
    std::vector<std::string> InstallPlan() {
        CInstaller installer;
        BuildInstallPlan(request_, &installer);
        return Lines(installer);
    }
    std::vector<std::string> Lines(const CInstaller& installer) const {
        std::vector<std::string> lines;
        for (size_t i = 0; i < installer.StepCount(); ++i)
            lines.push_back(Describe(installer.Step(i), home_.path().string(), data_));
        return lines;
    }

    // The install plan's table for a running executable at `module` (not the installed one).
    std::vector<std::string> ExpectedInstall(const std::string& module, bool copy, bool autostart, bool fail) const {
        // The flags change single lines only: `copy` drops the copying but not the first GUIPath,
        // `autostart` puts the run value before the document, and `fail` adds the last line.
        // `module` matters only with `copy`.
        std::vector<std::string> lines = {"decompress 101 RC_DATA D crit"};
        if (copy) lines.push_back("copy " + module + " D/vesku.exe crit");
        lines.push_back(std::string(kApp) + "GUIPath = D/vesku.exe crit");
        lines.push_back(std::string(kApp) + "Salt = binary 256 crit");
        lines.push_back(std::string(kApp) + "JUXAccount = ann@example.com crit");
        lines.push_back(std::string(kApp) + "AppDataRoot = D crit");
        lines.push_back(std::string(kApp) + "DatabaseFile = D/vesku.db crit");
        lines.push_back(std::string(kApp) + "GUIPath = D/vesku.exe crit");
        lines.push_back(std::string(kApp) + "DatabaseVersion = dword 0 crit");
        for (const char* value :
             {"DisplayIcon = D/vesku.exe", "DisplayName = Vesku", "DisplayVersion = 1.0.0.10964", "InstallLocation = D",
              "UninstallString = \"D/vesku.exe\" -u", "NoModify = dword 1", "NoRepair = dword 1",
              "Publisher = Quorbel, Inc.", "Comments = Install or uninstall Vesku", "EstimatedSize = dword 6144"})
            lines.push_back(std::string(kUninstall) + value + " crit");
        lines.push_back("folder ~/My Vesku");
        lines.push_back(
            "shortcut ~/Desktop/Vesku.desktop -> D/vesku.exe [] \"Launch Quorbel Vesku\" icon D/vesku.exe,0");
        lines.push_back(
            "shortcut ~/.local/share/applications/Vesku.desktop -> D/vesku.exe [] \"Launch Quorbel Vesku\" icon "
            "D/vesku.exe,0");
        lines.push_back(
            "shortcut ~/.local/share/applications/Uninstall Quorbel Vesku.desktop -> D/vesku.exe [-u] \"Remove "
            "Quorbel Vesku from this computer\" icon D/vesku.exe,0");
        // A fresh home has none of the entries' folders: the installation writes down that it made them.
        lines.push_back(
            "record made folders in D/made-folders: ~/Desktop ~/.local/share/applications ~/.local/share ~/.local");
        if (autostart)
            lines.push_back(
                "write HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run Quorbel Vesku = \"D/vesku.exe\" -hidden "
                "crit");
        // No shortcut for the Links folder comes before this line: its path is empty here, so the
        // plan leaves it out.
        lines.push_back("extract 102 RC_DATA ~/My Vesku/Getting Started.pdf");
        if (fail) lines.push_back("fail crit");
        return lines;
    }

    InstallRequest request_;
    std::string data_;
};

TEST_F(Plans, InstallFromAnotherExecutableCopiesItAndWritesEveryValue) {
    // The running executable is the test program, which lies outside the data folder, so the copy
    // is expected.
    EXPECT_EQ(ExpectedInstall(U8(GetModulePath()), true, false, false), InstallPlan());
}

TEST_F(Plans, AutostartOnAddsTheRunValueWithAPathThatExists) {
    // An existing run value is what turns autostart on. It names an old path on purpose: the
    // expected line shows that the plan writes the new program's path and does not keep the old
    // one.
    ASSERT_EQ(0, SetUserValue(kAutostartRunKey, kAutostartValueName, REG_SZ, Sz(u"\"/old/vesku.exe\" -hidden")));
    EXPECT_EQ(ExpectedInstall(U8(GetModulePath()), true, true, false), InstallPlan());
}

TEST_F(Plans, MakeInstallErrorOneEndsThePlanWithAFailingStep) {
    ASSERT_EQ(0, SetUserValue(kAppDebugSubKey, u"MakeInstallError", REG_SZ, Sz(u"1")));
    EXPECT_EQ(ExpectedInstall(U8(GetModulePath()), true, false, true), InstallPlan());
    // Any other text must not count as a request to fail, so the same value is set to "2" and the
    // plan built again.
    ASSERT_EQ(0, SetUserValue(kAppDebugSubKey, u"MakeInstallError", REG_SZ, Sz(u"2")));
    EXPECT_EQ(ExpectedInstall(U8(GetModulePath()), true, false, false), InstallPlan());
}

TEST_F(Plans, InstallingFromTheInstalledExecutableCopiesNothingAndWritesGuiPathTwice) {
    // The installed executable is a hard link of the running one, so both name the same file.
    const fs::path module = vesku::platform::WideToUtf8(GetModulePath().CStr());
    // A hard link cannot cross file systems, so the folder is made beside the running executable
    // instead of in the scratch home. The process id keeps parallel runs apart.
    const fs::path data = module.parent_path() / ("plans-same-file-" + std::to_string(getpid()));
    fs::create_directories(data);
    std::error_code error;
    fs::create_hard_link(module, data / "vesku.exe", error);
    ASSERT_FALSE(error) << error.message();
    request_.dataFolder = TJUXStringW(vesku::test::Wide(data).c_str());
    data_ = data.string();
    // Built while the link still exists, because the comparison of the two names needs both files.
    // The folder is removed before the check, so a mismatch leaves nothing behind.
    const auto plan = InstallPlan();
    fs::remove_all(data);
    EXPECT_EQ(ExpectedInstall(module.string(), false, false, false), plan);
}

TEST_F(Plans, UninstallRemovesTheEntryTheShortcutsAndTheRunValue) {
    CInstaller installer;
    UninstallRequest request;
    // The folder is never created: the plan is only built, and building it needs just the path.
    data_ = (home_.path() / "data").string();
    request.dataFolder = TJUXStringW::FromUtf8(data_.c_str());
    BuildUninstallPlan(&installer, request);
    // The made folders come last, once the entries in them are gone. The Links folder has no line
    // because its path is empty here.
    EXPECT_EQ((std::vector<std::string>{
                  "delete HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vesku  crit",
                  "delete file ~/Desktop/Vesku.desktop",
                  "delete file ~/.local/share/applications/Vesku.desktop",
                  "delete file ~/.local/share/applications/Uninstall Quorbel Vesku.desktop",
                  "delete HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run Quorbel Vesku crit",
                  "remove made folders in D/made-folders",
              }),
              Lines(installer));
}

TEST_F(Plans, EveryPlanDrawsAFreshSalt) {
    CInstaller first, second;
    BuildInstallPlan(request_, &first);
    BuildInstallPlan(request_, &second);
    // Gives the bytes held by the salt step, or an empty vector when a plan has none, which the
    // size check below turns into a failure.
    auto salt = [](const CInstaller& installer) {
        for (size_t i = 0; i < installer.StepCount(); ++i) {
            auto* write = dynamic_cast<const CWriteToRegistryStep*>(installer.Step(i));
            if (write != nullptr && write->m_valueName == TJUXStringW(u"Salt")) return write->m_data;
        }
        return std::vector<BYTE>();
    };
    ASSERT_EQ(256u, salt(first).size());
    // The salt is drawn while the plan is built, so two plans from one request differ without
    // either being run.
    EXPECT_NE(salt(first), salt(second));
    // The buffer starts out as zeros, so this catches a draw that reports success but fills
    // nothing.
    EXPECT_NE(std::vector<BYTE>(256, 0), salt(first));
}

TEST_F(Plans, AFailingRandomSourceRollsTheInstallationBackWithoutASalt) {
    // A package of one file and a document, as the executable's resources 101 and 102.
    std::string package, error;
    ASSERT_TRUE(
        vesku::tools::CompressPackage(vesku::tools::BuildPackageArchive({{u"veskuext.dll", "x"}}), &package, &error))
        << error;
    const std::string document = "%PDF-1.4\n";
    // The entries hold pointers into `package` and `document`, so both strings must outlive them.
    const std::vector<vesku::platform::ResourceEntry> entries = {
        {u"RC_DATA", 0, nullptr, 101, package.data(), static_cast<DWORD>(package.size())},
        {u"RC_DATA", 0, nullptr, 102, document.data(), static_cast<DWORD>(document.size())},
    };
    request_.instance = vesku::platform::NewResourceModule();
    vesku::platform::RegisterResources(request_.instance, entries);

    RandomDouble random;
    // The source fails only while the plan is built and works again before the run. The failure
    // seen by Run can therefore come only from the error kept in the salt step.
    random.FailWith(ERROR_GEN_FAILURE);
    auto installer = NewInstaller();
    BuildInstallPlan(request_, installer.get());
    random.FailWith(0);
    // Unpacking, copying and the first GUIPath come before the salt step, so there is real work to
    // undo when it fails.
    EXPECT_EQ(-1, installer->Run());
    vesku::platform::UnregisterResources(request_.instance);

    DWORD type = 0;
    RegistryBytes value;
    // A nonzero result means the value could not be read. The salt was never written, while
    // GUIPath had been written and must have been taken back.
    EXPECT_NE(0, QueryUserValue(kAppRegistryKey, u"Salt", &type, &value));
    EXPECT_NE(0, QueryUserValue(kAppRegistryKey, u"GUIPath", &type, &value));
    // The unpacked file and the copied program are traces of the first two steps; both must be
    // gone after the rollback.
    EXPECT_FALSE(fs::exists(fs::path(data_) / "veskuext.dll"));
    EXPECT_FALSE(fs::exists(fs::path(data_) / "vesku.exe"));
    // Stops the test before back() is called on an empty list. A last progress of 0 shows that the
    // bar went back to the start.
    ASSERT_FALSE(vesku::test::ProgressSeen().empty());
    EXPECT_EQ(0, vesku::test::ProgressSeen().back());
    bool logged = false;
    // Only the beginning of the message is looked for, since the text of the error follows it.
    for (const auto& line : Messages()) logged |= line.find("Failed to generate the salt: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
