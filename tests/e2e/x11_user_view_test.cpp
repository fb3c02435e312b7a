// What a user sees and feels of our windows on a real X server, driven through XTest: a tip shown
// under a resting pointer stays put and costs nothing, the server never paints a colour of its own
// into our windows (first frame, resize), and a click on a window lying behind another raises it.
// The root is written per step into <build>/screenshots/x11-user/.
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

constexpr uint32_t kRootColor = 0x204060;    // what the user's desktop shows
constexpr uint32_t kWindowColor = 0xE0A030;  // all the window under test ever draws
constexpr uint32_t kOtherColor = 0x30A060;   // the window in front

class X11UserView : public X11UserTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(X11UserTest::SetUp());
        ::Display* user = m_user->get();
        XSetWindowBackground(user, DefaultRootWindow(user), kRootColor);
        XClearWindow(user, DefaultRootWindow(user));
        m_user->Sync();
    }
    void TearDown() override {
        for (HWND window : made)
            if (IsWindow(window)) DestroyWindow(window);
        X11UserTest::TearDown();
    }
    // A top-level window painting itself in one colour; `extra` sees its messages first.
    HWND Make(DWORD ex, RECT rect, uint32_t color, TestHandler extra = {}) {
        HWND window = CreateTestWindow(
            ex, WS_POPUP, nullptr,
            [color, extra](HWND w, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
                if (extra)
                    if (auto answer = extra(w, m, wp, lp)) return answer;
                if (m == WM_ERASEBKGND) return 1;
                if (m == WM_PAINT) {
                    PAINTSTRUCT ps;
                    HDC dc = BeginPaint(w, &ps);
                    RECT client;
                    GetClientRect(w, &client);
                    HBRUSH brush = CreateSolidBrush(RGB(color >> 16, (color >> 8) & 0xFF, color & 0xFF));
                    FillRect(dc, &client, brush);
                    DeleteObject(brush);
                    EndPaint(w, &ps);
                    return 0;
                }
                return std::nullopt;
            },
            rect);
        made.push_back(window);
        return window;
    }
    void Settle() {
        for (int i = 0; i < 3; ++i) {
            m_user->Sync();
            platform::gui::SyncX11Display();
            PumpMessages();
        }
    }
    // The root's colours inside rect (screen), written as a picture of the step.
    std::set<uint32_t> ColoursIn(RECT rect, const std::string& step) {
        int width = 0, height = 0;
        const std::vector<uint8_t> rgb = m_user->RootPixels(&width, &height);
        WritePng(ScreenshotPath("x11-user/" + step + ".png"), width, height, rgb);
        std::set<uint32_t> colours;
        for (int y = std::max(0, static_cast<int>(rect.top)); y < std::min(height, static_cast<int>(rect.bottom)); ++y)
            for (int x = std::max(0, static_cast<int>(rect.left)); x < std::min(width, static_cast<int>(rect.right));
                 ++x) {
                const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                colours.insert(static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
            }
        return colours;
    }
    // The X stacking of our windows, bottom first.
    std::vector<uint32_t> Stacking() {
        ::Display* user = m_user->get();
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        std::vector<uint32_t> order;
        if (XQueryTree(user, DefaultRootWindow(user), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) order.push_back(static_cast<uint32_t>(children[i]));
            if (children != nullptr) XFree(children);
        }
        return order;
    }

    std::vector<HWND> made;
};

// A window that shows a tip at the cursor when the pointer rests on it and hides it when the pointer
// leaves, as the toolkit's controls do. The tip lies under the pointer: X must deliver the pointer to
// the window beneath it, so neither a leave nor a second hover ever comes.
TEST_F(X11UserView, ATipUnderARestingPointerIsShownOnceAndStays) {
    FakeClock clock;
    int hovers = 0, leaves = 0, moves = 0;
    HWND tip = Make(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, {0, 0, 120, 24}, 0xFFFFE0,
                    [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
                        if (m == WM_NCHITTEST) return HTTRANSPARENT;
                        return std::nullopt;
                    });
    bool tracking = false;
    HWND control =
        Make(0, {100, 100, 400, 300}, kWindowColor, [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_MOUSEMOVE) {
                ++moves;
                if (!tracking) {
                    TRACKMOUSEEVENT track{sizeof track, TME_HOVER | TME_LEAVE, w, HOVER_DEFAULT};
                    TrackMouseEvent(&track);
                    tracking = true;
                }
            } else if (m == WM_MOUSEHOVER) {
                ++hovers;
                POINT at{};
                GetCursorPos(&at);
                SetWindowPos(tip, HWND_TOPMOST, at.x, at.y, 120, 24, SWP_NOACTIVATE | SWP_SHOWWINDOW);
            } else if (m == WM_MOUSELEAVE) {
                ++leaves;
                tracking = false;
                ShowWindow(tip, SW_HIDE);
            }
            return std::nullopt;
        });
    ShowWindow(control, SW_SHOWNOACTIVATE);
    Settle();
    m_user->MoveTo(200, 200);
    Settle();
    UINT hoverTime = 0;
    SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hoverTime, 0);
    clock.Advance(hoverTime + 1);
    Settle();
    ASSERT_EQ(1, hovers);
    ASSERT_TRUE(IsWindowVisible(tip));
    ColoursIn({}, "tip_shown");
    const int movesAtShow = moves;
    // The pointer rests: several hover periods pass, and nothing reaches the control.
    for (int i = 0; i < 10; ++i) {
        clock.Advance(hoverTime + 1);
        Settle();
    }
    ColoursIn({}, "tip_after_rest");
    EXPECT_EQ(1, hovers);
    EXPECT_EQ(0, leaves);
    EXPECT_EQ(movesAtShow, moves);
    EXPECT_TRUE(IsWindowVisible(tip));
    // X knows the tip takes no pointer: its input shape is empty.
    int count = -1, ordering = 0;
    XRectangle* rects =
        XShapeGetRectangles(m_user->get(), platform::gui::X11WindowOf(tip), ShapeInput, &count, &ordering);
    if (rects != nullptr) XFree(rects);
    EXPECT_EQ(0, count);
    // A window that takes the pointer keeps its whole input shape.
    rects = XShapeGetRectangles(m_user->get(), platform::gui::X11WindowOf(control), ShapeInput, &count, &ordering);
    if (rects != nullptr) XFree(rects);
    EXPECT_EQ(1, count);
}

// The server paints nothing of its own: a window shows the desktop beneath it until its first image,
// and during a resize only the desktop or its own pixels, never a colour of the server's.
TEST_F(X11UserView, NoFrameShowsAColourTheWindowNeverDrew) {
    HWND window = Make(0, {100, 100, 300, 250}, kWindowColor);
    const std::set<uint32_t> allowed = {kRootColor, kWindowColor};
    // Shown, not yet painted: the X window is mapped, its pixels not presented.
    ShowWindow(window, SW_SHOWNOACTIVATE);
    platform::gui::SyncX11Display();
    m_user->Sync();
    RECT rect{100, 100, 300, 250};
    for (uint32_t colour : ColoursIn(rect, "resize_00_mapped"))
        EXPECT_TRUE(allowed.count(colour)) << std::hex << colour;
    Settle();
    EXPECT_EQ((std::set<uint32_t>{kWindowColor}), ColoursIn(rect, "resize_01_presented"));
    // Each step grows it; the frame before its paint is sampled, then the one after.
    for (int step = 1; step <= 6; ++step) {
        rect = RECT{100, 100, 300 + step * 40, 250 + step * 30};
        SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        platform::gui::SyncX11Display();
        m_user->Sync();
        for (uint32_t colour : ColoursIn(rect, "resize_step" + std::to_string(step) + "_before_paint"))
            EXPECT_TRUE(allowed.count(colour)) << "step " << step << ": " << std::hex << colour;
        Settle();
        EXPECT_EQ((std::set<uint32_t>{kWindowColor}), ColoursIn(rect, "resize_step" + std::to_string(step)));
    }
}

// A click on a window lying behind another brings it to the front, for X as for us.
TEST_F(X11UserView, AClickRaisesAWindowLyingBehindAnother) {
    HWND back = Make(0, {100, 100, 400, 300}, kWindowColor);
    HWND front = Make(0, {250, 150, 550, 350}, kOtherColor);
    ShowWindow(back, SW_SHOW);
    ShowWindow(front, SW_SHOW);
    Settle();
    const uint32_t backX = platform::gui::X11WindowOf(back), frontX = platform::gui::X11WindowOf(front);
    auto above = [&](uint32_t a, uint32_t b) {
        const std::vector<uint32_t> order = Stacking();
        const auto ia = std::find(order.begin(), order.end(), a), ib = std::find(order.begin(), order.end(), b);
        return ia != order.end() && ib != order.end() && ia > ib;
    };
    ASSERT_TRUE(above(frontX, backX));
    ColoursIn({}, "raise_before");
    m_user->Click(1, 150, 150);  // on the part of `back` that shows
    Settle();
    ColoursIn({}, "raise_after");
    EXPECT_EQ(back, GetActiveWindow());
    EXPECT_TRUE(above(backX, frontX));
    EXPECT_EQ(front, GetWindow(back, GW_HWNDNEXT));  // our own z-order too
    // Where they overlap, the user now sees the raised window.
    EXPECT_EQ((std::set<uint32_t>{kWindowColor}), ColoursIn({260, 160, 390, 290}, "raise_overlap"));
}

}  // namespace
}  // namespace vesku::test
