/*
 * Runs timers from a wheel of slots: Arm files a timer by the low 13 bits of its due tick, and
 * Process walks tick by tick and calls what is due. Process gives up the lock during a slot walk,
 * so its position lives in m_nextToCheck, where Unlink can correct it. Stop learns that a function
 * has returned from run numbers, which Process publishes under a second mutex.
 */
#include "transport/zelv/callout.h"

// The clock is held by reference and must outlive the wheel. Its current tick counts as processed,
// so the walk begins with the one after it.
ZelvCalloutWheel::ZelvCalloutWheel(const std::atomic<uint32_t>& now)
    : m_now(now), m_lastProcessed(now.load(std::memory_order_acquire)) {}

// The caller holds m_callout and the timer is linked.
void ZelvCalloutWheel::Unlink(ZelvTimer* timer) {
    // A walk that left the lock continues after this timer, not at it.
    if (m_nextToCheck == timer) m_nextToCheck = timer->next;
    if (timer->prev != nullptr) {
        timer->prev->next = timer->next;
    } else {
        // No predecessor means the timer heads its slot, which is found from due. That is why Arm
        // unlinks before it writes a new due tick.
        m_slots[timer->due & (kSlots - 1)] = timer->next;
    }
    if (timer->next != nullptr) timer->next->prev = timer->prev;
    timer->prev = nullptr;
    timer->next = nullptr;
    timer->pending = false;
}

void ZelvCalloutWheel::Arm(ZelvTimer* timer, int32_t delay, ZelvTimer::Function function, void* argument) {
    CJUXLockGuard guard(&m_callout);
    if (timer->pending) Unlink(timer);
    // Process matches due ticks exactly. A timer due at the current tick could already have been
    // passed, and would then wait for the 32-bit clock to wrap.
    if (delay < 1) delay = 1;
    timer->due = m_now.load(std::memory_order_acquire) + static_cast<uint32_t>(delay);
    timer->function = function;
    timer->argument = argument;
    ZelvTimer*& head = m_slots[timer->due & (kSlots - 1)];
    timer->prev = nullptr;
    timer->next = head;
    if (head != nullptr) head->prev = timer;
    head = timer;
    timer->pending = true;
    timer->active = true;
}

bool ZelvCalloutWheel::Stop(ZelvTimer* timer, bool wait) {
    CJUXLockGuard guard(&m_callout);
    timer->active = false;
    if (timer->pending) {
        Unlink(timer);
        return true;
    }
    if (!wait || m_running != timer || m_runningThread == std::this_thread::get_id()) return false;
    // Functions run one at a time, so the latest number started is this timer's run.
    const uint64_t run = m_runsStarted;
    guard.Leave();
    std::unique_lock<std::mutex> lock(m_waitLock);
    ++m_stopWaiters;
    // Later runs may finish before this thread wakes, hence >= and not equality.
    m_waitDone.wait(lock, [&] { return m_runsFinished >= run; });
    --m_stopWaiters;
    return false;
}

int ZelvCalloutWheel::StopWaitersForTesting() {
    std::lock_guard<std::mutex> lock(m_waitLock);
    return m_stopWaiters;
}

bool ZelvCalloutWheel::IsPending(ZelvTimer* timer) {
    CJUXLockGuard guard(&m_callout);
    return timer->pending;
}

bool ZelvCalloutWheel::DueTick(ZelvTimer* timer, uint32_t* due) {
    CJUXLockGuard guard(&m_callout);
    if (!timer->pending) return false;
    *due = timer->due;
    return true;
}

uint32_t ZelvCalloutWheel::LastProcessed() {
    CJUXLockGuard guard(&m_callout);
    return m_lastProcessed;
}

void ZelvCalloutWheel::Process(uint32_t upTo) {
    CJUXLockGuard guard(&m_callout);
    int examined = 0;
    // Unsigned differences keep the walk right across the 32-bit wrap of the tick clock.
    while (m_lastProcessed != upTo) {
        const uint32_t tick = ++m_lastProcessed;
        ZelvTimer* timer = m_slots[tick & (kSlots - 1)];
        while (timer != nullptr) {
            if (++examined >= kExaminedBeforeYield) {
                // Yield before looking at the timer: should it be unlinked meanwhile, Unlink moves the
                // walk on to its successor.
                examined = 0;
                m_nextToCheck = timer;
                guard.Leave();
                guard.Enter();
                timer = m_nextToCheck;
                if (timer == nullptr) break;
            }
            // Saved before the function runs, because Unlink clears the timer's own links.
            m_nextToCheck = timer->next;
            if (timer->due == tick) {
                Unlink(timer);
                // Copied under the lock: once it is released, another thread may re-arm the timer
                // with a different function.
                const ZelvTimer::Function function = timer->function;
                void* const argument = timer->argument;
                m_running = timer;
                m_runningThread = std::this_thread::get_id();
                const uint64_t run = ++m_runsStarted;
                guard.Leave();
                function(argument);
                {
                    std::lock_guard<std::mutex> lock(m_waitLock);
                    m_runsFinished = run;
                }
                m_waitDone.notify_all();
                guard.Enter();
                m_running = nullptr;
                m_runningThread = std::thread::id();
            }
            timer = m_nextToCheck;
        }
        m_nextToCheck = nullptr;
    }
}
