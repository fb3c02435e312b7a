// Registry speed: RegSetValueExW and RegQueryValueExW per second against the same statements on raw
// SQLite (one immediate transaction per write, WAL, synchronous=NORMAL), so the rows show what the
// registry layer adds; and Store and Load of a settings tree of 200 values.
//
// Everything runs in a scratch configuration folder under /tmp, never in the user's own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "platform/system/environment.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"

namespace {

// A scratch XDG_CONFIG_HOME for the whole run, removed at exit.
class ScratchConfig : public vesku::platform::EnvironmentSource {
public:
    // mkdtemp writes the chosen letters over the six X in pattern, so pattern has to be a writable
    // string, and it is copied to path_ only once the folder exists. The source is registered by
    // address, so this object must stay where it is until the destructor unregisters it.
    ScratchConfig() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesku-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        vesku::platform::SetEnvironmentSource(this);
    }
    // The hives are closed first, while this source still answers and the folder still exists;
    // only then is the source dropped and the folder deleted. An empty path_ means no folder was
    // made, so nothing is removed. With ec, a failed removal does not throw a filesystem_error out
    // of the destructor.
    ~ScratchConfig() override {
        vesku::platform::CloseRegistryHives();
        vesku::platform::SetEnvironmentSource(nullptr);
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // Only this one name is redirected; a lookup of HOME, for example, still gets the value of the
    // real process.
    std::optional<std::string> Get(std::string_view name) const override {
        if (name == "XDG_CONFIG_HOME") return path_;
        return vesku::platform::ProcessEnvironment().Get(name);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Built by the first call and destroyed at exit. Whatever touches the registry here calls this
// first, so the redirection is in place before a hive is opened.
ScratchConfig& Scratch() {
    static ScratchConfig scratch;
    return scratch;
}

// The benchmark library calls a benchmark function several times to settle its iteration count;
// RegCreateKeyExW then opens the key that is already there. The caller closes the handle.
HKEY BenchKey() {
    Scratch();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, u"Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
}

void BM_RegSetValueExW(benchmark::State& state) {
    HKEY key = BenchKey();
    DWORD value = 0;
    for (auto _ : state) {
        // Consecutive writes carry different data: 1, 2, 3 and so on.
        ++value;
        if (RegSetValueExW(key, u"Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    RegCloseKey(key);
}
BENCHMARK(BM_RegSetValueExW);

void BM_RegQueryValueExW(benchmark::State& state) {
    HKEY key = BenchKey();
    const DWORD seed = 7;
    RegSetValueExW(key, u"Read", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seed), 4);
    for (auto _ : state) {
        DWORD value = 0;
        // RegQueryValueExW reads the buffer's capacity from size and overwrites it with the
        // value's length, so it is set anew for each call.
        DWORD size = 4;
        RegQueryValueExW(key, u"Read", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    RegCloseKey(key);
}
BENCHMARK(BM_RegQueryValueExW);

// The hive's statements on a plain SQLite file, without handles, names or notification.
struct RawDatabase {
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* select = nullptr;

    // raw.db stays in the scratch folder between calls of the benchmarks, hence IF NOT EXISTS. The
    // table must exist before the statements are prepared, because SQLite compiles them against
    // the schema.
    RawDatabase() {
        const std::string path = Scratch().path() + "/raw.db";
        sqlite3_open(path.c_str(), &db);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS v (key INTEGER, name TEXT, folded TEXT, type INTEGER, data BLOB,"
                     " UNIQUE (key, folded));",
                     nullptr, nullptr, nullptr);
        // ?1 fills both name and folded. The first write of a name inserts its row; later ones hit
        // the UNIQUE pair (1, name) and only replace data. Type 4 is REG_DWORD.
        sqlite3_prepare_v2(db,
                           "INSERT INTO v (key, name, folded, type, data) VALUES (1, ?1, ?1, 4, ?2)"
                           " ON CONFLICT (key, folded) DO UPDATE SET data = excluded.data",
                           -1, &upsert, nullptr);
        sqlite3_prepare_v2(db, "SELECT type, data FROM v WHERE key = 1 AND folded = ?1", -1, &select, nullptr);
    }
    // sqlite3_close refuses a connection that still has prepared statements, so both are finalized
    // before it.
    ~RawDatabase() {
        sqlite3_finalize(upsert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
};

void BM_RawSqliteWrite(benchmark::State& state) {
    RawDatabase raw;
    DWORD value = 0;
    for (auto _ : state) {
        ++value;
        sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_text(raw.upsert, 1, "counter", -1, SQLITE_STATIC);
        // SQLITE_STATIC makes SQLite keep the pointer instead of a copy; value must not change
        // until the step has run.
        sqlite3_bind_blob(raw.upsert, 2, &value, 4, SQLITE_STATIC);
        sqlite3_step(raw.upsert);
        // A statement that has been stepped must be reset before it accepts new bindings.
        sqlite3_reset(raw.upsert);
        sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteWrite);

void BM_RawSqliteRead(benchmark::State& state) {
    RawDatabase raw;
    const DWORD seed = 7;
    sqlite3_bind_text(raw.upsert, 1, "read", -1, SQLITE_STATIC);
    sqlite3_bind_blob(raw.upsert, 2, &seed, 4, SQLITE_STATIC);
    sqlite3_step(raw.upsert);
    sqlite3_reset(raw.upsert);
    for (auto _ : state) {
        sqlite3_bind_text(raw.select, 1, "read", -1, SQLITE_STATIC);
        // The blob pointer is valid only until the statement is reset, so it is used before that.
        if (sqlite3_step(raw.select) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(raw.select, 1));
        sqlite3_reset(raw.select);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteRead);

std::unique_ptr<CJUXSettings> TreeOf200() {
    Scratch();
    auto settings = std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr),
                                                   new CJUXRegistrySettingsStorage(HKEY_CURRENT_USER, u"Bench\\Tree"));
    CJUXSetting* root = settings->GetRoot();
    for (int i = 0; i < 200; ++i) {
        // Every fourth value goes one level down: 0, 4, 8 and so on give 50 names such as
        // Debug\Value4, the other 150 sit directly under the root.
        const std::string name = (i % 4 == 0 ? "Debug\\Value" : "Value") + std::to_string(i);
        const std::u16string wide(name.begin(), name.end());
        root->Find(wide.c_str(), true)->SetInt(i);
    }
    // Puts the whole tree into the registry once, so that Reload has values to read and the timed
    // Store starts from a stored tree.
    root->Store();
    return settings;
}

void BM_StoreOf200ChangedValues(benchmark::State& state) {
    auto settings = TreeOf200();
    CJUXSetting* root = settings->GetRoot();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (size_t i = 0; i < root->GetChildCount(); ++i) {
            CJUXSetting* child = root->GetChildAt(i);
            // A child without children is a value itself; one with children, such as Debug, is a
            // folder whose values are set by the inner loop. The pass is untimed, so only Store is
            // measured.
            if (child->GetChildCount() == 0) child->SetInt(round);
            for (size_t j = 0; j < child->GetChildCount(); ++j) child->GetChildAt(j)->SetInt(round);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(root->Store());
    }
}
BENCHMARK(BM_StoreOf200ChangedValues)->Unit(benchmark::kMillisecond);

void BM_LoadOf200Values(benchmark::State& state) {
    auto settings = TreeOf200();
    for (auto _ : state) benchmark::DoNotOptimize(settings->Reload());
}
BENCHMARK(BM_LoadOf200Values)->Unit(benchmark::kMillisecond);

}  // namespace
