// One tick of the UI timer service with 50 skinned buttons animating (the step, the blend state and the
// repaint requests they make, pumped), against the 50 bare step messages to plain windows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench/bench_row.h"
#include "platform/clock.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/button.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace {

using namespace JUX;

// The benchmark names and the row title spell out 50, so a change here has to be made there too.
// In five columns this makes ten rows; the last button ends at x = 550, y = 364, inside the 600 x
// 400 dialog.
constexpr int kButtons = 50;

// Ticks that move only when the benchmark says so.
class SteppedClock final : public vesku::platform::ClockSource {
public:
    uint64_t TickMs() const override { return ticks.load(std::memory_order_relaxed); }
    uint64_t FileTimeNow() const override { return 0; }
    int32_t UtcOffsetSeconds() const override { return 0; }
    std::atomic<uint64_t> ticks{1'000'000};
};

// Reacts to nothing; it is here so that Start has a listener to subscribe.
struct SkinListener : JUXGDI::ISkin_Events {
    void OnSkinChanged() override {}
};

// The static makes the set-up run once per process, however often ButtonTick is called. It has to
// come before the skinned windows are created. The listener is static too, because its
// subscription is not ended here.
void Start() {
    static const bool started = [] {
        vesku::platform::gui::RegisterGuiPlatform();
        static SkinListener listener;
        JUXGDI::SubscribeSkinEvents(&listener);
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        JUXGDI::LoadSkins(&source);
        StartSkinnedClasses();
        return true;
    }();
    (void)started;
}

// Runs until the queue is empty, which includes the paint messages that PeekMessageW produces for
// invalid windows. Keyboard translation is left out, as no key input takes part.
void Pump() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

void ButtonTick(benchmark::State& state) {
    Start();
    SteppedClock clock;
    const auto* previous = vesku::platform::SetClockSource(&clock);
    // The dialog and its buttons are visible, because hidden windows would get no paint messages
    // and the tick would look cheaper than it is.
    HWND dialog = CreateWindowExW(0, u"JUX_VESKU_Dialog", u"", WS_POPUP | WS_VISIBLE, 0, 0, 600, 400, nullptr, nullptr,
                                  nullptr, nullptr);
    std::vector<HWND> buttons;
    for (int i = 0; i < kButtons; ++i) {
        buttons.push_back(CreateWindowExW(0, u"JUX_VESKU_Button", u"Button", WS_CHILD | WS_VISIBLE, 10 + (i % 5) * 110,
                                          10 + (i / 5) * 36, 100, 30, dialog, nullptr, nullptr, nullptr));
    }
    // Handles the messages left from creating the windows, so the first measured tick does not pay
    // for them.
    Pump();
    // This is the process-wide service, not a local one, so the animations started on it must be
    // stopped by hand before their windows go.
    CUITimerService& service = CUITimerService::Instance();
    service.SetAnimationTimerInterval(10);
    for (HWND b : buttons) service.StartAnimation(b, kButtonAnimationId, {0, kEndlessAnimation, 0, 0});
    for (auto _ : state) {
        clock.ticks.fetch_add(10, std::memory_order_relaxed);
        service.OnAnimationTimer();
        // Pumping inside the timed loop adds the repaints that the tick asked for to its cost.
        Pump();
    }
    for (HWND b : buttons) service.StopAnimation(b, kButtonAnimationId);
    // Destroys the 50 buttons as well, since they are its children.
    DestroyWindow(dialog);
    vesku::platform::SetClockSource(previous);
}

LRESULT StepProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgAnimationStep)
        return static_cast<LRESULT>(reinterpret_cast<const AnimationRecord*>(lParam)->position);
    return DefWindowProcW(window, message, wParam, lParam);
}

void SendsAlone(benchmark::State& state) {
    // Registered once, as this function can be called several times in one run.
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = StepProc;
        wc.lpszClassName = u"VeskuBenchButtonStep";
        return RegisterClassExW(&wc);
    }();
    (void)atom;
    std::vector<HWND> windows;
    for (int i = 0; i < kButtons; ++i) {
        windows.push_back(CreateWindowExW(0, u"VeskuBenchButtonStep", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                          nullptr, nullptr));
    }
    AnimationRecord record{0, kEndlessAnimation, 0, 0};
    for (auto _ : state) {
        // The position changes on each pass, so the handlers return a new value every time.
        ++record.position;
        for (HWND w : windows) {
            benchmark::DoNotOptimize(
                SendMessageW(w, kMsgAnimationStep, kButtonAnimationId, reinterpret_cast<LPARAM>(&record)));
        }
    }
    for (HWND w : windows) DestroyWindow(w);
}

}  // namespace

BENCHMARK(ButtonTick)->Name("ButtonAnimationTick/50")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SendsAlone)->Name("ButtonAnimationTick/50SendsAlone")->Unit(benchmark::kMicrosecond)->UseRealTime();

// The real_time figures carry the /real_time ending that UseRealTime adds to the names above; a
// changed name has to be changed here as well.
VESKU_BENCH_ROW("animation: one tick of 50 animating buttons", {"ButtonAnimationTick/50/real_time", "real_time"},
                {"ButtonAnimationTick/50SendsAlone/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
