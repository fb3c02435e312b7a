#include "platform/files/file_beneath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files/files.h"
#include "tests/support/environment_guard.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::ReadText;
using vesku::test::Wide;
using vesku::test::WriteText;

class FileBeneathTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "root/a/b");
        fs::create_directories(dir / "outside");
        WriteText(dir / "root/a/file", "x");
        fs::create_directory_symlink("../outside", dir / "root/a/out");
        fs::create_directory_symlink("b", dir / "root/a/in");
        root = Wide((dir / "root").string());
    }

    vesku::test::TempDir dir;
    std::u16string root;
};

TEST_F(FileBeneathTest, TheWalkStopsAtLinksAndTellsWhy) {
    struct Case {
        const char16_t* relative;
        DWORD error;  // 0: a folder handle
    } cases[] = {
        {u"", 0},
        {u"a", 0},
        {u"a/b", 0},
        {u"a/b/", 0},
        {u"a/out", ERROR_STOPPED_ON_SYMLINK},
        {u"a/in", ERROR_STOPPED_ON_SYMLINK},
        {u"a/out/x", ERROR_STOPPED_ON_SYMLINK},
        {u"a/missing", ERROR_PATH_NOT_FOUND},
        {u"a/file", ERROR_PATH_NOT_FOUND},
        {u"a/../a", ERROR_INVALID_NAME},
        {u"a//b", ERROR_INVALID_NAME},
        {u"./a", ERROR_INVALID_NAME},
        {u"/a", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        HANDLE folder = OpenFolderBeneath(root.c_str(), c.relative);
        std::string name = vesku::test::Narrow(c.relative);
        if (c.error == 0) {
            ASSERT_NE(folder, INVALID_HANDLE_VALUE) << name;
            CloseHandle(folder);
        } else {
            EXPECT_EQ(folder, INVALID_HANDLE_VALUE) << name;
            EXPECT_EQ(GetLastError(), c.error) << name;
        }
    }
    EXPECT_EQ(OpenFolderBeneath(u"relative/root", u"a"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A root is recorded as its real path; a link later put in its place, or anywhere on its way, does
// not carry the walk somewhere else.
TEST_F(FileBeneathTest, ALinkInTheRootsOwnPathFailsTheWalkInsteadOfMovingIt) {
    WriteText(dir / "outside/secret", "s");
    fs::create_directory_symlink(dir / "root", dir / "via");
    for (const fs::path& through : {dir / "via", dir / "via" / "a"}) {
        SCOPED_TRACE(through.string());
        EXPECT_EQ(OpenFolderBeneath(Wide(through.string()).c_str(), u""), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);
    }
    fs::rename(dir / "root", dir / "root-moved");
    fs::create_directory_symlink(dir / "outside", dir / "root");
    EXPECT_EQ(OpenFolderBeneath(root.c_str(), u""), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);
    fs::remove(dir / "root");
    EXPECT_EQ(OpenFolderBeneath(root.c_str(), u""), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The real path, with a trailing separator or not, still opens.
    HANDLE moved = OpenFolderBeneath(Wide((dir / "root-moved/").string()).c_str(), u"a");
    ASSERT_NE(moved, INVALID_HANDLE_VALUE);
    CloseHandle(moved);
}

TEST_F(FileBeneathTest, AFailingOpenOnTheWayFailsTheWalk) {
    vesku::test::FileFaultGuard fails("openat", 2, EACCES);
    EXPECT_EQ(OpenFolderBeneath(root.c_str(), u"a/b"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The entry path keeps reaching the folder the walk held after the folder's name has been taken
// over by a link.
TEST_F(FileBeneathTest, EntryPathsGoThroughTheHeldFolder) {
    HANDLE folder = OpenFolderBeneath(root.c_str(), u"a/b");
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    fs::rename(dir / "root/a/b", dir / "root/a/moved");
    fs::create_directory_symlink("../../outside", dir / "root/a/b");
    std::u16string entry = FolderEntryPath(folder, u"new.txt");
    ASSERT_FALSE(entry.empty());
    HANDLE file =
        CreateFileW(entry.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_TRUE(fs::exists(dir / "root/a/moved/new.txt"));
    EXPECT_FALSE(fs::exists(dir / "outside/new.txt"));

    EXPECT_TRUE(FolderEntryPath(folder, u"..").empty());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_TRUE(FolderEntryPath(folder, u"x/y").empty());
    EXPECT_TRUE(FolderEntryPath(folder, u"").empty());
    CloseHandle(folder);
    EXPECT_TRUE(FolderEntryPath(folder, u"new.txt").empty());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileBeneathTest, AnEntryGoesToTheTrashUnderTheNameTheUserKnows) {
    vesku::test::EnvironmentGuard environment{{"HOME", dir.path().string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()}};
    HANDLE folder = OpenFolderBeneath(root.c_str(), u"a");
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    std::u16string shown = Wide((dir / "root/a/file").string());
    EXPECT_EQ(MoveFolderEntryToTrash(folder, u"file", shown.c_str()), ERROR_SUCCESS);
    // A link is trashed as the link.
    std::u16string shownLink = Wide((dir / "root/a/out").string());
    EXPECT_EQ(MoveFolderEntryToTrash(folder, u"out", shownLink.c_str()), ERROR_SUCCESS);
    CloseHandle(folder);
    EXPECT_FALSE(fs::exists(dir / "root/a/file"));
    EXPECT_EQ(ReadText(dir / "data/Trash/files/file"), "x");
    EXPECT_NE(ReadText(dir / "data/Trash/info/file.trashinfo").find("Path=" + (dir / "root/a/file").string()),
              std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir / "data/Trash/files/out"));
    EXPECT_TRUE(fs::is_directory(dir / "outside"));
}

}  // namespace
