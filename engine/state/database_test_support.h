// Helpers of the state database's tests: a plain second connection that reads and writes a file
// beside the engine's own, and a statement trace of the engine's connection.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

namespace vesku::test {

// A second, independent connection to a database file (or a copy's path).
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path, bool readOnly = false) {
        int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }
    // Reads through a connection someone else owns (the engine's, under the test's control).
    explicit RawDatabase(sqlite3* borrowed) : m_db(borrowed), m_owned(false) {}
    ~RawDatabase() {
        if (m_owned) sqlite3_close(m_db);
    }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    bool ok() const { return m_db != nullptr; }
    sqlite3* handle() const { return m_db; }

    // Runs SQL written by the test itself (fixtures), never data from elsewhere.
    bool exec(const std::string& sql) {
        return m_db != nullptr && sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // Every row of a query, its columns joined by '|' (NULL as "NULL"); "ERROR: ..." on failure.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> result;
        sqlite3_stmt* statement = nullptr;
        if (m_db == nullptr || sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            return {std::string("ERROR: ") + (m_db != nullptr ? sqlite3_errmsg(m_db) : "closed")};
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (i > 0) row += '|';
                const unsigned char* text = sqlite3_column_text(statement, i);
                row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
            }
            result.push_back(row);
        }
        sqlite3_finalize(statement);
        return result;
    }

    // The first column of the first row, or "" when there is none.
    std::string value(const std::string& sql) {
        std::vector<std::string> all = rows(sql);
        return all.empty() ? std::string() : all.front();
    }

private:
    sqlite3* m_db = nullptr;
    bool m_owned = true;
};

// Collects the text of every statement the connection starts, from the moment it is attached.
class StatementTrace {
public:
    explicit StatementTrace(sqlite3* db) : m_db(db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Callback, this); }
    ~StatementTrace() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.clear();
    }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const std::string& t : m_texts) n += t == text ? 1 : 0;
        return n;
    }

private:
    static int Callback(unsigned type, void* context, void* statement, void*) {
        if (type != SQLITE_TRACE_STMT) return 0;
        auto* self = static_cast<StatementTrace*>(context);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_texts.emplace_back(sql != nullptr ? sql : "");
        return 0;
    }

    sqlite3* m_db;
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

}  // namespace vesku::test
