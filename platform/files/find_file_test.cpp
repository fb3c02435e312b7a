/*
 * Lists real temporary folders through the find calls and compares the entries and the final error
 * with what was put there. ListAll runs a whole find, from the first call to the close, and most
 * tests only choose a pattern and look at its Listing. Failures that are hard to cause on disk,
 * such as a read error halfway, are injected with FileFaultGuard by call name and count.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/files/files.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::FileFaultGuard;
using vesku::test::Narrow;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;
namespace fs = std::filesystem;

// Entries are keyed by name because a folder gives them in no fixed order. A name reported twice
// would take one place only.
struct Listing {
    std::map<std::string, WIN32_FIND_DATAW> entries;
    // The error of the first call when the find did not start, otherwise that of the FindNextFileW
    // call that ended the loop.
    DWORD endError = 0;
};

// Every entry that a find over the pattern gives, and the error it ended with.
Listing ListAll(const std::string& pattern) {
    Listing listing;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Wide(pattern).c_str(), &data);
    // A failed start gives no handle, so there is nothing to close on this way out.
    if (find == INVALID_HANDLE_VALUE) {
        listing.endError = GetLastError();
        return listing;
    }
    // The first call has already filled data, so it must be stored before FindNextFileW overwrites
    // it.
    do {
        listing.entries[Narrow(data.cFileName)] = data;
    } while (FindNextFileW(find, &data));
    // Read before FindClose, which may set the last error itself.
    listing.endError = GetLastError();
    EXPECT_TRUE(FindClose(find));
    return listing;
}

TEST(FindFileTest, ListsEveryEntryWithItsAttributesAndEndsWithNoMoreFiles) {
    TempDir dir;
    WriteText(dir / "a.txt", "12345");
    WriteText(dir / ".hidden", "");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "sub", dir / "link");
    Listing listing = ListAll((dir / "*").string());
    EXPECT_EQ(listing.endError, ERROR_NO_MORE_FILES);
    // The four items made above plus "." and "..". An ASSERT comes first because operator[] below
    // would quietly add a missing name with zeroed data.
    ASSERT_EQ(listing.entries.size(), 6u);
    EXPECT_EQ(listing.entries["."].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    // The parent folder is not set up by this test, so only its folder bit is checked.
    EXPECT_EQ(listing.entries[".."].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(listing.entries["a.txt"].dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(listing.entries["a.txt"].nFileSizeLow, 5u);
    // The leading dot makes the file hidden, and FILE_ATTRIBUTE_NORMAL stands only where no other
    // attribute is set.
    EXPECT_EQ(listing.entries[".hidden"].dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(listing.entries["sub"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    // The link is reported as itself, not as the folder it points to.
    EXPECT_EQ(listing.entries["link"].dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(listing.entries["link"].dwReserved0, IO_REPARSE_TAG_SYMLINK);

    struct stat st;
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &st), 0);
    const FILETIME& written = listing.entries["a.txt"].ftLastWriteTime;
    uint64_t units = (uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
    // Dividing by 100 drops the nanoseconds that a FILETIME cannot hold.
    EXPECT_EQ(units, (uint64_t(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + st.st_mtim.tv_nsec / 100);
}

TEST(FindFileTest, PatternsSelectNames) {
    TempDir dir;
    for (const char* name : {"a.txt", "b.txt", "c.log"}) WriteText(dir / name, "");
    // "*.*" means every name, so it gives the three files plus "." and "..". An exact name ends
    // with ERROR_NO_MORE_FILES like a wildcard, while "none" matches nothing and fails at the
    // start. The empty pattern leaves a path ending in '/', which is refused before the folder is
    // opened.
    struct Case {
        const char* pattern;
        size_t count;
        DWORD error;
    } cases[] = {
        {"*.*", 5, ERROR_NO_MORE_FILES},   {"*.txt", 2, ERROR_NO_MORE_FILES}, {"?.log", 1, ERROR_NO_MORE_FILES},
        {"b.txt", 1, ERROR_NO_MORE_FILES}, {"none", 0, ERROR_FILE_NOT_FOUND}, {"", 0, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Listing listing = ListAll(dir.path().string() + "/" + c.pattern);
        EXPECT_EQ(listing.entries.size(), c.count);
        EXPECT_EQ(listing.endError, c.error);
    }
}

TEST(FindFileTest, FailsWithThePathError) {
    TempDir dir;
    WriteText(dir / "file", "");
    // Both paths through "file" fail to open with ENOTDIR. The folder part decides the error:
    // "file" exists but is no folder, while "file/x" cannot be reached at all.
    struct Case {
        std::string pattern;
        DWORD error;
    } cases[] = {
        {(dir / "missing" / "*").string(), ERROR_PATH_NOT_FOUND},
        {(dir / "missing" / "deeper" / "*").string(), ERROR_PATH_NOT_FOUND},
        {(dir / "file" / "*").string(), ERROR_DIRECTORY},
        {(dir / "file" / "x" / "*").string(), ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(ListAll(c.pattern).endError, c.error);
    }
}

TEST(FindFileTest, FolderWithoutPermissionGivesAccessDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    fs::create_directory(dir / "closed");
    // Without the read bit the folder itself cannot be opened, so the find fails before any entry
    // is looked at.
    chmod((dir / "closed").c_str(), 0);
    EXPECT_EQ(ListAll((dir / "closed" / "*").string()).endError, ERROR_ACCESS_DENIED);
}

TEST(FindFileTest, SkipsVanishedEntriesAndNamesWithoutExactWideForm) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) WriteText(dir / name, "");
    // A name that is not UTF-8 could not be named again after a round trip through UTF-16.
    int fd = open((dir.path().string() + "/bad\xff").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ListAll((dir / "*").string()).entries.size(), 5u);  // ".", "..", a, b, c

    // The second entry looked at vanishes between readdir and its status.
    FileFaultGuard vanish("fstatat", 2, ENOENT);
    // The name that is not UTF-8 is skipped before its status is asked for, so it does not count
    // towards the second fstatat. Which entry vanishes depends on the folder's order, so only the
    // number is compared.
    EXPECT_EQ(ListAll((dir / "*").string()).entries.size(), 4u);
    // Proves that the fault was really met and the listing is not short for another reason.
    EXPECT_EQ(vanish.failures(), 1);
}

TEST(FindFileTest, ReadErrorEndsWithThatErrorNotNoMoreFiles) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) WriteText(dir / name, "");
    // Each entry here takes one readdir, so two are delivered before the third call fails. A
    // caller must be able to tell such a cut listing from a complete one.
    FileFaultGuard readError("readdir", 3, EIO);
    Listing listing = ListAll((dir / "*").string());
    EXPECT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.endError, ERROR_IO_DEVICE);
}

TEST(FindFileTest, FindHandlesCloseOnlyThroughFindClose) {
    TempDir dir;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Wide(dir / "*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(find));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Succeeds only if the refused CloseHandle left the find in place.
    EXPECT_TRUE(FindClose(find));
    // Find handle values are not used again, so a closed one cannot reach a later find by chance.
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(find));
}

}  // namespace
