/*
 * Exercises the managed thread model with real system threads while timer time moves only when a
 * test advances the fake clock. Tests post callbacks that write to local variables, then check
 * those variables once a waiting post, a drain or a join shows the work is over. Where a test
 * needs a callback held in the middle of its run, one gate reports that it was entered and another
 * holds it there. The MainThread tests pump the queue by hand on the test's own thread. Locals
 * captured by reference must outlive their callback, which decides where tests wait, stop or join.
 */
#include "engine/framework/managed_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework/thread_test_helpers.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::Drain;
using vesku::test::FakeClock;
using vesku::test::Gate;
using vesku::test::SpinUntil;

// Sets a flag when destroyed, so a test sees whether a callback is gone.
class FlagOnDestroy : public ICallback {
public:
    FlagOnDestroy(std::atomic<bool>* ran, std::atomic<bool>* destroyed) : m_ran(ran), m_destroyed(destroyed) {}
    // Setting this flag apart from the one in run lets a test tell a callback that ran and was
    // destroyed from one that was discarded unrun.
    ~FlagOnDestroy() override { m_destroyed->store(true); }
    void run() override { m_ran->store(true); }

private:
    std::atomic<bool>* m_ran;
    std::atomic<bool>* m_destroyed;
};

std::vector<std::string> MessagesContaining(const CaptureLog& log, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : log.Captured()) {
        if (line.message.find(part) != std::string::npos) found.push_back(line.message);
    }
    return found;
}

// The clock is declared first, so it exists before the MainThread is built and outlives its
// destruction, which joins the registered threads. Building main_ on the test's thread makes that
// thread its UI thread, so test bodies may pump it directly.
class ManagedThreadTest : public testing::Test {
protected:
    FakeClock clock_;
    MainThread main_;
};

TEST_F(ManagedThreadTest, WaitingPostReturnsOnlyAfterTheCallbackRanAndWasDestroyed) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.start();
    std::atomic<bool> ran{false};
    std::atomic<bool> destroyed{false};
    // The post owns the callback, so nothing here deletes it. Both flags are read straight after
    // the return, with no further waiting: signalling the poster before deleting the callback
    // would let the second check fail.
    thread.post(new FlagOnDestroy(&ran, &destroyed), true);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(destroyed.load());
}

TEST_F(ManagedThreadTest, CallbacksRunOnTheThreadItself) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.start();
    bool onThread = false;
    // A plain bool is enough: the waiting post returns only after the callback is gone, so the
    // write on the worker comes before the read here.
    thread.post(MakeCallback([&] { onThread = thread.isCurrentThread(); }), true);
    EXPECT_TRUE(onThread);
    EXPECT_FALSE(thread.isCurrentThread());
}

TEST_F(ManagedThreadTest, CallbackPostedBeforeStartRunsFirst) {
    ManagedThread thread(TJUXStringA("Worker"));
    std::vector<int> order;
    // This post must not wait, since nothing would run it before start and the test would block
    // here.
    thread.post(MakeCallback([&] { order.push_back(1); }), false);
    EXPECT_EQ(thread.queuedCountForTesting(), 1u);
    thread.start();
    // Waiting for the second callback covers the first one too, because the queue runs in order.
    // That makes the unlocked vector readable on the next line.
    thread.post(MakeCallback([&] { order.push_back(2); }), true);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ManagedThreadTest, StopThenStartKeepsQueuedCallbacksAndFiresOverdueTimers) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.start();
    std::atomic<int> fired{0};
    StartTimer(thread, 100, 0, MakeCallableFunctor<void()>([&] { ++fired; }));
    // Lets the thread take the timer request before it is stopped, so the timer is already pending
    // when the clock moves.
    Drain(thread);
    thread.stop(kWaitForever);
    EXPECT_FALSE(thread.isRunning());

    std::atomic<bool> ran{false};
    thread.post(MakeCallback([&] { ran = true; }), false);
    clock_.Advance(500);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_FALSE(ran.load());

    thread.start();
    Drain(thread);
    EXPECT_TRUE(ran.load());
    // The clock moved 500 ms past a 100 ms repeating timer, yet one firing is expected, not five:
    // periods missed while the thread was stopped are not made up.
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(ManagedThreadTest, StopOfAnUnstartedThreadAndASecondStopDoNothing) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.stop(kWaitForever);
    EXPECT_FALSE(thread.isRunning());
    thread.start();
    thread.stop(kWaitForever);
    thread.stop(kWaitForever);
    EXPECT_FALSE(thread.isRunning());
    // Still usable afterwards.
    thread.start();
    bool ran = false;
    thread.post(MakeCallback([&] { ran = true; }), true);
    EXPECT_TRUE(ran);
}

// Equal thread ids show that the first native thread still carries the loop. A second loop on the
// same queue could run two callbacks at once.
TEST_F(ManagedThreadTest, SecondStartOfARunningThreadDoesNothing) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.start();
    DWORD first = 0;
    thread.post(MakeCallback([&] { first = GetCurrentThreadId(); }), true);
    thread.start();
    DWORD second = 0;
    thread.post(MakeCallback([&] { second = GetCurrentThreadId(); }), true);
    EXPECT_EQ(first, second);
}

TEST_F(ManagedThreadTest, StopWhoseTimeOutElapsesKeepsTheThreadUntilALaterStopJoinsIt) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.start();
    Gate entered;
    Gate release;
    thread.post(MakeCallback([&] {
                    entered.Open();
                    release.Wait();
                }),
                false);
    // Stopping before the callback is known to be running could let the loop end in time, and then
    // no time-out would be logged.
    entered.Wait();
    CaptureLog log;
    thread.stop(0);
    // isRunning turns false as soon as stop is requested, although the native thread is still
    // inside the callback. It does not tell that the thread has ended.
    EXPECT_FALSE(thread.isRunning());
    EXPECT_THAT(MessagesContaining(log, "did not end"), testing::SizeIs(1));

    // The gate has to open before the unlimited stop, which would otherwise wait forever for the
    // callback. That stop also ends the callback's use of the gates, which are destroyed before
    // the thread object.
    release.Open();
    thread.stop(kWaitForever);
    thread.start();
    bool ran = false;
    thread.post(MakeCallback([&] { ran = true; }), true);
    EXPECT_TRUE(ran);
}

TEST_F(ManagedThreadTest, StartAfterATimedOutStopWaitsForTheOldLoop) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.start();
    Gate entered;
    Gate release;
    std::atomic<DWORD> oldId{0};
    thread.post(MakeCallback([&] {
                    oldId = GetCurrentThreadId();
                    entered.Open();
                    release.Wait();
                }),
                false);
    entered.Wait();
    thread.stop(0);
    // start blocks this thread until the old loop has ended, and that loop is held by the gate, so
    // another thread has to open it.
    std::thread opener([&] { release.Open(); });
    thread.start();  // joins the old loop first
    opener.join();
    DWORD newId = 0;
    thread.post(MakeCallback([&] { newId = GetCurrentThreadId(); }), true);
    EXPECT_NE(newId, oldId.load());
}

// Refuses the system thread until the flag is cleared, so one object can show both the failed
// start and the retry. The flag needs no atomic: start reads it on the thread that calls it, here
// the test's own.
class RefusingThread : public ManagedThread {
public:
    using ManagedThread::ManagedThread;
    bool refuse = true;

protected:
    bool startNativeThread(NativeThread& native) override { return refuse ? false : native.Start(); }
};

TEST_F(ManagedThreadTest, StartThatCannotCreateTheThreadLogsAndStaysStoppedKeepingItsWork) {
    RefusingThread thread(TJUXStringA("Refused"));
    bool ran = false;
    thread.post(MakeCallback([&] { ran = true; }), false);
    CaptureLog log;
    thread.start();
    EXPECT_FALSE(thread.isRunning());
    const auto lines = log.Captured();
    // An assertion that ends the test on failure, because the next lines index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, JUX_LOG_ERROR);
    EXPECT_THAT(lines[0].message, testing::HasSubstr("Refused"));
    EXPECT_EQ(thread.queuedCountForTesting(), 1u);

    thread.refuse = false;
    thread.start();
    Drain(thread);
    EXPECT_TRUE(ran);
}

TEST_F(ManagedThreadTest, WaitingPostToAThreadNotRunningLogsAWarningAndWaitsForStart) {
    ManagedThread thread(TJUXStringA("Later"));
    CaptureLog log;
    std::atomic<bool> returned{false};
    std::thread poster([&] {
        thread.post(MakeCallback([] {}), true);
        returned = true;
    });
    // The warning is logged before the callback is queued, so once the count reads 1 the message
    // is already captured and the poster can only be waiting.
    SpinUntil([&] { return thread.queuedCountForTesting() == 1; });
    EXPECT_FALSE(returned.load());
    EXPECT_THAT(MessagesContaining(log, "not running"), testing::SizeIs(1));
    thread.start();
    poster.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(ManagedThreadTest, WaitingPostOnTheThreadItselfRunsAtOnce) {
    ManagedThread thread(TJUXStringA("Worker"));
    thread.start();
    std::vector<int> order;
    thread.post(MakeCallback([&] {
                    // Queuing this callback and waiting for it would block the thread on its own
                    // queue, and the outer waiting post with it. Run at once, it pushes 1 before
                    // the post returns and 2 follows.
                    thread.post(MakeCallback([&] { order.push_back(1); }), true);
                    order.push_back(2);
                }),
                true);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ManagedThreadTest, DestroyingAThreadDiscardsItsQueueAndReleasesWaitingPosters) {
    auto thread = std::make_unique<ManagedThread>(TJUXStringA("Doomed"));
    std::atomic<bool> ran{false};
    std::atomic<bool> destroyed{false};
    std::thread poster([&] { thread->post(new FlagOnDestroy(&ran, &destroyed), true); });
    // The poster must have queued its callback before the object is destroyed. Resetting earlier
    // would leave it calling post through an empty pointer.
    SpinUntil([&] { return thread->queuedCountForTesting() == 1; });
    thread.reset();
    poster.join();
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(destroyed.load());
}

// onEnd runs even when onStart refuses, while the queued callback stays unrun. The explicit stop
// matters for a subclass with overrides: the base destructor also joins, but by then the derived
// part is gone and its onEnd would no longer be reached.
TEST_F(ManagedThreadTest, OnStartRefusingEndsTheThreadBeforeItsLoop) {
    class Refusing : public ManagedThread {
    public:
        using ManagedThread::ManagedThread;
        bool onStart() override { return false; }
        void onEnd() override { ended = true; }
        std::atomic<bool> ended{false};
    } thread(TJUXStringA("NoLoop"));
    bool ran = false;
    thread.post(MakeCallback([&] { ran = true; }), false);
    thread.start();
    thread.stop(kWaitForever);
    EXPECT_TRUE(thread.ended.load());
    EXPECT_FALSE(ran);
}

// ---- Registry ----

TEST_F(ManagedThreadTest, GetThreadReturnsOneObjectPerExactName) {
    ManagedThread* app = main_.getThread("APP_THREAD");
    EXPECT_EQ(main_.getThread("APP_THREAD"), app);
    EXPECT_EQ(main_.getThread(TJUXStringA("APP_THREAD")), app);
    EXPECT_NE(main_.getThread("app_thread"), app);
    EXPECT_FALSE(app->isRunning());
    EXPECT_STREQ(app->getName().CStr(), "APP_THREAD");
    // Null reads as the empty name, so both calls give the same registered thread.
    EXPECT_EQ(main_.getThread(nullptr), main_.getThread(""));
}

TEST_F(ManagedThreadTest, IsCurrentThreadStoppingTable) {
    // Not a managed thread at all.
    EXPECT_TRUE(main_.isCurrentThreadStopping());

    ManagedThread* registered = main_.getThread("Registered");
    registered->start();
    // Starts with the value opposite to the expected one, so a callback that never ran would fail
    // the check. onLoose below does the same.
    bool onRunning = true;
    registered->post(MakeCallback([&] { onRunning = main_.isCurrentThreadStopping(); }), true);
    EXPECT_FALSE(onRunning);

    // A managed thread that is not registered (a pool worker, say).
    ManagedThread loose(TJUXStringA("Loose"));
    loose.start();
    bool onLoose = false;
    loose.post(MakeCallback([&] { onLoose = main_.isCurrentThreadStopping(); }), true);
    EXPECT_TRUE(onLoose);

    // A callback that carries on after stop began.
    Gate entered;
    Gate release;
    std::atomic<bool> afterStop{false};
    registered->post(MakeCallback([&] {
                         entered.Open();
                         release.Wait();
                         afterStop = main_.isCurrentThreadStopping();
                     }),
                     false);
    entered.Wait();
    // An unlimited stop blocks until the callback returns, and the callback waits for the gate, so
    // stop runs on its own thread. Spinning until isRunning is false ensures that the callback
    // asks only after the stop began.
    std::thread stopper([&] { registered->stop(kWaitForever); });
    SpinUntil([&] { return !registered->isRunning(); });
    release.Open();
    stopper.join();
    EXPECT_TRUE(afterStop.load());
}

// The callback takes the registry lock over and over while removeThread joins it, so joining under
// that lock would deadlock. Returning from removeThread is the real result here.
TEST_F(ManagedThreadTest, RemoveThreadReturnsWhileTheThreadPollsTheRegistry) {
    ManagedThread* worker = main_.getThread("Retrying");
    worker->start();
    Gate entered;
    std::atomic<int> polls{0};
    worker->post(MakeCallback([&] {
                     entered.Open();
                     while (!main_.isCurrentThreadStopping()) {
                         main_.getThread("Retrying");
                         ++polls;
                     }
                 }),
                 false);
    entered.Wait();
    main_.removeThread(worker);
    EXPECT_GE(polls.load(), 0);
    // The name is free again: a new thread object is registered under it.
    ManagedThread* again = main_.getThread("Retrying");
    // The poll loop may itself have registered this name again, if the removal fell between its
    // two calls. The check holds either way, as nobody starts the new object.
    EXPECT_FALSE(again->isRunning());
}

TEST_F(ManagedThreadTest, RemoveThreadIgnoresAThreadThatIsNotRegistered) {
    ManagedThread loose(TJUXStringA("Loose"));
    // The registry owns and deletes only what it registered. Deleting this stack object would be
    // fatal, so the waiting post below checks that it still works.
    main_.removeThread(&loose);
    main_.removeThread(nullptr);
    loose.start();
    bool ran = false;
    loose.post(MakeCallback([&] { ran = true; }), true);
    EXPECT_TRUE(ran);
}

TEST_F(ManagedThreadTest, RegistryTeardownStopsAndJoinsEveryThread) {
    auto main = std::make_unique<MainThread>();
    for (const char* name : {"A", "B", "C"}) {
        ManagedThread* thread = main->getThread(name);
        thread->start();
        // Waiting here proves that each loop is really running before the teardown has to stop it.
        thread->post(MakeCallback([] {}), true);
    }
    main.reset();
    SUCCEED();
}

TEST_F(ManagedThreadTest, TimerIdsCountFromOnePerThread) {
    ManagedThread a(TJUXStringA("A"));
    ManagedThread b(TJUXStringA("B"));
    EXPECT_EQ(a.nextTimerId(), 1);
    EXPECT_EQ(a.nextTimerId(), 2);
    EXPECT_EQ(b.nextTimerId(), 1);
}

TEST_F(ManagedThreadTest, SystemThreadNameIsCutWhileTheObjectKeepsTheWholeName) {
    ManagedThread thread(TJUXStringA("Storage Peer Request Thread"));
    thread.start();
    // Room for the 15 bytes the system keeps plus the terminator. The name is read inside a
    // callback because the helper asks for the calling thread's name.
    char name[16] = {};
    thread.post(MakeCallback([&] { vesku::platform::GetCurrentThreadNameForTesting(name); }), true);
    EXPECT_STREQ(name, "Storage Peer Re");
    EXPECT_STREQ(thread.getName().CStr(), "Storage Peer Request Thread");
}

// ---- MainThread ----

TEST_F(ManagedThreadTest, MainThreadRunsNothingOutsideProcessPending) {
    EXPECT_TRUE(main_.isCurrentThread());
    EXPECT_TRUE(main_.isRunning());
    EXPECT_STREQ(main_.getName().CStr(), "SYNC_MAIN_THREAD");
    bool ran = false;
    main_.post(MakeCallback([&] { ran = true; }), false);
    EXPECT_FALSE(ran);
    main_.processPending(false);
    EXPECT_TRUE(ran);
    // Nothing queued and nothing due: returns at once.
    main_.processPending(false);
}

TEST_F(ManagedThreadTest, MainThreadIsCurrentOnlyOnItsBuildingThread) {
    bool elsewhere = true;
    std::thread other([&] { elsewhere = main_.isCurrentThread(); });
    other.join();
    EXPECT_FALSE(elsewhere);
}

TEST_F(ManagedThreadTest, PassThatStartsWithATimerDueLeavesTheQueueForTheNextPass) {
    std::vector<std::string> order;
    StartTimer(main_, 10, 1, MakeCallableFunctor<void()>([&] { order.push_back("timer"); }));
    main_.processPending(false);
    // The 10 ms timer fires only when the clock is strictly past its due time, so 11 is the
    // smallest step that makes it due. After a step of 10 the pump would take the queue instead.
    clock_.Advance(11);
    main_.post(MakeCallback([&] { order.push_back("callback"); }), false);
    main_.processPending(false);
    EXPECT_EQ(order, std::vector<std::string>{"timer"});
    main_.processPending(false);
    EXPECT_EQ(order, (std::vector<std::string>{"timer", "callback"}));
}

TEST_F(ManagedThreadTest, PostedWorkRunsWhileATimerIsDueAtEveryPump) {
    // A 500 ms UI timer pumped once a second finds its timer due at the start of every pump.
    int timerRuns = 0;
    StartTimer(main_, 500, 0, MakeCallableFunctor<void()>([&] { ++timerRuns; }));
    main_.processPending(false);
    int callbacksRun = 0;
    for (int pump = 0; pump < 60; ++pump) {
        // Pump 0 starts with the timer due and leaves its callback queued. Pump 1 finds the timer
        // due again but the queue left behind, so it runs both callbacks first and then the timer.
        // The timer fires once per pump, although 1000 ms spans two of its periods.
        clock_.Advance(1000);
        main_.post(MakeCallback([&] { ++callbacksRun; }), false);
        main_.processPending(false);
    }
    EXPECT_EQ(timerRuns, 60);
    // Each callback waits at most one pump: every one but the last has run.
    EXPECT_GE(callbacksRun, 59);
    clock_.Advance(1000);
    main_.processPending(false);
    EXPECT_EQ(callbacksRun, 60);
}

TEST_F(ManagedThreadTest, WaitingPostToTheMainThreadCompletesWhenItIsPumped) {
    std::atomic<bool> returned{false};
    std::thread poster([&] {
        main_.post(MakeCallback([] {}), true);
        returned = true;
    });
    // Blocks until the post arrives. If the post came first, the wake event is still set and the
    // pump goes straight on.
    main_.processPending(true);
    // The pump can return before the poster has stored its flag, so the join must come before the
    // check.
    poster.join();
    EXPECT_TRUE(returned.load());
}

// ---- Concurrency ----

TEST_F(ManagedThreadTest, ConcurrentPostsRunInQueueOrderOneAtATime) {
    ManagedThread thread(TJUXStringA("Target"));
    thread.start();
    constexpr int kProducers = 4;
    constexpr int kPosts = 500;
    std::vector<std::vector<int>> seen(kProducers);  // touched only on the target thread
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPosts; ++i) {
                // Mixes both kinds of post: i = 0, 7, ... 497 wait, the others do not.
                const bool wait = i % 7 == 0;
                // p and i are copied because a callback that is not waited for can run after its
                // loop iteration has ended.
                thread.post(MakeCallback([&, p, i] {
                                if (inside.fetch_add(1) != 0) overlapped = true;
                                seen[p].push_back(i);
                                inside.fetch_sub(1);
                            }),
                            wait);
            }
        });
    }
    for (auto& producer : producers) producer.join();
    // The last post of each producer, i = 499, does not wait, so joining the producers is not
    // enough: callbacks may still be queued.
    Drain(thread);
    EXPECT_FALSE(overlapped.load());
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPosts));
        // Only the order within one producer is fixed. How the four producers interleave is left
        // open.
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[p][i], i);
    }
}

TEST_F(ManagedThreadTest, ConcurrentRegistryUseWhileThreadsComeAndGo) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 20;
    ManagedThread* shared = main_.getThread("APP_THREAD");
    // Despite its name this counts callbacks told that their thread is not stopping, so the
    // expected total is every round: 4 * 20 = 80.
    std::atomic<int> stoppingSeen{0};
    std::atomic<int> sameShared{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                // The worker number keeps each worker's threads its own, so no worker removes a
                // thread another one is using. The remainder reuses names: round 3 registers again
                // the name that round 0 removed.
                const std::string name = "Worker-" + std::to_string(w) + "-" + std::to_string(r % 3);
                ManagedThread* thread = main_.getThread(name.c_str());
                thread->start();
                thread->post(MakeCallback([&] {
                                 if (!main_.isCurrentThreadStopping()) ++stoppingSeen;
                             }),
                             true);
                if (main_.getThread("APP_THREAD") == shared) ++sameShared;
                main_.isCurrentThreadStopping();
                main_.removeThread(thread);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(stoppingSeen.load(), kWorkers * kRounds);
    EXPECT_EQ(sameShared.load(), kWorkers * kRounds);
}

}  // namespace
