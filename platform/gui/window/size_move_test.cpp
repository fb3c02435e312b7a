// The move and size loops: caption drags, border drags with WM_SIZING and track sizes, full-window
// dragging off, Escape, what keeps running inside the loop, and the caption's double click.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectKey;
using platform::gui::InjectMouseButton;
using platform::gui::InjectMouseMove;
using platform::gui::MouseButton;
using ::testing::ElementsAre;

// A frameless window whose top 20 pixels are its caption and whose last 5 pixels at the bottom-right
// are a sizing grip.
class SizeMove : public ::testing::Test {
protected:
    void SetUp() override {
        // The rectangle gives edges, so the window starts 200 wide and 150 high. The callback
        // reads handler at each message, which lets a test install its own after the window
        // exists.
        window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE | WS_MAXIMIZEBOX, nullptr,
                                  [this](HWND w, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
                                      // Hit tests are answered before the test's handler is asked,
                                      // because they decide which loop a press starts. At the
                                      // starting rectangle the caption is y below 120 and the grip
                                      // is x from 295 and y from 245.
                                      if (m == WM_NCHITTEST) {
                                          RECT r;
                                          GetWindowRect(w, &r);
                                          const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
                                          if (y < r.top + 20) return HTCAPTION;
                                          if (x >= r.right - 5 && y >= r.bottom - 5) return HTBOTTOMRIGHT;
                                          return HTCLIENT;
                                      }
                                      if (handler) return handler(w, m, wp, lp);
                                      return std::nullopt;
                                  },
                                  {100, 100, 300, 250});
        // Messages left from creation are handled here, before a test installs its handler or spy.
        PumpMessages();
    }
    void TearDown() override {
        handler = nullptr;  // it may hold the test body's locals
        DestroyWindow(window);
        PumpMessages();
    }
    RECT Rect() {
        RECT r;
        GetWindowRect(window, &r);
        return r;
    }
    static std::vector<LONG> Edges(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
    // The move to the press point is queued ahead of the button, so it is not part of the drag.
    // Nothing is handled until the test pumps messages.
    void Press(POINT p) {
        InjectMouseMove(p);
        InjectMouseButton(MouseButton::kLeft, true, p);
    }
    void Release(POINT p) { InjectMouseButton(MouseButton::kLeft, false, p); }

    FakeClock clock;
    HWND window = nullptr;
    TestHandler handler;
};

// Both moves are measured from the press at (150, 110) and the starting rectangle, not from each
// other. The second is (-150, +60), which proposes left -50 and top 160; the handler shifts that
// right by 100, giving 50, 160, 250, 310.
TEST_F(SizeMove, ACaptionDragMovesByTheDeltaAndWmMovingMayClampIt) {
    handler = [](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_MOVING) {
            auto* r = reinterpret_cast<RECT*>(lp);
            if (r->left < 50) OffsetRect(r, 50 - r->left, 0);
        }
        return std::nullopt;
    };
    // WM_SIZING is watched too, so a caption drag that sent one would break the expected list.
    MessageSpy spy({WM_ENTERSIZEMOVE, WM_MOVING, WM_SIZING, WM_EXITSIZEMOVE, WM_CAPTURECHANGED});
    Press({150, 110});
    InjectMouseMove({200, 160});
    // The press is still only queued here, so the loop has not yet taken the capture.
    EXPECT_EQ(nullptr, GetCapture());
    InjectMouseMove({0, 170});
    Release({0, 170});
    PumpMessages();
    EXPECT_EQ((std::vector<LONG>{50, 160, 250, 310}), Edges(Rect()));
    EXPECT_THAT(spy.Lines(), ElementsAre("sent 2 ? WM_ENTERSIZEMOVE", "sent 2 ? WM_MOVING", "sent 2 ? WM_MOVING",
                                         "sent 2 ? WM_CAPTURECHANGED", "sent 2 ? WM_EXITSIZEMOVE"));
    EXPECT_EQ(nullptr, GetCapture());
}

// The first drag widens 200 to 300, and the handler makes the height 300 / 2 = 150. The second
// asks for 300 - 398 = -98 by 150 - 248 = -98, which the minimum raises to 120 by 60 before
// WM_SIZING is sent.
TEST_F(SizeMove, ACornerDragSizesWithinTheTrackSizesAndWmSizingMayReshapeIt) {
    handler = [](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_GETMINMAXINFO) {
            // The loop fills both track sizes before it asks, so replacing the minimum leaves the
            // system's maximum in force.
            reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = POINT{120, 60};
            return 0;
        }
        if (m == WM_SIZING) {
            EXPECT_EQ(static_cast<WPARAM>(WMSZ_BOTTOMRIGHT), wp);
            auto* r = reinterpret_cast<RECT*>(lp);
            r->bottom = r->top + (r->right - r->left) / 2;  // height follows width
        }
        return std::nullopt;
    };
    Press({298, 248});
    InjectMouseMove({398, 248});
    Release({398, 248});
    PumpMessages();
    EXPECT_EQ((std::vector<LONG>{100, 100, 400, 250}), Edges(Rect()));
    Press({398, 248});
    InjectMouseMove({0, 0});  // far past the minimum
    Release({0, 0});
    PumpMessages();
    EXPECT_EQ((std::vector<LONG>{100, 100, 220, 160}), Edges(Rect()));
}

// The three moves only update the remembered rectangle. The last is (+30, +30) from the press, so
// the single placement after the release lands at 130, 130.
TEST_F(SizeMove, WithoutFullWindowDraggingTheWindowMovesOnceAfterRelease) {
    auto display = platform::gui::CurrentDisplay();
    auto outline = display;
    outline.dragFullWindows = FALSE;
    platform::gui::SetDisplay(outline);
    int placed = 0;
    bool released = false;
    handler = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        // The loop releases the capture before it places the window, so WM_CAPTURECHANGED marks
        // the point from which a position change is allowed.
        if (m == WM_WINDOWPOSCHANGED) {
            ++placed;
            EXPECT_TRUE(released);
        }
        if (m == WM_CAPTURECHANGED) released = true;
        return std::nullopt;
    };
    Press({150, 110});
    InjectMouseMove({160, 120});
    InjectMouseMove({170, 130});
    InjectMouseMove({180, 140});
    Release({180, 140});
    PumpMessages();
    // The display settings outlive the fixture's window, so they are put back before the results
    // are checked.
    platform::gui::SetDisplay(display);
    EXPECT_EQ(1, placed);
    EXPECT_EQ((std::vector<LONG>{130, 130, 330, 280}), Edges(Rect()));
}

TEST_F(SizeMove, EscapePutsTheStartingRectangleBack) {
    // The injected keys go to the focus window, and the loop must receive Escape to cancel.
    SetFocus(window);
    Press({150, 110});
    InjectMouseMove({250, 210});
    InjectKey(VK_ESCAPE, true);
    InjectKey(VK_ESCAPE, false);
    // Escape has ended the loop by now, so this release must not bring back the moved rectangle.
    Release({250, 210});
    PumpMessages();
    EXPECT_EQ((std::vector<LONG>{100, 100, 300, 250}), Edges(Rect()));
    EXPECT_EQ(nullptr, GetCapture());
}

TEST_F(SizeMove, PostedMessagesAndTimersRunInsideTheLoop) {
    std::vector<UINT> seen;
    handler = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_ENTERSIZEMOVE) {
            PostMessageW(w, WM_USER, 0, 0);
            SetTimer(w, 1, 10, nullptr);
        }
        // The clock is fake, so the timer set on entering the loop becomes due only once a drag
        // step has been proposed.
        if (m == WM_MOVING) clock.Advance(10);
        if (m == WM_USER || m == WM_TIMER) seen.push_back(m);
        if (m == WM_TIMER) {
            KillTimer(w, 1);
            // The test queues no other release, so the loop can end only if it dispatches the
            // timer itself.
            Release({200, 160});  // the user lets go while the loop runs
        }
        if (m == WM_EXITSIZEMOVE) seen.push_back(m);
        return std::nullopt;
    };
    Press({150, 110});
    InjectMouseMove({200, 160});
    PumpMessages();
    EXPECT_THAT(seen, ElementsAre(WM_USER, WM_TIMER, WM_EXITSIZEMOVE));
    EXPECT_EQ((std::vector<LONG>{150, 150, 350, 300}), Edges(Rect()));
}

// The first move is (+20, +10) and is shown. WM_USER then gives the capture to the other window,
// so the second move proposes nothing and the rectangle stays at 120, 110. The loop must also
// leave the new holder's capture alone.
TEST_F(SizeMove, LosingTheCaptureEndsTheLoopWhereItIs) {
    HWND thief = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {600, 600, 650, 650});
    std::vector<UINT> seen;
    handler = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        // The test for an empty list runs before the push below, so only the first WM_MOVING posts
        // WM_USER.
        if (m == WM_MOVING && seen.empty()) PostMessageW(w, WM_USER, 0, 0);
        if (m == WM_USER) SetCapture(thief);  // handled before the next move
        if (m == WM_MOVING || m == WM_EXITSIZEMOVE) seen.push_back(m);
        return std::nullopt;
    };
    Press({150, 110});
    InjectMouseMove({170, 120});
    InjectMouseMove({250, 200});
    PumpMessages();
    EXPECT_THAT(seen, ElementsAre(WM_MOVING, WM_EXITSIZEMOVE));
    EXPECT_EQ((std::vector<LONG>{120, 110, 320, 260}), Edges(Rect()));
    EXPECT_EQ(thief, GetCapture());
    ReleaseCapture();
    DestroyWindow(thief);
}

// The first round expects the window maximised and the second expects it restored. The caption
// point is worked out again each time because the window has moved in between.
TEST_F(SizeMove, ADoubleClickOnTheCaptionTogglesMaximised) {
    for (bool zoomed : {true, false}) {
        RECT r = Rect();
        const POINT caption{r.left + 50, r.top + 10};
        for (int i = 0; i < 2; ++i) {
            Press(caption);
            Release(caption);
        }
        PumpMessages();
        EXPECT_EQ(zoomed ? TRUE : FALSE, IsZoomed(window));
        // The pause keeps the next round's first click from pairing with this round's last one.
        clock.Advance(1000);
    }
}

}  // namespace
}  // namespace vesku::test
