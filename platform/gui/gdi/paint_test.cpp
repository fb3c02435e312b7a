// Painting: update regions, the paint slot's order, erasing, frames, WM_SETREDRAW and where window
// contexts draw.
#include <gtest/gtest.h>

#include <map>

#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::ComposeDesktop;
using platform::gui::kDesktopColor;
using platform::gui::QueueSlot;

// Checks when windows are asked to paint, in what order, and where the pixels end up. Tests build
// windows with Window, invalidate or change them, and let PumpMessages or an immediate redraw
// deliver the messages. A MessageSpy then shows what was sent or dispatched, a counter in the
// paint handler how often it ran, and ComposeDesktop what is visible. New windows start with a
// pending paint, so tests usually pump once before they measure. The fixture remembers its windows
// and destroys the ones still alive at the end.
class Painting : public GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        // The background brush belongs to the class, not to one window. With none set, erasing
        // fills nothing until a test installs its own brush.
        m_brush = SetClassLongPtrW(Probe(), GCLP_HBRBACKGROUND, 0);
    }
    void TearDown() override {
        // Some windows are already gone here, destroyed by the test or along with their parent,
        // hence the IsWindow check.
        for (HWND window : m_windows)
            if (IsWindow(window)) DestroyWindow(window);
        // Drains what the destruction left in the queue before the base fixture is torn down.
        PumpMessages();
        GdiTest::TearDown();
    }
    // A window whose WM_PAINT fills its client with `color` (0: leaves it to the default).
    HWND Window(DWORD exStyle, DWORD style, HWND parent, RECT rect, COLORREF color = 0, int* paints = nullptr) {
        // The counter is captured as a pointer, so it must outlive the last WM_PAINT of the
        // window. A colour of 0 means no fill, so black cannot be asked for.
        HWND window = CreateTestWindow(
            exStyle, style, parent,
            [color, paints](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
                if (message != WM_PAINT) return std::nullopt;
                if (paints) ++*paints;
                PAINTSTRUCT ps;
                // BeginPaint runs even without a colour, because it empties the update region;
                // otherwise WM_PAINT would keep coming.
                HDC dc = BeginPaint(hwnd, &ps);
                if (color) {
                    RECT client;
                    GetClientRect(hwnd, &client);
                    HBRUSH brush = CreateSolidBrush(color);
                    // The rectangle is the whole client, but the context from BeginPaint is
                    // clipped to the update region, so only that part changes.
                    FillRect(dc, &client, brush);
                    DeleteObject(brush);
                }
                EndPaint(hwnd, &ps);
                return 0;
            },
            rect);
        m_windows.push_back(window);
        return window;
    }

private:
    // A class is reached through one of its windows, so SetUp needs this popup, which is never
    // shown.
    HWND Probe() {
        HWND probe = CreateTestWindow(0, WS_POPUP, nullptr);
        m_windows.push_back(probe);
        return probe;
    }
    ULONG_PTR m_brush = 0;
    std::vector<HWND> m_windows;
};

// A timer slot that hands out one WM_TIMER for a window (real timers come with input).
class OneTimer : public platform::gui::QueueSource {
public:
    // Takes over the timer slot for the lifetime of the object and keeps the former source, which
    // the destructor puts back. Nested instances must therefore end in reverse order.
    explicit OneTimer(HWND window) : m_window(window) { m_previous = SetQueueSource(QueueSlot::kTimer, this); }
    ~OneTimer() override { SetQueueSource(QueueSlot::kTimer, m_previous); }
    // A peek that does not remove leaves the timer pending; only a removing call uses it up.
    bool Next(DWORD, const platform::gui::MessageFilter&, bool remove, MSG* msg) override {
        if (m_done) return false;
        *msg = MSG{m_window, WM_TIMER, 1, 0, 0, {}};
        if (remove) m_done = true;
        return true;
    }
    // 0 means due at once, and the largest value means nothing is coming any more.
    uint64_t NextDueTick(DWORD) override { return m_done ? UINT64_MAX : 0; }

private:
    HWND m_window;
    bool m_done = false;
    QueueSource* m_previous;
};

TEST_F(Painting, TenInvalidationsGiveOneWmPaintAfterPostedMessagesAndBeforeTimers) {
    int paints = 0;
    HWND window = Window(0, WS_POPUP | WS_VISIBLE, nullptr, {0, 0, 200, 100}, RGB(1, 2, 3), &paints);
    PumpMessages();
    ASSERT_EQ(1, paints);  // showing painted it once
    RECT update{};
    EXPECT_FALSE(GetUpdateRect(window, &update, FALSE));

    // The last rectangle, for i = 9, is {90, 45, 95, 50}, so the box around all ten is {0, 0, 95,
    // 50}.
    for (int i = 0; i < 10; ++i) {
        const RECT rect{i * 10, i * 5, i * 10 + 5, i * 5 + 5};
        ASSERT_TRUE(InvalidateRect(window, &rect, FALSE));
    }
    ASSERT_TRUE(GetUpdateRect(window, &update, FALSE));
    EXPECT_EQ(0, update.left);
    EXPECT_EQ(95, update.right);
    EXPECT_EQ(50, update.bottom);
    // The timer is ready before the message is posted, yet must be dispatched last: the order
    // comes from the kind of message, not from its arrival.
    OneTimer timer(window);
    PostMessageW(window, WM_USER, 0, 0);
    MessageSpy spy({WM_USER, WM_PAINT, WM_TIMER});
    PumpMessages();
    std::vector<UINT> dispatched;
    // The spy also records sent messages; only dispatched ones show the order in which the queue
    // hands them out.
    for (const auto& entry : spy.Entries())
        if (entry.kind == MessageSpy::Kind::kDispatched) dispatched.push_back(entry.message);
    EXPECT_EQ((std::vector<UINT>{WM_USER, WM_PAINT, WM_TIMER}), dispatched);
    // One paint from showing and one for all ten invalidations.
    EXPECT_EQ(2, paints);
}

TEST_F(Painting, BeginPaintErasesWithTheClassBrushOnlyWhenAskedAndDrawsOnlyInTheUpdateArea) {
    HWND window = Window(0, WS_POPUP | WS_VISIBLE, nullptr, {100, 100, 140, 130});
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    // Set before the first pump, so that the first erase already uses it. The window has no fill
    // colour of its own, so what shows comes from the brush.
    SetClassLongPtrW(window, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(red));
    MessageSpy spy({WM_ERASEBKGND});
    PumpMessages();  // the first paint erases
    EXPECT_EQ(1u, spy.Entries().size());
    EXPECT_EQ(0xFFFF0000u, ComposeDesktop().at(120, 110));

    HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
    SetClassLongPtrW(window, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(green));
    spy.Clear();
    const RECT part{0, 0, 10, 10};
    InvalidateRect(window, &part, FALSE);
    PumpMessages();
    EXPECT_TRUE(spy.Entries().empty());  // no erase asked
    InvalidateRect(window, &part, TRUE);
    PumpMessages();
    EXPECT_EQ(1u, spy.Entries().size());
    const auto desktop = ComposeDesktop();
    // The window starts at 100, so this is client (5, 5), inside the 10 x 10 part; (115, 115) is
    // client (15, 15) and keeps the red of the first paint.
    EXPECT_EQ(0xFF00FF00u, desktop.at(105, 105));  // inside the update area
    EXPECT_EQ(0xFFFF0000u, desktop.at(115, 115));  // outside it: as before
    DestroyWindow(window);
    DeleteObject(red);
    DeleteObject(green);
}

TEST_F(Painting, UpdateNowPaintsTheParentThenItsChildrenAtOnce) {
    HWND parent = Window(0, WS_POPUP | WS_VISIBLE, nullptr, {0, 0, 100, 100});
    HWND first = Window(0, WS_CHILD | WS_VISIBLE, parent, {0, 0, 50, 50});
    HWND second = Window(0, WS_CHILD | WS_VISIBLE, parent, {50, 50, 100, 100});
    // Uses up the first paints, so that the spy sees only those of the redraw.
    PumpMessages();
    MessageSpy spy({WM_PAINT});
    spy.Name(parent, "parent");
    spy.Name(first, "first");
    spy.Name(second, "second");
    // RDW_UPDATENOW sends WM_PAINT before the call returns, so the lines are complete without
    // pumping.
    ASSERT_TRUE(RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN));
    // Pre-order; children top-down (the first one is on top).
    ASSERT_EQ(first, GetWindow(parent, GW_CHILD));
    EXPECT_EQ((std::vector<std::string>{"sent 1 parent WM_PAINT", "sent 1 first WM_PAINT", "sent 1 second WM_PAINT"}),
              spy.Lines());
    spy.Clear();
    // The immediate paints emptied the update regions, so nothing is left for the queue.
    PumpMessages();
    EXPECT_TRUE(spy.Lines().empty());
}

TEST_F(Painting, InvalidatingAParentReachesItsChildrenUnlessItClipsThem) {
    // Without the style the parent's update area includes the child's; with WS_CLIPCHILDREN the
    // child is cut out and stays untouched.
    for (const DWORD clip : {0u, static_cast<DWORD>(WS_CLIPCHILDREN)}) {
        HWND parent = Window(0, WS_POPUP | WS_VISIBLE | clip, nullptr, {0, 0, 100, 100});
        HWND child = Window(0, WS_CHILD | WS_VISIBLE, parent, {10, 10, 30, 30});
        PumpMessages();
        MessageSpy spy({WM_PAINT});
        InvalidateRect(parent, nullptr, TRUE);
        PumpMessages();
        bool childPainted = false;
        for (const auto& entry : spy.Entries()) childPainted = childPainted || entry.window == child;
        EXPECT_EQ(clip == 0, childPainted) << clip;
        // A rectangle that misses the child leaves it alone either way.
        spy.Clear();
        // The child covers 10 to 30 in both directions, so this rectangle does not meet it.
        const RECT away{50, 50, 60, 60};
        InvalidateRect(parent, &away, TRUE);
        PumpMessages();
        for (const auto& entry : spy.Entries()) EXPECT_NE(child, entry.window);
    }
}

TEST_F(Painting, AChildThatShrankAfterAnInvalidationIsPaintedOnceAndThenRests) {
    // Children of a layered dialog answer WM_PAINT with ValidateRect alone; the part of the old update
    // outside the smaller client must not keep them asking for paint.
    HWND parent = Window(0, WS_POPUP | WS_VISIBLE, nullptr, {0, 0, 100, 100});
    int paints = 0;
    HWND child = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, parent,
                                  [&paints](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
                                      if (message != WM_PAINT) return std::nullopt;
                                      ++paints;
                                      ValidateRect(hwnd, nullptr);
                                      return 0;
                                  },
                                  {10, 10, 70, 70});
    PumpMessages();
    InvalidateRect(child, nullptr, TRUE);
    // The pending update covers the old 60 x 60 client, of which only 20 x 20 remains.
    SetWindowPos(child, nullptr, 0, 0, 20, 20, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Counting starts after the resize, so that only paints from the loop below are measured.
    paints = 0;
    MSG message;
    // A bounded loop: if the child kept asking for paint, the count would rise towards 50 and fail
    // the check instead of never ending.
    for (int i = 0; i < 50 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageW(&message);
    EXPECT_EQ(1, paints);
    RECT box{};
    EXPECT_FALSE(GetUpdateRect(child, &box, FALSE));
    DestroyWindow(child);
}

TEST_F(Painting, FrameChangesAndRedrawnScrollBarsGiveWmNcPaint) {
    HWND window = Window(0, WS_POPUP | WS_VISIBLE, nullptr, {0, 0, 50, 50});
    PumpMessages();
    MessageSpy spy({WM_NCPAINT});
    // Nothing moves or changes size, so SWP_FRAMECHANGED alone causes the frame paint.
    SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    PumpMessages();
    EXPECT_EQ(1u, spy.Entries().size());
    spy.Clear();
    SCROLLINFO info{sizeof(info), SIF_RANGE | SIF_POS, 0, 100, 0, 5, 0};
    SetScrollInfo(window, SB_VERT, &info, FALSE);
    PumpMessages();
    EXPECT_TRUE(spy.Entries().empty());
    // The values are the same as before; only the redraw argument differs, and it decides whether
    // the frame is painted.
    SetScrollInfo(window, SB_VERT, &info, TRUE);
    PumpMessages();
    EXPECT_EQ(1u, spy.Entries().size());
    spy.Clear();
    // Sent at once because of RDW_UPDATENOW, so it is checked without pumping.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_UPDATENOW);
    EXPECT_EQ(1u, spy.Entries().size());
}

TEST_F(Painting, SetRedrawOffHidesSilentlyAndIgnoresInvalidationUntilItIsOnAgain) {
    int paints = 0;
    HWND window = Window(0, WS_POPUP | WS_VISIBLE, nullptr, {0, 0, 50, 50}, RGB(9, 9, 9), &paints);
    PumpMessages();
    paints = 0;
    MessageSpy spy({WM_STYLECHANGING, WM_STYLECHANGED, WM_SHOWWINDOW, WM_WINDOWPOSCHANGED});
    SendMessageW(window, WM_SETREDRAW, FALSE, 0);
    // Turning redraw off takes WS_VISIBLE away, and the invalidation that follows is dropped
    // because the window counts as hidden.
    EXPECT_EQ(0, GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_VISIBLE));
    InvalidateRect(window, nullptr, TRUE);
    PumpMessages();
    EXPECT_EQ(0, paints);
    SendMessageW(window, WM_SETREDRAW, TRUE, 0);
    EXPECT_TRUE(IsWindowVisible(window));
    // The spy has watched both switches: the style bit changed twice without any style, show or
    // position message.
    EXPECT_TRUE(spy.Entries().empty());
    // The earlier invalidation was lost, so the window has to be invalidated again to be painted.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE);
    PumpMessages();
    EXPECT_EQ(1, paints);
}

TEST_F(Painting, ChildrenOfALayeredWindowArePaintedButDrawNowhere) {
    int paints = 0;
    // No image is ever given to this window, so it has nothing of its own to show.
    HWND layered = Window(WS_EX_LAYERED, WS_POPUP | WS_VISIBLE, nullptr, {300, 300, 400, 400});
    HWND child = Window(0, WS_CHILD | WS_VISIBLE, layered, {0, 0, 50, 50}, RGB(255, 0, 0), &paints);
    PumpMessages();
    const auto before = ComposeDesktop();
    InvalidateRect(child, nullptr, TRUE);
    PumpMessages();
    EXPECT_GE(paints, 1);
    // Compares the whole desktop, so the child's red may not appear anywhere, even though its
    // handler ran.
    EXPECT_EQ(before.pixels, ComposeDesktop().pixels);
    EXPECT_EQ(kDesktopColor, before.at(310, 310));  // nothing shown before its first image
}

TEST_F(Painting, ARoundDialogWithOverlappingClippedChildrenShowsEachWhereItIsOnTop) {
    // A dialog-like popup: round region, white client, two overlapping children that clip each other.
    HWND dialog = Window(0, WS_POPUP | WS_VISIBLE, nullptr, {50, 40, 150, 100}, RGB(255, 255, 255));
    // The rounded region leaves out its last column and row, so 101 x 61 is needed to cover the
    // 100 x 60 window. The system owns the region after this call, so it is not deleted here.
    SetWindowRgn(dialog, CreateRoundRectRgn(0, 0, 101, 61, 10, 10), TRUE);
    // Children stack in creation order: the first is on top.
    HWND above = Window(0, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, dialog, {30, 20, 80, 50}, RGB(0, 0, 255));
    // On screen this child covers {60, 50, 100, 80} and the upper one {80, 60, 130, 90}, so they
    // share {80, 60, 100, 80}. It paints after the upper one, and without WS_CLIPSIBLINGS its red
    // would cover the blue there.
    Window(0, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, dialog, {10, 10, 50, 40}, RGB(255, 0, 0));
    ASSERT_EQ(above, GetWindow(dialog, GW_CHILD));
    PumpMessages();
    const auto desktop = ComposeDesktop();
    struct Probe {
        int x, y;
        uint32_t expected;
    };
    const Probe probes[] = {
        {50, 40, kDesktopColor},   // the cut corner
        {148, 40, kDesktopColor},  // the top right corner
        {100, 40, 0xFFFFFFFF},     // top edge: white
        {149, 70, 0xFFFFFFFF},     // the right edge is inside
        {65, 55, 0xFFFF0000},      // only the lower child
        {90, 65, 0xFF0000FF},      // the overlap: the upper child
        {120, 85, 0xFF0000FF},     // only the upper child
        {55, 95, 0xFFFFFFFF},      // below the children: white
    };
    for (const Probe& p : probes) EXPECT_EQ(p.expected, desktop.at(p.x, p.y)) << p.x << "," << p.y;
    // Its own picture is clear outside the region.
    const auto image = platform::gui::WindowImage(dialog);
    // The picture counts from the window's own corner, so (50, 0) is the desktop's (100, 40), the
    // white top edge probed above.
    EXPECT_EQ(0u, image.at(0, 0));
    EXPECT_EQ(0xFFFFFFFFu, image.at(50, 0));
    EXPECT_TRUE(platform::gui::WriteScreenshotPng(ScreenshotPath("paint_round_dialog.png"), dialog));
}

}  // namespace
}  // namespace vesku::test
