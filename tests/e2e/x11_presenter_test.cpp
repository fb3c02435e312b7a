// The X presenter against Xvfb (no compositing manager): what X shows of our windows equals our
// own composite, through MIT-SHM or XPutImage, after exposure and after painting.
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/gui/x11/x11_presenter.h"
#include "platform/process/resource.h"
#include "tests/e2e/xvfb_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gdi_demo.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

// A 32-bit top-down section of the size, each pixel from `pixel(x, y)`.
HBITMAP Section(int width, int height, const std::function<uint32_t(int, int)>& pixel) {
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* words = static_cast<uint32_t*>(bits);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) words[y * width + x] = pixel(x, y);
    return bitmap;
}

class X11Presenter : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(m_server.ready()) << "Xvfb did not start";
        m_previous = platform::gui::CurrentDisplay();
        ASSERT_TRUE(platform::gui::StartX11Display(m_server.display().c_str()));
        m_probe = XOpenDisplay(m_server.display().c_str());
        ASSERT_NE(nullptr, m_probe);
    }
    void TearDown() override {
        for (HWND window : m_windows)
            if (IsWindow(window)) DestroyWindow(window);
        platform::gui::ForceX11PutImage(false);
        platform::gui::StopX11Display();
        platform::gui::SetDisplay(m_previous);
        if (m_probe) XCloseDisplay(m_probe);
    }
    // The root shows the desktop's colour, as a screen without a window manager's wallpaper does.
    void PaintDesktop() {
        XSetWindowBackground(m_probe, DefaultRootWindow(m_probe), platform::gui::kDesktopColor & 0xFFFFFF);
        XClearWindow(m_probe, DefaultRootWindow(m_probe));
        XSync(m_probe, False);
    }
    // The root shows another program's pattern of 8-pixel squares, dark and light.
    static constexpr uint32_t kDark = 0x204080, kLight = 0xF0D0A0;
    static uint32_t Pattern(int x, int y) { return ((x / 8) + (y / 8)) % 2 ? kDark : kLight; }
    void PaintPattern() {
        const ::Window root = DefaultRootWindow(m_probe);
        const int depth = DefaultDepth(m_probe, DefaultScreen(m_probe));
        Pixmap tile = XCreatePixmap(m_probe, root, 16, 16, static_cast<unsigned>(depth));
        GC gc = XCreateGC(m_probe, tile, 0, nullptr);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                XSetForeground(m_probe, gc, Pattern(x, y));
                XDrawPoint(m_probe, tile, gc, x, y);
            }
        XFreeGC(m_probe, gc);
        XSetWindowBackgroundPixmap(m_probe, root, tile);
        XClearWindow(m_probe, root);
        XFreePixmap(m_probe, tile);
        XSync(m_probe, False);
    }
    // Pumps our queue and waits until the server has everything, on both connections.
    void Settle() {
        platform::gui::SyncX11Display();
        PumpMessages();
        platform::gui::SyncX11Display();
        XSync(m_probe, False);
    }
    // The root's pixels over rect (screen coordinates) as 0xRRGGBB.
    std::vector<uint32_t> Shown(const RECT& rect) {
        XImage* image = XGetImage(m_probe, DefaultRootWindow(m_probe), rect.left, rect.top,
                                  static_cast<unsigned>(rect.right - rect.left),
                                  static_cast<unsigned>(rect.bottom - rect.top), AllPlanes, ZPixmap);
        std::vector<uint32_t> pixels;
        for (int y = 0; y < rect.bottom - rect.top; ++y)
            for (int x = 0; x < rect.right - rect.left; ++x)
                pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
        XDestroyImage(image);
        return pixels;
    }
    static std::vector<uint32_t> Composed(const RECT& rect) {
        const auto image = platform::gui::ComposeArea(rect, nullptr);
        std::vector<uint32_t> pixels;
        for (uint32_t p : image.pixels) pixels.push_back(p & 0xFFFFFF);
        return pixels;
    }
    HWND Painted(DWORD exStyle, RECT rect, COLORREF color) {
        HWND window = CreateTestWindow(
            exStyle, WS_POPUP | WS_VISIBLE, nullptr,
            [color](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
                if (message != WM_PAINT) return std::nullopt;
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(hwnd, &ps);
                RECT client;
                GetClientRect(hwnd, &client);
                HBRUSH brush = CreateSolidBrush(color);
                FillRect(dc, &client, brush);
                DeleteObject(brush);
                EndPaint(hwnd, &ps);
                return 0;
            },
            rect);
        m_windows.push_back(window);
        return window;
    }
    // A 64 x 64 layered window: opaque red, then half-transparent green, then clear columns.
    HWND Layered(RECT rect, BYTE alpha = 255) {
        HWND window = CreateTestWindow(WS_EX_LAYERED, WS_POPUP | WS_VISIBLE, nullptr, {}, rect);
        m_windows.push_back(window);
        Push(window, alpha);
        return window;
    }
    // The layered window's image again, at a constant alpha.
    static void Push(HWND window, BYTE alpha) {
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), 64, -64, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        auto* words = static_cast<uint32_t*>(bits);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) words[y * 64 + x] = x < 32 ? 0xFFFF0000 : x < 48 ? 0x80008000 : 0;
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bitmap);
        SIZE size{64, 64};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
        EXPECT_TRUE(UpdateLayeredWindow(window, nullptr, nullptr, &size, dc, &origin, 0, &blend, ULW_ALPHA));
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }

    Xvfb m_server;
    platform::gui::DisplayRecord m_previous;
    ::Display* m_probe = nullptr;
    std::vector<HWND> m_windows;
};

TEST_F(X11Presenter, ALayeredWindowShowsOurFlattenedCompositeInsideAShapeOfItsVisiblePixels) {
    Painted(0, {80, 80, 240, 240}, RGB(0, 0, 255));
    HWND layered = Layered({100, 100, 164, 164});
    Settle();
    const RECT area{80, 80, 240, 240};
    EXPECT_EQ(Composed(area), Shown(area));
    const RECT mixed{140, 120, 141, 121};  // half green over the blue window beneath
    EXPECT_NE(0x0000FFu, Shown(mixed)[0]);
    EXPECT_NE(0x00FF00u, Shown(mixed)[0]);

    int count = 0, ordering = 0;
    XRectangle* rects =
        XShapeGetRectangles(m_probe, platform::gui::X11WindowOf(layered), ShapeBounding, &count, &ordering);
    ASSERT_GT(count, 0);
    int right = 0;
    for (int i = 0; i < count; ++i) right = std::max(right, rects[i].x + rects[i].width);
    XFree(rects);
    EXPECT_EQ(48, right);  // the clear columns are left out
}

// Without a compositing manager a fading popup blends with what the screen shows beneath it (here
// a root of another program's pattern), frame by frame, never with a colour of ours; after a move
// it blends with what lies beneath its new place.
TEST_F(X11Presenter, WithoutACompositingManagerAFadeBlendsOverWhatTheScreenShowsBeneath) {
    PaintPattern();
    auto pattern = &Pattern;
    ASSERT_EQ(kLight, Shown({0, 0, 1, 1})[0]);
    ASSERT_EQ(kDark, Shown({8, 0, 9, 1})[0]);

    // What a pixel of the popup (premultiplied) at a constant alpha over a pattern pixel gives.
    auto blend = [](uint32_t dst, uint32_t src, uint32_t alpha) {
        uint32_t out = 0;
        const uint32_t sa = (src >> 24) * alpha / 255;
        for (int shift : {16, 8, 0}) {
            const uint32_t s = ((src >> shift) & 0xFF) * alpha / 255, d = (dst >> shift) & 0xFF;
            out |= std::min<uint32_t>(255, s + d * (255 - sa) / 255) << shift;
        }
        return out;
    };
    auto close = [](uint32_t a, uint32_t b) {
        for (int shift : {16, 8, 0})
            if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 2)
                return false;
        return true;
    };
    auto checkFrame = [&](const RECT& at, uint32_t alpha) {
        const std::vector<uint32_t> shown = Shown(at);
        int wrong = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const uint32_t beneath = pattern(at.left + x, at.top + y);
                const uint32_t popup = x < 32 ? 0xFFFF0000u : x < 48 ? 0x80008000u : 0u;
                const uint32_t want = popup == 0 ? beneath : blend(beneath, popup, alpha);
                if (!close(want, shown[static_cast<size_t>(y) * 64 + x]) && wrong++ < 3)
                    ADD_FAILURE() << "alpha " << alpha << " at " << x << "," << y << ": want " << std::hex << want
                                  << ", shown " << shown[static_cast<size_t>(y) * 64 + x];
            }
        EXPECT_EQ(0, wrong) << "alpha " << alpha;
    };
    RECT at{600, 400, 664, 464};
    HWND popup = Layered(at, 24);
    Settle();
    checkFrame(at, 24);
    for (BYTE alpha : {80, 150, 220, 255}) {
        Push(popup, alpha);
        Settle();
        checkFrame(at, alpha);
    }
    // Moved by less than its size: beneath its new place there is still only the pattern.
    at = {620, 412, 684, 476};
    SetWindowPos(popup, nullptr, at.left, at.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Push(popup, 128);
    Settle();
    checkFrame(at, 128);
}

// A layout that places many children in one handler costs one present of their top-level window
// on the next pass, layered or plain: a layered window's present recomposes all of it and sends
// every pixel, so one per child placed made an edge drag crawl.
TEST_F(X11Presenter, ChildrenPlacedInOnePassArePresentedOnce) {
    struct Case {
        const char* name;
        bool layered;
    };
    // The root shows our desktop colour, so that a layered window blends over what our composite has.
    PaintDesktop();
    FakeClock clock;  // a slow machine's pump is no reason for a layered window's present here
    for (const Case& c : {Case{"layered", true}, Case{"plain", false}}) {
        SCOPED_TRACE(c.name);
        const RECT at{200, 500, 264, 564};
        HWND top = c.layered ? Layered(at) : Painted(0, at, RGB(40, 80, 120));
        std::vector<HWND> children;
        for (int i = 0; i < 12; ++i)
            children.push_back(CreateTestWindow(0, WS_CHILD | WS_VISIBLE, top, {}, {i * 4, 0, i * 4 + 4, 4}));
        Settle();
        const uint64_t before = platform::gui::X11PresentCount();
        MSG msg{};
        for (size_t i = 0; i < children.size(); ++i)
            SetWindowPos(children[i], nullptr, static_cast<int>(i) * 4, 8, 4, 6, SWP_NOZORDER | SWP_NOACTIVATE);
        EXPECT_EQ(before, platform::gui::X11PresentCount()) << "presented before the pass";
        // One general look at the queue, for messages of no window: one pass of the connection. A plain
        // window is presented; a layered one waits for the children's paints the loop has still to do,
        // and is presented once by the loop that runs until nothing is left.
        EXPECT_FALSE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_NOREMOVE));
        EXPECT_EQ(before + (c.layered ? 0 : 1), platform::gui::X11PresentCount());
        if (c.layered) PumpMessages();
        EXPECT_EQ(before + 1, platform::gui::X11PresentCount());
        // A loop that takes everything but timers looks for ranges: those looks present (a plain window
        // on the first, a layered one once the loop has taken the paints).
        SetWindowPos(children[0], nullptr, 0, 2, 4, 6, SWP_NOZORDER | SWP_NOACTIVATE);
        if (c.layered) {
            while (PeekMessageW(&msg, nullptr, 0, WM_TIMER - 1, PM_REMOVE) ||
                   PeekMessageW(&msg, nullptr, WM_TIMER + 1, 0xFFFF, PM_REMOVE))
                DispatchMessageW(&msg);
        } else {
            EXPECT_FALSE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, WM_TIMER - 1, PM_NOREMOVE));
        }
        EXPECT_EQ(before + 2, platform::gui::X11PresentCount());
        Settle();
        EXPECT_EQ(Composed(at), Shown(at));
        DestroyWindow(top);
        Settle();
    }
}

// A layered window laid out as the toolkit's dialogs are: each child it places on WM_SIZE drops the
// window's queued refresh with a look at the queue and posts it again, its paint asks for a refresh too,
// and the refresh pushes its picture at its size. Every look pumps the connection; a present per look
// made each step of an edge drag cost several full presents of the window.
class LaidOutLayered {
public:
    static constexpr UINT kRefresh = WM_APP + 40;

    explicit LaidOutLayered(const RECT& at) {
        window = CreateTestWindow(
            WS_EX_LAYERED, WS_POPUP | WS_VISIBLE, nullptr,
            [this](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
                switch (message) {
                    case WM_SIZE: {
                        RECT client{};
                        GetClientRect(hwnd, &client);
                        for (size_t i = 0; i < children.size(); ++i) {
                            SetWindowPos(children[i], nullptr, 4 + static_cast<int>(i) * 8, client.bottom - 12, 6, 8,
                                         SWP_NOZORDER | SWP_NOACTIVATE);
                            RequestRefresh(hwnd);
                        }
                        RequestRefresh(hwnd);
                        return 0;
                    }
                    case WM_PAINT: {
                        PAINTSTRUCT ps;
                        BeginPaint(hwnd, &ps);
                        EndPaint(hwnd, &ps);
                        RequestRefresh(hwnd);
                        return 0;
                    }
                    case kRefresh:
                        Push(hwnd);
                        ++refreshes;
                        return 0;
                    default:
                        return std::nullopt;
                }
            },
            at);
        for (int i = 0; i < 12; ++i)
            children.push_back(CreateTestWindow(0, WS_CHILD | WS_VISIBLE, window, {}, {i * 8 + 4, 4, i * 8 + 10, 12}));
        Push(window);
    }

    static void RequestRefresh(HWND hwnd) {
        MSG queued{};
        while (PeekMessageW(&queued, hwnd, kRefresh, kRefresh, PM_REMOVE)) {
        }
        PostMessageW(hwnd, kRefresh, 0, 0);
    }

    // Opaque blue with a row of the height's own shade at the bottom and the right 8 columns clear, at the
    // window's size.
    static void Push(HWND hwnd) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        const int width = r.right - r.left, height = r.bottom - r.top;
        HBITMAP bitmap = Section(width, height, [&](int x, int y) {
            return x >= width - 8    ? 0u
                   : y == height - 1 ? 0xFF000000u | static_cast<uint32_t>(height % 256) << 8
                                     : 0xFF2040A0u;
        });
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bitmap);
        SIZE size{width, height};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        EXPECT_TRUE(UpdateLayeredWindow(hwnd, nullptr, nullptr, &size, dc, &origin, 0, &blend, ULW_ALPHA));
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }

    HWND window = nullptr;
    std::vector<HWND> children;
    int refreshes = 0;
};

// Each step of an edge drag (the window one pixel taller, as the size loop places it, then the loop runs
// until it would sleep) presents the layered window once, however many looks its layout made (the
// expose of the taller X window included), and X ends up showing what we compose.
TEST_F(X11Presenter, EachStepOfAnEdgeDragPresentsALaidOutLayeredWindowOnce) {
    PaintDesktop();
    RECT at{300, 200, 420, 300};
    LaidOutLayered laidOut(at);
    m_windows.push_back(laidOut.window);
    Settle();
    Settle();
    ASSERT_EQ(Composed(at), Shown(at));
    FakeClock clock;  // a slow machine's layout is no reason for a present here: the frame never runs out
    for (int step = 1; step <= 8; ++step) {
        const uint64_t before = platform::gui::X11PresentCount();
        const int refreshes = laidOut.refreshes;
        at.bottom += 1;
        SetWindowPos(laidOut.window, nullptr, 0, 0, at.right - at.left, at.bottom - at.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        Settle();
        EXPECT_LT(refreshes, laidOut.refreshes) << "step " << step;
        EXPECT_EQ(before + 1, platform::gui::X11PresentCount()) << "step " << step;
    }
    Settle();
    EXPECT_EQ(Composed(at), Shown(at));
}

// A marked layered window waits while its loop has a posted message to get to, but never longer than
// about a frame, even for a loop that only looks for particular messages; a sleeping queue wakes for it.
TEST_F(X11Presenter, ALayeredWindowWaitsForItsLoopAFrameAtMost) {
    PaintDesktop();
    const RECT at{600, 100, 664, 164};
    HWND popup = Layered(at, 255);
    Settle();
    FakeClock clock;
    const uint64_t before = platform::gui::X11PresentCount();
    PostMessageW(popup, WM_APP + 41, 0, 0);  // work the loop has still to do
    Push(popup, 128);
    MSG other{};
    EXPECT_FALSE(PeekMessageW(&other, popup, WM_APP + 42, WM_APP + 42, PM_REMOVE));
    clock.Advance(15);
    EXPECT_FALSE(PeekMessageW(&other, popup, WM_APP + 42, WM_APP + 42, PM_REMOVE));
    EXPECT_EQ(before, platform::gui::X11PresentCount()) << "presented while the loop had work";
    clock.Advance(1);
    EXPECT_FALSE(PeekMessageW(&other, popup, WM_APP + 42, WM_APP + 42, PM_REMOVE));
    EXPECT_EQ(before + 1, platform::gui::X11PresentCount()) << "not presented after a frame";

    // A queue that sleeps while the posted message still waits (its wait is for paints) wakes when the
    // window is due, well before its own time-out: the user sees the window change (X's pixels, read from
    // another thread) before the clock reaches the time-out.
    const RECT red{at.left + 4, at.top + 4, at.left + 5, at.top + 5};
    const uint32_t half = Shown(red)[0];
    Push(popup, 255);
    bool changedInTime = false;
    std::thread mover([&] {
        platform::WaitForClockWaiters(1);
        clock.Advance(16);
        for (int i = 0; i < 500 && !changedInTime; ++i) {
            changedInTime = Shown(red)[0] != half;
            if (!changedInTime) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        clock.Advance(1000);
    });
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_PAINT));
    mover.join();
    EXPECT_TRUE(changedInTime) << "the sleeping queue did not wake for the waiting window";
    EXPECT_EQ(before + 2, platform::gui::X11PresentCount());

    // Once the loop has nothing left to do, the next look presents at once.
    Push(popup, 90);
    PumpMessages();
    EXPECT_EQ(before + 3, platform::gui::X11PresentCount());
    Settle();
    EXPECT_EQ(Composed(at), Shown(at));
}

// When a layered window's mask grows, the mask goes before the pixels: the image fills the grown part,
// and the expose X sends for it, made before the image was sent, costs no second present.
TEST_F(X11Presenter, AGrownMaskIsFilledByItsImageWithoutASecondPresent) {
    PaintDesktop();
    RECT at{400, 600, 520, 700};
    LaidOutLayered laidOut(at);
    m_windows.push_back(laidOut.window);
    Settle();
    Settle();
    FakeClock clock;
    const uint64_t before = platform::gui::X11PresentCount();
    // Wider by 30 pixels: the clear columns move right, the opaque part (the mask) grows.
    at.right += 30;
    SetWindowPos(laidOut.window, nullptr, 0, 0, at.right - at.left, at.bottom - at.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Settle();
    EXPECT_EQ(before + 1, platform::gui::X11PresentCount());
    Settle();
    Settle();
    EXPECT_EQ(before + 1, platform::gui::X11PresentCount()) << "presented again for its own mask's expose";
    EXPECT_EQ(Composed(at), Shown(at));
}

TEST_F(X11Presenter, AnExposedWindowIsPresentedAgain) {
    Painted(0, {300, 300, 400, 400}, RGB(0, 200, 0));
    Settle();
    const RECT area{300, 300, 400, 400};
    const auto before = Shown(area);
    ASSERT_EQ(Composed(area), before);
    // Another client's window covers ours and goes: X fills the uncovered part with the background.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xFFFFFF;
    ::Window cover = XCreateWindow(m_probe, DefaultRootWindow(m_probe), 290, 290, 120, 120, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(m_probe, cover);
    XSync(m_probe, False);
    XDestroyWindow(m_probe, cover);
    XSync(m_probe, False);
    EXPECT_NE(before, Shown(area));
    Settle();
    EXPECT_EQ(before, Shown(area));
}

TEST_F(X11Presenter, SharedMemoryAndPutImageShowTheSamePixels) {
    ASSERT_TRUE(platform::gui::X11PresenterUsesShm());
    HWND plain = Painted(0, {500, 100, 600, 200}, RGB(10, 20, 30));
    Layered({520, 120, 584, 184});
    Settle();
    const RECT area{500, 100, 600, 200};
    const auto shared = Shown(area);
    ASSERT_EQ(Composed(area), shared);

    platform::gui::ForceX11PutImage(true);
    EXPECT_FALSE(platform::gui::X11PresenterUsesShm());
    // Scribble over it from outside, then present again.
    GC gc = XCreateGC(m_probe, platform::gui::X11WindowOf(plain), 0, nullptr);
    XSetForeground(m_probe, gc, 0xFFFF00);
    XFillRectangle(m_probe, platform::gui::X11WindowOf(plain), gc, 0, 0, 100, 100);
    XFreeGC(m_probe, gc);
    XSync(m_probe, False);
    ASSERT_NE(shared, Shown(area));
    RedrawWindow(plain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Settle();
    EXPECT_EQ(shared, Shown(area));
}

// A window presented at sizes up and down, through shared memory (kept for smaller sizes, grown for
// larger ones, made again for far smaller ones) and through XPutImage, shows exactly its pixels at each;
// a layered one over exactly what the screen shows beneath it, also where it hangs off the screen.
TEST_F(X11Presenter, AWindowAtSizesUpAndDownShowsExactlyItsPixels) {
    ASSERT_TRUE(platform::gui::X11PresenterUsesShm());
    PaintPattern();
    // Bands of 4 columns, opaque, half-transparent and clear, the size in the colours: a row sent at an
    // earlier size's length, or an earlier image, shows.
    auto pixel = [](int x, int y, int width, int height) -> uint32_t {
        const uint32_t r = (x * 7 + width) & 0x7F, g = (y * 5 + height) & 0x7F, b = (x ^ y) & 0x7F;
        const int band = (x / 4) % 3;
        return band == 0 ? 0xFF800000u | r << 16 | g << 8 | b : band == 1 ? 0x80000000u | r << 16 | g << 8 | b : 0u;
    };
    auto image = [&](int width, int height, bool opaque) {
        return Section(width, height,
                       [&](int x, int y) { return pixel(x, y, width, height) | (opaque ? 0xFF000000u : 0u); });
    };
    auto paint = [&](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT client{};
        GetClientRect(hwnd, &client);
        HBITMAP bitmap = image(client.right, client.bottom, true);
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, bitmap);
        const BLENDFUNCTION copy{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};  // opaque pixels: a copy
        AlphaBlend(dc, 0, 0, client.right, client.bottom, source, 0, 0, client.right, client.bottom, copy);
        SelectObject(source, old);
        DeleteDC(source);
        DeleteObject(bitmap);
        EndPaint(hwnd, &ps);
        return 0;
    };
    auto place = [&](HWND window, bool layered, const RECT& at) {
        const int width = at.right - at.left, height = at.bottom - at.top;
        if (!layered) {
            SetWindowPos(window, nullptr, at.left, at.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
            return;
        }
        HBITMAP bitmap = image(width, height, false);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bitmap);
        POINT position{at.left, at.top};
        SIZE size{width, height};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        EXPECT_TRUE(UpdateLayeredWindow(window, nullptr, &position, &size, dc, &origin, 0, &blend, ULW_ALPHA));
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
    };
    // What the screen must show over at: our composite over the pattern (the desktop's colour off the
    // screen), compared where at lies on the screen.
    auto check = [&](const RECT& at) {
        platform::gui::Image beneath;
        beneath.width = at.right - at.left;
        beneath.height = at.bottom - at.top;
        for (int y = at.top; y < at.bottom; ++y)
            for (int x = at.left; x < at.right; ++x)
                beneath.pixels.push_back(x < 0 || y < 0 || x >= 1280 || y >= 1024 ? platform::gui::kDesktopColor
                                                                                  : 0xFF000000u | Pattern(x, y));
        platform::gui::Image want;
        platform::gui::ComposeAreaOver(at, nullptr, &beneath, want);
        const RECT on{std::max<LONG>(at.left, 0), std::max<LONG>(at.top, 0), std::min<LONG>(at.right, 1280),
                      std::min<LONG>(at.bottom, 1024)};
        const std::vector<uint32_t> shown = Shown(on);
        int wrong = 0;
        for (int y = on.top; y < on.bottom; ++y)
            for (int x = on.left; x < on.right; ++x) {
                const uint32_t w = want.at(x - at.left, y - at.top) & 0xFFFFFF;
                const uint32_t s = shown[static_cast<size_t>(y - on.top) * (on.right - on.left) + (x - on.left)];
                if (w != s && wrong++ < 3)
                    ADD_FAILURE() << "at " << x << "," << y << ": want " << std::hex << w << ", shown " << s;
            }
        return wrong;
    };
    // Grown, smaller at another row length, grown past the memory, narrow and tall, far smaller, then
    // hanging off the left, off the right and bottom, and large again.
    const RECT steps[] = {{100, 100, 180, 160}, {100, 100, 260, 220},    {100, 100, 200, 190},
                          {100, 100, 262, 222}, {100, 100, 150, 251},    {100, 100, 120, 110},
                          {-30, 300, 90, 380},  {1220, 980, 1330, 1070}, {100, 100, 260, 220}};
    struct Case {
        const char* name;
        bool layered;
        bool putImage;
    };
    for (const Case& c : {Case{"layered, shared memory", true, false}, Case{"plain, shared memory", false, false},
                          Case{"layered, XPutImage", true, true}, Case{"plain, XPutImage", false, true}}) {
        SCOPED_TRACE(c.name);
        platform::gui::ForceX11PutImage(c.putImage);
        HWND window = CreateTestWindow(c.layered ? WS_EX_LAYERED : 0, WS_POPUP | WS_VISIBLE, nullptr,
                                       c.layered ? TestHandler{} : TestHandler{paint}, steps[0]);
        m_windows.push_back(window);
        for (const RECT& at : steps) {
            place(window, c.layered, at);
            Settle();
            EXPECT_EQ(0, check(at)) << at.left << "," << at.top << " " << at.right - at.left << "x"
                                    << at.bottom - at.top;
        }
        DestroyWindow(window);
        Settle();
    }
}

// A window destroyed once the connection is gone (the program ending after its display went away) still
// gives back its shared image: LeakSanitizer reports the image record at exit otherwise.
TEST_F(X11Presenter, AWindowDestroyedWithoutItsConnectionFreesItsSharedImage) {
    ASSERT_TRUE(platform::gui::X11PresenterUsesShm());
    HWND plain = Painted(0, {500, 100, 600, 200}, RGB(10, 20, 30));
    Settle();
    platform::gui::SetHeadless();  // from here the presenter has no connection to free through
    DestroyWindow(plain);
    m_windows.clear();
}

TEST_F(X11Presenter, APlainWindowShowsWhatItPaintedOnceItsPaintEnds) {
    HWND plain = Painted(0, {700, 500, 760, 540}, RGB(0, 128, 255));
    platform::gui::SyncX11Display();
    XSync(m_probe, False);
    const RECT spot{730, 520, 731, 521};
    EXPECT_NE(0x0080FFu, Shown(spot)[0]);  // not painted yet
    Settle();
    EXPECT_EQ(0x0080FFu, Shown(spot)[0]);
    (void)plain;
}

TEST_F(X11Presenter, WindowIconsGoToTheXWindow) {
    HWND window = CreateTestWindow(0, WS_POPUP, nullptr, {}, {10, 10, 50, 50});
    m_windows.push_back(window);
    HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(7));
    ASSERT_NE(nullptr, icon);
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    ShowWindow(window, SW_SHOW);
    Settle();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(Success, XGetWindowProperty(m_probe, platform::gui::X11WindowOf(window),
                                          XInternAtom(m_probe, "_NET_WM_ICON", False), 0, 4096, False, AnyPropertyType,
                                          &type, &format, &items, &after, &data));
    ASSERT_NE(nullptr, data);
    const auto* values = reinterpret_cast<const long*>(data);
    ASSERT_EQ(2u + 32u * 32u, items);
    EXPECT_EQ(32, values[0]);
    EXPECT_EQ(32, values[1]);
    EXPECT_EQ(0xFF0000FFu, static_cast<uint32_t>(values[2 + 32 * 5]));
    XFree(data);
    DestroyWindow(window);
    DestroyIcon(icon);
}

// A window naming no icon shows the program's: icon group 1 of the executable, big and small. The fixture
// icon 7 stands in as that group for the rest of this process. A tool window gets none.
TEST_F(X11Presenter, AWindowWithoutIconsShowsTheProgramsIconAToolWindowNone) {
    static const bool registered = [] {
        HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(14));
        if (found == nullptr) return false;
        static const platform::ResourceEntry entry{
            nullptr, 14, nullptr, 1, LockResource(LoadResource(nullptr, found)), SizeofResource(nullptr, found)};
        return platform::RegisterResources(nullptr, std::span(&entry, 1));
    }();
    ASSERT_TRUE(registered);
    HWND plain = CreateTestWindow(0, WS_POPUP, nullptr, {}, {10, 10, 50, 50});
    HWND tool = CreateTestWindow(WS_EX_TOOLWINDOW, WS_POPUP, nullptr, {}, {60, 10, 100, 50});
    m_windows.push_back(plain);
    m_windows.push_back(tool);
    ShowWindow(plain, SW_SHOW);
    ShowWindow(tool, SW_SHOW);
    Settle();
    auto icons = [&](HWND window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(m_probe, platform::gui::X11WindowOf(window), XInternAtom(m_probe, "_NET_WM_ICON", False),
                               0, 8192, False, AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
            data != nullptr) {
            const auto* longs = reinterpret_cast<const long*>(data);
            values.assign(longs, longs + items);
            XFree(data);
        }
        return values;
    };
    const std::vector<long> shown = icons(plain);
    ASSERT_EQ(2u + 32u * 32u + 2u + 16u * 16u, shown.size());
    EXPECT_EQ(32, shown[0]);
    EXPECT_EQ(32, shown[1]);
    EXPECT_EQ(0xFF0000FFu, static_cast<uint32_t>(shown[2 + 32 * 5]));  // the fixture's colour, as above
    EXPECT_EQ(16, shown[2 + 32 * 32]);
    EXPECT_EQ(16, shown[2 + 32 * 32 + 1]);
    EXPECT_TRUE(icons(tool).empty());
}

TEST_F(X11Presenter, WithACompositingManagerALayeredWindowGetsAnArgbVisualAndItsPremultipliedPixels) {
    // The probe poses as a compositing manager by owning the screen's selection.
    ::Window owner = XCreateSimpleWindow(m_probe, DefaultRootWindow(m_probe), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(m_probe, XInternAtom(m_probe, "_NET_WM_CM_S0", False), owner, CurrentTime);
    XSync(m_probe, False);
    XVisualInfo argb{};
    ASSERT_TRUE(XMatchVisualInfo(m_probe, DefaultScreen(m_probe), 32, TrueColor, &argb)) << "no 32-bit visual";
    HWND layered = Layered({100, 100, 164, 164}, 128);
    HWND plain = Painted(0, {300, 100, 340, 140}, RGB(1, 2, 3));
    Settle();
    const uint32_t xid = platform::gui::X11WindowOf(layered);
    XWindowAttributes attributes{};
    XGetWindowAttributes(m_probe, xid, &attributes);
    EXPECT_EQ(32, attributes.depth);
    XGetWindowAttributes(m_probe, platform::gui::X11WindowOf(plain), &attributes);
    EXPECT_EQ(DefaultDepth(m_probe, DefaultScreen(m_probe)), attributes.depth);  // plain windows keep the default
    XImage* image = XGetImage(m_probe, xid, 0, 0, 64, 64, AllPlanes, ZPixmap);
    ASSERT_NE(nullptr, image);
    // Premultiplied pixels times the constant alpha 128.
    EXPECT_EQ(0x80800000u, static_cast<uint32_t>(XGetPixel(image, 10, 10)));
    EXPECT_EQ(0x40004000u, static_cast<uint32_t>(XGetPixel(image, 40, 10)));
    EXPECT_EQ(0u, static_cast<uint32_t>(XGetPixel(image, 60, 10)));
    XDestroyImage(image);
    XDestroyWindow(m_probe, owner);
}

TEST_F(X11Presenter, TheDrawingDemoShowsOnXAsComposedAndTheRootIsCaptured) {
    // The root shows our desktop colour, so that what layered windows blend with beneath them is
    // what our composite has there too.
    PaintDesktop();
    GdiDemo demo = BuildGdiDemo();
    Settle();
    // Inside each window's shape X shows our composite (the root around them is the server's own).
    for (const RECT& area : {RECT{80, 80, 840, 640}, RECT{910, 110, 1190, 290}, RECT{700, 560, 1000, 680}})
        EXPECT_EQ(Composed(area), Shown(area)) << area.left << "," << area.top;
    const RECT screen{0, 0, 1280, 1024};
    const auto root = Shown(screen);
    std::vector<uint8_t> rgb;
    for (uint32_t p : root) {
        rgb.push_back(static_cast<uint8_t>(p >> 16));
        rgb.push_back(static_cast<uint8_t>(p >> 8));
        rgb.push_back(static_cast<uint8_t>(p));
    }
    EXPECT_TRUE(WritePng(ScreenshotPath("x11-root-gdi-demo.png"), 1280, 1024, rgb));
    demo.Destroy();
}

}  // namespace
}  // namespace vesku::test
