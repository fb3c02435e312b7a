/*
 * Drives scroll bars with window messages and checks the numbers they keep, the part states they
 * show and the scroll notes their parent receives. One test calls the normalising function on a
 * bare record; the others create a bar under a popup dialog and read its live state or its message
 * results. A message spy collects the notes, and each reading empties it, so an expectation covers
 * what happened since the previous reading. Steps within a test build on the position left by the
 * step before, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/input.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::MessageSpy;
using Notes = std::vector<std::pair<int, int>>;

// These equal the Win32 SB_ codes found in the low word of WM_VSCROLL and WM_HSCROLL; both
// orientations share the numbers.
constexpr int kThumbPosition = 4, kThumbTrack = 5, kTop = 6, kBottom = 7, kEndScroll = 8;

// Gives each test a fresh dialog as the parent of its bars. Bars are child windows, so their
// rectangles are relative to the dialog, and WM_VSCROLL and WM_HSCROLL go to it.
class ScrollBars : public SkinnedWindows {
protected:
    // The base set-up runs first, then the dialog is made, because each bar needs an existing
    // parent.
    void SetUp() override {
        SkinnedWindows::SetUp();
        dialog_ = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {100, 100, 500, 400});
    }
    // A bar of range 0..100, page 10.
    HWND Bar(DWORD style, RECT rect) {
        HWND bar = Make(u"JUX_VESKU_ScrollBar", WS_CHILD | WS_VISIBLE | style, rect, dialog_);
        // SIF_POS is left out, so the position keeps its initial 0. With page 10 the highest
        // position is 100 - 9 = 91, the limit the later tests count on.
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE, 0, 100, 10, 0, 0};
        SendMessageW(bar, SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
        return bar;
    }
    // Returns a reference into the window object, not a copy. A test fetches it once and sees
    // later changes through it, but it must not be used after the bar is destroyed.
    static const ScrollBarControlState& State(HWND bar) {
        return static_cast<CJuxWndClass<CJuxWndClassScrollBar>&>(Object(bar));
    }
    // What the parent was told: (code, position), each from this bar.
    static Notes Told(MessageSpy& spy, HWND bar) {
        // Turns the recorded messages into pairs and empties the spy, so two calls in a row give
        // an empty second result. A note whose lParam is another window fails the test but is
        // still listed.
        Notes out;
        for (const auto& e : spy.Entries()) {
            if (e.kind != MessageSpy::Kind::kSent || (e.message != WM_VSCROLL && e.message != WM_HSCROLL)) continue;
            EXPECT_EQ(reinterpret_cast<LPARAM>(bar), e.lParam);
            // The position travels in 16 bits; the signed cast keeps a negative one negative,
            // where HIWORD alone would give 65535 for -1.
            out.emplace_back(LOWORD(e.wParam), static_cast<int16_t>(HIWORD(e.wParam)));
        }
        spy.Clear();
        return out;
    }
    static LRESULT Pos(HWND bar) { return SendMessageW(bar, SBM_GETPOS, 0, 0); }
    HWND dialog_ = nullptr;
};

// Checks the clamping on a plain record, without a window. In the row with maximum 5 and page 10,
// the maximum rises to 0 + 10, the highest position becomes 10 - 9 = 1, and position 3 drops to 1.
// In the last row minimum + page would exceed 32 bits, so the maximum stops at the largest value;
// the highest position then lies below the minimum, and the minimum wins.
TEST(ScrollState, Normalisation) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const struct {
        const char* what;
        struct {
            int32_t minimum, maximum, page, position;
        } in;
        int32_t page, maximum, position;
    } cases[] = {
        {"in range", {0, 100, 10, 50}, 10, 100, 50},
        {"position past the last page", {0, 100, 10, 200}, 10, 100, 91},
        {"position below the minimum", {5, 100, 10, -3}, 10, 100, 5},
        {"page 1 reaches the maximum", {0, 100, 1, 200}, 1, 100, 100},
        {"maximum raised to minimum + page", {0, 5, 10, 3}, 10, 10, 1},
        {"page capped", {0, kMax, kMax, 0}, 0x3FFFFFFF, kMax, 0},
        {"negative page is none", {0, 100, -5, 100}, 0, 100, 100},
        {"no overflow near the top", {kMax - 4, kMax - 4, 0x3FFFFFFF, kMax}, 0x3FFFFFFF, kMax, kMax - 4},
    };
    for (const auto& c : cases) {
        ScrollBarControlState s;
        s.minimum = c.in.minimum;
        s.maximum = c.in.maximum;
        s.page = c.in.page;
        // Both positions start equal, so one expected value shows that they are clamped alike.
        s.position = s.trackPosition = c.in.position;
        NormaliseScrollState(&s);
        EXPECT_EQ(c.page, s.page) << c.what;
        EXPECT_EQ(c.maximum, s.maximum) << c.what;
        EXPECT_EQ(c.position, s.position) << c.what;
        EXPECT_EQ(c.position, s.trackPosition) << c.what;
    }
}

// The rows run in sequence on one bar. Fields outside the mask hold misleading values such as 999,
// which must not reach the state. Page 70 lowers the limit to 100 - 69 = 31, so position 40
// becomes 31; range 20 to 60 then gets maximum 20 + 70 = 90 and limit 90 - 69 = 21, which moves 31
// to 21.
TEST_F(ScrollBars, SetAndGetScrollInfoFollowTheirMasks) {
    HWND bar = Bar(SBS_VERT, {0, 0, 12, 120});
    const struct {
        const char* what;
        UINT mask;
        int min, max;
        UINT page;
        int pos;
        LRESULT result;  // the position
        int expectMin, expectMax;
        UINT expectPage;
    } sets[] = {
        {"the position alone", SIF_POS, 999, 999, 999, 40, 40, 0, 100, 10},
        {"the page alone clamps the position", SIF_PAGE, 999, 999, 70, 999, 31, 0, 100, 70},
        {"the range alone: the maximum makes room for the page", SIF_RANGE, 20, 60, 999, 999, 21, 20, 90, 70},
        {"everything", SIF_ALL, -10, 10, 5, 3, 3, -10, 10, 5},
        {"nothing", 0, 1, 2, 3, 4, 3, -10, 10, 5},
    };
    for (const auto& s : sets) {
        SCROLLINFO in{sizeof in, s.mask, s.min, s.max, s.page, s.pos, 0};
        EXPECT_EQ(s.result, SendMessageW(bar, SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&in))) << s.what;
        SCROLLINFO out{sizeof out, SIF_ALL, 0, 0, 0, 0, 0};
        EXPECT_EQ(1, SendMessageW(bar, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&out))) << s.what;
        EXPECT_EQ(s.expectMin, out.nMin) << s.what;
        EXPECT_EQ(s.expectMax, out.nMax) << s.what;
        EXPECT_EQ(s.expectPage, out.nPage) << s.what;
        EXPECT_EQ(s.result, out.nPos) << s.what;
    }
    EXPECT_EQ(3, SendMessageW(bar, SBM_SETSCROLLINFO, 0, 0)) << "without a record: the position";
    // Reading writes only what the mask asks for.
    const struct {
        UINT mask;
        LRESULT result;
        int min, max;
        UINT page;
        int pos;
    } gets[] = {
        {SIF_PAGE, 1, -1, -1, 5, -1},
        {SIF_POS, 1, -1, -1, 0xEEEE, 3},
        {SIF_RANGE, 1, -10, 10, 0xEEEE, -1},
        {0, 0, -1, -1, 0xEEEE, -1},
    };
    for (const auto& g : gets) {
        // The fields are filled with marker values first, so a field written without being asked
        // for shows up. No mask here includes the track position, hence its marker survives in
        // each row.
        SCROLLINFO out{sizeof out, g.mask, -1, -1, 0xEEEE, -1, -1};
        EXPECT_EQ(g.result, SendMessageW(bar, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&out))) << g.mask;
        EXPECT_EQ(g.min, out.nMin) << g.mask;
        EXPECT_EQ(g.max, out.nMax) << g.mask;
        EXPECT_EQ(g.page, out.nPage) << g.mask;
        EXPECT_EQ(g.pos, out.nPos) << g.mask;
        EXPECT_EQ(-1, out.nTrackPos) << g.mask;
    }
    // Without a record the result is the position, 3 from the earlier sets, rather than a success
    // flag.
    EXPECT_EQ(3, SendMessageW(bar, SBM_GETSCROLLINFO, 0, 0));
}

TEST_F(ScrollBars, PositionAndRangeMessages) {
    HWND bar = Bar(SBS_HORZ, {0, 0, 120, 12});
    // SBM_SETPOS returns the previous position when it changes and 0 when it does not, so a 0 can
    // mean either an old position of 0 or no change.
    EXPECT_EQ(0, SendMessageW(bar, SBM_SETPOS, 30, 1)) << "the old position 0";
    EXPECT_EQ(30, SendMessageW(bar, SBM_SETPOS, 50, 0));
    EXPECT_EQ(0, SendMessageW(bar, SBM_SETPOS, 50, 0)) << "unchanged";
    // Page 10 still applies, so the limit is 40 - 9 = 31. The old position is returned because
    // narrowing the range moved it.
    EXPECT_EQ(50, SendMessageW(bar, SBM_SETRANGE, 0, 40)) << "the position moved to 31";
    EXPECT_EQ(31, Pos(bar));
    // Range 0 to 60 allows positions up to 51, so 31 stays and the result is 0.
    EXPECT_EQ(0, SendMessageW(bar, SBM_SETRANGEREDRAW, 0, 60));
    int low = -1, high = -1;
    EXPECT_EQ(0, SendMessageW(bar, SBM_GETRANGE, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high)));
    EXPECT_EQ(0, low);
    EXPECT_EQ(60, high);
    EXPECT_EQ(0, SendMessageW(bar, SBM_GETRANGE, 0, 0)) << "without pointers";
    // These messages are answered with -1, which keeps them apart from a result of 0.
    for (UINT unsupported : {SBM_ENABLE_ARROWS, 229u, 231u, 232u, SBM_GETSCROLLBARINFO}) {
        EXPECT_EQ(-1, SendMessageW(bar, unsupported, 0, 0)) << unsupported;
    }
}

TEST_F(ScrollBars, DraggingTheThumbTracksThenSettlesThenEnds) {
    HWND bar = Bar(SBS_VERT, {0, 0, 12, 120});
    const ScrollBarControlState& s = State(bar);
    // Bit 2 of the valid mask stands for part 2, the thumb; without it the rectangle copied next
    // would mean nothing.
    ASSERT_NE(0u, s.geometry.valid & 0x4);
    // A copy, because the live rectangle moves during the drag and the starting top is needed for
    // comparison.
    const SkinRect thumb = s.geometry.parts[2];
    // The pixels the thumb can travel. The drag maps this distance onto positions 0 to 91, and
    // more than 20 pixels are required so that half of it is a clear move.
    const int32_t rest = s.geometry.track - s.geometry.thumb;
    ASSERT_GT(rest, 20);
    MessageSpy spy({WM_VSCROLL, WM_HSCROLL});
    const int x = 6, y = (thumb.top + thumb.bottom) / 2;
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    EXPECT_EQ(bar, GetCapture());
    EXPECT_EQ(bar, GetFocus());
    EXPECT_EQ(kStatePressed, s.geometry.states[2]);
    EXPECT_TRUE(Told(spy, bar).empty()) << "a press on the thumb tells nothing";
    // Halfway down the track: position 45 of 0..91.
    SendMessageW(bar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y + rest / 2));
    // Integer division in the same order as the expected mapping: with 60 pixels of travel, 91 *
    // 30 / 60 gives 45. The move counts from the point of the press, not from the top of the
    // track.
    const int half = static_cast<int>(91LL * (rest / 2) / rest);
    EXPECT_EQ((Notes{{kThumbTrack, half}}), Told(spy, bar));
    SCROLLINFO track{sizeof track, SIF_TRACKPOS, 0, 0, 0, 0, -1};
    SendMessageW(bar, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&track));
    EXPECT_EQ(half, track.nTrackPos);
    EXPECT_EQ(thumb.top + rest / 2, s.geometry.parts[2].top) << "the thumb follows the cursor";
    SendMessageW(bar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y + rest / 2));
    EXPECT_TRUE(Told(spy, bar).empty()) << "no move, nothing told";
    // Far past the end: the last page.
    SendMessageW(bar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y + 500));
    // The cursor is far below the bar, yet the capture keeps the drag alive and the position stops
    // at the limit.
    EXPECT_EQ((Notes{{kThumbTrack, 91}}), Told(spy, bar));
    SendMessageW(bar, WM_LBUTTONUP, 0, MAKELPARAM(x, y + 500));
    // The final position must be told before the end of the scroll, and it becomes the bar's
    // position.
    EXPECT_EQ((Notes{{kThumbPosition, 91}, {kEndScroll, 91}}), Told(spy, bar));
    EXPECT_EQ(91, Pos(bar));
    EXPECT_EQ(nullptr, GetCapture());
    EXPECT_EQ(kScrollPartNone, s.pressed);
    EXPECT_EQ(kStateNormal, s.geometry.states[2]);
    // At the last position the thumb's offset equals its whole travel.
    EXPECT_EQ(s.geometry.track - s.geometry.thumb, s.geometry.offset);
}

TEST_F(ScrollBars, PagesAndArrowsActOnPressAndEndOnRelease) {
    HWND bar = Bar(SBS_HORZ, {0, 0, 120, 12});
    const ScrollBarControlState& s = State(bar);
    MessageSpy spy({WM_VSCROLL, WM_HSCROLL});
    // Copied before the press, since paging moves the thumb and with it the edge of this part.
    const SkinRect after = s.geometry.parts[3];
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(after.left + 2, 6));
    SendMessageW(bar, WM_LBUTTONUP, 0, MAKELPARAM(after.left + 2, 6));
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 6));  // left arrow
    SendMessageW(bar, WM_LBUTTONUP, 0, MAKELPARAM(2, 6));
    // The spy gathered both clicks: the page takes 0 to 10, the arrow takes 10 to 9, and each
    // release ends its scroll.
    EXPECT_EQ((Notes{{SB_PAGEDOWN, 10}, {kEndScroll, 10}, {SB_LINEUP, 9}, {kEndScroll, 9}}), Told(spy, bar));
    // At the start the arrow changes nothing: only the end is told.
    SendMessageW(bar, SBM_SETPOS, 0, 0);
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 6));
    SendMessageW(bar, WM_LBUTTONUP, 0, MAKELPARAM(2, 6));
    // This also shows that the SBM_SETPOS just before told the parent nothing.
    EXPECT_EQ((Notes{{kEndScroll, 0}}), Told(spy, bar));
    // A disabled bar takes no press.
    EnableWindow(bar, FALSE);
    EXPECT_EQ(kStateDisabled, s.geometry.states[4]);
    // On a bar 120 wide, x = 117 falls on the second arrow, which would otherwise scroll.
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(117, 6));
    EXPECT_EQ(kScrollPartNone, s.pressed);
    EXPECT_EQ(nullptr, GetCapture());
}

TEST_F(ScrollBars, HoverShowsOnePartHotUntilTheMouseLeaves) {
    HWND bar = Bar(SBS_VERT, {0, 0, 12, 120});
    const ScrollBarControlState& s = State(bar);
    SendMessageW(bar, WM_MOUSEMOVE, 0, MAKELPARAM(6, 2));
    EXPECT_EQ(0, s.hovered);
    EXPECT_EQ(kStateHot, s.geometry.states[0]);
    // Moving straight from one arrow to the other must cool the first as it heats the second.
    SendMessageW(bar, WM_MOUSEMOVE, 0, MAKELPARAM(6, 117));
    EXPECT_EQ(4, s.hovered);
    EXPECT_EQ(kStateNormal, s.geometry.states[0]);
    EXPECT_EQ(kStateHot, s.geometry.states[4]);
    SendMessageW(bar, kMsgMouseLeaveClient, 0, 0);
    EXPECT_EQ(kScrollPartNone, s.hovered);
    EXPECT_EQ(kStateNormal, s.geometry.states[4]);
}

TEST_F(ScrollBars, KeysScrollAndEndTheScroll) {
    HWND bar = Bar(SBS_VERT, {0, 0, 12, 120});
    SendMessageW(bar, SBM_SETPOS, 50, 0);
    MessageSpy spy({WM_VSCROLL, WM_HSCROLL});
    const struct {
        WPARAM key;
        Notes told;
    } keys[] = {
        {VK_NEXT, {{SB_PAGEDOWN, 60}, {kEndScroll, 60}}},
        {VK_PRIOR, {{SB_PAGEUP, 50}, {kEndScroll, 50}}},
        {VK_DOWN, {{SB_LINEDOWN, 51}, {kEndScroll, 51}}},
        {VK_UP, {{SB_LINEUP, 50}, {kEndScroll, 50}}},
        {VK_HOME, {{kTop, 0}, {kEndScroll, 0}}},
        {VK_UP, {{kEndScroll, 0}}},
        {VK_END, {{kBottom, 91}, {kEndScroll, 91}}},
        {VK_LEFT, {}},
        {VK_RIGHT, {}},
    };
    // Each key starts from the position the last one left: 50, 60, 50, 51, 50, 0, 0, 91. Keys that
    // change nothing at the limit still send the end, while left and right tell nothing on this
    // vertical bar.
    for (const auto& k : keys) {
        SendMessageW(bar, WM_KEYDOWN, k.key, 0);
        EXPECT_EQ(k.told, Told(spy, bar)) << k.key;
    }
    // The dialog manager hands it exactly those keys.
    for (const auto& [message, key, code] : {std::tuple{WM_KEYDOWN, VK_NEXT, 0x84}, std::tuple{WM_KEYUP, VK_HOME, 0x84},
                                             std::tuple{WM_KEYDOWN, VK_LEFT, 0}, std::tuple{WM_CHAR, VK_UP, 0}}) {
        MSG msg{bar, static_cast<UINT>(message), static_cast<WPARAM>(key), 0, 0, {}};
        // The answer depends on the message as well as the key: in WM_CHAR the value is a
        // character code, so VK_UP there is not the arrow key and gives 0.
        EXPECT_EQ(code, SendMessageW(bar, WM_GETDLGCODE, 0, reinterpret_cast<LPARAM>(&msg))) << message << " " << key;
    }
    EXPECT_EQ(0, SendMessageW(bar, WM_GETDLGCODE, 0, 0));
}

TEST_F(ScrollBars, BothOrientationsTakeTheHorizontalLookAndTheirOwnWidthLimit) {
    HWND vertical = Bar(SBS_VERT, {0, 0, 12, 120});
    HWND horizontal = Bar(SBS_HORZ, {20, 0, 140, 12});
    for (HWND bar : {vertical, horizontal}) {
        const auto* look = reinterpret_cast<const ScrollBarLook*>(SendMessageW(bar, kMsgGetScrollBarLook, SB_CTL, 0));
        ASSERT_NE(nullptr, look);
        // Comparing pointers proves that the vertical bar too shares the skin's horizontal
        // objects, not merely similar ones.
        EXPECT_EQ(Skin().NcHScrollButton1.slots[0].get(), look->firstButton.slots[0].get());
        EXPECT_EQ(Skin().NcHScrollThumbImageList.get(), look->thumbImages.get());
    }
    CAWSizeLimits limits;
    EXPECT_EQ(1, SendMessageW(vertical, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits)));
    EXPECT_EQ(Skin().NcVScrollSize, limits.minWidth);
    SendMessageW(horizontal, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(Skin().NcHScrollSize, limits.minWidth);
    // A look of its own, and back to the skin's.
    ScrollBarLook mine;
    SendMessageW(vertical, kMsgSetScrollBarLook, SB_CTL, reinterpret_cast<LPARAM>(&mine));
    const auto* look = reinterpret_cast<const ScrollBarLook*>(SendMessageW(vertical, kMsgGetScrollBarLook, SB_CTL, 0));
    EXPECT_EQ(nullptr, look->firstButton.slots[0].get());
    SendMessageW(vertical, kMsgSetScrollBarLook, SB_CTL, 0);
    // The pointer fetched before the reset is read again, so this expects the bar to refill the
    // same record in place.
    EXPECT_EQ(Skin().NcHScrollButton1.slots[0].get(), look->firstButton.slots[0].get());
}

}  // namespace
}  // namespace JUX
