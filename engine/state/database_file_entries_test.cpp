/*
 * Checks how the database object m_db stores, updates and lists file entries with their version
 * vectors. Tests usually write through m_db and then compare what its getters return with what raw
 * SQL sees, so a fault in writing can't hide behind a matching fault in reading. Listings come in
 * pages with a pause between them, which several tests use to let other threads write in the
 * middle of one. Later tests also check that locks, transaction levels and periodic commits
 * survive exceptions, and that listings stay complete while writers run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/state/database_test_fixture.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using vesku::test::N;
using vesku::test::StatementTrace;
using vesku::test::TimeAt;
using vesku::test::W;

constexpr uint64_t kA = 5;
constexpr uint64_t kB = 6;
constexpr uint64_t kC = 7;
// Unlike the small ids above, this one reads back from SQL as -1, so its place in a sort depends
// on whether ids are compared as signed or unsigned.
constexpr uint64_t kStorage = VersionVector::kStorageClientId;

// Paths come out in the map's own iteration order, so an ElementsAre on the result checks which
// entries were listed, not the order in which SQL returned them.
std::vector<std::string> Paths(const FileStateMap& entries) {
    std::vector<std::string> paths;
    for (const auto& [path, state] : entries) paths.push_back(N(path));
    return paths;
}

// Keeps the order of the list, so comparing the result also proves that the listing ran by
// ascending version.
std::vector<uint64_t> Versions(const std::vector<FileState>& entries) {
    std::vector<uint64_t> versions;
    for (const FileState& state : entries) versions.push_back(state.dbVersion);
    return versions;
}

// Every test starts with shares 1 and 2, so it can show that a call on one share leaves the other
// alone. Share 3 is never created and serves as the unknown share.
class DatabaseFileEntriesTest : public vesku::test::OpenDatabaseTest {
protected:
    void SetUp() override {
        OpenDatabaseTest::SetUp();
        m_db.insertShare(Share(1));
        m_db.insertShare(Share(2));
    }

    // Stores the version exactly as given and does not raise the share's MaxDBVersion. Tests that
    // later update entries therefore set that counter by raw SQL first. The returned id is the one
    // insertFileEntry wrote into the state; a zero id is reported but does not stop the test.
    uint64_t Insert(uint64_t shareId, const std::string& path, uint64_t dbVersion, VersionVector vector = {},
                    bool deleted = false, bool directory = false) {
        FileState state = Entry(shareId, path, dbVersion, deleted, directory);
        state.versionVector = vector;
        m_db.insertFileEntry(state);
        EXPECT_NE(state.entryId, 0u) << path;
        return state.entryId;
    }
};

TEST_F(DatabaseFileEntriesTest, ALookupInAnotherCaseFindsTheStoredEntryInItsOwnCase) {
    FileState state = Entry(1, "docs/report.txt", 3);
    BYTE hash[32] = {0xAB, 0x01};
    state.setContentHash(hash, 32);
    state.versionVector = VersionVector({{kA, 2}, {kStorage, 1}});
    state.lastModified = TimeAt(60) + 1234567;  // beyond the second
    m_db.insertFileEntry(state);

    FileState found;
    ASSERT_TRUE(m_db.getFileEntryByPath(1, W("Docs/Report.TXT"), found));
    EXPECT_EQ(N(found.path), "docs/report.txt");
    EXPECT_EQ(found.entryId, state.entryId);
    EXPECT_EQ(found.shareId, 1u);
    EXPECT_EQ(found.dbVersion, 3u);
    // Times are kept to whole seconds, so the 1234567 units added above are gone after the round
    // trip.
    EXPECT_EQ(found.lastModified, TimeAt(60));
    EXPECT_EQ(N(found.getContentHashText()), N(state.getContentHashText()));
    EXPECT_TRUE(VersionVector::equals(found.versionVector, state.versionVector));
    // The path is stored in share 1 only; a lookup matches within its own share. A miss is an
    // ordinary result and, as the last check shows, logs no warning.
    EXPECT_FALSE(m_db.getFileEntryByPath(2, W("docs/report.txt"), found));

    FileState byId;
    // With false as the last argument the entry is read without its version vector, although the
    // row has two counters stored. Callers that need the vector must pass true.
    ASSERT_TRUE(m_db.getFileEntryById(state.entryId, byId, false));
    EXPECT_EQ(byId.shareId, 1u);
    EXPECT_TRUE(byId.versionVector.empty());
    EXPECT_THAT(LinesAtOrBelow(JUX_LOG_WARNING), IsEmpty());
}

TEST_F(DatabaseFileEntriesTest, RowsReadBackWithTheColumnRules) {
    uint64_t dir = Insert(1, "Docs", 1, {}, false, true);
    // Puts a size on the directory behind the API's back, so that the zero read below must come
    // from the reading code and not from the stored value.
    ASSERT_TRUE(raw().exec("UPDATE FileEntries SET Size = 4096 WHERE ID = " + std::to_string(dir) + ";"));
    uint64_t unversioned = Insert(1, "New.txt", 0);
    // An entry without a version is stored as NULL, not 0, and reads back as 0. Checking typeof is
    // what tells the two apart.
    EXPECT_EQ(raw().value("SELECT typeof(DBVersion) FROM FileEntries WHERE ID = " + std::to_string(unversioned)),
              "null");
    FileState state;
    ASSERT_TRUE(m_db.getFileEntryById(dir, state, true));
    EXPECT_EQ(state.size, 0u);
    EXPECT_TRUE(state.directory);
    EXPECT_EQ(state.contentHash.GetLength(), 0);
    ASSERT_TRUE(m_db.getFileEntryById(unversioned, state, true));
    EXPECT_EQ(state.dbVersion, 0u);
}

// An update ignores the version in the state passed in, takes the share's counter plus one and
// writes it back into the state. With the counter at 2, a gets 3 and b gets 4.
TEST_F(DatabaseFileEntriesTest, UpdatesTakeTheNextVersionsOfTheirOwnShare) {
    uint64_t first = Insert(1, "a", 1);
    uint64_t second = Insert(1, "b", 2);
    uint64_t other = Insert(2, "a", 1);
    ASSERT_TRUE(raw().exec("UPDATE SharedFolders SET MaxDBVersion = 2 WHERE ID = 1;"));
    // Marks all rows as stored so that the reset to 0 is visible: an update makes the storage's
    // copy outdated, while the untouched entry of share 2 keeps its 1.
    ASSERT_TRUE(raw().exec("UPDATE FileEntries SET OnStorage = 1;"));
    FileState a;
    FileState b;
    ASSERT_TRUE(m_db.getFileEntryById(first, a, true));
    ASSERT_TRUE(m_db.getFileEntryById(second, b, true));
    a.size = 99;
    m_db.updateFileState(a);
    m_db.updateFileState(b);
    EXPECT_EQ(a.dbVersion, 3u);
    EXPECT_EQ(b.dbVersion, 4u);
    uint64_t max = 0;
    m_db.getMaxDBVersion(1, max);
    EXPECT_EQ(max, 4u);
    // Share 2 holds an entry of version 1, yet its counter is still 0: inserting does not move it,
    // and neither do updates in share 1.
    m_db.getMaxDBVersion(2, max);
    EXPECT_EQ(max, 0u);
    m_db.getMaxDBVersion(3, max);
    EXPECT_EQ(max, 0u);
    EXPECT_THAT(raw().rows("SELECT ID, Size, DBVersion, OnStorage FROM FileEntries ORDER BY ID;"),
                ElementsAre(std::to_string(first) + "|99|3|0", std::to_string(second) + "|10|4|0",
                            std::to_string(other) + "|10|1|1"));
}

// The stored vector {A:2, C:5} meets {A:3, B:1} and becomes {A:3, B:1, C:5}. Client C is missing
// from the saved state but must keep its counter, so a save may not simply replace the old rows.
TEST_F(DatabaseFileEntriesTest, SavingAVectorMergesIntoTheStoredOne) {
    uint64_t id = Insert(1, "a", 1, VersionVector({{kA, 2}, {kC, 5}}));
    FileState state;
    ASSERT_TRUE(m_db.getFileEntryById(id, state, true));
    state.versionVector = VersionVector({{kA, 3}, {kB, 1}});
    m_db.updateFileState(state);
    VersionVector stored;
    m_db.getVersionVector(id, stored);
    EXPECT_TRUE(VersionVector::equals(stored, VersionVector({{kA, 3}, {kB, 1}, {kC, 5}})))
        << N(VersionVector::toString(stored));
}

TEST_F(DatabaseFileEntriesTest, TheStoragesIdSortsLast) {
    uint64_t id = Insert(1, "a", 1, VersionVector({{kA, 1}, {kStorage, 4}}));
    // In SQL the id is a signed -1 and sorts before 5. Reading must therefore arrange the vector
    // itself to have the storage last; a plain ORDER BY ClientID would put it first.
    EXPECT_THAT(raw().rows("SELECT ClientID FROM VersionVector ORDER BY ClientID;"), ElementsAre("-1", "5"));
    VersionVector stored;
    m_db.getVersionVector(id, stored);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.entries()[0].clientId, kA);
    EXPECT_EQ(stored.entries()[1].clientId, kStorage);
}

TEST_F(DatabaseFileEntriesTest, OneClientsCounterIsWrittenOnlyWhenTheVectorHasIt) {
    uint64_t id = Insert(1, "a", 1, VersionVector({{kA, 1}}));
    FileState state;
    ASSERT_TRUE(m_db.getFileEntryById(id, state, true));
    state.versionVector = VersionVector({{kA, 2}, {kB, 7}});
    // Only the counter of the named client is written: A goes from 1 to 2, while B's 7 is in the
    // state but never reaches the table.
    m_db.updateFileEntryVersion(state, kA);
    EXPECT_THAT(raw().rows("SELECT ClientID, VersionNumber FROM VersionVector;"), ElementsAre("5|2"));

    state.size = 55;
    // Client C has no counter in the state. The vector rows stay as they are and a warning is
    // logged, but the entry's own row is still written, as the new size shows.
    m_db.updateFileEntryVersion(state, kC);
    EXPECT_THAT(raw().rows("SELECT ClientID, VersionNumber FROM VersionVector;"), ElementsAre("5|2"));
    EXPECT_EQ(raw().value("SELECT Size FROM FileEntries;"), "55");
    EXPECT_THAT(LinesAtOrBelow(JUX_LOG_WARNING), ElementsAre(HasSubstr("No counter of client 7")));
}

TEST_F(DatabaseFileEntriesTest, AFailedInsertKeepsTheStateAndWritesNoVector) {
    Insert(1, "docs/a.txt", 1);
    m_log.Clear();
    // Each case breaks one rule only. The first reuses a path in another case with the unused
    // version 2, the second reuses version 1 with a new path, and the third has a new path and
    // version but a zero time.
    struct Case {
        const char* name;
        std::string path;
        uint64_t dbVersion;
        uint64_t time;
    } cases[] = {
        {"path present in another case", "Docs/A.txt", 2, TimeAt(1)},
        {"version present", "b.txt", 1, TimeAt(1)},
        {"no time", "c.txt", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        FileState state = Entry(1, c.path, c.dbVersion);
        state.lastModified = c.time;
        // A marker value: insertFileEntry reports failure only through the log, and the caller's
        // id must stay untouched rather than become 0 or the id of some other row.
        state.entryId = 777;
        state.versionVector = VersionVector({{kA, 1}});
        m_db.insertFileEntry(state);
        EXPECT_EQ(state.entryId, 777u);
        EXPECT_THAT(LinesAtOrBelow(JUX_LOG_ERROR), testing::Contains(HasSubstr("DB error occured (")));
    }
    // The one successful insert had no vector, so a row here could only come from a failed insert,
    // and it would belong to no entry.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM VersionVector;"), "0");
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM FileEntries;"), "1");
}

TEST_F(DatabaseFileEntriesTest, ListingsShowLiveVersionedEntriesByPathAndVersionListsShowDeletedOnes) {
    Insert(1, "Docs", 1, {}, false, true);
    Insert(1, "Docs/A.txt", 2);
    Insert(1, "Docs/Sub", 3, {}, false, true);
    Insert(1, "Docs/Sub/B.txt", 4);
    Insert(1, "Docs/Gone.txt", 5, {}, true);
    Insert(1, "Docs/New.txt", 0);
    Insert(1, "Top.txt", 6, VersionVector({{kA, 1}}));
    Insert(2, "Docs/Other.txt", 1);

    FileStateMap children;
    m_db.getDirectChildren(1, W("DOCS/"), children);
    // The prefix matches in any case. Left out are Docs itself, B.txt one level deeper, the
    // deleted Gone.txt, the unversioned New.txt and the entry of share 2.
    EXPECT_THAT(Paths(children), ElementsAre("Docs/A.txt", "Docs/Sub"));
    FileStateMap top;
    m_db.getDirectChildren(1, W(""), top);
    EXPECT_THAT(Paths(top), ElementsAre("Docs", "Top.txt"));
    EXPECT_EQ(top.at(W("Top.txt")).versionVector.size(), 1u);
    EXPECT_EQ(top.at(W("Top.txt")).shareId, 1u);
    FileStateMap under;
    m_db.getEntriesUnderPath(1, W("docs/"), under);
    EXPECT_THAT(Paths(under), ElementsAre("Docs/A.txt", "Docs/Sub", "Docs/Sub/B.txt"));

    std::vector<FileState> newer;
    // The lower bound is exclusive, so version 3 is missing. Deleted entries are included here,
    // since a reader of changes has to learn about deletions.
    m_db.getEntriesNewerThan(1, 3, 10, newer);
    EXPECT_THAT(Versions(newer), ElementsAre(4u, 5u, 6u));
    EXPECT_TRUE(newer[1].deleted);
    newer.clear();
    uint64_t count = 0;
    uint64_t bytes = 0;
    // The limit of 2 cuts the list but not the totals. Version 5 is listed but deleted, so it
    // isn't counted; version 6 is cut from the list but counted. Two files of 10 bytes each give
    // 20.
    m_db.getEntriesNewerThanWithCount(1, 3, 2, newer, count, bytes);
    EXPECT_THAT(Versions(newer), ElementsAre(4u, 5u));
    EXPECT_EQ(count, 2u);  // live files only: B.txt and Top.txt
    EXPECT_EQ(bytes, 20u);

    m_db.setOnStorage(1, 2);
    std::vector<FileState> notStored;
    // Version 1 falls under the exclusive lower bound and version 2 is now marked as stored. The
    // deleted version 5 stays in, as in the other version listing.
    m_db.getEntriesNotOnStorage(1, 1, notStored);
    EXPECT_THAT(Versions(notStored), ElementsAre(3u, 4u, 5u, 6u));
}

TEST_F(DatabaseFileEntriesTest, ClearingAShareKeepsItsRowAndCounter) {
    uint64_t id = Insert(1, "a", 1, VersionVector({{kA, 1}}));
    Insert(2, "a", 1);
    // Both shares get a client version, and the entry of share 1 also gets an active transfer, so
    // each dependent table has a row that clearing must remove, or must leave alone.
    m_db.setClientDatabaseVersion(kA, 1, 3);
    m_db.setClientDatabaseVersion(kA, 2, 3);
    m_db.addActiveFileTransfer(id, W("/tmp/part"));
    ASSERT_TRUE(raw().exec("UPDATE SharedFolders SET MaxDBVersion = 9 WHERE ID = 1;"));
    m_db.clearShareFiles(1);
    EXPECT_THAT(raw().rows("SELECT ShareID FROM FileEntries;"), ElementsAre("2"));
    EXPECT_THAT(raw().rows("SELECT ShareID FROM ClientsDatabaseVersion;"), ElementsAre("2"));
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM VersionVector;"), "0");
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM ActiveFileTransfers;"), "0");
    // The counter has to survive: starting again from 0 would hand out version numbers that were
    // already used.
    EXPECT_EQ(raw().value("SELECT MaxDBVersion FROM SharedFolders WHERE ID = 1;"), "9");
}

TEST_F(DatabaseFileEntriesTest, ListingsArePagedByAThousandRows) {
    struct Case {
        // A page with fewer than a thousand rows ends the listing. A full page can't tell whether
        // more follows, so exactly 1000 rows cost a second, empty page, while 999 need just one.
        int rows;
        int pages;
    } cases[] = {{999, 1}, {1000, 2}, {1001, 2}};
    int inserted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        // The count carries over between cases, so the second and third case add one row each
        // instead of starting afresh.
        for (; inserted < c.rows; ++inserted) Insert(1, "d/f" + std::to_string(inserted), inserted + 1);
        WaitForThread();
        StatementTrace trace(m_db.connectionForTesting());
        FileStateMap under;
        // Listings pause between pages on the test clock, so calls that may need a second page go
        // through DrivePages instead of being made directly.
        DrivePages([&] { m_db.getEntriesUnderPath(1, W("d/"), under); });
        EXPECT_EQ(static_cast<int>(under.size()), c.rows);
        EXPECT_EQ(trace.count(kDatabaseStatementDefs[kStmtGetEntriesUnderPath].sql), c.pages);
        std::vector<FileState> notStored;
        DrivePages([&] { m_db.getEntriesNotOnStorage(1, 0, notStored); });
        ASSERT_EQ(static_cast<int>(notStored.size()), c.rows);
        EXPECT_EQ(notStored.back().dbVersion, static_cast<uint64_t>(c.rows));
    }
}

// Every listing reads each entry with its whole version vector, in the vector's order (the storage last),
// also for entries without one between entries with several, and across page ends where every entry has
// several vector rows: a page holds a thousand entries, not a thousand rows.
TEST_F(DatabaseFileEntriesTest, ListingsReadEachEntryWithItsWholeVector) {
    // The four shapes are no vector, one counter, three with the storage first, and two out of
    // order. Counters built from i make it visible when an entry picks up a neighbour's vector.
    auto vectorOf = [](int i) {
        switch (i % 4) {
            case 0:
                return VersionVector();
            case 1:
                return VersionVector({{kA, static_cast<uint64_t>(i)}});
            case 2:
                return VersionVector({{kStorage, 4}, {kC, 1}, {kA, static_cast<uint64_t>(i)}});
            default:
                return VersionVector({{kB, static_cast<uint64_t>(i)}, {kA, 2}});
        }
    };
    // These entries carry 1504 vector rows (251 of one, 251 of three, 250 of two), so a page limit
    // applied to joined rows would cut some vectors apart.
    constexpr int kEntries = 1003;
    std::map<uint64_t, int> indexOf;
    for (int i = 0; i < kEntries; ++i) {
        indexOf[Insert(1, "d/f" + std::to_string(i), static_cast<uint64_t>(i + 1), vectorOf(i))] = i;
    }
    // This entry's id is not put into indexOf, so a listing that leaks it from share 2 fails the
    // first check below.
    Insert(2, "d/other", 1, VersionVector({{kB, 9}}));
    WaitForThread();
    auto check = [&](const char* listing, const FileState& state, std::set<int>& seen) {
        SCOPED_TRACE(std::string(listing) + " " + N(state.path));
        // Must stop here on an unknown id: the operator[] on the next line would insert it with
        // index 0 and let it pass as the first entry.
        ASSERT_EQ(indexOf.count(state.entryId), 1u);
        const int i = indexOf[state.entryId];
        // Catches an entry listed twice; the size checks in the callers catch one that is missing.
        EXPECT_TRUE(seen.insert(i).second);
        VersionVector expected = vectorOf(i);
        // vectorOf gives some vectors out of order on purpose, so the expected one is sorted
        // before the texts are compared.
        expected.sort();
        EXPECT_EQ(N(VersionVector::toString(state.versionVector)), N(VersionVector::toString(expected)));
        if (!state.versionVector.empty() && i % 4 == 2) {
            EXPECT_EQ(state.versionVector.entries().back().clientId, kStorage);
        }
        EXPECT_EQ(state.shareId, 1u);
    };
    auto checkMap = [&](const char* listing, const FileStateMap& entries) {
        std::set<int> seen;
        for (const auto& [path, state] : entries) check(listing, state, seen);
        EXPECT_EQ(seen.size(), static_cast<size_t>(kEntries)) << listing;
    };
    auto checkList = [&](const char* listing, const std::vector<FileState>& entries, size_t count) {
        std::set<int> seen;
        for (const FileState& state : entries) check(listing, state, seen);
        EXPECT_EQ(seen.size(), count) << listing;
    };
    FileStateMap children;
    DrivePages([&] { m_db.getDirectChildren(1, W("d/"), children); });
    checkMap("children", children);
    FileStateMap under;
    DrivePages([&] { m_db.getEntriesUnderPath(1, W("d/"), under); });
    checkMap("under", under);
    std::vector<FileState> notStored;
    DrivePages([&] { m_db.getEntriesNotOnStorage(1, 0, notStored); });
    checkList("not on storage", notStored, kEntries);
    EXPECT_EQ(Versions(notStored).back(), static_cast<uint64_t>(kEntries));
    std::vector<FileState> newer;
    // Seven entries are enough to meet all four vector shapes, and they fit in one page, so no
    // paging help is needed.
    m_db.getEntriesNewerThan(1, 0, 7, newer);
    checkList("newer", newer, 7);
    EXPECT_THAT(Versions(newer), ElementsAre(1u, 2u, 3u, 4u, 5u, 6u, 7u));
}

TEST_F(DatabaseFileEntriesTest, AnEntryUpdatedBetweenPagesIsListedOnceInItsNewState) {
    // One entry more than a page: f0 to f999 fill the first page and only f1000 is left for the
    // second.
    for (int i = 0; i < 1001; ++i) Insert(1, "f" + std::to_string(i), static_cast<uint64_t>(i + 1));
    ASSERT_TRUE(raw().exec("UPDATE SharedFolders SET MaxDBVersion = 5000 WHERE ID = 1;"));
    std::vector<FileState> notStored;
    std::thread lister([&] { m_db.getEntriesNotOnStorage(1, 0, notStored); });
    // The lister has read its first page (f0 among it) and pauses before the second.
    while (vesku::platform::PausedThreadsForTesting() == 0) std::this_thread::yield();
    FileState moved;
    ASSERT_TRUE(m_db.getFileEntryByPath(1, W("f0"), moved));
    moved.size = 77;
    m_db.updateFileEntry(moved);  // version 5001: on the second page as well
    // Lets the paused lister go on. This has to come after the update and before the join, or the
    // join would wait for a thread that is still paused.
    m_clock.Advance(10);
    lister.join();

    ASSERT_EQ(notStored.size(), 1001u);
    std::map<uint64_t, int> listed;
    for (const FileState& state : notStored) ++listed[state.entryId];
    for (const auto& [id, count] : listed) EXPECT_EQ(count, 1) << id;
    // The copy of f0 read on the first page has been dropped in favour of the new one, so f0 moves
    // from the front to the end and the total stays 1001.
    EXPECT_EQ(N(notStored.back().path), "f0");
    EXPECT_EQ(notStored.back().dbVersion, 5001u);
    EXPECT_EQ(notStored.back().size, 77u);
    EXPECT_EQ(N(notStored.front().path), "f1");
}

TEST_F(DatabaseFileEntriesTest, AThrowInsideAListingOrAGroupedWriteLeavesNoLockAndNoOpenLevel) {
    uint64_t id = Insert(1, "a", 1);
    Insert(1, "b", 2);
    // Taken as the baseline, because the thread may already be inside a level when the test
    // begins. The check after both throws compares with it instead of assuming 0.
    const uint32_t threadLevel = m_db.transactionLevelForTesting();

    EXPECT_THROW(m_db.listEntriesNotOnStorageForTesting(1, 0, [](FileState&&) { throw std::runtime_error("row"); }),
                 std::runtime_error);
    // Fatal: a read hold left behind would block the grouped write below for ever.
    ASSERT_EQ(m_db.fileEntriesLockForTesting().readers, 0);
    FileState updated;
    ASSERT_TRUE(m_db.getFileEntryById(id, updated, true));
    // The exception comes after a successful write, so the group has to give up its write lock and
    // its transaction level while there is work pending.
    EXPECT_THROW(m_db.writeFileEntriesGroupForTesting([&] {
        m_db.updateFileEntry(updated);
        throw std::runtime_error("write");
    }),
                 std::runtime_error);

    JUXRWLockView lock = m_db.fileEntriesLockForTesting();
    EXPECT_EQ(lock.readers, 0);
    ASSERT_EQ(lock.writers, 0);
    ASSERT_FALSE(lock.writerActive);
    EXPECT_EQ(m_db.transactionLevelForTesting(), threadLevel);

    // Writers and listings go on, and the next periodic commit commits at once instead of waiting
    // for a level nobody will end.
    Insert(1, "c", 3);
    std::vector<FileState> notStored;
    m_db.getEntriesNotOnStorage(1, 0, notStored);
    EXPECT_EQ(notStored.size(), 3u);
    // Starts after the insert and the listing, so the count covers only the commit set off by
    // advancing the clock. A level left open would hold that commit back and give 0.
    StatementTrace trace(m_db.connectionForTesting());
    m_clock.Advance(1000);
    m_db.waitForPeriodicCommitsForTesting(1);
    EXPECT_EQ(trace.count("COMMIT;"), 1);
}

}  // namespace

namespace {

class DatabaseListingConcurrentTest : public vesku::test::OpenDatabaseTest {};

TEST_F(DatabaseListingConcurrentTest, AListingReturnsEveryEntryThatExistedThroughoutItExactlyOnce) {
    constexpr int kBase = 2500;
    m_db.insertShare(Share(1));
    for (int i = 0; i < kBase; ++i) {
        FileState state = Entry(1, "base/f" + std::to_string(i), static_cast<uint64_t>(i + 1));
        state.versionVector = VersionVector({{5, 1}});
        m_db.insertFileEntry(state);
    }
    // Keeps three version ranges apart: base entries up to 2500, updates from 1000001 and new
    // entries from 2000000, with 100000 for each thread. Versions must be unique within a share,
    // so an overlap would make writes fail.
    ASSERT_TRUE(raw().exec("UPDATE SharedFolders SET MaxDBVersion = 1000000 WHERE ID = 1;"));

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                FileState state;
                // Since 7 and 2500 share no factor, each thread works its way through all base
                // entries before repeating one; the offset of 13 makes the two threads start at
                // different entries.
                if (m_db.getFileEntryByPath(1, W("base/f" + std::to_string((i * 7 + t * 13) % kBase)), state)) {
                    state.versionVector = VersionVector({{5, static_cast<uint64_t>(i + 2)}, {6, 1}});
                    m_db.updateFileState(state);  // moves the entry to the end of the version order
                }
                FileState fresh = Entry(1, "new/t" + std::to_string(t) + "_" + std::to_string(i),
                                        static_cast<uint64_t>(2'000'000 + t * 100'000 + i));
                m_db.insertFileEntry(fresh);
                m_db.addError(0x1913);
            }
        });
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<FileState> notStored;
        FileStateMap under;
        // Both listings run while the writers keep moving entries to the end of the version order,
        // where a later page can meet an entry that an earlier page already returned.
        DrivePages([&] {
            m_db.getEntriesNotOnStorage(1, 0, notStored);
            m_db.getEntriesUnderPath(1, W("base/"), under);
        });
        std::map<std::string, int> seen;
        for (const FileState& state : notStored) {
            std::string path = vesku::test::N(state.path);
            // Entries under new/ appear while the listing runs and may or may not be in it, so
            // only the base entries, present from start to end, are counted.
            if (path.rfind("base/", 0) == 0) ++seen[path];
        }
        EXPECT_EQ(static_cast<int>(seen.size()), kBase);
        for (const auto& [path, count] : seen) EXPECT_EQ(count, 1) << path;
        // A map keeps one entry per path, so this can only reveal missing entries; duplicates are
        // checked on the list above.
        EXPECT_EQ(static_cast<int>(under.size()), kBase);
    }
    // Must be set before joining, as the writers loop until they see it.
    stop = true;
    for (auto& writer : writers) writer.join();
}

}  // namespace
