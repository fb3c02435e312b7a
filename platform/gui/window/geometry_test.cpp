// Geometry, show states, monitors, parameters, scroll information and the demo scene's window map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/last_error.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"

// RECT lives in the global namespace, so its comparison and printing for the checks do too.
bool operator==(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != FALSE; }
// Prints both corners so that a failed check shows the whole rectangle, and lets a test append a
// RECT to its own failure message, as the monitor table does.
std::ostream& operator<<(std::ostream& out, const RECT& r) {
    return out << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

namespace vesku::test {
namespace {

using ::testing::ElementsAre;

// Returns the outer rectangle in screen coordinates, for child windows too. The zeroed start gives
// an empty rectangle rather than stack garbage if GetWindowRect writes nothing.
RECT WindowRect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// The hook edits the WINDOWPOS in place before the move is carried out, so the values that come
// back in WM_WINDOWPOSCHANGED are the edited ones, not those passed to SetWindowPos.
TEST(Geometry, WindowPosChangingMayAlterThePlaceAndTheChangeIsReported) {
    std::vector<WINDOWPOS> changed;
    HWND window =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
            auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
            if (m == WM_WINDOWPOSCHANGING) {
                pos->cx = std::min(pos->cx, 150);  // a window that will not grow past 150
                pos->y += 5;
            }
            if (m == WM_WINDOWPOSCHANGED) changed.push_back(*pos);
            // An empty optional means the hook only looked at or altered the message and gives no
            // result of its own.
            return std::nullopt;
        });
    SetWindowPos(window, nullptr, 40, 50, 400, 90, SWP_NOZORDER);
    // The width 400 is cut to 150 and the top 50 becomes 55, so right is 40 + 150 = 190 and bottom
    // is 55 + 90 = 145.
    EXPECT_EQ((RECT{40, 55, 190, 145}), WindowRect(window));
    // Exactly one report also shows that creating the window recorded none. The check must stop
    // the test here, since the next lines index the vector.
    ASSERT_EQ(1u, changed.size());
    EXPECT_EQ(150, changed[0].cx);
    // The client area both moved and changed size, so neither of the "no client change" bits may
    // be set.
    EXPECT_EQ(0u, changed[0].flags & (SWP_NOCLIENTSIZE | SWP_NOCLIENTMOVE));
    DestroyWindow(window);
}

TEST(Geometry, ClientInsetsMapPointsAcrossNestedChildren) {
    // Each window keeps a frame of 5 left, 20 top, 5 right, 5 bottom outside its client area.
    auto inset = [](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
        if (m != WM_NCCALCSIZE) return std::nullopt;
        // With a nonzero wParam, lParam points to NCCALCSIZE_PARAMS, whose first rectangle is the
        // proposed window rectangle. With zero it is a bare RECT. Both forms have to be handled
        // for the inset to hold at creation and on later changes.
        RECT* r = wp ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0] : reinterpret_cast<RECT*>(lp);
        *r = RECT{r->left + 5, r->top + 20, r->right - 5, r->bottom - 5};
        // Zero makes the rewritten rectangle the client area as it stands.
        return 0;
    };
    HWND top = CreateTestWindow(0, WS_OVERLAPPED, nullptr, inset, {100, 100, 500, 400});
    // A child's rectangle is relative to its parent's client area, not to the parent's outer
    // corner, so the parent's inset is added once more at each level.
    HWND middle = CreateTestWindow(0, WS_CHILD, top, inset, {10, 10, 210, 160});
    HWND inner = CreateTestWindow(0, WS_CHILD, middle, inset, {3, 4, 53, 44});
    RECT client{};
    GetClientRect(inner, &client);
    // The inner window is 50 by 40 outside. Less 5 + 5 across and 20 + 5 down, that leaves 40 by
    // 15, and client rectangles start at 0,0.
    EXPECT_EQ((RECT{0, 0, 40, 15}), client);
    POINT points[2] = {{0, 0}, {1, 2}};
    const int offset = MapWindowPoints(inner, nullptr, points, 2);
    // 100+5+10+5+3+5 = 128 across, 100+20+10+20+4+20 = 174 down.
    EXPECT_EQ(128, points[0].x);
    EXPECT_EQ(174, points[0].y);
    // The return value packs the shift that was applied, x in the low word and y in the high word.
    EXPECT_EQ(MAKELONG(128, 174), offset);
    // The second point is (129, 176) on the screen by now, so mapping it back has to give the
    // original (1, 2).
    POINT back = points[1];
    MapWindowPoints(nullptr, inner, &back, 1);
    EXPECT_EQ(1, back.x);
    EXPECT_EQ(2, back.y);
    POINT inTop{0, 0};
    MapWindowPoints(inner, top, &inTop, 1);
    // Mapping to an ancestor leaves out that ancestor's own origin and inset: 23 here, against 128
    // to the screen, the difference being 100 + 5.
    EXPECT_EQ(10 + 5 + 3 + 5, inTop.x);
    // The outer corner lies one inset before the client origin: 128 - 5 = 123 and 174 - 20 = 154,
    // then 50 by 40 on from there.
    EXPECT_EQ((RECT{123, 154, 173, 194}), WindowRect(inner));
    // The two children are destroyed along with their top-level ancestor.
    DestroyWindow(top);
}

TEST(Geometry, FrameChangedAloneAsksForTheClientAreaAgain) {
    int frame = 0;
    MessageSpy spy({WM_NCCALCSIZE, WM_SIZE, WM_MOVE});
    HWND window =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
            // Only the TRUE form carries NCCALCSIZE_PARAMS, so the cast below is valid for that
            // form alone.
            if (m != WM_NCCALCSIZE || wp == FALSE) return std::nullopt;
            RECT& r = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0];
            // The variable is captured by reference: it is 0 while the window is created and 10
            // when the frame is asked for again, which is what makes the client area change.
            r.top += frame;
            return 0;
        });
    spy.Name(window, "w");
    // Drops what creation sent, so the list below holds only the messages of the SetWindowPos
    // call.
    spy.Clear();
    frame = 10;
    SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    // The outer rectangle stays put, yet the client origin moves down by 10 and the client height
    // shrinks by 10, hence both WM_MOVE and WM_SIZE despite the no-move and no-size flags.
    EXPECT_THAT(spy.Lines(), ElementsAre("sent 1 w WM_NCCALCSIZE", "sent 2 w WM_MOVE", "sent 2 w WM_SIZE"));
    RECT client{};
    GetClientRect(window, &client);
    // The bottom of a client rectangle is its height: the window's 60 less the new 10-pixel band.
    EXPECT_EQ(50, client.bottom);
    spy.Clear();
    SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_THAT(spy.Lines(), ElementsAre());  // nothing changed: no frame question, no size or move
    DestroyWindow(window);
}

// Lists the given windows from front to back. It walks the desktop's children from the topmost
// down and skips other windows, so leftovers elsewhere on the desktop can't upset the comparison.
// A handle that isn't a top-level window is simply left out of the result.
std::vector<HWND> TopLevelOrder(std::initializer_list<HWND> mine) {
    std::vector<HWND> order;
    for (HWND w = GetWindow(GetDesktopWindow(), GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
        if (std::find(mine.begin(), mine.end(), w) != mine.end()) order.push_back(w);
    }
    return order;
}

TEST(Geometry, TopmostWindowsStayAboveAndOwnedWindowsAboveTheirOwner) {
    HWND plain = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HWND topmost = CreateTestWindow(WS_EX_TOPMOST, WS_POPUP, nullptr);
    HWND owner = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HWND owned = CreateTestWindow(0, WS_POPUP, owner);
    // A new window goes to the front of its band, so the last one created comes first among the
    // ordinary windows, while the topmost one stays ahead although it was created earlier.
    EXPECT_THAT(TopLevelOrder({plain, topmost, owner, owned}), ElementsAre(topmost, owned, owner, plain));
    SetWindowPos(plain, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // top of its band only
    EXPECT_THAT(TopLevelOrder({plain, topmost, owner, owned}), ElementsAre(topmost, plain, owned, owner));
    SetWindowPos(owner, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // its owned window comes along
    EXPECT_THAT(TopLevelOrder({plain, topmost, owner, owned}), ElementsAre(topmost, owned, owner, plain));
    SetWindowPos(owned, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // never below its owner
    EXPECT_THAT(TopLevelOrder({plain, topmost, owner, owned}), ElementsAre(topmost, owned, owner, plain));
    // This moves the window into the topmost band and to its front, ahead of the window that was
    // there already.
    SetWindowPos(plain, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_THAT(TopLevelOrder({plain, topmost, owner, owned}), ElementsAre(plain, topmost, owned, owner));
    SetWindowPos(plain, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // The topmost state is also an extended style bit, which leaving the band has to clear. The
    // mask keeps other style bits out of the check.
    EXPECT_EQ(0, GetWindowLongW(plain, GWL_EXSTYLE) & static_cast<LONG>(WS_EX_TOPMOST));
    // The owned window is missing here because destroying its owner destroys it too.
    for (HWND w : {plain, topmost, owner}) DestroyWindow(w);
}

// One window goes through normal, minimised and maximised states. The normal rectangle has to
// survive the whole sequence, and the order of the calls matters, since what a restore does
// depends on the state before the minimise.
TEST(Geometry, MinimiseRestoreAndMaximiseMoveTheWindowAndReportTheirKind) {
    std::vector<WPARAM> sizes;
    HWND window = CreateTestWindow(0, WS_OVERLAPPEDWINDOW, nullptr,
                                   [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
                                       if (m == WM_SIZE) sizes.push_back(wp);
                                       return std::nullopt;
                                   },
                                   {100, 100, 400, 300});
    // Discards any WM_SIZE from creation, so the list below matches the ShowWindow calls one for
    // one.
    sizes.clear();
    EXPECT_FALSE(ShowWindow(window, SW_SHOWMINIMIZED));  // it was hidden before
    EXPECT_TRUE(IsIconic(window));
    EXPECT_TRUE(IsWindowVisible(window));
    // A minimised window counts as visible. It is parked at JUX_ICONIC_POSITION instead of being
    // hidden, so its window rectangle no longer tells where it will come back.
    EXPECT_EQ(JUX_ICONIC_POSITION, WindowRect(window).left);
    // The first member is the structure's length, which has to be set before the call.
    WINDOWPLACEMENT placement{sizeof placement, 0, 0, {}, {}, {}};
    ASSERT_TRUE(GetWindowPlacement(window, &placement));
    EXPECT_EQ(static_cast<UINT>(SW_SHOWMINIMIZED), placement.showCmd);
    // The normal position is in workspace coordinates. They equal screen coordinates here because
    // the work area starts at 0,0.
    EXPECT_EQ((RECT{100, 100, 400, 300}), placement.rcNormalPosition);
    ShowWindow(window, SW_RESTORE);
    EXPECT_EQ((RECT{100, 100, 400, 300}), WindowRect(window));
    ShowWindow(window, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(window));
    EXPECT_EQ((RECT{0, 0, 1280, 984}), WindowRect(window));  // the work area
    ShowWindow(window, SW_MINIMIZE);
    placement = WINDOWPLACEMENT{sizeof placement, 0, 0, {}, {}, {}};
    GetWindowPlacement(window, &placement);
    // The window was maximised when it was minimised, and this flag records that the next restore
    // leads back there.
    EXPECT_EQ(static_cast<UINT>(WPF_RESTORETOMAXIMIZED), placement.flags);
    ShowWindow(window, SW_RESTORE);  // back to maximised
    EXPECT_TRUE(IsZoomed(window));
    // A second restore, now from the maximised state, returns to the normal rectangle.
    ShowWindow(window, SW_RESTORE);
    EXPECT_EQ((RECT{100, 100, 400, 300}), WindowRect(window));
    // Six ShowWindow calls give six entries. The fifth, a restore, reports SIZE_MAXIMIZED because
    // it reports the state reached, not the command given.
    EXPECT_THAT(sizes, ElementsAre(SIZE_MINIMIZED, SIZE_RESTORED, SIZE_MAXIMIZED, SIZE_MINIMIZED, SIZE_MAXIMIZED,
                                   SIZE_RESTORED));
    EXPECT_TRUE(ShowWindow(window, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(window));
    DestroyWindow(window);
}

TEST(Geometry, VisibilityFollowsAncestorsAndEnablingSendsWmEnable) {
    std::vector<WPARAM> enables;
    HWND top = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HWND child =
        CreateTestWindow(0, WS_CHILD | WS_VISIBLE, top, [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_ENABLE) enables.push_back(wp);
            return std::nullopt;
        });
    // The child has WS_VISIBLE itself, but its parent is still hidden, and the answer needs the
    // style on the whole chain of ancestors.
    EXPECT_FALSE(IsWindowVisible(child));
    ShowWindow(top, SW_SHOWNA);
    EXPECT_TRUE(IsWindowVisible(child));
    // EnableWindow returns whether the window was disabled before the call, not whether the call
    // succeeded, so FALSE is the expected answer for a window that was enabled.
    EXPECT_FALSE(EnableWindow(child, FALSE));  // was enabled
    EXPECT_TRUE(EnableWindow(child, FALSE));   // was disabled: no second message
    EXPECT_TRUE(EnableWindow(child, TRUE));
    // Three calls but two messages: WM_ENABLE is sent on a change of state only.
    EXPECT_THAT(enables, ElementsAre(FALSE, TRUE));
    DestroyWindow(top);
}

// ---- Monitors ----------------------------------------------------------------------------------

class Monitors : public ::testing::Test {
protected:
    // Adds a second monitor to the right of the default one, 1920 by 1080, with its top 56 pixels
    // higher so that the bottoms line up at 1024. A 40-pixel band on its left is outside the work
    // area, which makes workspace and screen coordinates differ there.
    void SetUp() override {
        platform::gui::DisplayRecord display = platform::gui::DefaultDisplay();
        display.monitors.push_back({RECT{1280, -56, 3200, 1024}, RECT{1320, -56, 3200, 1024}, false});
        m_previous = platform::gui::SetDisplay(display);
    }
    // The display is shared by the whole process, so the earlier one has to come back or later
    // tests would see two monitors.
    void TearDown() override { platform::gui::SetDisplay(m_previous); }
    // Turns a monitor handle into a number for the tables: -1 for none, 0 for the monitor whose
    // left edge is at 0, 1 for the other. That is enough to tell the fixture's two monitors apart.
    static int Index(HMONITOR monitor) {
        if (monitor == nullptr) return -1;
        MONITORINFO info{sizeof info, {}, {}, 0};
        GetMonitorInfoW(monitor, &info);
        return info.rcMonitor.left == 0 ? 0 : 1;
    }
    // The display that SetUp replaced, kept until TearDown puts it back.
    platform::gui::DisplayRecord m_previous;
};

TEST_F(Monitors, PointsAndRectanglesFindTheirMonitorOrTheDefaultAsked) {
    struct Case {
        POINT point;
        int null, primary, nearest;
    };
    // Inside a monitor the three answers agree. Right and bottom edges are exclusive, so x = 1279
    // is still on the first monitor and x = 1280 is on the second. Outside both, the default
    // decides: (1300, -100) is 44 pixels above the second monitor but 100 above the first, so the
    // second is nearest.
    const Case points[] = {
        {{10, 10}, 0, 0, 0},     {{1279, 1023}, 0, 0, 0}, {{1280, 0}, 1, 1, 1},     {{3199, -56}, 1, 1, 1},
        {{5000, 100}, -1, 0, 1}, {{-50, 500}, -1, 0, 0},  {{1300, -100}, -1, 0, 1}, {{100, -30}, -1, 0, 0},
    };
    for (const Case& c : points) {
        EXPECT_EQ(c.null, Index(MonitorFromPoint(c.point, MONITOR_DEFAULTTONULL))) << c.point.x << "," << c.point.y;
        EXPECT_EQ(c.primary, Index(MonitorFromPoint(c.point, MONITOR_DEFAULTTOPRIMARY))) << c.point.x;
        EXPECT_EQ(c.nearest, Index(MonitorFromPoint(c.point, MONITOR_DEFAULTTONEAREST))) << c.point.x;
    }
    struct RectCase {
        RECT rect;
        int null, nearest;
    };
    // The larger shared area wins: 1200 to 1300 has 80 columns on the first monitor and 20 on the
    // second, while 1250 to 1400 has 30 and 120. A rectangle that touches neither gives none or
    // the nearest.
    const RectCase rects[] = {
        {{1200, 0, 1300, 10}, 0, 0},  // more of it on the first
        {{1250, 0, 1400, 10}, 1, 1},  // more of it on the second
        {{-500, -500, -400, -400}, -1, 0},
        {{4000, 0, 4100, 10}, -1, 1},
    };
    for (const RectCase& c : rects) {
        EXPECT_EQ(c.null, Index(MonitorFromRect(&c.rect, MONITOR_DEFAULTTONULL))) << c.rect;
        EXPECT_EQ(c.nearest, Index(MonitorFromRect(&c.rect, MONITOR_DEFAULTTONEAREST))) << c.rect;
    }
    MONITORINFOEXW info{};
    // The size tells GetMonitorInfoW that this is the extended structure, so it fills in the
    // device name as well.
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{2000, 0}, MONITOR_DEFAULTTONULL), &info));
    EXPECT_EQ((RECT{1320, -56, 3200, 1024}), info.rcWork);
    // The primary flag is clear, as the fixture's record asked.
    EXPECT_EQ(0u, info.dwFlags);
    EXPECT_EQ(std::u16string(u"\\\\.\\DISPLAY2"), std::u16string(info.szDevice));
    EXPECT_EQ(2, GetSystemMetrics(SM_CMONITORS));
    // The virtual screen spans both monitors: x from 0 to 3200, y from -56, so its origin can be
    // negative.
    EXPECT_EQ(3200, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_EQ(-56, GetSystemMetrics(SM_YVIRTUALSCREEN));
}

TEST_F(Monitors, AnIconicWindowBelongsWhereItWillBeRestoredAndItsPlacementIsInWorkspaceCoordinates) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr, {}, {1500, 100, 1700, 300});
    ShowWindow(window, SW_MINIMIZE);
    // The parked position is not what counts: the restored rectangle lies on the second monitor,
    // so that one is found even with no default allowed.
    EXPECT_EQ(1, Index(MonitorFromWindow(window, MONITOR_DEFAULTTONULL)));
    WINDOWPLACEMENT placement{sizeof placement, 0, 0, {}, {}, {}};
    GetWindowPlacement(window, &placement);
    EXPECT_EQ((RECT{1460, 100, 1660, 300}), placement.rcNormalPosition);  // less the 40-pixel left band
    // The way back adds the band again: 1460 + 40 = 1500. The vertical values stay as they are
    // because the work area starts at the monitor's top.
    placement.rcNormalPosition = RECT{1460, 200, 1560, 300};
    placement.showCmd = SW_SHOWNORMAL;
    SetWindowPlacement(window, &placement);
    EXPECT_EQ((RECT{1500, 200, 1600, 300}), WindowRect(window));
    HWND tool = CreateTestWindow(WS_EX_TOOLWINDOW, WS_POPUP, nullptr, {}, {1500, 100, 1700, 300});
    // The structure is used again with its length still set from above.
    GetWindowPlacement(tool, &placement);
    EXPECT_EQ((RECT{1500, 100, 1700, 300}), placement.rcNormalPosition);  // tool windows: screen coordinates
    // A value that is no window, with no default asked for, gives no monitor.
    EXPECT_EQ(nullptr, MonitorFromWindow(reinterpret_cast<HWND>(0x7), MONITOR_DEFAULTTONULL));
    DestroyWindow(window);
    DestroyWindow(tool);
}

TEST(SystemParameters, DefaultsOfTheDefaultDisplayAndTheEditionMetricsStayZero) {
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    // The screen is 1024 high and the work area stops 40 pixels short of its bottom.
    EXPECT_EQ((RECT{0, 0, 1280, 984}), work);
    // The start values differ from the expected ones, so a call that writes nothing is noticed.
    BOOL drag = FALSE;
    int delay = -1;
    DWORD speed = 0;
    UINT hover[3] = {};
    SystemParametersInfoW(SPI_GETDRAGFULLWINDOWS, 0, &drag, 0);
    SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &delay, 0);
    SystemParametersInfoW(SPI_GETKEYBOARDSPEED, 0, &speed, 0);
    SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hover[0], 0);
    SystemParametersInfoW(SPI_GETMOUSEHOVERWIDTH, 0, &hover[1], 0);
    SystemParametersInfoW(SPI_GETMOUSEHOVERHEIGHT, 0, &hover[2], 0);
    EXPECT_TRUE(drag);
    EXPECT_EQ(1, delay);
    EXPECT_EQ(31u, speed);
    EXPECT_THAT(hover, ElementsAre(400u, 4u, 4u));
    EXPECT_EQ(1280, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(1024, GetSystemMetrics(SM_CYSCREEN));
    for (int edition : {SM_TABLETPC, SM_MEDIACENTER, SM_STARTER, SM_SERVERR2}) EXPECT_EQ(0, GetSystemMetrics(edition));
}

TEST(Rectangles, MulDivRoundsHalfAwayFromZeroAndRefusesWhatDoesNotFit) {
    struct Case {
        int number, numerator, denominator, expected;
    };
    // The product is kept wider than 32 bits, so 0x7FFFFFFF * 2 / 2 comes out exactly. Halves go
    // away from zero (5 / 2 gives 3, -5 / 2 gives -3), other fractions to the nearest: 9600 / 72 =
    // 133.3 gives 133. A zero denominator or a result beyond int gives -1. The lowest int is
    // written as -0x7FFFFFFF - 1 because 0x80000000 would be unsigned.
    const Case cases[] = {
        {5, 1, 2, 3},
        {-5, 1, 2, -3},
        {5, -1, 2, -3},
        {-5, -1, 2, 3},
        {7, 1, 3, 2},
        {100, 96, 72, 133},
        {0, 5, 7, 0},
        {1, 1, 0, -1},
        {0x7FFFFFFF, 2, 1, -1},
        {0x7FFFFFFF, 2, 2, 0x7FFFFFFF},
        {-0x7FFFFFFF - 1, 1, 1, -0x7FFFFFFF - 1},
        {-0x7FFFFFFF - 1, -1, 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, MulDiv(c.number, c.numerator, c.denominator))
            << c.number << "*" << c.numerator << "/" << c.denominator;
    }
    RECT a{0, 0, 10, 10};
    RECT b{5, 5, 20, 20};
    RECT out{};
    EXPECT_TRUE(IntersectRect(&out, &a, &b));
    EXPECT_EQ((RECT{5, 5, 10, 10}), out);
    RECT far{30, 30, 40, 40};
    EXPECT_FALSE(IntersectRect(&out, &a, &far));
    EXPECT_TRUE(UnionRect(&out, &a, &far));
    // The union is the smallest rectangle around both, including the gap between them.
    EXPECT_EQ((RECT{0, 0, 40, 40}), out);
    // The right edge is exclusive, so x = 10 is just outside a rectangle that ends at 10.
    EXPECT_FALSE(PtInRect(&a, POINT{10, 5}));
}

TEST(ScrollInfo, StoredValuesAreNormalised) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED | WS_VSCROLL, nullptr);
    struct Case {
        int min, max;
        UINT page;
        int pos;
        UINT expectedPage;
        int expectedPos;
    };
    // The page is limited to max - min + 1, and the position to min up to max - (page - 1). With 0
    // to 100 and page 10 the last position is 100 - 9 = 91. Page 500 becomes 101, which leaves 0
    // as the only position. A page of 0 takes nothing off, so 100 is reachable.
    const Case cases[] = {
        {0, 100, 10, 200, 10, 91}, {0, 100, 0, 200, 0, 100}, {0, 100, 500, 50, 101, 0},
        {10, 20, 5, 0, 5, 10},     {0, 100, 10, 50, 10, 50},
    };
    for (const Case& c : cases) {
        SCROLLINFO info{sizeof info, SIF_ALL, c.min, c.max, c.page, c.pos, 0};
        // The call returns the position after limiting, not the one passed in.
        EXPECT_EQ(c.expectedPos, SetScrollInfo(window, SB_VERT, &info, TRUE));
        SCROLLINFO read{sizeof read, SIF_ALL, 0, 0, 0, 0, 0};
        ASSERT_TRUE(GetScrollInfo(window, SB_VERT, &read));
        EXPECT_EQ(c.expectedPage, read.nPage);
        EXPECT_EQ(c.expectedPos, read.nPos);
        // With no thumb being dragged, the track position is the same as the position.
        EXPECT_EQ(c.expectedPos, read.nTrackPos);
    }
    // SetScrollPos returns the position before the call, 50 from the last row of the table, and
    // the stored 1000 is limited to 91 by that row's page of 10. Changing the last row changes
    // both checks.
    EXPECT_EQ(50, SetScrollPos(window, SB_VERT, 1000, TRUE));
    EXPECT_EQ(91, GetScrollPos(window, SB_VERT));
    SCROLLBARINFO bar{};
    bar.cbSize = sizeof bar;
    ASSERT_TRUE(GetScrollBarInfo(window, OBJID_VSCROLL, &bar));
    EXPECT_EQ(0u, bar.rgstate[0]);
    ASSERT_TRUE(GetScrollBarInfo(window, OBJID_HSCROLL, &bar));
    // The window has no WS_HSCROLL, yet the query succeeds and reports the missing bar as
    // invisible.
    EXPECT_EQ(STATE_SYSTEM_INVISIBLE, bar.rgstate[0]);
    EnableWindow(window, FALSE);
    GetScrollBarInfo(window, OBJID_VSCROLL, &bar);
    // Disabling the window makes its scroll bar unavailable, though the bar itself was not
    // touched.
    EXPECT_EQ(STATE_SYSTEM_UNAVAILABLE, bar.rgstate[0]);
    DestroyWindow(window);
}

// ---- The demo scene -----------------------------------------------------------------------------

TEST(DemoScene, TheSceneIsWrittenAsAWindowMap) {
    DemoScene scene = BuildDemoScene();
    ASSERT_NE(nullptr, scene.popup);
    ASSERT_NE(nullptr, scene.tool);
    ASSERT_NE(nullptr, scene.message);
    const std::string tree = DumpTree();
    EXPECT_NE(std::string::npos, tree.find("VeskuTestWindow \"Quorbel Vesku\" (100,80)-(900,680) visible"));
    // The line break and two spaces pin the button to one level below a top-level window; the name
    // alone would match at any depth.
    EXPECT_NE(std::string::npos, tree.find("\n  Button \"OK\""));
    EXPECT_NE(std::string::npos, tree.find("message-only:\n  VeskuTestWindow \"VeskuTrayWindow\""));

    const auto file = ScreenshotPath("window-map-demo.png");
    // Removes the picture of an earlier run, so the checks below can't pass on an old file. A
    // missing file is no error.
    std::filesystem::remove(file);
    ASSERT_TRUE(WriteWindowMap(file));
    std::ifstream in(file, std::ios::binary);
    char signature[8] = {};
    in.read(signature, 8);
    // Both strings get an explicit length because the buffer has no terminating zero.
    EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), std::string(signature, 8));
    // A file holding little more than the signature would pass the check above but not this one.
    EXPECT_GT(std::filesystem::file_size(file), 100u);
    scene.Destroy();
    EXPECT_FALSE(IsWindow(scene.popup));
}

}  // namespace
}  // namespace vesku::test
