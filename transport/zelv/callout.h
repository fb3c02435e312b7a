// The ZELV timer wheel: timers due at a tick of the base's tick clock, run on the thread that processes
// the ticks.
//
// Model: 8192 slots (a power of two), each a list of timers. Arming puts a timer into slot
// (now + delay) & 8191 with the due tick now + delay (a delay below 1 counts as 1); re-arming an armed
// timer moves it. Process walks every tick from the last processed one up to the tick given; in each
// tick's slot it takes the timers whose due tick is that tick (others wait for a later round), unlinks
// them, clears their pending mark and calls their functions after leaving "callout", taking it again
// afterwards; after 100 examined timers in a row it leaves and retakes "callout" so other threads can arm
// and stop timers. A function may arm or stop any timer, itself included.
//
// States of a timer: idle -> pending (Arm) -> running (its function is being called) -> idle; Stop of a
// pending timer unlinks it; Stop of a running one can wait until its function has returned (never when
// called from that function itself).
//
// Locks: "callout" guards the slots and every timer's links, due tick and marks; no function runs under
// it. "callout_wait_lock" (a mutex with its condition) lets Stop wait for a running timer; it is never
// held together with "callout". Timers run without "Giant".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "runtime/system/lock.h"

class ZelvCalloutWheel;

struct ZelvTimer {
    using Function = void (*)(void* argument);

    // The rest belongs to the wheel ("callout").
    ZelvTimer* prev = nullptr;
    ZelvTimer* next = nullptr;
    uint32_t due = 0;
    Function function = nullptr;
    void* argument = nullptr;
    bool pending = false;
    bool active = false;
};

class ZelvCalloutWheel {
public:
    static constexpr uint32_t kSlots = 8192;
    static constexpr int kExaminedBeforeYield = 100;

    // now: the tick clock the wheel arms against (read without a lock).
    explicit ZelvCalloutWheel(const std::atomic<uint32_t>& now);
    ZelvCalloutWheel(const ZelvCalloutWheel&) = delete;
    ZelvCalloutWheel& operator=(const ZelvCalloutWheel&) = delete;

    // Arms (or moves) the timer to run function(argument) delay ticks from now.
    void Arm(ZelvTimer* timer, int32_t delay, ZelvTimer::Function function, void* argument);
    // Unlinks a pending timer (true). A running timer is waited for when wait is set, unless the call
    // comes from its own function. False when the timer was not pending.
    bool Stop(ZelvTimer* timer, bool wait);
    bool IsPending(ZelvTimer* timer);
    // The tick a pending timer falls due at (true); false when it is not pending.
    bool DueTick(ZelvTimer* timer, uint32_t* due);
    // Processes every tick after the last processed one up to upTo (on the ticking thread).
    void Process(uint32_t upTo);
    uint32_t LastProcessed();
    // Threads waiting in Stop for a running timer (tests wait for this before letting the timer end).
    int StopWaitersForTesting();

private:
    void Unlink(ZelvTimer* timer);

    const std::atomic<uint32_t>& m_now;
    CJUXCriticalSection m_callout;  // "callout"
    ZelvTimer* m_slots[kSlots] = {};
    uint32_t m_lastProcessed;
    // The timer whose function runs now, the next timer of the slot being walked (moved on when it is
    // unlinked meanwhile), and the number of the current run.
    ZelvTimer* m_running = nullptr;
    ZelvTimer* m_nextToCheck = nullptr;
    std::thread::id m_runningThread;
    uint64_t m_runsStarted = 0;
    // "callout_wait_lock": runs finished, for Stop with wait.
    std::mutex m_waitLock;
    std::condition_variable m_waitDone;
    uint64_t m_runsFinished = 0;
    int m_stopWaiters = 0;
};
