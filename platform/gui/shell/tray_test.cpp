// The notification-area model: the call table, the choice between two hosts (also while they change on
// another thread), "TaskbarCreated", the icon rectangle and the task bar's band.
#include "platform/gui/shell/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::SetTrayHost;
using platform::gui::TrayHost;
using platform::gui::TrayHostKind;
using platform::gui::TrayIcons;
using platform::gui::TrayIconView;

// Writes each call as one line that starts with its name, such as "xembed show 1000 tip first", so
// a test can compare a host's whole history, order included.
class RecordingHost : public TrayHost {
public:
    explicit RecordingHost(std::string name) : name_(std::move(name)) {}
    void Show(const TrayIconView& icon) override {
        // The tip is narrowed unit by unit, which suits only ASCII text, and cut to 12 characters.
        // "Connecting" has 10 and fits.
        log.push_back(name_ + " show " + std::to_string(icon.id) + " tip " +
                      std::string(icon.tip.begin(), icon.tip.end()).substr(0, 12));
    }
    void Remove(HWND, UINT id) override { log.push_back(name_ + " remove " + std::to_string(id)); }
    bool IconRect(HWND, UINT id, RECT* rect) override {
        // The left edge is the id, so id 1000 gives 1000, 1000, 1024, 1024 and a test can tell
        // which icon was asked about. With hasRect off it plays a host that can't place the icon.
        if (!hasRect) return false;
        *rect = RECT{static_cast<LONG>(id), 1000, static_cast<LONG>(id) + 24, 1024};
        return true;
    }
    std::vector<std::string> log;
    bool hasRect = true;

private:
    std::string name_;
};

// The default callback 4000 is the message the fixture's window collects as clicks. Fields are
// filled whatever the flags say, so the flags alone decide what a call should take over.
NOTIFYICONDATAW Record(HWND window, UINT id, UINT flags, std::u16string tip = u"", UINT callback = 4000) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = id;
    data.uFlags = flags;
    data.uCallbackMessage = callback;
    data.hIcon = reinterpret_cast<HICON>(uintptr_t{0x40});
    // At most 127 units are copied into the zeroed buffer of 128, so the tip always ends in a NUL.
    tip.copy(data.szTip, std::min<size_t>(tip.size(), 127));
    return data;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler captures the fixture, which is sound because TearDown destroys the window
        // first. It counts the broadcasts and records each click as the icon's id and the mouse
        // message.
        window_ = CreateTestWindow(0, WS_POPUP, nullptr, [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == taskbarCreated_) ++taskbarCreatedSeen_;
            if (message == 4000) clicks_.push_back({static_cast<UINT>(wParam), static_cast<UINT>(lParam)});
            return std::optional<LRESULT>{};
        });
    }
    void TearDown() override {
        // The hosts are registered for the whole process, so they are taken out here; a later test
        // would otherwise call into a fixture that is gone.
        SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
        SetTrayHost(TrayHostKind::kEmbedding, nullptr);
        DestroyWindow(window_);
        PumpMessages();
        NOTIFYICONDATAW any = Record(window_, 1, 0);
        Shell_NotifyIconW(NIM_DELETE, &any);  // the gone window's icons leave with the next call
        // The model is shared by the whole process as well, so a test that left an icon behind is
        // caught here and not in the next one.
        EXPECT_TRUE(TrayIcons().empty());
    }

    // Members, so they outlive TearDown's goodbye to the hosts.
    RecordingHost embedding_{"xembed"};
    RecordingHost notifier_{"sni"};
    HWND window_ = nullptr;
    const UINT taskbarCreated_ = RegisterWindowMessageW(u"TaskbarCreated");
    int taskbarCreatedSeen_ = 0;
    std::vector<std::pair<UINT, UINT>> clicks_;
};

TEST_F(Tray, TheCallTableKeepsOneRecordPerWindowAndId) {
    RecordingHost& host = embedding_;
    SetTrayHost(TrayHostKind::kEmbedding, &host);
    // Drops whatever the registration itself caused, so the log holds only what the steps do.
    host.log.clear();
    struct Step {
        const char* what;
        DWORD message;
        NOTIFYICONDATAW data;
        BOOL ok;
        DWORD error;
    };
    // The steps depend on each other and must run in this order: 1001 has to exist before its
    // delete succeeds, and be gone before the later modify and delete can fail.
    const Step steps[] = {
        {"add", NIM_ADD, Record(window_, 1000, NIF_MESSAGE | NIF_ICON | NIF_TIP, u"first"), TRUE, 0},
        {"add again", NIM_ADD, Record(window_, 1000, NIF_MESSAGE | NIF_ICON), FALSE, ERROR_ALREADY_EXISTS},
        {"a second id", NIM_ADD, Record(window_, 1001, NIF_ICON), TRUE, 0},
        {"modify the tip", NIM_MODIFY, Record(window_, 1000, NIF_TIP, u"Connecting"), TRUE, 0},
        {"delete", NIM_DELETE, Record(window_, 1001, 0), TRUE, 0},
        {"modify after delete", NIM_MODIFY, Record(window_, 1001, NIF_TIP, u"x"), FALSE, ERROR_NOT_FOUND},
        {"delete again", NIM_DELETE, Record(window_, 1001, 0), FALSE, ERROR_NOT_FOUND},
        {"unknown message", 7, Record(window_, 1000, 0), FALSE, ERROR_INVALID_PARAMETER},
        {"no window", NIM_ADD, Record(reinterpret_cast<HWND>(uintptr_t{999}), 1, 0), FALSE,
         ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Step& step : steps) {
        NOTIFYICONDATAW data = step.data;
        // Clears the error so that a code left by an earlier step can't satisfy the check.
        SetLastError(0);
        EXPECT_EQ(step.ok, Shell_NotifyIconW(step.message, &data)) << step.what;
        if (!step.ok) {
            EXPECT_EQ(step.error, GetLastError()) << step.what;
        }
    }
    // Of the nine steps only the four that succeed reach the host. The refused ones leave no line,
    // and 1001 shows an empty tip because it was added without one.
    const std::vector<std::string> expected{"xembed show 1000 tip first", "xembed show 1001 tip ",
                                            "xembed show 1000 tip Connecting", "xembed remove 1001"};
    EXPECT_EQ(expected, host.log);

    // A full 128-unit tip buffer without a NUL is cut at 127 units; the tip keeps its callback.
    NOTIFYICONDATAW full = Record(window_, 1000, NIF_TIP);
    std::fill(std::begin(full.szTip), std::end(full.szTip), u'b');
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &full));
    ASSERT_EQ(1u, TrayIcons().size());
    EXPECT_EQ(std::u16string(127, u'b'), TrayIcons()[0].tip);
    EXPECT_EQ(4000u, TrayIcons()[0].callback);
    // A record too short to hold the tip is refused.
    full.cbSize = 20;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &full));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(Tray, TheStatusNotifierHostIsPreferredAndEveryArrivalBroadcastsTaskbarCreated) {
    NOTIFYICONDATAW data = Record(window_, 1000, NIF_MESSAGE | NIF_TIP, u"tip");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));  // no host: in the model only
    RecordingHost& embedding = embedding_;
    RecordingHost& notifier = notifier_;

    // The embedding host shows the icon, then the notifier's arrival moves it over with a remove
    // and a show. The embedding host's second arrival changes nothing on screen, yet it is
    // broadcast. When the notifier leaves, the icon moves back, which makes three lines in one log
    // and two in the other.
    SetTrayHost(TrayHostKind::kEmbedding, &embedding);
    SetTrayHost(TrayHostKind::kStatusNotifier, &notifier);
    SetTrayHost(TrayHostKind::kEmbedding, &embedding);  // the tray manager restarted
    SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
    EXPECT_EQ(std::vector<std::string>({"xembed show 1000 tip tip", "xembed remove 1000", "xembed show 1000 tip tip"}),
              embedding.log);
    EXPECT_EQ(std::vector<std::string>({"sni show 1000 tip tip", "sni remove 1000"}), notifier.log);
    EXPECT_EQ(&embedding, platform::gui::CurrentTrayHost());
    // The window's handler has to run before the counter is read.
    PumpMessages();
    EXPECT_EQ(3, taskbarCreatedSeen_) << "three arrivals, one departure";

    // Clicks come back as the callback; the rectangle is the host's.
    EXPECT_TRUE(platform::gui::DeliverTrayClick(window_, 1000, WM_LBUTTONDBLCLK));
    // Id 1001 was never added, so the click is refused and must not appear in clicks_ below.
    EXPECT_FALSE(platform::gui::DeliverTrayClick(window_, 1001, WM_LBUTTONDOWN));
    PumpMessages();
    EXPECT_EQ((std::vector<std::pair<UINT, UINT>>{{1000u, WM_LBUTTONDBLCLK}}), clicks_);
    NOTIFYICONIDENTIFIER id{sizeof(NOTIFYICONIDENTIFIER), window_, 1000};
    RECT rect{};
    ASSERT_EQ(S_OK, Shell_NotifyIconGetRect(&id, &rect));
    EXPECT_EQ(1000, rect.left);
    embedding.hasRect = false;
    EXPECT_EQ(E_FAIL, Shell_NotifyIconGetRect(&id, &rect));
    SetTrayHost(TrayHostKind::kEmbedding, nullptr);
    // Turned on again so that the next failure can come only from the missing host and not from
    // the host's own refusal.
    embedding.hasRect = true;
    EXPECT_EQ(E_FAIL, Shell_NotifyIconGetRect(&id, &rect)) << "no host, no rectangle";
    // The model kept the icon after the last host left, so deleting it still succeeds.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
}

// A host that keeps the icons it shows, and counts every Show it got while another host was the chosen one.
class ShowingHost : public TrayHost {
public:
    void Show(const TrayIconView& icon) override {
        // Asked before the lock is taken, so mutex_ is never held during a call into the tray code
        // and the two can't deadlock over the order of locks. It also means the tray code must
        // allow this question from inside Show.
        const bool chosen = platform::gui::CurrentTrayHost() == this;
        std::lock_guard lock(mutex_);
        shown_.insert(icon.id);
        if (!chosen) ++stray_;
    }
    // Erasing an id that isn't shown does nothing, so a superfluous remove goes unnoticed here;
    // stray_ counts shows only.
    void Remove(HWND, UINT id) override {
        std::lock_guard lock(mutex_);
        shown_.erase(id);
    }
    bool IconRect(HWND, UINT, RECT*) override { return false; }
    // Returns a copy, so the caller compares a fixed set while no lock is held.
    std::set<UINT> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    int stray() {
        std::lock_guard lock(mutex_);
        return stray_;
    }

private:
    std::mutex mutex_;
    std::set<UINT> shown_;
    int stray_ = 0;
};

// The program changes its icons on one thread while the status-notifier host comes and goes on another (its
// watcher starting late, a panel restarting): every icon ends up on the host that won, and no host is told
// of an icon while the other one is chosen.
TEST(TrayConcurrent, AnIconShowsOnlyOnTheHostChosenWhileTheHostsChange) {
    HWND window = CreateTestWindow(0, WS_POPUP, nullptr, nullptr);
    ShowingHost embedding;
    ShowingHost notifier;
    SetTrayHost(TrayHostKind::kEmbedding, &embedding);
    constexpr int kRounds = 3000;
    std::atomic<bool> iconsDone{false};
    std::thread hosts([&] {
        // Until the icons' thread is done, and at least as many switches as it makes changes.
        for (int round = 0; round < kRounds || !iconsDone.load(); ++round) {
            // Even rounds bring the notifier in and odd rounds take it away; the embedding host
            // stays registered throughout and takes over in between.
            SetTrayHost(TrayHostKind::kStatusNotifier, round % 2 == 0 ? &notifier : nullptr);
        }
        // The loop may stop after either kind of round. If it ends after round 2999, an odd one,
        // the notifier has just left, so this call fixes the winner the checks rely on.
        SetTrayHost(TrayHostKind::kStatusNotifier, &notifier);
    });
    for (int round = 0; round < kRounds; ++round) {
        // The ids cycle through 1000, 1001 and 1002, so adds, changes and deletes of the same icon
        // follow each other closely.
        NOTIFYICONDATAW data = Record(window, 1000 + static_cast<UINT>(round % 3), NIF_MESSAGE | NIF_TIP, u"tip");
        // An add fails while the icon exists, and the modify then takes its place, so each round
        // changes the model.
        if (!Shell_NotifyIconW(NIM_ADD, &data)) Shell_NotifyIconW(NIM_MODIFY, &data);
        // Every fifth round deletes the icon it has just set: round 4 takes 1001, round 9 takes
        // 1000, round 14 takes 1002.
        if (round % 5 == 4) Shell_NotifyIconW(NIM_DELETE, &data);
    }
    // Set only after the last change, so the switching goes on for as long as icons are changing.
    iconsDone.store(true);
    hosts.join();

    // Both sides are at rest after the join, so the model and the hosts' sets can be compared
    // without a race.
    std::set<UINT> model;
    for (const TrayIconView& icon : TrayIcons()) model.insert(icon.id);
    // Guards the next check against two empty sets being equal. The last rounds leave 1000 from
    // round 2997 and 1001 from round 2998, while round 2999 deletes 1002.
    EXPECT_FALSE(model.empty());
    EXPECT_EQ(model, notifier.shown()) << "the host that won shows every icon";
    EXPECT_TRUE(embedding.shown().empty()) << "the host that lost shows none";
    EXPECT_EQ(0, embedding.stray());
    EXPECT_EQ(0, notifier.stray());

    // The hosts are local objects and must be unregistered before they go out of scope. The
    // deletes that follow empty the shared model for later tests.
    SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
    SetTrayHost(TrayHostKind::kEmbedding, nullptr);
    for (UINT id : model) {
        NOTIFYICONDATAW data = Record(window, id, 0);
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    DestroyWindow(window);
}

TEST(TaskbarPosition, TheBandBetweenThePrimaryMonitorAndItsWorkArea) {
    // A working copy: each case changes only the first monitor's work area and leaves the
    // monitor's own rectangle alone.
    platform::gui::DisplayRecord display = platform::gui::DefaultDisplay();
    struct Case {
        RECT work;
        UINT_PTR ok;
        UINT edge;
        RECT band;
    };
    // The band is what the work area leaves free of a 1280 by 1024 monitor. A work area ending at
    // 984 leaves 40 rows at the bottom, one starting at 28 leaves 28 rows at the top, and one
    // starting at 48 leaves 48 columns on the left. When the work area fills the monitor there is
    // no band and the call returns FALSE.
    const Case cases[] = {
        {{0, 0, 1280, 984}, TRUE, ABE_BOTTOM, {0, 984, 1280, 1024}},
        {{0, 28, 1280, 1024}, TRUE, ABE_TOP, {0, 0, 1280, 28}},
        {{48, 0, 1280, 1024}, TRUE, ABE_LEFT, {0, 0, 48, 1024}},
        {{0, 0, 1280, 1024}, FALSE, 0, {}},
    };
    for (const Case& c : cases) {
        display.monitors[0].work = c.work;
        const auto previous = platform::gui::SetDisplay(display);
        APPBARDATA data{};
        data.cbSize = sizeof(data);
        EXPECT_EQ(c.ok, SHAppBarMessage(ABM_GETTASKBARPOS, &data));
        // Without a band only the return value is checked, not what the call left in the record.
        if (c.ok) {
            EXPECT_EQ(c.edge, data.uEdge);
            EXPECT_TRUE(EqualRect(&c.band, &data.rc))
                << data.rc.left << "," << data.rc.top << "," << data.rc.right << "," << data.rc.bottom;
        }
        // Puts the earlier display back after every case. The checks above are EXPECT and not
        // ASSERT, so a failed one still reaches this line.
        platform::gui::SetDisplay(previous);
    }
}

}  // namespace
}  // namespace vesku::test
