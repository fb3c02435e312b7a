// The yardstick of the engine framework's benchmarks: the smallest sound work queue, a mutex, a
// condition variable and a deque of std::function, drained by one std::thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vesku::bench {

class StdWorkQueue {
public:
    StdWorkQueue() : m_thread([this] { Loop(); }) {}
    ~StdWorkQueue() {
        Post(nullptr);
        m_thread.join();
    }

    // A null function ends the loop.
    void Post(std::function<void()> work) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(work));
        }
        m_cv.notify_one();
    }

    // Posts and waits until the work ran.
    void PostAndWait(std::function<void()> work) {
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        Post([&] {
            work();
            std::lock_guard lock(doneMutex);
            done = true;
            doneCv.notify_one();
        });
        std::unique_lock lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }

private:
    void Loop() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return !m_queue.empty(); });
                batch.swap(m_queue);
            }
            for (auto& work : batch) {
                if (!work) return;
                work();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    std::thread m_thread;
};

}  // namespace vesku::bench
