/*
 * Runs CTrayIconHandler on the test's own thread and checks what comes out of it: messages to a
 * spy main window, calls into the seams, the platform's record of the tray icon, and the menu as
 * text lines. TrayIconTest wires the handler to recorders and a fake clock, so a test sets up
 * state, sends or posts a window message, pumps the queue and then reads the recorders. Posted
 * messages carry raw heap records, so the spy or the fixture has to free them. TraySkinned adds
 * the loaded skin and an owner window, to run the real modal menu and the handler's own notifier.
 * ReadCopyDataPath is also tested directly, without a window.
 */
#include "app/shell/tray_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_popups.h"
#include "app/shell/tray_notifier.h"
#include "app/shell/ui_utilities.h"
#include "app/shell/vesku.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "runtime/text/messages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace {

using vesku::test::PumpMessages;

// Both conversions go through c_str(), so text after an embedded NUL is lost; strings with NULs
// inside are compared as UTF-16 instead.
std::string Utf8(const std::u16string& text) { return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str())).CStr(); }
std::u16string U16(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()).CStr(); }

// One recorded message. For messages with a heap record, lParam is the raw pointer, and copying a
// Received does not copy the record.
struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// A window procedure is a plain function and cannot capture the fixture, so it finds the running
// test's vector here. It is null outside SetUp and TearDown, and the messages then go to
// DefWindowProcW.
std::vector<Received>* g_received = nullptr;

// The main window stand-in: records the tray's messages and frees the heap records they carry.
LRESULT SpyProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The application's own messages lie in 30000 to 30999; the system's messages for the window
    // take the default path below.
    if (message >= 30000 && message < 31000 && g_received != nullptr) {
        // Indicator updates are freed at once and left unrecorded, so tests that expect exactly
        // one message, or none, are not disturbed by them.
        if (message == kMessageSyncIndicator) {
            delete reinterpret_cast<ShareIdRecord*>(lParam);
            return 0;
        }
        // From here the vector owns any record behind lParam, until ClearReceived frees it.
        g_received->push_back({message, wParam, lParam});
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class SpyApp : public vesku::test::TestApp {
public:
    void ShowMainWindow() override { ++shows; }
    // Keeping the flag of every call lets a test check both that exit was asked for once and that
    // it was not the immediate kind.
    void RequestExit(bool stopNow) override { exits.push_back(stopNow); }
    int shows = 0;
    std::vector<bool> exits;
};

// The engine as the tray asks it: folder checks, share lookups, recent changes.
class TrayEngine : public vesku::test::FakeHostedEngine {
public:
    TrayEngine() : FakeHostedEngine(std::make_shared<vesku::test::FakeEngineJournal>()) {}
    ResultCode CheckFolderForSharing(const TJUXStringW& path, int32_t& reason) override {
        // Recorded before the result is known, so an empty list proves that the engine was not
        // asked, not merely that the check failed.
        checked.push_back(path.CStr());
        // The reason is filled in even when the result is a failure; this shows that the handler
        // answers 0 because of the result and not because the reason happened to be 0.
        reason = checkReason;
        return checkResult;
    }
    ResultCode GetShareByPath(const TJUXStringW&, ShareInfo& share) override {
        // A shareOfPath of 0 stands for a path that lies in no share.
        if (shareOfPath == 0) return ER_No_such_share;
        share.ShareId = shareOfPath;
        return ER_Success;
    }
    ResultCode GetShare(uint64_t id, ShareInfo& share) override {
        // Succeeds for whatever id is asked, and the high-security flag is the part a test varies.
        share = ShareInfo(id, TJUXStringW(u"s"), TJUXStringW(u"/s"), kShareUpToDate, false, highSecurity);
        return ER_Success;
    }
    void GetRecentChanges(std::vector<RecentChangeInfo>& changes, uint32_t count) override {
        for (uint32_t i = 0; i < recent.size() && i < count; ++i) changes.push_back({TJUXStringW(recent[i].c_str())});
    }
    bool IsPaused() const override { return paused; }

    std::vector<std::u16string> checked;
    int32_t checkReason = 0;
    ResultCode checkResult = ER_Success;
    uint64_t shareOfPath = 0;
    bool highSecurity = false;
    std::vector<std::u16string> recent;
    bool paused = false;
};

// One menu level as "text|id|flags" lines, submenus indented under their item.
void ReadMenu(HMENU menu, const std::string& indent, std::vector<std::string>* out) {
    // Walks by position without asking for a count: GetMenuItemInfoW fails for the position after
    // the last item, and that ends the level.
    for (UINT i = 0;; ++i) {
        char16_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE | MIIM_SUBMENU | MIIM_FTYPE;
        info.dwTypeData = reinterpret_cast<LPWSTR>(text);
        // One less than the buffer, which starts zeroed, so the text is terminated even when it
        // fills the space.
        info.cch = 255;
        if (!GetMenuItemInfoW(menu, i, TRUE, &info)) return;
        // Tested first because a separator has no text or useful id; it becomes a bare "-".
        if (info.fType & MFT_SEPARATOR) {
            out->push_back(indent + "-");
            continue;
        }
        std::string line = indent + Utf8(text) + "|" + std::to_string(info.wID);
        if (info.fState & MFS_GRAYED) line += "|off";
        if (info.fState & MFS_DEFAULT) line += "|default";
        out->push_back(line);
        // The submenu's lines come right after their parent with two more spaces, so the first
        // joined share reads "  Docs|24000". Expected lists depend on this order and indent.
        if (info.hSubMenu != nullptr) ReadMenu(info.hSubMenu, indent + "  ", out);
    }
}

// The published copy in ReadMenu's form.
void ReadPublished(const vesku::platform::gui::TrayMenu& menu, const std::string& indent,
                   std::vector<std::string>* out) {
    for (const vesku::platform::gui::TrayMenuEntry& entry : menu) {
        if (entry.separator) {
            out->push_back(indent + "-");
            continue;
        }
        std::string line = indent + Utf8(entry.text) + "|" + std::to_string(entry.command);
        if (entry.grayed) line += "|off";
        if (entry.isDefault) line += "|default";
        out->push_back(line);
        // A leaf entry has an empty submenu, which adds no lines, so no test is needed before the
        // recursion. The line format has to stay the same as ReadMenu's, since tests compare the
        // two lists directly.
        ReadPublished(entry.submenu, indent + "  ", out);
    }
}

// The fixture owns the fakes and the handler. The seams capture `this` and read the members at
// call time, so a test may change joined_, pick_, fullScreen_ or withEngine_ after SetUp and the
// next call sees it.
class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        // Set before the spy window exists, so no message can reach that window unrecorded and
        // leave its record unfreed.
        g_received = &received_;
        WNDCLASSEXW spyClass{};
        spyClass.cbSize = sizeof spyClass;
        spyClass.lpfnWndProc = &SpyProcedure;
        spyClass.lpszClassName = u"TrayTestMainWindow";
        // The result is ignored on purpose: a second test in the same process finds the class
        // already registered, and the first registration still serves.
        RegisterClassExW(&spyClass);
        // A message-only window is not shown and gets no broadcasts, so what it records was
        // addressed to it.
        app_.mainWindow = CreateWindowExW(0, u"TrayTestMainWindow", u"main", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
        // The application and its main window are in place before the handler is made, so its
        // posts have somewhere to go from the start.
        SetSyncUIApp(&app_);
        tray_ = std::make_unique<CTrayIconHandler>();
        TrayIconSeams seams;
        // Asked again on each call, which lets a test take the engine away halfway through.
        seams.gui = [this] { return withEngine_ ? static_cast<IFSGUI*>(&engine_) : nullptr; };
        seams.collectJoinedShares = [this](std::vector<TrayJoinedShare>* shares) { *shares = joined_; };
        seams.explore = [this](const std::u16string& folder) { opened_.push_back("explore " + Utf8(folder)); };
        seams.showInExplorer = [this](const std::u16string& path) { opened_.push_back("select " + Utf8(path)); };
        // Existence is decided by the name: a path containing "gone" is missing and others exist,
        // so no test touches the disk.
        seams.fileExists = [this](const std::u16string& path) { return Utf8(path).find("gone") == std::string::npos; };
        seams.closeSharePopups = [this] { ++popupCloses_; };
        // Returns at once instead of running a modal loop. The menu has to be read inside the
        // call, because the handler destroys it after tracking.
        seams.trackMenu = [this](HMENU menu, POINT at) {
            menu_.clear();
            ReadMenu(menu, "", &menu_);
            menuAt_ = at;
            ++menus_;
            // Posted rather than sent, like a real pick: the command runs when the queue is
            // pumped, after OpenMenu has returned. A pick_ of 0 is a menu closed without a choice.
            if (pick_ != 0) PostMessageW(tray_->window(), WM_COMMAND, pick_, 0);
        };
        seams.fullScreenForeground = [this] { return fullScreen_; };
        seams.openNotifier = [this](HWND, const TrayNotificationRecord& notice) {
            notices_.push_back(Utf8(notice.title.CStr()));
            // True tells the handler that a notice is now showing, and it refuses further ones
            // until NotifierClosed is called.
            return true;
        };
        tray_->SetSeams(seams);
        // Create makes the calling thread the handler's main thread, so the test body has to run
        // on this same thread for ShowNotification to be accepted.
        ASSERT_NE(nullptr, tray_->Create(nullptr));
    }
    void TearDown() override {
        // The order matters. The handler goes first so that nothing new is posted; the pump then
        // delivers what is still queued to the spy window; ClearReceived frees those records.
        // Destroying the window earlier would drop queued messages and leak what they carry.
        tray_.reset();
        PumpMessages();
        ClearReceived();
        DestroyWindow(app_.mainWindow);
        SetSyncUIApp(nullptr);
        g_received = nullptr;
        // The share model is a process-wide object, so shares left in it would show up in the next
        // test's menu and tooltip.
        DataProvider::Instance()->ResetForTesting();
    }

    // Forgets the main window's messages, freeing the records they carry.
    void ClearReceived() {
        // Of the recorded messages, these two kinds are the ones treated as carrying a heap
        // record. A test that makes the tray post another kind with a record has to add it here.
        // Pointers taken from received_ are dead after this call.
        for (const Received& r : received_) {
            if (r.message == kMessageShowTransfers) TakeAppPayload<kMessageShowTransfers>(r.lParam);
            if (r.message == kMessageShellCommand) TakeAppPayload<kMessageShellCommand>(r.lParam);
        }
        received_.clear();
    }
    std::u16string Tip() {
        for (const auto& icon : vesku::platform::gui::TrayIcons())
            if (icon.window == tray_->window() && icon.id == kTrayIconId) return icon.tip;
        // A marker no real tooltip uses; HasIcon relies on it to tell a missing icon from an icon
        // with an empty tip.
        return u"<no icon>";
    }
    bool HasIcon() { return Tip() != u"<no icon>"; }
    // The menu the icon last published to the hosts ({"<none>"} when none).
    std::vector<std::string> Published() {
        for (const auto& icon : vesku::platform::gui::TrayIcons()) {
            if (icon.window != tray_->window() || icon.id != kTrayIconId || icon.menu == nullptr) continue;
            std::vector<std::string> out;
            ReadPublished(*icon.menu, "", &out);
            return out;
        }
        return {"<none>"};
    }
    HICON ModelIcon() {
        for (const auto& icon : vesku::platform::gui::TrayIcons())
            if (icon.window == tray_->window() && icon.id == kTrayIconId) return icon.icon;
        return nullptr;
    }
    // Shares 1..n in the model, each with the given bytes to move (0: nothing).
    void Syncing(const std::vector<std::pair<std::string, uint64_t>>& shares) {
        // Replaces the whole model, so Syncing({}) empties it. Ids start at 1: the first pair
        // becomes share 1, which is the id the transfer test expects back.
        std::vector<ShareInfo> list;
        for (size_t i = 0; i < shares.size(); ++i)
            list.emplace_back(i + 1, TJUXStringW(U16(shares[i].first).c_str()), TJUXStringW(u"/home/u/s"),
                              kShareSyncing, true, false);
        // The counters are set after the rebuild because FindVesku can only find shares already in
        // the model. All shares have the syncing state, so the byte count alone decides which ones
        // the tray lists.
        DataProvider::Instance()->RebuildFromList(list);
        for (size_t i = 0; i < shares.size(); ++i)
            DataProvider::Instance()->FindVesku(i + 1)->SetTransferCounters(1, shares[i].second, 0, 0);
    }
    std::vector<std::string> OpenMenu() {
        // The seam refills menu_ during this call; the pump afterwards runs the posted pick, if
        // there is one.
        tray_->OpenMenu(POINT{5, 6});
        PumpMessages();
        return menu_;
    }
    LRESULT Copy(ULONG_PTR kind, const void* data, DWORD bytes) {
        // SendMessageW returns only after the handler has answered, so the record may live on the
        // stack. Kind 0 is the status query, and 1 to 4 are shell commands.
        COPYDATASTRUCT copy{kind, bytes, const_cast<void*>(data)};
        return SendMessageW(tray_->window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
    }
    std::vector<Received> Posted(UINT message) {
        // The handler posts to the main window, so nothing is recorded until the queue is pumped.
        // The returned copies share their lParam pointers with received_, which still owns the
        // records: callers read them and do not free them.
        PumpMessages();
        std::vector<Received> out;
        for (const Received& r : received_)
            if (r.message == message) out.push_back(r);
        return out;
    }

    // Declared before tray_, so the clock exists before the handler sets a timer and outlives the
    // handler when the members are destroyed.
    vesku::test::FakeClock clock_;
    std::vector<Received> received_;
    SpyApp app_;
    TrayEngine engine_;
    bool withEngine_ = true;
    std::vector<TrayJoinedShare> joined_;
    std::vector<std::string> opened_;
    int popupCloses_ = 0;
    std::vector<std::string> menu_;
    POINT menuAt_{};
    int menus_ = 0;
    uint32_t pick_ = 0;
    bool fullScreen_ = false;
    std::vector<std::string> notices_;
    std::unique_ptr<CTrayIconHandler> tray_;
};

TEST_F(TrayIconTest, AddIconStartsConnectingAndStopRemovesIt) {
    EXPECT_FALSE(HasIcon());
    tray_->SetState(kTrayStateIdle);  // before the icon: only remembered
    EXPECT_FALSE(HasIcon());
    // AddIcon overrides the remembered idle state with state 1, which is why the tip is
    // "Connecting" and not the up-to-date text.
    tray_->AddIcon();
    EXPECT_EQ(kTrayStateStarting, tray_->state());
    EXPECT_EQ(u"Connecting", Tip());
    tray_->DeleteIcon();
    EXPECT_FALSE(HasIcon());
}

TEST_F(TrayIconTest, StatesSetTheirTooltips) {
    tray_->AddIcon();
    // State 4 is left out because it animates and has its own tests. State 7 is outside the enum
    // and gets the idle tip and icon.
    const struct {
        int state;
        const char* tip;
    } cases[] = {
        {0, "Veskus are up to date"},
        {1, "Connecting"},
        {2, "Connecting"},
        {3, "Waiting to be linked to an account"},
        {5, "Exiting"},
        {6, "Sync paused"},
        {7, "Veskus are up to date"},
    };
    std::map<int, HICON> icons;
    for (const auto& c : cases) {
        tray_->SetState(c.state);
        EXPECT_EQ(c.tip, Utf8(Tip())) << c.state;
        EXPECT_FALSE(tray_->animating()) << c.state;
        icons[c.state] = ModelIcon();
        // The model keeps the handle: it must stay a live icon.
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icons[c.state], &info)) << c.state;
        // GetIconInfo hands out copies of both bitmaps that the caller must delete; without this
        // each case would leak two GDI objects.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
    // Icons 5 (0, 7), 4 (1, 3, 5), 3 (2) and 9 (6).
    EXPECT_EQ(icons[0], icons[7]);
    EXPECT_EQ(icons[1], icons[3]);
    EXPECT_EQ(icons[1], icons[5]);
    const std::set<HICON> distinct = {icons[0], icons[1], icons[2], icons[6]};
    // The seven states share four handles. Equal handles for equal resources also show that an
    // icon is loaded once and reused, not made anew at each state change.
    EXPECT_EQ(4u, distinct.size());
}

TEST_F(TrayIconTest, SyncingTooltipSkipsLinesThatWouldReach128) {
    tray_->AddIcon();
    // The header is 16 characters; each line adds 2 for the line break.
    const std::string header = "Sync in progress";
    // The middle share's name makes its line too long to fit after the first one, while the short
    // third line still fits. The share with 0 bytes to move gets no line, hence three lines for
    // four shares.
    Syncing({{"a", 10}, {std::string(90, 'b'), 10}, {"c", 10}, {"idle", 0}});
    tray_->SetState(kTrayStateSyncing);
    const std::string tip = Utf8(Tip());
    ASSERT_EQ(3u, tray_->syncingShares().size());
    std::string expected = header;
    // The same rule as the handler's, worked out from its own lines. With the 16-character header,
    // a first line may have 109 characters: 16 + 2 + 109 = 127. One more would reach 128, and the
    // line is skipped whole.
    for (const auto& share : tray_->syncingShares())
        if (expected.size() + 2 + share.line.size() < 128) expected += "\r\n" + Utf8(share.line);
    EXPECT_EQ(expected, tip);
    EXPECT_LT(tip.size(), 128u);
    EXPECT_NE(std::string::npos, tip.find(Utf8(tray_->syncingShares()[0].line)));
    EXPECT_EQ(std::string::npos, tip.find(std::string(90, 'b')));                  // left out whole, not cut
    EXPECT_NE(std::string::npos, tip.find(Utf8(tray_->syncingShares()[2].line)));  // a later line still tried
}

TEST_F(TrayIconTest, AnimationRunsFramesAtTheirIntervals) {
    tray_->AddIcon();
    Syncing({{"a", 10}});
    tray_->SetState(kTrayStateSyncing);
    ASSERT_TRUE(tray_->animating());
    // The first showing of frame 0 lasts 75 ms; when the animation comes round to it again it
    // lasts 200 ms, as the last entry of the table below checks.
    clock_.Advance(74);
    PumpMessages();
    EXPECT_EQ(0, tray_->frame());
    clock_.Advance(1);
    PumpMessages();
    EXPECT_EQ(1, tray_->frame());
    // Frame i shows for its interval: 50 ms for 1-15, 500 for 16, 15 for 17 and 18, 200 for 0.
    const UINT intervals[] = {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 500, 15, 15, 200};
    // The table starts at frame 1, since frame 0 has just passed. Its 19 entries make one full
    // round of 750 + 500 + 30 + 200 = 1480 ms.
    int expected = 1;
    for (UINT interval : intervals) {
        // Stopping 1 ms short and then adding the last one pins the change to the exact
        // millisecond, so an interval that is too short fails as surely as one that is too long.
        clock_.Advance(interval - 1);
        PumpMessages();
        EXPECT_EQ(expected, tray_->frame());
        clock_.Advance(1);
        PumpMessages();
        // Frame 18 wraps to 0, and the last entry then brings the animation back to frame 1, where
        // the loop began.
        expected = (expected + 1) % 19;
        EXPECT_EQ(expected, tray_->frame()) << "after interval " << interval;
    }
    tray_->SetState(kTrayStateIdle);
    EXPECT_FALSE(tray_->animating());
    const int stopped = tray_->frame();
    // A second would be enough for many frames, so an unchanged frame shows that leaving state 4
    // stopped the timer.
    clock_.Advance(1000);
    PumpMessages();
    EXPECT_EQ(stopped, tray_->frame());
}

TEST_F(TrayIconTest, MenuPerState) {
    tray_->AddIcon();
    tray_->SetState(kTrayStateFirstRun);
    // Before an account is linked there is nothing to open or pause, so the menu shrinks to its
    // exit item.
    EXPECT_EQ((std::vector<std::string>{"Exit Vesku|23208"}), OpenMenu());

    tray_->SetState(kTrayStateIdle);
    app_.blocked = false;  // not connected
    // The disabled lines have id 0 and so cannot be picked as a command. Positions matter below:
    // the status line is entry 5, and the syncing shares go right after it.
    const std::vector<std::string> connecting = {
        "Open Vesku|23200|default",
        "Open a vesku|23202",
        "  No veskus yet|0|off",
        "Go to vesku.com|23201",
        "-",
        "Connecting|0|off",
        "Recently changed|23203",
        "  Nothing new|0|off",
        "Pause syncing|23204",
        "-",
        "Settings|23206",
        "-",
        "Exit Vesku|23208",
    };
    std::vector<std::string> menu = OpenMenu();
    ASSERT_EQ(connecting.size(), menu.size());
    for (size_t i = 0; i < menu.size(); ++i)
        if (i != 3) {
            EXPECT_EQ(connecting[i], menu[i]) << i;  // the web-site entry names the address
        }
    EXPECT_EQ(0u, menu[3].find("Go to ")) << menu[3];

    // The tray state stays idle from here on, yet the status line changes: outside the first run
    // it follows the connection, the engine's pause and the share model.
    app_.blocked = true;
    // One of the two shares has bytes to move, so one line is inserted and "Recently changed"
    // moves from entry 6 to 7.
    Syncing({{"one", 10}, {"two", 0}});
    menu = OpenMenu();
    EXPECT_EQ("Sync in progress|0|off", menu[5]);
    EXPECT_EQ(Utf8(tray_->syncingShares()[0].line) + "|25000", menu[6]);
    EXPECT_EQ("Recently changed|23203", menu[7]);

    // Pausing wins over syncing although the model still has a share with bytes to move. Without
    // its line "Recently changed" is back at 6, its one submenu line is 7, and the resume item is
    // 8.
    engine_.paused = true;
    menu = OpenMenu();
    EXPECT_EQ("Sync paused|0|off", menu[5]);
    EXPECT_EQ("Recently changed|23203", menu[6]);  // no share lines while paused
    EXPECT_EQ("Resume syncing|23205", menu[8]);

    engine_.paused = false;
    Syncing({});
    menu = OpenMenu();
    EXPECT_EQ("Veskus are up to date|0|off", menu[5]);
}

// Panels that show the menu themselves get the same menu: published with the icon, again when the state
// changes, and fresh when a panel is about to show it (the callback with WM_INITMENU); a pick there is the
// menu's WM_COMMAND.
TEST_F(TrayIconTest, ThePublishedMenuIsTheMenuTheIconOpens) {
    EXPECT_EQ(std::vector<std::string>{"<none>"}, Published());
    tray_->AddIcon();
    EXPECT_EQ(OpenMenu(), Published());
    tray_->SetState(kTrayStateFirstRun);
    EXPECT_EQ((std::vector<std::string>{"Exit Vesku|23208"}), Published());
    tray_->SetState(kTrayStateIdle);
    // These three changes come after the last SetState, so the published copy is now out of date;
    // that is what makes `before` differ from `fresh`.
    app_.blocked = true;
    Syncing({{"one", 10}});
    joined_ = {{u"Docs", u"/home/u/Docs", 1}};
    const std::vector<std::string> before = Published();
    // The host's request arrives as the icon's callback, with WM_INITMENU in lParam where a mouse
    // message would otherwise be.
    PostMessageW(tray_->window(), kTrayCallbackMessage, kTrayIconId, WM_INITMENU);
    PumpMessages();
    const std::vector<std::string> fresh = Published();
    EXPECT_NE(before, fresh) << "asked again, the menu shows the syncing share and the joined one";
    EXPECT_EQ(OpenMenu(), fresh);
    EXPECT_NE(std::find(fresh.begin(), fresh.end(), "  Docs|24000"), fresh.end());
    // The two menus are the two OpenMenu calls of this test; the request from the host added none.
    EXPECT_EQ(2, menus_) << "publishing opens no menu";
    // A pick from the published menu runs like one from the opened menu.
    PostMessageW(tray_->window(), WM_COMMAND, 24000, 0);
    PumpMessages();
    // The index in 24000 refers to the share list filled when the menu was built, and the folder
    // is opened with a slash added at its end.
    EXPECT_EQ(std::vector<std::string>{"explore /home/u/Docs/"}, opened_);
}

TEST_F(TrayIconTest, MenuListsAtMostTwentySyncingShares) {
    std::vector<std::pair<std::string, uint64_t>> shares;
    // Three more than the limit, so the cut at 20 is visible.
    for (int i = 0; i < 23; ++i) shares.push_back({"s" + std::to_string(i), 10});
    Syncing(shares);
    const std::vector<std::string> menu = OpenMenu();
    int lines = 0;
    for (const std::string& line : menu)
        if (line.find("|250") != std::string::npos) ++lines;
    EXPECT_EQ(20, lines);
    EXPECT_NE(std::find(menu.begin(), menu.end(), Utf8(tray_->syncingShares()[19].line) + "|25019"), menu.end());
}

TEST_F(TrayIconTest, SubmenusShortenNames) {
    // The lengths sit on both sides of the limit: a name of 25 characters is kept whole, while one
    // of 26 becomes its first 23 and three dots. Entries 0 and 1 are the two open items, so the
    // submenu starts at 2.
    joined_ = {{U16(std::string(26, 'x')), u"/a", 1}, {U16(std::string(25, 'y')), u"/b", 2}};
    engine_.recent = {U16("/home/ann/Vesku/some/rather/long/folder/name/file.txt"), u"/home/ann/Vesku/x.txt"};
    const std::vector<std::string> menu = OpenMenu();
    EXPECT_EQ("  " + std::string(23, 'x') + "...|24000", menu[2]);
    EXPECT_EQ("  " + std::string(25, 'y') + "|24001", menu[3]);
    TJUXStringW shortened(U16("/home/ann/Vesku/some/rather/long/folder/name/file.txt").c_str());
    // The expected text is computed with a limit of 33 instead of being spelled out, so this
    // checks the limit and not how the text is cut. The second path has 21 characters and stays as
    // it is.
    ShortenText(&shortened, 33, true);
    EXPECT_NE(std::find(menu.begin(), menu.end(), "  " + Utf8(shortened.CStr()) + "|25020"), menu.end());
    EXPECT_NE(std::find(menu.begin(), menu.end(), "  /home/ann/Vesku/x.txt|25021"), menu.end());
}

TEST_F(TrayIconTest, CommandsReachTheirActions) {
    // One path lacks the final slash and the other has it; both must open with exactly one.
    joined_ = {{u"A", u"/home/ann/A", 1}, {u"B", u"/home/ann/B/", 2}};
    engine_.recent = {u"/home/ann/A/f.txt", u"/home/ann/A/gone.txt"};
    Syncing({{"one", 10}});
    OpenMenu();  // fills the lists the commands index
    const struct {
        uint32_t command;
        std::string opened;  // "" none
        UINT posted;         // 0 none
        WPARAM wParam;
    } cases[] = {
        {24000, "explore /home/ann/A/", 0, 0},
        {24001, "explore /home/ann/B/", 0, 0},
        {24002, "", 0, 0},  // out of range
        {25020, "select /home/ann/A/f.txt", 0, 0},
        {25021, "", 0, 0},  // the file is gone
        {25022, "", 0, 0},
        {23204, "", kMessagePauseSync, 1},
        {23205, "", kMessagePauseSync, 0},
        {23206, "", kMessageOpenSettings, 0},
        {25001, "", 0, 0},  // no such syncing share
    };
    for (const auto& c : cases) {
        opened_.clear();
        ClearReceived();
        // Sent, so the handler has finished when the call returns; the pump then delivers what it
        // posted to the main window.
        SendMessageW(tray_->window(), WM_COMMAND, c.command, 0);
        PumpMessages();
        EXPECT_EQ(c.opened.empty() ? 0u : 1u, opened_.size()) << c.command;
        // The check above does not stop the test on failure, so the vector is tested again before
        // its first element is read.
        if (!c.opened.empty() && !opened_.empty()) {
            EXPECT_EQ(c.opened, opened_[0]);
        }
        if (c.posted == 0) {
            EXPECT_TRUE(received_.empty()) << c.command;
        } else {
            ASSERT_EQ(1u, received_.size()) << c.command;
            EXPECT_EQ(c.posted, received_[0].message);
            EXPECT_EQ(c.wParam, received_[0].wParam);
        }
    }
    ClearReceived();
    // Checked apart from the table because this command also carries a record and closes popups.
    // Command 25000 is index 0 of the syncing list, which is the share with id 1.
    SendMessageW(tray_->window(), WM_COMMAND, 25000, 0);
    const auto shown = Posted(kMessageShowTransfers);
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(1u, shown[0].wParam);
    EXPECT_EQ(1u, reinterpret_cast<ShareIdRecord*>(shown[0].lParam)->ShareId());
    // The counter is not reset in this test, so 1 also proves that none of the table's commands
    // closed the popups, the out-of-range 25001 included.
    EXPECT_EQ(1, popupCloses_);

    SendMessageW(tray_->window(), WM_COMMAND, 23200, 0);
    EXPECT_EQ(1, app_.shows);
    SendMessageW(tray_->window(), WM_COMMAND, 23208, 0);
    // The handler calls the application directly for these two commands, so no pump is needed
    // before checking.
    EXPECT_EQ(std::vector<bool>{false}, app_.exits);
}

TEST_F(TrayIconTest, MenuPickRunsTheCommand) {
    pick_ = kTrayCommandPause;
    OpenMenu();
    EXPECT_EQ(1u, Posted(kMessagePauseSync).size());
    // The menu counts as open only while it is tracked; if the flag stayed set, later notices
    // would be refused.
    EXPECT_FALSE(tray_->menuOpen());
}

TEST_F(TrayIconTest, SingleClickOpensTheMenuAfterTheDoubleClickTime) {
    tray_->AddIcon();
    const UINT wait = GetDoubleClickTime() + 200;
    PostMessageW(tray_->window(), kTrayCallbackMessage, kTrayIconId, WM_LBUTTONDOWN);
    PumpMessages();
    clock_.Advance(wait - 1);
    PumpMessages();
    EXPECT_EQ(0, menus_);
    clock_.Advance(1);
    PumpMessages();
    EXPECT_EQ(1, menus_);
    EXPECT_EQ(0, app_.shows);
    // Three more waits bring no second menu, so the timer is ended after its first tick.
    clock_.Advance(wait * 3);
    PumpMessages();
    EXPECT_EQ(1, menus_);  // once
}

TEST_F(TrayIconTest, DoubleClickShowsTheMainWindowAndNoMenu) {
    tray_->AddIcon();
    // The order in which Windows reports a double click. The first press starts the menu timer,
    // and the double click has to cancel it.
    PostMessageW(tray_->window(), kTrayCallbackMessage, kTrayIconId, WM_LBUTTONDOWN);
    PostMessageW(tray_->window(), kTrayCallbackMessage, kTrayIconId, WM_LBUTTONUP);
    PostMessageW(tray_->window(), kTrayCallbackMessage, kTrayIconId, WM_LBUTTONDBLCLK);
    PumpMessages();
    // Longer than the menu's wait of the double-click time plus 200 ms, so a timer left running
    // would show up here.
    clock_.Advance(GetDoubleClickTime() + 1000);
    PumpMessages();
    EXPECT_EQ(1, app_.shows);
    EXPECT_EQ(0, menus_);
    PostMessageW(tray_->window(), kTrayCallbackMessage, kTrayIconId, WM_RBUTTONDOWN);
    PumpMessages();
    EXPECT_EQ(1, menus_);  // a right press opens it at once
}

TEST_F(TrayIconTest, InstanceMessageReachesTheMainWindow) {
    // A message from another instance is passed on to the main window with its wParam unchanged.
    PostMessageW(tray_->window(), kMessageInstance, 2, 0);
    const auto forwarded = Posted(kMessageInstance);
    ASSERT_EQ(1u, forwarded.size());
    EXPECT_EQ(2u, forwarded[0].wParam);
}

TEST_F(TrayIconTest, StatusQueryAnswers) {
    const std::u16string path = u"/home/ann/Vesku/f.txt";
    // The count covers the NUL, which the reader insists on: 21 characters and the NUL make 44
    // bytes.
    const DWORD bytes = static_cast<DWORD>((path.size() + 1) * 2);
    // The answer is the engine's reason, with 0x10000 added when the path lies in a high-security
    // share: 5 becomes 0x10005, while reason 4 outside a share stays 4. The first two cases would
    // give 0x10005 too if a missing engine or a failed check were ignored.
    const struct {
        bool engine;
        ResultCode check;
        int32_t reason;
        uint64_t share;
        bool highSecurity;
        LRESULT answer;
    } cases[] = {
        {false, ER_Success, 5, 1, true, 0},  // no engine
        {true, ER_General, 5, 1, true, 0},   // the check failed
        {true, ER_Success, 0, 0, false, 0},      {true, ER_Success, 1, 0, false, 1}, {true, ER_Success, 5, 7, false, 5},
        {true, ER_Success, 5, 7, true, 0x10005}, {true, ER_Success, 4, 0, true, 4},  // not in a share: no flag
    };
    for (const auto& c : cases) {
        withEngine_ = c.engine;
        engine_.checkResult = c.check;
        engine_.checkReason = c.reason;
        engine_.shareOfPath = c.share;
        engine_.highSecurity = c.highSecurity;
        EXPECT_EQ(c.answer, Copy(0, path.c_str(), bytes)) << c.reason << " " << c.share;
    }
    ASSERT_FALSE(engine_.checked.empty());
    EXPECT_EQ(path, engine_.checked.back());
    // Kind 0 is a question answered through the return value and is not passed on to the main
    // window.
    EXPECT_TRUE(Posted(kMessageShellCommand).empty());
}

TEST_F(TrayIconTest, ShellCommandsPostThePathOnce) {
    const std::u16string path = u"/home/ann/Vesku/d";
    // Kinds 1 to 4 are passed on with the kind in wParam; 9 stands for an unknown kind, which must
    // be dropped without a post.
    for (ULONG_PTR kind : {1, 2, 3, 4, 9}) {
        ClearReceived();
        EXPECT_EQ(0, Copy(kind, path.c_str(), static_cast<DWORD>((path.size() + 1) * 2)));
        const auto posted = Posted(kMessageShellCommand);
        if (kind == 9) {
            EXPECT_TRUE(posted.empty());
            continue;
        }
        ASSERT_EQ(1u, posted.size()) << kind;
        EXPECT_EQ(kind, posted[0].wParam);
        EXPECT_EQ(path, reinterpret_cast<PathHolder*>(posted[0].lParam)->path.CStr());
    }
    // A null buffer is an empty path.
    ClearReceived();
    // A null pointer is a valid way to send no path, so the command is still posted; a non-null
    // buffer of 0 bytes is refused instead.
    EXPECT_EQ(0, Copy(3, nullptr, 0));
    const auto posted = Posted(kMessageShellCommand);
    ASSERT_EQ(1u, posted.size());
    EXPECT_TRUE(reinterpret_cast<PathHolder*>(posted[0].lParam)->path.IsEmpty());
}

// The reading on its own, at its edges: the NUL as the last counted unit, a NUL just past the counted bytes,
// the length cap on both sides, a path that stops at its first NUL, and no data.
TEST(CopyDataPath, ReadsOnlyAWholeTerminatedPathWithinTheCountedBytes) {
    auto text = [](size_t units, char16_t fill = u'a') { return std::u16string(units, fill); };
    // The NUL is added as a counted unit, so size() * 2 covers it: 32768 units, or 65536 bytes,
    // for a path of exactly 32767.
    const std::u16string atCap = text(kCopyDataMaxPathUnits) + u'\0';
    const std::u16string overCap = text(kCopyDataMaxPathUnits + 1) + u'\0';
    // The length is given because the constructor that takes just a literal would stop at the
    // first NUL and lose the second part.
    const std::u16string twoParts = std::u16string(u"/a\0/b\0", 6);
    const std::u16string lastUnit = std::u16string(u"/abc\0", 5);
    // In the first two cases the memory is the same, "/abc" and a NUL: 10 bytes include the NUL
    // and give 4 units, while 8 bytes end before it. The reader must refuse the latter even though
    // a NUL follows directly in memory.
    const struct {
        const char* what;
        const void* data;
        DWORD bytes;
        bool read;
        size_t units;
    } cases[] = {
        {"NUL as the last counted unit", lastUnit.data(), 10, true, 4},
        {"NUL just past the counted bytes", lastUnit.data(), 8, false, 0},
        {"odd size", lastUnit.data(), 9, false, 0},
        {"no bytes", lastUnit.data(), 0, false, 0},
        {"only a NUL", lastUnit.data() + 4, 2, true, 0},
        {"at the cap", atCap.data(), static_cast<DWORD>(atCap.size() * 2), true, kCopyDataMaxPathUnits},
        {"over the cap", overCap.data(), static_cast<DWORD>(overCap.size() * 2), false, 0},
        {"stops at the first NUL", twoParts.data(), 12, true, 2},
        {"no data", nullptr, 40, true, 0},
    };
    for (const auto& c : cases) {
        COPYDATASTRUCT copy{1, c.bytes, const_cast<void*>(c.data)};
        // A marker that no case contains, so any write on a refused record is noticed.
        std::u16string path = u"kept";
        EXPECT_EQ(c.read, ReadCopyDataPath(copy, &path)) << c.what;
        if (c.read) {
            EXPECT_EQ(c.units, path.size()) << c.what;
            if (c.data != nullptr) {
                EXPECT_EQ(0, path.compare(0, c.units, static_cast<const char16_t*>(c.data), c.units)) << c.what;
            }
        } else {
            EXPECT_EQ(u"kept", path) << c.what << ": untouched";
        }
    }
}

TEST_F(TrayIconTest, MalformedCopyDataAnswersZeroAndPostsNothing) {
    engine_.checkReason = 5;
    // With its NUL this path takes 6 bytes, so a count of 5 is both odd and one byte short.
    const std::u16string good = u"/p";
    std::u16string unterminated = u"/abc";  // no NUL inside the counted bytes
    std::u16string huge(40000, u'a');
    huge.push_back(u'\0');
    const struct {
        const char* what;
        const void* data;
        DWORD bytes;
    } cases[] = {
        {"odd size", good.c_str(), 5},
        {"no NUL", unterminated.data(), static_cast<DWORD>(unterminated.size() * 2)},
        {"40000 units", huge.data(), static_cast<DWORD>(huge.size() * 2)},
        {"empty buffer", good.c_str(), 0},
    };
    for (const auto& c : cases) {
        // Both kinds are tried because they would fail differently: kind 0 would answer the reason
        // 5 set above, and kind 1 would post a command.
        for (ULONG_PTR kind : {0, 1}) {
            ClearReceived();
            EXPECT_EQ(0, Copy(kind, c.data, c.bytes)) << c.what << " kind " << kind;
            EXPECT_TRUE(Posted(kMessageShellCommand).empty()) << c.what;
        }
    }
    EXPECT_TRUE(engine_.checked.empty());
    // The control case: the same setup answers 5 for a well-formed record, so the zeros above come
    // from the records themselves.
    EXPECT_EQ(5, Copy(0, good.c_str(), 6));  // the same path, well formed
}

TEST_F(TrayIconTest, ShowNotificationConditions) {
    TrayNotificationRecord notice;
    notice.title = TJUXStringW(u"t");
    fullScreen_ = true;
    EXPECT_FALSE(tray_->ShowNotification(notice));
    fullScreen_ = false;
    // With the menu open.
    tray_->SetSeams([&] {
        TrayIconSeams seams;
        seams.trackMenu = [&](HMENU, POINT) { EXPECT_FALSE(tray_->ShowNotification(notice)); };
        seams.openNotifier = [this](HWND, const TrayNotificationRecord& n) {
            notices_.push_back(Utf8(n.title.CStr()));
            return true;
        };
        seams.fullScreenForeground = [] { return false; };
        return seams;
    }());
    tray_->OpenMenu(POINT{0, 0});
    EXPECT_TRUE(notices_.empty());
    // Off the main thread.
    bool offThread = true;
    std::thread([&] { offThread = tray_->ShowNotification(notice); }).join();
    EXPECT_FALSE(offThread);
    EXPECT_TRUE(tray_->ShowNotification(notice));
    EXPECT_FALSE(tray_->ShowNotification(notice));  // one is showing
    tray_->NotifierClosed();
    EXPECT_TRUE(tray_->ShowNotification(notice));
    // Two accepted calls and two notices: the refused ones did not even reach the opener.
    EXPECT_EQ(2u, notices_.size());
}

TEST_F(TrayIconTest, TaskbarCreatedAddsTheIconAgainInItsState) {
    tray_->AddIcon();
    // A state other than the one AddIcon sets, so that simply adding the icon again would show
    // "Connecting" and fail below.
    tray_->SetState(kTrayStatePaused);
    // The host went and came back: its icons are gone from it.
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = tray_->window();
    gone.uID = kTrayIconId;
    // The icon is removed behind the handler's back, so the handler still believes it is added, as
    // after a restart of the taskbar.
    Shell_NotifyIconW(NIM_DELETE, &gone);
    ASSERT_FALSE(HasIcon());
    // Registering the same name gives the same message number throughout the session, so this is
    // the number the handler listens for.
    SendMessageW(tray_->window(), RegisterWindowMessageW(u"TaskbarCreated"), 0, 0);
    EXPECT_EQ(u"Sync paused", Tip());
    EXPECT_EQ(kTrayStatePaused, tray_->state());
}

// With the skin: the real menu on screen and the handler's own notifier.
class TraySkinned : public TrayIconTest {
protected:
    void SetUp() override {
        TrayIconTest::SetUp();
        // The listener is subscribed before the skins load, and the skinned window classes start
        // once the skin data is there; TearDown undoes these steps in reverse.
        JUXGDI::SubscribeSkinEvents(&listener_);
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        ASSERT_TRUE(JUXGDI::LoadSkins(&source));
        JUX::StartSkinnedClasses();
        JUX::CUITimerService::Instance().SetAnimationTimerInterval(10);
        WNDCLASSEXW ownerClass{};
        ownerClass.cbSize = sizeof ownerClass;
        ownerClass.lpfnWndProc = &OwnerProcedure;
        ownerClass.lpszClassName = u"TrayTestMenuOwner";
        RegisterClassExW(&ownerClass);
        // The menu's keys go to the active window's thread: the owner is a visible, active speck.
        owner_ = CreateWindowExW(0, u"TrayTestMenuOwner", u"", WS_POPUP | WS_VISIBLE, 0, 0, 1, 1, nullptr, nullptr,
                                 nullptr, nullptr);
        SetWindowLongPtrW(owner_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetActiveWindow(owner_);
        SetFocus(owner_);
        PumpMessages();
    }
    void TearDown() override {
        // The handler goes before the skin it draws with is taken down. The base class resets
        // tray_ again later, which does nothing on an empty pointer.
        tray_.reset();
        DestroyWindow(owner_);
        PumpMessages();
        JUX::CUITimerService::Instance().KillAnimationTimer();
        JUX::StopSkinnedClasses();
        JUXGDI::UnsubscribeSkinEvents(&listener_);
        TrayIconTest::TearDown();
    }
    static LRESULT OwnerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // The pointer is stored after CreateWindowExW returns, so it is null for the messages sent
        // during creation, and those go to the default procedure.
        auto* self = reinterpret_cast<TraySkinned*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // While a menu is tracked, OpenMenu does not return, so the test acts from inside the
        // menu's loop: the loop tells its owner whenever it runs out of messages, and each such
        // idle runs one step. With no steps left the menu is ended, so a test cannot hang in it.
        if (self != nullptr && message == WM_ENTERIDLE && wParam == MSGF_MENU) {
            if (self->steps_.empty()) {
                EndMenu();
            } else {
                // The step is taken off the list before it runs, so an idle that arrives during
                // the step starts the next one and not the same one again.
                auto step = std::move(self->steps_.front());
                self->steps_.erase(self->steps_.begin());
                step();
            }
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
    static void Key(BYTE key) {
        vesku::platform::gui::InjectKey(key, true);
        vesku::platform::gui::InjectKey(key, false);
    }
    // The menu's levels and a margin around them as one picture.
    static void Shot(const std::string& name) {
        // Starting empty is fine, because UnionRect with an empty rectangle yields the other one.
        RECT area{};
        for (HWND window : vesku::platform::gui::TrackedMenuWindows()) {
            RECT rect{};
            GetWindowRect(window, &rect);
            UnionRect(&area, &area, &rect);
        }
        InflateRect(&area, 12, 12);
        const auto image = vesku::platform::gui::ComposeArea(area, nullptr);
        std::vector<uint8_t> rgb;
        // Splits each pixel into red, green and blue bytes and drops the top byte: 0x00112233
        // becomes 0x11, 0x22, 0x33.
        for (uint32_t pixel : image.pixels) {
            rgb.push_back(static_cast<uint8_t>(pixel >> 16));
            rgb.push_back(static_cast<uint8_t>(pixel >> 8));
            rgb.push_back(static_cast<uint8_t>(pixel));
        }
        EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath("transfers-tray/" + name), image.width,
                                          image.height, rgb));
    }

    struct Listener : JUXGDI::ISkin_Events {
        void OnSkinChanged() override {}
    } listener_;
    HWND owner_ = nullptr;
    std::vector<std::function<void()>> steps_;
};

TEST_F(TraySkinned, MenuPicturesPerState) {
    joined_ = {{u"Work", u"/home/ann/Work", 1}, {U16("A share with a rather long name"), u"/home/ann/L", 2}};
    engine_.recent = {u"/home/ann/Work/plan.txt"};
    std::vector<size_t> levels;
    TrayIconSeams seams;
    seams.gui = [this] { return static_cast<IFSGUI*>(&engine_); };
    seams.collectJoinedShares = [this](std::vector<TrayJoinedShare>* shares) { *shares = joined_; };
    seams.trackMenu = [this](HMENU menu, POINT at) {
        // The menu belongs to owner_, so its idle messages reach OwnerProcedure. The alignment
        // makes it grow up and to the left from a point near the screen's bottom right corner.
        TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x, at.y, 0, owner_, nullptr);
    };
    tray_->SetSeams(seams);
    tray_->AddIcon();
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    // The presses count greyed items and skip separators. In state 4, six presses pass the two
    // open items, the web site, the status line and one syncing share, and land on "Recently
    // changed"; another item before it would need one more.
    const struct {
        int state;
        bool paused;
        int downs;  // Down presses to the item whose submenu opens (0: none)
        const char* name;
    } cases[] = {
        {kTrayStateIdle, false, 2, "menu_state0_shares.png"},
        {kTrayStateFirstRun, false, 0, "menu_state3.png"},
        {kTrayStateSyncing, false, 6, "menu_state4_recent.png"},
        {kTrayStatePaused, true, 2, "menu_state6_shares.png"},
    };
    for (const auto& c : cases) {
        engine_.paused = c.paused;
        Syncing(c.state == kTrayStateSyncing ? std::vector<std::pair<std::string, uint64_t>>{{"Work", 5'300'000}}
                                             : std::vector<std::pair<std::string, uint64_t>>{});
        tray_->SetState(c.state);
        for (int i = 0; i < c.downs; ++i) steps_.push_back([] { Key(VK_DOWN); });
        if (c.downs > 0) steps_.push_back([] { Key(VK_RIGHT); });
        // Levels and picture are taken while the menu is still up, because its windows are gone
        // after EndMenu. The name is captured by value and `levels` by reference, which outlives
        // the steps.
        steps_.push_back([&levels, name = c.name] {
            levels.push_back(vesku::platform::gui::TrackedMenuWindows().size());
            Shot(name);
            EndMenu();
        });
        tray_->OpenMenu(POINT{w - 10, h - 10});
        PumpMessages();
        // Drops steps that did not run because the menu closed early, so they cannot act on the
        // next case's menu.
        steps_.clear();
    }
    // Every picture but the first-run one has its submenu open.
    EXPECT_EQ((std::vector<size_t>{2, 1, 2, 2}), levels);
}

TEST_F(TraySkinned, TheHandlersNotifierIsForgottenOnceClosed) {
    // openNotifier stays empty, so the handler makes its own notifier, and notifier() is not null
    // as it would be with a seam.
    TrayIconSeams seams;
    seams.fullScreenForeground = [] { return false; };
    tray_->SetSeams(seams);
    TrayNotificationRecord notice;
    notice.title = TJUXStringW(u"\"plan.txt\" was added");
    ASSERT_TRUE(tray_->ShowNotification(notice));
    ASSERT_NE(nullptr, tray_->notifier());
    // The handle is kept apart because the notifier object is gone by the time the window is
    // checked again.
    HWND window = tray_->notifier()->m_hWnd;
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(tray_->ShowNotification(notice));  // one at a time
    SendMessageW(window, WM_RBUTTONDOWN, 0, 0);
    // The handler frees the notifier only after its last message has returned, so the checks below
    // have to wait for the queue to be worked off.
    PumpMessages();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(nullptr, tray_->notifier());
    EXPECT_FALSE(tray_->NotifierShowing());
    // Opening another proves that the handler really let go of the first; this one is still open
    // when TearDown destroys the handler, which closes it.
    EXPECT_TRUE(tray_->ShowNotification(notice));
}

}  // namespace
