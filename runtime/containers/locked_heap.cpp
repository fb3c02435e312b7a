#include "runtime/containers/locked_heap.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/base/last_error.h"

namespace {

constexpr SIZE_T kInitialSize = 65536;
constexpr SIZE_T kSizeQueryFailed = static_cast<SIZE_T>(-1);

constexpr JUXLockedHeapBackend kPlatformBackend = {
    &::HeapCreate, &::HeapAlloc, &::HeapSize, &::HeapFree, &::VirtualLock,
};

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

// A block of size bytes, zero-filled when asked, locked when the system allows.
void* AllocFrom(HANDLE heap, size_t size, DWORD flags) {
    const JUXLockedHeapBackend& backend = Backend();
    void* block = backend.HeapAlloc(heap, flags, size);
    if (block == nullptr) return nullptr;
    if (!backend.VirtualLock(block, size)) {
        // Out of locked-page quota: the block still serves, unlocked; the error is of no use here.
        (void)GetLastError();
    }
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
