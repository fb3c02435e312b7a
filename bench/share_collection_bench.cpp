// The share collection: folder lookups (GetShareFolder) over 500 shares from 1 and 8 threads against a
// std::map under a std::shared_mutex doing the same lookup and copy; and merging the central list of 500
// rows, unchanged (compared only) and all_changed (every record and row rewritten), against the same work
// by plain means: the comparison over a std::map under a std::shared_mutex, and the 500 updates by
// SQLite's own prepared statement in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bench/bench_row.h"
#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"

namespace {

// Ids run from 1 to 500 and 0 is not used. The records, the rows and the lookups all rely on this
// range, and the plain references use at(), which throws for an id outside it.
constexpr uint64_t kShares = 500;

TJUXStringW Text(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str(), -1); }

// Name, email and flags must agree with what MakeRows("Share ") produces for the same id,
// otherwise the unchanged merge would find differences. Id 7 gives the name "Share 7", the folder
// share-7 and LocalClientId 1007.
ShareInfo MakeShare(uint64_t id) {
    ShareInfo share(id, Text("Share " + std::to_string(id)), Text("/home/ann/Vesku/share-" + std::to_string(id)),
                    kShareUpToDate, true, false);
    share.LocalClientId = 1000 + id;
    share.InviterEmail = Text("ann@example.org");
    return share;
}

// The prefix decides whether a merge has work to do: "Share " repeats the names of MakeShare,
// "Renamed " differs from them in every row. Fields not set here keep their defaults, as they do
// in MakeShare.
NetworkNameRows MakeRows(const char* prefix) {
    NetworkNameRows rows;
    for (uint64_t id = 1; id <= kShares; ++id) {
        NetworkNameRow& row = rows[id];
        row.Name = Text(prefix + std::to_string(id));
        row.InviterEmail = Text("ann@example.org");
        row.IsMember = true;
        row.HasStorage = true;
    }
    return rows;
}

// One collection of 500 joined shares over an in-memory database, shared by every benchmark.
struct Collection {
    // The collection is built over database and hub, so both are declared before it as members,
    // and the database is opened before the collection is made.
    Collection() : database(Text(":memory:")) {
        database.open();
        collection = std::make_unique<CFSShareCollection>(database, hub);
        for (uint64_t id = 1; id <= kShares; ++id) collection->InsertShare(MakeShare(id));
        // One merge so that nothing counts as created since the last one.
        std::vector<uint64_t> leave;
        bool pending = false;
        collection->MergeShareList(MakeRows("Share "), leave, pending, false);
    }
    // A function-local static is initialized exactly once even when eight benchmark threads arrive
    // together; the others wait until the 500 shares are in. What one benchmark changes in the
    // collection is what the next one finds.
    static Collection& Get() {
        static Collection* instance = new Collection;  // outlives the benchmark threads
        return *instance;
    }

    DatabaseSerialization database;
    EventManager hub;
    std::unique_ptr<CFSShareCollection> collection;
};

// The plain form: the same records in a std::map under a std::shared_mutex.
struct PlainMap {
    // Uses the same MakeShare as Collection, so both sides of a comparison look up and copy equal
    // records.
    PlainMap() {
        for (uint64_t id = 1; id <= kShares; ++id) shares.emplace(id, MakeShare(id));
    }
    static PlainMap& Get() {
        static PlainMap* instance = new PlainMap;
        return *instance;
    }
    // The shared hold covers the copy as well as the search, since a writer may replace strings in
    // a record under the exclusive lock. An id that is unknown or not joined locally returns false
    // and leaves path as it was.
    bool GetShareFolder(uint64_t id, TJUXStringW& path) {
        std::shared_lock lock(mutex);
        const auto it = shares.find(id);
        if (it == shares.end() || !it->second.IsJoinedLocally()) return false;
        path = it->second.FolderName;
        return true;
    }

    // BM_PlainCompare and BM_PlainUpdate take this lock themselves and then work on shares
    // directly.
    std::shared_mutex mutex;
    std::map<uint64_t, ShareInfo> shares;
};

// Lookups spread over every share, each thread from its own start.
template <class Registry>
void BM_GetShareFolder(benchmark::State& state) {
    Registry& registry = Registry::Get();
    // Thread 0 begins with id 1, thread 1 with 62 and thread 7 with 428, so the threads do not ask
    // for the same share in step.
    uint64_t id = static_cast<uint64_t>(state.thread_index()) * 61;
    TJUXStringW folder;
    for (auto _ : state) {
        // Walks 1 to 500 and wraps: after 500 comes 500 % 500 + 1 = 1.
        id = id % kShares + 1;
        // Collection holds the measured object in a member, PlainMap has the method itself. The
        // choice is made at compile time and adds nothing to the timed loop.
        if constexpr (std::is_same_v<Registry, Collection>) {
            benchmark::DoNotOptimize(registry.collection->GetShareFolder(id, folder));
        } else {
            benchmark::DoNotOptimize(registry.GetShareFolder(id, folder));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Wall time is what makes the one-thread and eight-thread rates comparable as throughput.
// UseRealTime and Threads also add "/real_time" and "/threads:N" to the reported name, which the
// rows at the end must spell out.
BENCHMARK(BM_GetShareFolder<Collection>)
    ->Name("GetShareFolder/CFSShareCollection")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_GetShareFolder<PlainMap>)
    ->Name("GetShareFolder/std::shared_mutex+std::map")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_MergeUnchanged(benchmark::State& state) {
    Collection& c = Collection::Get();
    // Built once outside the loop, so only the merge is timed. The names equal those left by
    // Collection's constructor, and in registration order this benchmark runs before the one that
    // renames.
    const NetworkNameRows rows = MakeRows("Share ");
    std::vector<uint64_t> leave;
    for (auto _ : state) {
        bool pending = false;
        benchmark::DoNotOptimize(c.collection->MergeShareList(rows, leave, pending, false));
    }
    // One pass counts as 500 items, so the rate is in rows per second and compares directly with
    // the plain references.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kShares));
}

// Every pass renames all 500 shares, back and forth, so every row is rewritten.
void BM_MergeAllChanged(benchmark::State& state) {
    Collection& c = Collection::Get();
    // Both sets are prepared up front; switching between them in the loop is only an index flip.
    const NetworkNameRows rows[2] = {MakeRows("Renamed "), MakeRows("Share ")};
    std::vector<uint64_t> leave;
    int which = 0;
    for (auto _ : state) {
        bool pending = false;
        benchmark::DoNotOptimize(c.collection->MergeShareList(rows[which], leave, pending, false));
        which ^= 1;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kShares));
}

BENCHMARK(BM_MergeUnchanged)->Name("MergeShareList/unchanged/CFSShareCollection")->UseRealTime();
BENCHMARK(BM_MergeAllChanged)->Name("MergeShareList/all_changed/CFSShareCollection")->UseRealTime();

// The reference of the unchanged merge: under one shared hold, each row looked up and its fields compared.
void BM_PlainCompare(benchmark::State& state) {
    PlainMap& plain = PlainMap::Get();
    const NetworkNameRows rows = MakeRows("Share ");
    for (auto _ : state) {
        int changed = 0;
        // Taken anew in each iteration and released at its end: one lock per pass, not one per
        // row.
        std::shared_lock lock(plain.mutex);
        for (const auto& [id, row] : rows) {
            const ShareInfo& share = plain.shares.at(id);
            // For an equal row no test is true, so the || chain runs to its end and every field is
            // compared. A differing row would stop at its first difference and cost less.
            changed += row.IsMember != share.IsJoinedLocally() || row.HasStorage != share.HasStorage ||
                       !row.Name.Equals(share.Name) || !row.InviterEmail.Equals(share.InviterEmail) ||
                       !row.InviterFirstName.Equals(share.InviterFirstName) ||
                       !row.InviterLastName.Equals(share.InviterLastName) || row.IsOwner != share.IsOwner ||
                       row.CentralDBID != share.CentralDBID || row.HasInvitation != share.HasInvitation ||
                       row.ShardDBId != share.ShardDBID || row.IsHS != share.IsHS;
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kShares));
}

// The reference of the changed merge: the records rewritten in a std::map under its lock and the 500
// rows updated by one prepared statement of SQLite in one transaction, on a table of the same columns.
void BM_PlainUpdate(benchmark::State& state) {
    PlainMap& plain = PlainMap::Get();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE SharedFolders (ID integer PRIMARY KEY NOT NULL, Name varchar(255) NOT NULL, "
                 "FolderName varchar(255) NOT NULL, FolderNameLowCase varchar(255) NOT NULL, State integer NOT NULL, "
                 "HasStorage bit NOT NULL, LocalClientId integer NOT NULL, CentralDBID integer NOT NULL, "
                 "MaxDBVersion integer NOT NULL, IsOwner bit NOT NULL, HasInvitation bit NOT NULL, HasPublicLinks "
                 "bit NOT NULL, InviterEmail varchar(255), InviterFirstName varchar(255), InviterLastName "
                 "varchar(255), LastReportedShareSize integer NOT NULL, EncCDK varbinary(129), ShardDBID integer "
                 "default 1, IsHS bit default 0);",
                 nullptr, nullptr, nullptr);
    // The rows must exist before the timed loop, since an UPDATE of a missing ID changes nothing.
    // The values are given by position and have to follow the column order of the table above.
    for (uint64_t id = 1; id <= kShares; ++id) {
        const std::string sql = "INSERT INTO SharedFolders VALUES (" + std::to_string(id) +
                                ", 'n', 'f', 'f', 3, 1, 1, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0, NULL, 1, 0);";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* update = nullptr;
    // Sets 15 columns and finds the row by its primary key, ?16. SQLite compares column names
    // without regard to case, so IsHs is the IsHS column.
    sqlite3_prepare_v2(db,
                       "UPDATE SharedFolders SET Name = ?1, FolderName = ?2, FolderNameLowCase = ?3, State = ?4, "
                       "HasStorage = ?5, LocalClientId = ?6, CentralDBID = ?7, IsOwner = ?8, HasInvitation = ?9, "
                       "HasPublicLinks = ?10, InviterEmail = ?11, InviterFirstName = ?12, InviterLastName = ?13, "
                       "ShardDBID = ?14, IsHs = ?15 WHERE ID = ?16;",
                       -1, &update, nullptr);
    const NetworkNameRows rows[2] = {MakeRows("Renamed "), MakeRows("Share ")};
    int which = 0;
    auto bindText = [&](int index, const TJUXStringW& text) {
        // The length is in bytes and a UTF-16 unit takes two: "Share 7" has 7 units, so 14 is
        // passed. SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the
        // call.
        sqlite3_bind_text16(update, index, text.CStr(), text.GetLength() * 2, SQLITE_TRANSIENT);
    };
    for (auto _ : state) {
        // One transaction around all 500 updates; without it SQLite would commit after every
        // statement.
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        for (const auto& [id, row] : rows[which]) {
            ShareInfo share;
            {
                // The exclusive lock covers only the rename and the copy. The block ends before
                // any SQLite call, so lookups in the map would not wait for the database.
                std::unique_lock lock(plain.mutex);
                ShareInfo& stored = plain.shares.at(id);
                stored.Name = row.Name;
                share = stored;
            }
            // MakeLower works in place, so it gets a copy and FolderName keeps its case for ?2.
            TJUXStringW lower = share.FolderName;
            lower.MakeLower();
            bindText(1, share.Name);
            bindText(2, share.FolderName);
            bindText(3, lower);
            sqlite3_bind_int(update, 4, share.State);
            sqlite3_bind_int(update, 5, share.HasStorage);
            sqlite3_bind_int64(update, 6, static_cast<sqlite3_int64>(share.LocalClientId));
            sqlite3_bind_int(update, 7, share.CentralDBID);
            sqlite3_bind_int(update, 8, share.IsOwner);
            sqlite3_bind_int(update, 9, share.HasInvitation);
            sqlite3_bind_int(update, 10, share.HasPublicLinks);
            bindText(11, share.InviterEmail);
            bindText(12, share.InviterFirstName);
            bindText(13, share.InviterLastName);
            sqlite3_bind_int(update, 14, share.ShardDBID);
            sqlite3_bind_int(update, 15, share.IsHS);
            sqlite3_bind_int64(update, 16, static_cast<sqlite3_int64>(id));
            // An UPDATE returns no rows, so a single step runs it to the end. The reset then lets
            // the next row bind its own values.
            sqlite3_step(update);
            sqlite3_reset(update);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        which ^= 1;
    }
    sqlite3_finalize(update);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kShares));
}

BENCHMARK(BM_PlainCompare)->Name("MergeShareList/unchanged/std::map")->UseRealTime();
BENCHMARK(BM_PlainUpdate)->Name("MergeShareList/all_changed/std::map+sqlite3")->UseRealTime();

using vesku::bench::kHigherIsBetter;
// The benchmark names are matched as text: a change to Name, Threads or UseRealTime above has to
// be repeated in these rows.
VESKU_BENCH_ROW("shares: GetShareFolder, 500 shares, 1 thread",
                {"GetShareFolder/CFSShareCollection/real_time/threads:1", "items_per_second"},
                {"GetShareFolder/std::shared_mutex+std::map/real_time/threads:1", "items_per_second"}, kHigherIsBetter,
                0);
VESKU_BENCH_ROW("shares: GetShareFolder, 500 shares, 8 threads",
                {"GetShareFolder/CFSShareCollection/real_time/threads:8", "items_per_second"},
                {"GetShareFolder/std::shared_mutex+std::map/real_time/threads:8", "items_per_second"}, kHigherIsBetter,
                0);
// The merge benchmarks set no thread count, so their names end in "/real_time" with no
// "/threads:N" part.
VESKU_BENCH_ROW("shares: MergeShareList, 500 rows unchanged",
                {"MergeShareList/unchanged/CFSShareCollection/real_time", "items_per_second"},
                {"MergeShareList/unchanged/std::map/real_time", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("shares: MergeShareList, 500 rows all_changed",
                {"MergeShareList/all_changed/CFSShareCollection/real_time", "items_per_second"},
                {"MergeShareList/all_changed/std::map+sqlite3/real_time", "items_per_second"}, kHigherIsBetter, 0);

}  // namespace
