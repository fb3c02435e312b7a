// The formatting engine against the C library's snprintf: integers, strings, doubles and a format shaped
// like a log line, each through the narrow and the wide engine. The wide runs compare with the same
// narrow snprintf call, since the C library has no UTF-16 formatter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "runtime/text/format.h"

namespace {

// Each formatting case is a Google Benchmark function that prints fixed arguments into a
// 256-element stack buffer. The narrow engine, the wide engine and snprintf get the same values,
// so their times can be set side by side. The loops keep the returned length with DoNotOptimize
// and then clobber memory, so neither the result nor the characters written can be optimised away.
// The functions share only this buffer size and the log format, and need no call order. The last
// case formats twice per iteration, to price a measuring pass before the write.
constexpr int kSize = 256;

// One iteration gives "-123456 4000000000 0000beef -9000000000000", 42 characters. The arguments
// reach a sign, an unsigned value above the int32_t range, zero padding and a 64-bit value.
void NarrowIntegers(benchmark::State& state) {
    char buffer[kSize];
    int32_t i = -123456;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            JUXFormatA(buffer, kSize, "%d %u %08x %lld", i, 4000000000u, 0xBEEFu, int64_t{-9000000000000}));
        benchmark::ClobberMemory();
    }
}
void WideIntegers(benchmark::State& state) {
    WCHAR buffer[kSize];
    int32_t i = -123456;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            JUXFormatW(buffer, kSize, u"%d %u %08x %lld", i, 4000000000u, 0xBEEFu, int64_t{-9000000000000}));
        benchmark::ClobberMemory();
    }
}
void SnprintfIntegers(benchmark::State& state) {
    char buffer[kSize];
    int32_t i = -123456;
    for (auto _ : state) {
        // The last argument is written as a long long literal because %lld requires that type,
        // while int64_t is plain long on 64-bit Linux.
        benchmark::DoNotOptimize(
            std::snprintf(buffer, kSize, "%d %u %08x %lld", i, 4000000000u, 0xBEEFu, -9000000000000LL));
        benchmark::ClobberMemory();
    }
}

// The 34-character name is used twice: whole, then cut by %.8s to "Document". %-12s pads "synced"
// with six blanks on the right, so the whole result has 65 characters.
void NarrowStrings(benchmark::State& state) {
    char buffer[kSize];
    const char* name = "Documents/Reports/2026/summary.txt";
    for (auto _ : state) {
        benchmark::DoNotOptimize(JUXFormatA(buffer, kSize, "file '%s' (%-12s) %.8s", name, "synced", name));
        benchmark::ClobberMemory();
    }
}
void WideStrings(benchmark::State& state) {
    WCHAR buffer[kSize];
    const WCHAR* name = u"Documents/Reports/2026/summary.txt";
    for (auto _ : state) {
        // In the wide format %s takes UTF-16 arguments, so the name and "synced" are both u""
        // literals.
        benchmark::DoNotOptimize(JUXFormatW(buffer, kSize, u"file '%s' (%-12s) %.8s", name, u"synced", name));
        benchmark::ClobberMemory();
    }
}
void NarrowOtherWidthStrings(benchmark::State& state) {
    char buffer[kSize];
    const WCHAR* name = u"Documents/R\u00E9ports/2026/summary.txt";
    for (auto _ : state) {
        benchmark::DoNotOptimize(JUXFormatA(buffer, kSize, "file '%S'", name));
        benchmark::ClobberMemory();
    }
}
void SnprintfStrings(benchmark::State& state) {
    char buffer[kSize];
    const char* name = "Documents/Reports/2026/summary.txt";
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buffer, kSize, "file '%s' (%-12s) %.8s", name, "synced", name));
        benchmark::ClobberMemory();
    }
}

void NarrowDoubles(benchmark::State& state) {
    char buffer[kSize];
    double v = 12345.6789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(JUXFormatA(buffer, kSize, "%f %.3e %g", v, v, v));
        benchmark::ClobberMemory();
    }
}
void WideDoubles(benchmark::State& state) {
    WCHAR buffer[kSize];
    double v = 12345.6789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(JUXFormatW(buffer, kSize, u"%f %.3e %g", v, v, v));
        benchmark::ClobberMemory();
    }
}
void SnprintfDoubles(benchmark::State& state) {
    char buffer[kSize];
    double v = 12345.6789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buffer, kSize, "%f %.3e %g", v, v, v));
        benchmark::ClobberMemory();
    }
}

// Shaped like one line of the log file: time stamp, thread, level, tag and message.
#define LOG_FORMAT "%04u-%02u-%02u %02u:%02u:%02u.%03u [%5u] %-5s %s: %s"
// The result is "2026-12-14 09:05:07.123 [ 4711] INFO  Engine: Uploaded 3 files in 120 ms", 72
// characters, well inside the buffer.
void NarrowLogLine(benchmark::State& state) {
    char buffer[kSize];
    for (auto _ : state) {
        benchmark::DoNotOptimize(JUXFormatA(buffer, kSize, LOG_FORMAT, 2026u, 12u, 14u, 9u, 5u, 7u, 123u, 4711u, "INFO",
                                            "Engine", "Uploaded 3 files in 120 ms"));
        benchmark::ClobberMemory();
    }
}
void WideLogLine(benchmark::State& state) {
    WCHAR buffer[kSize];
    for (auto _ : state) {
        // The empty u"" literal joins the macro's narrow literal, and its prefix then applies to
        // the whole, so both engines share one format definition.
        benchmark::DoNotOptimize(JUXFormatW(buffer, kSize, u"" LOG_FORMAT, 2026u, 12u, 14u, 9u, 5u, 7u, 123u, 4711u,
                                            u"INFO", u"Engine", u"Uploaded 3 files in 120 ms"));
        benchmark::ClobberMemory();
    }
}
void SnprintfLogLine(benchmark::State& state) {
    char buffer[kSize];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buffer, kSize, LOG_FORMAT, 2026u, 12u, 14u, 9u, 5u, 7u, 123u, 4711u,
                                               "INFO", "Engine", "Uploaded 3 files in 120 ms"));
        benchmark::ClobberMemory();
    }
}

// Measuring first, as a growing string does: the two passes together.
void NarrowLogLineMeasureThenWrite(benchmark::State& state) {
    char buffer[kSize];
    for (auto _ : state) {
        // With no buffer and size 0 this call serves only for its return value, which becomes the
        // size limit of the second call. Both calls must keep identical arguments, or the limit
        // would belong to another text.
        int needed = JUXFormatA(nullptr, 0, LOG_FORMAT, 2026u, 12u, 14u, 9u, 5u, 7u, 123u, 4711u, "INFO", "Engine",
                                "Uploaded 3 files in 120 ms");
        benchmark::DoNotOptimize(JUXFormatA(buffer, needed, LOG_FORMAT, 2026u, 12u, 14u, 9u, 5u, 7u, 123u, 4711u,
                                            "INFO", "Engine", "Uploaded 3 files in 120 ms"));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(NarrowIntegers);
BENCHMARK(WideIntegers);
BENCHMARK(SnprintfIntegers);
BENCHMARK(NarrowStrings);
BENCHMARK(WideStrings);
BENCHMARK(NarrowOtherWidthStrings);
BENCHMARK(SnprintfStrings);
BENCHMARK(NarrowDoubles);
BENCHMARK(WideDoubles);
BENCHMARK(SnprintfDoubles);
BENCHMARK(NarrowLogLine);
BENCHMARK(WideLogLine);
BENCHMARK(SnprintfLogLine);
BENCHMARK(NarrowLogLineMeasureThenWrite);

}  // namespace
