/*
 * Deletes real files through SHFileOperationW and checks what arrives in the trash's files and
 * info folders. The fixture fixes the data folder and the clock, so the paths and dates in the
 * info files can be compared as exact text. Delete and List build the operation the way a caller
 * must, and ExpectInfo compares a whole info file. Most cases stay on one file system; the last
 * two mount a tmpfs to reach the trash at a mount's top, and are skipped where mounting is not
 * permitted.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "platform/shell/shell_files.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::EnvironmentGuard;
using vesku::test::FakeClock;
using vesku::test::FileFaultGuard;
using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;
namespace fs = std::filesystem;

// A home whose data folder holds the trash; the items to delete live beside it on the same file system.
// The clock reads 2024-01-01 00:00:00 UTC, one hour east of Greenwich.
class TrashTest : public testing::Test {
protected:
    void SetUp() override {
        // The Trash folder itself is not made here, so the code under test has to create it.
        fs::create_directory(home_ / "data");
        fs::create_directory(home_ / "work");
        clock_.SetUtcOffsetSeconds(3600);
    }

    fs::path Trash() const { return home_ / "data" / "Trash"; }
    fs::path Work() const { return home_ / "work"; }

    // Deletes the listed paths with the flags the runtime passes.
    int Delete(const std::u16string& list,
               WORD flags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI) {
        SHFILEOPSTRUCTW op{};
        op.wFunc = FO_DELETE;
        op.pFrom = list.c_str();
        op.fFlags = flags;
        // Starts as TRUE so that the check after the call proves the operation cleared it, on
        // failures as well.
        op.fAnyOperationsAborted = TRUE;
        int result = SHFileOperationW(&op);
        EXPECT_FALSE(op.fAnyOperationsAborted);
        return result;
    }
    // Joins the paths into the zero-separated form that pFrom takes: "/a" and "/b" become "/a", 0,
    // "/b", 0.
    static std::u16string List(std::initializer_list<fs::path> paths) {
        std::u16string list;
        for (const fs::path& p : paths) {
            list += Wide(p);
            list.push_back(0);
        }
        return list;  // the string's own terminator is the list's second zero
    }

    // Must be declared before environment_, which reads its path when it is built.
    TempDir home_;
    EnvironmentGuard environment_{{"XDG_DATA_HOME", (home_ / "data").string()}, {"HOME", home_.path().string()}};
    FakeClock clock_;
};

// Mounts a small tmpfs in a mount namespace of this test process alone, so the machine never sees it.
bool MountPrivateTmpfs(const fs::path& where) {
    // The order matters: the new namespace comes first, then its mounts are made private, since
    // shared ones would pass the tmpfs on to the original namespace. A failing step ends the chain
    // and leaves errno for the skip message. The process stays in the new namespace afterwards.
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("vesku-test", where.c_str(), "tmpfs", 0, "size=1m") == 0;
}

void ExpectInfo(const fs::path& info, const std::string& path) {
    std::string text = ReadText(info);
    // The info file holds local time: midnight UTC plus the 3600 seconds from SetUp gives
    // 01:00:00.
    EXPECT_EQ(text, "[Trash Info]\nPath=" + path + "\nDeletionDate=2024-01-01T01:00:00\n");
}

TEST_F(TrashTest, FileAndFolderLandWithTheirInfo) {
    WriteText(Work() / "report.txt", "data");
    fs::create_directories(Work() / "album" / "inner");
    WriteText(Work() / "album" / "inner" / "p.jpg", "img");
    // Two items in one call show that the list is walked past its first zero.
    ASSERT_EQ(Delete(List({Work() / "report.txt", Work() / "album"})), 0);

    EXPECT_FALSE(fs::exists(Work() / "report.txt"));
    EXPECT_FALSE(fs::exists(Work() / "album"));
    EXPECT_EQ(ReadText(Trash() / "files" / "report.txt"), "data");
    // A folder is moved as a whole, so its contents need no info files of their own.
    EXPECT_EQ(ReadText(Trash() / "files" / "album" / "inner" / "p.jpg"), "img");
    ExpectInfo(Trash() / "info" / "report.txt.trashinfo", (Work() / "report.txt").string());
    ExpectInfo(Trash() / "info" / "album.trashinfo", (Work() / "album").string());
    struct stat st;
    ASSERT_EQ(stat(Trash().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrashTest, PathIsPercentEncoded) {
    // In the Path line the blank (0x20) becomes %20 and the percent sign (0x25) becomes %25, while
    // slashes stay. The info file's own name is not encoded.
    fs::create_directory(Work() / "a b%");
    WriteText(Work() / "a b%" / "\xc3\xa9t\xc3\xa9.txt", "x");  // "été.txt"
    ASSERT_EQ(Delete(List({Work() / "a b%" / "\xc3\xa9t\xc3\xa9.txt"})), 0);
    ExpectInfo(Trash() / "info" / "\xc3\xa9t\xc3\xa9.txt.trashinfo", Work().string() + "/a%20b%25/%C3%A9t%C3%A9.txt");
}

TEST_F(TrashTest, TakenNamesGetNumberedOnes) {
    WriteText(Work() / "f", "1");
    ASSERT_EQ(Delete(List({Work() / "f"})), 0);
    WriteText(Work() / "f", "2");
    ASSERT_EQ(Delete(List({Work() / "f"})), 0);
    // A leftover item without info also holds its name.
    WriteText(Trash() / "files" / "f.3", "stray");
    WriteText(Work() / "f", "4");
    // The names f and f.2 are refused because their info files exist. For f.3 the info file can be
    // created, but the move meets the stray item, so that info file is removed and f.4 is used.
    ASSERT_EQ(Delete(List({Work() / "f"})), 0);

    EXPECT_EQ(ReadText(Trash() / "files" / "f"), "1");
    EXPECT_EQ(ReadText(Trash() / "files" / "f.2"), "2");
    EXPECT_EQ(ReadText(Trash() / "files" / "f.3"), "stray");
    EXPECT_EQ(ReadText(Trash() / "files" / "f.4"), "4");
    EXPECT_TRUE(fs::exists(Trash() / "info" / "f.2.trashinfo"));
    EXPECT_FALSE(fs::exists(Trash() / "info" / "f.3.trashinfo")) << "the reservation for a taken name is undone";
    ExpectInfo(Trash() / "info" / "f.4.trashinfo", (Work() / "f").string());
}

TEST_F(TrashTest, RefusesWhatItCannotPlaceAndLeavesTheTrashUntouched) {
    WriteText(Work() / "f", "x");
    // The three bad paths are refused while the list is read, even the one with ".." that leads to
    // an existing file. FOF_SILENT alone lacks FOF_ALLOWUNDO, so the call refuses instead of
    // deleting for good. The missing item fails before a trash folder is chosen.
    struct Case {
        std::u16string list;
        WORD flags;
        int result;
    } cases[] = {
        {List({"relative/f"}), FOF_ALLOWUNDO, int(ERROR_INVALID_PARAMETER)},
        {List({Work() / ".." / "work" / "f"}), FOF_ALLOWUNDO, int(ERROR_INVALID_PARAMETER)},
        {List({"/"}), FOF_ALLOWUNDO, int(ERROR_INVALID_PARAMETER)},
        {List({Work() / "f"}), FOF_SILENT, int(ERROR_NOT_SUPPORTED)},
        {List({Work() / "missing"}), FOF_ALLOWUNDO, int(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vesku::test::Narrow(c.list));
        EXPECT_EQ(Delete(c.list, c.flags), c.result);
    }
    EXPECT_TRUE(fs::exists(Work() / "f"));
    // The info folder may be absent or empty; is_empty would throw on an absent one, so exists is
    // asked first.
    EXPECT_FALSE(fs::exists(Trash() / "info") && !fs::is_empty(Trash() / "info"));
}

TEST_F(TrashTest, FailedMoveRemovesTheInfoFile) {
    WriteText(Work() / "f", "x");
    // The move comes after the info file has been written, so making it fail shows whether that
    // file is taken back.
    FileFaultGuard guard("renameat2", 1, EACCES);
    EXPECT_EQ(Delete(List({Work() / "f"})), int(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadText(Work() / "f"), "x");
    // Both folders exist by now, as they are made before a name is reserved.
    EXPECT_TRUE(fs::is_empty(Trash() / "info"));
    EXPECT_TRUE(fs::is_empty(Trash() / "files"));
}

// A file on another file system goes to the trash at the top of that mount, never across devices.
TEST_F(TrashTest, OtherFileSystemUsesItsOwnTrash) {
    fs::path mountPoint = home_ / "mnt";
    fs::create_directory(mountPoint);
    if (!MountPrivateTmpfs(mountPoint)) GTEST_SKIP() << "cannot mountPoint a tmpfs here: " << strerror(errno);
    fs::create_directory(mountPoint / "docs");
    WriteText(mountPoint / "docs" / "f.txt", "far");
    int result = Delete(List({mountPoint / "docs" / "f.txt"}));
    fs::path trash = mountPoint / (".Trash-" + std::to_string(getuid()));
    // From here on the checks are EXPECT and not ASSERT, so a failed one still reaches the unmount
    // below.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadText(trash / "files" / "f.txt"), "far");
    // In a mount's own trash the path is written relative to the mount top, without a leading
    // slash.
    ExpectInfo(trash / "info" / "f.txt.trashinfo", "docs/f.txt");
    struct stat st;
    EXPECT_EQ(lstat(trash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(Trash() / "files" / "f.txt"));
    // Has to happen before home_ is destroyed, because a folder that is still a mount point cannot
    // be removed. MNT_DETACH works even if something there is still in use.
    umount2(mountPoint.c_str(), MNT_DETACH);
}

TEST_F(TrashTest, ForeignMountTrashIsRefused) {
    fs::path mountPoint = home_ / "mnt";
    fs::create_directory(mountPoint);
    if (!MountPrivateTmpfs(mountPoint)) GTEST_SKIP() << "cannot mountPoint a tmpfs here: " << strerror(errno);
    // Someone else prepared ".Trash-<uid>" as a link to a place of their choosing.
    fs::create_directory(mountPoint / "elsewhere");
    fs::create_directory_symlink(mountPoint / "elsewhere", mountPoint / (".Trash-" + std::to_string(getuid())));
    WriteText(mountPoint / "f", "x");
    // Creating the trash folder finds the name taken, and the check that follows looks at the link
    // itself, not its destination, so it sees no folder and refuses with EACCES.
    EXPECT_EQ(Delete(List({mountPoint / "f"})), int(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadText(mountPoint / "f"), "x");
    // Had the link been followed, the files and info folders would now be in here.
    EXPECT_TRUE(fs::is_empty(mountPoint / "elsewhere"));
    umount2(mountPoint.c_str(), MNT_DETACH);
}

}  // namespace
