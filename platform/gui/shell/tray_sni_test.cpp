// The status-notifier tray host on a private bus: a test watcher (also playing the host that shows
// the items) takes the item's registration, reads its pixmap and tooltip back and activates it; the
// presses come back as the icon's callback, and the watcher's departure hands the icons to the
// embedding tray.
#include "platform/gui/shell/tray_sni.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/shell/tray_sni_test_support.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::CurrentTrayHost;
using platform::gui::SetTrayHost;
using platform::gui::TrayHost;
using platform::gui::TrayHostKind;
using platform::gui::TrayIconView;

constexpr UINT kCallback = 4000;
constexpr UINT kIconId = 1000;
// A generous bound for another thread or process to act; reached only when something is broken.
constexpr int kPatienceMs = 15000;

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

bool OnPath(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Waits (pumping this thread's messages) until the condition holds or the patience ends.
bool PumpUntil(const std::function<bool()>& done) {
    for (int waited = 0; waited < kPatienceMs; waited += 10) {
        PumpMessages();
        if (done()) return true;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    return false;
}

// The embedding tray's stand-in: it only records what it is asked to show.
class StandInHost : public TrayHost {
public:
    void Show(const TrayIconView& icon) override {
        std::lock_guard lock(m_lock);
        m_shown.push_back(icon.id);
    }
    void Remove(HWND, UINT) override {}
    bool IconRect(HWND, UINT, RECT*) override { return false; }
    std::vector<UINT> Shown() {
        std::lock_guard lock(m_lock);
        return m_shown;
    }

private:
    std::mutex m_lock;
    std::vector<UINT> m_shown;
};

HICON MakeIcon(const std::vector<uint32_t>& argb) {
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* colorBits = nullptr;
    void* maskBits = nullptr;
    HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &colorBits, nullptr, 0);
    HBITMAP mask = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &maskBits, nullptr, 0);
    std::copy(argb.begin(), argb.end(), static_cast<uint32_t*>(colorBits));
    std::fill_n(static_cast<uint32_t*>(maskBits), 4, 0u);
    ICONINFO icon{TRUE, 0, 0, mask, color};
    HICON made = CreateIconIndirect(&icon);
    DeleteObject(mask);
    DeleteObject(color);
    return made;
}

class StatusNotifierTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OnPath("dbus-daemon")) {
            if (InCi()) FAIL() << "dbus-daemon is missing (package dbus)";
            GTEST_SKIP() << "no dbus-daemon: the status-notifier tray needs a bus to talk to";
        }
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "the private bus did not start";
        window_ = CreateTestWindow(0, WS_POPUP, nullptr, [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == kCallback) clicks_.push_back({static_cast<UINT>(wParam), static_cast<UINT>(lParam)});
            if (message == taskbarCreated_) ++taskbarCreatedSeen_;
            return std::optional<LRESULT>{};
        });
    }
    void TearDown() override {
        platform::gui::StopStatusNotifierTray();
        SetTrayHost(TrayHostKind::kEmbedding, nullptr);
        if (window_ != nullptr) {
            NOTIFYICONDATAW data{};
            data.cbSize = sizeof(data);
            data.hWnd = window_;
            data.uID = kIconId;
            Shell_NotifyIconW(NIM_DELETE, &data);
            DestroyWindow(window_);
        }
        PumpMessages();
    }

    BOOL AddIcon(HICON icon, const std::u16string& tip) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_;
        data.uID = kIconId;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = kCallback;
        data.hIcon = icon;
        tip.copy(data.szTip, tip.size());
        return Shell_NotifyIconW(NIM_ADD, &data);
    }

    FakeClock clock_;
    std::unique_ptr<PrivateBus> bus_;
    StandInHost embedding_;  // outlives TearDown's goodbye to the hosts
    HWND window_ = nullptr;
    const UINT taskbarCreated_ = RegisterWindowMessageW(u"TaskbarCreated");
    int taskbarCreatedSeen_ = 0;
    std::vector<std::pair<UINT, UINT>> clicks_;
};

TEST_F(StatusNotifierTray, TheItemRegistersShowsItsPixmapAndTipAndTurnsActivationsIntoPresses) {
    TestWatcher watcher(bus_->address());
    ASSERT_TRUE(watcher.owned());
    HICON icon = MakeIcon({0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x80123456});
    ASSERT_NE(nullptr, icon);
    ASSERT_TRUE(AddIcon(icon, u"Up to date \u00e9"));
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));

    ASSERT_TRUE(PumpUntil([&] { return watcher.Items().size() == 1; })) << "the item did not register";
    const std::string item = watcher.Items()[0];
    EXPECT_EQ(0u, item.rfind("org.kde.StatusNotifierItem-", 0)) << item;
    EXPECT_NE(nullptr, CurrentTrayHost());
    EXPECT_TRUE(PumpUntil([&] { return taskbarCreatedSeen_ == 1; })) << "the watcher's arrival is announced";

    const std::vector<Pixmap> pixmaps = watcher.GetPixmaps(item);
    ASSERT_EQ(1u, pixmaps.size());
    EXPECT_EQ(2, pixmaps[0].width);
    EXPECT_EQ(2, pixmaps[0].height);
    const std::vector<uint8_t> expected{0xFF, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0x80, 0x12, 0x34, 0x56};
    EXPECT_EQ(expected, pixmaps[0].bytes) << "ARGB32, network byte order, alpha kept";
    EXPECT_EQ("Up to date \xC3\xA9", watcher.GetToolTipTitle(item));
    EXPECT_EQ("Active", watcher.GetString(item, "Status"));

    // A changed tip reads back changed.
    NOTIFYICONDATAW change{};
    change.cbSize = sizeof(change);
    change.hWnd = window_;
    change.uID = kIconId;
    change.uFlags = NIF_TIP;
    std::u16string(u"Syncing").copy(change.szTip, 7);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &change));
    EXPECT_TRUE(PumpUntil([&] { return watcher.GetToolTipTitle(item) == "Syncing"; }));

    // No rectangle before an activation; the last activation's point after.
    NOTIFYICONIDENTIFIER id{sizeof(NOTIFYICONIDENTIFIER), window_, kIconId};
    RECT rect{};
    EXPECT_EQ(E_FAIL, Shell_NotifyIconGetRect(&id, &rect));

    ASSERT_TRUE(watcher.Press(item, "Activate", 700, 10));
    ASSERT_TRUE(PumpUntil([&] { return clicks_.size() == 1; }));
    ASSERT_TRUE(watcher.Press(item, "Activate", 701, 11));  // within the double-click time
    ASSERT_TRUE(PumpUntil([&] { return clicks_.size() == 2; }));
    clock_.Advance(GetDoubleClickTime() + 1);
    ASSERT_TRUE(watcher.Press(item, "Activate", 702, 12));
    ASSERT_TRUE(PumpUntil([&] { return clicks_.size() == 3; }));
    ASSERT_TRUE(watcher.Press(item, "ContextMenu", 640, 20));
    ASSERT_TRUE(PumpUntil([&] { return clicks_.size() == 4; }));
    const std::vector<std::pair<UINT, UINT>> presses{
        {kIconId, WM_LBUTTONDOWN}, {kIconId, WM_LBUTTONDBLCLK}, {kIconId, WM_LBUTTONDOWN}, {kIconId, WM_RBUTTONDOWN}};
    EXPECT_EQ(presses, clicks_);
    ASSERT_EQ(S_OK, Shell_NotifyIconGetRect(&id, &rect));
    EXPECT_EQ(640, rect.left);
    EXPECT_EQ(20, rect.top);
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_EQ(640, cursor.x) << "the menu opens where the host asked";
    EXPECT_EQ(20, cursor.y);

    // A call for no item of ours is refused, and the item keeps answering.
    EXPECT_FALSE(watcher.Press(item + "-other", "Activate", 1, 1));
    EXPECT_EQ("Active", watcher.GetString(item, "Status"));
    DestroyIcon(icon);
}

TEST_F(StatusNotifierTray, TheWatcherGoneTheEmbeddingTrayTakesTheIconsAndANewWatcherGetsThemBack) {
    StandInHost& embedding = embedding_;
    SetTrayHost(TrayHostKind::kEmbedding, &embedding);
    ASSERT_TRUE(AddIcon(nullptr, u"tip"));
    auto watcher = std::make_unique<TestWatcher>(bus_->address());
    ASSERT_TRUE(watcher->owned());
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));
    ASSERT_TRUE(PumpUntil([&] { return watcher->Items().size() == 1; }));
    EXPECT_NE(&embedding, CurrentTrayHost());
    EXPECT_TRUE(watcher->GetPixmaps(watcher->Items()[0]).empty()) << "no icon, no pixmap";

    const size_t shownBefore = embedding.Shown().size();
    watcher->Leave();
    ASSERT_TRUE(PumpUntil([&] { return CurrentTrayHost() == &embedding; })) << "the embedding tray was not chosen";
    EXPECT_EQ(shownBefore + 1, embedding.Shown().size());

    const int announced = taskbarCreatedSeen_;
    TestWatcher next(bus_->address());
    ASSERT_TRUE(next.owned());
    ASSERT_TRUE(PumpUntil([&] { return next.Items().size() == 1; })) << "the item did not register anew";
    EXPECT_NE(&embedding, CurrentTrayHost());
    EXPECT_TRUE(PumpUntil([&] { return taskbarCreatedSeen_ > announced; }));
}

TEST_F(StatusNotifierTray, WithoutAWatcherTheIconStaysWithTheEmbeddingTray) {
    StandInHost& embedding = embedding_;
    SetTrayHost(TrayHostKind::kEmbedding, &embedding);
    ASSERT_TRUE(AddIcon(nullptr, u"tip"));
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));
    // A watcher that comes later is followed: the host is there and listening.
    TestWatcher watcher(bus_->address());
    ASSERT_TRUE(PumpUntil([&] { return watcher.Items().size() == 1; }));
    platform::gui::StopStatusNotifierTray();
    EXPECT_EQ(&embedding, CurrentTrayHost()) << "a stopped host hands the icons back";
}

TEST_F(StatusNotifierTray, ConcurrentModelChangesRaceTheBusThread) {
    TestWatcher watcher(bus_->address());
    ASSERT_TRUE(AddIcon(nullptr, u"tip"));
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));
    ASSERT_TRUE(PumpUntil([&] { return watcher.Items().size() == 1; }));
    const std::string item = watcher.Items()[0];
    std::thread presser([&] {
        for (int i = 0; i < 20; ++i) watcher.Press(item, i % 2 ? "ContextMenu" : "Activate", i, i);
    });
    for (int i = 0; i < 20; ++i) {
        NOTIFYICONDATAW change{};
        change.cbSize = sizeof(change);
        change.hWnd = window_;
        change.uID = kIconId;
        change.uFlags = NIF_TIP;
        const std::u16string tip = u"tip " + std::u16string(1, static_cast<char16_t>(u'a' + i));
        tip.copy(change.szTip, tip.size());
        EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &change));
        NOTIFYICONIDENTIFIER id{sizeof(NOTIFYICONIDENTIFIER), window_, kIconId};
        RECT rect{};
        Shell_NotifyIconGetRect(&id, &rect);
    }
    presser.join();
    EXPECT_TRUE(PumpUntil([&] { return clicks_.size() == 20; }));
    EXPECT_TRUE(PumpUntil([&] { return watcher.GetToolTipTitle(item) == "tip t"; }));
}

}  // namespace
}  // namespace vesku::test
