// The executor scheduler's own cost: no-op jobs per second through the schedulers (one share of
// 10,000 paths; 50 shares of 200 paths), beside the same functors run by a plain pool of three
// std::threads over a mutex, a condition variable and a deque (three: a share's executor limit).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "engine/framework/thread_pool.h"
#include "engine/transfer/executor_scheduler.h"

namespace {

// Measures what it costs to hand over jobs that do nothing. The benchmark thread sets a countdown
// in Finish, queues that many jobs and blocks in wait() until the last one has called done(). On
// the scheduler side NoopMaker turns a queued record into a NoopJob, whose run() counts down; on
// the reference side PlainPool's threads run a lambda that does the same.
constexpr int kJobs = 10000;

// Counts finished jobs and wakes the bench when all are done.
struct Finish {
    // fetch_sub returns the value before the subtraction, so 1 marks the call that reached zero,
    // and that call alone notifies. The lock is needed: without it the notification could fall
    // between the waiter's check and its sleep, and be lost.
    void done() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(mutex);
            cv.notify_all();
        }
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return remaining.load(std::memory_order_acquire) == 0; });
    }
    std::atomic<int> remaining{0};
    std::mutex mutex;
    std::condition_variable cv;
};

class NoopJob : public ExecutorJob {
public:
    explicit NoopJob(Finish& finish) : m_finish(finish) {}
    bool run() override {
        m_finish.done();
        return true;
    }

private:
    Finish& m_finish;
};

class NoopMaker : public IFSExecutorJobMaker {
public:
    explicit NoopMaker(Finish& finish) : m_finish(finish) {}
    std::unique_ptr<ExecutorJob> makeJob(std::unique_ptr<ExecutorJob> record) override {
        auto job = std::make_unique<NoopJob>(m_finish);
        job->remote = record->remote;
        job->sourceClientId = record->sourceClientId;
        return job;
    }

private:
    Finish& m_finish;
};

// Says yes to everything, because a job that did not run would never reach done() and wait() would
// not return.
class AlwaysNeeded : public IFSRemoteChangeCommitter {
public:
    bool isExecutionNeeded(ExecutorJob&) override { return true; }
    bool commitRemoteChange(const FileState&, uint64_t, FileState&, bool) override { return true; }
};

void RunSchedulers(benchmark::State& state, int shares) {
    // Declared before the pool and so destroyed after it. wait() can see zero and return while the
    // last done() is still about to take the mutex, so this object must outlive the workers.
    Finish finish;
    NoopMaker maker(finish);
    AlwaysNeeded changes;
    ThreadPool pool(TJUXStringA("Executor Worker"));
    TransferServices services;
    services.changes = &changes;
    services.pool = &pool;
    std::vector<std::unique_ptr<ExecutorScheduler>> schedulers;
    for (int s = 0; s < shares; ++s) {
        schedulers.push_back(std::make_unique<ExecutorScheduler>(static_cast<uint64_t>(s + 1), services, maker));
    }
    // The path texts are made once: the rows measure the scheduling, not the string building.
    std::vector<TJUXStringW> paths;
    // The number of shares must divide kJobs. 50 shares get 200 paths each, but 3 would get 3,333
    // each, one job short of the countdown, and wait() would block for good.
    for (int i = 0; i < kJobs / shares; ++i) {
        TJUXStringW path(u"folder/file");
        path.AppendUInt64(static_cast<uint64_t>(i));
        paths.push_back(path);
    }
    uint64_t version = 0;
    for (auto _ : state) {
        // Set before the first job is added, since a worker may finish a job while others are
        // still being queued.
        finish.remaining = kJobs;
        for (int s = 0; s < shares; ++s) {
            for (const TJUXStringW& path : paths) {
                auto record = std::make_unique<ExecutorJob>();
                // The version rises across shares and iterations, so a path that comes round again
                // carries a higher one than before.
                record->remote = FileState(0, static_cast<uint64_t>(s + 1), path, false, false, 1, ++version, 0);
                record->sourceClientId = ~uint64_t{0};
                schedulers[static_cast<size_t>(s)]->addJob(std::move(record));
            }
        }
        finish.wait();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
    // Ends the schedulers while the pool, the maker and the committer they were given still exist.
    schedulers.clear();
}

void BM_SchedulerOneShare(benchmark::State& state) { RunSchedulers(state, 1); }
BENCHMARK(BM_SchedulerOneShare)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SchedulerFiftyShares(benchmark::State& state) { RunSchedulers(state, 50); }
BENCHMARK(BM_SchedulerFiftyShares)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: three threads draining one mutex + condition-variable queue of std::function.
class PlainPool {
public:
    PlainPool() {
        for (int i = 0; i < 3; ++i) m_threads.emplace_back([this] { Loop(); });
    }
    ~PlainPool() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto& thread : m_threads) thread.join();
    }
    void Post(std::function<void()> work) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(work));
        }
        m_cv.notify_one();
    }

private:
    void Loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                // An empty queue after the wait means that m_stop is set. Work still queued at
                // that point is run first, so the destructor drains the queue before its joins
                // finish.
                if (m_queue.empty()) return;
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Runs outside the lock, so the three threads can work in parallel and Post is not
            // held up.
            work();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

void BM_PlainPool(benchmark::State& state) {
    Finish finish;
    PlainPool pool;
    for (auto _ : state) {
        finish.remaining = kJobs;
        for (int i = 0; i < kJobs; ++i) pool.Post([&finish] { finish.done(); });
        finish.wait();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_PlainPool)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

using vesku::bench::kHigherIsBetter;

VESKU_BENCH_ROW("executors: no-op jobs, one share of 10,000 paths",
                {"BM_SchedulerOneShare/real_time", "items_per_second"}, {"BM_PlainPool/real_time", "items_per_second"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("executors: no-op jobs, 50 shares of 200 paths",
                {"BM_SchedulerFiftyShares/real_time", "items_per_second"},
                {"BM_PlainPool/real_time", "items_per_second"}, kHigherIsBetter, 0);
