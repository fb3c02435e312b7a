/*
 * Checks the tray popup on two levels: plain tests feed rectangles to the functions that choose
 * its side and place, and fixture tests drive a real window. In the fixture, Open builds the popup
 * with lambdas for the taskbar lookup and for the two ways of opening a path, then creates and
 * places it. Time runs on a fake clock, which Advance moves in small steps while messages are
 * pumped, so the close delay and the fades follow the test's time. What a click would open is
 * written to opened_, where the tests read it back.
 */
#include "app/shell/tray_notifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace {

using vesku::test::PumpMessages;

// Bottom is also the expected answer where the band spans no side from corner to corner, as with
// the empty rectangle or the band from 400 to 1500. A band that stops 1 px inside the corners
// still counts: {1, 1041, 1919, 1079} grown by one on each side is {0, 1040, 1920, 1080}.
TEST(NotifierGeometry, EdgeOfTheTaskbar) {
    const RECT monitor{0, 0, 1920, 1080};
    const struct {
        const char* what;
        RECT taskbar;
        int edge;
    } cases[] = {
        {"bottom", {0, 1040, 1920, 1080}, kNotifierBottom},
        {"left", {0, 0, 60, 1080}, kNotifierLeft},
        {"top", {0, 0, 1920, 40}, kNotifierTop},
        {"right", {1860, 0, 1920, 1080}, kNotifierRight},
        {"none", {0, 0, 0, 0}, kNotifierBottom},
        {"a short band", {400, 1040, 1500, 1080}, kNotifierBottom},
        {"one pixel short of the corners (grown by one)", {1, 1041, 1919, 1079}, kNotifierBottom},
    };
    for (const auto& c : cases) EXPECT_EQ(c.edge, FindNotifierEdge(c.taskbar, monitor)) << c.what;
}

// For a 300 by 100 popup the expected places follow from the rectangles. Over the bottom bar y is
// 1040 - 100 - 2 = 938, a gap of 2 px; under the top bar it is 40, with no gap. There x is 1920 -
// 300 = 1620 unless the arrow needs the popup further left. Beside the left bar x is 60 + 1 = 61,
// beside the right one 1860 - 300 = 1560.
TEST(NotifierGeometry, PositionAndArrow) {
    const RECT monitor{0, 0, 1920, 1080};
    const RECT bottom{0, 1040, 1920, 1080}, top{0, 0, 1920, 40}, left{0, 0, 60, 1080}, right{1860, 0, 1920, 1080};
    // What the notifier takes for the taskbar when the work area is the whole monitor (no band was left out).
    const RECT none{0, 1080, 1920, 1080};
    const int w = 300, h = 100;
    // The arrow offset counts from the popup's left end on a horizontal bar and from its top
    // beside a side bar; 0 goes with an empty icon rectangle. For the left bar's icon at 1050 to
    // 1074 the centre is 1062: centring would put the popup at 1012, the monitor allows 980, and
    // the tip at 82 is held to 80, again 20 px from the end.
    const struct {
        const char* what;
        int edge;
        RECT taskbar;
        RECT icon;
        NotifierPlacement expected;
    } cases[] = {
        // Right-aligned with the monitor, the arrow's tip at the icon's centre (1712 - 1620), above the bar.
        {"bottom, icon well inside",
         kNotifierBottom,
         bottom,
         {1700, 1045, 1724, 1069},
         {1620, 938, 92, kNotifierBottom}},
        // The tip would be 2 px from the popup's left end: the popup moves left to give it 20.
        {"bottom, icon left of the popup",
         kNotifierBottom,
         bottom,
         {1610, 1045, 1634, 1069},
         {1602, 938, 20, kNotifierBottom}},
        // The tip stays 20 px from the popup's right end.
        {"bottom, icon at the right edge",
         kNotifierBottom,
         bottom,
         {1905, 1045, 1920, 1069},
         {1620, 938, 280, kNotifierBottom}},
        {"bottom, no icon", kNotifierBottom, bottom, {0, 0, 0, 0}, {1620, 938, 0, kNotifierBottom}},
        {"bottom, a click point in the bar",
         kNotifierBottom,
         bottom,
         {1700, 1060, 1701, 1061},
         {1620, 938, 80, kNotifierBottom}},
        {"top", kNotifierTop, top, {1700, 8, 1724, 32}, {1620, 40, 92, kNotifierTop}},
        {"top, no icon", kNotifierTop, top, {0, 0, 0, 0}, {1620, 40, 0, kNotifierTop}},
        // A status-notifier host tells where it was clicked: below the bar, the tip at the point.
        {"top, a click point in the bar", kNotifierTop, top, {1800, 15, 1801, 16}, {1620, 40, 180, kNotifierTop}},
        {"top, an icon far left in the bar", kNotifierTop, top, {100, 8, 124, 32}, {92, 40, 20, kNotifierTop}},
        // A panel the work area does not leave out: the icon's half of the monitor decides, under or over it.
        {"a top panel outside the work area",
         kNotifierBottom,
         none,
         {1850, 4, 1874, 28},
         {1620, 28, 242, kNotifierTop}},
        {"a bottom panel outside the work area",
         kNotifierBottom,
         none,
         {1850, 1052, 1874, 1076},
         {1620, 950, 242, kNotifierBottom}},
        // Beside a side bar, centred on the icon, clear of the bar.
        {"left, centred on the icon", kNotifierLeft, left, {18, 500, 42, 524}, {61, 462, 50, kNotifierLeft}},
        {"left, no icon: at the bottom", kNotifierLeft, left, {0, 0, 0, 0}, {1, 980, 0, kNotifierLeft}},
        {"left, an icon at the bottom end", kNotifierLeft, left, {18, 1050, 42, 1074}, {61, 980, 80, kNotifierLeft}},
        {"right, centred on the icon", kNotifierRight, right, {1878, 600, 1902, 624}, {1560, 562, 50, kNotifierRight}},
        {"right, no icon", kNotifierRight, right, {0, 0, 0, 0}, {1560, 980, 0, kNotifierRight}},
    };
    for (const auto& c : cases) {
        // The edge goes in and is also read back, because the two can differ: the panel at the top
        // outside the work area goes in as kNotifierBottom and comes out as kNotifierTop.
        const NotifierPlacement got = PlaceNotifier(c.edge, w, h, monitor, c.taskbar, c.icon);
        EXPECT_EQ(c.expected.x, got.x) << c.what;
        EXPECT_EQ(c.expected.y, got.y) << c.what;
        EXPECT_EQ(c.expected.arrowOffset, got.arrowOffset) << c.what;
        EXPECT_EQ(c.expected.edge, got.edge) << c.what;
        // On the monitor, and never over the icon it points at.
        const RECT popup{got.x, got.y, got.x + w, got.y + h};
        EXPECT_TRUE(popup.left >= monitor.left && popup.right <= monitor.right && popup.top >= monitor.top &&
                    popup.bottom <= monitor.bottom)
            << c.what;
        // IntersectRect is false for rectangles that merely touch and for an empty one. So the
        // popup at y 28 right under an icon ending at 28 passes, and so do the cases without an
        // icon.
        RECT overlap{};
        EXPECT_FALSE(IntersectRect(&overlap, &popup, &c.icon)) << c.what;
    }
}

// Where the host cannot tell the icon's place, the taskbar's far end stands for it; nothing without a taskbar.
TEST(NotifierGeometry, GuessedIconAtTheTaskbarsEnd) {
    // The guess covers the last 40 px of the bar's length and its full thickness: 1280 - 40 = 1240
    // on a horizontal bar, 1024 - 40 = 984 on a side bar. A bar of no height gives the empty
    // rectangle, which PlaceNotifier takes as no icon.
    const RECT monitor{0, 0, 1280, 1024};
    const struct {
        const char* what;
        int edge;
        RECT taskbar;
        RECT expected;
    } cases[] = {
        {"bottom", kNotifierBottom, {0, 993, 1280, 1024}, {1240, 993, 1280, 1024}},
        {"top", kNotifierTop, {0, 0, 1280, 31}, {1240, 0, 1280, 31}},
        {"left", kNotifierLeft, {0, 0, 48, 1024}, {0, 984, 48, 1024}},
        {"right", kNotifierRight, {1232, 0, 1280, 1024}, {1232, 984, 1280, 1024}},
        {"no taskbar", kNotifierBottom, {0, 1024, 1280, 1024}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const RECT got = GuessNotifierIconRect(c.edge, monitor, c.taskbar);
        EXPECT_TRUE(EqualRect(&got, &c.expected))
            << c.what << ": " << got.left << "," << got.top << " " << got.right << "," << got.bottom;
    }
}

// Holds one notifier at a time. The hooks given to it capture this fixture, so the notifier must
// be gone before the fixture is; TearDown sees to that.
class NotifierWindow : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        // The interval equals the largest step Advance takes, so one step does not jump over
        // several ticks.
        JUX::CUITimerService::Instance().SetAnimationTimerInterval(10);
    }
    void TearDown() override {
        // The notifier goes first, and the pump then handles messages its end may have queued,
        // while the timer and the base fixture still stand.
        notifier_.reset();
        PumpMessages();
        JUX::CUITimerService::Instance().KillAnimationTimer();
        JUX::test::SkinnedWindows::TearDown();
    }
    // A notifier over a taskbar rectangle of the screen's monitor.
    CSystrayNotifier& Open(const TrayNotificationRecord& notice, RECT taskbar) {
        // A second call in the same test destroys the previous notifier here, so a reference
        // returned by an earlier call is dead from now on.
        notifier_ = std::make_unique<CSystrayNotifier>();
        notifier_->SetNotice(notice);
        // The rectangle is captured by value because Position can call the hook after Open has
        // returned and its parameter is gone.
        notifier_->taskbar = [taskbar](RECT* t, RECT* m) {
            *t = taskbar;
            *m = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
            return true;
        };
        // The prefix records which of the two hooks ran, so a test can tell opening a folder from
        // selecting a file.
        notifier_->explore = [this](const std::u16string& path) { opened_.push_back("explore " + Utf8(path)); };
        notifier_->showInExplorer = [this](const std::u16string& path) { opened_.push_back("select " + Utf8(path)); };
        // This is EXPECT and not ASSERT because a fatal assertion needs a function that returns
        // void. The notice and the hooks are set before the window is made, and Position needs the
        // window to exist.
        EXPECT_EQ(S_OK, notifier_->CreateModeless(nullptr, nullptr, true));
        notifier_->Position(nullptr, 1000);
        PumpMessages();
        return *notifier_;
    }
    static TrayNotificationRecord Notice(const char16_t* path, bool select) {
        TrayNotificationRecord notice;
        notice.title = TJUXStringW(u"\"plan.txt\" was added");
        notice.text = TJUXStringW(u"to the \"Work\" vesku.");
        notice.path = TJUXStringW(path);
        // 1 asks for the file to be selected in its folder, 0 for the path itself to be opened.
        notice.value = select ? 1 : 0;
        return notice;
    }
    static std::string Utf8(const std::u16string& text) {
        return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str())).CStr();
    }
    void Advance(uint64_t ms) {
        // The pump after each step lets a timer be handled close to its due time and start what
        // follows it, such as the fade after the close delay. 25 ms would go as 10, 10 and 5.
        for (uint64_t done = 0; done < ms; done += 10) {
            clock_.Advance(std::min<uint64_t>(10, ms - done));
            PumpMessages();
        }
    }
    RECT BottomBar() const {
        const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        return RECT{0, h - 40, w, h};
    }

    vesku::test::FakeClock clock_;
    std::unique_ptr<CSystrayNotifier> notifier_;
    std::vector<std::string> opened_;
};

TEST_F(NotifierWindow, ClosesFourSecondsAfterTheLastHover) {
    CSystrayNotifier& notifier = Open(Notice(u"/home/ann/Work/plan.txt", true), BottomBar());
    // The handle is copied now because the test still asks about it after the window has been
    // destroyed.
    HWND window = notifier.m_hWnd;
    EXPECT_EQ(kNotifierOpacity, notifier.Fade().targetAlpha);
    EXPECT_EQ(kNotifierBottom, notifier.edge());
    Advance(3000);
    ASSERT_TRUE(notifier.closeTimerRunning());
    SendMessageW(window, JUX::kMsgMouseEnterClient, 0, 0);
    EXPECT_FALSE(notifier.closeTimerRunning());
    Advance(6000);  // over it: it stays
    EXPECT_TRUE(IsWindowVisible(window));
    SendMessageW(window, JUX::kMsgMouseLeaveClient, 0, 0);
    // The delay starts over on leaving and does not go on from the 3 s already spent. 3990 ms is
    // 10 short of it and 20 more reach 4010. The timer has stopped by then, but the window lives
    // until the fade is over.
    Advance(3990);
    EXPECT_TRUE(notifier.closeTimerRunning()) << "a full 4 s again after leaving";
    EXPECT_TRUE(IsWindow(window));
    Advance(20);
    EXPECT_FALSE(notifier.closeTimerRunning());
    Advance(1000);  // the fade-out
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(NotifierWindow, WithoutATaskbarItStaysOnTheScreen) {
    CSystrayNotifier& notifier = Open(Notice(u"/p", false), BottomBar());
    // Open has already placed the popup over a bar, so the hook is swapped and Position called
    // again. This one leaves the bar's rectangle unwritten and fills in just the monitor.
    notifier.taskbar = [](RECT*, RECT* monitor) {
        *monitor = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        return false;
    };
    notifier.Position(nullptr, 1000);
    RECT rect{};
    GetWindowRect(notifier.m_hWnd, &rect);
    EXPECT_GE(rect.top, 0);
    EXPECT_LE(rect.bottom, GetSystemMetrics(SM_CYSCREEN));
    // A 40 px bar with its 2 px gap would put the bottom edge at height - 42 and fail here, so
    // this shows that no room is kept for a bar.
    EXPECT_GT(rect.bottom, GetSystemMetrics(SM_CYSCREEN) - 20);
}

TEST_F(NotifierWindow, ARightClickClosesAtOnce) {
    HWND window = Open(Notice(u"/p", false), BottomBar()).m_hWnd;
    SendMessageW(window, WM_RBUTTONDOWN, 0, 0);
    // The clock is not advanced, so the window has to go without waiting for a fade.
    PumpMessages();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(opened_.empty());
}

TEST_F(NotifierWindow, TheCloseButtonClosesAtOnce) {
    CSystrayNotifier& notifier = Open(Notice(u"/p", false), BottomBar());
    HWND window = notifier.m_hWnd;
    ASSERT_NE(nullptr, notifier.closeButton());
    // This is the message a button sends its parent when clicked: the control's id with its handle
    // in the last parameter.
    SendMessageW(window, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(notifier.closeButton()));
    PumpMessages();
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(NotifierWindow, AClickOpensTheTarget) {
    const struct {
        const char16_t* path;
        bool select;
        const char* opened;  // "" nothing
    } cases[] = {
        {u"/home/ann/Work/plan.txt", true, "select /home/ann/Work/plan.txt"},
        {u"/home/ann/Work", false, "explore /home/ann/Work"},
        {u"", true, ""},
        {u"", false, ""},
    };
    for (const auto& c : cases) {
        // The list outlives each round of the loop, so an earlier case's entry would otherwise
        // count for this one.
        opened_.clear();
        HWND window = Open(Notice(c.path, c.select), BottomBar()).m_hWnd;
        SendMessageW(window, WM_LBUTTONDOWN, 0, 0);
        PumpMessages();
        if (*c.opened == 0) {
            EXPECT_TRUE(opened_.empty()) << c.select;
        } else {
            // Comparing the whole list also proves that one hook ran, and ran once.
            EXPECT_EQ(std::vector<std::string>{c.opened}, opened_);
        }
    }
}

TEST_F(NotifierWindow, SitsAtTheTaskbarEdgeWithItsArrow) {
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    const struct {
        const char* name;
        RECT taskbar;
        int edge;
    } cases[] = {
        {"notifier_bottom.png", {0, h - 40, w, h}, kNotifierBottom},
        {"notifier_left.png", {0, 0, 60, h}, kNotifierLeft},
    };
    for (const auto& c : cases) {
        CSystrayNotifier& notifier = Open(Notice(u"/home/ann/Work/plan.txt", true), c.taskbar);
        EXPECT_EQ(c.edge, notifier.edge()) << c.name;
        Advance(300);  // faded in
        RECT rect{};
        GetWindowRect(notifier.m_hWnd, &rect);
        EXPECT_GT(rect.right - rect.left, 100) << c.name;
        EXPECT_GE(rect.left, 0) << c.name;
        EXPECT_LE(rect.right, w) << c.name;
        EXPECT_LE(rect.bottom, h) << c.name;
        // Clear of the taskbar.
        if (c.edge == kNotifierBottom) {
            EXPECT_LE(rect.bottom, c.taskbar.top) << c.name;
        } else {
            // Strictly greater, since beside a side bar the popup keeps 1 px of distance, while
            // above a bottom bar touching is accepted.
            EXPECT_GT(rect.left, c.taskbar.right) << c.name;
        }
        // No host tells the icon's place: the taskbar's end still gives the arrow a target.
        EXPECT_NE(0, notifier.arrowOffset()) << c.name;
        EXPECT_TRUE(vesku::platform::gui::WriteScreenshotPng(
            vesku::test::ScreenshotPath(std::string("transfers-tray/") + c.name)));
    }
}

}  // namespace
