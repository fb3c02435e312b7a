/*
 * Checks the scroll bars in two ways: a table feeds CalcScrollBarGeometry directly, while the
 * ScrollingWindow tests send mouse messages to a real window and read back its position, part
 * states and WM_VSCROLL messages. The window tests share one setup, a range of 0 to 99 with a page
 * of 10, so 90 is the last position throughout. Presses use screen points and moves use client
 * points, so helpers convert from the window-relative part rectangles. Timer behaviour runs on a
 * fake clock that has to be advanced before messages are pumped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/nc_core.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::MessageSpy;
using vesku::test::PumpMessages;

// The Windows hit-test code HTVSCROLL, passed as wParam of WM_NCLBUTTONDOWN.
constexpr int kHtVScroll = 7;

SCROLLINFO Info(int min, int max, UINT page, int pos) {
    return SCROLLINFO{sizeof(SCROLLINFO), SIF_ALL, min, max, page, pos, 0};
}

TEST_F(SkinnedWindows, ScrollBarGeometryTable) {
    // Our skin: arrows 12 (at least 6), thumbs at least 16.
    ASSERT_EQ(12, Skin().NcVScrollArrowDefault);
    ASSERT_EQ(6, Skin().NcVScrollArrowMin);
    ASSERT_EQ(16, Skin().NcVScrollMinThumb);
    SCROLLBARINFO plain{};
    plain.cbSize = sizeof plain;
    SCROLLBARINFO noArrows = plain;
    noArrows.rgstate[1] = noArrows.rgstate[5] = STATE_SYSTEM_INVISIBLE;
    SCROLLBARINFO unavailable = plain;
    unavailable.rgstate[0] = STATE_SYSTEM_UNAVAILABLE;
    // Most rows use a length of 100: two arrows of 12 leave a track of 76, and a thumb of 16
    // leaves 60 to move in, hence the offset 60 at the end. In valid, bit i stands for piece i, so
    // 0x1D is everything but the area before the thumb and the bare track.
    const struct {
        const char* what;
        int32_t length;
        SCROLLBARINFO bar;
        SCROLLINFO si;
        bool tracking;
        int32_t tracked;
        uint32_t valid;
        int32_t arrow, thumb, offset;
        bool disabled;
    } cases[] = {
        {"at the start", 100, plain, Info(0, 99, 10, 0), false, 0, 0x1D, 12, 16, 0, false},
        {"at the end", 100, plain, Info(0, 99, 10, 90), false, 0, 0x17, 12, 16, 60, false},
        {"in the middle", 100, plain, Info(0, 99, 10, 45), false, 0, 0x1F, 12, 16, 30, false},
        {"large page", 100, plain, Info(0, 99, 50, 0), false, 0, 0x1D, 12, 38, 0, false},
        {"short bar: half arrows", 20, plain, Info(0, 99, 10, 0), false, 0, 0x11, 10, 0, 0, false},
        {"odd short bar keeps a track", 21, plain, Info(0, 99, 10, 0), false, 0, 0x31, 10, 0, 0, false},
        {"too short for arrows", 10, plain, Info(0, 99, 10, 0), false, 0, 0x20, 0, 0, 0, false},
        {"page 0 disables", 100, plain, Info(0, 99, 0, 0), false, 0, 0x31, 12, 0, 0, true},
        {"page covers the range", 100, plain, Info(0, 9, 10, 0), false, 0, 0x31, 12, 0, 0, true},
        {"unavailable", 100, unavailable, Info(0, 99, 10, 0), false, 0, 0x31, 12, 0, 0, true},
        {"no arrows", 100, noArrows, Info(0, 99, 10, 0), false, 0, 0x0C, 0, 16, 0, false},
        {"minimum thumb", 100, plain, Info(0, 9999, 1, 0), false, 0, 0x1D, 12, 16, 0, false},
        {"tracking clamps", 100, plain, Info(0, 99, 10, 0), true, 1000, 0x17, 12, 16, 60, false},
        {"tracking from the start", 100, plain, Info(0, 99, 10, 90), true, -5, 0x1D, 12, 16, 0, false},
    };
    for (const auto& c : cases) {
        ScrollBarGeometry g;
        // Two starting states test both rules at once: the hot thumb must survive in an enabled
        // bar, and the disabled first arrow must return to normal.
        g.states[2] = kStateHot;
        g.states[0] = kStateDisabled;
        CalcScrollBarGeometry(&g, true, Skin(), SkinRect{0, 0, 12, c.length}, c.bar, c.si, c.tracking, c.tracked);
        EXPECT_EQ(c.valid, g.valid) << c.what;
        EXPECT_EQ(c.arrow, g.arrow) << c.what;
        EXPECT_EQ(c.thumb, g.thumb) << c.what;
        EXPECT_EQ(c.offset, g.offset) << c.what;
        EXPECT_EQ(c.disabled, g.disabled) << c.what;
        for (int i = 0; i < 6; ++i) {
            const int32_t expected = c.disabled ? kStateDisabled : (i == 2 ? kStateHot : kStateNormal);
            EXPECT_EQ(expected, g.states[i]) << c.what << " part " << i;
        }
        if (g.valid & 0x4) {
            // The bar starts at 0, so the thumb's top is simply the arrow plus the offset.
            EXPECT_EQ(c.arrow + c.offset, g.parts[2].top) << c.what;
            EXPECT_EQ(c.thumb, g.parts[2].Height()) << c.what;
        }
        if (g.valid & 0x10) {
            EXPECT_EQ(c.length, g.parts[4].bottom) << c.what;
        }
    }
    // Horizontal bars lay out along x.
    ScrollBarGeometry h;
    // The bar starts at x = 10, so the thumb's left edge is 10 + 12 + 60 = 82 and its right edge
    // 82 + 16 = 98.
    CalcScrollBarGeometry(&h, false, Skin(), SkinRect{10, 50, 110, 62}, plain, Info(0, 99, 10, 90), false, 0);
    EXPECT_EQ((SkinRect{10, 50, 22, 62}), h.parts[0]);
    EXPECT_EQ((SkinRect{82, 50, 98, 62}), h.parts[2]);
}

// Gives each test a visible window with a vertical bar at position 0. Its corner is at screen
// point (100, 100), which Screen relies on.
class ScrollingWindow : public SkinnedWindows {
protected:
    void SetUp() override {
        SkinnedWindows::SetUp();
        window_ = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE | WS_VSCROLL, {100, 100, 300, 300});
        SCROLLINFO si = Info(0, 99, 10, 0);
        SetScrollInfo(window_, SB_VERT, &si, FALSE);
        // The scroll information was set without a redraw, so an update is requested and pumped
        // through before a test reads part rectangles.
        SendMessageW(window_, kMsgAddUpdateFlags, 0x100, 0);
        PumpMessages();
    }
    const CJuxWcNc& Core() { return Object(window_); }
    // The screen point at the middle of a part.
    POINT Screen(int32_t part) {
        const SkinRect& r = Core().Part(part);
        // Part rectangles are relative to the window, so its fixed origin of 100 is added on both
        // axes. Moving the window in a test would break this.
        return POINT{100 + (r.left + r.right) / 2, 100 + (r.top + r.bottom) / 2};
    }
    // A client-coordinates point that lands at window point (x, y).
    LPARAM ClientAt(int32_t x, int32_t y) {
        const SkinRect c = Core().ClientPart();
        // Mouse moves during capture use client coordinates, while the bar lies outside the client
        // area. Subtracting the client origin allows for that, and the result may be negative or
        // beyond the client's size.
        return MAKELPARAM(x - c.left, y - c.top);
    }
    void Press(int32_t part) {
        const POINT p = Screen(part);
        SendMessageW(window_, WM_NCLBUTTONDOWN, kHtVScroll, MAKELPARAM(p.x, p.y));
    }
    int Position() { return GetScrollPos(window_, SB_VERT); }
    // Returns the wParams of the WM_VSCROLL messages sent since the last call. It empties the spy
    // each time, so successive checks do not see each other's messages.
    std::vector<WPARAM> Scrolls(MessageSpy& spy) {
        std::vector<WPARAM> out;
        for (const auto& e : spy.Entries()) {
            if (e.kind == MessageSpy::Kind::kSent && e.message == WM_VSCROLL) out.push_back(e.wParam);
        }
        spy.Clear();
        return out;
    }
    HWND window_ = nullptr;
};

TEST_F(ScrollingWindow, DraggingTheThumbPastTheEndStopsAtTheLastPage) {
    ASSERT_NE(0u, Core().Geometry().mask & PartBit(kPartVThumb));
    MessageSpy spy({WM_VSCROLL});
    Press(kPartVThumb);
    EXPECT_EQ(kStatePressed, Core().PartState(kPartVThumb));
    EXPECT_EQ(window_, GetCapture());
    const SkinRect bar = Core().Part(kPartVScroll);
    // 500 pixels below the bar is far more than the free track, so the offset is clamped to its
    // end and the position becomes 90.
    SendMessageW(window_, WM_MOUSEMOVE, MK_LBUTTON, ClientAt(bar.left, bar.bottom + 500));
    EXPECT_EQ(90, Position());
    EXPECT_EQ((std::vector<WPARAM>{MAKEWPARAM(5, 90)}), Scrolls(spy));  // SB_THUMBTRACK
    EXPECT_EQ(Core().Bar(true).track - Core().Bar(true).thumb, Core().Bar(true).offset) << "the thumb shows at the end";
    SendMessageW(window_, WM_MOUSEMOVE, MK_LBUTTON, ClientAt(bar.left, bar.bottom + 600));
    EXPECT_TRUE(Scrolls(spy).empty()) << "no change, no message";
    // The release at the position already reached tells nothing more.
    SendMessageW(window_, WM_LBUTTONUP, 0, ClientAt(bar.left, bar.bottom + 600));
    EXPECT_TRUE(Scrolls(spy).empty());
    EXPECT_EQ(nullptr, GetCapture());
    // The cursor is still below the bar at the release, so the thumb becomes normal and not hot.
    EXPECT_EQ(kStateNormal, Core().PartState(kPartVThumb));
}

TEST_F(ScrollingWindow, AnArrowScrollsOnceThenRepeatsWhileHovered) {
    // Set up before the press, so the timers started by it follow this clock.
    vesku::test::FakeClock clock;
    const int32_t delay = Skin().timings.keyRepeatDelay;
    const int32_t interval = Skin().timings.keyRepeatInterval;
    ASSERT_GT(delay, interval);
    // Pieces begin one after the bar's own number, so + 5 is the piece with index 4, the second
    // arrow.
    const int32_t down = kPartVScroll + 5;
    const SkinRect arrow = Core().Part(down);
    Press(down);
    EXPECT_EQ(1, Position()) << "one step at once";
    // One tick short of the delay, followed by a single tick, pins down the exact moment of the
    // first repeat.
    clock.Advance(static_cast<uint64_t>(delay - 1));
    PumpMessages();
    EXPECT_EQ(1, Position());
    clock.Advance(1);
    PumpMessages();
    EXPECT_EQ(2, Position()) << "after the delay";
    clock.Advance(static_cast<uint64_t>(interval));
    PumpMessages();
    EXPECT_EQ(3, Position()) << "then at the interval";
    // Off the arrow: it shows normal and nothing repeats.
    SendMessageW(window_, WM_MOUSEMOVE, MK_LBUTTON, ClientAt(20, 20));
    EXPECT_EQ(kStateNormal, Core().PartState(down));
    // Three intervals pass off the arrow; a repeat that ignored the cursor would have moved the
    // position to 6.
    clock.Advance(static_cast<uint64_t>(interval) * 3);
    PumpMessages();
    EXPECT_EQ(3, Position());
    // Back on it: pressed again and repeating.
    SendMessageW(window_, WM_MOUSEMOVE, MK_LBUTTON, ClientAt(arrow.left + 2, arrow.top + 2));
    EXPECT_EQ(kStatePressed, Core().PartState(down));
    clock.Advance(static_cast<uint64_t>(interval));
    PumpMessages();
    // Only one interval was needed after the return, so the long delay does not start again.
    EXPECT_EQ(4, Position());
    SendMessageW(window_, WM_LBUTTONUP, 0, ClientAt(arrow.left + 2, arrow.top + 2));
    clock.Advance(static_cast<uint64_t>(delay) * 2);
    PumpMessages();
    EXPECT_EQ(4, Position()) << "the release stops the timers";
    // Released over the arrow, so it turns hot, in contrast to the thumb released outside its bar.
    EXPECT_EQ(kStateHot, Core().PartState(down));
}

TEST_F(ScrollingWindow, PageAreasMoveByAPageAndStopAtTheEnds) {
    MessageSpy spy({WM_VSCROLL});
    Press(kPartVThumb + 1);  // page down
    SendMessageW(window_, WM_LBUTTONUP, 0, 0);
    EXPECT_EQ(10, Position());
    // At position 0 there was no area above the thumb. The layout must be brought up to date at
    // position 10 before Press can aim at its middle.
    SendMessageW(window_, kMsgAddUpdateFlags, 0x100, 0);
    PumpMessages();
    Press(kPartVThumb - 1);  // page up
    SendMessageW(window_, WM_LBUTTONUP, 0, 0);
    EXPECT_EQ(0, Position());
    Press(kPartVScroll + 1);  // up arrow at the top: clamped, nothing sent
    SendMessageW(window_, WM_LBUTTONUP, 0, 0);
    // The up arrow asks for 0 - 1 = -1, which is clamped to 0. That equals the current position,
    // so no third message appears.
    EXPECT_EQ((std::vector<WPARAM>{MAKEWPARAM(SB_PAGEDOWN, 10), MAKEWPARAM(SB_PAGEUP, 0)}), Scrolls(spy));
}

TEST_F(ScrollingWindow, ScrollToEndGoesToTheLastPage) {
    MessageSpy spy({WM_VSCROLL});
    // Any code other than 7 is ignored, yet the message still returns 0.
    EXPECT_EQ(0, SendMessageW(window_, kMsgScrollToEnd, SB_VERT, 6));
    EXPECT_EQ(0, Position()) << "only SB_BOTTOM";
    SendMessageW(window_, kMsgScrollToEnd, SB_VERT, 7);
    EXPECT_EQ(90, Position());
    EXPECT_EQ((std::vector<WPARAM>{MAKEWPARAM(4, 90)}), Scrolls(spy));  // SB_THUMBPOSITION
}

TEST_F(ScrollingWindow, WithoutArrowsTheTrackFillsTheBar) {
    // Copied before it is changed, so the window's own state is altered only by the message that
    // sends the copy back.
    SkinFrameState state = *reinterpret_cast<const SkinFrameState*>(SendMessageW(window_, kMsgGetFrameState, 0, 0));
    state.options |= kFrameNoScrollArrows;
    SendMessageW(window_, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state));
    EXPECT_EQ(0u, Core().Geometry().mask & (PartBit(14) | PartBit(18)));
    // With no arrow and the position at 0, the thumb starts right at the top of the bar.
    EXPECT_EQ(Core().Part(kPartVScroll).top, Core().Part(kPartVThumb).top);
}

}  // namespace
}  // namespace JUX
