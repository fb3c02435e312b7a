// FileDigest::compute against sha256sum on the same file in the same run, warm cache.
//
// The file (1 GiB unless VESKU_DIGEST_BENCH_BYTES says otherwise) is written once into $TMPDIR (or
// /tmp) and read once before timing, so both sides read from the page cache. Each iteration times
// both and reports MB/s of each and their ratio (digest / sha256sum; above 1 means ours is faster).
// The ReadSize benchmarks digest the same file with other block sizes to show whether a larger
// read would win.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/state/file_digest.h"

namespace {

uint64_t BenchBytes() {
    const char* value = getenv("VESKU_DIGEST_BENCH_BYTES");
    return value != nullptr ? strtoull(value, nullptr, 10) : (uint64_t{1} << 30);
}

class BenchFile {
public:
    BenchFile() {
        const char* tmp = getenv("TMPDIR");
        path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/vesku-digest-bench-" + std::to_string(getpid());
        std::ofstream out(path_, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (uint64_t written = 0; written < bytes_; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes_ - written)));
        }
        out.close();
        WarmUp();
    }
    ~BenchFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }
    uint64_t bytes() const { return bytes_; }

private:
    void WarmUp() {
        std::ifstream in(path_, std::ios::binary);
        std::vector<char> block(1 << 20);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    uint64_t bytes_ = BenchBytes();
    std::string path_;
};

BenchFile& File() {
    static BenchFile file;
    return file;
}

TJUXStringW WidePath(const std::string& path) {
    TJUXStringW wide;
    wide.AssignUtf8Text(path.c_str(), static_cast<int64_t>(path.size()));
    return wide;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FileDigestAgainstSha256sum(benchmark::State& state) {
    BenchFile& file = File();
    TJUXStringW path = WidePath(file.path());
    std::string command = "sha256sum '" + file.path() + "' > /dev/null";
    double mb = static_cast<double>(file.bytes()) / 1e6;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        FileDigest digest;
        TJUXByteBuffer out;
        if (!digest.compute(path, out)) state.SkipWithError("digest failed");
        double ours = Seconds(start);
        start = std::chrono::steady_clock::now();
        if (system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
        double theirs = Seconds(start);
        state.SetIterationTime(ours);
        state.counters["digest_MBps"] = mb / ours;
        state.counters["sha256sum_MBps"] = mb / theirs;
        state.counters["ratio"] = theirs / ours;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes()));
}
BENCHMARK(BM_FileDigestAgainstSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same loop as the digest with another block size.
void BM_ReadSize(benchmark::State& state) {
    BenchFile& file = File();
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> block(size);
    for (auto _ : state) {
        FILE* in = fopen(file.path().c_str(), "rb");
        setvbuf(in, nullptr, _IONBF, 0);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        size_t n;
        while ((n = fread(block.data(), 1, size, in)) > 0) EVP_DigestUpdate(context, block.data(), n);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
        EVP_MD_CTX_free(context);
        fclose(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes()));
}
BENCHMARK(BM_ReadSize)
    ->Arg(8208)
    ->Arg(FileDigest::kReadSize)
    ->Arg(1 << 20)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
