// An unchanged rescan: the directory checker's recursive check of a share of 100,000 files in 1,000
// folders against a state database that holds every one of them, on a warm cache, against the plain C
// walk that reads the same facts (bench/c_walk.h: fstatat and the kept-attributes attribute) over the
// same tree in the same run, with `find <tree> -printf '%s %T@ %p\n'` beside it. The database's paged listing
// pauses 10 ms between pages of 1,000 rows so that other threads get the database lock; the rescan is
// measured with those pauses and without them (a clock whose every reading moves past the pause).
// Memory per tracked file: the growth of the peak resident set over one rescan, divided by the files.
// Beside it, the watching layer's own bookkeeping per watched folder of the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_row.h"
#include "bench/c_walk.h"
#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/dir_checker.h"
#include "platform/base/handle.h"
#include "platform/files/dir_changes.h"
#include "platform/time/clock.h"

namespace {

namespace fs = std::filesystem;

// "d12", "f7.txt": appended, not concatenated (the Release build's restrict check trips on literal + string).
std::string Named(const char* prefix, int n, const char* suffix = "") {
    std::string name(prefix);
    name += std::to_string(n);
    name += suffix;
    return name;
}

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int64_t kItems = kFolders * (kFilesPerFolder + 1);
constexpr time_t kSeconds = 1'700'000'000;

TJUXStringW Text(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str(), -1); }

struct Tree {
    Tree() {
        std::string pattern = (fs::temp_directory_path() / "vesku-rescan-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) abort();
        root = pattern;
        const timespec times[2] = {{kSeconds, 0}, {kSeconds, 0}};
        for (int f = 0; f < kFolders; ++f) {
            const fs::path folder = root / Named("d", f);
            fs::create_directory(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const fs::path file = folder / Named("f", i, ".txt");
                int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || write(fd, "x", 1) != 1) abort();
                futimens(fd, times);
                close(fd);
            }
        }
    }
    ~Tree() { fs::remove_all(root); }
    // Made once per process and removed at its exit: 100,001 entries are not left in the temp folder.
    static Tree& Get() {
        static Tree tree;
        return tree;
    }
    fs::path root;
};

class CountChanges : public IFSLocalChangeHandler {
public:
    void handleLocalChange(const FileState&) override { ++changes; }
    std::atomic<int64_t> changes{0};
};

// Every reading is 11 ms later than the one before: a 10 ms pause ends at its first check.
class HurriedClock : public vesku::platform::ClockSource {
public:
    uint64_t TickMs() const override { return m_ticks.fetch_add(11) + 11; }
    uint64_t FileTimeNow() const override { return 133'485'408'000'000'000ull + TickMs() * 10'000; }
    int32_t UtcOffsetSeconds() const override { return 0; }

private:
    mutable std::atomic<uint64_t> m_ticks{1'000'000};
};

// A share over the tree and a database that holds each folder and file as synced.
struct Share {
    Share() : database(Text(":memory:")) {
        Tree& tree = Tree::Get();
        database.open();
        ShareInfo share(1, Text("Bench"), Text(tree.root.string()), kShareUpToDate, true, false);
        share.LocalClientId = 100;
        shares = std::make_unique<CFSShareCollection>(database, hub);
        shares->InsertShare(share);
        const uint64_t fileTime = static_cast<uint64_t>(kSeconds) * 10'000'000ull + vesku::platform::kFileTimeUnixEpoch;
        database.beginTransaction();
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = Named("d", f);
            FileState dir(0, 1, Text(folder), false, true, 0, 0, fileTime);
            database.insertFileEntry(dir);
            database.updateFileState(dir);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                FileState file(0, 1, Text(folder + Named("/f", i, ".txt")), false, false, 1, 0, fileTime);
                database.insertFileEntry(file);
                database.updateFileState(file);
            }
        }
        database.endTransaction();
        checker = std::make_unique<DirChecker>(*shares, database, hub, counter, nullptr);
    }

    void Rescan() {
        checker->addCheckTask(CheckTask(1, TJUXStringW(), CheckTask::kRecursive));
        checker->runCycle();
    }

    DatabaseSerialization database;
    EventManager hub;
    std::unique_ptr<CFSShareCollection> shares;
    CountChanges counter;
    std::unique_ptr<DirChecker> checker;
};

int64_t PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

void ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void RunRescans(benchmark::State& state, Share& share) {
    // The first rescan of the share sets the peak: the expected entries of the whole share at once.
    static std::map<Share*, int64_t> growths;
    if (growths.count(&share) == 0) {
        ResetPeakResident();
        const int64_t before = PeakResidentBytes();
        share.Rescan();
        growths[&share] = PeakResidentBytes() - before;
    }
    for (auto _ : state) share.Rescan();
    if (share.counter.changes != 0) state.SkipWithError("an unchanged tree reported changes");
    state.SetItemsProcessed(state.iterations() * kItems);
    state.counters["bytes_per_file"] = static_cast<double>(growths[&share]) / kItems;
    state.counters["budget_bytes"] = 1024;
}

void BM_Rescan(benchmark::State& state) {
    static Share* share = new Share;
    RunRescans(state, *share);
}

void BM_RescanNoPagePauses(benchmark::State& state) {
    static HurriedClock* clock = new HurriedClock;
    static Share* share = [] {
        vesku::platform::SetClockSource(clock);
        return new Share;
    }();
    RunRescans(state, *share);
}

void BM_FindPrintf(benchmark::State& state) {
    const std::string command = "find '" + Tree::Get().root.string() + "' -printf '%s %T@ %p\\n' > /dev/null";
    if (system(command.c_str()) != 0) state.SkipWithError("find failed");  // warm
    for (auto _ : state) {
        if (system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_CWalk(benchmark::State& state) {
    const std::string root = Tree::Get().root.string();
    int64_t entries = vesku::bench::WalkC(root, true);  // warm
    for (auto _ : state) entries = vesku::bench::WalkC(root, true);
    if (entries != kItems) state.SkipWithError("the walk did not see the whole tree");
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_WatchTree(benchmark::State& state) {
    const std::u16string root = Tree::Get().root.u16string();
    size_t bytes = 0;
    for (auto _ : state) {
        HANDLE changes = CreateDirectoryChangeHandle(root.c_str());
        if (changes == INVALID_HANDLE_VALUE) {
            state.SkipWithError("the tree could not be watched");
            return;
        }
        bytes = vesku::platform::DirectoryChangesBytesForTesting(changes);
        CloseHandle(changes);
    }
    state.counters["bytes_per_folder"] = static_cast<double>(bytes);
    state.counters["budget_bytes"] = 1024;
}

BENCHMARK(BM_CWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescanNoPagePauses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

using vesku::bench::kHigherIsBetter;
using vesku::bench::kLowerIsBetter;
VESKU_BENCH_ROW("rescan 100k files in 1,000 folders vs the C walk with stat and xattr (page pauses)",
                {"BM_Rescan/real_time", "items_per_second"}, {"BM_CWalk/real_time", "items_per_second"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("rescan 100k files in 1,000 folders vs the C walk with stat and xattr (no page pauses)",
                {"BM_RescanNoPagePauses/real_time", "items_per_second"}, {"BM_CWalk/real_time", "items_per_second"},
                kHigherIsBetter, 0.35);
VESKU_BENCH_ROW("rescan 100k files in 1,000 folders vs find -printf (no page pauses)",
                {"BM_RescanNoPagePauses/real_time", "items_per_second"},
                {"BM_FindPrintf/real_time", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("rescan: peak memory per tracked file vs 1 KiB", {"BM_Rescan/real_time", "bytes_per_file"},
                {"BM_Rescan/real_time", "budget_bytes"}, kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("watching: the layer's bytes per watched folder vs 1 KiB",
                {"BM_WatchTree/iterations:3/real_time", "bytes_per_folder"},
                {"BM_WatchTree/iterations:3/real_time", "budget_bytes"}, kLowerIsBetter, 0);

}  // namespace
