// The main window's resize by a drag of its bottom edge, on an Xvfb of the program's own.
//
// The main window shows the share list page with 20 shares, with our skin and catalogue compiled in. A
// second thread is the user: XTest presses on the middle of the window's bottom edge, then moves the
// pointer down one pixel at a time, each time waiting until the server reports the window's X height grown
// by that pixel, and releases. Because each move waits for the previous one's resize, the next motion
// queues behind the layout and repaint the previous one started: the time per step is the drag's pace.
// The reference is the same drag, by the same driver, of a plain X window that a bare Xlib client resizes
// on each motion it receives while the button is down.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/modal_dialog.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_popups.h"
#include "app/windows/main/main_dialog.h"
#include "app/windows/sharelist/share_list_page.h"
#include "bench/bench_row.h"
#include "bench/skinned_toolkit_bench.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "runtime/text/messages.h"
#include "tests/e2e/xvfb_runner.h"
// After the project's headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace vesku::app;
using Clock = std::chrono::steady_clock;
constexpr int kSteps = 60;

int WindowHeight(::Display* display, ::Window window) {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return -1;
    return static_cast<int>(height);
}

// The user's drag: press at (x, y), kSteps moves of one pixel down, each until the window grew by it, then
// the release. The seconds of the moves; negative when a step was not followed within 5 s.
double Drag(const std::string& name, ::Window window, int x, int y) {
    ::Display* user = XOpenDisplay(name.c_str());
    if (user == nullptr) return -1;
    const int start = WindowHeight(user, window);
    XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(user, 1, True, CurrentTime);
    XSync(user, False);
    double seconds = 0;
    for (int step = 1; step <= kSteps && seconds >= 0; ++step) {
        const auto begin = Clock::now();
        XTestFakeMotionEvent(user, -1, x, y + step, CurrentTime);
        XSync(user, False);
        const auto deadline = begin + std::chrono::seconds(5);
        while (WindowHeight(user, window) < start + step) {
            if (Clock::now() > deadline) {
                seconds = -1;
                break;
            }
            std::this_thread::yield();
        }
        if (seconds >= 0) seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    XTestFakeButtonEvent(user, 1, False, CurrentTime);
    XSync(user, False);
    XCloseDisplay(user);
    return seconds;
}

bool Anywhere(const RECT&) { return true; }

ShareInfo Share(uint64_t id, int i) {
    const std::u16string name = u"Share " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    ShareInfo share(id, TJUXStringW(name.c_str()), TJUXStringW((u"/home/ann/" + name).c_str()),
                    i % 2 ? kShareUpToDate : kShareSyncing, true, false);
    share.IsOwner = true;
    return share;
}

void BM_MainWindowBottomEdgeDrag(benchmark::State& state) {
    vesku::test::Xvfb server;
    if (!server.ready() || !vesku::platform::gui::StartX11Display(server.display().c_str())) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    toolkit_bench::Start();
    static const bool catalogue = JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
    (void)catalogue;
    vesku::test::TestApp app;
    app.blocked = true;
    SetSyncUIApp(&app);
    std::vector<ShareInfo> shares;
    for (int i = 0; i < 20; ++i) shares.push_back(Share(static_cast<uint64_t>(i + 1), i));
    DataProvider::Instance()->RebuildFromList(shares);
    HWND handle = nullptr;
    {
        MainDialogSeams seams;
        seams.app = &app;
        seams.readPlacement = [] { return std::optional<RECT>(RECT{100, 60, 600, 660}); };
        seams.writePlacement = [](const RECT&) {};
        seams.onMonitor = &Anywhere;
        seams.updateIntervalMinutes = [] { return std::optional<uint32_t>(); };
        seams.postEngineCall = [](const ShareListCall&) {};
        seams.postGuiHidden = [](bool) {};
        seams.engineReady = [] { return true; };
        auto dialog = std::make_unique<CSUIMainDialog>(&handle, std::move(seams));
        // Made as the application makes it (its frame, caption and sizing border), shown, without the modal
        // loop: this thread pumps.
        if (FAILED(CreateModalDialogWindow(nullptr, GetDesktopWindow(), dialog.get(), nullptr, SW_SHOW))) {
            state.SkipWithError("the main window was not made");
        } else {
            dialog->SwitchToPage(kPageShareList);
            dialog->ShareList()->Rebuild();
            app.mainWindow = handle;
            vesku::platform::gui::SyncX11Display();
            toolkit_bench::Pump();
            const ::Window xid = vesku::platform::gui::X11WindowOf(handle);
            for (auto _ : state) {
                RECT r{};
                GetWindowRect(handle, &r);
                // The bottom edge: the lowest pixel row whose hit test says so.
                const int x = (r.left + r.right) / 2;
                int y = r.bottom - 1;
                while (y > r.bottom - 12 && SendMessageW(handle, WM_NCHITTEST, 0, MAKELPARAM(x, y)) != HTBOTTOM) --y;
                std::atomic<double> seconds{0};
                std::atomic<bool> done{false};
                std::thread user([&] {
                    seconds = Drag(server.display(), xid, x, y);
                    done = true;
                });
                while (!done) {
                    vesku::platform::gui::SyncX11Display();
                    toolkit_bench::Pump();
                    pollfd none{-1, 0, 0};
                    ::poll(&none, 0, 0);
                }
                user.join();
                if (seconds < 0) {
                    state.SkipWithError("a step of the drag was not followed");
                    break;
                }
                state.SetIterationTime(seconds / kSteps);
                // Back to where the drag started, and the window's own height steps run out.
                SetWindowPos(handle, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
                const auto settle = Clock::now() + std::chrono::milliseconds(500);
                while (Clock::now() < settle) {
                    vesku::platform::gui::SyncX11Display();
                    toolkit_bench::Pump();
                }
            }
        }
        dialog.reset();
    }
    toolkit_bench::Pump();
    SetSyncUIApp(nullptr);
    DataProvider::Instance()->ResetForTesting();
    vesku::platform::gui::StopX11Display();
}
BENCHMARK(BM_MainWindowBottomEdgeDrag)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// The plain X window, of the main window's size and place, resized by a bare Xlib client on each motion
// while the button is down.
void BM_PlainXWindowBottomEdgeDrag(benchmark::State& state) {
    vesku::test::Xvfb server;
    ::Display* client = server.ready() ? XOpenDisplay(server.display().c_str()) : nullptr;
    if (client == nullptr) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const int width = 500, height = 600;
    const ::Window window =
        XCreateSimpleWindow(client, DefaultRootWindow(client), 100, 60, width, height, 0, 0, 0xFFFFFF);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(client, window, CWOverrideRedirect, &attributes);
    XSelectInput(client, window, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | ExposureMask);
    XMapWindow(client, window);
    XSync(client, False);
    for (auto _ : state) {
        XResizeWindow(client, window, width, height);
        XSync(client, False);
        std::atomic<double> seconds{0};
        std::atomic<bool> done{false};
        std::thread user([&] {
            seconds = Drag(server.display(), window, 100 + width / 2, 60 + height - 2);
            done = true;
        });
        int pressY = 0;
        bool pressed = false;
        while (!done) {
            while (XPending(client) > 0) {
                XEvent event;
                XNextEvent(client, &event);
                if (event.type == ButtonPress) {
                    pressed = true;
                    pressY = event.xbutton.y_root;
                } else if (event.type == ButtonRelease) {
                    pressed = false;
                } else if (event.type == MotionNotify && pressed) {
                    XResizeWindow(client, window, width, height + event.xmotion.y_root - pressY);
                    XFlush(client);
                }
            }
            pollfd fd{ConnectionNumber(client), POLLIN, 0};
            ::poll(&fd, 1, 1);
        }
        user.join();
        if (seconds < 0) {
            state.SkipWithError("a step of the drag was not followed");
            break;
        }
        state.SetIterationTime(seconds / kSteps);
    }
    XCloseDisplay(client);
}
BENCHMARK(BM_PlainXWindowBottomEdgeDrag)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace

VESKU_BENCH_ROW("main window: one step of a bottom-edge drag",
                {"BM_MainWindowBottomEdgeDrag/iterations:5/manual_time", "real_time"},
                {"BM_PlainXWindowBottomEdgeDrag/iterations:5/manual_time", "real_time"}, vesku::bench::kLowerIsBetter,
                0);
