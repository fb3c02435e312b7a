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

TEST(NotifierGeometry, PositionAndArrow) {
    const RECT monitor{0, 0, 1920, 1080};
    const RECT bottom{0, 1040, 1920, 1080}, top{0, 0, 1920, 40}, left{0, 0, 60, 1080}, right{1860, 0, 1920, 1080};
    const int w = 300, h = 100;
    const struct {
        const char* what;
        int edge;
        RECT taskbar;
        RECT icon;
        NotifierPlacement expected;
    } cases[] = {
        // Offset W + R.left - M.right = 300 + 1700 - 1920 = 80: inside, no shift.
        {"bottom, icon well inside", kNotifierBottom, bottom, {1700, 1045, 1724, 1069}, {1621, 938, 80}},
        // Offset 300 + 1610 - 1920 = -10: raised to 20, the popup moved left by 30.
        {"bottom, icon left of the popup", kNotifierBottom, bottom, {1610, 1045, 1634, 1069}, {1591, 938, 20}},
        // Offset 300 + 1905 - 1920 = 285: capped at W - 20, no shift.
        {"bottom, icon at the right edge", kNotifierBottom, bottom, {1905, 1045, 1920, 1069}, {1621, 938, 280}},
        {"bottom, no icon", kNotifierBottom, bottom, {0, 0, 0, 0}, {1620, 938, 0}},
        {"top", kNotifierTop, top, {1700, 8, 1724, 32}, {1621, 40, 80}},
        {"top, no icon", kNotifierTop, top, {0, 0, 0, 0}, {1620, 40, 0}},
        {"left, centred on the icon", kNotifierLeft, left, {18, 500, 42, 524}, {1, 462, 20}},
        {"left, no icon: at the bottom", kNotifierLeft, left, {0, 0, 0, 0}, {1, 980, 0}},
        {"right, centred on the icon", kNotifierRight, right, {1878, 600, 1902, 624}, {1560, 562, 258}},
        {"right, no icon", kNotifierRight, right, {0, 0, 0, 0}, {1560, 980, 0}},
    };
    for (const auto& c : cases) {
        const NotifierPlacement got = PlaceNotifier(c.edge, w, h, monitor, c.taskbar, c.icon);
        EXPECT_EQ(c.expected.x, got.x) << c.what;
        EXPECT_EQ(c.expected.y, got.y) << c.what;
        EXPECT_EQ(c.expected.arrowOffset, got.arrowOffset) << c.what;
    }
}

class NotifierWindow : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        JUX::CUITimerService::Instance().SetAnimationTimerInterval(10);
    }
    void TearDown() override {
        notifier_.reset();
        PumpMessages();
        JUX::CUITimerService::Instance().KillAnimationTimer();
        JUX::test::SkinnedWindows::TearDown();
    }
    // A notifier over a taskbar rectangle of the screen's monitor.
    CSystrayNotifier& Open(const TrayNotificationRecord& notice, RECT taskbar) {
        notifier_ = std::make_unique<CSystrayNotifier>();
        notifier_->SetNotice(notice);
        notifier_->taskbar = [taskbar](RECT* t, RECT* m) {
            *t = taskbar;
            *m = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
            return true;
        };
        notifier_->explore = [this](const std::u16string& path) { opened_.push_back("explore " + Utf8(path)); };
        notifier_->showInExplorer = [this](const std::u16string& path) { opened_.push_back("select " + Utf8(path)); };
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
        notice.value = select ? 1 : 0;
        return notice;
    }
    static std::string Utf8(const std::u16string& text) {
        return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str())).CStr();
    }
    void Advance(uint64_t ms) {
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
    notifier.taskbar = [](RECT*, RECT* monitor) {
        *monitor = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        return false;
    };
    notifier.Position(nullptr, 1000);
    RECT rect{};
    GetWindowRect(notifier.m_hWnd, &rect);
    EXPECT_GE(rect.top, 0);
    EXPECT_LE(rect.bottom, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_GT(rect.bottom, GetSystemMetrics(SM_CYSCREEN) - 20);
}

TEST_F(NotifierWindow, ARightClickClosesAtOnce) {
    HWND window = Open(Notice(u"/p", false), BottomBar()).m_hWnd;
    SendMessageW(window, WM_RBUTTONDOWN, 0, 0);
    PumpMessages();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(opened_.empty());
}

TEST_F(NotifierWindow, TheCloseButtonClosesAtOnce) {
    CSystrayNotifier& notifier = Open(Notice(u"/p", false), BottomBar());
    HWND window = notifier.m_hWnd;
    ASSERT_NE(nullptr, notifier.closeButton());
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
        opened_.clear();
        HWND window = Open(Notice(c.path, c.select), BottomBar()).m_hWnd;
        SendMessageW(window, WM_LBUTTONDOWN, 0, 0);
        PumpMessages();
        if (*c.opened == 0) {
            EXPECT_TRUE(opened_.empty()) << c.select;
        } else {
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
        if (c.edge == kNotifierBottom) {
            EXPECT_LE(rect.bottom, c.taskbar.top) << c.name;
        } else {
            EXPECT_EQ(1, rect.left) << c.name;
        }
        // No host tells the icon's place: the corner box still gives the arrow a target.
        EXPECT_NE(0, notifier.arrowOffset()) << c.name;
        EXPECT_TRUE(vesku::platform::gui::WriteScreenshotPng(
            vesku::test::ScreenshotPath(std::string("transfers-tray/") + c.name)));
    }
}

}  // namespace
