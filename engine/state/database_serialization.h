// DatabaseSerialization: the engine's one local state database (docs/formats/state-database.md).
//
// What it owns: one SQLite connection (DatabaseConnection), the 67 prepared statements
// (database_statements.h), the transaction thread, and two locks.
//
// Locks, always taken in this order:
//   1. the file-entries lock (reader-writer, not re-entrant): taken exclusively by the writers of
//      several file-entry statements (insert or update with a version vector, clearing a share) and
//      shared by the paged listings for their whole run, so a page boundary never falls inside such
//      a write. Never taken while the database lock is held.
//   2. the database lock (re-entrant): held by every public operation from entry to exit; paged
//      listings hold it per page only. A statement's whole use, first bind to reset, lies inside
//      one hold, so statements are never shared between threads in the middle of a use.
//
// Transactions: once open, the thread "DatabaseTransactionHandlerThread" owns level 1 of one long
// transaction and commits it about once a second (a timed wait of 1000 ms on the platform clock).
// Every other beginTransaction/endTransaction pair nests (level 2 and above) and issues no SQL; a
// periodic commit that falls while such a group is open is deferred to the group's end. So a group
// of writes that belongs together is never split by a commit. There is no rollback.
//
// What is durable when: a row is durable once the commit after it returned (at most about a second
// later; at once for writes during open). The file is in write-ahead-log mode with synchronous
// NORMAL: a crash of the program loses nothing committed; an OS crash or power loss may lose the
// last commits but never corrupts the file.
//
// Failed state: when a commit fails (anything but busy, which is retried), or a failing statement
// made SQLite roll the open transaction back, the batch may be gone while the nesting goes on, and
// later writes would vanish with it. The database then logs once, refuses every further write,
// keeps answering reads, and says so through isFailed, until close and a new open.
//
// Threads: any engine thread may call any operation. addError is called from any thread, also from
// inside another operation on the same thread (SQLite failures are counted through it).
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/state/database_connection.h"
#include "engine/state/database_schema.h"
#include "engine/state/database_statements.h"
#include "engine/state/error_counters.h"
#include "engine/state/file_state.h"
#include "engine/state/file_state_map.h"
#include "engine/state/share_info.h"
#include "platform/base/types.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"

class DatabaseSerialization;

// A computer of the account (a row of Clients).
struct ClientInfo {
    uint64_t ID = 0;
    TJUXStringW ClientName;
    bool IsOnline = false;
    bool IsOwn = false;
};

// A recent local change shown to the user: the entry (with its vector), the change kind the change
// collector chose, and when it happened.
struct LastModifiedFile {
    FileState state;
    int32_t ModifiedType = 0;
    uint64_t ModifiedTime = 0;  // file time, UTC
};

// Jobs keyed by job id.
using JobMap = std::map<uint64_t, FileState>;

// Commits the long transaction about once a second until stopped.
class DatabaseTransactionHandlerThread : public CJUXThread {
public:
    explicit DatabaseTransactionHandlerThread(DatabaseSerialization* database);
    // Begins level 1, then commits after each 1000 ms wait on the stop event until it is
    // signalled (or the wait fails), and ends level 1 on the way out.
    void Run() override;
    void stop() { m_stop.Set(); }

private:
    DatabaseSerialization* m_database;
    CJUXEvent m_stop{false, false};
};

class DatabaseSerialization : public DatabaseErrorSink, public IFSErrorCounter {
public:
    // The process's one state database, built on first use (its path comes from setDatabasePath).
    static DatabaseSerialization& getInstance();

    // A database on its own file, for tests and tools; `path` in the '/' form or ":memory:".
    explicit DatabaseSerialization(const TJUXStringW& path = TJUXStringW());
    // Closes the database.
    ~DatabaseSerialization() override;
    DatabaseSerialization(const DatabaseSerialization&) = delete;
    DatabaseSerialization& operator=(const DatabaseSerialization&) = delete;

    // The file that open uses. The engine core sets it from the host identity before opening.
    void setDatabasePath(const TJUXStringW& path);
    TJUXStringW getDatabasePath();

    // --- Open, upgrade, close ------------------------------------------------------------------
    // Opens, upgrades or creates the database, prepares every statement and starts the
    // transaction thread. False when no usable database could be opened (logged and raised). A file
    // whose version cannot be read is never upgraded or recreated: open fails and leaves it as it is.
    bool open();
    // Stops the transaction thread (which commits), finalises the statements, closes the file.
    void close();
    bool isOpen();
    // Whether a commit's outcome was unknown: writes are refused until close and a new open.
    bool isFailed();

    // --- Transactions and preferences ----------------------------------------------------------
    void beginTransaction();
    void endTransaction();
    // The periodic commit; only the transaction thread calls it.
    void commitPending();
    // Makes every write so far durable now, for a row that must outlive a crash in the next moment
    // (a file about to be made that only the row names). Inside a group of writes the commit waits for
    // the group's end and this returns false; false too when the database is in the failed state.
    bool commitNow();
    // False (value untouched) when the key is missing.
    bool getPreference(const TJUXStringW& key, TJUXStringW& value);
    // Inserts or updates; writes nothing when the value is already stored.
    void setPreference(const TJUXStringW& key, const TJUXStringW& value);
    void insertPreference(const TJUXStringW& key, const TJUXStringW& value);
    void updatePreference(const TJUXStringW& key, const TJUXStringW& value);

    // --- Shares --------------------------------------------------------------------------------
    // A new row: MaxDBVersion and LastReportedShareSize 0, EncCDK NULL.
    void insertShare(const ShareInfo& share);
    // Every column but MaxDBVersion, LastReportedShareSize and EncCDK.
    void updateShare(const ShareInfo& share);
    // Every row into the map (entries of other ids stay).
    void loadShares(std::map<uint64_t, ShareInfo>& shares);
    // The row (its entries, versions and jobs follow through the foreign keys), then its access rows.
    void deleteShare(uint64_t shareId);
    // updateShare, then the share's change counter back to 0.
    void resetMaxDBVersion(const ShareInfo& share);
    // The wrapped share key; empty stores NULL.
    void setEncCDK(uint64_t shareId, const TJUXByteBuffer& key);

    // --- File entries and version vectors ------------------------------------------------------
    void insertVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t counter);
    bool getVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t& counter);
    void updateVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t counter);
    // Appends the stored pairs, then sorts by unsigned client id (the storage's id last).
    void getVersionVector(uint64_t entryId, VersionVector& vector);
    void incrementMaxDBVersion(uint64_t shareId);
    // 0 when the share has no row.
    void getMaxDBVersion(uint64_t shareId, uint64_t& version);
    // Looks the path up without regard to case; the state gets the stored path and its vector.
    bool getFileEntryByPath(uint64_t shareId, const TJUXStringW& path, FileState& state);
    bool getFileEntryById(uint64_t entryId, FileState& state, bool withVector);
    void setOnStorage(uint64_t shareId, uint64_t dbVersion);
    void deleteFileEntriesOfShare(uint64_t shareId);
    void deleteClientsDatabaseVersionsOfShare(uint64_t shareId);
    // Live files above the version: how many, and their total size.
    void countNewerFiles(uint64_t shareId, uint64_t dbVersion, uint64_t& count, uint64_t& bytes);
    // The row and its vector, grouped; sets the state's entry id when the row was inserted.
    void insertFileEntry(FileState& state);
    // The share's next DB version into the state and the row (marked not on the storage), the
    // state's spelling of the path included.
    void updateFileEntry(FileState& state);
    // Every entry below the folder takes the folder's spelling (the folder's own row is not touched);
    // a folder renamed only in case keeps its rows' paths the names on disk.
    void respellEntriesUnder(uint64_t shareId, const TJUXStringW& folder);
    // updateFileEntry and saveVersionVector, grouped.
    void updateFileState(FileState& state);
    // updateFileEntry and the state's counter of one client, grouped. A vector without that client
    // writes no counter (an invented one would dominate every later comparison).
    void updateFileEntryVersion(FileState& state, uint64_t clientId);
    void insertVersionVector(const VersionVector& vector, uint64_t entryId);
    // Inserts the state's new clients and updates changed counters; stored clients stay.
    void saveVersionVector(const FileState& state);
    void setVersionNumber(const FileState& state, uint64_t clientId, uint64_t counter);
    // The share's entries and client versions, grouped; the share row stays.
    void clearShareFiles(uint64_t shareId);
    // Paged listings (1000 rows a page, the database lock per page, a 10 ms pause between pages):
    // live, versioned entries directly in `directory` (a path ending in '/', or empty for the top)
    // or anywhere under `prefix`, and entries above `dbVersion` not yet on the storage.
    void getDirectChildren(uint64_t shareId, const TJUXStringW& directory, FileStateMap& entries);
    void getEntriesUnderPath(uint64_t shareId, const TJUXStringW& prefix, FileStateMap& entries);
    // getEntriesNotOnStorage lists each entry once: an entry that an update (which takes no lock
    // the listing holds) moves past the page boundary is kept as its later, newer row.
    void getEntriesNotOnStorage(uint64_t shareId, uint64_t dbVersion, std::vector<FileState>& entries);
    // At most `limit` entries above the version, deleted ones included, in version order.
    void getEntriesNewerThan(uint64_t shareId, uint64_t dbVersion, uint32_t limit, std::vector<FileState>& entries);
    // The same and countNewerFiles at one moment.
    void getEntriesNewerThanWithCount(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                      std::vector<FileState>& entries, uint64_t& count, uint64_t& bytes);

    // --- Jobs and recent changes ---------------------------------------------------------------
    // Stores the job with its vector; 0 (nothing stored, nothing logged) when its share is unknown
    // or its time is 0.
    uint64_t insertJob(uint64_t sourceClientId, const FileState& remote);
    void getJobsOfClient(uint64_t sourceClientId, JobMap& jobs);
    // The cloud storage's jobs of the share.
    void getStorageJobsOfShare(uint64_t shareId, JobMap& jobs);
    void getJobVersionVector(uint64_t jobId, VersionVector& vector);
    void insertJobVersionNumber(uint64_t jobId, uint64_t clientId, uint64_t counter);
    void insertJobVersionVector(uint64_t jobId, const VersionVector& vector);
    void deleteJob(uint64_t jobId);
    void deleteJobsOfClientInShare(uint64_t sourceClientId, uint64_t shareId);
    void deleteJobsOfShare(uint64_t shareId);
    // Oldest first, each with its entry and vector.
    void getLastModifiedFiles(std::vector<LastModifiedFile>& files);
    void addLastModifiedFile(const LastModifiedFile& file);
    void deleteLastModifiedFile(uint64_t entryId);

    // --- Clients, access rights, client database versions --------------------------------------
    void insertClient(const ClientInfo& client);
    void updateClient(const ClientInfo& client);
    // The client's row, then its access rows (not grouped).
    void deleteClient(uint64_t clientId);
    bool getClient(uint64_t clientId, ClientInfo& client);
    void getClients(std::vector<ClientInfo>& clients);
    bool getShareAccessRights(uint64_t clientId, uint64_t shareId, int32_t& rights);
    void insertShareAccess(uint64_t clientId, uint64_t shareId, int32_t rights);
    void updateShareAccess(uint64_t clientId, uint64_t shareId, int32_t rights);
    // Inserts, updates when different, or writes nothing when equal.
    void setShareAccessRights(uint64_t clientId, uint64_t shareId, int32_t rights);
    // One group: each client's rights; rights 1 (Denied) also drop its database version of the share.
    void setShareAccessList(uint64_t shareId, int32_t rights, const std::vector<uint64_t>& clients);
    // Only Allowed (2) pairs are listed; ids are appended.
    void getClientsOfShare(uint64_t shareId, std::vector<uint64_t>& clients);
    void getSharesOfClient(uint64_t clientId, std::vector<uint64_t>& shares);
    bool getClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t& version);
    void insertClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version);
    void updateClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version);
    // A stored version only moves up, or to 0 (a reset); a new pair is inserted.
    void setClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version);
    void deleteClientDatabaseVersion(uint64_t shareId, uint64_t clientId);

    // --- Active transfers, share sizes, report state, error counters ---------------------------
    void addActiveFileTransfer(uint64_t entryId, const TJUXStringW& tempPath);
    bool getActiveFileTransfer(uint64_t entryId, TJUXStringW& tempPath);
    void deleteActiveFileTransfer(uint64_t entryId);
    // Whether a download in progress has recorded this temporary file (its full path).
    bool isActiveFileTransferPath(const TJUXStringW& tempPath);
    // Total size of the live files of each share that has any.
    void getShareSizes(std::map<uint64_t, uint64_t>& sizes);
    // The shares whose current total differs from the last reported one.
    void getChangedShareSizes(std::map<uint64_t, uint64_t>& sizes);
    void setLastReportedShareSize(uint64_t shareId, uint64_t bytes);
    // One group: every size, then "LastReportedShareTime".
    void setReportedShareSizes(const std::map<uint64_t, uint64_t>& sizes, uint64_t reportTime);
    void getLastReportedShareTime(uint64_t& time);
    void getLastReportedOS(uint32_t& code, uint32_t& detail);
    void setLastReportedOS(uint32_t code, uint32_t detail);
    // Counts one occurrence of `code`; does nothing unless the database is open. While open, the
    // database is the program's error counter (FSAddError).
    void addError(int32_t code) override;
    bool getErrorCount(int32_t code, int32_t& count);
    void insertError(int32_t code);
    void updateErrorCount(int32_t code, int32_t count);
    void getErrors(std::map<int32_t, int32_t>& errors);
    void deleteAllErrors();
    // One group: the counters (when `deleteCounters`), then "LastReportedErrors".
    void clearErrors(uint64_t reportTime, bool deleteCounters);
    void getLastReportedErrorsTime(uint64_t& time);

    // --- For tests -----------------------------------------------------------------------------
    // The connection's library handle (null while closed), e.g. to trace statements.
    sqlite3* connectionForTesting() { return m_connection.handle(); }
    uint32_t transactionLevelForTesting();
    // The not-on-storage listing handing its rows to `onRow`, and a grouped file-entries write
    // running `body` inside the writers' frame: what a throw from either leaves behind is testable.
    void listEntriesNotOnStorageForTesting(uint64_t shareId, uint64_t dbVersion,
                                           const std::function<void(FileState&&)>& onRow);
    void writeFileEntriesGroupForTesting(const std::function<void()>& body);
    JUXRWLockView fileEntriesLockForTesting() const;
    // Blocks until the transaction thread has made at least `count` periodic commits since open.
    void waitForPeriodicCommitsForTesting(uint64_t count);

private:
    friend class DatabaseTransactionHandlerThread;
    class FileEntriesReadHold;

    // One transaction level, ended on every way out of its scope, a throw included: a level left
    // open would keep every later write from becoming durable.
    class TransactionLevel {
    public:
        explicit TransactionLevel(DatabaseSerialization& db) : m_db(db) { m_db.beginTransaction(); }
        ~TransactionLevel() { m_db.endTransaction(); }
        TransactionLevel(const TransactionLevel&) = delete;
        TransactionLevel& operator=(const TransactionLevel&) = delete;

    private:
        DatabaseSerialization& m_db;
    };

    // The frame of every multi-statement file-entries writer: the file-entries lock exclusively,
    // then the database lock, then one transaction level. On every way out, a throw included, the
    // file-entries lock is released, then the level ended, then the database lock left, so no later
    // writer blocks on a lock nobody holds.
    class FileEntriesWriteGroup {
    public:
        explicit FileEntriesWriteGroup(DatabaseSerialization& db)
            : m_db((db.m_fileEntriesLock.LockWrite(), db)), m_guard(&db.m_lock) {
            m_db.beginTransaction();
        }
        ~FileEntriesWriteGroup() {
            m_db.m_fileEntriesLock.UnlockWrite();
            m_db.endTransaction();
        }
        FileEntriesWriteGroup(const FileEntriesWriteGroup&) = delete;
        FileEntriesWriteGroup& operator=(const FileEntriesWriteGroup&) = delete;

    private:
        DatabaseSerialization& m_db;
        CJUXLockGuard m_guard;
    };

    // Steps of open.
    bool openConnection(const TJUXStringW& path, bool& existed);
    bool upgrade(uint32_t version);
    bool upgradeStep(uint32_t version);
    bool runSchemaGroup(vesku::state::SchemaList list, uint32_t version, int32_t failedCode, const char* failedText,
                        int32_t rangeCode, const char* rangeText);
    void vacuum();
    bool createTables();
    void prepareBaseStatements();
    void prepareStatements();
    // The stored schema version: 1 when the "DBVersion" preference is really absent (its query ran
    // and found no row, or the file has no Preferences table) or reads as 0. False when it cannot be
    // read at all (a damaged page, an I/O error, a full memory): open then fails and leaves the file.
    bool getDBVersion(uint32_t& version);
    bool deleteDatabaseFiles(const TJUXStringW& path);
    void finalizeStatements();

    void bindShareColumns(const ShareInfo& share, DatabaseStatement& statement, int& index);
    void readFileEntryRow(DatabaseStatement& statement, FileState& state);
    void readFileEntry(DatabaseStatement& statement, FileState& state, bool withVector);
    // Steps a listing that carries each entry's version vector in its rows (columns 8 and 9: client id and
    // counter, NULL for an entry without any; an entry's rows adjacent) from its first step on: one
    // fresh state per entry (share id preset) to `onEntry`. Answers the number of entries.
    template <class OnEntry>
    int64_t readEntriesWithVectors(DatabaseStatement& statement, uint64_t shareId, OnEntry onEntry);
    void readJobRows(DatabaseStatement& statement, JobMap& jobs);
    // Runs a listing statement page by page: binds the share id, then `bindPage` binds the rest
    // given the previous page's last row (null for the first page).
    template <class BindPage, class OnRow>
    void pagedListing(DatabaseStatementId id, uint64_t shareId, BindPage bindPage, OnRow onRow);
    // A path listing (children or subtree) of the lower-cased path, in one batch into the map.
    void listByPath(DatabaseStatementId id, uint64_t shareId, const TJUXStringW& path, FileStateMap& entries);
    template <class OnRow>
    void listEntriesNotOnStorage(uint64_t shareId, uint64_t dbVersion, OnRow onRow);

    // Commits (and with `reopen` begins again); enters the failed state when the commit fails.
    void commitAndMaybeBegin(bool reopen);
    void enterFailedState();
    void noteFailure(int32_t code) override;
    void raise(int32_t code, const char* message);
    void raise(int32_t code, const char* format, uint32_t row);

    DatabaseStatement& statement(DatabaseStatementId id) { return *m_statements[id]; }
    // The statement when prepared (the database is open), else null: callers then do nothing.
    DatabaseStatement* prepared(DatabaseStatementId id) { return m_statements[id].get(); }
    // Runs a statement that gives no rows, under the lock, with `bind` setting its parameters;
    // does nothing when the database is not open.
    template <typename Bind>
    void execute(DatabaseStatementId id, Bind&& bind) {
        CJUXLockGuard guard(&m_lock);
        DatabaseStatement* s = prepared(id);
        if (s == nullptr) return;
        bind(*s);
        s->step();
        s->reset();
    }
    void execute(DatabaseStatementId id) {
        execute(id, [](DatabaseStatement&) {});
    }

    uint32_t m_level = 0;
    bool m_commitRequested = false;
    bool m_open = false;
    bool m_sqlTransactionOpen = false;  // a BEGIN succeeded and its COMMIT has not run yet
    CJUXRWLock m_fileEntriesLock;
    CJUXCriticalSection m_lock;
    DatabaseConnection m_connection;
    std::unique_ptr<DatabaseTransactionHandlerThread> m_thread;
    std::array<std::unique_ptr<DatabaseStatement>, kDatabaseStatementCount> m_statements;
    TJUXStringW m_path;
    IFSErrorCounter* m_previousCounter = nullptr;

    std::mutex m_testMutex;
    std::condition_variable m_testCv;
    uint64_t m_periodicCommits = 0;
};

// A client's text in the log: "Storage" for the cloud storage, "[Id <id> - <name>]" for a client of the
// Clients table, else "[Id <id>]".
TJUXStringW ClientIdToString(uint64_t clientId, DatabaseSerialization& database);

// Removes the entry's ActiveFileTransfers row and its temporary file (only when it lies inside the
// entry's share, never through a link); true when there was a row.
bool RemoveActiveFileTransfer(DatabaseSerialization& database, const FileState& local);
