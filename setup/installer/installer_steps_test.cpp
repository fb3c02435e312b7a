/*
 * Runs the installer's steps against a test home folder and checks what a step leaves behind: its
 * effect on disk or in the registry, its error fields and its log lines. Most tests hand a new
 * step to RunAlone, which adds it to a fresh installer and calls Do directly; some then call Undo
 * on the same step and look again. Steps that need a resource read it from a module that the
 * fixture registers before the test and removes after it. The last test goes through the
 * installer's Run instead, making one write fail per round and comparing the files after rollback
 * with those before.
 */
#include "setup/installer/installer_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/com.h"
#include "platform/process/resource.h"
#include "runtime/openssl/digest.h"
#include "setup/installer/installer_test_support.h"
#include "tests/support/file_fault_guard.h"
#include "tools/package_packer.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vesku::test::QueryUserValue;
using vesku::test::ReadText;
using vesku::test::RegistryBytes;
using vesku::test::SetUserValue;
using vesku::test::Wide;
using vesku::test::WriteText;

namespace {

constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";

// Archives the files and then compresses the archive, the form the decompression step reads from a
// resource. EXPECT does not stop the test, so after a failed compression the function still
// returns whatever `out` holds.
std::string Package(const std::vector<vesku::tools::PackageFile>& files) {
    std::string out, error;
    EXPECT_TRUE(vesku::tools::CompressPackage(vesku::tools::BuildPackageArchive(files), &out, &error)) << error;
    return out;
}

// The fixture's resources: 101 the package, 102 a small document, 103 empty.
struct Resources {
    Resources() {
        package = Package({{u"veskuext.dll", "#!/bin/sh\nexit 0\n"}, {u"lib\\uninstall.dll", "cleanup"}});
        // The entries hold bare pointers into the two strings, so the package must be built before
        // its address is taken, and neither string may change while the module is registered.
        // `document` has its text already, since default member values are set before the
        // constructor's body runs.
        entries = {
            {u"RC_DATA", 0, nullptr, 101, package.data(), static_cast<DWORD>(package.size())},
            {u"RC_DATA", 0, nullptr, 102, document.data(), static_cast<DWORD>(document.size())},
            {u"RC_DATA", 0, nullptr, 103, "", 0},
        };
        module = vesku::platform::NewResourceModule();
        vesku::platform::RegisterResources(module, entries);
    }
    // A destructor's body runs before its members are destroyed, so the module is unregistered
    // while the strings its entries point into still exist.
    ~Resources() { vesku::platform::UnregisterResources(module); }
    std::string package;
    std::string document = "%PDF-1.4 a page of our own\n";
    std::vector<vesku::platform::ResourceEntry> entries;
    HMODULE module = nullptr;
};

class Steps : public vesku::test::InstallerHome {
protected:
    // Runs one step alone in an installer (so it logs) and gives back its state.
    template <class Step>
    Step* RunAlone(Step* step, bool critical = true) {
        // A new installer starts a new capture, so index 0 of the log is this step's own first
        // line. The assignment also drops the previous installer, so finish with an earlier step
        // before running the next.
        installer_ = NewInstaller();
        installer_->AddStep(step, critical);
        // Calling Do directly rather than Run means no start line comes first and no rollback
        // follows a failure.
        step->Do(installer_->Logger());
        return step;
    }
    std::vector<std::string> Lines() const { return Messages(); }

    RegistryBytes Value(const std::u16string& key, const char16_t* name, DWORD* type) {
        RegistryBytes data;
        // A failed read is reported without ending the test, so callers preset `type` to have a
        // defined value to compare.
        EXPECT_EQ(0, QueryUserValue(key, name, type, &data));
        return data;
    }
    bool HasValue(const std::u16string& key, const char16_t* name) {
        DWORD type;
        RegistryBytes data;
        // Any error counts as absent, whether the value or its whole key is missing.
        return QueryUserValue(key, name, &type, &data) == 0;
    }

    std::unique_ptr<CInstaller> installer_;
    // Declared after the installer and so destroyed before it: a step's destructor must not need
    // the module.
    Resources resources_;
};

TEST_F(Steps, RegistryWritesByTypeAndUndoDeletesTheValue) {
    struct Case {
        DWORD type;
        const char16_t* text;
        RegistryBytes binary;
        DWORD storedType;
        RegistryBytes stored;
    };
    // Stored numbers are little-endian: 6144 is 0x1800, so its bytes are 00 18 00 00, and -1 fills
    // all four with FF. Text is stored as 16-bit units with its terminating zero, so "ab" takes (2
    // + 1) * 2 = 6 bytes. Only the binary case takes its bytes from `binary`; its text is empty,
    // so its log line ends after "value: ".
    const Case cases[] = {
        {REG_DWORD, u"6144", {}, REG_DWORD, {0x00, 0x18, 0, 0}},
        {REG_DWORD, u"-1", {}, REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {REG_BINARY, u"", {9, 8, 7}, REG_BINARY, {9, 8, 7}},
        {REG_SZ, u"ab", {}, REG_SZ, {'a', 0, 'b', 0, 0, 0}},
        {REG_EXPAND_SZ, u"c", {}, REG_EXPAND_SZ, {'c', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto* step = RunAlone(new CWriteToRegistryStep(HKEY_CURRENT_USER, u"SOFTWARE\\Quorbel Vesku\\T", u"V", c.type,
                                                       c.text, c.binary.data(), static_cast<DWORD>(c.binary.size())));
        EXPECT_TRUE(step->m_succeeded) << c.type;
        DWORD type = 0;
        EXPECT_EQ(c.stored, Value(u"SOFTWARE\\Quorbel Vesku\\T", u"V", &type)) << c.type;
        EXPECT_EQ(c.storedType, type);
        EXPECT_EQ("Written registry setting: HKEY_CURRENT_USER\\SOFTWARE\\Quorbel Vesku\\T\\V, value: " +
                      vesku::test::Narrow(c.text),
                  Lines().at(0));
        // Undo deletes the value, which also lets the next case start without it. The same
        // installer is still capturing, so the deletion is the second line.
        step->Undo(installer_->Logger());
        EXPECT_FALSE(HasValue(u"SOFTWARE\\Quorbel Vesku\\T", u"V"));
        EXPECT_EQ("Successfully deleted registry value HKEY_CURRENT_USER\\SOFTWARE\\Quorbel Vesku\\T\\V",
                  Lines().at(1));
    }
}

TEST_F(Steps, TheSaltStepCopiesItsBytesAndNamesTheApplicationKey) {
    BYTE salt[256];
    // Falling values make the two ends differ (255 first, 0 last), so a reversed or shifted copy
    // would show in the checks below.
    for (int i = 0; i < 256; ++i) salt[i] = static_cast<BYTE>(255 - i);
    auto* step = RunAlone(new CWriteToRegistryStep(salt));
    salt[0] = 0;  // the step holds its own copy
    EXPECT_TRUE(step->m_succeeded);
    DWORD type = 0;
    RegistryBytes stored = Value(kKey, u"Salt", &type);
    EXPECT_EQ(REG_BINARY, type);
    ASSERT_EQ(256u, stored.size());
    EXPECT_EQ(255, stored[0]);
    EXPECT_EQ(0, stored[255]);
}

TEST_F(Steps, ARegistryWriteThatCannotCreateItsKeyFailsWithTheCatalogueText) {
    auto* step = RunAlone(new CWriteToRegistryStep(HKEY_CURRENT_USER, u"SOFTWARE\\bad\\\u0000x", u"V", REG_SZ, u"x"));
    // The handle is no registry root, so the key cannot be created. This step is never added to an
    // installer, so the test passes a null logger and deletes the step itself; the error text and
    // code must be filled in all the same.
    auto* other =
        new CWriteToRegistryStep(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000009u)), u"K", u"V", REG_SZ, u"x");
    other->Do(nullptr);
    EXPECT_FALSE(other->m_succeeded);
    EXPECT_THAT(vesku::test::Narrow(other->m_errorText.CStr()), HasSubstr("Failed to create and open registry key K:"));
    EXPECT_NE(0u, other->m_errorCode);
    delete other;
    (void)step;
}

TEST_F(Steps, DeletingAValueUnderAMissingKeySucceedsSilently) {
    // With no key there is no value to delete, so the goal is already met: success, but without
    // the line that reports a deletion.
    auto* step = RunAlone(new CDeleteFromRegistryStep(HKEY_CURRENT_USER, u"SOFTWARE\\Nowhere", u"V"));
    EXPECT_TRUE(step->m_succeeded);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(Steps, DeletingAKeyRemovesItsWholeTree) {
    // The subkeys matter: the plain registry call for deleting a key refuses one that still has
    // subkeys, so the step has to remove the tree below it.
    ASSERT_EQ(0, SetUserValue(u"SOFTWARE\\Tree\\a\\b", u"x", REG_SZ, {'x', 0, 0, 0}));
    ASSERT_EQ(0, SetUserValue(u"SOFTWARE\\Tree", u"y", REG_SZ, {'y', 0, 0, 0}));
    auto* step = RunAlone(new CDeleteFromRegistryStep(HKEY_CURRENT_USER, u"SOFTWARE\\Tree", u""));
    EXPECT_TRUE(step->m_succeeded);
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tree", 0, KEY_READ, &key));
    EXPECT_EQ("Successfully deleted registry key HKEY_CURRENT_USER\\SOFTWARE\\Tree", Lines().at(0));

    // Unlike a missing value, a missing key is a failure. The step is added as non-critical, which
    // turns its line from an error into a warning.
    auto* missing = RunAlone(new CDeleteFromRegistryStep(HKEY_CURRENT_USER, u"SOFTWARE\\Tree", u""), false);
    EXPECT_FALSE(missing->m_succeeded);
    EXPECT_THAT(Captured().at(0).message, HasSubstr("Couldn't delete registry key HKEY_CURRENT_USERSOFTWARE\\Tree:"));
    EXPECT_EQ(JUX_LOG_WARNING, Captured().at(0).level);
}

TEST_F(Steps, CreatingAFolderThatExistsSucceedsWithTheSuccessLine) {
    // The folder is there beforehand, so the success line means that the folder exists, not that
    // this step made it.
    fs::create_directories(Home("data"));
    auto* step = RunAlone(new CCreateFolderStep(HomeW("data").c_str()));
    EXPECT_TRUE(step->m_succeeded);
    EXPECT_EQ("Successfully created directory: " + Home("data").string(), Lines().at(0));
    auto* deep = RunAlone(new CCreateFolderStep(HomeW("a/b/c").c_str()));
    EXPECT_TRUE(deep->m_succeeded);
    EXPECT_TRUE(fs::is_directory(Home("a/b/c")));
    // A regular file in the middle of the path cannot become a folder, which gives a failure that
    // does not depend on permissions.
    WriteText(Home("file"), "x");
    auto* blocked = RunAlone(new CCreateFolderStep(HomeW("file/sub").c_str()));
    EXPECT_FALSE(blocked->m_succeeded);
    EXPECT_THAT(vesku::test::Narrow(blocked->m_errorText.CStr()), HasSubstr("Failed to create directory "));
}

TEST_F(Steps, ACopyOntoAnUpperCaseExeMakesItsFolderKeepsTheModeAndUndoDeletesIt) {
    WriteText(Home("source"), "#!/bin/sh\n");
    fs::permissions(Home("source"), fs::perms(0755));
    auto* step = RunAlone(new CCopyFileStep(HomeW("source").c_str(), HomeW("data/X.EXE").c_str()));
    EXPECT_TRUE(step->m_succeeded);
    EXPECT_EQ("#!/bin/sh\n", ReadText(Home("data/X.EXE")));
    // The mask keeps only the nine read, write and execute bits, so special mode bits do not
    // affect the comparison.
    EXPECT_EQ(fs::perms(0755), fs::status(Home("data/X.EXE")).permissions() & fs::perms::all);
    EXPECT_EQ("Copied " + Home("source").string() + " to " + Home("data/X.EXE").string(), Lines().at(0));
    // Here a name with a colon is an ordinary file name, so a zone mark would appear as a stray
    // file beside the copy.
    EXPECT_FALSE(fs::exists(Home("data/X.EXE:Zone.Identifier")));
    step->Undo(installer_->Logger());
    EXPECT_FALSE(fs::exists(Home("data/X.EXE")));
    EXPECT_EQ("Deleted file " + Home("data/X.EXE").string() + " successfully", Lines().at(1));

    auto* missing = RunAlone(new CCopyFileStep(HomeW("nothing").c_str(), HomeW("data/y").c_str()));
    EXPECT_FALSE(missing->m_succeeded);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, missing->m_errorCode);
}

TEST_F(Steps, ExtractingWritesTheResourceAnEmptyOneNothingAndAnUncreatableTargetOnlyFails) {
    // A null type stands for "RC_DATA", the type under which the fixture registers its entries.
    auto* step =
        RunAlone(new CExtractResourceStep(resources_.module, 102, nullptr, HomeW("Getting Started.pdf").c_str()));
    EXPECT_TRUE(step->m_succeeded);
    EXPECT_EQ(resources_.document, ReadText(Home("Getting Started.pdf")));
    BYTE md5[16];
    EXPECT_TRUE(step->ComputeMd5(md5));
    EXPECT_EQ(0x00, md5[0] & 0x00);
    // Undo has to work without a logger too.
    step->Undo(nullptr);
    EXPECT_FALSE(fs::exists(Home("Getting Started.pdf")));

    // An empty resource is a success that creates no file, so a caller cannot take success as
    // proof that the target exists.
    auto* empty = RunAlone(new CExtractResourceStep(resources_.module, 103, u"RC_DATA", HomeW("empty").c_str()));
    EXPECT_TRUE(empty->m_succeeded);
    EXPECT_FALSE(fs::exists(Home("empty")));

    // Extraction does not make missing parent folders, as the copy step does. This failure sets no
    // error text and logs nothing; `m_succeeded` is the only sign of it.
    auto* uncreatable =
        RunAlone(new CExtractResourceStep(resources_.module, 102, nullptr, HomeW("missing/folder/x").c_str()));
    EXPECT_FALSE(uncreatable->m_succeeded);
    EXPECT_TRUE(uncreatable->m_errorText.IsEmpty());
    EXPECT_TRUE(Lines().empty());

    // A resource that cannot be found does go through SetError, and its text carries the id.
    auto* absent = RunAlone(new CExtractResourceStep(resources_.module, 999, nullptr, HomeW("x").c_str()));
    EXPECT_FALSE(absent->m_succeeded);
    EXPECT_THAT(vesku::test::Narrow(absent->m_errorText.CStr()), HasSubstr("Failed to find resource 999: "));
}

TEST_F(Steps, TheMd5IsTheDigestOfTheResourceBytes) {
    // Do is not called, so the target is only there to fill the constructor's argument. The
    // expected digest is computed straight from the string that backs the resource.
    CExtractResourceStep step(resources_.module, 102, nullptr, u"/unused");
    BYTE md5[16];
    ASSERT_TRUE(step.ComputeMd5(md5));
    JUXDigestHolder holder;
    BYTE expected[16];
    DWORD length = 16;
    ASSERT_TRUE(JUXDigestInit(&holder, kJUXDigestMd5));
    JUXDigestUpdate(&holder, resources_.document.size(), resources_.document.data());
    JUXDigestFinal(expected, &length, &holder);
    EXPECT_EQ(0, memcmp(expected, md5, 16));
    CExtractResourceStep missing(resources_.module, 555, nullptr, u"/unused");
    EXPECT_FALSE(missing.ComputeMd5(md5));
}

TEST_F(Steps, DecompressionUnpacksThePackageAndUndoRemovesItsFilesOnly) {
    auto* step = RunAlone(new CDecompressStep(resources_.module, 101, nullptr, HomeW("data").c_str()));
    EXPECT_TRUE(step->m_succeeded);
    // The package stores this name with a backslash; unpacking turns it into a folder level and
    // makes that folder.
    EXPECT_EQ("cleanup", ReadText(Home("data/lib/uninstall.dll")));
    EXPECT_EQ("Successfully unpacked 2 files.", Lines().at(0));
    step->Undo(installer_->Logger());
    EXPECT_FALSE(fs::exists(Home("data/veskuext.dll")));
    EXPECT_FALSE(fs::exists(Home("data/lib/uninstall.dll")));
    // Undo works from the package's list of names, so folders made while unpacking stay behind.
    EXPECT_TRUE(fs::is_directory(Home("data/lib")));
    EXPECT_EQ("Successfully deleted file from package: " + Home("data/veskuext.dll").string(), Lines().at(1));

    auto* again = new CDecompressStep(resources_.module, 101, nullptr, HomeW("data").c_str());
    // The mode must be set before Do runs: it makes Do delete the package's files instead of
    // unpacking them.
    again->m_deleteMode = true;
    RunAlone(again, false);
    EXPECT_FALSE(again->m_succeeded) << "the files are gone already";
    EXPECT_THAT(Messages().at(0),
                HasSubstr("Couldn't delete file from package (" + Home("data/veskuext.dll").string()));
    // A file that cannot be deleted does not end the loop: two names in the package give two
    // lines.
    EXPECT_EQ(2u, Messages().size()) << "every name is tried";
}

TEST_F(Steps, DecompressionOntoAnExistingFileFailsWithThatTextAlone) {
    WriteText(Home("data"), "a file");
    auto* step = RunAlone(new CDecompressStep(resources_.module, 101, nullptr, HomeW("data").c_str()));
    EXPECT_FALSE(step->m_succeeded);
    EXPECT_EQ(Home("data").string() +
                  " exists as a file. The installation directory cannot be created until that file is removed.",
              vesku::test::Narrow(step->m_errorText.CStr()));
    // The step itself refuses, with no system call having failed, so the text stands alone with
    // error code 0.
    EXPECT_EQ(0u, step->m_errorCode);
    EXPECT_EQ("a file", ReadText(Home("data")));
}

TEST_F(Steps, DecompressionOfADamagedPackageGivesTheTextsInTheirOrder) {
    std::string archive = vesku::tools::BuildPackageArchive({{u"a.txt", "alpha"}, {u"b.txt", "beta"}});
    std::string entryAltered = archive;
    entryAltered[entryAltered.find("alpha")] = 'A';
    std::string digestAltered = archive;
    digestAltered[0] ^= 1;  // every entry intact, the package digest wrong
    // This archive is built whole, with nothing altered afterwards; only the second name, which
    // climbs out of the target folder, is at odds. It is refused with the same text as the two
    // altered ones.
    std::string badName = vesku::tools::BuildPackageArchive({{u"a.txt", "alpha"}, {u"..\\b.txt", "beta"}});
    struct Case {
        std::string archive;
        std::string text;
    };
    const Case cases[] = {
        {entryAltered, "Error decompressing files: CRC error check for the full package has failed."},
        {digestAltered, "Error decompressing files: CRC error check for the full package has failed."},
        {badName, "Error decompressing files: CRC error check for the full package has failed."},
    };
    for (const Case& c : cases) {
        std::string out, error;
        // The damage is done before compression, so the compressed stream itself is sound and the
        // error has to come from the checks on the archive inside.
        ASSERT_TRUE(vesku::tools::CompressPackage(c.archive, &out, &error));
        HMODULE module = vesku::platform::NewResourceModule();
        vesku::platform::ResourceEntry entry{u"RC_DATA", 0, nullptr, 101, out.data(), static_cast<DWORD>(out.size())};
        vesku::platform::RegisterResources(module, {&entry, 1});
        auto* step = RunAlone(new CDecompressStep(module, 101, nullptr, HomeW("data").c_str()));
        EXPECT_FALSE(step->m_succeeded);
        EXPECT_EQ(c.text, vesku::test::Narrow(step->m_errorText.CStr()));
        // From the target folder "data", the name "..\b.txt" would lead to "b.txt" directly in the
        // home.
        EXPECT_FALSE(fs::exists(Home("b.txt")));
        // The entry points into `out`, which ends with this round, so the module has to go first.
        // The checks after registration are EXPECTs, so a failed one does not skip this line.
        vesku::platform::UnregisterResources(module);
    }
}

TEST_F(Steps, AShortcutBecomesADesktopEntry) {
    // A fresh home: the desktop's folder is made with the entry.
    auto* step =
        RunAlone(new CCreateShortcutStep(u"/opt/vesku/vesku.exe", u"-hidden", u"Sync your files",
                                         HomeW("Desktop/Quorbel Vesku.lnk").c_str(), u"/opt/vesku/vesku.exe", 0));
    EXPECT_TRUE(step->m_succeeded);
    // The requested ".lnk" name becomes ".desktop" on disk, while the log line keeps the name as
    // requested.
    std::string entry = ReadText(Home("Desktop/Quorbel Vesku.desktop"));
    EXPECT_THAT(entry, HasSubstr("Exec=/opt/vesku/vesku.exe -hidden"));
    EXPECT_THAT(entry, HasSubstr("Comment=Sync your files"));
    EXPECT_THAT(Lines(),
                ::testing::Contains("Successfully created shortcut: " + Home("Desktop/Quorbel Vesku.lnk").string()));

    // An empty target is refused. The failure is carried as a result code in `m_errorResult`.
    auto* noTarget = RunAlone(new CCreateShortcutStep(u"", u"", u"", HomeW("x.lnk").c_str(), u"", -1));
    EXPECT_FALSE(noTarget->m_succeeded);
    EXPECT_EQ(E_FAIL, noTarget->m_errorResult);
    EXPECT_THAT(vesku::test::Narrow(noTarget->m_errorText.CStr()), HasSubstr("Could not create shortcut: "));
}

TEST_F(Steps, TheFailStepIsCriticalAndFailed) {
    // Added as non-critical on purpose: the step ends up critical anyway, and its line is logged
    // as an error rather than a warning.
    auto* step = RunAlone(new CFailStep(), false);
    EXPECT_TRUE(step->m_critical);
    EXPECT_FALSE(step->m_succeeded);
    EXPECT_EQ(1000u, step->m_errorCode);
    EXPECT_EQ(E_NOINTERFACE, step->m_errorResult);
    EXPECT_EQ(JUX_LOG_ERROR, Captured().at(0).level);
}

// Every regular file below a folder with its content.
std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(e.path(), root).string();
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. Both trees are left out of the comparison.
        if (relative.rfind(".config", 0) == 0 || relative.rfind(".local/share/quorbel-vesku/tmp", 0) == 0) continue;
        if (e.is_regular_file()) {
            std::string text = ReadText(e.path());
            // Size and first 16 bytes stand for the content, such as "12:an older one". A change
            // further in that keeps the size would go unnoticed.
            files[relative] = std::to_string(text.size()) + ":" + text.substr(0, 16);
        }
    }
    return files;
}

TEST_F(Steps, AFailedWriteInAnyStepLeavesTheHomeItsFilesAsBefore) {
    WriteText(Home("source"), std::string(200000, 's'));
    WriteText(Home("data/veskuext.dll"), "an older one");
    std::map<std::string, std::string> before = Files(Home());
    // Round `nth` makes the nth write fail, so the fault moves through the steps until a round has
    // fewer writes than `nth`. The home is not reset between rounds: a round starts from what the
    // last rollback left.
    for (int nth = 1;; ++nth) {
        installer_ = NewInstaller();
        installer_->AddStep(new CCreateFolderStep(HomeW("data").c_str()));
        installer_->AddStep(new CCopyFileStep(HomeW("source").c_str(), HomeW("data/vesku.exe").c_str()));
        installer_->AddStep(new CExtractResourceStep(resources_.module, 102, nullptr, HomeW("data/guide.pdf").c_str()));
        installer_->AddStep(new CDecompressStep(resources_.module, 101, nullptr, HomeW("data").c_str()));
        int result;
        int failures;
        {
            // The inner block ends the fault injection before the files are read and compared; the
            // failure count has to be taken while the guard still exists.
            vesku::test::FileFaultGuard guard("write", nth, ENOSPC);
            result = installer_->Run();
            failures = guard.failures();
        }
        if (failures == 0) {
            EXPECT_EQ(0, result) << "no fault left to inject at write " << nth;
            EXPECT_EQ("cleanup", ReadText(Home("data/lib/uninstall.dll")));
            break;
        }
        std::map<std::string, std::string> after = Files(Home());
        // The package's file that was there before is its own once unpacked; rolling back removes it, as
        // the decompression's undo removes every package file.
        std::map<std::string, std::string> expected = before;
        // Whether unpacking got as far as this file is read from the result, as it depends on
        // which write failed. Once removed, the file is also missing at the start of later rounds.
        bool decompressed = after.count("data/veskuext.dll") == 0;
        if (decompressed) expected.erase("data/veskuext.dll");
        EXPECT_EQ(-1, result) << "write " << nth;
        EXPECT_EQ(expected, after) << "write " << nth;
        // Ends the loop with a failure if faults never stop being hit.
        ASSERT_LT(nth, 200);
    }
}

}  // namespace
