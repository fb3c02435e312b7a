#include "app/windows/sharelist/share_list_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_settings.h"
#include "app/shell/test_popups.h"
#include "app/windows/popups/sync_popup.h"
#include "app/windows/popups/transfer_progress.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/registry/registry.h"
#include "runtime/text/messages.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {
namespace {

using vesku::test::PumpMessages;

// Reads the same catalogue the page takes its texts from, so the expected titles follow the loaded
// messages instead of being spelled out in the tests. SetUp must have loaded the catalogue first.
std::u16string Catalogue(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// The text goes through a null-terminated pointer, so whatever follows an embedded null is
// dropped. The result is what the journals store and what failure messages print.
std::string Utf8(const std::u16string& text) { return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str())).CStr(); }

// A panel that only records what the page asks of it.
struct PanelJournal {
    int made = 0;
    int closes = 0;
    int updates = 0;
    // Holds the arguments in the order they came, so a test can tell one failed answer from no
    // answer at all: {false} against {}.
    std::vector<bool> answers;  // join or leave answers handed on
    std::vector<POINT> anchors;
};

// A panel without a window. CreateModeless merely turns m_live on and Close turns it off, and
// neither reports back to the page. Whatever happens to the slot and to the panel's ownership
// after a Close is therefore the page's own doing, which is what the tests look at.
class RecordingPanel : public ISyncPanel {
public:
    // The journal is held by reference and must outlive the panel. It sits in the Host, which
    // keeps it declared ahead of the deferred panels, so those are destroyed first.
    RecordingPanel(PanelJournal& journal, PanelSlot kind, uint64_t shareId)
        : ISyncPanel(shareId, false), kind(kind), m_journal(journal) {
        ++m_journal.made;
    }
    void UpdateShare(const ShareInfo&) override { ++m_journal.updates; }
    void OnJoinOrLeaveAnswered(bool success) override { m_journal.answers.push_back(success); }
    // Notes the anchor as it stands at opening, so the page has to set it before this call. A
    // later move of the anchor does not reach the journal; a test that checks one reads it from
    // the panel itself.
    bool CreateModeless(HWND) override {
        m_live = true;
        m_journal.anchors.push_back(m_anchor);
        return true;
    }
    bool IsLive() const override { return m_live; }
    // Counts requests to close. The count staying at 0 is how a test proves that the page did not
    // ask a panel that had already closed by itself.
    void Close() override {
        ++m_journal.closes;
        m_live = false;
    }
    PanelSlot kind;

private:
    PanelJournal& m_journal;
    bool m_live = false;
};

// The main window's stand-in: records what the page shows and posts.
class Host : public IShareListHost {
public:
    HWND MainWindow() override { return main; }
    // The call is counted even when there is nothing to place. The picture test sets root back to
    // null before its own root goes out of scope, and the check keeps a later call from reaching
    // it.
    void RunLayout() override {
        ++layouts;
        if (root != nullptr && main != nullptr) {
            RECT client{};
            GetClientRect(main, &client);
            root->PlaceInRect(client);
        }
    }
    // Takes ownership at once but deletes later, so tests can still compare the pointer after the
    // page let go of it. A panel queued twice would be deleted twice, hence the tests' exact
    // checks on the size of this list.
    void DeferPanelDelete(ISyncPanel* panel) override { deferred.emplace_back(panel); }
    void ShowErrorMessage(const std::u16string& title, const std::u16string& text) override {
        errors.push_back(Utf8(title) + "|" + Utf8(text));
    }
    // Answers with index 0, the first button, without looking at the text or the buttons; the
    // title alone is kept.
    int ShowMessage(const std::u16string& title, const std::u16string&, const std::vector<std::u16string>&) override {
        messages.push_back(Utf8(title));
        return 0;
    }
    int AskResumeSyncing(const std::u16string& title, const std::u16string&,
                         const std::vector<std::u16string>&) override {
        messages.push_back(Utf8(title));
        return resumeAnswer;
    }
    // The page gets a raw pointer and holds it until it comes back through DeferPanelDelete, where
    // a unique_ptr picks it up.
    ISyncPanel* MakePanel(PanelSlot kind, uint64_t shareId, IPanelPage*) override {
        return new RecordingPanel(panels, kind, shareId);
    }
    // Writes "share:title|text". A row's tooltip without body text ends in the bar, as in
    // "1:title|", and the drop area's tooltip carries share 0.
    void ShowTooltip(uint64_t shareId, POINT, const std::u16string& title, const std::u16string& text) override {
        tooltips.push_back(std::to_string(shareId) + ":" + Utf8(title) + "|" + Utf8(text));
    }
    void HideTooltips() override { ++hides; }
    bool HasPageTooltip() override { return false; }
    // Being paused is enough here even with online set to false, so a test that wants the offline
    // behaviour has to clear both flags.
    bool IsOnlineOrPaused() override { return online || paused; }
    bool IsUserPaused() override { return paused; }
    bool IsNetworkReady() override { return networkReady; }
    // Calls 6002 and 6003 carry a share, so their line gains its name and folder, as in
    // "6003:1:a:/home/u/Joined". For the other codes the id is the whole content, as in "6005:1".
    void PostEngineCall(const ShareListCall& call) override {
        std::string line = std::to_string(call.code) + ":" + std::to_string(call.shareId);
        if (call.code == 6002 || call.code == 6003) {
            line += ":" + Utf8(std::u16string(call.share.Name.CStr())) + ":" +
                    Utf8(std::u16string(call.share.FolderName.CStr()));
        }
        calls.push_back(line);
    }
    TJUXStringW LastChosenShareFolder() override { return TJUXStringW(lastFolder.c_str()); }
    // An empty browseAnswer plays the user cancelling the dialog: the result is false and *path is
    // left untouched.
    bool BrowseForFolder(const std::u16string&, const std::u16string&, std::u16string* path) override {
        if (browseAnswer.empty()) return false;
        *path = browseAnswer;
        return true;
    }

    HWND main = nullptr;
    JUX::CAlignedWndCont* root = nullptr;
    bool online = true, paused = false, networkReady = true;
    int resumeAnswer = 1;
    int layouts = 0, hides = 0;
    std::u16string lastFolder = u"/home/u/Joined";
    std::u16string browseAnswer;
    PanelJournal panels;
    std::vector<std::unique_ptr<ISyncPanel>> deferred;
    std::vector<std::string> errors, messages, tooltips, calls;
};

// Lends the layout a window it does not own. The handle must be set before CreateControls, which
// puts the page's controls under it.
struct Root : JUX::CAlignedWndCont {
    HWND window = nullptr;
    HWND GetHwnd() const override { return window; }
};

// The defaults describe a share that is up to date, owned by the user and in the cloud, so a test
// spells out just what differs. The folder is derived from the name: "a" gives /home/u/a.
// Ownership is not a constructor argument and is set afterwards.
ShareInfo Share(uint64_t id, const char16_t* name, int32_t state = kShareUpToDate, bool owner = true,
                bool cloud = true) {
    ShareInfo share(id, TJUXStringW(name), TJUXStringW((u"/home/u/" + std::u16string(name)).c_str()), state, cloud,
                    false);
    share.IsOwner = owner;
    return share;
}

// Holds one page on one visible window per test. The helpers send their messages synchronously, so
// the page has dealt with a notification when the helper returns; work the page puts off needs
// PumpMessages or Advance.
class SharePage : public JUX::test::SkinnedWindows {
protected:
    // The order matters: the message catalogue and home folder come first, then the window, then
    // the application and popup hooks, and last the page, whose controls need the window to exist.
    // The layout at the end gives the controls their sizes, without which the cell rectangles
    // would mean nothing.
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        std::filesystem::create_directories(home_.path());
        host_.main = vesku::test::CreateTestWindow(
            0, WS_OVERLAPPED | WS_VISIBLE, nullptr,
            [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
                // The window already receives messages while it is being created, before there is
                // a page, and again after TearDown dropped the page. Both cases must pass by
                // without touching page_.
                if (page_ == nullptr) return std::nullopt;
                LRESULT result = 0;
                if (page_->ProcessMessage(window, message, wParam, lParam, result)) return result;
                return std::nullopt;
            },
            RECT{50, 50, 650, 550});
        app_.mainWindow = host_.main;
        SetSyncUIApp(&app_);
        SetVeskuPopupFactory([this](const VeskuPopupRequest& request) -> CVeskuPopup* {
            return new vesku::test::StandInPopup(popups_, request.kind);
        });
        root_.window = host_.main;
        host_.root = &root_;
        page_ = std::make_unique<CNewNetworkListPage>(&host_);
        page_->CreateControls(&root_);
        host_.RunLayout();
    }
    // Takes things down in the reverse direction: the page while its window and host are still
    // there, then the panels it queued, then the shared state. Animations are stopped before
    // DestroyWindow so that no step is sent to a window that is gone.
    void TearDown() override {
        // reset() empties page_ before it runs the destructor, so messages sent while the page is
        // being destroyed find a null pointer in the window procedure and are left alone.
        page_.reset();
        host_.deferred.clear();
        // The provider is a singleton and outlives the fixture; shares left in it would show up in
        // the next test.
        DataProvider::Instance()->ResetForTesting();
        SetVeskuPopupFactory(nullptr);
        JUX::CUITimerService::Instance().StopWindowAnimations(host_.main);
        JUX::CUITimerService::Instance().KillAnimationTimer();
        DestroyWindow(host_.main);
        SetSyncUIApp(nullptr);
        vesku::platform::CloseRegistryHives();
        JUX::test::SkinnedWindows::TearDown();
    }

    // The provider is filled first because the page builds its rows from it. The given list
    // replaces what was there, so Load({}) gives an empty page.
    void Load(const std::vector<ShareInfo>& shares) {
        DataProvider::Instance()->RebuildFromList(shares);
        page_->Rebuild();
    }
    // Points at the list's own record, not a copy. Ask for it again after each step instead of
    // keeping the pointer, since a rebuild may replace the row.
    JUX::GroupListRowInfo* Row(int32_t row) {
        return reinterpret_cast<JUX::GroupListRowInfo*>(SendMessageW(page_->List(), JUX::kGlGetRow, row, 0));
    }
    int32_t IconOf(int32_t row) { return Row(row)->cells[kCellIcon].imageIndex; }
    // The list's notifications, as the list sends them to the main window.
    void Notify(UINT code, int32_t row, int32_t cell, int32_t newRow = -1) {
        // A row of -1 stands for no row and travels with null row data, so selecting out of
        // nothing is old row -1. SendMessageW takes the same way through the window procedure as a
        // notification from the real list.
        JUX::GroupListNotify note;
        note.hdr = NMHDR{page_->List(), 0, code};
        note.row = row;
        note.rowData = row >= 0 ? Row(row) : nullptr;
        note.cell = cell;
        note.newRow = newRow;
        note.newRowData = newRow >= 0 ? Row(newRow) : nullptr;
        SendMessageW(host_.main, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
    }
    void Hot(int32_t row, int32_t cell) { Notify(JUX::kGlnHotChanged, row, cell); }
    // The previously selected row goes in the notification's row and the new one in newRow.
    // Select(-1, 0) selects the first row from nothing and Select(0, -1) clears the selection.
    void Select(int32_t oldRow, int32_t newRow) { Notify(JUX::kGlnSelectionChanged, oldRow, -1, newRow); }
    void Click(int32_t row, int32_t cell) { Notify(JUX::kGlnClick, row, cell); }
    // A panel of `size` placed for the anchor covers none of row 0's captions.
    void ExpectCaptionsInSight(POINT anchor, int32_t anchorHeight, SIZE size) {
        // The monitor is made far larger than the window, so the panel has room below its anchor
        // and the placement need not flip above it. An ASSERT that fails in this helper leaves the
        // helper alone; the calling test goes on.
        const RECT monitor{0, 0, 4000, 4000};
        const auto placed = ComputeAnchorPlacement(anchor, anchorHeight, size, &monitor);
        ASSERT_TRUE(placed.has_value());
        ASSERT_TRUE(placed->below);
        const RECT panel{placed->topLeft.x, placed->topLeft.y, placed->topLeft.x + size.cx,
                         placed->topLeft.y + size.cy};
        // The row must have been selected beforehand: an unselected row hides its captions,
        // CellScreenRect then returns false and the ASSERT stops the check instead of letting it
        // pass on empty rectangles.
        for (int32_t button = 0; button < kButtonCount; ++button) {
            RECT caption{};
            ASSERT_TRUE(page_->CellScreenRect(0, ButtonCaptionCell(button), &caption)) << button;
            RECT overlap{};
            EXPECT_FALSE(IntersectRect(&overlap, &panel, &caption))
                << "caption " << button << " at " << caption.top << ".." << caption.bottom << ", the panel from "
                << panel.top;
        }
    }
    // A click of the mouse on the cell's middle, through the list's own hit test.
    void MouseClick(int32_t row, int32_t cell) {
        // Unlike Click, which hands the page a finished notification, this one depends on the list
        // finding the cell and regarding it as clickable. The move comes first, as with a real
        // mouse, so that the list knows the cell under the pointer before the button goes down.
        RECT r{};
        ASSERT_EQ(0, SendMessageW(page_->List(), JUX::kGlGetCellRect, JUX::GlCellId(row, cell),
                                  reinterpret_cast<LPARAM>(&r)));
        const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        SendMessageW(page_->List(), WM_MOUSEMOVE, 0, at);
        SendMessageW(page_->List(), WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(page_->List(), WM_LBUTTONUP, 0, at);
    }
    // Moves in steps of 50 ms and pumps after each, so a timer is handled close to the moment it
    // falls due and not after the whole span. Spans are rounded up to the step: 250 is five steps,
    // and 620 would become 650.
    void Advance(uint32_t ms) {
        for (uint32_t i = 0; i < ms; i += 50) {
            clock_.Advance(50);
            PumpMessages();
        }
    }

    // Stands first among the members so that it is built before and destroyed after the others.
    vesku::test::FakeClock clock_;
    vesku::test::TempDir home_;
    // Must stay below home_, whose path its initialiser reads: members are built in the order of
    // declaration. It is also destroyed before home_, so the environment is given back while the
    // folder still exists.
    vesku::test::EnvironmentGuard env_{
        {"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
    vesku::test::TestApp app_;
    vesku::test::PopupJournal popups_;
    Host host_;
    Root root_;
    std::unique_ptr<CNewNetworkListPage> page_;
};

// The names mix upper and lower case on purpose. By character code "Beta" would come before
// "alpha"; the expected order alpha, Beta, delta, gamma shows that case does not count. The ids 3,
// 1, 5, 4 differ from the row numbers, so mixing up the two would be noticed.
TEST_F(SharePage, RowsSkipStateZeroAndFollowTheNameOrder) {
    ShareInfo links = Share(4, u"gamma");
    links.HasPublicLinks = true;
    Load({Share(1, u"Beta"), Share(2, u"hidden", kShareInvalid), links, Share(3, u"alpha", kShareUpToDate, false),
          Share(5, u"delta", kShareJoinable, true, false)});
    ASSERT_EQ(4, SendMessageW(page_->List(), JUX::kGlGetRowCount, 0, 0));
    EXPECT_EQ(3u, page_->ShareOfRow(0));
    EXPECT_EQ(1u, page_->ShareOfRow(1));
    EXPECT_EQ(5u, page_->ShareOfRow(2));
    EXPECT_EQ(4u, page_->ShareOfRow(3));
    EXPECT_EQ(u"alpha", Row(0)->cells[kCellName].text);
    EXPECT_EQ(12, IconOf(0));  // a guest: shared
    EXPECT_EQ(0, IconOf(1));
    EXPECT_EQ(4, IconOf(2));  // neither in the cloud nor joined
    EXPECT_EQ(20, IconOf(3));
    // Each row carries its share id.
    EXPECT_EQ(3u, Row(0)->cells[0].extra1);
}

// The list's rows as text: every cell's kind, layout, text and image, and where the list placed it.
std::vector<std::string> PlacedRows(HWND list) {
    std::vector<std::string> rows;
    const auto count = static_cast<int32_t>(SendMessageW(list, JUX::kGlGetRowCount, 0, 0));
    for (int32_t r = 0; r < count; ++r) {
        const auto* row = reinterpret_cast<const JUX::GroupListRowInfo*>(SendMessageW(list, JUX::kGlGetRow, r, 0));
        std::string line;
        // Starts at -1 for the row as a whole, asked for as cell 255. That pass adds a rectangle
        // and then skips the rest, since there is no entry in cells to read for it.
        for (int32_t c = -1; c < static_cast<int32_t>(row->cells.size()); ++c) {
            // Preset to a fixed value because some cells have no rectangle and the list may leave
            // this one unfilled. The text then comes out the same on each run, which the
            // comparisons rely on.
            RECT at{-1, -1, -1, -1};
            SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(r, c < 0 ? 255 : c), reinterpret_cast<LPARAM>(&at));
            line += "[" + std::to_string(at.left) + "," + std::to_string(at.top) + "," + std::to_string(at.right) +
                    "," + std::to_string(at.bottom) + "]";
            if (c < 0) continue;
            const JUX::GroupListItemInfo& cell = row->cells[static_cast<size_t>(c)];
            line += std::to_string(cell.flags) + "/" + std::to_string(cell.rect.style) + "/" +
                    std::to_string(cell.rect.right) + "/" + std::to_string(cell.imageList) + ":" +
                    std::to_string(cell.imageIndex) + "/" + std::to_string(cell.look) + "/" + Utf8(cell.text) + ";";
        }
        rows.push_back(line);
    }
    return rows;
}

// Reaches behind the window handle for the layout counters, which no message offers. The handle
// must belong to a group list: for another window the cast gives null and the dereference fails.
JUX::CJuxWndClassGroupList& ListObject(HWND list) {
    return *dynamic_cast<JUX::CJuxWndClass<JUX::CJuxWndClassGroupList>*>(JUX::FindWindowObject(list));
}

// Lays the list out from scratch, as after rows came or went.
void FullLayout(HWND list) {
    // Serves as the yardstick: a list that was updated row by row must end up with the same
    // PlacedRows text as one laid out whole.
    JUX::GroupListOptions none;
    SendMessageW(list, JUX::kGlSetOptions, JUX::kGlChangeOptions, reinterpret_cast<LPARAM>(&none));
    SendMessageW(list, JUX::kGlLayout, 0, 0);
}

// Makes a mix of states, owners and cloud settings that repeats after 12 shares. The letter that
// changes fastest comes first in the name: i = 0 is "Share aa", 1 is "Share ba" and 26 is "Share
// ab", which sorts second. Row numbers therefore do not follow ids. Names stay distinct up to 676
// shares.
std::vector<ShareInfo> ManyShares(int count) {
    std::vector<ShareInfo> shares;
    for (int i = 0; i < count; ++i) {
        const std::u16string name = u"Share " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
        ShareInfo share = Share(static_cast<uint64_t>(i + 1), name.c_str(), i % 4 == 1 ? kShareSyncing : kShareUpToDate,
                                i % 2 == 0, i % 3 != 0);
        shares.push_back(share);
    }
    return shares;
}

TEST_F(SharePage, AStatusEventRedrawsTheFlippedRowsWithoutLayingOutTheList) {
    // The pump afterwards lets the work left over from loading finish, so that the counters and
    // texts taken next are a settled starting point.
    Load(ManyShares(40));
    PumpMessages();
    const HWND list = page_->List();
    const auto before = ListObject(list).Layouts();
    const std::vector<std::string> rows = PlacedRows(list);
    SyncStatusChangedEvent event;
    // Picks the ids 1, 4, 7 up to 40, which makes 14 shares, the number expected below. With id =
    // i + 1 these are the ones ManyShares made with i divisible by 3, so none of them is in the
    // cloud.
    for (uint64_t id = 1; id <= 40; id += 3) {
        event.shares[id].filesToUpload = 2;
        event.shares[id].bytesToUpload = 8192;
    }
    DataProvider::Instance()->OnSyncStatusChanged(event);
    PumpMessages();
    const auto after = ListObject(list).Layouts();
    EXPECT_EQ(before.full, after.full) << "one flipped indicator lays out its row, not the list";
    // A lower bound, since a row may be laid out more than once on the way, while the count of
    // full layouts before it has to match exactly.
    EXPECT_GE(after.rowsAlone - before.rowsAlone, 14);
    const std::vector<std::string> batch = PlacedRows(list);
    ASSERT_EQ(rows.size(), batch.size());
    int flipped = 0;
    for (size_t i = 0; i < rows.size(); ++i) flipped += rows[i] != batch[i] ? 1 : 0;
    EXPECT_EQ(14, flipped) << "the syncing look on exactly the shares with counts";
    // What a rebuild of every row and a layout from scratch make of the same shares.
    page_->Rebuild();
    FullLayout(list);
    EXPECT_EQ(batch, PlacedRows(list));
}

TEST_F(SharePage, TheMouseMovingOverTheRowsLaysOutOnlyTheRowsItLeavesAndEnters) {
    Load(ManyShares(40));
    PumpMessages();
    const HWND list = page_->List();
    const auto move = [&](int32_t row, int32_t cell) {
        RECT r{};
        ASSERT_EQ(0, SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(row, cell), reinterpret_cast<LPARAM>(&r)));
        // The process's pointer goes there too: one left elsewhere by an earlier test would make the list's
        // hover tracking hear that the pointer left it.
        POINT screen{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        ClientToScreen(list, &screen);
        vesku::platform::gui::InjectMouseMove(screen);
        SendMessageW(list, WM_MOUSEMOVE, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
        PumpMessages();
    };
    const auto before = ListObject(list).Layouts();
    // The path covers a move to the next row, a move between two cells of the same row, and a jump
    // from row 2 straight back to row 0. For each of them the hot row, the hot cell and the
    // selection must follow.
    const int32_t cells[][2] = {{0, kCellName}, {1, kCellName}, {1, kCellIcon}, {2, kCellName}, {0, kCellName}};
    for (const auto& at : cells) {
        move(at[0], at[1]);
        EXPECT_EQ(at[0], page_->HotRow());
        EXPECT_EQ(at[1], page_->HotCell());
        EXPECT_EQ(page_->ShareOfRow(at[0]), page_->SelectedShare()) << "the row under the pointer is selected";
    }
    // The counters are compared before the Rebuild and FullLayout below, which add full layouts of
    // their own.
    const auto after = ListObject(list).Layouts();
    EXPECT_EQ(before.full, after.full);
    EXPECT_GT(after.rowsAlone, before.rowsAlone);
    const std::vector<std::string> hovered = PlacedRows(list);
    page_->Rebuild();
    FullLayout(list);
    EXPECT_EQ(hovered, PlacedRows(list));
}

TEST_F(SharePage, AGuestListEntryDecidesTheLookFor15Seconds) {
    Load({Share(1, u"a")});
    EXPECT_EQ(0, IconOf(0));
    // The row changes without a RebuildRow from the test, so recording an entry rebuilds it.
    // Running out does not: after the clock moved, the row is rebuilt by hand. At exactly 15000 ms
    // the entry no longer counts, so the limit itself is already outside.
    page_->RecordGuestList(1, GetTickCount(), true);
    EXPECT_EQ(12, IconOf(0));
    clock_.Advance(15000);
    page_->RebuildRow(1);
    EXPECT_EQ(0, IconOf(0));
}

TEST_F(SharePage, IconToCaptionKeepsTheTooltipDelayAnotherButtonRestartsIt) {
    Load({Share(1, u"a"), Share(2, u"b")});
    // From the sync image to its caption: the tooltip comes 600 ms after the first hover.
    Hot(0, 13);
    EXPECT_TRUE(page_->HoverTimerRunning());
    // The delay is 600 ms. The caption is reached at 400 and 250 more make 650, so the tooltip is
    // due if the move kept the timer running. Had the move restarted it, the tooltip would come at
    // 1000 and the list would still be empty here.
    Advance(400);
    Hot(0, 14);
    Advance(250);
    ASSERT_EQ(1u, host_.tooltips.size());
    EXPECT_EQ("1:" + Utf8(Catalogue(41)) + "|", host_.tooltips[0]);

    // To another button: the delay starts again.
    Hot(0, 13);
    Advance(400);
    // Now the timer has to restart: 250 ms after this move nothing new may show although 650 ms
    // have passed since the first hover. The 400 ms that follow bring the count to 650 since the
    // move, and the second tooltip appears.
    Hot(0, 18);
    Advance(250);
    EXPECT_EQ(1u, host_.tooltips.size());
    Advance(400);
    ASSERT_EQ(2u, host_.tooltips.size());
    EXPECT_EQ("1:" + Utf8(Catalogue(164)) + "|", host_.tooltips[1]);

    // Another row's same button also restarts it.
    Hot(0, 13);
    Advance(400);
    Hot(1, 14);
    Advance(250);
    EXPECT_EQ(2u, host_.tooltips.size());
}

TEST_F(SharePage, NoTooltipWhileAPanelIsOpen) {
    Load({Share(1, u"a")});
    Click(0, 18);
    ASSERT_NE(nullptr, page_->PanelInSlot(PanelSlot::kInvitations));
    Hot(0, 28);
    // Goes past the 600 ms delay, so the missing tooltip is due to the open panel and not to time
    // that was too short.
    Advance(700);
    EXPECT_TRUE(host_.tooltips.empty());
}

// Two events can open the panel: the pointer reaching the icon of a share that already syncs, and
// a share starting to sync while the pointer rests on its icon. The test goes through both, and
// through the cases that must open nothing.
TEST_F(SharePage, APointerRestingOnTheIconOpensTheTransferPanelOnceItsShareStartsSyncing) {
    app_.blocked = true;
    Load({Share(1, u"a"), Share(2, u"b")});
    const auto transferPanels = [this] {
        return std::count(popups_.made.begin(), popups_.made.end(), VeskuPopupKind::kTransferPanel);
    };
    // Stands in for the animation timer by sending the step message directly with an empty record,
    // so the test decides how many ticks happen.
    const auto tick = [this] {
        JUX::AnimationRecord record{};
        SendMessageW(host_.main, JUX::kMsgAnimationStep, kPageAnimationId, reinterpret_cast<LPARAM>(&record));
    };
    Hot(1, kCellIcon);
    Hot(0, kCellName);
    // A share syncing under a pointer resting on another cell or row opens nothing.
    DataProvider::Instance()->FindVesku(2)->SetTransferCounters(2, 10, 0, 0);
    PumpMessages();
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_EQ(0, transferPanels());

    // Comes in by way of the name cell, so that reaching the icon is a change of the hot cell.
    // Share 2 has been syncing since before the move, so the arrival itself opens the panel.
    Hot(1, kCellName);
    Hot(1, kCellIcon);
    EXPECT_EQ(1, transferPanels()) << "the pointer arriving on a syncing icon";
    // Share 1 is still idle at this moment, so the hover opens nothing and the count stays at 1.
    // The counters set next are what raises it to 2.
    Hot(0, kCellIcon);
    DataProvider::Instance()->FindVesku(1)->SetTransferCounters(2, 10, 0, 0);
    PumpMessages();
    EXPECT_EQ(2, transferPanels()) << "the share under the resting pointer starting to sync";
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_EQ(2, transferPanels()) << "the rebuilt rows reuse the open panels";
}

// The transfer panel hangs under the state icon from the row's bottom: placed there it leaves the selected
// row's captions, the cloud switch's share size among them, in sight.
TEST_F(SharePage, TheTransferPanelLeavesTheRowsCaptionsInSight) {
    app_.blocked = true;
    Load({Share(1, u"a"), Share(2, u"b")});
    page_->SetShareSize(1, 5u << 20);  // the cloud switch's caption
    // Selecting the row makes its captions show; without that there would be nothing the panel
    // could cover.
    Select(-1, 0);
    DataProvider::Instance()->FindVesku(1)->SetTransferCounters(2, 10, 0, 0);
    PumpMessages();
    Hot(0, kCellIcon);
    ASSERT_EQ(1, std::count(popups_.made.begin(), popups_.made.end(), VeskuPopupKind::kTransferPanel));
    ASSERT_FALSE(popups_.anchors.empty());
    const POINT anchor = popups_.anchors.back();
    RECT icon{};
    ASSERT_TRUE(page_->CellScreenRect(0, kCellIcon, &icon));
    // The right edge of a rectangle lies outside it, hence "less than" on that side. The vertical
    // check accepts a point below the icon's bottom because the anchor is lowered to the bottom of
    // the row.
    EXPECT_GE(anchor.x, icon.left);
    EXPECT_LT(anchor.x, icon.right);
    EXPECT_GE(anchor.y, icon.bottom);
    // Where the panel goes for that anchor: nothing of it over a caption.
    ExpectCaptionsInSight(anchor, kTransferAnchorHeight, SIZE{380, 150});
}

// The panels a row's buttons open hang under their button from the row's bottom, as the transfer panel
// does: the public-link panel hung from its button's bottom covered the cloud switch's share size.
TEST_F(SharePage, TheButtonsPanelsLeaveTheRowsCaptionsInSight) {
    // The clicked cell is the button's image, and the panel hangs from the caption one cell
    // further: 13 and 14, 18 and 19, 23 and 24. The panels need no closing between the cases,
    // since opening one closes the one before.
    const struct {
        int32_t cell;
        int32_t anchorCell;
        PanelSlot slot;
    } cases[] = {
        {13, 14, PanelSlot::kDeviceList}, {18, 19, PanelSlot::kInvitations}, {23, 24, PanelSlot::kPublicLinks}};
    Load({Share(1, u"a"), Share(2, u"b")});
    page_->SetShareSize(1, 5u << 20);  // the cloud switch's caption
    Select(-1, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        Click(0, c.cell);
        ASSERT_NE(nullptr, page_->PanelInSlot(c.slot));
        ASSERT_FALSE(host_.panels.anchors.empty());
        const POINT anchor = host_.panels.anchors.back();
        RECT button{};
        ASSERT_TRUE(page_->CellScreenRect(0, c.anchorCell, &button));
        EXPECT_EQ((button.left + button.right) / 2, anchor.x);
        // The journal keeps the anchor point but not its height, so the height is worked out
        // again: from the anchor, at the row's bottom, up to the top of the button.
        ExpectCaptionsInSight(anchor, anchor.y - button.top, SIZE{380, 150});
    }
}

// The spinner takes the folder icon's place while the share syncs: the name beside it stays where it was.
TEST_F(SharePage, TheNameStaysPutWhenTheSpinnerReplacesTheIcon) {
    app_.blocked = true;
    Load({Share(1, u"a")});
    // Measured in the list's client coordinates. The value must be taken once before the share
    // syncs and again after the spinner has come in.
    const auto nameLeft = [this] {
        RECT r{};
        EXPECT_EQ(0, SendMessageW(page_->List(), JUX::kGlGetCellRect, JUX::GlCellId(0, kCellName),
                                  reinterpret_cast<LPARAM>(&r)));
        return r.left;
    };
    const LONG resting = nameLeft();
    DataProvider::Instance()->FindVesku(1)->SetTransferCounters(2, 10, 0, 0);
    PumpMessages();
    JUX::AnimationRecord record{};
    // Two ticks, because the animation moves on every second one; after a single tick the icon
    // could still be the old image.
    for (int i = 0; i < 2; ++i) {
        SendMessageW(host_.main, JUX::kMsgAnimationStep, kPageAnimationId, reinterpret_cast<LPARAM>(&record));
    }
    // Makes sure the spinner is really there. If the icon had not been replaced, the comparison of
    // the name's position would hold without proving anything.
    ASSERT_EQ(kImagesSpinner, Row(0)->cells[kCellIcon].imageList);
    EXPECT_EQ(resting, nameLeft());
}

TEST_F(SharePage, TheDropAreaTooltipAfterTheDelay) {
    Load({Share(1, u"a")});
    // This notification comes from the drop area's window and not from the list, so no row becomes
    // hot and the tooltip belongs to the page itself, with share 0.
    NMHDR enter{page_->DropArea().m_hWnd, 0, JUX::kMsgMouseEnterClient};
    SendMessageW(host_.main, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&enter));
    EXPECT_EQ(-1, page_->HotRow());
    Advance(650);
    ASSERT_EQ(1u, host_.tooltips.size());
    EXPECT_EQ("0:" + Utf8(Catalogue(275)) + "|" + Utf8(Catalogue(119)), host_.tooltips[0]);
    // Remembered because the page may have hidden tooltips before; what matters is that leaving
    // adds exactly one more call.
    const int hides = host_.hides;
    NMHDR leave{page_->DropArea().m_hWnd, 0, JUX::kMsgMouseLeaveClient};
    SendMessageW(host_.main, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&leave));
    EXPECT_EQ(hides + 1, host_.hides);
}

TEST_F(SharePage, TheSyncButtonTwiceOpensThenClosesTheDeviceList) {
    Load({Share(1, u"a")});
    Select(-1, 0);  // the pointer over the row selects it, and its captions show
    Click(0, 13);
    ISyncPanel* panel = page_->PanelInSlot(PanelSlot::kDeviceList);
    ASSERT_NE(nullptr, panel);
    EXPECT_TRUE(page_->IsBusy());
    EXPECT_EQ(1u, page_->SelectedShare());
    // Anchored under the centre of cell 14, from the row's bottom.
    RECT cell{};
    ASSERT_TRUE(page_->CellScreenRect(0, 14, &cell));
    ASSERT_FALSE(host_.panels.anchors.empty());
    RECT row{};
    ASSERT_TRUE(page_->CellScreenRect(0, kCellRow, &row));
    EXPECT_EQ((cell.left + cell.right) / 2, host_.panels.anchors.back().x);
    // The anchor takes the lower of the two bottoms. A caption that ends above the row's bottom
    // would otherwise let the panel cover what lies beneath it in the row.
    EXPECT_EQ(std::max(cell.bottom, row.bottom), host_.panels.anchors.back().y);
    // The sync group shows the open panel.
    EXPECT_FALSE(Row(0)->cells[ButtonGroupCell(kButtonSync)].rect.style & JUX::AWS_ENABLED);

    // The second click comes from the mouse: the button stays clickable while its group shows the panel.
    MouseClick(0, 13);
    EXPECT_EQ(nullptr, page_->PanelInSlot(PanelSlot::kDeviceList));
    EXPECT_EQ(1, host_.panels.closes);
    // Closing hands the panel over for deletion once. That the pointer is the one opened above
    // shows that the page queued this panel and not a new one.
    ASSERT_EQ(1u, host_.deferred.size());
    EXPECT_EQ(panel, host_.deferred[0].get());
    EXPECT_FALSE(page_->IsBusy());
    // Still one panel made: the second click closed the panel without opening it again at the same
    // button.
    EXPECT_EQ(1, host_.panels.made);
    EXPECT_TRUE(Row(0)->cells[ButtonGroupCell(kButtonSync)].rect.style & JUX::AWS_ENABLED);
}

// A panel that closed itself (another program took the focus) reports from its WM_DESTROY and empties its slot,
// as the panels do: the page owns it from there and queues it for deletion, once, without asking it to close.
TEST_F(SharePage, APanelThatClosedItselfIsQueuedForDeletion) {
    Load({Share(1, u"a")});
    Click(0, 13);
    ISyncPanel* panel = page_->PanelInSlot(PanelSlot::kDeviceList);
    ASSERT_NE(nullptr, panel);
    // Going through the interface keeps the test to what a real panel can call on its page.
    IPanelPage& asPanelsSeeIt = *page_;
    // The second argument is false because the panel is already closing, so the page must not call
    // Close on it. The report comes before the slot is emptied, the order the panels keep, and the
    // page has to queue the panel even though the slot still names it.
    asPanelsSeeIt.OnPanelClosed(panel, false, false);
    asPanelsSeeIt.ClearPanelSlot(PanelSlot::kDeviceList);
    EXPECT_EQ(0, host_.panels.closes) << "the panel's window is already going";
    ASSERT_EQ(1u, host_.deferred.size()) << "nobody else holds the panel";
    EXPECT_EQ(panel, host_.deferred[0].get());
    EXPECT_FALSE(page_->IsBusy());
    EXPECT_TRUE(Row(0)->cells[ButtonGroupCell(kButtonSync)].rect.style & JUX::AWS_ENABLED);

    // With the slots empty there is nothing to close. The count staying at 1 shows that the panel
    // is not queued a second time, which would delete it twice.
    page_->ClosePanels(false);
    EXPECT_EQ(1u, host_.deferred.size()) << "an emptied slot queues nothing again";
}

TEST_F(SharePage, OnePanelAtATimeAndANewSelectionClosesIt) {
    Load({Share(1, u"a"), Share(2, u"b")});
    Click(0, 13);
    Click(0, 23);
    EXPECT_EQ(nullptr, page_->PanelInSlot(PanelSlot::kDeviceList));
    ASSERT_NE(nullptr, page_->PanelInSlot(PanelSlot::kPublicLinks));
    EXPECT_EQ(1u, host_.deferred.size());

    // Selecting another row closes the panel that belonged to the first one, so the queue grows
    // from 1 to 2: the device list closed by the second click, and now the link panel.
    Select(0, 1);
    EXPECT_EQ(nullptr, page_->PanelInSlot(PanelSlot::kPublicLinks));
    EXPECT_EQ(2u, page_->SelectedShare());
    EXPECT_EQ(2u, host_.deferred.size());
    // The new row is built as selected: captions shown.
    EXPECT_TRUE(Row(1)->cells[ButtonCaptionCell(kButtonSync)].rect.style & JUX::AWS_VISIBLE);
    EXPECT_FALSE(Row(0)->cells[ButtonCaptionCell(kButtonSync)].rect.style & JUX::AWS_VISIBLE);

    // Without a new row the page goes back to share id 0, its value for no selection.
    Select(1, -1);
    EXPECT_EQ(0u, page_->SelectedShare());
}

TEST_F(SharePage, TheDevicePanelReanchorsOnTheSameShare) {
    Load({Share(1, u"a")});
    Select(-1, 0);
    Click(0, 13);
    ASSERT_NE(nullptr, page_->PanelInSlot(PanelSlot::kDeviceList));
    ISyncPanel* panel = page_->PanelInSlot(PanelSlot::kDeviceList);
    ASSERT_NE(nullptr, panel);
    // Selecting the same row again keeps the panel and moves its anchor. It now sits at the top
    // centre of cell 13, the button's image, while opening used cell 14 and the bottom of the row.
    // Code that places the panel must cope with both.
    Select(0, 0);
    ASSERT_EQ(panel, page_->PanelInSlot(PanelSlot::kDeviceList));
    RECT cell{};
    ASSERT_TRUE(page_->CellScreenRect(0, 13, &cell));
    EXPECT_EQ((cell.left + cell.right) / 2, panel->AnchorPoint().x);
    EXPECT_EQ(cell.top, panel->AnchorPoint().y);
    EXPECT_EQ(cell.top, panel->Anchor().y);

    // Scrolled out of the list's client area: the panel closes instead.
    MoveWindow(page_->List(), 0, 0, 600, 5, TRUE);
    // With the list 5 pixels high the button lies outside the visible part. The repeated selection
    // makes the page look at the button's place again, and the panel goes since it has nothing to
    // hang from.
    Select(0, 0);
    EXPECT_EQ(nullptr, page_->PanelInSlot(PanelSlot::kDeviceList));
}

TEST_F(SharePage, ScrollBarChangeSetsTheRightInsets) {
    Load({Share(1, u"a"), Share(2, u"b")});
    // Concerns the list as a whole, so no row is filled in, and the page has to change the insets
    // of both rows.
    JUX::GroupListNotify note;
    note.hdr = NMHDR{page_->List(), 0, JUX::kGlnScrollBarsChanged};
    note.newBars = WS_VSCROLL;
    SendMessageW(host_.main, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
    EXPECT_EQ(8, Row(0)->cells[kCellBottomLine].rect.right);
    EXPECT_EQ(8, Row(1)->cells[kCellRemove].rect.right);
    // The way back: with the scroll bar gone the inset falls from 8 to 3 again.
    note.oldBars = WS_VSCROLL;
    note.newBars = 0;
    SendMessageW(host_.main, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
    EXPECT_EQ(3, Row(1)->cells[kCellBottomLine].rect.right);
}

// In the 400-px main window a selected row shows its captions and their 60-px spacers: the name gives up
// the room (it ends in "...") and every cell of the row stays inside the list, which shows no horizontal
// scroll bar, whatever the name's length; the name is whole again once the row is no longer selected.
TEST_F(SharePage, ASelectedRowFitsTheMainWindowsWidth) {
    // Only the size changes, from 600 to 400 pixels in width. The layout has to be run by hand
    // afterwards, since the controls take their places from the host's RunLayout.
    SetWindowPos(host_.main, nullptr, 0, 0, 400, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    host_.RunLayout();
    const HWND list = page_->List();
    const char16_t* const names[] = {u"Holiday photos", u"Holiday photos of 2026",
                                     u"Photographs of the whole family from every summer holiday"};
    for (const char16_t* name : names) {
        SCOPED_TRACE(Utf8(name));
        // Syncing: the state icon is the spinner, inset from the gap.
        Load({Share(1, name, kShareSyncing), Share(2, u"b")});
        Select(-1, 0);
        Hot(0, ButtonImageCell(kButtonSync));
        ASSERT_NE(0u, Row(0)->cells[ButtonCaptionCell(kButtonSync)].rect.style & JUX::AWS_VISIBLE) << "captions";
        // Laid out at once, so that the rectangles read below belong to the selected and hovered
        // state and not to the one before.
        SendMessageW(list, JUX::kGlLayout, 0, 0);
        RECT client{};
        GetClientRect(list, &client);
        // A list that had shrunk to almost nothing would make the checks below meaningless, so a
        // sensible width is required first.
        ASSERT_GT(client.right, 300);
        EXPECT_EQ(0, GetWindowLongW(list, GWL_STYLE) & WS_HSCROLL) << "a horizontal scroll bar";
        for (int32_t cell = 0; cell < kShareRowCellCount; ++cell) {
            RECT at{};
            // Group starts and ends have no rectangle of their own.
            if (SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(0, cell), reinterpret_cast<LPARAM>(&at)) != 0)
                continue;
            EXPECT_LE(at.right, client.right) << "cell " << cell;
        }
        RECT caption{}, remove{};
        SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(0, ButtonCaptionCell(kButtonSync)),
                     reinterpret_cast<LPARAM>(&caption));
        SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(0, kCellRemove), reinterpret_cast<LPARAM>(&remove));
        EXPECT_GT(caption.right, caption.left) << "the captions show";
        EXPECT_GT(remove.right, remove.left) << "the remove button shows";
        RECT nameAt{};
        SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(0, kCellName), reinterpret_cast<LPARAM>(&nameAt));
        EXPECT_GT(nameAt.right - nameAt.left, 20) << "the name keeps some room";
        // Clears the selection, which gives the name its room back, and also leaves nothing
        // selected for the next name, whose pass begins with Select(-1, 0).
        Select(0, -1);
        SendMessageW(list, JUX::kGlLayout, 0, 0);
        EXPECT_EQ(0, GetWindowLongW(list, GWL_STYLE) & WS_HSCROLL);
    }
}

TEST_F(SharePage, TheCloudSwitchMovesOneStepEverySecondAnimationTick) {
    Load({Share(1, u"a")});
    CVesku* vesku = DataProvider::Instance()->FindVesku(1);
    ASSERT_NE(nullptr, vesku);
    // Positions are image numbers of the switch. GetDisplayCurrent gives the place that fits the
    // share's setting, and the page moves its own number towards it; turning the cloud off raises
    // the target.
    const int32_t start = vesku->GetDisplayCurrent();
    ShareInfo off = Share(1, u"a", kShareUpToDate, true, false);
    vesku->UpdateShareInfo(off);  // the target moves; the animated position stays where it was
    const int32_t target = vesku->GetDisplayCurrent();
    ASSERT_GT(target, start + 1) << "the skin's switch needs at least two steps";
    EXPECT_EQ(start, page_->SwitchPosition(1));
    std::vector<int32_t> positions{start};
    // Two ticks per step and two to spare. A distance of 5 steps gives 12 ticks: 10 to arrive and
    // 2 more in which the switch has to stay on its target.
    for (int32_t tick = 0; tick < 2 * (target - start) + 2; ++tick) {
        JUX::AnimationRecord record{};
        SendMessageW(host_.main, JUX::kMsgAnimationStep, kPageAnimationId, reinterpret_cast<LPARAM>(&record));
        positions.push_back(page_->SwitchPosition(1));
    }
    // One step on every second tick, never two ticks in a row, until the target.
    int32_t steps = 0;
    for (size_t i = 1; i < positions.size(); ++i) {
        const int32_t step = positions[i] - positions[i - 1];
        EXPECT_TRUE(step == 0 || step == 1) << i;
        if (step == 1) {
            ++steps;
            // The first tick has no earlier pair to compare with. From the second on, a step must
            // follow a tick that did not move, which rules out two moves in a row.
            if (i >= 2) {
                EXPECT_EQ(positions[i - 1], positions[i - 2]) << i;
            }
        }
    }
    EXPECT_EQ(target - start, steps);
    EXPECT_EQ(target, positions.back());
    // The row itself must show the final image; a position that moved without the row being
    // rebuilt would pass the checks above.
    EXPECT_EQ(target, Row(0)->cells[ButtonImageCell(kButtonCloud)].imageIndex);
}

TEST_F(SharePage, StorageBarStateFollowsOnlineAndPaused) {
    Load({Share(1, u"a")});
    DataProvider::Instance()->ResetForTesting();
    // A known record to begin with, so that the steps below can tell keeping it from replacing it.
    page_->StorageBar().SetQuota(QuotaRecord{1000, 10, 0, true});
    ASSERT_EQ(kStorageQuota, page_->StorageBar().State());
    // Offline while paused on a ready network keeps the record.
    host_.paused = true;
    page_->UpdateStorageBarState(false);
    EXPECT_FALSE(page_->IsOnline());
    EXPECT_TRUE(page_->StorageBar().Quota().known);
    page_->UpdateStorageBarState(true);
    EXPECT_TRUE(page_->IsOnline());
    // Offline, not paused: the bar gets the empty record.
    host_.paused = false;
    // The host's answers are set before the message goes out because the page may ask for them
    // while handling it. Neither online nor paused makes IsOnlineOrPaused false, the case in which
    // the record is dropped.
    host_.online = false;
    app_.blocked = false;
    SendMessageW(host_.main, kMessageGatewayAuthFailed, 0, 0);
    EXPECT_FALSE(page_->IsOnline());
    EXPECT_FALSE(page_->StorageBar().Quota().known);
    EXPECT_EQ(kStorageOffline, page_->StorageBar().State());
}

// The bar at the page's foot is laid out as tall as its state icon reaches, inside the window's client area.
TEST_F(SharePage, TheStorageBarHoldsItsWholeIconInsideTheWindow) {
    Load({Share(1, u"a")});
    page_->StorageBar().SetQuota(QuotaRecord{1000, 10, 0, true});
    host_.RunLayout();
    const JUXGDI::CSkinImage* logo = Skin().SyncCloudLogo.get();
    ASSERT_NE(nullptr, logo);
    RECT bar{}, client{};
    GetWindowRect(page_->StorageBar().m_hWnd, &bar);
    GetClientRect(host_.main, &client);
    // Converts both corners of the client rectangle to screen coordinates, so that it can be
    // compared with the bar's rectangle from GetWindowRect.
    MapWindowPoints(host_.main, nullptr, reinterpret_cast<POINT*>(&client), 2);
    EXPECT_GE(bar.bottom - bar.top, 1 + logo->height);
    EXPECT_LE(bar.bottom, client.bottom);
}

// ---- Actions ---------------------------------------------------------------------------------------------

TEST_F(SharePage, AnotherOwnersCloudSwitchDoesNothing) {
    Load({Share(1, u"a", kShareUpToDate, false), Share(2, u"b")});
    Click(0, 28);
    EXPECT_TRUE(popups_.made.empty());
    EXPECT_TRUE(host_.calls.empty());
    // The owner's switch turning the cloud off asks first.
    popups_.endCode = 1;
    // Cell 29 is the caption of the same switch as cell 28, so this also covers a click on the
    // caption. Row 1 is share "b", which the user owns, and the prompt appears; on row 0 the page
    // stopped before asking.
    Click(1, 29);
    EXPECT_EQ((std::vector<VeskuPopupKind>{VeskuPopupKind::kTurnOffCloud}), popups_.made);
}

TEST_F(SharePage, PausedTheShareButtonOpensTheSyncButtonAsksToResume) {
    Load({Share(1, u"a")});
    host_.paused = true;
    popups_.endCode = 1;  // the resume prompt is cancelled
    // Opening the invitations works while paused, with no prompt. The device list needs a running
    // sync, so the next click brings up the prompt, and the cancel set above keeps that panel
    // shut.
    Click(0, 18);
    EXPECT_NE(nullptr, page_->PanelInSlot(PanelSlot::kInvitations));
    Click(0, 13);
    EXPECT_EQ((std::vector<VeskuPopupKind>{VeskuPopupKind::kResumeSyncing}), popups_.made);
    EXPECT_EQ(nullptr, page_->PanelInSlot(PanelSlot::kDeviceList)) << "the prompt answered cancel";
    // Offline: the share's message and nothing opened.
    host_.paused = false;
    host_.online = false;
    Click(0, 23);
    EXPECT_EQ(VeskuPopupKind::kMessage, popups_.made.back());
    EXPECT_EQ(nullptr, page_->PanelInSlot(PanelSlot::kPublicLinks));
}

TEST_F(SharePage, RemovalAsksTwiceUnlessTheDontWarnValueIsOne) {
    struct Case {
        const char* name;
        std::optional<DWORD> dontWarn;
        bool owner;
        size_t prompts;
    };
    // Only a stored value of exactly 1 saves the owner the second prompt; 2 counts like no value.
    // Someone who does not own the share is asked once even without a value.
    const Case cases[] = {
        {"no value", std::nullopt, true, 2},
        {"value 1", 1u, true, 1},
        {"value 2", 2u, true, 2},
        {"not the owner", std::nullopt, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kAppRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &key, nullptr));
        // The cases share one registry key, so the value left by the case before must go first;
        // otherwise "value 2" could still leave its mark on the case after it.
        RegDeleteValueW(key, u"DontWarnVeskuRemovalFromCloud");
        if (c.dontWarn) {
            const DWORD value = *c.dontWarn;
            RegSetValueExW(key, u"DontWarnVeskuRemovalFromCloud", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value);
        }
        RegCloseKey(key);
        popups_.made.clear();
        host_.calls.clear();
        popups_.endCode = 0;  // confirmed
        Load({Share(1, u"a", kShareUpToDate, c.owner)});
        Click(0, 31);
        EXPECT_EQ(c.prompts, popups_.made.size());
        // However many prompts were shown, the removal is posted once, and only after they were
        // confirmed.
        EXPECT_EQ((std::vector<std::string>{"6005:1"}), host_.calls);
    }
    // Cancelled: nothing posted.
    popups_.endCode = 1;
    host_.calls.clear();
    // The row still loaded is the one of the last case, a share of another owner, so its single
    // prompt is the one being cancelled.
    Click(0, 31);
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(SharePage, JoiningPostsTheChosenFolderAndTheResultRebuildsTheRow) {
    Load({Share(1, u"a", kShareJoinable)});
    popups_.endCode = 0;
    // A double click counts for the whole row, hence no cell. The chosen folder comes from the
    // host's LastChosenShareFolder after the dialog was confirmed.
    Notify(JUX::kGlnDoubleClick, 0, -1);
    EXPECT_EQ((std::vector<VeskuPopupKind>{VeskuPopupKind::kSelectDestination}), popups_.made);
    EXPECT_EQ((std::vector<std::string>{"6003:1:a:/home/u/Joined"}), host_.calls);

    // Message 30002 runs the same flow; a null record is answered -1.
    EXPECT_EQ(-1, SendMessageW(host_.main, kMessageJoinShare, 0, 0));
    // Handed over with the message: the test neither deletes the record nor reads it afterwards.
    // The earlier null pointer posted nothing, so the count of 2 below is the double click plus
    // this message.
    auto* record = new ShareIdRecord{1, 0};
    EXPECT_EQ(0, SendMessageW(host_.main, kMessageJoinShare, 0, reinterpret_cast<LPARAM>(record)));
    EXPECT_EQ(2u, host_.calls.size());

    // The result is left at its default, which the page treats as success. The row then changes
    // its look without a Load from the test.
    COMResultPacket packet;
    packet.code = 6003;
    packet.shareId = 1;
    page_->OnEngineResult(&packet);
    EXPECT_EQ(0, IconOf(0)) << "joined: no longer the not-joined look";
    EXPECT_TRUE(page_->IsOnline());
}

TEST_F(SharePage, EveryJoinOrLeaveAnswerReachesTheOpenDevicePanel) {
    Load({Share(1, u"a"), Share(2, u"b")});
    Select(-1, 0);
    Click(0, ButtonImageCell(kButtonSync));
    ASSERT_NE(nullptr, page_->PanelInSlot(PanelSlot::kDeviceList));
    const struct {
        int32_t code;
        ResultCode result;
        uint64_t share;
        std::vector<bool> answers;  // what the panel was told, in order
    } cases[] = {
        {6004, static_cast<ResultCode>(7), 1, {false}},  // a failed leave stops the spinner too
        {6003, static_cast<ResultCode>(23), 1, {false}},
        {6004, ER_Success, 1, {true}},
        {6003, ER_Success, 2, {true}},  // the panel waits for its own share, but any answer ends the wait
        {6005, static_cast<ResultCode>(7), 1, {}},
        {6008, ER_Success, 1, {}},
    };
    // The same panel stays open through all the cases, so its answers are cleared each time and
    // the number of updates is remembered before the packet goes in. Codes 6005 and 6008 are no
    // answer to a join or a leave and must tell the panel nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        host_.panels.answers.clear();
        const int updates = host_.panels.updates;
        COMResultPacket packet;
        packet.code = c.code;
        packet.result = c.result;
        packet.shareId = c.share;
        page_->OnEngineResult(&packet);
        EXPECT_EQ(c.answers, host_.panels.answers);
        EXPECT_EQ(updates, host_.panels.updates) << "a success is read once, by the answer";
    }
}

TEST_F(SharePage, ANewShareFromTheBrowserOrADrop) {
    Load({});
    host_.browseAnswer = u"/home/u/Pictures";
    // Two ways to the same call: a click on the drop area opens the folder browser, while a drop
    // brings its path along. The share's name is the last part of the path, and its id is 0
    // because the share does not exist yet.
    page_->OnCommand(page_->DropArea().m_hWnd);
    page_->CreateShareFromFolder(TJUXStringW(u"/home/u/Music"));
    EXPECT_EQ((std::vector<std::string>{"6002:0:Pictures:/home/u/Pictures", "6002:0:Music:/home/u/Music"}),
              host_.calls);
    host_.calls.clear();
    // The browser is now cancelled, and no call may be posted.
    host_.browseAnswer.clear();
    page_->BrowseForNewShare();
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(SharePage, EngineResultsShowTheirTitles) {
    struct Case {
        int32_t code;
        ResultCode result;
        bool reasonless;    // a create without folder reason text
        std::string error;  // "" none
        bool online;
    };
    // The text that follows the title in the message box. It must not be empty, or a box without
    // an explanation would satisfy the cases below.
    const std::string disk = Utf8(std::u16string(ShareErrorText(ER_General).CStr()));
    ASSERT_FALSE(disk.empty());
    const Case cases[] = {
        {6005, ER_General, false, Utf8(Catalogue(64)) + "|" + disk, true},
        {6007, ER_General, false, Utf8(Catalogue(183)) + "|" + disk, true},
        {6004, ER_General, false, Utf8(Catalogue(156)) + "|" + disk, true},
        {6000, ER_General, false, "|" + disk, true},
        {6002, ER_General, true, "", true},
        {6005, static_cast<ResultCode>(23), false, "", false},
        {6007, static_cast<ResultCode>(24), false, "", false},
        {6005, ER_Success, false, "", true},
    };
    Load({Share(1, u"a")});
    // Results 23 and 24 show no message but take the page offline, where ER_General shows its
    // message and leaves the page online. The state is set back to online for each case, since a
    // case before may have changed it.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << "/" << c.result);
        host_.errors.clear();
        page_->UpdateStorageBarState(true);
        COMResultPacket packet;
        packet.code = c.code;
        packet.result = c.result;
        packet.shareId = 1;
        page_->OnEngineResult(&packet);
        // An empty expected text means no message box at all, which is not the same as a box with
        // nothing in it, so it is compared with an empty list.
        EXPECT_EQ(c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}, host_.errors);
        EXPECT_EQ(c.online, page_->IsOnline());
    }
    // Codes without a title are not the page's.
    host_.errors.clear();
    COMResultPacket other;
    other.code = 6008;
    other.result = ER_General;
    page_->OnEngineResult(&other);
    EXPECT_TRUE(host_.errors.empty());
}

}  // namespace
}  // namespace vesku::app

namespace vesku::app {
namespace {

// Eight shares, one per icon look, the second row selected with its captions, for a person to look at:
// <build>/screenshots/share-list/share_list.png.
// The real main window paints its children into its own layered surface; a layered dialog that hands
// its messages to the page stands in for it here.
class PageDialog : public JUX::test::ShowDialog {
public:
    // The page has the first look at a message and the dialog's own handling takes what the page
    // leaves, the same order as in the main window. Before a page is set, and after it is cleared,
    // everything goes to the dialog.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (page != nullptr && page->ProcessMessage(window, message, wParam, lParam, result)) return true;
        return JUX::test::ShowDialog::ProcessWindowMessage(window, message, wParam, lParam, result);
    }
    // Not owned. It must be cleared before the page is destroyed, since the dialog goes on
    // receiving messages.
    CNewNetworkListPage* page = nullptr;
};

TEST_F(SharePage, PictureOfEveryIconLookAndASelectedRow) {
    // The fixture's page lives on the other window and has to go before host_.main is changed, so
    // that its clean-up still finds the window it was made for.
    page_.reset();
    PageDialog dialog;
    RECT rect{0, 0, 600, 640};
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, &rect, WS_POPUP));
    // Kept to be put back at the end: TearDown stops the animations of host_.main and destroys it,
    // which must be the fixture's window and not the dialog.
    const HWND original = host_.main;
    host_.main = dialog.m_hWnd;
    app_.mainWindow = dialog.m_hWnd;
    Root root;
    root.window = dialog.m_hWnd;
    host_.root = &root;
    page_ = std::make_unique<CNewNetworkListPage>(&host_);
    // Set before CreateControls, so that messages the new controls send to their parent already
    // reach the page.
    dialog.page = page_.get();
    page_->CreateControls(&root);
    struct Look {
        const char16_t* name;
        bool hs, guest, links, cloud, full;
    };
    // The numbers in front of the names make the sort order equal to the order of this table, so
    // share id n ends up in row n - 1.
    const Look looks[] = {
        {u"1 Plain", false, false, false, true, false},
        {u"2 Public links", false, false, true, true, false},
        {u"3 Shared", false, true, false, true, false},
        {u"4 High-security", true, false, false, true, false},
        {u"5 HS shared", true, true, false, true, false},
        {u"6 Cloud full", false, false, false, true, true},
        {u"7 Not in cloud", false, false, false, false, false},
        {u"8 HS not in cloud", true, false, false, false, false},
        {u"9 Syncing", false, false, false, true, false},
    };
    std::vector<ShareInfo> shares;
    uint64_t id = 1;
    for (const Look& l : looks) {
        ShareInfo s = Share(id++, l.name, kShareUpToDate, !l.guest, l.cloud);
        s.IsHS = l.hs;
        s.HasPublicLinks = l.links;
        if (l.guest) {
            s.InviterFirstName = TJUXStringW(u"Ann");
            s.InviterLastName = TJUXStringW(u"Lee");
        }
        shares.push_back(s);
    }
    DataProvider::Instance()->RebuildFromList(shares);
    DataProvider::Instance()->FindVesku(6)->SetQuotaExceeded(true);
    // Gives the second share a size of 150 MB, since its row is the one selected below and shows
    // the caption of the cloud switch.
    page_->SetShareSize(2, 150ull << 20);
    page_->Rebuild();
    // The last share syncs: its spinner in place of the icon.
    app_.blocked = true;
    DataProvider::Instance()->FindVesku(9)->SetTransferCounters(2, 10, 0, 0);
    PumpMessages();
    JUX::AnimationRecord step{};
    for (int i = 0; i < 2; ++i) {
        SendMessageW(dialog.m_hWnd, JUX::kMsgAnimationStep, kPageAnimationId, reinterpret_cast<LPARAM>(&step));
    }
    Select(-1, 1);
    // Quota figures in bytes: 50 GB, 12 GB, and 3 << 29, which is 1.5 GB. The layout is run
    // afterwards so that the bar is placed with its new content.
    page_->StorageBar().SetQuota(QuotaRecord{50ull << 30, 12ull << 30, 3ull << 29, true});
    host_.RunLayout();
    PumpMessages();
    dialog.RequestRedraw(JUX::kRedrawWhole);
    PumpMessages();
    // One icon number for each of the first eight rows; the ninth shows the spinner and is not
    // compared. The 21 in the second place is the image under the pointer, and the loop expects 20
    // there because that row is selected without being hot.
    const std::vector<int32_t> expected = {0, 21, 12, 8, 16, 2, 4, 6};
    for (size_t row = 0; row < expected.size(); ++row) {
        // Row 1 is selected but not hot: no +1.
        EXPECT_EQ(row == 1 ? 20 : expected[row], IconOf(static_cast<int32_t>(row))) << row;
    }
    const auto image = vesku::platform::gui::WindowImage(dialog.m_hWnd);
    ASSERT_GT(image.width, 0);
    std::vector<uint8_t> rgb;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Each pixel holds red, green and blue from the third byte down, so 0x00FF8000 becomes
            // 255, 128, 0. The top byte is left out of the picture.
            const uint32_t p = image.at(x, y);
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
    }
    EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath("share-list/share_list.png"), image.width,
                                      image.height, rgb));
    // The order counts: the dialog forgets the page, the page goes while the dialog's window and
    // the local root still exist, and then the host drops its pointer to that root. Leaving page_
    // for TearDown would destroy it after both were gone.
    dialog.page = nullptr;
    page_.reset();
    host_.root = nullptr;
    JUX::CUITimerService::Instance().StopWindowAnimations(dialog.m_hWnd);
    host_.main = original;
    app_.mainWindow = original;
}

}  // namespace
}  // namespace vesku::app
