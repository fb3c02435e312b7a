// The UI timer service on the fake clock: intervals, starts, ticks (elapsed steps, the 32-bit wrap,
// finishing, endless and overflowing ranges), table order, destroyed windows, handlers that change
// the table during a tick, and the shared thread timer's life.
#include "ui/toolkit/timer/ui_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

namespace JUX {
namespace {

using vesku::test::CreateTestWindow;
using vesku::test::FakeClock;
using vesku::test::PumpMessages;

struct Step {
    HWND window;
    UINT id;
    uint32_t from, to, position, previous;
    bool operator==(const Step&) const = default;
};

class UITimer : public ::testing::Test {
protected:
    void TearDown() override {
        for (HWND w : windows) DestroyWindow(w);
        PumpMessages();
    }
    // A window that records its animation steps; `onStep` runs inside each step message.
    HWND Window() {
        HWND w = CreateTestWindow(0, WS_OVERLAPPED, nullptr, [this](HWND self, UINT message, WPARAM wp, LPARAM lp) {
            if (message != kMsgAnimationStep) return std::optional<LRESULT>{};
            const auto* r = reinterpret_cast<const AnimationRecord*>(lp);
            steps.push_back(Step{self, static_cast<UINT>(wp), r->from, r->to, r->position, r->previous});
            if (onStep) onStep(self, static_cast<UINT>(wp));
            return std::optional<LRESULT>{0};
        });
        windows.push_back(w);
        return w;
    }
    std::vector<Step> Take() { return std::exchange(steps, {}); }

    FakeClock clock;
    CUITimerService service;
    std::vector<HWND> windows;
    std::vector<Step> steps;
    std::function<void(HWND, UINT)> onStep;
};

TEST_F(UITimer, IntervalsAreKeptBetweenTenAndTheLongestAndZeroSwitchesOff) {
    struct Case {
        uint32_t asked, kept;
    } const cases[] = {{0, 0},
                       {1, 10},
                       {5, 10},
                       {9, 10},
                       {10, 10},
                       {250, 250},
                       {0x7FFFFFFFu, 0x7FFFFFFFu},
                       {0x80000000u, 0x7FFFFFFFu},
                       {0xFFFFFFFFu, 0x7FFFFFFFu}};
    for (const Case& c : cases) {
        service.SetAnimationTimerInterval(c.asked);
        EXPECT_EQ(c.kept, service.Interval()) << c.asked;
        // A non-zero interval runs the timer even without animations.
        EXPECT_EQ(c.kept != 0, service.TimerId() != 0) << c.asked;
    }
}

TEST_F(UITimer, StartsThatCannotRunDeliverTheFinalStepAtOnce) {
    HWND w = Window();
    struct Case {
        uint32_t interval;
        AnimationRecord given;
        Step expected;  // window filled in below
    } const cases[] = {
        // Animations off: one step at the end, whatever the position.
        {0, {0, 100, 30, 7}, {nullptr, 4, 0, 100, 100, 30}},
        // Already at the end.
        {10, {0, 100, 100, 0}, {nullptr, 4, 0, 100, 100, 100}},
        // Beyond the end: clamped to it first.
        {10, {0, 100, 250, 0}, {nullptr, 4, 0, 100, 100, 100}},
        // An end below the start is raised to it; the position below the start is raised too.
        {10, {50, 20, 10, 0}, {nullptr, 4, 50, 50, 50, 50}},
    };
    for (const Case& c : cases) {
        service.SetAnimationTimerInterval(c.interval);
        service.StartAnimation(w, 4, c.given);
        Step expected = c.expected;
        expected.window = w;
        EXPECT_EQ(std::vector<Step>{expected}, Take()) << c.given.position;
        EXPECT_EQ(0u, service.AnimationCount());
    }
}

TEST_F(UITimer, AStartAtTheEndStopsTheRunningAnimationOfThatPair) {
    HWND w = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 1, {0, 100, 0, 0});
    service.StartAnimation(w, 1, {0, 100, 100, 0});
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0, 100, 100, 100})}, Take());
    EXPECT_EQ(nullptr, service.FindAnimation(w, 1));
    EXPECT_EQ(0u, service.TimerId());
}

TEST_F(UITimer, ATickAdvancesByTheWholeIntervalsElapsed) {
    HWND w = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 1, {0, 100, 0, 0});
    clock.Advance(35);
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0, 100, 3, 0})}, Take());
    // The 5 ms left over are not lost: the last advance is the tick's time, and 5 + 4 is no interval.
    clock.Advance(4);
    service.OnAnimationTimer();
    EXPECT_TRUE(Take().empty());
    clock.Advance(6);
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0, 100, 4, 3})}, Take());
}

TEST_F(UITimer, AFiveMillisecondIntervalBehavesAsTen) {
    HWND w = Window();
    service.SetAnimationTimerInterval(5);
    service.StartAnimation(w, 1, {0, 100, 0, 0});
    clock.Advance(9);
    service.OnAnimationTimer();
    EXPECT_TRUE(Take().empty());
    clock.Advance(1);
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0, 100, 1, 0})}, Take());
}

TEST_F(UITimer, ATickAcrossTheWrapOfTheTickCountAdvancesByTheElapsedTime) {
    HWND w = Window();
    clock.SetTicks(0x1'FFFF'FFF0ull);
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 1, {0, 100, 0, 0});
    clock.SetTicks(0x2'0000'0014ull);  // 36 ms later; the low 32 bits went from 0xFFFFFFF0 to 0x14
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0, 100, 3, 0})}, Take());
}

TEST_F(UITimer, AFinishedAnimationSendsItsEndLeavesTheTableAndTheEmptyTableKillsTheTimer) {
    HWND w = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 1, {0, 5, 3, 0});
    ASSERT_NE(0u, service.TimerId());
    clock.Advance(100);
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0, 5, 5, 3})}, Take());
    EXPECT_EQ(0u, service.AnimationCount());
    EXPECT_EQ(0u, service.TimerId());
    // The next start brings the timer back, counting from then.
    clock.Advance(1000);
    service.StartAnimation(w, 2, {0, 5, 0, 0});
    EXPECT_NE(0u, service.TimerId());
    clock.Advance(10);
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 2, 0, 5, 1, 0})}, Take());
}

TEST_F(UITimer, StoppingTheLastAnimationsKillsTheTimerAndSendsNothing) {
    HWND a = Window();
    HWND b = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(a, 1, {0, 100, 0, 0});
    service.StartAnimation(a, 2, {0, 100, 0, 0});
    service.StartAnimation(b, 1, {0, 100, 0, 0});
    service.StopWindowAnimations(a);
    EXPECT_EQ(1u, service.AnimationCount());
    EXPECT_NE(0u, service.TimerId());
    service.StopAnimation(b, 7);  // not running: nothing changes
    EXPECT_EQ(1u, service.AnimationCount());
    service.StopAnimation(b, 1);
    EXPECT_EQ(0u, service.TimerId());
    EXPECT_TRUE(Take().empty());
}

TEST_F(UITimer, StartingARunningPairKeepsTheRunningAnimation) {
    HWND w = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 1, {0, 100, 10, 0});
    service.StartAnimation(w, 1, {0, 500, 0, 0});
    ASSERT_NE(nullptr, service.FindAnimation(w, 1));
    EXPECT_EQ(100u, service.FindAnimation(w, 1)->to);
    clock.Advance(10);
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0, 100, 11, 10})}, Take());
}

TEST_F(UITimer, AnEndlessAnimationStepsEveryTickUntilStopped) {
    HWND w = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 3, {0, kEndlessAnimation, 0xFFFFFFF0u, 0});
    for (int tick = 0; tick < 5; ++tick) {
        clock.Advance(100);
        service.OnAnimationTimer();
    }
    // The position goes round 2^32 and keeps going.
    const std::vector<Step> got = Take();
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(0xFFFFFFFAu, got[0].position);
    EXPECT_EQ(4u, got[1].position);
    EXPECT_EQ(34u, got[4].position);
    EXPECT_NE(nullptr, service.FindAnimation(w, 3));
    service.StopAnimation(w, 3);
    clock.Advance(100);
    service.OnAnimationTimer();
    EXPECT_TRUE(Take().empty());
}

TEST_F(UITimer, AFiniteRangeWhosePositionOverflowsStartsAgainFromItsStart) {
    HWND w = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 1, {0xFFFFFF00u, 0xFFFFFFFEu, 0xFFFFFFF0u, 0});
    clock.Advance(200);  // 20 steps: 0xFFFFFFF0 + 20 passes 2^32
    service.OnAnimationTimer();
    EXPECT_EQ(std::vector<Step>{(Step{w, 1, 0xFFFFFF00u, 0xFFFFFFFEu, 0xFFFFFF00u + 20, 0xFFFFFF00u})}, Take());
    EXPECT_NE(nullptr, service.FindAnimation(w, 1));
}

TEST_F(UITimer, StepsGoByWindowThenByDescendingId) {
    HWND first = Window();
    HWND second = Window();
    if (reinterpret_cast<uintptr_t>(second) < reinterpret_cast<uintptr_t>(first)) std::swap(first, second);
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(second, 1, {0, 100, 0, 0});
    service.StartAnimation(first, 5, {0, 100, 0, 0});
    service.StartAnimation(second, 0x80000000u, {0, 100, 0, 0});  // ids compare unsigned
    service.StartAnimation(first, 7, {0, 100, 0, 0});
    clock.Advance(10);
    service.OnAnimationTimer();
    std::vector<std::pair<HWND, UINT>> order;
    for (const Step& s : Take()) order.emplace_back(s.window, s.id);
    EXPECT_EQ((std::vector<std::pair<HWND, UINT>>{{first, 7}, {first, 5}, {second, 0x80000000u}, {second, 1}}), order);
}

TEST_F(UITimer, AnimationsOfADestroyedWindowAreDroppedSilently) {
    HWND gone = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(gone, 1, {0, 100, 0, 0});
    DestroyWindow(gone);
    clock.Advance(10);
    service.OnAnimationTimer();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(0u, service.AnimationCount());
    EXPECT_EQ(0u, service.TimerId());
}

TEST_F(UITimer, HandlersMayStartAndStopAnimationsDuringATick) {
    HWND a = Window();
    HWND b = Window();
    if (reinterpret_cast<uintptr_t>(b) < reinterpret_cast<uintptr_t>(a)) std::swap(a, b);
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(a, 1, {0, 1, 0, 0});  // finishes this tick
    service.StartAnimation(b, 1, {0, 100, 0, 0});
    onStep = [&](HWND window, UINT id) {
        if (window != a || id != 1) return;
        // The table is settled before the first step: the finished entry is gone, so restarting the
        // pair takes, and stopping b's animation does not take back its prepared step.
        EXPECT_EQ(nullptr, service.FindAnimation(a, 1));
        service.StopAnimation(b, 1);
        service.StartAnimation(a, 1, {0, 100, 0, 0});
        service.StartAnimation(a, 2, {0, 100, 0, 0});
    };
    clock.Advance(10);
    service.OnAnimationTimer();
    onStep = nullptr;
    EXPECT_EQ((std::vector<Step>{{a, 1, 0, 1, 1, 0}, {b, 1, 0, 100, 1, 0}}), Take());
    EXPECT_EQ(2u, service.AnimationCount());
    EXPECT_EQ(nullptr, service.FindAnimation(b, 1));
    EXPECT_NE(0u, service.TimerId());
    clock.Advance(10);
    service.OnAnimationTimer();
    EXPECT_EQ((std::vector<Step>{{a, 2, 0, 100, 1, 0}, {a, 1, 0, 100, 1, 0}}), Take());
}

TEST_F(UITimer, TheSharedThreadTimerDrivesTheTicksThroughTheMessageLoop) {
    HWND w = Window();
    service.SetAnimationTimerInterval(10);
    service.StartAnimation(w, 1, {0, 3, 0, 0});
    for (int i = 0; i < 4; ++i) {
        clock.Advance(10);
        PumpMessages();
    }
    EXPECT_EQ((std::vector<Step>{{w, 1, 0, 3, 1, 0}, {w, 1, 0, 3, 2, 1}, {w, 1, 0, 3, 3, 2}}), Take());
    // The finished animation emptied the table and the thread timer is gone.
    EXPECT_EQ(0u, service.TimerId());
    MSG msg;
    clock.Advance(1000);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
}

TEST_F(UITimer, TwoServicesKeepTheirOwnTimers) {
    HWND w = Window();
    CUITimerService other;
    service.SetAnimationTimerInterval(10);
    other.SetAnimationTimerInterval(20);
    service.StartAnimation(w, 1, {0, 100, 0, 0});
    other.StartAnimation(w, 2, {0, 100, 0, 0});
    clock.Advance(20);
    PumpMessages();
    const std::vector<Step> got = Take();
    ASSERT_EQ(2u, got.size());
    const auto find = [&](UINT id) {
        return *std::find_if(got.begin(), got.end(), [&](const Step& s) { return s.id == id; });
    };
    EXPECT_EQ(2u, find(1).position);
    EXPECT_EQ(1u, find(2).position);
}

// A program that ends while the shared service still animates: the service's destructor runs among
// the statics at exit (the sanitizer build reports a use after free if the timer list went first).
TEST(UITimerAtExit, TheSharedServiceEndsCleanlyWithAnAnimationRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the statics start in this test's order
    EXPECT_EXIT(
        {
            CUITimerService& shared = CUITimerService::Instance();
            shared.SetAnimationTimerInterval(10);
            HWND w = CreateTestWindow(0, WS_OVERLAPPED, nullptr, [](HWND, UINT, WPARAM, LPARAM) {
                return std::optional<LRESULT>{};
            });
            shared.StartAnimation(w, 1, {0, 100, 0, 0});
            std::exit(shared.TimerId() != 0 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(AnimationRange, IsEmptyOnlyWhenAllFourValuesAreZero) {
    EXPECT_TRUE(IsAnimationRangeEmpty({}));
    EXPECT_FALSE(IsAnimationRangeEmpty({0, 0, 0, 1}));
    EXPECT_FALSE(IsAnimationRangeEmpty({1, 0, 0, 0}));
}

}  // namespace
}  // namespace JUX
