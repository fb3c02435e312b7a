// ClientUtils::CTimer: a one-shot-or-repeating timer on a thread of its own ("CTimer"), used by the
// network object (the neighbour-request delay) and the broker (NAT retry, pending-attempt expiry).
//
// Each period lasts base + r ms, r uniform in [0, jitter) from the runtime's random bytes (no modulo
// bias; 0 when jitter <= 1). After the period the callback runs; it answers whether the timer goes on.
//
// Start on a timer whose thread still runs re-arms it: the current wait begins again, and a callback
// under way is followed by another period even when it answers false. So a Start that lands between
// the callback's last look at its own state and the thread's end is never lost (the callback clears
// its "pending" flag, a caller sets it again and starts the timer: that start must count).
//
// Waits read the platform clock (ClockWaitUntil), so tests drive them with the fake clock.
//
// Threads: Start and Stop from any thread. Stop (and destruction) wait for the thread, except when
// called on the timer's own thread (from inside the callback): then the timer only stops, and the
// thread ends once the callback returns. m_lock is a leaf: the callback runs without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/system/thread.h"

namespace ClientUtils {

class CTimer : public CJUXThread {
public:
    class ITimerCallback {
    public:
        // The period ended: true keeps the timer running, false ends it (unless it was re-armed).
        virtual bool OnTimer(CTimer* timer) = 0;

    protected:
        ~ITimerCallback() = default;
    };

    // callback: not owned, outlives the timer (or at least its thread).
    CTimer(ITimerCallback* callback, uint32_t baseMs, uint32_t jitterMs);
    // Stops and waits for the thread.
    ~CTimer() override;
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Starts the thread, or re-arms it while it runs. False only when no thread can be made.
    bool Start();
    // Ends the timer; waits for the thread unless called on it.
    void Stop();
    // The tick (GetTickCount64 scale) at which the current wait ends; 0 while not waiting. Tests.
    uint64_t DueForTesting();
    bool IsRunning();
    // Changes the base of the next periods (the NAT retry grows its interval).
    void SetBase(uint32_t baseMs);

    // One period's length: base + a uniform number below jitter; false when no random bytes came.
    static bool Period(uint32_t baseMs, uint32_t jitterMs, uint64_t* periodMs);

    void Run() override;

private:
    ITimerCallback* m_callback;
    uint32_t m_jitter;
    std::mutex m_lock;
    std::condition_variable m_wake;
    uint32_t m_base;
    bool m_running = false;  // a thread was started and has not decided to end
    bool m_stop = false;
    bool m_rearm = false;
    uint64_t m_due = 0;
};

}  // namespace ClientUtils
