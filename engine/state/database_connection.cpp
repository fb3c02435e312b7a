/*
 * Passes the state database's work to SQLite and sorts the result codes that come back: success
 * passes quietly, a plain busy result waits and tries again, and other codes go to logError. A
 * connection is opened first; statements are then prepared on it, bound, stepped, read and reset,
 * with lastResult carrying the outcome from one call to the next. Statements keep plain pointers
 * to their connection and SQL text, and use both when destroyed, so both must outlive them.
 */
#include "engine/state/database_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "engine/state/engine_paths.h"
#include "engine/state/fs_file.h"
#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/text/date_time.h"

namespace {

constexpr const char* kTag = "DatabaseConnection";
constexpr int32_t kErrorBase = 0x1900;
// The first sum that is no longer counted: 0x1900 + 0x10000. Code 14 gives 0x190E and is counted,
// while 0x1000A gives 0x1190A and is only logged.
constexpr int32_t kCountedLimit = 0x11900;
constexpr uint32_t kFirstBusyPauseMs = 1;
constexpr uint32_t kLongestBusyPauseMs = 50;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

bool IsSuccess(int32_t code) { return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE; }

std::string ToUtf8(const WCHAR* text) {
    TJUXStringA narrow = TJUXStringA::FromWideUtf8(text);
    return std::string(narrow.CStr(), static_cast<size_t>(narrow.GetLength()));
}

// Part of opening a file: its folder must exist (created with its missing parents) and be a folder.
// Nothing is logged here; the caller reports a refused open.
bool PrepareParentFolder(const WCHAR* path) {
    TJUXStringW parent;
    if (!GetParentPath(TJUXStringW(path), parent)) return false;
    FSFileInfo info;
    if (!CFSFileImpl::GetFileInfo(parent, info)) return false;
    if (info.exists) return info.isDirectory;
    return CreateDirectoryRecursive(parent);
}

}  // namespace

// --- DatabaseConnection ------------------------------------------------------------------------

DatabaseConnection::~DatabaseConnection() { close(); }

bool DatabaseConnection::open(const WCHAR* path) {
    // Also clears the failed state, so an object that is opened again starts with writes allowed.
    close();
    std::string narrow = ToUtf8(path != nullptr ? path : u"");
    if (narrow != ":memory:" && !PrepareParentFolder(path != nullptr ? path : u"")) return false;
    // No shared cache (one connection per process) and no library mutex: the owner's lock serialises.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int32_t result = sqlite3_open_v2(narrow.c_str(), &db, flags, nullptr);
    // Stored before the result is looked at, because logError takes its message from m_db and
    // SQLite usually hands out a handle even when opening fails.
    m_db = db;
    logError(result, "sqlite3_open_v2", true);
    if (result != SQLITE_OK) {
        // A handle handed out with an error cannot work; keeping it would let the engine run on it.
        if (m_db != nullptr) sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    // From here on results carry detail above the low byte. A duplicate primary key arrives as
    // 1555 (0x613), whose low byte 0x13 is the plain constraint code 19; this is why reportResult
    // masks with 0xFF.
    logError(sqlite3_extended_result_codes(m_db, 1), "sqlite3_extended_result_codes", true);
    return true;
}

void DatabaseConnection::close() {
    m_failed = false;
    if (m_db == nullptr) return;
    int32_t result = sqlite3_close(m_db);
    // m_db still holds the old pointer here. After a successful close it is dangling, but logError
    // returns on success before touching it; after a failed close the handle is still valid and
    // its message can be read.
    logError(result, "sqlite3_close", true);
    if (result != SQLITE_OK) sqlite3_close_v2(m_db);  // statements left: let go when they are finalised
    m_db = nullptr;
}

bool DatabaseConnection::exec(const char* sql) {
    if (m_failed) return false;
    int32_t result;
    for (uint32_t attempt = 0;; ++attempt) {
        result = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (result != SQLITE_BUSY) break;
        JUXLogA(Logger(), JUX_LOG_DEBUG, kTag, "", "Database is busy to exec: %hs", sql);
        pauseAfterBusy(attempt);
    }
    logError(result, sql, true);
    return result == SQLITE_OK;
}

void DatabaseConnection::logError(int32_t code, const char* name, bool report) {
    if (IsSuccess(code)) return;
    // Without an open handle there is no connection to ask, so SQLite's general text for the code
    // is used.
    const char* message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
    if (m_sink != nullptr) m_sink->noteFailure(code);
    // A silent failure has already reached noteFailure at this point; it is only the log line and
    // the count that are skipped.
    if (!report) return;
    JUXLogger* logger = Logger();
    JUXLogA(logger, JUX_LOG_ERROR, kTag, "", "DB error occured (%d: %hs) in: %hs", code, message, name);
    if (logger != nullptr) JUXLoggerFlush(logger->context, 0);
    int32_t counted = kErrorBase + code;
    if (code >= 0 && counted < kCountedLimit && m_sink != nullptr) m_sink->addError(counted);
}

bool DatabaseConnection::markFailed() {
    bool was = m_failed;
    m_failed = true;
    return was;
}

void DatabaseConnection::pauseAfterBusy(uint32_t attempt) {
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, the seventh being 64 cut down to the
    // limit. Capping the shift at 6 keeps it within the width of the type however many attempts
    // there are.
    uint32_t ms = kFirstBusyPauseMs << std::min<uint32_t>(attempt, 6);
    vesku::platform::Pause(std::min(ms, kLongestBusyPauseMs));
}

// --- DatabaseStatement -------------------------------------------------------------------------

DatabaseStatement::DatabaseStatement(DatabaseConnection* connection, const char* sql, int32_t expectedChanges,
                                     bool report)
    : connection(connection), sql(sql), expectedChanges(expectedChanges), report(report) {
    lastResult = sqlite3_prepare_v2(connection->handle(), sql, -1, &handle, nullptr);
    // When preparing fails, handle stays null and readOnly keeps its default of true. A later
    // step() is then passed on to SQLite, which answers with misuse.
    if (handle != nullptr) readOnly = sqlite3_stmt_readonly(handle) != 0;
    connection->logError(lastResult, sql, report);
}

DatabaseStatement::~DatabaseStatement() {
    // Finalising returns the last step's error again if the statement was not reset since. It goes
    // straight to logError, without the tolerance in reportResult, so a statement that tolerates
    // constraints should be reset before it is destroyed.
    lastResult = sqlite3_finalize(handle);
    connection->logError(lastResult, sql, report);
}

// Binding replaces lastResult, so hasRow() and isDone() say nothing about an earlier step once a
// new bind has been made.
void DatabaseStatement::afterBind(int32_t result) {
    lastResult = result;
    connection->logError(lastResult, sql, report);
}

void DatabaseStatement::bindInt(int index, int32_t value) { afterBind(sqlite3_bind_int(handle, index, value)); }

void DatabaseStatement::bindInt64(int index, int64_t value) { afterBind(sqlite3_bind_int64(handle, index, value)); }

// SQLITE_TRANSIENT makes SQLite take its own copy during the call. The callers rely on it:
// bindWideText passes a temporary string and bindFileTime a buffer on the stack, and both are gone
// by the time of the step.
void DatabaseStatement::bindText(int index, const char* text, int64_t length) {
    // A null pointer would bind NULL; the empty text must stay ''.
    afterBind(sqlite3_bind_text64(handle, index, text != nullptr ? text : "", static_cast<sqlite3_uint64>(length),
                                  SQLITE_TRANSIENT, SQLITE_UTF8));
}

void DatabaseStatement::bindText(int index, const TJUXStringA& text) { bindText(index, text.CStr(), text.GetLength()); }

void DatabaseStatement::bindWideText(int index, const TJUXStringW& text) {
    bindText(index, TJUXStringA::ConvertWideUtf8(text));
}

void DatabaseStatement::bindFileTime(int index, uint64_t time) {
    if (time == 0) {
        bindNull(index);
        return;
    }
    JUXDateTime dateTime;
    JUXFileTimeToSystemTime(&dateTime, vesku::platform::Uint64ToFileTime(time));
    char text[32];
    int length = JUXFormatDateTimeA(dateTime, text, sizeof(text), false);
    // Keeps the length between 0 and 31. A negative value would turn into a huge one when bindText
    // casts it to an unsigned type.
    bindText(index, text, std::clamp(length, 0, static_cast<int>(sizeof(text)) - 1));
}

void DatabaseStatement::bindFileTime(int index, const FILETIME& time) {
    bindFileTime(index, vesku::platform::FileTimeToUint64(time));
}

void DatabaseStatement::bindBlob(int index, const void* data, size_t size) {
    if (size == 0) {
        bindNull(index);
        return;
    }
    afterBind(sqlite3_bind_blob64(handle, index, data, size, SQLITE_TRANSIENT));
}

void DatabaseStatement::bindNull(int index) { afterBind(sqlite3_bind_null(handle, index)); }

void DatabaseStatement::step() {
    if (connection->isFailed() && !readOnly) {
        // Writes after an unknown commit outcome could land on top of a rolled-back batch.
        lastResult = SQLITE_READONLY;
        return;
    }
    for (uint32_t attempt = 0;; ++attempt) {
        lastResult = sqlite3_step(handle);
        if (lastResult != SQLITE_BUSY) break;
        JUXLogA(Logger(), JUX_LOG_DEBUG, "", "", "Database is busy to step statement: %hs", sql);
        DatabaseConnection::pauseAfterBusy(attempt);
    }
    reportResult();
    // A failed step changed nothing and has been reported (or is silent by its flag): no warning.
    if (expectedChanges != 0 && expectedChanges != 2 && IsSuccess(lastResult)) {
        // SQLite keeps this count from the latest insert, update or delete on the connection. A
        // select has to be created with 0 expected changes, or it would be compared with the count
        // of an earlier statement.
        int changes = sqlite3_changes(connection->handle());
        if (changes != expectedChanges) {
            JUXLogA(Logger(), JUX_LOG_WARNING, "DatabaseConnection", "",
                    "DB check changes failed, expected: %d, got: %d in query: %hs", expectedChanges, changes, sql);
        }
    }
}

// SQLite returns the last step's error once more from a reset, so a reported failure is logged and
// counted here a second time. Bound values survive the reset; the next use must bind again
// whatever is to change.
void DatabaseStatement::reset() {
    lastResult = sqlite3_reset(handle);
    reportResult();
}

void DatabaseStatement::reportResult() {
    bool tolerated = expectedChanges == 2 && (lastResult & 0xFF) == SQLITE_CONSTRAINT;
    if (!tolerated) connection->logError(lastResult, sql, report);
}

int32_t DatabaseStatement::columnInt(int column) const { return sqlite3_column_int(handle, column); }

int64_t DatabaseStatement::columnInt64(int column) const { return sqlite3_column_int64(handle, column); }

bool DatabaseStatement::columnIsNull(int column) const { return sqlite3_column_type(handle, column) == SQLITE_NULL; }

TJUXStringA DatabaseStatement::columnText(int column) const {
    const unsigned char* text = sqlite3_column_text(handle, column);
    if (text == nullptr) return TJUXStringA();
    // The byte count is asked for after the text, because reading a value as text may convert it
    // and change its size. Passing the length also keeps text that contains a null byte whole.
    return TJUXStringA(reinterpret_cast<const char*>(text), sqlite3_column_bytes(handle, column));
}

TJUXStringW DatabaseStatement::columnWideText(int column) const {
    // Converted straight from SQLite's copy: no narrow string in between.
    const unsigned char* text = sqlite3_column_text(handle, column);
    if (text == nullptr) return TJUXStringW();
    return TJUXStringW::FromUtf8(reinterpret_cast<const char*>(text), sqlite3_column_bytes(handle, column));
}

const void* DatabaseStatement::columnBlob(int column) const { return sqlite3_column_blob(handle, column); }

int DatabaseStatement::columnBytes(int column) const { return sqlite3_column_bytes(handle, column); }

// Zero stands for both NULL and text that cannot be parsed, which mirrors bindFileTime storing
// zero as NULL.
uint64_t DatabaseStatement::columnFileTime(int column) const {
    const unsigned char* text = sqlite3_column_text(handle, column);
    if (text == nullptr) return 0;
    FILETIME time{};
    if (!JUXParseDateTimeToFileTime(&time, reinterpret_cast<const char*>(text))) return 0;
    return vesku::platform::FileTimeToUint64(time);
}
