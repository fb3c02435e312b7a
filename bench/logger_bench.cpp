// The logger's cost on the calling thread, and the log file's sustained rate.
//
// Caller latency: each logging thread times its own calls; p50 and p99 (nanoseconds) are reported as
// counters, for lines above the threshold (dropped at once) and below it (rendered and queued for a
// real file writer). Sustained rate: lines per second through the file writer until they are on
// disk, against the same bytes written with write(2) in 64 KiB batches.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/module_path.h"
#include "runtime/log_file_writer.h"
#include "runtime/logger.h"

namespace {

std::filesystem::path MakeScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesku-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One logger with a file writer, shared by the threads of a run.
struct FileLogger {
    FileLogger() : folder(MakeScratchFolder()) {
        if (!JUXLoggerCreate(&logger)) abort();
        auto* writer = new CJUXLogFileWriter;
        writer->SetPath(Wide(folder.string()).c_str(), u"bench", u"bench");
        JUXLoggerAttachWriter(logger.context, writer);
    }
    ~FileLogger() {
        JUXLoggerFlush(logger.context, INFINITE);
        JUXLoggerDestroy(&logger);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    JUXLogger logger;
};

// Made on first use by whichever thread comes first; lives until the program ends.
FileLogger& Shared() {
    static FileLogger shared;
    return shared;
}

void CallerLatency(benchmark::State& state, int level) {
    JUXLogger* logger = &Shared().logger;
    std::vector<int64_t> samples;
    samples.reserve(1 << 16);
    int i = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        JUXLog(logger, level, u"Bench", u"CallerLatency", u"line %d of thread %d with some text", i++,
               state.thread_index());
        auto end = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity()) samples.push_back((end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
        state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
    }
}

void BM_LoggerCallerBelowThreshold(benchmark::State& state) { CallerLatency(state, JUX_LOG_INFO); }
void BM_LoggerCallerAboveThreshold(benchmark::State& state) { CallerLatency(state, JUX_LOG_TRACE); }
BENCHMARK(BM_LoggerCallerBelowThreshold)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoggerCallerAboveThreshold)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

constexpr int kLinesPerBatch = 10000;

void BM_LogFileSustainedLines(benchmark::State& state) {
    FileLogger file;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerBatch; ++i) {
            JUXLog(&file.logger, JUX_LOG_INFO, u"Bench", u"Sustained", u"line %d with some text", i);
        }
        JUXLoggerFlush(file.logger.context, INFINITE);
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
}
BENCHMARK(BM_LogFileSustainedLines)->UseRealTime();

// The same bytes as the logger's lines, appended with write(2) in 64 KiB batches.
void BM_RawWriteSameBytes(benchmark::State& state) {
    auto folder = MakeScratchFolder();
    std::string line = "2024-01-01 00:00:00.000 - Info      - Vesku - Bench - Sustained - line 1234 with some text\r\n";
    std::string batch;
    while (batch.size() + line.size() <= 65536) batch += line;
    size_t linesPerWrite = batch.size() / line.size();
    int fd = open((folder / "raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (auto _ : state) {
        for (size_t written = 0; written < kLinesPerBatch; written += linesPerWrite) {
            if (write(fd, batch.data(), batch.size()) < 0) abort();
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RawWriteSameBytes)->UseRealTime();

}  // namespace
