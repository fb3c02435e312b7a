#include "platform/time/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace vesku::platform {
namespace {

constinit std::atomic<const ClockSource*> g_source{nullptr};

// The waiters a clock move must wake; guarded by g_waitersMutex.
constinit std::mutex g_waitersMutex;
std::condition_variable& WaitersChanged() {
    static std::condition_variable changed;
    return changed;
}
std::vector<std::pair<std::mutex*, std::condition_variable*>>& Waiters() {
    static std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters;
    return waiters;
}

uint64_t SystemTickMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t SystemFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u +
           kFileTimeUnixEpoch;
}

int32_t SystemUtcOffsetSeconds() {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

// A system-clock wait sleeps at most this long at a time, so far deadlines cannot overflow the
// condition variable's own clock arithmetic; the caller's loop simply waits again.
constexpr uint64_t kLongestSystemWaitMs = 24ull * 60 * 60 * 1000;

}  // namespace

const ClockSource* SetClockSource(const ClockSource* source) {
    const ClockSource* previous = g_source.exchange(source, std::memory_order_acq_rel);
    // A thread still waiting on the source that leaves would otherwise wait for a move that never comes
    // (a test's fake clock dying before the threads it paced): wake it to read the new one.
    if (previous != source) WakeClockWaiters();
    return previous;
}

bool IsSystemClock() { return g_source.load(std::memory_order_acquire) == nullptr; }

int32_t GetUtcOffsetSeconds() {
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? source->UtcOffsetSeconds() : SystemUtcOffsetSeconds();
}

void WakeClockWaiters() {
    std::lock_guard listLock(g_waitersMutex);
    for (auto [mutex, cv] : Waiters()) {
        // Taking the waiter's mutex means it is either still before its deadline check (and will see
        // the new reading) or already inside its wait (and gets this notify): no wake-up is lost.
        std::lock_guard waiterLock(*mutex);
        cv->notify_all();
    }
}

void WaitForClockWaiters(size_t count) {
    std::unique_lock listLock(g_waitersMutex);
    WaitersChanged().wait(listLock, [&] { return Waiters().size() >= count; });
}

namespace detail {

ClockWaiter::ClockWaiter(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) : lock_(lock), cv_(cv) {
    if (IsSystemClock()) return;
    lock_.unlock();
    {
        std::lock_guard listLock(g_waitersMutex);
        Waiters().emplace_back(lock_.mutex(), &cv_);
    }
    WaitersChanged().notify_all();
    lock_.lock();
    registered_ = true;
}

ClockWaiter::~ClockWaiter() {
    if (!registered_) return;
    lock_.unlock();
    {
        std::lock_guard listLock(g_waitersMutex);
        auto& waiters = Waiters();
        auto it = std::find(waiters.begin(), waiters.end(), std::make_pair(lock_.mutex(), &cv_));
        if (it != waiters.end()) waiters.erase(it);
    }
    lock_.lock();
}

void ClockWaiter::WaitOnce(uint64_t deadlineMs) {
    // Registered under a fake source that has since gone, the waiter falls back to the system's own
    // waits: nobody will move that clock again.
    if ((registered_ && !IsSystemClock()) || deadlineMs == kNoDeadline) {
        cv_.wait(lock_);
        return;
    }
    uint64_t now = GetTickCount64();
    uint64_t remaining = deadlineMs > now ? deadlineMs - now : 0;
    cv_.wait_for(lock_, std::chrono::milliseconds(std::min(remaining, kLongestSystemWaitMs)));
}

}  // namespace detail
}  // namespace vesku::platform

ULONGLONG GetTickCount64() {
    const vesku::platform::ClockSource* source = vesku::platform::g_source.load(std::memory_order_acquire);
    return source != nullptr ? source->TickMs() : vesku::platform::SystemTickMs();
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (time == nullptr) return;
    const vesku::platform::ClockSource* source = vesku::platform::g_source.load(std::memory_order_acquire);
    *time = vesku::platform::Uint64ToFileTime(source != nullptr ? source->FileTimeNow()
                                                                : vesku::platform::SystemFileTime());
}
