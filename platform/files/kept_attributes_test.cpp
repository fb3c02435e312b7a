/*
 * Checks that the system and archive bits set through SetFileAttributesW are kept in a user
 * extended attribute of the item and read back alike by path, by find and by handle. Small helpers
 * wrap the set call and the three ways of reading. The tests then vary what lies underneath: they
 * write the stored text directly, change the mode, move the item, or use guards to make the
 * attribute calls fail. Read-only is compared with the owner's write bit in the mode, since it is
 * not part of the stored value.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/handle.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::FileFaultGuard;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;
namespace fs = std::filesystem;

constexpr char kName[] = "user.quorbel-vesku.attributes";
constexpr DWORD kSystem = FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD kArchive = FILE_ATTRIBUTE_ARCHIVE;

// Uses lstat so that a link would report its own mode, and masks off the file type, so a regular
// read-only file compares equal to plain 0444.
mode_t ModeOf(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

DWORD Attributes(const fs::path& path) { return GetFileAttributesW(Wide(path).c_str()); }

bool Set(const fs::path& path, DWORD attributes) { return SetFileAttributesW(Wide(path).c_str(), attributes) != FALSE; }

// The path has no wildcard, so the find yields the item itself while still going through the
// enumeration code. A failed find returns INVALID_FILE_ATTRIBUTES, which equals no expected value.
DWORD FoundAttributes(const fs::path& path) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(Wide(path).c_str(), &data);
    EXPECT_NE(find, INVALID_HANDLE_VALUE);
    if (find == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
    FindClose(find);
    return data.dwFileAttributes;
}

// Through a handle that only names the item, as the engine opens it.
DWORD HandleAttributes(const fs::path& path) {
    // Access 0 asks for neither reading nor writing. The backup flag is what lets a folder be
    // opened, and the reparse flag opens a link instead of its target.
    HANDLE file = CreateFileW(Wide(path).c_str(), 0, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    if (file == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &info));
    CloseHandle(file);
    return info.dwFileAttributes;
}

class KeptAttributesTest : public testing::Test {
protected:
    // Only ENOTSUP skips, and a skip here keeps the test body from running. Another setxattr error
    // lets the test go on and fail by itself. The probe has its own file and attribute name, so it
    // leaves nothing in the tests' items.
    void SetUp() override {
        WriteText(dir / "probe", "x");
        if (setxattr((dir / "probe").c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
            GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
        }
    }

    TempDir dir;
};

TEST_F(KeptAttributesTest, SystemAndArchiveAreKeptAndReportedByEveryReader) {
    WriteText(dir / "f", "x");
    fs::create_directory(dir / "d");
    struct Case {
        DWORD set;
        DWORD file;  // as read back for a file; a folder adds FILE_ATTRIBUTE_DIRECTORY
    } cases[] = {
        {kSystem, kSystem},
        {kArchive, kArchive},
        {kSystem | kArchive | FILE_ATTRIBUTE_READONLY, kSystem | kArchive | FILE_ATTRIBUTE_READONLY},
        {kArchive | FILE_ATTRIBUTE_HIDDEN, kArchive},  // hidden comes from the name only
        {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
    };
    // The cases share one file and one folder, so each set must replace the bits of the one
    // before: after system, archive and read-only (0x25), asking for archive and hidden must leave
    // 0x20 alone. The order matters at the end too, as the last case clears everything for the
    // check after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(Set(dir / "f", c.set));
        EXPECT_EQ(Attributes(dir / "f"), c.file);
        EXPECT_EQ(FoundAttributes(dir / "f"), c.file);
        EXPECT_EQ(HandleAttributes(dir / "f"), c.file);
        ASSERT_TRUE(Set(dir / "d", c.set));
        // FILE_ATTRIBUTE_NORMAL is valid only alone, so it goes once the directory bit is added:
        // 0x80 becomes 0x10, while 0x24 becomes 0x34.
        DWORD folder = (c.file & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_DIRECTORY;
        EXPECT_EQ(Attributes(dir / "d"), folder);
        EXPECT_EQ(HandleAttributes(dir / "d"), folder);
    }
    // Clearing both removes the stored attribute rather than leaving an empty one behind.
    EXPECT_EQ(getxattr((dir / "f").c_str(), kName, nullptr, 0), -1);
    // getxattr returns -1 for other failures too; ENODATA is what proves the attribute is absent.
    EXPECT_EQ(errno, ENODATA);
}

// Writing a user attribute needs write permission on the file, which 0444 denies to an ordinary
// owner. The set must therefore grant owner write for a moment and end at 0444 again. The second
// set leaves out read-only, so there the write bit stays: 0644.
TEST_F(KeptAttributesTest, ReadOnlyItemTakesKeptBitsAndStaysReadOnly) {
    WriteText(dir / "f", "x");
    chmod((dir / "f").c_str(), 0444);
    ASSERT_TRUE(Set(dir / "f", FILE_ATTRIBUTE_READONLY | kSystem));
    EXPECT_EQ(Attributes(dir / "f"), FILE_ATTRIBUTE_READONLY | kSystem);
    EXPECT_EQ(ModeOf(dir / "f"), 0444u);
    ASSERT_TRUE(Set(dir / "f", kArchive));
    EXPECT_EQ(Attributes(dir / "f"), kArchive);
    EXPECT_EQ(ModeOf(dir / "f"), 0644u);
}

// The bits belong to the item and not to its name, so they must show under the new name without
// being set again.
TEST_F(KeptAttributesTest, KeptBitsFollowTheItemThroughAMove) {
    WriteText(dir / "f", "x");
    ASSERT_TRUE(Set(dir / "f", kSystem));
    ASSERT_TRUE(MoveFileW(Wide(dir / "f").c_str(), Wide(dir / "g").c_str()));
    EXPECT_EQ(Attributes(dir / "g"), kSystem);
}

// The stored text is read as hexadecimal and cut down to the two kept bits: "24" is 0x20 plus
// 0x04, and "ff" gives the same two. "1" would be read-only, which comes from the mode alone, so
// it is dropped. Text that is hexadecimal only in part counts as nothing, so "4x" is not taken as
// 4.
TEST_F(KeptAttributesTest, StrangeStoredValuesGiveOnlyKnownBits) {
    WriteText(dir / "f", "x");
    struct Case {
        const char* value;
        DWORD attributes;
    } cases[] = {
        {"24", kSystem | kArchive},
        {"ff", kSystem | kArchive},
        {"1", FILE_ATTRIBUTE_NORMAL},
        {"zz", FILE_ATTRIBUTE_NORMAL},
        {"4x", FILE_ATTRIBUTE_NORMAL},
        {"", FILE_ATTRIBUTE_NORMAL},
        {"00000000000000000004", FILE_ATTRIBUTE_NORMAL},  // longer than any value written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Flag 0 creates the attribute or replaces it, so every case overwrites the previous
        // value. The length leaves out the terminating null.
        ASSERT_EQ(setxattr((dir / "f").c_str(), kName, c.value, strlen(c.value), 0), 0);
        EXPECT_EQ(Attributes(dir / "f"), c.attributes);
    }
}

// Setting bits on a link succeeds but stores nothing. The target must show neither the system bit
// nor a lost write bit, which it would if the call followed the link.
TEST_F(KeptAttributesTest, LinksCarryNoKeptBitsAndTheirTargetIsLeftAlone) {
    WriteText(dir / "f", "x");
    fs::create_symlink(dir / "f", dir / "link");
    EXPECT_TRUE(Set(dir / "link", kSystem | FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Attributes(dir / "link"), FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(Attributes(dir / "f"), FILE_ATTRIBUTE_NORMAL);
}

// A file system without user attributes, as the guards make it look.
TEST_F(KeptAttributesTest, WithoutUserAttributesKeptBitsReadClearAndCannotBeSet) {
    WriteText(dir / "f", "x");
    ASSERT_TRUE(Set(dir / "f", kSystem));  // stored for real; the guards below hide it
    chmod((dir / "f").c_str(), 0444);
    // The system bit is really on the file, so a reader that got its value past these guards would
    // report it and fail the expectations below.
    FileFaultGuard get("getxattr", 1, ENOTSUP, 1000);
    FileFaultGuard lget("lgetxattr", 1, ENOTSUP, 1000);
    FileFaultGuard getAt("getxattrat", 1, ENOTSUP, 1000);
    FileFaultGuard set("lsetxattr", 1, ENOTSUP, 1000);
    FileFaultGuard remove("lremovexattr", 1, ENOTSUP, 1000);
    EXPECT_EQ(Attributes(dir / "f"), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(FoundAttributes(dir / "f"), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(HandleAttributes(dir / "f"), FILE_ATTRIBUTE_READONLY);

    // A kept bit that cannot be stored fails the whole call, after a single attempt to write it.
    EXPECT_FALSE(Set(dir / "f", FILE_ATTRIBUTE_READONLY | kArchive));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ModeOf(dir / "f"), 0444u);  // the moment's owner write is taken back
    EXPECT_EQ(set.failures(), 1);

    // Asking for neither writes nothing, so the read-only bit still works there.
    EXPECT_TRUE(Set(dir / "f", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ModeOf(dir / "f"), 0644u);
    EXPECT_TRUE(Set(dir / "f", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(ModeOf(dir / "f"), 0444u);
    // The counts have not moved, so the two successes above did not come from trying a write or a
    // removal and ignoring its error.
    EXPECT_EQ(set.failures(), 1);
    EXPECT_EQ(remove.failures(), 0);
}

// Enumeration reads the bits with one call relative to the folder where the kernel has it, and through the
// folder's descriptor path where it does not (before Linux 6.13): the same bits either way.
TEST_F(KeptAttributesTest, EnumerationReadsKeptBitsWithOrWithoutTheFolderRelativeCall) {
    WriteText(dir / "f", "x");
    fs::create_directory(dir / "d");
    ASSERT_TRUE(Set(dir / "f", kSystem));
    ASSERT_TRUE(Set(dir / "d", kArchive));
    EXPECT_EQ(FoundAttributes(dir / "f"), kSystem);
    EXPECT_EQ(FoundAttributes(dir / "d"), kArchive | FILE_ATTRIBUTE_DIRECTORY);
    // ENOSYS is the kernel's answer to a call it does not have. The finds above ran without the
    // guard and set the results that the fallback must match.
    FileFaultGuard oldKernel("getxattrat", 1, ENOSYS, 1000);
    EXPECT_EQ(FoundAttributes(dir / "f"), kSystem);
    EXPECT_EQ(FoundAttributes(dir / "d"), kArchive | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(FoundAttributes(dir / "f"), kSystem);
    // Three finds ran under the guard but only one call failed, so the first ENOSYS is remembered.
    EXPECT_EQ(oldKernel.failures(), 1) << "asked once, then no more";
}

// When the stored bits cannot be removed, the read-only half of the request must not take effect
// either: the item keeps its system bit and its owner's write permission.
TEST_F(KeptAttributesTest, AFailedRemovalKeepsTheBitsAndTheMode) {
    WriteText(dir / "f", "x");
    ASSERT_TRUE(Set(dir / "f", kSystem));
    FileFaultGuard remove("lremovexattr", 1, EIO);
    EXPECT_FALSE(Set(dir / "f", FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(Attributes(dir / "f"), kSystem);
    EXPECT_EQ(ModeOf(dir / "f") & 0200u, 0200u);
}

}  // namespace
