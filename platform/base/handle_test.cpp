/*
 * Exercises events, handles, timed waits, pauses, threads and multi-waits through the calls the
 * program itself uses. Tests that need a thread to be blocked start a real one, spin on a waiter
 * or check counter until it is inside the wait, and then signal it or advance the fake clock. That
 * order replaces sleeping: a signal or advance sent too early could leave the behaviour under test
 * unexercised or the thread waiting for good. Results cross threads through atomics or are read
 * after a join or a completed wait.
 */
#include "platform/base/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/last_error.h"
#include "platform/base/multi_wait.h"
#include "platform/process/thread.h"
#include "tests/support/fake_clock.h"

namespace {

using vesku::platform::ChecksForTesting;
using vesku::platform::Pause;
using vesku::platform::PauseChecksForTesting;
using vesku::platform::PausedThreadsForTesting;
using vesku::platform::WaitersForTesting;

// Spins (no sleeping) until `done` holds; the test's own time-out ends a hang.
template <class Pred>
void SpinUntil(Pred done) {
    while (!done()) {
        std::this_thread::yield();
    }
}

// One row: how the event is created, whether SetEvent runs before the waits, and what two waits in
// a row must return.
struct EventCase {
    const char* name;
    BOOL manualReset;
    BOOL initial;
    bool setBeforeWaits;
    DWORD firstWait;
    DWORD secondWait;
};

TEST(Events, SignalledStateAndReset) {
    // The second wait tells the two kinds apart. For "auto, set" the first wait returns
    // WAIT_OBJECT_0 and clears the flag, so the second times out; for "manual, set" the flag stays
    // and both succeed.
    const EventCase kCases[] = {
        {"manual, initially set", TRUE, TRUE, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"manual, set", TRUE, FALSE, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"manual, not set", TRUE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"auto, initially set", FALSE, TRUE, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"auto, set", FALSE, FALSE, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"auto, not set", FALSE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const EventCase& c : kCases) {
        SCOPED_TRACE(c.name);
        HANDLE event = CreateEventW(nullptr, c.manualReset, c.initial, nullptr);
        ASSERT_NE(nullptr, event);
        if (c.setBeforeWaits) {
            EXPECT_TRUE(SetEvent(event));
        }
        // A time-out of 0 puts the deadline at the current clock reading, so the wait only tests
        // the flag and cannot block.
        EXPECT_EQ(c.firstWait, WaitForSingleObject(event, 0));
        EXPECT_EQ(c.secondWait, WaitForSingleObject(event, 0));
        // Succeeds on an event that is already unsignalled too, so every row ends in the same
        // state.
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST(Events, NamedEventsAreRefused) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, u"Global\\Shared"));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
}

TEST(Handles, UnknownAndClosedHandlesAreRefused) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    // Values are handed out as 0x1000, 0x1004 and so on, so 0x1002 lies between two of them and
    // can never be in the table.
    const HANDLE kBad[] = {event, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1002)};
    for (HANDLE handle : kBad) {
        // Cleared before each call, so the code read afterwards was set by that call and not left
        // by the one before.
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(handle, 0));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        EXPECT_FALSE(SetEvent(handle));
    }
}

TEST(Handles, EveryHandleIsNew) {
    // Values are never reused: a stale handle cannot reach a newer object.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The table advances its next value on every insert and closing does not move it back, so the
    // freed number stays unused.
    EXPECT_NE(first, second);
    EXPECT_FALSE(SetEvent(first));
    CloseHandle(second);
}

TEST(EventsConcurrent, AutoResetEventReleasesExactlyOneOfTwoWaiters) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    auto waiter = [&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE));
        released.fetch_add(1);
    };
    std::thread a(waiter);
    std::thread b(waiter);
    // Both threads must be inside the wait before the signal, or the test would not show that one
    // of two blocked waiters stays behind.
    SpinUntil([&] { return WaitersForTesting(event) == 2; });

    SetEvent(event);
    SpinUntil([&] { return released.load() == 1; });
    // WaitUntil lowers the waiter count before it returns, so once released reads 1 the count has
    // already dropped from 2 to 1.
    EXPECT_EQ(1, WaitersForTesting(event));
    // The one released waiter took the signal with it.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    EXPECT_EQ(1, released.load());

    // Frees the waiter that was left; without a second signal one of the joins would never return.
    SetEvent(event);
    a.join();
    b.join();
    EXPECT_EQ(2, released.load());
    CloseHandle(event);
}

TEST(EventsConcurrent, ManualResetEventReleasesEveryWaiter) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread waiters[3];
    for (auto& t : waiters) {
        t = std::thread([&] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE)); });
    }
    SpinUntil([&] { return WaitersForTesting(event) == 3; });
    SetEvent(event);
    for (auto& t : waiters) {
        t.join();
    }
    // Three waiters have passed and the flag is still set, so a fourth wait succeeds at once.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

TEST(TimedWaitConcurrent, EndsExactlyAtTheDeadlineOfTheClock) {
    vesku::test::FakeClock clock;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Neither WAIT_OBJECT_0 nor WAIT_TIMEOUT, so reading it back means the wait has not returned.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
    // Two evaluations: on entry and once registered with the clock (no advance can be missed).
    SpinUntil([&] { return ChecksForTesting(event) >= 2; });

    clock.Advance(99);
    // The third check is the waiter looking again after the advance: at 99 of 100 ms it must go on
    // waiting.
    SpinUntil([&] { return ChecksForTesting(event) >= 3; });
    EXPECT_EQ(0xDEADu, result.load());
    EXPECT_EQ(1, WaitersForTesting(event));

    // 99 + 1 reaches the deadline exactly, and a wait ends when the clock reads at or past it.
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(WAIT_TIMEOUT, result.load());
    CloseHandle(event);
}

TEST(TimedWaitConcurrent, SignalBeforeTheDeadlineWins) {
    vesku::test::FakeClock clock;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
    SpinUntil([&] { return ChecksForTesting(event) >= 2; });
    clock.Advance(99);
    // The clock stands 1 ms short of the deadline and moves no further, so only the signal can end
    // the wait.
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result.load());
    CloseHandle(event);
}

TEST(PauseConcurrent, EndsAtTheDeadlineOfTheClock) {
    vesku::test::FakeClock clock;
    // Pauses without a stop event share one object whose check count only grows, so earlier pauses
    // in the process are already in it. The test counts from this baseline.
    const uint64_t checksBefore = PauseChecksForTesting();
    std::atomic<int> finished{0};
    std::thread sleeper([&] {
        Sleep(5000);
        finished = 1;
    });
    SpinUntil([&] { return PauseChecksForTesting() >= checksBefore + 2; });
    clock.Advance(4999);
    SpinUntil([&] { return PauseChecksForTesting() >= checksBefore + 3; });
    EXPECT_EQ(0, finished.load());
    EXPECT_EQ(1, PausedThreadsForTesting());
    clock.Advance(1);
    sleeper.join();
    EXPECT_EQ(1, finished.load());
}

TEST(PauseConcurrent, StopEventCutsItShort) {
    vesku::test::FakeClock clock;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> result{-1};
    // 1 means the full time passed, 0 that the stop event cut the pause short; the initial -1
    // means no result yet. The clock does not move during this pause, so its 60000 ms cannot run
    // out.
    std::thread sleeper([&] { result = Pause(60000, stop) ? 1 : 0; });
    SpinUntil([&] { return WaitersForTesting(stop) == 1; });
    SetEvent(stop);
    sleeper.join();
    EXPECT_EQ(0, result.load());

    // Without a signal the full time passes.
    ResetEvent(stop);
    // The first pause has already added to this event's count, hence a new baseline. The reset
    // before it matters as well: a manual-reset event would still be signalled and end the second
    // pause at once.
    const uint64_t checksBefore = ChecksForTesting(stop);
    std::thread full([&] { result = Pause(10, stop) ? 1 : 0; });
    SpinUntil([&] { return ChecksForTesting(stop) >= checksBefore + 2; });
    clock.Advance(10);
    full.join();
    EXPECT_EQ(1, result.load());
    CloseHandle(stop);
}

// Thread body the test can hold and observe: it blocks until events[0] is set, then reports
// through events[1]. The return value becomes the exit code. The array belongs to the test, so it
// must outlive the thread's last read of it.
DWORD WaitThenSet(LPVOID argument) {
    auto* events = static_cast<HANDLE*>(argument);
    WaitForSingleObject(events[0], INFINITE);
    SetEvent(events[1]);
    return 42;
}

TEST(ThreadsConcurrent, HandleIsSignalledWhenTheFunctionReturns) {
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenSet, events, 0, &id);
    ASSERT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    DWORD code = 0;
    // The thread cannot get past events[0] yet, so it is certain to be running when its code and
    // its unsignalled handle are checked.
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 0));

    SetEvent(events[0]);
    // Waiting for the thread itself also means it has finished with the events array before the
    // handles are closed and the array goes out of scope.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(42u, code);
    CloseHandle(thread);
    CloseHandle(events[0]);
    CloseHandle(events[1]);
}

TEST(ThreadsConcurrent, ClosingTheHandleEarlyIsSafe) {
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, WaitThenSet, events, 0, nullptr);
    // Drops only the handle's reference; the thread must still run to the end, which events[1]
    // shows since the thread can no longer be waited for.
    ASSERT_TRUE(CloseHandle(thread));
    SetEvent(events[0]);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(events[1], INFINITE));
    // The thread may still be inside SetEvent for events[1]. SetEvent keeps its own shared
    // reference to the event, so closing the handle here does not destroy the object under it.
    CloseHandle(events[0]);
    CloseHandle(events[1]);
}

// Stores the id as the thread itself sees it, for comparison with the id handed to the creator.
unsigned ReportId(void* argument) {
    *static_cast<DWORD*>(argument) = GetCurrentThreadId();
    return 7;
}

TEST(ThreadsConcurrent, BeginThreadReportsTheThreadsOwnId) {
    DWORD seen = 0;
    unsigned id = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, ReportId, &seen, 0, &id);
    ASSERT_NE(0u, handle);
    // The handle comes back as an integer and needs the cast. The wait has to precede the
    // comparison, because the thread writes seen at a time of its own.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE));
    EXPECT_EQ(seen, id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(reinterpret_cast<HANDLE>(handle), &code));
    EXPECT_EQ(7u, code);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

TEST(ThreadNames, LongNamesAreCutAtFifteenBytesBetweenCharacters) {
    struct Case {
        const char* name;
        const char* atTheSystem;
    };
    // The limit counts bytes, not letters: 13 letters plus the two-byte one make 15 and fit, while
    // 14 plus two make 16, so the cut falls back to 14. In these literals an escape ends at the x
    // after it; a following hex digit would be read as part of the escape.
    const Case kCases[] = {
        {"Application", "Application"},
        {"DatabaseTransactionHandlerThread", "DatabaseTransac"},
        {"0123456789012345678901234567890123456789", "012345678901234"},
        {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},  // the two-byte letter ends at byte 15
        {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},        // it would straddle the cut
    };
    // Runs on a thread of its own, so the name of the thread running the tests is left alone.
    std::thread([&] {
        for (const Case& c : kCases) {
            vesku::platform::SetCurrentThreadName(c.name);
            // Room for 15 bytes and the terminating null.
            char name[16];
            vesku::platform::GetCurrentThreadNameForTesting(name);
            EXPECT_STREQ(c.atTheSystem, name);
        }
    }).join();
}

}  // namespace

namespace {

struct MultiWaitCase {
    const char* name;
    std::vector<int> signalled;  // indexes set before the wait
    DWORD expected;
};

TEST(WaitForMultipleObjects, GivesTheLowestSignalledIndexAndTakesOnlyThatSignal) {
    // The scan starts at index 0 whatever order the events were set in, so {40, 7, 12} gives 7.
    // Index 63 is the last one the largest accepted count can reach.
    const MultiWaitCase kCases[] = {
        {"first", {0}, WAIT_OBJECT_0},
        {"last of 64", {63}, WAIT_OBJECT_0 + 63},
        {"lowest of several", {40, 7, 12}, WAIT_OBJECT_0 + 7},
    };
    for (const auto& c : kCases) {
        std::vector<HANDLE> events;
        for (int i = 0; i < 64; ++i) events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        for (int i : c.signalled) SetEvent(events[i]);
        EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 0), c.expected) << c.name;
        // The others stay signalled; the one returned was reset.
        for (int i : c.signalled) {
            const DWORD left = WaitForSingleObject(events[i], 0);
            // Only the returned event was consumed. After the row {40, 7, 12}, event 7 times out
            // here while 40 and 12 still hold their signals.
            EXPECT_EQ(left, WAIT_OBJECT_0 + i == c.expected ? WAIT_TIMEOUT : WAIT_OBJECT_0) << c.name << " " << i;
        }
        for (HANDLE event : events) CloseHandle(event);
    }
}

TEST(WaitForMultipleObjects, RefusesBadCountsWaitAllAndForeignHandles) {
    std::vector<HANDLE> events;
    // There are 65 real events, all signalled, so a count of 65 is refused for its size alone and
    // no case can fail merely because nothing was set.
    for (int i = 0; i < 65; ++i) events.push_back(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    const struct {
        const char* name;
        DWORD count;
        BOOL waitAll;
        DWORD error;
    } kCases[] = {{"none", 0, FALSE, ERROR_INVALID_PARAMETER},
                  {"65", 65, FALSE, ERROR_INVALID_PARAMETER},
                  {"wait all", 2, TRUE, ERROR_INVALID_PARAMETER}};
    for (const auto& c : kCases) {
        EXPECT_EQ(WaitForMultipleObjects(c.count, events.data(), c.waitAll, 0), WAIT_FAILED) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // The first handle is valid and signalled, yet the call fails: all handles are looked up
    // before any object is tested.
    HANDLE foreign[2] = {events[0], reinterpret_cast<HANDLE>(uintptr_t{0xdead0})};
    EXPECT_EQ(WaitForMultipleObjects(2, foreign, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE event : events) CloseHandle(event);
}

TEST(WaitForMultipleObjects, TimesOutOnTheClockAndWakesOnALaterSignal) {
    vesku::test::FakeClock clock;
    HANDLE events[3];
    for (auto& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0};
    std::thread waiter([&] { result = WaitForMultipleObjects(3, events, FALSE, 1000); });
    // The waiter computes its deadline from the clock inside the call. An advance made before that
    // would move the deadline to a later reading, and the two advances below would no longer reach
    // it.
    vesku::platform::WaitForClockWaiters(1);
    clock.Advance(999);
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));

    // Nothing orders this thread against SetEvent, and either order works: an early signal stays
    // in the event until a scan takes it, and a later one pokes the registered group.
    std::thread signalled([&] { result = WaitForMultipleObjects(3, events, FALSE, INFINITE); });
    SetEvent(events[2]);
    signalled.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 2);
    for (HANDLE event : events) CloseHandle(event);
}

}  // namespace

namespace {

// One waiter serves four signalling threads of 200 rounds each, 800 signals in all. A lost signal
// would leave the waiter and one signaller stuck, and one taken twice would spoil the counts per
// event.
TEST(WaitForMultipleObjectsConcurrent, EverySignalFromOtherThreadsIsTakenExactlyOnce) {
    constexpr int kEvents = 4;
    constexpr int kRounds = 200;
    HANDLE events[kEvents];
    for (auto& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> takenBy[kEvents] = {};
    std::atomic<int> total{0};
    std::thread waiter([&] {
        while (total.load() < kEvents * kRounds) {
            const DWORD result = WaitForMultipleObjects(kEvents, events, FALSE, INFINITE);
            // WAIT_FAILED and WAIT_TIMEOUT are both above this bound, so a failed wait leaves the
            // lambda before its result is used as an index.
            ASSERT_LT(result, WAIT_OBJECT_0 + kEvents);
            // This count is also the go-ahead for the signaller: in round 0 it spins until the
            // count is 1, in round 199 until it is 200.
            ++takenBy[result - WAIT_OBJECT_0];
            ++total;
        }
    });
    std::vector<std::thread> signallers;
    for (int i = 0; i < kEvents; ++i) {
        signallers.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                SetEvent(events[i]);
                // An auto-reset event holds one signal: the next only after this one was taken.
                SpinUntil([&] { return takenBy[i].load() > round; });
            }
        });
    }
    // A signaller ends only after its last signal was counted, so by now all 800 have been taken
    // and the waiter's loop can finish.
    for (auto& thread : signallers) thread.join();
    waiter.join();
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(takenBy[i].load(), kRounds) << i;
    for (HANDLE event : events) CloseHandle(event);
}

}  // namespace
