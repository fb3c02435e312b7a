// Posting work to a managed thread: callbacks per second from 1 and 4 producers into one thread, and
// waiting-post round trips per second, each beside the same load on a plain mutex + condition-variable
// queue of std::function (std_work_queue.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "bench/std_work_queue.h"
#include "engine/framework/managed_thread.h"

namespace {

// With 4 producers, one iteration makes 4 * 10,000 = 40,000 counted posts.
constexpr int kPostsPerProducer = 10000;

struct Counter {
    // Relaxed order is enough, since nothing here reads the count back or uses it to publish other
    // data.
    void bump() { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int64_t> count{0};
};

// Each timed iteration covers starting the producers, their posts, the joins and the drain, so the
// rate includes running the callbacks, not just queueing them.
template <class PostOne, class Drain>
void RunProducers(benchmark::State& state, PostOne postOne, Drain drain) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            // The producers share one postOne by reference, so it must be callable from several
            // threads at once; the joins below keep the captured references valid.
            threads.emplace_back([&] {
                for (int i = 0; i < kPostsPerProducer; ++i) postOne();
            });
        }
        for (auto& thread : threads) thread.join();
        // Only after the joins is every post queued, so in a first-in, first-out queue this
        // waiting post returns once they have all run, leaving no backlog for the next iteration.
        drain();
    }
    state.SetItemsProcessed(state.iterations() * producers * kPostsPerProducer);
}

void BM_ManagedThreadPosts(benchmark::State& state) {
    ManagedThread thread(TJUXStringA("Bench"));
    thread.start();
    Counter counter;
    RunProducers(
        state, [&] { thread.post(new CFSCallback00(MakeFunctor(&counter, &Counter::bump)), false); },
        [&] { thread.post(MakeCallback([] {}), true); });
    // The callbacks point at counter, which is destroyed before thread, so the thread is stopped
    // while counter still exists.
    thread.stop(kWaitForever);
}
// Wall time is used because much of the work happens on threads other than the benchmark's own.
BENCHMARK(BM_ManagedThreadPosts)->Arg(1)->Arg(4)->UseRealTime();

void BM_StdQueuePosts(benchmark::State& state) {
    vesku::bench::StdWorkQueue queue;
    Counter counter;
    RunProducers(
        state, [&] { queue.Post([&] { counter.bump(); }); }, [&] { queue.PostAndWait([] {}); });
}
BENCHMARK(BM_StdQueuePosts)->Arg(1)->Arg(4)->UseRealTime();

void BM_ManagedThreadWaitingPostRoundTrip(benchmark::State& state) {
    ManagedThread thread(TJUXStringA("Bench"));
    thread.start();
    Counter counter;
    for (auto _ : state) {
        // Only one post is outstanding at a time, so this measures the hand-over and the wake-up
        // back, with no batching.
        thread.post(new CFSCallback00(MakeFunctor(&counter, &Counter::bump)), true);
    }
    state.SetItemsProcessed(state.iterations());
    thread.stop(kWaitForever);
}
BENCHMARK(BM_ManagedThreadWaitingPostRoundTrip)->UseRealTime();

void BM_StdQueueWaitingRoundTrip(benchmark::State& state) {
    vesku::bench::StdWorkQueue queue;
    Counter counter;
    for (auto _ : state) {
        queue.PostAndWait([&] { counter.bump(); });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdQueueWaitingRoundTrip)->UseRealTime();

using vesku::bench::kHigherIsBetter;
// The names must match those Google Benchmark builds: function, argument, then the real_time
// suffix that UseRealTime adds.
VESKU_BENCH_ROW("managed thread: posts, 1 producer", {"BM_ManagedThreadPosts/1/real_time", "items_per_second"},
                {"BM_StdQueuePosts/1/real_time", "items_per_second"}, kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("managed thread: posts, 4 producers", {"BM_ManagedThreadPosts/4/real_time", "items_per_second"},
                {"BM_StdQueuePosts/4/real_time", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("managed thread: waiting post round trip", {"BM_ManagedThreadWaitingPostRoundTrip/real_time", "items_per_second"},
                {"BM_StdQueueWaitingRoundTrip/real_time", "items_per_second"}, kHigherIsBetter, 0);

}  // namespace
