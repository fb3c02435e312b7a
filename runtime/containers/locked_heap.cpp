#include "runtime/containers/locked_heap.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/base/last_error.h"

namespace {

constexpr SIZE_T kInitialSize = 65536;
constexpr SIZE_T kSizeQueryFailed = static_cast<SIZE_T>(-1);

constexpr JUXLockedHeapBackend kPlatformBackend = {
    &::HeapCreate, &::HeapAlloc, &::HeapSize, &::HeapFree, &::VirtualLock, &::HeapReAlloc,
};

// The unit in which locked memory is tracked. A system page of another size only makes the record
// cautious: every range recorded here is locked whatever the page size.
constexpr uintptr_t kLockUnit = 4096;

constinit std::atomic<const JUXLockedHeapBackend*> g_backend{&kPlatformBackend};
constinit std::atomic<HANDLE> g_heap{nullptr};
constinit std::atomic<int32_t> g_users{0};
// Serialises creation: callers that come while the heap is being created wait for the outcome, and a
// caller behind a failed creation tries again itself.
constinit std::mutex g_initLock;

const JUXLockedHeapBackend& Backend() { return *g_backend.load(std::memory_order_acquire); }

void Wipe(void* block, size_t size) {
    // A wipe of memory freed right after that the optimiser may not drop, at memset's speed (a loop of
    // volatile byte stores took half the time of collecting a large answer).
    OPENSSL_cleanse(block, size);
}

// The pages of the heap known to be locked, as merged ranges (start -> end, multiples of kLockUnit).
// The heap never gives its memory back while the process runs, so a page once locked stays locked and
// blocks reusing it need no system call: a lock per block made the system walk every page of every
// block again (a large answer's growth locked the same pages a dozen times).
class LockedPages {
public:
    // Locks what of [address, address + size) is not locked yet; a failed lock is ignored (the memory
    // serves unlocked) and not recorded, so a later block on those pages tries again.
    void Lock(const void* address, size_t size) {
        if (size == 0) return;
        const auto first = reinterpret_cast<uintptr_t>(address);
        const uintptr_t start = first & ~(kLockUnit - 1);
        const uintptr_t end = (first + size + kLockUnit - 1) & ~(kLockUnit - 1);
        std::lock_guard<std::mutex> guard(mutex_);
        uintptr_t cursor = start;
        auto next = ranges_.upper_bound(cursor);
        if (next != ranges_.begin() && std::prev(next)->second > cursor) cursor = std::prev(next)->second;
        while (cursor < end) {
            const uintptr_t gapEnd = (next != ranges_.end() && next->first < end) ? next->first : end;
            if (!Backend().VirtualLock(reinterpret_cast<void*>(cursor), gapEnd - cursor)) {
                // Out of locked-page quota: the memory still serves, unlocked; the error is of no use here.
                (void)GetLastError();
            } else {
                Record(cursor, gapEnd);
            }
            if (gapEnd == end) break;
            next = ranges_.upper_bound(gapEnd);
            cursor = std::prev(next)->second;  // the range that starts at gapEnd
        }
    }

private:
    void Record(uintptr_t start, uintptr_t end) {
        auto next = ranges_.lower_bound(start);
        if (next != ranges_.end() && next->first == end) {
            end = next->second;
            next = ranges_.erase(next);
        }
        if (next != ranges_.begin() && std::prev(next)->second == start) {
            std::prev(next)->second = end;
            return;
        }
        ranges_.emplace(start, end);
    }

    std::mutex mutex_;
    std::map<uintptr_t, uintptr_t> ranges_;
};

LockedPages& Locked() {
    // Never destroyed: blocks may be allocated and freed during the process's tear-down.
    static LockedPages* pages = new LockedPages;
    return *pages;
}

// A block of size bytes, zero-filled when asked, locked when the system allows.
void* AllocFrom(HANDLE heap, size_t size, DWORD flags) {
    void* block = Backend().HeapAlloc(heap, flags, size);
    if (block == nullptr) return nullptr;
    Locked().Lock(block, size);
    return block;
}

}  // namespace

bool CJUXLockedHeap::Init() {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (g_heap.load(std::memory_order_acquire) == nullptr) {
        HANDLE heap = Backend().HeapCreate(0, kInitialSize, 0);
        if (heap == nullptr) return false;
        g_heap.store(heap, std::memory_order_release);
    }
    g_users.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void* CJUXLockedHeap::Alloc(size_t size) {
    HANDLE heap = g_heap.load(std::memory_order_acquire);
    if (heap == nullptr) return nullptr;
    return AllocFrom(heap, size, HEAP_ZERO_MEMORY);
}

void* CJUXLockedHeap::Realloc(void* block, size_t size) {
    if (block == nullptr) return Alloc(size);
    HANDLE heap = g_heap.load(std::memory_order_acquire);
    if (heap == nullptr) return nullptr;
    SIZE_T oldSize = Backend().HeapSize(heap, 0, block);
    // Without the old size nothing can be copied safely; the old block stays as it is.
    if (oldSize == kSizeQueryFailed) return nullptr;
    // Grown where it stands, the secret leaves no copy behind and nothing needs copying or wiping.
    const JUXLockedHeapBackend& backend = Backend();
    if (size >= oldSize && backend.HeapReAlloc != nullptr) {
        void* grown = backend.HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY | HEAP_ZERO_MEMORY, block, size);
        if (grown != nullptr) {
            Locked().Lock(grown, size);
            return grown;
        }
    }
    // Only the bytes the copy does not fill are zeroed: zeroing the whole block first cost as much as
    // the copy again.
    auto* moved = static_cast<unsigned char*>(AllocFrom(heap, size, 0));
    if (moved == nullptr) return nullptr;
    const size_t kept = oldSize < size ? oldSize : size;
    std::memcpy(moved, block, kept);
    std::memset(moved + kept, 0, size - kept);
    Free(block);
    return moved;
}

bool CJUXLockedHeap::Free(void* block) {
    HANDLE heap = g_heap.load(std::memory_order_acquire);
    if (heap == nullptr) return false;
    const JUXLockedHeapBackend& backend = Backend();
    SIZE_T size = backend.HeapSize(heap, 0, block);
    if (size != kSizeQueryFailed && size != 0) Wipe(block, size);
    // The pages stay locked: other blocks of the heap may share them.
    return backend.HeapFree(heap, 0, block) != FALSE;
}

const JUXLockedHeapBackend* CJUXLockedHeap::SetBackendForTesting(const JUXLockedHeapBackend* backend) {
    const JUXLockedHeapBackend* previous =
        g_backend.exchange(backend != nullptr ? backend : &kPlatformBackend, std::memory_order_acq_rel);
    return previous == &kPlatformBackend ? nullptr : previous;
}
