/*
 * Exercises jobs, recent changes, active transfers and reported share sizes on an open database.
 * The tests write through m_db, then read back through m_db or check the tables with plain SQL
 * through raw(). The fixture inserts shares 1 and 2 before each test because a job is refused when
 * its share does not exist. Tests that need an unknown share use 3, and the share size test
 * inserts that one itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/state/database_test_fixture.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using vesku::test::N;
using vesku::test::TimeAt;
using vesku::test::W;

constexpr uint64_t kStorage = VersionVector::kStorageClientId;
constexpr uint64_t kPeer = 55;

class DatabaseJobsTest : public vesku::test::OpenDatabaseTest {
protected:
    // The base set-up has to come first, since the inserts below already use m_db.
    void SetUp() override {
        OpenDatabaseTest::SetUp();
        m_db.insertShare(Share(1));
        m_db.insertShare(Share(2));
    }

    // Builds the state a job is stored from. The default time lies a fraction past TimeAt(60), so
    // a read that does not cut to seconds shows up, and the two vector entries give each stored
    // job two vector rows.
    FileState Remote(uint64_t shareId, const std::string& path, uint64_t time = TimeAt(60) + 5'000'000) {
        FileState state(900, shareId, W(path), false, false, 42, 0, 0);
        state.lastModified = time;
        state.versionVector = VersionVector({{3, 1}, {kStorage, 2}});
        BYTE hash[2] = {0xCA, 0xFE};
        state.setContentHash(hash, 2);
        return state;
    }
};

TEST_F(DatabaseJobsTest, AStoredJobReadsBackWithItsVectorAndACutTime) {
    uint64_t job = m_db.insertJob(kPeer, Remote(1, "Docs/A.txt"));
    ASSERT_NE(job, 0u);
    EXPECT_EQ(raw().value("SELECT RemoteDBVersion FROM Jobs;"), "0");  // bound as a number even when 0
    JobMap jobs;
    m_db.getJobsOfClient(kPeer, jobs);
    ASSERT_EQ(jobs.size(), 1u);
    // Indexing adds an empty state if the returned id is not the map's key, so a wrong id fails
    // the checks below.
    const FileState& state = jobs[job];
    EXPECT_EQ(state.entryId, 900u);
    EXPECT_EQ(state.shareId, 1u);
    EXPECT_EQ(N(state.path), "Docs/A.txt");
    EXPECT_EQ(state.size, 42u);
    EXPECT_EQ(state.lastModified, TimeAt(60));
    EXPECT_EQ(N(state.getContentHashText()), "CAFE");
    EXPECT_TRUE(VersionVector::equals(state.versionVector, VersionVector({{3, 1}, {kStorage, 2}})));
    EXPECT_THAT(LinesAtOrBelow(JUX_LOG_WARNING), IsEmpty());
}

// Share 3 does not exist and the second job has time 0. Both inserts return 0 before any vector
// row is written, and neither leaves a log line or an error count.
TEST_F(DatabaseJobsTest, AJobOfAnUnknownShareOrWithoutATimeIsDroppedSilently) {
    EXPECT_EQ(m_db.insertJob(kPeer, Remote(3, "a")), 0u);
    EXPECT_EQ(m_db.insertJob(kPeer, Remote(1, "a", 0)), 0u);
    EXPECT_THAT(m_log.Lines(), IsEmpty());
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM JobVersionVector;"), "0");
    std::map<int32_t, int32_t> errors;
    m_db.getErrors(errors);
    EXPECT_TRUE(errors.empty());
}

TEST_F(DatabaseJobsTest, StorageJobsOfAShareAreOnlyThoseFromTheStorage) {
    uint64_t fromStorage = m_db.insertJob(kStorage, Remote(1, "a"));
    m_db.insertJob(kPeer, Remote(1, "b"));
    m_db.insertJob(kStorage, Remote(2, "c"));
    // The storage's unsigned client id is stored as the signed value -1, so plain SQL has to look
    // for that.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM Jobs WHERE SourceClientID = -1;"), "2");
    JobMap jobs;
    m_db.getStorageJobsOfShare(1, jobs);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->first, fromStorage);
}

TEST_F(DatabaseJobsTest, DeletingJobsTakesTheirVectors) {
    uint64_t first = m_db.insertJob(kPeer, Remote(1, "a"));
    m_db.insertJob(kPeer, Remote(1, "b"));
    m_db.insertJob(kPeer, Remote(2, "c"));
    m_db.insertJob(kStorage, Remote(2, "d"));
    m_db.deleteJob(first);
    // Four jobs with two vector entries each make 8 rows; deleting the first job leaves 6.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM JobVersionVector;"), "6");
    // Job b is the only one left that matches both the client and the share. Job c has the same
    // client but share 2, so it stays.
    m_db.deleteJobsOfClientInShare(kPeer, 1);
    EXPECT_THAT(raw().rows("SELECT Path FROM Jobs ORDER BY Path;"), ElementsAre("c", "d"));
    m_db.deleteJobsOfShare(2);
    // The two counts are joined as text, so both being zero reads as 00.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM Jobs;") + raw().value("SELECT COUNT(*) FROM JobVersionVector;"), "00");
}

TEST_F(DatabaseJobsTest, RecentChangesComeOldestFirstAndGoWithTheirEntry) {
    FileState a = Entry(1, "a", 1);
    a.versionVector = VersionVector({{3, 1}});
    FileState b = Entry(1, "b", 2);
    m_db.insertFileEntry(a);
    m_db.insertFileEntry(b);
    // The later change is added first, so getting b first proves the order comes from the time and
    // not from insertion.
    m_db.addLastModifiedFile({a, 2, TimeAt(200) + 1'230'000});
    m_db.addLastModifiedFile({b, 1, TimeAt(100)});
    std::vector<LastModifiedFile> files;
    m_db.getLastModifiedFiles(files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(N(files[0].state.path), "b");
    EXPECT_EQ(files[1].ModifiedType, 2);
    EXPECT_EQ(files[1].ModifiedTime, TimeAt(200) + 1'230'000);  // not cut
    EXPECT_EQ(files[1].state.versionVector.size(), 1u);
    EXPECT_EQ(files[1].state.shareId, 1u);
    // Deleting the file entry takes its recent change along, which leaves only the one for a.
    ASSERT_TRUE(raw().exec("DELETE FROM FileEntries WHERE ID = " + std::to_string(b.entryId) + ";"));
    files.clear();
    m_db.getLastModifiedFiles(files);
    ASSERT_EQ(files.size(), 1u);
    m_db.deleteLastModifiedFile(a.entryId);
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM LastModifiedFiles;"), "0");
}

TEST_F(DatabaseJobsTest, ActiveTransfersAreOnePerEntryAndPath) {
    FileState a = Entry(1, "a", 1);
    FileState b = Entry(1, "b", 2);
    m_db.insertFileEntry(a);
    m_db.insertFileEntry(b);
    m_db.addActiveFileTransfer(a.entryId, W("/tmp/a.part"));
    TJUXStringW path;
    ASSERT_TRUE(m_db.getActiveFileTransfer(a.entryId, path));
    EXPECT_EQ(N(path), "/tmp/a.part");
    EXPECT_FALSE(m_db.getActiveFileTransfer(b.entryId, path));
    // The temporary path is unique across entries, so b cannot claim the path a already holds, and
    // the refusal is logged as an error.
    m_db.addActiveFileTransfer(b.entryId, W("/tmp/a.part"));
    EXPECT_THAT(LinesAtOrBelow(JUX_LOG_ERROR), testing::Contains(testing::HasSubstr("UNIQUE constraint failed")));
    m_db.deleteActiveFileTransfer(a.entryId);
    EXPECT_FALSE(m_db.getActiveFileTransfer(a.entryId, path));
}

// Share 1 counts only its live file: the deleted one and the directory add nothing, giving 10.
// Share 3 has only a deleted file and so does not appear at all.
TEST_F(DatabaseJobsTest, ChangedShareSizesLeaveOutSharesReportedOrWithoutLiveFiles) {
    m_db.insertShare(Share(3));
    FileState live = Entry(1, "a", 1);
    FileState gone = Entry(1, "b", 2, true);
    FileState dir = Entry(1, "c", 3, false, true);
    FileState other = Entry(2, "a", 1);
    FileState onlyDeleted = Entry(3, "a", 1, true);
    for (FileState* state : {&live, &gone, &dir, &other, &onlyDeleted}) m_db.insertFileEntry(*state);
    std::map<uint64_t, uint64_t> sizes;
    m_db.getShareSizes(sizes);
    EXPECT_EQ(sizes, (std::map<uint64_t, uint64_t>{{1, 10}, {2, 10}}));

    // Share 2 was reported at its present size and is unchanged. Share 3 differs from its reported
    // 500 but has no live file, so it is left out too. Share 1 was not reported, so it alone
    // remains with 10.
    m_db.setReportedShareSizes({{2, 10}, {3, 500}}, TimeAt(1));
    std::map<uint64_t, uint64_t> changed;
    m_db.getChangedShareSizes(changed);
    EXPECT_EQ(changed, (std::map<uint64_t, uint64_t>{{1, 10}}));
    uint64_t time = 0;
    m_db.getLastReportedShareTime(time);
    EXPECT_EQ(time, TimeAt(1));
}

}  // namespace
