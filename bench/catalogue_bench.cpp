// Start-up cost of the message catalogue and the cost of a lookup, alone and from 8 threads.
#include <benchmark/benchmark.h>

#include "runtime/text/messages.h"

namespace {

constexpr uint32_t kCatalogueResource = 100;

// Parse of the real catalogue as the shell does it at start: decompress, convert, choose columns.
void BM_ParseRealCatalogue(benchmark::State& state) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(kCatalogueResource), u"RT_RCDATA");
    if (found == nullptr) {
        state.SkipWithError("the catalogue resource is missing");
        return;
    }
    const void* bytes = LockResource(LoadResource(self, found));
    DWORD size = SizeofResource(self, found);
    CLocMessages messages;
    for (auto _ : state) {
        benchmark::DoNotOptimize(messages.Parse(bytes, size, u"hu", u"", u""));
    }
    state.SetLabel("start-up cost per load");
}
BENCHMARK(BM_ParseRealCatalogue)->Unit(benchmark::kMicrosecond);

void BM_LoadMessage(benchmark::State& state) {
    // Loaded once, by whichever thread comes first, before any thread measures.
    static const bool loaded = JUXGetMessageCatalogue().LoadResource(nullptr, kCatalogueResource, u"hu", u"", u"");
    if (!loaded) {
        state.SkipWithError("the catalogue resource is missing");
        return;
    }
    uint32_t number = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(JUXLoadMessage(number));
        number = (number + 37) % 293;
    }
}
BENCHMARK(BM_LoadMessage)->Threads(1)->Threads(8);

}  // namespace
