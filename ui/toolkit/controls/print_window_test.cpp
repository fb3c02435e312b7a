#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace JUX {
namespace {

using test::SkinnedWindows;

constexpr uint32_t kMark = 0xFFFF0000;
std::map<HWND, WNDPROC>& Originals() {
    static std::map<HWND, WNDPROC> originals;
    return originals;
}
int g_selfPaints = 0;

// A skinned control that paints itself red when asked (paint mode 3).
LRESULT SelfPainter(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgPaintSelf && lParam != 0) {
        ++g_selfPaints;
        auto& surface = *reinterpret_cast<SkinPaintSurface*>(lParam);
        RECT client{};
        GetClientRect(window, &client);
        JUXGDI::FillSkinSolid(surface, SkinRect{0, 0, client.right, client.bottom}, kMark, 0xFF00);
        return 0;
    }
    return CallWindowProcW(Originals()[window], window, message, wParam, lParam);
}

void PaintsItself(HWND window) {
    Originals()[window] =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SelfPainter)));
    SendMessageW(window, kMsgSetPaintMode, 0x103, 0);
}

TEST_F(SkinnedWindows, AStaticInANestedDialogLandsAtItsPlaceClippedToTheDialog) {
    g_selfPaints = 0;  // the tests may share one process
    HWND popup = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {200, 100, 400, 250});
    HWND inner = Make(u"JUX_VESKU_Dialog", WS_CHILD | WS_VISIBLE, {20, 30, 120, 90}, popup);
    // Reaches past the inner dialog's right and bottom edges.
    HWND label = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {80, 40, 140, 80}, inner);
    HWND hidden = Make(u"JUX_VESKU_Static", WS_CHILD, {0, 0, 10, 10}, inner);
    PaintsItself(label);
    PaintsItself(hidden);
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, 200, 150}, 0);
    SendMessageW(popup, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&surface));
    EXPECT_EQ(1, g_selfPaints) << "hidden children are skipped";
    const std::vector<uint32_t> pixels = surface.CopyPixels();
    auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * 200 + x]; };
    // The label's client starts at popup (20 + 80, 30 + 40) and is cut at the inner dialog's edge.
    EXPECT_EQ(kMark, at(100, 70));
    EXPECT_EQ(kMark, at(119, 89));
    EXPECT_NE(kMark, at(99, 70));
    EXPECT_NE(kMark, at(120, 70)) << "clipped to the dialog";
    EXPECT_NE(kMark, at(110, 90)) << "clipped to the dialog";
    // The dialogs drew their backgrounds around it.
    EXPECT_EQ(Skin().DialogBkDrawInfo.solidColor, at(5, 5));
    EXPECT_EQ(0u, surface.Clip().Depth()) << "clips restored";
    EXPECT_EQ(0, surface.Rect().left) << "origin restored";
}

TEST_F(SkinnedWindows, OnlyPaintModeThreeIsAskedToPaintItself) {
    g_selfPaints = 0;  // the tests may share one process
    HWND popup = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 100, 100});
    HWND label = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {10, 10, 50, 50}, popup);
    PaintsItself(label);
    SendMessageW(label, kMsgSetPaintMode, 0x2, 0);
    EXPECT_EQ(0x2, SendMessageW(label, kMsgGetPaintMode, 0, 0));
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, 100, 100}, 0);
    SendMessageW(popup, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&surface));
    EXPECT_EQ(0, g_selfPaints);
    SendMessageW(label, kMsgSetPaintMode, 0x103, 0);
    SendMessageW(popup, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&surface));
    EXPECT_EQ(1, g_selfPaints);
}

TEST_F(SkinnedWindows, AfterAPrintThroughWmPrintClientTheClientIsOpaque) {
    HWND popup = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 100, 60});
    HWND label = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_LEFT, {10, 10, 90, 40}, popup, 0, u"Label");
    SendMessageW(label, kMsgSetPaintMode, 1, 0);
    JUXGDI::SkinDibSurface surface;
    ASSERT_TRUE(surface.CreateForSize(nullptr, 100, 60));  // every pixel transparent black
    SendMessageW(label, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&surface));
    const std::vector<uint32_t> pixels = surface.CopyPixels();
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 80; ++x) ASSERT_EQ(0xFFu, pixels[static_cast<size_t>(y) * 100 + x] >> 24) << x << "," << y;
    }
    EXPECT_EQ(0u, pixels[static_cast<size_t>(35) * 100 + 95] >> 24) << "outside the client nothing changes";
    // The system's static drew its text in there.
    bool dark = false;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 80; ++x) dark |= (pixels[static_cast<size_t>(y) * 100 + x] & 0xFF) < 0x80;
    }
    EXPECT_TRUE(dark);
}

// A part of a dialog printed on its own (what a layered dialog repaints when a little of it changed)
// asks only the children that reach into it to paint; the others would draw nothing there.
TEST_F(SkinnedWindows, APartAsksOnlyTheChildrenReachingIntoIt) {
    g_selfPaints = 0;  // the tests may share one process
    HWND popup = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {300, 200, 500, 350});
    HWND inside = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {20, 20, 60, 40}, popup);
    HWND across = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {50, 30, 120, 50}, popup);
    HWND beside = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {20, 100, 180, 140}, popup);
    for (HWND label : {inside, across, beside}) PaintsItself(label);
    JUXGDI::SkinMemorySurface part(SkinRect{10, 10, 80, 60}, 0);
    SendMessageW(popup, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&part));
    EXPECT_EQ(2, g_selfPaints) << "the child below the part was asked too";
    const std::vector<uint32_t> pixels = part.CopyPixels();
    auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y - 10) * 70 + (x - 10)]; };
    EXPECT_EQ(kMark, at(20, 20));
    EXPECT_EQ(kMark, at(79, 45)) << "the child across the part's edge lands in it";
    EXPECT_NE(kMark, at(79, 55));
    EXPECT_EQ(0u, part.Clip().Depth()) << "clips restored";
    EXPECT_EQ(10, part.Rect().left) << "origin restored";
}

}  // namespace
}  // namespace JUX
