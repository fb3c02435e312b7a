#include "platform/files/file_beneath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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

// The walk's outcomes are the same whether the system resolves the whole path refusing links itself
// (openat2) or, where it lacks that call, the walk goes one component at a time.
class FileBeneathWalkTest : public FileBeneathTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        FileBeneathTest::SetUp();
        if (!GetParam()) {
            noOpenat2.emplace("openat2", 1, ENOSYS, vesku::test::CallFaultGuard::kEvery);
        }
    }
    std::optional<vesku::test::FileFaultGuard> noOpenat2;
};

INSTANTIATE_TEST_SUITE_P(Resolvers, FileBeneathWalkTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "OneCall" : "ComponentByComponent";
});

TEST_P(FileBeneathWalkTest, TheWalkStopsAtLinksAndTellsWhy) {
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
TEST_P(FileBeneathWalkTest, ALinkInTheRootsOwnPathFailsTheWalkInsteadOfMovingIt) {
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

// Reads the entry `name` of the folder a walk holds, or "" when the walk failed.
std::string ReadBeneath(const std::u16string& root, const char16_t* relative, const char16_t* name) {
    HANDLE folder = OpenFolderBeneath(root.c_str(), relative);
    if (folder == INVALID_HANDLE_VALUE) return std::string();
    std::string text = ReadText(vesku::test::Narrow(FolderEntryPath(folder, name)));
    CloseHandle(folder);
    return text;
}

// A root that moved, that something else replaced, or that became a link (also one to the very folder
// reached before) is noticed by the next walk.
TEST_P(FileBeneathWalkTest, ARootThatMovedOrWasReplacedIsNoticed) {
    WriteText(dir / "root/a/b/mark", "first");
    EXPECT_EQ(ReadBeneath(root, u"a/b", u"mark"), "first");
    // Another folder under the root's name.
    fs::rename(dir / "root", dir / "root-first");
    fs::create_directories(dir / "root/a/b");
    WriteText(dir / "root/a/b/mark", "second");
    EXPECT_EQ(ReadBeneath(root, u"a/b", u"mark"), "second");
    // A link at the root's place, with or without a trailing separator and wherever it leads.
    fs::rename(dir / "root", dir / "root-second");
    for (const char* target : {"root-second", "root-first", "outside"}) {
        SCOPED_TRACE(target);
        fs::create_directory_symlink(target, dir / "root");
        for (const std::u16string& named : {root, root + u"/", root + u"/."}) {
            EXPECT_EQ(OpenFolderBeneath(named.c_str(), u"a"), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);
        }
        fs::remove(dir / "root");
    }
    // Gone, then back where it was.
    EXPECT_EQ(OpenFolderBeneath(root.c_str(), u"a"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    fs::rename(dir / "root-first", dir / "root");
    EXPECT_EQ(ReadBeneath(root, u"a/b", u"mark"), "first");
}

// Where the system refuses links itself, a walk is one call and opens no component of its own.
TEST_F(FileBeneathTest, AWalkIsOneCallWhereTheSystemRefusesLinksItself) {
    vesku::test::FileFaultGuard walks("openat", vesku::test::CallFaultGuard::kEvery, EIO);
    vesku::test::FileFaultGuard calls("openat2", vesku::test::CallFaultGuard::kEvery, EIO);
    HANDLE folder = OpenFolderBeneath(root.c_str(), u"a/b");
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    CloseHandle(folder);
    EXPECT_EQ(calls.calls(), 1);
    EXPECT_EQ(walks.calls(), 0);
}

// One thread keeps swapping a folder (a folder below the root, or the root itself) for a link to a
// folder outside that holds the same names, and back; two others keep reading a file beneath. Every
// read that succeeds reads the share's file.
TEST_P(FileBeneathWalkTest, ConcurrentSwapsForLinksNeverLeadOutside) {
    fs::create_directories(dir / "root/d");
    WriteText(dir / "root/d/f", "inside");
    fs::create_directories(dir / "outside/d");
    WriteText(dir / "outside/f", "outside");
    WriteText(dir / "outside/d/f", "outside");
    for (const char* swapped : {"root/d", "root"}) {
        SCOPED_TRACE(swapped);
        const fs::path place = dir / swapped;
        const fs::path aside = dir / "aside";
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0}, reads{0}, wrong{0};
        std::thread swapper([&] {
            std::error_code ignored;
            while (!stop.load()) {
                fs::rename(place, aside, ignored);
                fs::create_directory_symlink(dir / "outside", place, ignored);
                fs::remove(place, ignored);
                fs::rename(aside, place, ignored);
                swaps.fetch_add(1);
            }
        });
        auto reader = [&] {
            for (int i = 0; i < 1500 || swaps.load() < 100; ++i) {
                const std::string text = ReadBeneath(root, u"d", u"f");
                if (text.empty()) continue;
                reads.fetch_add(1);
                if (text != "inside") wrong.fetch_add(1);
            }
        };
        std::thread other(reader);
        reader();
        other.join();
        stop.store(true);
        swapper.join();
        EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
        ASSERT_TRUE(fs::is_directory(place) && !fs::is_symlink(place));
        EXPECT_EQ(ReadBeneath(root, u"d", u"f"), "inside");
    }
}

TEST_F(FileBeneathTest, AFailingOpenOnTheWayFailsTheWalk) {
    vesku::test::FileFaultGuard refused("openat2", 1, EACCES);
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

// The look-up asks the held folder for the name alone: a link is an entry (never followed), a renamed
// or deleted entry is gone, and the folder renamed above it still answers for its entries.
TEST_F(FileBeneathTest, AnEntryIsLookedUpInTheHeldFolder) {
    HANDLE folder = OpenFolderBeneath(root.c_str(), u"a");
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    fs::create_symlink("nowhere", dir / "root/a/dangling");
    struct Case {
        const char16_t* name;
        DWORD error;  // 0: the entry exists
    } cases[] = {
        {u"file", 0},
        {u"b", 0},
        {u"out", 0},
        {u"dangling", 0},
        {u".", 0},
        {u"missing", ERROR_FILE_NOT_FOUND},
        {u"b/x", ERROR_INVALID_NAME},
        {u"..", ERROR_INVALID_NAME},
        {u"", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vesku::test::Narrow(c.name));
        SetLastError(0);
        EXPECT_EQ(FolderEntryExists(folder, c.name), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    fs::rename(dir / "root/a", dir / "root/moved");
    EXPECT_TRUE(FolderEntryExists(folder, u"file"));
    fs::rename(dir / "root/moved/file", dir / "root/moved/renamed");
    EXPECT_FALSE(FolderEntryExists(folder, u"file"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    fs::remove(dir / "root/moved/renamed");
    EXPECT_FALSE(FolderEntryExists(folder, u"renamed"));
    CloseHandle(folder);
    EXPECT_FALSE(FolderEntryExists(folder, u"b"));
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
