/*
 * Keeps a map of CVesku objects, a quota record and a connection flag in step with engine events,
 * and turns many of the same events into folder icons and main-window messages. DataProvider holds
 * the data: its handlers write it and its accessors read it, under one lock for the map and
 * another for the quota. UIController stores nothing but its subscription ids. Share-list events
 * all end in RebuildFromList, fed either by the event's own list or by one that RefreshFromEngine
 * fetches. Both objects must be subscribed before the hub calls them.
 */
#include "app/shell/data_provider.h"

#include <cstdarg>
#include <set>
#include <utility>

#include "app/shell/app_settings.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/ui_utilities.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "runtime/log/logger.h"
#include "ui/toolkit/skin/skin_data.h"

namespace {

// The logger pointer is read once, so the null test and the call use the same logger; without one
// the line is dropped. Nothing converts the variadic arguments, so each must match its conversion
// exactly, which is why callers cast counts to unsigned long long for %llu.
void LogInfo(const char16_t* format, ...) {
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    JUXLogV(logger, JUX_LOG_INFO, u"Quorbel", u"Vesku", format, arguments);
    va_end(arguments);
}

bool LogsTransferDisplay() {
    ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr && app->logTransferDisplay();
}

// The loaded skin's two share-list numbers behind a CVesku's display values (0 before a skin is loaded).
CVesku* MakeVesku() {
    const JUXGDI::CSkinData* skin = JUXGDI::GetSkin(0);
    if (skin == nullptr) return new CVesku(0, 0);
    return new CVesku(skin->SyncCloudButtonAnimationFrames, skin->SyncCloudButtonInactiveFrame);
}

void PostToMainWindow(UINT message, WPARAM wParam) {
    ISyncUIApp* app = GetSyncUIApp();
    if (app == nullptr) return;
    // The null test matters: PostMessageW with a null window would post to the calling thread's
    // own queue instead of failing. Posting also lets an event handler return without waiting for
    // the window procedure.
    if (HWND main = app->GetMainWindow(); main != nullptr) PostMessageW(main, message, wParam, 0);
}

// Subscribe and Unsubscribe walk one handler list, so the two can never disagree on an event or its slot.
template <class Owner, size_t N, class... E>
void ListenAll(Owner* owner, int32_t (&ids)[N], void (Owner::*... handlers)(const E&)) {
    // A handler list and an id array of different lengths fail to compile here, so the index below
    // cannot run past the array. The comma fold runs left to right, which puts the id of the first
    // handler in ids[0], the second in ids[1] and so on.
    static_assert(sizeof...(E) == N, "one subscription id per handler");
    EventManager& hub = EventManager::getInstance();
    int i = 0;
    ((ids[i++] = hub.AddListener(&MainThread::getInstance(), owner, handlers)), ...);
}

// The handler pointers serve only to deduce each event type E, which RemoveListener needs as its
// template argument.
template <class Owner, size_t N, class... E>
void StopListeningAll(int32_t (&ids)[N], [[maybe_unused]] void (Owner::*... handlers)(const E&)) {
    static_assert(sizeof...(E) == N, "one subscription id per handler");
    EventManager& hub = EventManager::getInstance();
    // Each slot is set back to -1 as its old id is handed over. That lets a later Subscribe
    // register again, and a repeated call passes -1 rather than an id already given up.
    int i = 0;
    (hub.RemoveListener<E>(std::exchange(ids[i++], -1)), ...);
}

// The handlers in subscription order.
template <class F>
void WithProviderHandlers(F walk) {
    walk(&DataProvider::OnShareAdded, &DataProvider::OnShareRemoved, &DataProvider::OnShareListPreview,
         &DataProvider::OnShareListChanged, &DataProvider::OnQuotaInfoUpdated, &DataProvider::OnGatewayConnected,
         &DataProvider::OnGatewayDisconnected, &DataProvider::OnTransferProgressChanged,
         &DataProvider::OnSyncStatusChanged, &DataProvider::OnAppExiting, &DataProvider::OnStorageQuotaExceeded);
}

// Adding a handler here means raising UIController::kSubscriptionCount with it, or the
// static_assert in ListenAll stops the build.
template <class F>
void WithControllerHandlers(F walk) {
    walk(&UIController::OnShareAdded, &UIController::OnShareRemoved, &UIController::OnShareListPreview,
         &UIController::OnShareListChanged, &UIController::OnQuotaInfoUpdated, &UIController::OnGatewayConnected,
         &UIController::OnGatewayDisconnected, &UIController::OnEngineStartupFinished,
         &UIController::OnStorageQuotaExceeded);
}

}  // namespace

// ---- DataProvider ----

DataProvider::DataProvider() {
    // The array has no initializer of its own, and Subscribe reads anything but -1 in slot 0 as
    // already subscribed.
    for (int32_t& id : m_ids) id = -1;
}

DataProvider* DataProvider::Instance() {
    // Initialization of a local static runs once even if several threads arrive together. The
    // object lives on the heap and is never destroyed, so the pointer stays usable during static
    // destruction at exit.
    static DataProvider* const instance = new DataProvider();
    return instance;
}

void DataProvider::Subscribe() {
    if (m_ids[0] != -1) return;  // subscribed already: a second set would handle every event twice
    WithProviderHandlers([this](auto... handlers) { ListenAll(this, m_ids, handlers...); });
}

void DataProvider::Unsubscribe() {
    WithProviderHandlers([this](auto... handlers) { StopListeningAll(m_ids, handlers...); });
}

CVesku* DataProvider::FindVesku(uint64_t shareId) {
    CJUXLockGuard guard(&m_shareLock);
    auto it = m_shares.find(shareId);
    return it != m_shares.end() ? it->second : nullptr;
}

bool DataProvider::GetShareInfo(uint64_t shareId, ShareInfo& share) {
    CJUXLockGuard guard(&m_shareLock);
    auto it = m_shares.find(shareId);
    if (it == m_shares.end()) return false;
    // Copied while the lock is held, so the share cannot leave the map halfway through. When the
    // id is unknown the caller's record is left untouched.
    share = it->second->GetShareInfo();
    return true;
}

void DataProvider::GetShareInfos(std::vector<ShareInfo>& shares) {
    shares.clear();
    CJUXLockGuard guard(&m_shareLock);
    // The size is read under the same lock as the walk, so the reservation fits the number of
    // elements copied.
    shares.reserve(m_shares.size());
    for (const auto& [id, vesku] : m_shares) shares.push_back(vesku->GetShareInfo());
}

void DataProvider::GetShareIds(std::vector<uint64_t>& ids) {
    ids.clear();
    CJUXLockGuard guard(&m_shareLock);
    ids.reserve(m_shares.size());
    for (const auto& [id, vesku] : m_shares) ids.push_back(id);
}

void DataProvider::GetVeskus(std::vector<CVesku*>& veskus) {
    veskus.clear();
    CJUXLockGuard guard(&m_shareLock);
    veskus.reserve(m_shares.size());
    for (const auto& [id, vesku] : m_shares) veskus.push_back(vesku);
}

void DataProvider::GetQuotaInfo(QuotaInfo& quota) {
    CJUXLockGuard guard(&m_quotaLock);
    quota = m_quota;
}

bool DataProvider::AnySyncing() {
    CJUXLockGuard guard(&m_shareLock);
    for (const auto& [id, vesku] : m_shares) {
        if (vesku->IsSyncing()) return true;
    }
    return false;
}

bool DataProvider::HasOpenPopups() {
    CJUXLockGuard guard(&m_shareLock);
    for (const auto& [id, vesku] : m_shares) {
        if (vesku->HasOpenPopups()) return true;
    }
    return false;
}

void DataProvider::CloseOwnedPopups() {
    CJUXLockGuard guard(&m_shareLock);
    for (const auto& [id, vesku] : m_shares) vesku->CloseOwnedPopups();
}

void DataProvider::CloseTransientPopups() {
    CJUXLockGuard guard(&m_shareLock);
    for (const auto& [id, vesku] : m_shares) vesku->CloseTransientPopups();
}

void DataProvider::CloseAllPopups() {
    CJUXLockGuard guard(&m_shareLock);
    for (const auto& [id, vesku] : m_shares) vesku->ClosePopups();
}

void DataProvider::RefreshFromEngine() {
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return;
    std::vector<ShareInfo> shares;
    const ResultCode result = gui->GetShares(shares);
    // An empty list with ER_Success does empty the map, but an empty list from a disconnected
    // gateway must not: rebuilding from it would retire every share. For example,
    // ER_GWDisconnected with three shares while paused rebuilds; the same result while not paused
    // leaves the map as it was.
    if (result == ER_Success || (result == ER_GWDisconnected && gui->IsPaused() && !shares.empty())) {
        RebuildFromList(shares);
    }
}

void DataProvider::RebuildFromList(const std::vector<ShareInfo>& shares) {
    std::vector<CVesku*> gone;
    {
        CJUXLockGuard guard(&m_shareLock);
        std::set<uint64_t> listed;
        for (const ShareInfo& share : shares) {
            // operator[] inserts a null pointer for a new id, and the reference lets the next line
            // fill that slot in place. If an id occurs twice in the list, the second record
            // updates the same CVesku, so the last one wins.
            CVesku*& vesku = m_shares[share.ShareId];
            if (vesku == nullptr) vesku = MakeVesku();
            vesku->UpdateShareInfo(share);
            listed.insert(share.ShareId);
        }
        // With 1, 2 and 3 in the map and 2 and 4 in the list, the loop above has added 4; this one
        // drops 1 and 3 and leaves 2 and 4. erase returns the next iterator, so only the keeping
        // branch advances.
        for (auto it = m_shares.begin(); it != m_shares.end();) {
            if (listed.count(it->first) != 0) {
                ++it;
                continue;
            }
            gone.push_back(it->second);
            it = m_shares.erase(it);
        }
    }
    // Outside the lock: closing a share's popups runs their window procedures, which may ask the map again.
    for (CVesku* vesku : gone) CVesku::Retire(vesku);
}

void DataProvider::RetireAll() {
    std::map<uint64_t, CVesku*> gone;
    {
        CJUXLockGuard guard(&m_shareLock);
        // The swap empties the map in one step, so other threads see no shares by the time the
        // first one is retired.
        gone.swap(m_shares);
    }
    for (const auto& [id, vesku] : gone) CVesku::Retire(vesku);
}

void DataProvider::OnShareAdded(const ShareAddedEvent&) { RefreshFromEngine(); }

void DataProvider::OnShareRemoved(const ShareRemovedEvent&) { RefreshFromEngine(); }

// Uses the list carried by the event without asking the engine, yet it is treated as complete:
// shares it does not name leave the map.
void DataProvider::OnShareListPreview(const ShareListPreviewEvent& event) { RebuildFromList(event.shares); }

void DataProvider::OnShareListChanged(const ShareListChangedEvent&) { RefreshFromEngine(); }

void DataProvider::OnQuotaInfoUpdated(const QuotaInfoUpdatedEvent& event) {
    CJUXLockGuard guard(&m_quotaLock);
    // The record is replaced whole under the lock, so GetQuotaInfo cannot return a mix of old and
    // new figures.
    m_quota = QuotaInfo{event.valid, event.totalQuota, event.usedFileSize, event.previousVersionsSize};
}

void DataProvider::OnGatewayConnected(const GatewayConnectedEvent&) {
    m_connected.store(true, std::memory_order_release);
}

void DataProvider::OnGatewayDisconnected(const GatewayDisconnectedEvent&) {
    // Stored before the walk so that an indicator consulting the flag already finds it false.
    m_connected.store(false, std::memory_order_release);
    CJUXLockGuard guard(&m_shareLock);
    for (const auto& [id, vesku] : m_shares) vesku->UpdateSyncIndicator();
}

void DataProvider::OnTransferProgressChanged(const TransferProgressChangedEvent& event) {
    CJUXLockGuard guard(&m_shareLock);
    auto it = m_shares.find(event.shareId);
    // Progress for a share that is not in the map is dropped; it does not create an entry.
    if (it != m_shares.end()) it->second->UpdateTransfers(event);
}

void DataProvider::OnSyncStatusChanged(const SyncStatusChangedEvent& event) {
    const bool logging = LogsTransferDisplay();
    CJUXLockGuard guard(&m_shareLock);
    for (const auto& [id, vesku] : m_shares) {
        // A share the event does not name keeps these default counts, and the setter at the end of
        // the loop still runs. If the map holds 7 and 9 and the event names only 7, share 9 has
        // its old counters overwritten with the defaults.
        SyncStatusCounts counts;
        auto found = event.shares.find(id);
        if (found == event.shares.end()) {
            // Logged only when the stored counters differ from the default, so idle shares add no
            // line at each event.
            if (logging && vesku->GetTransferCounters() != TransferCounters{}) {
                LogInfo(u"TPDL - SYNC STATUS CHANGED  --  NULLING OUT");
            }
        } else {
            counts = found->second;
            if (logging) {
                LogInfo(u"TPDL - SYNC STATUS CHANGED    upCount: %llu upSize: %llu    downCount: %llu downSize: %llu",
                        static_cast<unsigned long long>(counts.filesToUpload),
                        static_cast<unsigned long long>(counts.bytesToUpload),
                        static_cast<unsigned long long>(counts.filesToDownload),
                        static_cast<unsigned long long>(counts.bytesToDownload));
            }
        }
        vesku->SetTransferCounters(counts.filesToUpload, counts.bytesToUpload, counts.filesToDownload,
                                   counts.bytesToDownload);
    }
}

void DataProvider::OnAppExiting(const VeskuAppExitingEvent&) { RetireAll(); }

void DataProvider::OnStorageQuotaExceeded(const StorageQuotaExceededEvent& event) {
    CJUXLockGuard guard(&m_shareLock);
    auto it = m_shares.find(event.shareId);
    if (it != m_shares.end()) it->second->SetQuotaExceeded(event.exceeded);
}

// Subscriptions are left in place, so a subscribed object goes on receiving events afterwards.
void DataProvider::ResetForTesting() {
    RetireAll();
    {
        CJUXLockGuard guard(&m_quotaLock);
        m_quota = QuotaInfo();
    }
    m_connected.store(false);
}

// ---- UIController ----

UIController::UIController() {
    for (int32_t& id : m_ids) id = -1;
}

UIController* UIController::Instance() {
    static UIController* const instance = new UIController();
    return instance;
}

void UIController::Subscribe() {
    if (m_ids[0] != -1) return;
    WithControllerHandlers([this](auto... handlers) { ListenAll(this, m_ids, handlers...); });
}

void UIController::Unsubscribe() {
    WithControllerHandlers([this](auto... handlers) { StopListeningAll(m_ids, handlers...); });
}

void UIController::OnShareAdded(const ShareAddedEvent& event) {
    ISyncUIApp* app = GetSyncUIApp();
    // Without an app object the icon is still set; only a known uninstall skips it. OnShareRemoved
    // has no such test, so icons are still removed during an uninstall.
    if (app != nullptr && app->IsUninstalling()) return;
    SetFolderVeskuIcon(event.share.GetPath(), event.share.ShareId, event.isNew);
}

void UIController::OnShareRemoved(const ShareRemovedEvent& event) {
    RemoveFolderVeskuIcon(event.share.GetPath(), event.share.ShareId);
}

// The message carries no list, so its receiver has to read the shares elsewhere, for instance
// through DataProvider's accessors.
void UIController::OnShareListPreview(const ShareListPreviewEvent&) { PostToMainWindow(kMessageShareListChanged, 0); }

void UIController::OnShareListChanged(const ShareListChangedEvent&) { PostToMainWindow(kMessageShareListChanged, 0); }

// Quota, connection and storage-limit events all post this same message with zero parameters, so
// the receiver cannot tell from it which one occurred.
void UIController::OnQuotaInfoUpdated(const QuotaInfoUpdatedEvent&) { PostToMainWindow(kMessageStatusChanged, 0); }

void UIController::OnGatewayConnected(const GatewayConnectedEvent&) { PostToMainWindow(kMessageStatusChanged, 0); }

void UIController::OnGatewayDisconnected(const GatewayDisconnectedEvent&) {
    PostToMainWindow(kMessageStatusChanged, 0);
}

void UIController::OnEngineStartupFinished(const EngineStartupFinishedEvent&) {
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return;
    ISyncUIApp* app = GetSyncUIApp();
    // The pause message depends on both a paused engine and an existing main window; the drive
    // warning folder below is set in either case, as long as the engine interface exists.
    if (gui->IsPaused() && app != nullptr && app->HasMainWindow()) {
        PostMessageW(app->GetMainWindow(), kMessagePauseSync, 1, 0);
    }
    gui->SetDriveWarningFolder(GetDataFolder());
}

void UIController::OnStorageQuotaExceeded(const StorageQuotaExceededEvent&) {
    PostToMainWindow(kMessageStatusChanged, 0);
}
