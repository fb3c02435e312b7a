/*
 * Exercises the absolute-path forms of the file operations against real items in a temporary
 * folder. Each test builds items with std::filesystem or the fixture's own helpers, calls the
 * operation, then checks the outcome on disk, in the captured log and in the error codes raised. A
 * recording counter is registered for the length of a test, so codes add up from call to call
 * within it. Fault guards make a chosen system call fail, or just count it, to reach fallback
 * paths that an ordinary filesystem would not take.
 */
#include "engine/state/fs_file.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/state/error_counters.h"
#include "platform/files/files.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using vesku::test::Narrow;
using vesku::test::Wide;

// The length is passed in UTF-16 units, so the size of the converted text counts, not that of the
// UTF-8 input.
TJUXStringW W(const std::string& utf8) {
    std::u16string s = Wide(utf8);
    return TJUXStringW(s.c_str(), static_cast<int64_t>(s.size()));
}

// 2012-03-04 05:06:07 UTC as a file time.
constexpr uint64_t kTime = 129753111670000000ull;

// Registers itself on construction and puts the previous counter back on destruction, so two
// instances must end in the reverse order of their creation. The lock is there because the file
// operations may report from any thread.
class RecordingErrorCounter : public IFSErrorCounter {
public:
    RecordingErrorCounter() : m_previous(FSSetErrorCounter(this)) {}
    ~RecordingErrorCounter() override { FSSetErrorCounter(m_previous); }
    void addError(int32_t code) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(code);
    }
    // Returns a copy made under the lock, so a test can compare it while another thread still adds
    // codes.
    std::vector<int32_t> codes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_codes;
    // Must stay the last member: its initializer registers this object, and by then the mutex and
    // the list are already built and ready for addError.
    IFSErrorCounter* m_previous;
};

// Members are destroyed in reverse order, so the counter is unregistered before the log capture
// and the folder go. Keep the folder first, since the tests' items live in it.
class FsFileTest : public ::testing::Test {
protected:
    TJUXStringW P(const std::string& name) const { return W((dir / name).string()); }
    // Replaces existing content. The temporary stream closes at the end of the statement, so the
    // bytes are written out before the operation under test opens the file.
    void Write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, so a test that must tell missing from
    // empty checks fs::exists as well.
    std::string Read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    vesku::test::TempDir dir;
    vesku::test::CaptureLog log{JUX_LOG_TRACE};
    RecordingErrorCounter counter;
};

TEST_F(FsFileTest, FileInfoOfMissingDirectoryAndFile) {
    FSFileInfo info;
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P("missing"), info));
    EXPECT_FALSE(info.exists);
    // Here the parent is missing too, which still counts as a known answer: the call succeeds and
    // only info.exists says no.
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P("missing/deeper"), info));
    EXPECT_FALSE(info.exists);

    fs::create_directory(dir / "d");
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P("d"), info));
    EXPECT_TRUE(info.exists);
    EXPECT_TRUE(info.isDirectory);
    EXPECT_EQ(info.size, 0u);

    Write("f", "hello");
    // The extra 1234567 ticks of 100 ns are 0.1234567 seconds. Reading the same value back shows
    // that the time is not cut to seconds, milliseconds or microseconds.
    ASSERT_TRUE(CFSFileImpl::SetTime(P("f"), kTime + 1234567));
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P("f"), info));
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.lastWriteTime, kTime + 1234567);
    EXPECT_EQ(info.attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

    // A file below a file: the folder on the way is no folder, so the item is simply not there.
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P("f/x"), info));
    EXPECT_FALSE(info.exists);
}

TEST_F(FsFileTest, FileInfoReadsALinkAsItself) {
    // 1000 bytes is far more than the length of the target's path, so a size taken through the
    // link could not pass for the link's own.
    Write("big", std::string(1000, 'x'));
    fs::create_directory(dir / "d");
    fs::create_symlink(dir / "big", dir / "link");
    fs::create_directory_symlink(dir / "d", dir / "dirlink");
    FSFileInfo info;
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P("link"), info));
    EXPECT_TRUE(info.exists);
    EXPECT_NE(info.attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(info.size, (dir / "big").string().size());  // the link's own size: its target's path
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P("dirlink"), info));
    EXPECT_FALSE(info.isDirectory);
    EXPECT_NE(info.attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_TRUE(CFSFileImpl::IsReparsePoint(P("link")));
    EXPECT_FALSE(IsDirectory(P("dirlink")));
}

TEST_F(FsFileTest, FileInfoThroughALinkLoopFailsAndLogs) {
    fs::create_symlink(dir / "loop2", dir / "loop1");
    fs::create_symlink(dir / "loop1", dir / "loop2");
    FSFileInfo info;
    // The loop lies on the way, not in the last component, which is not followed: asking for loop1
    // itself would just describe a link. A loop does not prove the item missing, so the answer is
    // false rather than exists = false.
    EXPECT_FALSE(CFSFileImpl::GetFileInfo(P("loop1/x"), info));
    EXPECT_FALSE(info.exists);
    ASSERT_FALSE(log.Captured().empty());
    EXPECT_EQ(log.Captured().back().tag, "CFSFileImpl");
    EXPECT_THAT(log.Messages().back(), HasSubstr("::GetFileAttributesW("));
}

TEST_F(FsFileTest, FileInfoOfAHiddenFileKeepsTheHiddenAttribute) {
    Write(".hidden", "x");
    FSFileInfo info;
    ASSERT_TRUE(CFSFileImpl::GetFileInfo(P(".hidden"), info));
    EXPECT_NE(info.attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(FsFileTest, OperationsRefuseEmptyAndRelativePaths) {
    FSFileInfo info;
    uint64_t size = 0;
    for (const char* path : {"", "relative.txt"}) {
        TJUXStringW p = W(path);
        // Cleared in each round so that front() below is the line logged by GetFileInfo, the first
        // call of that round.
        log.Clear();
        EXPECT_FALSE(CFSFileImpl::GetFileInfo(p, info)) << path;
        EXPECT_FALSE(CFSFileImpl::Delete(p)) << path;
        EXPECT_FALSE(CFSFileImpl::Move(p, P("x"), true)) << path;
        EXPECT_FALSE(CFSFileImpl::Move(P("x"), p, true)) << path;
        EXPECT_FALSE(CFSFileImpl::SetTime(p, kTime)) << path;
        EXPECT_FALSE(CFSFileImpl::RemoveDirectory(p)) << path;
        EXPECT_FALSE(CFSFileImpl::SetAttributes(p, 0)) << path;
        EXPECT_FALSE(CreateDirectoryOnce(p)) << path;
        EXPECT_FALSE(CreateDirectoryRecursive(p)) << path;
        EXPECT_FALSE(CFSFile::GetFileSize(p, size)) << path;
        EXPECT_FALSE(FileExists(p)) << path;
        EXPECT_TRUE(CFSFileImpl::IsHiddenOrSystem(p)) << path;
        EXPECT_THAT(log.Messages().front(), HasSubstr("which is not absolute")) << path;
    }
    // The two refused kinds of path differ here: an empty path counts as a directory, a relative
    // one does not.
    EXPECT_TRUE(IsDirectory(W("")));
    EXPECT_FALSE(IsDirectory(W("relative")));
}

TEST_F(FsFileTest, MoveWithoutReplaceKeepsBothFiles) {
    Write("a", "first");
    Write("b", "second");
    EXPECT_FALSE(CFSFileImpl::Move(P("a"), P("b"), false));
    // Read straight after the move, before another file call can replace the thread's last error.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read("a"), "first");
    EXPECT_EQ(Read("b"), "second");

    EXPECT_TRUE(CFSFileImpl::Move(P("a"), P("b"), true));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(Read("b"), "first");

    EXPECT_TRUE(CFSFileImpl::Move(P("b"), P("c"), false));
    EXPECT_EQ(Read("c"), "first");
    EXPECT_FALSE(CFSFileImpl::Move(P("missing"), P("d"), false));
}

TEST_F(FsFileTest, MoveWithoutReplaceFallsBackToLinkWhereTheFlagIsRefused) {
    Write("a", "first");
    Write("b", "second");
    // EINVAL is what renameat2 answers on a filesystem that does not support its flags. With every
    // such call failing, the move must get its result another way and still keep an existing
    // target.
    vesku::test::FileFaultGuard refuseFlag("renameat2", 1, EINVAL, vesku::test::FileFaultGuard::kEvery);
    EXPECT_FALSE(CFSFileImpl::Move(P("a"), P("b"), false));
    EXPECT_EQ(Read("b"), "second");
    EXPECT_TRUE(CFSFileImpl::Move(P("a"), P("c"), false));
    EXPECT_EQ(Read("c"), "first");
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(FsFileTest, DeleteMovesToTheTrashElseUnlinks) {
    // Points the trash into the temporary folder. This keeps the user's own trash out of the test
    // and puts share and trash on one filesystem, where a rename between them can work.
    vesku::test::EnvironmentGuard environment{{"HOME", dir.path().string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()}};
    fs::create_directory(dir / "share");
    Write("share/doc.txt", "content");
    ASSERT_TRUE(CFSFileImpl::Delete(P("share/doc.txt")));
    EXPECT_FALSE(fs::exists(dir / "share/doc.txt"));
    // The desktop trash layout keeps the item under files and its record under info, with the same
    // name plus .trashinfo; both must be there for the item to be restorable.
    EXPECT_TRUE(fs::exists(dir / "data/Trash/files/doc.txt"));
    EXPECT_TRUE(fs::exists(dir / "data/Trash/info/doc.txt.trashinfo"));

    Write("share/other.txt", "content");
    {
        // With the rename refused the item cannot reach the trash, so Delete must remove it for
        // good and still answer true. The checks below look for it in both places.
        vesku::test::FileFaultGuard noRename("renameat2", 1, EPERM, vesku::test::FileFaultGuard::kEvery);
        ASSERT_TRUE(CFSFileImpl::Delete(P("share/other.txt")));
    }
    EXPECT_FALSE(fs::exists(dir / "share/other.txt"));
    EXPECT_FALSE(fs::exists(dir / "data/Trash/files/other.txt"));
    EXPECT_FALSE(CFSFileImpl::Delete(P("share/missing.txt")));
}

TEST_F(FsFileTest, SetTimeOnAReadOnlyFileKeepsItReadOnly) {
    Write("ro", "x");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::group_read);
    ASSERT_TRUE(CFSFileImpl::SetTime(P("ro"), kTime));
    struct stat st;
    ASSERT_EQ(stat((dir / "ro").c_str(), &st), 0);
    // kTime in Unix seconds: 129753111670000000 / 10000000 = 12975311167, less the 11644473600
    // seconds between 1601 and 1970, gives 1330837567.
    EXPECT_EQ(st.st_mtim.tv_sec, 1330837567);
    // 0222 covers the write bits of owner, group and others, so none of them may have been left
    // on.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_NE(GetFileAttributesLong(P("ro")) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_NE(GetFileAttributesLong(P("ro")) & FILE_ATTRIBUTE_ARCHIVE, 0u);
    EXPECT_TRUE(counter.codes().empty());
}

// A download sets the time of every file it makes: a writable file's attributes are read once
// before and once by the call that marks it archived, never a third time to put back a bit it never
// had. A read-only file still gets its bit back (see above).
TEST_F(FsFileTest, SetTimeOfAWritableFileReadsItsAttributesTwice) {
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        const std::string name = readOnly ? "ro2" : "rw";
        Write(name, "x");
        if (readOnly) fs::permissions(dir / name, fs::perms::owner_read | fs::perms::group_read);
        int reads = 0;
        {
            // The fault is set for the millionth call, which is not reached, so the guard only
            // counts the calls that pass through.
            vesku::test::FileFaultGuard count("lgetxattr", 1000000, EIO);
            ASSERT_TRUE(CFSFileImpl::SetTime(P(name), kTime));
            // Taken before the guard ends and before the checks below, whose GetFileAttributesLong
            // calls read attributes too.
            reads = count.calls();
        }
        EXPECT_EQ(reads, readOnly ? 3 : 2);
        struct stat st;
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1330837567);
        EXPECT_EQ((st.st_mode & S_IWUSR) == 0, readOnly);
        EXPECT_EQ((GetFileAttributesLong(P(name)) & FILE_ATTRIBUTE_READONLY) != 0, readOnly);
        EXPECT_NE(GetFileAttributesLong(P(name)) & FILE_ATTRIBUTE_ARCHIVE, 0u);
    }
    EXPECT_TRUE(counter.codes().empty());
}

TEST_F(FsFileTest, SetTimeFailuresAreLoggedAndCounted) {
    EXPECT_FALSE(CFSFileImpl::SetTime(P("missing"), kTime));
    EXPECT_EQ(counter.codes(), std::vector<int32_t>{kErrorOpenFile});
    EXPECT_THAT(log.Messages().back(), HasSubstr("Open file failed: "));

    Write("f", "x");
    {
        // The open succeeds and only the time call fails, so just kErrorSetFileTime is added; the
        // kErrorOpenFile in the expected list is left from the missing file above.
        vesku::test::FileFaultGuard fail("futimens", 1, EIO);
        EXPECT_FALSE(CFSFileImpl::SetTime(P("f"), kTime));
    }
    EXPECT_EQ(counter.codes(), (std::vector<int32_t>{kErrorOpenFile, kErrorSetFileTime}));
    EXPECT_THAT(log.Messages().back(),
                HasSubstr("SetTime(" + (dir / "f").string() + ", 2012-03-04 05:06:07.000) failed"));
    // A failure halfway must not leave the writable file read-only.
    EXPECT_EQ(GetFileAttributesLong(P("f")) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(FsFileTest, GetFileSizeCountsAFailedOpen) {
    Write("f", "12345");
    uint64_t size = 0;
    ASSERT_TRUE(CFSFile::GetFileSize(P("f"), size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(CFSFile::GetFileSize(P("missing"), size));
    EXPECT_EQ(counter.codes(), std::vector<int32_t>{kErrorOpenFile});
    EXPECT_EQ(log.Captured().back().tag, "CFSFile");
}

TEST_F(FsFileTest, CreateDirectories) {
    fs::create_directory(dir / "x");
    EXPECT_TRUE(CreateDirectoryRecursive(P("x/y/z")));
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    // The same call again answers false although the folder is there: the result means created
    // now, not present.
    EXPECT_FALSE(CreateDirectoryRecursive(P("x/y/z")));
    EXPECT_TRUE(CreateDirectoryOnce(P("x/w")));
    EXPECT_FALSE(CreateDirectoryOnce(P("x/w")));
    // Unlike the recursive form, this one does not make the missing parent.
    EXPECT_FALSE(CreateDirectoryOnce(P("x/missing/w")));
    Write("file", "x");
    EXPECT_FALSE(CreateDirectoryRecursive(P("file/sub")));
}

TEST_F(FsFileTest, RemoveDirectoryOnlyWhenEmpty) {
    fs::create_directories(dir / "d/sub");
    // The folder still holds sub, so a tree has to be removed from the inside out.
    EXPECT_FALSE(CFSFileImpl::RemoveDirectory(P("d")));
    EXPECT_TRUE(CFSFileImpl::RemoveDirectory(P("d/sub")));
    EXPECT_TRUE(CFSFileImpl::RemoveDirectory(P("d")));
    EXPECT_FALSE(fs::exists(dir / "d"));
    Write("f", "x");
    // A plain file is refused and stays; this operation is no substitute for Delete.
    EXPECT_FALSE(CFSFileImpl::RemoveDirectory(P("f")));
    EXPECT_TRUE(fs::exists(dir / "f"));
}

TEST_F(FsFileTest, DirectoryWithOnlyHiddenEntriesIsEmpty) {
    fs::create_directory(dir / "d");
    EXPECT_TRUE(IsDirectoryEmpty(P("d")));
    Write("d/.hidden", "x");
    EXPECT_TRUE(IsDirectoryEmpty(P("d")));
    Write("d/visible", "x");
    EXPECT_FALSE(IsDirectoryEmpty(P("d")));
    // True is no proof that the folder exists: a missing one cannot be listed and counts as empty,
    // so a caller that cares must test existence first.
    EXPECT_TRUE(IsDirectoryEmpty(P("missing")));
}

TEST_F(FsFileTest, AttributeTestsOfMissingItemsAnswerTrue) {
    EXPECT_TRUE(CFSFileImpl::IsHiddenOrSystem(P("missing")));
    EXPECT_TRUE(CFSFileImpl::IsReparsePoint(P("missing")));
    // FILE_ATTRIBUTE_NORMAL is 0x80, so this is 0xFFFFFF7F. A caller that masks out another bit,
    // such as hidden or read-only, finds it set on a missing item.
    EXPECT_EQ(GetFileAttributesLong(P("missing")), ~DWORD{FILE_ATTRIBUTE_NORMAL});
    EXPECT_FALSE(CFSFileImpl::ClearReadOnly(P("missing")));
    Write("f", "x");
    EXPECT_FALSE(CFSFileImpl::IsHiddenOrSystem(P("f")));
    EXPECT_FALSE(CFSFileImpl::IsReparsePoint(P("f")));
    EXPECT_EQ(GetFileAttributesLong(P("f")), DWORD{FILE_ATTRIBUTE_ARCHIVE});
    EXPECT_TRUE(FileExists(P("f")));
}

TEST_F(FsFileTest, DefaultShareFolderIsBesideTheDocumentsFolder) {
    std::string home = dir.path().string();
    struct Case {
        const char* documents;  // null: unset
        std::string expected;
    };
    // The folder is placed beside the documents folder, not in it: /srv/people/ann/Docs loses its
    // last component and gains My Vesku. Unset and empty give the same result, the home folder.
    const Case cases[] = {
        {nullptr, home + "/My Vesku"},
        {"/srv/people/ann/Docs", "/srv/people/ann/My Vesku"},
        {"", home + "/My Vesku"},
    };
    for (const Case& c : cases) {
        vesku::test::EnvironmentGuard environment{vesku::test::EnvironmentGuard::HomeOnly(home)};
        environment.Set("XDG_DOCUMENTS_DIR",
                        c.documents == nullptr ? std::nullopt : std::optional<std::string>(c.documents));
        EXPECT_EQ(Narrow(CFSFileImpl::GetDefaultShareFolder().CStr()), c.expected);
    }
    {
        // The documents folder set to the home folder itself counts as unset.
        vesku::test::EnvironmentGuard environment{vesku::test::EnvironmentGuard::HomeOnly(home)};
        // Were this value taken as the documents folder, its parent would put the share folder
        // outside the home folder.
        environment.Set("XDG_DOCUMENTS_DIR", home + "/");
        EXPECT_EQ(Narrow(CFSFileImpl::GetDefaultShareFolder().CStr()), home + "/My Vesku");
    }
    {
        vesku::test::EnvironmentGuard environment{vesku::test::EnvironmentGuard::HomeOnly(home)};
        // The variable must be unset here, so that the answer comes from the user-dirs.dirs file
        // written below. There $HOME has to be expanded and the comment line skipped: Papers/Docs
        // under home gives Papers/My Vesku.
        environment.Set("XDG_DOCUMENTS_DIR", std::nullopt);
        fs::create_directories(dir / ".config");
        std::ofstream(dir / ".config/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Papers/Docs\"\n";
        EXPECT_EQ(Narrow(CFSFileImpl::GetDefaultShareFolder().CStr()), home + "/Papers/My Vesku");
    }
    {
        // With neither variable there is nothing to build a path from, and the answer is empty
        // rather than a relative path.
        vesku::test::EnvironmentGuard environment{{"HOME", std::nullopt}, {"XDG_DOCUMENTS_DIR", std::nullopt}};
        EXPECT_TRUE(CFSFileImpl::GetDefaultShareFolder().IsEmpty());
    }
}

}  // namespace
