// Small random requests (4 bytes, as transport numbers and nonces take them) from the runtime's
// pool under thread contention, against asking the kernel directly for each request.
#include <benchmark/benchmark.h>
#include <sys/random.h>

#include "runtime/system/random.h"

namespace {

void BM_RandomPool4Bytes(benchmark::State& state) {
    unsigned char out[4];
    for (auto _ : state) {
        if (!JUXRandomBytes(out, sizeof out)) {
            state.SkipWithError("random source failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void BM_DirectGetrandom4Bytes(benchmark::State& state) {
    unsigned char out[4];
    for (auto _ : state) {
        if (getrandom(out, sizeof out, 0) != sizeof out) {
            state.SkipWithError("getrandom failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_RandomPool4Bytes)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_DirectGetrandom4Bytes)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
