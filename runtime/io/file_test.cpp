/*
 * Exercises CJUXFile, its static helpers, the path functions and CJUXFindFile against real files
 * in temporary folders. Failures that are hard to provoke, such as a full disk or a failing close,
 * are injected with FileFaultGuard, and CaptureLog collects the log lines so that tests can check
 * both their text and their number. The trash tests share a fixture that redirects the trash into
 * a temporary folder; the enumeration tests share one that lists a whole folder. Many checks
 * concern what happens after an error: the first one stays recorded, the file is closed and
 * nothing more is logged.
 */
#include "runtime/io/file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/process/module_path.h"
#include "runtime/system/system_api.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/slot_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::EnvironmentGuard;
using vesku::test::FileFaultGuard;
using vesku::test::Narrow;
using vesku::test::ReadText;
using vesku::test::SlotGuard;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;
namespace fs = std::filesystem;

// One row of the table below: how the file is opened, whether it exists beforehand, and the
// result, recorded error and log line that must follow.
struct OpenCase {
    DWORD disposition;
    bool exists;
    bool opened;
    DWORD error;
    const char* line;  // the one log line expected (its start), or null for none
};

TEST(FileOpenTest, DispositionsOnExistingAndMissingFiles) {
    // Each disposition appears with the file missing and present. Only OPEN_IF_EXISTS fails on a
    // missing file without a log line, and 7, the first value past the valid range, fails the same
    // way whether or not the file exists.
    const OpenCase cases[] = {
        {JUX_FILE_CREATE_NEW, false, true, 0, nullptr},
        {JUX_FILE_CREATE_NEW, true, false, JUXMapWin32Error(ERROR_FILE_EXISTS), "Error in CreateFile. "},
        {JUX_FILE_CREATE_ALWAYS, false, true, 0, nullptr},
        {JUX_FILE_CREATE_ALWAYS, true, true, 0, nullptr},
        {JUX_FILE_OPEN_EXISTING, false, false, JUX_E_NOT_FOUND, "Error in CreateFile. "},
        {JUX_FILE_OPEN_EXISTING, true, true, 0, nullptr},
        {JUX_FILE_OPEN_ALWAYS, false, true, 0, nullptr},
        {JUX_FILE_OPEN_ALWAYS, true, true, 0, nullptr},
        {JUX_FILE_TRUNCATE_EXISTING, false, false, JUX_E_NOT_FOUND, "Error in CreateFile. "},
        {JUX_FILE_TRUNCATE_EXISTING, true, true, 0, nullptr},
        {JUX_FILE_OPEN_IF_EXISTS, false, false, JUX_E_NOT_FOUND, nullptr},
        {JUX_FILE_OPEN_IF_EXISTS, true, true, 0, nullptr},
        {7, false, false, JUX_E_INVALID_PARAMETER, "Error in Open. Invalid disposition."},
        {7, true, false, JUX_E_INVALID_PARAMETER, "Error in Open. Invalid disposition."},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        // Each case gets its own folder and log, so a file created by one row cannot change the
        // next. The file object is declared last and so is destroyed first, while folder and log
        // still exist.
        TempDir dir;
        CaptureLog log;
        auto path = dir / "f.txt";
        if (c.exists) WriteText(path, "old");
        CJUXFile file;
        EXPECT_EQ(file.Open(Wide(path).c_str(), c.disposition, JUX_FILE_READ | JUX_FILE_WRITE), c.opened);
        EXPECT_EQ(file.GetLastError(), c.error);
        auto captured = log.Captured();
        if (c.line == nullptr) {
            EXPECT_TRUE(captured.empty());
        } else {
            // An assertion that stops the test, because the lines below index the first entry.
            ASSERT_EQ(captured.size(), 1u);
            // rfind with position 0 tests for a prefix. The rest of the line is the system's error
            // text, which is not pinned down here.
            EXPECT_EQ(captured[0].message.rfind(c.line, 0), 0u) << captured[0].message;
            EXPECT_EQ(captured[0].tag, "File");
            EXPECT_EQ(captured[0].subTag, path.string());
        }
    }
}

TEST(FileStreamTest, PeekThenReadGiveTheSameBytes) {
    TempDir dir;
    WriteText(dir / "f", "0123456789");
    CJUXFile file(Wide(dir / "f").c_str());
    ASSERT_EQ(file.GetLastError(), 0u);
    char peeked[4];
    char read[4];
    DWORD count = 0;
    // Moves to offset 3 first, so that a Peek which went back to the start of the file instead of
    // by the count would be noticed.
    ASSERT_TRUE(file.Read(read, 3, &count));
    ASSERT_TRUE(file.Peek(peeked, 4, &count));
    ASSERT_EQ(count, 4u);
    ASSERT_TRUE(file.Read(read, 4, &count));
    EXPECT_EQ(std::string(peeked, 4), "3456");
    EXPECT_EQ(std::string(read, 4), "3456");
    // Of the 10 bytes, 3 + 4 are consumed by now, so exactly 3 are left and the next read meets
    // the end.
    EXPECT_TRUE(file.ReadAll(read, 3));
    EXPECT_TRUE(file.Read(read, 4, &count));
    EXPECT_EQ(count, 0u) << "the end of the file reads as zero bytes";
    // A peek at the end must not move the position either, which is the case where Peek returns
    // before seeking back.
    EXPECT_TRUE(file.Peek(read, 4, &count));
    EXPECT_EQ(count, 0u);
}

TEST(FileStreamTest, WritesSeeksAndReportsSizeAndTime) {
    TempDir dir;
    CJUXFile file;
    ASSERT_TRUE(file.Open(Wide(dir / "f").c_str(), JUX_FILE_CREATE_NEW, JUX_FILE_READ | JUX_FILE_WRITE));
    EXPECT_TRUE(file.WriteAll("hello world", 11));
    EXPECT_TRUE(file.Flush());
    EXPECT_EQ(file.GetSize(), 11u);
    // Offset 6 of "hello world" is the "w".
    EXPECT_TRUE(file.Seek(0, 6));
    char buffer[8];
    EXPECT_TRUE(file.ReadAll(buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), "world");
    // From the end, 11 - 5 gives position 6; the relative move by -6 then gives 0, where "hello"
    // begins. Both offsets are negative, which checks that the sign survives the split into
    // halves.
    EXPECT_TRUE(file.Seek(2, -5));
    EXPECT_TRUE(file.Seek(1, -6));
    EXPECT_TRUE(file.ReadAll(buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), "hello");
    FILETIME time{};
    EXPECT_TRUE(file.GetTime(&time));
    // FILETIME counts 100-nanosecond steps from 1601, so a present-day time has a nonzero high
    // half.
    EXPECT_NE(time.dwHighDateTime, 0u);
    EXPECT_EQ(Narrow(file.TypeName()), "File");
    EXPECT_EQ(Narrow(file.Name()), (dir / "f").string());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(file.Name(), nullptr);
    EXPECT_EQ(file.GetLastError(), 0u) << "closing records nothing";
}

TEST(FileStreamTest, AnyErrorMakesTheSizeAllOnesAndClosesTheFile) {
    TempDir dir;
    WriteText(dir / "f", "abc");
    CaptureLog log;
    CJUXFile file(Wide(dir / "f").c_str());
    EXPECT_EQ(file.GetSize(), 3u);
    // Origin 3 is the first invalid one. The bad argument is recorded like any other error and so
    // closes the file.
    EXPECT_FALSE(file.Seek(3, 0));
    EXPECT_EQ(file.GetLastError(), JUX_E_INVALID_PARAMETER);
    EXPECT_EQ(file.GetSize(), UINT64_MAX);
    EXPECT_EQ(file.Name(), nullptr) << "the file closed itself";
    EXPECT_FALSE(file.Seek(0, 0)) << "nothing moves once an error is recorded";
    // Only the invalid origin was logged: GetSize and the second Seek return early once an error
    // is recorded.
    EXPECT_EQ(log.Messages().size(), 1u);
}

TEST(FileStreamTest, FailedWriteIsLoggedOnceAndClosesTheFile) {
    TempDir dir;
    CaptureLog log;
    CJUXFile file;
    ASSERT_TRUE(file.Open(Wide(dir / "f").c_str(), JUX_FILE_CREATE_NEW, JUX_FILE_WRITE));
    // Set up after Open, so that the first write succeeds and the second reports a full disk.
    FileFaultGuard guard("write", 2, ENOSPC);
    DWORD count;
    EXPECT_TRUE(file.Write("a", 1, &count));
    EXPECT_FALSE(file.Write("b", 1, &count));
    EXPECT_EQ(file.GetLastError(), JUXMapWin32Error(ERROR_DISK_FULL));
    // The handle is gone after the failure, so this write fails as well, but it neither replaces
    // the recorded error nor adds a log line.
    EXPECT_FALSE(file.Write("c", 1, &count));
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_EQ(log.Messages()[0].rfind("Error in WriteFile. ", 0), 0u);
    // The byte written before the failure stays in the file; closing on an error does not undo
    // earlier writes.
    EXPECT_EQ(ReadText(dir / "f"), "a");
}

TEST(FileStreamTest, FailedCloseIsReportedOnceUnderTheFilesName) {
    TempDir dir;
    CaptureLog log;
    CJUXFile file;
    ASSERT_TRUE(file.Open(Wide(dir / "f").c_str(), JUX_FILE_CREATE_NEW, JUX_FILE_WRITE));
    DWORD count;
    ASSERT_TRUE(file.Write("a", 1, &count));
    {
        // The guard lives only in this block, so the second Close further down runs without it.
        FileFaultGuard guard("close", 1, EIO);
        EXPECT_FALSE(file.Close());
        EXPECT_EQ(guard.failures(), 1);
    }
    EXPECT_EQ(file.GetLastError(), JUXMapWin32Error(ERROR_IO_DEVICE));
    EXPECT_EQ(file.Name(), nullptr);
    // The handle was given up although closing it failed, so it is not closed twice.
    EXPECT_TRUE(file.Close()) << "closing again finds nothing to close";
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_EQ(log.Messages()[0].rfind("Error in CloseHandle. ", 0), 0u);
    // Name is null by now, yet the line carries the path: the error is logged before the name is
    // reset.
    EXPECT_EQ(log.Captured()[0].subTag, (dir / "f").string());
}

TEST(FileStaticTest, ExistsAndIsDirectory) {
    TempDir dir;
    WriteText(dir / "f", "");
    // Null and empty paths are treated differently by the two functions: they do not exist, but
    // they count as a directory.
    EXPECT_FALSE(CJUXFile::Exists(nullptr));
    EXPECT_FALSE(CJUXFile::Exists(u""));
    EXPECT_TRUE(CJUXFile::IsDirectory(nullptr));
    EXPECT_TRUE(CJUXFile::IsDirectory(u""));
    EXPECT_TRUE(CJUXFile::Exists(Wide(dir / "f").c_str()));
    EXPECT_FALSE(CJUXFile::IsDirectory(Wide(dir / "f").c_str()));
    EXPECT_TRUE(CJUXFile::IsDirectory(Wide(dir.path()).c_str()));
    // For a missing path both are false, as its attributes cannot be read.
    EXPECT_FALSE(CJUXFile::Exists(Wide(dir / "missing").c_str()));
    EXPECT_FALSE(CJUXFile::IsDirectory(Wide(dir / "missing").c_str()));
}

TEST(FileStaticTest, DeleteReadOnlyFileOnlyWithForce) {
    TempDir dir;
    WriteText(dir / "ro", "x");
    // POSIX itself lets a file without write permission be unlinked, since only the folder's
    // permissions matter. The refusal expected below is the Windows rule for read-only files.
    chmod((dir / "ro").c_str(), 0444);
    EXPECT_EQ(CJUXFile::Delete(Wide(dir / "ro").c_str(), false), JUX_E_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(dir / "ro"));
    EXPECT_EQ(CJUXFile::Delete(Wide(dir / "ro").c_str(), true), 0u);
    EXPECT_FALSE(fs::exists(dir / "ro"));
    // Force does not hide a missing file: there are no attributes to change, so the error is still
    // that it was not found.
    EXPECT_EQ(CJUXFile::Delete(Wide(dir / "ro").c_str(), true), JUX_E_NOT_FOUND);
}

TEST(FilePathTest, AbsolutePaths) {
    struct Case {
        const WCHAR* path;
        bool absolute;
        bool root;
    } cases[] = {
        {u"/", true, true},          {u"/home/ann", true, false}, {u"//server/share", true, false},
        {u"home/ann", false, false}, {u"./x", false, false},      {u"", false, false},
        {nullptr, false, false},     {u"C:\\x", false, false},    {u"\\\\?\\C:\\x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? Narrow(c.path) : "null");
        EXPECT_EQ(JUXPathIsAbsolute(c.path), c.absolute);
        EXPECT_EQ(JUXPathIsAbsoluteEx(c.path, false), c.absolute);
        EXPECT_EQ(JUXPathIsAbsoluteEx(c.path, true), c.root);
    }
}

TEST(ModulePathTest, TakesTheWholePathHoweverLong) {
    TJUXStringW path;
    ASSERT_EQ(JUXGetModulePath(path), 0u);
    // On Linux this link names the running executable, which gives an independent value to compare
    // with.
    EXPECT_EQ(Narrow(path.CStr()), fs::read_symlink("/proc/self/exe").string());

    // 5 + 700 + 6 makes 711 characters. With room for 260 at first, the path is cut at 260 and 520
    // and fits at 1040, so the retry loop is really used.
    std::u16string longPath = u"/opt/" + std::u16string(700, u'd') + u"/vesku";
    vesku::platform::SetExecutablePathOverride(longPath);
    TJUXStringW shared(u"shared text");
    TJUXStringW copy = shared;  // the path must not write into a block others hold
    ASSERT_EQ(JUXGetModulePath(copy), 0u);
    EXPECT_EQ(std::u16string(copy.CStr()), longPath);
    // Fails if the path was written into the block shared with the copy.
    EXPECT_STREQ(Narrow(shared.CStr()).c_str(), "shared text");
    vesku::platform::SetExecutablePathOverride(u"");
}

// Points XDG_DATA_HOME at a temporary folder, so the tests fill and inspect a trash of their own
// and leave the user's alone.
class TrashTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(m_home / "data");
        // Loaded up front, so that JUX_E_NOT_IMPLEMENTED in a later test can only come from the
        // emptied function slot.
        ASSERT_TRUE(JUXLoadShell32());
    }
    // Must be declared before m_environment, whose initializer uses it.
    TempDir m_home;
    EnvironmentGuard m_environment{{"XDG_DATA_HOME", (m_home / "data").string()}};
};

TEST_F(TrashTest, MovesAFileToTheTrash) {
    WriteText(m_home / "f.txt", "x");
    EXPECT_EQ(CJUXFile::DeleteToTrash(Wide(m_home / "f.txt").c_str()), 0u);
    EXPECT_FALSE(fs::exists(m_home / "f.txt"));
    // A trashed item consists of two files: the item itself under "files" and a description under
    // "info" with the same name plus ".trashinfo".
    EXPECT_TRUE(fs::exists(m_home / "data" / "Trash" / "files" / "f.txt"));
    EXPECT_TRUE(fs::exists(m_home / "data" / "Trash" / "info" / "f.txt.trashinfo"));
}

TEST_F(TrashTest, RelativePathIsRefusedWithoutTouchingTheTrash) {
    WriteText(m_home / "f.txt", "x");
    EXPECT_EQ(CJUXFile::DeleteToTrash(u"f.txt"), JUX_E_UNEXPECTED);
    // Null is refused by the same absolute-path test, with the same code.
    EXPECT_EQ(CJUXFile::DeleteToTrash(nullptr), JUX_E_UNEXPECTED);
    // No Trash folder has appeared, so the refusal came before the shell was asked to do anything.
    EXPECT_FALSE(fs::exists(m_home / "data" / "Trash"));
}

TEST_F(TrashTest, WithoutTheShellFunctionItIsNotImplemented) {
    // Empties only this one function pointer; the shell library itself stays loaded.
    SlotGuard noShell(JUXRuntimeApi.SHFileOperationW, nullptr);
    WriteText(m_home / "f.txt", "x");
    EXPECT_EQ(CJUXFile::DeleteToTrash(Wide(m_home / "f.txt").c_str()), JUX_E_NOT_IMPLEMENTED);
    // The file must still be there: without a trash there is no fallback to deleting it for good.
    EXPECT_TRUE(fs::exists(m_home / "f.txt"));
}

TEST_F(TrashTest, FailureIsLoggedAndReportedAsUnknown) {
    CaptureLog log;
    // An absolute path passes the checks, so the failure comes from the shell call itself.
    EXPECT_EQ(CJUXFile::DeleteToTrash(Wide(m_home / "missing").c_str()), JUX_E_UNKNOWN);
    auto captured = log.Captured();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].tag, "JUXRuntime");
    EXPECT_EQ(captured[0].subTag, "");
    // The shell's own result code shows up only in the log; the caller just gets JUX_E_UNKNOWN.
    EXPECT_EQ(captured[0].message, "CJUXFile::DeleteToTrash(): SHFileOperationW() failed with error code (2)");
}

class FindFileTest : public testing::Test {
protected:
    // Collects the names until Next returns false, leaving in ok what the last call reported. When
    // First fails the list is empty and ok stays true, so tests of folders that cannot be opened
    // call First directly.
    std::vector<std::string> ListAll(const std::u16string& folder, bool* ok) {
        CJUXFindFile find;
        std::vector<std::string> names;
        *ok = true;
        if (!find.First(folder.c_str())) return names;
        JUXFindEntry entry;
        while (find.Next(&entry, ok)) names.push_back(Narrow(entry.name.CStr()));
        return names;
    }
    TempDir m_dir;
};

TEST_F(FindFileTest, SkipsDotsAndEndsAfterTheLastEntry) {
    WriteText(m_dir / "a", "12345");
    fs::create_directory(m_dir / "sub");
    CJUXFindFile find;
    ASSERT_TRUE(find.First(Wide(m_dir.path()).c_str()));
    // A set, because the order in which a folder lists its entries is not fixed.
    std::set<std::string> names;
    JUXFindEntry entry;
    bool ok = false;
    // Exactly two entries are expected. While returning the second, Next already meets the end,
    // and must still give true for both result and ok.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(find.Next(&entry, &ok)) << "the last entry comes with true";
        EXPECT_TRUE(ok);
        std::string name = Narrow(entry.name.CStr());
        names.insert(name);
        EXPECT_EQ(entry.attributes, name == "a" ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DIRECTORY);
        if (name == "a") {
            EXPECT_EQ(entry.size, 5u);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "sub"}));
    EXPECT_FALSE(find.Next(&entry, &ok));
    EXPECT_TRUE(ok) << "the end is not an error";
    // Asking again after the end keeps returning false and does not restart the enumeration.
    EXPECT_FALSE(find.Next(&entry, &ok));
}

TEST_F(FindFileTest, FolderWithTrailingSlashAndEmptyFolders) {
    WriteText(m_dir / "a", "");
    bool ok;
    // The folder is given with its slash already there; First must not add a second one to the
    // pattern.
    EXPECT_EQ(ListAll(Wide(m_dir.path().string() + "/"), &ok), std::vector<std::string>{"a"});
    fs::create_directory(m_dir / "empty");
    // Only the dot entries exist here, so the end is met while skipping them, before any entry is
    // returned.
    EXPECT_TRUE(ListAll(Wide(m_dir / "empty"), &ok).empty());
    EXPECT_TRUE(ok);
    CJUXFindFile find;
    EXPECT_FALSE(find.First(u""));
    EXPECT_FALSE(find.First(nullptr));
    // Empty, null and missing folders are refused by First itself, so there is nothing to
    // enumerate.
    EXPECT_FALSE(find.First(Wide(m_dir / "missing").c_str()));
}

TEST_F(FindFileTest, ReadErrorTurnsOkFalse) {
    for (const char* name : {"a", "b", "c", "d"}) WriteText(m_dir / name, "");
    // With the fourth directory read failing, at most three entries have been delivered, dot
    // entries included.
    FileFaultGuard guard("readdir", 4, EIO);
    bool ok = true;
    std::vector<std::string> names = ListAll(Wide(m_dir.path()), &ok);
    EXPECT_FALSE(ok);
    // Only an upper bound is checked, because the number of names found depends on where the dot
    // entries fall in the listing.
    EXPECT_LT(names.size(), 4u);
}

}  // namespace
