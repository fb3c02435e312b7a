/*
 * Tests where a tooltip lands around its anchor point, how its lifetime relates to its manager's,
 * and what it shows and paints. The placement table needs no window; the other tests use a fixture
 * that puts the focus in an edit control of a main window and drives fades with a fake clock. A
 * tooltip registers with its manager on construction and deletes itself when its window is
 * destroyed, so tests that close tooltips keep window handles rather than pointers.
 */
#include "app/windows/popups/tooltip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/windows/main/main_geometry.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {
namespace {

using vesku::test::PumpMessages;
namespace gui = vesku::platform::gui;

TEST(TooltipPlacement, AnchorTable) {
    const RECT screen{0, 0, 1920, 1080};
    // Its left and top are negative, so measuring the free room from 0 instead of from the
    // monitor's own edges would fail the last case.
    const RECT left{-1280, -300, 0, 724};
    struct Case {
        const char* name;
        POINT point;
        SIZE size;
        const RECT* monitor;
        POINT topLeft;
        // Positive counts from the tooltip's left edge, negative from its right edge; 0 is the
        // centre.
        int32_t offset;
        bool below;
    };
    // Above the anchor the top is y - height + 8, so 500 - 60 + 8 = 448. Near the right edge the
    // left side is 1860 - 200 + 30 = 1690. On the second monitor only 20 px lie between -300 and
    // -280, less than the height of 60, so the tooltip goes below, at -280 + 8 = -272.
    const Case cases[] = {
        {"50 px from the left edge: arrow 30 from the left", {50, 500}, {200, 60}, &screen, {20, 448}, 30, false},
        {"60 px from the right edge: arrow 30 from the right",
         {1860, 500},
         {200, 60},
         &screen,
         {1690, 448},
         -30,
         false},
        {"room on both sides: centred", {960, 500}, {200, 60}, &screen, {860, 448}, 0, false},
        {"exactly half the width on the left: centred", {100, 500}, {200, 60}, &screen, {0, 448}, 0, false},
        {"40 px under the top, 60 high: below at + 8", {960, 40}, {200, 60}, &screen, {860, 48}, 0, true},
        {"exactly its height above: above", {960, 60}, {200, 60}, &screen, {860, 8}, 0, false},
        {"monitor at negative coordinates", {-1250, -280}, {200, 60}, &left, {-1280, -272}, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto placed = ComputeTooltipPlacement(c.point, c.size, c.monitor);
        // Stops here on an empty result, since the checks below dereference it.
        ASSERT_TRUE(placed.has_value());
        EXPECT_EQ(c.topLeft.x, placed->topLeft.x);
        EXPECT_EQ(c.topLeft.y, placed->topLeft.y);
        EXPECT_EQ(c.offset, placed->arrowOffset);
        EXPECT_EQ(c.below, placed->below);
    }
    EXPECT_FALSE(ComputeTooltipPlacement({0, 0}, {200, 60}, nullptr).has_value());
}

class TooltipWindows : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        // Two tests take their texts from the catalogue with JUXLoadMessage, so it has to be
        // loaded before they run.
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        // The same 10 as one clock step in RunFades.
        JUX::CUITimerService::Instance().SetAnimationTimerInterval(10);
        main_ = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 700, 500});
        edit_ = Make(u"Edit", WS_CHILD | WS_VISIBLE, {10, 10, 200, 40}, main_);
        SetForegroundWindow(main_);
        // The click test compares against this focus, so it is set before a tooltip opens.
        SetFocus(edit_);
        PumpMessages();
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the animation timer stops before the base class tears down its
        // part.
        JUX::CUITimerService::Instance().KillAnimationTimer();
        JUX::test::SkinnedWindows::TearDown();
    }
    // Lets fades run to their end.
    void RunFades() {
        // 60 steps of 10 move the clock by 600. Messages are pumped after each step, because
        // advancing the clock alone does not dispatch the messages that carry a fade on.
        for (int i = 0; i < 60; ++i) {
            clock_.Advance(10);
            PumpMessages();
        }
    }
    // Returns a pointer the caller doesn't own: it dangles once the tooltip's window is destroyed.
    // The check on Open is an EXPECT because a fatal gtest assertion can't be used in a function
    // that returns a value.
    CTooltip* OpenTooltip(CTooltipManager* manager, uint64_t share, POINT at, std::u16string title = u"Title",
                          std::u16string text = u"Some text") {
        auto* tip = new CTooltip(manager, share, std::move(title), std::move(text));
        tip->SetAnchor(at);
        EXPECT_TRUE(tip->Open(main_));
        PumpMessages();
        return tip;
    }
    vesku::test::FakeClock clock_;
    HWND main_ = nullptr;
    HWND edit_ = nullptr;
};

TEST_F(TooltipWindows, ClosingOneSharesTooltipsKeepsTheOthersRegistered) {
    CTooltipManager manager;
    // Handles, because the tooltips of share 2 are gone after the fades and their pointers could
    // not be asked any more.
    std::vector<HWND> windows;
    for (uint64_t share : {1, 2, 2, 3}) windows.push_back(OpenTooltip(&manager, share, {400, 300})->m_hWnd);
    ASSERT_EQ(4u, manager.Tooltips().size());
    manager.CloseForShare(2);
    RunFades();
    EXPECT_TRUE(IsWindow(windows[0]));
    EXPECT_FALSE(IsWindow(windows[1]));
    EXPECT_FALSE(IsWindow(windows[2]));
    EXPECT_TRUE(IsWindow(windows[3]));
    // Two of the four belonged to share 2, so those of shares 1 and 3 remain.
    ASSERT_EQ(2u, manager.Tooltips().size()) << "the other shares' tooltips stay the manager's";
    for (CTooltip* tip : manager.Tooltips()) EXPECT_EQ(&manager, tip->Manager());
    manager.CloseForShare(CTooltipManager::kAllShares);
    RunFades();
    EXPECT_TRUE(manager.Empty());
    EXPECT_FALSE(IsWindow(windows[0]));
    EXPECT_FALSE(IsWindow(windows[3]));
}

TEST_F(TooltipWindows, ATooltipOutlivingItsManagerNeverTouchesIt) {
    HWND window = nullptr;
    CTooltip* unopened = nullptr;
    {
        // The inner scope ends the manager before both tooltips. The second one counts in
        // Tooltips() although it was never opened, as the constructor already registers it.
        CTooltipManager manager;
        window = OpenTooltip(&manager, 1, {400, 300})->m_hWnd;
        unopened = new CTooltip(&manager, 1, u"", u"not opened yet");
        EXPECT_EQ(2u, manager.Tooltips().size());
    }  // the manager goes while one fades out and one has no window
    // The manager's destructor clears the back pointer, also in a tooltip without a window.
    EXPECT_EQ(nullptr, unopened->Manager());
    RunFades();  // the fading one ends and deletes itself: ASan sees any touch of the freed manager
    EXPECT_FALSE(IsWindow(window));
    // Without a window there is no destruction that would delete it, so the test does.
    delete unopened;
}

TEST_F(TooltipWindows, ATooltipEndingOnItsOwnLeavesTheSet) {
    CTooltipManager manager;
    CTooltip* tip = OpenTooltip(&manager, 5, {400, 300});
    // From here on tip dangles; only the manager may be asked.
    DestroyWindow(tip->m_hWnd);  // deletes the tooltip
    EXPECT_TRUE(manager.Empty());
}

TEST_F(TooltipWindows, LinesShowOnlyWithTextAndAClickKeepsTheFocus) {
    CTooltipManager manager;
    CTooltip* tip = OpenTooltip(&manager, 0, {400, 300}, u"", u"Only this");
    EXPECT_FALSE(tip->LineShown(0));
    EXPECT_TRUE(tip->LineShown(1));
    EXPECT_FALSE(tip->LineShown(2));
    EXPECT_FALSE(tip->LineShown(3));
    tip->SetSmallText(u"a note");
    EXPECT_TRUE(tip->LineShown(3));
    tip->SetSmallText(u"");
    EXPECT_FALSE(tip->LineShown(3));

    // Lets the fade in finish, so that the click meets a fully shown tooltip.
    RunFades();
    EXPECT_EQ(edit_, GetFocus());
    RECT r{};
    GetWindowRect(tip->m_hWnd, &r);
    // The centre of the window, to be sure that the click lands on the tooltip and not beside it.
    const POINT inside{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    gui::InjectMouseMove(inside);
    gui::InjectMouseButton(gui::MouseButton::kLeft, true, inside);
    gui::InjectMouseButton(gui::MouseButton::kLeft, false, inside);
    PumpMessages();
    EXPECT_EQ(edit_, GetFocus()) << "a click on the tooltip leaves the focus where it was";
    EXPECT_EQ(main_, GetForegroundWindow());
}

TEST_F(TooltipWindows, BelowNearTheTopItPaintsTheDownHalves) {
    CTooltipManager manager;
    CTooltip* tip = OpenTooltip(&manager, 0, {960, 10});
    EXPECT_TRUE(tip->PlacedBelow());
    RECT r{};
    GetWindowRect(tip->m_hWnd, &r);
    // 8 below the anchor: 10 + 8 = 18.
    EXPECT_EQ(18, r.top);
    RECT client{};
    GetClientRect(tip->m_hWnd, &client);
    // The window paints itself into one surface and the test paints the callout alone into another
    // of the same size. Equal pixels show that the window used the halves for below, with the
    // arrow at the same offset.
    JUXGDI::SkinMemorySurface painted(JUXGDI::SkinRect{0, 0, client.right, client.bottom}, 0);
    SendMessageW(tip->m_hWnd, JUX::kMsgPaintSelf, 0, reinterpret_cast<LPARAM>(&painted));
    JUXGDI::SkinMemorySurface expected(JUXGDI::SkinRect{0, 0, client.right, client.bottom}, 0);
    PaintCalloutHalves(expected, Skin(), client, tip->ArrowOffset(), true);
    EXPECT_EQ(expected.CopyPixels(), painted.CopyPixels());
}

// Tooltips over a main window of the least width at the screen's right edge, anchored at its middle. A long
// hint (the drop area's) wraps, so that the tooltip stays within the window; a word longer than a line (an
// account's address) keeps its width. Every line shows whole.
TEST_F(TooltipWindows, LongLinesWrapToStayWithinTheNarrowestMainWindow) {
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in first.
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
    const int32_t right = monitor.rcMonitor.right - 10;
    // On a monitor that ends at 1920 the main window would span from 1910 - kShareListMinWidth to
    // 1910, and the anchor is the middle of that span.
    const int32_t left = right - kShareListMinWidth;
    struct Case {
        const char* what;
        std::u16string title, text;
        bool withinWindow;
    };
    const Case cases[] = {
        {"the drop area's hint", JUXLoadMessage(275).CStr(), JUXLoadMessage(119).CStr(), true},
        {"an address longer than a line", u"", u"someone.with.a.very.long.name.indeed@subdomain.example-company.test",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTooltipManager manager;
        CTooltip* tip = OpenTooltip(&manager, 0, {(left + right) / 2, 600}, c.title, c.text);
        RECT r{};
        GetWindowRect(tip->m_hWnd, &r);
        // The address has no space to wrap at and may stick out of the window, so only the hint is
        // held to its edges.
        if (c.withinWindow) {
            EXPECT_GE(r.left, left);
            EXPECT_LE(r.right, right);
        }
        for (int line : {0, 1}) {
            if (!tip->LineShown(line)) continue;
            const HWND window = tip->LineWindow(line);
            RECT client{};
            GetClientRect(window, &client);
            int32_t needed = 0;
            // The line writes the height it needs at its present width through the pointer in
            // wParam. More than the client height would mean that wrapped text is clipped.
            SendMessageW(window, JUX::kMsgHeightForWidth, reinterpret_cast<WPARAM>(&needed), client.right);
            EXPECT_LE(needed, client.bottom) << "line " << line << " is cut below";
            JUX::CAWSizeLimits limits;
            SendMessageW(window, JUX::kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
            // A text without a space stays on one line, so the control has to be as wide as the
            // text asks for.
            if (c.text.find(u' ') == std::u16string::npos && line == 1) {
                EXPECT_GE(client.right, limits.maxWidth) << "the address is cut";
            }
        }
        // Ends the tooltip at once, without a fade, while its manager still exists.
        DestroyWindow(tip->m_hWnd);
    }
}

// Pictures for a person to look at: <build>/screenshots/popups/tooltip_{above,below,wrapped}.png.
TEST_F(TooltipWindows, PictureOfTooltipsAboveAndBelow) {
    CTooltipManager manager;
    struct Shot {
        const char* file;
        POINT point;
    };
    for (const Shot& s : {Shot{"tooltip_above.png", {300, 400}}, Shot{"tooltip_below.png", {1800, 20}},
                          Shot{"tooltip_wrapped.png", {600, 400}}}) {
        // The x of the anchor tells the wrapped shot from the other two; moving that point means
        // changing this test as well.
        const bool wrapped = s.point.x == 600;
        CTooltip* tip = wrapped
                            ? OpenTooltip(&manager, 0, s.point, JUXLoadMessage(275).CStr(), JUXLoadMessage(119).CStr())
                            : OpenTooltip(&manager, 0, s.point, u"Locked vesku", u"Its location on your computer");
        if (!wrapped) tip->SetSmallText(u"A small note under the text");
        // The small text was added after opening and can change the height, so the place is worked
        // out again before the picture is taken.
        tip->PositionNearAnchor();
        RunFades();
        RECT r{};
        GetWindowRect(tip->m_hWnd, &r);
        // Covers the tooltip and its anchor with a margin of 20 px. For the anchor at y 20 and a
        // window top at 28, the area starts at 20 - 20 = 0.
        const RECT area{std::min(r.left, s.point.x) - 20, std::min(r.top, s.point.y) - 20,
                        std::max(r.right, s.point.x) + 20, std::max(r.bottom, s.point.y) + 20};
        const auto image = gui::ComposeArea(area, nullptr);
        ASSERT_GT(image.width, 0);
        std::vector<uint8_t> rgb;
        // Drops the top byte and turns the order into red, green, blue: 0xFF102030 gives 0x10,
        // 0x20, 0x30.
        for (uint32_t p : image.pixels) {
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
        EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath(std::string("popups/") + s.file), image.width,
                                          image.height, rgb));
        // Removes the tooltip before the next shot, so that it can't appear in that picture.
        DestroyWindow(tip->m_hWnd);
    }
}

}  // namespace
}  // namespace vesku::app
