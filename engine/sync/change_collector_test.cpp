/*
 * Drives a ChangeCollector with a clock and an application thread that the test itself moves, so
 * its timer fires only inside Fire. Changes go in through noteRemoteChange and recordChange.
 * Results come out in three places: the lists of notices and share sizes that the recording
 * notifier keeps per firing, the in-memory recent list, and the database rows behind that list.
 * Notices and sizes need start followed by Fire, while the recent list changes during the call
 * itself, so tests of the list alone never start the collector. The last two tests add real
 * threads to check the locking.
 */
#include "engine/sync/change_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/framework/managed_thread.h"
#include "engine/sync/sync_test_harness.h"
#include "tests/support/recording_gui_changes_notifier.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {
namespace {

class ChangeCollectorTest : public SyncTest {
protected:
    // A file or folder with a row of its own (the recent list refers to rows).
    FileState Row(const std::string& path, bool directory = false) {
        return Stored(State(path, false, directory, directory ? 0 : 10, 60));
    }
    // Moves the clock past the timer's due time and lets the application thread run it.
    void Fire() {
        m_app.processPending(false);  // a timer added since the last firing is in place
        // One millisecond beyond the period, so a timer armed at the current clock time is past
        // due and not merely on the boundary.
        m_clock.Advance(ChangeCollector::kPeriodMs + 1);
        // The timer's work runs inside this call, so a test can read the notifier as soon as Fire
        // returns.
        m_app.processPending(false);
    }
    // Keeps the list's own order, oldest first, so one comparison checks both membership and
    // position.
    std::vector<std::string> RecentPaths(ChangeCollector& collector) {
        std::vector<std::string> paths;
        for (const RecentChange& record : collector.recentForTesting()) paths.push_back(N(record.state.path));
        return paths;
    }
    // Counts the rows of every share in the table, so rows left by an earlier case in the same
    // test would count too.
    size_t Rows() {
        std::vector<LastModifiedFile> rows;
        m_db.getLastModifiedFiles(rows);
        return rows.size();
    }

    // Share 3 exists beside the fixture's share 7 so that tests can check grouping and removal per
    // share; its lower id is what puts its notices first.
    void SetUp() override {
        SyncTest::SetUp();
        std::filesystem::create_directory(m_dir.path() / "other");
        JoinShare(3, m_dir.path() / "other");
    }

    // The collectors are locals of the test bodies and so are destroyed before this thread and the
    // notifier, which they refer to.
    MainThread m_app;  // the application thread, pumped by the test
    RecordingGUIChangesNotifier m_notifier;
};

struct NoticeCase {
    const char* name;
    std::vector<std::pair<bool, bool>> changes;  // {removed, appeared}, in order, of one path
    // The kind expected after the last change: 0 removed, 1 modified, 2 added.
    uint32_t kind;
};

TEST_F(ChangeCollectorTest, LastChangeOfAPathDecidesItsNoticeKind) {
    const std::vector<NoticeCase> cases = {
        {"added", {{false, true}}, 2},
        {"modified", {{false, false}}, 1},
        {"removed", {{true, false}}, 0},
        {"added then modified", {{false, true}, {false, false}}, 1},
        {"added then removed", {{false, true}, {true, false}}, 0},
        {"removed then added", {{true, false}, {false, true}}, 2},
        {"modified then added", {{false, false}, {false, true}}, 2},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeCollector collector(&m_notifier, m_db, m_app);
        collector.start();
        // The case name is part of the path, so no case touches a file of an earlier one.
        const FileState file = Row(std::string("dir/") + c.name + ".txt");
        for (const auto& [removed, appeared] : c.changes) collector.noteRemoteChange(file, removed, appeared);
        // All cases share one notifier, which already holds one list per earlier firing: in the
        // third case this is 2, and index 2 is the list this case's Fire adds.
        const size_t before = m_notifier.Files().size();
        Fire();
        const std::vector<FileChangeNotice> notices = m_notifier.Files().at(before);
        // Several changes of one path collapse into one notice with count 1; "added then removed"
        // yields a single notice of kind 0, not one of each kind.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].shareId, kShare);
        EXPECT_EQ(notices[0].kind, c.kind);
        EXPECT_EQ(notices[0].count, 1u);
        EXPECT_EQ(N(notices[0].path), std::string("dir/") + c.name + ".txt");
        EXPECT_EQ(N(notices[0].fileName), std::string(c.name) + ".txt");
        // The next case pumps the same application thread; a timer still armed here would add a
        // list of its own and upset the index taken above.
        collector.stop();
    }
}

// Six changes form four groups: one added in share 3, and one added, three modified and one
// removed in share 7. Share 3 is noted last but expected first, so the order cannot come from
// arrival.
TEST_F(ChangeCollectorTest, NoticesAreCountedPerShareAndKindInOrder) {
    ChangeCollector collector(&m_notifier, m_db, m_app);
    collector.start();
    for (const char* path : {"a.txt", "b.txt", "c.txt"}) collector.noteRemoteChange(Row(path), false, false);
    collector.noteRemoteChange(Row("new.txt"), false, true);
    collector.noteRemoteChange(Row("folder", true), true, false);
    FileState other = Stored(State("x.txt", false, false, 1, 60, {}, 3));
    collector.noteRemoteChange(other, false, true);
    Fire();
    const std::vector<FileChangeNotice> notices = m_notifier.Files().at(0);
    ASSERT_EQ(notices.size(), 4u);
    // Share 3 first; then share 7's added, modified, removed.
    EXPECT_EQ(notices[0].shareId, 3u);
    EXPECT_EQ(notices[1].kind, 2u);
    EXPECT_EQ(notices[2].kind, 1u);
    EXPECT_EQ(notices[2].count, 3u);
    // A group of three has no single path to show, so path and name stay empty; a group of one,
    // like the removed folder, carries its own.
    EXPECT_TRUE(notices[2].path.IsEmpty());
    EXPECT_TRUE(notices[2].fileName.IsEmpty());
    EXPECT_EQ(notices[3].kind, 0u);
    EXPECT_EQ(N(notices[3].path), "folder");  // folders are notified
    // The notices went out once.
    Fire();
    EXPECT_TRUE(m_notifier.Files().at(1).empty());
}

TEST_F(ChangeCollectorTest, BothSlotsAreCalledOnEveryFiringAlsoEmpty) {
    ChangeCollector collector(&m_notifier, m_db, m_app);
    collector.setPendingShareSizes({{9, 900}, {7, 700}});
    // Replaces the 700 set just before: only the latest size of a share goes out, and the update
    // is sorted by share id although 9 was given first.
    collector.setPendingShareSize(7, 750);
    collector.start();
    Fire();
    Fire();
    ASSERT_EQ(m_notifier.Files().size(), 2u);
    ASSERT_EQ(m_notifier.Sizes().size(), 2u);
    const std::vector<ShareSizeUpdate> sizes = m_notifier.Sizes()[0];
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0].shareId, 7u);
    EXPECT_EQ(sizes[0].totalSize, 750u);
    EXPECT_EQ(sizes[1].shareId, 9u);
    // Sizes are handed over once; the second firing still calls both slots, with empty lists.
    EXPECT_TRUE(m_notifier.Sizes()[1].empty());
    EXPECT_TRUE(m_notifier.Files()[1].empty());
    // Stopped: no more firings.
    collector.stop();
    Fire();
    EXPECT_EQ(m_notifier.Files().size(), 2u);
}

TEST_F(ChangeCollectorTest, StartTwiceArmsOneTimer) {
    ChangeCollector collector(&m_notifier, m_db, m_app);
    collector.start();
    collector.start();
    Fire();
    // Two armed timers would both be due in the one Fire and leave two lists.
    EXPECT_EQ(m_notifier.Files().size(), 1u);
}

TEST_F(ChangeCollectorTest, WithoutNotifierNothingIsSentAndNoticesAreKept) {
    ChangeCollector collector(nullptr, m_db, m_app);
    collector.start();
    collector.noteRemoteChange(Row("a.txt"), false, true);
    Fire();
    // The record entered the list when the change was noted, so it stays readable even though the
    // firing had nobody to send to.
    EXPECT_EQ(RecentPaths(collector), std::vector<std::string>{"a.txt"});
}

struct RecentCase {
    const char* name;
    // The file number indexes the three items built per case: 0 and 1 are files, 2 is a directory.
    std::vector<std::tuple<int, char, bool, bool>> steps;  // {file, 'n' note / 'r' record, removed, appeared}
    std::vector<std::string> list;                         // oldest first
    // Parallel to the list above, with the same numbers as the notice kinds.
    std::vector<uint32_t> types;
};

// In "modified twice", f0 enters as added, f1 follows as modified, then f0 changes again: its
// record moves behind f1 and its type goes from 2 to 1, giving f1, f0 with types 1, 1.
TEST_F(ChangeCollectorTest, RecentListFollowsTheChangeRules) {
    const std::vector<RecentCase> cases = {
        {"added remotely", {{0, 'n', false, true}}, {"f0"}, {2}},
        {"modified twice moves to the end",
         {{0, 'n', false, true}, {1, 'n', false, false}, {0, 'n', false, false}},
         {"f1", "f0"},
         {1, 1}},
        {"deleted remotely", {{0, 'n', false, true}, {0, 'n', true, false}}, {}, {}},
        {"deleted locally", {{0, 'n', false, false}, {0, 'r', true, false}}, {}, {}},
        {"deletion of an unknown file", {{0, 'r', true, false}}, {}, {}},
        {"directory never enters", {{2, 'n', false, true}}, {}, {}},
    };
    for (const RecentCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeCollector collector(&m_notifier, m_db, m_app);
        std::vector<FileState> files = {Row(std::string(c.name) + "/f0"), Row(std::string(c.name) + "/f1"),
                                        Row(std::string(c.name) + "/d", true)};
        for (const auto& [file, how, removed, appeared] : c.steps) {
            if (how == 'n') {
                collector.noteRemoteChange(files[file], removed, appeared);
            } else {
                // The entry point for changes made on this computer; ChangeManager calls it when
                // it hands off a local deletion.
                collector.recordChange(files[file], removed, appeared);
            }
        }
        std::vector<std::string> expected;
        for (const std::string& name : c.list) expected.push_back(std::string(c.name) + "/" + name);
        EXPECT_EQ(RecentPaths(collector), expected);
        std::vector<uint32_t> types;
        for (const RecentChange& record : collector.recentForTesting()) types.push_back(record.type);
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(Rows(), c.list.size());
        // A new collector loads its list from these rows, and Rows counts the whole table, so each
        // case must leave it empty for the next.
        for (const RecentChange& record : collector.recentForTesting())
            m_db.deleteLastModifiedFile(record.state.entryId);
    }
}

TEST_F(ChangeCollectorTest, ListKeepsAHundredAndDropsTheOldestRow) {
    ChangeCollector collector(&m_notifier, m_db, m_app);
    std::vector<FileState> files;
    for (int i = 0; i < 101; ++i) files.push_back(Row("f" + std::to_string(i)));
    for (int i = 0; i < 100; ++i) collector.noteRemoteChange(files[i], false, true);
    EXPECT_EQ(collector.recentForTesting().size(), 100u);
    EXPECT_EQ(Rows(), 100u);
    // The 101st file pushes out f0, the oldest, from the list and from the table; the checks below
    // cover both.
    collector.noteRemoteChange(files[100], false, true);
    const std::vector<RecentChange> list = collector.recentForTesting();
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(N(list.front().state.path), "f1");
    EXPECT_EQ(N(list.back().state.path), "f100");
    std::vector<LastModifiedFile> rows;
    m_db.getLastModifiedFiles(rows);
    ASSERT_EQ(rows.size(), 100u);
    for (const LastModifiedFile& row : rows) EXPECT_NE(row.state.entryId, files[0].entryId);
    // The dropped file is unknown again: a later change enters it anew.
    collector.noteRemoteChange(files[0], false, false);
    EXPECT_EQ(N(collector.recentForTesting().back().state.path), "f0");
}

TEST_F(ChangeCollectorTest, RecordsCarryTheClockTimeAndComeBackNewestFirst) {
    ChangeCollector collector(&m_notifier, m_db, m_app);
    for (const char* path : {"a.txt", "b.txt", "c.txt"}) {
        collector.noteRemoteChange(Row(path), false, true);
        // Spaces the records one second apart, at 0, 1000 and 2000 ms after the clock's start.
        m_clock.Advance(1000);
    }
    std::vector<RecentChangeInfo> out;
    collector.getRecentChanges(out, 10);
    ASSERT_EQ(out.size(), 3u);
    // Callers get the full path under the share's root, whereas the records hold the path relative
    // to it.
    EXPECT_EQ(N(out[0].path), (m_root / "c.txt").string());
    EXPECT_EQ(N(out[2].path), (m_root / "a.txt").string());
    EXPECT_EQ(out[2].time, FakeClock::kStartFileTime);
    // File times count units of 100 ns, 10,000 to the millisecond, so c.txt lies 20,000,000 units
    // after the start.
    EXPECT_EQ(out[0].time, FakeClock::kStartFileTime + 2000 * 10'000ull);
    EXPECT_EQ(out[0].type, 2u);
    out.clear();
    collector.getRecentChanges(out, 2);
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(ChangeCollectorTest, RemoveShareDropsItsRecordsAndSizeButKeepsRowsAndNotices) {
    ChangeCollector collector(&m_notifier, m_db, m_app);
    collector.start();
    collector.noteRemoteChange(Row("a.txt"), false, true);
    collector.noteRemoteChange(Stored(State("b.txt", false, false, 1, 60, {}, 3)), false, true);
    collector.setPendingShareSize(kShare, 10);
    collector.removeShare(kShare);
    EXPECT_EQ(RecentPaths(collector), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(Rows(), 2u);
    Fire();
    // One added notice per share: the change already noted for the removed share still goes out,
    // while its pending size does not.
    EXPECT_EQ(m_notifier.Files().at(0).size(), 2u);
    EXPECT_TRUE(m_notifier.Sizes().at(0).empty());
}

// Opens its own database instead of using the fixture's, because it has to close the file and open
// it again at the same path.
TEST(ChangeCollectorReopenTest, ListReloadsAfterTheDatabaseIsReopened) {
    FakeClock clock;
    TempDir dir;
    const TJUXStringW path = W((std::filesystem::path(dir.path()) / "state.db").string());
    MainThread app;
    uint64_t entryA = 0;
    uint64_t entryB = 0;
    {
        DatabaseSerialization db(path);
        ASSERT_TRUE(db.open());
        db.insertShare(ShareInfo(7, W("Share"), W(dir.path().string()), kShareUpToDate, true, false));
        FileState a(0, 7, W("a.txt"), false, false, 1, 0, TimeAt(1));
        FileState b(0, 7, W("b.txt"), false, false, 1, 0, TimeAt(1));
        db.insertFileEntry(a);
        db.insertFileEntry(b);
        entryA = a.entryId;
        entryB = b.entryId;
        ChangeCollector collector(nullptr, db, app);
        collector.noteRemoteChange(a, false, true);
        // Gives the two records different times, so their order after the reload is well defined.
        clock.Advance(1000);
        collector.noteRemoteChange(b, false, false);
        db.close();
    }
    DatabaseSerialization db(path);
    ASSERT_TRUE(db.open());
    // Nothing has been noted to this collector, so whatever it lists was read from the database.
    ChangeCollector collector(nullptr, db, app);
    const std::vector<RecentChange> list = collector.recentForTesting();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].state.entryId, entryA);
    EXPECT_EQ(list[0].type, 2u);
    EXPECT_EQ(list[1].state.entryId, entryB);
    EXPECT_EQ(list[1].type, 1u);
    // The reloaded ids are known: a deletion removes the record and its row.
    collector.recordChange(list[0].state, true, false);
    EXPECT_EQ(collector.recentForTesting().size(), 1u);
    db.close();
}

// The notifier asks another thread to note a change and waits for it: the collector's lock must be free.
class WaitingNotifier : public RecordingGUIChangesNotifier {
public:
    explicit WaitingNotifier(std::function<void()> work) : m_work(std::move(work)) {}
    void OnFilesChanged(const std::vector<FileChangeNotice>& notices) override {
        RecordingGUIChangesNotifier::OnFilesChanged(notices);
        // Joining here keeps the callback from returning until the other thread is done. If the
        // collector called out while holding its lock, that thread could never take it and the
        // test would hang rather than fail.
        std::thread(m_work).join();
    }

private:
    std::function<void()> m_work;
};

TEST_F(ChangeCollectorTest, NotifierWaitingForAnotherThreadsChangeDoesNotDeadlock) {
    const FileState file = Row("a.txt");
    // The notifier must exist before the collector that takes its address, so its work reaches the
    // collector through this pointer, which is set before the first Fire.
    ChangeCollector* self = nullptr;
    WaitingNotifier notifier([&] { self->noteRemoteChange(file, false, false); });
    ChangeCollector collector(&notifier, m_db, m_app);
    self = &collector;
    collector.start();
    Fire();
    Fire();
    ASSERT_EQ(notifier.Files().size(), 2u);
    // The change noted during the first callback comes too late for that firing's notices and goes
    // out with the second.
    EXPECT_EQ(notifier.Files()[1].size(), 1u);
}

TEST_F(ChangeCollectorTest, ConcurrentNotesWhileTheTimerFires) {
    ChangeCollector collector(&m_notifier, m_db, m_app);
    collector.start();
    std::vector<FileState> files;
    for (int i = 0; i < 40; ++i) files.push_back(Row("f" + std::to_string(i)));
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Each writer has ten files to itself, thread 1 taking 10 to 19, so the changes of
                // one file keep their order and its final state is predictable.
                for (int i = t * 10; i < t * 10 + 10; ++i) {
                    // Rounds cycle through added, modified and removed; round 19 leaves remainder
                    // 1, so both flags are false and the last change is a modification.
                    collector.noteRemoteChange(files[i], round % 3 == 2, round % 3 == 0);
                    collector.setPendingShareSize(kShare, round);
                }
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            std::vector<RecentChangeInfo> out;
            collector.getRecentChanges(out, 10);
        }
    });
    for (int i = 0; i < 20; ++i) Fire();
    for (std::thread& writer : writers) writer.join();
    // Set only after the writers have finished, so the reader competes with them for their whole
    // run, and before its join, which would otherwise never return.
    done = true;
    reader.join();
    Fire();
    // Each file's last change was a modification (round 19): forty records, each of type 1, each with its row.
    const std::vector<RecentChange> list = collector.recentForTesting();
    EXPECT_EQ(list.size(), 40u);
    for (const RecentChange& record : list) EXPECT_EQ(record.type, 1u);
    EXPECT_EQ(Rows(), 40u);
}

}  // namespace
}  // namespace vesku::test
