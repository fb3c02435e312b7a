// Timers: the table behind SetTimer/KillTimer and the timer slot of every queue (see input.h).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui {
namespace {

struct Timer {
    HWND window = nullptr;  // null: a thread timer
    UINT_PTR id = 0;
    // The thread that set the timer; Next hands the timer only to this thread's queue.
    DWORD threadId = 0;
    uint64_t period = 0;
    // An absolute GetTickCount64 value, in the same milliseconds as period.
    uint64_t due = 0;
    uint64_t order = 0;  // creation order: ties between due timers go to the older one
    TIMERPROC proc = nullptr;
};

class TimerTable : public QueueSource {
public:
    UINT_PTR Set(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
        const DWORD self = GetCurrentThreadId();
        if (window != nullptr) {
            // The owner is looked up before m_lock is taken, because window lookups must not
            // happen under the timer lock.
            DWORD owner = GetWindowThreadProcessId(window, nullptr);
            if (owner == 0) return 0;  // the last error is set
            if (owner != self) {
                SetLastError(ERROR_ACCESS_DENIED);
                return 0;
            }
        }
        // An elapse of 0 or 5 becomes 10, and 0xFFFFFFFF becomes 0x7FFFFFFF.
        const uint64_t period = std::clamp<uint64_t>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
        const uint64_t now = GetTickCount64();
        std::lock_guard lock(m_lock);
        Timer* timer = FindLocked(window, id, self);
        if (timer == nullptr) {
            // A thread timer's id counts only when it names a live timer of this thread. Otherwise
            // the caller's value is dropped for a fresh one.
            if (window == nullptr) id = m_nextThreadId++;
            m_timers.push_back(Timer{window, id, self, 0, 0, m_nextOrder++, nullptr});
            // push_back may move the vector's storage, so the pointer is taken afterwards and used
            // only under this lock.
            timer = &m_timers.back();
        }
        timer->period = period;
        // Setting a live timer again restarts its full period from now, while its creation order
        // stays the same.
        timer->due = now + period;
        timer->proc = proc;
        // A window timer may have id 0, but a result of 0 means failure, so 1 is returned. The
        // timer is still stored, and killed, under 0.
        return window != nullptr && id == 0 ? 1 : id;
    }

    bool Kill(HWND window, UINT_PTR id) {
        std::lock_guard lock(m_lock);
        const DWORD self = GetCurrentThreadId();
        auto it = std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer& timer) {
            // A thread timer is matched only within the calling thread; a window timer is matched
            // by window and id alone.
            return timer.window == window && timer.id == id && (window != nullptr || timer.threadId == self);
        });
        if (it == m_timers.end()) return false;
        m_timers.erase(it);
        return true;
    }

    // A WM_TIMER can be posted with any pointer in its lParam, so a procedure counts as live only
    // if this thread has a timer with that window, id and exact procedure.
    bool IsLiveProc(HWND window, UINT_PTR id, TIMERPROC proc) {
        std::lock_guard lock(m_lock);
        const Timer* timer = FindLocked(window, id, GetCurrentThreadId());
        return timer != nullptr && timer->proc == proc && timer->threadId == GetCurrentThreadId();
    }

    bool Next(DWORD threadId, const MessageFilter& filter, bool remove, MSG* msg) override {
        // A filter with both ends 0 sets no message range.
        if (filter.min != 0 || filter.max != 0) {
            if (WM_TIMER < filter.min || WM_TIMER > filter.max) return false;
        }
        // The window filter takes the window lock, which is never taken under the timer lock: pick
        // the candidates first, filter them, then take the first one that is still due.
        std::vector<Timer> due;
        // One reading serves the selection, the second check and the new due time. A timer set
        // again after it is due later than now and is therefore passed over.
        const uint64_t now = GetTickCount64();
        {
            std::lock_guard lock(m_lock);
            for (const Timer& timer : m_timers) {
                if (timer.threadId == threadId && timer.due <= now) due.push_back(timer);
            }
        }
        std::sort(due.begin(), due.end(),
                  [](const Timer& a, const Timer& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
        for (const Timer& candidate : due) {
            if (filter.window != nullptr && !FilterAccepts(filter, candidate.window, WM_TIMER)) continue;
            std::lock_guard lock(m_lock);
            Timer* timer = FindLocked(candidate.window, candidate.id, threadId);
            // The timer may have been killed, made anew under the same id or set again while no
            // lock was held. A new order value reveals the second case, a later due time the
            // third.
            if (timer == nullptr || timer->order != candidate.order || timer->due > now) continue;
            // The next period counts from this retrieval: a timer due at 100 and taken at 1000 is
            // next due at 1100, and the missed periods are dropped. A peek without removal leaves
            // it due.
            if (remove) timer->due = now + timer->period;
            *msg = MSG{timer->window,           WM_TIMER,   timer->id, reinterpret_cast<LPARAM>(timer->proc),
                       static_cast<DWORD>(now), POINT{0, 0}};
            return true;
        }
        return false;
    }

    // The result can lie in the past when a timer is already due, and is kNoDeadline when the
    // thread has none.
    uint64_t NextDueTick(DWORD threadId) override {
        std::lock_guard lock(m_lock);
        uint64_t due = kNoDeadline;
        for (const Timer& timer : m_timers) {
            if (timer.threadId == threadId) due = std::min(due, timer.due);
        }
        return due;
    }

    void WindowDestroyed(HWND window) override {
        std::lock_guard lock(m_lock);
        // Without this a destroyed window's timers would remain in the table and keep coming due.
        std::erase_if(m_timers, [&](const Timer& timer) { return timer.window == window; });
    }

private:
    // Window timers are found by window and id, thread timers by id within the thread.
    Timer* FindLocked(HWND window, UINT_PTR id, DWORD threadId) {
        for (Timer& timer : m_timers) {
            if (timer.window == window && timer.id == id && (window != nullptr || timer.threadId == threadId)) {
                return &timer;
            }
        }
        return nullptr;
    }

    std::mutex m_lock;
    std::vector<Timer> m_timers;
    // Thread-timer ids are unique in the process and never 0.
    UINT_PTR m_nextThreadId = 0x7000;
    uint64_t m_nextOrder = 0;
};

TimerTable& Table() {
    static TimerTable* table = new TimerTable;  // never destroyed: queues may ask at exit
    return *table;
}

}  // namespace

void InstallTimers() {
    static std::once_flag once;
    std::call_once(once, [] { SetQueueSource(QueueSlot::kTimer, &Table()); });
}

namespace detail {
bool IsLiveTimerProc(HWND window, UINT_PTR id, TIMERPROC proc) { return Table().IsLiveProc(window, id, proc); }
}  // namespace detail

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    // The table has to be registered as the kTimer source before its timers can reach a queue
    // through that slot; repeated calls do nothing.
    InstallTimers();
    return Table().Set(window, id, elapse, proc);
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    if (Table().Kill(window, id)) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
