/*
 * Checks the connection and statement layer against the real SQLite library, mostly on an
 * in-memory database that the fixture opens anew for each test. A capturing log and a counting
 * sink are attached, so tests can compare what a call returned with what was logged and what was
 * counted. The tests on opening and on waiting for another writer use temporary folders instead,
 * since they need real paths or a second connection to the same file.
 */
#include "engine/state/database_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using testing::HasSubstr;
using vesku::test::CaptureLog;
using vesku::test::TempDir;
using vesku::test::Wide;

// noteFailure keeps its empty default, so codes holds counted failures only and not the silent
// ones.
struct CountingSink : DatabaseErrorSink {
    void addError(int32_t code) override { codes.push_back(code); }
    std::vector<int32_t> codes;
};

std::vector<std::string> ErrorLines(const CaptureLog& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.Captured()) {
        // Lower levels are more severe. Warnings are included, while debug lines such as the busy
        // notices are left out.
        if (line.level <= JUX_LOG_WARNING) lines.push_back(line.message);
    }
    return lines;
}

class DatabaseConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        m_connection.setErrorSink(&m_sink);
        ASSERT_TRUE(m_connection.open(u":memory:"));
        // D has a default because it is NOT NULL and most inserts here do not name it. The integer
        // primary key of U serves the duplicate-key and wrong-type tests.
        ASSERT_TRUE(
            m_connection.exec("CREATE TABLE T (A integer, B text, C blob, D timestamp NOT NULL DEFAULT 'x');"
                              "CREATE TABLE U (K integer PRIMARY KEY NOT NULL, V text);"));
    }

    // The SQL type of column 0 of the one row the query gives.
    std::string TypeOf(const char* query) {
        // Steps once and looks at the first row alone, so the table must hold just the row under
        // test.
        DatabaseStatement select(&m_connection, query, 0);
        select.step();
        EXPECT_TRUE(select.hasRow());
        switch (sqlite3_column_type(select.handle, 0)) {
            case SQLITE_NULL:
                return "null";
            case SQLITE_TEXT:
                return "text:" + std::string(select.columnText(0).CStr());
            case SQLITE_BLOB:
                return "blob";
            default:
                return "integer";
        }
    }

    // The log and the sink are declared before the connection and so destroyed after it; closing
    // the connection may still write to both.
    CaptureLog m_log{JUX_LOG_DEBUG};
    CountingSink m_sink;
    DatabaseConnection m_connection;
};

// The last two cases fail at different points. A file as parent is refused before SQLite is
// called, whereas a folder as the path itself has a good parent and is refused by SQLite. The
// missing folders must exist afterwards, which shows they were created by the open.
TEST(DatabaseConnectionOpenTest, OpensOnlyUsablePathsAndCreatesMissingParents) {
    TempDir dir;
    std::ofstream(dir / "plain-file") << "x";
    struct Case {
        const char* name;
        std::string path;
        bool opens;
    } cases[] = {
        {"in memory", ":memory:", true},
        {"bare name", "vesku.db", false},
        {"missing parents", (dir / "a/b/c/vesku.db").string(), true},
        {"parent is a file", (dir / "plain-file/vesku.db").string(), false},
        {"path is a folder", dir.path().string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        DatabaseConnection connection;
        EXPECT_EQ(connection.open(Wide(c.path).c_str()), c.opens);
        EXPECT_EQ(connection.isOpen(), c.opens);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
}

TEST(DatabaseConnectionOpenTest, RefusalsBeforeTheLibraryLogNothingButAFailedOpenIsReported) {
    TempDir dir;
    std::ofstream(dir / "plain-file") << "x";
    {
        CaptureLog log;
        DatabaseConnection connection;
        EXPECT_FALSE(connection.open(Wide((dir / "plain-file/x.db").string()).c_str()));
        EXPECT_TRUE(log.Lines().empty());
    }
    CaptureLog log;
    CountingSink sink;
    DatabaseConnection connection;
    connection.setErrorSink(&sink);
    // The parent of this path is a folder, so the check before the library passes and SQLite
    // itself fails with code 14, counted as 0x190E.
    EXPECT_FALSE(connection.open(Wide(dir.path().string()).c_str()));
    EXPECT_EQ(connection.handle(), nullptr);
    ASSERT_EQ(ErrorLines(log).size(), 1u);
    EXPECT_THAT(ErrorLines(log)[0], HasSubstr("in: sqlite3_open_v2"));
    EXPECT_THAT(sink.codes, testing::ElementsAre(0x1900 + SQLITE_CANTOPEN));
}

TEST_F(DatabaseConnectionTest, BindsEmptyTextAsTextAndZeroTimeOrEmptyBlobAsNull) {
    struct Case {
        const char* name;
        void (*bind)(DatabaseStatement&);
        std::string stored;
    } cases[] = {
        {"empty text", [](DatabaseStatement& s) { s.bindText(1, TJUXStringA()); }, "text:"},
        {"null pointer text", [](DatabaseStatement& s) { s.bindText(1, nullptr, 0); }, "text:"},
        {"zero time", [](DatabaseStatement& s) { s.bindFileTime(1, uint64_t{0}); }, "null"},
        {"empty blob", [](DatabaseStatement& s) { s.bindBlob(1, "", 0); }, "null"},
        {"blob", [](DatabaseStatement& s) { s.bindBlob(1, "\x01\x02", 2); }, "blob"},
        {"explicit null", [](DatabaseStatement& s) { s.bindNull(1); }, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's row; otherwise TypeOf could read that one instead.
        ASSERT_TRUE(m_connection.exec("DELETE FROM T;"));
        DatabaseStatement insert(&m_connection, "INSERT INTO T (B) VALUES (:b);", 1);
        c.bind(insert);
        insert.step();
        EXPECT_TRUE(insert.isDone());
        EXPECT_EQ(TypeOf("SELECT B FROM T;"), c.stored);
    }
    EXPECT_TRUE(ErrorLines(m_log).empty());
}

// The three places in the text use two names, so there are two parameters: :v has index 1 and :w
// index 2. Binding "a" and "b" gives "a-b-a".
TEST_F(DatabaseConnectionTest, ANameUsedTwiceIsBoundOnce) {
    DatabaseStatement select(&m_connection, "SELECT :v || '-' || :w || '-' || :v;", 0);
    EXPECT_EQ(sqlite3_bind_parameter_count(select.handle), 2);
    select.bindText(1, TJUXStringA("a"));
    select.bindText(2, TJUXStringA("b"));
    select.step();
    ASSERT_TRUE(select.hasRow());
    EXPECT_STREQ(select.columnText(0).CStr(), "a-b-a");
}

TEST_F(DatabaseConnectionTest, NullColumnsReadAsZeroOrEmpty) {
    ASSERT_TRUE(m_connection.exec("INSERT INTO T (A, B, C) VALUES (NULL, NULL, NULL);"));
    // The fourth column is a literal NULL, because D is NOT NULL and could not supply one for the
    // file-time read.
    DatabaseStatement select(&m_connection, "SELECT A, B, C, NULL FROM T;", 0);
    select.step();
    ASSERT_TRUE(select.hasRow());
    EXPECT_EQ(select.columnInt(0), 0);
    EXPECT_EQ(select.columnInt64(0), 0);
    EXPECT_TRUE(select.columnText(1).IsEmpty());
    EXPECT_TRUE(select.columnWideText(1).IsEmpty());
    EXPECT_EQ(select.columnBytes(2), 0);
    EXPECT_EQ(select.columnFileTime(3), 0u);
}

TEST_F(DatabaseConnectionTest, DateTimesRoundTripAsUtcTextToTheMillisecond) {
    // 2024-01-01 12:34:56.789 and 0.1234 ms beyond it.
    const uint64_t whole = 133'485'408'000'000'000ull + (12 * 3600 + 34 * 60 + 56) * 10'000'000ull;
    // The unit is 100 ns, so 7,891,234 units are 789.1234 ms. The text keeps 789 ms, and reading
    // it back gives 7,890,000 units; the remaining 1,234 are lost.
    const uint64_t time = whole + 7'891'234;
    DatabaseStatement insert(&m_connection, "INSERT INTO T (D) VALUES (:d);", 1);
    insert.bindFileTime(1, time);
    insert.step();
    DatabaseStatement select(&m_connection, "SELECT D, B, 'not a date' FROM T;", 0);
    select.step();
    ASSERT_TRUE(select.hasRow());
    EXPECT_STREQ(select.columnText(0).CStr(), "2024-01-01 12:34:56.789");
    EXPECT_EQ(select.columnFileTime(0), whole + 7'890'000);
    EXPECT_EQ(select.columnFileTime(2), 0u);
}

TEST_F(DatabaseConnectionTest, ExpectedChangesTwoToleratesAConstraintSilentlyButReportsOtherFailures) {
    ASSERT_TRUE(m_connection.exec("INSERT INTO U (K, V) VALUES (1, 'a');"));
    DatabaseStatement insert(&m_connection, "INSERT INTO U (K, V) VALUES (:k, :v);", 2);
    insert.bindInt(1, 1);
    insert.bindText(2, TJUXStringA("b"));
    insert.step();
    // Extended codes are on, so the result is 1555 and has to be masked to compare with the plain
    // constraint code.
    EXPECT_EQ(insert.lastResult & 0xFF, SQLITE_CONSTRAINT);
    // The reset returns the constraint again, so this checks that the tolerance covers reset as
    // well as step. It also leaves nothing for the destructor to report.
    insert.reset();
    EXPECT_TRUE(ErrorLines(m_log).empty());
    EXPECT_TRUE(m_sink.codes.empty());

    // Text in an integer primary key is a type mismatch (20), not a constraint, so it is reported
    // and counted as 0x1914 even with the value 2.
    DatabaseStatement mismatch(&m_connection, "INSERT INTO U (K, V) VALUES ('not a number', 'c');", 2);
    mismatch.step();
    EXPECT_EQ(mismatch.lastResult, SQLITE_MISMATCH);
    EXPECT_FALSE(ErrorLines(m_log).empty());
    EXPECT_THAT(m_sink.codes, testing::Contains(0x1900 + SQLITE_MISMATCH));
}

TEST_F(DatabaseConnectionTest, AnUpdateExpectingOneRowWarnsWhenItChangesNone) {
    // No row has the key 42. The update still succeeds, so the outcome is a single warning and
    // nothing reaches the sink.
    DatabaseStatement update(&m_connection, "UPDATE U SET V = 'x' WHERE K = :k;", 1);
    update.bindInt(1, 42);
    update.step();
    EXPECT_TRUE(update.isDone());
    update.reset();
    std::vector<vesku::test::CapturedLine> lines = m_log.Captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, JUX_LOG_WARNING);
    EXPECT_EQ(lines[0].message,
              "DB check changes failed, expected: 1, got: 0 in query: UPDATE U SET V = 'x' WHERE K = :k;");
    EXPECT_TRUE(m_sink.codes.empty());
}

TEST_F(DatabaseConnectionTest, FailuresAreLoggedFlushedAndCountedUnlessTheReportFlagIsClear) {
    // One statement brings both rows with the same key, so it fails by itself without earlier
    // data. The cleared flag must keep it out of the log and the count.
    DatabaseStatement silent(&m_connection, "INSERT INTO U (K, V) VALUES (1, 'a'), (1, 'b');", 1, false);
    silent.step();
    EXPECT_NE(silent.lastResult, SQLITE_DONE);
    EXPECT_TRUE(ErrorLines(m_log).empty());
    EXPECT_TRUE(m_sink.codes.empty());

    DatabaseStatement reported(&m_connection, "INSERT INTO U (K, V) VALUES (2, 'a'), (2, 'b');", 1);
    reported.step();
    EXPECT_EQ(reported.lastResult, SQLITE_CONSTRAINT_PRIMARYKEY);
    ASSERT_FALSE(ErrorLines(m_log).empty());
    EXPECT_EQ(ErrorLines(m_log)[0],
              "DB error occured (1555: UNIQUE constraint failed: U.K) in: INSERT INTO U (K, V) VALUES (2, 'a'), (2, "
              "'b');");
    // 1555 is 0x613, so the counted code is 0x1F13.
    EXPECT_EQ(m_sink.codes.front(), 0x1900 + 1555);
}

// Calls logError directly to probe the limit from both sides. 0x1000A adds up to 0x1190A, past the
// limit; 0xFFFF adds up to 0x118FF, the last sum that is counted. Both must appear in the log.
TEST_F(DatabaseConnectionTest, CodesFromTheSixteenthBitOnAreLoggedButNotCounted) {
    m_connection.logError(0x10000 + SQLITE_IOERR, "probe", true);
    m_connection.logError(0xFFFF, "probe", true);
    EXPECT_EQ(ErrorLines(m_log).size(), 2u);
    EXPECT_THAT(m_sink.codes, testing::ElementsAre(0x1900 + 0xFFFF));
}

TEST_F(DatabaseConnectionTest, AStatementThatFailedToPrepareFailsWithMisuse) {
    DatabaseStatement broken(&m_connection, "SELECT * FROM Missing;", 0);
    EXPECT_EQ(broken.handle, nullptr);
    // The null handle reaches SQLite, which reports misuse instead of crashing; the reset after it
    // is harmless on a null handle.
    broken.step();
    EXPECT_EQ(broken.lastResult, SQLITE_MISUSE);
    broken.reset();
}

TEST(DatabaseConnectionConcurrentTest, BusyIsRetriedUntilTheOtherWriterLetsGo) {
    TempDir dir;
    std::string path = (dir / "busy.db").string();
    vesku::test::FakeClock clock;
    // Debug level is needed to capture the busy notice checked at the end.
    CaptureLog log(JUX_LOG_DEBUG);
    DatabaseConnection connection;
    ASSERT_TRUE(connection.open(Wide(path).c_str()));
    ASSERT_TRUE(connection.exec("PRAGMA journal_mode = WAL; CREATE TABLE T (A integer);"));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock at once, without waiting for a first write, so the other
    // connection is sure to find the database busy.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

    bool inserted = false;
    std::thread writer([&] { inserted = connection.exec("INSERT INTO T VALUES (1);"); });
    // The writer met the lock and pauses on the clock; only letting go and moving the clock ends it.
    vesku::platform::WaitForClockWaiters(1);
    // The lock must be released before the clock moves. If the pause ended first, the writer could
    // find the database still busy and pause again on a clock that nobody advances, and join()
    // would never return.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    clock.Advance(50);  // beyond the longest pause
    // The thread sets inserted, so it may be read only after the join.
    writer.join();
    sqlite3_close(other);

    EXPECT_TRUE(inserted);
    EXPECT_THAT(log.Messages(), testing::Contains("Database is busy to exec: INSERT INTO T VALUES (1);"));
    EXPECT_TRUE(ErrorLines(log).empty());
}

}  // namespace
