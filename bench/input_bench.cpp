// The input path: mouse moves handled per second over a dialog of 200 children (hit test,
// WM_SETCURSOR, WM_MOUSEMOVE) against a flat scan of the same rectangles with direct calls of the
// procedure; and under Xvfb, the latency from an XTest motion to our handled WM_MOUSEMOVE against a
// bare Xlib client waiting for the same motion (p50 and p99 in microseconds).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/xvfb_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

POINT g_lastMove{-1, -1};
uint64_t g_moves = 0;

LRESULT BenchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_MOUSEMOVE) {
        ++g_moves;
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ClientToScreen(window, &p);
        g_lastMove = p;
        return 0;
    }
    if (message == WM_SETCURSOR) return TRUE;
    return DefWindowProcW(window, message, wParam, lParam);
}

LPCWSTR BenchClass() {
    static const bool registered = [] {
        vesku::platform::gui::RegisterGuiPlatform();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = BenchProc;
        wc.lpszClassName = u"VeskuInputBench";
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    return u"VeskuInputBench";
}

// An 800 x 600 dialog at 100,100: 20 panels in a 5 x 4 grid with 9 controls each (200 children).
struct Dialog {
    HWND root = nullptr;
    std::vector<RECT> flat;  // every child's screen rectangle, panels before their controls
    std::vector<POINT> points;
    Dialog() {
        root = CreateWindowExW(0, BenchClass(), u"", WS_POPUP | WS_VISIBLE, 100, 100, 800, 600, nullptr, nullptr,
                               nullptr, nullptr);
        for (int panel = 0; panel < 20; ++panel) {
            const int px = (panel % 5) * 160, py = (panel / 5) * 150;
            HWND p = CreateWindowExW(0, BenchClass(), u"", WS_CHILD | WS_VISIBLE, px, py, 150, 140, root, nullptr,
                                     nullptr, nullptr);
            flat.push_back(RECT{100 + px, 100 + py, 250 + px, 240 + py});
            for (int i = 0; i < 9; ++i) {
                const int cx = (i % 3) * 50, cy = (i / 3) * 45;
                CreateWindowExW(0, BenchClass(), u"", WS_CHILD | WS_VISIBLE, cx, cy, 45, 40, p, nullptr, nullptr,
                                nullptr);
                flat.push_back(RECT{100 + px + cx, 100 + py + cy, 145 + px + cx, 140 + py + cy});
                points.push_back(POINT{100 + px + cx + 20, 100 + py + cy + 20});
            }
        }
        Pump();
    }
    ~Dialog() { DestroyWindow(root); }
    static void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
};

void BM_MouseMovesRouted(benchmark::State& state) {
    Dialog dialog;
    size_t i = 0;
    const uint64_t before = g_moves;
    for (auto _ : state) {
        vesku::platform::gui::InjectMouseMove(dialog.points[i++ % dialog.points.size()]);
        Dialog::Pump();
    }
    state.SetItemsProcessed(static_cast<int64_t>(g_moves - before));
}
BENCHMARK(BM_MouseMovesRouted);

// The plainest form of the same work: scan the rectangles for the last (deepest) one holding the
// point, then call the procedure for the hit test, the cursor and the move.
void BM_FlatRectScan(benchmark::State& state) {
    Dialog dialog;
    size_t i = 0;
    const uint64_t before = g_moves;
    for (auto _ : state) {
        const POINT p = dialog.points[i++ % dialog.points.size()];
        int found = -1;
        for (size_t r = 0; r < dialog.flat.size(); ++r) {
            const RECT& rect = dialog.flat[r];
            if (p.x >= rect.left && p.x < rect.right && p.y >= rect.top && p.y < rect.bottom)
                found = static_cast<int>(r);
        }
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(BenchProc(dialog.root, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)));
        benchmark::DoNotOptimize(BenchProc(dialog.root, WM_SETCURSOR, 0, 0));
        BenchProc(dialog.root, WM_MOUSEMOVE, 0, MAKELPARAM(p.x - 100, p.y - 100));
    }
    state.SetItemsProcessed(static_cast<int64_t>(g_moves - before));
}
BENCHMARK(BM_FlatRectScan);

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// XTest moves the pointer between two points of our window; each iteration ends when our window
// has handled the WM_MOUSEMOVE of the new point.
void BM_XTestMotionToMouseMove(benchmark::State& state) {
    vesku::test::Xvfb server;
    BenchClass();
    if (!server.ready() || !vesku::platform::gui::StartX11Display(server.display().c_str())) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    ::Display* user = XOpenDisplay(server.display().c_str());
    std::vector<double> micros;
    {
        Dialog dialog;
        vesku::platform::gui::SyncX11Display();
        // A motion that never arrives ends the run instead of hanging it.
        const UINT_PTR watchdog = SetTimer(nullptr, 0, 2000, nullptr);
        size_t i = 0;
        for (auto _ : state) {
            const POINT target = dialog.points[i++ % dialog.points.size()];
            const auto start = Clock::now();
            XTestFakeMotionEvent(user, -1, target.x, target.y, CurrentTime);
            XFlush(user);
            MSG msg;
            bool lost = false;
            while (!lost && (g_lastMove.x != target.x || g_lastMove.y != target.y) &&
                   GetMessageW(&msg, nullptr, 0, 0)) {
                lost = msg.message == WM_TIMER && msg.hwnd == nullptr;
                DispatchMessageW(&msg);
            }
            if (lost) {
                state.SkipWithError("a motion never arrived");
                break;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            SetTimer(nullptr, watchdog, 2000, nullptr);
        }
        KillTimer(nullptr, watchdog);
    }
    Percentiles(state, micros);
    XCloseDisplay(user);
    vesku::platform::gui::StopX11Display();
}
BENCHMARK(BM_XTestMotionToMouseMove)->UseRealTime()->Iterations(2000);

// The same motion received by a bare Xlib client on a window of the same place and size.
void BM_XTestMotionToRawXlib(benchmark::State& state) {
    vesku::test::Xvfb server;
    ::Display* user = server.ready() ? XOpenDisplay(server.display().c_str()) : nullptr;
    ::Display* client = server.ready() ? XOpenDisplay(server.display().c_str()) : nullptr;
    if (user == nullptr || client == nullptr) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const ::Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 100, 100, 800, 600, 0, 0, 0);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(client, window, CWOverrideRedirect, &attributes);
    XSelectInput(client, window, PointerMotionMask);
    XMapWindow(client, window);
    XSync(client, False);
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        const int x = 120 + (i % 2) * 50, y = 120 + (i / 2 % 2) * 45;
        ++i;
        const auto start = Clock::now();
        XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
        XFlush(user);
        XEvent event;
        do {
            XNextEvent(client, &event);
        } while (event.type != MotionNotify || event.xmotion.x_root != x || event.xmotion.y_root != y);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Percentiles(state, micros);
    XCloseDisplay(client);
    XCloseDisplay(user);
}
BENCHMARK(BM_XTestMotionToRawXlib)->UseRealTime()->Iterations(2000);

}  // namespace

VESKU_BENCH_ROW("input: mouse moves over a 200-child dialog", {"BM_MouseMovesRouted", "items_per_second"},
                {"BM_FlatRectScan", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("input: XTest motion to WM_MOUSEMOVE, p50",
                {"BM_XTestMotionToMouseMove/iterations:2000/real_time", "p50_us"},
                {"BM_XTestMotionToRawXlib/iterations:2000/real_time", "p50_us"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("input: XTest motion to WM_MOUSEMOVE, p99",
                {"BM_XTestMotionToMouseMove/iterations:2000/real_time", "p99_us"},
                {"BM_XTestMotionToRawXlib/iterations:2000/real_time", "p99_us"}, vesku::bench::kLowerIsBetter, 0);
