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
    // Declared before the guard: workers that cannot serve are destroyed (joined) outside the lock.
    std::vector<std::unique_ptr<ManagedThread>> unusable;
    CJUXLockGuard guard(&m_lock);
    while (!m_idle.empty()) {
        std::unique_ptr<ManagedThread> thread = std::move(m_idle.back());
        m_idle.pop_back();
        // Stopped by someone while it was out, or idle since: a job posted to it would never run.
        if (thread->isRunning()) {
            return thread.release();
        }
        unusable.push_back(std::move(thread));
    }
    std::unique_ptr<ManagedThread> thread = makeWorker();
    thread->start();
    if (!thread->isRunning()) {
        // start has logged why; the caller gets no worker rather than one that never runs its job.
        unusable.push_back(std::move(thread));
        return nullptr;
    }
    return thread.release();
}

std::unique_ptr<ManagedThread> ThreadPool::makeWorker() { return std::make_unique<ManagedThread>(m_name); }

void ThreadPool::release(ManagedThread* thread) {
    if (thread == nullptr) {
        return;
    }
    std::unique_ptr<ManagedThread> returned(thread);
    {
        CJUXLockGuard guard(&m_lock);
        if (returned->isRunning() && static_cast<int32_t>(m_idle.size()) <= m_maximumIdle) {
            m_idle.push_back(std::move(returned));
        }
    }
    // A surplus or stopped worker is joined here, outside the lock, so other owners are not held up.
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
