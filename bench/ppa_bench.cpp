// Per-pixel-alpha dialogs and the skinned non-client area: refreshing an 800 x 600 skinned dialog with
// 30 labels, whole (flag 8) and with one dirty label, and one caret blink, each against the bare
// UpdateLayeredWindow push of the same image; the non-client hit test of a mouse move against the
// default procedure's.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_row.h"
#include "bench/skinned_toolkit_bench.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/skin/skin_data.h"

namespace {

using namespace JUX;

using toolkit_bench::BenchDialog;
using toolkit_bench::Pump;
using toolkit_bench::Start;

// The 800 x 600 dialog with a caption, a frame and 30 labels printed through WM_PRINTCLIENT.
struct Scene {
    // Start comes before the first window is created. The closing rebuild and Pump take the first
    // full paint here, so the benchmarks' timed loops start from a dialog that has already been
    // drawn.
    Scene() {
        Start();
        // A RECT holds edges, not a size: 850 - 50 by 650 - 50 gives the 800 x 600 dialog.
        const RECT rect{50, 50, 850, 650};
        dialog.Create(nullptr, nullptr, &rect, WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_VSCROLL);
        for (int i = 0; i < 30; ++i) {
            // Three columns 250 apart and ten rows 50 apart: label 14 lands in column 2, row 4, at
            // (520, 220), and the last row ends at y = 500.
            HWND label = CreateWindowExW(0, u"JUX_VESKU_Static", u"A label of the dialog", WS_CHILD | WS_VISIBLE,
                                         20 + (i % 3) * 250, 20 + (i / 3) * 50, 220, 30, dialog.m_hWnd, nullptr,
                                         nullptr, nullptr);
            SendMessageW(label, kMsgSetPaintMode, 1, 0);
            labels.push_back(label);
        }
        dialog.RequestRedraw(kRedrawRebuild);
        Pump();
    }
    BenchDialog dialog;
    // Child windows of the dialog, so these handles are valid only while its window exists.
    std::vector<HWND> labels;
};

void BM_RefreshWhole(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) {
        // The request and the Pump are timed together, so work the request leaves to the message
        // loop is counted in the same iteration.
        scene.dialog.RequestRedraw(kRedrawRebuild);
        Pump();
    }
    // The dialog's own total as it stands after the loop, neither a rate nor a figure per
    // iteration.
    state.counters["refreshes"] = static_cast<double>(scene.dialog.Refreshes());
}

void BM_RefreshOneChild(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) {
        SendMessageW(scene.labels[14], kMsgChildRepaint, 0x2, 0);
        Pump();
    }
}

// The edit sits at y = 540, below the last row of labels, and takes the focus before the caret is
// restarted. Each iteration sends the blink timer's message directly, so the loop never waits for
// a real timer interval.
void BM_CaretBlink(benchmark::State& state) {
    Scene scene;
    HWND edit = CreateWindowExW(0, u"JUX_VESKU_Edit", u"text", WS_CHILD | WS_VISIBLE, 20, 540, 200, 24,
                                scene.dialog.m_hWnd, nullptr, nullptr, nullptr);
    SetFocus(edit);
    scene.dialog.RestartCaret();
    for (auto _ : state) SendMessageW(scene.dialog.m_hWnd, WM_TIMER, kCaretBlinkTimer, 0);
}

// The baseline of the three refresh rows: it pushes the scene's image again without requesting any
// redraw.
void BM_Push(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) scene.dialog.UpdateLayered();
}

void BM_HitTestSkinned(benchmark::State& state) {
    Scene scene;
    int i = 0;
    for (auto _ : state) {
        // Screen points that stay inside the window, x in 50..849 and y in 50..649. The strides
        // scatter them over the area: i = 22 gives (64, 616), and the pairs repeat only after 2400
        // steps.
        const int x = 50 + (i * 37) % 800, y = 50 + (i * 53) % 600;
        benchmark::DoNotOptimize(SendMessageW(scene.dialog.m_hWnd, WM_NCHITTEST, 0, MAKELPARAM(x, y)));
        ++i;
    }
}

LRESULT PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// The plain window covers the same screen rectangle as the Scene's dialog, so both hit tests get
// the same sequence of points.
void BM_HitTestPlain(benchmark::State& state) {
    Start();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = u"VeskuBenchPlain";
    RegisterClassExW(&wc);
    HWND plain = CreateWindowExW(0, u"VeskuBenchPlain", u"", WS_POPUP | WS_CAPTION | WS_THICKFRAME, 50, 50, 800, 600,
                                 nullptr, nullptr, nullptr, nullptr);
    int i = 0;
    for (auto _ : state) {
        const int x = 50 + (i * 37) % 800, y = 50 + (i * 53) % 600;
        benchmark::DoNotOptimize(SendMessageW(plain, WM_NCHITTEST, 0, MAKELPARAM(x, y)));
        ++i;
    }
    // The window goes first because a class with a live window cannot be unregistered. The library
    // may call this function several times, and each call registers the class anew.
    DestroyWindow(plain);
    UnregisterClassW(u"VeskuBenchPlain", nullptr);
}

}  // namespace

// UseRealTime appends "/real_time" to the reported name, and the rows below look results up by
// that full name, so the two must change together.
BENCHMARK(BM_RefreshWhole)->Name("PpaRefresh/Whole")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshOneChild)->Name("PpaRefresh/OneDirtyChild")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaretBlink)->Name("PpaRefresh/CaretBlink")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Push)->Name("PpaRefresh/BarePush")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HitTestSkinned)->Name("NcHitTest/Skinned")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HitTestPlain)->Name("NcHitTest/DefaultProcedure")->Unit(benchmark::kMicrosecond)->UseRealTime();

VESKU_BENCH_ROW("ppa: refresh of an 800x600 dialog with 30 labels, whole", {"PpaRefresh/Whole/real_time", "real_time"},
                {"PpaRefresh/BarePush/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("ppa: refresh with one dirty label", {"PpaRefresh/OneDirtyChild/real_time", "real_time"},
                {"PpaRefresh/BarePush/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("ppa: one caret blink", {"PpaRefresh/CaretBlink/real_time", "real_time"},
                {"PpaRefresh/BarePush/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("nc: hit test of a mouse move", {"NcHitTest/Skinned/real_time", "real_time"},
                {"NcHitTest/DefaultProcedure/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
