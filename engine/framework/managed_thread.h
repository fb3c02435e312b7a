// The engine's concurrency model: named managed threads that run posted callbacks and their own timers.
//
// Work crosses threads by posting an ICallback to a managed thread, which runs its callbacks one after
// another in the order they took the queue lock, never two at once, and fires its timers (timer.h)
// between them. A poster may wait until its callback ran and was destroyed (a synchronous post).
//
// Classes:
// - IManagedThread: the interface, with the thread's timer-id counter (atomic).
// - ManagedThreadBase: name, wake event (auto-reset), timer scheduler, queue and queue lock; the pass
//   that both implementations run.
// - ManagedThread: a thread with its own loop, carried by a NativeThread (a runtime CJUXThread).
// - MainThread: the process's UI thread "SYNC_MAIN_THREAD". It has no loop: its callbacks and timers
//   run only inside processPending, which the UI pumps from its window timer. It also holds the
//   registry of named threads. It is a plain object (tests build their own); getInstance is a thin
//   accessor to the process's one, built on first use by the thread that becomes the UI thread.
//
// One pass of the loop: the due time D of the first timer (none while the scheduler is stopped) is read
// from the monotonic clock's scale; a timer fires only when the clock reads strictly later than D, so the
// pass waits on the wake event until the clock reads D + 1 (without end when there is no timer). A wake
// takes the whole queue under the queue lock and runs it outside the lock. Then, when the clock reads
// D + 1 or later, the scheduler ticks. A pass that starts with a timer due does not look at the queue;
// queued callbacks run in the next pass. MainThread's pump never leaves the queue behind twice in a row:
// when the previous pump did and a timer is due again, the queue runs first.
//
// Threads and locks:
// - post: any thread. The queue lock guards the queue only; it is never held while a callback runs or
//   while anyone waits. The wake event is set, inside the lock, by the post that finds the queue empty (the loop
//   takes the whole queue and clears the event under the lock), so no post is lost and a busy queue costs no
//   wake-ups.
// - start, stop, destruction: the controlling thread (never the managed thread itself: they join it).
// - getThread, removeThread, isCurrentThreadStopping: any thread. The registry lock guards the map only;
//   threads are stopped, joined and destroyed outside it, so a thread being joined may still ask the
//   registry (isCurrentThreadStopping, getThread) without deadlock.
// - Lock order, outermost first: the pool lock, then a thread's queue lock (a new worker is started under
//   the pool lock). The registry lock is never held while a thread is started, stopped, joined or posted
//   to, and the event hub holds none of its locks while it posts (event_hub.h).
//
// Decisions where the model leaves room:
// - start that cannot create the system thread logs an Error and leaves the thread not started (a later
//   start retries); queued work stays queued.
// - A waiting post to a thread that is not running waits until it runs, and logs a Warning first so a
//   hang leaves a trace. A waiting post made on the target thread itself runs the callback at once
//   instead of waiting for its own queue forever.
// - stop with a finite time-out that elapses keeps the native thread: a later stop, start or the
//   destruction joins it.
// - Callbacks queued while a thread was not running run in the first pass after start.
// - Destroying a thread discards its queue without running it; waiting posters are released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/timer.h"
#include "platform/base/handle.h"
#include "platform/base/types.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"

// The system's "no limit" for waits.
inline constexpr DWORD kWaitForever = 0xFFFFFFFFu;

class IManagedThread {
public:
    virtual ~IManagedThread() = default;

    virtual const TJUXStringA& getName() const = 0;
    // Starts the loop (nothing for a running thread or the UI thread).
    virtual void start() = 0;
    // Stops the loop and joins it, waiting at most timeoutMs (kWaitForever: no limit).
    virtual void stop(DWORD timeoutMs) = 0;
    // Run on the thread itself, first and last; onStart returning false ends the thread before its loop.
    virtual bool onStart() = 0;
    virtual void onEnd() = 0;
    virtual bool isRunning() const = 0;
    // Whether the caller runs on this thread.
    virtual bool isCurrentThread() const = 0;
    // Takes ownership of `callback` and queues it; with wait, returns once it ran and was destroyed.
    virtual void post(ICallback* callback, bool wait) = 0;
    // On the thread only (see timer.h for the calls other threads use).
    virtual void addTimer(TimerRequest* request) = 0;
    virtual void cancelTimer(int32_t id) = 0;

    // The next timer id of this thread: 1, 2, 3, ... (atomic; any thread).
    int32_t nextTimerId() { return m_timerIdCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Timer requests posted to this thread and not yet taken by it (timer.cpp; any thread). A cancel that
    // comes while its request still waits in the queue marks it, and the request is dropped on arrival:
    // without this a cancel on the thread would miss a request queued behind the running callback.
    void notePostedTimer(int32_t id);
    // Removes the id; false when a cancel came first.
    bool takePostedTimer(int32_t id);
    void cancelPostedTimer(int32_t id);

protected:
    std::atomic<int32_t> m_timerIdCounter{0};

private:
    CJUXCriticalSection m_postedTimersLock;
    std::unordered_map<int32_t, bool> m_postedTimers;  // id -> cancelled
};

class ManagedThreadBase : public IManagedThread {
public:
    explicit ManagedThreadBase(const TJUXStringA& name);
    ~ManagedThreadBase() override;

    const TJUXStringA& getName() const override { return m_name; }
    void post(ICallback* callback, bool wait) override;
    void addTimer(TimerRequest* request) override { m_scheduler.addTimer(request); }
    void cancelTimer(int32_t id) override {
        m_scheduler.cancelTimer(id);
        cancelPostedTimer(id);
    }

    // Callbacks waiting in the queue, for tests.
    size_t queuedCountForTesting();
    // Pending timers, for tests; only on the thread (or while it is not running).
    size_t pendingTimersForTesting() const { return m_scheduler.pendingCount(); }

protected:
    struct Entry {
        ICallback* callback;
        CJUXEvent* completion;  // the waiting poster's event, or null
    };

    // One pass of the loop (see the model above). `mayWait` false polls the wake event once.
    void runPass(bool mayWait);
    // Takes the whole queue and runs it when the wake event is signalled by `deadline` (0: polls once);
    // false when it was not.
    bool runQueueWhenWoken(uint64_t deadline);
    // Whether the first timer is due: a pass starting now would fire it without looking at the queue.
    bool timerDueNow() const;
    // Destroys every queued callback unrun and releases waiting posters.
    void discardQueue();
    // Signals the wake event when work is queued, else clears it: used before a loop starts, so work
    // queued while the thread was not running is taken in the first pass.
    void primeWakeEvent();

    TimerScheduler m_scheduler;

private:
    static void runEntries(std::vector<Entry>& entries);

    TJUXStringA m_name;
    HANDLE m_wakeEvent;
    std::shared_ptr<vesku::platform::Waitable> m_wake;  // the object behind m_wakeEvent, for deadline waits
    // Held for a push or a swap at a time by posters and the loop: it spins a little before sleeping.
    CJUXCriticalSection m_queueLock{200};
    std::vector<Entry> m_queue;
};

class ManagedThread;

// The runtime thread that carries a started ManagedThread's loop. Its name is the managed thread's,
// borrowed (the system keeps 15 bytes of it; logs use the whole name).
class NativeThread : public CJUXThread {
public:
    explicit NativeThread(ManagedThread* owner);
    ~NativeThread() override;

    void Run() override { m_functor->call(); }
    ManagedThread* owner() const { return m_owner; }

private:
    ManagedThread* m_owner;
    IFunctor<void()>* m_functor;
};

class ManagedThread : public ManagedThreadBase {
public:
    // Not started: posts and timers may be queued, nothing runs until start.
    explicit ManagedThread(const TJUXStringA& name);
    // Stops the thread without limit when it was started, then discards whatever is still queued.
    ~ManagedThread() override;

    void start() override;
    void stop(DWORD timeoutMs) override;
    bool onStart() override { return true; }
    void onEnd() override {}
    bool isRunning() const override { return m_running.load(std::memory_order_acquire); }
    bool isCurrentThread() const override;

    // The loop: the body of the native thread.
    void run();

protected:
    // Creates the system thread; false when the system refuses it. Tests replace it to refuse.
    virtual bool startNativeThread(NativeThread& native) { return native.Start(); }

private:
    // Waits for the native thread to end (at most timeoutMs) and frees it; false when it still runs.
    bool joinNative(DWORD timeoutMs);
    void onStopRequest();

    std::atomic<bool> m_running{false};
    std::atomic<NativeThread*> m_native{nullptr};
};

class MainThread : public ManagedThreadBase {
public:
    // The building thread becomes this object's UI thread.
    MainThread();
    // Destroys every registered thread (each stopped and joined without limit), outside the registry lock.
    ~MainThread() override;

    // The process's one MainThread, built on the first call (on the process's main thread).
    static MainThread& getInstance();

    void start() override {}
    void stop(DWORD) override {}
    bool onStart() override { return true; }
    void onEnd() override {}
    bool isRunning() const override { return true; }
    bool isCurrentThread() const override;

    // One pass of the loop on the calling (UI) thread: with wait, blocks until a post or the first timer
    // is due; without, polls once.
    void processPending(bool wait);

    // The registered thread of this exact name (case-sensitive; null reads as empty), registering a new,
    // not started one when there is none. Never null.
    ManagedThread* getThread(const char* name);
    ManagedThread* getThread(const TJUXStringA& name) { return getThread(name.CStr()); }
    // Unregisters the thread and destroys it (stopping and joining it). Ignores a thread that is not
    // registered. Never call it on the thread being removed.
    void removeThread(ManagedThread* thread);
    // True unless the caller is a registered managed thread that is running.
    bool isCurrentThreadStopping();

    DWORD uiThreadId() const { return m_uiThreadId; }

private:
    const DWORD m_uiThreadId;
    bool m_queueLeftBehind = false;  // the last pump started with a timer due and skipped the queue
    CJUXCriticalSection m_registryLock;
    std::map<std::string, std::unique_ptr<ManagedThread>> m_registry;  // byte-wise, case-sensitive order
};
