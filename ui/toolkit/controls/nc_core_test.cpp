/*
 * Checks the non-client core at two levels. The NcGeometry tests feed plain structs to
 * ComputeNcGeometry, which yields a part mask and a rectangle per part, and pass that result on to
 * NcHitTest; they need no window. The SkinnedWindows tests create windows, drive them with
 * SendMessageW and compare what the window object, the system calls and the loaded skin report.
 * Where message traffic itself is the result, a MessageSpy is set up after the windows exist, so
 * that it records what the test provokes.
 */
#include "ui/toolkit/controls/nc_core.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/dialogs/window_utilities.h"
#include "ui/toolkit/skin/skin_frame.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::MessageSpy;
using vesku::test::PumpMessages;

// These equal the winuser.h codes HTHSCROLL (6) and HTVSCROLL (7).
constexpr int kHtHScroll = 6;
constexpr int kHtVScroll = 7;

// Builds one fixed 200 by 150 window, so that a case varies only by style, extended style and
// options. The four inset sides all differ, which makes a swapped side show up as a wrong
// rectangle: with the inset alone, the client becomes 2,3,196,145, from 200-4 and 150-5. Changing
// a number here changes the expected strings of the tests below.
NcGeometryInput Input(DWORD style, DWORD exStyle = 0, uint32_t options = 0) {
    NcGeometryInput in;
    in.style = style;
    in.exStyle = exStyle;
    in.width = 200;
    in.height = 150;
    in.options = options;
    in.margins = RECT{6, 4, 6, 8};
    in.inset = SkinRect{2, 3, 4, 5};
    in.captionHeight = 20;
    in.frameCorner = 8;
    in.vScrollWidth = 12;
    in.hScrollHeight = 10;
    return in;
}

// Gives left,top,right,bottom as one string, so that a rectangle is compared in one step and a
// failure prints all four sides.
std::string Text(const SkinRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Part n owns bit n-1 of the mask: part 2 is 0x2, part 12 is 0x800 and part 27 is 0x4000000. The
// mask is compared whole, so a part too many fails as well as a part missing.
TEST(NcGeometry, PartsPerStyle) {
    constexpr uint32_t client = PartBit(kPartClient);
    // Margins are taken off first and the inset after that: with both, 200 by 150 shrinks to
    // 6,4,194,142 and then to a client of 8,7,190,137. In the thick frame case the top corners
    // reach the caption height past the inset (2+20=22, 3+20=23), while the bottom corners reach
    // frameCorner past it (2+8=10, 150-5-8=137). When both bars are there, each gives up the
    // corner square to part 27.
    const struct {
        const char* what;
        NcGeometryInput in;
        uint32_t mask;
        std::vector<std::pair<int32_t, const char*>> parts;
    } cases[] = {
        {"child with a border", Input(WS_CHILD | WS_BORDER), client | 0x2, {{2, "0,0,200,150"}, {28, "2,3,196,145"}}},
        {"child with a dialog frame", Input(WS_CHILD | WS_DLGFRAME), client | 0x4, {{3, "0,0,200,150"}}},
        {"child with a client edge", Input(WS_CHILD, WS_EX_CLIENTEDGE), client | 0x4, {{28, "2,3,196,145"}}},
        {"child ignores margins", Input(WS_CHILD, 0, kFrameMarginsApply), client, {{28, "0,0,200,150"}}},
        {"popup with margins and a border",
         Input(WS_POPUP | WS_BORDER, 0, kFrameMarginsApply),
         client | 0x3,
         {{1, "6,4,194,142"}, {2, "6,4,194,142"}, {28, "8,7,190,137"}}},
        {"popup without margins", Input(WS_POPUP), client, {{28, "0,0,200,150"}}},
        {"tool window has a caption",
         Input(WS_POPUP, WS_EX_TOOLWINDOW),
         client | 0x804,
         {{12, "2,3,196,23"}, {28, "2,23,196,145"}}},
        {"caption and thick frame",
         Input(WS_POPUP | WS_CAPTION | WS_THICKFRAME),
         client | 0xFFC,
         {{10, "0,0,22,23"},
          {11, "176,0,200,23"},
          {7, "0,137,10,150"},
          {8, "188,137,200,150"},
          {9, "22,0,176,3"},
          {6, "10,145,188,150"},
          {4, "0,23,2,137"},
          {5, "196,23,200,137"},
          {12, "2,3,196,23"},
          {28, "2,23,196,145"}}},
        {"both bars and the size box",
         Input(WS_POPUP | WS_VSCROLL | WS_HSCROLL),
         client | 0x4081000,
         {{13, "188,0,200,140"}, {20, "0,140,188,150"}, {27, "188,140,200,150"}, {28, "0,0,188,140"}}},
        {"bars on the left",
         Input(WS_POPUP | WS_VSCROLL | WS_HSCROLL, WS_EX_LEFTSCROLLBAR),
         client | 0x4081000,
         {{13, "0,0,12,140"}, {20, "12,140,200,150"}, {27, "0,140,12,150"}, {28, "12,0,200,140"}}},
        {"vertical bar only", Input(WS_POPUP | WS_VSCROLL), client | 0x1000, {{13, "188,0,200,150"}}},
        {"horizontal bar only", Input(WS_POPUP | WS_HSCROLL), client | 0x80000, {{20, "0,140,200,150"}}},
    };
    // `what` is printed on failure, since the rows have no other name.
    for (const auto& c : cases) {
        const NcGeometry g = ComputeNcGeometry(c.in);
        EXPECT_EQ(c.mask, g.mask) << c.what;
        // A row may list fewer rectangles than its mask has bits; unlisted parts are checked for
        // presence only.
        for (const auto& [id, rect] : c.parts)
            EXPECT_EQ(rect, Text(g.parts[static_cast<size_t>(id)])) << c.what << " " << id;
    }
}

// Uses the thick frame layout, whose top strip is 22,0,176,3, caption 2,3,196,23 and client
// 2,23,196,145. So (100,1) lies on the top edge, (100,10) on the caption and (100,80) in the
// client.
TEST(NcGeometry, HitTestPerPartAndSuppression) {
    const DWORD framed = WS_POPUP | WS_CAPTION | WS_THICKFRAME;
    // With both client options set, the caption answer wins over the transparent one. For a
    // suppressed edge only the height counts: (1,1) is left of the caption's rectangle, yet it
    // gives HTCAPTION because 1 is above the caption's bottom at 23, while (0,80) is below it and
    // gives HTNOWHERE.
    const struct {
        uint32_t options;
        POINT point;
        int code;
    } cases[] = {
        {0, {100, 1}, HTTOP},
        {0, {1, 1}, HTTOPLEFT},
        {0, {199, 1}, HTTOPRIGHT},
        {0, {1, 149}, HTBOTTOMLEFT},
        {0, {199, 149}, HTBOTTOMRIGHT},
        {0, {100, 149}, HTBOTTOM},
        {0, {0, 80}, HTLEFT},
        {0, {199, 80}, HTRIGHT},
        {0, {100, 10}, HTCAPTION},
        {0, {100, 80}, HTCLIENT},
        {0, {-1, 80}, HTTRANSPARENT},  // outside the shape
        {kFrameClientIsCaption, {100, 80}, HTCAPTION},
        {kFrameClientTransparent, {100, 80}, HTTRANSPARENT},
        {kFrameClientIsCaption | kFrameClientTransparent, {100, 80}, HTCAPTION},
        // A suppressed edge gives the caption above the caption's bottom, else nothing.
        {kFrameNoSizeTop, {100, 1}, HTCAPTION},
        {kFrameNoSizeTopLeft, {1, 1}, HTCAPTION},
        {kFrameNoSizeTopRight, {199, 1}, HTCAPTION},
        {kFrameNoSizeLeft, {0, 80}, HTNOWHERE},
        {kFrameNoSizeRight, {199, 80}, HTNOWHERE},
        {kFrameNoSizeBottom, {100, 149}, HTNOWHERE},
        {kFrameNoSizeBottomLeft, {1, 149}, HTNOWHERE},
        {kFrameNoSizeBottomRight, {199, 149}, HTNOWHERE},
    };
    for (const auto& c : cases) {
        // The options go to both calls, because the geometry and the hit test each take them as
        // input.
        const NcGeometry g = ComputeNcGeometry(Input(framed, 0, c.options));
        // The shape is the full window rectangle, so the point with x = -1 is the one that falls
        // outside it.
        ShapeRecord shape;
        shape.rect = SkinRect{0, 0, 200, 150};
        EXPECT_EQ(c.code, NcHitTest(g, shape, c.options, true, c.point))
            << std::hex << c.options << " " << std::dec << c.point.x << "," << c.point.y;
    }
    // With both bars the vertical one is 188,0,200,140, the horizontal one 0,140,188,150 and the
    // square between them 188,140,200,150. The three points below fall into these in turn.
    const NcGeometry bars = ComputeNcGeometry(Input(WS_POPUP | WS_VSCROLL | WS_HSCROLL));
    ShapeRecord whole;
    whole.rect = SkinRect{0, 0, 200, 150};
    EXPECT_EQ(kHtVScroll, NcHitTest(bars, whole, 0, false, POINT{195, 50}));
    EXPECT_EQ(kHtHScroll, NcHitTest(bars, whole, 0, false, POINT{50, 145}));
    EXPECT_EQ(HTNOWHERE, NcHitTest(bars, whole, 0, false, POINT{195, 145})) << "the size box";
    const NcGeometry bordered = ComputeNcGeometry(Input(WS_CHILD | WS_BORDER));
    // The client starts at x = 2 here, so x = 0 is on the border.
    EXPECT_EQ(HTBORDER, NcHitTest(bordered, whole, 0, false, POINT{0, 50}));
}

// Ties the computed geometry to what the system reports, so that the two can't drift apart.
TEST_F(SkinnedWindows, TheClientAreaIsTheGeometrysClientPart) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_VSCROLL | WS_HSCROLL,
                       {100, 100, 400, 340});
    const CJuxWndClassBase& object = Object(dialog);
    const SkinRect client = object.ClientPart();
    // The bits of the single bar pieces are masked out, which leaves the whole bars and the size
    // box (0x4081000) to be compared.
    EXPECT_EQ(0xFFCu | 0x4081000u | PartBit(kPartClient), object.Geometry().mask & ~(kMaskVBarParts | kMaskHBarParts));
    RECT r{};
    GetClientRect(dialog, &r);
    // GetClientRect always gives 0 for left and top, so right and bottom are the client's width
    // and height.
    EXPECT_EQ(client.Width(), r.right);
    EXPECT_EQ(client.Height(), r.bottom);
    POINT origin{0, 0};
    ClientToScreen(dialog, &origin);
    // The window's corner is at (100,100) on the screen and part rectangles count from that
    // corner, so the client's screen origin is 100 plus the part's left and top.
    EXPECT_EQ(100 + client.left, origin.x);
    EXPECT_EQ(100 + client.top, origin.y);
    EXPECT_EQ(Skin().NcCaptionMinVSize, object.Part(kPartCaption).Height());
}

// The 120 by 90 window is asked, but its answer must match what a 300 by 300 window of the same
// style loses to its frame, caption and bar. The reply therefore doesn't depend on the size of the
// window asked.
TEST_F(SkinnedWindows, TheNonClientSizeIsThatOfA300By300Window) {
    const DWORD style = WS_POPUP | WS_CAPTION | WS_VSCROLL;
    HWND dialog = Make(u"JUX_VESKU_Dialog", style, {0, 0, 120, 90});
    HWND reference = Make(u"JUX_VESKU_Dialog", style, {0, 0, 300, 300});
    RECT client{};
    GetClientRect(reference, &client);
    SIZE size{};
    EXPECT_EQ(0, SendMessageW(dialog, kMsgContentSize, 0, reinterpret_cast<LPARAM>(&size)));
    EXPECT_EQ(300 - client.right, size.cx);
    EXPECT_EQ(300 - client.bottom, size.cy);
    // Written as greater than the minimum less one, this means at least the skin's caption height.
    EXPECT_GT(size.cy, Skin().NcCaptionMinVSize - 1);
    // A null result pointer is refused with -1 instead of being written through.
    EXPECT_EQ(-1, SendMessageW(dialog, kMsgContentSize, 0, 0));
}

// The maximized window is larger than the work area by the frame on each side, so that the content
// fills the work area. With a work area of 0,0,1920,1040 and insets 2,3,4,5, the size would be
// 1926 by 1048 at (-2,-3).
TEST_F(SkinnedWindows, TheLargestSizeIsTheWorkAreaWithTheFrameOutside) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_CAPTION | WS_THICKFRAME, {0, 0, 300, 200});
    const auto* bk = reinterpret_cast<const SkinBkDrawInfo*>(SendMessageW(dialog, kMsgGetBackground, 0, 0));
    // An ASSERT, since the next line reads through the pointer.
    ASSERT_NE(nullptr, bk);
    const SkinRect inset = JUXGDI::SkinFrameContentInsets(bk->frame);
    RECT work{};
    GetMonitorWorkAreaForWindow(dialog, &work);
    MINMAXINFO info{};
    SendMessageW(dialog, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(work.right - work.left + inset.left + inset.right, info.ptMaxSize.x);
    EXPECT_EQ(work.bottom - work.top + inset.top + inset.bottom, info.ptMaxSize.y);
    EXPECT_EQ(work.left - inset.left, info.ptMaxPosition.x);
    EXPECT_EQ(work.top - inset.top, info.ptMaxPosition.y);
    // The smallest size keeps the frame plus the skin's minimum caption width, and the frame plus
    // this window's own caption height.
    EXPECT_EQ(inset.left + inset.right + Skin().NcCaptionMinHSize, info.ptMinTrackSize.x);
    EXPECT_EQ(inset.top + inset.bottom + Object(dialog).CaptionHeight(), info.ptMinTrackSize.y);
}

TEST_F(SkinnedWindows, RequestsBetweenTwoTurnsGiveOneUpdateAndAStaleOneDoesNothing) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 100, 100});
    // Creation may leave update requests pending; draining them first gives the zero that the next
    // check relies on.
    PumpMessages();
    const CJuxWndClassBase& object = Object(dialog);
    ASSERT_EQ(0u, object.PendingUpdate());
    MessageSpy spy({kMsgDeferredUpdate});
    // Only the first 0x8 and the 0x4 add a flag that isn't pending yet, so four requests advance
    // the sequence number twice and post twice.
    SendMessageW(dialog, kMsgAddUpdateFlags, 0x8, 0);
    SendMessageW(dialog, kMsgAddUpdateFlags, 0x8, 0);
    SendMessageW(dialog, kMsgAddUpdateFlags, 0x4, 0);
    SendMessageW(dialog, kMsgAddUpdateFlags, 0x8, 0);
    const uint32_t latest = object.UpdateSequence();
    std::vector<WPARAM> posted;
    for (const auto& e : spy.Entries()) {
        if (e.kind == MessageSpy::Kind::kPosted) posted.push_back(e.wParam);
    }
    EXPECT_EQ((std::vector<WPARAM>{latest - 1, latest}), posted) << "one post per new flag";
    // The older announcement is stale by the time it arrives.
    SendMessageW(dialog, kMsgDeferredUpdate, latest - 1, 0);
    // The stale number leaves both flags pending: 0x8 | 0x4 = 0xC.
    EXPECT_EQ(0xCu, object.PendingUpdate());
    PumpMessages();
    EXPECT_EQ(0u, object.PendingUpdate());
    // Counts messages taken from the queue. Both posts arrive, but the update belongs to the one
    // with the latest number. The direct send above is of another kind and isn't counted.
    int runs = 0;
    for (const auto& e : spy.Entries()) runs += e.kind == MessageSpy::Kind::kDispatched ? 1 : 0;
    EXPECT_EQ(2, runs);
}

// Two separate trees are used: a holds a1, which holds s1, and b holds s2. Without a common root,
// the leaving and the entering chain both run all the way to their top-level window.
TEST_F(SkinnedWindows, TheHoverChainLeavesTheOldTreeAndEntersTheNewOne) {
    HWND a = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 200, 200});
    HWND a1 = Make(u"JUX_VESKU_Dialog", WS_CHILD | WS_VISIBLE, {10, 10, 150, 150}, a);
    HWND s1 = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_NOTIFY, {10, 10, 60, 30}, a1);
    HWND b = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {300, 0, 500, 200});
    HWND s2 = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_NOTIFY, {10, 10, 60, 30}, b);
    MessageSpy spy({kMsgHoverChain});
    // Returns the chain messages sent since the last call and clears the spy, so each check sees
    // its own step only. The order is kept, as it is part of what is tested.
    auto chain = [&] {
        std::vector<std::pair<HWND, WPARAM>> out;
        for (const auto& e : spy.Entries()) {
            if (e.kind == MessageSpy::Kind::kSent) out.emplace_back(e.window, e.wParam);
        }
        spy.Clear();
        return out;
    };
    SendMessageW(s1, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ((std::vector<std::pair<HWND, WPARAM>>{{s1, 1}, {a1, 1}, {a, 1}}), chain());
    EXPECT_EQ(s1, CJuxWcNc::HoverWindow());
    SendMessageW(s1, WM_MOUSEMOVE, 0, MAKELPARAM(6, 5));
    EXPECT_TRUE(chain().empty()) << "only the first move enters";
    SendMessageW(s2, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    // Every leave (0) of the old tree comes before the first enter (1) of the new one, and both go
    // from the innermost window outwards.
    EXPECT_EQ((std::vector<std::pair<HWND, WPARAM>>{{s1, 0}, {a1, 0}, {a, 0}, {s2, 1}, {b, 1}}), chain());
    EXPECT_EQ(s2, CJuxWcNc::HoverWindow());
}

// Each side takes the larger of margin and shadow: 1,9,1,1 against 6,4,6,8 gives 6,9,6,8. In a 200
// by 150 window that leaves 6,9,194,142.
TEST_F(SkinnedWindows, MarginsThatApplyAreRaisedToTheShadow) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 200, 150});
    // Copies the window's present state, so that the message below changes the three fields set
    // here and hands back the rest as it was.
    SkinFrameState state = *reinterpret_cast<const SkinFrameState*>(SendMessageW(dialog, kMsgGetFrameState, 0, 0));
    state.options = kFrameMarginsApply;
    state.margins = RECT{1, 9, 1, 1};
    state.shadow = RECT{6, 4, 6, 8};
    EXPECT_EQ(0, SendMessageW(dialog, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state)));
    const SkinFrameState& now = Object(dialog).FrameState();
    EXPECT_EQ(6, now.margins.left);
    EXPECT_EQ(9, now.margins.top);
    EXPECT_EQ(6, now.margins.right);
    EXPECT_EQ(8, now.margins.bottom);
    EXPECT_EQ("6,9,194,142", Text(Object(dialog).Part(kPartMargins)));
    EXPECT_EQ("6,9,194,142", Text(Object(dialog).Shape().rect));
    // Without option 0x4 the margins are kept as given.
    state.options = 0;
    state.margins = RECT{1, 1, 1, 1};
    SendMessageW(dialog, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state));
    EXPECT_EQ(1, Object(dialog).FrameState().margins.left);
}

// The popup and its child take their shadows from different skin fields, and the child's bottom
// margin follows its shadow.
TEST_F(SkinnedWindows, TheFrameStateComesFromTheSkin) {
    HWND popup = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 200, 150});
    HWND child = Make(u"JUX_VESKU_Dialog", WS_CHILD, {0, 0, 50, 50}, popup);
    const SkinFrameState& p = Object(popup).FrameState();
    const SkinFrameState& c = Object(child).FrameState();
    EXPECT_EQ(Skin().PPADropshadowSizePopup.bottom, p.shadow.bottom);
    EXPECT_EQ(Skin().PPADropshadowSizeChild.bottom, c.shadow.bottom);
    EXPECT_EQ(Skin().PPADropshadowSizeChild.bottom, c.margins.bottom);
    // The lowest byte holds the drop shadow alpha and the highest the child alpha; the mask leaves
    // the two middle bytes out of the comparison.
    EXPECT_EQ((Skin().PPADropshadowAlpha & 0xFF) | (Skin().PPAChildAlpha & 0xFF) << 24, p.alphas & 0xFF0000FF);
    EXPECT_EQ(popup, c.creationParent);
    // A child of a skinned parent gives up clipping.
    HWND label = Make(u"JUX_VESKU_Static", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, {0, 0, 20, 20}, popup);
    EXPECT_EQ(0u, static_cast<DWORD>(GetWindowLongW(label, GWL_STYLE)) & (WS_CLIPSIBLINGS | WS_CLIPCHILDREN));
}

}  // namespace
}  // namespace JUX
