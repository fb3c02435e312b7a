/*
 * Checks where anchored panels land, how a popup ends and who deletes it, and which pixels a
 * callout frame gets. The placement table calls a plain function with numbers, while the lifecycle
 * tests open windows over the fixture's main_ window and pump messages before they read results.
 * Small subclasses of the popup and panel classes open up inner state and count events, and the
 * popup's counts live in a Journal that outlasts it. Code that must act inside a modal run goes
 * into TestPopup::hook before the window is made, and the window then posts itself the message
 * that runs it. Tests that depend on monitors swap in a two-monitor display and put the old one
 * back.
 */
#include "app/windows/popups/sync_popup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace vesku::app {
namespace {

using vesku::test::PumpMessages;
namespace gui = vesku::platform::gui;

// ---- Placement table --------------------------------------------------------------------------------------

TEST(PanelPlacement, AnchorTable) {
    const RECT screen{0, 0, 1920, 1080};
    // Negative coordinates show that distances are taken from the monitor's own edges: a point at
    // x = -200 has 0 - (-200) = 200 px to the right edge, so a panel 300 wide is centred.
    const RECT leftScreen{-1280, -200, 0, 824};  // a second monitor left of and above the first
    struct Case {
        const char* name;
        POINT point;
        int32_t anchorHeight;
        SIZE size;
        const RECT* monitor;
        // Below the point, y is point.y - 8, as in 300 - 8 = 292. Above it, the panel also clears
        // the anchor's height: 1000 - 200 - 20 - 8 = 772.
        POINT topLeft;
        // A positive offset counts from the panel's left edge and a negative one from its right
        // edge. A centred panel gets half its width, 150 for a width of 300 and also for 301.
        int32_t offset;
        bool below;
    };
    // With a width of 300, the room between the point and the right monitor edge picks the
    // horizontal case. At x = 1771 there are 149 px, less than half the width, so the arrow goes
    // 30 from the right and left is 1771 - 300 + 30 = 1501. From 150 to 300 px the panel is
    // centred. At x = 1619 there are 301 px, so the arrow goes 30 from the left and left is 1619 -
    // 30 = 1589. The rows sit on both sides of each limit.
    const Case cases[] = {
        {"100 px from the right edge: arrow 30 px from the right",
         {1820, 300},
         20,
         {300, 200},
         &screen,
         {1550, 292},
         -30,
         true},
        {"200 px from the right edge: centred", {1720, 300}, 20, {300, 200}, &screen, {1570, 292}, 150, true},
        {"exactly the width left: centred", {1620, 300}, 20, {300, 200}, &screen, {1470, 292}, 150, true},
        {"one more pixel of room: arrow at 30", {1619, 300}, 20, {300, 200}, &screen, {1589, 292}, 30, true},
        {"exactly half the width left: centred", {1770, 300}, 20, {300, 200}, &screen, {1620, 292}, 150, true},
        {"one pixel less than half: right arrow", {1771, 300}, 20, {300, 200}, &screen, {1501, 292}, -30, true},
        {"no room below: above, bottom H + 8 over the point",
         {500, 1000},
         20,
         {300, 200},
         &screen,
         {470, 772},
         30,
         false},
        {"fits to the last row", {500, 880}, 20, {300, 200}, &screen, {470, 872}, 30, true},
        {"near the left edge: starts left of the monitor", {10, 300}, 0, {300, 200}, &screen, {-20, 292}, 30, true},
        {"on a monitor at negative coordinates", {-200, 700}, 10, {300, 200}, &leftScreen, {-350, 482}, 150, false},
        {"odd width: half rounds down", {1750, 300}, 0, {301, 100}, &screen, {1600, 292}, 150, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto placed = ComputeAnchorPlacement(c.point, c.anchorHeight, c.size, c.monitor);
        // The checks below dereference the result, so an empty one has to end the test here.
        ASSERT_TRUE(placed.has_value());
        EXPECT_EQ(c.topLeft.x, placed->topLeft.x);
        EXPECT_EQ(c.topLeft.y, placed->topLeft.y);
        EXPECT_EQ(c.offset, placed->arrowOffset);
        EXPECT_EQ(c.below, placed->below);
    }
    EXPECT_FALSE(ComputeAnchorPlacement({10, 10}, 0, {300, 200}, nullptr).has_value()) << "no monitor, no move";
}

// ---- Test popups ------------------------------------------------------------------------------------------

constexpr UINT kMsgRunHook = WM_APP + 40;

// Counts kept outside the popup, so that they can still be read after it has deleted itself. A
// Journal must outlive the popup that refers to it.
struct Journal {
    int deleted = 0;
    int closes = 0;
    int wmCloses = 0;
};

// A popup that counts its closes and its destruction, and can run a piece of test code from its
// own message handling.
class TestPopup : public ISyncPopup {
public:
    explicit TestPopup(Journal& journal, uint64_t shareId = 7) : ISyncPopup(shareId), m_journal(journal) {}
    ~TestPopup() override { ++m_journal.deleted; }

    void Close() override {
        ++m_journal.closes;
        // The count above goes up even when there is no window left to end. -1 is the result a
        // modal run returns when it was ended this way.
        EndIfLive(-1);
    }
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        // Counted apart from Close, so that a test can tell a close asked for by message from a
        // direct call. The message ends here and does not reach the base class.
        if (message == WM_CLOSE) {
            ++m_journal.wmCloses;
            Close();
            result = 0;
            return true;
        }
        // Posted rather than called, so the hook runs from the message loop once the dialog is set
        // up, which for a modal popup means inside its run. The message still goes on to the base
        // class. A hook set after the window exists needs its own post of kMsgRunHook.
        if (message == WM_INITDIALOG && hook) PostMessageW(window, kMsgRunHook, 0, 0);
        if (message == kMsgRunHook && hook) {
            // The member is emptied before the call, so a hook runs once and may install a
            // successor while it runs. The running function lives in the temporary until the call
            // returns, so assigning to the member does not destroy it.
            std::exchange(hook, nullptr)();
            result = 0;
            return true;
        }
        return ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    }
    std::function<void()> hook;

private:
    Journal& m_journal;
};

// The smallest concrete panel. Its base holds the placement and painting under test.
class TestPanel : public ISyncPanel {
public:
    TestPanel(bool plainFrame, uint64_t shareId = 9) : ISyncPanel(shareId, plainFrame) {}
    void UpdateShare(const ShareInfo&) override {}
    void Close() override { EndIfLive(-1); }
    // Sets the arrow directly, so the painting can be tested without a window or a placement.
    void SetArrow(int32_t offset, bool below) {
        m_arrowOffset = offset;
        m_below = below;
    }
};

// A close handler that notes who was closed and, unless told otherwise, deletes it. After a delete
// the stored pointers serve for comparing addresses only.
struct RecordingOwner : IPopupOwner {
    void OnPopupClosed(CVeskuPopup* popup) override {
        closed.push_back(popup);
        if (deletes) delete popup;
    }
    std::vector<CVeskuPopup*> closed;
    bool deletes = true;
};

class SyncPopupWindows : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        // The base fixture is set up first, because main_ is made with its helper. main_ is the
        // owner of the windows the tests open.
        JUX::test::SkinnedWindows::SetUp();
        main_ = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 700, 500});
    }
    HWND main_ = nullptr;
};

// ---- Lifecycle --------------------------------------------------------------------------------------------

TEST_F(SyncPopupWindows, CloseHandlerDeleteFlagOrNeither) {
    {
        SCOPED_TRACE("with a close handler the owner is told and deletes");
        Journal journal;
        RecordingOwner owner;
        auto* popup = new TestPopup(journal);
        popup->SetCloseHandler(&owner);
        EXPECT_FALSE(popup->DeleteFlag());
        ASSERT_TRUE(popup->CreateModeless(main_));
        EXPECT_TRUE(popup->IsLive());
        // The message reaches TestPopup::Close, which ends the window, and the handler then
        // deletes the popup. After the pump the popup pointer is dangling, so only its address is
        // compared.
        SendMessageW(popup->m_hWnd, WM_CLOSE, 0, 0);
        PumpMessages();
        ASSERT_EQ(1u, owner.closed.size());
        EXPECT_EQ(popup, owner.closed[0]);
        EXPECT_EQ(1, journal.deleted);
    }
    {
        SCOPED_TRACE("a null handler sets the delete flag: the popup deletes itself");
        Journal journal;
        auto* popup = new TestPopup(journal);
        // Passing null is not the same as never calling SetCloseHandler: the last block makes no
        // such call, and its popup is not deleted.
        popup->SetCloseHandler(nullptr);
        EXPECT_TRUE(popup->DeleteFlag());
        ASSERT_TRUE(popup->CreateModeless(main_));
        SendMessageW(popup->m_hWnd, WM_CLOSE, 0, 0);
        PumpMessages();
        EXPECT_EQ(1, journal.deleted);
    }
    {
        SCOPED_TRACE("with neither the object stays for its owner");
        Journal journal;
        auto popup = std::make_unique<TestPopup>(journal);
        ASSERT_TRUE(popup->CreateModeless(main_));
        popup->Close();
        PumpMessages();
        EXPECT_FALSE(popup->IsLive());
        EXPECT_EQ(0, journal.deleted);
        popup->Close();  // no window: nothing happens
        // Both calls were counted, though the second found no live window.
        EXPECT_EQ(2, journal.closes);
        popup.reset();
        EXPECT_EQ(1, journal.deleted);
    }
}

// A modal run still uses the popup after Close, so the object must survive until the loop has
// ended, whether an owner or the delete flag decides its fate.
TEST_F(SyncPopupWindows, ModalRunHandsTheObjectOnOnlyAfterItsLoop) {
    for (const bool withOwner : {false, true}) {
        SCOPED_TRACE(withOwner ? "owner" : "delete flag");
        Journal journal;
        RecordingOwner owner;
        owner.deletes = false;  // as the share model does for a popup in a modal run: it deletes after the run
        auto* popup = new TestPopup(journal);
        popup->SetCloseHandler(withOwner ? &owner : nullptr);
        // Runs inside the modal loop. The count read straight after Close shows that closing did
        // not delete the popup while RunModal was still on the stack.
        popup->hook = [&journal, popup] {
            popup->Close();
            EXPECT_EQ(0, journal.deleted);
        };
        EXPECT_EQ(-1, popup->RunModal(main_, SW_SHOW));
        // With an owner that does not delete, the popup is still there after the run and the test
        // frees it. With the delete flag it is already gone when RunModal returns, so popup must
        // not be used on that path.
        if (withOwner) {
            ASSERT_EQ(1u, owner.closed.size());
            EXPECT_EQ(0, journal.deleted);
            delete popup;
        }
        EXPECT_EQ(1, journal.deleted);
    }
}

TEST_F(SyncPopupWindows, ForeignActivationClosesAModelessPopupOnly) {
    const HWND foreign = gui::CreateForeignWindow(4242, RECT{800, 100, 1000, 300});
    ASSERT_NE(nullptr, foreign);
    {
        SCOPED_TRACE("modeless");
        Journal journal;
        auto popup = std::make_unique<TestPopup>(journal);
        ASSERT_TRUE(popup->CreateModeless(main_));
        PumpMessages();
        // Activation moves between two of the program's own windows first, to show that losing it
        // to one of them does not send a close.
        SetForegroundWindow(main_);  // one of our own windows: the popup stays
        PumpMessages();
        SetForegroundWindow(popup->m_hWnd);
        PumpMessages();
        EXPECT_EQ(0, journal.wmCloses);
        EXPECT_TRUE(popup->IsLive());
        gui::ActivateForeignWindow(foreign);
        PumpMessages();
        EXPECT_EQ(1, journal.wmCloses);
        EXPECT_FALSE(popup->IsLive());
    }
    {
        SCOPED_TRACE("modal");
        Journal journal;
        TestPopup popup(journal);
        // Two steps: the first hook activates the foreign window, then installs a second one and
        // posts the message for it. Posted messages are handled in order, so a WM_CLOSE posted by
        // the activation would be counted first.
        popup.hook = [&popup, foreign] {
            gui::ActivateForeignWindow(foreign);
            // Whatever the activation queued runs before this ends the run.
            popup.hook = [&popup] { popup.EndDialog(5); };
            PostMessageW(popup.m_hWnd, kMsgRunHook, 0, 0);
        };
        // 5 can only come from the second hook. A popup closed by the activation would have
        // returned -1 through Close.
        EXPECT_EQ(5, popup.RunModal(main_, SW_SHOW));
        EXPECT_EQ(0, journal.wmCloses);
    }
    gui::DestroyForeignWindow(foreign);
}

// ---- Panels -----------------------------------------------------------------------------------------------

class CountingPanel : public TestPanel {
public:
    using TestPanel::TestPanel;
    // Draws nothing, so the surface shows the frame alone, and the count tells whether DrawCallout
    // called it.
    void PaintOverlay(JUXGDI::SkinPaintSurface&) override { ++overlays; }
    int overlays = 0;
};

// Builds the expected callout picture without the panel: the left skin covers 0 to split, the
// right one split to width. The surface is made with the same arguments as the tested one, so
// pixels that neither skin touches compare equal.
std::vector<uint32_t> Halves(const JUXGDI::SkinBkDrawInfo& left, const JUXGDI::SkinBkDrawInfo& right, int32_t split,
                             int32_t width, int32_t height) {
    JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, width, height}, 0);
    JUXGDI::DrawSkinDrawInfo(surface, left, JUXGDI::SkinRect{0, 0, split, height});
    JUXGDI::DrawSkinDrawInfo(surface, right, JUXGDI::SkinRect{split, 0, width, height});
    return surface.CopyPixels();
}

TEST_F(SyncPopupWindows, DrawCalloutPaintsTheHalvesSplitAtTheArrow) {
    const int32_t w = 300, h = 120;
    const auto& skin = Skin();
    struct Case {
        const char* name;
        bool placed;
        int32_t offset;
        bool below;
        // The x where the two halves meet: the offset itself when positive, the width plus the
        // offset when negative (300 - 30 = 270), and the middle, 150, when the offset is 0.
        int32_t split;
    };
    const Case cases[] = {
        {"below, arrow 30 from the left", true, 30, true, 30},
        {"above, arrow 30 from the right", true, -30, false, w - 30},
        {"centred below", true, 150, true, 150},
        {"never placed: centred, below", false, 0, true, w / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingPanel panel(false);
        // The last case leaves the panel as constructed, which tests its default arrow and side.
        if (c.placed) panel.SetArrow(c.offset, c.below);
        JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, w, h}, 0);
        panel.DrawCallout(surface, RECT{0, 0, w, h});
        // The skins with Down in their names belong to a panel placed below its point.
        const auto& left = c.below ? skin.SyncQuotaBubbleLeftDown : skin.SyncQuotaBubbleLeft;
        const auto& right = c.below ? skin.SyncQuotaBubbleRightDown : skin.SyncQuotaBubbleRight;
        EXPECT_EQ(Halves(left, right, c.split, w, h), surface.CopyPixels());
        EXPECT_EQ(1, panel.overlays);
    }
    // The table above means something only if the halves and the split show in the pixels.
    EXPECT_NE(Halves(skin.SyncQuotaBubbleLeftDown, skin.SyncQuotaBubbleRightDown, 30, w, h),
              Halves(skin.SyncQuotaBubbleLeft, skin.SyncQuotaBubbleRight, 30, w, h));
    // The check before this one changes the skins and keeps the split; this one keeps the skins
    // and moves the split from 30 to 150.
    EXPECT_NE(Halves(skin.SyncQuotaBubbleLeftDown, skin.SyncQuotaBubbleRightDown, 30, w, h),
              Halves(skin.SyncQuotaBubbleLeftDown, skin.SyncQuotaBubbleRightDown, 150, w, h));

    // A plain frame is one background over the whole rectangle, with no arrow or split, yet the
    // overlay is still painted once.
    CountingPanel plain(true);
    JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, w, h}, 0);
    plain.DrawCallout(surface, RECT{0, 0, w, h});
    JUXGDI::SkinMemorySurface expected(JUXGDI::SkinRect{0, 0, w, h}, 0);
    JUXGDI::DrawSkinDrawInfo(expected, skin.SyncFloatingWindowBk, JUXGDI::SkinRect{0, 0, w, h});
    EXPECT_EQ(expected.CopyPixels(), surface.CopyPixels());
    EXPECT_EQ(1, plain.overlays);
}

// Two monitors: the primary with a task bar band, a second one left of and above it.
class PanelOnMonitors : public SyncPopupWindows {
protected:
    void SetUp() override {
        SyncPopupWindows::SetUp();
        gui::DisplayRecord display = gui::DefaultDisplay();
        // The primary's work area ends at 1040 and the monitor at 1080. The 40 rows between them
        // tell a placement by the full monitor from one by the work area.
        display.monitors = {{RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true},
                            {RECT{-1280, -200, 0, 824}, RECT{-1280, -200, 0, 824}, false}};
        previous_ = gui::SetDisplay(display);
    }
    void TearDown() override {
        // The display is put back before the base fixture is taken down, in the reverse order of
        // the set-up, so later tests do not see these monitors.
        gui::SetDisplay(previous_);
        SyncPopupWindows::TearDown();
    }
    // A live panel of 300 x 200 client pixels.
    void Open(TestPanel& panel) {
        ASSERT_TRUE(SUCCEEDED(panel.RunModeless(main_, SW_SHOW)));
        PumpMessages();
        // The flags make the zero position count for nothing; only the size changes. The client
        // checks below show that the frame takes no pixels from it, which the placement numbers
        // rely on.
        SetWindowPos(panel.m_hWnd, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client{};
        GetClientRect(panel.m_hWnd, &client);
        ASSERT_EQ(300, client.right);
        ASSERT_EQ(200, client.bottom);
    }
    gui::DisplayRecord previous_;
};

TEST_F(PanelOnMonitors, PlaceAtAnchorMovesTheWindowOnTheNearestMonitor) {
    struct Case {
        const char* name;
        POINT point;
        int32_t anchorHeight;
        POINT topLeft;
        int32_t offset;
        bool below;
    };
    // In the first row the panel would reach 860 + 200 = 1060, past the work area but within the
    // monitor, so it stays below at 852. The last point lies left of both monitors; the second is
    // nearest, and with 1500 px to its right edge the arrow goes 30 from the left: -1500 - 30 =
    // -1530.
    const Case cases[] = {
        {"over the task bar band still fits below (full monitor)", {1820, 860}, 20, {1550, 852}, -30, true},
        {"second monitor, no room below", {-200, 700}, 10, {-350, 482}, 150, false},
        {"nearest monitor of a point off every screen", {-1500, 300}, 0, {-1530, 292}, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPanel panel(false);
        Open(panel);
        panel.PlaceAtAnchor(c.point, c.anchorHeight);
        RECT r{};
        GetWindowRect(panel.m_hWnd, &r);
        EXPECT_EQ(c.topLeft.x, r.left);
        EXPECT_EQ(c.topLeft.y, r.top);
        EXPECT_EQ(c.offset, panel.ArrowOffset());
        EXPECT_EQ(c.below, panel.PlacedBelow());
        EXPECT_EQ(c.point.x, panel.AnchorPoint().x);
    }
}

TEST_F(PanelOnMonitors, AModelessRunPlacesOnlyAPanelWithAnAnchor) {
    TestPanel without(false);
    EXPECT_FALSE(without.HasAnchor());
    ASSERT_TRUE(SUCCEEDED(without.RunModeless(main_, SW_SHOW)));
    EXPECT_EQ(0, without.ArrowOffset()) << "never placed";
    EXPECT_FALSE(without.Modal());

    TestPanel with(false);
    // The anchor and its height are given before the run, which is the step that places the panel.
    // The checks after it are that the anchor is kept and the window is shown.
    with.SetAnchor(POINT{1820, 300});
    with.SetAnchorHeight(20);
    ASSERT_TRUE(SUCCEEDED(with.RunModeless(main_, SW_SHOW)));
    EXPECT_EQ(1820, with.AnchorPoint().x);
    PumpMessages();
    EXPECT_TRUE(IsWindowVisible(with.m_hWnd));
}

TEST_F(SyncPopupWindows, PanelsTakeTheirFrameSkinAtSetUp) {
    TestPanel callout(false);
    ASSERT_TRUE(SUCCEEDED(callout.RunModeless(main_, SW_SHOW)));
    // 259 is the value tooltip.cpp calls kPaintSelfMode. A callout panel uses it to draw its own
    // halves, while a plain one must report another mode and have a background instead.
    EXPECT_EQ(259, SendMessageW(callout.m_hWnd, JUX::kMsgGetPaintMode, 0, 0));
    TestPanel plain(true);
    ASSERT_TRUE(SUCCEEDED(plain.RunModeless(main_, SW_SHOW)));
    // The window keeps its own copy of the draw info: both must paint the same.
    const auto* kept =
        reinterpret_cast<const JUXGDI::SkinBkDrawInfo*>(SendMessageW(plain.m_hWnd, JUX::kMsgGetBackground, 0, 0));
    // The pointer is dereferenced below and is used only while the plain panel's window is alive.
    ASSERT_NE(nullptr, kept);
    JUXGDI::SkinMemorySurface got(JUXGDI::SkinRect{0, 0, 200, 120}, 0), expected(JUXGDI::SkinRect{0, 0, 200, 120}, 0);
    JUXGDI::DrawSkinDrawInfo(got, *kept, JUXGDI::SkinRect{0, 0, 200, 120});
    JUXGDI::DrawSkinDrawInfo(expected, Skin().SyncFloatingWindowBk, JUXGDI::SkinRect{0, 0, 200, 120});
    EXPECT_EQ(expected.CopyPixels(), got.CopyPixels());
    EXPECT_NE(259, SendMessageW(plain.m_hWnd, JUX::kMsgGetPaintMode, 0, 0));
}

TEST_F(SyncPopupWindows, ShowAndActivateBringsTheWindowBack) {
    Journal journal;
    TestPopup popup(journal);
    ASSERT_TRUE(popup.CreateModeless(main_));
    // Minimized and with another window in front, the popup has both states that ShowAndActivate
    // must undo.
    ShowWindow(popup.m_hWnd, SW_MINIMIZE);
    SetForegroundWindow(main_);
    PumpMessages();
    popup.ShowAndActivate();
    PumpMessages();
    EXPECT_FALSE(IsIconic(popup.m_hWnd));
    EXPECT_EQ(popup.m_hWnd, GetForegroundWindow());
}

// Pictures for a person to look at: <build>/screenshots/popups/panel_*.png.
TEST_F(PanelOnMonitors, PictureOfCalloutsAndAPlainPanel) {
    struct Shot {
        const char* file;
        bool plain;
        POINT point;
    };
    // The first point has 1520 px to its right and room below, so its panel starts at 370, 292.
    // The second has 100 px to its right and 80 below, so its panel goes above with the arrow 30
    // from the right.
    const Shot shots[] = {
        {"panel_callout_below.png", false, {400, 300}},
        {"panel_callout_above.png", false, {1820, 1000}},
        {"panel_plain.png", true, {400, 300}},
    };
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.file);
        TestPanel panel(s.plain);
        Open(panel);
        panel.PlaceAtAnchor(s.point, 16);
        // Open has already let the panel paint before it was placed. The repaint makes the picture
        // show the arrow of the new placement.
        InvalidateRect(panel.m_hWnd, nullptr, TRUE);
        PumpMessages();
        RECT r{};
        GetWindowRect(panel.m_hWnd, &r);
        // Covers the panel and its anchor point with 20 px around them. For the second shot the
        // panel spans 1550 to 1850 and 776 to 976, so the area runs from 1530, 756 to 1870, 1020.
        const RECT area{std::min(r.left, s.point.x) - 20, std::min(r.top, s.point.y) - 20,
                        std::max(r.right, s.point.x) + 20, std::max(r.bottom, s.point.y) + 20};
        const auto image = gui::ComposeArea(area, nullptr);
        ASSERT_GT(image.width, 0);
        std::vector<uint8_t> rgb;
        // Red, green and blue are taken from the low 24 bits and the top byte is dropped:
        // 0xFF102030 becomes 0x10, 0x20, 0x30.
        for (uint32_t p : image.pixels) {
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
        // Fails only when the picture cannot be written; its content is not compared.
        EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath(std::string("popups/") + s.file), image.width,
                                          image.height, rgb));
    }
}

}  // namespace
}  // namespace vesku::app
