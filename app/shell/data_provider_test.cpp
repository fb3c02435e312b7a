/*
 * Runs the process-wide share model and the window-posting controller against the real event hub,
 * with a fake engine behind a real engine-call thread. A test subscribes one of the two
 * singletons, or fills the model directly, then pumps the main-thread queue and compares the
 * model, the messages posted to a message-only window, or the calls noted in the engine's journal.
 * Expectations have to follow the pump, because a fired event waits in that queue. The singletons
 * outlive a test, so the fixture unsubscribes both and resets the model, and table-driven tests
 * clean up after each row as well.
 */
#include "app/shell/data_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_popups.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "platform/gui/window/window.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_data_source.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;
using vesku::test::PopupJournal;
using vesku::test::StandInPopup;
using vesku::test::TestApp;

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }

// The id alone fixes name and folder, so two records made for one id agree in both: id 4 gives
// "Share 4" and /home/u/Vesku/s4. With joined false the share gets the joinable state instead of
// the up-to-date one.
ShareInfo Share(uint64_t id, bool joined = true, bool owner = true, bool cloud = true) {
    ShareInfo share(id, W("Share " + std::to_string(id)), W("/home/u/Vesku/s" + std::to_string(id)),
                    joined ? kShareUpToDate : kShareJoinable, cloud, false);
    share.IsOwner = owner;
    return share;
}

// Keeps the order it is given, so a list such as {4, 2} can show that the model sorts by id.
std::vector<ShareInfo> Shares(std::vector<uint64_t> ids) {
    std::vector<ShareInfo> shares;
    for (uint64_t id : ids) shares.push_back(Share(id));
    return shares;
}

// The event carries the complete list, so leaving an id out is how a test makes a share disappear.
ShareListPreviewEvent Preview(std::vector<uint64_t> ids) {
    ShareListPreviewEvent event;
    event.shares = Shares(std::move(ids));
    return event;
}

// Takes the whole map, because a share missing from it counts as having no transfers; an empty map
// clears the counts of all shares.
SyncStatusChangedEvent Status(std::map<uint64_t, SyncStatusCounts> shares) {
    SyncStatusChangedEvent event;
    event.shares = std::move(shares);
    return event;
}

// Changes nothing in the model by itself: on the test's thread the effect shows only after Pump().
// The engine threads of the concurrent test call it too.
template <class E>
void Fire(const E& event) {
    EventManager::getInstance().fire(event);
}

void Pump() {
    // Every delivery queued so far runs in one pass; a second pass covers a first that started at a timer.
    MainThread::getInstance().processPending(false);
    MainThread::getInstance().processPending(false);
}

// The real event hub and MainThread, the stand-in engine behind the real engine-call thread, a message-only
// window as the main window.
class ListenerTest : public ::testing::Test {
protected:
    // The window, the app and the popup factory are in place before the engine-call thread starts,
    // and the engine is published last, once it works. The handler gets no app, so Execute() frees
    // the results of requests without a reply window, and the start request does not begin
    // polling.
    ListenerTest() : host_(FakeHostedEngine::Factory(journal_), nullptr), handler_(host_, nullptr) {
        app_.mainWindow = vesku::test::CreateTestWindow(0, 0, HWND_MESSAGE);
        app_.blocked.reset();
        SetSyncUIApp(&app_);
        SetVeskuPopupFactory([this](const VeskuPopupRequest& request) -> CVeskuPopup* {
            return new StandInPopup(popups_, request.kind);
        });
        handler_.Start();
        // Set only after the start request has been handled whole, host start included, so the
        // fake engine can be reached when the test body begins.
        WaitForSingleObject(handler_.startedEvent(), INFINITE);
        SetAppEngine(&host_, &handler_);
    }
    // Unsubscribing comes first, and the pump then runs what is still queued while engine and
    // window exist. The engine is unpublished before its threads stop, so a late request finds no
    // handler. The popup factory has to be cleared because its lambda holds this fixture.
    ~ListenerTest() override {
        DataProvider::Instance()->Unsubscribe();
        UIController::Instance()->Unsubscribe();
        Pump();
        DataProvider::Instance()->ResetForTesting();
        SetAppEngine(nullptr, nullptr);
        handler_.Stop(true, true);
        SetVeskuPopupFactory(nullptr);
        SetSyncUIApp(nullptr);
        // Frees the heap records that queued indicator messages still carry; destroying the window
        // would only discard their pointers.
        Drain();
        DestroyWindow(app_.mainWindow);
    }

    // The main window's messages so far: {message, wParam, share id of a 30008 record (else 0)}.
    std::vector<std::tuple<UINT, WPARAM, uint64_t>> Drain() {
        std::vector<std::tuple<UINT, WPARAM, uint64_t>> posts;
        MSG message;
        while (PeekMessageW(&message, app_.mainWindow, 0, 0, PM_REMOVE)) {
            uint64_t id = 0;
            if (message.message == kMessageSyncIndicator) {
                // The receiver owns the record whose pointer travels in lParam, so it is taken
                // over here even when the caller ignores the returned list.
                std::unique_ptr<ShareIdRecord> record(reinterpret_cast<ShareIdRecord*>(message.lParam));
                // High half 2 and low half 3 give 0x200000003. The high half is widened before the
                // shift, since a 32-bit value can't be shifted by 32.
                id = (uint64_t{record->shareIdHigh} << 32) | record->shareIdLow;
            }
            // Lower-numbered messages are left out, so window traffic that happens to be queued
            // can't upset an expected list.
            if (message.message >= 30000) posts.emplace_back(message.message, message.wParam, id);
        }
        return posts;
    }

    std::vector<uint64_t> Ids() {
        std::vector<uint64_t> ids;
        DataProvider::Instance()->GetShareIds(ids);
        return ids;
    }

    // An unknown share gives default counters, the same as an idle one, so a test has to check the
    // ids as well to tell them apart.
    TransferCounters Counters(uint64_t id) {
        CVesku* vesku = DataProvider::Instance()->FindVesku(id);
        return vesku != nullptr ? vesku->GetTransferCounters() : TransferCounters{};
    }

    TestApp app_;
    PopupJournal popups_;
    // Members are built in the order they are declared: the host's factory needs the journal, and
    // the handler keeps a reference to the host. Destruction runs backwards, so the handler goes
    // before the host it refers to.
    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    EngineHost host_;
    CEngineCallHandler handler_;
};

using DataProviderTest = ListenerTest;

// Consecutive ids show that the subscriptions were made in one unbroken run. The value -1 marks a
// slot without a subscription, both before Subscribe() and after Unsubscribe().
TEST_F(DataProviderTest, SubscribesElevenEventsInOrderAndForgetsTheIds) {
    DataProvider* provider = DataProvider::Instance();
    for (int i = 0; i < DataProvider::kSubscriptionCount; ++i) EXPECT_EQ(-1, provider->SubscriptionIds()[i]);
    provider->Subscribe();
    const int32_t* ids = provider->SubscriptionIds();
    for (int i = 1; i < DataProvider::kSubscriptionCount; ++i) EXPECT_EQ(ids[i - 1] + 1, ids[i]) << i;
    EventManager& hub = EventManager::getInstance();
    const size_t before = hub.listenerCountForTesting<StorageQuotaExceededEvent>();
    provider->Subscribe();  // a second call adds nothing
    EXPECT_EQ(before, hub.listenerCountForTesting<StorageQuotaExceededEvent>());
    provider->Unsubscribe();
    for (int i = 0; i < DataProvider::kSubscriptionCount; ++i) EXPECT_EQ(-1, provider->SubscriptionIds()[i]);
    // The count in before already included this provider, so exactly one listener fewer means that
    // its own entry went and others stayed.
    EXPECT_EQ(before - 1, hub.listenerCountForTesting<StorageQuotaExceededEvent>());
    Fire(Preview({1}));
    Pump();
    EXPECT_THAT(Ids(), IsEmpty());
}

// Event sequences on the real hub -> the map, the counters, the connection, the quota record and the
// indicator posts.
TEST_F(DataProviderTest, EventSequences) {
    using Counts = SyncStatusCounts;
    // One event sequence, the fake engine's answers during it and the state expected afterwards.
    // The ids are compared whole, but counters only for the shares named, so an empty counters map
    // checks nothing.
    struct Row {
        const char* name;
        std::vector<uint64_t> engineShares;
        ResultCode engineResult;
        bool paused;
        std::function<void()> fire;
        std::vector<uint64_t> ids;
        std::map<uint64_t, TransferCounters> counters;
        bool connected;
        QuotaInfo quota;
        std::vector<std::tuple<UINT, WPARAM, uint64_t>> posts;
    };
    const std::vector<Row> rows = {
        {"a new share refreshes from the engine",
         {4, 2},
         ER_Success,
         false,
         [] {
             // The event names only share 4, yet share 2 turns up as well, because the map is
             // filled from the engine's list {4, 2}.
             Fire(ShareAddedEvent{Share(4), true});
         },
         {2, 4},
         {},
         false,
         {},
         {}},
        {"a preview rebuilds from its own list, dropping a share it lacks",
         {9},
         ER_Success,
         false,
         [] {
             // Share 1 is dropped, 2 stays and 3 is added. The engine's own list holds 9, so its
             // absence shows that the list was not used.
             Fire(Preview({1, 2}));
             Fire(Preview({2, 3}));
         },
         {2, 3},
         {},
         false,
         {},
         {}},
        {"a removed share goes at the refresh",
         {2},
         ER_Success,
         false,
         [] {
             Fire(Preview({1, 2}));
             Fire(ShareRemovedEvent{Share(1)});
         },
         {2},
         {},
         false,
         {},
         {}},
        {"23 while paused with shares listed rebuilds",
         {5},
         ER_GWDisconnected,
         true,
         [] {
             // ER_GWDisconnected normally leaves the map alone. Only with sync paused and a list
             // that isn't empty does {5} replace {1}; each of the next two rows takes one of these
             // conditions away.
             Fire(Preview({1}));
             Fire(ShareListChangedEvent{});
         },
         {5},
         {},
         false,
         {},
         {}},
        {"23 while not paused keeps the map",
         {5},
         ER_GWDisconnected,
         false,
         [] {
             Fire(Preview({1}));
             Fire(ShareListChangedEvent{});
         },
         {1},
         {},
         false,
         {},
         {}},
        {"23 while paused with an empty list keeps the map",
         {},
         ER_GWDisconnected,
         true,
         [] {
             Fire(Preview({1}));
             Fire(ShareListChangedEvent{});
         },
         {1},
         {},
         false,
         {},
         {}},
        {"another failure keeps the map",
         {5},
         ER_TimeOut,
         false,
         [] {
             Fire(Preview({1}));
             Fire(ShareListChangedEvent{});
         },
         {1},
         {},
         false,
         {},
         {}},
        {"a status event lacking a share zeroes its counters",
         {},
         ER_Success,
         false,
         [] {
             // The second status event names 1 and 77: share 1 takes the new counts, share 2 falls
             // from 5, 6, 7, 8 to zeros, and 77 must not enter the map.
             Fire(Preview({1, 2}));
             Fire(Status({{1, Counts{1, 2, 3, 4}}, {2, Counts{5, 6, 7, 8}}}));
             Fire(Status({{1, Counts{9, 10, 11, 12}}, {77, Counts{1, 1, 1, 1}}}));
         },
         {1, 2},
         {{1, {9, 10, 11, 12}}, {2, {}}},
         false,
         {},
         {}},
        {"exiting empties the map",
         {},
         ER_Success,
         false,
         [] {
             Fire(Preview({1, 2}));
             Fire(VeskuAppExitingEvent{});
         },
         {},
         {},
         false,
         {},
         {}},
        {"the quota record is copied",
         {},
         ER_Success,
         false,
         [] {
             Fire(QuotaInfoUpdatedEvent{true, 100, 40, 5});
         },
         {},
         {},
         false,
         {true, 100, 40, 5},
         {}},
        {"syncing while connected turns the indicator on, a disconnection off",
         {},
         ER_Success,
         false,
         [] {
             // The second id needs more than 32 bits, so the posts show that both halves survive
             // in the record. Its counts turn the indicator on with wParam 1 and the disconnection
             // turns it off with 0, though the counters stay at 1 and 2.
             Fire(Preview({1, 0x200000003ull}));
             Fire(GatewayConnectedEvent{});
             Fire(Status({{0x200000003ull, Counts{1, 2, 0, 0}}}));
             Fire(GatewayDisconnectedEvent{});
         },
         {1, 0x200000003ull},
         {{0x200000003ull, {1, 2, 0, 0}}},
         false,
         {},
         {{kMessageSyncIndicator, 1, 0x200000003ull}, {kMessageSyncIndicator, 0, 0x200000003ull}}},
        {"a share over its quota shows no syncing",
         {},
         ER_Success,
         false,
         [] {
             // Both shares have transfers, but only share 2 posts an indicator. Share 1 still
             // stores its counts; being over quota affects just the display.
             Fire(Preview({1, 2}));
             Fire(GatewayConnectedEvent{});
             Fire(StorageQuotaExceededEvent{1, true});
             Fire(StorageQuotaExceededEvent{99, true});  // not in the map: nothing
             Fire(Status({{1, Counts{1, 2, 0, 0}}, {2, Counts{0, 0, 3, 4}}}));
         },
         {1, 2},
         {{1, {1, 2, 0, 0}}, {2, {0, 0, 3, 4}}},
         true,
         {},
         {{kMessageSyncIndicator, 1, 2}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The answers have to be in place before the pump, because the provider asks the engine
        // while it handles the queued events.
        journal_->shares = Shares(row.engineShares);
        journal_->sharesResult = row.engineResult;
        journal_->paused = row.paused;
        DataProvider* provider = DataProvider::Instance();
        provider->Subscribe();
        row.fire();
        Pump();
        EXPECT_EQ(row.ids, Ids());
        for (const auto& [id, counters] : row.counters) EXPECT_EQ(counters, Counters(id)) << id;
        EXPECT_EQ(row.connected, provider->IsConnected());
        QuotaInfo quota;
        provider->GetQuotaInfo(quota);
        EXPECT_EQ(row.quota, quota);
        EXPECT_EQ(row.posts, Drain());
        // Without the reset the next row would begin with this row's shares, connection and quota,
        // and without the second Drain() it could be charged with leftover messages.
        provider->Unsubscribe();
        provider->ResetForTesting();
        Drain();
    }
}

// Share 2 gains one file entry, share 1 stays empty and the event for id 8 finds no receiver. That
// single entry is enough for AnySyncing(), although no status or gateway event was fired.
TEST_F(DataProviderTest, ProgressReachesOnlyItsShare) {
    DataProvider::Instance()->Subscribe();
    Fire(Preview({1, 2}));
    TransferProgressChangedEvent progress;
    progress.shareId = 2;
    progress.files[W("a.txt")] = TransferBytes{10, 4};
    Fire(progress);
    progress.shareId = 8;  // unknown: dropped
    Fire(progress);
    Pump();
    EXPECT_TRUE(DataProvider::Instance()->FindVesku(1)->GetFileProgress().empty());
    EXPECT_EQ(1u, DataProvider::Instance()->FindVesku(2)->GetFileProgress().size());
    EXPECT_TRUE(DataProvider::Instance()->AnySyncing());
}

TEST_F(DataProviderTest, AccessorsCopyInIdOrder) {
    DataProvider* provider = DataProvider::Instance();
    // Rebuilding takes effect at once, with neither a subscription nor a pump. Share 20 is not
    // joined but belongs to the model all the same.
    provider->RebuildFromList({Share(30), Share(10), Share(20, false)});
    // The stale entry 99 shows that the accessor replaces the vector's contents; appending would
    // give four entries instead of three.
    std::vector<ShareInfo> infos = {Share(99)};
    provider->GetShareInfos(infos);
    ASSERT_EQ(3u, infos.size());
    EXPECT_EQ(10u, infos[0].ShareId);
    EXPECT_EQ(30u, infos[2].ShareId);
    std::vector<CVesku*> veskus;
    provider->GetVeskus(veskus);
    ASSERT_EQ(3u, veskus.size());
    EXPECT_EQ(20u, veskus[1]->GetId());
    ShareInfo one;
    EXPECT_TRUE(DataProvider::LookupShareInfo(20, one));
    EXPECT_FALSE(one.IsJoinedLocally());
    EXPECT_FALSE(provider->GetShareInfo(21, one));
    EXPECT_EQ(nullptr, provider->FindVesku(21));
    EXPECT_FALSE(provider->AnySyncing());
    EXPECT_FALSE(provider->HasOpenPopups());
    provider->FindVesku(10)->ShowTransferProgress(false, POINT{0, 0});
    EXPECT_TRUE(provider->HasOpenPopups());
    provider->CloseAllPopups();
    EXPECT_FALSE(provider->HasOpenPopups());
    EXPECT_EQ(1, popups_.deleted);
}

TEST_F(DataProviderTest, TransferCountsAreLoggedOnlyWhenAskedFor) {
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging);
        app_.logTransfers = logging;
        vesku::test::CaptureLog log;
        DataProvider* provider = DataProvider::Instance();
        provider->Subscribe();
        Fire(Preview({1, 2}));
        Fire(Status({{1, SyncStatusCounts{1, 2, 3, 4}}}));
        Fire(Status({}));  // share 1 had counts, share 2 none: one nulling line
        Pump();
        std::vector<std::string> lines;
        for (const std::string& message : log.Messages()) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test that skips unrelated log messages.
            if (message.rfind("TPDL", 0) == 0) lines.push_back(message);
        }
        if (logging) {
            EXPECT_THAT(lines,
                        ElementsAre("TPDL - SYNC STATUS CHANGED    upCount: 1 upSize: 2    downCount: 3 downSize: 4",
                                    "TPDL - SYNC STATUS CHANGED  --  NULLING OUT"));
        } else {
            EXPECT_THAT(lines, IsEmpty());
        }
        provider->Unsubscribe();
        provider->ResetForTesting();
    }
}

TEST_F(DataProviderTest, SharesTakeTheLoadedSkinsNumbers) {
    JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
    ASSERT_TRUE(JUXGDI::LoadSkins(&source));
    const JUXGDI::CSkinData* skin = JUXGDI::GetSkin(0);
    ASSERT_NE(nullptr, skin);
    DataProvider* provider = DataProvider::Instance();
    // Share 1 is owned with cloud false, share 2 is not owned with cloud true. Each shows a number
    // one below the skin's: a skin value of 12 would be displayed as 11.
    provider->RebuildFromList({Share(1, true, true, false), Share(2, true, false)});
    EXPECT_EQ(skin->SyncCloudButtonAnimationFrames - 1, provider->FindVesku(1)->GetDisplayCurrent());
    EXPECT_EQ(skin->SyncCloudButtonInactiveFrame - 1, provider->FindVesku(2)->GetDisplayCurrent());
    // Were the two skin numbers equal, the checks above would pass even with the two cases
    // swapped.
    EXPECT_NE(skin->SyncCloudButtonAnimationFrames, skin->SyncCloudButtonInactiveFrame);
}

// A share leaving the model while its remove confirmation runs modally (the main window's timer pumps the
// events inside the popup's loop): the popup closes, the confirmation answers -1 and posts nothing, and the
// share's object goes once the run returned. Without the deferred delete ASan reports the freed object.
TEST_F(DataProviderTest, AShareLeavingDuringItsConfirmationIsDeletedAfterTheLoop) {
    struct Trigger {
        const char* name;
        std::function<void()> fire;
    };
    const Trigger triggers[] = {
        {"a preview without the share", [] { Fire(Preview({2})); }},
        {"the application exiting", [] { EventManager::getInstance().fireSync(VeskuAppExitingEvent{}); }},
    };
    for (const Trigger& trigger : triggers) {
        SCOPED_TRACE(trigger.name);
        // A fresh journal for each trigger lets closes and deleted count from zero.
        popups_ = PopupJournal{};
        DataProvider* provider = DataProvider::Instance();
        provider->Subscribe();
        Fire(Preview({1, 2}));
        Pump();
        CVesku* vesku = provider->FindVesku(1);
        ASSERT_NE(nullptr, vesku);
        // Clears what the set-up posted, so the empty list expected below speaks only for the
        // confirmation.
        Drain();
        popups_.endCode = 0;  // the user would have confirmed
        // Runs inside ShowRemoveDialog(): the model must already have let go of share 1 here,
        // while the object itself has to live until that call returns.
        popups_.duringRun = [&] {
            trigger.fire();
            Pump();
            EXPECT_EQ(nullptr, provider->FindVesku(1));
        };
        // Starts as true so that a dialog leaving it untouched would fail the check.
        bool confirmed = true;
        // The object is deleted once the run is over, so vesku must not be used after this call.
        EXPECT_EQ(-1, vesku->ShowRemoveDialog(&confirmed));
        EXPECT_FALSE(confirmed);
        EXPECT_EQ(1, popups_.closes);
        EXPECT_EQ(1, popups_.deleted);
        EXPECT_THAT(Drain(), IsEmpty());
        provider->Unsubscribe();
        provider->ResetForTesting();
    }
}

// Engine threads fire events and read the model while the user interface's thread pumps and rebuilds.
using DataProviderConcurrent = ListenerTest;

// Only the final ids are asserted; a race during the run would show as a crash or a sanitizer
// report.
TEST_F(DataProviderConcurrent, EngineThreadsFireAndReadWhileTheUiThreadPumpsAndRebuilds) {
    DataProvider* provider = DataProvider::Instance();
    provider->Subscribe();
    provider->RebuildFromList(Shares({1, 2, 3}));
    constexpr int kRounds = 300;
    std::atomic<int> running{3};
    std::vector<std::thread> engine;
    engine.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            Fire(Status({{1, SyncStatusCounts{uint64_t(i), 1, 0, 0}}, {3, SyncStatusCounts{0, 0, 1, uint64_t(i)}}}));
            TransferProgressChangedEvent progress;
            // Share 2 is the one that the rebuilds drop in odd rounds and bring back in even ones,
            // so this progress may find it present or gone.
            progress.shareId = 2;
            progress.files[W("f" + std::to_string(i % 7))] = TransferBytes{10, uint64_t(i)};
            Fire(progress);
        }
        --running;
    });
    engine.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 2 == 0) {
                Fire(GatewayConnectedEvent{});
            } else {
                Fire(GatewayDisconnectedEvent{});
            }
            Fire(QuotaInfoUpdatedEvent{true, uint64_t(i), 1, 1});
            Fire(StorageQuotaExceededEvent{1, i % 3 == 0});
        }
        --running;
    });
    engine.emplace_back([&] {
        // The engine-call thread and the tray read through the copying accessors.
        for (int i = 0; i < kRounds; ++i) {
            // Readers take copies, since a CVesku pointer could be deleted by a rebuild on the
            // other thread while it was in use.
            std::vector<ShareInfo> infos;
            provider->GetShareInfos(infos);
            ShareInfo one;
            provider->GetShareInfo(2, one);
            QuotaInfo quota;
            provider->GetQuotaInfo(quota);
            provider->AnySyncing();
            provider->IsConnected();
        }
        --running;
    });
    int round = 0;
    // Ten rounds run even if the engine threads finish early, so both lists, with and without
    // share 2, are rebuilt several times.
    while (running.load() > 0 || round < 10) {
        MainThread::getInstance().processPending(false);
        provider->RebuildFromList(
            Shares(round % 2 == 0 ? std::vector<uint64_t>{1, 2, 3} : std::vector<uint64_t>{1, 3}));
        ++round;
        Drain();
    }
    // Joining first means that the pump below meets the last events fired. The final rebuild then
    // fixes the list, whichever round came last.
    for (std::thread& thread : engine) thread.join();
    Pump();
    provider->RebuildFromList(Shares({1, 2, 3}));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), Ids());
}

// ---- UIController ----

using UIControllerTest = ListenerTest;

TEST_F(UIControllerTest, SubscribesNineEventsAndForgetsTheIds) {
    UIController* controller = UIController::Instance();
    controller->Subscribe();
    const int32_t* ids = controller->SubscriptionIds();
    for (int i = 1; i < UIController::kSubscriptionCount; ++i) EXPECT_EQ(ids[i - 1] + 1, ids[i]) << i;
    controller->Unsubscribe();
    for (int i = 0; i < UIController::kSubscriptionCount; ++i) EXPECT_EQ(-1, controller->SubscriptionIds()[i]);
}

// The home directory points into a temporary folder, so the path handed to the engine can be
// predicted. Each row checks two outlets, window messages and engine calls; the third value of a
// post stays 0 because only indicator messages carry a share id.
TEST_F(UIControllerTest, PostsToTheMainWindow) {
    vesku::test::TempDir home;
    vesku::test::EnvironmentGuard environment(vesku::test::EnvironmentGuard::HomeOnly(home.path().string()));
    const std::string dataFolder = (home.path() / ".local" / "share" / "quorbel-vesku").string();
    struct Row {
        const char* name;
        bool paused;
        bool mainWindow;
        std::function<void()> fire;
        std::vector<std::tuple<UINT, WPARAM, uint64_t>> posts;
        std::vector<std::string> engineCalls;
    };
    const std::vector<Row> rows = {
        {"preview", false, true, [] { Fire(Preview({1})); }, {{kMessageShareListChanged, 0, 0}}, {}},
        {"list changed", false, true, [] { Fire(ShareListChangedEvent{}); }, {{kMessageShareListChanged, 0, 0}}, {}},
        {"quota", false, true, [] { Fire(QuotaInfoUpdatedEvent{}); }, {{kMessageStatusChanged, 0, 0}}, {}},
        {"connected", false, true, [] { Fire(GatewayConnectedEvent{}); }, {{kMessageStatusChanged, 0, 0}}, {}},
        {"disconnected", false, true, [] { Fire(GatewayDisconnectedEvent{}); }, {{kMessageStatusChanged, 0, 0}}, {}},
        {"quota exceeded",
         false,
         true,
         [] {
             Fire(StorageQuotaExceededEvent{1, true});
         },
         {{kMessageStatusChanged, 0, 0}},
         {}},
        {"started while paused",
         true,
         true,
         [] { Fire(EngineStartupFinishedEvent{true}); },
         {{kMessagePauseSync, 1, 0}},
         {"SetDriveWarningFolder " + dataFolder}},
        {"started, not paused",
         false,
         true,
         [] { Fire(EngineStartupFinishedEvent{true}); },
         {},
         {"SetDriveWarningFolder " + dataFolder}},
        {"started while paused, no main window",
         true,
         false,
         [] { Fire(EngineStartupFinishedEvent{true}); },
         {},
         {"SetDriveWarningFolder " + dataFolder}},
        {"no main window: nothing", false, false, [] { Fire(ShareListChangedEvent{}); }, {}, {}},
    };
    const HWND main = app_.mainWindow;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        journal_->paused = row.paused;
        app_.mainWindow = row.mainWindow ? main : nullptr;
        // The journal keeps growing from row to row, so earlier calls are cut off below: with 3
        // before and 4 now, only the fourth is compared.
        const size_t callsBefore = journal_->Calls().size();
        UIController::Instance()->Subscribe();
        row.fire();
        Pump();
        UIController::Instance()->Unsubscribe();
        // Restored before Drain(), because PeekMessageW with a null window would take messages of
        // the whole thread. The fixture's destructor needs the handle too.
        app_.mainWindow = main;
        EXPECT_EQ(row.posts, Drain());
        std::vector<std::string> calls = journal_->Calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
        EXPECT_EQ(row.engineCalls, calls);
    }
}

// Adding the share saves the folder's desktop.ini under the share's id, here 6.ini; removing the
// share puts the saved text back and deletes the copy.
TEST_F(UIControllerTest, ANewShareKeepsTheFoldersOwnLookExceptWhileUninstalling) {
    vesku::test::TempDir home;
    vesku::test::EnvironmentGuard environment(vesku::test::EnvironmentGuard::HomeOnly(home.path().string()));
    const fs::path data = home.path() / ".local" / "share" / "quorbel-vesku";
    fs::create_directories(data);
    const fs::path folder = home.path() / "share";
    fs::create_directories(folder);
    vesku::test::WriteText(folder / "desktop.ini", "[.ShellClassInfo]\n");
    ShareInfo share(6, W("Six"), W(folder.string()), kShareUpToDate, true, false);
    const fs::path saved = data / "OldCustomIcons" / "6.ini";

    UIController::Instance()->Subscribe();
    app_.uninstalling = true;
    Fire(ShareAddedEvent{share, true});
    Pump();
    EXPECT_FALSE(fs::exists(saved));

    app_.uninstalling = false;
    Fire(ShareAddedEvent{share, true});
    Pump();
    EXPECT_TRUE(fs::exists(saved));

    // Overwritten so that the restoration can be seen; otherwise the file would hold the expected
    // text anyway.
    vesku::test::WriteText(folder / "desktop.ini", "changed");
    Fire(ShareRemovedEvent{share});
    Pump();
    EXPECT_EQ("[.ShellClassInfo]\n", vesku::test::ReadText(folder / "desktop.ini"));
    EXPECT_FALSE(fs::exists(saved));
}

}  // namespace
