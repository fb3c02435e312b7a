/*
 * Wraps a system thread in an object and runs shared callbacks around its work. Registration
 * appends function pointers to a process-wide table under a mutex, while running threads walk that
 * table without it, relying on the order in which entries and counts are stored. Start hands the
 * raw object pointer to ThreadProc, which sets up id, name and thread-local pointer before any
 * callback runs, so the object has to outlive that procedure.
 */
#include "runtime/system/thread.h"

#include <mutex>

#include "platform/process/thread.h"

namespace {

struct ThreadCallbacks {
    std::atomic<JUXThreadInitCallback> init[kJUXThreadCallbackSlots] = {};
    std::atomic<JUXThreadCleanupCallback> cleanup[kJUXThreadCallbackSlots] = {};
    std::atomic<int> initCount{0};
    std::atomic<int> cleanupCount{0};
    std::mutex registering;
};

ThreadCallbacks& Callbacks() {
    // Never destroyed: library threads may still end while the process exits.
    static auto* callbacks = new ThreadCallbacks;
    return *callbacks;
}

thread_local CJUXThread* t_currentThread = nullptr;

}  // namespace

bool JUXRegisterThreadCallbacks(JUXThreadInitCallback init, JUXThreadCleanupCallback cleanup) {
    ThreadCallbacks& table = Callbacks();
    std::lock_guard lock(table.registering);
    // Relaxed loads are enough here, because the counts change only under the mutex held by this
    // function.
    const int initCount = table.initCount.load(std::memory_order_relaxed);
    const int cleanupCount = table.cleanupCount.load(std::memory_order_relaxed);
    // Both arrays are checked before either is written, so a pair is taken whole or not at all.
    // With 256 inits and 3 cleanups a pair is refused and the cleanup count stays 3.
    if ((init != nullptr && initCount >= kJUXThreadCallbackSlots) ||
        (cleanup != nullptr && cleanupCount >= kJUXThreadCallbackSlots)) {
        return false;
    }
    // Entry first, count second: a reader that sees the count also sees the entry.
    if (init != nullptr) {
        table.init[initCount].store(init, std::memory_order_release);
        table.initCount.store(initCount + 1, std::memory_order_release);
    }
    if (cleanup != nullptr) {
        table.cleanup[cleanupCount].store(cleanup, std::memory_order_release);
        table.cleanupCount.store(cleanupCount + 1, std::memory_order_release);
    }
    return true;
}

bool JUXRunThreadInit() {
    ThreadCallbacks& table = Callbacks();
    // Read once: an init callback registered during the loop is not run for this thread.
    const int count = table.initCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (!table.init[i].load(std::memory_order_acquire)()) {
            return false;
        }
    }
    return true;
}

void JUXRunThreadCleanup() {
    ThreadCallbacks& table = Callbacks();
    // With three entries the index runs 2, 1, 0; with none it starts at -1 and the loop is
    // skipped.
    for (int i = table.cleanupCount.load(std::memory_order_acquire) - 1; i >= 0; --i) {
        table.cleanup[i].load(std::memory_order_acquire)();
    }
}

void JUXSetThreadName(const char* name) { vesku::platform::SetCurrentThreadName(name); }

CJUXThread::CJUXThread(const char* name, ThreadFunction function, void* userData)
    : m_name(name), m_function(function), m_userData(userData) {}

CJUXThread::~CJUXThread() {
    if (HANDLE handle = Handle()) {
        CloseHandle(handle);
    }
}

void CJUXThread::Run() {
    if (m_function != nullptr) {
        m_function(m_userData);
    }
}

bool CJUXThread::Start() {
    // Once more only after the previous run ended; its handle is closed then, not lost.
    if (HANDLE previous = Handle()) {
        if (WaitForSingleObject(previous, 0) != WAIT_OBJECT_0) return false;
        // Cleared before the close, so Handle() does not return a closed handle and stays null if
        // creation fails below.
        m_handle.store(nullptr, std::memory_order_release);
        CloseHandle(previous);
    }
    unsigned id = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadProc, this, 0, &id);
    if (handle == 0) {
        return false;
    }
    m_threadId.store(id, std::memory_order_release);
    m_handle.store(reinterpret_cast<HANDLE>(handle), std::memory_order_release);
    return true;
}

CJUXThread* CJUXThread::GetCurrent() { return t_currentThread; }

unsigned CJUXThread::ThreadProc(void* self) {
    auto* thread = static_cast<CJUXThread*>(self);
    // The id is also stored by Start, but only once _beginthreadex returned; the thread may ask
    // for it before that.
    thread->m_threadId.store(GetCurrentThreadId(), std::memory_order_release);
    JUXSetThreadName(thread->m_name);
    // Set before the init callbacks and cleared after the cleanups, so both can call GetCurrent.
    t_currentThread = thread;
    if (JUXRunThreadInit()) {
        thread->Run();
    }
    JUXRunThreadCleanup();
    t_currentThread = nullptr;
    return 0;
}
