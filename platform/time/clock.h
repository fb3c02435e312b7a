// The clock: one replaceable source of the monotonic tick count, the wall time and the local UTC
// offset, and the timed wait every waiting primitive of the platform is built on.
//
// The system source reads CLOCK_MONOTONIC and CLOCK_REALTIME. A test puts a fake source in place
// (tests/support/fake_clock.h); the fake moves all three readings together and, after each move,
// calls WakeClockWaiters so that every ClockWaitUntil re-checks its deadline. Under a fake source a
// timed wait therefore ends only on a notify of its condition variable or on a clock move, never by
// itself: tests need no sleeping.
//
// Lock order: a waiter's own mutex is never held while the waiter list's lock is taken; waking takes
// the list's lock, then each waiter's mutex. So never move a fake clock while holding a mutex that a
// ClockWaitUntil waits with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/base/types.h"

// Milliseconds since an arbitrary start, monotonic, 64 bits.
ULONGLONG GetTickCount64();

// The low 32 bits of GetTickCount64: wraps after about 49.7 days; differences taken as unsigned
// 32-bit values stay right across the wrap.
DWORD GetTickCount();

// The wall time (UTC) in 100-nanosecond intervals since 1601-01-01.
void GetSystemTimeAsFileTime(FILETIME* time);

namespace vesku::platform {

// A source of the three clock readings. Implementations are safe to read from any thread.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Monotonic milliseconds (the GetTickCount64 scale).
    virtual uint64_t TickMs() const = 0;
    // Wall time, 100-nanosecond intervals since 1601-01-01 UTC.
    virtual uint64_t FileTimeNow() const = 0;
    // Local time minus UTC, in seconds, at the current wall time (east of Greenwich is positive).
    virtual int32_t UtcOffsetSeconds() const = 0;
};

// Makes source current (null: the system source) and returns the previous one (null when that was
// the system source). Install before the threads that read the clock start, restore after they end.
const ClockSource* SetClockSource(const ClockSource* source);

// Whether the system source is current (timed waits then end by themselves).
bool IsSystemClock();

// The current source's UTC offset (local minus UTC, seconds).
int32_t GetUtcOffsetSeconds();

// FILETIME <-> one 64-bit count of 100-nanosecond intervals.
inline uint64_t FileTimeToUint64(const FILETIME& time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}
inline FILETIME Uint64ToFileTime(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// A deadline that never comes.
inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// Wakes every ClockWaitUntil so it re-checks its deadline. A fake source calls it after each move.
void WakeClockWaiters();

// Blocks until at least count timed waits are inside ClockWaitUntil under a fake source. Lets a test
// move the clock only once the threads it means to wake are waiting.
void WaitForClockWaiters(size_t count);

namespace detail {

// One waiter's registration with the wake list while a fake source is current. Registering and
// leaving briefly release the waiter's lock (see the lock order above).
class ClockWaiter {
public:
    ClockWaiter(std::unique_lock<std::mutex>& lock, std::condition_variable& cv);
    ~ClockWaiter();
    ClockWaiter(const ClockWaiter&) = delete;
    ClockWaiter& operator=(const ClockWaiter&) = delete;

    // Blocks until a notify, a clock move, the deadline (system source) or a spurious wake-up.
    void WaitOnce(uint64_t deadlineMs);

private:
    std::unique_lock<std::mutex>& lock_;
    std::condition_variable& cv_;
    bool registered_ = false;
};

}  // namespace detail

// Waits on cv (lock held) until pred() holds or the clock reads >= deadlineMs (GetTickCount64 scale;
// kNoDeadline waits without end). Under a fake source only a notify or a clock move wakes it.
// Returns pred(), evaluated under the lock as the wait ends. The lock is held on return; it may have
// been released meanwhile, as with any condition wait.
template <class Pred>
bool ClockWaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs, Pred pred) {
    if (pred()) return true;
    if (deadlineMs != kNoDeadline && GetTickCount64() >= deadlineMs) return false;
    {
        detail::ClockWaiter waiter(lock, cv);
        while (!pred()) {
            if (deadlineMs != kNoDeadline && GetTickCount64() >= deadlineMs) break;
            waiter.WaitOnce(deadlineMs);
        }
    }
    // Leaving the wake list released the lock for a moment: the answer is what holds now.
    return pred();
}

}  // namespace vesku::platform
