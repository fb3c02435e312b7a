/*
 * Runs the file operations on real items in a temporary directory and checks the return value, the
 * last error and what is left on disk. A fault guard named after a system call counts those calls,
 * fails one or kills the process at one, which makes the order of flush, rename and folder syncs
 * observable. The closing test needs no files: it swaps the host name function and puts the old
 * one back.
 */
#include "platform/files/file_operations.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/handle.h"
#include "platform/files/file_calls.h"
#include "platform/system/computer_name.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::Wide;

// gtest builds a new fixture object for each test, so every test has its own directory object and
// can reuse names such as "target".
class FileOperationsTest : public ::testing::Test {
protected:
    std::u16string P(const std::string& name) const { return Wide((dir / name).string()); }
    // The temporary stream is destroyed at the end of the statement, so the content is written and
    // the file closed before the next call looks at it. An existing file is truncated; a missing
    // parent folder is not created.
    void Write(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file exists.
    std::string Read(const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    vesku::test::TempDir dir;
};

TEST_F(FileOperationsTest, MoveFileExReplacesOnlyWhenAsked) {
    Write("a", "A");
    Write("b", "B");
    EXPECT_FALSE(MoveFileExW(P("a").c_str(), P("b").c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read("b"), "B");
    EXPECT_TRUE(MoveFileExW(P("a").c_str(), P("b").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(Read("b"), "A");
    // This move and the one into "nodir" both fail with ENOENT. SetMoveError tells them apart by
    // looking up the source: missing here, present below, where the target's folder must be what
    // is lacking.
    EXPECT_FALSE(MoveFileExW(P("missing").c_str(), P("c").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileExW(P("b").c_str(), P("nodir/c").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileOperationsTest, MoveWriteThroughFlushesItemAndBothFolders) {
    fs::create_directory(dir / "from");
    fs::create_directory(dir / "to");
    Write("from/a", "A");
    // The move makes far fewer than 1000 syncs, so the guard never injects its error and only
    // counts.
    vesku::test::FileFaultGuard countSyncs("fsync", 1000, EIO);
    EXPECT_TRUE(MoveFileExW(P("from/a").c_str(), P("to/a").c_str(), MOVEFILE_WRITE_THROUGH));
    // One sync for the item before the rename, then one each for "to" and "from", which are
    // different folders.
    EXPECT_EQ(countSyncs.calls(), 3);
}

// A temporary file renamed onto its target in the same folder: the folder's one sync carries both
// names, so it is synced once, not once per name.
TEST_F(FileOperationsTest, MoveWriteThroughInOneFolderSyncsTheFolderOnce) {
    for (const DWORD replace : {DWORD{0}, DWORD{MOVEFILE_REPLACE_EXISTING}}) {
        SCOPED_TRACE(replace);
        // The first round leaves a "target" behind. Each round starts without one, since a move
        // without the replace flag is refused when the name exists.
        fs::remove(dir / "target");
        Write("tmp", "NEW");
        if (replace != 0) Write("target", "OLD");
        vesku::test::FileFaultGuard countSyncs("fsync", 1000, EIO);
        EXPECT_TRUE(MoveFileExW(P("tmp").c_str(), P("target").c_str(), replace | MOVEFILE_WRITE_THROUGH));
        EXPECT_EQ(countSyncs.calls(), 2);  // the item, then its folder
        EXPECT_EQ(Read("target"), "NEW");
    }
}

// The engine names a share's items through the folder its walk holds ("/proc/self/fd/N/name"), one
// walk per name: one folder under two names still needs one sync, two folders still need both.
TEST_F(FileOperationsTest, MoveWriteThroughSyncsEachFolderOnceWhateverItIsCalled) {
    fs::create_directory(dir / "other");
    struct Case {
        const char* fromFolder;
        const char* toFolder;
        int syncs;  // the item, then each folder
    };
    for (const Case& c : {Case{"", "", 2}, Case{"other", "", 3}, Case{"", "other", 3}}) {
        SCOPED_TRACE(std::string(c.fromFolder) + " -> " + c.toFolder);
        // An empty folder name stands for the test directory itself.
        const auto in = [](const std::string& folder, const std::string& name) {
            return folder.empty() ? name : folder + "/" + name;
        };
        fs::remove(dir / in(c.toFolder, "target"));
        Write(in(c.fromFolder, "tmp"), "NEW");
        // Each side gets its own open even when both name one folder. Both descriptors are open
        // together, so their numbers differ and so do the two path texts; only comparing device
        // and inode can then find the folders equal.
        const int fromFd = open((dir / c.fromFolder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int toFd = open((dir / c.toFolder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fromFd, 0);
        ASSERT_GE(toFd, 0);
        const std::string from = "/proc/self/fd/" + std::to_string(fromFd) + "/tmp";
        const std::string to = "/proc/self/fd/" + std::to_string(toFd) + "/target";
        {
            vesku::test::FileFaultGuard countSyncs("fsync", 1000, EIO);
            EXPECT_TRUE(MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH));
            EXPECT_EQ(countSyncs.calls(), c.syncs);
        }
        close(fromFd);
        close(toFd);
        EXPECT_EQ(Read(in(c.toFolder, "target")), "NEW");
    }
}

TEST_F(FileOperationsTest, AFailingFlushBeforeAWriteThroughMoveRenamesNothing) {
    Write("new", "NEW");
    Write("target", "OLD");
    {
        // The item's flush is the first fsync of the move, so failing call 1 stops it before the
        // mode is copied or anything is renamed. The scope ends the guard before the second half
        // installs its own.
        vesku::test::FileFaultGuard failFlush("fsync", 1, EIO);
        EXPECT_FALSE(
            MoveFileExW(P("new").c_str(), P("target").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        EXPECT_EQ(failFlush.failures(), 1);
    }
    EXPECT_EQ(Read("target"), "OLD");
    EXPECT_EQ(Read("new"), "NEW");
    // The flush comes before the rename: a crash at the rename finds the content already durable.
    vesku::test::FileFaultGuard syncs("fsync", 1000, EIO);
    vesku::test::FileFaultGuard renames("renameat2", 1, EIO);
    EXPECT_FALSE(
        MoveFileExW(P("new").c_str(), P("target").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    // The folder syncs follow only a successful rename, so with the rename failing the single sync
    // counted is the item's own flush.
    EXPECT_EQ(syncs.calls(), 1);
    EXPECT_EQ(Read("target"), "OLD");
}

// Only the read, write and execute bits pass on: a set-user-ID program replaced by another computer's
// content must not become a set-user-ID program with that content.
TEST_F(FileOperationsTest, AReplacingFileTakesOverThePermissionBitsOfTheReplacedOne) {
    struct Case {
        mode_t target;  // 0: no target, a new name
        mode_t expected;
    };
    // The expected mode is the target's masked with 0777: 04755 gives 0755 and 01644 gives 0644.
    // Without a target the new file keeps its own 0640.
    for (const Case& c : {Case{0755, 0755}, Case{0444, 0444}, Case{0600, 0600}, Case{0, 0640}, Case{04755, 0755},
                          Case{02750, 0750}, Case{01644, 0644}, Case{07777, 0777}}) {
        SCOPED_TRACE(c.target);
        fs::remove(dir / "target");
        Write("new", "NEW");
        // Set explicitly because the mode of a created file depends on the umask. 0640 differs
        // from each mode expected after a replacement, so a move that left the bits alone would be
        // noticed.
        ASSERT_EQ(chmod((dir / "new").c_str(), 0640), 0);
        if (c.target != 0) {
            Write("target", "OLD");
            ASSERT_EQ(chmod((dir / "target").c_str(), c.target), 0);
        }
        const DWORD flags = (c.target != 0 ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH;
        ASSERT_TRUE(MoveFileExW(P("new").c_str(), P("target").c_str(), flags));
        struct stat st;
        ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
        // Masked with 07777 rather than 0777, so a set-user-ID, set-group-ID or sticky bit that
        // passed on would fail the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(Read("target"), "NEW");
        chmod((dir / "target").c_str(), 0600);
    }
}

// The guard's kill action ends the process at exactly the chosen call: here the rename of a
// write-through replace, after the flush. The target keeps its old content; the new one is durable.
TEST_F(FileOperationsTest, TheFaultGuardKillsTheProcessAtTheChosenCall) {
    Write("new", "NEW");
    Write("target", "OLD");
    // The kill takes the whole process, so the move runs in a child and the parent inspects the
    // files afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vesku::test::FileFaultGuard kill("renameat2", 1, vesku::test::kKillProcess);
        MoveFileExW(P("new").c_str(), P("target").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        // Reached only when the kill did not happen; the parent then sees a normal exit and fails.
        // _exit skips the destructors and exit handlers the child inherited from the test runner.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(Read("target"), "OLD");
    EXPECT_EQ(Read("new"), "NEW");
}

TEST_F(FileOperationsTest, DirectoriesAreCreatedAndRemoved) {
    EXPECT_TRUE(CreateDirectoryW(P("d").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(P("d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(P("x/y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    Write("d/f", "x");
    EXPECT_FALSE(RemoveDirectoryW(P("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // The file is turned down by the type check, before rmdir is tried.
    EXPECT_FALSE(RemoveDirectoryW(P("d/f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    // The type check looks at the link itself, so a link to a folder is reported as not being a
    // folder.
    fs::create_directory_symlink(dir / "d", dir / "link");
    EXPECT_FALSE(RemoveDirectoryW(P("link").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    fs::remove(dir / "d/f");
    EXPECT_TRUE(RemoveDirectoryW(P("d").c_str()));
    EXPECT_FALSE(fs::exists(dir / "d"));
}

TEST_F(FileOperationsTest, HandleInformationOfAnItemOpenedItself) {
    // The leading dot is what makes the item hidden; the handle call recovers the name through the
    // descriptor's /proc link.
    Write(".f", "hello");
    HANDLE h =
        CreateFileW(P(".f").c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    // The open handle keeps the inode alive after its last name is gone, so the query still
    // succeeds and reports zero links.
    fs::remove(dir / ".f");
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nNumberOfLinks, 0u);
    CloseHandle(h);

    // The link's target does not exist, so the open can succeed only by taking the link itself.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    h = CreateFileW(P("link").c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes, DWORD{FILE_ATTRIBUTE_REPARSE_POINT});
    CloseHandle(h);
}

TEST_F(FileOperationsTest, SetFileTimeChangesOnlyTheGivenTimes) {
    Write("f", "x");
    struct stat before;
    ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);
    HANDLE h = CreateFileW(P("f").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 1601-01-01 plus 1 s and 1 s before 1970: both ends of the conversion.
    const uint64_t early = 116444736000000000ull - 10000000ull + 5;
    FILETIME write{static_cast<DWORD>(early), static_cast<DWORD>(early >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &write));
    CloseHandle(h);
    struct stat after;
    ASSERT_EQ(stat((dir / "f").c_str(), &after), 0);
    // The time lies 9,999,995 ticks before 1970. Division gives 0 s and a negative rest; adding
    // 10,000,000 leaves 5 ticks and borrows a second: -1 s and 500 ns.
    EXPECT_EQ(after.st_mtim.tv_sec, -1);
    EXPECT_EQ(after.st_mtim.tv_nsec, 500);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);

    // Opened with access 0, the descriptor cannot set times; futimens answers EBADF, which
    // SetFileTime reports as access denied.
    HANDLE readOnly = CreateFileW(P("f").c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetFileTime(readOnly, nullptr, nullptr, &write));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
}

// The name is 8 bytes of UTF-8 but 7 UTF-16 units, so a size counted in bytes would show.
int HostNamed(char* buffer, size_t size) {
    snprintf(buffer, size, "build-\xc3\xa9");
    return 0;
}
int HostFailing(char*, size_t) {
    errno = EFAULT;
    return -1;
}

TEST(ComputerNameTest, GivesTheHostNameOrTheSizeNeeded) {
    // The replacement outlasts this test unless undone. The checks are all EXPECT, so a failing
    // one still lets the restore below run.
    auto previous = vesku::platform::SetHostNameFunction(HostNamed);
    WCHAR name[16];
    DWORD size = 16;
    EXPECT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(std::u16string(name), u"build-\u00e9");
    // Seven units hold the name but not its terminator, so the call fails and asks for 8; on
    // success the size excludes the terminator.
    size = 7;
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 8u);
    vesku::platform::SetHostNameFunction(HostFailing);
    size = 16;
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_NE(GetLastError(), 0u);
    vesku::platform::SetHostNameFunction(previous);
    size = 16;
    EXPECT_TRUE(GetComputerNameW(name, &size));
}

}  // namespace
