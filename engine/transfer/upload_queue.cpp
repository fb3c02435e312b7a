/*
 * Holds one destination's upload jobs and runs them on pool workers, smallest file first within a
 * share and up to a limit per share. A job enters as ready, moves to running when a worker is
 * free, and its finish, handled on the app thread, either deletes it or parks it as waiting until
 * its next-try time. The timer moves due jobs back to ready. One lock guards all the indexes;
 * methods ending in Locked expect it to be held. Jobs are accepted only between start and stop.
 */
#include "engine/transfer/upload_queue.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "engine/framework/callback.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/framework/thread_pool.h"
#include "engine/framework/timer.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/sync_seams.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/text/text.h"

namespace {

constexpr const WCHAR* kTag = u"UploadQueue";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

// One queued job with its position in the indexes. The indexes hold raw pointers; whoever unlinks
// the slot from its path entry takes over deleting it.
struct UploadQueue::Slot {
    enum class Place { kReady, kRunning, kWaiting };

    std::unique_ptr<IFSUploadJob> job;
    // Copied when queued: the running job may rewrite its own state (its content hash).
    uint64_t shareId = 0;
    uint64_t size = 0;
    uint64_t dbVersion = 0;
    TJUXStringW path;
    Place place = Place::kReady;
    // Of these three positions only the one matching `place` is valid. Map and list iterators
    // survive the removal of other entries, so a slot can be erased without a search.
    ReadySet::iterator readyAt;
    Waiting::iterator waitingAt;
    std::list<Slot*>::iterator runningAt;
    // Valid from addJob until the slot is unlinked, whatever its place: the path index lists
    // ready, running and waiting jobs alike.
    PathIndex::iterator pathAt;
    uint64_t queuedAt = 0;  // GetTickCount64 scale
    bool abortedByQueue = false;  // a running job the queue dropped: deleted at its finish
};

namespace {

// The UTF-16 units of the path with every code point simply case-folded (an unpaired surrogate as it
// is), as the case-insensitive comparison sees them.
std::u16string FoldedKey(const TJUXStringW& path) {
    const WCHAR* text = path.CStr();
    const size_t length = static_cast<size_t>(path.GetLength());
    std::u16string key;
    key.reserve(length);
    // Splits a code point above U+FFFF back into two units: U+10428 gives 0xD800 + (0x428 >> 10) =
    // 0xD801 and 0xDC00 + 0x28 = 0xDC28.
    auto append = [&key](char32_t point) {
        if (point >= 0x10000) {
            key.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
            key.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        } else {
            key.push_back(static_cast<char16_t>(point));
        }
    };
    for (size_t i = 0; i < length; ++i) {
        const char16_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        // A high surrogate counts as half of a pair only when a low one follows within the length:
        // D801 DC00 joins to 0x10000 + (1 << 10) + 0 = U+10400, which is folded as one code point.
        if (high && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append(vesku::platform::SimpleCaseFold(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                                   (text[i + 1] - 0xDC00)));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            key.push_back(unit);
        } else {
            append(vesku::platform::SimpleCaseFold(unit));
        }
    }
    return key;
}

}  // namespace

UploadQueue::UploadQueue(uint64_t destinationClientId, int32_t perShareLimit, const UploadQueueServices& services)
    : m_destination(destinationClientId),
      m_limit(perShareLimit),
      m_services(services),
      m_pool(services.pool != nullptr ? *services.pool : ExecutorThreadPool::getInstance()) {}

// stop() must come first: workers and posted callbacks hold `this` and raw slot pointers until the
// last job has finished.
UploadQueue::~UploadQueue() {
    stop();
    std::lock_guard lock(m_lock);
    for (auto& [share, paths] : m_paths) {
        for (auto& [path, slot] : paths) delete slot;
    }
    m_paths.clear();
}

// ---- Start and stop ----

void UploadQueue::start() {
    std::lock_guard lock(m_lock);
    if (!m_stopped) return;
    m_stopped = false;
    m_listenerId = m_services.events->AddListener(m_services.appThread, this, &UploadQueue::onShareRemoved);
    m_timerId =
        StartTimer(*m_services.appThread, kTimerIntervalMs, 0, MakeCallableFunctor<void()>([this] { onTimer(); }));
}

void UploadQueue::stop() {
    int32_t timerId = 0;
    int32_t listenerId = -1;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        // Set before anything is torn down: from here addJob refuses jobs, dispatchLocked starts
        // none, onTimer does nothing and a finishing job is not parked for a retry.
        m_stopped = true;
        timerId = m_timerId;
        listenerId = m_listenerId;
        m_timerId = 0;
        m_listenerId = -1;
    }
    // The running jobs finish on "APP_THREAD": waiting for them there would never end.
    assert(!m_services.appThread->isCurrentThread() && "UploadQueue::stop on APP_THREAD");
    IManagedThread& app = *m_services.appThread;
    if (app.isRunning()) {
        // Called without m_lock, because a timer callback already under way needs that lock to
        // finish.
        CancelTimer(app, timerId);
    } else {
        // A waiting cancel to a stopped thread never returns; this one runs when the thread does.
        app.post(MakeCallback([&app, timerId] { app.cancelTimer(timerId); }), false);
    }
    m_services.events->RemoveListener<ShareRemovedEvent>(listenerId);
    Doomed doomed;
    {
        std::lock_guard lock(m_lock);
        for (auto& [share, paths] : m_paths) {
            for (auto& [path, slot] : paths) {
                if (slot->place == Slot::Place::kRunning) {
                    // The slot stays linked, since its worker still uses it; onJobFinished deletes
                    // it.
                    slot->abortedByQueue = true;
                    slot->job->abort();
                }
            }
        }
        // Collected first, because unlinkLocked erases from the very maps these loops walk.
        std::vector<Slot*> queued;
        for (auto& [share, ready] : m_ready) {
            for (auto& [size, slot] : ready) queued.push_back(slot);
        }
        for (auto& [time, slot] : m_waiting) queued.push_back(slot);
        for (Slot* slot : queued) doomed.push_back(unlinkLocked(slot));
    }
    // The jobs are destroyed outside the lock, so their destructors cannot hold up or re-enter the
    // queue under it.
    doomed.clear();
    std::unique_lock lock(m_lock);
    // m_active drops only at the very end of onJobFinished, so at 0 no worker or finish callback
    // touches the queue's jobs any more.
    m_changed.wait(lock, [this] { return m_active == 0; });
}

// ---- Intake and removal ----

void UploadQueue::addJob(std::unique_ptr<IFSUploadJob> job) {
    if (!job) return;
    std::unique_lock lock(m_lock);
    if (m_stopped) {
        // A refused job is destroyed after the lock is released, like the dropped ones.
        lock.unlock();
        job.reset();
        return;
    }
    auto slot = std::make_unique<Slot>();
    const FileState& state = job->fileState();
    slot->shareId = state.shareId;
    slot->size = state.size;
    slot->dbVersion = state.dbVersion;
    slot->path = state.path;
    slot->queuedAt = GetTickCount64();
    // The path key is folded once here; removeFileJobs folds its argument the same way to find the
    // entry. Several jobs may share one path.
    slot->pathAt = m_paths[state.shareId].emplace(FoldedKey(state.path), slot.get());
    slot->job = std::move(job);
    // The indexes now hold the slot, so the unique_ptr gives it up.
    makeReadyLocked(slot.release());
    dispatchLocked();
}

void UploadQueue::makeReadyLocked(Slot* slot) {
    slot->place = Slot::Place::kReady;
    // A multimap keeps equal keys in insertion order: equal sizes go in arrival order.
    slot->readyAt = m_ready[slot->shareId].emplace(slot->size, slot);
}

// For ready and waiting slots; a running one is still in its worker's hands and must not come
// here. Emptied shares are erased too, so dispatchLocked may take the first job of any share it
// finds in m_ready.
std::unique_ptr<UploadQueue::Slot> UploadQueue::unlinkLocked(Slot* slot) {
    if (slot->place == Slot::Place::kReady) {
        auto share = m_ready.find(slot->shareId);
        share->second.erase(slot->readyAt);
        if (share->second.empty()) m_ready.erase(share);
    } else if (slot->place == Slot::Place::kWaiting) {
        m_waiting.erase(slot->waitingAt);
    }
    auto paths = m_paths.find(slot->shareId);
    paths->second.erase(slot->pathAt);
    if (paths->second.empty()) m_paths.erase(paths);
    return std::unique_ptr<Slot>(slot);
}

// A queued job is handed to the caller through `doomed`, to be destroyed after the lock is
// released. A running job is only told to abort, once, and marked so that its finish deletes it
// even if it left a next-try time.
void UploadQueue::dropLocked(Slot* slot, Doomed& doomed) {
    if (slot->place == Slot::Place::kRunning) {
        if (!slot->abortedByQueue) {
            slot->abortedByQueue = true;
            slot->job->abort();
        }
        return;
    }
    doomed.push_back(unlinkLocked(slot));
}

void UploadQueue::dropJobs(uint64_t shareId) {
    // Declared outside the locked block, so the jobs die after the lock is released.
    Doomed doomed;
    {
        std::lock_guard lock(m_lock);
        auto paths = m_paths.find(shareId);
        if (paths == m_paths.end()) return;
        // Copied because dropLocked erases from this map, and with the last entry the share's map
        // itself goes.
        std::vector<Slot*> slots;
        for (auto& [path, slot] : paths->second) slots.push_back(slot);
        for (Slot* slot : slots) dropLocked(slot, doomed);
    }
}

void UploadQueue::removeFileJobs(uint64_t shareId, const TJUXStringW& path) {
    Doomed doomed;
    {
        std::lock_guard lock(m_lock);
        auto paths = m_paths.find(shareId);
        if (paths == m_paths.end()) return;
        std::vector<Slot*> slots;
        auto [first, last] = paths->second.equal_range(FoldedKey(path));
        for (auto it = first; it != last; ++it) {
            const TJUXStringW& queued = it->second->path;
            // The folded key narrows the search; the case-insensitive comparison of the full paths
            // decides.
            if (queued.GetLength() == path.GetLength() &&
                JUXStrNCmpIW(queued.CStr(), queued.GetLength(), path.CStr(), path.GetLength()) == 0) {
                slots.push_back(it->second);
            }
        }
        for (Slot* slot : slots) dropLocked(slot, doomed);
    }
}

// ---- Global back-off ----

void UploadQueue::suspendShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    m_backoff.insert(shareId);
}

void UploadQueue::resumeShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    m_backoff.erase(shareId);
    dispatchLocked();
}

// Makes the share's waiting jobs ready regardless of their next-try times, and returns the
// smallest ready size, with earlier ready jobs included: sizes 300 and 20 give 20, nothing ready
// gives 0. It starts no job itself; that is left to the next dispatch.
uint64_t UploadQueue::releaseWaitingJobs(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        Slot* slot = it->second;
        if (slot->shareId != shareId) {
            ++it;
            continue;
        }
        it = m_waiting.erase(it);
        makeReadyLocked(slot);
    }
    auto ready = m_ready.find(shareId);
    return ready == m_ready.end() ? 0 : ready->second.begin()->first;
}

// Covers ready, running and waiting jobs. `bytes` and `count` start from 0, while `dbVersions` is
// only added to, so a caller can collect over several calls.
void UploadQueue::getShareTotals(uint64_t shareId, std::set<uint64_t>& dbVersions, uint64_t& bytes, uint64_t& count) {
    bytes = 0;
    count = 0;
    std::lock_guard lock(m_lock);
    auto paths = m_paths.find(shareId);
    if (paths == m_paths.end()) return;
    for (const auto& [path, slot] : paths->second) {
        bytes += slot->size;
        ++count;
        dbVersions.insert(slot->dbVersion);
    }
}

std::vector<FSJobView> UploadQueue::describeJobs() {
    std::vector<FSJobView> jobs;
    const uint64_t now = GetTickCount64();
    std::lock_guard lock(m_lock);
    for (const auto& [share, paths] : m_paths) {
        for (const auto& [key, slot] : paths) {
            FSJobView view;
            view.kind = "upload";
            view.place = slot->place == Slot::Place::kRunning   ? "running"
                         : slot->place == Slot::Place::kWaiting ? "waiting"
                                                                : "ready";
            view.shareId = slot->shareId;
            view.path = slot->path;
            // `now` is read before the lock is taken, so a job may have been queued after it: with
            // now 1000 and queuedAt 1015, min gives 1000 and the age is 0 instead of wrapping
            // around.
            view.ageMs = now - std::min(now, slot->queuedAt);
            if (slot->place == Slot::Place::kWaiting && slot->waitingAt->first > now) {
                view.nextTryInMs = slot->waitingAt->first - now;
            }
            jobs.push_back(std::move(view));
        }
    }
    return jobs;
}

// ---- Running ----

void UploadQueue::dispatchLocked() {
    if (m_stopped || m_ready.empty()) return;
    for (auto share = m_ready.begin(); share != m_ready.end();) {
        const uint64_t shareId = share->first;
        auto running = m_runningCount.find(shareId);
        const int32_t count = running == m_runningCount.end() ? 0 : running->second;
        if (m_backoff.count(shareId) != 0 || count >= m_limit) {
            ++share;
            continue;
        }
        ManagedThread* worker = m_pool.acquire();
        if (worker == nullptr) {
            // No thread could be started (logged by the pool): the timer tries again.
            m_starved = true;
            return;
        }
        // The map is ordered by size, so its first entry is the smallest file.
        Slot* slot = share->second.begin()->second;
        share->second.erase(share->second.begin());
        slot->place = Slot::Place::kRunning;
        slot->runningAt = m_running.insert(m_running.end(), slot);
        ++m_runningCount[shareId];
        // Counted before the post, so a stop that comes before the worker begins still waits for
        // this job.
        ++m_active;
        worker->post(MakeCallback([this, worker, slot] { runJob(worker, slot); }), false);
        share = share->second.empty() ? m_ready.erase(share) : std::next(share);
    }
}

void UploadQueue::runJob(ManagedThread* worker, Slot* slot) {
    slot->job->run();  // the job decides on its own retry; the result is not needed here
    // The finish moves to the app thread, which releases the worker only after the worker has left
    // run().
    m_services.appThread->post(MakeCallback([this, worker, slot] { onJobFinished(worker, slot); }), false);
}

void UploadQueue::onJobFinished(ManagedThread* worker, Slot* slot) {
    // Released before the dispatch below, which can then acquire this same worker for the next
    // job.
    m_pool.release(worker);
    std::unique_ptr<Slot> doomed;
    {
        std::lock_guard lock(m_lock);
        m_running.erase(slot->runningAt);
        auto running = m_runningCount.find(slot->shareId);
        if (--running->second == 0) m_runningCount.erase(running);
        // Read only now that the run is over; 0 means no retry is wanted, and the slot is deleted.
        const uint64_t nextTry = slot->job->nextTryTime();
        if (nextTry != 0 && !slot->abortedByQueue && !m_stopped) {
            // Before the first waiting job whose time is not earlier: a newcomer goes before equal times.
            slot->place = Slot::Place::kWaiting;
            slot->waitingAt = m_waiting.emplace_hint(m_waiting.lower_bound(nextTry), nextTry, slot);
        } else {
            slot->place = Slot::Place::kReady;  // unlinked from nothing but its path entry
            auto paths = m_paths.find(slot->shareId);
            paths->second.erase(slot->pathAt);
            if (paths->second.empty()) m_paths.erase(paths);
            doomed.reset(slot);
        }
        dispatchLocked();
    }
    // The job is destroyed before m_active goes down, so a stop that waits for 0 also waits for
    // its destructor.
    doomed.reset();
    // Last: once m_active is 0 a stop may return and the queue go away.
    std::lock_guard lock(m_lock);
    --m_active;
    // Counts runs, not jobs: a job that is retried counts once for each run.
    ++m_finished;
    m_changed.notify_all();
}

void UploadQueue::onTimer() {
    std::lock_guard lock(m_lock);
    if (m_stopped) return;
    const uint64_t now = GetTickCount64();
    bool moved = false;
    // The earliest time comes first, so the loop ends at the first job not yet due. The test is
    // strict: a next-try time of 5000 is released at tick 5001, not at 5000.
    while (!m_waiting.empty() && m_waiting.begin()->first < now) {
        Slot* slot = m_waiting.begin()->second;
        m_waiting.erase(m_waiting.begin());
        makeReadyLocked(slot);
        moved = true;
    }
    // m_starved makes the timer dispatch even when no job came due, since ready jobs left without
    // a worker may have no other event to start them.
    if (moved || m_starved) {
        m_starved = false;
        dispatchLocked();
    }
}

void UploadQueue::onShareRemoved(const ShareRemovedEvent& event) {
    if (m_services.database != nullptr) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"onShareRemoved: clientId: %ls",
               ClientIdToString(m_destination, *m_services.database).CStr());
    } else {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"onShareRemoved: clientId: [Id %I64u]", m_destination);
    }
    // Running uploads of the share are aborted and leave later, through onJobFinished.
    dropJobs(event.share.ShareId);
}

// ---- For tests ----

UploadQueue::Counts UploadQueue::countsForTesting() {
    std::lock_guard lock(m_lock);
    Counts counts;
    for (const auto& [share, ready] : m_ready) counts.ready += ready.size();
    counts.waiting = m_waiting.size();
    counts.running = m_running.size();
    return counts;
}

bool UploadQueue::waitFinishedForTesting(size_t count) {
    std::unique_lock lock(m_lock);
    // False when the count is not reached within 20 seconds; m_finished is never reset here, so
    // `count` is a total over the queue's life.
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_finished >= count; });
}
