#include "engine/framework/small_object_pool.h"

#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vesku::framework {

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = kPoolLargestBlock / kGranule;
// A thread's list of a class holds up to two batches; freeing into a full list hands one batch on.
constexpr size_t kListCapacity = 2 * kPoolBatchBlocks;

size_t ClassOf(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGranule; }
size_t ClassBytes(size_t cls) { return (cls + 1) * kGranule; }

// A free block is poisoned whole: the lists keep their links outside the blocks.
void Poison(void* block, size_t cls) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(block, ClassBytes(cls));
#else
    (void)block;
    (void)cls;
#endif
}

void Unpoison(void* block, size_t cls) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, ClassBytes(cls));
#else
    (void)block;
    (void)cls;
#endif
}

void FreeToHeap(void* block, size_t cls) {
    Unpoison(block, cls);
    ::operator delete(block, ClassBytes(cls));
}

// Asks for the line of a block the thread is about to write, so that taking it over from the core that
// freed it overlaps the work in between instead of stalling the write. A block is asked for a few
// allocations before it is handed out: one allocation ahead is too little time to move a line between
// cores.
constexpr size_t kPrefetchAhead = 4;
static_assert(kPrefetchAhead <= kPoolBatchBlocks);
inline void PrefetchForWrite(const void* block) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(block)));
#else
    __builtin_prefetch(block, 1, 3);
#endif
}

// Batches of exactly kPoolBatchBlocks blocks, per class, kept as plain pointers.
struct Depot {
    std::mutex lock;
    std::vector<void*> blocks[kClasses];

    // Copies the newest batch into `into`; false when the depot holds none.
    bool Take(size_t cls, void** into) {
        std::lock_guard guard(lock);
        std::vector<void*>& held = blocks[cls];
        if (held.empty()) return false;
        const size_t from = held.size() - kPoolBatchBlocks;
        memcpy(into, held.data() + from, kPoolBatchBlocks * sizeof(void*));
        held.resize(from);
        return true;
    }
    // Keeps the batch, or frees its blocks when the depot is full.
    void Give(size_t cls, void* const* batch) {
        {
            std::lock_guard guard(lock);
            std::vector<void*>& held = blocks[cls];
            if (held.size() < kPoolDepotBatches * kPoolBatchBlocks) {
                held.insert(held.end(), batch, batch + kPoolBatchBlocks);
                return;
            }
        }
        for (size_t i = 0; i < kPoolBatchBlocks; ++i) FreeToHeap(batch[i], cls);
    }
};

// Never destroyed: threads that end during the process's exit still give their lists back.
Depot& SharedDepot() {
    static Depot* depot = new Depot;
    return *depot;
}

// One class's free blocks on one thread: a stack of pointers, the most recently freed on top. The blocks
// themselves are never read or written while free, so a block that another core freed is not fetched
// until its new owner writes it.
struct FreeList {
    void* slots[kListCapacity];
    size_t count = 0;
};

struct ThreadCache {
    FreeList lists[kClasses];

    ~ThreadCache();
};

thread_local ThreadCache t_cache;
// Set once the thread's cache is destroyed: blocks freed after that (by later thread-exit code) go to
// the heap, and allocations come from it.
thread_local bool t_cacheGone = false;

ThreadCache::~ThreadCache() {
    t_cacheGone = true;
    for (size_t cls = 0; cls < kClasses; ++cls) {
        FreeList& list = lists[cls];
        while (list.count >= kPoolBatchBlocks) {
            list.count -= kPoolBatchBlocks;
            SharedDepot().Give(cls, list.slots + list.count);
        }
        for (size_t i = 0; i < list.count; ++i) FreeToHeap(list.slots[i], cls);
        list.count = 0;
    }
}

}  // namespace

void* PoolAllocate(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    if (cls >= kClasses) return ::operator new(bytes);
    if (t_cacheGone) return ::operator new(ClassBytes(cls));
    FreeList& list = t_cache.lists[cls];
    if (list.count == 0) {
        if (!SharedDepot().Take(cls, list.slots)) return ::operator new(ClassBytes(cls));
        list.count = kPoolBatchBlocks;
        for (size_t i = 1; i < kPrefetchAhead; ++i) PrefetchForWrite(list.slots[list.count - 1 - i]);
    }
    void* block = list.slots[--list.count];
    if (list.count >= kPrefetchAhead) PrefetchForWrite(list.slots[list.count - kPrefetchAhead]);
    Unpoison(block, cls);
    return block;
}

void PoolFree(void* block, size_t bytes) {
    if (block == nullptr) return;
    const size_t cls = ClassOf(bytes);
    if (cls >= kClasses) {
        ::operator delete(block, bytes);
        return;
    }
    if (t_cacheGone) {
        ::operator delete(block, ClassBytes(cls));
        return;
    }
    FreeList& list = t_cache.lists[cls];
    if (list.count == kListCapacity) {
        // The older batch goes; the blocks freed last stay here, still warm in this core's cache.
        SharedDepot().Give(cls, list.slots);
        memmove(list.slots, list.slots + kPoolBatchBlocks, (kListCapacity - kPoolBatchBlocks) * sizeof(void*));
        list.count -= kPoolBatchBlocks;
    }
    Poison(block, cls);
    list.slots[list.count++] = block;
}

size_t PoolThreadBlocksForTesting(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    return cls < kClasses && !t_cacheGone ? t_cache.lists[cls].count : 0;
}

size_t PoolDepotBlocksForTesting(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    if (cls >= kClasses) return 0;
    Depot& depot = SharedDepot();
    std::lock_guard guard(depot.lock);
    return depot.blocks[cls].size();
}

}  // namespace vesku::framework
