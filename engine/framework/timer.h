// Timers of a managed thread: requests ordered by due time, fired by the thread's own loop between
// posted callbacks.
//
// Time: every due time is a reading of the platform's monotonic millisecond clock (GetTickCount64),
// never the wall clock, so setting the system clock back or forward neither freezes nor bunches timers.
// A request fires in a tick only when the clock reads strictly later than its due time; the loop of the
// thread therefore waits until due time + 1 (see managed_thread.h), and a clock standing exactly on a
// due time makes nothing spin.
//
// Threads: a scheduler has no lock and no thread; it belongs to one managed thread and is touched only
// there (addTimer, cancelTimer, tick). Other threads use PostAddTimer and CancelTimer. The only shared
// state is the thread's timer-id counter, taken with an atomic increment by MakeTimerRequest, and the
// thread's table of requests posted and not yet added, so a cancel reaches a request still queued.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "engine/framework/functor.h"
#include "platform/base/types.h"

class IManagedThread;

// The due time that never comes.
inline constexpr uint64_t kTimerNever = UINT64_MAX;

class TimerRequest {
public:
    // Takes ownership of `functor`. `maximumCount` 0 means unlimited; otherwise the request is destroyed
    // once it fired that often (1: a one-shot timer).
    TimerRequest(int32_t id, uint64_t intervalMs, uint64_t maximumCount, uint64_t dueTime, IFunctor<void()>* functor)
        : id(id), interval(intervalMs), maximumCount(maximumCount), dueTime(dueTime), functor(functor) {}
    virtual ~TimerRequest() { delete functor; }
    TimerRequest(const TimerRequest&) = delete;
    TimerRequest& operator=(const TimerRequest&) = delete;

    int32_t id;
    uint64_t interval;       // ms, measured from the end of the previous firing
    uint64_t fireCount = 0;  // incremented before each firing
    uint64_t maximumCount;   // 0: unlimited
    uint64_t dueTime;        // GetTickCount64 scale
    IFunctor<void()>* functor;
};

class TimerScheduler {
public:
    TimerScheduler() = default;
    virtual ~TimerScheduler() = default;
    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    // Takes ownership; inserts before the first pending request due at the same time or later, so
    // among equal due times the newest fires first.
    void addTimer(TimerRequest* request);

    // Destroys the pending (or, during a tick, waiting) request with this id. When the request is the
    // one firing right now, it is destroyed once its functor returns instead of being re-armed. An
    // unknown id is ignored.
    void cancelTimer(int32_t id);

    // Fires every request whose due time the clock has passed (strictly), re-arming or destroying each.
    // Requests added or re-armed during the tick wait for the next one. Nothing fires while stopped.
    void tick();

    // The due time of the first pending request; kTimerNever when there is none or the scheduler is stopped.
    uint64_t dueTime() const;

    // While stopped, nothing fires. Set on the thread by its stop request, cleared by start while no
    // loop runs.
    void setStopped(bool stopped) { m_stopped = stopped; }
    bool isStopped() const { return m_stopped; }

    // Pending requests (not counting a tick's firing list), for tests.
    size_t pendingCount() const { return m_pending.size(); }

private:
    using Requests = std::list<std::unique_ptr<TimerRequest>>;

    void insertPending(std::unique_ptr<TimerRequest> request);
    static bool eraseId(Requests& requests, int32_t id);

    Requests m_pending;  // ascending due time
    Requests m_firing;   // taken out of pending by the tick in progress
    TimerRequest* m_current = nullptr;
    bool m_stopped = false;
};

// A new request for `thread`: its id is the thread's next timer id, its due time the clock now plus
// `intervalMs`, and it owns `functor`. Components build every timer through here, so none reads a clock.
TimerRequest* MakeTimerRequest(IManagedThread& thread, uint64_t intervalMs, uint64_t maximumCount,
                               IFunctor<void()>* functor);

// Hands the request to the thread: posted without waiting, inserted when the thread runs the post. The
// request is destroyed unrun when the thread is destroyed before that.
void PostAddTimer(IManagedThread& thread, TimerRequest* request);

// MakeTimerRequest and PostAddTimer in one; returns the id, which the caller keeps for CancelTimer.
int32_t StartTimer(IManagedThread& thread, uint64_t intervalMs, uint64_t maximumCount, IFunctor<void()>* functor);

// Cancels a timer of `thread`: directly when called on that thread (a request still waiting in the
// queue is dropped when it arrives), otherwise through a waiting post.
// Once it returns the timer fires no more (a firing already in progress on the thread completes).
// A waiting post needs the thread running (or, for the UI thread, pumped).
void CancelTimer(IManagedThread& thread, int32_t id);
