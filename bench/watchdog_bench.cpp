// The watchdog's log compression: CompressLogs on a 64 MiB log (read, gzip level 9, flush to disk,
// delete) against `gzip -9` compressing the same file to /dev/null in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_row.h"
#include "engine/core/watchdog.h"
#include "engine/framework/callback.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"

namespace {

namespace fs = std::filesystem;
// 67,108,864 bytes, a minimum: the writing loop ends with the first line that reaches it.
constexpr size_t kLogBytes = 64u << 20;

// A 64 MiB log of log lines, made once.
const fs::path& Master() {
    // The static's initializer runs once, so later callers get the path without writing the file
    // again. The process id in the folder name keeps parallel runs apart, and the master lies
    // beside "logs", outside the folder given to the watchdog.
    static const fs::path path = [] {
        const fs::path folder = fs::temp_directory_path() / ("vesku-watchdog-bench-" + std::to_string(getpid()));
        fs::create_directories(folder / "logs");
        // atexit takes a plain function pointer, so its lambda cannot capture; a static can be
        // used without capturing.
        static const fs::path made = folder;
        std::atexit([] {
            // With an error code, a failed removal does not throw; an exception leaving an exit
            // handler would end the process through std::terminate.
            std::error_code error;
            fs::remove_all(made, error);
        });
        std::ofstream out(folder / "master.log", std::ios::binary);
        size_t written = 0;
        for (uint64_t i = 0; written < kLogBytes; ++i) {
            // Multiplying by 7919 scatters the file numbers (0, 7919, 15838, ...), and they repeat
            // only after 100,000 lines, so the text is not one line over and over.
            const std::string line = "2024-01-01 00:00:" + std::to_string(i % 60) +
                                     ".000 - Info      - Vesku - StoragePeer - doUploadJob - Uploaded file " +
                                     std::to_string(i * 7919 % 100000) + " of share 17\r\n";
            out << line;
            written += line.size();
        }
        return folder / "master.log";
    }();
    return path;
}

void CompressLogs(benchmark::State& state) {
    const fs::path logs = Master().parent_path() / "logs";
    EventManager events;
    MainThread threads;
    WatchDog dog(events, threads);
    dog.Create();
    dog.Start();
    dog.SetCheckFolder(TJUXStringW::FromUtf8(logs.string().c_str(), -1));
    dog.thread()->post(MakeCallback([] {}), true);
    // The compression consumes the log, so each run first removes the previous archive and copies
    // the master in again, with the clock stopped. On the first run there is no archive, and
    // fs::remove then just returns false.
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(logs / "vesku_1.log.gz");
        fs::copy_file(Master(), logs / "vesku_1.log", fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        dog.CompressLogs();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(Master())));
    dog.Stop();
}
// The fixed iteration count and the real-time setting both become part of the benchmark's name,
// which the row below spells out in full.
BENCHMARK(CompressLogs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The compression runs in a child process, whose CPU time is not this process's own; hence the
// wall-clock timing.
void GzipTool(benchmark::State& state) {
    const std::string command = "gzip -9 -c '" + Master().string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("gzip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(Master())));
}
BENCHMARK(GzipTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

VESKU_BENCH_ROW("watchdog: CompressLogs of a 64 MiB log", {"CompressLogs/iterations:3/real_time", "bytes_per_second"},
                {"GzipTool/iterations:3/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0.8);

}  // namespace
