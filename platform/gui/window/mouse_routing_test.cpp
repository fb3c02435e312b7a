// Mouse input: routing and hit testing on one scene, capture, WM_SETCURSOR, double clicks, cursors
// and the last input time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectMouseButton;
using platform::gui::InjectMouseMove;
using platform::gui::MouseButton;
using ::testing::ElementsAre;

// Only injects; nothing reaches a window until the caller reads the queue. The double click tests
// rely on this: they move the clock between two Clicks and retrieve the messages afterwards.
void Click(POINT point, MouseButton button = MouseButton::kLeft) {
    InjectMouseMove(point);
    InjectMouseButton(button, true, point);
    InjectMouseButton(button, false, point);
}

// What one injected event came to: the window that got a mouse message, the hit code its
// WM_SETCURSOR carried, the message and its lParam point.
struct Routed {
    std::string window;
    // HTNOWHERE when no WM_SETCURSOR came first, as happens while the mouse is captured.
    int hit;
    UINT message;
    // Client messages carry client coordinates and non-client ones screen coordinates: {5, 5}
    // inside the button, but {150, 110} on the caption.
    POINT point;
    bool operator==(const Routed& o) const {
        return window == o.window && hit == o.hit && message == o.message && point.x == o.point.x &&
               point.y == o.point.y;
    }
};
// Lets gtest print readable values when a comparison of routed lists fails.
std::ostream& operator<<(std::ostream& out, const Routed& r) {
    return out << r.window << " hit " << r.hit << " " << MessageName(r.message) << " (" << r.point.x << "," << r.point.y
               << ")";
}

// Client and non-client mouse messages lie in two separate ranges. The client range ends at
// WM_MOUSEWHEEL, so the X buttons and the horizontal wheel are not counted.
bool IsMouse(UINT message) {
    return (message >= WM_MOUSEFIRST && message <= WM_MOUSEWHEEL) ||
           (message >= WM_NCMOUSEMOVE && message <= WM_NCMBUTTONDBLCLK);
}

// The routing scene: a dialog with a caption band and a bottom-right grip, a panel holding a button,
// a static that answers HTTRANSPARENT, a disabled and a hidden child; a round-region window; a layered
// popup with a clear margin over the dialog's corner; a foreign window over part of the caption; a
// disabled top-level window.
class Routing : public ::testing::Test {
protected:
    // Child rectangles are relative to the parent, and these popups have no frame. The button
    // therefore starts on screen at 100 + 10 + 10 = 120 across and 100 + 30 + 10 = 140 down, which
    // makes screen point {125, 145} its client point {5, 5}.
    void SetUp() override {
        dialog = Make(0, WS_POPUP | WS_VISIBLE, nullptr, {100, 100, 500, 400}, "dialog", [](HWND w, LPARAM lParam) {
            // WM_NCHITTEST carries screen coordinates, so they are compared with the window
            // rectangle and not the client one. The caption covers y 100 to 119, and the grip
            // starts at {495, 395}. Any other point gets the default answer.
            POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            RECT r;
            GetWindowRect(w, &r);
            if (p.y < r.top + 20) return std::optional<LRESULT>(HTCAPTION);
            if (p.x >= r.right - 5 && p.y >= r.bottom - 5) return std::optional<LRESULT>(HTBOTTOMRIGHT);
            return std::optional<LRESULT>();
        });
        panel = Make(0, WS_CHILD | WS_VISIBLE, dialog, {10, 30, 210, 230}, "panel");
        button = Make(0, WS_CHILD | WS_VISIBLE, panel, {10, 10, 60, 40}, "button");
        // HTTRANSPARENT sends the search on to the window beneath in the same thread, here the
        // dialog: {330, 140} arrives there as {230, 40}.
        label = Make(0, WS_CHILD | WS_VISIBLE, dialog, {220, 30, 300, 80}, "static",
                     [](HWND, LPARAM) { return std::optional<LRESULT>(HTTRANSPARENT); });
        disabled = Make(0, WS_CHILD | WS_VISIBLE | WS_DISABLED, dialog, {220, 100, 300, 150}, "disabled");
        hidden = Make(0, WS_CHILD, dialog, {220, 160, 300, 210}, "hidden");
        round = Make(0, WS_POPUP | WS_VISIBLE, nullptr, {600, 100, 700, 200}, "round");
        // The region is in window coordinates and its right and bottom edges are exclusive, hence
        // 101 for a window of 100. Corner ellipses of 100 make it a circle: {2, 2} is outside,
        // {50, 50} inside. The window owns the region after this call, so it must not be deleted
        // here.
        SetWindowRgn(round, CreateRoundRectRgn(0, 0, 101, 101, 100, 100), FALSE);
        layered = Make(WS_EX_LAYERED, WS_POPUP | WS_VISIBLE, nullptr, {450, 300, 550, 380}, "layered");
        {
            // The canvas starts with alpha 0, and the loops make all but a 10 pixel margin opaque.
            // Screen point {455, 340} is image point {5, 40}, which is clear, so the dialog below
            // gets it; {500, 340} is {50, 40}, which is opaque.
            Canvas image(100, 80, 0);
            for (int y = 10; y < 70; ++y)
                for (int x = 10; x < 90; ++x) image.at(x, y) = 0xFF204060;
            SIZE size{100, 80};
            POINT origin{0, 0};
            // A constant alpha of 255 with AC_SRC_ALPHA leaves the alpha of each pixel as the only
            // thing that decides.
            BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
            UpdateLayeredWindow(layered, nullptr, nullptr, &size, image.dc(), &origin, 0, &blend, ULW_ALPHA);
        }
        // Never given an image, so although it is visible the mouse passes it by.
        unpushed = Make(WS_EX_LAYERED, WS_POPUP | WS_VISIBLE, nullptr, {600, 300, 650, 350}, "unpushed");
        offTop = Make(0, WS_POPUP | WS_VISIBLE | WS_DISABLED, nullptr, {800, 500, 900, 600}, "off");
        // It covers the caption from x 400 to 519 and reaches down to y 149. {450, 120} is
        // therefore taken from the dialog, while {480, 160} is not.
        foreign = platform::gui::CreateForeignWindow(4242, RECT{400, 100, 520, 150});
        platform::gui::RaiseForeignWindow(foreign);
        // It has no procedure and does not come from Make, so its name is entered by hand.
        names[foreign] = "foreign";
        // Clears what creation queued, so a spy made later sees what its own test causes.
        PumpMessages();
    }
    void TearDown() override {
        platform::gui::DestroyForeignWindow(foreign);
        // Only top-level windows are listed, because the children go with the dialog. This happens
        // before the fixture is destroyed, which matters because the window procedures hold a
        // pointer to it.
        for (HWND w : {dialog, round, layered, unpushed, offTop}) DestroyWindow(w);
        PumpMessages();
    }

    using HitAnswer = std::function<std::optional<LRESULT>(HWND, LPARAM)>;
    // The name is stored only after creation returns. The procedure answers WM_NCHITTEST through
    // hit if one was given, and reads parentWinsCursor afresh on each WM_SETCURSOR, so a test can
    // switch it at any time.
    HWND Make(DWORD ex, DWORD style, HWND parent, RECT rect, std::string name, HitAnswer hit = {}) {
        HWND w = CreateTestWindow(
            ex, style, parent,
            [this, hit](HWND w, UINT m, WPARAM, LPARAM l) {
                if (m == WM_NCHITTEST && hit) return hit(w, l);
                if (m == WM_SETCURSOR && parentWinsCursor && w == dialog) return std::optional<LRESULT>(TRUE);
                return std::optional<LRESULT>();
            },
            rect);
        names[w] = name;
        return w;
    }
    // Looks up with count first so that asking about an unknown window adds no entry. "?" is a
    // window without a name, "none" a null handle.
    std::string Name(HWND w) { return names.count(w) ? names[w] : (w ? "?" : "none"); }

    // Moves the mouse to point and reports where the move went.
    std::vector<Routed> MoveTo(POINT point) {
        // The spy must exist before the pump, since the cursor request and the dispatch both
        // happen there.
        MessageSpy spy;
        InjectMouseMove(point);
        PumpMessages();
        return Collect(spy);
    }
    // Pairs each dispatched mouse message with the WM_SETCURSOR sent before it. The default
    // handling passes WM_SETCURSOR up to the parents, so one event can give several sends; haveHit
    // keeps the first and is cleared once the mouse message is stored.
    std::vector<Routed> Collect(const MessageSpy& spy) {
        std::vector<Routed> out;
        int hit = HTNOWHERE;
        bool haveHit = false;
        for (const auto& e : spy.Entries()) {
            if (e.kind == MessageSpy::Kind::kSent && e.message == WM_SETCURSOR && !haveHit) {
                // The hit code is a signed 16-bit value. Without the cast, a negative code such as
                // HTTRANSPARENT (-1) would read as 65535.
                hit = static_cast<SHORT>(LOWORD(e.lParam));
                haveHit = true;
            }
            if (e.kind == MessageSpy::Kind::kDispatched && IsMouse(e.message)) {
                out.push_back(Routed{Name(e.window), hit, e.message, {GET_X_LPARAM(e.lParam), GET_Y_LPARAM(e.lParam)}});
                haveHit = false;
            }
        }
        return out;
    }

    FakeClock clock;
    HWND dialog, panel, button, label, disabled, hidden, round, layered, unpushed, offTop, foreign;
    std::map<HWND, std::string> names;
    bool parentWinsCursor = false;
};

// The list of messages and WindowFromPoint are checked apart because they can differ: over the
// foreign window and the disabled popup no message arrives, yet WindowFromPoint still names the
// window.
TEST_F(Routing, EachPointReachesItsWindowWithItsCodeAndCoordinates) {
    struct Case {
        POINT point;
        std::vector<Routed> routed;
        std::string fromPoint;  // WindowFromPoint's answer
    };
    const Case cases[] = {
        {{150, 110}, {{"dialog", HTCAPTION, WM_NCMOUSEMOVE, {150, 110}}}, "dialog"},
        {{125, 145}, {{"button", HTCLIENT, WM_MOUSEMOVE, {5, 5}}}, "button"},
        {{200, 250}, {{"panel", HTCLIENT, WM_MOUSEMOVE, {90, 120}}}, "panel"},
        {{330, 140}, {{"dialog", HTCLIENT, WM_MOUSEMOVE, {230, 40}}}, "dialog"},   // through the static
        {{330, 210}, {{"dialog", HTCLIENT, WM_MOUSEMOVE, {230, 110}}}, "dialog"},  // the disabled child's
        {{330, 270}, {{"dialog", HTCLIENT, WM_MOUSEMOVE, {230, 170}}}, "dialog"},  // the hidden child's
        {{497, 397}, {{"dialog", HTBOTTOMRIGHT, WM_NCMOUSEMOVE, {497, 397}}}, "dialog"},
        {{500, 340}, {{"layered", HTCLIENT, WM_MOUSEMOVE, {50, 40}}}, "layered"},
        {{455, 340}, {{"dialog", HTCLIENT, WM_MOUSEMOVE, {355, 240}}}, "dialog"},  // the clear margin
        {{545, 375}, {}, "none"},                                                  // margin over nothing
        {{650, 150}, {{"round", HTCLIENT, WM_MOUSEMOVE, {50, 50}}}, "round"},
        {{602, 102}, {}, "none"},  // outside the round region
        {{625, 325}, {}, "none"},  // a layered window before its first image
        {{450, 120}, {}, "foreign"},
        {{480, 160}, {{"dialog", HTCLIENT, WM_MOUSEMOVE, {380, 60}}}, "dialog"},  // just under the foreign one
        {{850, 550}, {}, "off"},  // a disabled top-level window takes nothing
        {{1000, 900}, {}, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.routed, MoveTo(c.point)) << c.point.x << "," << c.point.y;
        EXPECT_EQ(c.fromPoint, Name(WindowFromPoint(c.point))) << c.point.x << "," << c.point.y;
        // The cursor position follows the move even when no window received it.
        POINT cursor{};
        GetCursorPos(&cursor);
        EXPECT_EQ(c.point.x, cursor.x);
    }
}

// All events are injected before the first is read, so each wParam must show the buttons as they
// were at its own event, not at retrieval. A press includes its own button and a release no longer
// does: releasing right with left still held gives MK_LBUTTON alone.
TEST_F(Routing, PressesBecomeButtonMessagesWithTheButtonStateInWParam) {
    MessageSpy spy;
    InjectMouseMove({125, 145});
    InjectMouseButton(MouseButton::kLeft, true, {125, 145});
    InjectMouseButton(MouseButton::kRight, true, {126, 145});
    InjectMouseButton(MouseButton::kRight, false, {126, 145});
    InjectMouseButton(MouseButton::kLeft, false, {126, 145});
    // No move precedes this press; the press is routed by its own point. Being non-client, it
    // carries the hit code in wParam instead of the button state.
    InjectMouseButton(MouseButton::kLeft, true, {150, 110});
    InjectMouseButton(MouseButton::kLeft, false, {150, 110});
    PumpMessages();
    std::vector<std::pair<UINT, WPARAM>> got;
    for (const auto& e : spy.Entries())
        if (e.kind == MessageSpy::Kind::kDispatched && IsMouse(e.message)) got.emplace_back(e.message, e.wParam);
    EXPECT_THAT(
        got, ElementsAre(std::pair<UINT, WPARAM>{WM_MOUSEMOVE, 0}, std::pair<UINT, WPARAM>{WM_LBUTTONDOWN, MK_LBUTTON},
                         std::pair<UINT, WPARAM>{WM_RBUTTONDOWN, MK_LBUTTON | MK_RBUTTON},
                         std::pair<UINT, WPARAM>{WM_RBUTTONUP, MK_LBUTTON}, std::pair<UINT, WPARAM>{WM_LBUTTONUP, 0},
                         // The caption press starts the move loop, which takes the release.
                         std::pair<UINT, WPARAM>{WM_NCLBUTTONDOWN, HTCAPTION}));
}

TEST_F(Routing, TheCaptorGetsEveryMoveInClientCoordinates) {
    // SetCapture returns the previous captor, and there was none.
    EXPECT_EQ(nullptr, SetCapture(button));
    EXPECT_EQ(button, GetCapture());
    // The button's client origin is {120, 140} on screen, so {900, 50} becomes {780, -90}; points
    // outside the captor give values beyond its size or below zero. The hit stays HTNOWHERE
    // because a captured move sends no WM_SETCURSOR.
    EXPECT_EQ((std::vector<Routed>{{"button", HTNOWHERE, WM_MOUSEMOVE, {780, -90}}}), MoveTo({900, 50}));
    // This point lies over the foreign window, which gets moves of its own again only after the
    // release below.
    EXPECT_EQ((std::vector<Routed>{{"button", HTNOWHERE, WM_MOUSEMOVE, {330, -20}}}), MoveTo({450, 120}));
    ReleaseCapture();
    EXPECT_EQ(nullptr, GetCapture());
    EXPECT_EQ((std::vector<Routed>{}), MoveTo({450, 120}));  // the foreign window's again
}

TEST_F(Routing, CaptureChangesAreToldOnReleaseStealHideAndDestroy) {
    HWND extra = Make(0, WS_CHILD | WS_VISIBLE, dialog, {300, 200, 350, 250}, "extra");
    MessageSpy spy({WM_CAPTURECHANGED, WM_DESTROY, WM_CANCELMODE, WM_ENABLE});
    spy.Name(button, "button");
    spy.Name(panel, "panel");
    spy.Name(extra, "extra");
    spy.Name(label, "static");

    SetCapture(button);
    ReleaseCapture();  // lParam 0
    // Taking a free mouse tells nobody; only a captor that loses it is told. That is why this line
    // adds nothing to the expected list.
    SetCapture(button);
    EXPECT_EQ(button, SetCapture(panel));  // stolen: lParam the panel
    SetCapture(extra);
    DestroyWindow(extra);  // the captor destroyed: told before WM_DESTROY
    // The destroyed captor has already lost the capture, so this call sends no message either.
    SetCapture(label);
    ShowWindow(label, SW_HIDE);
    EXPECT_EQ(nullptr, GetCapture());
    SetCapture(button);
    EnableWindow(button, FALSE);  // WM_CANCELMODE first; its default releases the capture
    EXPECT_EQ(nullptr, GetCapture());
    // The number after "sent" is the depth. The button's last WM_CAPTURECHANGED has depth 2
    // because the default handling of WM_CANCELMODE releases the capture while that send is still
    // running.
    EXPECT_THAT(spy.Lines(),
                ElementsAre("sent 1 button WM_CAPTURECHANGED", "sent 1 button WM_CAPTURECHANGED",
                            "sent 1 panel WM_CAPTURECHANGED", "sent 1 extra WM_CAPTURECHANGED",
                            "sent 1 extra WM_DESTROY", "sent 1 static WM_CAPTURECHANGED", "sent 1 button WM_CANCELMODE",
                            "sent 2 button WM_CAPTURECHANGED", "sent 1 button WM_ENABLE"));
    std::vector<LPARAM> newCaptors;
    for (const auto& e : spy.Entries())
        if (e.message == WM_CAPTURECHANGED) newCaptors.push_back(e.lParam);
    // lParam names the window that gains the mouse. It is 0 after a release, a destroy, a hide or
    // a disable, where nobody takes over.
    EXPECT_THAT(newCaptors, ElementsAre(0, reinterpret_cast<LPARAM>(panel), reinterpret_cast<LPARAM>(extra), 0, 0, 0));
}

TEST_F(Routing, CaptureGoesWhenActivationLeavesTheApplication) {
    // The dialog is made active first, so that there is an activation to lose to the foreign
    // window.
    SetActiveWindow(dialog);
    SetCapture(button);
    MessageSpy spy({WM_CAPTURECHANGED});
    platform::gui::ActivateForeignWindow(foreign);
    EXPECT_EQ(nullptr, GetCapture());
    ASSERT_EQ(1u, spy.Entries().size());
    EXPECT_EQ(button, spy.Entries()[0].window);
    // The foreign window becomes active but does not become the captor, so no new captor is named.
    EXPECT_EQ(0, spy.Entries()[0].lParam);
}

TEST_F(Routing, HttransparentPassesOnlyToWindowsOfTheSameThread) {
    // Another thread's window under a transparent popup of ours: the point stays with the popup.
    std::atomic<HWND> under{nullptr};
    std::atomic<bool> done{false};
    std::thread other([&] {
        // WS_EX_NOACTIVATE on both popups keeps activation out of this test.
        under = CreateTestWindow(WS_EX_NOACTIVATE, WS_POPUP | WS_VISIBLE, nullptr, {}, {300, 120, 420, 200});
        MSG msg;
        while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        // A window must be destroyed on the thread that created it, so this thread does it itself
        // once its loop ends.
        DestroyWindow(under);
    });
    while (under == nullptr) {
        PumpMessages();  // serves what the other thread sends meanwhile
        std::this_thread::yield();
    }
    // Made only after the other thread's window exists, so it comes to lie above it on the same
    // rectangle.
    HWND glass = Make(WS_EX_NOACTIVATE, WS_POPUP | WS_VISIBLE, nullptr, {300, 120, 420, 200}, "glass",
                      [](HWND, LPARAM) { return std::optional<LRESULT>(HTTRANSPARENT); });
    EXPECT_EQ(glass, WindowFromPoint({330, 140}));
    done = true;
    // The flag alone would not wake the other thread from GetMessageW. It is set before the post,
    // so the loop finds it set when the message arrives.
    PostMessageW(under, WM_NULL, 0, 0);
    other.join();
    // With nothing of another thread between them, it passes on through the static to the dialog.
    EXPECT_EQ(dialog, WindowFromPoint({330, 140}));
    DestroyWindow(glass);
}

TEST_F(Routing, SetCursorAsksTheParentFirstThenUsesTheClassOrSizingCursor) {
    // Starts from no cursor, so the value checked next must come from the move.
    SetCursor(nullptr);
    // This point is on the dialog's grip, where HTBOTTOMRIGHT selects the diagonal sizing cursor.
    MoveTo({497, 397});
    EXPECT_EQ(LoadCursorW(nullptr, IDC_SIZENWSE), GetCursor());
    // The cursor belongs to the class, not to this one window, so the last line sets it back for
    // other windows of the class.
    SetClassLongPtrW(button, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(LoadCursorW(nullptr, IDC_HAND)));
    MoveTo({125, 145});
    EXPECT_EQ(LoadCursorW(nullptr, IDC_HAND), GetCursor());
    SetCursor(nullptr);
    // The request starts at the button and is passed up through the panel to the dialog before
    // anyone sets a cursor. TRUE from the dialog ends it there, so the cursor stays null.
    parentWinsCursor = true;  // the dialog answers TRUE: nothing below it sets a cursor
    MoveTo({126, 145});
    EXPECT_EQ(nullptr, GetCursor());
    SetClassLongPtrW(button, GCLP_HCURSOR, 0);
}

TEST(Cursors, SystemCursorsLoadByIdAndOthersDoNot) {
    for (LPCWSTR id :
         {IDC_ARROW, IDC_IBEAM, IDC_HAND, IDC_SIZENWSE, IDC_SIZENESW, IDC_SIZEWE, IDC_SIZENS, IDC_SIZEALL}) {
        // The handle of a system cursor is its id used as a pointer, so it can be compared without
        // loading anything first.
        EXPECT_EQ(reinterpret_cast<HCURSOR>(const_cast<LPWSTR>(id)), LoadCursorW(nullptr, id));
    }
    EXPECT_EQ(nullptr, LoadCursorW(nullptr, MAKEINTRESOURCEW(1)));
    HCURSOR before = SetCursor(LoadCursorW(nullptr, IDC_IBEAM));
    // SetCursor returns the cursor it replaces, so one call both checks the I-beam and restores
    // the earlier cursor.
    EXPECT_EQ(LoadCursorW(nullptr, IDC_IBEAM), SetCursor(before));
}

// A class with CS_DBLCLKS and one without, for double clicks.
UINT g_lastButton = 0;
LRESULT ButtonLog(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (IsMouse(m) && m != WM_MOUSEMOVE && m != WM_NCMOUSEMOVE) g_lastButton = m;
    // The top 20 pixels count as caption, so one window serves both kinds of press. With the
    // window at {100, 100}, y 105 is caption and y 150 is client.
    if (m == WM_NCHITTEST) {
        POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        RECT r;
        GetWindowRect(w, &r);
        return p.y < r.top + 20 ? HTCAPTION : HTCLIENT;
    }
    return DefWindowProcW(w, m, wp, lp);
}
HWND ClickTarget(bool doubleClicks) {
    // The static initialiser runs once per process and registers both classes, whichever is asked
    // for first. A second registration under the same name would fail.
    static const bool registered = [] {
        for (bool dbl : {true, false}) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.style = dbl ? CS_DBLCLKS : 0;
            wc.lpfnWndProc = ButtonLog;
            wc.lpszClassName = dbl ? u"VeskuDoubleClicks" : u"VeskuSingleClicks";
            RegisterClassExW(&wc);
        }
        return true;
    }();
    (void)registered;
    return CreateWindowExW(0, doubleClicks ? u"VeskuDoubleClicks" : u"VeskuSingleClicks", u"", WS_POPUP | WS_VISIBLE,
                           100, 100, 200, 200, nullptr, nullptr, nullptr, nullptr);
}

// The limits are tested from both sides: 499 ms still doubles and 500 does not; 4 pixels away
// still doubles and 5 does not. The first press is the left button in each case, so the rows with
// the right button pair two different buttons. The last row shows that a caption press doubles
// without CS_DBLCLKS.
TEST(DoubleClicks, TheSecondPressCountsWithinTimeBoxWindowAndClass) {
    struct Case {
        const char* name;
        bool classDoubleClicks;
        POINT first;
        uint64_t gap;
        POINT second;
        MouseButton secondButton;
        UINT expected;
    };
    const Case cases[] = {
        {"499 ms", true, {150, 150}, 499, {150, 150}, MouseButton::kLeft, WM_LBUTTONDBLCLK},
        {"500 ms", true, {150, 150}, 500, {150, 150}, MouseButton::kLeft, WM_LBUTTONDOWN},
        {"4 px across", true, {150, 150}, 100, {154, 150}, MouseButton::kLeft, WM_LBUTTONDBLCLK},
        {"5 px across", true, {150, 150}, 100, {155, 150}, MouseButton::kLeft, WM_LBUTTONDOWN},
        {"4 px down", true, {150, 150}, 100, {150, 146}, MouseButton::kLeft, WM_LBUTTONDBLCLK},
        {"5 px down", true, {150, 150}, 100, {150, 155}, MouseButton::kLeft, WM_LBUTTONDOWN},
        {"right", true, {150, 150}, 100, {150, 150}, MouseButton::kRight, WM_RBUTTONDOWN},
        {"right twice", true, {150, 150}, 0, {150, 150}, MouseButton::kRight, WM_RBUTTONDOWN},
        {"no CS_DBLCLKS", false, {150, 150}, 100, {150, 150}, MouseButton::kLeft, WM_LBUTTONDOWN},
        {"caption, no CS_DBLCLKS", false, {150, 105}, 100, {150, 105}, MouseButton::kLeft, WM_NCLBUTTONDBLCLK},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        HWND window = ClickTarget(c.classDoubleClicks);
        PumpMessages();
        Click(c.first);
        // Both Clicks are still unread when the clock moves, so the gap can only be seen in the
        // times taken at injection.
        clock.Advance(c.gap);
        Click(c.second, c.secondButton);
        g_lastButton = 0;
        MSG msg;
        std::vector<UINT> presses;
        // Read by hand instead of with PumpMessages, because the message code under test has to be
        // noted before the dispatch.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // Ups are left out: a caption press starts the move loop, which takes its release.
            const UINT m = msg.message;
            const bool up = m == WM_LBUTTONUP || m == WM_RBUTTONUP || m == WM_NCLBUTTONUP || m == WM_NCRBUTTONUP;
            if (IsMouse(m) && m != WM_MOUSEMOVE && m != WM_NCMOUSEMOVE && !up) presses.push_back(m);
            DispatchMessageW(&msg);
        }
        // Stops the test here if a press is missing, since the next line reads the second entry.
        ASSERT_EQ(2u, presses.size()) << c.name;
        EXPECT_EQ(c.expected, presses[1]) << c.name;
        DestroyWindow(window);
        // Keep cases apart: the next first press is far in time from this one.
        clock.Advance(10'000);
    }
}

// A double click uses up the press before it, so the third press starts a new pair. If the second
// press still counted as a first one, the third would double as well, since all gaps are only 100
// ms.
TEST(DoubleClicks, AThirdPressIsPlainAndAFourthDoublesAgain) {
    FakeClock clock;
    HWND window = ClickTarget(true);
    std::vector<UINT> downs;
    for (int i = 0; i < 4; ++i) {
        Click({150, 150});
        clock.Advance(100);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_LBUTTONDOWN || msg.message == WM_LBUTTONDBLCLK) downs.push_back(msg.message);
            DispatchMessageW(&msg);
        }
    }
    EXPECT_THAT(downs, ElementsAre(WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONDOWN, WM_LBUTTONDBLCLK));
    DestroyWindow(window);
}

TEST(LastInput, FollowsInjectedInput) {
    FakeClock clock;
    LASTINPUTINFO info{sizeof info, 0};
    InjectMouseMove({5, 5});
    ASSERT_TRUE(GetLastInputInfo(&info));
    // dwTime has 32 bits, so the 64-bit tick is cut to the same width before comparing.
    EXPECT_EQ(static_cast<DWORD>(GetTickCount64()), info.dwTime);
    clock.Advance(1234);
    // Neither button event is retrieved before the check, so the time must be taken when input is
    // injected.
    InjectMouseButton(MouseButton::kLeft, true, {5, 5});
    InjectMouseButton(MouseButton::kLeft, false, {5, 5});
    GetLastInputInfo(&info);
    EXPECT_EQ(static_cast<DWORD>(FakeClock::kStartTicks + 1234), info.dwTime);
    // A structure whose size field does not match is refused.
    LASTINPUTINFO wrongSize{0, 0};
    EXPECT_FALSE(GetLastInputInfo(&wrongSize));
    // Takes the injected events off the queue so that they do not reach a later test on this
    // thread.
    PumpMessages();
}

}  // namespace
}  // namespace vesku::test
