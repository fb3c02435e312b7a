#include "platform/time/mm_timer.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/event.h"
#include "platform/time/clock.h"

namespace {

constexpr UINT kMinPeriod = 1;
constexpr UINT kMaxPeriod = 1000000;

struct MmTimer {
    UINT id = 0;
    UINT delay = 0;
    bool periodic = false;
    bool event = false;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;

    // Reached on the timer's own thread when its function killed it (the thread then lets go last), else
    // after a kill joined the thread.
    ~MmTimer() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(mutex);
            stop = true;
        }
        cv.notify_all();
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    void Fire() {
        if (event) {
            SetEvent(reinterpret_cast<HANDLE>(callback));
        } else {
            callback(id, 0, user, 0, 0);
        }
    }

    void Run(uint64_t start) {
        uint64_t due = start + delay;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (vesku::platform::ClockWaitUntil(lock, cv, due, [this] { return stop; })) return;
            }
            // The next due time is fixed before the expiry is seen, so whoever waits for this expiry and
            // then moves the clock moves it against the right period. A late wake fires once; the next
            // due time is the first period end after now.
            const uint64_t now = GetTickCount64();
            due += uint64_t{delay} * (1 + (now - due) / delay);
            Fire();
            if (!periodic) return;
        }
    }
};

struct Registry {
    std::mutex mutex;
    std::map<UINT, std::shared_ptr<MmTimer>> timers;
    UINT nextId = 1;
};

Registry& Timers() {
    static Registry registry;
    return registry;
}

}  // namespace

MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size) {
    if (caps == nullptr || size != sizeof(TIMECAPS)) return MMSYSERR_INVALPARAM;
    caps->wPeriodMin = kMinPeriod;
    caps->wPeriodMax = kMaxPeriod;
    return TIMERR_NOERROR;
}

MMRESULT timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
    if (delay < kMinPeriod || delay > kMaxPeriod || callback == nullptr) return 0;
    auto timer = std::make_shared<MmTimer>();
    timer->delay = delay;
    timer->periodic = (flags & TIME_PERIODIC) != 0;
    timer->event = (flags & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE)) != 0;
    timer->callback = callback;
    timer->user = user;
    Registry& registry = Timers();
    std::lock_guard<std::mutex> hold(registry.mutex);
    UINT id = registry.nextId;
    while (id == 0 || registry.timers.count(id) != 0) ++id;
    registry.nextId = id + 1;
    timer->id = id;
    const uint64_t start = GetTickCount64();
    try {
        // The thread holds the timer too: a kill from the timer's own function returns into a timer that
        // still exists, and the thread's end then lets it go.
        timer->thread = std::thread([timer, start] { timer->Run(start); });
    } catch (const std::system_error&) {
        return 0;
    }
    registry.timers.emplace(id, timer);
    return id;
}

MMRESULT timeKillEvent(UINT id) {
    std::shared_ptr<MmTimer> timer;
    {
        Registry& registry = Timers();
        std::lock_guard<std::mutex> hold(registry.mutex);
        auto found = registry.timers.find(id);
        if (found == registry.timers.end()) return MMSYSERR_INVALPARAM;
        timer = found->second;
        registry.timers.erase(found);
    }
    {
        std::lock_guard<std::mutex> hold(timer->mutex);
        timer->stop = true;
    }
    timer->cv.notify_all();
    if (timer->thread.get_id() == std::this_thread::get_id()) {
        timer->thread.detach();
    } else {
        timer->thread.join();
    }
    return TIMERR_NOERROR;
}
