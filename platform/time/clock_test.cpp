/*
 * Checks the clock readings and the timed wait, under a fake source and under the system's. A fake
 * clock is current from its construction until it is destroyed, so its scope decides which source
 * a test reads. The concurrent tests run the wait on another thread, hold back until that wait is
 * registered, then move the clock or signal. They join the thread before reading what it recorded,
 * so those reads need no lock.
 */
#include "platform/time/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace vesku::platform {
namespace {

TEST(Clock, TickCountWrapsWhileDifferencesStayRight) {
    test::FakeClock clock;
    // Starts 0x10 ticks below the 32-bit limit, so the advance of 0x20 crosses it: the full count
    // becomes 0x100000010 and its low half 0x10.
    clock.SetTicks(0xFFFFFFF0ull);
    const DWORD before = GetTickCount();
    FILETIME wallBefore;
    GetSystemTimeAsFileTime(&wallBefore);

    clock.Advance(0x20);

    const DWORD after = GetTickCount();
    EXPECT_EQ(0x10u, after);
    EXPECT_EQ(0x20u, after - before);
    EXPECT_EQ(32, static_cast<int32_t>(after - before));
    EXPECT_EQ(-32, static_cast<int32_t>(before - after));
    EXPECT_EQ(0x100000010ull, GetTickCount64());
    FILETIME wallAfter;
    GetSystemTimeAsFileTime(&wallAfter);
    // One tick is a millisecond, which is 10,000 wall-time intervals of 100 ns.
    EXPECT_EQ(0x20u * 10'000u, FileTimeToUint64(wallAfter) - FileTimeToUint64(wallBefore));
}

TEST(Clock, FakeMovesEveryReadingAndLeavesWithTheSystemClockBack) {
    {
        test::FakeClock clock;
        EXPECT_FALSE(IsSystemClock());
        EXPECT_EQ(test::FakeClock::kStartTicks, GetTickCount64());
        clock.SetUtcOffsetSeconds(-5 * 3600);
        EXPECT_EQ(-5 * 3600, GetUtcOffsetSeconds());
        clock.SetTicks(500);  // backwards: the wall time follows
        FILETIME wall;
        GetSystemTimeAsFileTime(&wall);
        EXPECT_EQ(test::FakeClock::kStartFileTime - (test::FakeClock::kStartTicks - 500) * 10'000,
                  FileTimeToUint64(wall));
        // Setting the wall time alone must leave the ticks where they were, at 500.
        clock.SetFileTime(kFileTimeUnixEpoch);
        GetSystemTimeAsFileTime(&wall);
        EXPECT_EQ(kFileTimeUnixEpoch, FileTimeToUint64(wall));
        EXPECT_EQ(500u, GetTickCount64());
    }
    EXPECT_TRUE(IsSystemClock());
}

TEST(Clock, SystemClockReadsTheRealWallTime) {
    // Not time(): it reads the kernel's coarse clock, which can still show the previous second.
    const auto realSeconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The wall reading is taken between two others and all three are cut to whole seconds, so
    // equality with either bound is allowed.
    const auto before = realSeconds();
    FILETIME wall;
    GetSystemTimeAsFileTime(&wall);
    const auto after = realSeconds();
    const uint64_t seconds = (FileTimeToUint64(wall) - kFileTimeUnixEpoch) / 10'000'000;
    EXPECT_GE(seconds, static_cast<uint64_t>(before));
    EXPECT_LE(seconds, static_cast<uint64_t>(after));
    const uint64_t first = GetTickCount64();
    EXPECT_LE(first, GetTickCount64());
}

TEST(ClockWait, ReturnsAtOnceWhenTheConditionHoldsOrTheDeadlinePassed) {
    test::FakeClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    EXPECT_TRUE(ClockWaitUntil(lock, cv, GetTickCount64() + 1000, [] { return true; }));
    // A deadline equal to the current reading already counts as passed. The call returns before it
    // registers or sleeps, which matters here because no other thread could move the fake clock.
    EXPECT_FALSE(ClockWaitUntil(lock, cv, GetTickCount64(), [] { return false; }));
    EXPECT_FALSE(ClockWaitUntil(lock, cv, 0, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
}

TEST(ClockWait, SystemClockDeadlineEndsTheWaitByItself) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    const uint64_t deadline = GetTickCount64() + 2;
    EXPECT_FALSE(ClockWaitUntil(lock, cv, deadline, [] { return false; }));
    EXPECT_GE(GetTickCount64(), deadline);
}

// A thread waiting on its own condition until a flag is set or the deadline comes.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
    // Starts as the opposite of a timeout's answer, so a test expecting false proves that the
    // thread stored it.
    bool result = true;
    uint64_t endedAt = 0;
    std::thread thread;

    void Start(uint64_t deadline) {
        thread = std::thread([this, deadline] {
            std::unique_lock lock(mutex);
            result = ClockWaitUntil(lock, cv, deadline, [this] { return flag; });
            endedAt = GetTickCount64();
        });
    }
    void Signal() {
        {
            // The flag changes under the waiter's mutex; otherwise the change and its notify could
            // fall between the waiter's check and its sleep, and be missed.
            std::lock_guard lock(mutex);
            flag = true;
        }
        cv.notify_all();
    }
};

TEST(ClockWaitConcurrent, NotifyEndsTheWaitWithoutTheClockMoving) {
    test::FakeClock clock;
    Waiter waiter;
    waiter.Start(kNoDeadline);
    // Without this the signal could come before the thread waits, and the test would pass without
    // a wake-up.
    WaitForClockWaiters(1);
    clock.Advance(365ull * 24 * 3600 * 1000);  // no deadline: even a year does not end it
    waiter.Signal();
    waiter.thread.join();
    EXPECT_TRUE(waiter.result);
}

TEST(ClockWaitConcurrent, DeadlineEndsTheWaitOnlyWhenTheClockReachesIt) {
    test::FakeClock clock;
    const uint64_t deadline = GetTickCount64() + 1000;
    Waiter waiter;
    waiter.Start(deadline);
    WaitForClockWaiters(1);
    // Leaves the clock one tick short: a waiter woken here finds the deadline still ahead and
    // waits again. Ending early would show in endedAt.
    clock.Advance(999);
    clock.Advance(1);
    waiter.thread.join();
    EXPECT_FALSE(waiter.result);
    EXPECT_GE(waiter.endedAt, deadline);
}

TEST(ClockWaitConcurrent, OneAdvanceWakesEveryWaiterWhoseDeadlineCame) {
    test::FakeClock clock;
    const uint64_t start = GetTickCount64();
    // Sized once and never grown: a mutex cannot be moved, and the running threads keep pointers
    // to their elements.
    std::vector<Waiter> waiters(4);
    // The deadlines lie 100, 200, 300 and 400 ticks after the start.
    for (size_t i = 0; i < waiters.size(); ++i) waiters[i].Start(start + 100 * (i + 1));
    WaitForClockWaiters(waiters.size());

    clock.Advance(250);  // the first two deadlines pass
    waiters[0].thread.join();
    waiters[1].thread.join();
    // At 250 this waiter's deadline of 300 is still ahead, so only the signal can end its wait,
    // with true.
    waiters[2].Signal();
    waiters[2].thread.join();
    clock.Advance(1000);
    waiters[3].thread.join();

    EXPECT_FALSE(waiters[0].result);
    EXPECT_FALSE(waiters[1].result);
    EXPECT_TRUE(waiters[2].result);
    EXPECT_FALSE(waiters[3].result);
    // The clock stands at 250 + 1000 when the last waiter wakes, so it records that reading and
    // not its own deadline of 400.
    EXPECT_EQ(start + 1250, waiters[3].endedAt);
}

// A test's fake clock may die while threads it paced still wait on it (a fixture tearing down after the
// body's clock): they must go on under the system clock instead of waiting for a move that never comes.
TEST(ClockWaitConcurrent, AWaiterOutlivingItsFakeClockEndsByTheSystemClock) {
    const uint64_t systemNow = GetTickCount64();
    // Held in an optional so that the clock can be destroyed while the waiter is still blocked.
    std::optional<test::FakeClock> clock;
    clock.emplace();
    clock->SetTicks(systemNow);  // one scale for the deadline under either source
    Waiter waiter;
    waiter.Start(systemNow + 20);
    WaitForClockWaiters(1);
    // Bringing the system source back wakes the registered waiter, which then sleeps for what is
    // left of its 20 ms in a wait that times out by itself.
    clock.reset();
    waiter.thread.join();
    EXPECT_FALSE(waiter.result);
    EXPECT_GE(waiter.endedAt, systemNow + 20);
}

}  // namespace
}  // namespace vesku::platform
