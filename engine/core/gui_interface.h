// IFSGUI: the engine as the user interface sees it. The shell calls the queries straight from the UI
// thread and the long operations (create, join, leave, delete, rename a share, its cloud state, its
// clients, polling, pause and resume) from its engine-call thread; every operation runs on its caller's
// thread.
//
// Guard: the operations marked "guarded" answer 24 while the engine has not reported a successful start
// and 32 after a failed one, before doing anything else.
//
// Locks (CFSApplication): the share-lifecycle operations, the default share, the folder checks and the
// local storage-flag change run under the application lock (recursive), which comes before the share
// collection's lock; the web call of a cloud-state change runs outside it. Queries take only the share
// collection's read lock. Pause and resume take the pause lock alone; IsPaused and IsResumeAllowed take
// no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/engine_services.h"
#include "engine/core/share_folder_rules.h"
#include "engine/framework/result_codes.h"
#include "engine/state/share_info.h"
#include "runtime/text/ref_string.h"

// One computer of the account as the share's client list shows it.
struct ShareClientInfo {
    uint64_t ClientId = 0;
    TJUXStringW ClientName;
    bool IsMember = false;  // a member of the share
    bool IsOnline = false;
    bool IsOwn = false;  // belongs to this account
};

// The default share's name.
inline constexpr char16_t kFSDefaultShareName[] = u"My Vesku";

// The slots in the order the shell knows them.
class IFSGUI {
public:
    virtual ~IFSGUI() = default;
    // False before a successful start; else whether the gateway session is up or syncing is paused.
    virtual bool IsOnline() = 0;
    // The default share's folder; empty when the documents folder is unknown.
    virtual void GetUserBaseFolder(TJUXStringW& folder) = 0;
    // Guarded. 0, or 3 for an unknown id.
    virtual ResultCode GetShare(uint64_t shareId, ShareInfo& share) = 0;
    // Every share, folders in the shell's form, sorted by name ignoring case (stable). 0.
    virtual ResultCode GetShares(std::vector<ShareInfo>& shares) = 0;
    // Guarded. Creates a share on the service and here from the record's name, folder and cloud flag; the
    // record comes back with what the service gave it. A folder conflict fills `error` when given.
    virtual ResultCode CreateShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) = 0;
    // Joins the share of the record's id at its folder; without skipMembership the memberships are
    // brought up to date afterwards.
    virtual ResultCode JoinShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error, bool skipMembership) = 0;
    // Guarded. Whether the share can be joined at the record's folder; 0 also for a joined share.
    virtual ResultCode JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) = 0;
    virtual ResultCode LeaveShare(uint64_t shareId) = 0;                            // guarded
    virtual ResultCode DeleteShare(uint64_t shareId) = 0;                           // guarded
    virtual ResultCode RenameShare(uint64_t shareId, const TJUXStringW& name) = 0;  // guarded
    // Guarded. The account's own computers, each with whether it is a member of the share.
    virtual ResultCode GetShareClients(uint64_t shareId, std::vector<ShareClientInfo>& clients) = 0;
    // Guarded. Joins the owned "My Vesku" at the default folder, or creates it there.
    virtual ResultCode SetUpDefaultShare() = 0;
    virtual ResultCode SetShareCloudState(uint64_t shareId, bool enable) = 0;  // guarded
    virtual EngineStatus GetEngineStatus() = 0;
    virtual uint64_t GetHostId() = 0;
    // The share-list and host-list polling and the quota poller; they come with the pollers.
    virtual void StopPolling() {}
    virtual void StartPolling() {}
    // Guarded; always 0 after the guard: the answer is the reason (see gui_interface.cpp).
    virtual ResultCode CheckFolderForSharing(const TJUXStringW& path, int32_t& reason) = 0;
    // Guarded. The joined share at or above the path (only the id is written); 3 when none.
    virtual ResultCode GetShareByPath(const TJUXStringW& path, ShareInfo& share) = 0;
    virtual void GetRecentChanges(std::vector<RecentChangeInfo>& changes, uint32_t count) = 0;
    virtual void PauseSync() = 0;
    virtual void ResumeSync() = 0;
    virtual bool IsPaused() const = 0;
    virtual bool IsResumeAllowed() const = 0;
    // The folder whose log files the watchdog keeps small.
    virtual void SetDriveWarningFolder(const TJUXStringW& path) = 0;
};
