// Opening, upgrading, creating and closing the state database; transactions, the transaction
// thread and preferences.
#include "engine/state/database_serialization.h"

#include <cstdlib>
#include <string>

#include "engine/state/engine_core_services.h"
#include "platform/base/handle.h"
#include "platform/files/files.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

using vesku::state::FindSchemaGroup;
using vesku::state::kCurrentDatabaseVersion;
using vesku::state::SchemaList;
using vesku::state::SchemaStatements;
using vesku::state::UpgradeRunsCreation;

namespace {

constexpr const char* kTag = "DatabaseSerialization";
// The period of the thread's commits, and so roughly how long a finished write waits before it is
// committed.
constexpr DWORD kCommitIntervalMs = 1000;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

bool FileExists(const TJUXStringW& path) {
    return !path.IsEmpty() && GetFileAttributesW(path.CStr()) != INVALID_FILE_ATTRIBUTES;
}

TJUXStringW WithSuffix(const TJUXStringW& path, const WCHAR* suffix) {
    TJUXStringW result(path.CStr(), path.GetLength());
    result.AppendText(suffix, -1);
    return result;
}

uint64_t ParseUnsigned(const TJUXStringW& text) {
    TJUXStringA narrow = TJUXStringA::ConvertWideUtf8(text);
    return std::strtoull(narrow.CStr(), nullptr, 10);
}

TJUXStringW UnsignedText(uint64_t value) {
    std::string text = std::to_string(value);
    TJUXStringW wide;
    wide.AssignUtf8Text(text.c_str(), static_cast<int64_t>(text.size()));
    return wide;
}

// Whether the file's schema names a Preferences table; kUnreadable when the schema itself cannot be
// read (a damaged or foreign file, an I/O error), which must never pass for a file without the table.
enum class TablePresence { kPresent, kAbsent, kUnreadable };

// Uses SQLite directly, since it is asked just when the prepared select is unusable. Preparing the
// query already needs the schema, so a damaged file can fail there or at the step; both end as
// kUnreadable.
TablePresence PreferencesTable(sqlite3* db) {
    if (db == nullptr) return TablePresence::kUnreadable;
    sqlite3_stmt* query = nullptr;
    const char* sql = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'Preferences';";
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK) {
        sqlite3_finalize(query);
        return TablePresence::kUnreadable;
    }
    int result = sqlite3_step(query);
    sqlite3_finalize(query);
    if (result == SQLITE_ROW) return TablePresence::kPresent;
    return result == SQLITE_DONE ? TablePresence::kAbsent : TablePresence::kUnreadable;
}

enum class Timed { kUpdate, kVacuum };

void LogElapsed(Timed what, uint64_t startTicks) {
    uint64_t ms = GetTickCount64() - startTicks;
    if (what == Timed::kUpdate) {
        JUXLogA(Logger(), JUX_LOG_INFO, kTag, "", "DB update took: %I64u.%03I64u second(s)", ms / 1000, ms % 1000);
    } else {
        JUXLogA(Logger(), JUX_LOG_INFO, kTag, "", "DB vacuum took: %I64u.%03I64u second(s)", ms / 1000, ms % 1000);
    }
}

}  // namespace

// --- DatabaseTransactionHandlerThread ------------------------------------------------------------

DatabaseTransactionHandlerThread::DatabaseTransactionHandlerThread(DatabaseSerialization* database)
    : CJUXThread("DatabaseTransactionHandlerThread"), m_database(database) {}

// The thread keeps one level open for its whole life, so a group begun by another thread nests
// from 1 to 2 and ends without a commit of its own. Each timeout commits what has gathered or asks
// for it; after a stop, endTransaction gives the level back and, if that brings it to 0, commits
// the rest.
void DatabaseTransactionHandlerThread::Run() {
    m_database->beginTransaction();
    for (;;) {
        DWORD result = m_stop.Wait(kCommitIntervalMs);
        m_database->commitPending();
        if (result != JUX_E_TIMEOUT) break;  // stopped, or the wait failed
    }
    m_database->endTransaction();
}

// --- Construction --------------------------------------------------------------------------------

DatabaseSerialization& DatabaseSerialization::getInstance() {
    static DatabaseSerialization instance;
    return instance;
}

DatabaseSerialization::DatabaseSerialization(const TJUXStringW& path) : m_path(path) {
    m_connection.setErrorSink(this);
}

// close() waits for the thread, which holds a plain pointer to this object.
DatabaseSerialization::~DatabaseSerialization() { close(); }

void DatabaseSerialization::setDatabasePath(const TJUXStringW& path) {
    CJUXLockGuard guard(&m_lock);
    m_path = path;
}

TJUXStringW DatabaseSerialization::getDatabasePath() {
    CJUXLockGuard guard(&m_lock);
    return m_path;
}

bool DatabaseSerialization::isOpen() {
    CJUXLockGuard guard(&m_lock);
    return m_open;
}

bool DatabaseSerialization::isFailed() {
    CJUXLockGuard guard(&m_lock);
    return m_connection.isFailed();
}

uint32_t DatabaseSerialization::transactionLevelForTesting() {
    CJUXLockGuard guard(&m_lock);
    return m_level;
}

void DatabaseSerialization::waitForPeriodicCommitsForTesting(uint64_t count) {
    std::unique_lock<std::mutex> lock(m_testMutex);
    m_testCv.wait(lock, [&] { return m_periodicCommits >= count; });
}

// --- Open ----------------------------------------------------------------------------------------

bool DatabaseSerialization::open() {
    // An existing file is read for its version, upgraded and vacuumed; a failed upgrade has it
    // deleted and created anew. A new file gets the current tables at once. Both ways meet at
    // prepareStatements, which follows the schema work because its statements may name tables or
    // columns that an older layout lacks. The lock is held throughout, so the new thread's first
    // beginTransaction waits until open() returns.
    CJUXLockGuard guard(&m_lock);
    // Opening twice would start a second thread over the first one's transaction.
    if (m_open) return true;
    // The engine core gives the path through its services; a database made for its own file keeps it.
    TJUXStringW path = m_path.IsEmpty() ? FSGetDatabaseFilePath() : m_path;
    bool existed = false;
    if (!openConnection(path, existed)) {
        raise(2562, "Couldn't open local database connection.");
        return false;
    }
    if (existed) {
        // The version is read through a preference statement, so the base statements come before
        // getDBVersion.
        prepareBaseStatements();
        uint32_t version = 0;
        if (!getDBVersion(version)) {
            // Only a version that is really absent may send the file through the upgrade, whose
            // failure deletes it: a damaged page or an I/O error must not cost every share and entry.
            JUXLogA(Logger(), JUX_LOG_ERROR, kTag, "",
                    "Cannot read the local database version; the database file is left as it is.");
            close();
            return false;
        }
        if (upgrade(version)) {
            vacuum();
        } else {
            raise(2560, "Update to the new DB version failed, creating DB!");
            // Releases the file so that it can be deleted. Calling it under the lock can't block
            // on the thread, which isn't created until further down.
            close();
            // A file left behind would be opened again with statements prepared on its old schema,
            // and an old log beside a new file would be replayed into it.
            if (!deleteDatabaseFiles(path)) {
                raise(2561, "Deletion of local DB failed");
                return false;
            }
            if (!openConnection(path, existed)) {
                raise(2562, "Couldn't open local database connection.");
                return false;
            }
            if (!createTables()) return false;
        }
    } else if (!createTables()) {
        return false;
    }
    prepareStatements();
    m_thread = std::make_unique<DatabaseTransactionHandlerThread>(this);
    m_open = true;
    m_previousCounter = FSSetErrorCounter(this);
    if (!m_thread->Start()) {
        // Without the thread every group commits by itself: slower, but nothing is lost.
        JUXLogA(Logger(), JUX_LOG_ERROR, kTag, "", "Cannot start the database transaction thread.");
        m_thread.reset();
    }
    return true;
}

bool DatabaseSerialization::openConnection(const TJUXStringW& path, bool& existed) {
    CJUXLockGuard guard(&m_lock);
    // An earlier open() may have failed after connecting. Reporting existed as true sends the
    // retry through the version check instead of straight to createTables.
    if (m_connection.isOpen()) {
        existed = true;
        return true;
    }
    existed = FileExists(path);
    if (!m_connection.open(path.CStr())) return false;
    int enabled = 0;
    // SQLite keeps foreign key enforcement per connection and not in the file, so it has to be
    // turned on at each open.
    int result = sqlite3_db_config(m_connection.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
    m_connection.logError(result, "sqlite3_db_config", true);
    m_connection.exec("PRAGMA journal_mode = WAL;");
    // NORMAL: commits stay unsynced (batched), yet an OS crash or power loss cannot corrupt the file.
    m_connection.exec("PRAGMA synchronous = NORMAL;");
    return true;
}

// Success is judged by looking again rather than by DeleteFileW's result, and a file that was
// never there counts as gone. One file that stays doesn't stop the attempt on the others.
bool DatabaseSerialization::deleteDatabaseFiles(const TJUXStringW& path) {
    bool gone = true;
    for (const WCHAR* suffix : {u"", u"-wal", u"-shm"}) {
        TJUXStringW file = WithSuffix(path, suffix);
        if (!FileExists(file)) continue;
        DeleteFileW(file.CStr());
        if (FileExists(file)) gone = false;
    }
    return gone;
}

// True means that version can be used: either the stored number or the default 1 when none is
// stored. False means the answer is unknown, and open() then leaves the file alone.
bool DatabaseSerialization::getDBVersion(uint32_t& version) {
    CJUXLockGuard guard(&m_lock);
    version = 1;
    DatabaseStatement* select = prepared(kStmtSelectPreference);
    // Without the table (an empty file, a layout from before it) the version is really absent;
    // a select that could not be prepared for any other reason is a read failure.
    if (select == nullptr || select->handle == nullptr) {
        return PreferencesTable(m_connection.handle()) == TablePresence::kAbsent;
    }
    select->bindWideText(1, TJUXStringW(u"DBVersion"));
    select->step();
    bool found = select->hasRow();
    bool absent = select->isDone();
    TJUXStringW value = found ? select->columnWideText(0) : TJUXStringW();
    select->reset();
    if (!found) return absent;
    uint64_t number = ParseUnsigned(value);
    // Clamped, because a plain cast would turn 4294967297 into 1 and send the file through the
    // upgrades again. A stored 0 keeps the default 1.
    if (number != 0) version = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
    return true;
}

// From version 4 the steps for 5 and 6 run in turn. A version at or above the current one skips
// the loop and counts as success.
bool DatabaseSerialization::upgrade(uint32_t version) {
    CJUXLockGuard guard(&m_lock);
    JUXLogA(Logger(), JUX_LOG_INFO, kTag, "", "Current local database version: %u", version);
    uint64_t start = GetTickCount64();
    while (version < kCurrentDatabaseVersion) {
        if (!upgradeStep(version + 1)) return false;
        ++version;
    }
    LogElapsed(Timed::kUpdate, start);
    return true;
}

// Runs the version's pre-update group, its creation group if the table asks for it, and its
// post-update group, each only if the ones before succeeded. During open() no thread exists yet,
// so the level goes from 0 to 1 and the step has a transaction of its own.
bool DatabaseSerialization::upgradeStep(uint32_t version) {
    JUXLogA(Logger(), JUX_LOG_INFO, kTag, "", "Doing DB update to version: %u", version);
    beginTransaction();
    bool ok = runSchemaGroup(SchemaList::kPreUpdate, version, 2563, "DB preupdate failed in row: %u", 2567,
                             "DB preupdate dbVersion out of range");
    if (ok) {
        bool inRange = false;
        bool create = UpgradeRunsCreation(version, &inRange);
        if (!inRange) {
            raise(2568, "DB update create needed dbVersion out of range");
            ok = false;
        } else if (create) {
            ok = runSchemaGroup(SchemaList::kCreation, version, 2564, "DB update creation failed in row: %u", 2569,
                                "DB update dbVersion out of range");
        }
    }
    if (ok) {
        ok = runSchemaGroup(SchemaList::kPostUpdate, version, 2565, "DB postupdate failed in row: %u", 2570,
                            "DB postupdate dbVersion out of range");
    }
    if (ok) {
        // Written inside the step's transaction, so the new layout and its version number are
        // committed together.
        setPreference(TJUXStringW(u"DBVersion"), UnsignedText(version));
        JUXLogA(Logger(), JUX_LOG_INFO, kTag, "", "Update to the new DB version succeeded!");
    }
    endTransaction();
    return ok;
}

// Executes entries from the group's first row up to the empty entry that closes it; an empty group
// succeeds at once. Messages get the row in the whole list, not within the group. The codes come
// from the caller, so pre-update, creation and post-update failures stay distinct.
bool DatabaseSerialization::runSchemaGroup(SchemaList list, uint32_t version, int32_t failedCode,
                                           const char* failedText, int32_t rangeCode, const char* rangeText) {
    const std::vector<std::string>& entries = SchemaStatements(list);
    size_t row = 0;
    if (!FindSchemaGroup(list, version, &row)) {
        raise(rangeCode, rangeText);
        return false;
    }
    for (; row < entries.size() && !entries[row].empty(); ++row) {
        if (!m_connection.exec(entries[row].c_str())) {
            raise(failedCode, failedText, static_cast<uint32_t>(row));
            return false;
        }
    }
    if (row >= entries.size()) {
        raise(rangeCode, rangeText);
        return false;
    }
    return true;
}

// SQLite refuses VACUUM inside a transaction. open() calls this after the upgrade steps have ended
// theirs and before the thread starts its own.
void DatabaseSerialization::vacuum() {
    uint64_t start = GetTickCount64();
    m_connection.exec("VACUUM;");
    LogElapsed(Timed::kVacuum, start);
}

bool DatabaseSerialization::createTables() {
    CJUXLockGuard guard(&m_lock);
    // Only the current version's creation group runs, so that group has to describe the whole
    // layout by itself.
    const std::vector<std::string>& entries = SchemaStatements(SchemaList::kCreation);
    size_t row = 0;
    if (!FindSchemaGroup(SchemaList::kCreation, kCurrentDatabaseVersion, &row)) {
        raise(2569, "DB update dbVersion out of range");
        return false;
    }
    for (; row < entries.size() && !entries[row].empty(); ++row) {
        if (!m_connection.exec(entries[row].c_str())) {
            raise(2566, "DB table creation failed in row: %u", static_cast<uint32_t>(row));
            return false;
        }
    }
    // Has to follow the table creation, because SQLite can't prepare a statement on a table that
    // doesn't exist; setPreference below needs these statements.
    prepareBaseStatements();
    JUXLogA(Logger(), JUX_LOG_INFO, kTag, "", "DB File didn't exist. Writing current DB file version: %u",
            kCurrentDatabaseVersion);
    setPreference(TJUXStringW(u"DBVersion"), UnsignedText(kCurrentDatabaseVersion));
    return true;
}

// Covers the ids below kDatabaseBaseStatementCount, which are needed while the schema may still be
// old. prepareStatements fills the rest of the same array, so a statement used during an upgrade
// must have an id in this first part.
void DatabaseSerialization::prepareBaseStatements() {
    CJUXLockGuard guard(&m_lock);
    for (int id = 0; id < kDatabaseBaseStatementCount; ++id) {
        // A second open finds statements of the first; only those that failed to prepare are redone.
        if (m_statements[id] != nullptr && m_statements[id]->handle != nullptr) continue;
        m_statements[id].reset();
        const DatabaseStatementDef& def = kDatabaseStatementDefs[id];
        m_statements[id] = std::make_unique<DatabaseStatement>(&m_connection, def.sql, def.expectedChanges, def.report);
    }
}

void DatabaseSerialization::prepareStatements() {
    CJUXLockGuard guard(&m_lock);
    for (int id = kDatabaseBaseStatementCount; id < kDatabaseStatementCount; ++id) {
        if (m_statements[id] != nullptr && m_statements[id]->handle != nullptr) continue;
        m_statements[id].reset();
        const DatabaseStatementDef& def = kDatabaseStatementDefs[id];
        m_statements[id] = std::make_unique<DatabaseStatement>(&m_connection, def.sql, def.expectedChanges, def.report);
    }
}

void DatabaseSerialization::raise(int32_t code, const char* message) {
    JUXLogA(Logger(), JUX_LOG_ERROR, kTag, "", "%hs", message);
    addError(code);
}

void DatabaseSerialization::raise(int32_t code, const char* format, uint32_t row) {
    // The formats are this file's own constants; the row is the only argument.
    char text[96];
    std::snprintf(text, sizeof(text), format, row);
    raise(code, text);
}

// --- Close ---------------------------------------------------------------------------------------

void DatabaseSerialization::close() {
    // The thread commits on its way out under the lock, so it is waited for before taking it.
    if (m_thread != nullptr) {
        m_thread->stop();
        if (m_thread->Handle() != nullptr) WaitForSingleObject(m_thread->Handle(), INFINITE);
        m_thread.reset();
    }
    CJUXLockGuard guard(&m_lock);
    if (m_open) {
        // Gives the counter back unless another database took it meanwhile.
        IFSErrorCounter* current = FSSetErrorCounter(m_previousCounter);
        // If another database had replaced this one as counter, the first call has displaced it,
        // and the second puts it back.
        if (current != this) FSSetErrorCounter(current);
        m_previousCounter = nullptr;
    }
    m_open = false;
    finalizeStatements();
    m_connection.close();
    // The level and the flags start from scratch, so a level left open can't keep the next open()
    // from beginning its transaction.
    m_level = 0;
    m_commitRequested = false;
    m_sqlTransactionOpen = false;
    std::lock_guard<std::mutex> testLock(m_testMutex);
    m_periodicCommits = 0;
}

void DatabaseSerialization::finalizeStatements() {
    for (auto& statement : m_statements) statement.reset();
}

// --- Transactions --------------------------------------------------------------------------------

void DatabaseSerialization::beginTransaction() {
    // Only the step from level 0 issues a BEGIN; deeper calls just count. The level rises even if
    // BEGIN wasn't issued or failed, so that each begin still pairs with one end.
    CJUXLockGuard guard(&m_lock);
    if (m_level == 0 && !m_connection.isFailed() && m_statements[kStmtBegin] != nullptr) {
        DatabaseStatement& begin = statement(kStmtBegin);
        begin.step();
        m_sqlTransactionOpen = begin.isDone();
        begin.reset();
    }
    ++m_level;
}

void DatabaseSerialization::endTransaction() {
    CJUXLockGuard guard(&m_lock);
    if (m_level == 0) return;  // unbalanced end: nothing is open to close
    --m_level;
    // Leaving the last level commits for good. With the thread's level at 1, a group that ends
    // goes from 2 to 1 and commits only if a commit was asked for meanwhile; without a request its
    // writes wait for the next interval.
    if (m_level == 0) {
        commitAndMaybeBegin(false);
    } else if (m_commitRequested && m_level == 1) {
        commitAndMaybeBegin(true);
        m_commitRequested = false;
    }
}

void DatabaseSerialization::commitPending() {
    {
        CJUXLockGuard guard(&m_lock);
        // Level 1 means that no group is nested in the thread's own level. At a deeper level a
        // commit would split a group, so it's left to the endTransaction that returns to level 1.
        if (m_level == 1) {
            commitAndMaybeBegin(true);
        } else {
            m_commitRequested = true;
        }
    }
    std::lock_guard<std::mutex> lock(m_testMutex);
    ++m_periodicCommits;
    m_testCv.notify_all();
}

// True means that nothing written so far is still waiting: either no transaction is open or the
// commit went through. Inside a group it returns false and leaves a request, so the commit follows
// later.
bool DatabaseSerialization::commitNow() {
    CJUXLockGuard guard(&m_lock);
    if (m_connection.isFailed()) return false;
    if (m_level == 0) return true;  // no transaction open: each statement committed on its own
    if (m_level > 1) {
        m_commitRequested = true;
        return false;
    }
    commitAndMaybeBegin(true);
    return !m_connection.isFailed();
}

// With reopen a new BEGIN follows at once, so the remaining level keeps a transaction behind it;
// without it the connection returns to committing each statement by itself.
void DatabaseSerialization::commitAndMaybeBegin(bool reopen) {
    if (m_connection.isFailed() || m_statements[kStmtCommit] == nullptr) return;
    DatabaseStatement& commit = statement(kStmtCommit);
    commit.step();
    bool committed = commit.isDone();
    commit.reset();
    m_sqlTransactionOpen = false;
    if (!committed) {
        enterFailedState();
        return;
    }
    if (reopen) {
        DatabaseStatement& begin = statement(kStmtBegin);
        begin.step();
        m_sqlTransactionOpen = begin.isDone();
        begin.reset();
    }
}

void DatabaseSerialization::noteFailure(int32_t code) {
    // Some failures (full disk, I/O, memory) make SQLite roll the whole open transaction back while
    // our nesting goes on: the batch is gone and later writes would follow it.
    if (code == SQLITE_BUSY || !m_sqlTransactionOpen || m_connection.handle() == nullptr) return;
    // A nonzero result means that SQLite has no transaction open, although m_sqlTransactionOpen
    // says there is one; that mismatch shows the rollback.
    if (sqlite3_get_autocommit(m_connection.handle()) != 0) {
        m_sqlTransactionOpen = false;
        enterFailedState();
    }
}

void DatabaseSerialization::enterFailedState() {
    // Returns early if the connection was already marked, so that rollback and message come just
    // once.
    if (m_connection.markFailed()) return;
    sqlite3* db = m_connection.handle();
    // A commit that failed without rolling back leaves the transaction open; end it so that reads
    // see the file as it is and nothing half-written can be committed later.
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    JUXLogA(Logger(), JUX_LOG_ERROR, kTag, "",
            "A database commit failed; writes are refused until the database is opened again.");
}

// --- Preferences ---------------------------------------------------------------------------------

bool DatabaseSerialization::getPreference(const TJUXStringW& key, TJUXStringW& value) {
    // False leaves value untouched and covers an absent key, an unprepared statement and a failed
    // step alike.
    CJUXLockGuard guard(&m_lock);
    if (m_statements[kStmtSelectPreference] == nullptr) return false;
    DatabaseStatement& select = statement(kStmtSelectPreference);
    select.bindWideText(1, key);
    select.step();
    bool found = select.hasRow();
    if (found) value = select.columnWideText(0);
    select.reset();
    return found;
}

// Reads first and writes only on a change, so storing the same value again costs no write. The
// lock spans the read and the write and is taken again by the methods called, so it has to be
// re-entrant.
void DatabaseSerialization::setPreference(const TJUXStringW& key, const TJUXStringW& value) {
    CJUXLockGuard guard(&m_lock);
    TJUXStringW current;
    if (!getPreference(key, current)) {
        insertPreference(key, value);
    } else if (!(current == value)) {
        updatePreference(key, value);
    }
}

void DatabaseSerialization::insertPreference(const TJUXStringW& key, const TJUXStringW& value) {
    CJUXLockGuard guard(&m_lock);
    if (m_statements[kStmtInsertPreference] == nullptr) return;
    DatabaseStatement& insert = statement(kStmtInsertPreference);
    insert.bindWideText(1, key);
    insert.bindWideText(2, value);
    insert.step();
    insert.reset();
}

void DatabaseSerialization::updatePreference(const TJUXStringW& key, const TJUXStringW& value) {
    CJUXLockGuard guard(&m_lock);
    if (m_statements[kStmtUpdatePreference] == nullptr) return;
    DatabaseStatement& update = statement(kStmtUpdatePreference);
    // The value comes first and the key second, the reverse of insertPreference.
    update.bindWideText(1, value);
    update.bindWideText(2, key);
    update.step();
    update.reset();
}
