// The upload queue and the progress tracker on their hot paths.
// - Every local change of a file replaces its queued upload: removeFileJobs then addJob, here with
//   100,000 jobs queued in one share (held in global back-off, so none starts), beside a plain
//   std::multiset erase and insert of the same size keys.
// - Every block a stream moves is reported: reportTransferred from 8 threads, one transfer each, into
//   one tracker that publishes the share at every report (the events are delivered to a listener
//   thread and counted), beside one atomic add per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_pool.h"
#include "engine/sync/progress_tracker.h"
#include "engine/transfer/upload_queue.h"

namespace {

constexpr uint64_t kShare = 7;
constexpr int kQueued = 100000;

VESKU_BENCH_ROW("upload queue: removeFileJobs + addJob, 100k jobs in one share",
                {"BM_QueueReplaceUpload/real_time", "items_per_second"},
                {"BM_MultisetEraseInsert/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("progress: reportTransferred, 8 concurrent transfers",
                {"BM_ReportTransferred/iterations:20000/real_time/threads:8", "items_per_second"},
                {"BM_AtomicAdd/real_time/threads:8", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);

class IdleJob : public IFSUploadJob {
public:
    explicit IdleJob(const FileState& state) : m_state(state) {}
    const FileState& fileState() const override { return m_state; }
    bool run() override { return true; }
    void abort() override {}

private:
    FileState m_state;
};

TJUXStringW PathOf(int i) {
    const std::u16string text = u"folder/file-" + std::u16string(std::to_string(i).begin(), std::to_string(i).end());
    return TJUXStringW(text.c_str());
}

uint64_t SizeOf(int i) { return static_cast<uint64_t>(i) * 2654435761u % 1000003u; }

void BM_QueueReplaceUpload(benchmark::State& state) {
    EventManager events;
    ManagedThread app{TJUXStringA("APP_THREAD")};
    app.start();
    ThreadPool pool{TJUXStringA("Executor Worker")};
    UploadQueueServices services;
    services.appThread = &app;
    services.events = &events;
    services.pool = &pool;
    {
        UploadQueue queue(UINT64_MAX, UploadQueue::kStorageLimit, services);
        queue.start();
        queue.suspendShare(kShare);
        std::vector<TJUXStringW> paths;
        for (int i = 0; i < kQueued; ++i) {
            paths.push_back(PathOf(i));
            queue.addJob(std::make_unique<IdleJob>(FileState(0, kShare, paths.back(), false, false, SizeOf(i), 1, 0)));
        }
        int next = 0;
        for (auto _ : state) {
            const int i = next;
            next = next + 1 == kQueued ? 0 : next + 1;
            queue.removeFileJobs(kShare, paths[i]);
            queue.addJob(std::make_unique<IdleJob>(FileState(0, kShare, paths[i], false, false, SizeOf(i), 2, 0)));
        }
        state.SetItemsProcessed(state.iterations());
        queue.stop();
    }
    app.stop(kWaitForever);
}
BENCHMARK(BM_QueueReplaceUpload)->UseRealTime();

void BM_MultisetEraseInsert(benchmark::State& state) {
    std::multiset<uint64_t> sizes;
    for (int i = 0; i < kQueued; ++i) sizes.insert(SizeOf(i));
    int next = 0;
    for (auto _ : state) {
        const uint64_t key = SizeOf(next);
        next = next + 1 == kQueued ? 0 : next + 1;
        sizes.erase(sizes.find(key));
        sizes.insert(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultisetEraseInsert)->UseRealTime();

// The tracker, its event hub and a listener thread that counts the deliveries.
struct TrackerEnvironment {
    TrackerEnvironment() {
        sink.start();
        listener = events.AddListener(&sink, this, &TrackerEnvironment::onProgress);
    }
    ~TrackerEnvironment() {
        events.RemoveListener<TransferProgressChangedEvent>(listener);
        sink.stop(kWaitForever);
    }
    void onProgress(const TransferProgressChangedEvent&) { delivered.fetch_add(1, std::memory_order_relaxed); }

    EventManager events;
    ManagedThread app{TJUXStringA("APP_THREAD")};
    ManagedThread sink{TJUXStringA("sink")};
    ProgressTracker tracker{events, app};
    std::atomic<uint64_t> delivered{0};
    int32_t listener = 0;
};

TrackerEnvironment* g_environment = nullptr;
uint64_t g_deliveredBefore = 0;

void BM_ReportTransferred(benchmark::State& state) {
    if (state.thread_index() == 0) {
        static TrackerEnvironment environment;
        g_environment = &environment;
        g_deliveredBefore = environment.delivered.load();
    }
    // Thread 0's set-up is done before any thread enters the loop.
    std::unique_ptr<TrackedTransfer> transfer;
    for (auto _ : state) {
        if (!transfer) {
            transfer = std::make_unique<TrackedTransfer>(
                &g_environment->tracker, kShare, 100 + static_cast<uint64_t>(state.thread_index()),
                PathOf(state.thread_index()), UINT64_MAX, TransferDirection::kDownload);
        }
        transfer->reportTransferred(4096);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["events_delivered"] = benchmark::Counter(
            static_cast<double>(g_environment->delivered.load() - g_deliveredBefore), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_ReportTransferred)->UseRealTime()->Threads(8)->Iterations(20000);

std::atomic<uint64_t> g_sum{0};

void BM_AtomicAdd(benchmark::State& state) {
    for (auto _ : state) g_sum.fetch_add(4096, std::memory_order_relaxed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicAdd)->UseRealTime()->Threads(8);

}  // namespace
