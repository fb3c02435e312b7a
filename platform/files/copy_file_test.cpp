/*
 * Runs the copy and the clean-up on real files in temporary folders and compares contents,
 * permissions and the names left behind. Failures come from FileFaultGuard, which makes a chosen
 * call fail or kills the process there. The killing cases go through CopyKilledAt, which copies in
 * a forked child so that the test itself lives on to look at the folder.
 */
#include "platform/files/copy_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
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
    // 300000 bytes don't fit the copy's 65536-byte buffer, so at least five reads are needed and
    // the loop is tested too.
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
        // The fault hits the first write, when the temporary file already exists. The inner scope
        // ends the guard before the last copy, which has to succeed.
        vesku::test::FileFaultGuard guard("write", 1, ENOSPC);
        EXPECT_FALSE(CopyFileW(Wide(dir / "new").c_str(), Wide(dir / "target").c_str(), FALSE));
        EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    }
    EXPECT_EQ("old", ReadText(dir / "target"));
    // Only "new" and "target" may remain: the failed copy has to delete its temporary file.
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
    // The rename replaces the link's own entry, so the file it pointed to keeps its text.
    EXPECT_FALSE(fs::is_symlink(dir / "target"));
    EXPECT_EQ("keep", ReadText(dir / "elsewhere"));
}

TEST(CopyFile, MissingSourceOrFolderAndCopyOntoItself) {
    TempDir dir;
    WriteText(dir / "a", "a");
    EXPECT_FALSE(CopyFileW(Wide(dir / "none").c_str(), Wide(dir / "b").c_str(), FALSE));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    // The source opens here; it is creating the temporary file in the missing folder "no" that
    // fails.
    EXPECT_FALSE(CopyFileW(Wide(dir / "a").c_str(), Wide(dir / "no/b").c_str(), FALSE));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    // Source and target have the same device and inode, so the call returns before a temporary
    // file is made.
    EXPECT_TRUE(CopyFileW(Wide(dir / "a").c_str(), Wide(dir / "a").c_str(), FALSE));
    EXPECT_EQ("a", ReadText(dir / "a"));
}

// Runs CopyFileW in a forked child killed at the nth call of `operation`; false when the child was not
// killed there (the copy never reached that call).
bool CopyKilledAt(const fs::path& from, const fs::path& to, const char* operation, int nth) {
    const pid_t child = fork();
    if (child == 0) {
        // The guard is created after the fork, so the fault is set in the child alone.
        vesku::test::FileFaultGuard kill(operation, nth, vesku::test::kKillProcess);
        CopyFileW(Wide(from).c_str(), Wide(to).c_str(), FALSE);
        // _exit ends the child here, without exit handlers inherited from the test program and
        // without returning into the test body.
        _exit(0);
    }
    // Zero reads as a normal exit, so if waitpid fails the function returns false and not a kill.
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A set makes the comparison independent of the order in which the folder is listed.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A caller moves on (a journal records the file as done) once the copy returns: the rename itself must be
// synced, so a second sync, the folder's, follows the rename.
TEST(CopyFile, TheFolderIsSyncedAfterTheRename) {
    TempDir dir;
    WriteText(dir / "new", "new");
    WriteText(dir / "target", "old");
    // The first fsync is the temporary file's, the second the folder's. Death at the second must
    // find the rename done: were the folder synced earlier, the target would still read "old".
    ASSERT_TRUE(CopyKilledAt(dir / "new", dir / "target", "fsync", 2)) << "no sync after the file's own";
    EXPECT_EQ("new", ReadText(dir / "target"));
}

TEST(CopyFile, LeftoversOfAKilledCopyAreFoundAndDeleted) {
    TempDir dir;
    WriteText(dir / "new", "new");
    WriteText(dir / "target", "old");
    // Death at the rename comes after the bytes are written but before the target changes, so
    // "new", "target" and the temporary file make three.
    ASSERT_TRUE(CopyKilledAt(dir / "new", dir / "target", "renameat2", 1));
    ASSERT_EQ(3u, Names(dir.path()).size()) << "the killed copy left its temporary file";
    // Names that only resemble a copy's temporary file, or belong to another target, stay.
    const std::set<std::string> others = {"target.copy-12-", "target.copy--1", "target.copy-x-1", "target.copy-1-2-3",
                                          "other.copy-1-2",  "target.copy-1",  "xtarget.copy-1-2"};
    for (const std::string& name : others) WriteText(dir / name, "keep");
    // This name has the full form with a made-up process id, so it must go as well: matching looks
    // at the form, not at whose id it is.
    WriteText(dir / "target.copy-77-0", "dead copy of another process");
    ASSERT_TRUE(vesku::platform::DeleteCopyLeftovers(Wide(dir / "target").c_str()));
    std::set<std::string> expected = others;
    // Both temporary files are absent from the expected names, the killed child's and the one
    // written above.
    expected.insert({"new", "target"});
    EXPECT_EQ(expected, Names(dir.path()));
    EXPECT_EQ("old", ReadText(dir / "target"));
    EXPECT_TRUE(vesku::platform::DeleteCopyLeftovers(Wide(dir / "none/target").c_str())) << "no folder, nothing left";
}

}  // namespace
