#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main/application.h"
#include "app/shell/data_provider.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_popups.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "platform/gui/window/input.h"
#include "platform/registry/registry.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;
using vesku::test::PopupJournal;
using vesku::test::StandInPopup;

// Under HKEY_CURRENT_USER. The refused sign-in test puts a value here and later expects the whole
// key to be gone.
constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }

// Name and folder derive from the id: Share(7) is "Share 7" in /home/u/Vesku/s7, which
// JoinedSharesAreCollected spells out. With joined false the state is kShareJoinable, which
// CollectJoinedShares has to leave out.
ShareInfo Share(uint64_t id, bool joined = true) {
    return ShareInfo(id, W("Share " + std::to_string(id)), W("/home/u/Vesku/s" + std::to_string(id)),
                     joined ? kShareUpToDate : kShareJoinable, true, false);
}

// The main window: records what it was sent or posted, and accepts a high-security prompt with "pw".
class MainWindow {
public:
    MainWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Procedure;
        windowClass.lpszClassName = u"StatusTestMain";
        RegisterClassExW(&windowClass);
        handle = CreateWindowExW(0, u"StatusTestMain", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        // The list is static and outlives the window, so entries from an earlier test would
        // otherwise turn up in the first Drain.
        sent().clear();
    }
    ~MainWindow() {
        // Queued messages can own heap records that Drain deletes; once the window is gone they
        // can no longer be fetched by its handle.
        Drain();
        DestroyWindow(handle);
        UnregisterClassW(u"StatusTestMain", nullptr);
    }
    // The messages at or above 30000 sent to it so far, then those posted (30008 records freed).
    std::vector<UINT> Drain() {
        // Taking the list leaves an empty one behind, so a message is reported once. A send from
        // another thread that PeekMessageW serves below lands in the new list and shows in the
        // next Drain.
        std::vector<UINT> messages = std::exchange(sent(), {});
        MSG message;
        while (PeekMessageW(&message, handle, 0, 0, PM_REMOVE)) {
            // The message is taken off the queue without being dispatched, so nobody else would
            // free the record its lParam points to.
            if (message.message == kMessageSyncIndicator) delete reinterpret_cast<ShareIdRecord*>(message.lParam);
            if (message.message == kMessageShareValues) delete reinterpret_cast<ShareValueList*>(message.lParam);
            // WM_CLOSE lies far below 30000 and is let through by name, because the refused
            // sign-in test expects it.
            if (message.message >= 30000 || message.message == WM_CLOSE) messages.push_back(message.message);
        }
        return messages;
    }
    HWND handle = nullptr;

private:
    // Static because Procedure has no object to reach; two MainWindow objects alive at once would
    // share this list.
    static std::vector<UINT>& sent() {
        static std::vector<UINT> messages;
        return messages;
    }
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kMessageHighSecurityPassword) {
            // The answer is written straight into the sender's request, which is not deleted here,
            // unlike the tray record below.
            auto* request = reinterpret_cast<HighSecurityPasswordRequest*>(lParam);
            request->password = TJUXSecureStringA("pw");
            request->accepted = 1;
        }
        if (message == kMessageTrayNotification) delete reinterpret_cast<TrayNotificationRecord*>(lParam);
        // Posted messages stay queued (Drain peeks them); what arrives here was sent.
        if (message >= 30000) sent().push_back(message);
        return DefWindowProcW(window, message, wParam, lParam);
    }
};

// The application object with the stand-in engine running behind its own engine-call thread, a main window,
// and the tray state and web calls recorded.
class StatusTest : public ::testing::Test {
protected:
    // The initialiser of env_ reads home_.path(), so home_ has to stay declared before env_.
    StatusTest()
        : env_({{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"HOME", home_.path().string()}}) {
        CJUXLockedHeap::Init();
    }
    ~StatusTest() override {
        // A test may end without having made the object. The engine-call thread is stopped before
        // the provider is reset and the window drained, so it cannot refill either. app_ is reset
        // by hand because, as a member, it would otherwise be destroyed only after this body, when
        // the popup factory, settings and registry hives are already gone.
        if (app_ != nullptr) app_->engineCallHandler()->Stop(true, true);
        DataProvider::Instance()->ResetForTesting();
        main_.Drain();
        app_.reset();
        SetVeskuPopupFactory(nullptr);
        JUXSetAppSettings(nullptr);
        vesku::platform::CloseRegistryHives();
    }

    // Returned by value so a test can replace single entries before it constructs the object. The
    // lambdas hold this fixture, so the object must not outlive it.
    SyncUIAppSeams Seams() {
        SyncUIAppSeams seams;
        seams.engine = FakeHostedEngine::Factory(journal_);
        seams.setTrayState = [this](int state) { trayStates_.push_back(state); };
        seams.postWebCall = [this](const HTTPSParams& request) {
            webCalls_.push_back({request.message, request.requester});
        };
        // The refused sign-in test leaves the relaunch armed; an empty spawn keeps a real program
        // from being started.
        seams.spawn = [](const std::u16string&, const std::u16string&) {};
        return seams;
    }

    // Makes the object and starts its engine.
    void Start() {
        app_ = std::make_unique<SyncUIApp>(Seams());
        app_->SetMainWindowHandle(main_.handle);
        // After the object, which registers its own popups.
        SetVeskuPopupFactory([this](const VeskuPopupRequest& request) -> CVeskuPopup* {
            return new StandInPopup(popups_, request.kind);
        });
        app_->engineCallHandler()->Start();
        // Without this wait UpdateStatus could run before the engine is there and record no tray
        // state at all, as WithoutTheEngineNothingHappens shows.
        WaitForSingleObject(app_->engineCallHandler()->startedEvent(), INFINITE);
        ASSERT_NE(nullptr, GetAppGUIInterface());
    }

    // With the gateway connected, a share with these counters gives tray state 4. The returned
    // pointer comes from the provider's own lookup and is not the caller's to delete.
    CVesku* AddSyncingShare(uint64_t id) {
        DataProvider::Instance()->RebuildFromList({Share(id)});
        CVesku* vesku = DataProvider::Instance()->FindVesku(id);
        vesku->SetTransferCounters(1, 10, 0, 0);
        return vesku;
    }

    vesku::test::TempDir home_;
    vesku::test::EnvironmentGuard env_;
    vesku::test::CaptureLog log_;
    MainWindow main_;
    PopupJournal popups_;
    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    std::vector<int> trayStates_;
    std::vector<std::pair<UINT, HWND>> webCalls_;
    std::unique_ptr<SyncUIApp> app_;
};

// The rows fix which condition wins: paused gives 6 even when disconnected, waiting for the
// network gives 1 even when connected and syncing, and disconnected gives 2 even when syncing.
TEST_F(StatusTest, TrayStateTable) {
    Start();
    struct Row {
        const char* name;
        uint32_t engineState;
        bool paused;
        bool connected;
        bool syncing;
        int tray;
        // Expected from IsSyncBlocked. It is true for syncing and idle as well as paused, and
        // false just in the rows with tray state 1 or 2.
        bool blocked;
    };
    const Row rows[] = {
        {"paused", ENGINE_STARTED, true, true, true, 6, true},
        {"paused and disconnected: still blocked (paused)", ENGINE_STARTED, true, false, false, 6, true},
        {"starting", ENGINE_STARTING, false, true, false, 1, false},
        {"waiting for the network", ENGINE_WAITING_FOR_NETWORK, false, true, true, 1, false},
        {"not connected", ENGINE_STARTED, false, false, true, 2, false},
        {"syncing", ENGINE_STARTED, false, true, true, 4, true},
        {"idle", ENGINE_STARTED, false, true, false, 0, true},
        {"initialising shares counts as past the network", ENGINE_WAITING_FOR_INITIALIZE_SHARES, false, true, false, 0,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        journal_->engineState = row.engineState;
        journal_->paused = row.paused;
        // Drops the previous row's connection and share; it has to come before the two lines that
        // set this row's.
        DataProvider::Instance()->ResetForTesting();
        if (row.connected) DataProvider::Instance()->OnGatewayConnected({});
        if (row.syncing) AddSyncingShare(3);
        trayStates_.clear();
        app_->UpdateStatus();
        EXPECT_THAT(trayStates_, ElementsAre(row.tray));
        EXPECT_EQ(row.blocked, app_->IsSyncBlocked());
        // Readiness depends on the engine's state alone, so it is computed here instead of taking
        // a column.
        EXPECT_EQ(row.engineState != ENGINE_STARTING && row.engineState != ENGINE_WAITING_FOR_NETWORK,
                  app_->IsEngineNetworkReady());
    }
    EXPECT_FALSE(app_->gatewayAuthFailed());
}

TEST_F(StatusTest, ADisconnectionClosesTheTransferPopups) {
    Start();
    CVesku* vesku = AddSyncingShare(3);
    vesku->ShowTransferProgress(false, POINT{0, 0});
    ASSERT_TRUE(DataProvider::Instance()->HasOpenPopups());
    DataProvider::Instance()->OnGatewayConnected({});
    app_->UpdateStatus();
    EXPECT_TRUE(DataProvider::Instance()->HasOpenPopups());
    DataProvider::Instance()->OnGatewayDisconnected({});
    app_->UpdateStatus();
    EXPECT_FALSE(DataProvider::Instance()->HasOpenPopups());
    // One state per UpdateStatus: 4 while connected, 2 after the disconnection. Start and the
    // provider calls add none themselves.
    EXPECT_THAT(trayStates_, ElementsAre(4, 2));
}

TEST_F(StatusTest, WithoutTheEngineNothingHappens) {
    app_ = std::make_unique<SyncUIApp>(Seams());
    // A refusal is reported first, so the checks below also show that it arms no relaunch while
    // there is no engine.
    app_->OnGatewayAuthDone(false);
    app_->UpdateStatus();
    EXPECT_THAT(trayStates_, IsEmpty());
    bool failed = false;
    EXPECT_FALSE(app_->IsSyncBlocked(&failed));
    EXPECT_FALSE(app_->IsEngineNetworkReady());
    EXPECT_FALSE(app_->relaunchArmed());
}

TEST_F(StatusTest, ExitingShowsFive) {
    SyncUIAppSeams seams = Seams();
    // Stop's first wait runs with `exiting` set and the engine still there.
    seams.stopWebCalls = [this](DWORD) -> DWORD {
        app_->UpdateStatus();
        return WAIT_OBJECT_0;
    };
    // Start would build its own seams, and the stopWebCalls hook has to be in place at
    // construction.
    app_ = std::make_unique<SyncUIApp>(seams);
    app_->engineCallHandler()->Start();
    WaitForSingleObject(app_->engineCallHandler()->startedEvent(), INFINITE);
    app_->Stop();
    // Stop sets it first; the status update inside the wait keeps it.
    EXPECT_THAT(trayStates_, ElementsAre(5, 5));
}

TEST_F(StatusTest, ARefusedGatewaySignInDeletesTheSettingsArmsTheRelaunchAndExitsOnce) {
    // Makes the key exist beforehand, so that failing to open it later proves the deletion.
    ASSERT_EQ(0, vesku::test::SetUserValue(kKey, u"AuthCode", REG_SZ, vesku::test::Sz(u"code")));
    Start();
    DataProvider::Instance()->OnGatewayConnected({});
    app_->OnGatewayAuthDone(false);
    app_->UpdateStatus();
    app_->UpdateStatus();  // the next tick before the window closed starts nothing again
    EXPECT_THAT(main_.Drain(), ElementsAre(kMessageGatewayAuthFailed, WM_CLOSE));
    HKEY key = nullptr;
    EXPECT_NE(0, RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key));
    EXPECT_TRUE(app_->relaunchArmed());
    const std::vector<std::string> messages = log_.Messages();
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(),
                            "Gateway authentication failed. Deleting registry settings and proceeding with "
                            "installation."));
}

TEST_F(StatusTest, TheTickRefreshesIndicatorsAndAsksForPublicLinksOnce) {
    Start();
    AddSyncingShare(3);  // not connected yet: its indicator is off
    EXPECT_THAT(main_.Drain(), IsEmpty());
    DataProvider::Instance()->OnGatewayConnected({});  // sets the flag only
    app_->OnTimer();
    // The share was syncing before the connection came, but its indicator turns on at the tick:
    // one share, one message.
    EXPECT_THAT(main_.Drain(), ElementsAre(kMessageSyncIndicator));
    EXPECT_TRUE(DataProvider::Instance()->FindVesku(3)->IsSyncIndicatorOn());
    EXPECT_THAT(webCalls_, IsEmpty());  // nothing pending outside Run
}

TEST_F(StatusTest, AnInstalledRunAsksForPublicLinksAtTheFirstTickOnly) {
    SyncUIAppSeams seams = Seams();
    seams.loadSkin = [] { return true; };
    seams.isInstalled = [] { return true; };
    seams.instances = [](HWND) { return std::vector<OtherInstance>{}; };
    seams.exitProcess = [](int) {};
    // Stands in for the window's message loop. Both ticks happen inside Run, where the links
    // request is pending; the first uses it up, so the second adds no web call.
    seams.mainWindow = [this](SyncUIApp& app, int) {
        app.SetMainWindowHandle(main_.handle);
        app.OnTimer();
        app.OnTimer();
    };
    app_ = std::make_unique<SyncUIApp>(seams);
    app_->Run(nullptr, u"-hidden");
    ASSERT_EQ(1u, webCalls_.size());
    EXPECT_EQ(kHTTPSGetNetworksWithPublicLinks, webCalls_[0].first);
    EXPECT_EQ(main_.handle, webCalls_[0].second);
}

TEST_F(StatusTest, TheCachedPasswordGoesAfterMoreThan300SecondsWithoutInput) {
    vesku::test::FakeClock clock;
    Start();
    // Both sides of the limit: 299 and 300 seconds keep the password, 301 drops it.
    for (uint64_t idleSeconds : {299, 300, 301}) {
        SCOPED_TRACE(idleSeconds);
        // Restarts the idle time for this pass; otherwise the second pass would already stand at
        // 299 + 300 seconds.
        vesku::platform::gui::InjectMouseMove(POINT{1, 1});
        TJUXSecureStringA password;
        ASSERT_TRUE(app_->GetAccountPassword(1, password));
        ASSERT_TRUE(app_->hasCachedHighSecurityPassword());
        clock.Advance(idleSeconds * 1000);
        app_->OnTimer();
        EXPECT_EQ(idleSeconds <= 300, app_->hasCachedHighSecurityPassword());
    }
}

TEST_F(StatusTest, JoinedSharesAreCollected) {
    DataProvider::Instance()->RebuildFromList({Share(5), Share(6, false), Share(7)});
    std::vector<JoinedShare> shares;
    app_ = std::make_unique<SyncUIApp>(Seams());
    app_->CollectJoinedShares(&shares);
    // Share 6 is not joined and is skipped, so index 1 holds share 7.
    ASSERT_EQ(2u, shares.size());
    EXPECT_EQ(5u, shares[0].shareId);
    EXPECT_EQ(u"Share 7", std::u16string(shares[1].name.CStr()));
    EXPECT_EQ(u"/home/u/Vesku/s7", std::u16string(shares[1].path.CStr()));
}

// Engine threads call the notifier and fire events, and the engine-call thread asks the connection, while the
// user interface's thread pumps, ticks and rebuilds.
using StatusConcurrent = StatusTest;

TEST_F(StatusConcurrent, EngineThreadsNotifyAndFireWhileTheUiThreadTicks) {
    Start();
    DataProvider* provider = DataProvider::Instance();
    provider->Subscribe();
    provider->RebuildFromList({Share(1), Share(2)});
    constexpr int kRounds = 200;
    std::atomic<int> running{2};
    std::thread events([&] {
        for (int i = 0; i < kRounds; ++i) {
            SyncStatusChangedEvent status;
            // The first count flips between 0 and 1 while the connection flips too, so the ticking
            // thread keeps meeting changed states.
            status.shares[1] = SyncStatusCounts{uint64_t(i % 2), 1, 0, 0};
            EventManager::getInstance().fire(status);
            if (i % 2 == 0) {
                EventManager::getInstance().fire(GatewayConnectedEvent{});
            } else {
                EventManager::getInstance().fire(GatewayDisconnectedEvent{});
            }
        }
        --running;
    });
    std::thread notifier([&] {
        for (int i = 0; i < kRounds; ++i) {
            app_->OnShareSizesChanged({ShareSizeUpdate{1, uint64_t(i)}});
            TJUXSecureStringA password;
            app_->GetAccountPassword(2, password);  // a notice only: sent to the main window, answered false
            app_->IsSyncBlocked();
            app_->IsEngineNetworkReady();
            std::vector<JoinedShare> joined;
            app_->CollectJoinedShares(&joined);
        }
        --running;
    });
    int round = 0;
    // No join may begin while the notifier runs: its GetAccountPassword sends to main_ and blocks
    // until this thread serves the send, so joining early would hang. The minimum of 10 rounds
    // keeps the rebuilds alternating even when both threads finish quickly.
    while (running.load() > 0 || round < 10) {
        MainThread::getInstance().processPending(false);
        app_->UpdateStatus();
        app_->OnTimer();
        // Share 2 comes and goes while the notifier collects shares; share 1, which the events and
        // size updates name, is in both lists.
        provider->RebuildFromList(round % 2 == 0 ? std::vector<ShareInfo>{Share(1), Share(2)}
                                                 : std::vector<ShareInfo>{Share(1)});
        main_.Drain();  // serves the notifier's sends
        ++round;
    }
    events.join();
    notifier.join();
    // Handles what the last events left queued while the provider is still subscribed.
    MainThread::getInstance().processPending(false);
    provider->Unsubscribe();
    // The interleaving differs from run to run, so no exact states can be expected; the test is
    // mainly about getting here without a hang or crash.
    EXPECT_FALSE(trayStates_.empty());
}

}  // namespace
