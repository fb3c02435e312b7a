/*
 * Stores one registry hive in an SQLite database: keys are rows linked by parent id, values are
 * rows linked to their key. Hive::Open creates or checks the file; callers then turn a path into a
 * key id with FindKey and hand that id to the value, enumeration and delete methods. Reads take
 * mutex_ and query directly. Changes go through Write, which runs a body in one transaction,
 * commits, touches the file and fires the collected notifications after releasing the lock.
 * Methods ending in Locked expect mutex_ to be held. A storage error sets failed_, after which
 * Write refuses.
 */
#include "platform/registry/registry_hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace vesku::platform::registry {
namespace {

// "VREG": marks a SQLite file as one of our hives, so another program's database is never taken for one.
constexpr int kApplicationId = 0x56524547;
// Kept in the file's user_version. CreateSchema accepts a marked file only with exactly this
// number, so raising it makes existing hives fail with ERROR_BADDB unless a conversion is added
// there.
constexpr int kSchemaVersion = 1;
// A statement waits up to 10 seconds for another connection's lock before SQLite gives up with
// SQLITE_BUSY, which Fail turns into ERROR_SHARING_VIOLATION.
constexpr int kBusyTimeoutMs = 10000;

// One counter for the whole process: whichever hive commits next uses up a failure.
std::atomic<int> g_failCommits{0};

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so a handle to a deleted key
// can't come to mean a newer one. The UNIQUE pairs make names unique without regard to case and
// also index the lookups by folded name. The root is row 1, with a NULL parent, which is where
// walks up the tree stop.
const char* const kSchema =
    "CREATE TABLE reg_key ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " written INTEGER NOT NULL DEFAULT 0,"
    " changes INTEGER NOT NULL DEFAULT 0,"
    " tree_changes INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE (parent, folded));"
    "CREATE TABLE reg_value ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE (key, folded));"
    "INSERT INTO reg_key (id, parent, name, folded) VALUES (1, NULL, '', '');";

// Encodes without checking, so surrogates must be filtered out before, as MakeName does. U+00E9
// takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void AppendUtf8(char32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Ends a statement's use; the statement stays prepared for the next call.
struct StatementScope {
    sqlite3_stmt* statement;
    ~StatementScope() {
        // A select that has returned a row stays active until it is reset, and would keep its read
        // snapshot open, hiding later commits of other processes.
        sqlite3_reset(statement);
        // Drops pointers bound with SQLITE_STATIC, which are not valid beyond the call that bound
        // them.
        sqlite3_clear_bindings(statement);
    }
};

// The length is passed explicitly, and SQLITE_TRANSIENT makes SQLite copy the text, so the string
// may go away before the statement runs.
void BindName(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The text is fetched before its byte count, since the count belongs to the form the column was
// last converted to. A NULL column reads as an empty string.
std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

void BindKeyAndIndex(sqlite3_stmt* statement, int64_t key, DWORD index) {
    sqlite3_bind_int64(statement, 1, key);
    sqlite3_bind_int64(statement, 2, index);
}

void ReadValueRow(sqlite3_stmt* statement, ValueRecord* value) {
    value->name = ColumnText(statement, 0);
    value->type = static_cast<DWORD>(sqlite3_column_int64(statement, 1));
    // SQLite gives a null pointer for an empty blob; the byte count is then 0, so the assigned
    // range is empty.
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(statement, 2));
    value->data.assign(data, data + sqlite3_column_bytes(statement, 2));
}

uint64_t NowFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeToUint64(now);
}

bool IsStorageFailure(int rc) {
    // Extended result codes keep the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and
    // 778 & 0xFF is 10, SQLITE_IOERR.
    const int primary = rc & 0xFF;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
           primary == SQLITE_CANTOPEN;
}

}  // namespace

// Builds both UTF-8 forms of a UTF-16 name: text keeps the case, folded is what lookups compare.
// Reading stops at the first NUL, and an unpaired surrogate fails. An empty name succeeds with
// both forms empty. On failure out may hold part of the name, so callers must drop it.
bool MakeName(std::u16string_view name, size_t maxLength, Name* out) {
    out->text.clear();
    out->folded.clear();
    size_t units = 0;
    for (size_t i = 0; i < name.size() && name[i] != 0; ++i, ++units) {
        char32_t cp = name[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
            // The limit counts UTF-16 units, not code points, so a surrogate pair counts as two.
            ++units;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        AppendUtf8(cp, &out->text);
        AppendUtf8(SimpleCaseFold(cp), &out->folded);
    }
    return units <= maxLength;
}

// Cuts a path into folded names, so that "\A\\B\" gives just A and B. An empty path, or one made
// of separators alone, succeeds with no names, which FindKey and DeleteKey take as the starting
// key itself. On failure the components before the bad one stay in out.
bool SplitKeyPath(std::u16string_view path, std::vector<Name>* out) {
    out->clear();
    size_t end = path.find(u'\0');
    if (end != std::u16string_view::npos) path = path.substr(0, end);
    while (!path.empty()) {
        const size_t cut = path.find(u'\\');
        const std::u16string_view part = path.substr(0, cut);
        if (!part.empty()) {
            Name name;
            // A single component that is too long or badly formed fails the whole path, before the
            // hive is touched.
            if (!MakeName(part, 255, &name)) return false;
            out->push_back(std::move(name));
        }
        if (cut == std::u16string_view::npos) break;
        path = path.substr(cut + 1);
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // UTF-16 needs no more units than the UTF-8 text has bytes, so one reservation is enough.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const int length = DecodeUtf8Sequence(text.data() + i, text.size() - i, &cp);
        if (length == 0) {
            // The hive writes only well-formed text; a damaged byte reads as U+FFFD.
            out.push_back(u'\uFFFD');
            // Moves on by one byte only, so that valid text right after the damage is still
            // decoded.
            ++i;
            continue;
        }
        i += static_cast<size_t>(length);
        if (cp >= 0x10000) {
            // The reverse of the step in MakeName: U+1F600 leaves 0xF600, whose upper part 0x3D
            // gives D83D and lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

Hive::Hive(std::string path) : path_(std::move(path)) {}

Hive::~Hive() {
    // The watcher thread is stopped and joined before anything else goes, so it can't run on with
    // closed descriptors or a closed connection.
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        if (write(stopFd_, &one, sizeof(one)) < 0) {
            // The eventfd cannot be full with one write; nothing else to do.
        }
        watcher_.join();
    }
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (stopFd_ >= 0) close(stopFd_);
    // Statements go before the connection: sqlite3_close_v2 puts off the real close while any
    // statement is left.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    // Last on purpose: closing any descriptor of a file drops the POSIX locks the process holds on
    // it, including those SQLite holds through its own descriptor.
    if (fd_ >= 0) close(fd_);
}

// Returns null with *error set when the file can't be opened or is refused, and a ready hive with
// *error 0 otherwise. O_NOFOLLOW makes a symbolic link at this path fail.
std::shared_ptr<Hive> Hive::Open(const std::string& path, DWORD* error) {
    // Made 0600 before SQLite sees it: SQLite gives its -wal and -shm files the mode of the database.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = ErrnoToError(errno);
        return nullptr;
    }
    // The hive exists before Initialise runs, so on failure its destructor closes whatever had
    // been opened by then.
    std::shared_ptr<Hive> hive(new Hive(path));
    *error = hive->Initialise(fd);
    if (*error != 0) return nullptr;
    return hive;
}

DWORD Hive::Initialise(int fd) {
    // Stored before the first check, so that each early return leaves the descriptor to the
    // destructor.
    fd_ = fd;
    struct stat info {};
    if (fstat(fd_, &info) != 0) return ErrnoToError(errno);
    if (!S_ISREG(info.st_mode)) return ERROR_BADDB;
    // Takes access from group and others on a file that already existed: 0644 & 077 is 044, so its
    // mode becomes 0600.
    if ((info.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0) return ErrnoToError(errno);
    // Side files left by an earlier run keep the mode they were made with, so they are narrowed
    // too. They may well be absent, and a failure here doesn't stop the open.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path_ + suffix;
        struct stat sideInfo {};
        if (lstat(side.c_str(), &sideInfo) == 0 && S_ISREG(sideInfo.st_mode) && (sideInfo.st_mode & 077) != 0) {
            chmod(side.c_str(), 0600);
        }
    }
    // Without SQLITE_OPEN_CREATE, since the file exists by now. NOMUTEX turns off SQLite's own
    // locking of the connection, so once the hive is shared every use of db_ needs mutex_.
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return ERROR_BADDB;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Reading the header first: a file that is not a database fails here, before anything is written.
    sqlite3_stmt* statement = Prepare("PRAGMA application_id");
    if (statement == nullptr) return ERROR_BADDB;
    int applicationId = 0;
    {
        // The inner block resets this statement before the journal mode changes; SQLite can't
        // switch to WAL while a read is still open on the connection.
        StatementScope scope{statement};
        rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW) return ERROR_BADDB;
        applicationId = sqlite3_column_int(statement, 0);
    }
    if (applicationId != kApplicationId) {
        // Only an empty database may become a hive; someone else's is left as it is.
        sqlite3_stmt* tables = Prepare("SELECT count(*) FROM sqlite_master");
        if (tables == nullptr) return ERROR_BADDB;
        StatementScope scope{tables};
        if (applicationId != 0 || sqlite3_step(tables) != SQLITE_ROW || sqlite3_column_int(tables, 0) != 0) {
            return ERROR_BADDB;
        }
    }
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) return ERROR_BADDB;
    // With WAL, NORMAL syncs at checkpoints rather than at each commit: a power cut may lose the
    // latest commits but leaves the database consistent.
    if (sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) return ERROR_BADDB;
    return CreateSchema();
}

// Runs at each open. BEGIN IMMEDIATE takes the write lock first, so of two processes that open a
// new hive together, one creates the tables and the other then finds them made.
DWORD Hive::CreateSchema() {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return ERROR_BADDB;
    auto readInt = [this](const char* sql) {
        sqlite3_stmt* statement = Prepare(sql);
        // -1 matches neither accepted state below, so a failed read ends in ERROR_BADDB and not in
        // a new schema.
        if (statement == nullptr) return -1;
        StatementScope scope{statement};
        return sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    };
    // Checked again inside the transaction: another process may have made the hive meanwhile.
    const int applicationId = readInt("PRAGMA application_id");
    const int version = readInt("PRAGMA user_version");
    const int tables = readInt("SELECT count(*) FROM sqlite_master");
    DWORD result = 0;
    if (applicationId == kApplicationId && version == kSchemaVersion) {
        result = 0;
    } else if (applicationId == 0 && version == 0 && tables == 0) {
        // Tables, root row and both header marks are written in one transaction, so no process can
        // see a marked file without its tables.
        const std::string script = std::string(kSchema) + "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                   ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
        if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) result = ERROR_BADDB;
    } else {
        // Someone else's database, or a newer format of ours: never touched.
        result = ERROR_BADDB;
    }
    if (result == 0 && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_BADDB;
}

// Gives the one cached statement for this SQL, which the hive owns until its destructor. A
// callback must not run the same SQL as the statement it is called from, as both would share one
// cursor. A failed prepare gives null and is not cached, so the next call tries again.
sqlite3_stmt* Hive::Prepare(const char* sql) {
    const auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        return nullptr;
    }
    statements_.emplace(sql, statement);
    return statement;
}

// Maps an SQLite error to a registry one. Reads come through here too, so a storage error during a
// read also makes later writes refuse.
DWORD Hive::Fail(int rc) {
    if (IsStorageFailure(rc)) {
        failed_.store(true, std::memory_order_release);
        return ERROR_BADDB;
    }
    const int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ERROR_SHARING_VIOLATION;
    if (primary == SQLITE_NOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_BADDB;
}

void Hive::FailCommitsForTesting(int count) { g_failCommits.store(count); }

// Runs body in one transaction with mutex_ held, so body should use only the Locked methods. A
// result of 0 commits; anything else rolls back and is returned, so a body may give up halfway
// without undoing its steps.
template <class Body>
DWORD Hive::Write(Body body) {
    std::vector<std::function<void()>> fired;
    DWORD result = 0;
    {
        std::lock_guard lock(mutex_);
        if (failed()) return ERROR_BADDB;
        // IMMEDIATE takes the write lock at the start, so what body checks, such as whether a key
        // exists, can't be changed by another process before the commit.
        int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return Fail(rc);
        result = body();
        if (result == 0) {
            if (g_failCommits.load() > 0) {
                g_failCommits.fetch_sub(1);
                // COMMIT is skipped here, so the transaction is still open and the rollback below
                // undoes it.
                rc = SQLITE_IOERR_WRITE;
            } else {
                rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            }
            if (rc != SQLITE_OK) result = Fail(rc);
        }
        if (result != 0) {
            // After some errors SQLite has already rolled back by itself; autocommit is then on
            // again and a ROLLBACK would only fail.
            if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return result;
        }
        TouchFile();
        fired = CollectFiredLocked();
    }
    // Run after the lock is released, so that a callback doesn't execute with mutex_ held.
    for (auto& signal : fired) signal();
    return result;
}

void Hive::TouchFile() {
    // Watchers in other processes wake on this change of the file's times, which comes only after the
    // commit is visible to readers (the WAL's own writes come before that).
    futimens(fd_, nullptr);
}

// For statements that return no rows: anything but SQLITE_DONE counts as a failure. Zero affected
// rows is still success, so DeleteValue checks the count itself.
template <class Bind>
DWORD Hive::ExecLocked(const char* sql, Bind bind) {
    sqlite3_stmt* statement = Prepare(sql);
    if (statement == nullptr) return Fail(sqlite3_errcode(db_));
    StatementScope scope{statement};
    bind(statement);
    const int rc = sqlite3_step(statement);
    return rc == SQLITE_DONE ? 0 : Fail(rc);
}

// Reads the first row at most. No row is not an error: the result is 0 with *found false, and the
// caller picks the code. read must copy what it needs, because the row is gone once the statement
// is reset on return.
template <class Bind, class Read>
DWORD Hive::RowLocked(const char* sql, Bind bind, Read read, bool* found) {
    *found = false;
    sqlite3_stmt* statement = Prepare(sql);
    if (statement == nullptr) return Fail(sqlite3_errcode(db_));
    StatementScope scope{statement};
    bind(statement);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        *found = true;
        read(statement);
        return 0;
    }
    return rc == SQLITE_DONE ? 0 : Fail(rc);
}

// Tells an empty answer from a dead key: a key that still exists gives none, a deleted one
// ERROR_KEY_DELETED. Asked only after a miss, so successful reads pay nothing for it.
DWORD Hive::NothingInLocked(int64_t key, DWORD none) {
    const DWORD alive = KeyExistsLocked(key);
    return alive != 0 ? alive : none;
}

DWORD Hive::KeyExistsLocked(int64_t id) {
    bool found = false;
    const DWORD result = RowLocked(
        "SELECT 1 FROM reg_key WHERE id = ?1", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); },
        [](sqlite3_stmt*) {}, &found);
    return result != 0 ? result : found ? 0 : ERROR_KEY_DELETED;
}

DWORD Hive::CheckKey(int64_t id) {
    std::lock_guard lock(mutex_);
    return KeyExistsLocked(id);
}

DWORD Hive::LookupChildLocked(int64_t parent, const Name& name, int64_t* id) {
    bool found = false;
    const DWORD result = RowLocked(
        "SELECT id FROM reg_key WHERE parent = ?1 AND folded = ?2",
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, parent);
            BindName(s, 2, name.folded);
        },
        [&](sqlite3_stmt* s) { *id = sqlite3_column_int64(s, 0); }, &found);
    return result != 0 ? result : found ? 0 : ERROR_FILE_NOT_FOUND;
}

// Counts a change of the key itself and, for subtree watches, of the key and every key above it. The
// chain is walked here rather than in a recursive query: that one needs a temp table on every write.
DWORD Hive::TouchKeyLocked(int64_t id) {
    // written moves only for the key itself, not for the keys above. For key 7 below 3 below root
    // 1, changes rises on 7 and tree_changes on 7, 3 and 1.
    DWORD result =
        ExecLocked("UPDATE reg_key SET changes = changes + 1, written = ?2 WHERE id = ?1", [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_int64(s, 2, static_cast<int64_t>(NowFileTime()));
        });
    // Keys form a tree rooted at 1; the bound only guards against a damaged file's cycle.
    for (int depth = 0; result == 0 && id != 0 && depth < 100000; ++depth) {
        const auto bindId = [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); };
        result = ExecLocked("UPDATE reg_key SET tree_changes = tree_changes + 1 WHERE id = ?1", bindId);
        if (result != 0) break;
        int64_t above = 0;
        bool found = false;
        result = RowLocked(
            "SELECT parent FROM reg_key WHERE id = ?1", bindId,
            [&](sqlite3_stmt* s) { above = sqlite3_column_type(s, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(s, 0); },
            &found);
        // The root's NULL parent and a missing row both give 0, which ends the walk.
        id = found ? above : 0;
    }
    return result;
}

// Walks path from parent and gives the id of its last key; an empty path gives parent itself.
// *created tells about the last component only. Missing keys are made in one transaction, so a
// failure leaves none of them behind.
DWORD Hive::FindKey(int64_t parent, const std::vector<Name>& path, bool create, int64_t* id, bool* created) {
    *created = false;
    {
        // Most opens find every key: no write transaction for them.
        std::lock_guard lock(mutex_);
        DWORD result = KeyExistsLocked(parent);
        if (result != 0) return result;
        int64_t current = parent;
        for (const Name& name : path) {
            result = LookupChildLocked(current, name, &current);
            if (result != 0) break;
        }
        if (result == 0) {
            *id = current;
            return 0;
        }
        if (result != ERROR_FILE_NOT_FOUND || !create) return result;
    }
    // The walk starts again from parent, because the lock was released in between and another
    // thread or process may have created or deleted keys.
    return Write([&]() -> DWORD {
        DWORD result = KeyExistsLocked(parent);
        if (result != 0) return result;
        int64_t current = parent;
        for (const Name& name : path) {
            int64_t child = 0;
            result = LookupChildLocked(current, name, &child);
            if (result == ERROR_FILE_NOT_FOUND) {
                result = ExecLocked("INSERT INTO reg_key (parent, name, folded, written) VALUES (?1, ?2, ?3, ?4)",
                                    [&](sqlite3_stmt* s) {
                                        sqlite3_bind_int64(s, 1, current);
                                        BindName(s, 2, name.text);
                                        BindName(s, 3, name.folded);
                                        sqlite3_bind_int64(s, 4, static_cast<int64_t>(NowFileTime()));
                                    });
                if (result != 0) return result;
                child = sqlite3_last_insert_rowid(db_);
                // The new key is a change of the key that holds it, so that one is touched, not
                // the child.
                result = TouchKeyLocked(current);
                if (result != 0) return result;
                *created = true;
            } else if (result != 0) {
                return result;
            } else {
                *created = false;
            }
            current = child;
        }
        *id = current;
        return 0;
    });
}

DWORD Hive::QueryValue(int64_t key, const Name& name, ValueRecord* value) {
    std::lock_guard lock(mutex_);
    bool found = false;
    const DWORD result = RowLocked(
        "SELECT name, type, data FROM reg_value WHERE key = ?1 AND folded = ?2",
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, key);
            BindName(s, 2, name.folded);
        },
        [&](sqlite3_stmt* s) { ReadValueRow(s, value); }, &found);
    // Deleting a key removes its values in the same transaction, so a row that was found needs no
    // check that the key is alive.
    return result != 0 ? result : found ? 0 : NothingInLocked(key, ERROR_FILE_NOT_FOUND);
}

DWORD Hive::SetValue(int64_t key, const Name& name, DWORD type, const BYTE* data, size_t size) {
    return Write([&]() -> DWORD {
        DWORD result = KeyExistsLocked(key);
        if (result != 0) return result;
        // An update in place keeps the value's id, and so its place in the enumeration order.
        static const char* const kUpsert =
            "INSERT INTO reg_value (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type, data = excluded.data";
        result = ExecLocked(kUpsert, [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, key);
            BindName(s, 2, name.text);
            BindName(s, 3, name.folded);
            sqlite3_bind_int64(s, 4, type);
            // A null pointer would bind SQL NULL, which the NOT NULL column refuses, so empty data
            // is bound as a zero-length blob. SQLITE_STATIC avoids a copy: the caller's buffer
            // outlives the step inside ExecLocked.
            sqlite3_bind_blob(s, 5, size != 0 ? data : reinterpret_cast<const BYTE*>(""), static_cast<int>(size),
                              SQLITE_STATIC);
        });
        return result != 0 ? result : TouchKeyLocked(key);
    });
}

DWORD Hive::DeleteValue(int64_t key, const Name& name) {
    return Write([&]() -> DWORD {
        DWORD result = KeyExistsLocked(key);
        if (result != 0) return result;
        result = ExecLocked("DELETE FROM reg_value WHERE key = ?1 AND folded = ?2", [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, key);
            BindName(s, 2, name.folded);
        });
        if (result != 0) return result;
        // Must come before TouchKeyLocked, whose updates would replace the count. The error makes
        // Write roll back, so deleting a missing value counts as no change.
        if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
        return TouchKeyLocked(key);
    });
}

DWORD Hive::CountSubKeysLocked(int64_t id, int64_t* count) {
    bool found = false;
    const DWORD result = RowLocked(
        "SELECT count(*) FROM reg_key WHERE parent = ?1", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); },
        [&](sqlite3_stmt* s) { *count = sqlite3_column_int64(s, 0); }, &found);
    return result != 0 ? result : found ? 0 : ERROR_BADDB;
}

// Serves the plain delete as well: without subkeys, down holds only the starting id. Needs an open
// transaction, or a failure between the two steps would leave a key stripped of its values.
DWORD Hive::DeleteTreeLocked(int64_t id) {
    // Values first, while the keys that name them can still be found.
    static const char* const kSteps[] = {
        "WITH RECURSIVE down(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_key k JOIN down ON k.parent = down.id)"
        " DELETE FROM reg_value WHERE key IN down",
        "WITH RECURSIVE down(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_key k JOIN down ON k.parent = down.id)"
        " DELETE FROM reg_key WHERE id IN down",
    };
    for (const char* sql : kSteps) {
        const DWORD result = ExecLocked(sql, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); });
        if (result != 0) return result;
    }
    return 0;
}

DWORD Hive::DeleteKey(int64_t parent, const std::vector<Name>& path, bool tree) {
    return Write([&]() -> DWORD {
        DWORD result = KeyExistsLocked(parent);
        if (result != 0) return result;
        int64_t target = parent;
        int64_t above = 0;
        for (const Name& name : path) {
            // above trails one step behind target: for "A\B" it ends as the id of A and target as
            // the id of B.
            above = target;
            result = LookupChildLocked(target, name, &target);
            if (result != 0) return result;
        }
        if (target == kRootKeyId) return ERROR_ACCESS_DENIED;
        // Only an empty path leaves above at 0; the key being deleted is then the starting one,
        // and its parent is read while its row still exists.
        if (above == 0) {
            bool found = false;
            result = RowLocked(
                "SELECT parent FROM reg_key WHERE id = ?1", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, target); },
                [&](sqlite3_stmt* s) { above = sqlite3_column_int64(s, 0); }, &found);
            if (result != 0) return result;
            if (!found) return ERROR_KEY_DELETED;
        }
        if (!tree) {
            int64_t subKeys = 0;
            // Counted inside the write transaction, so no other process can add a subkey between
            // this check and the delete.
            result = CountSubKeysLocked(target, &subKeys);
            if (result != 0) return result;
            if (subKeys != 0) return ERROR_ACCESS_DENIED;
        }
        result = DeleteTreeLocked(target);
        // The deleted row can't record the change any more, so it is counted on the parent and the
        // keys above it.
        return result != 0 ? result : TouchKeyLocked(above);
    });
}

// Each call is a fresh query, so changes shift the indexes: after subkey 0 is deleted, the former
// subkey 1 answers to index 0. The order is that of the folded names' UTF-8 bytes.
DWORD Hive::EnumKey(int64_t key, DWORD index, std::string* name, uint64_t* lastWrite) {
    std::lock_guard lock(mutex_);
    bool found = false;
    const DWORD result = RowLocked(
        "SELECT name, written FROM reg_key WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
        [&](sqlite3_stmt* s) { BindKeyAndIndex(s, key, index); },
        [&](sqlite3_stmt* s) {
            *name = ColumnText(s, 0);
            *lastWrite = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
        },
        &found);
    return result != 0 ? result : found ? 0 : NothingInLocked(key, ERROR_NO_MORE_ITEMS);
}

// Ordering by id gives creation order. A value that is deleted and set again gets a new id and
// moves to the end.
DWORD Hive::EnumValue(int64_t key, DWORD index, ValueRecord* value) {
    std::lock_guard lock(mutex_);
    bool found = false;
    const DWORD result = RowLocked(
        "SELECT name, type, data FROM reg_value WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
        [&](sqlite3_stmt* s) { BindKeyAndIndex(s, key, index); }, [&](sqlite3_stmt* s) { ReadValueRow(s, value); },
        &found);
    return result != 0 ? result : found ? 0 : NothingInLocked(key, ERROR_NO_MORE_ITEMS);
}

DWORD Hive::QueryInfo(int64_t key, KeyInfo* info) {
    std::lock_guard lock(mutex_);
    *info = KeyInfo{};
    DWORD result = KeyExistsLocked(key);
    if (result != 0) return result;
    sqlite3_stmt* keys = Prepare("SELECT name FROM reg_key WHERE parent = ?1");
    sqlite3_stmt* values = Prepare("SELECT name, length(data) FROM reg_value WHERE key = ?1");
    if (keys == nullptr || values == nullptr) return Fail(sqlite3_errcode(db_));
    int rc;
    {
        StatementScope scope{keys};
        sqlite3_bind_int64(keys, 1, key);
        while ((rc = sqlite3_step(keys)) == SQLITE_ROW) {
            ++info->subKeys;
            // Lengths are reported in UTF-16 units, so the stored UTF-8 is converted first:
            // U+1F600 takes 4 bytes in the file but counts as 2.
            const DWORD length = static_cast<DWORD>(Utf8ToUtf16(ColumnText(keys, 0)).size());
            if (length > info->maxSubKeyLength) info->maxSubKeyLength = length;
        }
        if (rc != SQLITE_DONE) return Fail(rc);
    }
    {
        StatementScope scope{values};
        sqlite3_bind_int64(values, 1, key);
        while ((rc = sqlite3_step(values)) == SQLITE_ROW) {
            ++info->values;
            const DWORD length = static_cast<DWORD>(Utf8ToUtf16(ColumnText(values, 0)).size());
            if (length > info->maxValueNameLength) info->maxValueNameLength = length;
            const DWORD size = static_cast<DWORD>(sqlite3_column_int64(values, 1));
            if (size > info->maxValueLength) info->maxValueLength = size;
        }
        if (rc != SQLITE_DONE) return Fail(rc);
    }
    bool found = false;
    result = RowLocked(
        "SELECT written FROM reg_key WHERE id = ?1", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, key); },
        [&](sqlite3_stmt* s) { info->lastWrite = static_cast<uint64_t>(sqlite3_column_int64(s, 0)); }, &found);
    // The queries here don't share a transaction, so another process may delete the key after the
    // first check; the missing row shows it.
    return result != 0 ? result : found ? 0 : ERROR_KEY_DELETED;
}

}  // namespace vesku::platform::registry
