/*
 * Installs itself as the clock source and wakes the timed waits after the new ticks or wall time
 * are stored, so a woken waiter reads the new values.
 */
#include "tests/support/fake_clock.h"

namespace vesku::test {

FakeClock::FakeClock() : previous_(platform::SetClockSource(this)) {}

FakeClock::~FakeClock() { platform::SetClockSource(previous_); }

void FakeClock::Advance(uint64_t ms) {
    fileTime_.fetch_add(ms * 10'000, std::memory_order_acq_rel);
    ticks_.fetch_add(ms, std::memory_order_acq_rel);
    platform::WakeClockWaiters();
}

void FakeClock::SetTicks(uint64_t ticks) {
    uint64_t old = ticks_.exchange(ticks, std::memory_order_acq_rel);
    // From 1,000,000 to 999,000 ticks the product wraps to 2^64 - 10,000,000, which takes one
    // second off.
    fileTime_.fetch_add((ticks - old) * 10'000, std::memory_order_acq_rel);  // wraps to a subtraction
    platform::WakeClockWaiters();
}

void FakeClock::SetFileTime(uint64_t fileTime) {
    fileTime_.store(fileTime, std::memory_order_release);
    platform::WakeClockWaiters();
}

void FakeClock::SetUtcOffsetSeconds(int32_t offset) { offset_.store(offset, std::memory_order_release); }

}  // namespace vesku::test
