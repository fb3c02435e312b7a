// Strings against the standard library: appends (characters and text, onto an unshared and onto a shared
// string), copies and assignments, for both widths; and Format in its two passes (measure into a new block,
// or write straight into a reused block) against snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_row.h"
#include "runtime/text/ref_string.h"

namespace {

// Serves both as the loop bound and as the factor in SetItemsProcessed, so items_per_second counts
// single appends. Both must use the same constant or the rate is wrong.
constexpr int kAppends = 1000;
// 16 characters, so 1000 appends build 16,000 characters from an empty string. The wide piece
// holds the same text, which keeps the two widths comparable.
const char kNarrowPiece[] = "a piece of text/";
const WCHAR kWidePiece[] = u"a piece of text/";

// The string is constructed and destroyed inside the timed loop, so each round pays for growth
// from empty again rather than reusing an earlier round's block.
template <class String, class Char>
void AppendCharsJux(benchmark::State& state) {
    for (auto _ : state) {
        String s;
        // The sum is an int, hence the cast to the string's own character type. The letters cycle
        // through a to z: i = 25 gives 'z', i = 26 gives 'a' again.
        for (int i = 0; i < kAppends; ++i) s.AppendChar(static_cast<Char>('a' + i % 26));
        benchmark::DoNotOptimize(s.CStr());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(AppendCharsJux<TJUXStringA, char>)->Name("AppendChar/narrow/JUX");
BENCHMARK(AppendCharsJux<TJUXStringW, WCHAR>)->Name("AppendChar/wide/JUX");

template <class String, class Char>
void AppendCharsStd(benchmark::State& state) {
    for (auto _ : state) {
        String s;
        for (int i = 0; i < kAppends; ++i) s.push_back(static_cast<Char>('a' + i % 26));
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(AppendCharsStd<std::string, char>)->Name("AppendChar/narrow/std");
BENCHMARK(AppendCharsStd<std::u16string, char16_t>)->Name("AppendChar/wide/std");

// Char is deduced from piece, so callers name only the string type.
template <class String, class Char>
void AppendTextJux(benchmark::State& state, const Char* piece) {
    const bool shared = state.range(0) != 0;
    // Built once, outside the timing, and alive for the whole loop, so in the shared case every
    // round's copy still has another owner when its first append comes.
    String base(piece);
    for (auto _ : state) {
        // Shared: each round starts from a copy of base, so the first append unshares it.
        String s = shared ? base : String();
        for (int i = 0; i < kAppends; ++i) s.AppendText(piece, -1);
        benchmark::DoNotOptimize(s.CStr());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
// A registered benchmark function takes only the state, so these wrappers bind the string type and
// the matching piece.
void AppendTextNarrowJux(benchmark::State& state) { AppendTextJux<TJUXStringA>(state, kNarrowPiece); }
void AppendTextWideJux(benchmark::State& state) { AppendTextJux<TJUXStringW>(state, kWidePiece); }
// Arg(0) starts from an empty string and Arg(1) from a copy of base. The value is added to the
// run's name, giving AppendText/narrow/JUX/0 and AppendText/narrow/JUX/1.
BENCHMARK(AppendTextNarrowJux)->Arg(0)->Arg(1)->Name("AppendText/narrow/JUX");
BENCHMARK(AppendTextWideJux)->Arg(0)->Arg(1)->Name("AppendText/wide/JUX");

template <class String, class Char>
void AppendTextStd(benchmark::State& state, const Char* piece) {
    const bool shared = state.range(0) != 0;
    String base(piece);
    for (auto _ : state) {
        String s = shared ? base : String();  // a standard string copies here
        // append gets no length, so the scan for the terminator is part of each timed call.
        for (int i = 0; i < kAppends; ++i) s.append(piece);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
void AppendTextNarrowStd(benchmark::State& state) { AppendTextStd<std::string>(state, kNarrowPiece); }
void AppendTextWideStd(benchmark::State& state) { AppendTextStd<std::u16string>(state, kWidePiece); }
BENCHMARK(AppendTextNarrowStd)->Arg(0)->Arg(1)->Name("AppendText/narrow/std");
BENCHMARK(AppendTextWideStd)->Arg(0)->Arg(1)->Name("AppendText/wide/std");

// A copy of a string of range(0) characters.
template <class String>
void CopyJux(benchmark::State& state) {
    String source = String::Create(nullptr, state.range(0));
    for (int64_t i = 0; i < state.range(0); ++i) source.AppendChar('x');
    for (auto _ : state) {
        // The copy dies at the end of each round while source lives on, so the time covers making
        // and releasing one copy, never freeing the source's text.
        String copy(source);
        benchmark::DoNotOptimize(copy.CStr());
    }
}
BENCHMARK(CopyJux<TJUXStringA>)->Arg(16)->Arg(4096)->Name("Copy/narrow/JUX");
BENCHMARK(CopyJux<TJUXStringW>)->Arg(16)->Arg(4096)->Name("Copy/wide/JUX");

template <class String>
void CopyStd(benchmark::State& state) {
    // The parentheses matter: with braces the compiler would prefer the constructor taking a list
    // of characters over count and fill.
    String source(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        String copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(CopyStd<std::string>)->Arg(16)->Arg(4096)->Name("Copy/narrow/std");
BENCHMARK(CopyStd<std::u16string>)->Arg(16)->Arg(4096)->Name("Copy/wide/std");

// Assignment of a range(0)-character source into an unshared target with room for it.
template <class String>
void AssignJux(benchmark::State& state) {
    String source = String::Create(nullptr, state.range(0));
    for (int64_t i = 0; i < state.range(0); ++i) source.AppendChar('y');
    String target = String::Create(nullptr, state.range(0) * 2 + 16);
    for (auto _ : state) {
        target.Assign(source);
        benchmark::DoNotOptimize(target.CStr());
    }
}
BENCHMARK(AssignJux<TJUXStringA>)->Arg(8)->Arg(4096)->Name("Assign/narrow/JUX");
BENCHMARK(AssignJux<TJUXStringW>)->Arg(8)->Arg(4096)->Name("Assign/wide/JUX");

template <class String>
void AssignStd(benchmark::State& state) {
    String source(static_cast<size_t>(state.range(0)), 'y');
    String target;
    // Reserved before timing, with the same formula as the JUX target: a source of 8 characters
    // gets room for 32, one of 4096 gets 8208. Rounds therefore measure copying, not allocation.
    target.reserve(static_cast<size_t>(state.range(0)) * 2 + 16);
    for (auto _ : state) {
        target = source;
        benchmark::DoNotOptimize(target.data());
    }
}
BENCHMARK(AssignStd<std::string>)->Arg(8)->Arg(4096)->Name("Assign/narrow/std");
BENCHMARK(AssignStd<std::u16string>)->Arg(8)->Arg(4096)->Name("Assign/wide/std");

// Format into a null string: the first pass measures, the second writes into the new block.
void FormatMeasured(benchmark::State& state) {
    for (auto _ : state) {
        // Declared inside the loop so that every round starts without a block; moved outside,
        // later rounds could reuse the first one's.
        TJUXStringA s;
        s.Format("%s %u/%llu: %s", "upload", 17u, uint64_t{123456789}, "chunk written");
        benchmark::DoNotOptimize(s.CStr());
    }
}
BENCHMARK(FormatMeasured)->Name("Format/two passes/JUX");

// Format into a reused unshared block that holds the result: one pass.
void FormatInPlace(benchmark::State& state) {
    // The result, "upload 17/123456789: chunk written", has 34 characters, so 128 leaves ample
    // room. A longer format text must still fit, or this stops measuring the single pass.
    TJUXStringA s = TJUXStringA::Create(nullptr, 128);
    for (auto _ : state) {
        s.Format("%s %u/%llu: %s", "upload", 17u, uint64_t{123456789}, "chunk written");
        benchmark::DoNotOptimize(s.CStr());
    }
}
BENCHMARK(FormatInPlace)->Name("Format/one pass/JUX");

// The standard two-pass idiom: snprintf to measure, resize, snprintf to write.
void FormatSnprintf(benchmark::State& state) {
    for (auto _ : state) {
        // With a null buffer and size 0, snprintf writes nothing and returns the length without
        // the terminator, here 34.
        int n = std::snprintf(nullptr, 0, "%s %u/%llu: %s", "upload", 17u, 123456789ull, "chunk written");
        std::string s(static_cast<size_t>(n), '\0');
        // The size passed is 35, counting the terminator, which lands on the string's own. Passing
        // only size() would cut off the last character.
        std::snprintf(s.data(), s.size() + 1, "%s %u/%llu: %s", "upload", 17u, 123456789ull, "chunk written");
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(FormatSnprintf)->Name("Format/two passes/snprintf");

using vesku::bench::kHigherIsBetter;
// Runs are looked up by full name, the registered name plus the argument, so changing a Name or
// Arg above means changing these rows too.
VESKU_BENCH_ROW("string: AppendText narrow vs std::string::append", {"AppendText/narrow/JUX/0", "items_per_second"},
                {"AppendText/narrow/std/0", "items_per_second"}, kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("string: AppendText wide vs std::u16string::append", {"AppendText/wide/JUX/0", "items_per_second"},
                {"AppendText/wide/std/0", "items_per_second"}, kHigherIsBetter, 0.5);
// Compares the /1 runs: unsharing on the first append on one side, the standard string's full copy
// on the other.
VESKU_BENCH_ROW("string: AppendText onto a shared string", {"AppendText/narrow/JUX/1", "items_per_second"},
                {"AppendText/narrow/std/1", "items_per_second"}, kHigherIsBetter, 0);

}  // namespace
