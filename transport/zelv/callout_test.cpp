/*
 * Checks the timer wheel through ZelvBase in two ways. ZelvWheelManual steps the ticks by hand
 * with RunTicks, so exact firing ticks and their order can be compared; ZelvTickThread lets the
 * base's own thread tick while a FakeClock is moved. In both, NumberedTimer::Fire writes its
 * number and the current tick into a shared Firings, which the tests then read. Ticks pass only
 * while a tunnel is counted, so AddTunnel has to come before any tick is expected.
 */
#include "transport/zelv/callout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "transport/zelv/zelv_base.h"

namespace {

using vesku::test::FakeClock;

// Notes the tick at which each timer fired.
struct Firings {
    // Set by the fixtures once Init has succeeded; Note reads the clock through it and a
    // self-arming timer finds the wheel through it.
    ZelvBase* base = nullptr;
    std::mutex mutex;
    std::vector<std::pair<int, uint32_t>> fired;  // (timer number, tick)

    void Note(int number) {
        // With the timer thread, Note runs there while the test reads from its own thread, so both
        // sides take the mutex.
        std::lock_guard<std::mutex> hold(mutex);
        fired.emplace_back(number, base->Ticks());
    }
    // Returns a copy, so the caller can compare it while further timers fire.
    std::vector<std::pair<int, uint32_t>> Taken() {
        std::lock_guard<std::mutex> hold(mutex);
        return fired;
    }
};

struct NumberedTimer {
    ZelvTimer timer;
    Firings* firings = nullptr;
    int number = 0;
    int rearmDelay = 0;  // > 0: the function arms its own timer again
    static void Fire(void* self) {
        auto* t = static_cast<NumberedTimer*>(self);
        t->firings->Note(t->number);
        // Runs on the ticking thread inside Process. Arming here is possible because the wheel
        // calls functions with its lock released.
        if (t->rearmDelay > 0) t->firings->base->Wheel().Arm(&t->timer, t->rearmDelay, &Fire, t);
    }
};

class ZelvWheelManual : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base_.Init());
        firings_.base = &base_;
        // Without a counted tunnel RunTicks would do nothing. The hand-stepped tests therefore
        // start with one.
        base_.AddTunnel();
    }
    NumberedTimer& Timer(int number) {
        // Each timer is allocated on its own because the wheel keeps pointers to it and callers
        // keep references; growth of the vector moves the owners, not the timers.
        timers_.emplace_back(std::make_unique<NumberedTimer>());
        timers_.back()->firings = &firings_;
        timers_.back()->number = number;
        return *timers_.back();
    }
    void Arm(NumberedTimer& timer, int32_t delay) {
        base_.Wheel().Arm(&timer.timer, delay, &NumberedTimer::Fire, &timer);
    }

    ZelvBase base_{ZelvBaseOptions{.manualTicks = true}};
    Firings firings_;
    std::vector<std::unique_ptr<NumberedTimer>> timers_;
};

using Fired = std::vector<std::pair<int, uint32_t>>;

TEST_F(ZelvWheelManual, DelaysZeroAndOneFireAtTheNextTickAndLongDelaysExactlyAtTheirs) {
    const uint32_t start = base_.Ticks();
    Arm(Timer(0), 0);
    Arm(Timer(1), 1);
    Arm(Timer(2), -5);
    Arm(Timer(8192), 8192);
    Arm(Timer(20000), 20000);
    ASSERT_EQ(1, base_.RunTicks(1));
    // Delays 0 and -5 are raised to 1, so three timers share a tick. They fire in the reverse of
    // the order in which they were armed, since Arm puts a timer at the head of its slot.
    EXPECT_EQ((Fired{{2, start + 1}, {1, start + 1}, {0, start + 1}}), firings_.Taken());
    // Together with the first tick this makes 8191, one short of the due tick. A delay of 8192 is
    // one full turn of the wheel, so the timer sits in the slot of the starting tick.
    ASSERT_EQ(8190, base_.RunTicks(8190));
    EXPECT_EQ(3u, firings_.Taken().size());
    base_.RunTicks(1);
    ASSERT_EQ(4u, firings_.Taken().size());
    EXPECT_EQ(std::make_pair(8192, start + 8192), firings_.Taken()[3]);
    // Brings the clock to start + 19999. The slot of the 20000 timer has been walked twice by
    // then, at start + 3616 and start + 11808, and the timer had to stay in it both times.
    base_.RunTicks(20000 - 8192 - 1);
    EXPECT_EQ(4u, firings_.Taken().size());
    base_.RunTicks(1);
    ASSERT_EQ(5u, firings_.Taken().size());
    EXPECT_EQ(std::make_pair(20000, start + 20000), firings_.Taken()[4]);
}

TEST_F(ZelvWheelManual, ARearmedTimerFiresOnlyAtItsNewTimeAndAStoppedOneNever) {
    const uint32_t start = base_.Ticks();
    NumberedTimer& moved = Timer(1);
    NumberedTimer& stopped = Timer(2);
    Arm(moved, 5);
    Arm(stopped, 5);
    base_.RunTicks(2);
    // Two ticks have passed, so the new due tick is start + 12. The old one at start + 5 falls
    // within the run below and must stay silent.
    Arm(moved, 10);
    EXPECT_TRUE(base_.Wheel().Stop(&stopped.timer, false));
    // Already unlinked and not running, so there is nothing to wait for and Stop returns false
    // even with wait set.
    EXPECT_FALSE(base_.Wheel().Stop(&stopped.timer, true));
    base_.RunTicks(30);
    EXPECT_EQ((Fired{{1, start + 12}}), firings_.Taken());
    EXPECT_FALSE(base_.Wheel().IsPending(&moved.timer));
}

TEST_F(ZelvWheelManual, TwoHundredFiftyTimersDueOnOneTickAllFire) {
    // More timers than kExaminedBeforeYield, so the walk has to give up the lock and resume within
    // one slot. With the 50 added below, the slot holds 300 and the walk yields at the 100th,
    // 200th and 300th timer.
    for (int i = 0; i < 250; ++i) Arm(Timer(i), 7);
    // Timers of the same slot due a round later stay.
    for (int i = 250; i < 300; ++i) Arm(Timer(i), 7 + 8192);
    base_.RunTicks(7);
    EXPECT_EQ(250u, firings_.Taken().size());
    base_.RunTicks(8192);
    EXPECT_EQ(300u, firings_.Taken().size());
}

TEST_F(ZelvWheelManual, ATimerRearmingItselfFiresEveryPeriod) {
    const uint32_t start = base_.Ticks();
    NumberedTimer& periodic = Timer(1);
    periodic.rearmDelay = 3;
    Arm(periodic, 3);
    // Ten ticks hold the firings at 3, 6 and 9 and leave the timer pending for 12. The Stop below
    // takes it out, so the next ten ticks add nothing.
    base_.RunTicks(10);
    EXPECT_EQ((Fired{{1, start + 3}, {1, start + 6}, {1, start + 9}}), firings_.Taken());
    base_.Wheel().Stop(&periodic.timer, false);
    base_.RunTicks(10);
    EXPECT_EQ(3u, firings_.Taken().size());
}

TEST_F(ZelvWheelManual, NoTickWithoutACountedTunnel) {
    NumberedTimer& timer = Timer(1);
    Arm(timer, 1);
    // Brings the count of tunnels back to zero. The timer stays armed, and because the clock
    // stands still as well, it fires on the first tick after a tunnel returns.
    base_.RemoveTunnel();
    const uint32_t start = base_.Ticks();
    EXPECT_EQ(0, base_.RunTicks(5));
    EXPECT_EQ(start, base_.Ticks());
    EXPECT_TRUE(firings_.Taken().empty());
    base_.AddTunnel();
    EXPECT_EQ(1, base_.RunTicks(1));
    EXPECT_EQ(1u, firings_.Taken().size());
}

// The tick hook runs after the wheel on every tick.
TEST_F(ZelvWheelManual, TheTickHookRunsOnEveryTickAfterTheWheel) {
    struct Hook {
        Firings* firings;
        std::vector<uint32_t> ticks;
        static void Run(void* self, uint32_t tick) {
            auto* hook = static_cast<Hook*>(self);
            hook->ticks.push_back(tick);
            // The hook notes itself as -1 in the same list as the timers, which makes the order
            // within a tick visible: at start + 2 the entry of timer 1 comes before that of the
            // hook.
            hook->firings->Note(-1);
        }
    } hook{&firings_, {}};
    base_.SetTickHook(&Hook::Run, &hook);
    const uint32_t start = base_.Ticks();
    Arm(Timer(1), 2);
    base_.RunTicks(3);
    EXPECT_EQ((std::vector<uint32_t>{start + 1, start + 2, start + 3}), hook.ticks);
    EXPECT_EQ((Fired{{-1, start + 1}, {1, start + 2}, {-1, start + 2}, {-1, start + 3}}), firings_.Taken());
}

// A timer function that holds until the stopping thread waits for it.
TEST_F(ZelvWheelManual, StoppingARunningTimerWithWaitReturnsAfterItsFunctionConcurrent) {
    struct Blocking {
        ZelvTimer timer;
        ZelvCalloutWheel* wheel;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        static void Fire(void* self) {
            auto* b = static_cast<Blocking*>(self);
            // Tells the main thread that the function is running. It then holds on until Stop is
            // counted as waiting, so the stop is certain to meet a running timer and not a pending
            // or finished one.
            b->started = true;
            while (b->wheel->StopWaitersForTesting() == 0) std::this_thread::yield();
            b->done = true;
        }
    } blocking;
    blocking.wheel = &base_.Wheel();
    base_.Wheel().Arm(&blocking.timer, 1, &Blocking::Fire, &blocking);
    // The function blocks the thread that ticks, so the ticks and the stop each need a thread of
    // their own.
    std::thread ticker([&] { base_.RunTicks(1); });
    while (!blocking.started) std::this_thread::yield();
    // Written by the stopper right after Stop returns and read here after join, so it needs no
    // atomic.
    bool doneWhenStopped = false;
    std::thread stopper([&] {
        base_.Wheel().Stop(&blocking.timer, true);
        doneWhenStopped = blocking.done;
    });
    stopper.join();
    ticker.join();
    EXPECT_TRUE(doneWhenStopped);
    // Stop from the function itself never waits for itself.
    struct Self {
        ZelvTimer timer;
        ZelvCalloutWheel* wheel;
        // Starts as true, so the false expected at the end can only come from Stop. If Stop waited
        // here, the function would be waiting for its own return and RunTicks would not come back.
        bool stopped = true;
        static void Fire(void* self) {
            auto* s = static_cast<Self*>(self);
            s->stopped = s->wheel->Stop(&s->timer, true);
        }
    } self;
    self.wheel = &base_.Wheel();
    base_.Wheel().Arm(&self.timer, 1, &Self::Fire, &self);
    base_.RunTicks(1);
    EXPECT_FALSE(self.stopped);
}

// ---- The timer thread on the fake clock ----

class ZelvTickThread : public testing::Test {
protected:
    // Adds no tunnel, unlike the manual fixture, because these tests choose for themselves when
    // ticking begins.
    void SetUp() override {
        ASSERT_TRUE(base_.Init());
        firings_.base = &base_;
    }
    void TearDown() override { base_.Cleanup(); }
    // Moves the clock by n periods and returns once their ticks are processed.
    void AdvanceTicks(uint32_t n) {
        // Worked out before the clock moves; afterwards the timer thread may already have advanced
        // the tick count, and the target would lie too far ahead.
        const uint32_t target = base_.Ticks() + n;
        clock_.Advance(uint64_t{n} * ZelvBase::kTickMs);
        base_.WaitForTickProcessed(target);
    }
    void Arm(NumberedTimer& timer, int32_t delay) {
        base_.Wheel().Arm(&timer.timer, delay, &NumberedTimer::Fire, &timer);
    }

    // Declared before base_, so the fake clock exists when the base is constructed and is
    // destroyed after it.
    FakeClock clock_;
    ZelvBase base_;
    Firings firings_;
};

TEST_F(ZelvTickThread, NoTickWithoutATunnelAndTicksResumeWithOne) {
    clock_.Advance(1000);
    // A second of clock time passes with no tunnel counted and yields no ticks.
    EXPECT_EQ(0u, base_.Ticks());
    base_.AddTunnel();
    base_.WaitUntilTicking();
    AdvanceTicks(3);
    EXPECT_EQ(3u, base_.Ticks());
    // A wake between periods adds nothing until the period is whole.
    clock_.Advance(5);
    // The 5 ms left over from the previous step plus one period still make a single tick, so the
    // count goes from 3 to 4.
    AdvanceTicks(1);
    EXPECT_EQ(4u, base_.Ticks());
    base_.RemoveTunnel();
    base_.WaitUntilTicking(false);
    // This time passes while no tunnel is counted and is not made up later: after the next
    // AddTunnel the count continues from 4 and reaches 6 with two periods.
    clock_.Advance(500);
    EXPECT_EQ(4u, base_.Ticks());
    base_.AddTunnel();
    base_.WaitUntilTicking();
    AdvanceTicks(2);
    EXPECT_EQ(6u, base_.Ticks());
    base_.RemoveTunnel();
}

TEST_F(ZelvTickThread, ALateWakeOfFivePeriodsAdvancesFiveTicksAndFiresWhatIsDueInOrder) {
    base_.AddTunnel();
    base_.WaitUntilTicking();
    NumberedTimer timers[6];
    for (int i = 0; i < 6; ++i) {
        timers[i].firings = &firings_;
        timers[i].number = i + 1;
        Arm(timers[i], i + 1);
    }
    // One jump of the clock covers five periods. The firings below carry the ticks 1 to 5 and not
    // five times 5, so the base steps through the ticks singly and runs the wheel at each. Timer 6
    // is due one tick later and stays pending.
    AdvanceTicks(5);
    EXPECT_EQ(5u, base_.Ticks());
    EXPECT_EQ((Fired{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}), firings_.Taken());
    AdvanceTicks(1);
    EXPECT_EQ(6u, firings_.Taken().size());
    base_.RemoveTunnel();
}

}  // namespace
