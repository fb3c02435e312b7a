// A clock that moves only when the test says so. Constructing one puts it in place of the system
// clock; destroying it puts the previous source back. Ticks, wall time and UTC offset move together,
// and every move wakes the timed waits (ClockWaitUntil) so each re-checks its deadline.
//
// Create it before starting threads that read the clock, and let it go after they ended. Moves may
// come from any thread, but never while holding a mutex that a ClockWaitUntil waits with.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/time/clock.h"

namespace vesku::test {

class FakeClock : public platform::ClockSource {
public:
    // Ticks start far from 0 (code that treats 0 as "never" stays honest); the wall time starts at
    // 2024-01-01 00:00:00 UTC; the offset at 0 (local time is UTC).
    static constexpr uint64_t kStartTicks = 1'000'000;
    static constexpr uint64_t kStartFileTime = 133'485'408'000'000'000ull;

    FakeClock();
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    uint64_t TickMs() const override { return ticks_.load(std::memory_order_acquire); }
    uint64_t FileTimeNow() const override { return fileTime_.load(std::memory_order_acquire); }
    int32_t UtcOffsetSeconds() const override { return offset_.load(std::memory_order_acquire); }

    // Moves ticks and wall time forward by ms, then wakes the waiters.
    void Advance(uint64_t ms);
    // Sets the tick count; the wall time moves by the same amount (backwards too: ticks are the test's
    // to place). Wakes the waiters.
    void SetTicks(uint64_t ticks);
    // Sets the wall time alone (100-nanosecond intervals since 1601), as a clock adjustment would.
    void SetFileTime(uint64_t fileTime);
    // Sets the local UTC offset (local minus UTC, seconds).
    void SetUtcOffsetSeconds(int32_t offset);

private:
    std::atomic<uint64_t> ticks_{kStartTicks};
    std::atomic<uint64_t> fileTime_{kStartFileTime};
    std::atomic<int32_t> offset_{0};
    const platform::ClockSource* previous_;
};

}  // namespace vesku::test
