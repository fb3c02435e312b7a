// A row of the table that `scripts/bench` prints: one of our figures beside its reference measured in the
// same run, their ratio and the goal for it (bench/README.md).
//
// A benchmark program declares its rows at namespace scope, next to the benchmarks they read:
//
//   VESKU_BENCH_ROW("lock: CJUXRWLock read-heavy, 8 threads",
//                   {"ReadHeavy/CJUXRWLock/real_time/threads:8", "items_per_second"},
//                   {"ReadHeavy/std::shared_mutex/real_time/threads:8", "items_per_second"},
//                   vesku::bench::kHigherIsBetter, 0.5);
//
// A figure is a benchmark's run name as Google Benchmark prints it and one field of its result: "real_time",
// "cpu_time", "items_per_second", "bytes_per_second" or a counter's name. The reference may be another
// benchmark or a counter of the same one (a tool's rate measured beside ours). The ratio is ours over the
// reference when higher is better, the reference over ours when lower is better, so above 1 always means
// faster than the reference. A goal of 0 means none.
//
// The rows travel in the program's JSON output as custom context entries ("vesku_row:<title>").
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace vesku::bench {

enum Better { kHigherIsBetter, kLowerIsBetter };

struct Figure {
    const char* benchmark;
    const char* field;
};

struct Row {
    Row(const char* title, Figure ours, Figure reference, Better better, double goal) {
        // Tabs never occur in benchmark names, fields or numbers.
        benchmark::AddCustomContext(std::string("vesku_row:") + title,
                                    std::string(ours.benchmark) + '\t' + ours.field + '\t' + reference.benchmark +
                                        '\t' + reference.field + '\t' +
                                        (better == kHigherIsBetter ? "higher" : "lower") + '\t' +
                                        std::to_string(goal));
    }
};

}  // namespace vesku::bench

#define VESKU_BENCH_ROW_JOIN2(a, b) a##b
#define VESKU_BENCH_ROW_JOIN(a, b) VESKU_BENCH_ROW_JOIN2(a, b)
#define VESKU_BENCH_ROW(...) \
    static const ::vesku::bench::Row VESKU_BENCH_ROW_JOIN(vesku_bench_row_, __LINE__)(__VA_ARGS__)
