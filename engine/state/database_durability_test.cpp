/*
 * Checks what a state database keeps when its writes fail or its process dies. Two tests inject
 * write errors into the SQLite file layer and reopen the database in the same process. Two others
 * fork a child that writes groups of entries, acknowledges each group on a pipe after its commit
 * and is killed at a chosen or random point; the parent then reads the acknowledgements to the
 * end, collects the child and inspects the file. The last test lets the sqlite3 tool read the file
 * beside the open database. Commits are driven through a fake clock, so a test decides when one
 * happens.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "engine/state/database_fault_vfs.h"
#include "engine/state/database_serialization.h"
#include "engine/state/database_test_support.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using vesku::test::FaultVfs;
using vesku::test::RawDatabase;

TJUXStringW W(const std::string& text) { return TJUXStringW(vesku::test::Wide(text).c_str()); }

// Drives the transaction thread of a database opened under a fake clock.
class Committer {
public:
    // Keeps references, so the database and the clock must outlive the Committer.
    Committer(DatabaseSerialization& db, vesku::test::FakeClock& clock) : m_db(db), m_clock(clock) {}
    // The order matters: the clock is moved once the wait for one waiter on it has returned, and
    // commit() returns after the wait for the new total of periodic commits. What a caller does
    // next therefore comes after that commit attempt.
    void commit() {
        vesku::platform::WaitForClockWaiters(1);
        m_clock.Advance(1000);
        m_db.waitForPeriodicCommitsForTesting(++m_count);
    }

private:
    DatabaseSerialization& m_db;
    vesku::test::FakeClock& m_clock;
    // Running total of the commits asked for: the first commit() waits for 1, the second for 2. A
    // Committer is thus meant to be created right after the open and kept for all the commits that
    // follow.
    uint64_t m_count = 0;
};

// The share with id 1 that the tests' file entries belong to; they insert it before their first
// entry.
ShareInfo TestShare() {
    ShareInfo share(1, W("Work"), W("/home/ann/Work"), kShareUpToDate, true, false);
    share.LocalClientId = 1;
    return share;
}

// Walks one database through a good commit, a commit that hits a full disk, the refusing state
// after it, and a close and reopen that ends that state. Three keys tell the phases apart: Kept
// was committed before the fault, Lost was in the failed commit, and After is first written while
// writes are refused.
TEST(DatabaseDurabilityTest, AFailedCommitRefusesWritesKeepsReadsAndAReopenRecovers) {
    vesku::test::TempDir dir;
    std::string path = (dir / "vesku.db").string();
    vesku::test::FakeClock clock;
    vesku::test::CaptureLog log;
    // Declared before the database, because a connection keeps the file layer that was the default
    // when it was opened. Destruction runs in reverse, so the database object goes before the
    // layer is unregistered.
    FaultVfs vfs;
    DatabaseSerialization db(W(path));
    ASSERT_TRUE(db.open());
    Committer committer(db, clock);
    db.setPreference(W("Kept"), W("1"));
    committer.commit();

    db.setPreference(W("Lost"), W("1"));
    // Armed after the row is set, which restarts the write count: write number 1 is the first one
    // from here on. Without andLater that single write fails and later ones pass through, hence
    // the one failure expected below.
    vfs.arm(FaultVfs::Op::kWrite, 1, FaultVfs::Action::kFail, SQLITE_FULL);
    committer.commit();
    vfs.disarm();
    EXPECT_EQ(vfs.failures(), 1);
    EXPECT_TRUE(db.isFailed());
    EXPECT_THAT(log.Messages(), Contains(HasSubstr("writes are refused until the database is opened again")));
    EXPECT_FALSE(db.commitNow());  // nothing more can be made durable

    // Drops the messages of the failed commit, so the later check for "DB error" sees just what
    // was logged while writes were refused.
    log.Clear();
    db.setPreference(W("After"), W("1"));
    TJUXStringW value;
    // The refused write is not even visible to the database object that tried it, while the
    // committed key can still be read.
    EXPECT_FALSE(db.getPreference(W("After"), value));
    EXPECT_TRUE(db.getPreference(W("Kept"), value));
    committer.commit();  // the thread goes on committing nothing, and says nothing about it
    EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("DB error"))));

    db.close();
    ASSERT_TRUE(db.open());
    EXPECT_FALSE(db.isFailed());
    EXPECT_TRUE(db.getPreference(W("Kept"), value));
    // The row had been accepted before its commit failed, so after the reopen it must be gone,
    // unlike Kept.
    EXPECT_FALSE(db.getPreference(W("Lost"), value));
    db.setPreference(W("After"), W("2"));
    EXPECT_TRUE(db.getPreference(W("After"), value));
}

// Makes the first open fail while it creates the tables, then opens the same object again and uses
// it, to show that the half-finished attempt does not stand in the way.
TEST(DatabaseDurabilityTest, AnOpenThatFailedWithTheConnectionOpenCanBeRepeated) {
    vesku::test::TempDir dir;
    std::string path = (dir / "vesku.db").string();
    vesku::test::FakeClock clock;
    vesku::test::CaptureLog log;
    FaultVfs vfs;
    DatabaseSerialization db(W(path));
    // The last argument makes each write from the first on fail until disarm(), so no part of the
    // table creation gets a write through.
    vfs.arm(FaultVfs::Op::kWrite, 1, FaultVfs::Action::kFail, SQLITE_IOERR_WRITE, true);
    EXPECT_FALSE(db.open());
    vfs.disarm();
    // Contains with a plain string asks for a message equal to the whole text, not for a part of
    // one as with HasSubstr.
    EXPECT_THAT(log.Messages(), Contains("DB table creation failed in row: 21"));
    EXPECT_FALSE(db.isOpen());
    EXPECT_NE(db.connectionForTesting(), nullptr);  // left open, as the next open expects

    ASSERT_TRUE(db.open());
    TJUXStringW version;
    ASSERT_TRUE(db.getPreference(W("DBVersion"), version));
    EXPECT_EQ(vesku::test::Narrow(std::u16string_view(version.CStr(), version.GetLength())), "6");
    // Storing and loading a share shows that the second open left usable tables, not just a
    // version number.
    db.insertShare(TestShare());
    std::map<uint64_t, ShareInfo> shares;
    db.loadShares(shares);
    EXPECT_EQ(shares.size(), 1u);
}

// The child's side of a crash test: groups of entries (row and vector), each acknowledged on the
// pipe once the commit after it returned; the fault layer kills the process at the chosen point.
[[noreturn]] void RunCrashChild(const std::string& path, int ackFd, FaultVfs::Op op, int nth, int killAfterInsert) {
    vesku::test::FakeClock clock;
    // Must exist before the open below, or the connection would use the real layer and the armed
    // kill would never happen.
    FaultVfs vfs;
    DatabaseSerialization db(W(path));
    // _exit skips the destructors and exit handlers the child inherited from the test process.
    // Codes 3 and 4 are neither SIGKILL nor 0, so the parent's status check reports them.
    if (!db.open()) _exit(3);
    Committer committer(db, clock);
    db.insertShare(TestShare());
    committer.commit();
    // Arming restarts the counters, so nth counts from after the table creation and the commit of
    // the share. With nth 0 the layer stays unarmed.
    if (nth > 0) vfs.arm(op, nth, FaultVfs::Action::kKill);
    // Counts across groups: a killAfterInsert of 2 stops inside group 1, and 9 stops at the third
    // insert of group 3, before its endTransaction, with groups 1 and 2 acknowledged. With 0 the
    // comparison never holds, as the count starts at 1.
    int inserts = 0;
    for (int group = 1; group <= 12; ++group) {
        db.beginTransaction();
        for (int k = 0; k < 3; ++k) {
            FileState state(0, 1, W("g" + std::to_string(group) + "/f" + std::to_string(k)), false, false,
                            1000 * group + k, static_cast<uint64_t>(group * 10 + k),
                            vesku::test::FakeClock::kStartFileTime);
            // Two pairs for each entry, so a whole group is 3 entries and 6 version rows, the
            // "3/6" the parent looks for.
            state.versionVector = VersionVector({{1, static_cast<uint64_t>(group)}, {2, static_cast<uint64_t>(k + 1)}});
            db.insertFileEntry(state);
            if (++inserts == killAfterInsert) raise(SIGKILL);
        }
        db.endTransaction();
        committer.commit();
        // Sent after the commit, never before: the parent treats a number it has read as a promise
        // that the group is durable. A pipe write this small is atomic, so the parent gets a whole
        // number or none.
        if (write(ackFd, &group, sizeof(group)) != sizeof(group)) _exit(4);
    }
    // _exit runs no destructors, so the orderly close has to be made by hand.
    db.close();
    _exit(0);
}

TEST(DatabaseDurabilityTest, AKilledWriterLeavesEveryAcknowledgedGroupWholeAndNoPartialGroup) {
    // A point sets nth, killAfterInsert or neither. An nth of 0 leaves the fault layer unarmed,
    // whatever op says, and a killAfterInsert of 0 means no kill by insert count.
    struct Point {
        const char* name;
        FaultVfs::Op op;
        int nth;
        int killAfterInsert;
    } points[] = {
        {"between statements of the first group", FaultVfs::Op::kWrite, 0, 2},
        {"between groups", FaultVfs::Op::kWrite, 0, 9},
        {"first write of the first commit", FaultVfs::Op::kWrite, 1, 0},
        {"inside the first commit", FaultVfs::Op::kWrite, 8, 0},
        {"inside the second commit", FaultVfs::Op::kWrite, 20, 0},
        {"inside a middle commit", FaultVfs::Op::kWrite, 77, 0},
        {"inside a late commit", FaultVfs::Op::kWrite, 150, 0},
        {"the checkpoint's sync at close", FaultVfs::Op::kSync, 1, 0},
        {"no kill", FaultVfs::Op::kWrite, 0, 0},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        vesku::test::TempDir dir;
        std::string path = (dir / "vesku.db").string();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The parent has no database open here, since those of the previous point were closed in
        // their own scopes. An SQLite connection must not be carried across a fork.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            RunCrashChild(path, fds[1], point.op, point.nth, point.killAfterInsert);
        }
        // The parent has to give up its own write end: with it open, the read loop below would
        // never see the end of the pipe after the child's death and would hang.
        close(fds[1]);
        int acked = 0;
        int group = 0;
        while (read(fds[0], &group, sizeof(group)) == sizeof(group)) acked = group;
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A normal exit is accepted at each point, because a write number the child never reaches
        // lets it run to the end.
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << status;

        {
            // The database opens and closes the file first, so the raw checks look at what is left
            // after its own recovery. The missing "creating DB" message shows that the old file
            // was taken over and not replaced.
            vesku::test::FakeClock clock;
            vesku::test::CaptureLog log;
            DatabaseSerialization db(W(path));
            ASSERT_TRUE(db.open());
            EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("creating DB"))));
            db.close();
        }
        RawDatabase raw(path);
        EXPECT_EQ(raw.value("PRAGMA integrity_check;"), "ok");
        EXPECT_TRUE(raw.rows("PRAGMA foreign_key_check;").empty());
        for (int g = 1; g <= 12; ++g) {
            // The slash is part of the pattern, so that "g1/%" does not also match g10, g11 and
            // g12.
            std::string prefix = "g" + std::to_string(g) + "/%";
            std::string entries = raw.value("SELECT COUNT(*) FROM FileEntries WHERE Path LIKE '" + prefix + "';");
            std::string vectors = raw.value(
                "SELECT COUNT(*) FROM VersionVector JOIN FileEntries ON FileEntries.ID = VersionVector.FileEntryID "
                "WHERE Path LIKE '" +
                prefix + "';");
            if (g <= acked) {
                EXPECT_EQ(entries + "/" + vectors, "3/6") << "acknowledged group " << g;
            } else {
                // A group without an acknowledgement may still be whole, when the kill fell
                // between its commit and the pipe write. What must not appear is anything between
                // 0/0 and 3/6.
                EXPECT_TRUE(entries + "/" + vectors == "3/6" || entries + "/" + vectors == "0/0")
                    << "group " << g << ": " << entries << "/" << vectors;
            }
        }
    }
}

// The writer of the kill loop: opens the file again, then writes groups of three entries with their
// vectors, named "r<round>g<group>/f<k>", acknowledging each group on the pipe once the commit after
// it returned, until it is killed. With killAtWrite > 0 the fault layer kills it at that write.
[[noreturn]] void RunGroupWriter(const std::string& path, int ackFd, int round, int killAtWrite) {
    vesku::test::FakeClock clock;
    FaultVfs vfs;
    DatabaseSerialization db(W(path));
    if (!db.open()) _exit(3);
    Committer committer(db, clock);
    // Later rounds reopen the same file and find the share there. Round 0 is one of the fault
    // layer's rounds, and that layer is armed after this commit, so the share is stored before any
    // kill.
    if (round == 0) {
        db.insertShare(TestShare());
        committer.commit();
    }
    if (killAtWrite > 0) vfs.arm(FaultVfs::Op::kWrite, killAtWrite, FaultVfs::Action::kKill);
    // Has no end of its own: the writer stops by being killed or through the _exit on a failed
    // pipe write.
    for (int group = 1;; ++group) {
        db.beginTransaction();
        for (int k = 0; k < 3; ++k) {
            std::string name = "r" + std::to_string(round) + "g" + std::to_string(group) + "/f" + std::to_string(k);
            FileState state(0, 1, W(name), false, false, 10 + k, 0, vesku::test::FakeClock::kStartFileTime);
            state.versionVector = VersionVector({{1, static_cast<uint64_t>(group)}, {2, static_cast<uint64_t>(k + 1)}});
            db.insertFileEntry(state);
        }
        db.endTransaction();
        committer.commit();
        if (write(ackFd, &group, sizeof(group)) != sizeof(group)) _exit(4);
    }
}

// Kills a writer of grouped entries again and again at moments chosen at random (by the fault
// layer at a random write, or from outside after a random number of acknowledgements), reopening
// the same file each time: it always opens without being recreated, passes the integrity check,
// holds every group it ever acknowledged whole, and no group in part.
TEST(DatabaseDurabilityTest, AWriterKilledAtRandomMomentsNeverLosesAnAcknowledgedGroupNorLeavesAPartialOne) {
    // Put into the trace of any failure, so that the same draws can be made again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    vesku::test::TempDir dir;
    std::string path = (dir / "vesku.db").string();
    std::map<std::string, bool> acknowledged;  // group name -> acknowledged
    int kills = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Odd rounds are killed by the parent, even ones by the fault layer at one of the writes 1
        // to 40. The other random values are drawn in each round, used or not.
        bool fromOutside = round % 2 == 1;
        int killAtWrite = fromOutside ? 0 : std::uniform_int_distribution<int>(1, 40)(random);
        int acksBeforeKill = std::uniform_int_distribution<int>(0, 2)(random);
        int spins = std::uniform_int_distribution<int>(0, 3000)(random);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            RunGroupWriter(path, fds[1], round, killAtWrite);
        }
        close(fds[1]);
        int group = 0;
        int acked = 0;
        // Groups are numbered from 1 without gaps, so counting acknowledgements here gives the
        // same value as the last group number.
        if (fromOutside) {
            while (acked < acksBeforeKill && read(fds[0], &group, sizeof(group)) == sizeof(group)) ++acked;
            // Yields a random number of times, to move the kill to different places in the
            // writer's work on the next group.
            for (int i = 0; i < spins; ++i) std::this_thread::yield();
            // Acknowledgements already in the pipe outlive the child. The loop below reads them up
            // to the end of the pipe, so acked ends as the last group the writer acknowledged.
            kill(child, SIGKILL);
        }
        while (read(fds[0], &group, sizeof(group)) == sizeof(group)) acked = group;
        close(fds[0]);
        for (int g = 1; g <= acked; ++g) acknowledged["r" + std::to_string(round) + "g" + std::to_string(g)] = true;
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A normal exit is an error here, unlike in the test with fixed points, as this writer
        // never finishes by itself.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ++kills;

        // The next round's writer opens the file again; a recreated file would lose the groups.
        RawDatabase raw(path);
        ASSERT_EQ(raw.value("PRAGMA integrity_check;"), "ok");
        std::map<std::string, std::string> groups;
        // The join gives one row for each version pair, so entries are counted by distinct id: 3
        // entries with 2 pairs each are 6 rows and give "3/6". The left join keeps entries without
        // a vector, so a group that lost its vectors shows up as "3/0".
        for (const std::string& row :
             raw.rows("SELECT substr(Path, 1, instr(Path, '/') - 1) AS g, COUNT(DISTINCT FileEntries.ID) || '/' || "
                      "COUNT(VersionVector.ClientID) FROM FileEntries LEFT JOIN VersionVector ON FileEntries.ID = "
                      "VersionVector.FileEntryID GROUP BY g;")) {
            // A row such as "r3g1|3/6" is split at the bar into the group's name and its counts.
            size_t bar = row.find('|');
            groups[row.substr(0, bar)] = row.substr(bar + 1);
        }
        for (const auto& [name, counts] : groups) EXPECT_EQ(counts, "3/6") << "partial group " << name;
        // The map grows over all rounds, so a group acknowledged in round 0 is looked for again
        // after each later kill.
        for (const auto& [name, yes] : acknowledged) EXPECT_EQ(groups.count(name), 1u) << "lost group " << name;
    }
    EXPECT_GE(kills, 20);
    vesku::test::FakeClock clock;
    vesku::test::CaptureLog log;
    DatabaseSerialization db(W(path));
    ASSERT_TRUE(db.open());
    EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("creating DB"))));
}

// Returns what the command writes to standard output, in pieces of up to 255 characters joined
// again. Its exit status is not looked at, so a caller that wants errors has to redirect them into
// the output.
std::string RunTool(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

TEST(DatabaseInteropTest, TheCommandLineToolReadsTheFileWhileOpenAndAfterClose) {
    // "command -v" prints nothing for a tool it cannot find, and the test is then skipped.
    if (RunTool("command -v sqlite3").empty()) GTEST_SKIP() << "the sqlite3 tool is not installed";
    vesku::test::TempDir dir;
    std::string path = (dir / "vesku.db").string();
    vesku::test::FakeClock clock;
    DatabaseSerialization db(W(path));
    ASSERT_TRUE(db.open());
    Committer committer(db, clock);
    db.insertShare(TestShare());
    FileState state(0, 1, W("a.txt"), false, false, 1, 1, vesku::test::FakeClock::kStartFileTime);
    db.insertFileEntry(state);
    committer.commit();
    // Inserted with no commit() after it, so another process must not see this entry yet.
    FileState uncommitted(0, 1, W("b.txt"), false, false, 1, 2, vesku::test::FakeClock::kStartFileTime);
    db.insertFileEntry(uncommitted);

    const std::string query =
        "sqlite3 -readonly '" + path +
        "' \"PRAGMA integrity_check; SELECT Value FROM Preferences WHERE Key = 'DBVersion'; SELECT COUNT(*) FROM "
        "FileEntries;\" 2>&1";
    // Integrity, DBVersion and the number of entries, a line each: a.txt is counted and the
    // uncommitted b.txt is not. Error text would be in the output too and break the match.
    EXPECT_EQ(RunTool(query), "ok\n6\n1\n");
    db.close();
    // The close commits what was still open, so both entries are counted now.
    EXPECT_EQ(RunTool(query), "ok\n6\n2\n");
}

}  // namespace
