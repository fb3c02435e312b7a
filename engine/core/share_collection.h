// CFSShareCollection: the engine's in-memory registry of shares, one ShareInfo per share id, loaded
// from the state database and kept identical with it on every change. It answers lookups (a share's
// record, folder, wrapped key; the share above, at or inside a folder), decides with the share-folder
// rules whether a folder may become a share, changes shares for the share-lifecycle operations, merges
// the central database's share list into its records, and announces changes on the event hub
// (ShareAddedEvent, ShareRemovedEvent, StorageFlagChangedForShareEvent, ShareListChangedEvent).
//
// What it owns: the share map (ordered by id: every listing runs and every search matches in ascending
// id order) and the pending set (ids created or joined here since the last merge).
//
// Threads: any engine thread. Lookups come from directory checks and watching, storage sync, transfer
// jobs and peer sessions; changes from the engine-call thread, the membership pollers and the starter
// thread.
//
// Locks, in order:
//   - the share lock, a reader-writer lock re-entrant per thread (so a thread holding it for writing
//     may read): lookups hold it shared, the single-record write operations alone. Under it the only
//     call out is to the state database (the database lock comes after the share lock, never before);
//     records are returned as copies, so nothing a caller holds changes under it.
//   - the pending lock, a plain mutex, never taken together with the share lock.
// Events are fired, and the change manager is called, after the locks are released. The composite
// operations (create, join, leave, merge) are not atomic as a whole; their callers serialise them with
// the application lock, which comes before the share lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "engine/core/network_name_row.h"
#include "engine/framework/result_codes.h"
#include "engine/state/share_info.h"
#include "runtime/containers/buffer.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

class DatabaseSerialization;
class EventManager;

// What the collection hands joined shares to: the change manager's addShare. The application wires
// it; without one the hand-over is skipped.
class IFSJoinedShareSink {
public:
    virtual ~IFSJoinedShareSink() = default;
    virtual void addShare(const ShareInfo& share) = 0;
};

// Error codes the collection counts (high byte 0x18).
inline constexpr int32_t kErrorCreateShareFolder = 0x1800;
inline constexpr int32_t kErrorCreateShareNoClientId = 0x1801;
inline constexpr int32_t kErrorCreateShareExists = 0x1802;

class CFSShareCollection {
public:
    using ShareMap = std::map<uint64_t, ShareInfo>;

    // The process's collection over the process's state database and event hub, built on first call.
    static CFSShareCollection& getInstance();

    // A collection of its own (tests, tools).
    CFSShareCollection(DatabaseSerialization& database, EventManager& events);
    virtual ~CFSShareCollection();
    CFSShareCollection(const CFSShareCollection&) = delete;
    CFSShareCollection& operator=(const CFSShareCollection&) = delete;

    // Installs the change manager's side (null: none). Set before the shares are started.
    void SetJoinedShareSink(IFSJoinedShareSink* sink);

    // ---- Lookups (copies; the read lock is released before returning) ----
    bool GetShare(uint64_t id, ShareInfo& share);
    // The folder of a joined share (state 2 or 3); false for others.
    bool GetShareFolder(uint64_t id, TJUXStringW& path);
    bool IsShareJoined(uint64_t id);
    bool ShareExists(uint64_t id);
    // The wrapped data key (EncCDK).
    bool GetShareKey(uint64_t id, TJUXByteBuffer& key);
    // The joined shares, by id.
    void GetShares(std::vector<ShareInfo>& shares);
    // The joined shares without a wrapped data key.
    void GetJoinedSharesWithoutKey(std::vector<ShareInfo>& shares);
    // Replaces map with a copy of every record.
    void CopyShareMap(ShareMap& map);
    // Every record, sorted by name without regard to case; ties keep their id order.
    std::vector<ShareInfo> CopySharesSortedByName();
    // A joined share whose folder equals path ignoring case.
    bool FindShareByPath(const TJUXStringW& path, ShareInfo& share);
    // A joined share whose folder lies inside folder (folder + '/' + more), ignoring case.
    bool FindShareInside(const TJUXStringW& folder, ShareInfo& share);
    // A joined share that folder lies inside (its folder + '/' + more is folder), ignoring case.
    bool FindShareAbove(const TJUXStringW& folder, ShareInfo& share);
    // Whether LoadShares has run.
    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }

    // ---- Single-record writes (the write lock, then the database) ----
    // Fills the map from the database and marks the collection loaded.
    void LoadShares();
    // Adds the record and its row when the id is new.
    void InsertShare(const ShareInfo& share);
    // Replaces a known record, keeping its stored EncCDK, and updates its row; with
    // resetDatabaseVersion the row's MaxDBVersion becomes 0 too.
    void UpdateShare(const ShareInfo& share, bool resetDatabaseVersion);
    void SetShareKey(uint64_t id, const TJUXByteBuffer& key);
    // Erases a known record and deletes its row and access rows.
    void DeleteShareRecord(uint64_t id);

    // ---- Share lifecycle ----
    // 0, or 1 for an id already known (0x1802), a joined share without a local client id (0x1801) or
    // whose folder cannot be created (0x1800). Virtual so that a test can make it fail where only a race
    // with another creator could.
    virtual ResultCode CreateShare(const ShareInfo& share);
    // Joins a known share at share.FolderName with share.LocalClientId: 0; 1 when the folder cannot be
    // made, the client id is 0 or the share is joined already; 3 for an unknown id.
    ResultCode JoinShare(const ShareInfo& share);
    // 0; 1 when not joined; 3 for an unknown id.
    ResultCode LeaveShare(uint64_t id);
    // 0; 3 for an unknown id.
    ResultCode RemoveShare(uint64_t id);
    ResultCode SetShareName(uint64_t id, const TJUXStringW& name);
    ResultCode SetHasStorage(uint64_t id, bool hasStorage);
    ResultCode SetHasInvitation(uint64_t id, bool hasInvitation);
    ResultCode SetHasPublicLinks(uint64_t id, bool hasPublicLinks);
    // 0 (reason 1), 22 (reason from the share-folder rules), 21 (2), 27 (4) or 26 (3), with the
    // conflicting share's name for the last three.
    ResultCode CanFolderBeShared(const TJUXStringW& path, int32_t& reason, TJUXStringW& name);
    // Hands every joined share to the change manager and announces it (not new).
    void StartShares();
    // Merges the central database's list (see share_collection.cpp for the steps). leaveList receives
    // the shares this host must leave on the service; pending is set when a share created or joined
    // since the last merge was missing from, or disagreed with, the list.
    ResultCode MergeShareList(const NetworkNameRows& rows, std::vector<uint64_t>& leaveList, bool& pending,
                              bool announce);

    // ---- Notifications (on the calling thread, through the event hub) ----
    void NotifyJoinedChanged(const ShareInfo& share, bool joined, bool isNew);
    void NotifyStorageFlagChanged(const ShareInfo& share);
    void NotifyShareListChanged();

private:
    friend class ShareCollectionTestAccess;
    class ReadHold;
    class WriteHold;

    void AddPending(uint64_t id);
    void HandToChangeManager(const ShareInfo& share);
    // Under the read lock: the first joined share (ascending id) that match accepts.
    template <class Match>
    bool FindJoined(Match match, ShareInfo& share);
    template <class Change>
    ResultCode ChangeField(uint64_t id, Change change, bool storageFlag);

    DatabaseSerialization& m_database;
    EventManager& m_events;
    std::atomic<IFSJoinedShareSink*> m_sink{nullptr};
    std::atomic<bool> m_loaded{false};
    CJUXRecursiveRWLock m_shareLock;
    ShareMap m_shares;  // under m_shareLock
    std::mutex m_pendingLock;
    std::set<uint64_t> m_pending;  // under m_pendingLock
};
