// WatchDog: looks after the environment the engine runs in.
//
// It owns the map of joined shares (id -> folder and the identity the folder was last seen with), the
// managed thread "WatchDog" and the two timers on it: every 15 s CheckShares leaves the shares whose
// folder is really gone (folder_presence.h) and pauses or resumes syncing by the smallest free space of
// the shares' disks; every 30 min CompressLogs gzips the product's older logs and deletes compressed
// logs older than three days. The shares come from ShareAddedEvent and ShareRemovedEvent, the log
// folder from the user interface (SetCheckFolder).
//
// Threads: the tasks and the event handlers run on "WatchDog", so the share map needs no lock. Start
// and Stop come from the engine's starter and host threads, SetCheckFolder from the user interface's
// side. The lock guards the log folder and the log timer id; it is never held while a timer is
// cancelled (that waits for the "WatchDog" thread). The running flag lets Stop cut a log task short.
//
// A log is deleted only once its ".gz" holds all of it: read to its end, the gzip member closed without
// error, the file flushed to disk and closed. Otherwise the partial ".gz" goes and the log stays for the
// next run. Names and the age rule: docs/formats/log-files.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "engine/core/engine_services.h"
#include "engine/framework/share_events.h"
#include "engine/state/folder_presence.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

class CFSApplication;
class CFSShareCollection;
class EventManager;
class MainThread;
class ManagedThread;

// What the watchdog asks of the application (CFSApplication in the engine; recording fakes in tests).
class IFSWatchDogTarget {
public:
    virtual ~IFSWatchDogTarget() = default;
    virtual void LeaveShare(uint64_t shareId) = 0;
    virtual void SystemPauseSync() = 0;
    virtual void EnableSystemPauseResume() = 0;
    virtual void SystemResumeSync() = 0;
};

// The engine's application as the watchdog's target: leaving a share under the application lock, the
// system pause operations of the pause state.
class FSApplicationWatchDogTarget : public IFSWatchDogTarget {
public:
    FSApplicationWatchDogTarget(CFSApplication& application, CFSShareCollection& shares)
        : m_application(application), m_shares(shares) {}
    void LeaveShare(uint64_t shareId) override;
    void SystemPauseSync() override;
    void EnableSystemPauseResume() override;
    void SystemResumeSync() override;

private:
    CFSApplication& m_application;
    CFSShareCollection& m_shares;
};

// The bytes available to the caller on the volume of `folder`; false when they cannot be read.
using FSFreeSpaceReader = std::function<bool(const TJUXStringW& folder, uint64_t& bytes)>;

class WatchDog : public IFSWatchDog {
public:
    static constexpr uint64_t kPauseBelow = 52'428'800;   // 50 MiB
    static constexpr uint64_t kResumeFrom = 209'715'200;  // 200 MiB
    static constexpr uint64_t kCheckPeriodMs = 15'000;
    static constexpr uint64_t kLogPeriodMs = 1'800'000;
    static constexpr uint32_t kCopyBuffer = 8208;
    static constexpr uint64_t kGzAgeLimit = 2'592'000'000'000ull;  // 3 days in 100 ns

    // Nothing runs until Create. `target` may be given later (setTarget) but before Start.
    WatchDog(EventManager& events, MainThread& threads, IFSWatchDogTarget* target = nullptr);
    // Ends the subscriptions and stops the "WatchDog" thread.
    ~WatchDog() override;
    WatchDog(const WatchDog&) = delete;
    WatchDog& operator=(const WatchDog&) = delete;

    void setTarget(IFSWatchDogTarget* target) { m_target = target; }
    // Replaces GetDiskFreeSpaceExW (tests). Before Create.
    void setFreeSpaceReader(FSFreeSpaceReader reader) { m_freeSpace = std::move(reader); }

    // Takes the "WatchDog" thread from the registry, starts it and subscribes to the share events.
    void Create() override;
    // Runs a share check at once and then every 15 s; nothing when already running.
    void Start() override;
    // Cancels the share check timer and the log timer (before the thread stops: a cancel needs it).
    void Stop() override;
    // The log folder; the first call arms the log task (runs soon, then every 30 min).
    void SetCheckFolder(const TJUXStringW& folder) override;

    void OnShareAdded(const ShareAddedEvent& event);
    void OnShareRemoved(const ShareRemovedEvent& event);
    // The periodic tasks; on "WatchDog".
    void CheckShares();
    void CompressLogs();

    ManagedThread* thread() const { return m_thread; }
    bool isRunning() const { return m_running.load(); }
    // Called after each chunk the log task copies (tests stop the task there).
    void setChunkHookForTesting(std::function<void()> hook) { m_chunkHook = std::move(hook); }
    // Replaces where a share's folder was last seen (tests: a folder last seen on another device).
    void setLastSeenForTesting(uint64_t shareId, const FSFolderIdentity& identity);

private:
    struct Folder {
        TJUXStringW path;
        FSFolderIdentity lastSeen;
        bool seen = false;  // lastSeen was read; a folder never seen is never taken for gone
    };

    // Compresses one log into `<log>.gz`; true when the log was deleted.
    bool CompressLog(const TJUXStringW& log);

    EventManager& m_events;
    MainThread& m_threads;
    IFSWatchDogTarget* m_target;
    FSFreeSpaceReader m_freeSpace;
    ManagedThread* m_thread = nullptr;
    std::atomic<bool> m_running{false};
    int32_t m_addedId = -1;
    int32_t m_removedId = -1;
    std::atomic<int32_t> m_checkTimerId{0};
    std::map<uint64_t, Folder> m_folders;
    CJUXCriticalSection m_lock{4000};
    TJUXStringW m_logFolder;   // under m_lock
    int32_t m_logTimerId = 0;  // under m_lock
    std::function<void()> m_chunkHook;
};
