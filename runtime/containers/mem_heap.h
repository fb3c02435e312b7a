// The ordinary heap policy of the runtime's containers and strings, and the size arithmetic they share.
//
// A heap policy is a type with three static functions (no state, usable from any thread):
//   static void* Alloc(size_t bytes);                 // null when memory is short
//   static void* Realloc(void* block, size_t bytes);  // null block: as Alloc; null result keeps the old block
//   static void Free(void* block);                    // null is ignored (a bool result is allowed and ignored)
// CJUXMemHeap is the process's general-purpose heap; the secure strings use CJUXLockedHeap instead, and tests
// plug in heaps that count or fail on demand.
//
// Sizes: containers keep their capacities and lengths in int32. Every sizing rule below is computed in 64 bits
// and a result that an int32 cannot hold comes back as -1, which callers treat exactly like an allocation
// failure. A request that wraps would otherwise pass a "capacity >= n" test and the copy after it would run
// past the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

class CJUXMemHeap {
public:
    static void* Alloc(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
    static void* Realloc(void* block, size_t bytes) { return std::realloc(block, bytes == 0 ? 1 : bytes); }
    static void Free(void* block) { std::free(block); }
};

namespace vesku::juxsize {

// The largest count of characters or elements a container may hold; one more is kept for the terminator.
inline constexpr int64_t kMaxCount = INT32_MAX - 1;

// n rounded up to a multiple of step (a power of two); -1 when the result leaves the int32 range.
constexpr int64_t RoundUp(int64_t n, int64_t step) {
    if (n < 0 || n > INT32_MAX) return -1;
    int64_t r = (n + step - 1) & ~(step - 1);
    return r > INT32_MAX ? -1 : r;
}

// Capacity of new storage for n items plus one spare (a terminator): 16, else n + 1 rounded up to 16.
constexpr int64_t CreationCapacity(int64_t n) {
    if (n < 0 || n > kMaxCount) return -1;
    return n + 1 <= 16 ? 16 : RoundUp(n + 1, 16);
}

// Growth to at least n: doubling from the current capacity while small, then steps of `step` (a power of two)
// once large, so repeated appends are amortised without wasting more than one step on big blocks. Doubling
// starts at `first` when the capacity is 0. Returns the current capacity when it already suffices.
constexpr int64_t GrowthCapacity(int64_t capacity, int64_t n, int64_t first = 1, int64_t step = 65536) {
    if (n < 0 || n > kMaxCount + 1) return -1;
    if (capacity >= n) return capacity;
    if (n >= step) return RoundUp(n, step);
    if (capacity >= step / 2) return step;
    int64_t c = capacity > 0 ? capacity : first;
    while (c < n) c *= 2;
    return c;
}

// Capacity of an exact copy (made to unshare a block): no doubling, 16-item or 64 K granularity.
constexpr int64_t ExactCapacity(int64_t n) {
    if (n < 0 || n > kMaxCount + 1) return -1;
    if (n >= 65536) return RoundUp(n, 65536);
    return n <= 16 ? 16 : RoundUp(n, 16);
}

}  // namespace vesku::juxsize
