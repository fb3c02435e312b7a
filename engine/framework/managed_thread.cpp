#include "engine/framework/managed_thread.h"

#include <utility>

#include "platform/base/event.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"

namespace {

constexpr const char* kLogTag = "ManagedThread";

}  // namespace

// ---- IManagedThread ----

void IManagedThread::notePostedTimer(int32_t id) {
    CJUXLockGuard guard(&m_postedTimersLock);
    m_postedTimers.emplace(id, false);
}

bool IManagedThread::takePostedTimer(int32_t id) {
    CJUXLockGuard guard(&m_postedTimersLock);
    auto it = m_postedTimers.find(id);
    if (it == m_postedTimers.end()) return true;
    const bool cancelled = it->second;
    m_postedTimers.erase(it);
    return !cancelled;
}

void IManagedThread::cancelPostedTimer(int32_t id) {
    CJUXLockGuard guard(&m_postedTimersLock);
    auto it = m_postedTimers.find(id);
    if (it != m_postedTimers.end()) it->second = true;
}

// ---- ManagedThreadBase ----

ManagedThreadBase::ManagedThreadBase(const TJUXStringA& name)
    : m_name(name), m_wakeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    m_wake = vesku::platform::LookupHandleAs<vesku::platform::Waitable>(m_wakeEvent);
    if (!m_wake) {
        // Only a full handle table gets here; without its event the thread could never wake.
        throw std::bad_alloc();
    }
}

ManagedThreadBase::~ManagedThreadBase() {
    discardQueue();
    CloseHandle(m_wakeEvent);
}

void ManagedThreadBase::post(ICallback* callback, bool wait) {
    if (wait && isCurrentThread()) {
        // Waiting for our own queue would never end; run it in place, as a direct call would.
        callback->run();
        delete callback;
        return;
    }
    if (wait && !isRunning()) {
        JUXLogA(JUXMainLogger.load(), JUX_LOG_WARNING, kLogTag, m_name.CStr(),
                "Waiting for a callback on thread %s, which is not running.", m_name.CStr());
    }
    std::unique_ptr<CJUXEvent> completion;
    if (wait) {
        completion = std::make_unique<CJUXEvent>(false, false);
    }
    {
        CJUXLockGuard guard(&m_queueLock);
        m_queue.push_back(Entry{callback, completion.get()});
        // The event is set while the queue holds work: only the post that finds it empty sets it. The loop
        // takes the whole queue and clears the event under this lock, so no post can fall in between.
        if (m_queue.size() == 1) m_wake->Signal();
    }
    if (completion) {
        completion->Wait(kWaitForever);
    }
}

size_t ManagedThreadBase::queuedCountForTesting() {
    CJUXLockGuard guard(&m_queueLock);
    return m_queue.size();
}

void ManagedThreadBase::runEntries(std::vector<Entry>& entries) {
    for (Entry& entry : entries) {
        entry.callback->run();
        delete entry.callback;
        // Only after the callback is gone: a waiting poster may rely on its destruction.
        if (entry.completion != nullptr) {
            entry.completion->Set();
        }
    }
}

void ManagedThreadBase::runPass(bool mayWait) {
    const uint64_t due = m_scheduler.dueTime();
    // A timer fires only once the clock reads strictly later than its due time: wait for the first such
    // reading, or a clock standing on the due time would make this loop spin.
    const uint64_t deadline = due == kTimerNever ? kTimerNever : due + 1;
    if (GetTickCount64() < deadline) {
        runQueueWhenWoken(mayWait ? deadline : 0);
    }
    if (deadline != kTimerNever && GetTickCount64() >= deadline && isRunning()) {
        m_scheduler.tick();
    }
}

bool ManagedThreadBase::runQueueWhenWoken(uint64_t deadline) {
    if (m_wake->WaitUntil(deadline) != WAIT_OBJECT_0) {
        return false;
    }
    std::vector<Entry> batch;
    {
        CJUXLockGuard guard(&m_queueLock);
        batch.swap(m_queue);
        m_wake->Reset();
    }
    runEntries(batch);
    batch.clear();
    // The queue gets its storage back (up to a bound), so a busy queue does not grow from nothing again
    // after every pass.
    constexpr size_t kKeptEntries = 4096;
    if (batch.capacity() <= kKeptEntries) {
        CJUXLockGuard guard(&m_queueLock);
        if (m_queue.empty() && m_queue.capacity() < batch.capacity()) m_queue.swap(batch);
    }
    return true;
}

bool ManagedThreadBase::timerDueNow() const {
    const uint64_t due = m_scheduler.dueTime();
    return due != kTimerNever && GetTickCount64() > due;
}

void ManagedThreadBase::discardQueue() {
    std::vector<Entry> batch;
    {
        CJUXLockGuard guard(&m_queueLock);
        batch.swap(m_queue);
    }
    for (Entry& entry : batch) {
        delete entry.callback;
        if (entry.completion != nullptr) {
            entry.completion->Set();
        }
    }
}

void ManagedThreadBase::primeWakeEvent() {
    CJUXLockGuard guard(&m_queueLock);
    if (m_queue.empty()) {
        m_wake->Reset();
    } else {
        m_wake->Signal();
    }
}

// ---- NativeThread ----

NativeThread::NativeThread(ManagedThread* owner)
    : CJUXThread(owner->getName().CStr()), m_owner(owner), m_functor(MakeFunctor(owner, &ManagedThread::run)) {}

NativeThread::~NativeThread() { delete m_functor; }

// ---- ManagedThread ----

ManagedThread::ManagedThread(const TJUXStringA& name) : ManagedThreadBase(name) {}

ManagedThread::~ManagedThread() {
    stop(kWaitForever);
    // A stop that timed out earlier left the native thread behind; it is joined above, since running
    // was already clear.
}

bool ManagedThread::isCurrentThread() const {
    const NativeThread* native = m_native.load(std::memory_order_acquire);
    return native != nullptr && CJUXThread::GetCurrent() == native;
}

void ManagedThread::start() {
    if (m_native.load(std::memory_order_acquire) != nullptr) {
        if (isRunning()) {
            return;
        }
        // An earlier stop timed out: the old loop must be gone before running is set again, or it
        // would carry on beside the new one.
        joinNative(kWaitForever);
    }
    auto* native = new NativeThread(this);
    m_scheduler.setStopped(false);
    primeWakeEvent();
    m_running.store(true, std::memory_order_release);
    // Published before the thread exists, so isCurrentThread holds from its first instruction.
    m_native.store(native, std::memory_order_release);
    if (!startNativeThread(*native)) {
        m_running.store(false, std::memory_order_release);
        m_native.store(nullptr, std::memory_order_release);
        delete native;
        JUXLogA(JUXMainLogger.load(), JUX_LOG_ERROR, kLogTag, getName().CStr(),
                "Cannot create the system thread for %s; it stays stopped.", getName().CStr());
    }
}

void ManagedThread::stop(DWORD timeoutMs) {
    if (m_native.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    if (m_running.exchange(false, std::memory_order_acq_rel)) {
        // Wakes the loop so it sees running cleared, and freezes its timers.
        post(new CFSCallback00(MakeFunctor(this, &ManagedThread::onStopRequest)), false);
    }
    if (!joinNative(timeoutMs)) {
        JUXLogA(JUXMainLogger.load(), JUX_LOG_WARNING, kLogTag, getName().CStr(), "Thread %s did not end within %u ms.",
                getName().CStr(), timeoutMs);
    }
}

void ManagedThread::onStopRequest() {
    // A request left over from an earlier stop (the loop ended before taking it) finds the thread
    // running again and must not freeze the new loop's timers.
    if (!isRunning()) {
        m_scheduler.setStopped(true);
    }
}

bool ManagedThread::joinNative(DWORD timeoutMs) {
    NativeThread* native = m_native.load(std::memory_order_acquire);
    if (native == nullptr) {
        return true;
    }
    if (WaitForSingleObject(native->Handle(), timeoutMs) != WAIT_OBJECT_0) {
        return false;
    }
    m_native.store(nullptr, std::memory_order_release);
    delete native;
    return true;
}

void ManagedThread::run() {
    if (onStart()) {
        while (isRunning()) {
            runPass(true);
        }
    }
    onEnd();
}

// ---- MainThread ----

MainThread::MainThread() : ManagedThreadBase(TJUXStringA("SYNC_MAIN_THREAD")), m_uiThreadId(GetCurrentThreadId()) {}

MainThread::~MainThread() {
    std::map<std::string, std::unique_ptr<ManagedThread>> registry;
    {
        CJUXLockGuard guard(&m_registryLock);
        registry.swap(m_registry);
    }
    // Joined outside the lock: a thread ending may still ask the registry.
    registry.clear();
}

MainThread& MainThread::getInstance() {
    static MainThread instance;
    return instance;
}

bool MainThread::isCurrentThread() const { return GetCurrentThreadId() == m_uiThreadId; }

void MainThread::processPending(bool wait) {
    // A pass that starts with a timer due leaves the queue for the next pass. With a timer due at every
    // pump (a short UI timer, a slow pump) that would starve posted work for good, so a pump never
    // leaves the queue behind twice in a row: after one that did, what was queued runs first.
    const bool timerDue = timerDueNow();
    const bool queueFirst = timerDue && m_queueLeftBehind;
    if (queueFirst) {
        runQueueWhenWoken(0);
    }
    m_queueLeftBehind = timerDue && !queueFirst;
    runPass(wait);
}

ManagedThread* MainThread::getThread(const char* name) {
    std::string key = name != nullptr ? name : "";
    CJUXLockGuard guard(&m_registryLock);
    auto it = m_registry.find(key);
    if (it == m_registry.end()) {
        auto thread = std::make_unique<ManagedThread>(TJUXStringA(key.c_str(), static_cast<int64_t>(key.size())));
        it = m_registry.emplace(std::move(key), std::move(thread)).first;
    }
    return it->second.get();
}

void MainThread::removeThread(ManagedThread* thread) {
    std::unique_ptr<ManagedThread> removed;
    {
        CJUXLockGuard guard(&m_registryLock);
        for (auto it = m_registry.begin(); it != m_registry.end(); ++it) {
            if (it->second.get() == thread) {
                removed = std::move(it->second);
                m_registry.erase(it);
                break;
            }
        }
    }
    // Stopped, joined and destroyed outside the lock (removed goes out of scope here).
}

bool MainThread::isCurrentThreadStopping() {
    auto* native = dynamic_cast<NativeThread*>(CJUXThread::GetCurrent());
    if (native == nullptr) {
        return true;
    }
    ManagedThread* owner = native->owner();
    CJUXLockGuard guard(&m_registryLock);
    auto it = m_registry.find(std::string(owner->getName().CStr(), owner->getName().GetLength()));
    if (it == m_registry.end() || it->second.get() != owner) {
        return true;
    }
    return !owner->isRunning();
}
