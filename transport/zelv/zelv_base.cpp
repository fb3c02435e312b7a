#include "transport/zelv/zelv_base.h"

#include <algorithm>

#include "platform/base/event.h"
#include "platform/base/handle.h"
#include "platform/process/thread_priority.h"
#include "platform/time/clock.h"
#include "platform/time/mm_timer.h"

ZelvBase::ZelvBase(const ZelvBaseOptions& options) : m_options(options) {}

ZelvBase::~ZelvBase() { Cleanup(); }

bool ZelvBase::Init() {
    if (m_initialised) return true;
    if (m_options.bufferSize > kMaxBufferSize) return false;
    m_bufferSize = m_options.bufferSize < kMinBufferSize ? kMinBufferSize : m_options.bufferSize;
    m_chunkSize = m_options.chunkSize > Ceiling() ? m_options.chunkSize : Ceiling();
    m_chunkSize -= m_chunkSize % kZelvBufferSize;
    m_pool = std::make_unique<ZelvBufferPool>(m_chunkSize, m_options.allocator);
    if (!m_pool->Init()) {
        m_pool.reset();
        return false;
    }
    m_processed = m_ticks.load();
    m_initialised = true;
    if (m_options.manualTicks) return true;
    m_controlEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_tickEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_running = true;
    m_thread = std::make_unique<CJUXThread>("ZelvTimerThread", &ZelvBase::ThreadMain, this);
    if (m_controlEvent == nullptr || m_tickEvent == nullptr || !m_thread->Start()) {
        Cleanup();
        return false;
    }
    return true;
}

void ZelvBase::StopTicking() {
    if (m_thread != nullptr) {
        m_running = false;
        if (m_controlEvent != nullptr) SetEvent(m_controlEvent);
        if (m_tickEvent != nullptr) SetEvent(m_tickEvent);
        if (m_thread->Handle() != nullptr) WaitForSingleObject(m_thread->Handle(), INFINITE);
        m_thread.reset();
    }
}

void ZelvBase::Cleanup() {
    if (!m_initialised) return;
    StopTicking();
    if (m_controlEvent != nullptr) CloseHandle(m_controlEvent);
    if (m_tickEvent != nullptr) CloseHandle(m_tickEvent);
    m_controlEvent = nullptr;
    m_tickEvent = nullptr;
    m_pool.reset();
    m_initialised = false;
}

// ---- Ports and sockets ----

bool ZelvBase::TakePort(uint16_t* port) {
    CJUXLockGuard guard(&libraryLock);
    return m_ports.Take(port);
}

void ZelvBase::ReleasePort(uint16_t port) {
    CJUXLockGuard guard(&libraryLock);
    m_ports.Release(port);
}

std::unique_ptr<ZelvSocket> ZelvBase::NewSocket() {
    uint64_t generation = 0;
    {
        CJUXLockGuard guard(&soGlobal);
        generation = ++m_socketGeneration;
        ++m_socketCount;
    }
    return std::make_unique<ZelvSocket>(*m_pool, Ceiling(), DataCeiling(), m_bufferSize, m_bufferSize * 2, generation);
}

void ZelvBase::FreeSocket(std::unique_ptr<ZelvSocket> socket) {
    if (socket == nullptr) return;
    {
        CJUXLockGuard detach(&accept);
        CJUXLockGuard receive(socket->receive.Lock());
        socket->controlBlock = nullptr;
        socket->receive.Flush();
        socket->send.Flush();
    }
    socket.reset();
    CJUXLockGuard guard(&soGlobal);
    --m_socketCount;
}

uint64_t ZelvBase::SocketCount() {
    CJUXLockGuard guard(&soGlobal);
    return m_socketCount;
}

// ---- Ticks ----

void ZelvBase::AddTunnel() {
    if (m_tunnels.fetch_add(1, std::memory_order_acq_rel) == 0 && m_controlEvent != nullptr) SetEvent(m_controlEvent);
}

void ZelvBase::RemoveTunnel() {
    // The thread notices at its next pulse; waking it now lets it stop its timer at once.
    if (m_tunnels.fetch_sub(1, std::memory_order_acq_rel) == 1 && m_tickEvent != nullptr) SetEvent(m_tickEvent);
}

void ZelvBase::SetTickHook(TickHook hook, void* context) {
    m_hook = hook;
    m_hookContext = context;
}

void ZelvBase::SetIdleCheck(IdleCheck check, void* context) {
    m_idleCheck = check;
    m_idleContext = context;
}

ZelvBase::Call::Call(ZelvBase& base) : m_base(base) { m_base.EnterCall(); }

ZelvBase::Call::~Call() {
    if (!m_paused) m_base.LeaveCall();
}

void ZelvBase::Call::Pause() {
    if (m_paused) return;
    m_paused = true;
    m_base.LeaveCall();
}

void ZelvBase::Call::Resume() {
    if (!m_paused) return;
    m_paused = false;
    m_base.EnterCall();
}

void ZelvBase::EnterCall() {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    ++m_calls;
    ++m_callsEver;
    if (!m_napping) return;
    // Only a napping thread is woken, and it clears the mark after Cleanup began too: no wait outlives it.
    SetEvent(m_tickEvent);
    m_stateChanged.wait(lock, [&] { return !m_napping; });
}

void ZelvBase::LeaveCall() {
    std::lock_guard<std::mutex> hold(m_stateMutex);
    --m_calls;
}

bool ZelvBase::StartNapping(uint32_t* wakeTick) {
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> hold(m_stateMutex);
        // A call that began since the thread last looked: traffic may be flowing (every datagram in or
        // out is a call), and a nap would only make the next call wait for the multimedia timer to start
        // again. The thread naps after a whole pulse without a new call.
        const bool quiet = m_callsEver == m_callsLooked;
        m_callsLooked = m_callsEver;
        if (m_idleCheck == nullptr || m_calls > 0 || !quiet) return false;
        seen = m_callsEver;
    }
    // Outside the state lock: the check takes the owner's locks, under which calls may begin. Only this
    // thread runs ticks, so the clock stands still meanwhile.
    const uint32_t now = Ticks();
    *wakeTick = now + kNapMs / kTickMs;
    if (!m_idleCheck(m_idleContext, wakeTick)) return false;
    // A timer due at the next tick is no reason to stop the multimedia timer.
    if (static_cast<int32_t>(*wakeTick - now) < 2) return false;
    {
        std::lock_guard<std::mutex> hold(m_stateMutex);
        if (m_calls > 0 || m_callsEver != seen) return false;
        m_napping = true;
    }
    m_stateChanged.notify_all();
    return true;
}

bool ZelvBase::CallWaiting() {
    std::lock_guard<std::mutex> hold(m_stateMutex);
    // The calls that end a nap are seen here: once they are over, the next quiet pulse may nap again.
    m_callsLooked = m_callsEver;
    return m_calls > 0;
}

void ZelvBase::StopNapping() {
    {
        std::lock_guard<std::mutex> hold(m_stateMutex);
        if (!m_napping) return;
        m_napping = false;
    }
    m_stateChanged.notify_all();
}

bool ZelvBase::WaitUntilNapping(bool napping, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_stateChanged.wait_for(lock, limit, [&] { return m_napping == napping; });
}

void ZelvBase::RunOneTick() {
    const uint32_t tick = m_ticks.fetch_add(1, std::memory_order_acq_rel) + 1;
    m_wheel.Process(tick);
    if (m_hook != nullptr) m_hook(m_hookContext, tick);
    {
        std::lock_guard<std::mutex> hold(m_stateMutex);
        m_processed = tick;
    }
    m_stateChanged.notify_all();
}

int ZelvBase::RunTicks(int count) {
    int run = 0;
    for (; run < count && TunnelCount() > 0; ++run) RunOneTick();
    return run;
}

void ZelvBase::SetTicking(bool ticking) {
    {
        std::lock_guard<std::mutex> hold(m_stateMutex);
        m_ticking = ticking;
    }
    m_stateChanged.notify_all();
}

void ZelvBase::WaitUntilTicking(bool ticking) {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateChanged.wait(lock, [&] { return m_ticking == ticking; });
}

void ZelvBase::WaitForTickProcessed(uint32_t tick) {
    Call call(*this);
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateChanged.wait(lock, [&] { return static_cast<int32_t>(m_processed - tick) >= 0; });
}

void ZelvBase::ThreadMain(void* self) { static_cast<ZelvBase*>(self)->RunThread(); }

bool ZelvBase::KeepTicking() const { return m_running.load(std::memory_order_acquire) && TunnelCount() > 0; }

void ZelvBase::RunThread() {
    TIMECAPS caps{};
    timeGetDevCaps(&caps, sizeof caps);
    // Refused without the privilege; the thread then runs at its normal priority.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    while (m_running.load(std::memory_order_acquire)) {
        WaitForSingleObject(m_controlEvent, INFINITE);
        if (!m_running.load(std::memory_order_acquire)) break;
        if (TunnelCount() == 0) continue;
        const uint64_t startMs = GetTickCount64();
        const uint32_t startTick = Ticks();
        const auto startTimer = [this] {
            return timeSetEvent(kTickMs, kTickMs, reinterpret_cast<LPTIMECALLBACK>(m_tickEvent), 0,
                                TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE);
        };
        MMRESULT timer = startTimer();
        bool napping = false;
        uint32_t wakeTick = 0;
        SetTicking(true);
        while (KeepTicking()) {
            DWORD wait = INFINITE;
            if (napping) {
                // Until the platform clock reaches the start of the tick named: that tick runs in its own
                // period, as the multimedia timer would have run it.
                const uint64_t dueMs = startMs + uint64_t{wakeTick - startTick} * kTickMs;
                const uint64_t nowMs = GetTickCount64();
                wait = dueMs > nowMs ? static_cast<DWORD>(std::min<uint64_t>(dueMs - nowMs, kNapMs)) : 0;
            }
            WaitForSingleObject(m_tickEvent, wait);
            if (!KeepTicking()) break;
            // Whole periods since ticking started: a late wake, and the end of a nap, catch up instead of
            // losing ticks.
            const uint32_t target = startTick + static_cast<uint32_t>((GetTickCount64() - startMs) / kTickMs);
            while (static_cast<int32_t>(target - Ticks()) > 0) RunOneTick();
            if (napping && CallWaiting()) {
                // The timer runs again before the caller goes on: whatever it does next finds the ticks
                // kept.
                timer = startTimer();
                napping = false;
                StopNapping();
            } else if (StartNapping(&wakeTick)) {
                // Asked again after every wake: the ticks just run may have armed timers or let go of them.
                if (!napping && timer != 0) timeKillEvent(timer);
                timer = 0;
                napping = true;
            } else if (napping) {
                timer = startTimer();
                napping = false;
                StopNapping();
            }
        }
        if (timer != 0) timeKillEvent(timer);
        StopNapping();
        SetTicking(false);
    }
}
