// A pool of idle managed threads, lent out for one job at a time.
//
// acquire hands out the most recently released idle thread that still runs, or a new started thread
// named after the pool; never a thread that does not run (a job posted to it would wait forever): when no
// thread can be started it hands out none. The borrower owns it until release, which keeps it idle (up to
// one more than the maximum, and only while it runs) or destroys it. The owner releases a worker from its own thread,
// never from the worker (destroying a thread joins it).
//
// Locks: the pool lock guards the idle list. A new worker is created and started under it; a worker
// released beyond the limit is stopped, joined and destroyed outside it, as is every idle worker when the
// pool is destroyed. ExecutorThreadPool is the process's pool; tests build their own ThreadPool objects.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/framework/managed_thread.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

class ThreadPool {
public:
    static constexpr int32_t kMaximumIdle = 6;

    explicit ThreadPool(const TJUXStringA& name);
    // Stops and destroys every idle thread (without limit).
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The last released idle thread that runs (idle threads found stopped are destroyed), or a new
    // started one named after the pool; null when the new thread cannot be started (logged by start).
    // The caller owns it until release.
    ManagedThread* acquire();
    // Takes the thread back: kept idle while it runs and the pool holds at most kMaximumIdle, destroyed
    // otherwise (so up to kMaximumIdle + 1 stay idle). Not to be called on `thread` itself.
    void release(ManagedThread* thread);

    const TJUXStringA& name() const { return m_name; }
    size_t idleCountForTesting();

protected:
    // A new, not started worker named after the pool; tests give workers whose start fails.
    virtual std::unique_ptr<ManagedThread> makeWorker();

private:
    CJUXCriticalSection m_lock;
    const int32_t m_maximumIdle = kMaximumIdle;
    TJUXStringA m_name;
    std::vector<std::unique_ptr<ManagedThread>> m_idle;
};

// The pool of the transfer executors: "Executor Worker".
class ExecutorThreadPool : public ThreadPool {
public:
    ExecutorThreadPool();
    static ExecutorThreadPool& getInstance();
};
