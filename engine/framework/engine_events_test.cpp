/*
 * Checks that the event types have correct and distinct name texts, and that records fired through
 * the hub arrive as they were at the time of firing. The delivery tests subscribe on a MainThread,
 * fire, alter the source records and only then pump the queue, so a delivery that referred to the
 * source instead of a copy would show the altered values.
 */
#include "engine/framework/engine_events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/framework/event_hub.h"
#include "engine/framework/share_events.h"
#include "tests/support/fake_clock.h"

// Has external linkage, unlike the rest of the file, so that another translation unit can compare
// this address with the one it sees itself.
const char* GatewayAuthDoneEventNameFromAnotherUnit() { return GatewayAuthDoneEvent::getName(); }

namespace {

template <class E>
std::pair<std::string, const void*> NameOf() {
    // The first member copies the characters for comparing the text; the second keeps the address,
    // which is what the hub uses as its key.
    return {E::getName(), E::getName()};
}

TEST(EngineEvents, EachTypeNamesItselfWithOneTextOfItsOwn) {
    // Compared with the expected texts index by index, so both arrays must keep the same order,
    // and a new event type needs an entry in each.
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
        NameOf<ShareAddedEvent>(),
        NameOf<ShareRemovedEvent>(),
        NameOf<StorageFlagChangedForShareEvent>(),
        NameOf<ShareListPreviewEvent>(),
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
        "ShareAddedEvent::getName",
        "ShareRemovedEvent::getName",
        "StorageFlagChangedForShareEvent::getName",
        "ShareListPreviewEvent::getName",
    };
    // The literal count catches an entry dropped from both arrays at once. These two checks are
    // fatal because the loop below indexes both arrays with one bound.
    ASSERT_EQ(std::size(expected), 21u);
    ASSERT_EQ(std::size(names), std::size(expected));
    std::set<const void*> keys;
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(names[i].first, expected[i]);
        keys.insert(names[i].second);
    }
    // The set merges equal addresses, so two types sharing one text would leave 20 keys for 21
    // names; the hub would then take them for one type.
    EXPECT_EQ(keys.size(), std::size(names));
}

// Receives the container events on the UI thread object.
struct ProgressListener {
    // Assigning the whole record keeps it after the callback and its stored copy are destroyed.
    void onProgress(const TransferProgressChangedEvent& event) { progress = event; }
    void onDownSync(const DownSyncStatusChangedEvent& event) { downSync = event; }
    void onSync(const SyncStatusChangedEvent& event) { sync = event; }
    TransferProgressChangedEvent progress;
    DownSyncStatusChangedEvent downSync;
    SyncStatusChangedEvent sync;
};

TEST(EngineEvents, ContainerEventsReachListenersAsTheyWereWhenFired) {
    vesku::test::FakeClock clock;
    // Declared before the hub and so destroyed after it: the subscriptions hold a plain pointer to
    // this thread and last until the hub is gone.
    MainThread main;
    EventManager hub;
    ProgressListener listener;
    // The event type is deduced from the method's parameter, so these three calls create three
    // dispatchers with one subscription each.
    hub.AddListener(&main, &listener, &ProgressListener::onProgress);
    hub.AddListener(&main, &listener, &ProgressListener::onDownSync);
    hub.AddListener(&main, &listener, &ProgressListener::onSync);

    TransferProgressChangedEvent progress;
    progress.shareId = 7;
    // Inserted in reverse order on purpose: the map sorts by code unit, so the delivered copy must
    // begin with a/one.txt.
    progress.files[TJUXStringW(u"b/two.txt")] = {200, 50};
    progress.files[TJUXStringW(u"a/one.txt")] = {100, 100};
    progress.downloadingPeers = {11, 12};
    progress.uploadingPeers = {13};
    DownSyncStatusChangedEvent downSync;
    // Client 5 has two entries, each giving share id, count and bytes: share 7 with 3 and 3000,
    // share 8 with 1 and 10.
    downSync.clients[5] = {{7, 3, 3000}, {8, 1, 10}};
    SyncStatusChangedEvent sync;
    sync.shares[7] = {1, 2, 3, 4};
    hub.fire(progress);
    hub.fire(downSync);
    hub.fire(sync);
    // The deliveries are still queued here. Had they shared these containers, the listener would
    // find them empty.
    progress.files.clear();
    downSync.clients[5].clear();
    sync.shares.clear();
    // Runs the queued deliveries on this thread; until this call the listener still holds its
    // default records.
    main.processPending(false);

    EXPECT_EQ(listener.progress.shareId, 7u);
    // Fatal, because the next line dereferences begin().
    ASSERT_EQ(listener.progress.files.size(), 2u);
    EXPECT_EQ(std::u16string(listener.progress.files.begin()->first.CStr()), u"a/one.txt");
    EXPECT_EQ(listener.progress.files.at(TJUXStringW(u"b/two.txt")), (TransferBytes{200, 50}));
    EXPECT_EQ(listener.progress.downloadingPeers, (std::set<uint64_t>{11, 12}));
    EXPECT_EQ(listener.progress.uploadingPeers, (std::set<uint64_t>{13}));
    EXPECT_EQ(listener.downSync.clients.at(5), (std::vector<DownSyncStatusEntry>{{7, 3, 3000}, {8, 1, 10}}));
    EXPECT_EQ(listener.sync.shares.at(7), (SyncStatusCounts{1, 2, 3, 4}));
}

struct ShareListener {
    // Collects the records in a list so that the test can also check that exactly one arrived; the
    // preview keeps just the latest.
    void onAdded(const ShareAddedEvent& event) { added.push_back(event); }
    void onPreview(const ShareListPreviewEvent& event) { preview = event; }
    std::vector<ShareAddedEvent> added;
    ShareListPreviewEvent preview;
};

TEST(EngineEvents, ShareRecordsTravelAsCopies) {
    vesku::test::FakeClock clock;
    MainThread main;
    EventManager hub;
    ShareListener listener;
    hub.AddListener(&main, &listener, &ShareListener::onAdded);
    hub.AddListener(&main, &listener, &ShareListener::onPreview);

    // Every record here carries a key: the copies then exercise the key's bytes as well.
    const BYTE key[] = {1, 2, 3};
    ShareAddedEvent added;
    added.share = ShareInfo(77, TJUXStringW(u"Photos"), TJUXStringW(u"/home/ann/Photos"), kShareSyncing, true, false);
    added.share.setEncCDK(key, 3);
    added.isNew = true;
    ShareInfo docs(78, TJUXStringW(u"Docs"), TJUXStringW(u"/home/ann/Docs"), kShareJoinable, false, false);
    docs.setEncCDK(key, 2);
    ShareListPreviewEvent preview;
    // Stores a copy of the share as it is now, so the rename further down does not reach the
    // preview.
    preview.shares.push_back(added.share);
    preview.shares.push_back(docs);
    hub.fire(added);
    hub.fire(preview);
    added.share.Name = TJUXStringW(u"renamed");
    // Shortens the source's key from three bytes to one after the fire; the delivered copy must
    // still report a length of 3.
    added.share.setEncCDK(key, 1);
    preview.shares.clear();
    main.processPending(false);

    ASSERT_EQ(listener.added.size(), 1u);
    const ShareAddedEvent& got = listener.added[0];
    EXPECT_TRUE(got.isNew);
    EXPECT_EQ(got.share.ShareId, 77u);
    EXPECT_EQ(std::u16string(got.share.Name.CStr()), u"Photos");
    EXPECT_EQ(got.share.State, kShareSyncing);
    EXPECT_EQ(got.share.EncCDK.GetLength(), 3);
    ASSERT_EQ(listener.preview.shares.size(), 2u);
    EXPECT_EQ(listener.preview.shares[1].ShareId, 78u);
}

}  // namespace
