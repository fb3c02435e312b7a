// The transfer progress panel under a stream of progress events, with our skin and catalogue compiled in.
//
// - One second of a busy share: the panel open as a callout over a share with five files moving (one
//   computer receiving, one sending, the cloud), while 100 progress events arrive (each one the share
//   model's update of the files and counters, then the UI thread's queue run, timers due on the fake
//   clock included: the panel's 200 ms poll and its picture's animation, which ticks at the skin's
//   interval as the application sets it). The UI thread's CPU time per second of events, against the same
//   number of bare blits of the panel's area to a plain layered window. The same second without events
//   shows what the poll and the animation cost on their own, against the toolkit's resting budget.
// - One repaint of the whole panel, against one bare blit of its area.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/windows/popups/panel_parts.h"
#include "app/windows/popups/transfer_progress.h"
#include "bench/bench_row.h"
#include "bench/skinned_toolkit_bench.h"
#include "engine/framework/engine_events.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/fake_clock.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace {

using namespace vesku::app;
using toolkit_bench::Pump;

constexpr uint64_t kShareId = 42;
constexpr uint64_t kHostId = 1;
constexpr int kFiles = 5;
constexpr int kEventsPerSecond = 100;

LRESULT PlainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterPlainClass() {
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &PlainProcedure;
        windowClass.lpszClassName = u"TransferBenchPlain";
        return RegisterClassExW(&windowClass) != 0;
    }();
    (void)registered;
}

// The panel open over a stand-in main window, the share moving five files.
struct PanelScene {
    PanelScene() {
        toolkit_bench::Start();
        static const bool catalogue = JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
        (void)catalogue;
        // The toolkit's animations tick at the skin's interval, as the application sets it at start-up:
        // without it the panel's segments would never move and their steps would cost nothing here.
        if (const JUXGDI::CSkinData* skin = JUXGDI::GetSkin(0); skin != nullptr) {
            JUX::CUITimerService::Instance().SetAnimationTimerInterval(
                static_cast<uint32_t>(std::max<int32_t>(skin->AnimationTimerElapse, 0)));
        }
        RegisterPlainClass();
        main = CreateWindowExW(0, u"TransferBenchPlain", u"", WS_OVERLAPPED | WS_VISIBLE, 100, 100, 600, 400, nullptr,
                               nullptr, nullptr, nullptr);
        DataProvider::Instance()->ResetForTesting();
        PanelServices services;
        services.postWebCall = [](const HTTPSParams&) {};
        services.getShareClients = [](HWND, uint64_t) {};
        services.hostId = [](uint64_t* id) {
            *id = kHostId;
            return true;
        };
        services.transfersReachable = [] { return true; };
        services.isNotifierPopup = [](HWND) { return false; };
        SetPanelServices(services);
        ShareInfo share(kShareId, TJUXStringW(u"Holiday photos"), TJUXStringW(u"/home/ann/Holiday photos"),
                        kShareSyncing, true, false);
        DataProvider::Instance()->RebuildFromList({share});
        vesku = DataProvider::Instance()->FindVesku(kShareId);
        vesku->SetShareClients({ShareClientInfo{kHostId, TJUXStringW(u"This desk"), true, true, true},
                                ShareClientInfo{2, TJUXStringW(u"Laptop"), true, true, true},
                                ShareClientInfo{3, TJUXStringW(u"Tower"), true, true, true}});
        event.shareId = kShareId;
        event.uploadingPeers = {2};
        event.downloadingPeers = {3};
        for (int i = 0; i < kFiles; ++i) {
            TJUXStringW path;
            path.Format(u"photos/2026/IMG_%04d.jpg", i);
            paths.push_back(path);
            event.files[path] = TransferBytes{4'000'000, 0};
        }
        Update(0);
        panel = std::make_unique<CTransferProgressDialog>(false, kShareId);
        panel->CreateModeless(main);
        Pump();
        clock.Advance(kTransferPollMs);
        Pump();
    }
    ~PanelScene() {
        if (panel != nullptr && IsWindow(panel->m_hWnd)) DestroyWindow(panel->m_hWnd);
        panel.reset();
        DestroyWindow(main);
        SetPanelServices({});
        DataProvider::Instance()->ResetForTesting();
        Pump();
        JUX::CUITimerService::Instance().SetAnimationTimerInterval(0);
    }
    // Progress event `n`: every file a little further, the counters following.
    void Update(uint64_t n) {
        uint64_t remaining = 0;
        for (int i = 0; i < kFiles; ++i) {
            TransferBytes& bytes = event.files[paths[static_cast<size_t>(i)]];
            bytes.remaining = bytes.total - (n * 997 * static_cast<uint64_t>(i + 1)) % bytes.total;
            remaining += bytes.remaining;
        }
        vesku->UpdateTransfers(event);
        vesku->SetTransferCounters(3, remaining / 2, 2, remaining - remaining / 2);
    }

    vesku::test::FakeClock clock;
    HWND main = nullptr;
    CVesku* vesku = nullptr;
    TransferProgressChangedEvent event;
    std::vector<TJUXStringW> paths;
    std::unique_ptr<CTransferProgressDialog> panel;
};

// A picture of the panel's size handed to a plain layered window of that size, as the panel's own frame
// reaches the screen: the blit alone, nothing drawn.
struct BareBlit {
    explicit BareBlit(SIZE size) : size(size) {
        RegisterPlainClass();
        window = CreateWindowExW(WS_EX_LAYERED, u"TransferBenchPlain", u"", WS_POPUP | WS_VISIBLE, 200, 200, size.cx,
                                 size.cy, nullptr, nullptr, nullptr, nullptr);
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), size.cx, -size.cy, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        memory = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (bits != nullptr) std::fill_n(static_cast<uint32_t*>(bits), size.cx * size.cy, 0xFFFFFFFFu);
        previous = SelectObject(memory, bitmap);
    }
    ~BareBlit() {
        SelectObject(memory, previous);
        DeleteObject(bitmap);
        DeleteDC(memory);
        DestroyWindow(window);
        Pump();
    }
    void Blit() {
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        UpdateLayeredWindow(window, nullptr, nullptr, &size, memory, &origin, 0, &blend, ULW_ALPHA);
    }
    SIZE size;
    HWND window = nullptr;
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
};

SIZE PanelSize(const PanelScene& scene) {
    RECT r{};
    GetWindowRect(scene.panel->m_hWnd, &r);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// One iteration: one second of fake-clock time with 100 progress events.
void BM_PanelSecondAt100Events(benchmark::State& state) {
    PanelScene scene;
    uint64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEventsPerSecond; ++i) {
            scene.Update(++n);
            scene.clock.Advance(1000 / kEventsPerSecond);
            Pump();
        }
    }
    const SIZE size = PanelSize(scene);
    state.counters["panel_px"] = static_cast<double>(size.cx) * size.cy;
    state.counters["rows"] = scene.panel->RowsShown();
}
BENCHMARK(BM_PanelSecondAt100Events)->Unit(benchmark::kMillisecond);

// The same second without events: what the panel's poll and animation cost on their own, against the
// toolkit's resting budget of 10 ms of the UI thread a second.
void BM_PanelSecondWithoutEvents(benchmark::State& state) {
    PanelScene scene;
    for (auto _ : state) {
        for (int i = 0; i < kEventsPerSecond; ++i) {
            scene.clock.Advance(1000 / kEventsPerSecond);
            Pump();
        }
    }
    state.counters["budget_ns"] = 10e6;
}
BENCHMARK(BM_PanelSecondWithoutEvents)->Unit(benchmark::kMillisecond);

void BM_BareBlitsPerSecond(benchmark::State& state) {
    PanelScene scene;
    BareBlit bare(PanelSize(scene));
    for (auto _ : state) {
        for (int i = 0; i < kEventsPerSecond; ++i) bare.Blit();
        Pump();
    }
}
BENCHMARK(BM_BareBlitsPerSecond)->Unit(benchmark::kMillisecond);

void BM_PanelRepaint(benchmark::State& state) {
    PanelScene scene;
    for (auto _ : state) {
        InvalidateRect(scene.panel->m_hWnd, nullptr, TRUE);
        UpdateWindow(scene.panel->m_hWnd);
        Pump();
    }
}
BENCHMARK(BM_PanelRepaint)->Unit(benchmark::kMicrosecond);

void BM_BareBlit(benchmark::State& state) {
    PanelScene scene;
    BareBlit bare(PanelSize(scene));
    for (auto _ : state) {
        bare.Blit();
        Pump();
    }
}
BENCHMARK(BM_BareBlit)->Unit(benchmark::kMicrosecond);

}  // namespace

VESKU_BENCH_ROW("transfer panel: UI-thread CPU per second at 100 events/s", {"BM_PanelSecondAt100Events", "cpu_time"},
                {"BM_BareBlitsPerSecond", "cpu_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("transfer panel: UI-thread CPU per second with nothing changing vs the 10 ms budget",
                {"BM_PanelSecondWithoutEvents", "cpu_time"}, {"BM_PanelSecondWithoutEvents", "budget_ns"},
                vesku::bench::kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("transfer panel: one full repaint", {"BM_PanelRepaint", "cpu_time"}, {"BM_BareBlit", "cpu_time"},
                vesku::bench::kLowerIsBetter, 0);
