/*
 * Checks when timers fire, in which order, and how cancelling and stopping affect them, all
 * against a fake clock that moves only when a test advances it. The first group pumps a MainThread
 * object from the test itself, so one call to processPending delivers the posted requests and
 * later calls fire them. Two tests drive a bare TimerScheduler without any thread. The last group
 * uses a ManagedThread with its own loop, where Drain makes the test wait until that loop has
 * caught up before it looks at a counter.
 */
#include "engine/framework/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_test_helpers.h"
#include "platform/time/clock.h"
#include "tests/support/fake_clock.h"

namespace {

using vesku::test::Drain;
using vesku::test::FakeClock;
using vesku::test::Gate;

// Timers on the UI thread object: pumped by the test itself, so every step is deterministic.
class TimerTest : public testing::Test {
protected:
    // Milliseconds since the fixture was built, including any that a functor added by advancing
    // the clock itself.
    uint64_t Elapsed() const { return GetTickCount64() - start_; }

    // Advances the clock by 1 ms at a time, pumping after each step, up to `total` ms from the start.
    void StepTo(uint64_t total) {
        // A functor that advances the clock shortens the remaining steps and can carry the time
        // past the total.
        while (Elapsed() < total) {
            clock_.Advance(1);
            main_.processPending(false);
        }
    }

    // The order matters: start_ is read from the fake clock, which must exist first, and the clock
    // outlives main_.
    FakeClock clock_;
    MainThread main_;
    const uint64_t start_ = GetTickCount64();
};

TEST_F(TimerTest, IntervalIsMeasuredFromTheEndOfASlowCall) {
    std::vector<uint64_t> fired;
    StartTimer(main_, 1000, 0, MakeCallableFunctor<void()>([&] {
                   fired.push_back(Elapsed());
                   clock_.Advance(300);
               }));
    // Delivers the posted request. Its due time was already fixed by StartTimer, so this pass does
    // not delay it.
    main_.processPending(false);
    StepTo(3700);
    // Strictly after 1000, then 1000 after each call ended (at 1301 and 2602).
    EXPECT_EQ(fired, (std::vector<uint64_t>{1001, 2302, 3603}));
}

TEST_F(TimerTest, ClockStandingOnTheDueTimeFiresNothingAndDoesNotSpin) {
    int fired = 0;
    StartTimer(main_, 500, 0, MakeCallableFunctor<void()>([&] { ++fired; }));
    main_.processPending(false);
    clock_.Advance(500);
    // Due time and clock both read 500 from the start, and the test for firing is strictly
    // greater, so repeated passes leave the timer pending.
    for (int i = 0; i < 3; ++i) main_.processPending(false);
    EXPECT_EQ(fired, 0);

    // A waiting pass must block until the clock moves past the due time, then fire.
    std::thread mover([&] {
        vesku::platform::WaitForClockWaiters(1);
        clock_.Advance(1);
    });
    main_.processPending(true);
    mover.join();
    EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, MaximumCountOneFiresOnceAndALaterCancelIsHarmless) {
    int fired = 0;
    const int32_t id = StartTimer(main_, 10, 1, MakeCallableFunctor<void()>([&] { ++fired; }));
    main_.processPending(false);
    StepTo(100);
    // The firing at 11 ms raises the count to 1, which is no longer below the maximum of 1, so the
    // request is destroyed and not re-armed.
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(main_.pendingTimersForTesting(), 0u);
    CancelTimer(main_, id);
    // An id that was never given out takes the same path as a finished one: no list holds it and
    // no request is firing.
    CancelTimer(main_, 9999);
    EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, UnlimitedCountsZeroAndAllBitsSetKeepFiring) {
    int zero = 0;
    int allBits = 0;
    StartTimer(main_, 10, 0, MakeCallableFunctor<void()>([&] { ++zero; }));
    StartTimer(main_, 10, UINT64_MAX, MakeCallableFunctor<void()>([&] { ++allBits; }));
    main_.processPending(false);
    StepTo(55);
    // Each firing comes 11 ms after the last, 10 ms of interval and 1 to pass the due time: 11,
    // 22, 33, 44 and 55.
    EXPECT_EQ(zero, 5);
    EXPECT_EQ(allBits, 5);
}

TEST_F(TimerTest, CancelFromInsideItsOwnFunctorStopsIt) {
    int fired = 0;
    int32_t id = 0;
    // The functor reads id by reference. It can run only in a later pass, so the assignment is
    // done by then.
    id = StartTimer(main_, 10, 0, MakeCallableFunctor<void()>([&] {
                        ++fired;
                        CancelTimer(main_, id);
                    }));
    main_.processPending(false);
    StepTo(100);
    // The running request is in neither list, so the cancel lowers its maximum to 1 instead; with
    // one firing counted, the tick destroys it after the call.
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(main_.pendingTimersForTesting(), 0u);
}

TEST_F(TimerTest, FunctorCancellingAnotherTimerOfTheSameTickStopsIt) {
    std::vector<std::string> fired;
    int32_t second = 0;
    TimerRequest* a = MakeTimerRequest(main_, 10, 0, MakeCallableFunctor<void()>([&] { fired.push_back("a"); }));
    TimerRequest* b = MakeTimerRequest(main_, 10, 0, MakeCallableFunctor<void()>([&] {
                                           fired.push_back("b");
                                           CancelTimer(main_, second);
                                       }));
    second = a->id;  // b (newer, same due time) fires first and cancels a
    PostAddTimer(main_, a);
    PostAddTimer(main_, b);
    main_.processPending(false);
    StepTo(11);
    EXPECT_EQ(fired, std::vector<std::string>{"b"});
    // The tick had moved both requests to its firing list, where the cancel found a. Only b was
    // re-armed.
    EXPECT_EQ(main_.pendingTimersForTesting(), 1u);
}

TEST_F(TimerTest, EqualDueTimesFireNewestFirst) {
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) {
        // The clock stands still in this loop, so the three share one due time. Each is inserted
        // ahead of its equals, which leaves the list as 3, 2, 1.
        StartTimer(main_, 50, 1, MakeCallableFunctor<void()>([&order, i] { order.push_back(i); }));
    }
    main_.processPending(false);
    StepTo(51);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST_F(TimerTest, EarlierDueTimeFiresFirstWhateverTheOrderOfAdding) {
    std::vector<int> order;
    StartTimer(main_, 30, 1, MakeCallableFunctor<void()>([&] { order.push_back(30); }));
    StartTimer(main_, 10, 1, MakeCallableFunctor<void()>([&] { order.push_back(10); }));
    StartTimer(main_, 20, 1, MakeCallableFunctor<void()>([&] { order.push_back(20); }));
    main_.processPending(false);
    // One jump makes all three overdue at once, so a single tick has to fire them, and only the
    // sorting decides the order.
    clock_.Advance(100);
    main_.processPending(false);
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST_F(TimerTest, TimerAddedDuringATickWaitsForTheNextTick) {
    std::vector<std::string> fired;
    StartTimer(main_, 10, 1, MakeCallableFunctor<void()>([&] {
                   fired.push_back("outer");
                   // Due at once: still not fired by the tick in progress.
                   main_.addTimer(new TimerRequest(main_.nextTimerId(), 0, 1, 0,
                                                   MakeCallableFunctor<void()>([&] { fired.push_back("inner"); })));
               }));
    main_.processPending(false);
    clock_.Advance(11);
    main_.processPending(false);
    EXPECT_EQ(fired, std::vector<std::string>{"outer"});
    // The inner request went into the pending list while the tick was emptying its own firing
    // list, so it takes another pass to reach it.
    main_.processPending(false);
    EXPECT_EQ(fired, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(TimerTest, TimerIdsComeFromTheThreadsCounter) {
    // A new thread's counter gives 1 first; the request built next gets 2 even though it is never
    // posted.
    EXPECT_EQ(StartTimer(main_, 10, 1, MakeCallableFunctor<void()>([] {})), 1);
    TimerRequest* request = MakeTimerRequest(main_, 250, 3, MakeCallableFunctor<void()>([] {}));
    EXPECT_EQ(request->id, 2);
    EXPECT_EQ(request->dueTime, GetTickCount64() + 250);
    EXPECT_EQ(request->interval, 250u);
    EXPECT_EQ(request->maximumCount, 3u);
    EXPECT_EQ(request->fireCount, 0u);
    // Never handed to a thread, so the test still owns it; deleting it frees the functor too.
    delete request;
}

// File time counts in units of 100 ns, so 36,000,000,000 of them make 3600 s. The due time of 1000
// ms is on the monotonic scale and is passed at 1001 whatever the wall clock says.
TEST_F(TimerTest, WallClockJumpsDoNotMoveTimers) {
    int fired = 0;
    StartTimer(main_, 1000, 0, MakeCallableFunctor<void()>([&] { ++fired; }));
    main_.processPending(false);
    // An hour forward, then back: neither fires nor freezes anything.
    clock_.SetFileTime(FakeClock::kStartFileTime + 36'000'000'000ull);
    main_.processPending(false);
    EXPECT_EQ(fired, 0);
    clock_.SetFileTime(FakeClock::kStartFileTime - 36'000'000'000ull);
    StepTo(1001);
    EXPECT_EQ(fired, 1);
}

TEST(TimerScheduler, StoppedSchedulerFiresNothingAndHasNoDueTime) {
    FakeClock clock;
    TimerScheduler scheduler;
    int fired = 0;
    scheduler.addTimer(new TimerRequest(1, 10, 0, GetTickCount64(), MakeCallableFunctor<void()>([&] { ++fired; })));
    scheduler.setStopped(true);
    EXPECT_EQ(scheduler.dueTime(), kTimerNever);
    clock.Advance(100);
    scheduler.tick();
    EXPECT_EQ(fired, 0);
    scheduler.setStopped(false);
    scheduler.tick();
    // The tick while stopped left the request pending. It is now 100 ms late, ten intervals, yet
    // fires once because it is re-armed from the present time.
    EXPECT_EQ(fired, 1);
}

TEST(TimerScheduler, StopDuringATickPutsTheRestBackInOrder) {
    FakeClock clock;
    TimerScheduler scheduler;
    std::vector<int> fired;
    const uint64_t now = GetTickCount64();
    scheduler.addTimer(new TimerRequest(1, 10, 0, now, MakeCallableFunctor<void()>([&] {
                                            fired.push_back(1);
                                            scheduler.setStopped(true);
                                        })));
    scheduler.addTimer(new TimerRequest(2, 10, 0, now + 1, MakeCallableFunctor<void()>([&] { fired.push_back(2); })));
    scheduler.addTimer(new TimerRequest(3, 10, 0, now + 2, MakeCallableFunctor<void()>([&] { fired.push_back(3); })));
    clock.Advance(5);
    scheduler.tick();
    EXPECT_EQ(fired, std::vector<int>{1});
    // The first request is re-armed for now + 15, the clock at now + 5 plus its interval of 10.
    // The other two return unfired ahead of it, still due at now + 1 and now + 2.
    EXPECT_EQ(scheduler.pendingCount(), 3u);
    scheduler.setStopped(false);
    EXPECT_EQ(scheduler.dueTime(), now + 1);
    scheduler.tick();
    // In the second tick 2 and 3 are overdue at now + 5, while 1 waits for now + 15 and does not
    // fire again.
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

// ---- On a thread with its own loop ----

class ThreadTimerTest : public testing::Test {
protected:
    // Outlives thread_, whose destructor joins a loop that may still be waiting on this clock.
    FakeClock clock_;
    ManagedThread thread_{TJUXStringA("Timers")};
};

TEST_F(ThreadTimerTest, TimersFireOnlyAsTheFakeClockAdvances) {
    thread_.start();
    std::atomic<int> fired{0};
    StartTimer(thread_, 100, 0, MakeCallableFunctor<void()>([&] { ++fired; }));
    // Gives the loop several full passes while the clock stands still, so a timer that fired too
    // early would show.
    for (int i = 0; i < 3; ++i) Drain(thread_);
    EXPECT_EQ(fired.load(), 0);
    clock_.Advance(100);
    Drain(thread_);
    EXPECT_EQ(fired.load(), 0);
    clock_.Advance(1);
    Drain(thread_);
    EXPECT_EQ(fired.load(), 1);
    // The firing at 101 set the next due time to 201, so 101 ms more brings the clock to 202, just
    // past it.
    clock_.Advance(101);
    Drain(thread_);
    EXPECT_EQ(fired.load(), 2);
}

TEST_F(ThreadTimerTest, AdvancingTheClockWakesTheThreadInItsTimedWait) {
    thread_.start();
    Gate fired;
    StartTimer(thread_, 100, 1, MakeCallableFunctor<void()>([&] { fired.Open(); }));
    // Makes sure the request is already inserted; otherwise its own post could be what wakes the
    // thread after the clock move.
    Drain(thread_);
    // Nothing is posted now: only the clock move can end the thread's wait.
    clock_.Advance(101);
    // The gate stays open once set, so it does not matter whether the timer fires before or after
    // this wait begins.
    fired.Wait();
}

TEST_F(ThreadTimerTest, TimerAddedAndCancelledFromAnotherThreadNeverFires) {
    thread_.start();
    std::atomic<int> fired{0};
    const int32_t id = StartTimer(thread_, 100, 0, MakeCallableFunctor<void()>([&] { ++fired; }));
    // Called from outside the thread, this waits until the cancel has run there, so the clock can
    // move afterwards without a race.
    CancelTimer(thread_, id);
    clock_.Advance(1000);
    Drain(thread_);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(thread_.pendingTimersForTesting(), 0u);
}

TEST_F(ThreadTimerTest, CancelOnTheThreadReachesARequestStillQueuedBehindIt) {
    thread_.start();
    std::atomic<int> fired{0};
    // Started and cancelled inside one callback: the add is still queued behind it when the cancel runs.
    thread_.post(MakeCallback([&] {
                     const int32_t id = StartTimer(thread_, 100, 0, MakeCallableFunctor<void()>([&] { ++fired; }));
                     // Runs directly, since a waiting post from the thread to itself could not
                     // finish. The request is not in the scheduler yet, so it is dropped when its
                     // queued add runs.
                     CancelTimer(thread_, id);
                 }),
                 true);
    // Lets the queued add run and find its id already taken, before the clock moves.
    Drain(thread_);
    clock_.Advance(1000);
    Drain(thread_);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(thread_.pendingTimersForTesting(), 0u);
}

TEST_F(ThreadTimerTest, TimerOfAThreadDestroyedBeforeInsertingItIsFreed) {
    auto thread = std::make_unique<ManagedThread>(TJUXStringA("Never started"));
    // With no loop to run the post, the request stays inside its queued callback, which owns it
    // and frees it along with the thread.
    StartTimer(*thread, 100, 0, MakeCallableFunctor<void()>([] {}));
    thread.reset();  // the sanitizer reports the request if it leaked
    SUCCEED();
}

TEST_F(ThreadTimerTest, StoppedThreadFreezesItsTimers) {
    thread_.start();
    std::atomic<int> fired{0};
    StartTimer(thread_, 100, 0, MakeCallableFunctor<void()>([&] { ++fired; }));
    Drain(thread_);
    // Returns once the loop has ended, so the clock move that follows meets no running tick.
    thread_.stop(kWaitForever);
    clock_.Advance(1000);
    EXPECT_EQ(fired.load(), 0);
    thread_.start();
    Drain(thread_);
    EXPECT_EQ(fired.load(), 1);  // overdue: once, re-armed from now
    clock_.Advance(50);
    Drain(thread_);
    // Re-armed at 1000 for 1100, so at 1050 it is not yet due; the intervals missed while stopped
    // are not made up.
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(ThreadTimerTest, ConcurrentTimersFromManyThreadsFireAndCancelByCount) {
    thread_.start();
    constexpr int kThreads = 4;
    constexpr int kTimers = 50;
    std::atomic<int> fired{0};
    std::atomic<int> cancelledFired{0};
    std::vector<std::thread> creators;
    for (int t = 0; t < kThreads; ++t) {
        creators.emplace_back([&] {
            for (int i = 0; i < kTimers; ++i) {
                StartTimer(thread_, 10, 1, MakeCallableFunctor<void()>([&] { ++fired; }));
                const int32_t id = StartTimer(thread_, 10, 1, MakeCallableFunctor<void()>([&] { ++cancelledFired; }));
                // The clock does not move until the creators are joined, so no timer can fire
                // before its cancel. The wait also means that the adds this creator posted earlier
                // have been dealt with when the loop ends.
                CancelTimer(thread_, id);
            }
        });
    }
    for (auto& creator : creators) creator.join();
    clock_.Advance(100);
    Drain(thread_);
    // At 100 ms all the remaining timers are past their due time of 10. Each fires once and is
    // destroyed: 4 threads with 50 timers give 200.
    EXPECT_EQ(fired.load(), kThreads * kTimers);
    EXPECT_EQ(cancelledFired.load(), 0);
}

}  // namespace
