// DataProvider: the user interface's thread-safe picture of the engine, kept up to date from the engine's
// events: one CVesku per share (the share map, ordered by id), the quota record, the gateway connection
// flag and, through the CVeskus, each share's transfers and counters.
//
// Model
// - One per process (Instance, never deleted). Subscribe registers its eleven handlers with the event hub,
//   delivered on MainThread (the user interface's thread, pumped by the main window's timer); Unsubscribe
//   removes them. A subscription id is -1 while not subscribed.
// - A share enters the map at the first list event that names it (a CVesku made with the loaded skin's
//   two share-list numbers) and leaves it through CVesku::Retire at the first list event that no longer
//   names it, or at VeskuAppExitingEvent. Retire defers the delete while one of the share's popups runs
//   modally: the main window's timer keeps pumping events inside modal loops, so a list event can arrive
//   while the share's own confirmation is on the stack.
//
// Threads and locks
// - The handlers run on the user interface's thread; the accessors are called from any thread (engine
//   threads, the engine-call thread, the tray's menu building).
// - Lock order: the share-map lock before a CVesku's own locks, never the reverse. Nothing a CVesku calls
//   takes the share-map lock (the connected flag it reads is atomic).
// - FindVesku and GetVeskus hand out pointers that stay valid only until the share leaves the map, which
//   happens on the user interface's thread: only that thread may keep them past the call. Other threads use
//   the copying accessors (GetShareInfo, GetShareInfos, GetShareIds).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "app/shell/app_messages.h"
#include "app/shell/vesku.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/result_codes.h"
#include "engine/framework/share_events.h"
#include "runtime/system/lock.h"

class DataProvider {
public:
    static constexpr int kSubscriptionCount = 11;

    static DataProvider* Instance();

    void Subscribe();
    void Unsubscribe();
    // The subscription ids in subscription order (-1: not subscribed).
    const int32_t* SubscriptionIds() const { return m_ids; }

    CVesku* FindVesku(uint64_t shareId);
    // A copy of the share's record; false when the share is not in the map.
    bool GetShareInfo(uint64_t shareId, ShareInfo& share);
    static bool LookupShareInfo(uint64_t shareId, ShareInfo& share) { return Instance()->GetShareInfo(shareId, share); }
    // Copies in id order (the vectors are emptied first).
    void GetShareInfos(std::vector<ShareInfo>& shares);
    void GetShareIds(std::vector<uint64_t>& ids);
    void GetVeskus(std::vector<CVesku*>& veskus);
    void GetQuotaInfo(QuotaInfo& quota);
    bool IsConnected() const { return m_connected.load(std::memory_order_acquire); }
    bool AnySyncing();
    bool HasOpenPopups();
    void CloseOwnedPopups();
    void CloseTransientPopups();
    void CloseAllPopups();

    // Reads the shares from the engine: 0 rebuilds the map; 23 (gateway disconnected) rebuilds it only while
    // syncing is paused and the list is not empty; anything else keeps it.
    void RefreshFromEngine();
    // Every record's CVesku is found or made and given the record; every other share leaves the map.
    void RebuildFromList(const std::vector<ShareInfo>& shares);

    // The handlers, in subscription order.
    void OnShareAdded(const ShareAddedEvent& event);
    void OnShareRemoved(const ShareRemovedEvent& event);
    void OnShareListPreview(const ShareListPreviewEvent& event);
    void OnShareListChanged(const ShareListChangedEvent& event);
    void OnQuotaInfoUpdated(const QuotaInfoUpdatedEvent& event);
    void OnGatewayConnected(const GatewayConnectedEvent& event);
    void OnGatewayDisconnected(const GatewayDisconnectedEvent& event);
    void OnTransferProgressChanged(const TransferProgressChangedEvent& event);
    void OnSyncStatusChanged(const SyncStatusChangedEvent& event);
    void OnAppExiting(const VeskuAppExitingEvent& event);
    void OnStorageQuotaExceeded(const StorageQuotaExceededEvent& event);

    // Empties the map and forgets the quota record and the connection (tests: the object outlives them).
    void ResetForTesting();

private:
    DataProvider();
    // Takes every share out of the map and retires it once the share-map lock is released.
    void RetireAll();

    int32_t m_ids[kSubscriptionCount];
    CJUXCriticalSection m_shareLock;
    std::map<uint64_t, CVesku*> m_shares;
    CJUXCriticalSection m_quotaLock;
    QuotaInfo m_quota;
    std::atomic<bool> m_connected{false};
};

// Turns the engine's events into the shell's folder icons and into messages to the main window. One per
// process (Instance, never deleted); its handlers run on MainThread.
class UIController {
public:
    static constexpr int kSubscriptionCount = 9;

    static UIController* Instance();

    void Subscribe();
    void Unsubscribe();
    const int32_t* SubscriptionIds() const { return m_ids; }

    void OnShareAdded(const ShareAddedEvent& event);
    void OnShareRemoved(const ShareRemovedEvent& event);
    void OnShareListPreview(const ShareListPreviewEvent& event);
    void OnShareListChanged(const ShareListChangedEvent& event);
    void OnQuotaInfoUpdated(const QuotaInfoUpdatedEvent& event);
    void OnGatewayConnected(const GatewayConnectedEvent& event);
    void OnGatewayDisconnected(const GatewayDisconnectedEvent& event);
    void OnEngineStartupFinished(const EngineStartupFinishedEvent& event);
    void OnStorageQuotaExceeded(const StorageQuotaExceededEvent& event);

private:
    UIController();

    int32_t m_ids[kSubscriptionCount];
};
