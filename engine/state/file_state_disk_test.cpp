#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/state/file_digest.h"
#include "engine/state/file_state.h"
#include "engine/state/fs_file.h"
#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walk_counter.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using vesku::test::Wide;

// 2012-03-04 05:06:07 UTC as a file time.
constexpr uint64_t kTime = 129753111670000000ull;
constexpr uint64_t kShare = 7;

TJUXStringW W(const std::string& utf8) {
    std::u16string s = Wide(utf8);
    return TJUXStringW(s.c_str(), static_cast<int64_t>(s.size()));
}

class FileStateDiskTest : public ::testing::Test {
protected:
    FileStateDiskTest() {
        fs::create_directory(dir / "share");
        services.SetShare(kShare, Wide((dir / "share").string()));
    }
    // A file in the share with the given content, its time set to kTime (plus extra 100-ns units).
    void Put(const std::string& name, const std::string& content, uint64_t extra = 0) {
        std::ofstream(dir / "share" / name, std::ios::binary) << content;
        ASSERT_TRUE(CFSFileImpl::SetTime(W((dir / "share" / name).string()), kTime + extra));
    }
    static FileState State(const std::string& name, uint64_t size, bool deleted = false, bool directory = false,
                           uint64_t dbVersion = 1) {
        return FileState(1, kShare, W(name), deleted, directory, size, dbVersion, kTime);
    }

    vesku::test::TempDir dir;
    vesku::test::FakeEngineCoreServices services;
    vesku::test::CaptureLog log{JUX_LOG_TRACE};
};

TEST_F(FileStateDiskTest, AgreeingStatesPass) {
    Put("a.txt", "hello", 9999999);  // the disk's finer time is cut to the second
    fs::create_directory(dir / "share/d");
    EXPECT_TRUE(State("a.txt", 5).checkConsistency(false));
    EXPECT_TRUE(State("d", 0, false, true).checkConsistency(false));
    EXPECT_TRUE(State("gone.txt", 5, true).checkConsistency(false));
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(FileStateDiskTest, DisagreementsFailWithTheirLogLine) {
    Put("a.txt", "hello");
    Put(".hidden", "x");
    fs::create_directory(dir / "share/d");
    struct Case {
        const char* name;
        FileState state;
        bool ignoreVersion;
        bool expected;
        const char* logged;
    };
    const Case cases[] = {
        {"unrecorded file present", State("a.txt", 5, false, false, 0), false, false, "DB exist: false"},
        {"unrecorded file, version ignored", State("a.txt", 5, false, false, 0), true, true, nullptr},
        {"deleted but present", State("a.txt", 5, true), false, false, "FS exist: true"},
        {"recorded but missing", State("b.txt", 5), false, false, "origExist: false"},
        // A hidden name cannot be synchronised, so its state has no full path: it counts as absent.
        {"hidden file counts as absent", State(".hidden", 1), false, false, "FS exist: false"},
        {"deleted hidden file", State(".hidden", 1, true), false, true, nullptr},
        {"file recorded as directory", State("a.txt", 0, false, true), false, false, "FS dir: false, DB dir: true"},
        {"directory recorded as file", State("d", 0), false, false, "FS dir: true, DB dir: false"},
        {"size differs", State("a.txt", 6), false, false, "FS size: 5, DB size: 6"},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(c.state.checkConsistency(c.ignoreVersion), c.expected) << c.name;
        if (c.logged != nullptr) {
            ASSERT_EQ(log.Captured().size(), 1u) << c.name;
            EXPECT_EQ(log.Captured()[0].level, JUX_LOG_DEBUG) << c.name;
            EXPECT_EQ(log.Captured()[0].tag, "FileState") << c.name;
            EXPECT_THAT(log.Messages()[0], HasSubstr("Consistency check failed for file: ")) << c.name;
            EXPECT_THAT(log.Messages()[0], HasSubstr(c.logged)) << c.name;
        }
    }
}

// The item's own attributes come with its information, its folders' from a walk each: a system file,
// or a file in a system folder, still counts as absent, and a check walks the share once for the
// item and once per folder on the way (an upload's hash, checked before and after, twice that and
// once for the digest).
TEST_F(FileStateDiskTest, TheCheckReadsTheItemOnceAndStillSeesSystemItemsAndFolders) {
    fs::create_directories(dir / "share/d/e");
    fs::create_directory(dir / "share/sys");
    Put("plain.txt", "abc");
    Put("d/e/deep.txt", "abc");
    Put("system.txt", "abc");
    Put("sys/in.txt", "abc");
    if (!SetFileAttributesW(W((dir / "share/system.txt").string()).CStr(), FILE_ATTRIBUTE_SYSTEM) ||
        !SetFileAttributesW(W((dir / "share/sys").string()).CStr(), FILE_ATTRIBUTE_SYSTEM)) {
        GTEST_SKIP() << "this file system keeps no extended attributes";
    }
    vesku::test::WalkCounter walks;
    struct Case {
        const char* name;
        bool consistent;
        int checkWalks;
        int hashWalks;
    } const cases[] = {
        {"plain.txt", true, 1, 3},
        {"d/e/deep.txt", true, 3, 7},
        {"system.txt", false, 1, 1},
        {"sys/in.txt", false, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileState file = State(c.name, 3);
        walks.reset();
        EXPECT_EQ(file.checkConsistency(false), c.consistent);
        EXPECT_EQ(walks.walks(), c.checkWalks);
        walks.reset();
        EXPECT_EQ(file.hashRecordedContent(),
                  c.consistent ? FileState::UploadHash::kHashed : FileState::UploadHash::kChanged);
        EXPECT_EQ(walks.walks(), c.hashWalks);
    }
}

TEST_F(FileStateDiskTest, TimeDifferenceFails) {
    Put("a.txt", "hello", 10000000);
    EXPECT_FALSE(State("a.txt", 5).checkConsistency(false));
    EXPECT_THAT(log.Messages().back(), HasSubstr("FS last mod: " + std::to_string(kTime + 10000000)));
}

TEST_F(FileStateDiskTest, UnknownShareHasNothingOnDisk) {
    Put("a.txt", "hello");
    FileState live = State("a.txt", 5);
    live.shareId = 99;
    EXPECT_FALSE(live.checkConsistency(false));
    FileState deleted = State("a.txt", 5, true);
    deleted.shareId = 99;
    EXPECT_TRUE(deleted.checkConsistency(false));
    services.SetShare(kShare, Wide((dir / "share").string()), 1);  // left: no longer joined here
    EXPECT_FALSE(State("a.txt", 5).checkConsistency(false));
}

TEST_F(FileStateDiskTest, EscapingPathIsNeverLookedAt) {
    std::ofstream(dir / "outside.txt") << "hello";
    FileState escaping = State("../outside.txt", 5);
    EXPECT_FALSE(escaping.checkConsistency(false));
    EXPECT_TRUE(State("../outside.txt", 5, true).checkConsistency(false));
}

TEST_F(FileStateDiskTest, ContentHashOfALiveFileOnly) {
    Put("abc.txt", "abc");
    FileState file = State("abc.txt", 3);
    file.computeContentHash();
    std::u16string text(file.getContentHashText().CStr());
    EXPECT_EQ(vesku::test::Narrow(text), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

    FileState deleted = State("abc.txt", 3, true);
    deleted.computeContentHash();
    EXPECT_EQ(deleted.contentHash.GetLength(), 0);
    FileState missing = State("missing.txt", 3);
    missing.computeContentHash();
    EXPECT_EQ(missing.contentHash.GetLength(), 0);
    FileState unknown = State("abc.txt", 3);
    unknown.shareId = 99;
    unknown.computeContentHash();
    EXPECT_EQ(unknown.contentHash.GetLength(), 0);
}

// An upload cuts its body at the recorded size, so the hash it announces is of those bytes, computed
// afresh on every attempt; a file that changed since its change was recorded is not hashed at all
// (the newer change uploads instead), so no version is ever stored under a hash its body lacks.
TEST_F(FileStateDiskTest, UploadHashIsOfTheRecordedBytesOrTheFileCountsAsChanged) {
    const std::string kAbcHash = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    Put("abc.txt", "abc");
    FileState file = State("abc.txt", 3);
    const BYTE stale[32] = {1};
    file.setContentHash(stale, 32);  // an earlier attempt's
    EXPECT_EQ(file.hashRecordedContent(), FileState::UploadHash::kHashed);
    EXPECT_EQ(vesku::test::Narrow(std::u16string(file.getContentHashText().CStr())), kAbcHash);

    struct Case {
        const char* name;
        std::string content;
        uint64_t extra;  // added to the recorded time, in 100-ns units
    } cases[] = {
        {"grown after its change was recorded", "abcdef", 50'000'000},
        {"grown, the time put back", "abcdef", 0},
        {"shrunk, the time put back", "ab", 0},
        {"rewritten, same size, a later time", "xyz", 50'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put("abc.txt", c.content, c.extra);
        file.setContentHash(stale, 32);
        EXPECT_EQ(file.hashRecordedContent(), FileState::UploadHash::kChanged);
        EXPECT_EQ(file.contentHash.GetLength(), 0);
    }
    fs::remove(dir / "share/abc.txt");
    EXPECT_EQ(file.hashRecordedContent(), FileState::UploadHash::kChanged);
    EXPECT_EQ(State("d", 0, false, true).hashRecordedContent(), FileState::UploadHash::kUnreadable);
}

// The digest of a file's first bytes: exactly that many, and none of a file that ends before them.
TEST_F(FileStateDiskTest, PrefixDigestReadsExactlyTheLengthAsked) {
    Put("abcdef.txt", "abcdef");
    const FSSharePath path{W((dir / "share").string()), W("abcdef.txt")};
    FileDigest digest;
    TJUXByteBuffer hash;
    ASSERT_TRUE(digest.computePrefix(path, 3, hash));
    FileState abc = State("abc.txt", 3);
    abc.setContentHash(hash.GetData(), hash.GetLength());
    EXPECT_EQ(vesku::test::Narrow(std::u16string(abc.getContentHashText().CStr())),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_FALSE(digest.computePrefix(path, 7, hash));
    EXPECT_TRUE(digest.computePrefix(path, 0, hash));
    EXPECT_EQ(hash.GetLength(), 32);
}

}  // namespace
