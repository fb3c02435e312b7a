/*
 * Drives the Windows-style file calls against real files in a temporary folder and checks both the
 * result and the last error. Most opens go through the local Open helper, and what reached the
 * disk is then checked by other means, such as stat or reading the text back. The last error
 * belongs to the latest call, so it is read before anything else can replace it. Several tests
 * lean on process-wide state, namely the umask and the lowest free descriptor number, so nothing
 * else in the process may change these while they run.
 */
#include "platform/files/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files/file_operations.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::FileFaultGuard;
using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;

// The wide string is a temporary that lives until the end of the full expression, so its pointer
// stays valid for the whole call. The caller owns the returned handle and must close it.
HANDLE Open(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags,
                       nullptr);
}

// One row: the state of the path before the open, then what the open must return, report and leave
// behind.
struct DispositionCase {
    DWORD disposition;
    // When true, the file holds "old" before the open, so kept and emptied content can be told
    // apart.
    bool exists;
    bool opened;
    // Checked after successful opens too: CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing
    // file and still report ERROR_ALREADY_EXISTS.
    DWORD error;
    const char* contentAfter;  // null: the file is absent afterwards
};

TEST(CreateFileWTest, DispositionsOnExistingAndMissingFiles) {
    // The last two rows use values just outside the valid range of 1 to 5. The row with 0 shows
    // that the refusal leaves existing content alone, the one with 6 that it creates nothing.
    const DispositionCase cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {0, true, false, ERROR_INVALID_PARAMETER, "old"},
        {6, false, false, ERROR_INVALID_PARAMETER, nullptr},
    };
    for (const DispositionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        // A fresh folder for each row keeps a file created by one disposition from being the
        // existing file of the next.
        TempDir dir;
        auto path = dir / "file.txt";
        if (c.exists) WriteText(path, "old");
        HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, c.disposition);
        // Taken at once, because CloseHandle and the checks below may set the last error
        // themselves.
        DWORD error = GetLastError();
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opened);
        EXPECT_EQ(error, c.error);
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(file));
        }
        if (c.contentAfter == nullptr) {
            // Also catches a refused open that created the file before it failed.
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(ReadText(path), c.contentAfter);
        }
    }
}

// A missing last component and a missing folder both come from the kernel as ENOENT, so the layer
// has to look at the parent folder to tell them apart. A regular file used as a folder counts as a
// missing path. The name of 300 characters is over the 255 bytes that common file systems allow
// for one component.
TEST(CreateFileWTest, TellsMissingFileFromMissingFolderAndOverlongName) {
    TempDir dir;
    WriteText(dir / "plain", "x");
    struct Case {
        std::filesystem::path path;
        DWORD error;
    } cases[] = {
        {dir / "missing.txt", ERROR_FILE_NOT_FOUND},
        {dir / "no-folder" / "missing.txt", ERROR_PATH_NOT_FOUND},
        {dir / "plain" / "below-a-file.txt", ERROR_PATH_NOT_FOUND},
        {dir / std::string(300, 'n'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(Open(c.path, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(CreateFileW(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // 0xD800 opens a surrogate pair that the terminator cuts short, so the text has no UTF-8 form
    // and the name is refused as invalid, not reported as missing. The closing 0 is written out
    // because a braced array gets no terminator of its own.
    const char16_t loneSurrogate[] = {u'/', u't', 0xD800, 0};
    EXPECT_EQ(CreateFileW(loneSurrogate, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// Access 0 is among the cases to show that the refusal depends on the missing flag and not on the
// access asked for. With the flag, even write access must open, although POSIX open refuses a
// folder for writing with EISDIR. Reading the time then proves that the handle is usable.
TEST(CreateFileWTest, FolderNeedsBackupSemantics) {
    TempDir dir;
    // The braces give the three values one type, which the list in a range-for needs to be
    // deduced.
    for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_READ | GENERIC_WRITE}, DWORD{0}}) {
        SCOPED_TRACE(access);
        EXPECT_EQ(Open(dir.path(), access, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        HANDLE folder = Open(dir.path(), access, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(folder, INVALID_HANDLE_VALUE);
        FILETIME written{};
        EXPECT_TRUE(GetFileTime(folder, nullptr, nullptr, &written));
        EXPECT_TRUE(CloseHandle(folder));
    }
}

// A handle opened with access 0 serves queries about the item, such as its size, but refuses to
// read its data.
TEST(CreateFileWTest, AccessZeroOpensTheItemWithoutReading) {
    TempDir dir;
    WriteText(dir / "f", "12345");
    HANDLE file = Open(dir / "f", 0, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Starts at a value other than the expected 0, so the check below proves that the call wrote
    // the high half.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(file, &high), 5u);
    EXPECT_EQ(high, 0u);
    char buffer[8];
    // Starts at 99 to show that a refused read still sets the count to 0.
    DWORD read = 99;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(CloseHandle(file));
}

// Write access and the read-only attribute go together here: the mode of a new file binds later
// opens, not the one that creates it.
TEST(CreateFileWTest, ReadOnlyAttributeCreatesFileWithoutWriteBits) {
    TempDir dir;
    HANDLE file = Open(dir / "ro", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    struct stat st;
    ASSERT_EQ(stat((dir / "ro").c_str(), &st), 0);
    // 0222 covers the write bits of owner, group and others, so none of them may be left.
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

// Checks how the security record and the read-only attribute combine into the mode of a new file,
// and that neither touches a file that already exists.
TEST(CreateFileWTest, SecurityRecordGivesTheCreatedFileItsMode) {
    TempDir dir;
    SECURITY_DESCRIPTOR ownerOnly = vesku::platform::kOwnerOnlyDescriptor;
    // Holds a pointer to ownerOnly, so both locals must outlive every open that uses them.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &ownerOnly, FALSE};
    // A fixed mask makes the expected modes independent of the environment: 0666 under 0022 gives
    // 0644, while 0600 loses nothing. Read-only then takes the write bits away, 0600 becoming
    // 0400.
    const mode_t mask = umask(0022);
    struct Case {
        const char* name;
        SECURITY_ATTRIBUTES* security;
        DWORD attributes;
        mode_t mode;
    } cases[] = {
        {"default", nullptr, FILE_ATTRIBUTE_NORMAL, 0644},
        {"owner-only", &attributes, FILE_ATTRIBUTE_NORMAL, 0600},
        {"owner-only read-only", &attributes, FILE_ATTRIBUTE_READONLY, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string path = Wide(dir / c.name);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, c.security, CREATE_NEW, c.attributes, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(file));
        struct stat st;
        ASSERT_EQ(stat((dir / c.name).c_str(), &st), 0);
        // 07777 drops the file type but keeps the set-id and sticky bits, so a stray one would
        // fail the check.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    // An existing file keeps its mode: the record speaks only for what is created.
    std::u16string path = Wide(dir / "default");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    struct stat st;
    ASSERT_EQ(stat((dir / "default").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The mask belongs to the whole process, so it is put back for the tests that follow.
    umask(mask);
}

// A pipe, socket or device is no file of the program's: its attributes say so, and no open for data
// takes it or waits on it (a pipe's open without a writer would block for ever). A pipe that has a
// writer goes first, so the refusal shows without a hang.
TEST(CreateFileWTest, PipesAndDevicesAreSystemItemsThatNoDataOpenTakesOrWaitsOn) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    // On Linux, opening a pipe with O_RDWR does not wait for another end, and this descriptor then
    // counts as its writer.
    const int writer = open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(Open(dir / "pipe", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // From here the pipe has no writer, so an open in the loop below that reached a plain blocking
    // open would hang the test.
    close(writer);
    for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{GENERIC_READ | GENERIC_WRITE}}) {
        // OPEN_ALWAYS is tried as well because it takes another way when the item is missing; here
        // the pipe exists and must be refused, not replaced.
        for (const DWORD disposition : {DWORD{OPEN_EXISTING}, DWORD{OPEN_ALWAYS}}) {
            SCOPED_TRACE(testing::Message() << access << " " << disposition);
            EXPECT_EQ(Open(dir / "pipe", access, disposition), INVALID_HANDLE_VALUE);
        }
    }
    EXPECT_EQ(Open("/dev/zero", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    // The item itself, without data access, still opens.
    HANDLE item = Open(dir / "pipe", 0, OPEN_EXISTING);
    ASSERT_NE(item, INVALID_HANDLE_VALUE);
    CloseHandle(item);
    const DWORD special = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE;
    EXPECT_EQ(GetFileAttributesW(Wide(dir / "pipe").c_str()), special);
    EXPECT_EQ(GetFileAttributesW(u"/dev/null"), special);
    // A move of a pipe (a conflict copy's rename) flushes nothing and does not wait either.
    EXPECT_TRUE(MoveFileExW(Wide(dir / "pipe").c_str(), Wide(dir / "moved").c_str(), MOVEFILE_WRITE_THROUGH));
    // The same attributes under the new name show that the pipe itself was moved, not copied into
    // a regular file.
    EXPECT_EQ(GetFileAttributesW(Wide(dir / "moved").c_str()), special);
}

TEST(CreateFileWTest, DescriptorIsNotInherited) {
    TempDir dir;
    int before = open("/dev/null", O_RDONLY);  // the lowest free number, which the next open takes
    ASSERT_GE(before, 0);
    close(before);
    HANDLE file = Open(dir / "f", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Reads the flags through the number noted above, which works because POSIX gives a new
    // descriptor the lowest free number. FD_CLOEXEC makes exec close the descriptor, so a started
    // program does not get it.
    int flags = fcntl(before, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    EXPECT_TRUE(CloseHandle(file));
}

// Walks one handle through write, seek, read and flush. The steps build on each other, since
// reads, writes and seeks share a single file position.
TEST(FileHandleTest, WritesReadsAndSeeks) {
    TempDir dir;
    HANDLE file = Open(dir / "f", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "hello world", 11, &written, nullptr));
    EXPECT_EQ(written, 11u);

    // After the write the position is 11. The rows lead to 0, then 0 + 6 = 6, then 11 - 5 = 6,
    // then 6 - 6 = 0, so the last one leaves the position at the start for the reads below.
    struct Seek {
        LONG distance;
        DWORD method;
        DWORD position;
    } seeks[] = {{0, FILE_BEGIN, 0}, {6, FILE_CURRENT, 6}, {-5, FILE_END, 6}, {-6, FILE_CURRENT, 0}};
    for (const Seek& s : seeks) {
        EXPECT_EQ(SetFilePointer(file, s.distance, nullptr, s.method), s.position);
        // The returned value alone cannot prove success, since INVALID_SET_FILE_POINTER may also
        // be a valid low half; the last error decides.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    }
    char buffer[32] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file, buffer, 5, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "hello");
    // Asks for 32 bytes with 6 left: a short read is a success, and the count tells how much
    // arrived.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), " world");
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u) << "the end of the file reads as zero bytes";

    EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // 7 is none of the three seek methods, so the call fails whatever the distance.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(FlushFileBuffers(file));
    EXPECT_TRUE(CloseHandle(file));
}

TEST(FileHandleTest, SeeksAndSizesPastFourGigabytes) {
    TempDir dir;
    HANDLE file = Open(dir / "sparse", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The high half goes in and comes back through this variable. High 1 and low 16 make the
    // position 4294967296 + 16.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "z", 1, &written, nullptr));
    DWORD sizeHigh = 0;
    // One byte written at offset 4294967312 makes the size 4294967313, that is high 1 and low 17.
    // The gap before it is a hole, which takes no disk space on file systems with sparse files.
    EXPECT_EQ(GetFileSize(file, &sizeHigh), 17u);
    EXPECT_EQ(sizeHigh, 1u);
    // Without a high half the position cannot be given back.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(file));
}

TEST(FileHandleTest, ReportsLastWriteTimeFromModificationTime) {
    TempDir dir;
    WriteText(dir / "f", "x");
    // 2012-03-04 05:06:07.089 UTC.
    struct timespec times[2] = {{1330837567, 89000000}, {1330837567, 89000000}};
    // Sets the times explicitly, so the expected value does not depend on when the test runs.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    HANDLE file = Open(dir / "f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
    uint64_t units = (uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
    // FILETIME counts units of 100 ns from 1601, and 11644473600 is the number of seconds from
    // there to 1970. The 89000000 ns add 890000 units.
    EXPECT_EQ(units, (1330837567ull + 11644473600ull) * 10000000ull + 890000ull);
    EXPECT_TRUE(CloseHandle(file));
}

TEST(FileHandleTest, RefusesWritesThroughReadHandleAndForeignHandles) {
    TempDir dir;
    WriteText(dir / "f", "x");
    HANDLE file = Open(dir / "f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Starts at 5 so that the 0 checked below must come from the refused call.
    DWORD written = 5;
    EXPECT_FALSE(WriteFile(file, "y", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(CloseHandle(file));

    DWORD read = 0;
    char c;
    // The first handle was valid until the CloseHandle above, so it stands for a stale value; the
    // others were never handles of a file.
    for (HANDLE bad : {file, HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(ReadFile(bad, &c, 1, &read, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_FALSE(CloseHandle(file)) << "a handle closes once";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Checks the fault helper together with the layer: one write fails in the middle, and the handle
// must stay usable afterwards.
TEST(FileHandleTest, FaultGuardFailsExactlyTheNthWrite) {
    TempDir dir;
    HANDLE file = Open(dir / "f", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Made after the open, so the count starts with the first WriteFile below. The second write
    // fails with ENOSPC and the third goes through again.
    FileFaultGuard guard("write", 2, ENOSPC);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "a", 1, &written, nullptr));
    EXPECT_FALSE(WriteFile(file, "b", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_TRUE(WriteFile(file, "c", 1, &written, nullptr));
    // Three calls for three writes: a failed write is not tried again behind the caller's back.
    EXPECT_EQ(guard.calls(), 3);
    EXPECT_EQ(guard.failures(), 1);
    EXPECT_TRUE(CloseHandle(file));
    // The failed write left neither a byte nor a gap, so "c" follows "a" directly.
    EXPECT_EQ(ReadText(dir / "f"), "ac");
}

TEST(FileHandleTest, ClosedAndFailedOpensLeaveNoDescriptorsBehind) {
    TempDir dir;
    WriteText(dir / "f", "x");
    // The lowest free descriptor number is what the next open gets; it must stay the same.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    HANDLE file = Open(dir / "f", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    // A failed open after the descriptor was made (the folder check) must not keep it either.
    EXPECT_EQ(Open(dir.path(), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    // A descriptor left open by either call above would still hold the probed number, and this
    // open would get a higher one.
    int next = open("/dev/null", O_RDONLY);
    EXPECT_EQ(next, probe);
    close(next);
}

}  // namespace
