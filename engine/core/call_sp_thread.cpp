#include "engine/core/call_sp_thread.h"

#include "platform/base/handle.h"
#include "runtime/system/error.h"

CallSPThread::CallSPThread(const char* name, ICallback* callback, uint16_t type, uint32_t periodMs)
    : CJUXThread(name), m_callback(callback), m_type(type), m_period(periodMs) {}

CallSPThread::~CallSPThread() { Stop(); }

bool CallSPThread::Start() {
    if (m_running.exchange(true, std::memory_order_acq_rel)) return false;
    m_event.Set();
    if (!CJUXThread::Start()) {
        m_running.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void CallSPThread::Stop() {
    m_running.store(false, std::memory_order_release);
    m_event.Set();
    if (Handle() != nullptr) WaitForSingleObject(Handle(), INFINITE);
}

void CallSPThread::Run() {
    while (m_running.load(std::memory_order_acquire)) {
        const DWORD waited = m_event.Wait(m_period);
        // A failed wait skips the call; a time-out is the period passing.
        if (waited != 0 && waited != JUX_E_TIMEOUT) continue;
        if (m_running.load(std::memory_order_acquire)) {
            m_callback->OnCallSPThread(m_type);
            m_passes.fetch_add(1, std::memory_order_release);
        }
    }
}

int64_t CallSPThread::IdlePassesForTesting() const {
    // Read before the waiters: a pass counted and then a waiter seen is the wait after that pass.
    const int64_t passes = m_passes.load(std::memory_order_acquire);
    return vesku::platform::WaitersForTesting(m_event.Handle()) > 0 ? passes : -1;
}
