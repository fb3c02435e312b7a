// The X input path against Xvfb, driven through XTest as a user would: clicks, typing, the wheel,
// another client taking the focus, the window manager's close, moves and minimising, a caption drag
// and motion outside a captor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/gui/x11/x11_internal.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using ::testing::ElementsAre;

struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Seen&) const = default;
};

// A rectangle as comparable numbers.
std::vector<LONG> Box(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

class X11Input : public X11UserTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(X11UserTest::SetUp());
        main = Make(0, WS_POPUP | WS_VISIBLE, nullptr, {100, 100, 500, 400});
        child = Make(0, WS_CHILD | WS_VISIBLE, main, {50, 40, 150, 100});
        Settle();
    }
    void TearDown() override {
        if (IsWindow(main)) DestroyWindow(main);
        X11UserTest::TearDown();
    }
    HWND Make(DWORD ex, DWORD style, HWND parent, RECT rect) {
        return CreateTestWindow(
            ex, style, parent,
            [this](HWND w, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
                if (m == WM_NCHITTEST && w == main && captionHeight > 0) {
                    RECT r;
                    GetWindowRect(w, &r);
                    if (GET_Y_LPARAM(lp) < r.top + captionHeight) return HTCAPTION;
                }
                if (m == WM_SETCURSOR && w == child) {
                    SetCursor(LoadCursorW(nullptr, IDC_IBEAM));
                    return TRUE;
                }
                if (watched.count(m) != 0) seen.push_back(Seen{w, m, wp, lp});
                if (m == WM_CHAR) typed.push_back(static_cast<char16_t>(wp));
                if (m == WM_CLOSE) return 0;  // kept: the test ends it
                return std::nullopt;
            },
            rect);
    }
    // Lets both connections and our queue catch up: what the user did has reached the server, our
    // connection has read it, and our windows have handled it.
    void Settle() {
        for (int i = 0; i < 3; ++i) {
            m_user->Sync();
            platform::gui::SyncX11Display();
            PumpTranslated();
        }
    }
    static void PumpTranslated() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    std::vector<Seen> Take(UINT message) {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.message == message) out.push_back(s);
        return out;
    }

    HWND main = nullptr;
    HWND child = nullptr;
    int captionHeight = 0;
    std::set<UINT> watched;
    std::vector<Seen> seen;
    std::u16string typed;
};

TEST_F(X11Input, ClicksReachTheWindowUnderThePointerInClientCoordinates) {
    watched = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MBUTTONDOWN, WM_MBUTTONUP};
    struct Case {
        int button;
        POINT screen;
        HWND* window;
        UINT down;
        POINT client;
    };
    const Case cases[] = {
        {1, {160, 150}, &child, WM_LBUTTONDOWN, {10, 10}},   // main's client 50,40 is the child's 0,0
        {3, {249, 199}, &child, WM_RBUTTONDOWN, {99, 59}},   // its last pixel
        {1, {250, 200}, &main, WM_LBUTTONDOWN, {150, 100}},  // just past it
        {2, {101, 101}, &main, WM_MBUTTONDOWN, {1, 1}},
    };
    for (const Case& c : cases) {
        seen.clear();
        m_user->Click(c.button, c.screen.x, c.screen.y);
        Settle();
        const LPARAM at = MAKELPARAM(c.client.x, c.client.y);
        ASSERT_EQ(2u, seen.size()) << c.screen.x << "," << c.screen.y;
        EXPECT_EQ(*c.window, seen[0].window);
        EXPECT_EQ(c.down, seen[0].message);
        EXPECT_EQ(at, seen[0].lParam);
        EXPECT_EQ(c.down + 1, seen[1].message);
        EXPECT_EQ(at, seen[1].lParam);
    }
}

TEST_F(X11Input, ARunOfMotionIsHandledAsItsNewestPosition) {
    m_user->MoveTo(290, 300);  // in first: entering is a move of its own
    Settle();
    watched = {WM_NCHITTEST, WM_MOUSEMOVE};
    for (int x = 300; x < 350; x += 10) m_user->MoveTo(x, 300);
    Settle();
    // One hit test: the run was one move, not five routed and merged afterwards.
    EXPECT_EQ(1u, Take(WM_NCHITTEST).size());
    ASSERT_EQ(1u, Take(WM_MOUSEMOVE).size());
    EXPECT_EQ(MAKELPARAM(240, 200), Take(WM_MOUSEMOVE)[0].lParam);
}

TEST_F(X11Input, TheWheelTurnsTheFocusWindowOneNotchAPress) {
    watched = {WM_MOUSEWHEEL};
    SetFocus(child);
    m_user->MoveTo(300, 300);
    m_user->Click(4, 300, 300);
    m_user->Click(5, 300, 300);
    Settle();
    const auto wheel = Take(WM_MOUSEWHEEL);
    ASSERT_GE(wheel.size(), 2u);  // the child's, then (by default) its parent's
    EXPECT_EQ(child, wheel[0].window);
    EXPECT_EQ(WHEEL_DELTA, static_cast<SHORT>(HIWORD(wheel[0].wParam)));
    EXPECT_EQ(MAKELPARAM(300, 300), wheel[0].lParam);
    EXPECT_EQ(-WHEEL_DELTA, static_cast<SHORT>(HIWORD(wheel.back().wParam)));
}

TEST_F(X11Input, TypingGivesTheCharactersOfEachKeyWithItsVirtualKey) {
    watched = {WM_KEYDOWN, WM_KEYUP};
    SetFocus(child);
    m_user->MoveTo(300, 300);
    m_user->Type("A\xc3\xb1\xe2\x82\xac");  // "Añ€"
    m_user->Key(XK_r, true);
    m_user->Key(XK_r, false);
    Settle();
    EXPECT_EQ(u"A\u00f1\u20acr", typed);
    // A held key repeats as presses alone, which the input state gives the previous-state bit (the
    // server's repeat is timed, so the setting is what is looked at here).
    Bool supported = False;
    EXPECT_TRUE(XkbGetDetectableAutoRepeat(static_cast<::Display*>(platform::gui::X11Connection()), &supported));
    std::vector<std::pair<WPARAM, bool>> downs;  // virtual key, previous-state bit
    for (const Seen& s : Take(WM_KEYDOWN)) downs.emplace_back(s.wParam, (s.lParam & (1 << 30)) != 0);
    EXPECT_THAT(downs, ElementsAre(std::pair<WPARAM, bool>{VK_SHIFT, false}, std::pair<WPARAM, bool>{'A', false},
                                   std::pair<WPARAM, bool>{VK_PACKET, false}, std::pair<WPARAM, bool>{VK_PACKET, false},
                                   std::pair<WPARAM, bool>{'R', false}));
    for (const Seen& s : Take(WM_KEYDOWN)) EXPECT_EQ(child, s.window);
}

TEST_F(X11Input, AnotherClientTakingTheFocusDeactivatesUsForItsProcessAndForegroundComesBack) {
    struct Case {
        const char* name;
        bool windowManager;  // the other client says so through _NET_ACTIVE_WINDOW, as a manager does
    };
    for (const Case c : {Case{"input focus", false}, Case{"window manager", true}}) {
        SCOPED_TRACE(c.name);
        watched = {WM_ACTIVATE, WM_ACTIVATEAPP};
        ASSERT_TRUE(SetForegroundWindow(main));
        Settle();
        seen.clear();
        const uint32_t other = m_user->OpenWindow(RECT{600, 500, 760, 620}, 4242);
        if (c.windowManager) {
            m_user->SetActiveWindowProperty(other);
        } else {
            m_user->Focus(other);
        }
        Settle();
        const auto activations = Take(WM_ACTIVATE);
        ASSERT_EQ(1u, activations.size());
        EXPECT_EQ(WA_INACTIVE, LOWORD(activations[0].wParam));
        HWND foreign = reinterpret_cast<HWND>(activations[0].lParam);
        DWORD pid = 0;
        GetWindowThreadProcessId(foreign, &pid);
        EXPECT_EQ(4242u, pid);
        RECT rect{};
        GetWindowRect(foreign, &rect);
        EXPECT_EQ(Box(RECT{600, 500, 760, 620}), Box(rect));
        EXPECT_EQ(nullptr, GetActiveWindow());
        EXPECT_EQ(foreign, GetForegroundWindow());
        ASSERT_EQ(1u, Take(WM_ACTIVATEAPP).size());
        EXPECT_EQ(WPARAM{FALSE}, Take(WM_ACTIVATEAPP)[0].wParam);

        // Coming back asks the manager, or without one takes the X focus.
        if (c.windowManager) m_user->AdvertiseActiveWindow(true);
        ASSERT_TRUE(SetForegroundWindow(main));
        Settle();
        EXPECT_EQ(main, GetActiveWindow());
        const uint32_t ours = platform::gui::X11WindowOf(main);
        if (c.windowManager) {
            EXPECT_EQ(ours, m_user->ActivationRequested());
            m_user->SetActiveWindowProperty(ours);  // the manager grants it
            Settle();
            EXPECT_EQ(main, GetActiveWindow());
            m_user->DeleteActiveWindowProperty();
            m_user->AdvertiseActiveWindow(false);
        } else {
            EXPECT_EQ(ours, m_user->FocusedWindow());
        }
        m_user->CloseWindow(other);
    }
}

TEST_F(X11Input, TheWindowManagersCloseComesAsWmClose) {
    watched = {WM_SYSCOMMAND, WM_CLOSE};
    m_user->SendDeleteWindow(platform::gui::X11WindowOf(main));
    Settle();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(static_cast<WPARAM>(SC_CLOSE), seen[0].wParam & 0xFFF0);
    EXPECT_EQ(static_cast<UINT>(WM_CLOSE), seen[1].message);
}

TEST_F(X11Input, MovesAndMinimisingByTheWindowManagerComeBackWithoutAnEcho) {
    watched = {WM_MOVE, WM_SIZE};
    const uint32_t xid = platform::gui::X11WindowOf(main);
    m_user->MoveResize(xid, RECT{30, 40, 330, 290});
    Settle();
    RECT rect{};
    GetWindowRect(main, &rect);
    EXPECT_EQ(Box(RECT{30, 40, 330, 290}), Box(rect));
    EXPECT_EQ(Box(RECT{30, 40, 330, 290}), Box(m_user->Geometry(xid)));
    ASSERT_EQ(1u, Take(WM_MOVE).size());
    EXPECT_EQ(MAKELPARAM(30, 40), Take(WM_MOVE)[0].lParam);

    // Our own quick moves: the echoes of the earlier ones do not bring them back.
    SetWindowPos(main, nullptr, 200, 210, 300, 250, SWP_NOZORDER);
    SetWindowPos(main, nullptr, 220, 230, 300, 250, SWP_NOZORDER);
    SetWindowPos(main, nullptr, 240, 250, 310, 260, SWP_NOZORDER);
    Settle();
    GetWindowRect(main, &rect);
    EXPECT_EQ(Box(RECT{240, 250, 550, 510}), Box(rect));
    EXPECT_EQ(Box(RECT{240, 250, 550, 510}), Box(m_user->Geometry(xid)));

    m_user->SetWmState(xid, IconicState);
    Settle();
    EXPECT_TRUE(IsIconic(main));
    EXPECT_EQ(Box(RECT{240, 250, 550, 510}), Box(m_user->Geometry(xid)));  // X keeps it where the manager has it
    m_user->SetWmState(xid, NormalState);
    Settle();
    EXPECT_FALSE(IsIconic(main));
    GetWindowRect(main, &rect);
    EXPECT_EQ(Box(RECT{240, 250, 550, 510}), Box(rect));
}

TEST_F(X11Input, ACaptionDragMovesTheXWindow) {
    captionHeight = 20;
    watched = {WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE};
    m_user->Drag(1, POINT{200, 110}, POINT{260, 150}, 4);
    Settle();
    RECT rect{};
    GetWindowRect(main, &rect);
    EXPECT_EQ(Box(RECT{160, 140, 560, 440}), Box(rect));
    EXPECT_EQ(Box(rect), Box(m_user->Geometry(platform::gui::X11WindowOf(main))));
    EXPECT_EQ(2u, seen.size());
}

TEST_F(X11Input, MotionOutsideACaptorKeepsArrivingUntilItReleases) {
    watched = {WM_MOUSEMOVE};
    m_user->MoveTo(160, 150);
    Settle();
    SetCapture(child);
    Settle();
    seen.clear();
    m_user->MoveTo(700, 650);  // outside every window of ours, no button held
    Settle();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(child, seen.back().window);
    EXPECT_EQ(MAKELPARAM(700 - 150, 650 - 140), seen.back().lParam);
    ReleaseCapture();
    Settle();
    seen.clear();
    m_user->MoveTo(720, 660);
    Settle();
    EXPECT_TRUE(seen.empty());
}

TEST_F(X11Input, LeavingForAnotherClientsWindowEndsHoverTrackingAndCursorsShow) {
    watched = {WM_MOUSELEAVE};
    m_user->MoveTo(160, 150);
    Settle();
    EXPECT_EQ(XC_xterm, platform::gui::detail::X11CursorShapeOf(platform::gui::X11WindowOf(main)));
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, child, 0};
    ASSERT_TRUE(TrackMouseEvent(&track));
    // Another client's window over ours: the pointer is no longer over our child, though our own
    // geometry alone would say it is.
    const uint32_t other = m_user->OpenWindow(RECT{140, 130, 260, 260}, 4242);
    m_user->MoveTo(170, 160);
    Settle();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(child, seen[0].window);
    m_user->CloseWindow(other);
}

}  // namespace
}  // namespace vesku::test
