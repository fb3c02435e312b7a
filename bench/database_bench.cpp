// State database speed, each against plain SQLite doing the same work in the same run:
// - insertFileEntry and updateFileState per second (entries with 2-3 vector entries, the commit
//   thread running) against the same rows inserted with prepared statements in one transaction;
// - the paged subtree listing of 100k entries, with its pauses between pages and without them (a
//   clock that jumps over every pause), against one plain SELECT of the same rows;
// - open (with its vacuum) of a file of 100k entries.
//
// Everything runs in a scratch folder under /tmp, removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_row.h"
#include "engine/state/database_serialization.h"
#include "platform/time/clock.h"

namespace {

// Times database calls by running DatabaseSerialization and plain SQLite over rows generated from
// a running index, so both sides store comparable data. FreshPath clears a name in the scratch
// folder before a database is made there, and ListedFile keeps filled databases by size, so the
// listing, map, select and open benchmarks share them. Filling happens ahead of the timed loops.
// The comparison rows at the end find results by their registered names, so an argument or
// iteration count changed in a BENCHMARK line must be changed in those strings too, this
// constant's 100000 included.
constexpr int kListedEntries = 100000;

// The scratch folder, made on first use and removed with everything in it at exit.
struct Scratch {
    Scratch() {
        // mkdtemp replaces the trailing X characters in place, which is why the pattern is a
        // writable string. If it fails, path stays empty.
        std::string pattern = (std::filesystem::temp_directory_path() / "vesku-db-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    // An empty path means that no folder was made, so nothing is removed. The error_code overload
    // reports a failed removal through its argument instead of throwing out of a destructor.
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

std::filesystem::path ScratchFolder() {
    static Scratch scratch;
    // Without a scratch folder the databases go straight into /tmp, and the destructor above then
    // leaves them there.
    return scratch.path.empty() ? std::filesystem::path("/tmp") : scratch.path;
}

TJUXStringW Wide(const std::string& text) {
    TJUXStringW wide;
    wide.AssignUtf8Text(text.c_str(), static_cast<int64_t>(text.size()));
    return wide;
}

std::string FreshPath(const std::string& name) {
    std::filesystem::path path = ScratchFolder() / name;
    // In WAL mode SQLite keeps two side files next to the database. They go together with it, so
    // that a repeated run starts from an empty database and not from an old log. Removing a file
    // that does not exist is not an error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    return path.string();
}

// The index alone decides the row. Entry(250) has the path "dir50/file250", the numbers 1250 and
// 251 that BM_PlainSqliteInsert binds as Size and DBVersion, and the vector pairs 5:1 and 6:250.
// As 250 is even it also gets a third pair, so the average is 2.5 pairs per entry. The full index
// in the file name keeps paths distinct.
FileState Entry(int i) {
    FileState state(0, 1, Wide("dir" + std::to_string(i % 100) + "/file" + std::to_string(i)), false, false, 1000 + i,
                    static_cast<uint64_t>(i + 1), 133'485'408'000'000'000ull);
    state.versionVector = VersionVector({{5, 1}, {6, static_cast<uint64_t>(i)}});
    if (i % 2 == 0) state.versionVector.append(VersionVector::kStorageClientId, 1);
    return state;
}

// The share number 1 is the one Entry writes and the listings ask for, so the three must change
// together.
void AddShare(DatabaseSerialization& db) {
    ShareInfo share(1, Wide("Work"), Wide("/home/ann/Work"), kShareUpToDate, true, false);
    db.insertShare(share);
}

void BM_InsertFileEntry(benchmark::State& state) {
    DatabaseSerialization db(Wide(FreshPath("insert.db")));
    if (!db.open()) state.SkipWithError("open failed");
    AddShare(db);
    int i = 0;
    for (auto _ : state) {
        // Building the entry is inside the timed loop, just as the plain benchmark builds its path
        // string there. The growing index gives each insert a new path.
        FileState entry = Entry(i++);
        db.insertFileEntry(entry);
    }
    state.SetItemsProcessed(i);
    // The timer stops when the loop ends, so closing is not part of the rate.
    db.close();
}
// A fixed count makes the table grow to the same size in each run. It also becomes part of the
// result name, "/iterations:100000", which the comparison row looks up.
BENCHMARK(BM_InsertFileEntry)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_UpdateFileState(benchmark::State& state) {
    DatabaseSerialization db(Wide(FreshPath("update.db")));
    if (!db.open()) state.SkipWithError("open failed");
    AddShare(db);
    std::vector<FileState> entries;
    for (int i = 0; i < 10000; ++i) {
        entries.push_back(Entry(i));
        db.insertFileEntry(entries.back());
    }
    db.setPreference(Wide("x"), Wide("y"));
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps around: 100,000 updates over 10,000 entries touch each one ten times.
        // The reference keeps the incremented vector in the list, so the next pass continues from
        // it instead of writing the same state again.
        FileState& entry = entries[i++ % entries.size()];
        VersionVector::increment(entry.versionVector, 5);
        db.updateFileState(entry);
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
    db.close();
}
BENCHMARK(BM_UpdateFileState)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// The same rows with prepared statements in one transaction on the same settings.
void BM_PlainSqliteInsert(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(FreshPath("plain.db").c_str(), &db);
    // The tables are created without IF NOT EXISTS, so this needs the empty file FreshPath
    // provides. The closing BEGIN opens the transaction that holds the inserts until the COMMIT
    // after the loop.
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE FileEntries (ID integer PRIMARY KEY AUTOINCREMENT NOT NULL, ShareID integer NOT NULL, "
                 "Path varchar(255) NOT NULL, LowCasePath varchar(255) NOT NULL, Size integer NOT NULL, LastModified "
                 "timestamp NOT NULL, Directory bit NOT NULL, Deleted bit NOT NULL, DBVersion integer, ContentHash "
                 "varchar(64) NOT NULL, OnStorage bit default 0);"
                 "CREATE UNIQUE INDEX A ON FileEntries(ShareID, LowCasePath);"
                 "CREATE UNIQUE INDEX B ON FileEntries(ShareID, DBVersion);"
                 "CREATE TABLE VersionVector (FileEntryID integer NOT NULL, ClientID integer NOT NULL, VersionNumber "
                 "integer NOT NULL, PRIMARY KEY (FileEntryID, ClientID)); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* vector = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO FileEntries (ShareID, Path, LowCasePath, Size, LastModified, Directory, Deleted, "
                       "DBVersion, ContentHash) VALUES (1, ?, ?, ?, '2024-01-01 00:00:00.000', 0, 0, ?, '');",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO VersionVector VALUES (?, ?, ?);", -1, &vector, nullptr);
    int i = 0;
    for (auto _ : state) {
        std::string path = "dir" + std::to_string(i % 100) + "/file" + std::to_string(i);
        // SQLITE_TRANSIENT makes SQLite copy the text, as the string dies at the end of the
        // iteration while the binding survives a reset. The same text serves as LowCasePath
        // because the generated paths are already lower case.
        sqlite3_bind_text(insert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, 1000 + i);
        sqlite3_bind_int64(insert, 4, i + 1);
        sqlite3_step(insert);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        // ID is an integer primary key and so an alias of the rowid, which makes this the key for
        // the vector rows. It has to be read before they are inserted, since those inserts may
        // change the last rowid.
        sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        // The same row counts as in Entry: index 4 writes clients 0, 1 and 2, index 5 only 0 and
        // 1.
        for (int client = 0; client < 2 + (i % 2 == 0 ? 1 : 0); ++client) {
            sqlite3_bind_int64(vector, 1, id);
            sqlite3_bind_int64(vector, 2, client);
            sqlite3_bind_int64(vector, 3, 1);
            sqlite3_step(vector);
            sqlite3_reset(vector);
        }
        ++i;
    }
    // This runs after the timer has stopped, so the measured rate covers the inserts without the
    // commit.
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    state.SetItemsProcessed(i);
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(insert);
    sqlite3_finalize(vector);
    sqlite3_close(db);
}
BENCHMARK(BM_PlainSqliteInsert)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// A file of `entries` entries, made once per size.
const std::string& ListedFile(int entries = kListedEntries) {
    // References into a std::map stay valid when other sizes are added, so callers may hold on to
    // the returned path.
    static std::map<int, std::string> files;
    auto found = files.find(entries);
    if (found != files.end()) return found->second;
    std::string file = FreshPath("listed-" + std::to_string(entries) + ".db");
    {
        DatabaseSerialization db(Wide(file));
        db.open();
        AddShare(db);
        // One transaction around the whole fill spares a commit per entry.
        db.beginTransaction();
        for (int i = 0; i < entries; ++i) {
            FileState entry = Entry(i);
            db.insertFileEntry(entry);
        }
        db.endTransaction();
        db.close();
    }
    return files.emplace(entries, file).first->second;
}

// A clock whose every reading is 10 ms later than the last: pauses end at once.
class JumpingClock : public vesku::platform::ClockSource {
public:
    // fetch_add returns the old value, so adding 10 again gives the new one: the first reading is
    // 1,000,010, the second 1,000,020. The counter is atomic because the database's own thread
    // reads the clock as well, and mutable because the method is const.
    uint64_t TickMs() const override { return m_ticks.fetch_add(10) + 10; }
    uint64_t FileTimeNow() const override { return 133'485'408'000'000'000ull; }
    int32_t UtcOffsetSeconds() const override { return 0; }

private:
    mutable std::atomic<uint64_t> m_ticks{1'000'000};
};

void ListUnderPath(benchmark::State& state, bool pauses) {
    // Fetched before the clock is swapped, so a file that still has to be built is filled on the
    // normal clock.
    const std::string& file = ListedFile(static_cast<int>(state.range(0)));
    JumpingClock clock;
    const vesku::platform::ClockSource* previous = nullptr;
    // Swapped in before the database opens. The clock object is declared outside the block below,
    // so it outlives the database that reads it.
    if (!pauses) previous = vesku::platform::SetClockSource(&clock);
    {
        DatabaseSerialization db(Wide(file));
        db.open();
        size_t rows = 0;
        for (auto _ : state) {
            // A new map per pass means that freeing the previous listing is timed too, as it is in
            // BM_PathMapOfListedEntries.
            FileStateMap entries;
            db.getEntriesUnderPath(1, Wide(""), entries);
            rows = entries.size();
        }
        state.counters["rows"] = static_cast<double>(rows);
        // Each pass lists the same unchanged file, so the last row count stands for them all.
        state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
        if (!pauses) vesku::platform::SetClockSource(previous);  // before close: the thread's wait ends on it
        db.close();
    }
}

void BM_EntriesUnderPathWithPauses(benchmark::State& state) { ListUnderPath(state, true); }
// Wall time is needed here, because CPU time would leave out the pauses spent waiting.
BENCHMARK(BM_EntriesUnderPathWithPauses)->Arg(kListedEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EntriesUnderPathWithoutPauses(benchmark::State& state) { ListUnderPath(state, false); }
BENCHMARK(BM_EntriesUnderPathWithoutPauses)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(kListedEntries)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The listing's output alone: the same entries, in the order the listing reads them (by ID), put into the
// map by path as the listing does (in one batch) and freed again, without the database. Its rate beside the listing's
// says what share of a listed row the map takes at each size.
void BM_PathMapOfListedEntries(benchmark::State& state) {
    std::vector<FileState> rows;
    {
        DatabaseSerialization db(Wide(ListedFile(static_cast<int>(state.range(0)))));
        db.open();
        FileStateMap listed;
        db.getEntriesUnderPath(1, Wide(""), listed);
        db.close();
        // The listing arrives keyed by path, so the entries are copied out and sorted back into ID
        // order.
        for (auto& [path, entry] : listed) rows.push_back(entry);
        std::sort(rows.begin(), rows.end(),
                  [](const FileState& a, const FileState& b) { return a.entryId < b.entryId; });
    }
    for (auto _ : state) {
        // insertStates is given the vector to consume, so each pass needs its own copy, made while
        // the timer is stopped.
        state.PauseTiming();
        std::vector<FileState> copies = rows;
        state.ResumeTiming();
        {
            // The map dies at the end of this block with the timer running, which puts its release
            // into the measurement.
            FileStateMap entries;
            entries.insertStates(std::move(copies));
            benchmark::DoNotOptimize(entries.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_PathMapOfListedEntries)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(kListedEntries)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlainSelectOfAllEntries(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(ListedFile(static_cast<int>(state.range(0))).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    // The join returns one row per vector pair, so an entry with three pairs comes back three
    // times. LEFT JOIN also keeps an entry that has none.
    sqlite3_prepare_v2(db,
                       "SELECT FileEntries.ID, Path, Size, LastModified, Directory, Deleted, DBVersion, ContentHash, "
                       "ClientID, VersionNumber FROM FileEntries LEFT JOIN VersionVector ON FileEntries.ID = "
                       "VersionVector.FileEntryID WHERE ShareID = 1 AND NOT Deleted AND DBVersion IS NOT NULL;",
                       -1, &select, nullptr);
    int64_t entries = 0;
    for (auto _ : state) {
        int rows = 0;
        sqlite3_int64 last = -1;
        // Read every column, as the listing does; a new entry starts where the ID changes.
        while (sqlite3_step(select) == SQLITE_ROW) {
            const sqlite3_int64 id = sqlite3_column_int64(select, 0);
            benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 2));
            benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 4) + sqlite3_column_int64(select, 5));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 6));
            benchmark::DoNotOptimize(sqlite3_column_text(select, 7));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 8) + sqlite3_column_int64(select, 9));
            // IDs 7, 7, 8 count as two entries. The total runs on across passes, so it is reported
            // below without multiplying by the iterations.
            if (id != last) ++entries;
            last = id;
            ++rows;
        }
        // Rewinds the statement so that the next pass runs the query again without preparing it
        // anew.
        sqlite3_reset(select);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(entries);
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_PlainSelectOfAllEntries)->Arg(kListedEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenWithVacuum(benchmark::State& state) {
    const std::string& file = ListedFile();
    for (auto _ : state) {
        DatabaseSerialization db(Wide(file));
        db.open();
        // Closing is kept out of the time, so the figure is for opening. The timer is on again
        // when the object itself is destroyed.
        state.PauseTiming();
        db.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenWithVacuum)->Unit(benchmark::kMillisecond);

using vesku::bench::kHigherIsBetter;
VESKU_BENCH_ROW("listing: 100k file entries vs one plain SELECT",
                {"BM_EntriesUnderPathWithoutPauses/100000/real_time", "items_per_second"},
                {"BM_PlainSelectOfAllEntries/100000/real_time", "items_per_second"}, kHigherIsBetter, 0.5);
// 1/1.5 is about 0.667, rounded to the 0.67 given as the limit.
VESKU_BENCH_ROW("listing: per-row rate at 100k vs at 1k (flat: >= 1/1.5)",
                {"BM_EntriesUnderPathWithoutPauses/100000/real_time", "items_per_second"},
                {"BM_EntriesUnderPathWithoutPauses/1000/real_time", "items_per_second"}, kHigherIsBetter, 0.67);
VESKU_BENCH_ROW("listing: per-row rate at 10k vs at 1k",
                {"BM_EntriesUnderPathWithoutPauses/10000/real_time", "items_per_second"},
                {"BM_EntriesUnderPathWithoutPauses/1000/real_time", "items_per_second"}, kHigherIsBetter, 0);
// Read beside the listing's own 100k to 1k ratio: a drop that shows up here as well comes from the
// map and not from the database.
VESKU_BENCH_ROW("listing: the output map alone, per-row rate at 100k vs at 1k",
                {"BM_PathMapOfListedEntries/100000/real_time", "items_per_second"},
                {"BM_PathMapOfListedEntries/1000/real_time", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("state database: insertFileEntry vs plain prepared inserts",
                {"BM_InsertFileEntry/iterations:100000", "items_per_second"},
                {"BM_PlainSqliteInsert/iterations:100000", "items_per_second"}, kHigherIsBetter, 0);

}  // namespace
