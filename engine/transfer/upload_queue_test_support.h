// An upload queue of the peer tests: every job it is given runs at once on a thread of its own, as the
// real queue's workers would run it; finish() ends them and deletes them.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/sync/storage_peer_seams.h"

namespace vesku::test {

class ThreadedUploadQueue : public IFSUploadQueue {
public:
    ~ThreadedUploadQueue() override { finish(); }
    void start() override {}
    void stop() override {}
    void addJob(std::unique_ptr<IFSUploadJob> job) override {
        std::lock_guard lock(m_lock);
        IFSUploadJob* raw = job.get();
        m_jobs.push_back(std::move(job));
        m_threads.emplace_back([raw] { raw->run(); });
    }
    void dropJobs(uint64_t) override {}
    void removeFileJobs(uint64_t, const TJUXStringW&) override {}
    void suspendShare(uint64_t) override {}
    void resumeShare(uint64_t) override {}
    uint64_t releaseWaitingJobs(uint64_t) override { return 0; }
    void getShareTotals(uint64_t, std::set<uint64_t>&, uint64_t&, uint64_t&) override {}

    // Waits for every job (aborting them first when asked) and deletes them.
    void finish(bool abortFirst = false) {
        std::vector<std::thread> threads;
        std::vector<std::unique_ptr<IFSUploadJob>> jobs;
        {
            std::lock_guard lock(m_lock);
            threads.swap(m_threads);
            jobs.swap(m_jobs);
        }
        if (abortFirst) {
            for (auto& job : jobs) job->abort();
        }
        for (std::thread& t : threads) t.join();
    }
    // The job given last, as the type the test made it; null before any.
    template <typename Job>
    Job* last() {
        std::lock_guard lock(m_lock);
        return m_jobs.empty() ? nullptr : static_cast<Job*>(m_jobs.back().get());
    }

private:
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<IFSUploadJob>> m_jobs;
};

// A session's own queue handing every job to a ThreadedUploadQueue that outlives the session.
class ForwardingUploadQueue : public IFSUploadQueue {
public:
    explicit ForwardingUploadQueue(ThreadedUploadQueue& to) : m_to(to) {}
    void start() override {}
    void stop() override {}
    void addJob(std::unique_ptr<IFSUploadJob> job) override { m_to.addJob(std::move(job)); }
    void dropJobs(uint64_t) override {}
    void removeFileJobs(uint64_t, const TJUXStringW&) override {}
    void suspendShare(uint64_t) override {}
    void resumeShare(uint64_t) override {}
    uint64_t releaseWaitingJobs(uint64_t) override { return 0; }
    void getShareTotals(uint64_t, std::set<uint64_t>&, uint64_t&, uint64_t&) override {}

private:
    ThreadedUploadQueue& m_to;
};

}  // namespace vesku::test
