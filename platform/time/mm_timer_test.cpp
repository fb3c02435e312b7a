/*
 * Checks the multimedia timer calls and the thread priorities. The timer tests run on a fake
 * clock: each starts a timer, waits until the clock has a waiter, then advances time by hand and
 * looks at an event that the timer signals. The priority tests work on real scheduler state, so
 * each runs on a thread of its own and what it changes ends with that thread.
 */
#include "platform/time/mm_timer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/process/thread_priority.h"
#include "tests/support/fake_clock.h"

namespace {

using vesku::test::FakeClock;

TEST(MmTimer, DevCapsOfferMillisecondPeriods) {
    TIMECAPS caps{};
    ASSERT_EQ(TIMERR_NOERROR, timeGetDevCaps(&caps, sizeof caps));
    EXPECT_EQ(1u, caps.wPeriodMin);
    EXPECT_GE(caps.wPeriodMax, 1000u);
    EXPECT_EQ(MMSYSERR_INVALPARAM, timeGetDevCaps(&caps, 4));
    EXPECT_EQ(MMSYSERR_INVALPARAM, timeGetDevCaps(nullptr, sizeof caps));
}

TEST(MmTimer, ThePeriodicTimerPulsesOnlyAsTheFakeClockAdvances) {
    FakeClock clock;
    // Auto-reset and unsignalled at first: a successful wait consumes the signal, so the
    // zero-timeout wait after it shows that there was just one pulse.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const MMRESULT id =
        timeSetEvent(10, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE);
    ASSERT_NE(0u, id);
    // Has to come before the first Advance, so that the timer is already waiting when time moves.
    vesku::platform::WaitForClockWaiters(1);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    clock.Advance(10);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    // A jump over several periods gives one pulse, and the period goes on from there.
    clock.Advance(35);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE));
    // The clock stands 45 ms after the start; 5 more reach 50, still a multiple of 10, so the jump
    // over 20, 30 and 40 did not shift the schedule.
    clock.Advance(5);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE));
    EXPECT_EQ(TIMERR_NOERROR, timeKillEvent(id));
    EXPECT_EQ(MMSYSERR_INVALPARAM, timeKillEvent(id));
    clock.Advance(100);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

std::atomic<int> g_calls{0};
HANDLE g_called = nullptr;
// Adds the user value instead of 1, so the total also proves that the value arrived: one call with
// 3 gives 3, a second would give 6. The total changes before the event is set, so a woken waiter
// sees it.
void CountCall(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    g_calls += static_cast<int>(user);
    SetEvent(g_called);
}

TEST(MmTimer, AOneShotTimerCallsItsFunctionOnce) {
    FakeClock clock;
    g_calls = 0;
    g_called = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const MMRESULT id = timeSetEvent(50, 0, &CountCall, 3, TIME_ONESHOT);
    ASSERT_NE(0u, id);
    vesku::platform::WaitForClockWaiters(1);
    clock.Advance(49);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(g_called, 0));
    clock.Advance(1);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_called, INFINITE));
    clock.Advance(500);
    EXPECT_EQ(TIMERR_NOERROR, timeKillEvent(id));  // waits for the thread: a second call would be in
    EXPECT_EQ(3, g_calls.load());
    CloseHandle(g_called);
    EXPECT_EQ(0u, timeSetEvent(0, 0, &CountCall, 0, TIME_PERIODIC));
    EXPECT_EQ(0u, timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC));
}

// On Linux the nice value belongs to a thread, so getpriority is given the kernel's thread id.
pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

TEST(ThreadPriority, TimeCriticalTakesTheLowestAllowedNiceValueAndNeverARealTimeClass) {
    std::thread([] {
        errno = 0;
        const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(Tid()));
        const BOOL raised = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        const int after = getpriority(PRIO_PROCESS, static_cast<id_t>(Tid()));
        if (raised) {
            // The minimum covers a thread that started below the allowed limit: it keeps its nice
            // value.
            EXPECT_EQ(std::min(before, vesku::platform::LowestAllowedNice()), after);
            EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, GetThreadPriority(GetCurrentThread()));
        } else {
            // Refused without the privilege: the thread keeps what it had.
            EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
            EXPECT_EQ(before, after);
        }
        EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
    }).join();
}

TEST(ThreadPriority, OnlyTheCallingThreadAndNamedPrioritiesAreAccepted) {
    std::thread([] {
        EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(1234), THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST));
        EXPECT_EQ(THREAD_PRIORITY_LOWEST, GetThreadPriority(GetCurrentThread()));
        EXPECT_EQ(THREAD_PRIORITY_ERROR_RETURN, GetThreadPriority(reinterpret_cast<HANDLE>(1234)));
    }).join();
}

}  // namespace
