// Per-thread message queues: sends within and across threads, posts, retrieval in order, waits on
// the platform clock, the thread hooks and the sources of the other message kinds.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "platform/base/last_error.h"
#include "platform/base/multi_wait.h"
#include "platform/gui/shell/endpoint.h"
#include "platform/gui/shell/session_end.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui::detail {
namespace {

struct ThreadQueue;

// A send to another thread's window, waiting to be served.
struct SentCall {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;  // under the sender's queue lock
    std::shared_ptr<ThreadQueue> sender;
    // WM_COPYDATA crosses as a copy of exactly cbData bytes and two zero bytes, so a receiver that
    // reads the data as NUL-terminated text stops at the copy's end whatever the sender gave.
    COPYDATASTRUCT copyData{};
    std::vector<BYTE> copyBytes;
};

struct Hook {
    int id = 0;
    HOOKPROC proc = nullptr;
    HHOOK handle = nullptr;
    bool removed = false;  // owner thread only
};

// Posted messages in their order. Taking one out leaves a hole that scans pass by and that is closed
// once holes make up half the list, so taking one kind out of many moves nothing per message. The
// list also remembers how far the last filter found nothing: messages are only added at the end and
// a window's place in the tree does not change, so the same filter next time starts there (taking
// every message of one kind out of many costs one pass, not one pass per message).
class PostedList {
public:
    size_t ScanStart(const MessageFilter& filter) const {
        return m_hintValid && filter.window == m_hintFilter.window && filter.min == m_hintFilter.min &&
                       filter.max == m_hintFilter.max
                   ? std::min(m_hint, m_slots.size())
                   : 0;
    }
    void Scanned(const MessageFilter& filter, size_t firstCandidate) {
        m_hintFilter = filter;
        m_hint = firstCandidate;
        m_hintValid = true;
    }
    struct Slot {
        MSG msg;
        bool live;
    };
    void Push(const MSG& msg) { m_slots.push_back(Slot{msg, true}); }
    std::deque<Slot>& Slots() { return m_slots; }
    void Take(Slot& slot) {
        slot.live = false;
        ++m_holes;
    }
    // Closes the holes at the ends at once and the others when they have piled up.
    void Tidy() {
        while (!m_slots.empty() && !m_slots.front().live) {
            m_slots.pop_front();
            --m_holes;
            if (m_hint > 0) --m_hint;
        }
        while (!m_slots.empty() && !m_slots.back().live) {
            m_slots.pop_back();
            --m_holes;
        }
        if (m_holes > 32 && m_holes * 2 > m_slots.size()) {
            std::erase_if(m_slots, [](const Slot& slot) { return !slot.live; });
            m_holes = 0;
            m_hintValid = false;
        }
    }
    // Takes every message out.
    std::vector<MSG> TakeAll() {
        std::vector<MSG> all;
        for (const Slot& slot : m_slots) {
            if (slot.live) all.push_back(slot.msg);
        }
        m_slots.clear();
        m_holes = 0;
        m_hintValid = false;
        return all;
    }

private:
    std::deque<Slot> m_slots;
    size_t m_holes = 0;
    MessageFilter m_hintFilter;
    size_t m_hint = 0;
    bool m_hintValid = false;
};

struct ThreadQueue {
    explicit ThreadQueue(DWORD id) : threadId(id) {}
    const DWORD threadId;
    std::mutex mutex;
    std::condition_variable cv;
    // Under mutex:
    std::deque<std::shared_ptr<SentCall>> incoming;
    PostedList posted;
    bool quit = false;
    int quitCode = 0;
    bool alive = true;
    uint64_t wakes = 0;
    // Signalled on every wake as well, so a wait over kernel objects also wakes for the queue.
    const std::shared_ptr<vesku::platform::Waitable> wakeEvent = std::make_shared<vesku::platform::Waitable>(true);
    // The owning thread's own:
    std::vector<std::shared_ptr<Hook>> hooks;  // installation order
    int sendDepth = 0;
    int servingOtherThread = 0;
    DWORD lastTime = 0;
    POINT lastPos{0, 0};
};

struct QueueTable {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
};

QueueTable& Queues() {
    static auto* table = new QueueTable;
    return *table;
}

constinit std::atomic<QueueSource*> g_sources[4] = {};
constinit std::atomic<MessageTrace*> g_trace{nullptr};
constinit std::atomic<WindowObserver*> g_observer{nullptr};
constinit std::atomic<uint64_t> g_discardedPayloads{0};
constinit std::atomic<uintptr_t> g_nextHook{1};

QueueSource* Source(QueueSlot slot) { return g_sources[static_cast<int>(slot)].load(std::memory_order_acquire); }

std::shared_ptr<ThreadQueue> QueueOf(DWORD threadId) {
    QueueTable& table = Queues();
    std::lock_guard lock(table.mutex);
    auto it = table.queues.find(threadId);
    return it != table.queues.end() ? it->second : nullptr;
}

void Discard(const MSG& msg) {
    if (msg.lParam != 0) g_discardedPayloads.fetch_add(1, std::memory_order_relaxed);
    if (MessageTrace* trace = g_trace.load(std::memory_order_acquire)) trace->Discarded(msg);
}

void Complete(SentCall& call, LRESULT result) {
    std::lock_guard lock(call.sender->mutex);
    call.result = result;
    call.done = true;
    call.sender->cv.notify_all();
}

void ThreadEnded(const std::shared_ptr<ThreadQueue>& queue);

// Holds the thread's queue; its end at thread exit fails pending sends and drops the thread's windows.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (queue) ThreadEnded(queue);
    }
};

thread_local QueueHolder t_holder;

// Chains being run on this thread, innermost last: CallNextHookEx finds its place in them.
thread_local std::vector<std::vector<std::shared_ptr<Hook>>*> t_chains;

ThreadQueue& CurrentQueue() {
    if (!t_holder.queue) {
        auto queue = std::make_shared<ThreadQueue>(GetCurrentThreadId());
        QueueTable& table = Queues();
        std::lock_guard lock(table.mutex);
        table.queues[queue->threadId] = queue;
        t_holder.queue = std::move(queue);
    }
    return *t_holder.queue;
}

void ThreadEnded(const std::shared_ptr<ThreadQueue>& queue) {
    {
        QueueTable& table = Queues();
        std::lock_guard lock(table.mutex);
        auto it = table.queues.find(queue->threadId);
        if (it != table.queues.end() && it->second == queue) table.queues.erase(it);
    }
    std::deque<std::shared_ptr<SentCall>> calls;
    std::vector<MSG> posted;
    {
        std::lock_guard lock(queue->mutex);
        queue->alive = false;
        calls.swap(queue->incoming);
        posted = queue->posted.TakeAll();
    }
    for (auto& call : calls) Complete(*call, 0);
    for (const MSG& msg : posted) Discard(msg);
    // The thread's windows end with it; no procedure can run for them any more.
    Tables& tables = GetTables();
    std::unique_lock lock(tables.mutex);
    std::vector<std::shared_ptr<Window>> mine;
    for (auto& [handle, window] : tables.windows) {
        if (!window->foreign && window->threadId == queue->threadId) mine.push_back(window);
    }
    for (auto& window : mine) RemoveWindowLocked(tables, *window);
    lock.unlock();
    for (auto& window : mine) {
        if (window->messageOnly) EndpointWindowGone(window->handle);
    }
}

// Runs a hook chain from its last-installed hook; 0 when the thread has none of that kind.
LRESULT CallHookChain(ThreadQueue& queue, int id, int code, WPARAM wParam, LPARAM lParam) {
    std::vector<std::shared_ptr<Hook>> chain;
    for (auto it = queue.hooks.rbegin(); it != queue.hooks.rend(); ++it) {
        if ((*it)->id == id && !(*it)->removed) chain.push_back(*it);
    }
    if (chain.empty()) return 0;
    t_chains.push_back(&chain);
    const LRESULT result = chain.front()->proc(code, wParam, lParam);
    t_chains.pop_back();
    return result;
}

bool HasHooks(const ThreadQueue& queue, int id) {
    return std::any_of(queue.hooks.begin(), queue.hooks.end(),
                       [&](const auto& hook) { return hook->id == id && !hook->removed; });
}

// Calls a window's procedure for a sent message on its own thread.
LRESULT CallProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam,
                      bool fromThisThread) {
    ThreadQueue& queue = CurrentQueue();
    if (HasHooks(queue, WH_CALLWNDPROC)) {
        CWPSTRUCT call{lParam, wParam, message, window->handle};
        CallHookChain(queue, WH_CALLWNDPROC, HC_ACTION, fromThisThread ? 1 : 0, reinterpret_cast<LPARAM>(&call));
    }
    WNDPROC proc;
    {
        std::lock_guard lock(GetTables().mutex);
        if (window->state == WindowState::kDead) return 0;
        proc = window->proc;
    }
    ++queue.sendDepth;
    if (MessageTrace* trace = g_trace.load(std::memory_order_acquire)) {
        trace->Sent(window->handle, message, wParam, lParam, queue.sendDepth);
    }
    const LRESULT result = proc != nullptr ? proc(window->handle, message, wParam, lParam)
                                           : DefWindowProcW(window->handle, message, wParam, lParam);
    --queue.sendDepth;
    return result;
}

// Serves the sends other threads made to this one, in their order.
void ServeIncoming(ThreadQueue& queue) {
    for (;;) {
        std::shared_ptr<SentCall> call;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.incoming.empty()) return;
            call = std::move(queue.incoming.front());
            queue.incoming.pop_front();
        }
        LRESULT result = 0;
        std::shared_ptr<Window> window;
        {
            Tables& tables = GetTables();
            std::lock_guard lock(tables.mutex);
            window = FindLocked(tables, call->hwnd);
        }
        if (window && window->threadId == queue.threadId) {
            ++queue.servingOtherThread;
            result = CallProcedure(window, call->message, call->wParam, call->lParam, false);
            --queue.servingOtherThread;
        }
        Complete(*call, result);
    }
}

LRESULT SendToOtherThread(HWND hwnd, DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto target = QueueOf(threadId);
    if (!target) return 0;
    ThreadQueue& self = CurrentQueue();
    auto call = std::make_shared<SentCall>();
    call->hwnd = hwnd;
    call->message = message;
    call->wParam = wParam;
    call->lParam = lParam;
    call->sender = t_holder.queue;
    if (message == WM_COPYDATA && lParam != 0) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        call->copyData = *data;
        if (data->lpData != nullptr) {
            const auto* bytes = static_cast<const BYTE*>(data->lpData);
            call->copyBytes.assign(bytes, bytes + data->cbData);
            call->copyBytes.insert(call->copyBytes.end(), 2, 0);
            call->copyData.lpData = call->copyBytes.data();
        } else {
            call->copyData.cbData = 0;
        }
        call->lParam = reinterpret_cast<LPARAM>(&call->copyData);
    }
    {
        std::lock_guard lock(target->mutex);
        if (!target->alive) return 0;
        target->incoming.push_back(call);
        ++target->wakes;
    }
    target->cv.notify_all();
    target->wakeEvent->Signal();
    for (;;) {
        ServeIncoming(self);
        std::unique_lock lock(self.mutex);
        ClockWaitUntil(lock, self.cv, kNoDeadline, [&] { return call->done || !self.incoming.empty(); });
        if (call->done) return call->result;
    }
}

bool RangeAccepts(const MessageFilter& filter, UINT message) {
    return (filter.min == 0 && filter.max == 0) || (message >= filter.min && message <= filter.max);
}

bool WindowAcceptsLocked(Tables& tables, const MessageFilter& filter, HWND hwnd) {
    if (filter.window == nullptr) return true;
    if (filter.window == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return hwnd == nullptr;
    if (hwnd == filter.window) return true;
    auto ancestor = FindLocked(tables, filter.window);
    auto window = FindLocked(tables, hwnd);
    return ancestor && window && IsDescendantLocked(*ancestor, *window);
}

bool FilterAcceptsLocked(Tables& tables, const MessageFilter& filter, HWND hwnd, UINT message) {
    return RangeAccepts(filter, message) && WindowAcceptsLocked(tables, filter, hwnd);
}

bool NextPosted(ThreadQueue& queue, const MessageFilter& filter, bool remove, MSG* msg) {
    std::vector<MSG> dropped;
    bool found = false;
    {
        Tables& tables = GetTables();
        std::lock_guard tablesLock(tables.mutex);
        std::lock_guard lock(queue.mutex);
        auto& slots = queue.posted.Slots();
        size_t index = queue.posted.ScanStart(filter);
        for (; index < slots.size(); ++index) {
            PostedList::Slot& slot = slots[index];
            // The range is the cheap test: a filtered look passes most messages by on it alone.
            if (!slot.live || !RangeAccepts(filter, slot.msg.message)) continue;
            // A message whose window went after it was queued is nobody's any more.
            if (slot.msg.hwnd != nullptr && !FindLocked(tables, slot.msg.hwnd)) {
                dropped.push_back(slot.msg);
                queue.posted.Take(slot);
                continue;
            }
            if (WindowAcceptsLocked(tables, filter, slot.msg.hwnd)) {
                *msg = slot.msg;
                if (remove) queue.posted.Take(slot);
                found = true;
                break;
            }
        }
        queue.posted.Scanned(filter, index);
        queue.posted.Tidy();
    }
    for (const MSG& msg : dropped) Discard(msg);
    return found;
}

bool NextFromSource(QueueSlot slot, ThreadQueue& queue, const MessageFilter& filter, bool remove, MSG* msg) {
    QueueSource* source = Source(slot);
    return source != nullptr && source->Next(queue.threadId, filter, remove, msg);
}

bool QuitFits(const MessageFilter& filter) {
    return (filter.min == 0 && filter.max == 0) || (WM_QUIT >= filter.min && WM_QUIT <= filter.max);
}

// The kinds of message one look considers (PM_QS_* of PeekMessageW, QS_* of the message waits).
struct Kinds {
    bool posted = true;  // posted messages, WM_QUIT and hot keys
    bool input = true;
    bool paint = true;
    bool timer = true;
};

Kinds KindsOfStatus(UINT status) {
    return Kinds{(status & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_HOTKEY)) != 0, (status & QS_INPUT) != 0,
                 (status & QS_PAINT) != 0, (status & QS_TIMER) != 0};
}

// One look at the queue in retrieval order. Hooks see what is handed out unless `probe`.
bool Retrieve(ThreadQueue& queue, const MessageFilter& filter, UINT flags, MSG* msg, bool probe = false,
              Kinds kinds = Kinds{}) {
    RunSessionEndIfRequested();
    ServeIncoming(queue);
    if (QueueSource* display = Source(QueueSlot::kDisplay)) {
        MSG ignored;
        display->Next(queue.threadId, filter, false, &ignored);
        ServeIncoming(queue);
    }
    const bool remove = (flags & PM_REMOVE) != 0;
    bool found = (kinds.posted && NextPosted(queue, filter, remove, msg)) ||
                 (kinds.input && NextFromSource(QueueSlot::kInput, queue, filter, remove, msg));
    if (!found && kinds.posted) {
        std::lock_guard lock(queue.mutex);
        if (queue.quit && QuitFits(filter)) {
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, GetTickCount(), queue.lastPos};
            if (remove) queue.quit = false;
            found = true;
        }
    }
    found = found || (kinds.paint && NextFromSource(QueueSlot::kPaint, queue, filter, remove, msg)) ||
            (kinds.timer && NextFromSource(QueueSlot::kTimer, queue, filter, remove, msg));
    if (!found || probe) return found;
    queue.lastTime = msg->time;
    queue.lastPos = msg->pt;
    if (HasHooks(queue, WH_GETMESSAGE)) {
        CallHookChain(queue, WH_GETMESSAGE, HC_ACTION, flags & PM_REMOVE, reinterpret_cast<LPARAM>(msg));
    }
    return true;
}

uint64_t NextDue(DWORD threadId) {
    uint64_t due = kNoDeadline;
    for (QueueSlot slot : {QueueSlot::kDisplay, QueueSlot::kInput, QueueSlot::kPaint, QueueSlot::kTimer}) {
        if (QueueSource* source = Source(slot)) due = std::min(due, source->NextDueTick(threadId));
    }
    return due;
}

uint64_t WakeCount(ThreadQueue& queue) {
    std::lock_guard lock(queue.mutex);
    return queue.wakes;
}

// Sleeps until the queue is woken after `seen`, or the next due tick passes.
void WaitForWake(ThreadQueue& queue, uint64_t seen) {
    const uint64_t due = NextDue(queue.threadId);
    std::unique_lock lock(queue.mutex);
    ClockWaitUntil(lock, queue.cv, due, [&] { return queue.wakes != seen; });
}

bool ValidFilterWindow(HWND window) {
    if (window == nullptr || window == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return true;
    return Find(window) != nullptr;
}

BOOL Post(const std::shared_ptr<ThreadQueue>& queue, const MSG& msg) {
    {
        std::lock_guard lock(queue->mutex);
        if (!queue->alive) return FALSE;
        queue->posted.Push(msg);
        ++queue->wakes;
    }
    queue->cv.notify_all();
    queue->wakeEvent->Signal();
    if (MessageTrace* trace = g_trace.load(std::memory_order_acquire)) trace->Posted(msg);
    return TRUE;
}

}  // namespace

void EnsureThreadQueue() { CurrentQueue(); }

void ServeSendsOfThisThread() {
    if (t_holder.queue) ServeIncoming(*t_holder.queue);
}

void ForgetWindowMessages(HWND window, DWORD threadId) {
    std::vector<MSG> dropped;
    if (auto queue = QueueOf(threadId)) {
        std::lock_guard lock(queue->mutex);
        for (PostedList::Slot& slot : queue->posted.Slots()) {
            if (slot.live && slot.msg.hwnd == window) {
                dropped.push_back(slot.msg);
                queue->posted.Take(slot);
            }
        }
        queue->posted.Tidy();
    }
    for (const MSG& msg : dropped) Discard(msg);
    for (QueueSlot slot : {QueueSlot::kDisplay, QueueSlot::kInput, QueueSlot::kPaint, QueueSlot::kTimer}) {
        if (QueueSource* source = Source(slot)) source->WindowDestroyed(window);
    }
}

namespace {
std::atomic<PaintObserver> g_paintObserver{nullptr};
}  // namespace

void SetPaintObserver(PaintObserver observer) { g_paintObserver.store(observer); }

void NotifyObserver(HWND window, WindowChange change) {
    if (change == WindowChange::kHidden) InputWindowGoing(window);
    // Painting first, so that whoever shows windows sees their surfaces as they now are.
    if (PaintObserver paint = g_paintObserver.load()) paint(window, change);
    if (WindowObserver* observer = g_observer.load(std::memory_order_acquire)) observer->WindowChanged(window, change);
}

}  // namespace vesku::platform::gui::detail

namespace vesku::platform::gui {

using namespace detail;

bool FilterAccepts(const MessageFilter& filter, HWND hwnd, UINT message) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    return FilterAcceptsLocked(tables, filter, hwnd, message);
}

QueueSource* SetQueueSource(QueueSlot slot, QueueSource* source) {
    return g_sources[static_cast<int>(slot)].exchange(source, std::memory_order_acq_rel);
}

void WakeThreadQueue(DWORD threadId) {
    auto queue = QueueOf(threadId);
    if (!queue) return;
    {
        std::lock_guard lock(queue->mutex);
        ++queue->wakes;
    }
    queue->cv.notify_all();
    queue->wakeEvent->Signal();
}

bool ThreadQueueBusy(DWORD threadId) {
    if (auto queue = QueueOf(threadId)) {
        std::lock_guard lock(queue->mutex);
        if (queue->quit) return true;
        for (const PostedList::Slot& slot : queue->posted.Slots())
            if (slot.live) return true;
    }
    QueueSource* paint = Source(QueueSlot::kPaint);
    return paint != nullptr && paint->HasWaiting(threadId);
}

WindowObserver* SetWindowObserver(WindowObserver* observer) {
    return g_observer.exchange(observer, std::memory_order_acq_rel);
}

MessageTrace* SetMessageTrace(MessageTrace* trace) { return g_trace.exchange(trace, std::memory_order_acq_rel); }

uint64_t DiscardedPayloadCount() { return g_discardedPayloads.load(std::memory_order_relaxed); }

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;
using namespace vesku::platform::gui::detail;

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = Find(hwnd);
    if (window && window->foreign && window->messageOnly) return SendToEndpoint(hwnd, message, wParam, lParam);
    if (!window || window->foreign) return 0;
    if (window->threadId == GetCurrentThreadId()) return CallProcedure(window, message, wParam, lParam, true);
    return SendToOtherThread(hwnd, window->threadId, message, wParam, lParam);
}

BOOL InSendMessage() { return CurrentQueue().servingOtherThread > 0; }

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    std::shared_ptr<ThreadQueue> queue;
    bool endpoint = false;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLockedOrFail(tables, hwnd);
        if (!window) return FALSE;
        endpoint = window->foreign && window->messageOnly;
        if (window->foreign && !endpoint) return TRUE;  // another process's window: nothing here reads it
        if (!endpoint) queue = QueueOf(window->threadId);
    }
    // Another process's endpoint: carried over its socket, outside the window lock.
    if (endpoint) return PostToEndpoint(hwnd, message, wParam, lParam);
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Post(queue, MSG{hwnd, message, wParam, lParam, GetTickCount(), POINT{0, 0}});
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // Posting to itself is a message call of the thread: it has its queue from now on.
    if (threadId == GetCurrentThreadId()) EnsureThreadQueue();
    auto queue = QueueOf(threadId);
    if (!queue || !Post(queue, MSG{nullptr, message, wParam, lParam, GetTickCount(), POINT{0, 0}})) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    ThreadQueue& queue = CurrentQueue();
    {
        std::lock_guard lock(queue.mutex);
        queue.quit = true;
        queue.quitCode = exitCode;
        ++queue.wakes;
    }
    queue.cv.notify_all();
    queue.wakeEvent->Signal();
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr || !ValidFilterWindow(window)) {
        if (msg == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadQueue& queue = CurrentQueue();
    const MessageFilter filter{window, filterMin, filterMax};
    for (;;) {
        const uint64_t seen = WakeCount(queue);
        if (Retrieve(queue, filter, PM_REMOVE, msg)) return msg->message != WM_QUIT ? TRUE : FALSE;
        WaitForWake(queue, seen);
    }
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (msg == nullptr || !ValidFilterWindow(window)) {
        if (msg == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadQueue& queue = CurrentQueue();
    const UINT status = removeFlags >> 16;
    if (status == 0)
        return Retrieve(queue, MessageFilter{window, filterMin, filterMax}, removeFlags, msg) ? TRUE : FALSE;
    // A look limited to some kinds: sends are served whatever the kinds, and nothing else is taken.
    if (status == QS_SENDMESSAGE) {
        ServeIncoming(queue);
        return FALSE;
    }
    return Retrieve(queue, MessageFilter{window, filterMin, filterMax}, removeFlags, msg, false, KindsOfStatus(status))
               ? TRUE
               : FALSE;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeoutMs, DWORD wakeMask, DWORD flags) {
    using vesku::platform::Waitable;
    if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (flags & MWMO_WAITALL) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<Waitable> held[MAXIMUM_WAIT_OBJECTS];
    Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        held[i] = vesku::platform::LookupHandleAs<Waitable>(handles[i]);
        if (!held[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects[i] = held[i].get();
    }
    ThreadQueue& queue = CurrentQueue();
    objects[count] = queue.wakeEvent.get();
    const uint64_t deadline = vesku::platform::DeadlineAfter(timeoutMs);
    const Kinds kinds = KindsOfStatus(wakeMask);
    const bool anyKind = kinds.posted || kinds.input || kinds.paint || kinds.timer;
    // Without MWMO_INPUTAVAILABLE, messages already waiting at the start do not end the wait: only
    // what arrives (or falls due) meanwhile does.
    const uint64_t startWakes = WakeCount(queue);
    MSG probe;
    const bool waitingAtStart = anyKind && (flags & MWMO_INPUTAVAILABLE) == 0 &&
                                Retrieve(queue, MessageFilter{}, PM_NOREMOVE, &probe, true, kinds);
    for (;;) {
        // Sends are served here, whatever the mask: a sender blocked on this thread must not wait
        // for the objects this thread waits for.
        RunSessionEndIfRequested();
        ServeIncoming(queue);
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->WaitUntil(0) == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
        }
        if (anyKind && Retrieve(queue, MessageFilter{}, PM_NOREMOVE, &probe, true, kinds) &&
            (!waitingAtStart || WakeCount(queue) != startWakes)) {
            return WAIT_OBJECT_0 + count;
        }
        if (GetTickCount64() >= deadline) return WAIT_TIMEOUT;
        // The display's due tick (a present it holds back) counts whatever the mask: each round here pumps it.
        uint64_t due = deadline;
        if (kinds.timer) {
            due = std::min(due, NextDue(queue.threadId));
        } else if (QueueSource* display = anyKind ? Source(QueueSlot::kDisplay) : nullptr) {
            due = std::min(due, display->NextDueTick(queue.threadId));
        }
        const DWORD woken = vesku::platform::WaitForWaitablesUntil(count + 1, objects, due);
        if (woken < count) return woken;
    }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, DWORD wakeMask) {
    return MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

BOOL WaitMessage() {
    ThreadQueue& queue = CurrentQueue();
    const uint64_t seen = WakeCount(queue);
    MSG msg;
    if (Retrieve(queue, MessageFilter{}, PM_NOREMOVE, &msg, true)) return TRUE;
    WaitForWake(queue, seen);
    ServeIncoming(queue);
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr) return 0;
    // A WM_TIMER's lParam is called only when it is the procedure of a live timer of this thread:
    // anyone may post a WM_TIMER, and its lParam is then just a number.
    const bool timerProc = msg->message == WM_TIMER && msg->lParam != 0;
    if (msg->hwnd == nullptr) {
        if (!timerProc) return 0;
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        if (!IsLiveTimerProc(nullptr, msg->wParam, proc)) return 0;
        if (MessageTrace* trace = g_trace.load(std::memory_order_acquire)) trace->Dispatched(*msg);
        proc(nullptr, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    std::shared_ptr<Window> window = Find(msg->hwnd);
    if (!window || window->foreign || window->threadId != GetCurrentThreadId()) return 0;
    if (timerProc) {
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        if (!IsLiveTimerProc(msg->hwnd, msg->wParam, proc)) return 0;
        if (MessageTrace* trace = g_trace.load(std::memory_order_acquire)) trace->Dispatched(*msg);
        proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (MessageTrace* trace = g_trace.load(std::memory_order_acquire)) trace->Dispatched(*msg);
    WNDPROC proc;
    {
        std::lock_guard lock(GetTables().mutex);
        if (window->state == WindowState::kDead) return 0;
        proc = window->proc;
    }
    return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam)
                           : DefWindowProcW(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LONG GetMessageTime() { return static_cast<LONG>(CurrentQueue().lastTime); }

DWORD GetMessagePos() {
    const POINT pos = CurrentQueue().lastPos;
    return static_cast<DWORD>(MAKELONG(pos.x, pos.y));
}

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    return AddAtomLocked(tables, View(name));
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE, DWORD threadId) {
    if (proc == nullptr || (idHook != WH_GETMESSAGE && idHook != WH_CALLWNDPROC) || threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto hook = std::make_shared<Hook>();
    hook->id = idHook;
    hook->proc = proc;
    hook->handle = reinterpret_cast<HHOOK>(g_nextHook.fetch_add(1, std::memory_order_relaxed));
    CurrentQueue().hooks.push_back(hook);
    return hook->handle;
}

BOOL UnhookWindowsHookEx(HHOOK handle) {
    auto& hooks = CurrentQueue().hooks;
    auto it = std::find_if(hooks.begin(), hooks.end(), [&](const auto& hook) { return hook->handle == handle; });
    if (it == hooks.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A chain that is running keeps its own list; the flag makes it pass the hook by.
    (*it)->removed = true;
    hooks.erase(it);
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK handle, int code, WPARAM wParam, LPARAM lParam) {
    for (auto chain = t_chains.rbegin(); chain != t_chains.rend(); ++chain) {
        auto& hooks = **chain;
        auto self = std::find_if(hooks.begin(), hooks.end(), [&](const auto& hook) { return hook->handle == handle; });
        if (self == hooks.end()) continue;
        for (auto next = self + 1; next != hooks.end(); ++next) {
            if (!(*next)->removed) return (*next)->proc(code, wParam, lParam);
        }
        return 0;
    }
    return 0;
}
