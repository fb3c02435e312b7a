// The change collector's recent-change list at its cap of 100 records: noteRemoteChange (a record moved
// to the end: its row deleted and inserted again, under the collector's lock) against the same delete
// and insert statements on SQLite directly.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/change_collector.h"

namespace {

// Twice the list's cap of 100, so the list can never hold all the files at once.
constexpr uint64_t kFiles = 200;

TJUXStringW Text(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str(), -1); }

void NoteRemoteChange(benchmark::State& state) {
    DatabaseSerialization database(Text(":memory:"));
    database.open();
    database.insertShare(ShareInfo(7, Text("Share"), Text("/home/ann/Vesku"), kShareUpToDate, true, false));
    std::vector<FileState> files;
    for (uint64_t i = 0; i < kFiles; ++i) {
        FileState file(0, 7, Text("folder/file-" + std::to_string(i) + ".txt"), false, false, 1000, 0, 0);
        database.insertFileEntry(file);
        // Copied after the insert, so the copy includes anything insertFileEntry wrote into the
        // record.
        files.push_back(file);
    }
    // Declared before the collector, which is given references to it and to the database, so both
    // outlive the collector.
    MainThread threads;
    ChangeCollector collector(nullptr, database, threads);
    // Fills the list up to its cap first, so the measured loop does not start on a short list.
    for (uint64_t i = 0; i < 100; ++i) collector.noteRemoteChange(files[i], false, true);
    // Steps of 3 share no factor with 200, so the index visits every file once before it repeats:
    // 0, 3 ... 198, then 1, 4 and so on.
    uint64_t next = 0;
    for (auto _ : state) {
        // Half the changes find their file in the list, half push the oldest out.
        collector.noteRemoteChange(files[next % kFiles], false, false);
        next += 3;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    database.close();
}
BENCHMARK(NoteRemoteChange);

// Does the row's delete and insert with statements prepared once outside the loop. The index on
// ModifiedTime is part of the cost, because both statements have to update it.
void RawSqlite(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE LastModifiedFiles (FileEntryID INTEGER PRIMARY KEY, ModifiedTime INTEGER, ModifiedType "
                 "INTEGER); CREATE INDEX LastModifiedFilesModifiedTime_idx ON LastModifiedFiles(ModifiedTime);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* remove = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM LastModifiedFiles WHERE FileEntryID = :fileEntryID;", -1, &remove, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO LastModifiedFiles (FileEntryID, ModifiedTime, ModifiedType) VALUES (:fileEntryID, "
                       ":modifiedTime, :modifiedType);",
                       -1, &insert, nullptr);
    uint64_t next = 0;
    for (auto _ : state) {
        // Ids run from 1 to 200 in the same order as the other benchmark's files: next = 0 gives
        // 1, 198 gives 199 and 201 gives 2.
        const auto id = static_cast<sqlite3_int64>(next % kFiles + 1);
        sqlite3_bind_int64(remove, 1, id);
        // Removes nothing on the first round. From the 201st pass on the id is already there, and
        // without this delete the primary key would refuse the insert.
        sqlite3_step(remove);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(remove);
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(next));
        sqlite3_bind_int(insert, 3, 1);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        next += 3;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Both statements go first, since sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    sqlite3_finalize(remove);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(RawSqlite);

// The goal of 0.3 is met when, for example, the collector handles 300,000 changes a second against
// 1,000,000 for bare SQLite.
VESKU_BENCH_ROW("change collector: noteRemoteChange at the 100-record cap", {"NoteRemoteChange", "items_per_second"},
                {"RawSqlite", "items_per_second"}, vesku::bench::kHigherIsBetter, 0.3);

}  // namespace
