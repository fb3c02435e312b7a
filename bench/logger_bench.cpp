// The logger's cost on the calling thread, and the log file's sustained rate.
//
// Caller latency: each logging thread times its own calls; its p50 and p99 (nanoseconds) are averaged over
// the threads of a run (per thread, not summed), for lines above the threshold (dropped at once) and below
// it (rendered and queued for a real file writer), beside fprintf of the same line to one shared FILE from
// the same number of threads. Sustained rate: lines per second through the file writer until they are on
// disk (wide and narrow lines), against fprintf of the same lines to a file with one fflush per batch, and
// against the same bytes written with write(2) in 64 KiB batches. The sustained runs also report the logging
// thread's own time per line until its last line was posted (`producer_ns_per_line`; the rest of a batch is
// the writer thread catching up) and the CPU time of the whole process per line (`process_cpu_ns_per_line`),
// which a loaded machine disturbs less than the rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "platform/process/module_path.h"
#include "runtime/log/log_file_writer.h"
#include "runtime/log/logger.h"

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

// Each thread's p50 and p99 of its own calls, averaged over the threads of the run.
void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return;
    state.counters["p50_ns"] =
        benchmark::Counter(static_cast<double>(samples[samples.size() / 2]), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] =
        benchmark::Counter(static_cast<double>(samples[samples.size() * 99 / 100]), benchmark::Counter::kAvgThreads);
}

template <class Call>
void TimeCalls(benchmark::State& state, Call call) {
    std::vector<int64_t> samples;
    samples.reserve(1 << 16);
    int i = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call(i++);
        auto end = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity()) samples.push_back((end - start).count());
    }
    ReportPercentiles(state, samples);
}

void CallerLatency(benchmark::State& state, int level) {
    JUXLogger* logger = &Shared().logger;
    const int thread = state.thread_index();
    TimeCalls(state, [&](int i) {
        JUXLog(logger, level, u"Bench", u"CallerLatency", u"line %d of thread %d with some text", i, thread);
    });
}

void BM_LoggerCallerBelowThreshold(benchmark::State& state) { CallerLatency(state, JUX_LOG_INFO); }
void BM_LoggerCallerAboveThreshold(benchmark::State& state) { CallerLatency(state, JUX_LOG_TRACE); }
BENCHMARK(BM_LoggerCallerBelowThreshold)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoggerCallerAboveThreshold)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// fprintf's line: the same stamp, head and message as the logger's.
void PrintLine(FILE* file, const char* subTag, int i, int thread) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    fprintf(
        file,
        "%04d-%02d-%02d %02d:%02d:%02d.%03d - Info      - Vesku - Bench - %s - line %d of thread %d with some text\r\n",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<int>(now.tv_nsec / 1000000), subTag, i, thread);
}

struct SharedFile {
    SharedFile() : folder(MakeScratchFolder()), file(fopen((folder / "fprintf.log").c_str(), "ae")) {
        if (file == nullptr) abort();
    }
    ~SharedFile() {
        fclose(file);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    FILE* file;
};

void BM_FprintfCaller(benchmark::State& state) {
    static SharedFile shared;
    const int thread = state.thread_index();
    TimeCalls(state, [&](int i) { PrintLine(shared.file, "CallerLatency", i, thread); });
}
BENCHMARK(BM_FprintfCaller)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

constexpr int kLinesPerBatch = 10000;

// CPU time of every thread of the process: the logging thread and the writer thread together.
double ProcessCpuSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_LogFileSustainedLines(benchmark::State& state) {
    const bool narrow = state.range(0) != 0;
    FileLogger file;
    double producing = 0;
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kLinesPerBatch; ++i) {
            if (narrow) {
                JUXLogA(&file.logger, JUX_LOG_INFO, "Bench", "Sustained", "line %d of thread %d with some text", i, 0);
            } else {
                JUXLog(&file.logger, JUX_LOG_INFO, u"Bench", u"Sustained", u"line %d of thread %d with some text", i,
                       0);
            }
        }
        producing += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        JUXLoggerFlush(file.logger.context, INFINITE);
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
    const double lines = static_cast<double>(state.iterations()) * kLinesPerBatch;
    state.counters["producer_ns_per_line"] = producing * 1e9 / lines;
    state.counters["process_cpu_ns_per_line"] = (ProcessCpuSeconds() - cpuBefore) * 1e9 / lines;
}
BENCHMARK(BM_LogFileSustainedLines)->ArgName("narrow")->Arg(0)->Arg(1)->UseRealTime();

// The same lines with fprintf to a file, flushed once per batch.
void BM_FprintfSustainedLines(benchmark::State& state) {
    SharedFile file;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerBatch; ++i) PrintLine(file.file, "Sustained", i, 0);
        fflush(file.file);
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
}
BENCHMARK(BM_FprintfSustainedLines)->UseRealTime();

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

// A host's pace: a line every 300 us of real time (about ten lines per small file a host syncs), as
// lines come while files are synced. The figure is the process's CPU per line (the logging thread's
// rendering and the writer thread's opening, writing and closing), beside fprintf with a flush per line
// at the same pace: the plain way to have each line on disk at once.
constexpr int kPacedLines = 2000;
constexpr auto kPace = std::chrono::microseconds(300);

template <class Line>
void PacedLines(benchmark::State& state, Line line) {
    double cpu = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        for (int i = 0; i < kPacedLines; ++i) {
            line(i);
            std::this_thread::sleep_for(kPace);
        }
        cpu += ProcessCpuSeconds() - before;
    }
    state.counters["process_cpu_ns_per_line"] = cpu * 1e9 / (static_cast<double>(state.iterations()) * kPacedLines);
}

void BM_LogFilePacedLines(benchmark::State& state) {
    FileLogger file;
    PacedLines(state, [&](int i) {
        JUXLog(&file.logger, JUX_LOG_INFO, u"Bench", u"Paced", u"line %d of thread %d with some text", i, 0);
    });
    JUXLoggerFlush(file.logger.context, INFINITE);
}
BENCHMARK(BM_LogFilePacedLines)->Iterations(3)->UseRealTime();

void BM_FprintfPacedLines(benchmark::State& state) {
    SharedFile file;
    PacedLines(state, [&](int i) {
        PrintLine(file.file, "Paced", i, 0);
        fflush(file.file);
    });
}
BENCHMARK(BM_FprintfPacedLines)->Iterations(3)->UseRealTime();

using vesku::bench::kHigherIsBetter;
using vesku::bench::kLowerIsBetter;
VESKU_BENCH_ROW("logger: sustained lines/s to the daily file vs fprintf (wide lines)",
                {"BM_LogFileSustainedLines/narrow:0/real_time", "items_per_second"},
                {"BM_FprintfSustainedLines/real_time", "items_per_second"}, kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("logger: sustained lines/s to the daily file vs fprintf (narrow lines)",
                {"BM_LogFileSustainedLines/narrow:1/real_time", "items_per_second"},
                {"BM_FprintfSustainedLines/real_time", "items_per_second"}, kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("logger: process CPU per line at a host's pace (one per 300 us) vs fprintf + fflush",
                {"BM_LogFilePacedLines/iterations:3/real_time", "process_cpu_ns_per_line"},
                {"BM_FprintfPacedLines/iterations:3/real_time", "process_cpu_ns_per_line"}, kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("logger: caller p50, 1 thread vs fprintf",
                {"BM_LoggerCallerBelowThreshold/real_time/threads:1", "p50_ns"},
                {"BM_FprintfCaller/real_time/threads:1", "p50_ns"}, kLowerIsBetter, 0.5);
VESKU_BENCH_ROW("logger: caller p50 per thread, 8 threads vs fprintf",
                {"BM_LoggerCallerBelowThreshold/real_time/threads:8", "p50_ns"},
                {"BM_FprintfCaller/real_time/threads:8", "p50_ns"}, kLowerIsBetter, 0.5);
VESKU_BENCH_ROW("logger: caller p99 per thread, 8 threads vs fprintf",
                {"BM_LoggerCallerBelowThreshold/real_time/threads:8", "p99_ns"},
                {"BM_FprintfCaller/real_time/threads:8", "p99_ns"}, kLowerIsBetter, 1.0);

}  // namespace
