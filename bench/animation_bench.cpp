// The UI timer service: one tick that advances 100 running animations of 100 windows and sends each
// its step, against the 100 bare step messages alone (the floor any tick pays).
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace {

using namespace JUX;

// Ticks that move only when the benchmark says so, one interval per tick.
class SteppedClock final : public vesku::platform::ClockSource {
public:
    // Relaxed order is enough, since the counter is the only value passed through it and no other
    // data depends on seeing it change.
    uint64_t TickMs() const override { return ticks.load(std::memory_order_relaxed); }
    uint64_t FileTimeNow() const override { return 0; }
    int32_t UtcOffsetSeconds() const override { return 0; }
    std::atomic<uint64_t> ticks{1'000'000};
};

// Reading the position through lParam makes each step touch the record, as a real receiver would.
LRESULT StepProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgAnimationStep)
        return static_cast<LRESULT>(reinterpret_cast<const AnimationRecord*>(lParam)->position);
    return DefWindowProcW(window, message, wParam, lParam);
}

std::vector<HWND> MakeWindows(int count) {
    // Google Benchmark may call a benchmark function several times, and both benchmarks come here;
    // the static registers the class just once, as a second registration of the same name would
    // fail.
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = StepProc;
        wc.lpszClassName = u"VeskuBenchAnimated";
        return RegisterClassExW(&wc);
    }();
    (void)atom;
    std::vector<HWND> windows;
    for (int i = 0; i < count; ++i) {
        windows.push_back(
            CreateWindowExW(0, u"VeskuBenchAnimated", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
    }
    return windows;
}

void DestroyWindows(const std::vector<HWND>& windows) {
    for (HWND w : windows) DestroyWindow(w);
}

void Tick100(benchmark::State& state) {
    SteppedClock clock;
    const auto* previous = vesku::platform::SetClockSource(&clock);
    const std::vector<HWND> windows = MakeWindows(100);
    {
        // The inner block ends the service while its 100 windows and the stepped clock still
        // exist; only then are the windows destroyed and the former clock put back.
        CUITimerService service;
        service.SetAnimationTimerInterval(10);
        // Endless animations keep the load at 100 however many iterations the run takes.
        for (HWND w : windows) service.StartAnimation(w, 1, {0, kEndlessAnimation, 0, 0});
        for (auto _ : state) {
            // The clock moves by exactly one timer interval, so each tick finds 10 ms of progress.
            clock.ticks.fetch_add(10, std::memory_order_relaxed);
            service.OnAnimationTimer();
        }
    }
    DestroyWindows(windows);
    vesku::platform::SetClockSource(previous);
}

void Send100(benchmark::State& state) {
    const std::vector<HWND> windows = MakeWindows(100);
    AnimationRecord record{0, kEndlessAnimation, 0, 0};
    for (auto _ : state) {
        ++record.position;
        for (HWND w : windows) {
            // Carries the same animation id, 1, that Tick100 starts its animations with; one
            // record serves all 100 windows.
            benchmark::DoNotOptimize(SendMessageW(w, kMsgAnimationStep, 1, reinterpret_cast<LPARAM>(&record)));
        }
    }
    DestroyWindows(windows);
}

}  // namespace

BENCHMARK(Tick100)->Name("AnimationTick/100")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Send100)->Name("AnimationTick/100SendsAlone")->Unit(benchmark::kMicrosecond)->UseRealTime();

// UseRealTime adds /real_time to the run names, so the row has to quote them with that ending. A
// tick of 20 microseconds against 10 for the sends gives a ratio of 0.5.
VESKU_BENCH_ROW("animation: one tick of 100 animations", {"AnimationTick/100/real_time", "real_time"},
                {"AnimationTick/100SendsAlone/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
