// Timers: periods, replacement, retrieval order, stalls, killing, thread timers, forged WM_TIMERs,
// waits that a due timer ends, and posts from another thread while a timer is due.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using ::testing::ElementsAre;

// Everything retrievable now, dispatched, as (window, message, wParam) triples.
struct Got {
    HWND window;
    UINT message;
    WPARAM wParam;
    // ElementsAre compares whole entries through this operator.
    bool operator==(const Got&) const = default;
};
std::vector<Got> Drain() {
    std::vector<Got> got;
    MSG msg;
    // Messages posted during a dispatch are drained as well. Taking a timer moves its due time
    // past the fake clock's present, so a timer cannot keep this loop going while the clock stands
    // still.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        got.push_back(Got{msg.hwnd, msg.message, msg.wParam});
        DispatchMessageW(&msg);
    }
    return got;
}
int TimersIn(const std::vector<Got>& got) {
    int count = 0;
    for (const Got& g : got) count += g.message == WM_TIMER ? 1 : 0;
    return count;
}

// A TIMERPROC has no parameter for a test's own data, so its calls are recorded in globals. SetUp
// resets the count for each test.
std::atomic<int> g_procCalls{0};
std::atomic<HWND> g_procWindow{nullptr};
void CountingProc(HWND window, UINT, UINT_PTR, DWORD) {
    g_procWindow = window;
    ++g_procCalls;
}
void OtherProc(HWND, UINT, UINT_PTR, DWORD) {}

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        g_procCalls = 0;
        window = CreateTestWindow(0, WS_OVERLAPPED, nullptr, [this](HWND, UINT message, WPARAM, LPARAM) {
            // This counts only timers that reach the window's procedure; those with a TIMERPROC
            // are counted by CountingProc. The empty result leaves the message to default
            // handling.
            if (message == WM_TIMER) ++windowTimers;
            return std::optional<LRESULT>{};
        });
        Drain();
    }
    void TearDown() override {
        DestroyWindow(window);
        Drain();
    }
    FakeClock clock;
    HWND window = nullptr;
    int windowTimers = 0;
};

TEST_F(Timers, PeriodsAreKeptBetweenTheShortestAndTheLongest) {
    struct Case {
        UINT asked;
        uint64_t runs;
    };
    // Each case expects nothing one tick before the period and exactly one timer at it. The last
    // three together advance the clock by 6442450941 ticks, so due times must not wrap at 32 bits.
    const Case cases[] = {{0, 10},
                          {5, 10},
                          {10, 10},
                          {11, 11},
                          {1000, 1000},
                          {0x7FFFFFFFu, 0x7FFFFFFFu},
                          {0x80000000u, 0x7FFFFFFFu},
                          {0xFFFFFFFFu, 0x7FFFFFFFu}};
    for (const Case& c : cases) {
        ASSERT_EQ(7u, SetTimer(window, 7, c.asked, nullptr));
        clock.Advance(c.runs - 1);
        EXPECT_EQ(0, TimersIn(Drain())) << c.asked;
        clock.Advance(1);
        EXPECT_THAT(Drain(), ElementsAre(Got{window, WM_TIMER, 7})) << c.asked;
        EXPECT_TRUE(KillTimer(window, 7));
    }
}

// Set again at 60, the timer is due at 160, so nothing comes at 120. Timer 2 is set at 160 and due
// at 210, timer 1 is due again at 260, and the drain at 260 finds one of each.
TEST_F(Timers, SettingTheSameWindowAndIdAgainRestartsTheTimer) {
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(60);
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(60);
    EXPECT_EQ(0, TimersIn(Drain()));
    clock.Advance(40);
    EXPECT_EQ(1, TimersIn(Drain()));
    // A second id on the same window is a timer of its own.
    SetTimer(window, 2, 50, nullptr);
    clock.Advance(100);
    EXPECT_EQ(2, TimersIn(Drain()));
    EXPECT_EQ(3, windowTimers);  // a timer without a procedure goes to the window's
}

// The timer is due before either message is posted, yet it still comes last.
TEST_F(Timers, ATimerIsMadeOnlyWhenNothingElseIsRetrievable) {
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(100);
    PostMessageW(window, WM_USER, 0, 0);
    PostMessageW(window, WM_USER + 1, 0, 0);
    EXPECT_THAT(Drain(), ElementsAre(Got{window, WM_USER, 0}, Got{window, WM_USER + 1, 0}, Got{window, WM_TIMER, 1}));
}

// Ten periods pass before the first drain but give one message. It is taken at 1000, so the next
// is due at 1100, not at a leftover multiple of the old schedule.
TEST_F(Timers, AStallGivesOneTimerAndTheNextIsAPeriodAfterIt) {
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(1000);
    EXPECT_EQ(1, TimersIn(Drain()));
    clock.Advance(99);
    EXPECT_EQ(0, TimersIn(Drain()));
    clock.Advance(1);
    EXPECT_EQ(1, TimersIn(Drain()));
}

TEST_F(Timers, APeekWithoutRemovingLeavesTheTimerDue) {
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(100);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), msg.message);
    // The peek did not restart the period, so the first drain still finds the timer; removing it
    // leaves nothing for the second.
    EXPECT_EQ(1, TimersIn(Drain()));
    EXPECT_EQ(0, TimersIn(Drain()));
}

// The first filter shuts out WM_TIMER and the second the timer's window. The third peek succeeds
// because the refused ones left the timer due.
TEST_F(Timers, FiltersThatLeaveOutTheTimerOrItsWindowGetNone) {
    HWND other = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(100);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 10, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&msg, other, 0, 0, PM_REMOVE));
    EXPECT_TRUE(PeekMessageW(&msg, window, WM_TIMER, WM_TIMER, PM_REMOVE));
    DestroyWindow(other);
}

// A due timer is not yet a queued message, so killing it or destroying its window before retrieval
// leaves nothing to deliver.
TEST_F(Timers, KilledTimersAndDeadWindowsGetNone) {
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(100);
    EXPECT_TRUE(KillTimer(window, 1));
    EXPECT_EQ(0, TimersIn(Drain()));
    EXPECT_FALSE(KillTimer(window, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    HWND doomed = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    SetTimer(doomed, 1, 100, nullptr);
    clock.Advance(100);
    DestroyWindow(doomed);
    EXPECT_EQ(0, TimersIn(Drain()));
    clock.Advance(100);
    EXPECT_EQ(0, TimersIn(Drain()));
}

TEST_F(Timers, ThreadTimersGetANewIdEachAndRunTheirProcedure) {
    std::set<UINT_PTR> ids;
    for (int i = 0; i < 5; ++i) ids.insert(SetTimer(nullptr, 0, 100, &CountingProc));
    UINT_PTR otherThreads = 0;
    // Joining at once makes the worker's id ready to read, and that thread's timer remains in the
    // table after the thread has ended.
    std::thread([&] { otherThreads = SetTimer(nullptr, 0, 100, &CountingProc); }).join();
    ids.insert(otherThreads);
    EXPECT_EQ(6u, ids.size());
    EXPECT_EQ(0u, ids.count(0));

    clock.Advance(100);
    auto got = Drain();
    EXPECT_EQ(5, TimersIn(got));  // the other thread's timer is its own
    for (const Got& g : got) EXPECT_EQ(nullptr, g.window);
    EXPECT_EQ(5, g_procCalls.load());
    EXPECT_EQ(nullptr, g_procWindow.load());

    // Setting a live thread timer's id again replaces it rather than adding one.
    const UINT_PTR first = *ids.begin() == otherThreads ? *std::next(ids.begin()) : *ids.begin();
    // The id is live in this thread, so the same value comes back instead of a new one.
    EXPECT_EQ(first, SetTimer(nullptr, first, 300, &CountingProc));
    // The set includes the other thread's id. That call fails here and leaves its timer in place,
    // which the next check relies on to show that thread timers are matched by thread.
    for (UINT_PTR id : ids) KillTimer(nullptr, id);
    EXPECT_FALSE(KillTimer(nullptr, otherThreads));  // not this thread's
}

TEST_F(Timers, OnlyTheWindowsOwnThreadSetsItsTimers) {
    // One promise hands the window over and the other keeps its thread, and so the window, alive
    // until the refused SetTimer has been checked.
    std::promise<HWND> made;
    std::promise<void> finished;
    std::thread owner([&] {
        HWND theirs = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
        made.set_value(theirs);
        finished.get_future().wait();
        DestroyWindow(theirs);
    });
    HWND theirs = made.get_future().get();
    EXPECT_EQ(0u, SetTimer(theirs, 1, 100, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    finished.set_value();
    owner.join();
    // With the window destroyed the owner lookup returns 0, so the error is the lookup's and not
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(0u, SetTimer(theirs, 1, 100, nullptr));  // gone now
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
}

TEST_F(Timers, AForgedTimerMessageCallsNothing) {
    // No timer at all.
    PostMessageW(window, WM_TIMER, 1, reinterpret_cast<LPARAM>(&CountingProc));
    PostThreadMessageW(GetCurrentThreadId(), WM_TIMER, 1, reinterpret_cast<LPARAM>(&CountingProc));
    // A live timer with that id, but another procedure.
    SetTimer(window, 2, 1000, &OtherProc);
    PostMessageW(window, WM_TIMER, 2, reinterpret_cast<LPARAM>(&CountingProc));
    // The clock has not moved, so the only WM_TIMERs drained are the three posted ones. None may
    // reach a procedure or the window, as the two counts below show.
    Drain();
    EXPECT_EQ(0, g_procCalls.load());
    EXPECT_EQ(0, windowTimers);

    // A real one calls its procedure, not the window's; killed, the message it left calls nothing.
    SetTimer(window, 3, 100, &CountingProc);
    clock.Advance(100);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_EQ(1, g_procCalls.load());
    EXPECT_EQ(window, g_procWindow.load());
    KillTimer(window, 3);
    // The same message is dispatched a second time. Its procedure pointer is unchanged, but the
    // timer behind it is gone, so the count must stay at 1.
    DispatchMessageW(&msg);
    EXPECT_EQ(1, g_procCalls.load());
    EXPECT_EQ(0, windowTimers);
}

TEST_F(Timers, AWaitingGetMessageEndsWhenTheClockMakesATimerDue) {
    SetTimer(window, 1, 250, nullptr);
    std::thread mover([&] {
        // The clock moves only once a thread is waiting on it, so the timer comes due during the
        // wait in GetMessageW and not before it.
        platform::WaitForClockWaiters(1);
        clock.Advance(250);
    });
    MSG msg;
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    mover.join();
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), msg.message);
    EXPECT_EQ(FakeClock::kStartTicks + 250, static_cast<uint64_t>(msg.time) + 0);
}

// The worker moves the clock at i = 0, 10, 20 and so on, 30 times in all, so timers come due while
// posts are still arriving. No post may be lost or reordered by that.
TEST_F(Timers, ConcurrentPostsFromAWorkerWhileATimerIsDue) {
    SetTimer(window, 1, 10, nullptr);
    constexpr int kPosts = 300;
    std::thread worker([&] {
        for (int i = 0; i < kPosts; ++i) {
            PostMessageW(window, WM_USER, static_cast<WPARAM>(i), 0);
            if (i % 10 == 0) clock.Advance(10);
        }
        // This marks the end: posts are retrieved in order, so when it arrives all 300 others have
        // been seen.
        PostMessageW(window, WM_USER + 1, 0, 0);
    });
    std::vector<WPARAM> posts;
    std::vector<DWORD> timerTimes;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        if (msg.message == WM_USER) posts.push_back(msg.wParam);
        if (msg.message == WM_TIMER) timerTimes.push_back(msg.time);
        DispatchMessageW(&msg);
        if (msg.message == WM_USER + 1) break;
    }
    // The join comes before the first ASSERT, because returning from the test with a joinable
    // thread would terminate the process.
    worker.join();
    ASSERT_EQ(static_cast<size_t>(kPosts), posts.size());
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(static_cast<WPARAM>(i), posts[static_cast<size_t>(i)]);
    // However the threads met, two WM_TIMERs are never less than a period apart.
    for (size_t i = 1; i < timerTimes.size(); ++i) EXPECT_GE(timerTimes[i] - timerTimes[i - 1], 10u);
    // The timer lives on after the storm.
    clock.Advance(10);
    // The last retrieval set the due time at most 10 ticks ahead, so this step makes the timer
    // due. If it was already overdue, there is still only one message.
    EXPECT_EQ(1, TimersIn(Drain()));
}

}  // namespace
}  // namespace vesku::test
