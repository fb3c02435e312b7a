// ExecutorScheduler and Executor: a share's remote changes carried out one path at a time.
//
// Model: each share has one ExecutorScheduler (made by the change manager when the share is loaded
// or added, destroyed when it is removed or the engine stops). It keeps one Executor per lower-case
// share-relative path; an executor holds every pending job of its path (from the cloud storage and
// from peers) in queue order, runs them one at a time on a worker of the pool, and backs off after a
// failed run. At most three executors of a share run at once; shorter paths start first (a folder
// before its contents), deletions after everything else, deepest first.
//
// Executor states (each executor is in exactly one set of its scheduler):
//   ready    - waiting for a worker (ordered by priority key, then arrival)
//   working  - running on a worker (at most kMaxRunning per share)
//   sleeping - backing off until its next-try time (ordered by that time, then arrival)
// created -> ready (first job); ready -> working (schedule); working -> sleeping (run ended with a
// back-off), -> ready (ended while it still holds jobs), -> deleted (no jobs left); sleeping ->
// ready (timer when due, a new job for the path, a job that made the folder holding the path, or,
// for a folder, a job that deleted an item in it).
//
// Threads:
// - addJob and the abort operations: any thread (the change manager's, the storage peer's, pause).
// - Executor::run: a worker of the pool; it calls the job's run without the scheduler lock. The
//   worker then finishes the run itself (the executor goes to the sleeping or the ready set, or is
//   deleted) and, while the share has a free slot, goes on with the first ready executor; only when
//   nothing is ready does it go back to the pool. So a queue of short jobs costs no thread hand-over
//   per job.
// - onTimer (every 1000 ms), giving workers back to the pool, and finishing a start that found no
//   worker: the scheduler's own managed thread "<share id> scheduler".
// - The destructor: the change manager's thread; it waits (without limit) until no executor runs
//   and every worker is back in the pool.
//
// Locks: one re-entrant scheduler lock guards the flags, the sets, the running count and every
// executor's job lists (Executor::run holds it while it backs off). Under it: a job's transfer lock
// (abort), the version tracker's lock, the database's lock, the pool's lock, a thread's queue lock,
// and the progress tracker's locks (jobs are made and deleted under it, and the order among equal
// versions asks the tracker). Never under it: a job's run, the peer layer's window question.
//
// Time: next-try times are readings of the monotonic millisecond clock (GetTickCount64), so setting
// the wall clock neither stalls nor releases waiting executors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/sync/sync_seams.h"
#include "engine/transfer/transfer_seams.h"
#include "runtime/text/ref_string.h"

class ExecutorScheduler;
class ManagedThread;

// Error counter: a backing-off executor missing from the sleeping set.
inline constexpr int32_t kErrorExecutorNotSleeping = 0x0D00;

// Whether job a goes before job b in an executor's queue: a's remote version is newer, or the two
// are equal and a comes from a peer while b comes from the storage.
bool JobGoesBefore(const ExecutorJob& a, const ExecutorJob& b);

// The job's persistence and peer bookkeeping, called by the executor.
// save: into Jobs (unless a peer job without a remote entry id), then the version is no longer pending.
void SaveExecutorJob(ExecutorJob& job, const TransferServices& services);
// forget: the version is no longer pending and the job's row, if any, is deleted.
void ForgetExecutorJob(ExecutorJob& job, const TransferServices& services);
// notifyNetwork: a peer job's window is counted down.
void NotifyNetworkOfJob(const ExecutorJob& job, const TransferServices& services);

class Executor {
public:
    explicit Executor(const TJUXStringW& key) : m_key(key) {}
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    const TJUXStringW& key() const { return m_key; }

private:
    friend class ExecutorScheduler;
    using Jobs = std::vector<std::unique_ptr<ExecutorJob>>;

    // Under the scheduler lock. A job whose change is already held is dropped, and its saved row
    // with it (unless the held job is that row's).
    void addJob(std::unique_ptr<ExecutorJob> job, const TransferServices& services);
    void insertInQueueOrder(std::unique_ptr<ExecutorJob> job);
    void updatePriority();
    bool hasPeerJob() const;
    bool empty() const { return m_ready.empty() && m_taken.empty(); }
    void dropSupersededJobs(const TransferServices& services);
    void saveJobs(const TransferServices& services);
    template <class F>
    void forEachJob(F&& f) {
        for (auto& job : m_taken) f(*job);
        for (auto& job : m_ready) f(*job);
    }

    // The run on a worker.
    void requeueTaken();
    void start(ExecutorScheduler& scheduler);
    void run(ManagedThread* worker, ExecutorScheduler& scheduler);
    ExecutorJob* takeNextJob(ExecutorScheduler& scheduler, bool& more);
    int32_t runJob(ExecutorJob& job, ExecutorScheduler& scheduler);
    void backoff(bool skip, ManagedThread* worker, ExecutorScheduler& scheduler);

    TJUXStringW m_key;
    uint32_t m_priority = 0;
    uint16_t m_retryCount = 0;
    uint64_t m_since = 0;    // GetTickCount64 scale: when the path's first job arrived
    uint64_t m_nextTry = 0;  // GetTickCount64 scale; 0: not backing off
    // What it may have waited for (its folder made, or an item in its folder gone) happened while it
    // ran: a back-off its run ends with is skipped.
    bool m_wokenWhileRunning = false;
    Jobs m_ready;
    Jobs m_taken;
};

class ExecutorScheduler : public IFSExecutorScheduler {
public:
    static constexpr int32_t kMaxRunning = 3;
    static constexpr uint64_t kTimerIntervalMs = 1000;

    // Starts the scheduler's thread and its 1000 ms timer. The services and the job maker outlive it.
    ExecutorScheduler(uint64_t shareId, const TransferServices& services, IFSExecutorJobMaker& maker);
    // Stops: aborts the running jobs (as obsolete when the share was removed), waits until no
    // executor runs, then saves every unfinished job into Jobs (unless obsolete; with the
    // clear-transfers flag every job's temporary file and transfer row go first) and deletes them;
    // the version tracker forgets the share.
    ~ExecutorScheduler() override;
    ExecutorScheduler(const ExecutorScheduler&) = delete;
    ExecutorScheduler& operator=(const ExecutorScheduler&) = delete;

    // IFSExecutorScheduler. addJob: false (the job dropped) once stopping.
    bool addJob(std::unique_ptr<ExecutorJob> record) override;
    void abortJobsOfClient(uint64_t clientId) override;
    void abortAllJobs() override;
    void abortStorageJobs() override;
    void markObsolete() override;
    void setClearTransferState() override;
    void describeJobs(std::vector<FSJobView>& jobs) override;

    uint64_t shareId() const { return m_shareId; }

    // On the scheduler's thread (the timer); tests call it there through runOnThreadForTesting.
    void onTimer();
    // Runs f on the scheduler's thread and waits for it: everything posted before has run.
    void runOnThreadForTesting(const std::function<void()>& f);
    // Blocks until no executor runs.
    void waitIdleForTesting();
    struct Counts {
        size_t executors = 0, ready = 0, working = 0, sleeping = 0;
    };
    Counts countsForTesting();
    // The next-try time of the path's executor (0 when not backing off or unknown) and its retries.
    uint64_t nextTryForTesting(const TJUXStringW& lowCasePath);
    // Takes the path's backing-off executor out of the sleeping set and leaves its next-try time, the
    // inconsistency addJob reports and repairs; false when it was not sleeping.
    bool loseSleepingForTesting(const TJUXStringW& lowCasePath);

private:
    friend class Executor;
    void schedule();
    void onExecutorFinished(ManagedThread* worker, Executor* executor);
    // On a worker: runs the executor, then each ready executor the worker takes on after it.
    void runOnWorker(ManagedThread* worker, Executor* executor);
    void releaseWorker(ManagedThread* worker);
    // Under the lock: the executor leaves the working set for the sleeping or the ready set, or the
    // map (returned, to be deleted once the lock is released).
    std::unique_ptr<Executor> finishLocked(Executor* executor);
    Executor* takeReadyLocked();
    // Under the lock: the executor goes on at once (a sleeping one is made ready, a running one skips
    // the back-off its run ends with; its retry count stays, as for a new job).
    void wakeLocked(Executor* executor);
    // After a job made (or found) the folder at folderKey: the paths right below it, which wait for it.
    void wakeChildrenLocked(const TJUXStringW& folderKey);
    // After a job deleted the item at key: the path of its folder, whose deletion waits for it.
    void wakeFolderLocked(const TJUXStringW& key);
    // No executor runs and every worker is back in the pool.
    bool idleLocked() const { return m_running == 0 && m_lentWorkers == 0; }
    void insertReady(Executor* executor);
    bool eraseReady(Executor* executor);
    void insertSleeping(Executor* executor);
    bool eraseSleeping(Executor* executor);
    void postToThread(std::function<void()> f);
    template <class F>
    void forEachJob(F&& f) {
        for (auto& [key, executor] : m_executors) executor->forEachJob(f);
    }

    const uint64_t m_shareId;
    const TransferServices m_services;
    IFSExecutorJobMaker& m_maker;

    std::recursive_mutex m_lock;
    std::condition_variable_any m_idle;  // notified whenever the running count reaches 0
    bool m_stopping = false;
    bool m_obsolete = false;
    bool m_clearTransfers = false;
    std::map<std::u16string, std::unique_ptr<Executor>> m_executors;
    std::multimap<uint32_t, Executor*> m_ready;  // equal keys in arrival order
    std::set<Executor*> m_working;
    std::multimap<uint64_t, Executor*> m_sleeping;  // by next-try time, equal times in arrival order
    int32_t m_running = 0;
    int32_t m_lentWorkers = 0;  // workers not yet given back to the pool

    std::unique_ptr<ManagedThread> m_thread;
    int32_t m_timerId = 0;
};

// Makes a share's scheduler for the change manager.
class TransferSchedulerFactory : public IFSExecutorSchedulerFactory {
public:
    TransferSchedulerFactory(const TransferServices& services, IFSExecutorJobMaker& maker)
        : m_services(services), m_maker(maker) {}
    std::unique_ptr<IFSExecutorScheduler> createScheduler(uint64_t shareId) override {
        return std::make_unique<ExecutorScheduler>(shareId, m_services, m_maker);
    }

private:
    TransferServices m_services;
    IFSExecutorJobMaker& m_maker;
};
