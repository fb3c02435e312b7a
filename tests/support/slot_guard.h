// Swaps one entry of a function table (or any variable) for the guard's lifetime and restores it
// afterwards, also when the test fails:
//   vesku::test::SlotGuard guard(JUXRuntimeApi.CompareStringW, nullptr);
// Swap only while no other thread reads the slot.
#pragma once

#include <utility>

namespace vesku::test {

template <class T>
class SlotGuard {
public:
    SlotGuard(T& slot, T value) : slot_(slot), saved_(std::exchange(slot, std::move(value))) {}
    ~SlotGuard() { slot_ = std::move(saved_); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

    // What the slot held before the guard.
    const T& saved() const { return saved_; }

private:
    T& slot_;
    T saved_;
};

template <class T, class V>
SlotGuard(T&, V) -> SlotGuard<T>;

}  // namespace vesku::test
