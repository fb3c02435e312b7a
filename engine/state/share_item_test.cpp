// The confinement walk and the file operations on a share's items: no symbolic link is followed in
// any component, whatever the link points to and whenever it appears.
#include "engine/state/share_item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/state/engine_core_services.h"
#include "engine/state/file_digest.h"
#include "engine/state/file_state.h"
#include "engine/state/fs_file.h"
#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walk_counter.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::ReadText;
using vesku::test::WriteText;

TJUXStringW W(const std::string& utf8) {
    std::u16string s = vesku::test::Wide(utf8);
    return TJUXStringW(s.c_str(), static_cast<int64_t>(s.size()));
}

constexpr uint64_t kTime = 129753111670000000ull;  // 2012-03-04 05:06:07 UTC

// A share beside a folder outside it:
//   outside/victim.txt, outside/dir/
//   share/a.txt, share/real/inner.txt, share/real/empty/
//   share/out -> ../outside        (a link to a folder outside)
//   share/secret -> ../outside/victim.txt   (a link to a file outside)
//   share/in -> real               (a link to a folder inside)
class ShareItemTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "outside/dir");
        fs::create_directories(dir / "share/real/empty");
        WriteText(dir / "outside/victim.txt", "secret");
        WriteText(dir / "share/a.txt", "mine");
        WriteText(dir / "share/real/inner.txt", "inner");
        fs::create_directory_symlink("../outside", dir / "share/out");
        fs::create_symlink("../outside/victim.txt", dir / "share/secret");
        fs::create_directory_symlink("real", dir / "share/in");
        fs::last_write_time(dir / "outside/victim.txt", fs::file_time_type::clock::now() - std::chrono::hours(50));
        m_outsideBefore = Snapshot(dir / "outside");
    }

    FSSharePath Item(const std::string& relative) const {
        return FSSharePath{W((dir / "share").string()), W(relative)};
    }

    // Every name, type, mode, time and content below a folder.
    static std::vector<std::string> Snapshot(const fs::path& root) {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            struct stat st;
            lstat(entry.path().c_str(), &st);
            std::string line = entry.path().lexically_relative(root).string() + " " + std::to_string(st.st_mode) + " " +
                               std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec);
            if (S_ISREG(st.st_mode)) line += " " + ReadText(entry.path());
            entries.push_back(line);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    void ExpectOutsideUntouched() const { EXPECT_EQ(Snapshot(dir / "outside"), m_outsideBefore); }

    vesku::test::TempDir dir;
    vesku::test::CaptureLog log{JUX_LOG_TRACE};
    std::vector<std::string> m_outsideBefore;
};

TEST_F(ShareItemTest, TheWalkRefusesLinksAndPathsThatLeaveTheShare) {
    struct Case {
        const char* relative;
        DWORD error;  // 0: the walk succeeds
    } cases[] = {
        {"a.txt", 0},
        {"real/inner.txt", 0},
        {"real/missing.txt", 0},  // the folder is there; the item need not be
        {"", 0},                  // the share's folder itself
        {".hidden", 0},           // names are the sync rules' business
        {"secret", 0},            // the last component is named, never followed
        {"out/victim.txt", ERROR_STOPPED_ON_SYMLINK},
        {"out/dir/x", ERROR_STOPPED_ON_SYMLINK},
        {"in/inner.txt", ERROR_STOPPED_ON_SYMLINK},
        {"missing/x", ERROR_PATH_NOT_FOUND},
        {"a.txt/x", ERROR_PATH_NOT_FOUND},
        {"../outside/victim.txt", ERROR_INVALID_NAME},
        {"real/../../outside/victim.txt", ERROR_INVALID_NAME},
        {"./a.txt", ERROR_INVALID_NAME},
        {"real//inner.txt", ERROR_INVALID_NAME},
        {"real/", ERROR_INVALID_NAME},
        {"/etc/passwd", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        FSShareItem item;
        SetLastError(0);
        EXPECT_EQ(item.Open(Item(c.relative)), c.error == 0) << c.relative;
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.relative;
        }
    }
    std::u16string withNul = u"real";
    withNul += u'\0';
    withNul += u"/../../outside";
    FSShareItem item;
    EXPECT_FALSE(item.Open(
        FSSharePath{W((dir / "share").string()), TJUXStringW(withNul.c_str(), static_cast<int32_t>(withNul.size()))}));
    EXPECT_FALSE(item.Open(FSSharePath{W("share"), W("a.txt")}));  // a root that is not absolute
}

// An item opened beside another in the same folder reaches it through that folder's walk; one in
// any other folder (or of another share folder) walks on its own, refusing links on the way. Either
// way each keeps the folder it was reached through, also after the first item is closed.
TEST_F(ShareItemTest, AnItemBesideAnotherSharesItsFolderOnlyWhenItIsTheSameFolder) {
    struct Case {
        const char* first;
        const char* second;
        bool opens;
        int walks;  // 0: reached through the first item's folder
    } const cases[] = {
        {"real/inner.txt", "real/new.txt", true, 0},   {"a.txt", "b.txt", true, 0},
        {"real/inner.txt", "a.txt", true, 1},          {"a.txt", "real/inner.txt", true, 1},
        {"real/inner.txt", "real/empty/x", true, 1},   {"real/inner.txt", "out/victim.txt", false, 1},
        {"real/inner.txt", "real/../a.txt", false, 0},
    };
    vesku::test::WalkCounter walks;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        auto first = std::make_unique<FSShareItem>();
        ASSERT_TRUE(first->Open(Item(c.first)));
        walks.reset();
        FSShareItem second;
        EXPECT_EQ(second.OpenBeside(*first, Item(c.second)), c.opens);
        EXPECT_EQ(walks.walks(), c.walks);
        EXPECT_EQ(second.isOpen(), c.opens);
        if (!c.opens) continue;
        EXPECT_EQ(vesku::test::Narrow(second.path().full().CStr()), (dir / "share" / c.second).string());
        first.reset();  // the second keeps the folder it was reached through
        WriteText(dir / "share" / c.second, "written");
        EXPECT_EQ(GetFileAttributesLong(second) & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_TRUE(CFSFileImpl::SetTime(second, kTime));
    }
    // Another spelling of the share folder is another root: no sharing across roots.
    FSShareItem first;
    ASSERT_TRUE(first.Open(Item("a.txt")));
    walks.reset();
    FSShareItem second;
    EXPECT_TRUE(second.OpenBeside(first, FSSharePath{W((dir / "share/real").string()), W("inner.txt")}));
    EXPECT_EQ(walks.walks(), 1);
}

// One step of several calls through items opened once: the folder on the way is swapped for a link
// to the outside right after the walk, and the time, attributes and move still act inside the folder
// the walk checked, the target reached beside the source included.
TEST_F(ShareItemTest, OneWalkServesEveryCallOfAStepAndALinkSwappedInAfterItIsNotFollowed) {
    WriteText(dir / "share/real/new.tmp", "new");
    WriteText(dir / "outside/victim2.txt", "outside");
    m_outsideBefore = Snapshot(dir / "outside");
    FSShareItem temp;
    FSShareItem target;
    ASSERT_TRUE(OpenShareItem(temp, Item("real/new.tmp"), u"Step"));
    ASSERT_TRUE(OpenShareItem(target, Item("real/victim2.txt"), u"Step", &temp));
    fs::rename(dir / "share/real", dir / "share/moved");
    fs::create_directory_symlink("../outside", dir / "share/real");
    EXPECT_EQ(GetFileAttributesLong(target), ~DWORD{FILE_ATTRIBUTE_NORMAL});  // missing in the checked folder
    EXPECT_TRUE(CFSFileImpl::SetTime(temp, kTime));
    EXPECT_TRUE(CFSFileImpl::SetAttributes(temp, FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(CFSFileImpl::Move(temp, target, true));
    EXPECT_EQ(ReadText(dir / "share/moved/victim2.txt"), "new");
    FSFileInfo info;
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(Item("moved/victim2.txt"), info));
    EXPECT_EQ(info.lastWriteTime, kTime);
    EXPECT_NE(info.attributes & FILE_ATTRIBUTE_READONLY, 0u);
    ExpectOutsideUntouched();
    // An item never opened, or whose walk was refused, acts on nothing.
    FSShareItem refused;
    EXPECT_FALSE(OpenShareItem(refused, Item("real/victim2.txt"), u"Step"));
    EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);
    SetLastError(0);
    EXPECT_FALSE(CFSFileImpl::SetTime(refused, kTime));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CFSFileImpl::SetAttributes(refused, 0));
    EXPECT_FALSE(CFSFileImpl::Move(refused, target, true));
    EXPECT_EQ(GetFileAttributesLong(refused), ~DWORD{FILE_ATTRIBUTE_NORMAL});
    ExpectOutsideUntouched();
}

// Every operation on a path through a link (to a folder outside, or to one inside) is refused and
// leaves everything outside as it was.
TEST_F(ShareItemTest, NoOperationActsThroughALinkOnTheWay) {
    vesku::test::EnvironmentGuard environment{{"HOME", dir.path().string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()}};
    using Operation = std::function<bool(const FSSharePath&)>;
    struct Case {
        const char* name;
        Operation run;
    } operations[] = {
        {"Move replace", [&](const FSSharePath& p) { return CFSFileImpl::Move(Item("a.txt"), p, true); }},
        {"Move", [&](const FSSharePath& p) { return CFSFileImpl::Move(Item("a.txt"), p, false); }},
        {"Move from", [&](const FSSharePath& p) { return CFSFileImpl::Move(p, Item("taken.txt"), false); }},
        {"Delete", [](const FSSharePath& p) { return CFSFileImpl::Delete(p); }},
        {"SetTime", [](const FSSharePath& p) { return CFSFileImpl::SetTime(p, kTime); }},
        {"SetAttributes", [](const FSSharePath& p) { return CFSFileImpl::SetAttributes(p, FILE_ATTRIBUTE_READONLY); }},
        {"ClearReadOnly", [](const FSSharePath& p) { return CFSFileImpl::ClearReadOnly(p); }},
        {"GetFileSize",
         [](const FSSharePath& p) {
             uint64_t size = 0;
             return CFSFile::GetFileSize(p, size);
         }},
        {"GetFileInfo",
         [](const FSSharePath& p) {
             FSFileInfo info;
             return CFSFileImpl::GetFileInfo(p, info);
         }},
        {"FileDigest",
         [](const FSSharePath& p) {
             FileDigest digest;
             TJUXByteBuffer out;
             return digest.compute(p, out);
         }},
        {"FileExists", [](const FSSharePath& p) { return FileExists(p); }},
    };
    struct Folder {
        const char* name;
        const char* link;
        const char* victim;       // a file behind the link
        const char* folderBelow;  // an empty folder behind the link
    } folders[] = {{"to a folder outside", "out", "out/victim.txt", "out/dir"},
                   {"to a folder inside", "in", "in/inner.txt", "in/empty"}};
    for (const Folder& folder : folders) {
        for (const Case& c : operations) {
            SCOPED_TRACE(std::string(c.name) + " through a link " + folder.name);
            SetLastError(0);
            EXPECT_FALSE(c.run(Item(folder.victim)));
            EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);
        }
        SCOPED_TRACE(folder.name);
        std::string link = folder.link;
        EXPECT_FALSE(CreateDirectoryOnce(Item(link + "/made")));
        EXPECT_FALSE(CreateDirectoryRecursive(Item(link + "/made/deeper")));
        EXPECT_FALSE(CFSFileImpl::RemoveDirectory(Item(folder.folderBelow)));
        EXPECT_TRUE(IsDirectoryEmpty(Item(link)));  // not listed: what it points to is not the share's
        EXPECT_FALSE(IsDirectory(Item(link)));
    }
    ExpectOutsideUntouched();
    EXPECT_EQ(ReadText(dir / "share/real/inner.txt"), "inner");
    EXPECT_TRUE(fs::is_directory(dir / "share/real/empty"));
    EXPECT_FALSE(fs::exists(dir / "share/real/made"));
    EXPECT_EQ(ReadText(dir / "share/a.txt"), "mine");
    EXPECT_THAT(log.Messages(), testing::Contains(testing::HasSubstr("refused")));
}

// The item itself may be a link: it is acted on as the link, never through it.
TEST_F(ShareItemTest, ALinkAsTheItemIsActedOnAsTheLink) {
    vesku::test::EnvironmentGuard environment{{"HOME", dir.path().string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()}};
    uint64_t size = 0;
    EXPECT_FALSE(CFSFile::GetFileSize(Item("secret"), size));
    EXPECT_FALSE(CFSFileImpl::SetTime(Item("secret"), kTime));
    FileDigest digest;
    TJUXByteBuffer hash;
    EXPECT_FALSE(digest.compute(Item("secret"), hash));
    CFSFileImpl::SetAttributes(Item("secret"), FILE_ATTRIBUTE_READONLY);
    FSFileInfo info;
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(Item("secret"), info));
    EXPECT_TRUE(info.exists);
    EXPECT_NE(info.attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_FALSE(IsDirectory(Item("in")));
    EXPECT_TRUE(CFSFileImpl::IsReparsePoint(Item("out")));
    ExpectOutsideUntouched();

    // Replacing the link replaces the link itself; the file it pointed to keeps its bytes.
    ASSERT_TRUE(CFSFileImpl::Move(Item("a.txt"), Item("secret"), true));
    EXPECT_FALSE(fs::is_symlink(dir / "share/secret"));
    EXPECT_EQ(ReadText(dir / "share/secret"), "mine");
    ExpectOutsideUntouched();

    // Deleting a link deletes the link.
    ASSERT_TRUE(CFSFileImpl::Delete(Item("out")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "share/out")));
    ExpectOutsideUntouched();
}

TEST_F(ShareItemTest, OperationsInsideTheShareWork) {
    vesku::test::EnvironmentGuard environment{{"HOME", dir.path().string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()}};
    EXPECT_TRUE(FileExists(Item("real/inner.txt")));
    EXPECT_TRUE(IsDirectory(Item("")));
    EXPECT_TRUE(IsDirectory(Item("real")));
    EXPECT_FALSE(IsDirectoryEmpty(Item("real")));
    ASSERT_TRUE(CreateDirectoryRecursive(Item("x/y/z")));
    EXPECT_TRUE(fs::is_directory(dir / "share/x/y/z"));
    EXPECT_FALSE(CreateDirectoryRecursive(Item("x/y/z")));
    EXPECT_TRUE(IsDirectoryEmpty(Item("x/y/z")));
    ASSERT_TRUE(CFSFileImpl::SetTime(Item("a.txt"), kTime));
    FSFileInfo info;
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(Item("a.txt"), info));
    EXPECT_EQ(info.lastWriteTime, kTime);
    EXPECT_EQ(info.size, 4u);
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(Item("missing/deeper"), info));
    EXPECT_FALSE(info.exists);
    ASSERT_TRUE(CFSFileImpl::Move(Item("a.txt"), Item("x/y/.$$$_JUX_a.txt.TMP_"), false));
    ASSERT_TRUE(CFSFileImpl::Move(Item("x/y/.$$$_JUX_a.txt.TMP_"), Item("real/inner.txt"), true));
    EXPECT_EQ(ReadText(dir / "share/real/inner.txt"), "mine");
    uint64_t size = 0;
    ASSERT_TRUE(CFSFile::GetFileSize(Item("real/inner.txt"), size));
    EXPECT_EQ(size, 4u);
    ASSERT_TRUE(CFSFileImpl::SetAttributes(Item("real/inner.txt"), FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(GetFileAttributesLong(Item("real/inner.txt")) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_TRUE(CFSFileImpl::ClearReadOnly(Item("real/inner.txt")));
    ASSERT_TRUE(CFSFileImpl::Delete(Item("real/inner.txt")));
    EXPECT_EQ(ReadText(dir / "data/Trash/files/inner.txt"), "mine");
    EXPECT_THAT(ReadText(dir / "data/Trash/info/inner.txt.trashinfo"),
                testing::HasSubstr("Path=" + (dir / "share/real/inner.txt").string()));
    ASSERT_TRUE(CFSFileImpl::RemoveDirectory(Item("x/y/z")));
    EXPECT_FALSE(fs::exists(dir / "share/x/y/z"));
}

// A FileState reads the disk through its share's folder: a link on the way makes it unreadable.
TEST_F(ShareItemTest, AFileStateNeverReadsThroughALink) {
    vesku::test::FakeEngineCoreServices services;
    services.SetShare(9, vesku::test::Wide((dir / "share").string()));
    FileState through(1, 9, W("out/victim.txt"), false, false, 6, 3, kTime);
    through.computeContentHash();
    EXPECT_EQ(through.contentHash.GetLength(), 0);
    EXPECT_FALSE(through.checkConsistency(false));
    FileState inside(1, 9, W("real/inner.txt"), false, false, 5, 3, kTime);
    inside.computeContentHash();
    EXPECT_EQ(inside.contentHash.GetLength(), 32);
}

// A folder on the way swapped for a link after the walk checked it: the operation still lands in
// the folder the walk held, inside the share.
TEST_F(ShareItemTest, AFolderSwappedForALinkAfterTheWalkIsNotFollowed) {
    static fs::path* share = nullptr;
    fs::path shareRoot = dir / "share";
    share = &shareRoot;
    vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
    const vesku::platform::FileCallTable previous = calls;
    // The swap comes right after the walk reached "real", whether the system resolved the path in one
    // call or the walk opened it component by component.
    static auto swap = [] {
        fs::rename(*share / "real", *share / "moved");
        fs::create_directory_symlink("../outside", *share / "real");
    };
    calls.openat = [](int folder, const char* name, int flags, mode_t mode) {
        int fd = vesku::platform::RealFileCalls().openat(folder, name, flags, mode);
        if (fd >= 0 && std::string(name) == "real") swap();
        return fd;
    };
    calls.openat2 = [](int folder, const char* path, int flags, uint64_t resolve) {
        int fd = vesku::platform::RealFileCalls().openat2(folder, path, flags, resolve);
        if (fd >= 0 && std::string_view(path).ends_with("/real")) swap();
        return fd;
    };
    WriteText(dir / "share/new.txt", "new");
    bool moved = CFSFileImpl::Move(Item("new.txt"), Item("real/victim.txt"), true);
    calls = previous;
    EXPECT_TRUE(moved);
    EXPECT_EQ(ReadText(dir / "share/moved/victim.txt"), "new");
    ExpectOutsideUntouched();
}

// One thread keeps swapping a folder of the share for a link to the outside and back while another
// writes, moves, stamps and makes folders below it: nothing ever lands outside.
TEST_F(ShareItemTest, ConcurrentLinkSwapsNeverLetAnOperationOut) {
    fs::create_directories(dir / "share/sub");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path sub = dir / "share/sub";
        const fs::path aside = dir / "share/aside";
        std::error_code ignored;
        while (!stop.load()) {
            fs::rename(sub, aside, ignored);
            fs::create_directory_symlink("../outside", sub, ignored);
            fs::remove(sub, ignored);
            fs::rename(aside, sub, ignored);
        }
    });
    int landed = 0;
    for (int i = 0; i < 300; ++i) {
        std::string temp = "t" + std::to_string(i);
        WriteText(dir / "share" / temp, "v" + std::to_string(i));
        if (CFSFileImpl::Move(Item(temp), Item("sub/victim.txt"), true)) ++landed;
        CFSFileImpl::SetTime(Item("sub/victim.txt"), kTime);
        CreateDirectoryOnce(Item("sub/d" + std::to_string(i)));
        CFSFileImpl::SetAttributes(Item("sub/victim.txt"), FILE_ATTRIBUTE_READONLY);
        CFSFileImpl::ClearReadOnly(Item("sub/victim.txt"));
    }
    stop = true;
    swapper.join();
    ExpectOutsideUntouched();
    EXPECT_GT(landed, 0);
}

}  // namespace
