// The thin layer between the state database object (database_serialization.h) and SQLite.
//
// DatabaseConnection owns the one library connection and runs plain SQL texts; DatabaseStatement
// wraps one prepared statement with binding, stepping, resetting and error reporting. Every library
// call whose result can fail goes through DatabaseConnection::logError, which logs the failure,
// flushes the log and counts it (0x1900 + code, for codes below 0x10000) through the connection's
// error sink, so every SQLite failure becomes a logged and, while the database is open, counted one.
//
// Threads and locks: none of its own. The connection is opened without the library's mutex, so
// only one thread may use it at a time; the owner's database lock guarantees that, held from a
// statement's first bind to its reset.
//
// Busy: a busy result (exactly code 5; the extended busy codes are reported like any failure) is
// retried without limit, with a clock-driven pause between attempts that grows from 1 ms to 50 ms,
// so another process holding the write lock is waited for without spinning.
//
// Failed state: the owner marks the connection failed when a commit's outcome is unknown (see
// database_serialization.h). From then on every statement that would write, and every exec, is
// refused with SQLITE_READONLY without a log line, while reading statements keep working; close
// clears the state.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

struct sqlite3;
struct sqlite3_stmt;

// Receives the error codes the reporting routine counts. The state database implements it.
class DatabaseErrorSink {
public:
    virtual ~DatabaseErrorSink() = default;
    // Counts a code (0x1900 + SQLite code for reported failures).
    virtual void addError(int32_t code) = 0;
    // Told of every failed library call, reported or not, before it is counted.
    virtual void noteFailure(int32_t code) { (void)code; }
};

class DatabaseConnection {
public:
    DatabaseConnection() = default;
    // Closes an open connection.
    virtual ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    // Where counted codes go; null counts nothing. Not owned.
    void setErrorSink(DatabaseErrorSink* sink) { m_sink = sink; }

    // Opens (creating when missing) the file at `path` ('/' form). ":memory:" opens an in-memory
    // database. Any other path needs a parent folder: a path without '/' is refused, a parent that
    // is a file is refused, missing parents are created; these refusals log nothing. True only
    // when the library opened the file without error; otherwise the failure is reported, any
    // handle the library gave is closed, and false is returned.
    bool open(const WCHAR* path);

    // Closes the connection when open (reported as "sqlite3_close") and clears the failed state.
    void close();

    bool isOpen() const { return m_db != nullptr; }
    sqlite3* handle() const { return m_db; }

    // Runs a text of one or more statements that return no rows; true when the library reports 0.
    // Busy is retried (see the model). Refused with false in the failed state.
    bool exec(const char* sql);

    // The one reporting routine: codes 0, 100 and 101 are success; any other is logged with the
    // connection's message and `name` (unless `report` is clear), the log is flushed and
    // 0x1900 + code is counted when the code is below 0x10000.
    void logError(int32_t code, const char* name, bool report);

    // Enters the failed state (writes refused until close) and tells whether it was already failed.
    bool markFailed();
    bool isFailed() const { return m_failed; }

    // Pauses before the next attempt after the `attempt`-th busy result (counted from 0).
    static void pauseAfterBusy(uint32_t attempt);

private:
    sqlite3* m_db = nullptr;
    DatabaseErrorSink* m_sink = nullptr;
    bool m_failed = false;
};

// One prepared statement, created and owned by the state database. The expected-changes value:
// 0 = not checked; 1 = a step must change exactly one row (a warning otherwise); 2 = a constraint
// failure is tolerated silently and the changed-row count is not compared.
struct DatabaseStatement {
    DatabaseStatement(DatabaseConnection* connection, const char* sql, int32_t expectedChanges, bool report = true);
    // Finalises the library statement (reported).
    ~DatabaseStatement();
    DatabaseStatement(const DatabaseStatement&) = delete;
    DatabaseStatement& operator=(const DatabaseStatement&) = delete;

    // Binding by parameter index (from 1; a name used twice has the index of its first use).
    void bindInt(int index, int32_t value);
    void bindInt64(int index, int64_t value);
    void bindUInt64(int index, uint64_t value) { bindInt64(index, static_cast<int64_t>(value)); }
    void bindBool(int index, bool value) { bindInt(index, value ? 1 : 0); }
    // The bytes with their exact length; an empty text binds '' (never NULL).
    void bindText(int index, const TJUXStringA& text);
    void bindText(int index, const char* text, int64_t length);
    // The wide text as UTF-8.
    void bindWideText(int index, const TJUXStringW& text);
    // A non-zero time binds its date-time text ("YYYY-MM-DD hh:mm:ss.mmm", UTC); zero binds NULL.
    void bindFileTime(int index, const FILETIME& time);
    void bindFileTime(int index, uint64_t time);
    // The bytes (copied) to `index`; an empty buffer binds NULL.
    void bindBlob(int index, const void* data, size_t size);
    void bindNull(int index);

    // One step; busy is retried. Afterwards lastResult is 100 when a row is ready.
    void step();
    bool hasRow() const { return lastResult == 100; }
    bool isDone() const { return lastResult == 101; }
    void reset();

    // Column reads on the current row; NULL reads as 0 or an empty text.
    int32_t columnInt(int column) const;
    int64_t columnInt64(int column) const;
    uint64_t columnUInt64(int column) const { return static_cast<uint64_t>(columnInt64(column)); }
    bool columnBool(int column) const { return columnInt64(column) != 0; }
    bool columnIsNull(int column) const;
    TJUXStringA columnText(int column) const;
    TJUXStringW columnWideText(int column) const;
    // The bytes of a blob column (null and 0 for NULL).
    const void* columnBlob(int column) const;
    int columnBytes(int column) const;
    // The column's date-time text as a file time; NULL or an unparsable text gives 0.
    uint64_t columnFileTime(int column) const;

    DatabaseConnection* connection;
    const char* sql;  // also the statement's name in every log line
    sqlite3_stmt* handle = nullptr;
    int32_t lastResult = 0;
    int32_t expectedChanges;
    bool report;
    bool readOnly = true;  // the statement writes nothing (refused writes in the failed state)

private:
    void afterBind(int32_t result);
    // Reports unless the constraint result is tolerated.
    void reportResult();
};
