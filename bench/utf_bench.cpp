// UTF-8 <-> UTF-16 conversion speed of the runtime's own conversions and of the platform's code-page
// conversions, against glibc's iconv ("UTF-8" <-> "UTF-16LE") as the yardstick.
//
// Throughput is reported in MB/s of UTF-8 text in both directions, so the rows of one sample
// compare directly. Samples: plain ASCII, accented Latin (mostly 1-byte with 2-byte letters),
// CJK (3 bytes per character) and emoji-heavy text (4-byte characters, surrogate pairs).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "platform/text/text.h"
#include "runtime/text/encoding.h"

namespace {

// An upper bound, not an exact size: Repeat stops before the copy that would pass 65,536 bytes.
constexpr size_t kSampleBytes = 64 * 1024;

// Appends whole copies only, so no multi-byte character is cut at the end and every sample stays
// valid UTF-8. The 56-byte ASCII piece fits 1,170 times, giving 65,520 bytes. The piece must not
// be empty, or the size would never grow and the loop would not end.
std::string Repeat(const std::string& piece) {
    std::string out;
    while (out.size() + piece.size() <= kSampleBytes) out += piece;
    return out;
}

// Builds all four samples on the first call and returns a reference that stays valid for the rest
// of the run. The index is not checked: it must be 0 to 3, which is what the registrations at the
// end pass.
const std::string& Sample(int64_t which) {
    // The order must match the names in SampleName. Some literals are split because a hex escape
    // takes in every hex digit after it: without the break, the "ade" after \xA7 would be read as
    // part of the escape.
    static const std::string samples[] = {
        Repeat("The quick brown fox jumps over the lazy dog. 0123456789\n"),
        Repeat("Fa\xC3\xA7"
               "ade \xC3\xA9t\xC3\xA9 \xC3\xA0 K\xC3\xB6ln, se\xC3\xB1or \xC3\x85se, \xC5\x81\xC3\xB3"
               "d\xC5\xBA. "),
        Repeat("\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\xE3\x81\xAE\xE5\x90\x8C\xE6\x9C\x9F\xE3\x83\x86\xE3"
               "\x82\xB9\xE3\x83\x88\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"),
        Repeat("\xF0\x9F\x98\x80\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D ok \xF0\x9F\x9A\x80\xF0\x9F\x8C\x8D\xF0\x9F\x92\xBE"),
    };
    return samples[which];
}

const char* SampleName(int64_t which) {
    static const char* names[] = {"ascii", "latin", "cjk", "emoji"};
    return names[which];
}

// Prepares the input of the UTF-16 to UTF-8 benchmarks, outside their timed loops. One unit per
// UTF-8 byte is always room enough: characters of 1, 2 or 3 bytes become one unit, and those of 4
// bytes become two.
std::u16string ToUtf16(const std::string& utf8) {
    std::u16string out(utf8.size() + 1, u'\0');
    int n = JUXUtf8ToWide(out.data(), static_cast<int>(out.size()), utf8.data(), static_cast<int>(utf8.size()));
    // The returned count becomes the length, which cuts off the unused zero units at the end.
    out.resize(static_cast<size_t>(n));
    return out;
}

void RuntimeUtf8ToUtf16(benchmark::State& state) {
    const std::string& in = Sample(state.range(0));
    // Allocated once before the loop, so the timing covers the conversion and not the allocator.
    // The capacity is passed in units, not bytes.
    std::vector<WCHAR> out(in.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            JUXUtf8ToWide(out.data(), static_cast<int>(out.size()), in.data(), static_cast<int>(in.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(SampleName(state.range(0)));
}

// The conversion of the sample to UTF-16 is done before timing starts.
void RuntimeUtf16ToUtf8(benchmark::State& state) {
    const std::string& utf8 = Sample(state.range(0));
    std::u16string in = ToUtf16(utf8);
    std::vector<char> out(utf8.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            JUXWideToUtf8(out.data(), static_cast<int>(out.size()), in.data(), static_cast<int>(in.size())));
    }
    // Counts the UTF-8 size, not the bytes read: the ASCII sample counts as 65,520 bytes although
    // its UTF-16 form takes 131,040. Counting the input would double that row against the opposite
    // direction.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
    state.SetLabel(SampleName(state.range(0)));
}

void CodePageUtf8ToUtf16(benchmark::State& state) {
    const std::string& in = Sample(state.range(0));
    std::vector<WCHAR> out(in.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), out.data(),
                                                     static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(SampleName(state.range(0)));
}

void CodePageUtf16ToUtf8(benchmark::State& state) {
    const std::string& utf8 = Sample(state.range(0));
    std::u16string in = ToUtf16(utf8);
    std::vector<char> out(utf8.size() + 1);
    for (auto _ : state) {
        // The last two arguments, the default character and its flag, have to be null for CP_UTF8.
        benchmark::DoNotOptimize(WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), out.data(),
                                                     static_cast<int>(out.size()), nullptr, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
    state.SetLabel(SampleName(state.range(0)));
}

// One iconv conversion of a whole buffer; the descriptor is reset before each run.
size_t IconvOnce(iconv_t cd, const char* in, size_t inBytes, char* out, size_t outBytes) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a non-const pointer but does not write to the input. It advances both pointers
    // and lowers both counts as it goes, so it works on local copies and the caller's buffers can
    // be reused for the next run.
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t left = inBytes, room = outBytes;
    iconv(cd, &src, &left, &dst, &room);
    // What is left of the room tells how much was written, in bytes even when the output is
    // UTF-16.
    return outBytes - room;
}

void IconvUtf8ToUtf16(benchmark::State& state) {
    const std::string& in = Sample(state.range(0));
    // iconv_open takes the target encoding first and the source second.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    // Failure is reported as -1 cast to the descriptor type, not as null. Returning here leaves
    // the timed loop unentered and nothing to close.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    // Sized in bytes: a UTF-8 byte yields at most two bytes of UTF-16, the worst case being ASCII,
    // where 1 byte becomes 2.
    std::vector<char> out(2 * in.size() + 2);
    for (auto _ : state) benchmark::DoNotOptimize(IconvOnce(cd, in.data(), in.size(), out.data(), out.size()));
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(SampleName(state.range(0)));
}

void IconvUtf16ToUtf8(benchmark::State& state) {
    const std::string& utf8 = Sample(state.range(0));
    std::u16string in = ToUtf16(utf8);
    // Naming the byte order keeps byte order marks out of the conversion; the char16_t units are
    // read as they lie in memory, which fits a little-endian machine.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::vector<char> out(utf8.size() + 4);
    for (auto _ : state) {
        // iconv counts bytes, so the number of units is multiplied by the unit size.
        benchmark::DoNotOptimize(IconvOnce(cd, reinterpret_cast<const char*>(in.data()), in.size() * sizeof(char16_t),
                                           out.data(), out.size()));
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
    state.SetLabel(SampleName(state.range(0)));
}

}  // namespace

// DenseRange includes both ends, so each function runs with 0, 1, 2 and 3, once per sample.
BENCHMARK(RuntimeUtf8ToUtf16)->DenseRange(0, 3);
BENCHMARK(CodePageUtf8ToUtf16)->DenseRange(0, 3);
BENCHMARK(IconvUtf8ToUtf16)->DenseRange(0, 3);
BENCHMARK(RuntimeUtf16ToUtf8)->DenseRange(0, 3);
BENCHMARK(CodePageUtf16ToUtf8)->DenseRange(0, 3);
BENCHMARK(IconvUtf16ToUtf8)->DenseRange(0, 3);
