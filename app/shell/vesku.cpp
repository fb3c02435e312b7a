/*
 * Keeps one share's record, transfer state and popups for the user interface. Records, counters
 * and progress come in through the update methods, are stored under a lock and are handed out as
 * copies; a change of the syncing state is posted to the main window. Popups are made by a
 * replaceable factory and owned through a fixed array of slots. If a popup's modal run is on the
 * stack, that run deletes it after its loop; otherwise the code that empties its slot does. The
 * object itself is kept alive by a count of such runs.
 */
#include "app/shell/vesku.h"

#include <mutex>
#include <utility>

#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "engine/core/gui_interface.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window_types.h"
#include "platform/shell/shell_execute.h"

namespace {

// Guards both the factory and the registrar. It is held just to copy or replace them, never while
// one of them runs, because a thread cannot take this mutex twice.
std::mutex g_factoryLock;
VeskuPopupFactory g_popupFactory;
std::function<void(CVeskuPopup*)> g_panelRegistrar;

CVeskuPopup* MakePopup(const VeskuPopupRequest& request) {
    VeskuPopupFactory factory;
    {
        std::lock_guard guard(g_factoryLock);
        factory = g_popupFactory;
    }
    return factory ? factory(request) : nullptr;
}

HWND MainWindow() {
    ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr ? app->GetMainWindow() : nullptr;
}

// Without an engine interface this reads as not paused; SyncBlocked likewise reads as false
// without an application.
bool SyncingPaused() {
    IFSGUI* gui = GetAppGUIInterface();
    return gui != nullptr && gui->IsPaused();
}

bool SyncBlocked() {
    ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr && app->IsSyncBlocked();
}

// The placement code of a panel shown beside its anchor.
constexpr int kPlaceAtAnchor = 14;

}  // namespace

void SetVeskuPopupFactory(VeskuPopupFactory factory) {
    std::lock_guard guard(g_factoryLock);
    g_popupFactory = std::move(factory);
}

void SetVeskuPanelRegistrar(std::function<void(CVeskuPopup* panel)> registrar) {
    std::lock_guard guard(g_factoryLock);
    g_panelRegistrar = std::move(registrar);
}

// A retired object is deleted when its outermost scope ends, so no member may be touched after
// that point.
CVesku::BusyScope::~BusyScope() {
    if (--m_vesku->m_busy == 0 && m_vesku->m_gone) delete m_vesku;
}

// Until the first record arrives the initial display value is -1, which RecomputeDisplayValues
// takes as not yet set.
CVesku::CVesku(int skinFirst, int skinSecond) : m_skinFirst(skinFirst), m_skinSecond(skinSecond) {}

CVesku::~CVesku() {
    // Unless Retire has removed the handlers, closing the panel comes back through OnPopupClosed,
    // which empties the slot and deletes it, so the loop below does not free it again.
    CloseTransientPopups();
    CloseOwnedPopups();
    // Popups whose window was never made, or is gone already, are still ours to free.
    for (int slot = 0; slot < kSlotCount; ++slot) DropSlot(static_cast<Slot>(slot));
}

void CVesku::Retire(CVesku* vesku) {
    if (vesku == nullptr) return;
    if (vesku->m_busy == 0) {
        delete vesku;
        return;
    }
    // A modal run of one of its popups is below on the stack: the popups close, nobody calls back into this
    // object, and the run that returns last deletes it.
    vesku->m_gone = true;
    for (CVeskuPopup* popup : vesku->m_slots) {
        if (popup != nullptr) popup->SetCloseHandler(nullptr);
    }
    // A panel closed here no longer empties its own slot. CloseOwnedPopups drops it if it is still
    // live, and otherwise the destructor does.
    vesku->CloseTransientPopups();
    vesku->CloseOwnedPopups();
}

// The caller holds m_recordLock. For an owner the initial value is taken once: with a first skin
// number of 5, storage on and then off gives a current value of 0 and then 4, while the initial
// value stays 0. For anyone else both values follow each record, so a second number of 9 gives 8
// and 8.
void CVesku::RecomputeDisplayValues(const ShareInfo& share) {
    if (share.IsOwner) {
        m_displayCurrent = share.HasStorage ? 0 : m_skinFirst - 1;
        if (m_displayInitial == -1) m_displayInitial = m_displayCurrent;
    } else {
        m_displayCurrent = m_skinSecond - 1;
        m_displayInitial = m_skinSecond - 1;
    }
}

void CVesku::UpdateShareInfo(const ShareInfo& share) {
    bool leftLocally = false;
    {
        CJUXLockGuard guard(&m_recordLock);
        if (share == m_share) return;
        m_share = share;
        RecomputeDisplayValues(m_share);
        // True for each changed record of a share that is not joined, whether or not it was joined
        // before.
        leftLocally = !m_share.IsJoinedLocally();
    }
    if (!leftLocally) return;
    ClosePopups();
    {
        CJUXLockGuard guard(&m_counterLock);
        m_fileProgress.clear();
    }
    // Goes through the setter instead of clearing the fields, so that an indicator still on is
    // posted as off.
    SetTransferCounters(0, 0, 0, 0);
}

void CVesku::SetTransferCounters(uint64_t upCount, uint64_t upBytes, uint64_t downCount, uint64_t downBytes) {
    CJUXLockGuard guard(&m_counterLock);
    m_counters = TransferCounters{upCount, upBytes, downCount, downBytes};
    m_hasTransfers = upCount != 0 || upBytes != 0 || downCount != 0 || downBytes != 0;
    UpdateSyncIndicator();
}

void CVesku::UpdateTransfers(const TransferProgressChangedEvent& event) {
    // Progress arriving after the share has left must not refill the map that UpdateShareInfo
    // cleared.
    if (!GetShareInfo().IsJoinedLocally()) return;
    CJUXLockGuard guard(&m_counterLock);
    // Files a and b followed by b and c leave all three, with the newer bytes for b. After an
    // empty event the next one is merged into an empty map.
    if (m_firstProgress || event.files.empty()) {
        m_fileProgress = event.files;
    } else {
        for (const auto& [path, bytes] : event.files) m_fileProgress[path] = bytes;
    }
    m_firstProgress = false;
    // The peer sets are replaced by each accepted event, even when its files are merged.
    m_downloadingPeers = event.downloadingPeers;
    m_uploadingPeers = event.uploadingPeers;
}

std::map<TJUXStringW, TransferBytes, WideStringLess> CVesku::TakeFileProgress() {
    CJUXLockGuard guard(&m_counterLock);
    // The mark and the copy share one lock, so no event can come between them and be lost to the
    // reader.
    m_firstProgress = true;
    return m_fileProgress;
}

void CVesku::GetTransferPeers(std::set<uint64_t>* uploading, std::set<uint64_t>* downloading) {
    CJUXLockGuard guard(&m_counterLock);
    *uploading = m_uploadingPeers;
    *downloading = m_downloadingPeers;
}

void CVesku::SetShareClients(const std::vector<ShareClientInfo>& clients) {
    CJUXLockGuard guard(&m_counterLock);
    m_clients = clients;
}

std::vector<ShareClientInfo> CVesku::GetShareClients() {
    CJUXLockGuard guard(&m_counterLock);
    return m_clients;
}

// Just stores the flag. IsSyncing sees it on its next call, the indicator at the next
// UpdateSyncIndicator.
void CVesku::SetQuotaExceeded(bool exceeded) {
    CJUXLockGuard guard(&m_counterLock);
    m_quotaExceeded = exceeded;
}

void CVesku::UpdateSyncIndicator() {
    const ShareInfo share = GetShareInfo();
    const bool paused = SyncingPaused();
    const bool blocked = SyncBlocked();
    CJUXLockGuard guard(&m_counterLock);
    // IsSyncBlocked has to return true for the indicator to be on, whatever its name suggests; a
    // missing application object reads as false and keeps it off.
    const bool on = share.IsJoinedLocally() && IsSyncing() && !paused && blocked && !m_quotaExceeded;
    if (on == m_indicatorOn) return;
    m_indicatorOn = on;
    // The message carries a record with the share's id, which whoever takes the message has to
    // free.
    PostAppMessage<kMessageSyncIndicator>(MainWindow(), on ? 1 : 0, ShareIdRecord::Of(share.ShareId));
}

uint64_t CVesku::GetId() {
    CJUXLockGuard guard(&m_recordLock);
    return m_share.ShareId;
}

ShareInfo CVesku::GetShareInfo() {
    CJUXLockGuard guard(&m_recordLock);
    return m_share;
}

TransferCounters CVesku::GetTransferCounters() {
    CJUXLockGuard guard(&m_counterLock);
    return m_counters;
}

std::map<TJUXStringW, TransferBytes, WideStringLess> CVesku::GetFileProgress() {
    CJUXLockGuard guard(&m_counterLock);
    return m_fileProgress;
}

// Files in progress or a single non-zero counter is enough; neither needs the other.
bool CVesku::IsSyncing() {
    const bool joined = GetShareInfo().IsJoinedLocally();
    CJUXLockGuard guard(&m_counterLock);
    return joined && (!m_fileProgress.empty() || m_hasTransfers) && !m_quotaExceeded;
}

bool CVesku::IsSyncIndicatorOn() {
    CJUXLockGuard guard(&m_counterLock);
    return m_indicatorOn;
}

bool CVesku::IsQuotaExceeded() {
    CJUXLockGuard guard(&m_counterLock);
    return m_quotaExceeded;
}

// A filled slot is not enough, since a popup can be held there without a window.
bool CVesku::HasOpenPopups() {
    for (CVeskuPopup* popup : m_slots) {
        if (popup != nullptr && popup->IsLive()) return true;
    }
    return false;
}

int CVesku::GetDisplayCurrent() {
    CJUXLockGuard guard(&m_recordLock);
    return m_displayCurrent;
}

int CVesku::GetDisplayInitial() {
    CJUXLockGuard guard(&m_recordLock);
    return m_displayInitial;
}

CVeskuPopup* CVesku::PopupInSlot(Slot slot) { return m_slots[slot]; }

// The slot takes ownership: its former popup is dropped, and the new one is freed through its
// close callback or with this object.
void CVesku::SetOtherPopup(CVeskuPopup* popup) {
    DropSlot(kSlotOther);
    m_slots[kSlotOther] = popup;
    if (popup != nullptr && !m_gone) popup->SetCloseHandler(this);
}

void CVesku::DropSlot(Slot slot) {
    // The slot is emptied before the delete, so code run by the popup's destructor finds no
    // pointer to it here.
    CVeskuPopup* popup = std::exchange(m_slots[slot], nullptr);
    if (popup == nullptr) return;
    // A popup whose modal run is on the stack is deleted by that run once it returns.
    if (m_running.count(popup) == 0) delete popup;
}

void CVesku::CloseOwnedPopups() {
    for (int slot = 0; slot < kSlotCount; ++slot) {
        CVeskuPopup* popup = m_slots[slot];
        if (popup == nullptr || !popup->IsLive()) continue;
        // The close callback must not free the popup under us: it is ours to drop here.
        popup->SetCloseHandler(nullptr);
        popup->Close();
        popup->MarkClosed();
        DropSlot(static_cast<Slot>(slot));
    }
}

void CVesku::CloseTransientPopups() {
    // The slot is not emptied here; while the handler is set, OnPopupClosed does that and deletes
    // the panel.
    if (CVeskuPopup* panel = m_slots[kSlotTransferPanel]; panel != nullptr && panel->IsLive()) panel->Close();
}

// Closes just the two transfer views, so a confirmation or message is not touched when the share
// leaves the local folder. Unlike CloseOwnedPopups it also drops a popup without a window.
void CVesku::ClosePopups() {
    for (Slot slot : {kSlotTransferPopup, kSlotTransferPanel}) {
        CVeskuPopup* popup = m_slots[slot];
        if (popup == nullptr) continue;
        popup->SetCloseHandler(nullptr);
        popup->Close();
        popup->MarkClosed();
        DropSlot(slot);
    }
}

// A popup found in no slot is not deleted here, because the code that took it out has already
// settled who frees it.
void CVesku::OnPopupClosed(CVeskuPopup* popup) {
    bool held = false;
    for (CVeskuPopup*& slot : m_slots) {
        if (slot == popup) {
            slot = nullptr;
            held = true;
        }
    }
    // A popup in a modal run is deleted by that run once its loop has returned.
    if (m_running.count(popup) == 0 && held) delete popup;
}

int CVesku::RunOwnedPopup(CVeskuPopup* popup) {
    if (popup == nullptr) return -1;
    if (m_gone) return -1;
    BusyScope busy(this);
    popup->SetCloseHandler(this);
    // While the popup is in this set, DropSlot and OnPopupClosed leave the delete to this method,
    // so the popup outlives its own loop.
    m_running.insert(popup);
    const int code = popup->RunModal(MainWindow(), SW_SHOW);
    m_running.erase(popup);
    bool stillHeld = false;
    for (CVeskuPopup* slot : m_slots) stillHeld = stillHeld || slot == popup;
    if (!stillHeld) delete popup;  // its close callback or a close operation let go of it during the run
    // The result is computed before busy is destroyed, which may delete this object.
    return m_gone ? -1 : code;
}

int CVesku::ShowConfirmation(Slot slot, const VeskuPopupRequest& request, bool* confirmed) {
    // Set first, so that each early return reads as not confirmed.
    if (confirmed != nullptr) *confirmed = false;
    if (m_gone) return -1;
    if (CVeskuPopup* open = m_slots[slot]; open != nullptr) {
        open->ShowAndActivate();
        return -1;
    }
    CVeskuPopup* popup = MakePopup(request);
    if (popup == nullptr) return -1;
    m_slots[slot] = popup;
    // Outlives the scope inside RunOwnedPopup: from an idle state m_busy goes to 1, to 2 and back
    // to 1, so a share retired meanwhile still exists when m_gone is read below.
    BusyScope busy(this);
    const int code = RunOwnedPopup(popup);
    if (m_gone) return -1;
    if (confirmed != nullptr) *confirmed = code == 0;
    return code;
}

int CVesku::ShowRemoveDialog(bool* confirmed) {
    // The request holds just a pointer to this copy, which therefore has to live until the dialog
    // returns.
    const ShareInfo share = GetShareInfo();
    return ShowConfirmation(kSlotRemove, VeskuPopupRequest{VeskuPopupKind::kRemoveShare, &share, {}}, confirmed);
}

int CVesku::ShowRemoveCloudDialog(bool* confirmed) {
    const ShareInfo share = GetShareInfo();
    return ShowConfirmation(kSlotRemoveCloud, VeskuPopupRequest{VeskuPopupKind::kRemoveCloud, &share, {}}, confirmed);
}

int CVesku::ShowSelectDestinationFolderDialog(bool* confirmed, const TJUXStringW& proposedFolder) {
    const ShareInfo share = GetShareInfo();
    return ShowConfirmation(kSlotSelectFolder,
                            VeskuPopupRequest{VeskuPopupKind::kSelectDestination, &share, proposedFolder}, confirmed);
}

void CVesku::ShowTransferProgress(bool asPopup, POINT anchor) {
    if (m_gone) return;
    const ShareInfo share = GetShareInfo();
    if (asPopup) {
        if (CVeskuPopup* open = m_slots[kSlotTransferPopup]; open != nullptr) {
            open->ShowAndActivate();
            return;
        }
        CVeskuPopup* popup = MakePopup(VeskuPopupRequest{VeskuPopupKind::kTransferPopup, &share, {}});
        if (popup == nullptr) return;
        m_slots[kSlotTransferPopup] = popup;
        BusyScope busy(this);
        popup->SetCloseHandler(this);
        m_running.insert(popup);
        // Runs without an owner window, unlike RunOwnedPopup, and its end code is not used.
        popup->RunModal(nullptr, SW_SHOWNORMAL);
        m_running.erase(popup);
        bool stillHeld = m_slots[kSlotTransferPopup] == popup;
        if (!stillHeld) delete popup;
        return;
    }
    // An existing panel is neither moved to the new anchor nor activated.
    if (m_slots[kSlotTransferPanel] != nullptr) return;
    CVeskuPopup* panel = MakePopup(VeskuPopupRequest{VeskuPopupKind::kTransferPanel, &share, {}});
    if (panel == nullptr) return;
    m_slots[kSlotTransferPanel] = panel;
    panel->SetCloseHandler(this);
    if (CVeskuPopup* open = m_slots[kSlotTransferPopup]; open != nullptr) open->ShowAndActivate();
    panel->SetAnchor(anchor);
    std::function<void(CVeskuPopup*)> registrar;
    {
        std::lock_guard guard(g_factoryLock);
        registrar = g_panelRegistrar;
    }
    if (registrar) registrar(panel);
    panel->PlaceAtAnchor(kPlaceAtAnchor);
}

int CVesku::ShowMessagePopup(VeskuPopupKind kind, const TJUXStringW& title, const TJUXStringW& text,
                             const std::vector<TJUXStringW>& buttons) {
    if (m_gone) return -1;
    if (CVeskuPopup* open = m_slots[kSlotMessage]; open != nullptr) {
        // Without the handler it is DropSlot that empties the slot. If the old message is in a
        // modal run below on the stack, that run deletes it once its loop returns.
        open->SetCloseHandler(nullptr);
        open->Close();
        DropSlot(kSlotMessage);
    }
    if (HWND main = MainWindow(); main != nullptr) SetForegroundWindow(main);
    const ShareInfo share = GetShareInfo();
    CVeskuPopup* popup = MakePopup(VeskuPopupRequest{kind, &share, {}});
    if (popup == nullptr) return -1;
    popup->SetTitle(title);
    popup->SetText(text);
    for (size_t i = 0; i < buttons.size(); ++i) popup->AddButton(static_cast<int>(i), buttons[i]);
    m_slots[kSlotMessage] = popup;
    return RunOwnedPopup(popup);
}

int CVesku::ShowMessageDialog(const TJUXStringW& title, const TJUXStringW& text,
                              const std::vector<TJUXStringW>& buttons) {
    return ShowMessagePopup(VeskuPopupKind::kMessage, title, text, buttons);
}

int CVesku::ShowResumeSyncingDialog(const TJUXStringW& title, const TJUXStringW& text,
                                    const std::vector<TJUXStringW>& buttons) {
    return ShowMessagePopup(VeskuPopupKind::kResumeSyncing, title, text, buttons);
}

void CVesku::SetCloudEnabled(HWND replyWindow, bool enable) {
    if (m_gone) return;
    if (!enable) {
        BusyScope busy(this);
        const ShareInfo share = GetShareInfo();
        CVeskuPopup* popup = MakePopup(VeskuPopupRequest{VeskuPopupKind::kTurnOffCloud, &share, {}});
        if (popup == nullptr) return;
        // The old popup is given up after the new one exists, so a failed creation leaves the slot
        // as it was.
        DropSlot(kSlotTurnOffCloud);
        m_slots[kSlotTurnOffCloud] = popup;
        const int code = RunOwnedPopup(popup);
        // Any end code but 0 leaves the record and the engine untouched. Past this block the share
        // is not retired, so the end of busy does not delete it.
        if (m_gone || code != 0) return;
    }
    ShareInfo share;
    {
        // The record changes at once, without waiting for an answer, so the display values already
        // show the wanted state when the request goes out.
        CJUXLockGuard guard(&m_recordLock);
        m_share.HasStorage = enable;
        RecomputeDisplayValues(m_share);
        share = m_share;
    }
    PostSetCloudState(share, replyWindow);
}

bool CVesku::ExploreFolder() {
    TJUXStringW path = GetShareInfo().GetPath();
    if (path.IsEmpty()) return false;
    // The empty path has returned above, so there is a last character to read. /home/u/Vesku
    // becomes /home/u/Vesku/, and a path already ending in a slash is kept.
    if (path[path.GetLength() - 1] != u'/') path.AppendText(u"/", 1);
    return reinterpret_cast<intptr_t>(
               ShellExecuteW(nullptr, u"explore", path.CStr(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

bool CVesku::Open() {
    const ShareInfo share = GetShareInfo();
    // A joined share opens its folder; the web address is used just for one that is not joined but
    // has storage.
    if (share.IsJoinedLocally()) return ExploreFolder();
    if (!share.HasStorage) return false;
    const TJUXStringW url = share.GetBrowseUrl();
    return reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"open", url.CStr(), nullptr, nullptr, SW_SHOW)) > 32;
}
