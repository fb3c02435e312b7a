/*
 * Runs EnsurePrivateFolder and GetTempPathW against real folders in a TempDir. Modes are read back
 * with ModeOf to show what was made and that a refused entry keeps its mode. The refusal test
 * gives a folder to another owner, so it needs root.
 */
#include "platform/system/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/last_error.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

// Permission bits of the entry itself, without the type bits; lstat keeps a link from showing its
// target's mode. 0 when the entry cannot be read.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(PrivateFolder, MissingFolderIsMadePrivate) {
    TempDir dir;
    const fs::path folder = dir / "made";
    // With no umask in the way, the 0700 must come from the call itself.
    const mode_t old = umask(0);
    EXPECT_EQ(0u, platform::EnsurePrivateFolder(folder.string()));
    umask(old);
    EXPECT_EQ(0700u, ModeOf(folder));
    EXPECT_EQ(0u, platform::EnsurePrivateFolder(folder.string()));  // and the one there is accepted
}

// Each folder is refused as found: nothing of it is changed.
TEST(PrivateFolder, UnsafeFoldersAreRefusedUntouched) {
    TempDir dir;
    const fs::path wide = dir / "wide";
    fs::create_directory(wide);
    // Set by chmod because the umask also shapes the mode a new folder gets.
    chmod(wide.c_str(), 0755);
    const fs::path target = dir / "target";
    fs::create_directory(target);
    chmod(target.c_str(), 0700);
    const fs::path link = dir / "link";
    // The target would pass on its own, so only the link can cause the refusal.
    fs::create_directory_symlink(target, link);
    const fs::path file = dir / "file";
    { std::ofstream(file) << "x"; }
    const fs::path foreign = dir / "foreign";
    fs::create_directory(foreign);
    // Private in mode, so the owner alone decides.
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(0, lchown(foreign.c_str(), 65534, 65534)) << "the tests run as root";

    struct Case {
        const char* what;
        fs::path path;
        mode_t mode;
    } cases[] = {{"0755", wide, 0755},
                 {"symbolic link", link, 0777},
                 {"file", file, ModeOf(file)},
                 {"another user's", foreign, 0700}};
    for (const Case& c : cases) {
        EXPECT_EQ(ERROR_ACCESS_DENIED, platform::EnsurePrivateFolder(c.path.string())) << c.what;
        EXPECT_EQ(c.mode, ModeOf(c.path)) << c.what;
    }
    struct stat info {};
    lstat(foreign.c_str(), &info);
    EXPECT_EQ(65534u, info.st_uid);
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(PrivateFolder, TempPathIsPerUserFolderInTmpdir) {
    TempDir dir;
    // The trailing slash checks that the result has a single one before the folder name.
    EnvironmentGuard env{{"TMPDIR", dir.path().string() + "/"}};
    WCHAR buffer[600];
    const DWORD length = GetTempPathW(600, buffer);
    const std::string expected = (dir.path() / ("quorbel-vesku-" + std::to_string(geteuid()))).string() + "/";
    ASSERT_EQ(expected.size(), length);
    EXPECT_EQ(expected, Narrow(std::u16string_view(buffer, length)));
    EXPECT_EQ(0700u, ModeOf(expected.substr(0, expected.size() - 1)));
    EXPECT_EQ(length + 1, GetTempPathW(3, buffer));  // too small: the size needed
}

TEST(PrivateFolder, TempPathRefusesAWiderFolderInPlace) {
    TempDir dir;
    EnvironmentGuard env{{"TMPDIR", dir.path().string()}};
    const fs::path planted = dir / ("quorbel-vesku-" + std::to_string(geteuid()));
    fs::create_directory(planted);
    chmod(planted.c_str(), 0777);
    WCHAR buffer[600];
    // Cleared first, so the code read below comes from the refused call.
    SetLastError(0);
    EXPECT_EQ(0u, GetTempPathW(600, buffer));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // Still 0777: the folder was not narrowed to make it pass.
    EXPECT_EQ(0777u, ModeOf(planted));
}

}  // namespace
}  // namespace vesku::test
