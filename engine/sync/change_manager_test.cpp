#include "engine/sync/change_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/sync/sync_test_harness.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using vesku::test::N;
using vesku::test::SyncTest;
using vesku::test::W;

VersionVector VV(std::vector<VersionVectorEntry> entries) { return VersionVector(std::move(entries)); }

class ChangeManagerTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        ShareInfo share;
        ASSERT_TRUE(m_shares.GetShare(kShare, share));
        m_manager.addShare(share);
        m_manager.setChangeRecorder(&m_collector);
        m_trace.take();
        m_log.Clear();
    }

    // A job's file in place (the commit of a job's file looks for it).
    void PutFile(const std::string& rel) {
        std::filesystem::create_directories((m_root / rel).parent_path());
        vesku::test::WriteText(m_root / rel, "content");
    }

    ChangeManager m_manager{m_db, m_shares, m_events, {&m_schedulers, &m_tracker, &m_network, &m_storage}};
};

// ---- The decision: version vectors, then the conflict rule ----

enum class Local { kNone, kPlaceholder, kFile, kFolder, kDeleted };
enum class Remote { kFile, kFolder, kDeleted };
enum class Vectors { kEqual, kLocalDominates, kRemoteDominates, kConcurrentLocalAhead, kConcurrentRemoteAhead };

struct Decision {
    const char* name;
    Local local;
    Remote remote;
    Vectors vectors;
    int remoteSecondsLater;  // remote time minus local time
    bool run;
    bool conflict;
    bool commitOnly;  // same: the local entry takes the merged vector and a new DB version
};

const Decision kDecisions[] = {
    {"unknown path runs on a placeholder", Local::kNone, Remote::kFile, Vectors::kRemoteDominates, 0, true, false,
     false},
    {"placeholder of an earlier attempt runs", Local::kPlaceholder, Remote::kFile, Vectors::kEqual, 0, true, false,
     false},
    {"equal vectors skip", Local::kFile, Remote::kFile, Vectors::kEqual, 1, false, false, false},
    {"local dominates skips", Local::kFile, Remote::kFile, Vectors::kLocalDominates, 1, false, false, false},
    {"remote dominates runs without conflict", Local::kFile, Remote::kFile, Vectors::kRemoteDominates, -1, true, false,
     false},
    {"concurrent, remote a second newer", Local::kFile, Remote::kFile, Vectors::kConcurrentLocalAhead, 1, true, true,
     false},
    {"concurrent, remote a second older", Local::kFile, Remote::kFile, Vectors::kConcurrentRemoteAhead, -1, false,
     false, false},
    {"concurrent, same second, local ahead at lowest client", Local::kFile, Remote::kFile,
     Vectors::kConcurrentLocalAhead, 0, false, false, false},
    {"concurrent, same second, remote ahead at lowest client", Local::kFile, Remote::kFile,
     Vectors::kConcurrentRemoteAhead, 0, true, true, false},
    {"concurrent, remote folder beats older file", Local::kFile, Remote::kFolder, Vectors::kConcurrentLocalAhead, -1,
     true, true, false},
    {"concurrent, local folder beats newer file", Local::kFolder, Remote::kFile, Vectors::kConcurrentRemoteAhead, 1,
     false, false, false},
    {"concurrent, remote deletion loses to live file", Local::kFile, Remote::kDeleted, Vectors::kConcurrentRemoteAhead,
     1, false, false, false},
    {"concurrent, live remote beats local deletion", Local::kDeleted, Remote::kFile, Vectors::kConcurrentLocalAhead, -1,
     true, true, false},
    {"concurrent, both deleted: same", Local::kDeleted, Remote::kDeleted, Vectors::kConcurrentLocalAhead, 1, false,
     false, true},
    {"concurrent, both folders: same", Local::kFolder, Remote::kFolder, Vectors::kConcurrentRemoteAhead, -1, false,
     false, true},
    {"remote dominates, folder over deletion", Local::kDeleted, Remote::kFolder, Vectors::kRemoteDominates, 0, true,
     false, false},
};

class ChangeManagerDecisionTest : public ChangeManagerTest, public testing::WithParamInterface<Decision> {};

TEST_P(ChangeManagerDecisionTest, RunsConflictsAndCommitsAsTheRuleSays) {
    const Decision& d = GetParam();
    // Client 100 is this computer, 200 a peer; zero counters must not change the outcome.
    VersionVector localVector, remoteVector;
    switch (d.vectors) {
        case Vectors::kEqual:
            localVector = VV({{100, 1}, {200, 0}});
            remoteVector = VV({{100, 1}});
            break;
        case Vectors::kLocalDominates:
            localVector = VV({{100, 2}});
            remoteVector = VV({{100, 1}});
            break;
        case Vectors::kRemoteDominates:
            localVector = VV({{100, 1}});
            remoteVector = VV({{100, 1}, {200, 1}});
            break;
        case Vectors::kConcurrentLocalAhead:
            localVector = VV({{100, 2}});
            remoteVector = VV({{100, 1}, {200, 1}});
            break;
        case Vectors::kConcurrentRemoteAhead:
            localVector = VV({{100, 1}, {200, 1}});
            remoteVector = VV({{100, 2}});
            break;
    }
    const uint64_t localTime = 100;
    const uint64_t remoteTime = localTime + d.remoteSecondsLater;
    FileState before;
    if (d.local == Local::kPlaceholder) {
        before = State("a.txt", false, false, 0, localTime);
        m_db.insertFileEntry(before);
    } else if (d.local != Local::kNone) {
        before =
            Stored(State("a.txt", d.local == Local::kDeleted, d.local == Local::kFolder, 5, localTime, localVector));
    }
    // An earlier download of the item stopped part-way and left its temporary file.
    const std::filesystem::path temp = m_root / ".$$$_JUX_a.txt.TMP_40";
    if (before.entryId != 0) {
        vesku::test::WriteText(temp, "part");
        m_db.addActiveFileTransfer(before.entryId, W(temp.string()));
    }
    ExecutorJob job;
    job.remote = State("a.txt", d.remote == Remote::kDeleted, d.remote == Remote::kFolder, 9, remoteTime, remoteVector);
    job.remote.dbVersion = 41;
    job.sourceClientId = kPeer;

    EXPECT_EQ(m_manager.isExecutionNeeded(job), d.run);
    EXPECT_EQ(job.conflict, d.conflict);
    // A job that follows takes the file up again; with none, nothing else would ever remove it.
    if (before.entryId != 0) {
        TJUXStringW recorded;
        EXPECT_EQ(m_db.getActiveFileTransfer(before.entryId, recorded), d.run);
        EXPECT_EQ(std::filesystem::exists(temp), d.run);
    }
    FileState after;
    ASSERT_TRUE(Read("a.txt", after));
    if (d.run) {
        EXPECT_EQ(job.local.dbVersion, after.dbVersion);
        EXPECT_EQ(job.local.entryId, after.entryId);
    }
    if (d.local == Local::kNone) {
        EXPECT_EQ(after.dbVersion, 0u);
        EXPECT_EQ(after.size, 0u);
        EXPECT_TRUE(after.versionVector.empty());
    }
    if (d.commitOnly) {
        EXPECT_GT(after.dbVersion, before.dbVersion);
        EXPECT_EQ(VersionVector::toString(after.versionVector),
                  VersionVector::toString(VersionVector::merge(localVector, remoteVector)));
        EXPECT_THAT(m_trace.lines(), ElementsAre("storage merged a.txt v" + std::to_string(after.dbVersion),
                                                 "network 7 '' v" + std::to_string(after.dbVersion)));
    } else {
        if (d.local != Local::kNone) {
            EXPECT_EQ(after.dbVersion, before.dbVersion);
        }
        EXPECT_THAT(m_trace.lines(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeManagerDecisionTest, testing::ValuesIn(kDecisions),
                         [](const testing::TestParamInfo<Decision>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                             return name;
                         });

// A recorded temporary file goes only where it lies inside the share, never through a link and never
// outside it; the record goes either way.
TEST_F(ChangeManagerTest, ARecordedTemporaryFileOutsideTheShareOrBehindALinkStays) {
    std::filesystem::create_directories(m_dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(m_dir.path() / "elsewhere", m_root / "lnk");
    const struct {
        const char* name;
        std::filesystem::path recorded;
    } cases[] = {
        {"outside the share", m_dir.path() / "elsewhere" / "a.part"},
        {"behind a link in the share", m_root / "lnk" / ".$$$_JUX_b.txt.TMP_3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesku::test::WriteText(c.recorded, "someone's");
        const FileState local = Stored(State("b.txt", false, false, 5, 100, VV({{100, 2}})));
        m_db.addActiveFileTransfer(local.entryId, W(c.recorded.string()));
        ExecutorJob job;
        job.remote = State("b.txt", false, false, 9, 100, VV({{100, 1}}));  // older: no job
        job.sourceClientId = kPeer;
        EXPECT_FALSE(m_manager.isExecutionNeeded(job));
        TJUXStringW recorded;
        EXPECT_FALSE(m_db.getActiveFileTransfer(local.entryId, recorded));
        EXPECT_TRUE(std::filesystem::exists(c.recorded));
        m_db.clearShareFiles(kShare);
    }
}

// The storage holds each computer's state, never a merge made from them: a merge it did not send goes
// back as this computer's own change, never parked as a peer's merged one is.
TEST_F(ChangeManagerTest, SameFromTheStorageGoesBackAsALocalChange) {
    Stored(State("d", true, false, 0, 10, VV({{100, 2}})));
    ExecutorJob job;
    job.remote = State("d", true, false, 0, 10, VV({{100, 1}, {200, 1}}));
    job.sourceClientId = VersionVector::kStorageClientId;
    EXPECT_FALSE(m_manager.isExecutionNeeded(job));
    FileState after;
    ASSERT_TRUE(Read("d", after));
    EXPECT_EQ(N(VersionVector::toString(after.versionVector)), "[100: 2, 200: 1]");
    const std::string v = " v" + std::to_string(after.dbVersion);
    EXPECT_THAT(m_trace.lines(), ElementsAre("storage add d" + v, "network 7 ''" + v));
}

// Two computers, 100 (share 7 here) and 200 (share 8, its own folder), delete one empty folder at once
// through the storage; 200 had taken in an older live version of 100's and sent its deletion from there,
// then took in 100's next live version before 100's deletion reached it. 100's merge of the two deletions
// covers everything 200 has: without it on the storage each computer keeps its own state for good.
TEST_F(ChangeManagerTest, TwoDeletionsMeetingThroughTheStorageEndAlikeOnBothComputers) {
    const uint64_t storage = VersionVector::kStorageClientId;
    JoinShare(8, m_dir.path() / "s8");
    std::filesystem::create_directory(m_dir.path() / "s8");
    ShareInfo s8;
    ASSERT_TRUE(m_shares.GetShare(8, s8));
    m_manager.addShare(s8);
    Stored(State("d5", true, true, 0, 42, VV({{100, 6}, {200, 1}})));
    Stored(State("d5", false, true, 0, 42, VV({{100, 5}, {200, 2}}), 8));
    m_trace.take();

    // 100 takes in 200's deletion: the same state, merged.
    ExecutorJob deletionOf200;
    deletionOf200.remote = State("d5", true, true, 0, 36, VV({{100, 3}, {200, 2}}));
    deletionOf200.sourceClientId = storage;
    EXPECT_FALSE(m_manager.isExecutionNeeded(deletionOf200));
    FileState merged;
    ASSERT_TRUE(Read("d5", merged));
    EXPECT_THAT(m_trace.take(), ElementsAre("storage add d5 v" + std::to_string(merged.dbVersion),
                                            "network 7 '' v" + std::to_string(merged.dbVersion)));

    // 200 keeps its live folder over 100's own deletion (concurrent: the live one wins), but the merge
    // 100 handed back is newer than it: the folder goes on 200 as well.
    ExecutorJob deletionOf100, handedBack;
    deletionOf100.remote = State("d5", true, true, 0, 42, VV({{100, 6}, {200, 1}}), 8);
    handedBack.remote = merged;
    handedBack.remote.shareId = 8;
    deletionOf100.sourceClientId = handedBack.sourceClientId = storage;
    EXPECT_FALSE(m_manager.isExecutionNeeded(deletionOf100));
    EXPECT_TRUE(m_manager.isExecutionNeeded(handedBack));
    EXPECT_FALSE(handedBack.conflict);

    // 200's deletion of it, sent on with the merged vector, is equal to 100's row: nothing more goes out.
    ExecutorJob echo;
    echo.remote = merged;
    echo.sourceClientId = storage;
    EXPECT_FALSE(m_manager.isExecutionNeeded(echo));
    EXPECT_THAT(m_trace.take(), IsEmpty());
}

TEST_F(ChangeManagerTest, SecondRemoteChangeBeforeTheCommitRunsAgain) {
    ExecutorJob first, second;
    first.remote = second.remote = State("n.txt", false, false, 3, 5, VV({{200, 1}}));
    EXPECT_TRUE(m_manager.isExecutionNeeded(first));
    EXPECT_TRUE(m_manager.isExecutionNeeded(second));
    EXPECT_EQ(second.local.dbVersion, 0u);
}

// ---- Commits ----

TEST_F(ChangeManagerTest, CommitMergesVectorsAndHandsOnInOrder) {
    FileState local = Stored(State("c.txt", false, false, 5, 10, VV({{100, 1}})));
    PutFile("c.txt");
    m_manager.setChangeRecorder(&m_collector);  // sizes as the database holds them now: 5
    EXPECT_EQ(m_collector.pendingSizes()[kShare], 5u);
    const FileState remote = State("c.txt", false, false, 12, 20, VV({{100, 1}, {200, 3}}));
    ASSERT_TRUE(m_manager.commitRemoteChange(remote, kPeer, local, true));
    FileState after;
    ASSERT_TRUE(Read("c.txt", after));
    EXPECT_EQ(after.size, 12u);
    EXPECT_EQ(N(VersionVector::toString(after.versionVector)), "[100: 1, 200: 3]");
    EXPECT_EQ(local.dbVersion, after.dbVersion);
    const std::string v = std::to_string(after.dbVersion);
    EXPECT_THAT(m_trace.lines(),
                ElementsAre("collector note c.txt", "storage add c.txt v" + v, "network 7 'c.txt' v" + v));
    EXPECT_EQ(m_manager.getShareSizes()[kShare], 12u);
    EXPECT_EQ(m_collector.pendingSizes()[kShare], 12u);
}

TEST_F(ChangeManagerTest, CommitFailuresWriteAndBroadcastNothing) {
    FileState missing = State("gone.txt", false, false, 1, 1);
    EXPECT_FALSE(m_manager.commitRemoteChange(missing, kPeer, missing, true));

    FileState stored = Stored(State("m.txt", false, false, 5, 10, VV({{100, 1}})));
    FileState stale = stored;
    stale.dbVersion = 9223372036854775809ull;  // above 2^63: written unsigned
    EXPECT_FALSE(m_manager.commitRemoteChange(State("m.txt", false, false, 7, 11, VV({{200, 1}})), kPeer, stale, true));

    FileState after;
    ASSERT_TRUE(Read("m.txt", after));
    EXPECT_EQ(after.dbVersion, stored.dbVersion);
    EXPECT_EQ(after.size, 5u);
    EXPECT_THAT(m_trace.lines(), IsEmpty());
    const std::string full = (m_root / "m.txt").string();
    EXPECT_THAT(
        Messages("ChangeManager", JUX_LOG_ERROR),
        ElementsAre("Commit remote change failed for " + (m_root / "gone.txt").string() + " not found in local DB",
                    "Commit remote change failed for " + full + " db version in db: " +
                        std::to_string(stored.dbVersion) + ", in file state: 9223372036854775809"));
    int32_t count = 0;
    EXPECT_TRUE(m_db.getErrorCount(kErrorCommitEntryMissing, count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(m_db.getErrorCount(kErrorCommitVersionMoved, count));
    EXPECT_EQ(count, 1);
}

// A download's final rename goes through a handle of its folder: when the user moved the folder
// meanwhile, the file is not at the row's path, and the commit must not say it is. Nor may a folder
// job's commit, when the folder it made was moved away before it: the checker listed the parent while
// the row was a placeholder, and a live row would stay for good.
TEST_F(ChangeManagerTest, AJobsItemIsCommittedOnlyWhereItIs) {
    struct Case {
        const char* name;
        bool folderJob;
        const char* onDisk;  // "file", "folder" or nothing
        bool committed;
    };
    const Case cases[] = {
        {"the file in place", false, "file", true},
        {"nothing there: the file's folder was moved away", false, nullptr, false},
        {"a folder took the file's name", false, "folder", false},
        {"the folder in place", true, "folder", true},
        {"nothing there: the folder made was moved away", true, nullptr, false},
        {"a file took the folder's name", true, "file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_db.clearShareFiles(kShare);
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root / "f");
        FileState local = State("f/d.txt", false, c.folderJob, 0, 0);
        m_db.insertFileEntry(local);  // the placeholder the job runs on
        if (c.onDisk != nullptr && std::string(c.onDisk) == "file") PutFile("f/d.txt");
        if (c.onDisk != nullptr && std::string(c.onDisk) == "folder")
            std::filesystem::create_directory(m_root / "f/d.txt");
        const FileState remote = State("f/d.txt", false, c.folderJob, c.folderJob ? 0 : 7, 20, VV({{200, 1}}));
        EXPECT_EQ(m_manager.commitRemoteChange(remote, kPeer, local, true), c.committed);
        FileState row;
        ASSERT_TRUE(Read("f/d.txt", row));
        EXPECT_EQ(row.dbVersion != 0, c.committed);
        EXPECT_EQ(m_trace.take().empty(), !c.committed);
    }
    int32_t count = 0;
    EXPECT_TRUE(m_db.getErrorCount(kErrorCommitItemMissing, count));
    EXPECT_EQ(count, 4);
}

// The checker versions the children it knew when it found a folder gone; a child committed after
// that listing is covered by the folder's deletion, before it, unless something is there again.
TEST_F(ChangeManagerTest, AFolderDeletionCoversChildrenCommittedAfterItsListing) {
    Stored(State("f", false, true, 0, 10, VV({{100, 1}})));
    Stored(State("f/late.txt", false, false, 5, 10, VV({{200, 1}})));
    Stored(State("f/sub", false, true, 0, 10, VV({{100, 2}})));
    Stored(State("f/sub/later.txt", false, false, 5, 10, VV({{200, 2}})));
    Stored(State("f/back.txt", false, false, 5, 10, VV({{200, 3}})));
    Stored(State("fx.txt", false, false, 5, 10, VV({{200, 4}})));  // beside the folder, not below it
    PutFile("f/back.txt");  // the folder came back with this file: the checker's to report
    m_manager.handleLocalChange(State("f", true, true, 0, 10));

    std::vector<std::string> rows;
    for (const char* path : {"f", "f/late.txt", "f/sub", "f/sub/later.txt", "f/back.txt", "fx.txt"}) {
        FileState row;
        ASSERT_TRUE(Read(path, row)) << path;
        rows.push_back(std::string(path) + (row.deleted ? " deleted " : " live ") +
                       N(VersionVector::toString(row.versionVector)));
    }
    EXPECT_THAT(rows, ElementsAre("f deleted [100: 2]", "f/late.txt deleted [100: 1, 200: 1]", "f/sub deleted [100: 3]",
                                  "f/sub/later.txt deleted [100: 1, 200: 2]", "f/back.txt live [200: 3]",
                                  "fx.txt live [200: 4]"));
    // Each child's deletion travels before the folder's, deepest first.
    std::vector<std::string> storage;
    for (const std::string& line : m_trace.take()) {
        if (line.rfind("storage add ", 0) == 0) storage.push_back(line.substr(12, line.find(" v", 12) - 12));
    }
    EXPECT_THAT(storage, ElementsAre("f/sub/later.txt", "f/sub", "f/late.txt", "f"));
}

// A folder a job removed for the other side was empty: the rows below it that still read as live (their
// items moved away before the checker looked again) are versioned as deleted before the folder's own
// deletion, as for a local folder deletion. Without it no check lists the folder again, and their own
// deletions from the other side wait for ever on a disk that does not match the rows.
TEST_F(ChangeManagerTest, AFolderAJobRemovedCoversTheRowsBelowIt) {
    struct Case {
        const char* name;
        bool removed;  // the job removed the folder (the commit's notify)
    };
    for (const Case& c : {Case{"the job removed the folder", true}, Case{"the job removed nothing", false}}) {
        SCOPED_TRACE(c.name);
        m_db.clearShareFiles(kShare);
        m_trace.take();
        const FileState local = Stored(State("f", false, true, 0, 10, VV({{200, 1}})));
        Stored(State("f/a.txt", false, false, 5, 10, VV({{200, 1}})));
        Stored(State("f/sub", false, true, 0, 10, VV({{200, 1}})));
        Stored(State("f/sub/b.txt", false, false, 5, 10, VV({{200, 2}})));
        Stored(State("fx.txt", false, false, 5, 10, VV({{200, 3}})));  // beside the folder, not below it
        FileState job = local;
        ASSERT_TRUE(m_manager.commitRemoteChange(State("f", true, true, 0, 10, VV({{200, 2}})), kPeer, job,
                                                 c.removed));
        std::vector<std::string> rows;
        for (const char* path : {"f", "f/a.txt", "f/sub", "f/sub/b.txt", "fx.txt"}) {
            FileState row;
            ASSERT_TRUE(Read(path, row)) << path;
            rows.push_back(std::string(path) + (row.deleted ? " deleted " : " live ") +
                           N(VersionVector::toString(row.versionVector)));
        }
        std::vector<std::string> storage;
        for (const std::string& line : m_trace.take()) {
            if (line.rfind("storage add ", 0) == 0) storage.push_back(line.substr(12, line.find(" v", 12) - 12));
        }
        if (c.removed) {
            EXPECT_THAT(rows, ElementsAre("f deleted [200: 2]", "f/a.txt deleted [100: 1, 200: 1]",
                                          "f/sub deleted [100: 1, 200: 1]", "f/sub/b.txt deleted [100: 1, 200: 2]",
                                          "fx.txt live [200: 3]"));
            // Deepest first, each child before the folder.
            EXPECT_THAT(storage, ElementsAre("f/sub/b.txt", "f/sub", "f/a.txt", "f"));
        } else {
            EXPECT_THAT(rows, ElementsAre("f deleted [200: 2]", "f/a.txt live [200: 1]", "f/sub live [200: 1]",
                                          "f/sub/b.txt live [200: 2]", "fx.txt live [200: 3]"));
            EXPECT_THAT(storage, IsEmpty());
        }
    }
}

// A job whose folder's row reads as deleted makes the folder again and leaves it to a check to record;
// the commit of its item records it at once (outermost first, before the item), so a folder moved away
// again before that check ran is found gone by the next check of its parent, with the item below it.
TEST_F(ChangeManagerTest, FoldersAJobMadeAgainAreRecordedWithItsItem) {
    struct Case {
        const char* name;
        std::vector<std::string> deletedRows;  // folder rows that read as deleted (all on disk again)
        std::vector<std::string> storage;      // what the storage peer is given, in order
    };
    const Case cases[] = {
        {"the folder's row is live", {}, {"f/g/d.txt"}},
        {"the folder was made again", {"f/g"}, {"f/g", "f/g/d.txt"}},
        {"two folders were made again", {"f", "f/g"}, {"f", "f/g", "f/g/d.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_db.clearShareFiles(kShare);
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root / "f/g");
        for (const char* folder : {"f", "f/g"}) {
            const bool deleted = std::find(c.deletedRows.begin(), c.deletedRows.end(), folder) != c.deletedRows.end();
            Stored(State(folder, deleted, true, 0, 10, deleted ? VV({{100, 1}, {200, 1}}) : VV({{200, 1}})));
        }
        FileState local = State("f/g/d.txt", false, false, 0, 0);
        m_db.insertFileEntry(local);  // the placeholder the download runs on
        PutFile("f/g/d.txt");
        m_trace.take();
        ASSERT_TRUE(m_manager.commitRemoteChange(State("f/g/d.txt", false, false, 7, 20, VV({{200, 1}})), kPeer,
                                                 local, true));
        for (const char* folder : {"f", "f/g"}) {
            FileState row;
            ASSERT_TRUE(Read(folder, row));
            EXPECT_FALSE(row.deleted) << folder;
        }
        std::vector<std::string> storage;
        for (const std::string& line : m_trace.take()) {
            if (line.rfind("storage add ", 0) == 0) storage.push_back(line.substr(12, line.find(" v", 12) - 12));
        }
        EXPECT_EQ(storage, c.storage);
    }
}

// On a file system that tells case apart, the row's spelling is the only name that opens the item:
// a commit writes the spelling the job leaves on disk, never the remote's alone.
TEST_F(ChangeManagerTest, CommitsWriteTheSpellingOnDisk) {
    struct Case {
        const char* onDisk;  // the job's local spelling after it ran
        const char* written;
    };
    const Case cases[] = {
        {"report.txt", "report.txt"},  // the item kept its name: the remote spelling is not taken
        {"Report.txt", "Report.txt"},  // the download renamed it to the remote spelling
    };
    for (const Case& c : cases) {
        m_db.clearShareFiles(kShare);
        FileState local = Stored(State("report.txt", false, false, 5, 10, VV({{100, 1}})));
        local.path = W(c.onDisk);
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directory(m_root);
        PutFile(c.onDisk);
        const FileState remote = State("Report.txt", false, false, 7, 20, VV({{100, 1}, {200, 1}}));
        ASSERT_TRUE(m_manager.commitRemoteChange(remote, kPeer, local, true)) << c.onDisk;
        FileState after;
        ASSERT_TRUE(Read("REPORT.TXT", after));
        EXPECT_EQ(N(after.path), c.written) << c.onDisk;
        EXPECT_EQ(N(local.path), c.written) << c.onDisk;
        EXPECT_EQ(after.size, 7u);
        const std::string v = std::to_string(after.dbVersion);
        EXPECT_THAT(m_trace.take(), ElementsAre(std::string("collector note ") + c.written,
                                                std::string("storage add ") + c.written + " v" + v,
                                                std::string("network 7 '") + c.written + "' v" + v))
            << c.onDisk;
    }
}

TEST_F(ChangeManagerTest, ANewRemoteItemGoesIntoTheFolderAsThisComputerSpellsIt) {
    Stored(State("Docs", false, true, 0, 10, VV({{100, 1}})));
    ExecutorJob job;
    job.remote = State("docs/new.txt", false, false, 3, 20, VV({{200, 1}}));
    ASSERT_TRUE(m_manager.isExecutionNeeded(job));
    EXPECT_EQ(N(job.local.path), "Docs/new.txt");
    FileState row;
    ASSERT_TRUE(Read("docs/new.txt", row));
    EXPECT_EQ(N(row.path), "Docs/new.txt");

    // Where no folder is recorded the remote spelling is all there is.
    ExecutorJob loose;
    loose.remote = State("Other/new.txt", false, false, 3, 20, VV({{200, 1}}));
    ASSERT_TRUE(m_manager.isExecutionNeeded(loose));
    EXPECT_EQ(N(loose.local.path), "Other/new.txt");
}

// ---- Local changes ----

TEST_F(ChangeManagerTest, AFileRenamedOnlyInCaseIsAChangeWithTheNewSpelling) {
    const FileState stored = Stored(State("Notes.txt", false, false, 5, 10, VV({{100, 1}})));
    m_manager.handleLocalChange(State("notes.txt", false, false, 5, 10));
    FileState after;
    ASSERT_TRUE(Read("notes.txt", after));
    EXPECT_EQ(N(after.path), "notes.txt");
    EXPECT_GT(after.dbVersion, stored.dbVersion);
    EXPECT_EQ(N(VersionVector::toString(after.versionVector)), "[100: 2]");
    const std::string v = std::to_string(after.dbVersion);
    EXPECT_THAT(m_trace.take(), ElementsAre("storage add notes.txt v" + v, "network 7 'notes.txt' v" + v));
}

TEST_F(ChangeManagerTest, AFolderRenamedOnlyInCaseTakesTheItemsBelowItAlongUnversioned) {
    Stored(State("Docs", false, true, 0, 10, VV({{100, 1}})));
    const FileState child = Stored(State("Docs/a.txt", false, false, 1, 10, VV({{100, 1}})));
    const FileState deeper = Stored(State("Docs/Sub/b.txt", false, false, 1, 10, VV({{100, 1}})));
    Stored(State("Docsx.txt", false, false, 1, 10, VV({{100, 1}})));
    Stored(State("Other/Docs/c.txt", false, false, 1, 10, VV({{100, 1}})));
    m_manager.handleLocalChange(State("docs", false, true, 0, 10));

    FileState row;
    ASSERT_TRUE(Read("docs", row));
    EXPECT_EQ(N(row.path), "docs");
    const std::string v = std::to_string(row.dbVersion);
    // Only the folder is a change: the items below keep their versions and are not sent again.
    EXPECT_THAT(m_trace.take(), ElementsAre("storage add docs v" + v, "network 7 'docs' v" + v));
    ASSERT_TRUE(Read("docs/a.txt", row));
    EXPECT_EQ(N(row.path), "docs/a.txt");
    EXPECT_EQ(row.dbVersion, child.dbVersion);
    ASSERT_TRUE(Read("docs/sub/b.txt", row));
    EXPECT_EQ(N(row.path), "docs/Sub/b.txt");
    EXPECT_EQ(row.dbVersion, deeper.dbVersion);
    ASSERT_TRUE(Read("docsx.txt", row));
    EXPECT_EQ(N(row.path), "Docsx.txt");
    ASSERT_TRUE(Read("other/docs/c.txt", row));
    EXPECT_EQ(N(row.path), "Other/Docs/c.txt");
}

TEST_F(ChangeManagerTest, NewFileIsInsertedVersionedAndHandedOnInOrder) {
    m_manager.handleLocalChange(State("new.txt", false, false, 10, 50));
    FileState entry;
    ASSERT_TRUE(Read("new.txt", entry));
    EXPECT_GT(entry.dbVersion, 0u);
    EXPECT_EQ(N(VersionVector::toString(entry.versionVector)), "[100: 1]");
    const std::string v = std::to_string(entry.dbVersion);
    EXPECT_THAT(m_trace.take(), ElementsAre("storage add new.txt v" + v, "network 7 'new.txt' v" + v));

    // The same size and time again: nothing.
    m_manager.handleLocalChange(State("new.txt", false, false, 10, 50));
    FileState again;
    ASSERT_TRUE(Read("new.txt", again));
    EXPECT_EQ(again.dbVersion, entry.dbVersion);
    EXPECT_THAT(m_trace.take(), IsEmpty());

    // A deletion goes to the collector as well, last.
    m_manager.handleLocalChange(State("new.txt", true, false, 0, 50));
    ASSERT_TRUE(Read("new.txt", again));
    EXPECT_EQ(N(VersionVector::toString(again.versionVector)), "[100: 2]");
    const std::string d = std::to_string(again.dbVersion);
    EXPECT_THAT(m_trace.take(), ElementsAre("storage add new.txt v" + d, "network 7 'new.txt' v" + d,
                                            "collector record new.txt removed"));
}

TEST_F(ChangeManagerTest, LocalChangeOfAShareNotJoinedIsIgnoredSilently) {
    m_manager.handleLocalChange(State("x.txt", false, false, 1, 1, {}, 99));
    FileState entry;
    EXPECT_FALSE(Read("x.txt", entry, 99));
    EXPECT_THAT(m_trace.lines(), IsEmpty());
    EXPECT_THAT(Messages("ChangeManager", JUX_LOG_TRACE), IsEmpty());
}

TEST_F(ChangeManagerTest, ShareSizeFollowsLiveFiles) {
    struct Step {
        const char* path;
        bool deleted;
        bool directory;
        uint64_t size;
        uint64_t expected;
    };
    const Step steps[] = {
        {"a", false, false, 10, 10},  // new file
        {"b", false, false, 5, 15},   // another
        {"a", false, false, 25, 30},  // grown
        {"d", false, true, 0, 30},    // a folder weighs nothing
        {"b", true, false, 0, 25},    // deleted
        {"b", false, false, 4, 29},   // back
    };
    uint64_t second = 1;
    for (const Step& s : steps) {
        m_manager.handleLocalChange(State(s.path, s.deleted, s.directory, s.size, ++second));
        EXPECT_EQ(m_manager.getShareSizes()[kShare], s.expected) << s.path;
        EXPECT_EQ(m_collector.pendingSizes()[kShare], s.expected) << s.path;
    }
    std::map<uint64_t, uint64_t> stored;
    m_db.getShareSizes(stored);
    EXPECT_EQ(stored[kShare], 29u);
}

// ---- Remote changes ----

TEST_F(ChangeManagerTest, RemoteChangesBecomeJobsOfTheirKind) {
    EXPECT_TRUE(m_manager.handleRemoteChange(State("f", false, false, 1, 1), kPeer, 0));
    EXPECT_TRUE(m_manager.handleRemoteChange(State("g", true, false, 0, 1), VersionVector::kStorageClientId, 4));
    EXPECT_TRUE(m_manager.handleRemoteChange(State("h", false, true, 0, 1), kPeer, 0));
    EXPECT_TRUE(m_manager.handleRemoteChange(State("i", true, true, 0, 1), kPeer, 0));
    EXPECT_THAT(m_trace.lines(),
                ElementsAre("job download f row 0 from 200", "job delete g row 4 from 18446744073709551615",
                            "job directory h row 0 from 200", "job directory i row 0 from 200"));
}

TEST_F(ChangeManagerTest, RemoteChangeWithoutSchedulerIsSkipped) {
    FileState remote = State("f", false, false, 1, 1, {}, 55);
    EXPECT_FALSE(m_manager.handleRemoteChange(remote, kPeer, 0));
    EXPECT_THAT(Messages("ChangeManager", JUX_LOG_INFO),
                ElementsAre("Received remote change from [Id 200]: " + N(remote.toString(false)),
                            "Skipping remote change, share not joined: " + N(remote.toString(false))));
}

TEST_F(ChangeManagerTest, RemotePathsLeavingTheShareAreRefused) {
    const std::u16string paths[] = {
        u"../x", u"/etc/x", u"a/../../x", u"a//b", u".h/x", u"a\\b", std::u16string(u"a\0b", 3), u"a/"};
    for (const auto& path : paths) {
        FileState remote = State("", false, false, 1, 1);
        remote.path = TJUXStringW(path.data(), static_cast<int32_t>(path.size()));
        EXPECT_FALSE(m_manager.handleRemoteChange(remote, kPeer, 0));
        FileState row;
        EXPECT_FALSE(m_db.getFileEntryByPath(kShare, remote.path, row));
    }
    EXPECT_THAT(m_trace.lines(), IsEmpty());
    EXPECT_EQ(Messages("ChangeManager", JUX_LOG_WARNING).size(), std::size(paths));
    std::vector<FileState> rows;
    m_db.getEntriesNewerThan(kShare, 0, 100, rows);
    EXPECT_THAT(rows, IsEmpty());
}

// A change manager destroyed without stop (never started) still ends its schedulers first: their
// last running jobs commit through it, its share sizes included, while they are destroyed.
class CommittingAtEndScheduler : public IFSExecutorScheduler {
public:
    CommittingAtEndScheduler(ChangeManager* const& manager, FileState remote)
        : m_manager(manager), m_remote(std::move(remote)) {}
    ~CommittingAtEndScheduler() override {
        FileState local;
        local.shareId = m_remote.shareId;
        local.path = m_remote.path;
        committed = m_manager->commitRemoteChange(m_remote, 200, local, true);
    }
    bool addJob(std::unique_ptr<ExecutorJob>) override { return true; }
    void abortJobsOfClient(uint64_t) override {}
    void abortAllJobs() override {}
    void abortStorageJobs() override {}
    void markObsolete() override {}
    void setClearTransferState() override {}
    static inline bool committed = false;

private:
    ChangeManager* const& m_manager;
    FileState m_remote;
};

class CommittingAtEndFactory : public IFSExecutorSchedulerFactory {
public:
    CommittingAtEndFactory(ChangeManager* const& manager, FileState remote) : m_manager(manager), m_remote(remote) {}
    std::unique_ptr<IFSExecutorScheduler> createScheduler(uint64_t) override {
        return std::make_unique<CommittingAtEndScheduler>(m_manager, m_remote);
    }

private:
    ChangeManager* const& m_manager;
    FileState m_remote;
};

TEST_F(ChangeManagerTest, DestroyedWithoutStopItEndsItsSchedulersWhileTheirCommitsCanStillLand) {
    Stored(State("big.bin", false, false, 5000, 10, VV({{kPeer, 1}})));
    FileState placeholder = State("late.txt", false, false, 0, 0);
    m_db.insertFileEntry(placeholder);
    PutFile("late.txt");
    ChangeManager* manager = nullptr;
    CommittingAtEndFactory factory(manager, State("late.txt", false, false, 7, 20, VV({{kPeer, 3}})));
    auto owned = std::make_unique<ChangeManager>(m_db, m_shares, m_events,
                                                 ChangeManagerSeams{&factory, &m_tracker, &m_network, &m_storage});
    manager = owned.get();
    ShareInfo share;
    ASSERT_TRUE(m_shares.GetShare(kShare, share));
    manager->addShare(share);
    manager->setChangeRecorder(&m_collector);
    CommittingAtEndScheduler::committed = false;
    owned.reset();
    EXPECT_TRUE(CommittingAtEndScheduler::committed);
    FileState row;
    ASSERT_TRUE(Read("late.txt", row));
    EXPECT_EQ(row.size, 7u);
}

// ---- Saved jobs ----

TEST_F(ChangeManagerTest, SavedJobsResumeInRowOrderStorageOnlyForCloudShares) {
    JoinShare(8, m_dir.path() / "s8", /*storage=*/false);
    std::filesystem::create_directory(m_dir.path() / "s8");
    ShareInfo s8;
    ASSERT_TRUE(m_shares.GetShare(8, s8));
    m_manager.addShare(s8);
    m_trace.take();
    const uint64_t storage = VersionVector::kStorageClientId;
    FileState a = State("a", false, false, 1, 1);
    a.dbVersion = 17;
    const uint64_t rowA = m_db.insertJob(storage, a);
    const uint64_t rowB = m_db.insertJob(storage, State("b", true, false, 0, 1, {}, 8));
    const uint64_t rowC = m_db.insertJob(storage, State("c", false, true, 0, 1));
    const uint64_t rowP = m_db.insertJob(kPeer, State("p", false, false, 1, 1, {}, 8));
    ASSERT_TRUE(rowA && rowB && rowC && rowP);

    m_manager.resumeSavedJobs(storage);
    EXPECT_THAT(m_trace.take(),
                ElementsAre("job download a row " + std::to_string(rowA) + " from " + std::to_string(storage),
                            "job directory c row " + std::to_string(rowC) + " from " + std::to_string(storage)));
    EXPECT_EQ(m_schedulers.of(kShare)->jobs.front()->remote.transactionId, 17u);
    m_manager.resumeSavedJobs(kPeer);
    EXPECT_THAT(m_trace.take(), ElementsAre("job download p row " + std::to_string(rowP) + " from 200"));
}

TEST_F(ChangeManagerTest, RemovingAShareDropsItsSavedJobsStoppingKeepsThem) {
    JoinShare(8, m_dir.path() / "s8");
    ShareInfo s8;
    ASSERT_TRUE(m_shares.GetShare(8, s8));
    m_manager.addShare(s8);
    ManagedThread thread(TJUXStringA("ChangeManager"));
    m_manager.startOn(&thread);
    ASSERT_TRUE(m_db.insertJob(kPeer, State("a", false, false, 1, 1)));
    ASSERT_TRUE(m_db.insertJob(kPeer, State("b", false, false, 1, 1, {}, 8)));
    m_trace.take();

    ShareRemovedEvent removed;
    removed.share = s8;
    m_manager.onShareRemoved(removed);
    EXPECT_THAT(m_trace.take(), ElementsAre("collector remove 8", "scheduler 8 obsolete", "scheduler 8 clear transfers",
                                            "scheduler 8 destroyed"));
    JobMap jobs;
    m_db.getJobsOfClient(kPeer, jobs);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(N(jobs.begin()->second.path), "a");

    m_manager.stop();
    EXPECT_THAT(m_trace.take(), ElementsAre("scheduler 7 destroyed"));
    jobs.clear();
    m_db.getJobsOfClient(kPeer, jobs);
    EXPECT_EQ(jobs.size(), 1u);
    // A stopped manager has no scheduler left: remote changes are skipped.
    EXPECT_FALSE(m_manager.handleRemoteChange(State("x", false, false, 1, 1), kPeer, 0));
}

TEST_F(ChangeManagerTest, OtherCallsReachTheirScheduler) {
    m_manager.removeClientFromShare(kShare, kPeer);
    m_manager.abortStorageJobs(kShare);
    m_manager.abortAllJobs();
    m_manager.abortStorageJobs(99);
    EXPECT_THAT(m_trace.lines(), ElementsAre("tracker forget 7 200", "scheduler 7 abort client 200",
                                             "scheduler 7 abort storage", "scheduler 7 abort all"));
}

// Every call out of the change manager (storage peer, peer layer, collector notices, scheduler
// destruction) finds its lock free: another thread could take it at that moment.
TEST_F(ChangeManagerTest, CallsOutHappenWithTheLockReleased) {
    std::atomic<int> held{0};
    std::atomic<int> probed{0};
    m_trace.setProbe([&](const std::string& line) {
        // Queueing a job and the marks set on a scheduler before it is taken out are made under the lock.
        if (line.rfind("job ", 0) == 0 || line.find(" obsolete") != std::string::npos ||
            line.find(" clear transfers") != std::string::npos) {
            return;
        }
        ++probed;
        if (!m_manager.isLockFreeForTesting()) {
            ++held;
            ADD_FAILURE() << "lock held during: " << line;
        }
    });
    ManagedThread thread(TJUXStringA("ChangeManager"));
    m_manager.startOn(&thread);
    m_manager.handleLocalChange(State("l.txt", false, false, 3, 3));
    m_manager.handleLocalChange(State("l.txt", true, false, 0, 3));
    FileState local = Stored(State("c.txt", false, false, 5, 10, VV({{100, 1}})));
    PutFile("c.txt");
    ASSERT_TRUE(m_manager.commitRemoteChange(State("c.txt", false, false, 6, 11, VV({{100, 1}, {200, 1}})), kPeer,
                                             local, true));
    Stored(State("s", true, false, 0, 10, VV({{100, 2}})));
    ExecutorJob same;
    same.remote = State("s", true, false, 0, 10, VV({{100, 1}, {200, 1}}));
    same.sourceClientId = kPeer;
    EXPECT_FALSE(m_manager.isExecutionNeeded(same));
    ShareInfo share;
    ASSERT_TRUE(m_shares.GetShare(kShare, share));
    ShareRemovedEvent removed;
    removed.share = share;
    m_manager.onShareRemoved(removed);
    m_manager.addShare(share);
    m_manager.stop();
    m_trace.setProbe(nullptr);
    EXPECT_GE(probed.load(), 12);
    EXPECT_EQ(held.load(), 0);
}

}  // namespace

namespace {

TEST_F(ChangeManagerTest, ClientTexts) {
    ClientInfo laptop;
    laptop.ID = 5;
    laptop.ClientName = W("Laptop");
    m_db.insertClient(laptop);
    EXPECT_EQ(N(ClientIdToString(VersionVector::kStorageClientId, m_db)), "Storage");
    EXPECT_EQ(N(ClientIdToString(5, m_db)), "[Id 5 - Laptop]");
    EXPECT_EQ(N(ClientIdToString(6, m_db)), "[Id 6]");
}

}  // namespace
