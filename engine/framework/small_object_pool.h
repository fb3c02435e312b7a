// The pool of callbacks and functors: small objects that a poster makes and the receiving thread destroys,
// a million times a second on a busy thread.
//
// Model: blocks come in size classes of 16 bytes up to kPoolLargestBlock; a larger request goes to the
// ordinary heap. Each thread keeps its own free list per class and takes no lock to allocate from it or
// free into it. A list is an array of block pointers, not links inside the blocks: a block freed on the
// receiving thread's core is not read when the poster takes it again (only written, and asked for ahead),
// and freeing writes nothing into a block that the poster's core still holds. Blocks move between threads
// in batches of kPoolBatchBlocks through a shared depot under one mutex: a thread whose list has run dry
// takes a batch from the depot (or the heap when there is none), a thread whose list has grown past two
// batches gives one back. So a poster and its receiving thread take the depot's lock once per batch, not
// once per callback. A thread's list goes back to the depot when the thread ends; the depot keeps at most
// kPoolDepotBatches per class and frees the rest, so what the pool holds is bounded by the most callbacks
// that were ever in flight at once.
//
// Every pool block is one allocation of its class's size from the ordinary heap, so a block may always
// be given back to the heap directly (what a thread does once its own list is gone at its exit).
// Under AddressSanitizer a free block is poisoned whole: a use after destruction is still found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace vesku::framework {

inline constexpr size_t kPoolLargestBlock = 128;
inline constexpr size_t kPoolBatchBlocks = 64;
inline constexpr size_t kPoolDepotBatches = 256;

// A block of at least `bytes` bytes, aligned for any object of that size; throws std::bad_alloc as
// operator new does.
void* PoolAllocate(size_t bytes);
// Gives back a block of PoolAllocate(bytes) (the same `bytes`); null is ignored.
void PoolFree(void* block, size_t bytes);

// For tests: the blocks in the calling thread's lists and in the depot, per class of `bytes`.
size_t PoolThreadBlocksForTesting(size_t bytes);
size_t PoolDepotBlocksForTesting(size_t bytes);

}  // namespace vesku::framework

// Class-scope allocation through the pool, for the bases of pooled objects. An over-aligned type (none
// is pooled) goes to the ordinary aligned heap.
#define VESKU_POOLED_ALLOCATION                                                                              \
    static void* operator new(size_t bytes) { return vesku::framework::PoolAllocate(bytes); }                \
    static void operator delete(void* block, size_t bytes) { vesku::framework::PoolFree(block, bytes); }     \
    static void* operator new(size_t bytes, std::align_val_t align) { return ::operator new(bytes, align); } \
    static void operator delete(void* block, size_t bytes, std::align_val_t align) {                         \
        ::operator delete(block, bytes, align);                                                              \
    }
