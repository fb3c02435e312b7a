// Skinned buttons: one tick of the UI timer service with 50 check boxes animating in a layered dialog
// (the step messages, the deferred updates, and the dialog's refresh that prints the 50 blended
// looks) against the same dialog repainting the same 50 buttons without any animation (the floor a
// tick that shows anything pays).
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench/bench_row.h"
#include "bench/skinned_toolkit_bench.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "ui/toolkit/controls/button.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace {

using namespace JUX;

constexpr uint32_t kInterval = 15;

// Ticks that move only when the benchmark says so.
class SteppedClock final : public vesku::platform::ClockSource {
public:
    uint64_t TickMs() const override { return ticks.load(std::memory_order_relaxed); }
    uint64_t FileTimeNow() const override { return 0; }
    int32_t UtcOffsetSeconds() const override { return 0; }
    std::atomic<uint64_t> ticks{1'000'000};
};

using toolkit_bench::BenchDialog;
using toolkit_bench::Pump;
using toolkit_bench::Start;

// A 640 x 480 layered dialog with 50 labelled check boxes in five columns.
struct Scene {
    explicit Scene(SteppedClock& clock) : previous(vesku::platform::SetClockSource(&clock)) {
        Start();
        CUITimerService::Instance().SetAnimationTimerInterval(kInterval);
        const RECT rect{50, 50, 690, 530};
        dialog.Create(nullptr, nullptr, &rect, WS_POPUP);
        for (int i = 0; i < 50; ++i) {
            HWND box = CreateWindowExW(0, u"JUX_VESKU_Button", u"Check box", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX,
                                       10 + (i % 5) * 125, 10 + (i / 5) * 45, 115, 30, dialog.m_hWnd, nullptr, nullptr,
                                       nullptr);
            boxes.push_back(box);
        }
        dialog.RequestRedraw(kRedrawRebuild);
        Pump();
    }
    ~Scene() {
        CUITimerService::Instance().SetAnimationTimerInterval(0);
        CUITimerService::Instance().KillAnimationTimer();
        DestroyWindow(dialog.m_hWnd);
        Pump();
        vesku::platform::SetClockSource(previous);
    }
    // Every box changes its check, so each has an animation running (started or retargeted).
    void Toggle() {
        check = !check;
        for (HWND box : boxes) SendMessageW(box, BM_SETCHECK, check ? BST_CHECKED : BST_UNCHECKED, 0);
        Pump();
    }
    const vesku::platform::ClockSource* previous;
    BenchDialog dialog;
    std::vector<HWND> boxes;
    bool check = false;
};

void BM_AnimationTick(benchmark::State& state) {
    SteppedClock clock;
    Scene scene(clock);
    CUITimerService& timers = CUITimerService::Instance();
    for (auto _ : state) {
        state.PauseTiming();
        scene.Toggle();
        clock.ticks.fetch_add(kInterval, std::memory_order_relaxed);
        state.ResumeTiming();
        timers.OnAnimationTimer();
        Pump();
    }
    state.counters["animating"] = static_cast<double>(timers.AnimationCount());
}

void BM_RepaintSame(benchmark::State& state) {
    SteppedClock clock;
    Scene scene(clock);
    for (auto _ : state) {
        for (HWND box : scene.boxes) InvalidateRect(box, nullptr, TRUE);
        Pump();
    }
}

}  // namespace

BENCHMARK(BM_AnimationTick)->Name("ButtonAnimation/Tick50")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepaintSame)->Name("ButtonAnimation/Repaint50")->Unit(benchmark::kMillisecond)->UseRealTime();

VESKU_BENCH_ROW("button: one animation tick with 50 animating buttons",
                {"ButtonAnimation/Tick50/real_time", "real_time"}, {"ButtonAnimation/Repaint50/real_time", "real_time"},
                vesku::bench::kLowerIsBetter, 0);
