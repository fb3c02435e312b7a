// CVesku: the user interface's model of one share: its latest record, its transfer state (per-file progress,
// the two peer lists, four counters), the syncing indicator the share list shows, and the share's popups, so
// that each kind is open at most once and all of them can be closed together.
//
// The popups are the windows' classes (the application's top library registers a factory that makes them);
// this library only knows them through CVeskuPopup.
//
// Threads: the record and the counters are read by engine threads through the locked accessors; every popup
// operation runs on the user interface's thread. The record lock and the counter lock are never held together.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "app/shell/app_messages.h"
#include "engine/core/gui_interface.h"
#include "engine/framework/engine_events.h"
#include "engine/state/share_info.h"
#include "platform/gui/window/window.h"
#include "runtime/system/lock.h"

class CVeskuPopup;

// Told when one of its popups has closed.
class IPopupOwner {
public:
    virtual ~IPopupOwner() = default;
    virtual void OnPopupClosed(CVeskuPopup* popup) = 0;
};

// What a share's popup offers its owner.
class CVeskuPopup {
public:
    virtual ~CVeskuPopup() = default;
    // Who is told when the popup closes (null: nobody). The popup tells its handler as the very last thing it
    // does once its window is gone; the handler may delete it then.
    virtual void SetCloseHandler(IPopupOwner* owner) = 0;
    // Creates the window over `owner` and runs it modally; the end code (-1 when it could not be created).
    virtual int RunModal(HWND owner, int showCommand) = 0;
    // Creates the window over `owner` without a modal loop; false when it could not be created.
    virtual bool CreateModeless(HWND owner) = 0;
    // Its window exists.
    virtual bool IsLive() const = 0;
    // Sends WM_CLOSE to its window (nothing without one).
    virtual void Close() = 0;
    // Marks the popup as closed without a result.
    virtual void MarkClosed() = 0;
    virtual void ShowAndActivate() = 0;
    // Message popups.
    virtual void SetTitle(const TJUXStringW& /*title*/) {}
    virtual void SetText(const TJUXStringW& /*text*/) {}
    virtual void AddButton(int /*index*/, const TJUXStringW& /*text*/) {}
    // The anchored transfer panel: its anchor, then placed there with a placement code.
    virtual void SetAnchor(POINT /*anchor*/) {}
    virtual void PlaceAtAnchor(int /*placementCode*/) {}
};

enum class VeskuPopupKind {
    kRemoveShare,        // share id
    kTransferPopup,      // share id
    kTransferPanel,      // share id
    kRemoveCloud,        // share record
    kSelectDestination,  // share id, share name, proposed folder
    kMessage,            // title, text and buttons set after creation
    kResumeSyncing,      // as kMessage
    kTurnOffCloud,       // share record
};

struct VeskuPopupRequest {
    VeskuPopupKind kind = VeskuPopupKind::kMessage;
    const ShareInfo* share = nullptr;
    TJUXStringW proposedFolder;
};

// Makes popups; null when the kind cannot be made. Set by the application before any share exists.
using VeskuPopupFactory = std::function<CVeskuPopup*(const VeskuPopupRequest& request)>;
void SetVeskuPopupFactory(VeskuPopupFactory factory);

// Registers an open transfer panel with the main window (set by the main window; may stay empty).
void SetVeskuPanelRegistrar(std::function<void(CVeskuPopup* panel)> registrar);


struct TransferCounters {
    uint64_t uploadCount = 0;
    uint64_t uploadBytes = 0;
    uint64_t downloadCount = 0;
    uint64_t downloadBytes = 0;
    bool operator==(const TransferCounters&) const = default;
};

class CVesku : public IPopupOwner {
public:
    // The popup slots, in their order.
    enum Slot {
        kSlotRemove,
        kSlotTransferPopup,
        kSlotTransferPanel,
        kSlotRemoveCloud,
        kSlotSelectFolder,
        kSlotOther,
        kSlotMessage,
        kSlotTurnOffCloud,
        kSlotCount
    };

    // skinFirst, skinSecond: the loaded skin's two share-list numbers behind the display values.
    CVesku(int skinFirst, int skinSecond);
    ~CVesku() override;
    CVesku(const CVesku&) = delete;
    CVesku& operator=(const CVesku&) = delete;

    // Stores a record that differs from the stored one; a share no longer joined locally loses its popups,
    // progress and counters.
    void UpdateShareInfo(const ShareInfo& share);
    void SetTransferCounters(uint64_t upCount, uint64_t upBytes, uint64_t downCount, uint64_t downBytes);
    // The first progress event (or one with no files) replaces the file map; later ones overwrite per file.
    void UpdateTransfers(const TransferProgressChangedEvent& event);
    void UpdateSyncIndicator();
    void SetQuotaExceeded(bool exceeded);

    uint64_t GetId();
    ShareInfo GetShareInfo();
    TransferCounters GetTransferCounters();
    std::map<TJUXStringW, TransferBytes, WideStringLess> GetFileProgress();
    // A copy of the file progress, marked as read: the next progress event replaces the map instead of adding
    // to it, so files that finished while a panel looked drop out.
    std::map<TJUXStringW, TransferBytes, WideStringLess> TakeFileProgress();
    // The peers of the last progress event (the cloud as the id with all bits set).
    void GetTransferPeers(std::set<uint64_t>* uploading, std::set<uint64_t>* downloading);
    // The share's computers as the engine last listed them (empty until the first list arrived).
    void SetShareClients(const std::vector<ShareClientInfo>& clients);
    std::vector<ShareClientInfo> GetShareClients();
    bool IsSyncing();
    bool IsSyncIndicatorOn();
    // The service reported the share's storage quota exceeded.
    bool IsQuotaExceeded();
    bool HasOpenPopups();
    int GetDisplayCurrent();
    int GetDisplayInitial();

    void CloseOwnedPopups();
    void CloseTransientPopups();
    void ClosePopups();

    // Runs the popup modally over the main window; its end code (-1 once this share has left the model).
    int RunOwnedPopup(CVeskuPopup* popup);
    int ShowRemoveDialog(bool* confirmed);
    int ShowRemoveCloudDialog(bool* confirmed);
    int ShowSelectDestinationFolderDialog(bool* confirmed, const TJUXStringW& proposedFolder);
    void ShowTransferProgress(bool asPopup, POINT anchor);
    int ShowMessageDialog(const TJUXStringW& title, const TJUXStringW& text, const std::vector<TJUXStringW>& buttons);
    int ShowResumeSyncingDialog(const TJUXStringW& title, const TJUXStringW& text,
                                const std::vector<TJUXStringW>& buttons);
    void SetCloudEnabled(HWND replyWindow, bool enable);
    // Whether the desktop's opener was started.
    bool ExploreFolder();
    bool Open();

    // The last invitation list the share's panel received, shown at once when it opens again (GUI thread only).
    void SetInvitations(std::vector<InvitationInfo> invitations) { m_invitations = std::move(invitations); }
    const std::vector<InvitationInfo>& GetInvitations() const { return m_invitations; }

    // The slot's popup (null when empty); tests and other windows.
    CVeskuPopup* PopupInSlot(Slot slot);
    void SetOtherPopup(CVeskuPopup* popup);

    // The share left the model. Deletes the object at once, or, while one of its popups runs modally (the
    // caller's loop is then below on the stack), closes its popups, stops listening to them and deletes it
    // when the last modal run returns.
    static void Retire(CVesku* vesku);
    bool IsGone() const { return m_gone; }

    // IPopupOwner
    void OnPopupClosed(CVeskuPopup* popup) override;

private:
    // Keeps the object alive over a modal run; the last one out deletes a retired object.
    class BusyScope {
    public:
        explicit BusyScope(CVesku* vesku) : m_vesku(vesku) { ++m_vesku->m_busy; }
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

    private:
        CVesku* m_vesku;
    };

    void RecomputeDisplayValues(const ShareInfo& share);
    // Empties the slot; the popup is deleted unless a modal run of it is on the stack (that run deletes it).
    void DropSlot(Slot slot);
    int ShowConfirmation(Slot slot, const VeskuPopupRequest& request, bool* confirmed);
    int ShowMessagePopup(VeskuPopupKind kind, const TJUXStringW& title, const TJUXStringW& text,
                         const std::vector<TJUXStringW>& buttons);

    CJUXCriticalSection m_recordLock;
    ShareInfo m_share;

    CJUXCriticalSection m_counterLock;
    std::map<TJUXStringW, TransferBytes, WideStringLess> m_fileProgress;
    bool m_firstProgress = true;
    std::set<uint64_t> m_downloadingPeers;
    std::set<uint64_t> m_uploadingPeers;
    std::vector<ShareClientInfo> m_clients;
    TransferCounters m_counters;
    bool m_hasTransfers = false;
    bool m_indicatorOn = false;
    bool m_quotaExceeded = false;

    int m_skinFirst;
    int m_skinSecond;
    int m_displayCurrent = 0;
    int m_displayInitial = -1;

    std::vector<InvitationInfo> m_invitations;

    CVeskuPopup* m_slots[kSlotCount] = {};
    std::set<CVeskuPopup*> m_running;  // popups whose modal run is on the stack
    int m_busy = 0;
    bool m_gone = false;
};
