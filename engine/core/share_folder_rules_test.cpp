/*
 * Checks the folder rules, the path helpers beneath them and the message texts against tables of
 * cases, so a new rule or edge usually means a new row. The folder checks run on a scratch tree
 * with a fake list of system folders and an invented mount table, which keeps their verdicts
 * independent of the computer. The default provider test looks at the computer's real folders
 * instead. The bind mount test needs real mounts, so it works in a forked child that reports
 * through its exit code.
 */
#include "engine/core/share_folder_rules.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "tests/support/capture_log.h"
#include "tests/support/mount_sources_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::CaptureLog;
using vesku::test::MountSourcesGuard;
using vesku::test::Narrow;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;

// W and N carry text into and out of the engine's UTF-16 strings. N passes the length along, so a
// result is converted whole and not just up to a first null character.
TJUXStringW W(const std::string& text) { return TJUXStringW(Wide(text).c_str()); }
std::string N(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }

// An ancestor has to end at a component boundary: "/etc" covers "/etc/ssl/certs" but not
// "/etcetera". Letter case counts even for drive-letter paths, so "C:\Windows" and "c:\windows"
// are different folders here.
TEST(PathIsSelfOrAncestorTest, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool result;
    };
    const Case cases[] = {
        {"C:\\Windows", "C:\\Windows\\System32", true},
        {"C:\\Windows", "C:/Windows/", true},
        {"C:\\Windows", "C:\\WindowsX", false},
        {"C:\\Windows", "c:\\windows", false},
        {"C:\\Windows\\", "C:\\Windows", true},
        {"C:\\Windows\\System32", "C:\\Windows", false},
        {"/etc", "/etc", true},
        {"/etc", "/etc/ssl/certs", true},
        {"/etc/", "/etc", true},
        {"/etc", "/etc//", true},
        {"//etc", "/etc/x", true},
        {"/etc//ssl", "/etc/ssl/x", true},
        {"/etc", "/etcetera", false},
        {"/etc", "/Etc/x", false},
        {"/etc/ssl", "/etc", false},
        {"/", "/home/ann", true},
        {"/", "/", true},
        {"/home/ann", "/", false},
        {"etc", "/etc", false},  // a separator run on one side only
        {"", "/etc", false},
        {"/etc", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathIsSelfOrAncestor(W(c.a), W(c.b)), c.result) << c.a << " vs " << c.b;
    }
    // The colon is no separator, so a drive such as "C:" stays one component with its colon.
    EXPECT_TRUE(IsPathSeparator(u'/'));
    EXPECT_TRUE(IsPathSeparator(u'\\'));
    EXPECT_FALSE(IsPathSeparator(u':'));
}

// The rows cover both halves of the contract: how components are folded, and which inputs are
// refused. "/a/../../.." shows that surplus ".." components stop at the root instead of failing.
TEST(CanonicalizePathTest, Table) {
    std::string longest;
    // Each of the 26 rounds adds a slash and nine equal letters, so the path is 26 * 10 = 260
    // characters, the longest accepted. One more character in the table below tips it over the
    // limit.
    for (int i = 0; i < 26; ++i) longest += "/" + std::string(9, static_cast<char>('a' + i));  // 260 characters
    struct Case {
        std::string in;
        const char* out;  // null: refused
    };
    const Case cases[] = {
        {"/a/../b/", "/b"},
        {"//x", "/x"},
        {"/a/./b//c/", "/a/b/c"},
        {"/", "/"},
        {"/..", "/"},
        {"/a/../../..", "/"},
        {"/x/../y", "/y"},       // the name test sees the canonical form, without ".."
        {"/a/   /b", "/a/b"},    // a component of blanks is dropped
        {"/a/  /../b", "/a/b"},  // ".." takes the blank component off first
        {"/home/Ann/My Files", "/home/Ann/My Files"},
        {longest, longest.c_str()},
        {longest + "a", nullptr},  // 261 characters
        {"a/b", nullptr},
        {"./a", nullptr},
        {"", nullptr},
        {"/a/.hidden", nullptr},  // not a syncable name
        {"/a/b:c", nullptr},
        {"/a/b\\c", nullptr},
    };
    for (const Case& c : cases) {
        // The output starts with old text, so a refusal that left it untouched would show up in
        // the comparison with "" below.
        TJUXStringW out = W("stale");
        const bool ok = CanonicalizePath(out, W(c.in));
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        EXPECT_EQ(N(out), c.out != nullptr ? c.out : "") << c.in;
    }
}

// The system folders a test names.
class FakeSystemFolders : public IFSSystemFolderProvider {
public:
    // Sets the last error before failing, because the caller's log line quotes the system's text
    // for it; the failing-provider test expects "Access is denied." from exactly this value.
    bool GetSystemFolders(std::vector<SystemFolder>& folders) override {
        if (fail) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // The order of the list is handed on as given. A folder that contains several system
        // folders gets the reason of the first match, so tests put those with reason 10 in front.
        folders = list;
        return true;
    }
    std::vector<SystemFolder> list;
    bool fail = false;
};

// Installs a provider for the lifetime of the guard and then puts back whatever was installed
// before, null included, so nested guards unwind correctly. The provider is not owned and has to
// outlive the guard.
class ProviderGuard {
public:
    explicit ProviderGuard(IFSSystemFolderProvider* provider) : m_previous(FSSetSystemFolderProvider(provider)) {}
    ~ProviderGuard() { FSSetSystemFolderProvider(m_previous); }

private:
    IFSSystemFolderProvider* m_previous;
};

// A scratch tree: system/programs (10), system/kernel (11), user/ (the user's own), a file, links into
// the system folders, and mounts of a CD and of proc beside them.
class CheckShareableFolderTest : public testing::Test {
protected:
    // The folders "cd" and "proc" are ordinary directories on the disk; what makes them drives of
    // another type is the table returned by Mounts(). The system folders are listed with reason 10
    // first, as the provider interface demands.
    void SetUp() override {
        fs::create_directories(Root() / "system/programs/conf");
        fs::create_directories(Root() / "system/kernel");
        fs::create_directories(Root() / "user/plain");
        fs::create_directories(Root() / "user/cd");
        fs::create_directories(Root() / "user/proc");
        WriteText(Root() / "user/notes.txt", "x");
        fs::create_directory_symlink(Root() / "system/programs", Root() / "user/shortcut");
        m_provider.list = {{W((Root() / "system/programs").string()), kFolderWindows},
                           {W((Root() / "system/kernel").string()), kFolderSystem}};
    }

    // Resolves links in the temporary folder's own path, so that the provider's list, the mount
    // table and the tested paths share one spelling even where the temporary directory is reached
    // through a link.
    fs::path Root() const { return fs::canonical(m_dir.path()); }

    // Lines in the Linux mountinfo layout: ids, device, root, mount point and options, then after
    // the dash the file system type and its source. The first line puts everything on ext4, and
    // the two deeper mount points override it for their own subtrees.
    std::string Mounts() const {
        return "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
               "2 1 11:0 / " +
               (Root() / "user/cd").string() +
               " ro - iso9660 /dev/sr0 ro\n"
               "3 1 0:5 / " +
               (Root() / "user/proc").string() + " rw - proc proc rw\n";
    }

    // Returns the reason and also checks, for every path, that the boolean result agrees with it:
    // true goes with reason 1 and false with any other. A rule that sets a reason but returns the
    // wrong verdict therefore fails here too.
    int32_t Check(const fs::path& path, bool* allowed = nullptr) {
        int32_t reason = 0;
        const bool ok = CheckShareableFolder(W(path.string()), reason);
        if (allowed != nullptr) *allowed = ok;
        EXPECT_EQ(ok, reason == kFolderNoObjection) << path;
        return reason;
    }

    TempDir m_dir;
    FakeSystemFolders m_provider;
    // Declared after m_provider on purpose: members are destroyed in reverse order, so the guard
    // uninstalls the provider before the provider itself goes away. Swapping the two would leave a
    // dangling pointer installed for a moment.
    ProviderGuard m_guard{&m_provider};
};

// Several rows break more than one rule, which pins the order of the checks. The link "shortcut"
// points at a system folder yet gives 8, because the file test comes before the system folder
// test.
TEST_F(CheckShareableFolderTest, FirstRuleThatRefusesDecides) {
    MountSourcesGuard mounts(Mounts());
    struct Case {
        fs::path path;
        int32_t reason;
    };
    // The rows with missing folders show that existence is not required: the nearest existing
    // ancestor is resolved and the rest appended. "user/shortcut/new" thus becomes
    // "system/programs/new" and is refused with 10, and "user/cd/disc" takes its drive type from
    // the mount at "user/cd".
    const Case cases[] = {
        {Root() / "user/plain", kFolderNoObjection},
        {Root() / "user/new/folder", kFolderNoObjection},  // not there yet: made when shared
        {Root() / "user/.hidden", kFolderNotSyncable},
        {Root() / "user/a:b", kFolderNotSyncable},
        {Root() / "user/notes.txt", kFolderIsFile},
        {Root() / "system/programs", kFolderWindows},
        {Root() / "system/programs/conf", kFolderWindows},
        {Root() / "system/programs/new/deeper", kFolderWindows},
        {Root() / "system", kFolderWindows},  // contains both; the 10s come first
        {Root() / "system/kernel/x", kFolderSystem},
        {Root() / "user/shortcut/conf", kFolderWindows},  // through a link
        {Root() / "user/shortcut/new", kFolderWindows},   // through a link, not there yet
        {Root() / "user/shortcut", kFolderIsFile},        // the link itself is no folder
        {"/", kFolderWindows},
        {Root() / "user/cd/disc", kFolderDriveType},  // iso9660
        {Root() / "user/proc", kFolderDriveType},     // a pseudo file system
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(c.path), c.reason) << c.path;
    }
}

// With no list of system folders the check refuses rather than lets the folder through, so an
// otherwise acceptable folder gets reason 6.
TEST_F(CheckShareableFolderTest, FailingProviderRefusesWithReasonSixAndTheSystemsLine) {
    MountSourcesGuard mounts(Mounts());
    m_provider.fail = true;
    CaptureLog log;
    EXPECT_EQ(Check(Root() / "user/plain"), kFolderSystemUnknown);
    // Exactly one line is expected, so a failing provider must be asked and reported once per
    // check.
    ASSERT_EQ(log.Captured().size(), 1u);
    EXPECT_EQ(log.Captured()[0].tag, "UI");
    EXPECT_EQ(log.Captured()[0].subTag, "UI");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; whatever the logger adds after the error text does not matter.
    EXPECT_EQ(log.Captured()[0].message.rfind("::GetSystemWindowsDirectoryW() failed: Access is denied.", 0), 0u)
        << log.Captured()[0].message;
    // The earlier rules still come first.
    EXPECT_EQ(Check(Root() / "user/notes.txt"), kFolderIsFile);
}

// No provider is installed here, so the default one answers and the verdicts depend on the folders
// this computer has. The rows rely on the usual Linux layout, with /var/lib among them.
TEST(DefaultSystemFoldersTest, ProgramDataAndKernelFoldersButNotAllOfVar) {
    // The computer's own folders; the drive of everything else comes from a plain fixture.
    MountSourcesGuard mounts("1 0 8:2 / / rw - ext4 /dev/sda2 rw\n");
    std::vector<SystemFolder> folders;
    // The default provider is also asked directly, because the verdicts below would not reveal a
    // listed folder that does not exist.
    ASSERT_TRUE(FSSystemFolderProvider().GetSystemFolders(folders));
    for (const SystemFolder& folder : folders) {
        EXPECT_TRUE(fs::exists(N(folder.Path))) << "missing entries are skipped: " << N(folder.Path);
    }
    struct Case {
        const char* path;
        int32_t reason;
    };
    // "/var" is not listed itself but is refused for containing listed folders such as /var/lib,
    // whereas a new folder directly under it touches none of them and passes. "/" contains folders
    // of both reasons and gets 10, since those come first. The made-up names need not exist for
    // their parents to decide.
    const Case cases[] = {
        {"/etc", kFolderWindows},
        {"/etc/vesku-not-there", kFolderWindows},
        {"/usr/share", kFolderWindows},
        {"/var", kFolderWindows},
        {"/var/lib/vesku-not-there", kFolderWindows},
        {"/var/vesku-not-there", kFolderNoObjection},
        {"/proc/vesku-not-there", kFolderSystem},
        {"/dev/vesku-not-there", kFolderSystem},
        {"/", kFolderWindows},
    };
    for (const Case& c : cases) {
        // The return value is left aside here; the reason alone tells the cases apart.
        int32_t reason = 0;
        CheckShareableFolder(W(c.path), reason);
        EXPECT_EQ(reason, c.reason) << c.path;
    }
}

// A folder bound onto a system folder is that folder: it shows the system folder's identity. Made in a
// child of its own mount namespace, so nothing of the machine's mounts changes.
TEST_F(CheckShareableFolderTest, BindMountOfASystemFolderIsRefused) {
    MountSourcesGuard mounts(Mounts());
    fs::create_directories(Root() / "user/bound");
    fs::create_directories(Root() / "user/above");
    // The child inherits the fixture with its provider and mount table, while the parent keeps its
    // own mounts and waits.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A privileged user can get a mount namespace directly; otherwise a user namespace is
        // created along with it, which many systems grant to ordinary users. Exit code 100 stands
        // for a setup that was not possible, which the parent turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(100);
        // Makes every mount private, recursively, before anything is bound. With shared
        // propagation the binds below could spread to the parent's namespace despite the separate
        // one.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
        // Resolving links does not reveal a bind mount: "user/bound" stays "user/bound". The
        // refusal therefore has to come from comparing folder identities, not texts.
        if (mount((Root() / "system/programs").c_str(), (Root() / "user/bound").c_str(), nullptr, MS_BIND, nullptr) !=
            0) {
            _exit(100);
        }
        // Binds the parent of both system folders, which tests the opposite direction: the chosen
        // folder contains system folders under another name.
        if (mount((Root() / "system").c_str(), (Root() / "user/above").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            _exit(100);
        }
        int32_t inside = 0;
        int32_t contains = 0;
        int32_t plain = 0;
        CheckShareableFolder(W((Root() / "user/bound/conf").string()), inside);
        CheckShareableFolder(W((Root() / "user/above").string()), contains);
        // The plain folder is the control case. It shows that the identity comparison does not
        // refuse everything once binds are present.
        CheckShareableFolder(W((Root() / "user/plain").string()), plain);
        // Test assertions in the child would not reach the parent, so the verdict travels as 0 or
        // 1. _exit skips destructors, which keeps the child from removing the scratch tree that
        // the parent still owns.
        _exit(inside == kFolderWindows && contains == kFolderWindows && plain == kFolderNoObjection ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace for this user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The system and library rows give their text even with ER_Success, so those reasons are decided
// before the result code is looked at. A drive type refusal with ER_Success has no text of its own
// and stays empty.
TEST(ShareTextsTest, FolderReasonTexts) {
    struct Case {
        int32_t reason;
        ResultCode result;
        int32_t kind;
        const char* name;  // text 0, or null for none
        std::u16string text;
    };
    // The name "Photos %ls" must come out unchanged, which proves that a share's name is inserted
    // as data and never read as a format. A missing name leaves empty quotes. Kind 7 is not one of
    // the defined kinds and yields an empty text.
    const Case cases[] = {
        {kFolderIsFile, ER_ProblemWithFolderToShare, ShareErrorInfo::kCreate, nullptr, u"Only folders can be veskus."},
        {kFolderWindows, ER_ProblemWithFolderToShare, ShareErrorInfo::kJoin, nullptr,
         u"Windows or System folders can't be veskus."},
        {kFolderSystem, ER_Success, 0, nullptr, u"Windows or System folders can't be veskus."},
        {kFolderLibrary, ER_Success, 0, nullptr, u"Library and Applications folders can't be veskus."},
        {kFolderApplications, ER_Success, 0, nullptr, u"Library and Applications folders can't be veskus."},
        {kFolderIsShare, ER_PathIsAlreadyShared, ShareErrorInfo::kCreate, "Work",
         u"The folder you chose is already a vesku."},
        {kFolderContainsShare, ER_PathHasAVesku, ShareErrorInfo::kCreate, "Photos %ls",
         u"A new vesku cannot contain an existing vesku.\nThe folder you chose contains the vesku \"Photos %ls\"."},
        {kFolderInsideShare, ER_PathIsUnderAVesku, ShareErrorInfo::kJoin, "Ünïcode",
         u"The folder you chose is already in the vesku \"Ünïcode\"."},
        {kFolderInsideShare, ER_PathIsUnderAVesku, ShareErrorInfo::kJoin, nullptr,
         u"The folder you chose is already in the vesku \"\"."},
        {kFolderDriveType, ER_ProblemWithFolderToShare, ShareErrorInfo::kCreate, nullptr,
         u"The folder you chose cannot be made into a vesku."},
        {kFolderNotSyncable, ER_ProblemWithFolderToShare, ShareErrorInfo::kJoin, nullptr,
         u"The folder you chose cannot be made into a vesku."},
        {kFolderSystemUnknown, ER_ProblemWithFolderToShare, ShareErrorInfo::kInstall, nullptr,
         u"Could not install Vesku"},
        {kFolderDriveType, ER_Success, ShareErrorInfo::kInstall, nullptr, u""},
        {kFolderNoObjection, ER_General, 7, nullptr, u""},
    };
    for (const Case& c : cases) {
        ShareErrorInfo info;
        info.Reason = c.reason;
        info.Result = c.result;
        info.Kind = c.kind;
        // Text 0 is set only when the row has a name, so the other rows run with an empty map and
        // cover the missing entry.
        if (c.name != nullptr) info.TextArgs[0] = W(c.name);
        const TJUXStringW text = ShareFolderReasonText(info);
        EXPECT_EQ(std::u16string(text.CStr(), text.GetLength()), c.text) << c.reason << "/" << c.result;
    }
}

// A successful result gives no text whatever the kind, and a failure of kind 0 gives none either,
// so a caller has to expect an empty text.
TEST(ShareTextsTest, ActionAndResultTexts) {
    struct ActionCase {
        ResultCode result;
        int32_t kind;
        std::u16string text;
    };
    const ActionCase actions[] = {
        {ER_General, ShareErrorInfo::kInstall, u"Could not install Vesku"},
        {ER_General, ShareErrorInfo::kJoin, u"Could not join to vesku"},
        {ER_General, ShareErrorInfo::kCreate, u"Could not create vesku"},
        {ER_General, 0, u""},
        {ER_Success, ShareErrorInfo::kCreate, u""},
    };
    for (const ActionCase& c : actions) {
        ShareErrorInfo info;
        info.Result = c.result;
        info.Kind = c.kind;
        const TJUXStringW text = ShareActionErrorText(info);
        EXPECT_EQ(std::u16string(text.CStr(), text.GetLength()), c.text) << c.kind;
    }
    struct ResultCase {
        int32_t code;
        std::u16string text;
    };
    // Plain numbers are used so that codes without a text, such as 32 and -1, can be tried too.
    // For 26 and 27 the "{0}" stays in the text, as this function has no share name to put there.
    const ResultCase results[] = {
        {0, u""},
        {1, u""},
        {2, u"Database error"},
        {3, u"The folder may have been deleted on another computer."},
        {7, u"The folder may have been deleted on another computer."},
        {5, u"Something went wrong. Please reinstall Vesku."},
        {6, u"Unknown error."},
        {21, u"The folder you chose is already a vesku."},
        {22, u"Could not create vesku."},
        {23, u"Network error. Check your Internet connection."},
        {24, u"Network error. Check your Internet connection."},
        {26, u"The folder you chose contains the vesku \"{0}\"."},
        {27, u"The folder you chose is already in the vesku \"{0}\"."},
        {32, u""},
        {-1, u""},
    };
    for (const ResultCase& c : results) {
        const TJUXStringW text = ShareErrorText(c.code);
        EXPECT_EQ(std::u16string(text.CStr(), text.GetLength()), c.text) << c.code;
    }
}

// Looking up the name inserts an empty entry when key 0 is absent, so info is changed by the first
// call. Other keys are ignored: with "Work" at 0 and "Other" at 1 the answer is "Work".
TEST(ShareTextsTest, ConflictNameIsTextZeroMadeWhenMissing) {
    ShareErrorInfo info;
    EXPECT_TRUE(ShareErrorInfo::GetConflictName(info).IsEmpty());
    EXPECT_EQ(info.TextArgs.count(0), 1u);
    info.TextArgs[0] = W("Work");
    info.TextArgs[1] = W("Other");
    EXPECT_EQ(N(ShareErrorInfo::GetConflictName(info)), "Work");
}

}  // namespace
