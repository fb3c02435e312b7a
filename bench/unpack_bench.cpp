// The installer's package reader unpacking a 64 MiB payload against `xz --format=lzma -dc` of the same
// stream to /dev/null, in the same run.
//
// The package (one 48 MiB file of mixed text and noise and 256 small files, 64 MiB in all) is packed
// once with the build's packer into $TMPDIR (or /tmp); each iteration unpacks it into a fresh folder
// there (decoding, SHA-1 of every entry and of the package, writing the files) and, untimed, runs xz on
// the same stream. `xz_Bps` is xz's rate over the same decoded bytes; without xz the counter is 0.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "setup/installer/package_unpacker.h"
#include "tools/package_packer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPayloadBytes = size_t{64} << 20;

// Bytes that compress about as well as programs do: runs of words with noise between them.
std::string Payload(size_t size, uint32_t seed) {
    static const char* kWords[] = {"install ",
                                   "vesku ",
                                   "folder ",
                                   "share ",
                                   "package ",
                                   "\x7f"
                                   "ELF",
                                   "\0\0\0\0"};
    std::string out;
    out.reserve(size);
    uint32_t x = seed;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (x % 4 == 0) {
            out.push_back(static_cast<char>(x >> 8));
        } else {
            out += kWords[x % 7];
        }
    }
    out.resize(size);
    return out;
}

struct Package {
    Package() {
        const char* tmp = getenv("TMPDIR");
        folder = fs::path(tmp != nullptr ? tmp : "/tmp") / ("vesku-unpack-bench-" + std::to_string(getpid()));
        fs::create_directories(folder);
        std::vector<vesku::tools::PackageFile> files;
        files.push_back({u"veskuext.dll", Payload(48u << 20, 1)});
        size_t rest = kPayloadBytes - (48u << 20);
        for (int i = 0; i < 256; ++i) {
            std::string name = "lib\\part" + std::to_string(i) + ".bin";
            files.push_back({std::u16string(name.begin(), name.end()), Payload(rest / 256, 100 + i)});
        }
        std::string error;
        vesku::tools::CompressPackage(vesku::tools::BuildPackageArchive(files), &stream, &error);
        path = folder / "package.lzma";
        std::ofstream(path, std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
    }
    ~Package() { fs::remove_all(folder); }
    fs::path folder;
    fs::path path;
    std::string stream;
};

Package& ThePackage() {
    static Package package;
    return package;
}

void Unpack(benchmark::State& state) {
    Package& package = ThePackage();
    double xzSeconds = 0;
    bool xzRan = true;
    int round = 0;
    for (auto _ : state) {
        fs::path target = package.folder / ("out" + std::to_string(round++));
        fs::create_directories(target);
        PackageUnpacker reader;
        reader.Prepare(target.u16string().c_str(), false, true);
        uint32_t result =
            PackageReadHeader(&reader, reinterpret_cast<const BYTE*>(package.stream.data()), package.stream.size());
        reader.ReleaseDecoder();
        BYTE digest[20];
        reader.FinishPackageDigest(digest);
        benchmark::DoNotOptimize(result);

        state.PauseTiming();
        fs::remove_all(target);
        auto start = std::chrono::steady_clock::now();
        std::string command = "xz --format=lzma -dc '" + package.path.string() + "' > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) xzRan = false;
        xzSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    int64_t decoded = static_cast<int64_t>(kPayloadBytes) * state.iterations();
    state.SetBytesProcessed(decoded);
    state.counters["xz_Bps"] = xzRan && xzSeconds > 0 ? static_cast<double>(decoded) / xzSeconds : 0;
}
BENCHMARK(Unpack)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VESKU_BENCH_ROW("installer: unpack a 64 MiB package vs xz --format=lzma -dc to /dev/null",
                {"Unpack/real_time", "bytes_per_second"}, {"Unpack/real_time", "xz_Bps"}, vesku::bench::kHigherIsBetter,
                0);
