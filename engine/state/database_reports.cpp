// Active transfers, share sizes, report times and the error counters.
#include <cstdlib>
#include <string>

#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "engine/state/share_item.h"
#include "platform/files/files.h"

namespace {

// Reading stops at the first character that is not a digit, so "120" gives 120 and empty or
// non-numeric text gives 0. The getters below therefore can't tell a stored 0 from unusable text.
uint64_t ParseUnsigned(const TJUXStringW& text) {
    TJUXStringA narrow = TJUXStringA::ConvertWideUtf8(text);
    return std::strtoull(narrow.CStr(), nullptr, 10);
}

// Decimal text that ParseUnsigned reads back to the same value; preferences hold text, so report
// times and OS codes pass through this pair.
TJUXStringW UnsignedText(uint64_t value) {
    std::string text = std::to_string(value);
    TJUXStringW wide;
    wide.AssignUtf8Text(text.c_str(), static_cast<int64_t>(text.size()));
    return wide;
}

}  // namespace

// --- Active transfers ----------------------------------------------------------------------------

void DatabaseSerialization::addActiveFileTransfer(uint64_t entryId, const TJUXStringW& tempPath) {
    execute(kStmtAddActiveFileTransfer, [&](DatabaseStatement& s) {
        s.bindUInt64(1, entryId);
        s.bindWideText(2, tempPath);
    });
}

// Returns false both when no row matches and when the statement is unavailable, leaving tempPath
// untouched in either case. The lock spans bind to reset because callers share the prepared
// statement.
bool DatabaseSerialization::getActiveFileTransfer(uint64_t entryId, TJUXStringW& tempPath) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetActiveFileTransfer);
    if (s == nullptr) return false;
    s->bindUInt64(1, entryId);
    s->step();
    bool found = s->hasRow();
    if (found) tempPath = s->columnWideText(0);
    s->reset();
    return found;
}

void DatabaseSerialization::deleteActiveFileTransfer(uint64_t entryId) {
    execute(kStmtDeleteActiveFileTransfer, [&](DatabaseStatement& s) { s.bindUInt64(1, entryId); });
}

bool DatabaseSerialization::isActiveFileTransferPath(const TJUXStringW& tempPath) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtFindActiveFileTransferPath);
    // Unknown counts as recorded: a file is never removed on a failed look-up.
    if (s == nullptr) return true;
    s->bindWideText(1, tempPath);
    s->step();
    // A step that fails leaves neither a row nor a finished state, and !isDone() turns that into
    // true. Only a search that ran to its end without a match returns false.
    const bool found = s->hasRow() || !s->isDone();
    s->reset();
    return found;
}

// The path is fetched before the row is deleted, because the row is its only source here. True
// means that a record existed and its deletion was asked for; it doesn't tell whether the file
// went too.
bool RemoveActiveFileTransfer(DatabaseSerialization& database, const FileState& local) {
    TJUXStringW tempPath;
    if (local.entryId == 0 || !database.getActiveFileTransfer(local.entryId, tempPath)) return false;
    database.deleteActiveFileTransfer(local.entryId);
    FSSharePath share;
    TJUXStringW relative;
    // The file is removed only if its path can be expressed relative to the entry's share root. An
    // empty remainder would name the root itself and is left out.
    if (!tempPath.IsEmpty() && local.getSharePath(share) && GetRelativePath(tempPath, share.root, relative) &&
        !relative.IsEmpty()) {
        FSShareItem item;
        if (item.Open(FSSharePath{share.root, relative})) DeleteFileW(item.accessPath().CStr());
    }
    return true;
}

// --- Share sizes and report state ----------------------------------------------------------------

void DatabaseSerialization::getShareSizes(std::map<uint64_t, uint64_t>& sizes) {
    // Entries are added to the caller's map without clearing it: ids already present are
    // overwritten if read again, others stay. If the statement is unavailable, the map is left as
    // it was.
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetShareSizes);
    if (s == nullptr) return;
    for (s->step(); s->hasRow(); s->step()) sizes[s->columnUInt64(0)] = s->columnUInt64(1);
    s->reset();
}

void DatabaseSerialization::getChangedShareSizes(std::map<uint64_t, uint64_t>& sizes) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetChangedShareSizes);
    if (s == nullptr) return;
    for (s->step(); s->hasRow(); s->step()) sizes[s->columnUInt64(0)] = s->columnUInt64(1);
    s->reset();
}

void DatabaseSerialization::setLastReportedShareSize(uint64_t shareId, uint64_t bytes) {
    execute(kStmtSetLastReportedShareSize, [&](DatabaseStatement& s) {
        s.bindUInt64(1, bytes);
        s.bindUInt64(2, shareId);
    });
}

// m_lock is taken again inside setPreference, so it has to be re-entrant. The level is declared
// after the guard and thus ends before the lock is released, which keeps other threads out of the
// group.
void DatabaseSerialization::setReportedShareSizes(const std::map<uint64_t, uint64_t>& sizes, uint64_t reportTime) {
    CJUXLockGuard guard(&m_lock);
    TransactionLevel level(*this);
    for (const auto& [shareId, bytes] : sizes) setLastReportedShareSize(shareId, bytes);
    setPreference(TJUXStringW(u"LastReportedShareTime"), UnsignedText(reportTime));
}

void DatabaseSerialization::getLastReportedShareTime(uint64_t& time) {
    TJUXStringW value;
    time = getPreference(TJUXStringW(u"LastReportedShareTime"), value) ? ParseUnsigned(value) : 0;
}

void DatabaseSerialization::getLastReportedOS(uint32_t& code, uint32_t& detail) {
    // Holding the lock over both reads keeps code and detail from the same setLastReportedOS call;
    // each falls back to 0 on its own.
    CJUXLockGuard guard(&m_lock);
    TJUXStringW value;
    code = getPreference(TJUXStringW(u"LastReportedOSJUX"), value) ? static_cast<uint32_t>(ParseUnsigned(value)) : 0;
    detail = getPreference(TJUXStringW(u"LastReportedOSSpec"), value) ? static_cast<uint32_t>(ParseUnsigned(value)) : 0;
}

void DatabaseSerialization::setLastReportedOS(uint32_t code, uint32_t detail) {
    CJUXLockGuard guard(&m_lock);
    TransactionLevel level(*this);
    setPreference(TJUXStringW(u"LastReportedOSJUX"), UnsignedText(code));
    setPreference(TJUXStringW(u"LastReportedOSSpec"), UnsignedText(detail));
}

// --- Error counters ------------------------------------------------------------------------------

void DatabaseSerialization::addError(int32_t code) {
    CJUXLockGuard guard(&m_lock);
    // open() raises its errors before m_open is set, so those reach the log but not the counters.
    if (!m_open) return;
    int32_t count = 0;
    // Reading and writing under one lock keeps two threads from both storing the same next count.
    // A first error is inserted with 1, a second one updates that row to 2.
    if (getErrorCount(code, count)) {
        updateErrorCount(code, count + 1);
    } else {
        insertError(code);
    }
}

bool DatabaseSerialization::getErrorCount(int32_t code, int32_t& count) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetErrorCount);
    if (s == nullptr) return false;
    s->bindInt(1, code);
    s->step();
    bool found = s->hasRow();
    if (found) count = s->columnInt(0);
    s->reset();
    return found;
}

void DatabaseSerialization::insertError(int32_t code) {
    execute(kStmtInsertError, [&](DatabaseStatement& s) {
        s.bindInt(1, code);
        s.bindInt(2, 1);
    });
}

void DatabaseSerialization::updateErrorCount(int32_t code, int32_t count) {
    execute(kStmtUpdateErrorCount, [&](DatabaseStatement& s) {
        s.bindInt(1, count);
        s.bindInt(2, code);
    });
}

void DatabaseSerialization::getErrors(std::map<int32_t, int32_t>& errors) {
    CJUXLockGuard guard(&m_lock);
    DatabaseStatement* s = prepared(kStmtGetErrors);
    if (s == nullptr) return;
    for (s->step(); s->hasRow(); s->step()) errors[s->columnInt(0)] = s->columnInt(1);
    s->reset();
}

void DatabaseSerialization::deleteAllErrors() { execute(kStmtDeleteAllErrors); }

void DatabaseSerialization::clearErrors(uint64_t reportTime, bool deleteCounters) {
    CJUXLockGuard guard(&m_lock);
    TransactionLevel level(*this);
    // The report time below is stored even when the counters are kept.
    if (deleteCounters) deleteAllErrors();
    setPreference(TJUXStringW(u"LastReportedErrors"), UnsignedText(reportTime));
}

void DatabaseSerialization::getLastReportedErrorsTime(uint64_t& time) {
    TJUXStringW value;
    time = getPreference(TJUXStringW(u"LastReportedErrors"), value) ? ParseUnsigned(value) : 0;
}
