// The waits that serve sends: MsgWaitForMultipleObjectsEx and PeekMessageW limited to sends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/base/multi_wait.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

// A window whose procedure answers WM_USER with 42 and notes the thread it ran on.
struct Receiver {
    // Both counters are declared before the window, so they are initialised before its procedure
    // can run.
    std::atomic<DWORD> servedOn{0};
    std::atomic<int> served{0};
    // The procedure captures this, so a Receiver must stay where it was built. An empty optional
    // means the procedure gives no answer of its own.
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr, [this](HWND, UINT message, WPARAM, LPARAM) {
        if (message != WM_USER) return std::optional<LRESULT>();
        servedOn = GetCurrentThreadId();
        ++served;
        return std::optional<LRESULT>(42);
    });
    // The destructor body runs before the members go, so the window is gone while the counters its
    // procedure writes still exist.
    ~Receiver() { DestroyWindow(window); }
};

// The worker stays blocked in SendMessageW until this thread runs the procedure, and this thread
// is inside the wait. The event is set only after the send returns, so WAIT_OBJECT_0 shows that
// the wait itself served the send.
TEST(MessageWaitConcurrent, WaitServesAWorkersSendAndKeepsWaitingForItsObject) {
    FakeClock clock;
    Receiver receiver;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<LRESULT> answer{0};
    std::thread worker([&] {
        answer = SendMessageW(receiver.window, WM_USER, 0, 0);
        SetEvent(done);
    });
    // Sends are not what the mask asks for, and serving one does not end the wait: only the object does.
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjectsEx(1, &done, INFINITE, QS_SENDMESSAGE, 0));
    worker.join();
    EXPECT_EQ(42, answer.load());
    EXPECT_EQ(1, receiver.served.load());
    EXPECT_EQ(GetCurrentThreadId(), receiver.servedOn.load());
    CloseHandle(done);
}

TEST(MessageWaitConcurrent, PostFromAWorkerEndsTheWaitAfterItsSendWasServed) {
    FakeClock clock;
    Receiver receiver;
    // It is never signalled, so index 0 cannot end the wait. With one handle, messages are
    // reported as index 1, WAIT_OBJECT_0 + 1.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] {
        SendMessageW(receiver.window, WM_USER, 0, 0);
        PostMessageW(receiver.window, WM_USER + 1, 7, 0);
    });
    DWORD result = WAIT_FAILED;
    // The send alone never ends it; the post after it does.
    while ((result = MsgWaitForMultipleObjectsEx(1, &never, INFINITE, QS_ALLINPUT, 0)) == WAIT_OBJECT_0 + 1) {
        MSG msg;
        // The range takes only the worker's post. If some other message ended the wait, the peek
        // finds nothing and the loop waits again.
        if (PeekMessageW(&msg, nullptr, WM_USER + 1, WM_USER + 1, PM_REMOVE)) {
            EXPECT_EQ(7u, msg.wParam);
            break;
        }
    }
    EXPECT_EQ(WAIT_OBJECT_0 + 1, result);
    worker.join();
    EXPECT_EQ(1, receiver.served.load());
    CloseHandle(never);
}

// A timeout of 0 makes each call a single look. With no handles, the index for messages is 0, so
// success is plain WAIT_OBJECT_0.
TEST(MessageWait, QueuedMessagesEndTheWaitOnlyWithInputAvailable) {
    FakeClock clock;
    Receiver receiver;
    PostMessageW(receiver.window, WM_USER + 2, 0, 0);
    EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0));
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
    // A mask without posted messages ignores them.
    EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE));
    PumpMessages();
}

TEST(MessageWaitConcurrent, TimedWaitEndsWhenTheFakeClockPassesItsDeadline) {
    FakeClock clock;
    // WAIT_FAILED also stands for "still waiting": the clock loop below runs until the waiter
    // stores another value.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        entered = true;
        // The 500 ms count from the moment the wait begins, which may be after some advances. If
        // two steps of 100 have passed by then, the seventh step ends the wait.
        result = MsgWaitForMultipleObjectsEx(1, &never, 500, QS_ALLINPUT, 0);
        CloseHandle(never);
    });
    while (!entered) std::this_thread::yield();
    // Advances until the waiter took its deadline and saw it pass; each advance wakes it.
    while (result == WAIT_FAILED) clock.Advance(100);
    waiter.join();
    EXPECT_EQ(WAIT_TIMEOUT, result.load());
}

TEST(MessageWait, BadArgumentsFail) {
    // One slot is kept for the message queue, so MAXIMUM_WAIT_OBJECTS handles are already one too
    // many. The null entries play no part in that check.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {};
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(MAXIMUM_WAIT_OBJECTS, handles, 0, QS_ALLINPUT, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A count of 1 is allowed, so this failure comes from the handle itself.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
    EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(1, &bogus, 0, QS_ALLINPUT, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

// The post is queued before the worker starts, so each peek in the loop has a message it could
// wrongly return. The worker's send completes only when one of those peeks runs the procedure,
// which then lets the loop end.
TEST(MessageWaitConcurrent, PeekLimitedToSendsServesThemAndReturnsNoPost) {
    Receiver receiver;
    PostMessageW(receiver.window, WM_USER + 3, 0, 0);
    std::atomic<bool> sent{false};
    std::thread worker([&] {
        SendMessageW(receiver.window, WM_USER, 0, 0);
        sent = true;
    });
    MSG msg{};
    while (!sent) EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE));
    worker.join();
    EXPECT_EQ(1, receiver.served.load());
    // The post is still queued for an ordinary look.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_USER + 3), msg.message);
}

TEST(MessageWait, PeekLimitedToPostsSkipsInputKinds) {
    Receiver receiver;
    PostMessageW(receiver.window, WM_USER + 4, 0, 0);
    MSG msg{};
    // PM_NOREMOVE leaves the queue as it was, so the next peek tests the same post with the other
    // mask.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_INPUT));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE));
    EXPECT_EQ(static_cast<UINT>(WM_USER + 4), msg.message);
}

}  // namespace
}  // namespace vesku::test
