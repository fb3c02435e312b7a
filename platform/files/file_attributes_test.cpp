/*
 * Checks the attribute, delete and move calls against real items in a fresh temporary folder,
 * comparing both the returned value and the error left in GetLastError. Modes are set with chmod
 * and read back with lstat, so each expectation rests on actual permission bits. Where a kernel
 * failure is needed, a FileFaultGuard makes one numbered call fail with a chosen errno while the
 * others go through. The move tests run once without a guard and once with one that forces the
 * fallback route, and both routes must give the same results.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::FileFaultGuard;
using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;
namespace fs = std::filesystem;

// Uses lstat so a link would report its own mode, and masks off the file type so the result
// compares directly with values such as 0444.
mode_t ModeOf(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(FileAttributesTest, AttributesFollowTypeNameAndOwnerWriteBit) {
    TempDir dir;
    WriteText(dir / "plain", "x");
    WriteText(dir / ".hidden", "x");
    WriteText(dir / "locked", "x");
    chmod((dir / "locked").c_str(), 0444);
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / ".config");
    // The link points at a folder, yet its row expects no directory bit, because the lookup stops
    // at the link itself.
    fs::create_symlink(dir / "sub", dir / "link");
    struct Case {
        const char* name;
        DWORD attributes;
    } cases[] = {
        {"plain", FILE_ATTRIBUTE_NORMAL},       {".hidden", FILE_ATTRIBUTE_HIDDEN},
        {"locked", FILE_ATTRIBUTE_READONLY},    {"sub", FILE_ATTRIBUTE_DIRECTORY},
        {"sub/", FILE_ATTRIBUTE_DIRECTORY},     {".config", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
        {"link", FILE_ATTRIBUTE_REPARSE_POINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileAttributesW(Wide(dir.path().string() + "/" + c.name).c_str()), c.attributes);
    }
    EXPECT_EQ(GetFileAttributesW(Wide(dir / "missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The kernel reports ENOENT both here and for the lookup above, so the differing error codes
    // must come from examining the path.
    EXPECT_EQ(GetFileAttributesW(Wide(dir / "missing" / "deeper").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FileAttributesTest, ReadOnlyClearsEveryWriteBitAndClearingRestoresOwnerWrite) {
    TempDir dir;
    WriteText(dir / "f", "x");
    // Starting from 0666 gives all three write bits something to lose: read-only takes away 0222
    // and leaves 0444.
    chmod((dir / "f").c_str(), 0666);
    auto path = Wide(dir / "f");
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(ModeOf(dir / "f"), 0444u);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    // Clearing read-only adds just the owner's 0200 to 0444, giving 0644; the earlier group and
    // other write bits are not remembered.
    EXPECT_EQ(ModeOf(dir / "f"), 0644u);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(SetFileAttributesW(Wide(dir / "missing").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DeleteFileWTest, RefusesReadOnlyFilesAndFolders) {
    TempDir dir;
    WriteText(dir / "locked", "x");
    chmod((dir / "locked").c_str(), 0444);
    fs::create_directory(dir / "sub");
    auto locked = Wide(dir / "locked");

    // The kernel would allow this unlink, since it checks the folder's permissions, so the refusal
    // comes from DeleteFileW testing the owner write bit.
    EXPECT_FALSE(DeleteFileW(locked.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(dir / "locked"));
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(locked.c_str()));
    EXPECT_FALSE(fs::exists(dir / "locked"));

    EXPECT_FALSE(DeleteFileW(Wide(dir / "sub").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(Wide(dir / "locked").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DeleteFileWTest, RemovesALinkNotItsTarget) {
    TempDir dir;
    WriteText(dir / "target", "keep");
    // A read-only target shows that its mode does not block deleting the link.
    chmod((dir / "target").c_str(), 0444);
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_TRUE(DeleteFileW(Wide(dir / "link").c_str()));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(ReadText(dir / "target"), "keep");
}

TEST(DeleteFileWTest, FaultGuardFailsOnlyTheNamedCall) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) WriteText(dir / name, "x");
    // The second unlink fails with EIO, so "a" and "c" go and "b" stays. The guard is declared
    // after dir and is therefore destroyed before it.
    FileFaultGuard guard("unlink", 2, EIO);
    EXPECT_TRUE(DeleteFileW(Wide(dir / "a").c_str()));
    EXPECT_FALSE(DeleteFileW(Wide(dir / "b").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    EXPECT_TRUE(DeleteFileW(Wide(dir / "c").c_str()));
    EXPECT_TRUE(fs::exists(dir / "b"));
    // The failed call counts too.
    EXPECT_EQ(guard.calls(), 3);
}

// Runs each move case twice: with the kernel's no-replace rename and as on a file system that
// refuses the flag (link and unlink, or a look before renaming a folder).
class MoveFileWTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // EINVAL is one of the errors that lead to the fallback. Failing just the first call
        // matters for folders, whose fallback calls renameat2 again without the flag.
        if (GetParam()) refuseFlag_ = std::make_unique<FileFaultGuard>("renameat2", 1, EINVAL);
    }
    std::unique_ptr<FileFaultGuard> refuseFlag_;
};

TEST_P(MoveFileWTest, NeverReplacesAnExistingTarget) {
    TempDir dir;
    WriteText(dir / "a", "first");
    WriteText(dir / "b", "second");
    EXPECT_FALSE(MoveFileW(Wide(dir / "a").c_str(), Wide(dir / "b").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadText(dir / "a"), "first");
    EXPECT_EQ(ReadText(dir / "b"), "second");
}

TEST_P(MoveFileWTest, MovesFilesAndFolders) {
    TempDir dir;
    WriteText(dir / "a", "first");
    fs::create_directories(dir / "tree" / "inner");
    WriteText(dir / "tree" / "inner" / "f", "deep");
    ASSERT_TRUE(MoveFileW(Wide(dir / "a").c_str(), Wide(dir / "renamed").c_str()));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(ReadText(dir / "renamed"), "first");
    // The file move used up the guard's single failure, so the folder move needs a new one.
    // Resetting first destroys the old guard before the next is constructed.
    refuseFlag_.reset();
    if (GetParam()) refuseFlag_ = std::make_unique<FileFaultGuard>("renameat2", 1, EINVAL);
    ASSERT_TRUE(MoveFileW(Wide(dir / "tree").c_str(), Wide(dir / "moved").c_str()));
    EXPECT_EQ(ReadText(dir / "moved" / "inner" / "f"), "deep");
}

TEST_P(MoveFileWTest, TellsMissingItemFromMissingTargetFolder) {
    TempDir dir;
    WriteText(dir / "a", "x");
    EXPECT_FALSE(MoveFileW(Wide(dir / "missing").c_str(), Wide(dir / "b").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    refuseFlag_.reset();
    if (GetParam()) refuseFlag_ = std::make_unique<FileFaultGuard>("renameat2", 1, EINVAL);
    // The item exists but the target's folder does not; both give ENOENT, and MoveFileW tells them
    // apart by looking up the source again.
    EXPECT_FALSE(MoveFileW(Wide(dir / "a").c_str(), Wide(dir / "nowhere" / "b").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(fs::exists(dir / "a"));
}

INSTANTIATE_TEST_SUITE_P(RenameFlag, MoveFileWTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("LinkFallback") : std::string("NoReplaceFlag");
                         });

}  // namespace
