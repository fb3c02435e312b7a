#include "platform/files/copy_file.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/last_error.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;

TEST(CopyFile, CopiesTheBytesAndThePermissionBits) {
    TempDir dir;
    WriteText(dir / "program", std::string(300000, 'p'));
    fs::permissions(dir / "program", fs::perms(0750));
    ASSERT_TRUE(CopyFileW(Wide(dir / "program").c_str(), Wide(dir / "copy").c_str(), FALSE));
    EXPECT_EQ(std::string(300000, 'p'), ReadText(dir / "copy"));
    EXPECT_EQ(fs::perms(0750), fs::status(dir / "copy").permissions() & fs::perms::all);
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())) << "no temp file left";
}

TEST(CopyFile, ReplacesOnlyWhenAllowedAndAFailedWriteLeavesTheOldTarget) {
    TempDir dir;
    WriteText(dir / "new", "new content");
    WriteText(dir / "target", "old");
    EXPECT_FALSE(CopyFileW(Wide(dir / "new").c_str(), Wide(dir / "target").c_str(), TRUE));
    EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());
    {
        vesku::test::FileFaultGuard guard("write", 1, ENOSPC);
        EXPECT_FALSE(CopyFileW(Wide(dir / "new").c_str(), Wide(dir / "target").c_str(), FALSE));
        EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    }
    EXPECT_EQ("old", ReadText(dir / "target"));
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    EXPECT_TRUE(CopyFileW(Wide(dir / "new").c_str(), Wide(dir / "target").c_str(), FALSE));
    EXPECT_EQ("new content", ReadText(dir / "target"));
}

TEST(CopyFile, ATargetLinkIsReplacedNotFollowed) {
    TempDir dir;
    WriteText(dir / "new", "new");
    WriteText(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "target");
    ASSERT_TRUE(CopyFileW(Wide(dir / "new").c_str(), Wide(dir / "target").c_str(), FALSE));
    EXPECT_FALSE(fs::is_symlink(dir / "target"));
    EXPECT_EQ("keep", ReadText(dir / "elsewhere"));
}

TEST(CopyFile, MissingSourceOrFolderAndCopyOntoItself) {
    TempDir dir;
    WriteText(dir / "a", "a");
    EXPECT_FALSE(CopyFileW(Wide(dir / "none").c_str(), Wide(dir / "b").c_str(), FALSE));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(CopyFileW(Wide(dir / "a").c_str(), Wide(dir / "no/b").c_str(), FALSE));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_TRUE(CopyFileW(Wide(dir / "a").c_str(), Wide(dir / "a").c_str(), FALSE));
    EXPECT_EQ("a", ReadText(dir / "a"));
}

}  // namespace
