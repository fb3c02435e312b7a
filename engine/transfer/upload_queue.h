// UploadQueue: the uploads one destination still has to receive (the storage peer's queue: the cloud
// storage, one upload per share at a time; a peer session's queue: that peer, three per share).
//
// Each job is in exactly one place:
//   ready    - per share, ordered by file size (equal sizes in arrival order)
//   running  - handed to an "Executor Worker" of the pool, in start order
//   waiting  - failed with a next-try time, ordered by it (a newcomer before equal times)
// ready -> running (dispatch: per share in share-id order, at most one start per share per pass,
// never for a share in global back-off, up to the per-share limit); running -> waiting (its run left
// a next-try time) or deleted (done, given up, aborted by the queue, or the queue stopped); waiting
// -> ready (the 1000 ms timer once the time is strictly past, or releaseWaitingJobs). Ready and
// waiting jobs are deleted by dropJobs, removeFileJobs, the share's removal and stop; running ones
// are aborted there and deleted at their finish.
//
// Queue states: stopped (constructed) -> running (start) -> stopped (stop) -> running ...
//
// Threads: every public operation may come from any thread except stop, which waits for the running
// jobs' finishes on "APP_THREAD" and so must come from another thread while that one runs. Jobs run
// on pool workers without the lock; their finish, the timer and the share-removed handling run on
// "APP_THREAD", which also gives workers back to the pool.
// Locks: one mutex guards all state. Under it: a job's abort (its own lock, then its request's), the
// pool's lock, a thread's queue lock, the event hub's. Jobs are deleted outside it (their destructors
// report to the tracker and fire events). The storage peer calls removeFileJobs, suspendShare,
// resumeShare and releaseWaitingJobs under its own lock, which therefore comes before this one.
// Time: next-try times and the timer are on the monotonic clock (GetTickCount64).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/sync/storage_peer_seams.h"
#include "engine/sync/sync_seams.h"
#include "runtime/text/ref_string.h"

class DatabaseSerialization;
class EventManager;
class IManagedThread;
class ManagedThread;
class ThreadPool;
struct ShareRemovedEvent;

// What a queue works with; not owned, each outlives the queue.
struct UploadQueueServices {
    IManagedThread* appThread = nullptr;        // "APP_THREAD"
    EventManager* events = nullptr;             // ShareRemovedEvent
    ThreadPool* pool = nullptr;                 // null: ExecutorThreadPool
    DatabaseSerialization* database = nullptr;  // client names in the log; may be null
};

class UploadQueue : public IFSUploadQueue {
public:
    static constexpr uint64_t kTimerIntervalMs = 1000;
    static constexpr int32_t kStorageLimit = 1;  // per share, the storage peer's queue
    static constexpr int32_t kPeerLimit = 3;     // per share, a peer session's queue

    UploadQueue(uint64_t destinationClientId, int32_t perShareLimit, const UploadQueueServices& services);
    // Stops a running queue (not on "APP_THREAD").
    ~UploadQueue() override;
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // Subscribes to ShareRemovedEvent and starts the 1000 ms timer on "APP_THREAD".
    void start() override;
    // Ends the timer and the subscription, deletes the ready and waiting jobs, aborts the running ones
    // and returns once the last of them finished. Nothing for a stopped queue.
    void stop() override;
    // A stopped queue deletes the job at once; otherwise it is ready and may start at once.
    void addJob(std::unique_ptr<IFSUploadJob> job) override;
    void dropJobs(uint64_t shareId) override;
    // The share's jobs whose path has the same length and compares equal ignoring case.
    void removeFileJobs(uint64_t shareId, const TJUXStringW& path) override;
    void suspendShare(uint64_t shareId) override;
    // Leaves global back-off and starts the share's smallest ready job when it may.
    void resumeShare(uint64_t shareId) override;
    uint64_t releaseWaitingJobs(uint64_t shareId) override;
    void getShareTotals(uint64_t shareId, std::set<uint64_t>& dbVersions, uint64_t& bytes, uint64_t& count) override;

    // "APP_THREAD".
    void onTimer();
    void onShareRemoved(const ShareRemovedEvent& event);

    // ---- For tests ----
    // Every job the queue holds, for a diagnostic listing.
    std::vector<FSJobView> describeJobs();

    struct Counts {
        size_t ready = 0, waiting = 0, running = 0;
    };
    Counts countsForTesting();
    // Waits (bounded, a guard against a hang) until `count` finishes were handled in all.
    bool waitFinishedForTesting(size_t count);

private:
    struct Slot;
    using ReadySet = std::multimap<uint64_t, Slot*>;  // file size -> job
    using Waiting = std::multimap<uint64_t, Slot*>;   // next-try time -> job
    // By the path's case-folded UTF-16 units: equal keys are the paths JUXStrNCmpIW calls equal, and
    // each is folded once, when queued, instead of at every comparison.
    using PathIndex = std::multimap<std::u16string, Slot*>;
    using Doomed = std::vector<std::unique_ptr<Slot>>;

    // Under m_lock.
    void dispatchLocked();
    void makeReadyLocked(Slot* slot);
    // Takes a ready or waiting slot out of every container; the caller deletes it outside the lock.
    std::unique_ptr<Slot> unlinkLocked(Slot* slot);
    // Deletes a ready or waiting slot, aborts a running one (deleted at its finish).
    void dropLocked(Slot* slot, Doomed& doomed);

    void runJob(ManagedThread* worker, Slot* slot);
    void onJobFinished(ManagedThread* worker, Slot* slot);

    const uint64_t m_destination;
    const int32_t m_limit;
    const UploadQueueServices m_services;
    ThreadPool& m_pool;

    std::mutex m_lock;
    std::condition_variable m_changed;  // m_active reached 0, or a finish was handled
    bool m_stopped = true;
    bool m_starved = false;  // a dispatch found no worker: the timer tries again
    std::map<uint64_t, ReadySet> m_ready;
    std::list<Slot*> m_running;
    std::map<uint64_t, int32_t> m_runningCount;
    Waiting m_waiting;
    std::set<uint64_t> m_backoff;
    std::map<uint64_t, PathIndex> m_paths;  // every job of the queue, per share
    size_t m_active = 0;                    // handed to a worker, finish not yet handled
    size_t m_finished = 0;
    int32_t m_timerId = 0;
    int32_t m_listenerId = -1;
};
