#include "app/shell/vesku.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_opener.h"
#include "app/shell/test_popups.h"
#include "platform/gui/window/window.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;
using vesku::test::PopupJournal;
using vesku::test::StandInPopup;
using vesku::test::TestApp;

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }

// The two numbers differ, so a display value shows where it came from: 4 from the first, 8 from
// the second.
constexpr int kSkinFirst = 5;
constexpr int kSkinSecond = 9;

// An owned, locally joined share with storage, which the tests then change field by field. Two
// calls with the same arguments give equal records, and the test of a repeated record relies on
// that.
ShareInfo Joined(uint64_t id, const std::string& folder = "/home/u/Vesku") {
    ShareInfo share(id, W("Vesku"), W(folder), kShareUpToDate, true, false);
    share.IsOwner = true;
    return share;
}

// Both byte figures of a file get the same number, since the tests compare just the total. An
// empty list makes an event without files, which clears the map.
TransferProgressChangedEvent Progress(std::vector<std::pair<std::string, uint64_t>> files) {
    TransferProgressChangedEvent event;
    for (const auto& [path, total] : files) event.files[W(path)] = TransferBytes{total, total};
    return event;
}

class VeskuTest : public ::testing::Test {
protected:
    VeskuTest() : host_(FakeHostedEngine::Factory(journal_), nullptr), handler_(host_, nullptr) {
        // The window is never visible; posts to it wait in the queue until DrainIndicators fetches
        // them.
        app_.mainWindow = vesku::test::CreateTestWindow(0, 0, HWND_MESSAGE);
        SetSyncUIApp(&app_);
        // The factory keeps a pointer to the fixture, so the destructor has to remove it before
        // the fixture goes.
        SetVeskuPopupFactory([this](const VeskuPopupRequest& request) -> CVeskuPopup* {
            if (refuse_) return nullptr;
            // The id is copied because the record belongs to the calling dialog and ends with it.
            if (request.share != nullptr) requestedIds_.push_back(request.share->ShareId);
            return new StandInPopup(popups_, request.kind);
        });
        handler_.Start();
        // The engine is offered to the share code after the handler has signalled its start, so no
        // test can post to one that is not running.
        WaitForSingleObject(handler_.startedEvent(), INFINITE);
        SetAppEngine(&host_, &handler_);
    }
    ~VeskuTest() override {
        SetAppEngine(nullptr, nullptr);
        handler_.Stop(true, true);
        SetVeskuPopupFactory(nullptr);
        SetSyncUIApp(nullptr);
        // Has to come before the window is destroyed, because each waiting message carries a
        // record that must be freed.
        DrainIndicators();
        DestroyWindow(app_.mainWindow);
    }

    // The 30008 posts so far: {wParam, share id}.
    std::vector<std::pair<WPARAM, uint64_t>> DrainIndicators() {
        std::vector<std::pair<WPARAM, uint64_t>> posts;
        MSG message;
        // The same message is given as lower and upper bound, so other posts stay in the queue.
        while (PeekMessageW(&message, app_.mainWindow, kMessageSyncIndicator, kMessageSyncIndicator, PM_REMOVE)) {
            std::unique_ptr<ShareIdRecord> record(reinterpret_cast<ShareIdRecord*>(message.lParam));
            // The high half is widened before the shift, because the result needs more than 32
            // bits: high 1 and low 7 give 0x100000007.
            posts.emplace_back(message.wParam, (uint64_t{record->shareIdHigh} << 32) | record->shareIdLow);
        }
        return posts;
    }

    // The engine calls the share operations reached.
    std::vector<std::string> EngineCalls() {
        // Posted calls have to finish before the journal is read. Otherwise an expected call could
        // be absent, and a check for no calls could pass too early.
        handler_.WaitForCompletion();
        std::vector<std::string> calls;
        // The list covers the whole test so far, not just the calls since the last look, so later
        // expectations repeat the earlier calls.
        for (const std::string& call : journal_->Calls()) {
            if (call.rfind("SetShareCloudState", 0) == 0) calls.push_back(call);
        }
        return calls;
    }

    TestApp app_;
    PopupJournal popups_;
    // When set, the factory returns null, the case of a popup that cannot be made.
    bool refuse_ = false;
    std::vector<uint64_t> requestedIds_;
    // The host is built with the journal and the handler with the host, so these three members
    // must stay in this order.
    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    EngineHost host_;
    CEngineCallHandler handler_;
};

// Each row feeds its events to a new share and compares the whole map. In the second row b goes
// from 2 to 5 and c is added, while a keeps its 1. In the last row the empty event clears a, and c
// is then merged into an empty map.
TEST_F(VeskuTest, ProgressEventsMergeAfterTheFirstAndAnEmptyOneReplaces) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::pair<std::string, uint64_t>>> events;
        std::vector<std::pair<std::string, uint64_t>> expected;
    };
    const std::vector<Case> cases = {
        {"first replaces", {{{"a", 1}, {"b", 2}}}, {{"a", 1}, {"b", 2}}},
        {"later overwrite per file and keep the rest",
         {{{"a", 1}, {"b", 2}}, {{"b", 5}, {"c", 3}}},
         {{"a", 1}, {"b", 5}, {"c", 3}}},
        {"an empty event replaces", {{{"a", 1}, {"b", 2}}, {}}, {}},
        {"after an empty one the next merges into nothing", {{{"a", 1}}, {}, {{"c", 3}}}, {{"c", 3}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CVesku vesku(kSkinFirst, kSkinSecond);
        vesku.UpdateShareInfo(Joined(3));
        for (const auto& files : row.events) vesku.UpdateTransfers(Progress(files));
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const auto& [path, bytes] : vesku.GetFileProgress()) {
            // The entries are gathered in the map's own order, so the expected lists have to be
            // written in that order too.
            got.emplace_back(TJUXStringA::ConvertWideUtf8(path).CStr(), bytes.total);
        }
        EXPECT_EQ(row.expected, got);
    }
    DrainIndicators();
}

TEST_F(VeskuTest, TakingTheProgressMakesTheNextEventReplaceIt) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(3));
    vesku.UpdateTransfers(Progress({{"a", 1}, {"b", 2}}));
    vesku.UpdateTransfers(Progress({{"c", 3}}));
    // The second event just added c, so all three files are here. The call also arms the
    // replacement that the next event performs.
    EXPECT_EQ(vesku.TakeFileProgress().size(), 3u);
    // A panel has read the list: "a" and "b" finished meanwhile and must not stay in it.
    vesku.UpdateTransfers(Progress({{"c", 4}}));
    const auto files = vesku.GetFileProgress();
    // A merge would have left three files, so a single one shows that the map was replaced.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second.total, 4u);
    DrainIndicators();
}

TEST_F(VeskuTest, ProgressOfAShareNotJoinedLocallyIsIgnored) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    ShareInfo share = Joined(3);
    // The state alone makes the difference: the record keeps its folder path and its progress is
    // still dropped.
    share.State = kShareJoinable;
    vesku.UpdateShareInfo(share);
    vesku.UpdateTransfers(Progress({{"a", 1}}));
    EXPECT_TRUE(vesku.GetFileProgress().empty());
    EXPECT_FALSE(vesku.IsSyncing());
}

// The first two rows turn the indicator on. Each later row differs from the first in one column,
// so it shows that this one condition is enough to keep it off.
TEST_F(VeskuTest, IndicatorFollowsSyncingPauseConnectionAndQuota) {
    struct Case {
        const char* name;
        int32_t state;
        bool counters;
        bool paused;
        // True stands for the connected case in these rows, because the model needs IsSyncBlocked
        // to return true before it turns the indicator on.
        bool blocked;
        bool quota;
        bool on;
    };
    const Case cases[] = {
        {"syncing and connected", kShareUpToDate, true, false, true, false, true},
        {"state syncing counts as joined", kShareSyncing, true, false, true, false, true},
        {"nothing to transfer", kShareUpToDate, false, false, true, false, false},
        {"paused", kShareUpToDate, true, true, true, false, false},
        {"not connected", kShareUpToDate, true, false, false, false, false},
        {"over quota", kShareUpToDate, true, false, true, true, false},
        {"not joined locally", kShareJoinable, true, false, true, false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        journal_->paused = row.paused;
        app_.blocked = row.blocked;
        CVesku vesku(kSkinFirst, kSkinSecond);
        // The id needs more than 32 bits, so losing its upper half on the way through the message
        // would show.
        ShareInfo share = Joined(0x100000007ull);
        share.State = row.state;
        vesku.UpdateShareInfo(share);
        // Comes before the counters, because setting the flag does not evaluate the indicator
        // again, while setting the counters does.
        vesku.SetQuotaExceeded(row.quota);
        // Scales the counters: 1 gives 2 and 10, then 3 and 12; 0 keeps them all at zero, the case
        // without work.
        const uint64_t n = row.counters ? 1 : 0;
        vesku.SetTransferCounters(2 * n, 10 * n, 0, 0);
        vesku.SetTransferCounters(3 * n, 12 * n, 0, 0);  // the same state again posts nothing
        EXPECT_EQ(row.on, vesku.IsSyncIndicatorOn());
        if (row.on) {
            // Fetching the posts also empties the queue, so the next row starts without leftovers.
            EXPECT_THAT(DrainIndicators(), ElementsAre(std::pair(WPARAM{1}, uint64_t{0x100000007ull})));
        } else {
            EXPECT_TRUE(DrainIndicators().empty());
        }
    }
}

TEST_F(VeskuTest, LeavingTheLocalFolderClearsProgressAndCountersAndPostsOffOnce) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(4));
    vesku.UpdateTransfers(Progress({{"a", 1}}));
    vesku.SetTransferCounters(1, 2, 3, 4);
    EXPECT_THAT(DrainIndicators(), ElementsAre(std::pair(WPARAM{1}, uint64_t{4})));
    vesku.ShowTransferProgress(false, POINT{1, 2});
    ASSERT_NE(vesku.PopupInSlot(CVesku::kSlotTransferPanel), nullptr);

    ShareInfo left = Joined(4);
    left.State = kShareJoinable;
    // One changed record does all of this: it closes and deletes the panel, clears the file map
    // and sets the counters to zero, and that last step posts the 0.
    vesku.UpdateShareInfo(left);
    EXPECT_TRUE(vesku.GetFileProgress().empty());
    EXPECT_EQ(TransferCounters{}, vesku.GetTransferCounters());
    EXPECT_EQ(vesku.PopupInSlot(CVesku::kSlotTransferPanel), nullptr);
    EXPECT_EQ(popups_.deleted, 1);
    EXPECT_THAT(DrainIndicators(), ElementsAre(std::pair(WPARAM{0}, uint64_t{4})));
    // The record now equals the stored one, so the update returns before it touches anything.
    vesku.UpdateShareInfo(left);
    EXPECT_TRUE(DrainIndicators().empty());
}

TEST_F(VeskuTest, ARepeatedRecordChangesNothing) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(4));
    vesku.UpdateTransfers(Progress({{"a", 1}}));
    vesku.SetTransferCounters(1, 2, 3, 4);
    vesku.ShowTransferProgress(false, POINT{1, 2});
    DrainIndicators();
    // The record is built anew, so it is recognised by its content. Had it been taken as a change,
    // it would still be joined and nothing would close.
    vesku.UpdateShareInfo(Joined(4));
    EXPECT_EQ(1u, vesku.GetFileProgress().size());
    EXPECT_EQ((TransferCounters{1, 2, 3, 4}), vesku.GetTransferCounters());
    EXPECT_NE(vesku.PopupInSlot(CVesku::kSlotTransferPanel), nullptr);
    EXPECT_TRUE(DrainIndicators().empty());
}

// The first two rows have one source of work each, files or counters, and either is enough. The
// quota row has both and still does not count as syncing.
TEST_F(VeskuTest, IsSyncingNeedsAJoinedShareWithWorkAndNoQuotaStop) {
    struct Case {
        const char* name;
        int32_t state;
        bool files;
        bool counters;
        bool quota;
        bool syncing;
    };
    const Case cases[] = {
        {"files in progress", kShareUpToDate, true, false, false, true},
        {"counters only", kShareUpToDate, false, true, false, true},
        {"nothing", kShareUpToDate, false, false, false, false},
        {"over quota", kShareUpToDate, true, true, true, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CVesku vesku(kSkinFirst, kSkinSecond);
        ShareInfo share = Joined(5);
        share.State = row.state;
        vesku.UpdateShareInfo(share);
        if (row.files) vesku.UpdateTransfers(Progress({{"a", 1}}));
        vesku.SetQuotaExceeded(row.quota);
        // One non-zero value among the four is enough.
        if (row.counters) vesku.SetTransferCounters(0, 0, 0, 1);
        EXPECT_EQ(row.syncing, vesku.IsSyncing());
    }
    DrainIndicators();
}

TEST_F(VeskuTest, DisplayValuesComeFromOwnershipCloudAndTheSkinsNumbers) {
    struct Case {
        const char* name;
        bool owner;
        std::vector<bool> clouds;  // one record per entry
        int current;
        int initial;
    };
    const Case cases[] = {
        {"owned in the cloud", true, {true}, 0, 0},
        {"owned, not in the cloud", true, {false}, kSkinFirst - 1, kSkinFirst - 1},
        {"owned, the first value stays", true, {true, false}, kSkinFirst - 1, 0},
        {"not owned", false, {true}, kSkinSecond - 1, kSkinSecond - 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CVesku vesku(kSkinFirst, kSkinSecond);
        // No record has arrived yet, so the initial value is still unset.
        EXPECT_EQ(-1, vesku.GetDisplayInitial());
        // In the row with two records the current value goes from 0 to 4, while the initial value
        // keeps the 0 taken from the first record.
        for (bool cloud : row.clouds) {
            ShareInfo share = Joined(6);
            share.IsOwner = row.owner;
            share.HasStorage = cloud;
            vesku.UpdateShareInfo(share);
        }
        EXPECT_EQ(row.current, vesku.GetDisplayCurrent());
        EXPECT_EQ(row.initial, vesku.GetDisplayInitial());
    }
}

TEST_F(VeskuTest, ASecondRemoveConfirmationOnlyActivatesTheOpenOne) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(8));
    // Starts as true to show that the refused call resets it.
    bool innerConfirmed = true;
    // Runs inside the first dialog's modal run, while its slot is taken.
    popups_.duringRun = [&] { EXPECT_EQ(-1, vesku.ShowRemoveDialog(&innerConfirmed)); };
    bool confirmed = false;
    EXPECT_EQ(0, vesku.ShowRemoveDialog(&confirmed));
    EXPECT_TRUE(confirmed);
    EXPECT_FALSE(innerConfirmed);
    // One popup made and one activation: the second call did not reach the factory.
    EXPECT_THAT(popups_.made, ElementsAre(VeskuPopupKind::kRemoveShare));
    EXPECT_THAT(requestedIds_, ElementsAre(8u));
    EXPECT_EQ(1, popups_.activations);
    EXPECT_EQ(vesku.PopupInSlot(CVesku::kSlotRemove), nullptr);
    EXPECT_EQ(1, popups_.deleted);
}

TEST_F(VeskuTest, ConfirmationsAreConfirmedOnlyByEndCodeZero) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(8));
    // An end code of 1 is handed back unchanged but does not count as a confirmation.
    popups_.endCode = 1;
    bool confirmed = true;
    EXPECT_EQ(1, vesku.ShowRemoveCloudDialog(&confirmed));
    EXPECT_FALSE(confirmed);
    popups_.endCode = 0;
    EXPECT_EQ(0, vesku.ShowSelectDestinationFolderDialog(&confirmed, W("/home/u/x")));
    EXPECT_TRUE(confirmed);
    EXPECT_THAT(popups_.made, ElementsAre(VeskuPopupKind::kRemoveCloud, VeskuPopupKind::kSelectDestination));
    EXPECT_EQ(2, popups_.deleted);
    refuse_ = true;
    // The flag is still true from the call before, so the false below shows that it is reset even
    // when no popup can be made.
    EXPECT_EQ(-1, vesku.ShowRemoveDialog(&confirmed));
    EXPECT_FALSE(confirmed);
}

TEST_F(VeskuTest, ClosingAPanelClearsItsSlotThroughTheCloseCallback) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(9));
    std::vector<CVeskuPopup*> registered;
    SetVeskuPanelRegistrar([&](CVeskuPopup* panel) { registered.push_back(panel); });
    vesku.ShowTransferProgress(false, POINT{3, 4});
    vesku.ShowTransferProgress(false, POINT{3, 4});  // one panel at most
    // The registrar refers to the local vector, so it has to be removed before the test ends.
    SetVeskuPanelRegistrar(nullptr);
    CVeskuPopup* panel = vesku.PopupInSlot(CVesku::kSlotTransferPanel);
    ASSERT_NE(panel, nullptr);
    EXPECT_THAT(registered, ElementsAre(panel));
    EXPECT_TRUE(vesku.HasOpenPopups());
    // Closing leads to the close callback, which deletes the panel, so the pointer must not be
    // used after this line.
    panel->Close();
    EXPECT_EQ(vesku.PopupInSlot(CVesku::kSlotTransferPanel), nullptr);
    EXPECT_EQ(1, popups_.deleted);
    EXPECT_FALSE(vesku.HasOpenPopups());
}

TEST_F(VeskuTest, AMessagePopupReplacesAnOpenOneAndCarriesItsTexts) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(9));
    popups_.endCode = 1;
    popups_.duringRun = [&] {
        // A second message while the first runs: the first closes, the second runs to its end.
        popups_.endCode = 0;
        EXPECT_EQ(0, vesku.ShowResumeSyncingDialog(W("T2"), W("x2"), {W("Resume")}));
    };
    // The result 2 is neither of the end codes set in this test, 1 and 0, so the first popup ended
    // by being closed and not by an answer.
    EXPECT_EQ(2, vesku.ShowMessageDialog(W("T1"), W("x1"), {W("OK"), W("Cancel")}));
    EXPECT_THAT(popups_.made, ElementsAre(VeskuPopupKind::kMessage, VeskuPopupKind::kResumeSyncing));
    EXPECT_THAT(popups_.texts, ElementsAre("T1", "x1", "0:OK", "1:Cancel", "T2", "x2", "0:Resume"));
    // Each of the two runs deletes its own popup, although the first had lost its slot to the
    // second by then.
    EXPECT_EQ(2, popups_.deleted);
    EXPECT_EQ(vesku.PopupInSlot(CVesku::kSlotMessage), nullptr);
    refuse_ = true;
    EXPECT_EQ(-1, vesku.ShowMessageDialog(W("T"), W("x"), {}));
}

TEST_F(VeskuTest, TurningTheCloudOffAsksFirstAndTurningItOnDoesNot) {
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(12));
    // An end code other than 0 declines, so nothing reaches the engine and the share keeps its
    // storage.
    popups_.endCode = 1;
    vesku.SetCloudEnabled(nullptr, false);
    EXPECT_TRUE(EngineCalls().empty());
    EXPECT_TRUE(vesku.GetShareInfo().HasStorage);

    popups_.endCode = 0;
    vesku.SetCloudEnabled(nullptr, false);
    EXPECT_THAT(EngineCalls(), ElementsAre("SetShareCloudState 12 0"));
    EXPECT_FALSE(vesku.GetShareInfo().HasStorage);
    // An owned share without storage shows the first skin number less one, here 4; turning storage
    // on again brings it back to 0.
    EXPECT_EQ(kSkinFirst - 1, vesku.GetDisplayCurrent());

    vesku.SetCloudEnabled(nullptr, true);
    EXPECT_THAT(EngineCalls(), ElementsAre("SetShareCloudState 12 0", "SetShareCloudState 12 1"));
    // Three requests but two popups, since turning the cloud on asks nothing.
    EXPECT_THAT(popups_.made, ElementsAre(VeskuPopupKind::kTurnOffCloud, VeskuPopupKind::kTurnOffCloud));
    EXPECT_EQ(2, popups_.deleted);
    EXPECT_EQ(0, vesku.GetDisplayCurrent());
}

TEST_F(VeskuTest, ExploreAndOpenGoToTheDesktopsOpener) {
    vesku::test::TempDir dir;
    vesku::test::RecordingOpener opener;
    // PATH is set to the recording opener's folder, so starting the desktop's opener ends up
    // there.
    vesku::test::EnvironmentGuard env({{"PATH", opener.bin()}});
    vesku::test::FakeEngineCoreServices services;
    services.SetWebSiteAddress("https://site.example");
    // The space in the name has to reach the opener intact, together with the slash that
    // ExploreFolder adds.
    std::filesystem::create_directories(dir / "My Vesku");
    CVesku vesku(kSkinFirst, kSkinSecond);
    vesku.UpdateShareInfo(Joined(13, (dir / "My Vesku").string()));
    ASSERT_TRUE(vesku.ExploreFolder());
    EXPECT_EQ("1\n" + (dir / "My Vesku").string() + "/\n", opener.Recorded());
    // For a joined share Open goes to the folder, so the recorded text is the same as before.
    ASSERT_TRUE(vesku.Open());
    EXPECT_EQ("1\n" + (dir / "My Vesku").string() + "/\n", opener.Recorded());

    ShareInfo cloudOnly = Joined(13, "");
    // Not joined but still with storage, so Open takes the web address, where the space in the
    // name becomes %20.
    cloudOnly.State = kShareJoinable;
    cloudOnly.Name = W("a b");
    vesku.UpdateShareInfo(cloudOnly);
    ASSERT_TRUE(vesku.Open());
    EXPECT_EQ("1\nhttps://site.example/browse/0_13_0/a%20b\n", opener.Recorded());
    // With neither a local folder nor storage there is nothing left to open.
    cloudOnly.HasStorage = false;
    vesku.UpdateShareInfo(cloudOnly);
    EXPECT_FALSE(vesku.Open());
    EXPECT_FALSE(vesku.ExploreFolder());
}

// A share leaving the model while its confirmation runs modally: the popup closes, the confirmation answers
// "not confirmed", nothing is posted, and the object goes once the run has returned (ASan watches the rest).
TEST_F(VeskuTest, AShareRetiredDuringItsConfirmationIsDeletedAfterTheRun) {
    // Made with new because Retire ends in a delete of the object, which a local variable would
    // not survive.
    auto* vesku = new CVesku(kSkinFirst, kSkinSecond);
    vesku->UpdateShareInfo(Joined(14));
    popups_.duringRun = [&] { CVesku::Retire(vesku); };
    bool confirmed = true;
    // During the run m_busy is 2, so Retire just marks the share and closes the popup.
    // RunOwnedPopup then deletes the popup, and the share goes when the scope in ShowConfirmation
    // ends. The pointer is invalid after this line, so the checks use the local flag and the
    // journal.
    EXPECT_EQ(-1, vesku->ShowRemoveDialog(&confirmed));
    EXPECT_FALSE(confirmed);
    EXPECT_EQ(1, popups_.closes);
    EXPECT_EQ(1, popups_.deleted);
}

TEST_F(VeskuTest, AShareRetiredDuringTheTurnOffConfirmationPostsNothing) {
    auto* vesku = new CVesku(kSkinFirst, kSkinSecond);
    vesku->UpdateShareInfo(Joined(15));
    // An end code of 0 would be consent, but a run answers -1 once the share is retired, so the
    // request is not posted.
    popups_.endCode = 0;
    popups_.duringRun = [&] { CVesku::Retire(vesku); };
    vesku->SetCloudEnabled(nullptr, false);
    EXPECT_TRUE(EngineCalls().empty());
    EXPECT_EQ(1, popups_.deleted);
}

TEST_F(VeskuTest, ARetiredShareWithoutModalRunsGoesAtOnceWithItsPopups) {
    auto* vesku = new CVesku(kSkinFirst, kSkinSecond);
    vesku->UpdateShareInfo(Joined(16));
    vesku->ShowTransferProgress(false, POINT{0, 0});
    // With no run on the stack the object is deleted inside this call. The panel is freed once,
    // because its close callback empties the slot before the destructor goes through the slots.
    CVesku::Retire(vesku);
    EXPECT_EQ(1, popups_.deleted);
}

TEST_F(VeskuTest, APopupNeverShownIsFreedWithItsShare) {
    auto* vesku = new CVesku(kSkinFirst, kSkinSecond);
    // The popup has no window and so gets no close callback; the destructor's pass over the slots
    // frees it. Its kind plays no part here.
    vesku->SetOtherPopup(new StandInPopup(popups_, VeskuPopupKind{}));
    CVesku::Retire(vesku);
    EXPECT_EQ(1, popups_.deleted);
}

}  // namespace
