// The user interface's share model over 1,000 shares: a SyncStatusChangedEvent handled by DataProvider (the
// counter walk under the share-map lock, each share's counters and indicator under its own lock), and a
// 1,000-share preview rebuilding the map, each beside the same walk over a bare std::map of plain records.
// Microseconds per event; no application object, so no indicator is posted anywhere.
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <vector>

#include "app/shell/data_provider.h"
#include "bench/bench_row.h"

namespace {

constexpr uint64_t kShares = 1000;

TJUXStringW Wide(const char* text) { return TJUXStringW::FromUtf8(text); }

std::vector<ShareInfo> Records(int32_t state) {
    std::vector<ShareInfo> shares;
    shares.reserve(kShares);
    for (uint64_t id = 1; id <= kShares; ++id) {
        shares.emplace_back(id, Wide("Share"), Wide("/home/u/Vesku/share"), state, true, false);
    }
    return shares;
}

// Every share in the event; the counts change each time so every share takes new values.
SyncStatusChangedEvent StatusEvent(uint64_t round) {
    SyncStatusChangedEvent event;
    for (uint64_t id = 1; id <= kShares; ++id) event.shares[id] = SyncStatusCounts{round & 1, round, 0, id};
    return event;
}

void BM_SyncStatusOverShares(benchmark::State& state) {
    DataProvider* provider = DataProvider::Instance();
    provider->RebuildFromList(Records(kShareUpToDate));
    const SyncStatusChangedEvent events[] = {StatusEvent(1), StatusEvent(2)};
    uint64_t round = 0;
    for (auto _ : state) provider->OnSyncStatusChanged(events[round++ & 1]);
    provider->ResetForTesting();
}
BENCHMARK(BM_SyncStatusOverShares)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SyncStatusOverBareMap(benchmark::State& state) {
    std::map<uint64_t, TransferCounters> shares;
    for (uint64_t id = 1; id <= kShares; ++id) shares[id] = TransferCounters{};
    const SyncStatusChangedEvent events[] = {StatusEvent(1), StatusEvent(2)};
    uint64_t round = 0;
    for (auto _ : state) {
        const SyncStatusChangedEvent& event = events[round++ & 1];
        for (auto& [id, counters] : shares) {
            SyncStatusCounts counts;
            if (auto found = event.shares.find(id); found != event.shares.end()) counts = found->second;
            counters = TransferCounters{counts.filesToUpload, counts.bytesToUpload, counts.filesToDownload,
                                        counts.bytesToDownload};
        }
        benchmark::DoNotOptimize(shares);
    }
}
BENCHMARK(BM_SyncStatusOverBareMap)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Two lists that differ in every record's state, so each rebuild stores every record.
void BM_PreviewRebuild(benchmark::State& state) {
    DataProvider* provider = DataProvider::Instance();
    const std::vector<ShareInfo> lists[] = {Records(kShareUpToDate), Records(kShareSyncing)};
    uint64_t round = 0;
    for (auto _ : state) provider->RebuildFromList(lists[round++ & 1]);
    provider->ResetForTesting();
}
BENCHMARK(BM_PreviewRebuild)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PreviewRebuildBareMap(benchmark::State& state) {
    std::map<uint64_t, ShareInfo> shares;
    const std::vector<ShareInfo> lists[] = {Records(kShareUpToDate), Records(kShareSyncing)};
    uint64_t round = 0;
    for (auto _ : state) {
        const std::vector<ShareInfo>& list = lists[round++ & 1];
        std::set<uint64_t> listed;
        for (const ShareInfo& share : list) {
            ShareInfo& stored = shares[share.ShareId];
            if (!(stored == share)) stored = share;
            listed.insert(share.ShareId);
        }
        for (auto it = shares.begin(); it != shares.end();) {
            it = listed.count(it->first) != 0 ? std::next(it) : shares.erase(it);
        }
        benchmark::DoNotOptimize(shares);
    }
}
BENCHMARK(BM_PreviewRebuildBareMap)->UseRealTime()->Unit(benchmark::kMicrosecond);

VESKU_BENCH_ROW("share model: SyncStatusChangedEvent over 1,000 shares (us), vs the walk over a bare std::map",
                {"BM_SyncStatusOverShares/real_time", "real_time"},
                {"BM_SyncStatusOverBareMap/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("share model: 1,000-share preview rebuild (us), vs the same rebuild of a bare std::map",
                {"BM_PreviewRebuild/real_time", "real_time"}, {"BM_PreviewRebuildBareMap/real_time", "real_time"},
                vesku::bench::kLowerIsBetter, 0);

}  // namespace
