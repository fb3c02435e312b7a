// The popup layout root with real windows on two monitors: sizing to content, height for width while
// the user drags, size limits, initial placement (corner, point, anchor), keep on screen, and full-window
// dragging off.
#include "ui/toolkit/layout/popup_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

namespace JUX {
namespace {

using vesku::test::CreateTestWindow;
using vesku::test::PumpMessages;
namespace gui = vesku::platform::gui;

SIZE SizeOf(const RECT& r) { return SIZE{r.right - r.left, r.bottom - r.top}; }
RECT WindowRectOf(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}
::testing::AssertionResult Same(const RECT& got, const RECT& want) {
    if (SameLayoutRect(got, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got {" << got.left << "," << got.top << "," << got.right << ","
                                         << got.bottom << "} want {" << want.left << "," << want.top << ","
                                         << want.right << "," << want.bottom << "}";
}

// A popup dialog with one text-like child whose height is 30000 / width (at least 100 wide).
class TestPopup : public CAlignedWndPopupDlg<TestPopup> {
public:
    // The child window needs the dialog as its parent, so the dialog is created first. The node
    // joins the layout last, when its window already exists.
    void Create(HWND owner, RECT rect) {
        m_hWnd = CreateTestWindow(
            0, WS_POPUP | WS_CAPTION | WS_THICKFRAME, owner,
            [this](HWND w, UINT m, WPARAM wp, LPARAM lp) { return Handle(w, m, wp, lp); }, rect);
        text.m_wnd.m_hWnd = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, m_hWnd, [](HWND, UINT m, WPARAM wp, LPARAM lp) {
            // Setting heightIndependent to 0 marks the height as depending on the width, which
            // goes with the answer to kMsgHeightForWidth below.
            if (m == kMsgSizeLimits) {
                auto* limits = reinterpret_cast<CAWSizeLimits*>(lp);
                limits->minWidth = 100;
                limits->heightIndependent = 0;
                return std::optional<LRESULT>{1};
            }
            if (m == kMsgHeightForWidth) {
                *reinterpret_cast<int32_t*>(wp) = 30000 / static_cast<int32_t>(lp);
                return std::optional<LRESULT>{1};
            }
            return std::optional<LRESULT>{};
        });
        text.m_hWeight = 1;  // takes the dialog's width
        AddChild(&text);
    }
    // The child node is a member of this object, so it is detached before the members are
    // destroyed. The window goes while the object is still alive because its message handler
    // captures `this`.
    ~TestPopup() override {
        DetachAllChildren();
        if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
    }
    // A client rectangle starts at 0,0, so its right and bottom are the client's width and height.
    // The difference from the window is 8 x 28 with the frame that Handle sets.
    SIZE Frame() const {
        RECT window{}, client{};
        GetWindowRect(m_hWnd, &window);
        GetClientRect(m_hWnd, &client);
        return SIZE{(window.right - window.left) - client.right, (window.bottom - window.top) - client.bottom};
    }

    HWND m_hWnd = nullptr;
    CAlignedWndDlgItem<CPlainWindow> text;
    std::vector<RECT> movedOnScreen;

private:
    std::optional<LRESULT> Handle(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        // Window creation sends messages before it returns the handle, and the layout root reaches
        // its window through m_hWnd, so the first message sets it.
        if (m_hWnd == nullptr) m_hWnd = w;
        if (m == WM_NCCALCSIZE) {  // a frame of 4 pixels with a 24-pixel caption
            // With a nonzero wParam the message carries NCCALCSIZE_PARAMS, otherwise a plain RECT.
            RECT* r = wp ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0] : reinterpret_cast<RECT*>(lp);
            *r = RECT{r->left + 4, r->top + 24, r->right - 4, r->bottom - 4};
            return 0;
        }
        // Reports the frame as the dialog's content size, so the root adds 8 x 28 to the client
        // size it computes.
        if (m == kMsgContentSize) {
            *reinterpret_cast<SIZE*>(lp) = Frame();
            return 1;
        }
        if (m == kMsgMovingOnScreen) {
            // Copies the rectangle, since the pointer is valid only during the message.
            movedOnScreen.push_back(*reinterpret_cast<RECT*>(lp));
            return 0;
        }
        LRESULT result = 0;
        if (ProcessLayoutMessage(w, m, wp, lp, result)) return result;
        // An empty result leaves the message to the test window's default handling.
        return std::nullopt;
    }
};

// Two monitors of 1000 x 800 side by side. The work areas differ from the full areas at the bottom
// of the first (760) and at the top of the second (30), so a mix-up of the two shows in the
// positions.
class PopupLayout : public ::testing::Test {
protected:
    void SetUp() override {
        gui::DisplayRecord two = gui::DefaultDisplay();
        two.monitors = {{{0, 0, 1000, 800}, {0, 0, 1000, 760}, true}, {{1000, 0, 2000, 800}, {1000, 30, 2000, 800}}};
        previous = gui::SetDisplay(two);
    }
    void TearDown() override {
        // Drains posted layout passes while the test's display is still in place, so that none is
        // left for the next test.
        PumpMessages();
        gui::SetDisplay(previous);
    }
    void SetDragFullWindows(bool on) {
        // Changes one field of the current record and keeps the two monitors; TearDown restores
        // the record saved in SetUp.
        gui::DisplayRecord display = gui::CurrentDisplay();
        display.dragFullWindows = on ? TRUE : FALSE;
        gui::SetDisplay(display);
    }
    gui::DisplayRecord previous;
};

TEST_F(PopupLayout, TheConstructedRootWaitsForItsFirstPlacement) {
    TestPopup popup;
    EXPECT_TRUE(popup.PlacementPending());
    EXPECT_FALSE(popup.Busy());
    EXPECT_FALSE(popup.HasSavedSize());
    EXPECT_EQ(1, popup.Placement().heightIndependent);
    // 0x22 is kPlaceHCenter | kPlaceVCenter.
    EXPECT_EQ(0x22u, popup.m_placementFlags);
    // 10 is kLayoutKeepOnScreen | kLayoutNotifyMove, so the default first pass neither sizes from
    // the limits nor places.
    EXPECT_EQ(10u, popup.m_initialLayoutFlags);
}

TEST_F(PopupLayout, TheHeightFollowsTheWidthAndADraggedBottomEdgeKeepsIt) {
    TestPopup popup;
    popup.Create(nullptr, {100, 100, 150, 150});
    // The configured minimum of 200 beats the child's 100, so the client becomes 200 x 150 and the
    // window 208 x 178.
    popup.SetPlacement(CAWPlacement{{200, 0}, {0, 0}, 1});
    const SIZE frame = popup.Frame();
    ASSERT_EQ(8, frame.cx);
    ASSERT_EQ(28, frame.cy);
    RECT window = WindowRectOf(popup.m_hWnd);
    EXPECT_EQ(200 + frame.cx, SizeOf(window).cx);
    EXPECT_EQ(150 + frame.cy, SizeOf(window).cy);  // 30000 / 200

    // Widening to 300 by the right edge: the height becomes 100.
    RECT dragged{window.left, window.top, window.left + 300 + frame.cx, window.bottom};
    // The rectangle is corrected in place: the client width of 300 lies within the limits and
    // stays, and the bottom moves to top + 100 + 28.
    EXPECT_EQ(TRUE, SendMessageW(popup.m_hWnd, WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&dragged)));
    EXPECT_EQ(300 + frame.cx, SizeOf(dragged).cx);
    EXPECT_EQ(100 + frame.cy, SizeOf(dragged).cy);

    // Pulling the bottom edge down changes nothing.
    RECT taller = dragged;
    taller.bottom += 120;
    // The width is unchanged, so the height needed is 128 again and the extra 120 pixels are
    // dropped.
    SendMessageW(popup.m_hWnd, WM_SIZING, WMSZ_BOTTOM, reinterpret_cast<LPARAM>(&taller));
    EXPECT_TRUE(Same(taller, dragged));
}

TEST_F(PopupLayout, DraggingTheLeftEdgeStopsAtTheMaximumAndTheRightAtTheMinimum) {
    TestPopup popup;
    popup.Create(nullptr, {300, 100, 350, 150});
    // Starts at the minimum, 150 client pixels wide, which leaves room to drag outward to 250.
    popup.SetPlacement(CAWPlacement{{150, 0}, {250, 0}, 1});
    const SIZE frame = popup.Frame();
    const RECT window = WindowRectOf(popup.m_hWnd);
    // The client would be 150 + 400 = 550 wide, 300 over the maximum, so the left edge comes back
    // by 300 and the right edge stays.
    RECT wide{window.left - 400, window.top, window.right, window.bottom};
    SendMessageW(popup.m_hWnd, WM_SIZING, WMSZ_LEFT, reinterpret_cast<LPARAM>(&wide));
    EXPECT_EQ(window.right, wide.right);
    EXPECT_EQ(window.right - 250 - frame.cx, wide.left);
    EXPECT_EQ(120 + frame.cy, SizeOf(wide).cy);  // 30000 / 250
    // An outer width of 20 leaves 12 client pixels, 138 short of the minimum, so the right edge
    // moves to left + 158.
    RECT narrow{window.left, window.top, window.left + 20, window.bottom};
    SendMessageW(popup.m_hWnd, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&narrow));
    EXPECT_EQ(window.left + 150 + frame.cx, narrow.right);
    EXPECT_EQ(200 + frame.cy, SizeOf(narrow).cy);  // 30000 / 150
}

TEST_F(PopupLayout, InitialPlacementTable) {
    // The anchor sits on the second monitor (work area {1000, 30, 2000, 800}).
    HWND anchor = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {1200, 200, 1600, 600});
    // Rules: 0 the work area's corner, 1 and 2 at a point, 3 centred on the anchor, 4 against a
    // minimised anchor's restored rectangle. Expected positions depend on the dialog's size (frame).
    for (int rule = 0; rule < 5; ++rule) {
        TestPopup popup;
        popup.Create(nullptr, {10, 10, 60, 60});
        // Set before SetPlacement, whose pass uses up the pending placement.
        popup.m_anchor = anchor;
        switch (rule) {
            case 0:
                popup.m_placementFlags = kPlaceWorkAreaCorner;
                break;
            case 1:
                popup.m_placementFlags = kPlaceAtPoint | kPlaceRight | kPlaceBottom;
                popup.m_placementPoint = {900, 700};
                break;
            case 2:
                popup.m_placementFlags = kPlaceAtPoint | kPlaceHCenter | kPlaceTop;
                popup.m_placementPoint = {500, 100};
                break;
            case 3:
                popup.m_placementFlags = kPlaceHCenter | kPlaceVCenter;
                break;
            case 4:
                popup.m_placementFlags = kPlaceRight | kPlaceTop;
                // The anchor stays minimised from here on, so this rule has to be the last one.
                ShowWindow(anchor, SW_MINIMIZE);  // its restored rectangle counts
                break;
        }
        // In each round the dialog ends up 208 x 178: a client of 200 x 150 plus the frame.
        popup.SetPlacement(CAWPlacement{{200, 0}, {0, 0}, 1});
        const RECT got = WindowRectOf(popup.m_hWnd);
        const SIZE size = SizeOf(got);
        POINT want{};
        switch (rule) {
            case 0:
                // Works out to 1792, 622, the bottom-right corner of the second monitor, although
                // the dialog was created on the first.
                want = {2000 - size.cx, 800 - size.cy};
                break;
            case 1:
                want = {900 - size.cx, 700 - size.cy};
                break;
            case 2:
                // The point is the middle of the top edge: 500 - 104 = 396.
                want = {500 - size.cx / 2, 100};
                break;
            case 3:
                // The anchor's centre is 1400, 400, which puts the dialog at 1296, 311.
                want = {1200 + 200 - size.cx / 2, 200 + 200 - size.cy / 2};
                break;
            case 4:
                want = {1600 - size.cx, 200};
                break;
        }
        EXPECT_EQ(want.x, got.left) << rule;
        EXPECT_EQ(want.y, got.top) << rule;
        EXPECT_FALSE(popup.PlacementPending()) << rule;
    }
    DestroyWindow(anchor);
}

TEST_F(PopupLayout, WithoutAnAnchorTheOwnerIsTheAnchor) {
    HWND owner = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {100, 100, 500, 300});
    TestPopup popup;
    popup.Create(owner, {10, 10, 60, 60});
    popup.m_placementFlags = kPlaceLeft | kPlaceBottom;
    popup.SetPlacement(CAWPlacement{{200, 0}, {0, 0}, 1});
    const RECT got = WindowRectOf(popup.m_hWnd);
    // The pass stores the owner it found in m_anchor.
    EXPECT_EQ(owner, popup.m_anchor);
    EXPECT_EQ(100, got.left);
    // The bottom edges line up, so a dialog 178 high starts at 122.
    EXPECT_EQ(300, got.bottom);
    // Destroying an owner also destroys the windows it owns. The dialog goes first and its handle
    // is cleared, so that the destructor does not destroy it a second time.
    DestroyWindow(popup.m_hWnd);
    popup.m_hWnd = nullptr;
    DestroyWindow(owner);
}

TEST_F(PopupLayout, KeepOnScreenMovesTheDialogBackAndTellsItUnderFlag8) {
    // `start` is the rectangle the dialog is created with. `notified` tells whether
    // kMsgMovingOnScreen is expected, which takes both flags and an actual move.
    struct Case {
        uint32_t flags;
        RECT start;
        POINT wantTopLeft;
        bool notified;
    } const cases[] = {
        {kLayoutKeepOnScreen | kLayoutNotifyMove, {100, -50, 300, 150}, {100, 0}, true},  // above the area
        {kLayoutKeepOnScreen, {100, -50, 300, 150}, {100, 0}, false},
        // Past the second monitor's corner: 184 high once laid out (client 192 wide, 156 high, frame 28).
        {kLayoutKeepOnScreen, {1850, 700, 2050, 900}, {1800, 616}, false},
        {kLayoutKeepOnScreen | kLayoutNotifyMove, {100, 100, 300, 300}, {100, 100}, false},  // on screen
        {kLayoutNotifyMove, {100, -50, 300, 150}, {100, -50}, false},                        // no keep-on-screen asked
    };
    for (const Case& c : cases) {
        TestPopup popup;
        popup.Create(nullptr, c.start);
        // None of the cases has the sizing flag, so the width of 200 stays, just the height is
        // corrected to 184, and no initial placement moves the dialog. In the third case the
        // window then ends at 2050, 884 against an area ending at 2000, 800, which gives a move of
        // -50, -84.
        SendMessageW(popup.m_hWnd, kMsgLayoutPass, c.flags, 0);
        const RECT got = WindowRectOf(popup.m_hWnd);
        EXPECT_EQ(c.wantTopLeft.x, got.left) << c.start.left << " " << c.flags;
        EXPECT_EQ(c.wantTopLeft.y, got.top) << c.start.left << " " << c.flags;
        // An assertion rather than an expectation, because the check below indexes the first
        // entry.
        ASSERT_EQ(c.notified ? 1u : 0u, popup.movedOnScreen.size());
        if (c.notified) {
            // The announced rectangle has the corrected height too, so it equals the final window
            // rectangle in full.
            EXPECT_TRUE(Same(popup.movedOnScreen[0], got));
        }
    }
}

TEST_F(PopupLayout, InitDialogPostsTheInitialPassWhichPullsTheDialogOnScreen) {
    TestPopup popup;
    popup.Create(nullptr, {100, -50, 300, 150});
    // Sent by hand, since the test window is not created from a dialog template.
    SendMessageW(popup.m_hWnd, WM_INITDIALOG, 0, 0);
    EXPECT_EQ(-50, WindowRectOf(popup.m_hWnd).top);  // posted, not yet run
    PumpMessages();
    EXPECT_EQ(0, WindowRectOf(popup.m_hWnd).top);
    // The default initial flags include kLayoutNotifyMove, so the one move is announced once.
    EXPECT_EQ(1u, popup.movedOnScreen.size());
}

TEST_F(PopupLayout, WithFullWindowDraggingOffTheSizeIsAppliedOnceAfterTheDrag) {
    // Switched off before the dialog exists, so that its passes and size messages see the same
    // setting throughout.
    SetDragFullWindows(false);
    TestPopup popup;
    popup.Create(nullptr, {100, 100, 150, 150});
    popup.SetPlacement(CAWPlacement{{100, 0}, {0, 0}, 1});
    const SIZE frame = popup.Frame();
    // No live adjustment while dragging.
    RECT dragged = WindowRectOf(popup.m_hWnd);
    dragged.right += 500;
    LRESULT sizing = SendMessageW(popup.m_hWnd, WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&dragged));
    // The root leaves WM_SIZING unhandled in this mode, so the result is not the TRUE of a
    // corrected rectangle.
    EXPECT_EQ(0, sizing);
    // The drag's end: one size change to 200 x 500 client pixels.
    SetWindowPos(popup.m_hWnd, nullptr, 0, 0, 200 + frame.cx, 500 + frame.cy, SWP_NOMOVE | SWP_NOZORDER);
    // The height is still the dragged one, because WM_SIZE only saved the size and posted a pass.
    EXPECT_EQ(500 + frame.cy, SizeOf(WindowRectOf(popup.m_hWnd)).cy);
    EXPECT_TRUE(popup.HasSavedSize());
    PumpMessages();
    const SIZE size = SizeOf(WindowRectOf(popup.m_hWnd));
    EXPECT_EQ(200 + frame.cx, size.cx);
    // The saved width of 200 is kept, but the saved height of 500 gives way to the 30000 / 200 =
    // 150 that the child needs.
    EXPECT_EQ(150 + frame.cy, size.cy);
    // A new placement record forgets the saved size: back to the minimum.
    popup.SetPlacement(CAWPlacement{{100, 0}, {0, 0}, 1});
    EXPECT_FALSE(popup.HasSavedSize());
    // With the saved width gone, the client falls back from 200 to the minimum of 100.
    EXPECT_EQ(100 + frame.cx, SizeOf(WindowRectOf(popup.m_hWnd)).cx);
}

TEST_F(PopupLayout, NcCreateResetsTheConstraints) {
    TestPopup popup;
    popup.Create(nullptr, {100, 100, 150, 150});
    // The values checked below differ from the defaults, so the reset is visible in each. The pass
    // this sends also completes the placement.
    popup.SetPlacement(CAWPlacement{{120, 40}, {400, 500}, 0});
    EXPECT_FALSE(popup.PlacementPending());
    LRESULT result = 0;
    // Calls the handler directly, as the window already exists. It returns false so that the rest
    // of the message chain still sees WM_NCCREATE.
    EXPECT_FALSE(popup.ProcessLayoutMessage(popup.m_hWnd, WM_NCCREATE, 0, 0, result));
    EXPECT_TRUE(popup.PlacementPending());
    EXPECT_EQ(0, popup.Placement().minSize.cx);
    EXPECT_EQ(0, popup.Placement().maxSize.cy);
    EXPECT_EQ(1, popup.Placement().heightIndependent);
}

}  // namespace
}  // namespace JUX
