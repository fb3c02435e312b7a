/*
 * Queues file change jobs by path and runs them on pool workers, with at most three paths of a
 * share in progress. A job enters through the scheduler's addJob, which files it under its path's
 * executor and puts that executor in the ready set. schedule lends it a worker, run drains its
 * jobs through takeNextJob and runJob, and finishLocked then moves the executor to the sleeping
 * set, back to the ready set, or out of the map. Both classes share one re-entrant lock, so
 * methods that take it may call one another. Destruction depends on order: jobs are aborted,
 * workers come home, and what is left is then saved.
 */
#include "engine/transfer/executor_scheduler.h"

#include <algorithm>

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_pool.h"
#include "engine/framework/timer.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "engine/sync/progress_tracker.h"
#include "engine/transfer/executor_backoff.h"
#include "engine/transfer/version_tracker.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"ExecutorScheduler";
constexpr const WCHAR* kExecutorTag = u"Executor";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

bool FromStorage(const ExecutorJob& job) { return job.sourceClientId == VersionVector::kStorageClientId; }

std::u16string KeyText(const TJUXStringW& key) { return std::u16string(key.CStr(), key.GetLength()); }

TJUXStringA ThreadName(uint64_t shareId) {
    TJUXStringA name;
    name.Format("%I64u scheduler", shareId);
    return name;
}

}  // namespace

// Two equal versions from peers go before each other in neither direction, so the sort treats them
// as equivalent and their arrival order decides.
bool JobGoesBefore(const ExecutorJob& a, const ExecutorJob& b) {
    // compareVersions answers +1 when its argument is the newer version.
    const int order = b.remote.compareVersions(a.remote);
    if (order != 0) return order > 0;
    return !FromStorage(a) && FromStorage(b);
}

// Calling this again for the same job is harmless: the row id from the first insert is kept in the
// job, so no second row is written. A peer job that returns early here also stays pending in the
// tracker.
void SaveExecutorJob(ExecutorJob& job, const TransferServices& services) {
    if (!FromStorage(job) && job.remote.entryId == 0) return;
    if (job.rowId == 0) job.rowId = services.database->insertJob(job.sourceClientId, job.remote);
    if (services.tracker != nullptr) {
        services.tracker->removePendingVersion(job.sourceClientId, job.remote.shareId, job.remote.dbVersion);
    }
}

// The row id is reset after the delete, so a second call does not delete again and a later save
// would insert a fresh row.
void ForgetExecutorJob(ExecutorJob& job, const TransferServices& services) {
    if (services.tracker != nullptr) {
        services.tracker->removePendingVersion(job.sourceClientId, job.remote.shareId, job.remote.dbVersion);
    }
    if (job.rowId != 0) {
        services.database->deleteJob(job.rowId);
        job.rowId = 0;
    }
}

void NotifyNetworkOfJob(const ExecutorJob& job, const TransferServices& services) {
    if (FromStorage(job) || services.network == nullptr) return;
    services.network->onJobProcessed(job.sourceClientId, job.remote.shareId, job.remote.dbVersion);
}

// ---- Executor ---------------------------------------------------------------------------------

void Executor::addJob(std::unique_ptr<ExecutorJob> job, const TransferServices& services) {
    const auto same = [&job](const std::unique_ptr<ExecutorJob>& held) {
        return held->sourceClientId == job->sourceClientId && held->remote.dbVersion == job->remote.dbVersion;
    };
    auto held = std::find_if(m_ready.begin(), m_ready.end(), same);
    const bool ready = held != m_ready.end();
    // The taken list is searched only when the ready list had no match, and the flag records which
    // list the iterator belongs to. Without it the test below would compare an iterator of one
    // vector with the end of another.
    if (!ready) held = std::find_if(m_taken.begin(), m_taken.end(), same);
    if (ready || held != m_taken.end()) {
        // The same change from the same source is already held. A resumed job's row would otherwise
        // stay in the database and come back at every start.
        if (job->rowId != 0 && job->rowId != (*held)->rowId) services.database->deleteJob(job->rowId);
        return;
    }
    insertInQueueOrder(std::move(job));
}

// Binary search needs m_ready to be sorted by JobGoesBefore already, so jobs must enter the list
// through here. With versions 9, 7, 5 held, a new 7 lands between the old 7 and the 5.
void Executor::insertInQueueOrder(std::unique_ptr<ExecutorJob> job) {
    // Before the first job it goes before: equal jobs keep their arrival order.
    const auto at =
        std::upper_bound(m_ready.begin(), m_ready.end(), job,
                         [](const std::unique_ptr<ExecutorJob>& value, const std::unique_ptr<ExecutorJob>& held) {
                             return JobGoesBefore(*value, *held);
                         });
    m_ready.insert(at, std::move(job));
}

// The ready set starts the smallest number first. For keys "a" and "a/b" a download gets 1 and 3,
// so the folder starts first; a deletion gets 4294967294 and 4294967292, so the content goes
// first. The set holds a copy of the number, so an executor already in it must be taken out and
// inserted again for a change to count.
void Executor::updatePriority() {
    const ExecutorJob* first =
        !m_taken.empty() ? m_taken.front().get() : (!m_ready.empty() ? m_ready.front().get() : nullptr);
    const uint32_t length = static_cast<uint32_t>(m_key.GetLength());
    m_priority = first != nullptr && first->remote.deleted ? 4294967295u - length : length;
}

bool Executor::hasPeerJob() const {
    const auto peer = [](const std::unique_ptr<ExecutorJob>& job) { return !FromStorage(*job); };
    return std::any_of(m_ready.begin(), m_ready.end(), peer) || std::any_of(m_taken.begin(), m_taken.end(), peer);
}

// Run this right after a job succeeds, under the scheduler lock. It destroys the completed job
// too, so pointers to it are dead afterwards.
void Executor::dropSupersededJobs(const TransferServices& services) {
    if (m_taken.empty()) return;
    // takeNextJob appends to m_taken and an executor runs one job at a time, so the last entry is
    // the one that just completed. The reference stays valid until the clear at the end.
    const ExecutorJob& completed = *m_taken.back();
    // The ready list runs from first to last in queue order, so everything from the first job that
    // does not go before the completed one can be dropped together. After version 7 completes with
    // 9, 7, 5 ready, 9 stays while 7 and 5 go.
    const auto firstDropped = std::find_if(m_ready.begin(), m_ready.end(),
                                           [&completed](const auto& job) { return !JobGoesBefore(*job, completed); });
    for (auto it = firstDropped; it != m_ready.end(); ++it) {
        NotifyNetworkOfJob(**it, services);
        ForgetExecutorJob(**it, services);
    }
    m_ready.erase(firstDropped, m_ready.end());
    // A job left taken by a failed transfer reported its run already, but a client that offered the same
    // change again since (a new session's window) had it merged into this job: it waits for word of it,
    // and without this its window would never be acknowledged. The completed job reported its own run.
    for (auto& job : m_taken) {
        if (job.get() != &completed) NotifyNetworkOfJob(*job, services);
        ForgetExecutorJob(*job, services);
    }
    m_taken.clear();
}

// Jobs in m_taken are not reported to the network here because runJob already did so after their
// run. Ready jobs have not run, so their peers get word now, before the path starts to wait.
void Executor::saveJobs(const TransferServices& services) {
    for (auto& job : m_taken) SaveExecutorJob(*job, services);
    for (auto& job : m_ready) {
        SaveExecutorJob(*job, services);
        NotifyNetworkOfJob(*job, services);
    }
}

void Executor::requeueTaken() {
    // A job left taken by a failed transfer competes again in queue order.
    Jobs taken;
    taken.swap(m_taken);
    for (auto& job : taken) insertInQueueOrder(std::move(job));
}

// Called by schedule with the lock held and the executor already counted as running. Earlier
// failures are put back in the queue first, so the run starts with an empty m_taken.
void Executor::start(ExecutorScheduler& scheduler) {
    requeueTaken();
    ManagedThread* worker = scheduler.m_services.pool->acquire();
    if (worker == nullptr) {
        JUXLog(Logger(), JUX_LOG_ERROR, kExecutorTag, u"", u"No worker for executor: %ls", m_key.CStr());
        // The executor still occupies a running slot at this point. With no worker to finish it,
        // backoff posts that step to the scheduler's thread, which frees the slot.
        backoff(false, nullptr, scheduler);
        return;
    }
    // Lent workers are counted apart from running executors, because one worker may serve several
    // executors in a row and is still out after the last of them has finished.
    ++scheduler.m_lentWorkers;
    worker->post(MakeCallback([this, worker, &scheduler] { scheduler.runOnWorker(worker, this); }), false);
}

// Moves the chosen job to m_taken and returns it, still owned by the executor. On null, the flag
// tells run why: true means work remains that cannot go on now and the executor should back off,
// false means nothing is left.
ExecutorJob* Executor::takeNextJob(ExecutorScheduler& scheduler, bool& more) {
    const TransferServices& services = scheduler.m_services;
    // Asked before the lock is taken, since the peer layer must not be called under it. The answer
    // can therefore be slightly old by the time it is used.
    const bool windowPending =
        services.network != nullptr && services.network->isShareWindowPending(scheduler.m_shareId);
    std::lock_guard lock(scheduler.m_lock);
    more = false;
    if (m_ready.empty()) {
        // Jobs still in m_taken here are failed transfers, so the path needs another try later.
        more = !m_taken.empty();
        return nullptr;
    }
    // Storage downloads of a path wait while a peer may still deliver it.
    if (windowPending && !hasPeerJob()) {
        more = true;
        return nullptr;
    }
    // A failed job that goes before everything ready ends the run, so an older version is not
    // fetched in its place: with 9 failed and 7 ready, the executor backs off. An equal version
    // from another peer does not go behind it and is still tried in this run.
    if (!m_taken.empty() && JobGoesBefore(*m_taken.front(), *m_ready.front())) {
        more = true;
        return nullptr;
    }
    size_t candidate = 0;
    for (size_t i = 1; i < m_ready.size(); ++i) {
        const ExecutorJob& best = *m_ready[candidate];
        const ExecutorJob& next = *m_ready[i];
        if (next.remote.compareVersions(best.remote) < 0) break;  // the candidate is newer
        if (!FromStorage(best) && FromStorage(next)) break;
        // The source with fewer bytes still moving in its running transfers goes first.
        if (services.progress != nullptr && services.progress->compareByProgress(best, next) < 0) {
            candidate = i;
        }
    }
    m_taken.push_back(std::move(m_ready[candidate]));
    m_ready.erase(m_ready.begin() + static_cast<std::ptrdiff_t>(candidate));
    return m_taken.back().get();
}

// Turns each outcome into one code for run. An abort that came before the start is honoured
// without running the job, and a peer job without a connected peer counts as aborted. A change
// that is no longer needed counts as done, so it also clears the jobs it supersedes.
int32_t Executor::runJob(ExecutorJob& job, ExecutorScheduler& scheduler) {
    const TransferServices& services = scheduler.m_services;
    int32_t result;
    const int32_t state = job.stateCode();
    if (state == kJobObsolete || state == kJobAborted) {
        result = state;
    } else if (!FromStorage(job) &&
               (services.network == nullptr || !services.network->isClientConnected(job.sourceClientId))) {
        JUXLog(Logger(), JUX_LOG_INFO, kExecutorTag, u"", u"Job for path: %ls failed, peer disconnected", m_key.CStr());
        result = kJobAborted;
    } else if (!services.changes->isExecutionNeeded(job) || job.run()) {
        result = kJobDone;
    } else {
        result = job.stateCode();
    }
    // Reported whatever the outcome, failures included, so a peer's window does not stay open on
    // account of a job that went wrong.
    NotifyNetworkOfJob(job, services);
    return result;
}

// Loops until takeNextJob has nothing to give or a result calls for a back-off. It leaves the
// executor in the working set; runOnWorker takes it out afterwards through finishLocked.
void Executor::run(ManagedThread* worker, ExecutorScheduler& scheduler) {
    const TransferServices& services = scheduler.m_services;
    bool more = false;
    for (ExecutorJob* job = takeNextJob(scheduler, more); job != nullptr; job = takeNextJob(scheduler, more)) {
        const int32_t code = runJob(*job, scheduler);
        // Taken only after the job has run, so long transfers do not block other threads. It is
        // released at the end of the loop body, before takeNextJob asks the peer layer again.
        std::lock_guard lock(scheduler.m_lock);
        if (scheduler.m_obsolete) {
            backoff(true, worker, scheduler);
            return;
        }
        switch (code) {
            case kJobDone: {
                // Both facts are copied out first because dropSupersededJobs deletes the job they
                // are read from.
                const bool folderThere = job->remote.directory && !job->remote.deleted;
                const bool itemGone = job->remote.deleted;
                // Forgets the job itself with every taken job, and drops the ones it supersedes.
                dropSupersededJobs(services);
                // The jobs below a folder that arrives with them wait until it is there, and a folder's
                // deletion waits until what it holds is gone; each waits by its own back-off, which grows
                // with every try. Without this a tree arriving (or going) at once is done about one level
                // per round, and a deep one takes hours.
                if (folderThere) scheduler.wakeChildrenLocked(m_key);
                if (itemGone) scheduler.wakeFolderLocked(m_key);
                break;
            }
            case kJobTransferFailed:
                break;  // stays taken, first in line for the next run
            case kJobObsolete:
            case kJobAborted: {
                // An obsolete job loses its database row, while an aborted one is saved so that it
                // can be resumed. Either way it leaves memory below and is not retried by this
                // executor.
                if (code == kJobObsolete) {
                    ForgetExecutorJob(*job, services);
                } else {
                    SaveExecutorJob(*job, services);
                }
                const auto it =
                    std::find_if(m_taken.begin(), m_taken.end(), [job](const auto& held) { return held.get() == job; });
                if (it != m_taken.end()) m_taken.erase(it);
                break;
            }
            // Any other code ends the run at once, without trying the remaining jobs. The failed
            // job stays in m_taken and is queued again at the next start.
            default:
                backoff(false, worker, scheduler);
                return;
        }
    }
    // A job added after the last takeNextJob is not lost when the back-off is skipped:
    // finishLocked sees that the executor is not empty and makes it ready again.
    backoff(!more, worker, scheduler);
}

// With skip set, the next-try time stays 0, which finishLocked reads as ready or finished rather
// than sleeping. Otherwise the jobs are saved before the wait begins. The retry count lives as
// long as the executor, so later failures of the path continue from it.
void Executor::backoff(bool skip, ManagedThread* worker, ExecutorScheduler& scheduler) {
    std::lock_guard lock(scheduler.m_lock);
    if (!skip) {
        saveJobs(scheduler.m_services);
        ++m_retryCount;
        const uint32_t wait = ExecutorBackoffWaitMs(m_retryCount);
        m_nextTry = GetTickCount64() + wait;
        JUXLog(Logger(), JUX_LOG_INFO, kExecutorTag, u"", u"Backoff: Type: %ls, RetryCount: %u SleepTime: %u",
               BackoffTypeName(kBackoffExecutor).CStr(), static_cast<uint32_t>(m_retryCount), wait);
    }
    // A run on a worker is finished by that worker (runOnWorker); one that never got a worker is
    // finished on the scheduler's thread.
    if (worker == nullptr) {
        // Posted instead of called directly, because this path is reached from inside schedule's
        // own loop, and finishing the executor calls schedule again.
        scheduler.postToThread([&scheduler, self = this] { scheduler.onExecutorFinished(nullptr, self); });
    }
}

// ---- ExecutorScheduler ------------------------------------------------------------------------

ExecutorScheduler::ExecutorScheduler(uint64_t shareId, const TransferServices& services, IFSExecutorJobMaker& maker)
    : m_shareId(shareId),
      m_services(services),
      m_maker(maker),
      m_thread(std::make_unique<ManagedThread>(ThreadName(shareId))) {
    m_thread->start();
    m_timerId = StartTimer(*m_thread, kTimerIntervalMs, 0, MakeCallableFunctor<void()>([this] { onTimer(); }));
}

ExecutorScheduler::~ExecutorScheduler() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        // Only working executors can have a job in progress. The ready and sleeping ones stay put,
        // since schedule starts nothing once m_stopping is set, and their jobs are saved below.
        for (Executor* executor : m_working) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Aborting job: %ls", executor->key().CStr());
            const bool obsolete = m_obsolete;
            executor->forEachJob([obsolete](ExecutorJob& job) { job.abort(obsolete); });
        }
    }
    CancelTimer(*m_thread, m_timerId);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Waiting for scheduler idle");
    {
        // Waiting releases the lock, which workers need to finish their runs and the scheduler's
        // thread needs to take them back. That thread must therefore keep running until this wait
        // is over.
        std::unique_lock lock(m_lock);
        m_idle.wait(lock, [this] { return idleLocked(); });
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Scheduler idle set");
    std::map<std::u16string, std::unique_ptr<Executor>> executors;
    {
        std::lock_guard lock(m_lock);
        // Transfer states go only now that no job runs: a running transfer never loses its file under it.
        if (m_clearTransfers) forEachJob([](ExecutorJob& job) { job.clearTransferState(); });
        if (!m_obsolete) {
            for (auto& [key, executor] : m_executors) executor->saveJobs(m_services);
        }
        executors.swap(m_executors);
        m_ready.clear();
        m_sleeping.clear();
    }
    executors.clear();
    m_thread->stop(kWaitForever);
    // Comes last because saving the jobs above still removes their pending versions from the
    // tracker.
    if (m_services.tracker != nullptr) m_services.tracker->forgetShare(m_shareId);
}

void ExecutorScheduler::postToThread(std::function<void()> f) { m_thread->post(MakeCallback(std::move(f)), false); }

void ExecutorScheduler::runOnThreadForTesting(const std::function<void()>& f) {
    m_thread->post(MakeCallback([&f] { f(); }), true);
}

// Returns true even when the executor drops the job as a duplicate; the path is then still made
// ready again if it was sleeping.
bool ExecutorScheduler::addJob(std::unique_ptr<ExecutorJob> record) {
    std::lock_guard lock(m_lock);
    if (m_stopping) return false;
    std::unique_ptr<ExecutorJob> job = m_maker.makeJob(std::move(record));
    const TJUXStringW key = job->remote.getLowCasePath();
    const auto found = m_executors.find(KeyText(key));
    if (found != m_executors.end()) {
        Executor* executor = found->second.get();
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Job added to existing executor: %ls", key.CStr());
        executor->addJob(std::move(job), m_services);
        // A running executor only receives the job in its list, where its next takeNextJob can
        // find it. Putting it in the ready set as well could start the same path on two workers.
        if (m_working.count(executor) == 0) {
            // A new job ends the back-off wait; the retry count stays.
            if (executor->m_nextTry != 0) {
                if (!eraseSleeping(executor)) {
                    JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Executor not found in sleeping executors: %ls",
                           key.CStr());
                    FSAddError(kErrorExecutorNotSleeping);
                }
                executor->m_nextTry = 0;
            }
            // Finds nothing if the executor was sleeping. Otherwise the entry with the old
            // priority has to go before the new one is added, or the executor would be listed
            // twice. Inserting it again places it behind others of equal priority.
            eraseReady(executor);
            executor->updatePriority();
            insertReady(executor);
        }
    } else {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"New executor was created for job: %ls", key.CStr());
        auto executor = std::make_unique<Executor>(key);
        executor->m_since = GetTickCount64();
        executor->addJob(std::move(job), m_services);
        executor->updatePriority();
        insertReady(executor.get());
        m_executors.emplace(KeyText(key), std::move(executor));
    }
    schedule();
    return true;
}

// The abort calls here and below leave the job lists alone and wake no executor. An aborted job
// that has not started is dealt with when its executor next runs and runJob sees its state.
void ExecutorScheduler::abortJobsOfClient(uint64_t clientId) {
    std::lock_guard lock(m_lock);
    forEachJob([clientId](ExecutorJob& job) {
        if (job.sourceClientId == clientId) job.abort(true);
    });
}

void ExecutorScheduler::abortAllJobs() {
    std::lock_guard lock(m_lock);
    forEachJob([](ExecutorJob& job) { job.abort(false); });
}

void ExecutorScheduler::abortStorageJobs() {
    std::lock_guard lock(m_lock);
    forEachJob([](ExecutorJob& job) {
        if (FromStorage(job)) job.abort(false);
    });
}

// Takes effect in two places: a run stops after its current job, and the destructor skips saving.
// It must therefore be called before the scheduler is destroyed.
void ExecutorScheduler::markObsolete() {
    std::lock_guard lock(m_lock);
    m_obsolete = true;
}

void ExecutorScheduler::setClearTransferState() {
    std::lock_guard lock(m_lock);
    m_clearTransfers = true;
}

// Call this after any change to the ready set or the running count. It also wakes a waiting
// destructor, so the idle check comes before the return for stopping.
void ExecutorScheduler::schedule() {
    std::lock_guard lock(m_lock);
    if (idleLocked()) m_idle.notify_all();
    if (m_stopping) return;
    while (m_running < kMaxRunning && !m_ready.empty()) takeReadyLocked()->start(*this);
}

// The executor must be in the working set. If it is finished, the caller receives ownership and
// the raw pointer dies with the returned object.
std::unique_ptr<Executor> ExecutorScheduler::finishLocked(Executor* executor) {
    std::unique_ptr<Executor> finished;
    m_working.erase(executor);
    --m_running;
    // Its run may have looked before what it waits for happened (its folder made, or an item of its
    // folder gone): it tries again at once (the retry count stays, as for a new job).
    if (executor->m_wokenWhileRunning) executor->m_nextTry = 0;
    executor->m_wokenWhileRunning = false;
    if (executor->m_nextTry != 0) {
        insertSleeping(executor);
    } else if (executor->empty()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Executor finished, removing from working executors: %ls",
               executor->key().CStr());
        const auto it = m_executors.find(KeyText(executor->key()));
        if (it != m_executors.end()) {
            finished = std::move(it->second);
            m_executors.erase(it);
        }
    } else {
        insertReady(executor);
    }
    return finished;
}

// Declared outside the locked block, the finished executor is destroyed after the lock is
// released.
void ExecutorScheduler::onExecutorFinished(ManagedThread* worker, Executor* executor) {
    if (worker != nullptr) releaseWorker(worker);
    std::unique_ptr<Executor> finished;
    {
        std::lock_guard lock(m_lock);
        finished = finishLocked(executor);
        schedule();
    }
}

void ExecutorScheduler::runOnWorker(ManagedThread* worker, Executor* executor) {
    // The worker finishes each run itself and goes straight on with the first ready executor while
    // the share has a free slot, so a queue of short jobs costs no hand-over to the scheduler's
    // thread per job: the worker goes back to the pool (from that thread) only when nothing is ready.
    while (executor != nullptr) {
        executor->run(worker, *this);
        std::unique_ptr<Executor> finished;
        Executor* next = nullptr;
        {
            std::lock_guard lock(m_lock);
            finished = finishLocked(executor);
            if (!m_stopping && m_running < kMaxRunning && !m_ready.empty()) {
                // The next executor is taken before schedule runs, so this worker keeps the slot
                // it just freed and schedule borrows workers only for slots still open. Since
                // start is bypassed, its requeue of failed jobs is repeated here.
                next = takeReadyLocked();
                next->requeueTaken();
            }
            schedule();
        }
        finished.reset();
        executor = next;
    }
    // The last touch of the scheduler on the worker: once the worker is back, the scheduler may go.
    postToThread([this, worker] { releaseWorker(worker); });
}

void ExecutorScheduler::releaseWorker(ManagedThread* worker) {
    m_services.pool->release(worker);
    std::lock_guard lock(m_lock);
    --m_lentWorkers;
    if (idleLocked()) m_idle.notify_all();
}

// The working check must come first: an executor that has backed off but is not yet finished has a
// next-try time without being in the sleeping set. The flag makes finishLocked cancel that wait.
void ExecutorScheduler::wakeLocked(Executor* executor) {
    if (m_working.count(executor) != 0) {
        executor->m_wokenWhileRunning = true;
        return;
    }
    if (executor->m_nextTry == 0) return;  // ready already
    if (!eraseSleeping(executor)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Executor not found in sleeping executors: %ls",
               executor->key().CStr());
        FSAddError(kErrorExecutorNotSleeping);
    }
    executor->m_nextTry = 0;
    insertReady(executor);
    schedule();
}

// The map is sorted, so all paths under the folder follow one another from the prefix on. For
// "a/b" the prefix is "a/b/": "a/b/c" is woken, "a/b/c/d" is passed over and "a/bc" does not
// match. Waking changes the ready and sleeping sets but not this map, so the iterator stays valid.
void ExecutorScheduler::wakeChildrenLocked(const TJUXStringW& folderKey) {
    std::u16string prefix = KeyText(folderKey);
    prefix.push_back(u'/');
    for (auto it = m_executors.lower_bound(prefix); it != m_executors.end() && it->first.starts_with(prefix); ++it) {
        // Deeper paths wait for their own folder, which wakes them in turn.
        if (it->first.find(u'/', prefix.size()) == std::u16string::npos) wakeLocked(it->second.get());
    }
}

// For "a/b/c" this wakes "a/b", if that path has an executor. Its deletion may still fail while
// other items remain, and each later deletion wakes it again.
void ExecutorScheduler::wakeFolderLocked(const TJUXStringW& key) {
    const std::u16string path = KeyText(key);
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return;  // in the share's root
    const auto folder = m_executors.find(path.substr(0, slash));
    if (folder != m_executors.end()) wakeLocked(folder->second.get());
}

// The ready set must not be empty; both callers check that under the lock. The working set and the
// running count change together here and in finishLocked.
Executor* ExecutorScheduler::takeReadyLocked() {
    Executor* executor = m_ready.begin()->second;
    m_ready.erase(m_ready.begin());
    m_working.insert(executor);
    ++m_running;
    return executor;
}

void ExecutorScheduler::onTimer() {
    std::lock_guard lock(m_lock);
    if (m_stopping) return;
    const uint64_t now = GetTickCount64();
    bool moved = false;
    // The set is ordered by time, so the loop can stop at the first executor that is not due. The
    // comparison is strict: a next-try time of 5000 is due from a reading of 5001, and the
    // executor then moves at the next tick.
    while (!m_sleeping.empty() && m_sleeping.begin()->first < now) {
        Executor* executor = m_sleeping.begin()->second;
        m_sleeping.erase(m_sleeping.begin());
        executor->m_nextTry = 0;
        insertReady(executor);
        moved = true;
    }
    if (moved) schedule();
}

void ExecutorScheduler::insertReady(Executor* executor) { m_ready.emplace(executor->m_priority, executor); }

// Searches by pointer through the whole set, so it works even if the executor's priority no longer
// matches the key it was stored under.
bool ExecutorScheduler::eraseReady(Executor* executor) {
    for (auto it = m_ready.begin(); it != m_ready.end(); ++it) {
        if (it->second == executor) {
            m_ready.erase(it);
            return true;
        }
    }
    return false;
}

void ExecutorScheduler::insertSleeping(Executor* executor) { m_sleeping.emplace(executor->m_nextTry, executor); }

// Uses the next-try time as the key, so callers must erase before they reset that time to 0; in
// the other order the entry would not be found and would stay behind.
bool ExecutorScheduler::eraseSleeping(Executor* executor) {
    const auto [first, last] = m_sleeping.equal_range(executor->m_nextTry);
    for (auto it = first; it != last; ++it) {
        if (it->second == executor) {
            m_sleeping.erase(it);
            return true;
        }
    }
    return false;
}

void ExecutorScheduler::waitIdleForTesting() {
    std::unique_lock lock(m_lock);
    m_idle.wait(lock, [this] { return idleLocked(); });
}

ExecutorScheduler::Counts ExecutorScheduler::countsForTesting() {
    std::lock_guard lock(m_lock);
    return Counts{m_executors.size(), m_ready.size(), m_working.size(), m_sleeping.size()};
}

void ExecutorScheduler::describeJobs(std::vector<FSJobView>& jobs) {
    static constexpr const char* kKinds[] = {"download", "delete", "directory"};
    const uint64_t now = GetTickCount64();
    std::lock_guard lock(m_lock);
    for (auto& entry : m_executors) {
        Executor* executor = entry.second.get();
        // Working is tested first because an executor whose run has just backed off already has a
        // next-try time while it is still in the working set.
        const char* place = m_working.count(executor) != 0 ? "running" : executor->m_nextTry != 0 ? "waiting" : "ready";
        executor->forEachJob([&](ExecutorJob& job) {
            FSJobView view;
            const auto kind = static_cast<size_t>(job.kind);
            view.kind = kind < std::size(kKinds) ? kKinds[kind] : "job";
            view.place = place;
            view.shareId = m_shareId;
            view.path = job.remote.path;
            view.sourceClientId = job.sourceClientId;
            // The clock was read before the lock was taken, so an executor may have been created
            // since. With now at 1000 and a start at 1015, the minimum gives an age of 0 instead
            // of a huge unsigned number.
            view.ageMs = now - std::min(now, executor->m_since);
            view.nextTryInMs = executor->m_nextTry > now ? executor->m_nextTry - now : 0;
            jobs.push_back(std::move(view));
        });
    }
}

uint64_t ExecutorScheduler::nextTryForTesting(const TJUXStringW& lowCasePath) {
    std::lock_guard lock(m_lock);
    const auto it = m_executors.find(KeyText(lowCasePath));
    return it == m_executors.end() ? 0 : it->second->m_nextTry;
}

bool ExecutorScheduler::loseSleepingForTesting(const TJUXStringW& lowCasePath) {
    std::lock_guard lock(m_lock);
    const auto it = m_executors.find(KeyText(lowCasePath));
    return it != m_executors.end() && eraseSleeping(it->second.get());
}
