/*
 * Exercises the pool of idle threads through its acquire and release cycle, mostly on a fresh
 * ExecutorThreadPool for each test rather than the process-wide instance. A worker is borrowed as
 * a raw pointer, given a waiting job to prove that its loop serves, and handed back from the
 * test's or an owner's thread. The idle count then shows whether release kept or destroyed it. One
 * test swaps in a pool whose workers refuse to start, and the last lets several owners compete for
 * the same pool.
 */
#include "engine/framework/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/framework/thread_test_helpers.h"
#include "tests/support/fake_clock.h"

namespace {

class ThreadPoolTest : public testing::Test {
protected:
    // Declared before the pool, so it is destroyed after it: the idle workers are joined while the
    // clock still exists.
    vesku::test::FakeClock clock_;
    ExecutorThreadPool pool_;
};

TEST_F(ThreadPoolTest, AcquireOnAnEmptyPoolStartsAnExecutorWorker) {
    ManagedThread* worker = pool_.acquire();
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(worker->isRunning());
    EXPECT_STREQ(worker->getName().CStr(), "Executor Worker");
    bool ran = false;
    worker->post(MakeCallback([&] { ran = worker->isCurrentThread(); }), true);
    EXPECT_TRUE(ran);
    pool_.release(worker);
    EXPECT_EQ(pool_.idleCountForTesting(), 1u);
}

TEST_F(ThreadPoolTest, LastReleasedThreadComesBackFirst) {
    ManagedThread* first = pool_.acquire();
    ManagedThread* second = pool_.acquire();
    EXPECT_NE(first, second);
    pool_.release(first);
    pool_.release(second);
    // Both sit in the idle list as first, second; acquire takes from the back, so second comes out
    // before first.
    EXPECT_EQ(pool_.acquire(), second);
    EXPECT_EQ(pool_.acquire(), first);
    pool_.release(first);
    pool_.release(second);
}

TEST_F(ThreadPoolTest, KeepsSevenIdleThreadsAndDestroysTheNextReleased) {
    std::vector<ManagedThread*> workers;
    for (int i = 0; i < 8; ++i) workers.push_back(pool_.acquire());
    for (int i = 0; i < 6; ++i) pool_.release(workers[i]);
    EXPECT_EQ(pool_.idleCountForTesting(), 6u);
    pool_.release(workers[6]);  // 6 idle: kept
    EXPECT_EQ(pool_.idleCountForTesting(), 7u);
    // release compares the size before it adds: 6 <= 6 still keeps a worker, 7 <= 6 does not.
    pool_.release(workers[7]);  // 7 idle: destroyed (the sanitizer reports it if it leaked)
    EXPECT_EQ(pool_.idleCountForTesting(), 7u);
    EXPECT_EQ(pool_.acquire(), workers[6]);
    pool_.release(workers[6]);
}

TEST_F(ThreadPoolTest, ReleasedWorkerKeepsRunningJobs) {
    ManagedThread* worker = pool_.acquire();
    pool_.release(worker);
    ManagedThread* again = pool_.acquire();
    ASSERT_EQ(again, worker);
    int ran = 0;
    again->post(MakeCallback([&] { ++ran; }), true);
    EXPECT_EQ(ran, 1);
    pool_.release(again);
}

TEST_F(ThreadPoolTest, WorkerStoppedBeforeItsReleaseIsNeverHandedOutAgain) {
    ManagedThread* worker = pool_.acquire();
    worker->stop(kWaitForever);
    pool_.release(worker);
    // The pointers are not compared, because a new worker may be allocated at the address of the
    // destroyed one.
    ManagedThread* next = pool_.acquire();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->isRunning());
    int ran = 0;
    next->post(MakeCallback([&] { ++ran; }), true);
    EXPECT_EQ(ran, 1);
    pool_.release(next);
}

// A pool whose new workers cannot get a system thread.
class RefusingPool : public ThreadPool {
public:
    RefusingPool() : ThreadPool(TJUXStringA("Executor Worker")) {}

protected:
    class RefusedWorker : public ManagedThread {
    public:
        using ManagedThread::ManagedThread;

    protected:
        bool startNativeThread(NativeThread&) override { return false; }
    };
    // Called by acquire under the pool lock; name() takes no lock, so it can be used here.
    std::unique_ptr<ManagedThread> makeWorker() override { return std::make_unique<RefusedWorker>(name()); }
};

TEST_F(ThreadPoolTest, AcquireGivesNoWorkerWhenItsThreadCannotStart) {
    RefusingPool pool;
    EXPECT_EQ(pool.acquire(), nullptr);
    EXPECT_EQ(pool.idleCountForTesting(), 0u);
}

TEST_F(ThreadPoolTest, ConcurrentOwnersAcquireAndReleaseWorkers) {
    constexpr int kOwners = 6;
    constexpr int kJobs = 30;
    std::atomic<int> jobs{0};
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
        owners.emplace_back([&] {
            for (int j = 0; j < kJobs; ++j) {
                ManagedThread* worker = pool_.acquire();
                // The waiting post ends the job before release, so no worker goes back to the pool
                // with this job pending.
                worker->post(MakeCallback([&] { ++jobs; }), true);
                pool_.release(worker);
            }
        });
    }
    for (auto& owner : owners) owner.join();
    EXPECT_EQ(jobs.load(), kOwners * kJobs);
    EXPECT_LE(pool_.idleCountForTesting(), 7u);
}

}  // namespace
