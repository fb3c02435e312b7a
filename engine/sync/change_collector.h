// ChangeCollector: what the user interface shows about changes that arrived from elsewhere.
//
// It owns, per share, the relative paths that committed remote changes added, modified or removed since
// the last notice (a path sits in the set of its last change only), the latest total size of each share
// whose size changed, and the recent-change list: the last 100 files that committed remote changes added
// or modified, oldest first, one record per entry id, mirrored row for row in the database table
// LastModifiedFiles so the list survives a restart. Every 5 s a timer on "APP_THREAD" hands the notices
// and the sizes to the shell's notifier, both calls on every firing, also with empty lists.
//
// Threads: noteRemoteChange and recordChange come from executor threads and the directory checker,
// removeShare and the share sizes from the change manager, getRecentChanges from the user interface,
// onTimer from "APP_THREAD"; start from the starter thread, stop from the engine host thread.
//
// Locks, outermost first: the change manager's lock, the collector's lock (re-entrant: noteRemoteChange
// holds it across recordChange), the database's lock. The database is called under the collector's
// lock; the notifier, the share lookup (full paths) and the timer calls never are, so a notifier that
// waits for another thread noting a change cannot deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "engine/core/engine_services.h"
#include "engine/framework/engine_events.h"
#include "engine/state/file_state.h"
#include "engine/sync/sync_seams.h"
#include "runtime/system/lock.h"

class DatabaseSerialization;
class IManagedThread;
class MainThread;

// The paths of one share with a change since the last notice, each in the set of its last change.
struct PendingShareChanges {
    std::set<TJUXStringW, WideStringLess> added;
    std::set<TJUXStringW, WideStringLess> removed;
    std::set<TJUXStringW, WideStringLess> modified;
};

// One record of the recent-change list.
struct RecentChange {
    FileState state;
    uint32_t type = 0;  // 1 modified, 2 added
    uint64_t time = 0;  // when the record was made (file time, UTC)
};

class ChangeCollector : public IFSChangeCollector, public IFSChangeRecorder {
public:
    static constexpr uint64_t kPeriodMs = 5000;
    static constexpr size_t kMaxRecent = 100;

    // Reads the recent-change list from the database. `notifier` may be null (then nothing is sent);
    // neither it, the database nor the thread is owned.
    ChangeCollector(IFSGUIChangesNotifier* notifier, DatabaseSerialization& database, IManagedThread& appThread);
    ~ChangeCollector() override;
    ChangeCollector(const ChangeCollector&) = delete;
    ChangeCollector& operator=(const ChangeCollector&) = delete;

    // Arms the 5 s timer on the application thread (nothing when armed); stop cancels it.
    void start() override;
    void stop() override;
    void getRecentChanges(std::vector<RecentChangeInfo>& out, uint32_t count) override;

    // IFSChangeRecorder
    void noteRemoteChange(const FileState& state, bool removed, bool appeared) override;
    void recordChange(const FileState& state, bool removed, bool appeared) override;
    void setPendingShareSizes(const std::map<uint64_t, uint64_t>& sizes) override;
    void setPendingShareSize(uint64_t shareId, uint64_t bytes) override;
    void removeShare(uint64_t shareId) override;

    // The timer's work: builds the notices and sizes under the lock, hands them over outside it.
    void onTimer();

    // The list's records, oldest first, for tests.
    std::vector<RecentChange> recentForTesting();

private:
    void recordLocked(const FileState& state, bool removed, bool appeared);
    void dropRecord(std::list<RecentChange>::iterator record);

    IFSGUIChangesNotifier* m_notifier;
    DatabaseSerialization& m_database;
    IManagedThread& m_appThread;
    CJUXCriticalSection m_lock{4000};
    std::map<uint64_t, PendingShareChanges> m_pending;
    std::map<uint64_t, uint64_t> m_pendingSizes;
    std::list<RecentChange> m_recent;
    std::set<uint64_t> m_recentIds;
    std::atomic<int32_t> m_timerId{0};
};

// Makes the engine's collector over the process's database and the "APP_THREAD" of `threads`.
class ChangeCollectorFactory : public IFSChangeCollectorFactory {
public:
    ChangeCollectorFactory(DatabaseSerialization& database, MainThread& threads)
        : m_database(database), m_threads(threads) {}
    std::unique_ptr<IFSChangeCollector> CreateChangeCollector(IFSGUIChangesNotifier* notifier) override;

private:
    DatabaseSerialization& m_database;
    MainThread& m_threads;
};
