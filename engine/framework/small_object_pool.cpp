#include "engine/framework/small_object_pool.h"

#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vesku::framework {

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = kPoolLargestBlock / kGranule;

struct FreeBlock {
    FreeBlock* next;
};

size_t ClassOf(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGranule; }
size_t ClassBytes(size_t cls) { return (cls + 1) * kGranule; }

// The link stays readable; the rest of a free block is poisoned.
void Poison(FreeBlock* block, size_t cls) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(FreeBlock), ClassBytes(cls) - sizeof(FreeBlock));
#else
    (void)block;
    (void)cls;
#endif
}

void Unpoison(FreeBlock* block, size_t cls) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, ClassBytes(cls));
#else
    (void)block;
    (void)cls;
#endif
}

void FreeToHeap(FreeBlock* block, size_t cls) {
    Unpoison(block, cls);
    ::operator delete(block, ClassBytes(cls));
}

// Batches of exactly kPoolBatchBlocks linked blocks, per class.
struct Depot {
    std::mutex lock;
    std::vector<FreeBlock*> batches[kClasses];

    FreeBlock* Take(size_t cls) {
        std::lock_guard guard(lock);
        if (batches[cls].empty()) return nullptr;
        FreeBlock* batch = batches[cls].back();
        batches[cls].pop_back();
        return batch;
    }
    // Keeps the batch, or frees it when the depot is full.
    void Give(size_t cls, FreeBlock* batch) {
        {
            std::lock_guard guard(lock);
            if (batches[cls].size() < kPoolDepotBatches) {
                batches[cls].push_back(batch);
                return;
            }
        }
        while (batch != nullptr) {
            FreeBlock* next = batch->next;
            FreeToHeap(batch, cls);
            batch = next;
        }
    }
};

// Never destroyed: threads that end during the process's exit still give their lists back.
Depot& SharedDepot() {
    static Depot* depot = new Depot;
    return *depot;
}

struct ThreadCache {
    FreeBlock* lists[kClasses] = {};
    size_t counts[kClasses] = {};

    ~ThreadCache();
    // Cuts the first kPoolBatchBlocks blocks off the class's list.
    FreeBlock* CutBatch(size_t cls) {
        FreeBlock* first = lists[cls];
        FreeBlock* last = first;
        for (size_t i = 1; i < kPoolBatchBlocks; ++i) last = last->next;
        lists[cls] = last->next;
        last->next = nullptr;
        counts[cls] -= kPoolBatchBlocks;
        return first;
    }
};

thread_local ThreadCache t_cache;
// Set once the thread's cache is destroyed: blocks freed after that (by later thread-exit code) go to
// the heap, and allocations come from it.
thread_local bool t_cacheGone = false;

ThreadCache::~ThreadCache() {
    t_cacheGone = true;
    for (size_t cls = 0; cls < kClasses; ++cls) {
        while (counts[cls] >= kPoolBatchBlocks) SharedDepot().Give(cls, CutBatch(cls));
        for (FreeBlock* block = lists[cls]; block != nullptr;) {
            FreeBlock* next = block->next;
            FreeToHeap(block, cls);
            block = next;
        }
        lists[cls] = nullptr;
        counts[cls] = 0;
    }
}

}  // namespace

void* PoolAllocate(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    if (cls >= kClasses) return ::operator new(bytes);
    if (t_cacheGone) return ::operator new(ClassBytes(cls));
    ThreadCache& cache = t_cache;
    if (cache.lists[cls] == nullptr) {
        FreeBlock* batch = SharedDepot().Take(cls);
        if (batch == nullptr) return ::operator new(ClassBytes(cls));
        cache.lists[cls] = batch;
        cache.counts[cls] = kPoolBatchBlocks;
    }
    FreeBlock* block = cache.lists[cls];
    cache.lists[cls] = block->next;
    --cache.counts[cls];
    Unpoison(block, cls);
    return block;
}

void PoolFree(void* memory, size_t bytes) {
    if (memory == nullptr) return;
    const size_t cls = ClassOf(bytes);
    if (cls >= kClasses) {
        ::operator delete(memory, bytes);
        return;
    }
    auto* block = static_cast<FreeBlock*>(memory);
    if (t_cacheGone) {
        ::operator delete(block, ClassBytes(cls));
        return;
    }
    ThreadCache& cache = t_cache;
    block->next = cache.lists[cls];
    Poison(block, cls);
    cache.lists[cls] = block;
    if (++cache.counts[cls] >= 2 * kPoolBatchBlocks) SharedDepot().Give(cls, cache.CutBatch(cls));
}

size_t PoolThreadBlocksForTesting(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    return cls < kClasses && !t_cacheGone ? t_cache.counts[cls] : 0;
}

size_t PoolDepotBlocksForTesting(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    if (cls >= kClasses) return 0;
    Depot& depot = SharedDepot();
    std::lock_guard guard(depot.lock);
    return depot.batches[cls].size() * kPoolBatchBlocks;
}

}  // namespace vesku::framework
