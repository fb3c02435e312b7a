// The windowing layer's message paths: a same-thread send against a direct call, post -> get ->
// dispatch on one thread and from another against a mutex + condition-variable queue, creating and
// destroying 1,000 children, and taking one kind out of 10,000 queued messages against a deque.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/window/window.h"

namespace {

// Relaxed order is enough, since the counter publishes no other data between threads.
std::atomic<uint64_t> g_handled{0};

// Messages from WM_USER up are the benchmarks' own: they are counted and answered with wParam + 1,
// so 5 gives 6. The lower ones, such as those sent while a window is created, need the default
// handling, or creation could fail.
LRESULT CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER) {
        g_handled.fetch_add(1, std::memory_order_relaxed);
        return static_cast<LRESULT>(wParam) + 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Registers the class on the first call only, as a second registration of the same name would
// fail.
LPCWSTR BenchClass() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CountingProc;
        wc.lpszClassName = u"VeskuBenchWindow";
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    return u"VeskuBenchWindow";
}

// With a parent it makes a child window, which cannot exist without one; otherwise a top-level
// window. The window belongs to the calling thread, and that thread must fetch its messages and
// destroy it.
HWND MakeWindow(HWND parent = nullptr) {
    return CreateWindowExW(0, BenchClass(), u"", parent != nullptr ? WS_CHILD : WS_OVERLAPPED, 0, 0, 10, 10, parent,
                           nullptr, nullptr, nullptr);
}

// Kept out of line so that the yardstick pays for a real call; inlined, little more than the
// counter would remain.
__attribute__((noinline)) LRESULT DirectCall(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return CountingProc(window, message, wParam, lParam);
}

void BM_DirectCall(benchmark::State& state) {
    HWND window = MakeWindow();
    WPARAM i = 0;
    // The changing wParam gives every call a different result.
    for (auto _ : state) benchmark::DoNotOptimize(DirectCall(window, WM_USER, ++i, 0));
    DestroyWindow(window);
}
BENCHMARK(BM_DirectCall);

// The window belongs to this thread, so the send runs the procedure directly and returns its
// result without queuing a message.
void BM_SendSameThread(benchmark::State& state) {
    HWND window = MakeWindow();
    WPARAM i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(window, WM_USER, ++i, 0));
    DestroyWindow(window);
}
BENCHMARK(BM_SendSameThread);

// Messages per timed iteration. The item counts multiply by it, so the rates are per message, not
// per batch.
constexpr int kBatch = 1000;

void BM_PostGetDispatchOneThread(benchmark::State& state) {
    HWND window = MakeWindow();
    MSG msg;
    for (auto _ : state) {
        // The whole batch is queued before the first get, so the queue grows to 1,000 messages and
        // GetMessageW finds one waiting each time.
        for (int i = 0; i < kBatch; ++i) PostMessageW(window, WM_USER, 0, 0);
        for (int i = 0; i < kBatch; ++i) {
            GetMessageW(&msg, nullptr, 0, 0);
            DispatchMessageW(&msg);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    DestroyWindow(window);
}
BENCHMARK(BM_PostGetDispatchOneThread);

// The yardstick: a deque of messages under a mutex with a condition variable.
struct StdMessageQueue {
    // Guards the deque; both Post and Get touch it only while holding this.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<MSG> messages;
    void Post(const MSG& msg) {
        {
            std::lock_guard lock(mutex);
            messages.push_back(msg);
        }
        // Notifies after the lock's scope has ended, so the woken thread does not run straight
        // into a mutex still held here.
        cv.notify_one();
    }
    MSG Get() {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping and after each wake-up, so a message posted
        // earlier is not missed and a spurious wake-up does not lead to reading an empty deque.
        cv.wait(lock, [&] { return !messages.empty(); });
        // Copied before the pop, which destroys the element in the deque.
        MSG msg = messages.front();
        messages.pop_front();
        return msg;
    }
};

// The window only fills the handle field; messages go from the deque straight to CountingProc, so
// the same handler work is done without the windowing layer's queue or dispatch.
void BM_StdQueueOneThread(benchmark::State& state) {
    StdMessageQueue queue;
    HWND window = MakeWindow();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) queue.Post(MSG{window, WM_USER, 0, 0, 0, {}});
        for (int i = 0; i < kBatch; ++i) {
            const MSG msg = queue.Get();
            benchmark::DoNotOptimize(CountingProc(msg.hwnd, msg.message, msg.wParam, msg.lParam));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    DestroyWindow(window);
}
BENCHMARK(BM_StdQueueOneThread);

// Posts land in the queue of the thread that created the window, so this thread does the fetching
// while the producer posts. Starting and joining the producer is inside the timed part, as it is
// in the std queue version.
void BM_PostFromAnotherThread(benchmark::State& state) {
    HWND window = MakeWindow();
    MSG msg;
    for (auto _ : state) {
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) PostMessageW(window, WM_USER, 0, 0);
        });
        // Takes exactly as many messages as the producer posts: one more get would block, and one
        // fewer would leave a message for the next iteration.
        for (int i = 0; i < kBatch; ++i) {
            GetMessageW(&msg, nullptr, 0, 0);
            DispatchMessageW(&msg);
        }
        // A std::thread destroyed while still joinable terminates the program.
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    DestroyWindow(window);
}
// This thread may sleep while it waits for the producer, and its CPU time would leave that out;
// wall-clock time counts it.
BENCHMARK(BM_PostFromAnotherThread)->UseRealTime();

void BM_StdQueueFromAnotherThread(benchmark::State& state) {
    StdMessageQueue queue;
    HWND window = MakeWindow();
    for (auto _ : state) {
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) queue.Post(MSG{window, WM_USER, 0, 0, 0, {}});
        });
        for (int i = 0; i < kBatch; ++i) {
            const MSG msg = queue.Get();
            benchmark::DoNotOptimize(CountingProc(msg.hwnd, msg.message, msg.wParam, msg.lParam));
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    DestroyWindow(window);
}
BENCHMARK(BM_StdQueueFromAnotherThread)->UseRealTime();

// The parent lives through all iterations, so only the children's creation and destruction are
// timed. Each round overwrites the handles of the last, which were all destroyed by then.
void BM_CreateDestroyChildren(benchmark::State& state) {
    HWND parent = MakeWindow();
    std::vector<HWND> children(1000);
    for (auto _ : state) {
        for (HWND& child : children) child = MakeWindow(parent);
        for (HWND child : children) DestroyWindow(child);
    }
    DestroyWindow(parent);
}
BENCHMARK(BM_CreateDestroyChildren);

// The yardstick: making and freeing a thousand records of about a window's size.
void BM_AllocateRecords(benchmark::State& state) {
    // Each record costs two allocations: the shared vector with its control block, and its
    // 320-byte buffer. The pointer is the only owner, so reset frees both.
    std::vector<std::shared_ptr<std::vector<char>>> records(1000);
    for (auto _ : state) {
        for (auto& record : records) record = std::make_shared<std::vector<char>>(320);
        for (auto& record : records) record.reset();
        // Makes the compiler treat memory as read and changed here, so it cannot drop the stores
        // as unused.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AllocateRecords);

constexpr int kQueued = 10000;

void BM_RemoveOneKindFromQueue(benchmark::State& state) {
    HWND window = MakeWindow();
    MSG msg;
    for (auto _ : state) {
        // The two kinds alternate, 5,000 of each, so the wanted messages are spread through the
        // whole queue and the filtered peek has to pass over the others.
        for (int i = 0; i < kQueued; ++i) PostMessageW(window, WM_USER + (i % 2), 0, 0);
        while (PeekMessageW(&msg, window, WM_USER + 1, WM_USER + 1, PM_REMOVE)) benchmark::DoNotOptimize(msg);
        // The 5,000 WM_USER messages left over are drained off the clock. Without this they would
        // pile up, and each iteration would search a longer queue than the one before.
        state.PauseTiming();
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        state.ResumeTiming();
    }
    DestroyWindow(window);
}
BENCHMARK(BM_RemoveOneKindFromQueue)->Unit(benchmark::kMicrosecond);

// Fills a new deque with the same alternating pattern each time, then removes the odd half in a
// single pass; the filling is timed here as in the window version.
void BM_DequeRemoveOneKind(benchmark::State& state) {
    for (auto _ : state) {
        std::deque<MSG> queue;
        for (int i = 0; i < kQueued; ++i) queue.push_back(MSG{nullptr, WM_USER + (i % 2), 0, 0, 0, {}});
        std::erase_if(queue, [](const MSG& m) { return m.message == WM_USER + 1; });
        benchmark::DoNotOptimize(queue);
    }
}
BENCHMARK(BM_DequeRemoveOneKind)->Unit(benchmark::kMicrosecond);

// Each row names the measured benchmark first and its yardstick second, with the field to compare.
// The names must match the registered ones exactly.
VESKU_BENCH_ROW("window: same-thread SendMessageW vs direct call", {"BM_SendSameThread", "real_time"},
                {"BM_DirectCall", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("window: post/get/dispatch, one thread", {"BM_PostGetDispatchOneThread", "items_per_second"},
                {"BM_StdQueueOneThread", "items_per_second"}, vesku::bench::kHigherIsBetter, 0.1);
// UseRealTime adds "/real_time" to a benchmark's name, so both names carry it here and the
// single-threaded rows do not.
VESKU_BENCH_ROW("window: post from another thread", {"BM_PostFromAnotherThread/real_time", "items_per_second"},
                {"BM_StdQueueFromAnotherThread/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("window: create + destroy 1,000 children", {"BM_CreateDestroyChildren", "real_time"},
                {"BM_AllocateRecords", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("window: remove one kind from 10,000 queued", {"BM_RemoveOneKindFromQueue", "real_time"},
                {"BM_DequeRemoveOneKind", "real_time"}, vesku::bench::kLowerIsBetter, 0);

}  // namespace
