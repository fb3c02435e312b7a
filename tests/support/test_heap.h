// A heap policy for tests: counts what it hands out and fails on demand.
//
// Each Tag gives a separate heap with its own ledger, so a test can plug TestHeap<MyTag> into a container or
// string template and watch exactly its allocations. The state is process-wide; call Reset() at the start of
// a test (tests run one process per case, Reset also makes them independent inside one process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vesku::test {

struct HeapLedger {
    int64_t allocs = 0;           // successful Alloc calls and Realloc of null
    int64_t reallocs = 0;         // successful Realloc of a block
    int64_t frees = 0;            // Free of a block
    int64_t refused = 0;          // requests made to fail
    size_t largest = 0;           // largest size requested, refused ones included
    int64_t failIn = 0;           // > 0: the failIn-th next request fails
    bool failAll = false;         // every request fails
    size_t failAbove = SIZE_MAX;  // requests above this many bytes fail

    int64_t Live() const { return allocs - frees; }
    int64_t Requests() const { return allocs + reallocs + refused; }
};

template <class Tag>
class TestHeap {
public:
    static inline HeapLedger ledger;

    static void Reset() { ledger = HeapLedger{}; }
    // The n-th next request (1 = the next one) fails.
    static void FailNth(int64_t n) { ledger.failIn = n; }
    static void FailAll(bool on) { ledger.failAll = on; }
    static void FailAbove(size_t bytes) { ledger.failAbove = bytes; }

    static void* Alloc(size_t bytes) {
        if (Refuse(bytes)) return nullptr;
        ++ledger.allocs;
        return std::malloc(bytes == 0 ? 1 : bytes);
    }
    static void* Realloc(void* block, size_t bytes) {
        if (Refuse(bytes)) return nullptr;
        ++(block == nullptr ? ledger.allocs : ledger.reallocs);
        return std::realloc(block, bytes == 0 ? 1 : bytes);
    }
    static void Free(void* block) {
        if (block != nullptr) ++ledger.frees;
        std::free(block);
    }

private:
    static bool Refuse(size_t bytes) {
        if (bytes > ledger.largest) ledger.largest = bytes;
        bool refuse = ledger.failAll || bytes > ledger.failAbove || (ledger.failIn > 0 && --ledger.failIn == 0);
        if (refuse) ++ledger.refused;
        return refuse;
    }
};

}  // namespace vesku::test
