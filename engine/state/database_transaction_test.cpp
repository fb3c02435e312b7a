/*
 * Exercises how the database groups writes into one long transaction that a background thread
 * holds open and commits on each tick of a fake clock. Tests write through the engine's object,
 * then judge the result in two ways: a trace of the statements its connection starts, and a
 * separate read-only connection that sees only committed rows. The clock moves only when a test
 * moves it, so a write stays uncommitted until a periodic commit, an immediate commit, a group's
 * end with a commit pending, or closing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/state/database_serialization.h"
#include "engine/state/database_test_support.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using vesku::test::RawDatabase;
using vesku::test::StatementTrace;

TJUXStringW W(const char* text) { return TJUXStringW(vesku::test::Wide(text).c_str()); }

// The engine's database on a temp file with its transaction thread running on the fake clock, and a
// second connection that sees only what was committed.
class DatabaseTransactionTest : public testing::Test {
protected:
    void SetUp() override {
        // The order matters: the connection must exist before the trace can attach, and the wait
        // lets the thread's own opening BEGIN pass first. The trace therefore starts empty, with
        // the level at 1.
        ASSERT_TRUE(m_db.open());
        // The thread has begun its level and waits for its first periodic commit.
        vesku::platform::WaitForClockWaiters(1);
        ASSERT_EQ(m_db.transactionLevelForTesting(), 1u);
        m_trace = std::make_unique<StatementTrace>(m_db.connectionForTesting());
    }

    // Lets the thread make its next periodic commit and waits until it has.
    void PeriodicCommit() {
        // The clock may move only once the thread is waiting on it, or the advance could come
        // before the wait it is meant to end.
        vesku::platform::WaitForClockWaiters(1);
        m_clock.Advance(1000);
        // The argument is the running total since opening, not a step: the third call waits for a
        // count of 3. A test that commits in another way leaves the total unchanged.
        m_db.waitForPeriodicCommitsForTesting(++m_commits);
    }

    // Opens a new connection for each call, so it reads the latest committed state. A missing row
    // gives an empty string, while a failed open or query gives a text starting with "ERROR", so a
    // failure cannot pass for an uncommitted value.
    std::string CommittedValue(const char* key) {
        RawDatabase other(m_path, true);
        return other.value(std::string("SELECT Value FROM Preferences WHERE Key = '") + key + "';");
    }

    // Members are destroyed in reverse order, which this order relies on: the trace detaches while
    // the connection is still open, and the database goes before the clock its thread waits on and
    // the directory that holds its file.
    vesku::test::TempDir m_dir;
    std::string m_path = (m_dir / "vesku.db").string();
    vesku::test::FakeClock m_clock;
    vesku::test::CaptureLog m_log;
    DatabaseSerialization m_db{TJUXStringW(vesku::test::Wide(m_path).c_str())};
    std::unique_ptr<StatementTrace> m_trace;
    uint64_t m_commits = 0;
};

TEST_F(DatabaseTransactionTest, ANestedGroupIssuesNoBeginOrCommit) {
    // The group runs on a second thread to show that it joins the level held by the transaction
    // thread, whichever thread opens it.
    std::thread other([&] {
        m_db.beginTransaction();
        m_db.setPreference(W("A"), W("1"));
        m_db.endTransaction();
    });
    other.join();
    EXPECT_EQ(m_trace->count("BEGIN;"), 0);
    EXPECT_EQ(m_trace->count("COMMIT;"), 0);
    EXPECT_EQ(CommittedValue("A"), "");
    PeriodicCommit();
    EXPECT_EQ(m_trace->count("COMMIT;"), 1);
    EXPECT_EQ(CommittedValue("A"), "1");
}

TEST_F(DatabaseTransactionTest, APeriodicCommitDuringAGroupWaitsForTheGroupsEnd) {
    m_db.beginTransaction();
    m_db.setPreference(W("A"), W("1"));
    // This returns although nothing was committed, so the awaited count covers passes of the
    // thread, including one whose commit is put off because a group is open.
    PeriodicCommit();
    EXPECT_EQ(m_trace->count("COMMIT;"), 0);
    EXPECT_EQ(CommittedValue("A"), "");
    m_db.setPreference(W("B"), W("2"));
    // Cleared so that the list below holds only what ending the group runs: the postponed commit,
    // then a BEGIN that reopens the long transaction.
    m_trace->clear();
    m_db.endTransaction();
    EXPECT_THAT(m_trace->texts(), ElementsAre("COMMIT;", "BEGIN;"));
    EXPECT_EQ(CommittedValue("A"), "1");
    EXPECT_EQ(CommittedValue("B"), "2");
    EXPECT_EQ(m_db.transactionLevelForTesting(), 1u);
}

TEST_F(DatabaseTransactionTest, ACommitNowIsDurableAtOnceButNeverSplitsAGroup) {
    m_db.setPreference(W("A"), W("1"));
    EXPECT_TRUE(m_db.commitNow());
    EXPECT_EQ(CommittedValue("A"), "1");
    EXPECT_EQ(m_db.transactionLevelForTesting(), 1u);  // the long transaction goes on

    m_db.beginTransaction();
    m_db.setPreference(W("B"), W("2"));
    // Inside a group the request is refused but remembered, and the group's end carries it out.
    EXPECT_FALSE(m_db.commitNow());
    EXPECT_EQ(CommittedValue("B"), "");
    m_db.endTransaction();
    EXPECT_EQ(CommittedValue("B"), "2");  // at the group's end, not a periodic commit later
    EXPECT_EQ(m_commits, 0u);
}

TEST_F(DatabaseTransactionTest, OpeningAgainWhileOpenChangesNothing) {
    m_db.setPreference(W("A"), W("1"));
    EXPECT_TRUE(m_db.open());
    EXPECT_EQ(m_db.transactionLevelForTesting(), 1u);
    // The trace was attached after the first open, so a count of 0 speaks for the second one
    // alone.
    EXPECT_EQ(m_trace->count("VACUUM;"), 0);
    TJUXStringW value;
    EXPECT_TRUE(m_db.getPreference(W("A"), value));
}

TEST_F(DatabaseTransactionTest, StoppingTheThreadCommits) {
    m_db.setPreference(W("A"), W("1"));
    EXPECT_EQ(CommittedValue("A"), "");
    // The trace must detach before closing, because its destructor still uses the connection.
    m_trace.reset();
    m_db.close();
    EXPECT_EQ(CommittedValue("A"), "1");
    EXPECT_EQ(m_db.transactionLevelForTesting(), 0u);
}

// Each write first selects the stored value, then inserts if there is none, updates if it differs,
// or stops if it is equal. The trace records the text with parameter names, not bound values, so
// it can be compared with the statement table directly.
TEST_F(DatabaseTransactionTest, PreferencesAreWrittenOnlyWhenTheyChange) {
    TJUXStringW value;
    EXPECT_FALSE(m_db.getPreference(W("Missing"), value));
    m_trace->clear();
    m_db.setPreference(W("Key"), W("one"));
    EXPECT_THAT(m_trace->texts(), ElementsAre(kDatabaseStatementDefs[kStmtSelectPreference].sql,
                                              kDatabaseStatementDefs[kStmtInsertPreference].sql));
    m_trace->clear();
    m_db.setPreference(W("Key"), W("one"));
    EXPECT_THAT(m_trace->texts(), ElementsAre(kDatabaseStatementDefs[kStmtSelectPreference].sql));
    m_trace->clear();
    // Differs from the stored value only in case, which must still count as a change.
    m_db.setPreference(W("Key"), W("One"));
    EXPECT_THAT(m_trace->texts(), ElementsAre(kDatabaseStatementDefs[kStmtSelectPreference].sql,
                                              kDatabaseStatementDefs[kStmtUpdatePreference].sql));
    ASSERT_TRUE(m_db.getPreference(W("Key"), value));
    EXPECT_EQ(vesku::test::Narrow(std::u16string_view(value.CStr(), value.GetLength())), "One");
}

TEST_F(DatabaseTransactionTest, ReportStateRoundTripsThroughPreferences) {
    // Starting from 9 shows that the getter writes 0 when nothing is stored, instead of leaving
    // its arguments alone.
    uint32_t code = 9;
    uint32_t detail = 9;
    m_db.getLastReportedOS(code, detail);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(detail, 0u);
    m_db.setLastReportedOS(0x0A000001, 19045);
    m_db.getLastReportedOS(code, detail);
    EXPECT_EQ(code, 0x0A000001u);
    EXPECT_EQ(detail, 19045u);
    uint64_t time = 1;
    m_db.getLastReportedShareTime(time);
    EXPECT_EQ(time, 0u);
    m_db.setReportedShareSizes({}, 133'485'408'000'000'000ull);
    m_db.getLastReportedShareTime(time);
    EXPECT_EQ(time, 133'485'408'000'000'000ull);
    EXPECT_EQ(CommittedValue("LastReportedShareTime"), "");  // grouped writes still wait for the thread
}

// Six threads each run 40 groups, so the shared counter must end at 6 * 40 = 240 and each thread's
// own key at "39", the last round's value.
TEST_F(DatabaseTransactionTest, ConcurrentGroupsAndErrorCountersFromManyThreads) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                m_db.beginTransaction();
                m_db.setPreference(W(("T" + std::to_string(t)).c_str()), W(std::to_string(i).c_str()));
                m_db.addError(0x1913);
                m_db.endTransaction();
            }
        });
    }
    // Only this thread touches the commit total while it runs, so the total needs no lock.
    std::thread committer([&] {
        for (int i = 0; i < 5; ++i) PeriodicCommit();
    });
    for (auto& thread : threads) thread.join();
    committer.join();
    std::map<int32_t, int32_t> errors;
    m_db.getErrors(errors);
    EXPECT_EQ(errors[0x1913], kThreads * kRounds);
    m_trace.reset();
    m_db.close();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(CommittedValue(("T" + std::to_string(t)).c_str()), std::to_string(kRounds - 1));
    }
}

}  // namespace
