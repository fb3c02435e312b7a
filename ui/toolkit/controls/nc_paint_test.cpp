// The background walk, hover and the tooltip, and redraw suspension of the non-client core.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/nc_core.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::MessageSpy;

constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kGreen = 0xFF00FF00;

SkinBkDrawInfo Solid(uint32_t color) {
    SkinBkDrawInfo bk;
    bk.kind = JUXGDI::SKIN_BK_SOLID;
    bk.solidColor = color;
    return bk;
}

// Holds the window procedure each subclassed window had before, so GreenSelfPainter can forward
// what it does not handle. A window must be entered here before it gets such messages, since
// operator[] would add a null procedure for an unknown handle.
std::map<HWND, WNDPROC>& Originals() {
    static std::map<HWND, WNDPROC> originals;
    return originals;
}
// Grows by one entry per self-paint request and is not cleared by the code here. The test below
// counts entries from zero, so a second test using GreenSelfPainter would have to clear it first.
std::vector<SkinRect> g_selfPaintTargets;
LRESULT GreenSelfPainter(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A request without a surface in lParam falls through to the original procedure.
    if (message == kMsgPaintSelf && lParam != 0) {
        auto& surface = *reinterpret_cast<SkinPaintSurface*>(lParam);
        g_selfPaintTargets.push_back(surface.Rect());
        RECT client{};
        GetClientRect(window, &client);
        // The fill is given in the parent's client coordinates. It covers the child's area only
        // because the surface's origin has been moved to the child's place by then.
        JUXGDI::FillSkinSolid(surface, SkinRect{0, 0, client.right, client.bottom}, kGreen, 0xFF00);
        return 0;
    }
    return CallWindowProcW(Originals()[window], window, message, wParam, lParam);
}

TEST_F(SkinnedWindows, ATransparentChildShowsItsParentsBackgroundOverTheParentsInnerArea) {
    HWND parent = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 200, 150});
    HWND child = Make(u"JUX_VESKU_Dialog", WS_CHILD | WS_VISIBLE, {30, 20, 130, 100}, parent);
    const SkinBkDrawInfo red = Solid(kRed);
    SendMessageW(parent, kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&red));
    SendMessageW(child, kMsgSetBackground, 0, 0);  // transparent
    // The surface has the child's size, 130 - 30 = 100 by 100 - 20 = 80, with its origin at the
    // child's own corner.
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, 100, 80}, 0);
    SendMessageW(child, kMsgPaintBackground, 0, reinterpret_cast<LPARAM>(&surface));
    const std::vector<uint32_t> pixels = surface.CopyPixels();
    EXPECT_EQ(kRed, pixels[0]);
    // Pixels are stored row by row, so y * 100 + x finds one; 79 * 100 + 99 = 7999 is the last,
    // and with pixel 0 it checks opposite corners.
    EXPECT_EQ(kRed, pixels[79 * 100 + 99]);
    // An opaque child paints its own.
    const SkinBkDrawInfo blue = Solid(0xFF0000FF);
    SendMessageW(child, kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&blue));
    SendMessageW(child, kMsgPaintBackground, 0, reinterpret_cast<LPARAM>(&surface));
    EXPECT_EQ(0xFF0000FFu, surface.CopyPixels()[40 * 100 + 50]);
}

TEST_F(SkinnedWindows, AModeThreeAncestorBehindATransparentChildPaintsItself) {
    HWND parent = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 200, 150});
    HWND child = Make(u"JUX_VESKU_Dialog", WS_CHILD | WS_VISIBLE, {30, 20, 130, 100}, parent);
    Originals()[parent] = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&GreenSelfPainter)));
    SendMessageW(parent, kMsgSetPaintMode, 0x103, 0);
    SendMessageW(child, kMsgSetBackground, 0, 0);
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, 100, 80}, 0);
    SendMessageW(child, kMsgPaintBackground, 0, reinterpret_cast<LPARAM>(&surface));
    ASSERT_EQ(1u, g_selfPaintTargets.size());
    EXPECT_EQ(30, g_selfPaintTargets[0].left) << "the child sits at 30 in the parent's client coordinates";
    EXPECT_EQ(kGreen, surface.CopyPixels()[40 * 100 + 50]);
    EXPECT_EQ(0, surface.Rect().left) << "origin restored";
    // An opaque child never asks.
    const SkinBkDrawInfo blue = Solid(0xFF0000FF);
    SendMessageW(child, kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&blue));
    SendMessageW(child, kMsgPaintBackground, 0, reinterpret_cast<LPARAM>(&surface));
    // The count is still the one from the transparent paint, which shows that the opaque child did
    // not reach the parent's painter.
    EXPECT_EQ(1u, g_selfPaintTargets.size());
}

TEST_F(SkinnedWindows, HoverShowsTheTipAndCaptureOrDestructionHidesIt) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 200, 100});
    HWND label = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_NOTIFY, {10, 10, 80, 30}, dialog);
    SendMessageW(label, kMsgSetToolTipText, 0, reinterpret_cast<LPARAM>(u"hello"));
    CJuxWndClassBase& object = Object(label);
    HWND tip = object.ToolTipWindow();
    // The hover message is sent directly, so the test needs neither a real mouse nor the hover
    // delay.
    SendMessageW(label, WM_MOUSEHOVER, 0, MAKELPARAM(5, 5));
    EXPECT_TRUE(object.ToolTipVisible());
    EXPECT_TRUE(IsWindowVisible(tip));
    // For WM_CAPTURECHANGED, lParam names the window gaining the capture, here a different one
    // from the label.
    SendMessageW(label, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(dialog));
    EXPECT_FALSE(IsWindowVisible(tip));
    SendMessageW(label, WM_MOUSEHOVER, 0, MAKELPARAM(5, 5));
    EXPECT_TRUE(IsWindowVisible(tip));
    // Only the message is sent, so the label's handle itself remains. IsWindowVisible also gives
    // FALSE for a destroyed window, so the check holds whether the tip is hidden or gone.
    SendMessageW(label, WM_DESTROY, 0, 0);
    EXPECT_FALSE(IsWindowVisible(tip));
}

TEST_F(SkinnedWindows, RedrawIsSuspendedOnceAndResumedByTheLastResume) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 200, 100});
    CJuxWndClassBase& object = Object(dialog);
    MessageSpy spy({WM_SETREDRAW});
    // Suspensions nest: the first sends WM_SETREDRAW with FALSE, the second sends nothing, and
    // only the resume that balances the first sends TRUE.
    object.SuspendRedraw();
    object.SuspendRedraw();
    object.ResumeRedraw();
    object.ResumeRedraw();
    object.ResumeRedraw();  // one too many changes nothing
    std::vector<WPARAM> sent;
    for (const auto& e : spy.Entries()) sent.push_back(e.wParam);
    EXPECT_EQ((std::vector<WPARAM>{FALSE, TRUE}), sent);
    // A hidden window is not suspended, so nothing is resumed either.
    ShowWindow(dialog, SW_HIDE);
    // Drops the entries of the first half, so the final check sees only what the hidden window's
    // pair of calls sends.
    spy.Clear();
    object.SuspendRedraw();
    object.ResumeRedraw();
    EXPECT_TRUE(spy.Entries().empty());
}

}  // namespace
}  // namespace JUX
