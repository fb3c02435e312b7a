// The updater's file work against tools doing the same in the same run, warm cache:
// - CheckLocalFile (SHA-256 of a 256 MiB file against its record) beside sha256sum, and beside the same
//   digest read in the document's 1024-byte pieces, which shows whether the larger reads win;
// - ApplyBinPatch building a 128 MiB file from an old one (1 MiB ranges with literal bytes between them)
//   beside cp of the result;
// - extracting a 64 MiB MSZIP cabinet made by gcab through SetupIterateCabinetW beside cabextract.
// A tool that is missing leaves its row "not run".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "platform/files/setup_cabinet.h"
#include "setup/updater/bin_patch.h"
#include "setup/updater/updater_core.h"

namespace {

// The process id in the name keeps two runs at once apart, while the same name gives the same path
// throughout one run. Callers put the result between single quotes in shell commands, so TMPDIR
// must not contain a single quote.
std::string Scratch(const std::string& name) {
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/vesku-updater-bench-" + std::to_string(getpid()) + "-" + name;
}

// Fills a file from one 1 MiB buffer that is computed anew for each pass. The multiplier 131 is
// odd, so 256 neighbouring bytes take 256 different values before the pattern repeats, and the
// salt shifts where it starts.
void WritePattern(const std::string& path, uint64_t bytes, unsigned salt) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (uint64_t written = 0; written < bytes; written += block.size()) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i + written) * 131 + salt);
        // The last write is cut to what is left: for 1.5 MiB the loop writes 1 MiB, then 0.5 MiB,
        // though `written` itself ends at 2 MiB. With zero bytes the loop does not run and the
        // file stays empty.
        out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - written)));
    }
}

// Holds the whole file in memory. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The clock is steady, so a change of the system time during a run cannot distort a result.
double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `command -v` is built into the shell, so the check itself needs no extra program. The name goes
// in unquoted and must be a plain word.
bool HaveTool(const char* name) {
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Digests in one call over data already in memory; the caller's buffer must have room for the 32
// bytes that SHA-256 yields.
void Sha256(const std::string& data, BYTE digest[32]) {
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
}

// Each iteration runs the three ways one after another over the same file, each with its own
// clock. Only the first becomes the iteration's time; the other two are reported as counters.
void BM_CheckLocalFile(benchmark::State& state) {
    const uint64_t bytes = uint64_t{256} << 20;
    const std::string path = Scratch("check");
    WritePattern(path, bytes, 7);
    BYTE digest[32];
    // The expected digest comes from the file as read back, which also brings its contents into
    // the page cache before the first timed pass.
    Sha256(ReadAll(path), digest);
    CJUXUpdaterCore core(nullptr);
    const std::u16string wide = JUXUpdaterWide(path);
    const std::string command = "sha256sum '" + path + "' > /dev/null";
    // Megabytes here are decimal: 256 MiB is 268.435456 MB, so a pass of 0.5 s reports about 537
    // MB/s.
    const double mb = static_cast<double>(bytes) / 1e6;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (core.CheckLocalFile(wide, static_cast<uint32_t>(bytes), digest, false) != 1)
            state.SkipWithError("no match");
        double ours = Seconds(start);
        start = std::chrono::steady_clock::now();
        FILE* in = fopen(path.c_str(), "rb");
        // Without buffering, stdio does not gather the 1024-byte requests into larger reads, which
        // would hide the cost this loop is there to measure.
        setvbuf(in, nullptr, _IONBF, 0);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        unsigned char block[1024];
        size_t n;
        while ((n = fread(block, 1, sizeof block, in)) > 0) EVP_DigestUpdate(context, block, n);
        unsigned char small[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, small, &length);
        EVP_MD_CTX_free(context);
        fclose(in);
        double pieces = Seconds(start);
        start = std::chrono::steady_clock::now();
        if (system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
        double theirs = Seconds(start);
        state.SetIterationTime(ours);
        // Counters are assigned, not summed, so after the loop they hold the speeds of the last
        // iteration.
        state.counters["check_MBps"] = mb / ours;
        state.counters["read1024_MBps"] = mb / pieces;
        state.counters["sha256sum_MBps"] = mb / theirs;
    }
    std::filesystem::remove(path);
}
// The fixed count and manual time become part of the benchmark's reported name, which the rows at
// the end spell out as `/iterations:3/manual_time`. Changing either here means changing it there.
BENCHMARK(BM_CheckLocalFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Lowest byte first whatever the host's byte order: 1024 becomes 00 04 00 00.
std::string U32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// The length is passed explicitly because a digest may contain zero bytes, which would end a C
// string early.
std::string Sha512(const std::string& data) {
    unsigned char digest[64];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 64);
}

// Builds the old file, the patch and the expected result in memory once; the loop then times only
// the patching and the copy.
void BM_ApplyBinPatch(benchmark::State& state) {
    const uint32_t block = 1 << 20;
    const uint32_t blocks = 128;
    const std::string oldPath = Scratch("old");
    WritePattern(oldPath, uint64_t{block} * blocks, 3);
    const std::string old = ReadAll(oldPath);
    // The new file: each old block in reverse order, 1 KiB of new bytes before each.
    std::string control, data, patched;
    const std::string literal(1024, 'L');
    for (uint32_t i = 0; i < blocks; ++i) {
        // For i = 0 the source is 127 * 1048576 = 133169152 and the target 1024; for i = 1 they
        // are 132120576 and 1050624. No range keeps its old offset.
        uint32_t source = (blocks - 1 - i) * block;
        // Taken before `patched` grows below: the range lands after the 1024 literal bytes that
        // are about to be added, so this number must match the length of `literal`.
        uint32_t target = static_cast<uint32_t>(patched.size()) + 1024;
        control += U32(source) + U32(target) + U32(block);
        data += literal;
        patched += literal + old.substr(source, block);
    }
    // 136 bytes in all: size and SHA-512 of the new file, then size and SHA-512 of the old one.
    // The new size is 128 * (1024 + 1048576) = 134348800, well within 32 bits.
    const std::string meta = U32(static_cast<uint32_t>(patched.size())) + Sha512(patched) +
                             U32(static_cast<uint32_t>(old.size())) + Sha512(old);
    const std::string base = Scratch("patch");
    const std::string out = Scratch("out");
    const std::string command = "cp '" + out + "' '" + out + ".cp'";
    const double mb = static_cast<double>(patched.size()) / 1e6;
    for (auto _ : state) {
        // The three patch files are written afresh before the clock starts, so every iteration
        // begins with a full set and their writing is not counted.
        std::ofstream(base + ".pzol.meta", std::ios::binary) << meta;
        std::ofstream(base + ".pzol.control", std::ios::binary) << control;
        std::ofstream(base + ".pzol.data", std::ios::binary) << data;
        auto start = std::chrono::steady_clock::now();
        if (!ApplyBinPatch(JUXUpdaterWide(out), JUXUpdaterWide(base), JUXUpdaterWide(oldPath),
                           static_cast<uint32_t>(patched.size()), nullptr)) {
            state.SkipWithError("patch failed");
        }
        double ours = Seconds(start);
        start = std::chrono::steady_clock::now();
        // Copies the file the patch has just produced, so it has to run after ApplyBinPatch; both
        // sides then write the same number of bytes.
        if (system(command.c_str()) != 0) state.SkipWithError("cp failed");
        double theirs = Seconds(start);
        state.SetIterationTime(ours);
        state.counters["patch_MBps"] = mb / ours;
        state.counters["cp_MBps"] = mb / theirs;
    }
    for (const std::string& path : {oldPath, out, out + ".cp"}) std::filesystem::remove(path);
}
BENCHMARK(BM_ApplyBinPatch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The context is the target path as a UTF-16 string. Every file offered is sent to that one path,
// which suits a cabinet with a single member.
UINT ExtractAll(void* context, UINT notification, UINT_PTR param1, UINT_PTR) {
    if (notification == SPFILENOTIFY_FILEINCABINET) {
        auto* info = reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
        const std::u16string& target = *static_cast<std::u16string*>(context);
        std::copy(target.begin(), target.end(), info->FullTargetName);
        // The copy above brings no terminator, so it is added here; path and terminator together
        // must fit in FullTargetName.
        info->FullTargetName[target.size()] = 0;
        return FILEOP_DOIT;
    }
    // Passing the file's own error code back lets a failed write end the extraction as a failure;
    // zero means carry on.
    if (notification == SPFILENOTIFY_FILEEXTRACTED) return reinterpret_cast<FILEPATHS_W*>(param1)->Win32Error;
    return 0;
}

void BM_CabinetExtract(benchmark::State& state) {
    if (!HaveTool("gcab") || !HaveTool("cabextract")) {
        state.SkipWithError("gcab or cabextract missing");
        return;
    }
    const uint64_t bytes = uint64_t{64} << 20;
    const std::string folder = Scratch("cab");
    std::filesystem::create_directories(folder + "/src");
    std::filesystem::create_directories(folder + "/tool");
    WritePattern(folder + "/src/payload.bin", bytes, 5);
    // Changing into `src` first stores the member as plain `payload.bin` with no folder part, and
    // `../made.cab` keeps the cabinet outside the packed folder. `-z` selects MSZIP compression.
    if (system(("cd '" + folder + "/src' && gcab -c -z ../made.cab payload.bin").c_str()) != 0) {
        state.SkipWithError("gcab failed");
        return;
    }
    const std::u16string cabinet = JUXUpdaterWide(folder + "/made.cab");
    // Not const, because its address travels to ExtractAll as a plain `void*`. It must outlive the
    // loop.
    std::u16string target = JUXUpdaterWide(folder + "/ours.bin");
    const std::string command = "cabextract -q -d '" + folder + "/tool' '" + folder + "/made.cab'";
    const double mb = static_cast<double>(bytes) / 1e6;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!SetupIterateCabinetW(cabinet.c_str(), 0, &ExtractAll, &target)) state.SkipWithError("extraction failed");
        double ours = Seconds(start);
        start = std::chrono::steady_clock::now();
        // Writes into its own `tool` folder, so neither extractor overwrites the other's output.
        if (system(command.c_str()) != 0) state.SkipWithError("cabextract failed");
        double theirs = Seconds(start);
        state.SetIterationTime(ours);
        state.counters["extract_MBps"] = mb / ours;
        state.counters["cabextract_MBps"] = mb / theirs;
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CabinetExtract)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

using vesku::bench::kHigherIsBetter;
// Both sides of each row name the same benchmark and differ only in the counter, so the two speeds
// come from the same iteration.
VESKU_BENCH_ROW("updater: CheckLocalFile 256 MiB MB/s vs sha256sum",
                {"BM_CheckLocalFile/iterations:3/manual_time", "check_MBps"},
                {"BM_CheckLocalFile/iterations:3/manual_time", "sha256sum_MBps"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("updater: CheckLocalFile 64 KiB reads vs 1024-byte reads",
                {"BM_CheckLocalFile/iterations:3/manual_time", "check_MBps"},
                {"BM_CheckLocalFile/iterations:3/manual_time", "read1024_MBps"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("updater: ApplyBinPatch 128 MiB MB/s vs cp of the result",
                {"BM_ApplyBinPatch/iterations:3/manual_time", "patch_MBps"},
                {"BM_ApplyBinPatch/iterations:3/manual_time", "cp_MBps"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("updater: MSZIP cabinet extraction 64 MiB MB/s vs cabextract",
                {"BM_CabinetExtract/iterations:3/manual_time", "extract_MBps"},
                {"BM_CabinetExtract/iterations:3/manual_time", "cabextract_MBps"}, kHigherIsBetter, 0);

}  // namespace
