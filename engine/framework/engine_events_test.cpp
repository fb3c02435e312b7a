#include "engine/framework/engine_events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/framework/event_hub.h"
#include "tests/support/fake_clock.h"

const char* GatewayAuthDoneEventNameFromAnotherUnit() { return GatewayAuthDoneEvent::getName(); }

namespace {

template <class E>
std::pair<std::string, const void*> NameOf() {
    return {E::getName(), E::getName()};
}

TEST(EngineEvents, EachTypeNamesItselfWithOneTextOfItsOwn) {
    const std::pair<std::string, const void*> names[] = {
        NameOf<ShareListChangedEvent>(),
        NameOf<QuotaInfoUpdatedEvent>(),
        NameOf<StorageQuotaChangedEvent>(),
        NameOf<StorageQuotaExceededEvent>(),
        NameOf<GatewayConnectedEvent>(),
        NameOf<GatewayDisconnectedEvent>(),
        NameOf<GatewayAuthDoneEvent>(),
        NameOf<EngineStartupFinishedEvent>(),
        NameOf<EngineStoppedEvent>(),
        NameOf<SyncPauseStateChangedEvent>(),
        NameOf<SyncResumedEvent>(),
        NameOf<StorageTransactionProcessedEvent>(),
        NameOf<TransferProgressChangedEvent>(),
        NameOf<DownSyncStatusChangedEvent>(),
        NameOf<SyncStatusChangedEvent>(),
        NameOf<ClientConnectionDroppedEvent>(),
        NameOf<VeskuAppExitingEvent>(),
    };
    const char* expected[] = {
        "ShareListChangedEvent::getName",
        "QuotaInfoUpdatedEvent::getName",
        "StorageQuotaChangedEvent::getName",
        "StorageQuotaExceededEvent::getName",
        "GatewayConnectedEvent::getName",
        "GatewayDisconnectedEvent::getName",
        "GatewayAuthDoneEvent::getName",
        "EngineStartupFinishedEvent::getName",
        "EngineStoppedEvent::getName",
        "SyncPauseStateChangedEvent::getName",
        "SyncResumedEvent::getName",
        "StorageTransactionProcessedEvent::getName",
        "TransferProgressChangedEvent::getName",
        "DownSyncStatusChangedEvent::getName",
        "SyncStatusChangedEvent::getName",
        "ClientConnectionDroppedEvent::getName",
        "VeskuAppExitingEvent::getName",
    };
    ASSERT_EQ(std::size(names), std::size(expected));
    std::set<const void*> keys;
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(names[i].first, expected[i]);
        keys.insert(names[i].second);
    }
    EXPECT_EQ(keys.size(), std::size(names));
}

// Receives the container events on the UI thread object.
struct ProgressListener {
    void onProgress(const TransferProgressChangedEvent& event) { progress = event; }
    void onDownSync(const DownSyncStatusChangedEvent& event) { downSync = event; }
    void onSync(const SyncStatusChangedEvent& event) { sync = event; }
    TransferProgressChangedEvent progress;
    DownSyncStatusChangedEvent downSync;
    SyncStatusChangedEvent sync;
};

TEST(EngineEvents, ContainerEventsReachListenersAsTheyWereWhenFired) {
    vesku::test::FakeClock clock;
    MainThread main;
    EventManager hub;
    ProgressListener listener;
    hub.AddListener(&main, &listener, &ProgressListener::onProgress);
    hub.AddListener(&main, &listener, &ProgressListener::onDownSync);
    hub.AddListener(&main, &listener, &ProgressListener::onSync);

    TransferProgressChangedEvent progress;
    progress.shareId = 7;
    progress.files[TJUXStringW(u"b/two.txt")] = {200, 50};
    progress.files[TJUXStringW(u"a/one.txt")] = {100, 100};
    progress.downloadingPeers = {11, 12};
    progress.uploadingPeers = {13};
    DownSyncStatusChangedEvent downSync;
    downSync.clients[5] = {{7, 3, 3000}, {8, 1, 10}};
    SyncStatusChangedEvent sync;
    sync.shares[7] = {1, 2, 3, 4};
    hub.fire(progress);
    hub.fire(downSync);
    hub.fire(sync);
    progress.files.clear();
    downSync.clients[5].clear();
    sync.shares.clear();
    main.processPending(false);

    EXPECT_EQ(listener.progress.shareId, 7u);
    ASSERT_EQ(listener.progress.files.size(), 2u);
    EXPECT_EQ(std::u16string(listener.progress.files.begin()->first.CStr()), u"a/one.txt");
    EXPECT_EQ(listener.progress.files.at(TJUXStringW(u"b/two.txt")), (TransferBytes{200, 50}));
    EXPECT_EQ(listener.progress.downloadingPeers, (std::set<uint64_t>{11, 12}));
    EXPECT_EQ(listener.progress.uploadingPeers, (std::set<uint64_t>{13}));
    EXPECT_EQ(listener.downSync.clients.at(5), (std::vector<DownSyncStatusEntry>{{7, 3, 3000}, {8, 1, 10}}));
    EXPECT_EQ(listener.sync.shares.at(7), (SyncStatusCounts{1, 2, 3, 4}));
}

}  // namespace
