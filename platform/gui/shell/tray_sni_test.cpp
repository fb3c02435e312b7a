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
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/shell/tray_dbusmenu.h"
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

// AddIcon registers this as the icon's callback message, and the fixture's window handler records
// presses by comparing against it, so both have to use the same value.
constexpr UINT kCallback = 4000;
// The callback brings this id back in wParam, which is why the expected presses pair it with a
// mouse message. Publish and TearDown address the icon by the same id.
constexpr UINT kIconId = 1000;
// A generous bound for another thread or process to act; reached only when something is broken.
constexpr int kPatienceMs = 15000;

// Only the exact value "true" counts; with the variable unset or set to something else, a missing
// bus daemon skips the tests instead of failing them.
bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// The shell's own lookup decides, and its exit status 0 means found. The name goes into the
// command line unquoted, so pass a plain program name.
bool OnPath(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Waits (pumping this thread's messages) until the condition holds or the patience ends.
bool PumpUntil(const std::function<bool()>& done) {
    // Counts only the 10 ms sleeps, up to 1500 of them; time spent in the condition itself, such
    // as a bus call, comes on top.
    for (int waited = 0; waited < kPatienceMs; waited += 10) {
        // Pumping comes before the check because the window's handler runs on this thread: without
        // it clicks_, commands_ and taskbarCreatedSeen_ would not change, however long the wait.
        PumpMessages();
        if (done()) return true;
        // poll ignores a negative descriptor, so this entry can't become ready and the call is a
        // plain 10 ms sleep.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    return false;
}

// The embedding tray's stand-in: it only records what it is asked to show.
class StandInHost : public TrayHost {
public:
    // Repeated shows of one icon are appended again, not merged, so a test can count how often the
    // icon was handed over.
    void Show(const TrayIconView& icon) override {
        std::lock_guard lock(m_lock);
        m_shown.push_back(icon.id);
    }
    void Remove(HWND, UINT) override {}
    bool IconRect(HWND, UINT, RECT*) override { return false; }
    // Returns a copy made under the lock, so the caller can go through it while another thread is
    // still calling Show.
    std::vector<UINT> Shown() {
        std::lock_guard lock(m_lock);
        return m_shown;
    }

private:
    std::mutex m_lock;
    std::vector<UINT> m_shown;
};

// Builds a 2x2 icon from exactly four 0xAARRGGBB pixels, top row first. The caller owns the handle
// and has to destroy it.
HICON MakeIcon(const std::vector<uint32_t>& argb) {
    BITMAPINFO info{};
    // The negative height makes the bitmap top-down, so the first pixel of the vector is the top
    // left one; a height of 2 would flip the rows.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* colorBits = nullptr;
    void* maskBits = nullptr;
    HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &colorBits, nullptr, 0);
    HBITMAP mask = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &maskBits, nullptr, 0);
    // The bitmap has room for four pixels and the copy goes by the vector's length, so a longer
    // vector would write past the end.
    std::copy(argb.begin(), argb.end(), static_cast<uint32_t*>(colorBits));
    // An all-zero mask leaves every pixel to the colour bitmap and its alpha.
    std::fill_n(static_cast<uint32_t*>(maskBits), 4, 0u);
    ICONINFO icon{TRUE, 0, 0, mask, color};
    HICON made = CreateIconIndirect(&icon);
    // CreateIconIndirect copies both bitmaps, so they stay this function's to delete, whether or
    // not the icon was made.
    DeleteObject(mask);
    DeleteObject(color);
    return made;
}

class StatusNotifierTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OnPath("dbus-daemon")) {
            // On a CI machine the missing program is an error, so that the whole group of tests
            // can't drop out unnoticed behind a skip.
            if (InCi()) FAIL() << "dbus-daemon is missing (package dbus)";
            // A skip here leaves window_ null and the test body unrun, but TearDown still runs and
            // has to cope with that.
            GTEST_SKIP() << "no dbus-daemon: the status-notifier tray needs a bus to talk to";
        }
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "the private bus did not start";
        // The handler only observes: it returns an empty result for each message. It runs while
        // messages are pumped, so the vectors it fills need no lock as long as only the pumping
        // thread reads them.
        window_ = CreateTestWindow(0, WS_POPUP, nullptr, [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == kCallback) clicks_.push_back({static_cast<UINT>(wParam), static_cast<UINT>(lParam)});
            // Runs after the click is recorded but within the same message, so once a test sees
            // WM_INITMENU in clicks_, the menu has been published too.
            if (message == kCallback && lParam == WM_INITMENU && onInitMenu_) onInitMenu_();
            if (message == WM_COMMAND) commands_.push_back(static_cast<UINT>(wParam));
            if (message == taskbarCreated_) ++taskbarCreatedSeen_;
            return std::optional<LRESULT>{};
        });
    }
    void TearDown() override {
        // The host is stopped first, while the window and the icon still exist, so no bus thread
        // is serving them when they are taken away below.
        platform::gui::StopStatusNotifierTray();
        // Tests may have registered embedding_, a member of this fixture; clearing the pointer
        // keeps the tray from calling it after the fixture is destroyed.
        SetTrayHost(TrayHostKind::kEmbedding, nullptr);
        if (window_ != nullptr) {
            NOTIFYICONDATAW data{};
            data.cbSize = sizeof(data);
            data.hWnd = window_;
            data.uID = kIconId;
            // The result is ignored because a test may have ended before it added the icon.
            Shell_NotifyIconW(NIM_DELETE, &data);
            DestroyWindow(window_);
        }
        // Handles what is still queued, so that leftovers of this test don't reach the next one.
        PumpMessages();
    }

    // A null icon is allowed: the item then registers without a pixmap. The tip must be shorter
    // than szTip.
    BOOL AddIcon(HICON icon, const std::u16string& tip) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_;
        data.uID = kIconId;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = kCallback;
        data.hIcon = icon;
        // copy writes no terminator; the zeroed structure supplies it.
        tip.copy(data.szTip, tip.size());
        return Shell_NotifyIconW(NIM_ADD, &data);
    }

    // Decides when two activations count as a double click, so tests step over that interval
    // without sleeping.
    FakeClock clock_;
    std::unique_ptr<PrivateBus> bus_;
    StandInHost embedding_;  // outlives TearDown's goodbye to the hosts
    HWND window_ = nullptr;
    const UINT taskbarCreated_ = RegisterWindowMessageW(u"TaskbarCreated");
    int taskbarCreatedSeen_ = 0;
    // Icon id and mouse message of each callback, in order of arrival.
    std::vector<std::pair<UINT, UINT>> clicks_;
    std::vector<UINT> commands_;        // WM_COMMAND picks
    std::function<void()> onInitMenu_;  // the window's answer to a host about to show the menu
};

// A menu entry for a table of them: text (empty: a separator), command, state and the submenu's entries.
struct Entry {
    // Left implicit so that menu tables can be written as nested braces; an entry given only a
    // text has command 0, no state and no submenu.
    Entry(std::u16string text, UINT command = 0, UINT state = 0, std::vector<Entry> submenu = {})
        : text(std::move(text)), command(command), state(state), submenu(std::move(submenu)) {}
    std::u16string text;
    UINT command = 0;
    UINT state = 0;
    std::vector<Entry> submenu;
};

// Recurses into submenus. An inserted submenu belongs to its parent, so destroying the returned
// menu frees the whole tree.
HMENU MakeMenu(const std::vector<Entry>& entries) {
    HMENU menu = CreatePopupMenu();
    UINT position = 0;
    for (const Entry& entry : entries) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.wID = entry.command;
        if (entry.text.empty()) {
            // A separator takes neither string nor state, so entry.state has no effect on it.
            info.fMask = MIIM_ID | MIIM_FTYPE;
            info.fType = MFT_SEPARATOR;
        } else {
            info.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE;
            // The cast only satisfies the structure's non-const field; inserting an item reads the
            // text and does not write to it.
            info.dwTypeData = const_cast<LPWSTR>(entry.text.c_str());
            info.fState = entry.state;
        }
        if (!entry.submenu.empty()) {
            info.fMask |= MIIM_SUBMENU;
            info.hSubMenu = MakeMenu(entry.submenu);
        }
        // TRUE makes the number a position and not a command id, so the entries keep the table's
        // order.
        InsertMenuItemW(menu, position++, TRUE, &info);
    }
    return menu;
}

bool Publish(HWND window, const std::vector<Entry>& entries) {
    HMENU menu = MakeMenu(entries);
    const bool published = platform::gui::SetTrayIconMenu(window, kIconId, menu);
    // The menu is gone as soon as this returns, so the tests depend on SetTrayIconMenu having
    // taken what it needs from it.
    DestroyMenu(menu);
    return published;
}

TEST(DBusMenuLabel, MnemonicsBecomeUnderscoresAndUnderscoresAreDoubled) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"&Open Vesku", "_Open Vesku"},  {u"Save && quit", "Save & quit"},
        {u"my_file.txt", "my__file.txt"}, {u"end&", "end"},
        {u"caf\u00e9", "caf\xC3\xA9"},    {u"", ""},
    };
    // A single ampersand marks the mnemonic and turns into an underscore, a doubled one is a
    // literal ampersand, and one at the end is dropped. Literal underscores are doubled so that
    // they are not taken for a mnemonic. The result is UTF-8.
    for (const auto& [text, label] : cases) EXPECT_EQ(label, platform::gui::DBusMenuLabel(text));
}

// A panel that shows the item's menu itself reads it as a dbusmenu object: the entries with their labels,
// enabled state, check marks and submenus; a click is the entry's command at the icon's window; before it
// shows the menu the window is asked for a fresh one, and the answer says whether it changed.
TEST_F(StatusNotifierTray, TheMenuIsADbusmenuObjectWhoseClicksAreTheMenusCommands) {
    TestWatcher watcher(bus_->address());
    ASSERT_TRUE(watcher.owned());
    ASSERT_TRUE(AddIcon(nullptr, u"tip"));
    const std::vector<Entry> menu = {
        {u"&Open", 23200, MFS_DEFAULT},
        {u"Open a vesku", 23202, 0, {{u"Docs", 24000}, {u"Photos_2024", 24001, MFS_GRAYED}}},
        {u""},
        {u"Connecting", 0, MFS_GRAYED},
        {u"Checked", 23210, MFS_CHECKED},
        {u"Exit", 23208},
    };
    ASSERT_TRUE(Publish(window_, menu));
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));
    ASSERT_TRUE(PumpUntil([&] { return watcher.Items().size() == 1; }));
    const std::string item = watcher.Items()[0];
    const std::string path = watcher.MenuPath(item);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    ASSERT_EQ(0u, path.rfind("/MenuBar/", 0)) << path;

    uint32_t revision = 0;
    MenuNode root;
    ASSERT_TRUE(watcher.GetLayout(item, path, &revision, &root));
    EXPECT_EQ(0, root.id);
    EXPECT_EQ("submenu", root.properties["children-display"]);
    ASSERT_EQ(6u, root.children.size());
    // An empty string stands for a property that is absent: operator[] on the node's properties
    // yields an empty value for a missing name.
    struct Expected {
        const char* type;
        const char* label;
        const char* enabled;
        const char* toggle;
        const char* display;
        size_t children;
    };
    const Expected expected[] = {
        {"", "_Open", "true", "", "", 0},    {"", "Open a vesku", "true", "", "submenu", 2},
        {"separator", "", "", "", "", 0},    {"", "Connecting", "false", "", "", 0},
        {"", "Checked", "true", "1", "", 0}, {"", "Exit", "true", "", "", 0},
    };
    for (size_t i = 0; i < root.children.size(); ++i) {
        MenuNode& node = root.children[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].type, node.properties["type"]);
        EXPECT_EQ(expected[i].label, node.properties["label"]);
        EXPECT_EQ(expected[i].enabled, node.properties["enabled"]);
        EXPECT_EQ(expected[i].toggle, node.properties["toggle-state"]);
        EXPECT_EQ(std::string(expected[i].toggle).empty() ? "" : "checkmark", node.properties["toggle-type"]);
        EXPECT_EQ(expected[i].display, node.properties["children-display"]);
        EXPECT_EQ(expected[i].children, node.children.size());
    }
    const MenuNode& shares = root.children[1];
    EXPECT_EQ("Photos__2024", shares.children[1].properties.at("label"));
    EXPECT_EQ("false", shares.children[1].properties.at("enabled"));

    // Clicks: only enabled entries without a submenu run their command, in the window's own WM_COMMAND.
    const int disabled = root.children[3].id, parent = shares.id, docs = shares.children[0].id,
              photos = shares.children[1].id, exitId = root.children[5].id;
    // All five calls are answered with success, including those on the disabled entry and the
    // submenu's parent; whether a command ran shows only in commands_.
    for (int id : {disabled, parent, photos, docs, exitId}) EXPECT_TRUE(watcher.MenuEvent(item, path, id, "clicked"));
    EXPECT_TRUE(watcher.MenuEvent(item, path, exitId, "hovered")) << "other events are taken, and do nothing";
    EXPECT_FALSE(watcher.MenuEvent(item, path, 999, "clicked")) << "no such entry";
    ASSERT_TRUE(PumpUntil([&] { return commands_.size() >= 2; }));
    // One more round after the two expected commands, so that a wrongly sent third one, such as
    // 24001 of the greyed entry, would show up in the comparison.
    PumpMessages();
    EXPECT_EQ(std::vector<UINT>({24000u, 23208u}), commands_);

    // About to show: the window is asked, publishes a changed menu, and the answer is "read it again".
    onInitMenu_ = [&] { Publish(window_, {{u"&Open", 23200, MFS_DEFAULT}, {u"Resume", 23205}, {u"Exit", 23208}}); };
    // The call is left pending because its answer depends on the window, whose handler runs on
    // this thread; waiting for the reply here would stop the pumping it needs.
    DBusPendingCall* pending = watcher.AboutToShow(item, path, 0);
    ASSERT_TRUE(PumpUntil([&] { return !clicks_.empty() && clicks_.back().second == WM_INITMENU; }));
    EXPECT_EQ(1, TestWatcher::NeedUpdate(pending));
    uint32_t next = 0;
    MenuNode fresh;
    ASSERT_TRUE(watcher.GetLayout(item, path, &next, &fresh));
    EXPECT_GT(next, revision);
    ASSERT_EQ(3u, fresh.children.size());
    EXPECT_EQ("Resume", fresh.children[1].properties["label"]);
    // The same menu again: nothing to read.
    const size_t asked = clicks_.size();
    pending = watcher.AboutToShow(item, path, 0);
    // Waits for the list to grow, since its last element is already WM_INITMENU from the first
    // request. onInitMenu_ is still set and publishes the same three entries, hence the answer 0.
    ASSERT_TRUE(PumpUntil([&] { return clicks_.size() > asked; }));
    EXPECT_EQ(0, TestWatcher::NeedUpdate(pending));
}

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
    // No embedding tray is set in this test, so a host found here is the status-notifier one.
    EXPECT_NE(nullptr, CurrentTrayHost());
    EXPECT_TRUE(PumpUntil([&] { return taskbarCreatedSeen_ == 1; })) << "the watcher's arrival is announced";

    const std::vector<Pixmap> pixmaps = watcher.GetPixmaps(item);
    ASSERT_EQ(1u, pixmaps.size());
    EXPECT_EQ(2, pixmaps[0].width);
    EXPECT_EQ(2, pixmaps[0].height);
    // Each pixel is sent with its alpha byte first: 0xFFFF0000 gives FF FF 00 00, and 0x80123456
    // gives 80 12 34 56, its colours not scaled by the alpha.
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
    // One past the interval, so the third activation counts as a new single press; without the
    // step the fake time would still be that of the second.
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

    // Taken before the watcher leaves, because the embedding tray may have been shown the icon
    // earlier; only the one further Show counts.
    const size_t shownBefore = embedding.Shown().size();
    watcher->Leave();
    ASSERT_TRUE(PumpUntil([&] { return CurrentTrayHost() == &embedding; })) << "the embedding tray was not chosen";
    EXPECT_EQ(shownBefore + 1, embedding.Shown().size());

    const int announced = taskbarCreatedSeen_;
    // The host was not started again: it is still on the bus and has to notice the new watcher by
    // itself.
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
    // Checked without pumping, so the icons must be handed back by the time the stop call returns.
    EXPECT_EQ(&embedding, CurrentTrayHost()) << "a stopped host hands the icons back";
}

TEST_F(StatusNotifierTray, ConcurrentModelChangesRaceTheBusThread) {
    TestWatcher watcher(bus_->address());
    ASSERT_TRUE(AddIcon(nullptr, u"tip"));
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));
    ASSERT_TRUE(PumpUntil([&] { return watcher.Items().size() == 1; }));
    const std::string item = watcher.Items()[0];
    // Until the join below, only this thread uses the watcher; the main thread changes the model
    // meanwhile.
    std::thread presser([&] {
        for (int i = 0; i < 20; ++i) watcher.Press(item, i % 2 ? "ContextMenu" : "Activate", i, i);
    });
    for (int i = 0; i < 20; ++i) {
        NOTIFYICONDATAW change{};
        change.cbSize = sizeof(change);
        change.hWnd = window_;
        change.uID = kIconId;
        change.uFlags = NIF_TIP;
        // One letter per round, from "tip a" to "tip t" for i = 19, so the final tip shows that
        // the last change won.
        const std::u16string tip = u"tip " + std::u16string(1, static_cast<char16_t>(u'a' + i));
        tip.copy(change.szTip, tip.size());
        EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &change));
        NOTIFYICONIDENTIFIER id{sizeof(NOTIFYICONIDENTIFIER), window_, kIconId};
        RECT rect{};
        // The result is ignored, as it depends on whether a press has arrived yet; the call is
        // here to read the activation point while the bus thread may be setting it.
        Shell_NotifyIconGetRect(&id, &rect);
    }
    presser.join();
    // Ten activations and ten context menus must each arrive once. Which of the activations became
    // double clicks is left open.
    EXPECT_TRUE(PumpUntil([&] { return clicks_.size() == 20; }));
    EXPECT_TRUE(PumpUntil([&] { return watcher.GetToolTipTitle(item) == "tip t"; }));
}

}  // namespace
}  // namespace vesku::test
