// File entries and version vectors in the state database.
#include <algorithm>
#include <unordered_map>

#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "platform/base/handle.h"
#include "runtime/log/logger.h"

namespace {

// Compared in pagedListing with the number of entries read, not of joined rows, so a paged
// statement has to apply its limit to entries. An entry with five version pairs counts once.
constexpr int64_t kPageRows = 1000;
// Slept between two pages while the database lock is free, though the file-entries lock stays
// held.
constexpr DWORD kPagePauseMs = 10;

// Lowers a copy, as MakeLower changes its string in place and the caller's path must keep its
// spelling. Lookups by path use it because rows also store a low-case path.
TJUXStringW LowerCopy(const TJUXStringW& text) {
    TJUXStringW lower(text.CStr(), text.GetLength());
    lower.MakeLower();
    return lower;
}

// Resets a statement when its use ends, also when a row callback throws.
struct StatementReset {
    // Not owned, and never null: the destructor uses it unchecked, so create the guard after the
    // null check on the prepared statement.
    DatabaseStatement* statement;
    ~StatementReset() { statement->reset(); }
};

}  // namespace

// The file-entries lock held shared for a listing's whole run, released on every way out.
class DatabaseSerialization::FileEntriesReadHold {
public:
    explicit FileEntriesReadHold(CJUXRWLock& lock) : m_lock(lock) { m_lock.LockRead(); }
    ~FileEntriesReadHold() { m_lock.UnlockRead(); }
    // A copy would release the shared lock a second time.
    FileEntriesReadHold(const FileEntriesReadHold&) = delete;
    FileEntriesReadHold& operator=(const FileEntriesReadHold&) = delete;

private:
    CJUXRWLock& m_lock;
};

// --- Rows ----------------------------------------------------------------------------------------

void DatabaseSerialization::readFileEntryRow(DatabaseStatement& s, FileState& state) {
    state.entryId = s.columnUInt64(0);
    state.path = s.columnWideText(1);
    // Read ahead of column 2, because the size depends on it: a directory gets size 0 whatever its
    // row holds.
    state.directory = s.columnBool(4);
    state.size = state.directory ? 0 : s.columnUInt64(2);
    state.lastModified = TruncateToSeconds(s.columnFileTime(3));
    state.deleted = s.columnBool(5);
    state.dbVersion = s.columnUInt64(6);
    TJUXStringW hash = s.columnWideText(7);
    // The buffer is emptied explicitly, since a state passed in by a caller may still carry the
    // hash of another entry.
    if (hash.IsEmpty()) {
        state.contentHash = TJUXByteBuffer();
    } else {
        HexToBytes(state.contentHash, hash.CStr(), hash.GetLength());
    }
}

// Runs with the statement still on its row. The vector comes through a different prepared
// statement, so the caller can go on reading columns of this one afterwards.
void DatabaseSerialization::readFileEntry(DatabaseStatement& s, FileState& state, bool withVector) {
    readFileEntryRow(s, state);
    if (withVector) {
        // getVersionVector appends, so old pairs would otherwise stay in a reused state.
        state.versionVector.clear();
        getVersionVector(state.entryId, state.versionVector);
    }
}

// Turns joined rows into entries, with one row for each version pair and the pair in columns 8 and
// 9. Rows of one entry must be adjacent. Rows (7, 1, 4), (7, 2, 1), (9, null, null), given as id,
// client and counter, yield entry 7 with two pairs and entry 9 with an empty vector, and the
// result is 2. The statement is neither bound nor reset here; that is up to the caller.
template <class OnEntry>
int64_t DatabaseSerialization::readEntriesWithVectors(DatabaseStatement& s, uint64_t shareId, OnEntry onEntry) {
    int64_t entries = 0;
    std::vector<VersionVectorEntry> pairs;  // reused, so each entry's vector is allocated once at its size
    s.step();
    while (s.hasRow()) {
        FileState state;
        state.shareId = shareId;
        readFileEntryRow(s, state);
        // Kept aside because the loop below steps on until a row with a different id appears.
        const uint64_t id = state.entryId;
        pairs.clear();
        do {
            // A null client id marks an entry without version pairs; it is still passed on, with
            // an empty vector.
            if (!s.columnIsNull(8)) pairs.push_back({s.columnUInt64(8), s.columnUInt64(9)});
            s.step();
        } while (s.hasRow() && s.columnUInt64(0) == id);
        state.versionVector = VersionVector(std::vector<VersionVectorEntry>(pairs.begin(), pairs.end()));
        // The table orders ids as signed numbers; the vector orders them unsigned (the storage last).
        state.versionVector.sort();
        ++entries;
        // By now the statement stands on the next entry's row or has run out. A callback that
        // throws thus leaves it in mid-use, which is why the callers hold a StatementReset.
        onEntry(std::move(state));
    }
    return entries;
}

// --- Single statements ---------------------------------------------------------------------------

void DatabaseSerialization::insertVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t counter) {
    execute(kStmtInsertVersionNumber, [&](DatabaseStatement& s) {
        s.bindUInt64(1, entryId);
        s.bindUInt64(2, clientId);
        s.bindUInt64(3, counter);
    });
}

// Returns false and leaves counter untouched when there is no such pair, and also when the
// statement cannot be prepared.
bool DatabaseSerialization::getVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t& counter) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetVersionNumber);
    if (s == nullptr) return false;
    s->bindUInt64(1, entryId);
    s->bindUInt64(2, clientId);
    s->step();
    bool found = s->hasRow();
    // Read before the reset, which ends the current row.
    if (found) counter = s->columnUInt64(0);
    s->reset();
    return found;
}

// The counter is parameter 1 here, while the insert takes it last.
void DatabaseSerialization::updateVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t counter) {
    execute(kStmtUpdateVersionNumber, [&](DatabaseStatement& s) {
        s.bindUInt64(1, counter);
        s.bindUInt64(2, entryId);
        s.bindUInt64(3, clientId);
    });
}

// Adds to the vector without clearing it, so the caller passes an empty one. It locks again under
// callers that already hold the lock; guards on m_lock are nested on one thread throughout this
// code.
void DatabaseSerialization::getVersionVector(uint64_t entryId, VersionVector& vector) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetVersionVector);
    if (s == nullptr) return;
    s->bindUInt64(1, entryId);
    for (s->step(); s->hasRow(); s->step()) vector.append(s->columnUInt64(0), s->columnUInt64(1));
    s->reset();
    // The table orders ids as signed numbers; the vector orders them unsigned (the storage last).
    vector.sort();
}

void DatabaseSerialization::incrementMaxDBVersion(uint64_t shareId) {
    execute(kStmtIncrementMaxDBVersion, [&](DatabaseStatement& s) { s.bindUInt64(1, shareId); });
}

// Gives 0 when no row is found or the statement cannot be prepared.
void DatabaseSerialization::getMaxDBVersion(uint64_t shareId, uint64_t& version) {
    CJUXLockGuard guard(&m_lock);
    version = 0;
    DatabaseStatement* s = prepared(kStmtGetMaxDBVersion);
    if (s == nullptr) return;
    s->bindUInt64(1, shareId);
    s->step();
    if (s->hasRow()) version = s->columnUInt64(0);
    s->reset();
}

// Finds the entry whatever the case of the path given. When nothing is found, state is left as it
// was.
bool DatabaseSerialization::getFileEntryByPath(uint64_t shareId, const TJUXStringW& path, FileState& state) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetFileEntryByPath);
    if (s == nullptr) return false;
    s->bindWideText(1, LowerCopy(path));
    s->bindUInt64(2, shareId);
    s->step();
    bool found = s->hasRow();
    if (found) {
        state.shareId = shareId;
        readFileEntry(*s, state, true);
    }
    s->reset();
    return found;
}

bool DatabaseSerialization::getFileEntryById(uint64_t entryId, FileState& state, bool withVector) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetFileEntryById);
    if (s == nullptr) return false;
    s->bindUInt64(1, entryId);
    s->step();
    bool found = s->hasRow();
    if (found) {
        readFileEntry(*s, state, withVector);
        // Column 8 is the share id in this statement, whereas in the joined listings it is a
        // client id. It has to be read before the reset.
        state.shareId = s->columnUInt64(8);
    }
    s->reset();
    return found;
}

void DatabaseSerialization::setOnStorage(uint64_t shareId, uint64_t dbVersion) {
    execute(kStmtSetOnStorage, [&](DatabaseStatement& s) {
        s.bindInt(1, 1);
        s.bindUInt64(2, shareId);
        s.bindUInt64(3, dbVersion);
    });
}

void DatabaseSerialization::deleteFileEntriesOfShare(uint64_t shareId) {
    execute(kStmtDeleteFileEntriesOfShare, [&](DatabaseStatement& s) { s.bindUInt64(1, shareId); });
}

void DatabaseSerialization::deleteClientsDatabaseVersionsOfShare(uint64_t shareId) {
    execute(kStmtDeleteClientsDatabaseVersionsOfShare, [&](DatabaseStatement& s) { s.bindUInt64(1, shareId); });
}

// Both results are zeroed first, so a statement that cannot be prepared or yields no row reports 0
// files and 0 bytes.
void DatabaseSerialization::countNewerFiles(uint64_t shareId, uint64_t dbVersion, uint64_t& count, uint64_t& bytes) {
    CJUXLockGuard guard(&m_lock);
    count = 0;
    bytes = 0;
    DatabaseStatement* s = prepared(kStmtCountNewerFiles);
    if (s == nullptr) return;
    s->bindUInt64(1, shareId);
    s->bindUInt64(2, dbVersion);
    s->step();
    if (s->hasRow()) {
        count = s->columnUInt64(0);
        bytes = s->columnUInt64(1);
    }
    s->reset();
}

// --- Composite writers ---------------------------------------------------------------------------

void DatabaseSerialization::insertFileEntry(FileState& state) {
    FileEntriesWriteGroup group(*this);
    if (DatabaseStatement* s = prepared(kStmtInsertFileEntry)) {
        s->bindUInt64(1, state.shareId);
        s->bindWideText(2, state.path);
        s->bindWideText(3, state.getLowCasePath());
        s->bindUInt64(4, state.size);
        s->bindFileTime(5, state.lastModified);
        s->bindBool(6, state.directory);
        s->bindBool(7, state.deleted);
        // A version of 0 means that none was given, and is bound as null rather than as a number.
        if (state.dbVersion == 0) {
            s->bindNull(8);
        } else {
            s->bindUInt64(8, state.dbVersion);
        }
        s->bindWideText(9, state.getContentHashText());
        s->step();
        // Taken before the reset. It decides whether the id below means anything: after a failed
        // insert SQLite still reports the row id of an earlier one.
        bool inserted = s->isDone();
        // Must be read before insertVersionVector runs, as its own inserts may change the
        // connection's last row id.
        uint64_t id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_connection.handle()));
        s->reset();
        if (inserted) {
            state.entryId = id;
            insertVersionVector(state.versionVector, id);
        }
    }
}

// Inserts each pair without looking for an existing one, so it suits a new entry. For an entry
// that may already have pairs, saveVersionVector does the comparing.
void DatabaseSerialization::insertVersionVector(const VersionVector& vector, uint64_t entryId) {
    CJUXLockGuard guard(&m_lock);
    TransactionLevel level(*this);
    for (const VersionVectorEntry& entry : vector.entries())
        insertVersionNumber(entryId, entry.clientId, entry.counter);
}

// Gives the entry a fresh DB version: the share's maximum is raised, read back into
// state.dbVersion and stored with the row. The lock is held over all three statements, so no other
// thread can raise the maximum between the first two. The caller's state is changed, and the
// version vector is not written here.
void DatabaseSerialization::updateFileEntry(FileState& state) {
    CJUXLockGuard guard(&m_lock);
    incrementMaxDBVersion(state.shareId);
    getMaxDBVersion(state.shareId, state.dbVersion);
    DatabaseStatement* s = prepared(kStmtUpdateFileEntry);
    if (s == nullptr) return;
    s->bindUInt64(1, state.size);
    s->bindFileTime(2, state.lastModified);
    s->bindBool(3, state.directory);
    s->bindBool(4, state.deleted);
    s->bindUInt64(5, state.dbVersion);
    s->bindWideText(6, state.getContentHashText());
    s->bindWideText(7, state.path);
    s->bindWideText(8, state.getLowCasePath());
    s->bindUInt64(9, state.entryId);
    s->step();
    s->reset();
}

// Passes the folder's new spelling and its low-case form to one statement. For "Docs/New" these
// are "Docs/New/" and "docs/new/".
void DatabaseSerialization::respellEntriesUnder(uint64_t shareId, const TJUXStringW& folder) {
    // An empty folder would make the prefix a lone slash, so there is nothing to do for it.
    if (folder.IsEmpty()) return;
    TJUXStringW prefix = folder;
    // With the slash at the end, neither the folder's own path nor a neighbour such as
    // "Docs/Newer" starts with the prefix.
    prefix.AppendChar(u'/');
    TJUXStringW lowCasePrefix = prefix;
    lowCasePrefix.MakeLower();
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtRespellEntriesUnder);
    if (s == nullptr) return;
    s->bindWideText(1, prefix);
    s->bindUInt64(2, shareId);
    s->bindWideText(3, lowCasePrefix);
    s->step();
    s->reset();
}

// Walks the wanted and the stored pairs side by side and writes just the differences. With wanted
// {1: 5, 3: 2} and stored {1: 4, 2: 7}, client 1 is updated to 5, client 2 is passed over and
// client 3 is inserted. Both lists must be in the same unsigned order, or a stored client would be
// missed and inserted again.
void DatabaseSerialization::saveVersionVector(const FileState& state) {
    CJUXLockGuard guard(&m_lock);
    VersionVector stored;
    getVersionVector(state.entryId, stored);
    // Sorted as a copy, since the state is const and its vector may come in any order.
    VersionVector wanted = state.versionVector;
    wanted.sort();
    const auto& mine = wanted.entries();
    const auto& theirs = stored.entries();
    size_t i = 0;
    size_t j = 0;
    while (i < mine.size()) {
        // Also taken once the stored pairs have run out, so the rest of the wanted ones are
        // inserted.
        if (j >= theirs.size() || mine[i].clientId < theirs[j].clientId) {
            insertVersionNumber(state.entryId, mine[i].clientId, mine[i].counter);
            ++i;
        } else if (mine[i].clientId == theirs[j].clientId) {
            // An equal counter needs no write.
            if (mine[i].counter != theirs[j].counter) {
                updateVersionNumber(state.entryId, mine[i].clientId, mine[i].counter);
            }
            ++i;
            ++j;
        } else {
            ++j;  // a stored client the state does not name stays as it is
        }
    }
}

// Saves the row and the whole vector as one write group, in contrast to updateFileEntryVersion,
// which writes one client's counter.
void DatabaseSerialization::updateFileState(FileState& state) {
    FileEntriesWriteGroup group(*this);
    updateFileEntry(state);
    saveVersionVector(state);
}

// Saves the row and the counter of this one client; other changes in the state's vector are not
// stored.
void DatabaseSerialization::updateFileEntryVersion(FileState& state, uint64_t clientId) {
    FileEntriesWriteGroup group(*this);
    updateFileEntry(state);
    const auto& entries = state.versionVector.entries();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [clientId](const VersionVectorEntry& entry) { return entry.clientId == clientId; });
    if (it != entries.end()) {
        setVersionNumber(state, clientId, it->counter);
    } else {
        // The row update above still stands in this case; just the counter is left unwritten.
        JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_WARNING, "DatabaseSerialization", "",
                "No counter of client %I64u in the version vector of entry %I64u; none written.", clientId,
                state.entryId);
    }
}

// Inserts the pair, updates it or leaves it alone when the counter is the same. Lookup and write
// share one hold of the lock, so no other thread can add the pair in between.
void DatabaseSerialization::setVersionNumber(const FileState& state, uint64_t clientId, uint64_t counter) {
    CJUXLockGuard guard(&m_lock);
    uint64_t stored = 0;
    if (!getVersionNumber(state.entryId, clientId, stored)) {
        insertVersionNumber(state.entryId, clientId, counter);
    } else if (stored != counter) {
        updateVersionNumber(state.entryId, clientId, counter);
    }
}

// One write group, so a paged listing never falls between the two deletions.
void DatabaseSerialization::clearShareFiles(uint64_t shareId) {
    FileEntriesWriteGroup group(*this);
    deleteFileEntriesOfShare(shareId);
    deleteClientsDatabaseVersionsOfShare(shareId);
}

// Lets a test run its own steps inside a write group, as the composite writers here do.
void DatabaseSerialization::writeFileEntriesGroupForTesting(const std::function<void()>& body) {
    FileEntriesWriteGroup group(*this);
    body();
}

JUXRWLockView DatabaseSerialization::fileEntriesLockForTesting() const { return m_fileEntriesLock.ViewForTesting(); }

// --- Listings ------------------------------------------------------------------------------------

template <class BindPage, class OnRow>
void DatabaseSerialization::pagedListing(DatabaseStatementId id, uint64_t shareId, BindPage bindPage, OnRow onRow) {
    // Shared for the whole listing: a multi-statement writer never falls between two pages.
    FileEntriesReadHold hold(m_fileEntriesLock);
    // Null for the first page, so that bindPage uses its starting value. After that it points to
    // lastRow and the next page continues from there.
    const FileState* last = nullptr;
    // Carries just the id and the DB version of the last entry read, the two values a page can
    // continue from. They are copied before the state itself is moved to the callback.
    FileState lastRow;
    for (bool first = true;; first = false) {
        if (!first) vesku::platform::Pause(kPagePauseMs);  // lets other threads take the database lock
        // Taken anew for each page, so single statements of other threads can run between two
        // pages. Being declared before the statement guard, it is released after the statement has
        // been reset.
        CJUXLockGuard guard(&m_lock);
        DatabaseStatement* s = prepared(id);
        // Ends the listing quietly; rows passed on from earlier pages stay with the caller.
        if (s == nullptr) break;
        s->bindUInt64(1, shareId);
        // Binds the parameters from 2 on; the share id is parameter 1 in each paged statement.
        bindPage(*s, last);
        // A throwing row callback must not leave the statement in the middle of its use.
        StatementReset resetOnExit{s};
        const int64_t rows = readEntriesWithVectors(*s, shareId, [&](FileState&& state) {
            lastRow.entryId = state.entryId;
            lastRow.dbVersion = state.dbVersion;
            last = &lastRow;
            onRow(std::move(state));
        });
        // A short page is the last one. With 2300 entries the third page has 300 and ends the
        // loop; with exactly 2000 a third, empty page is read to find the end.
        if (rows < kPageRows) break;
    }
}

// Pages by entry id, so the statement must return ids in rising order. An update between two pages
// keeps the id of an entry, so it is not listed twice. The map hands in an add function, which
// serves directly as the row callback.
void DatabaseSerialization::listByPath(DatabaseStatementId id, uint64_t shareId, const TJUXStringW& path,
                                       FileStateMap& entries) {
    TJUXStringW lower = LowerCopy(path);
    entries.insertStates([&](auto add) {
        pagedListing(
            id, shareId,
            [&](DatabaseStatement& s, const FileState* last) {
                s.bindWideText(2, lower);
                // Continues after the last entry read: if a page ended with id 1450, the next one
                // is bound to 1450, and the first page to 0.
                s.bindUInt64(3, last != nullptr ? last->entryId : 0);
                s.bindInt64(4, kPageRows);
            },
            add);
    });
}

void DatabaseSerialization::getDirectChildren(uint64_t shareId, const TJUXStringW& directory, FileStateMap& entries) {
    listByPath(kStmtGetDirectChildren, shareId, directory, entries);
}

// The prefix is lowered but gets no slash added, unlike in respellEntriesUnder.
void DatabaseSerialization::getEntriesUnderPath(uint64_t shareId, const TJUXStringW& prefix, FileStateMap& entries) {
    listByPath(kStmtGetEntriesUnderPath, shareId, prefix, entries);
}

// Pages by DB version instead of id: the first page starts from the caller's dbVersion and each
// later one from the version of the last entry read. An entry updated in between may therefore
// turn up twice, which the row callback has to allow for.
template <class OnRow>
void DatabaseSerialization::listEntriesNotOnStorage(uint64_t shareId, uint64_t dbVersion, OnRow onRow) {
    pagedListing(
        kStmtGetEntriesNotOnStorage, shareId,
        [&](DatabaseStatement& s, const FileState* last) {
            s.bindUInt64(2, last != nullptr ? last->dbVersion : dbVersion);
            s.bindInt64(3, kPageRows);
        },
        onRow);
}

void DatabaseSerialization::getEntriesNotOnStorage(uint64_t shareId, uint64_t dbVersion,
                                                   std::vector<FileState>& entries) {
    // The pages follow DB versions, and a single updateFileEntry between two pages gives an entry
    // already listed a version that a later page lists again: the later row, the newer state, is
    // kept in its place in version order and the earlier one dropped.
    size_t first = entries.size();
    std::unordered_map<uint64_t, size_t> listedAt;
    std::vector<bool> superseded;
    listEntriesNotOnStorage(shareId, dbVersion, [&](FileState&& state) {
        // If ids 5, 8 and 5 are listed into an empty vector, the third row finds 5 at position 0,
        // marks that position as superseded and records position 2 instead. The result is 8, then
        // the newer 5.
        auto [at, isNew] = listedAt.try_emplace(state.entryId, entries.size());
        superseded.push_back(false);
        if (!isNew) {
            superseded[at->second - first] = true;
            at->second = entries.size();
        }
        entries.push_back(std::move(state));
    });
    // Closes the gaps in place: each row that stays moves down to the next free position, which
    // keeps the version order.
    size_t kept = first;
    for (size_t i = first; i < entries.size(); ++i) {
        if (superseded[i - first]) continue;
        // Skips moving an entry onto itself while nothing has been dropped yet.
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
}

// Hands on the rows as they come, including a repeated entry, which getEntriesNotOnStorage would
// reduce to its newer state.
void DatabaseSerialization::listEntriesNotOnStorageForTesting(uint64_t shareId, uint64_t dbVersion,
                                                              const std::function<void(FileState&&)>& onRow) {
    listEntriesNotOnStorage(shareId, dbVersion, onRow);
}

// Reads at most one batch, with the caller's limit, in a single statement under the database lock,
// so it needs neither paging nor the file-entries lock. Results are added to what entries already
// holds.
void DatabaseSerialization::getEntriesNewerThan(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                                std::vector<FileState>& entries) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetEntriesNewerThan);
    if (s == nullptr) return;
    s->bindUInt64(1, shareId);
    s->bindUInt64(2, dbVersion);
    s->bindInt64(3, limit);
    StatementReset resetOnExit{s};
    readEntriesWithVectors(*s, shareId, [&](FileState&& state) { entries.push_back(std::move(state)); });
}

// The outer lock is held over both calls, so the list and the totals describe the same state of
// the tables. The limit applies to the list alone, so count can be larger than the number of
// entries returned.
void DatabaseSerialization::getEntriesNewerThanWithCount(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                                         std::vector<FileState>& entries, uint64_t& count,
                                                         uint64_t& bytes) {
    CJUXLockGuard guard(&m_lock);
    getEntriesNewerThan(shareId, dbVersion, limit, entries);
    countNewerFiles(shareId, dbVersion, count, bytes);
}
