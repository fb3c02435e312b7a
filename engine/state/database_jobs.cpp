// Stored jobs and recent changes in the state database.
#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"

// Walks a statement whose parameters the caller has already bound and files each row in the map
// under its job id. A row whose id is already in the map overwrites that entry, and other entries
// stay. Both job queries share this reader, so their columns must come in the order read here.
void DatabaseSerialization::readJobRows(DatabaseStatement& s, JobMap& jobs) {
    for (s.step(); s.hasRow(); s.step()) {
        FileState state;
        uint64_t jobId = s.columnUInt64(0);
        state.entryId = s.columnUInt64(1);
        state.shareId = s.columnUInt64(2);
        state.path = s.columnWideText(3);
        state.directory = s.columnBool(6);
        // The directory flag is read before the size because it decides it: a directory gets 0
        // whatever column 4 holds.
        state.size = state.directory ? 0 : s.columnUInt64(4);
        state.lastModified = TruncateToSeconds(s.columnFileTime(5));
        state.deleted = s.columnBool(7);
        state.dbVersion = s.columnUInt64(8);
        TJUXStringW hash = s.columnWideText(9);
        // An empty hash text leaves contentHash as FileState constructs it.
        if (!hash.IsEmpty()) HexToBytes(state.contentHash, hash.CStr(), hash.GetLength());
        // This runs a second statement while s is still between rows, so the two must not share
        // one prepared statement. It also takes m_lock again although the callers hold it, which
        // needs a lock the same thread can re-enter.
        getJobVersionVector(jobId, state.versionVector);
        jobs[jobId] = std::move(state);
    }
    s.reset();
}

// Returns the new job's id, or 0 when the statement is unavailable or the row is refused. The job
// row goes first because the vector rows refer to its id.
uint64_t DatabaseSerialization::insertJob(uint64_t sourceClientId, const FileState& remote) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtInsertJob);
    if (s == nullptr) return 0;
    s->bindUInt64(1, sourceClientId);
    s->bindUInt64(2, remote.entryId);
    s->bindUInt64(3, remote.shareId);
    s->bindWideText(4, remote.path);
    s->bindUInt64(5, remote.size);
    s->bindFileTime(6, remote.lastModified);
    s->bindBool(7, remote.directory);
    s->bindBool(8, remote.deleted);
    s->bindUInt64(9, remote.dbVersion);
    s->bindWideText(10, remote.getContentHashText());
    s->step();
    bool stored = s->isDone();
    // SQLite keeps the id of the last successful insert on the connection, so after a refused row
    // this is an older id and only the stored flag tells them apart. Holding m_lock keeps another
    // insertJob from changing it in between.
    uint64_t jobId = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_connection.handle()));
    s->reset();
    if (!stored) return 0;
    insertJobVersionVector(jobId, remote.versionVector);
    return jobId;
}

void DatabaseSerialization::getJobsOfClient(uint64_t sourceClientId, JobMap& jobs) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetJobsOfClient);
    if (s == nullptr) return;
    s->bindUInt64(1, sourceClientId);
    readJobRows(*s, jobs);
}

void DatabaseSerialization::getStorageJobsOfShare(uint64_t shareId, JobMap& jobs) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetStorageJobsOfShare);
    if (s == nullptr) return;
    s->bindUInt64(1, VersionVector::kStorageClientId);
    s->bindUInt64(2, shareId);
    readJobRows(*s, jobs);
}

// Appends to the vector without emptying it, so callers pass an empty one. The sort at the end
// means the order of the rows does not matter.
void DatabaseSerialization::getJobVersionVector(uint64_t jobId, VersionVector& vector) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetJobVersionVector);
    if (s == nullptr) return;
    s->bindUInt64(1, jobId);
    for (s->step(); s->hasRow(); s->step()) vector.append(s->columnUInt64(0), s->columnUInt64(1));
    s->reset();
    vector.sort();
}

void DatabaseSerialization::insertJobVersionNumber(uint64_t jobId, uint64_t clientId, uint64_t counter) {
    execute(kStmtInsertJobVersionNumber, [&](DatabaseStatement& s) {
        s.bindUInt64(1, jobId);
        s.bindUInt64(2, clientId);
        s.bindUInt64(3, counter);
    });
}

// The lock and the transaction level span the whole loop, so the entries are written as one group.
// An empty vector inserts nothing.
void DatabaseSerialization::insertJobVersionVector(uint64_t jobId, const VersionVector& vector) {
    CJUXLockGuard guard(&m_lock);
    TransactionLevel level(*this);
    for (const VersionVectorEntry& entry : vector.entries())
        insertJobVersionNumber(jobId, entry.clientId, entry.counter);
}

void DatabaseSerialization::deleteJob(uint64_t jobId) {
    execute(kStmtDeleteJob, [&](DatabaseStatement& s) { s.bindUInt64(1, jobId); });
}

void DatabaseSerialization::deleteJobsOfClientInShare(uint64_t sourceClientId, uint64_t shareId) {
    execute(kStmtDeleteJobsOfClientInShare, [&](DatabaseStatement& s) {
        s.bindUInt64(1, sourceClientId);
        s.bindUInt64(2, shareId);
    });
}

void DatabaseSerialization::deleteJobsOfShare(uint64_t shareId) {
    execute(kStmtDeleteJobsOfShare, [&](DatabaseStatement& s) { s.bindUInt64(1, shareId); });
}

// Adds to the list in the order the statement yields. Only id, time and type come from the row;
// the file state is looked up by that id.
void DatabaseSerialization::getLastModifiedFiles(std::vector<LastModifiedFile>& files) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetLastModifiedFiles);
    if (s == nullptr) return;
    for (s->step(); s->hasRow(); s->step()) {
        LastModifiedFile file;
        uint64_t entryId = s->columnUInt64(0);
        file.ModifiedTime = s->columnFileTime(1);
        file.ModifiedType = s->columnInt(2);
        getFileEntryById(entryId, file.state, true);
        files.push_back(std::move(file));
    }
    s->reset();
}

// Of the state only the entry id is stored, so later changes to the file entry show when the list
// is read.
void DatabaseSerialization::addLastModifiedFile(const LastModifiedFile& file) {
    execute(kStmtAddLastModifiedFile, [&](DatabaseStatement& s) {
        s.bindUInt64(1, file.state.entryId);
        s.bindFileTime(2, file.ModifiedTime);
        s.bindInt(3, file.ModifiedType);
    });
}

void DatabaseSerialization::deleteLastModifiedFile(uint64_t entryId) {
    execute(kStmtDeleteLastModifiedFile, [&](DatabaseStatement& s) { s.bindUInt64(1, entryId); });
}
