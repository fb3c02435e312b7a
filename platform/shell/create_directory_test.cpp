/*
 * Runs SHCreateDirectoryExW against real temporary folders, checking both the code it returns and
 * what then stands on disk.
 */
#include "platform/shell/create_directory.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/last_error.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::TempDir;
using vesku::test::Wide;

TEST(CreateDirectory, MakesEveryMissingFolderAndNamesWhatIsThere) {
    TempDir dir;
    // The trailing slash is cut before the walk starts, so c is the last component and is made
    // just once.
    EXPECT_EQ(0, SHCreateDirectoryExW(nullptr, Wide(dir / "a/b/c/").c_str(), nullptr));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_EQ(static_cast<int>(ERROR_ALREADY_EXISTS),
              SHCreateDirectoryExW(nullptr, Wide(dir / "a/b").c_str(), nullptr));
    vesku::test::WriteText(dir / "file", "x");
    EXPECT_EQ(static_cast<int>(ERROR_ALREADY_EXISTS),
              SHCreateDirectoryExW(nullptr, Wide(dir / "file").c_str(), nullptr));
    // Creating "file" reports that it exists, but neither its attributes nor "file/." show a
    // folder, so the walk stops there with the path error.
    EXPECT_EQ(static_cast<int>(ERROR_PATH_NOT_FOUND),
              SHCreateDirectoryExW(nullptr, Wide(dir / "file/sub").c_str(), nullptr));
    EXPECT_EQ(static_cast<int>(ERROR_PATH_NOT_FOUND), SHCreateDirectoryExW(nullptr, u"relative/x", nullptr));
    EXPECT_EQ(static_cast<int>(ERROR_PATH_NOT_FOUND), GetLastError());
}

TEST(CreateDirectory, AFolderReachedThroughALinkIsPassed) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(0, SHCreateDirectoryExW(nullptr, Wide(dir / "link/new").c_str(), nullptr));
    EXPECT_TRUE(fs::is_directory(dir / "real/new"));
}

// A code other than ERROR_ALREADY_EXISTS ends the walk at once and comes back as it is; here
// ENOSPC arrives as ERROR_DISK_FULL.
TEST(CreateDirectory, AFailedCreationGivesItsCode) {
    TempDir dir;
    vesku::test::FileFaultGuard guard("mkdir", 2, ENOSPC);
    EXPECT_EQ(static_cast<int>(ERROR_DISK_FULL), SHCreateDirectoryExW(nullptr, Wide(dir / "x/y/z").c_str(), nullptr));
}

}  // namespace
