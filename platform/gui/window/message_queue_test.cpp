// Message queues: retrieval order, filters, errors, hooks, sends across threads and waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::MessageFilter;
using platform::gui::QueueSlot;
using ::testing::ElementsAre;

// A source with a list of ready messages and an optional due tick.
class ListSource : public platform::gui::QueueSource {
public:
    // Installs the object as the source of its slot and keeps the one it replaces. The messages
    // are handed out in the order given here, by the first match.
    ListSource(QueueSlot slot, std::deque<MSG> messages) : m_slot(slot), m_messages(std::move(messages)) {
        m_previous = platform::gui::SetQueueSource(slot, this);
    }
    // Puts the replaced source back. Two sources on one slot must therefore go in reverse order of
    // construction, as locals do, or the slot would be left pointing at a destroyed one.
    ~ListSource() override { platform::gui::SetQueueSource(m_slot, m_previous); }
    // The thread id is ignored, so whichever thread asks gets the messages. Without remove the
    // message stays in the list and the next call finds it again.
    bool Next(DWORD, const MessageFilter& filter, bool remove, MSG* msg) override {
        std::lock_guard lock(m_lock);
        // With m_readyAt at 0 this never holds anything back, since an unsigned tick cannot be
        // below 0. A tick equal to m_readyAt already counts as ready.
        if (GetTickCount64() < m_readyAt) return false;
        for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
            if (!platform::gui::FilterAccepts(filter, it->hwnd, it->message)) continue;
            *msg = *it;
            // The message has to be copied out before this, and the loop left right after, because
            // erasing invalidates the iterator.
            if (remove) m_messages.erase(it);
            return true;
        }
        return false;
    }
    // Tells a waiting thread when to look again. The internal 0 is translated, because as a tick
    // it would read as long overdue.
    uint64_t NextDueTick(DWORD) override {
        std::lock_guard lock(m_lock);
        return m_readyAt == 0 ? platform::kNoDeadline : m_readyAt;
    }
    void ReadyAt(uint64_t tick) {
        std::lock_guard lock(m_lock);
        m_readyAt = tick;
    }

private:
    QueueSlot m_slot;
    // Guards m_messages and m_readyAt. The slot and the previous source are set in the constructor
    // and not changed again.
    std::mutex m_lock;
    std::deque<MSG> m_messages;
    uint64_t m_readyAt = 0;
    platform::gui::QueueSource* m_previous;
};

// Takes messages off the queue without dispatching them, so no window procedure sees them. Zero
// for both min and max means no range. WM_QUIT appears in the result like the others, because
// PeekMessageW returns TRUE for it where GetMessageW would return 0.
std::vector<UINT> DrainMessages(HWND filter = nullptr, UINT min = 0, UINT max = 0) {
    std::vector<UINT> seen;
    MSG msg;
    while (PeekMessageW(&msg, filter, min, max, PM_REMOVE)) seen.push_back(msg.message);
    return seen;
}

// Everything is set up in an order that differs from the expected one, so the result can only come
// from the ranking of the kinds and not from the time of arrival.
TEST(MessageQueue, RetrievalOrderIsPostedInputQuitPaintTimer) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    ListSource timer(QueueSlot::kTimer, {MSG{window, WM_TIMER, 1, 0, 0, {}}});
    ListSource paint(QueueSlot::kPaint, {MSG{window, WM_PAINT, 0, 0, 0, {}}});
    ListSource input(QueueSlot::kInput, {MSG{window, WM_KEYDOWN, 0, 0, 0, {}}});
    // Quit is requested before the two posts and still has to come out after them and after the
    // key message.
    PostQuitMessage(3);
    PostMessageW(window, WM_USER, 0, 0);
    PostMessageW(window, WM_USER + 1, 0, 0);
    EXPECT_THAT(DrainMessages(), ElementsAre(WM_USER, WM_USER + 1, WM_KEYDOWN, WM_QUIT, WM_PAINT, WM_TIMER));
    DestroyWindow(window);
}

TEST(MessageQueue, FiltersTakeOneKindOfAWindowTreeAndKeepTheRestInOrder) {
    HWND dialog = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HWND control = CreateTestWindow(0, WS_CHILD, dialog);
    HWND other = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    struct Post {
        HWND window;
        UINT message;
    };
    // Filtering on dialog and 1398 matches the first, third and sixth entries: the child control
    // counts as part of the dialog's tree. The others fail on the window, on the number, or on
    // having no window at all.
    const Post posts[] = {{dialog, 1398},  {other, 1398},  {control, 1398}, {dialog, 1399},
                          {control, 1400}, {dialog, 1398}, {nullptr, 1398}};
    for (const Post& post : posts) PostMessageW(post.window, post.message, 0, 0);
    EXPECT_THAT(DrainMessages(dialog, 1398, 1398), ElementsAre(1398u, 1398u, 1398u));
    std::vector<std::pair<HWND, UINT>> rest;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) rest.emplace_back(msg.hwnd, msg.message);
    // A null window filter also takes the message posted without a window, so it closes the list.
    EXPECT_THAT(rest, ElementsAre(std::pair{other, 1398u}, std::pair{dialog, 1399u}, std::pair{control, 1400u},
                                  std::pair{static_cast<HWND>(nullptr), 1398u}));
    // Destroying the dialog takes its child control with it.
    DestroyWindow(dialog);
    DestroyWindow(other);
}

TEST(MessageQueue, TakingOneKindOutOfManyKeepsTheRestAndLaterPostsInOrder) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    // Even numbers go out as WM_USER and odd ones as WM_USER + 1, 100 of each. The wParam carries
    // the posting index, so order can be checked after the kinds are separated.
    for (int i = 0; i < 200; ++i) PostMessageW(window, WM_USER + (i % 2), static_cast<WPARAM>(i), 0);
    MSG msg;
    // This look leaves message 1 in place, which is why the loop below starts at 2 * 0 + 1 = 1
    // again.
    ASSERT_TRUE(PeekMessageW(&msg, window, WM_USER + 1, WM_USER + 1, PM_NOREMOVE));
    EXPECT_EQ(1u, msg.wParam);
    int taken = 0;
    while (PeekMessageW(&msg, window, WM_USER + 1, WM_USER + 1, PM_REMOVE)) {
        EXPECT_EQ(static_cast<WPARAM>(2 * taken + 1), msg.wParam);
        ++taken;
    }
    EXPECT_EQ(100, taken);
    // Posted after the filter found nothing more: found by the same filter again.
    PostMessageW(window, WM_USER + 1, 1000, 0);
    PostMessageW(window, WM_USER, 1001, 0);
    ASSERT_TRUE(PeekMessageW(&msg, window, WM_USER + 1, WM_USER + 1, PM_REMOVE));
    EXPECT_EQ(1000u, msg.wParam);
    std::vector<WPARAM> rest;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) rest.push_back(msg.wParam);
    // The 100 even numbers, 0 to 198, plus 1001, which was posted last and must stay last.
    ASSERT_EQ(101u, rest.size());
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(2 * i, rest[i]);
    EXPECT_EQ(1001u, rest.back());
    DestroyWindow(window);
}

TEST(MessageQueue, PeekingWithoutRemovingThenRemovingGivesOneMessage) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    PostMessageW(window, WM_USER, 5, 6);
    MSG first;
    MSG second;
    ASSERT_TRUE(PeekMessageW(&first, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(PeekMessageW(&second, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(first.message, second.message);
    EXPECT_EQ(6, second.lParam);
    // The queue is empty now, so looking first did not leave a second copy behind.
    EXPECT_FALSE(PeekMessageW(&second, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(window);
}

TEST(MessageQueue, PostsToMissingWindowsAndThreadsFailWithTheirCodes) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    DestroyWindow(window);
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_STREQ("Invalid window handle.", platform::ErrorMessageText(ERROR_INVALID_WINDOW_HANDLE));

    // A thread has no queue until its first message call.
    std::promise<DWORD> started;
    std::promise<void> peek;
    std::promise<void> peeked;
    std::promise<void> finish;
    // The promises fix the order: the worker reports its id, the first post fails, the worker
    // peeks, the second post succeeds, the worker ends.
    std::thread worker([&] {
        started.set_value(GetCurrentThreadId());
        peek.get_future().wait();
        MSG msg;
        // Finds nothing and its result does not matter; the call is made for the queue it brings
        // into being.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        peeked.set_value();
        // Keeps the thread alive until the second post is done, as an ended thread could not take
        // it.
        finish.get_future().wait();
    });
    const DWORD id = started.get_future().get();
    EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
    EXPECT_EQ(ERROR_INVALID_THREAD_ID, GetLastError());
    EXPECT_STREQ("Invalid thread identifier.", platform::ErrorMessageText(ERROR_INVALID_THREAD_ID));
    peek.set_value();
    peeked.get_future().wait();
    EXPECT_TRUE(PostThreadMessageW(id, WM_USER, 0, 0));
    finish.set_value();
    worker.join();
}

// State shared by the test and its two hooks. The hooks are plain functions and cannot capture, so
// they reach it through g_hooks.
struct HookLog {
    std::vector<std::string> calls;
    HHOOK first = nullptr;
    HHOOK second = nullptr;
    HWND retarget = nullptr;
};
// Points at a local of the running test, so it must be set before a hook can run and cleared
// before that local goes away.
HookLog* g_hooks = nullptr;

LRESULT FirstGetMessageHook(int code, WPARAM removed, LPARAM lParam) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    g_hooks->calls.push_back("first " + std::to_string(removed) + " " + std::to_string(msg->message));
    // Changing the MSG in place changes what the caller of PeekMessageW receives, and so where
    // DispatchMessageW sends it. The look without removal is left alone.
    if (removed == PM_REMOVE && g_hooks->retarget != nullptr) msg->hwnd = g_hooks->retarget;
    return CallNextHookEx(g_hooks->first, code, removed, lParam);
}

LRESULT SecondGetMessageHook(int code, WPARAM removed, LPARAM lParam) {
    g_hooks->calls.push_back("second " + std::to_string(removed));
    // Taking itself out while running must not break the chain.
    UnhookWindowsHookEx(g_hooks->second);
    // The handle passed here has just been unhooked, yet the call must still reach the first hook.
    return CallNextHookEx(g_hooks->second, code, removed, lParam);
}

TEST(MessageHooks, GetMessageHooksSeeBothWaysRetargetOnRemoveAndChainLastInstalledFirst) {
    HookLog log;
    g_hooks = &log;
    std::vector<HWND> dispatchedTo;
    auto record = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER) dispatchedTo.push_back(w);
        return std::nullopt;
    };
    HWND from = CreateTestWindow(0, WS_OVERLAPPED, nullptr, record);
    HWND to = CreateTestWindow(0, WS_OVERLAPPED, nullptr, record);
    log.first = SetWindowsHookExW(WH_GETMESSAGE, FirstGetMessageHook, nullptr, GetCurrentThreadId());
    log.second = SetWindowsHookExW(WH_GETMESSAGE, SecondGetMessageHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(nullptr, log.second);
    PostMessageW(from, WM_USER, 0, 0);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    // Set only between the two peeks, so the first one runs with no target to switch to.
    log.retarget = to;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&msg);
    // WM_USER is 1024. The first peek runs the last installed hook and then the older one, both
    // with 0 for PM_NOREMOVE. The second hook has removed itself by then, so the removing peek
    // logs only the older one, with 1.
    EXPECT_THAT(log.calls, ElementsAre("second 0", "first 0 1024", "first 1 1024"));
    EXPECT_THAT(dispatchedTo, ElementsAre(to));
    EXPECT_TRUE(UnhookWindowsHookEx(log.first));
    EXPECT_FALSE(SetWindowsHookExW(WH_GETMESSAGE, FirstGetMessageHook, nullptr, GetCurrentThreadId() + 1));
    DestroyWindow(from);
    DestroyWindow(to);
    g_hooks = nullptr;
}

std::vector<std::pair<UINT, WPARAM>>* g_callWndProc = nullptr;
LRESULT CallWndProcHook(int code, WPARAM fromThisThread, LPARAM lParam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    // Keeps only the two messages under test, so others sent during the same move do not disturb
    // the comparison.
    if (call->message == WM_SIZE || call->message == WM_MOVE)
        g_callWndProc->emplace_back(call->message, fromThisThread);
    return CallNextHookEx(nullptr, code, fromThisThread, lParam);
}

TEST(MessageHooks, CallWndProcSeesTheLayersOwnSizeAndMove) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    std::vector<std::pair<UINT, WPARAM>> seen;
    g_callWndProc = &seen;
    // Installed after the window exists, so sizes and moves sent during creation are not recorded.
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, CallWndProcHook, nullptr, GetCurrentThreadId());
    SetWindowPos(window, nullptr, 50, 60, 300, 200, SWP_NOZORDER);
    // One call changes both position and size and must send the move first. The 1 says that the
    // message came from the window's own thread.
    EXPECT_THAT(seen, ElementsAre(std::pair{WM_MOVE, WPARAM{1}}, std::pair{WM_SIZE, WPARAM{1}}));
    UnhookWindowsHookEx(hook);
    g_callWndProc = nullptr;
    DestroyWindow(window);
}

TEST(MessageQueue, WaitMessageReturnsAtOnceForWhatIsThereAndWakesOnAClockAdvance) {
    FakeClock clock;
    ListSource timer(QueueSlot::kTimer, {MSG{nullptr, WM_TIMER, 1, 0, 0, {}}});
    timer.ReadyAt(clock.TickMs() + 500);
    PostMessageW(nullptr, WM_USER, 0, 0);
    EXPECT_TRUE(WaitMessage());  // a posted message is there: no wait
    // The timer message is not due yet and stays out. Emptying the queue here also matters for the
    // next wait, which must have nothing to return for.
    EXPECT_THAT(DrainMessages(), ElementsAre(WM_USER));
    std::thread advance([&] {
        // Holds the advance back until the main thread is waiting on the clock, so that it is the
        // advance that ends the wait.
        platform::WaitForClockWaiters(1);
        // Exactly 500 brings the clock to the tick the source reported, which is enough for it to
        // hand out its message.
        clock.Advance(500);
    });
    EXPECT_TRUE(WaitMessage());
    advance.join();
    EXPECT_THAT(DrainMessages(), ElementsAre(WM_TIMER));
}

// ---- Across threads ------------------------------------------------------------------------------

TEST(CrossThreadSend, AWorkersSendWaitsForTheUiThreadsPumpAndWmCopyDataArrivesTerminated) {
    std::vector<std::u16string> texts;
    std::vector<DWORD> sizes;
    // The handler runs on the thread that made the window, so the two vectors need no lock
    // although the sends come from the worker.
    HWND window =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
            if (m == WM_COPYDATA) {
                const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
                sizes.push_back(data->cbData);
                texts.emplace_back(static_cast<const char16_t*>(data->lpData));  // read to a NUL
                return 11;
            }
            // InSendMessage is true only while a message sent by another thread is being handled,
            // so 22 shows that the layer knows where the send came from.
            if (m == WM_USER) return InSendMessage() ? 22 : 0;
            return std::nullopt;
        });
    // Taken here because the same call inside the worker would give the worker's id.
    const DWORD ui = GetCurrentThreadId();
    std::atomic<LRESULT> copyResult{0};
    std::atomic<LRESULT> userResult{0};
    std::thread worker([&] {
        // Exactly six bytes, no terminator: a read past them is an overflow the sanitizer reports.
        auto* bytes = new char16_t[3]{u'a', u'b', u'c'};
        COPYDATASTRUCT data{7, 6, bytes};
        // The send returns only after the handler has answered, so the buffer can be deleted on
        // the next line.
        copyResult = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        delete[] bytes;
        userResult = SendMessageW(window, WM_USER, 0, 0);
        PostThreadMessageW(ui, WM_APP, 0, 0);
    });
    // The sends are served inside this wait for a message that only comes after them.
    MSG msg;
    // The filter admits neither WM_COPYDATA nor WM_USER, but sent messages are served whatever the
    // filter. When WM_APP arrives, both sends have been answered.
    ASSERT_TRUE(GetMessageW(&msg, nullptr, WM_APP, WM_APP));
    worker.join();
    EXPECT_EQ(11, copyResult.load());
    EXPECT_EQ(22, userResult.load());
    EXPECT_THAT(texts, ElementsAre(u"abc"));
    // The size stays at the six bytes sent; the added terminator is not counted.
    EXPECT_THAT(sizes, ElementsAre(6u));
    DestroyWindow(window);
}

TEST(CrossThreadSend, MutualSendsCompleteAndSendsToGoneWindowsAnswerZero) {
    std::promise<HWND> made;
    std::atomic<HWND> uiWindow{nullptr};
    HWND mine =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_USER + 2) return static_cast<LRESULT>(wp) + 1;
            return std::nullopt;
        });
    uiWindow = mine;
    std::thread worker([&] {
        HWND theirs =
            CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
                // Sent by the UI thread, answered with a send back to it while it waits.
                if (m == WM_USER + 1) return SendMessageW(uiWindow.load(), WM_USER + 2, wp * 10, 0);
                return std::nullopt;
            });
        made.set_value(theirs);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        // A window has to be destroyed by the thread that created it, so this is done here after
        // the loop ends.
        DestroyWindow(theirs);
    });
    HWND theirs = made.get_future().get();
    // The 4 goes to the worker, which sends 40 back, and this thread answers 41 from inside its
    // own waiting send. If a waiting sender did not serve incoming sends, both threads would block
    // for good.
    EXPECT_EQ(41, SendMessageW(theirs, WM_USER + 1, 4, 0));
    // Must be read while the window still exists.
    DWORD workerId = GetWindowThreadProcessId(theirs, nullptr);
    DestroyWindow(mine);
    // Posted to the thread, WM_QUIT makes its GetMessageW return 0 and so ends the loop.
    PostThreadMessageW(workerId, WM_QUIT, 0, 0);
    worker.join();
    EXPECT_EQ(0, SendMessageW(theirs, WM_USER + 1, 4, 0));  // its thread ended with it
    // A live window would have answered 2. The send must give 0 at once, as nobody pumps for this
    // handle any more.
    std::thread late([&] { EXPECT_EQ(0, SendMessageW(mine, WM_USER + 2, 1, 0)); });
    late.join();
}

// Eight workers post and send while the UI thread keeps replacing the window under them. Each of
// the 2400 posts must end up in exactly one of three counts: delivered, refused or discarded.
TEST(CrossThreadSend, ConcurrentPostsAndSendsAreDeliveredOnceRefusedOrCountedAsDiscarded) {
    constexpr int kWorkers = 8;
    constexpr int kPostsEach = 300;
    // Keeps the handle of a destroyed window until the next one is stored, so workers also hit
    // dead windows.
    std::atomic<HWND> current{nullptr};
    std::atomic<int> finished{0};
    std::atomic<int> refused{0};
    std::map<LPARAM, int> delivered;  // UI thread only
    const uint64_t discardedBefore = platform::gui::DiscardedPayloadCount();
    auto handler = [&](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_USER) ++delivered[lp];
        if (m == WM_USER + 1) return 1;
        return std::nullopt;
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPostsEach; ++i) {
                // Unique for each post: worker 2 at i = 5 uses 200006, and 300 posts stay far
                // below the step of 100000.
                const LPARAM id = static_cast<LPARAM>(t) * 100000 + i + 1;
                HWND target = current.load();
                // A null target is counted without posting, because a post to a null window would
                // succeed into the worker's own queue and never reach the handler.
                if (target == nullptr || !PostMessageW(target, WM_USER, 0, id)) ++refused;
                if (i % 10 == 0) {
                    const LRESULT answer = SendMessageW(current.load(), WM_USER + 1, 0, 0);
                    // 1 comes from the handler, 0 means that there was no window left to answer.
                    EXPECT_TRUE(answer == 0 || answer == 1);
                }
            }
            ++finished;
        });
    }
    // The UI thread has to keep pumping until all workers are through; joining them earlier could
    // leave one stuck in a send.
    while (finished.load() < kWorkers) {
        HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr, handler);
        current = window;
        for (int i = 0; i < 20; ++i) {
            PumpMessages();
            std::this_thread::yield();
        }
        // Posts still queued for the window are lost here, and these are the ones the discard
        // counter has to account for.
        DestroyWindow(window);
    }
    for (auto& worker : workers) worker.join();
    PumpMessages();
    int deliveredCount = 0;
    for (const auto& [id, times] : delivered) {
        EXPECT_EQ(1, times) << id;
        deliveredCount += times;
    }
    // Only the growth during this test counts, since the counter may have been above zero before.
    const uint64_t discarded = platform::gui::DiscardedPayloadCount() - discardedBefore;
    EXPECT_EQ(static_cast<uint64_t>(kWorkers) * kPostsEach, deliveredCount + refused.load() + discarded);
}

}  // namespace
}  // namespace vesku::test
