// Event fan-out latency: from fire to the last delivery for 1, 8 and 32 listeners each on its own
// managed thread, and from fire to delivery through the UI thread's processPending; each beside the
// same fan-out over plain mutex + condition-variable queues of std::function (std_work_queue.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/std_work_queue.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"

namespace {

// Measures how long a fired event takes to reach its listeners, through the hub and through plain
// queues. Both sides deliver the same sample event to Listener::onStatus, which adds one to an
// atomic counter shared by the listeners of a run. In the fan-out pair the benchmark thread fires
// or posts, then spins in WaitFor until the counter reaches a running target. In the same-thread
// pair the benchmark thread drains the queue itself, so it needs no wait and checks the total once
// at the end.
struct Listener {
    void onStatus(const SyncStatusChangedEvent& event) {
        benchmark::DoNotOptimize(event.shares.size());
        seen.fetch_add(1, std::memory_order_acq_rel);
    }
    std::atomic<int64_t>& seen;
};

SyncStatusChangedEvent Sample() {
    SyncStatusChangedEvent event;
    event.shares[1] = {1, 2, 3, 4};
    return event;
}

// Spins with yield rather than sleeping, so the time to wake a blocked benchmark thread stays out
// of the figure. It returns only once enough deliveries have been counted.
void WaitFor(const std::atomic<int64_t>& seen, int64_t target) {
    while (seen.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_EventFanOut(benchmark::State& state) {
    const int listeners = static_cast<int>(state.range(0));
    EventManager hub;
    std::atomic<int64_t> seen{0};
    std::vector<std::unique_ptr<ManagedThread>> threads;
    std::vector<std::unique_ptr<Listener>> objects;
    for (int i = 0; i < listeners; ++i) {
        threads.push_back(std::make_unique<ManagedThread>(TJUXStringA("Listener")));
        threads.back()->start();
        objects.push_back(std::make_unique<Listener>(Listener{seen}));
        hub.AddListener(threads.back().get(), objects.back().get(), &Listener::onStatus);
    }
    const SyncStatusChangedEvent event = Sample();
    int64_t target = 0;
    for (auto _ : state) {
        // The counter is never reset, so the target grows with it: with 8 listeners the third
        // iteration waits for 24.
        target += listeners;
        hub.fire(event);
        WaitFor(seen, target);
    }
    // An item is one delivery, not one fire: 1,000 iterations with 8 listeners count as 8,000.
    state.SetItemsProcessed(state.iterations() * listeners);
    // The listeners are declared after the threads and so destroyed before them; stopping the
    // threads first keeps a delivery from reaching a dead object.
    for (auto& thread : threads) thread->stop(kWaitForever);
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

void BM_StdQueueFanOut(benchmark::State& state) {
    const int listeners = static_cast<int>(state.range(0));
    std::atomic<int64_t> seen{0};
    std::vector<std::unique_ptr<vesku::bench::StdWorkQueue>> queues;
    std::vector<std::unique_ptr<Listener>> objects;
    for (int i = 0; i < listeners; ++i) {
        queues.push_back(std::make_unique<vesku::bench::StdWorkQueue>());
        objects.push_back(std::make_unique<Listener>(Listener{seen}));
    }
    const SyncStatusChangedEvent event = Sample();
    int64_t target = 0;
    for (auto _ : state) {
        target += listeners;
        for (int i = 0; i < listeners; ++i) {
            Listener* object = objects[i].get();
            // The event is captured by value, so each listener's queue gets its own copy and
            // shares nothing with the others.
            queues[i]->Post([object, copy = event] { object->onStatus(copy); });
        }
        WaitFor(seen, target);
    }
    state.SetItemsProcessed(state.iterations() * listeners);
}
BENCHMARK(BM_StdQueueFanOut)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

void BM_EventThroughProcessPending(benchmark::State& state) {
    EventManager hub;
    MainThread main;
    std::atomic<int64_t> seen{0};
    Listener listener{seen};
    hub.AddListener(&main, &listener, &Listener::onStatus);
    const SyncStatusChangedEvent event = Sample();
    for (auto _ : state) {
        hub.fire(event);
        main.processPending(false);
    }
    if (seen.load() != state.iterations()) state.SkipWithError("a delivery went missing");
}
// Measured in CPU time, as fire and processPending are both called on the benchmark's own thread.
BENCHMARK(BM_EventThroughProcessPending);

void BM_StdQueueSameThreadDelivery(benchmark::State& state) {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    std::atomic<int64_t> seen{0};
    Listener listener{seen};
    const SyncStatusChangedEvent event = Sample();
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            queue.push_back([&listener, copy = event] { listener.onStatus(copy); });
        }
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            // The swap keeps the lock short: the work then runs from the local batch with the
            // mutex free.
            batch.swap(queue);
        }
        for (auto& work : batch) work();
    }
    if (seen.load() != state.iterations()) state.SkipWithError("a delivery went missing");
}
BENCHMARK(BM_StdQueueSameThreadDelivery);

}  // namespace
