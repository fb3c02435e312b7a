#include "engine/framework/thread_pool.h"

#include <utility>

ThreadPool::ThreadPool(const TJUXStringA& name) : m_name(name) {}

ThreadPool::~ThreadPool() {
    std::vector<std::unique_ptr<ManagedThread>> idle;
    {
        CJUXLockGuard guard(&m_lock);
        idle.swap(m_idle);
    }
    idle.clear();
}

ManagedThread* ThreadPool::acquire() {
    CJUXLockGuard guard(&m_lock);
    if (!m_idle.empty()) {
        ManagedThread* thread = m_idle.back().release();
        m_idle.pop_back();
        return thread;
    }
    auto* thread = new ManagedThread(m_name);
    thread->start();
    return thread;
}

void ThreadPool::release(ManagedThread* thread) {
    if (thread == nullptr) {
        return;
    }
    std::unique_ptr<ManagedThread> returned(thread);
    {
        CJUXLockGuard guard(&m_lock);
        if (static_cast<int32_t>(m_idle.size()) <= m_maximumIdle) {
            m_idle.push_back(std::move(returned));
        }
    }
    // A surplus worker is joined here, outside the lock, so other owners are not held up meanwhile.
}

size_t ThreadPool::idleCountForTesting() {
    CJUXLockGuard guard(&m_lock);
    return m_idle.size();
}

ExecutorThreadPool::ExecutorThreadPool() : ThreadPool(TJUXStringA("Executor Worker")) {}

ExecutorThreadPool& ExecutorThreadPool::getInstance() {
    static ExecutorThreadPool instance;
    return instance;
}
