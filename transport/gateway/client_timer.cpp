// The timer thread (model: client_timer.h).
#include "transport/gateway/client_timer.h"

#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/system/random.h"

namespace ClientUtils {

CTimer::CTimer(ITimerCallback* callback, uint32_t baseMs, uint32_t jitterMs)
    : CJUXThread("CTimer"), m_callback(callback), m_jitter(jitterMs), m_base(baseMs) {}

CTimer::~CTimer() { Stop(); }

bool CTimer::Period(uint32_t baseMs, uint32_t jitterMs, uint64_t* periodMs) {
    uint64_t r = 0;
    if (jitterMs > 1) {
        // Accept [0, limit), a whole number of jitter ranges, so every remainder is equally likely.
        const uint64_t limit = UINT64_MAX - UINT64_MAX % jitterMs;
        while (true) {
            uint64_t x = 0;
            if (!JUXRandomBytes(&x, sizeof x)) return false;
            if (x < limit) {
                r = x % jitterMs;
                break;
            }
        }
    }
    *periodMs = uint64_t(baseMs) + r;
    return true;
}

bool CTimer::Start() {
    {
        std::lock_guard guard(m_lock);
        if (m_running) {
            // A stop asked from inside the callback is undone by a start from there; one from another
            // thread is waiting for the thread to end and stays.
            if (CJUXThread::GetCurrent() == this) m_stop = false;
            m_rearm = true;
            m_wake.notify_all();
            return true;
        }
    }
    // The previous thread decided to end (or never ran): wait for its last steps before a new start.
    if (HANDLE previous = Handle()) {
        if (CJUXThread::GetCurrent() == this) return false;  // cannot happen: the callback runs while m_running
        WaitForSingleObject(previous, INFINITE);
    }
    std::lock_guard guard(m_lock);
    if (m_running) {
        m_rearm = true;
        m_wake.notify_all();
        return true;
    }
    m_running = true;
    m_stop = false;
    m_rearm = false;
    if (!CJUXThread::Start()) {
        m_running = false;
        return false;
    }
    return true;
}

void CTimer::Stop() {
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
        m_rearm = false;
    }
    m_wake.notify_all();
    if (CJUXThread::GetCurrent() == this) return;  // inside the callback: the thread ends after it
    if (HANDLE handle = Handle()) WaitForSingleObject(handle, INFINITE);
}

uint64_t CTimer::DueForTesting() {
    std::lock_guard guard(m_lock);
    return m_due;
}

bool CTimer::IsRunning() {
    std::lock_guard guard(m_lock);
    return m_running;
}

void CTimer::SetBase(uint32_t baseMs) {
    std::lock_guard guard(m_lock);
    m_base = baseMs;
}

void CTimer::Run() {
    std::unique_lock lock(m_lock);
    while (!m_stop) {
        uint64_t period = 0;
        const uint32_t base = m_base;
        lock.unlock();
        const bool drawn = Period(base, m_jitter, &period);
        lock.lock();
        if (!drawn) {
            JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_ERROR, "ClientUtils", "CTimer",
                    "No random bytes for the timer period.");
            break;
        }
        m_rearm = false;
        m_due = GetTickCount64() + period;
        vesku::platform::ClockWaitUntil(lock, m_wake, m_due, [this] { return m_stop || m_rearm; });
        m_due = 0;
        if (m_stop) break;
        if (m_rearm) continue;  // a Start during the wait: the period begins again
        lock.unlock();
        const bool more = m_callback->OnTimer(this);
        lock.lock();
        if (!more && !m_rearm) break;
    }
    m_running = false;
    m_due = 0;
}

}  // namespace ClientUtils
