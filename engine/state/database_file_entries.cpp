// File entries and version vectors in the state database.
#include <algorithm>

#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "platform/handle.h"
#include "runtime/logger.h"

namespace {

constexpr int64_t kPageRows = 1000;
constexpr DWORD kPagePauseMs = 10;

TJUXStringW LowerCopy(const TJUXStringW& text) {
    TJUXStringW lower(text.CStr(), text.GetLength());
    lower.MakeLower();
    return lower;
}

}  // namespace

bool DatabasePathLess::operator()(const TJUXStringW& a, const TJUXStringW& b) const {
    return std::lexicographical_compare(a.CStr(), a.CStr() + a.GetLength(), b.CStr(), b.CStr() + b.GetLength());
}

// --- Rows ----------------------------------------------------------------------------------------

void DatabaseSerialization::readFileEntryRow(DatabaseStatement& s, FileState& state) {
    state.entryId = s.columnUInt64(0);
    state.path = s.columnWideText(1);
    state.directory = s.columnBool(4);
    state.size = state.directory ? 0 : s.columnUInt64(2);
    state.lastModified = TruncateToSeconds(s.columnFileTime(3));
    state.deleted = s.columnBool(5);
    state.dbVersion = s.columnUInt64(6);
    TJUXStringW hash = s.columnWideText(7);
    if (hash.IsEmpty()) {
        state.contentHash = TJUXByteBuffer();
    } else {
        HexToBytes(state.contentHash, hash.CStr(), hash.GetLength());
    }
}

void DatabaseSerialization::readFileEntry(DatabaseStatement& s, FileState& state, bool withVector) {
    readFileEntryRow(s, state);
    if (withVector) {
        state.versionVector.clear();
        getVersionVector(state.entryId, state.versionVector);
    }
}

// --- Single statements ---------------------------------------------------------------------------

void DatabaseSerialization::insertVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t counter) {
    execute(kStmtInsertVersionNumber, [&](DatabaseStatement& s) {
        s.bindUInt64(1, entryId);
        s.bindUInt64(2, clientId);
        s.bindUInt64(3, counter);
    });
}

bool DatabaseSerialization::getVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t& counter) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetVersionNumber);
    if (s == nullptr) return false;
    s->bindUInt64(1, entryId);
    s->bindUInt64(2, clientId);
    s->step();
    bool found = s->hasRow();
    if (found) counter = s->columnUInt64(0);
    s->reset();
    return found;
}

void DatabaseSerialization::updateVersionNumber(uint64_t entryId, uint64_t clientId, uint64_t counter) {
    execute(kStmtUpdateVersionNumber, [&](DatabaseStatement& s) {
        s.bindUInt64(1, counter);
        s.bindUInt64(2, entryId);
        s.bindUInt64(3, clientId);
    });
}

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
    m_fileEntriesLock.LockWrite();
    CJUXLockGuard guard(&m_lock);
    beginTransaction();
    if (DatabaseStatement* s = prepared(kStmtInsertFileEntry)) {
        s->bindUInt64(1, state.shareId);
        s->bindWideText(2, state.path);
        s->bindWideText(3, state.getLowCasePath());
        s->bindUInt64(4, state.size);
        s->bindFileTime(5, state.lastModified);
        s->bindBool(6, state.directory);
        s->bindBool(7, state.deleted);
        if (state.dbVersion == 0) {
            s->bindNull(8);
        } else {
            s->bindUInt64(8, state.dbVersion);
        }
        s->bindWideText(9, state.getContentHashText());
        s->step();
        bool inserted = s->isDone();
        uint64_t id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_connection.handle()));
        s->reset();
        if (inserted) {
            state.entryId = id;
            insertVersionVector(state.versionVector, id);
        }
    }
    m_fileEntriesLock.UnlockWrite();
    endTransaction();
}

void DatabaseSerialization::insertVersionVector(const VersionVector& vector, uint64_t entryId) {
    CJUXLockGuard guard(&m_lock);
    beginTransaction();
    for (const VersionVectorEntry& entry : vector.entries())
        insertVersionNumber(entryId, entry.clientId, entry.counter);
    endTransaction();
}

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
    s->bindUInt64(7, state.entryId);
    s->step();
    s->reset();
}

void DatabaseSerialization::saveVersionVector(const FileState& state) {
    CJUXLockGuard guard(&m_lock);
    VersionVector stored;
    getVersionVector(state.entryId, stored);
    VersionVector wanted = state.versionVector;
    wanted.sort();
    const auto& mine = wanted.entries();
    const auto& theirs = stored.entries();
    size_t i = 0;
    size_t j = 0;
    while (i < mine.size()) {
        if (j >= theirs.size() || mine[i].clientId < theirs[j].clientId) {
            insertVersionNumber(state.entryId, mine[i].clientId, mine[i].counter);
            ++i;
        } else if (mine[i].clientId == theirs[j].clientId) {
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

void DatabaseSerialization::updateFileState(FileState& state) {
    m_fileEntriesLock.LockWrite();
    CJUXLockGuard guard(&m_lock);
    beginTransaction();
    updateFileEntry(state);
    saveVersionVector(state);
    m_fileEntriesLock.UnlockWrite();
    endTransaction();
}

void DatabaseSerialization::updateFileEntryVersion(FileState& state, uint64_t clientId) {
    m_fileEntriesLock.LockWrite();
    CJUXLockGuard guard(&m_lock);
    beginTransaction();
    updateFileEntry(state);
    const auto& entries = state.versionVector.entries();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [clientId](const VersionVectorEntry& entry) { return entry.clientId == clientId; });
    if (it != entries.end()) {
        setVersionNumber(state, clientId, it->counter);
    } else {
        JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_WARNING, "DatabaseSerialization", "",
                "No counter of client %I64u in the version vector of entry %I64u; none written.", clientId,
                state.entryId);
    }
    m_fileEntriesLock.UnlockWrite();
    endTransaction();
}

void DatabaseSerialization::setVersionNumber(const FileState& state, uint64_t clientId, uint64_t counter) {
    CJUXLockGuard guard(&m_lock);
    uint64_t stored = 0;
    if (!getVersionNumber(state.entryId, clientId, stored)) {
        insertVersionNumber(state.entryId, clientId, counter);
    } else if (stored != counter) {
        updateVersionNumber(state.entryId, clientId, counter);
    }
}

void DatabaseSerialization::clearShareFiles(uint64_t shareId) {
    m_fileEntriesLock.LockWrite();
    CJUXLockGuard guard(&m_lock);
    beginTransaction();
    deleteFileEntriesOfShare(shareId);
    deleteClientsDatabaseVersionsOfShare(shareId);
    m_fileEntriesLock.UnlockWrite();
    endTransaction();
}

// --- Listings ------------------------------------------------------------------------------------

template <class BindPage, class OnRow>
void DatabaseSerialization::pagedListing(DatabaseStatementId id, uint64_t shareId, BindPage bindPage, OnRow onRow) {
    // Shared for the whole listing: a multi-statement writer never falls between two pages.
    m_fileEntriesLock.LockRead();
    const FileState* last = nullptr;
    FileState lastRow;
    for (bool first = true;; first = false) {
        if (!first) vesku::platform::Pause(kPagePauseMs);  // lets other threads take the database lock
        CJUXLockGuard guard(&m_lock);
        DatabaseStatement* s = prepared(id);
        if (s == nullptr) break;
        s->bindUInt64(1, shareId);
        bindPage(*s, last);
        int64_t rows = 0;
        for (s->step(); s->hasRow(); s->step()) {
            FileState state;
            state.shareId = shareId;
            readFileEntry(*s, state, true);
            lastRow.entryId = state.entryId;
            lastRow.dbVersion = state.dbVersion;
            last = &lastRow;
            onRow(std::move(state));
            ++rows;
        }
        s->reset();
        if (rows < kPageRows) break;
    }
    m_fileEntriesLock.UnlockRead();
}

void DatabaseSerialization::getDirectChildren(uint64_t shareId, const TJUXStringW& directory, FileStateMap& entries) {
    TJUXStringW lower = LowerCopy(directory);
    pagedListing(
        kStmtGetDirectChildren, shareId,
        [&](DatabaseStatement& s, const FileState* last) {
            s.bindWideText(2, lower);
            s.bindUInt64(3, last != nullptr ? last->entryId : 0);
            s.bindInt64(4, kPageRows);
        },
        [&](FileState&& state) {
            TJUXStringW key = state.path;
            entries[key] = std::move(state);
        });
}

void DatabaseSerialization::getEntriesUnderPath(uint64_t shareId, const TJUXStringW& prefix, FileStateMap& entries) {
    TJUXStringW lower = LowerCopy(prefix);
    pagedListing(
        kStmtGetEntriesUnderPath, shareId,
        [&](DatabaseStatement& s, const FileState* last) {
            s.bindWideText(2, lower);
            s.bindUInt64(3, last != nullptr ? last->entryId : 0);
            s.bindInt64(4, kPageRows);
        },
        [&](FileState&& state) {
            TJUXStringW key = state.path;
            entries[key] = std::move(state);
        });
}

void DatabaseSerialization::getEntriesNotOnStorage(uint64_t shareId, uint64_t dbVersion,
                                                   std::vector<FileState>& entries) {
    pagedListing(
        kStmtGetEntriesNotOnStorage, shareId,
        [&](DatabaseStatement& s, const FileState* last) {
            s.bindUInt64(2, last != nullptr ? last->dbVersion : dbVersion);
            s.bindInt64(3, kPageRows);
        },
        [&](FileState&& state) { entries.push_back(std::move(state)); });
}

void DatabaseSerialization::getEntriesNewerThan(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                                std::vector<FileState>& entries) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetEntriesNewerThan);
    if (s == nullptr) return;
    s->bindUInt64(1, shareId);
    s->bindUInt64(2, dbVersion);
    s->bindInt64(3, limit);
    for (s->step(); s->hasRow(); s->step()) {
        FileState state;
        state.shareId = shareId;
        readFileEntry(*s, state, true);
        entries.push_back(std::move(state));
    }
    s->reset();
}

void DatabaseSerialization::getEntriesNewerThanWithCount(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                                         std::vector<FileState>& entries, uint64_t& count,
                                                         uint64_t& bytes) {
    CJUXLockGuard guard(&m_lock);
    getEntriesNewerThan(shareId, dbVersion, limit, entries);
    countNewerFiles(shareId, dbVersion, count, bytes);
}
