#include "platform/memory/heap.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VESKU_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define VESKU_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define VESKU_POISON(address, size) ((void)(address), (void)(size))
#define VESKU_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

constexpr size_t kAlign = 16;
// Never handed out: an overrun lands here instead of in the next block.
constexpr size_t kGap = 16;
constexpr size_t kDefaultRegion = 65536;

size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Rounds value up to a multiple of unit (a power of two); false on overflow.
bool RoundUp(size_t value, size_t unit, size_t* out) {
    if (value > SIZE_MAX - (unit - 1)) return false;
    *out = (value + unit - 1) & ~(unit - 1);
    return true;
}

struct Region {
    char* base;
    size_t size;
};

class Arena {
public:
    Arena(size_t regionSize, bool growable) : regionSize_(regionSize), growable_(growable) {}
    ~Arena() {
        for (const Region& region : regions_) {
            // The shadow must be clean before the mapping goes: a later mapping may reuse the range.
            VESKU_UNPOISON(region.base, region.size);
            munmap(region.base, region.size);
        }
    }

    std::mutex& Mutex() { return mutex_; }

    bool AddRegion(size_t size) {
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return false;
        // Private heaps carry the locked heap's secrets (keys, passwords): a core dump the system takes
        // leaves them out. A kernel without the advice still gets a working heap.
        madvise(base, size, MADV_DONTDUMP);
        regions_.push_back({static_cast<char*>(base), size});
        reserved_ += size;
        VESKU_POISON(base, size);
        Release(reinterpret_cast<uintptr_t>(base), size);
        return true;
    }

    // A block with capacity usable bytes, or null.
    char* Take(size_t capacity) {
        size_t span = capacity + kGap;
        auto it = FirstFit(span);
        if (it == free_.end()) {
            // The heap at least doubles when it grows: a block that keeps growing (an answer being
            // collected) then finds free space behind it and grows in place instead of moving, and the
            // heap takes a logarithmic number of regions. Pages are only reserved: the system gives
            // them memory when they are first touched.
            size_t regionSize = 0;
            if (!growable_ || !RoundUp(std::max({span, regionSize_, reserved_}), PageSize(), &regionSize) ||
                !AddRegion(regionSize)) {
                return nullptr;
            }
            it = FirstFit(span);
            if (it == free_.end()) return nullptr;
        }
        uintptr_t start = it->first;
        size_t length = it->second;
        free_.erase(it);
        if (length > span) free_.emplace(start + span, length - span);
        used_.emplace(start, capacity);
        char* block = reinterpret_cast<char*>(start);
        VESKU_UNPOISON(block, capacity);
        return block;
    }

    // The capacity of a live block, or nullopt-like SIZE_MAX.
    size_t CapacityOf(const void* block) const {
        auto it = used_.find(reinterpret_cast<uintptr_t>(block));
        return it == used_.end() ? SIZE_MAX : it->second;
    }

    void Give(void* block) {
        auto it = used_.find(reinterpret_cast<uintptr_t>(block));
        size_t capacity = it->second;
        used_.erase(it);
        VESKU_POISON(block, capacity);
        Release(reinterpret_cast<uintptr_t>(block), capacity + kGap);
    }

    // Changes a live block's capacity without moving it; false when the space after it is taken.
    bool Resize(char* block, size_t capacity) {
        auto used = used_.find(reinterpret_cast<uintptr_t>(block));
        size_t old = used->second;
        if (capacity <= old) {
            used->second = capacity;
            VESKU_POISON(block + capacity, old - capacity);
            if (capacity < old) Release(reinterpret_cast<uintptr_t>(block) + capacity + kGap, old - capacity);
            return true;
        }
        size_t extra = capacity - old;
        auto next = free_.find(reinterpret_cast<uintptr_t>(block) + old + kGap);
        if (next == free_.end() || next->second < extra) return false;
        uintptr_t start = next->first;
        size_t length = next->second;
        free_.erase(next);
        if (length > extra) free_.emplace(start + extra, length - extra);
        used->second = capacity;
        VESKU_UNPOISON(block + old, extra);
        return true;
    }

private:
    std::map<uintptr_t, size_t>::iterator FirstFit(size_t span) {
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->second >= span) return it;
        }
        return free_.end();
    }

    // Adds a free range, joined with free neighbours.
    void Release(uintptr_t start, size_t length) {
        auto next = free_.lower_bound(start);
        if (next != free_.end() && start + length == next->first) {
            length += next->second;
            next = free_.erase(next);
        }
        if (next != free_.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == start) {
                previous->second += length;
                return;
            }
        }
        free_.emplace(start, length);
    }

    std::mutex mutex_;
    size_t regionSize_;
    bool growable_;
    std::vector<Region> regions_;
    size_t reserved_ = 0;               // bytes of all regions
    std::map<uintptr_t, size_t> free_;  // start -> length, address order
    std::map<uintptr_t, size_t> used_;  // block -> usable capacity; the block's gap follows it
};

// The heaps that exist, so that a stale or foreign handle is refused instead of followed.
std::mutex& HeapsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<Arena*>& Heaps() {
    static std::set<Arena*> heaps;
    return heaps;
}

// The heap's lock, taken while the heap is known to exist; an empty lock for an unknown handle.
std::unique_lock<std::mutex> LockHeap(HANDLE heap) {
    std::lock_guard registry(HeapsMutex());
    auto* arena = static_cast<Arena*>(heap);
    if (!Heaps().contains(arena)) return {};
    return std::unique_lock(arena->Mutex());
}

}  // namespace

HANDLE HeapCreate(DWORD /*options*/, SIZE_T initialSize, SIZE_T maximumSize) {
    size_t first = 0;
    if (!RoundUp(std::max<size_t>({initialSize == 0 ? kDefaultRegion : initialSize, maximumSize, 1}), PageSize(),
                 &first)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* arena = new (std::nothrow) Arena(kDefaultRegion, maximumSize == 0);
    if (arena == nullptr || !arena->AddRegion(first)) {
        delete arena;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard registry(HeapsMutex());
    Heaps().insert(arena);
    return arena;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    std::unique_lock lock = LockHeap(heap);
    if (!lock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    size_t capacity = 0;
    char* block = nullptr;
    if (RoundUp(bytes, kAlign, &capacity) && capacity <= SIZE_MAX - kGap) {
        block = static_cast<Arena*>(heap)->Take(capacity);
    }
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & HEAP_ZERO_MEMORY) std::memset(block, 0, capacity);
    return block;
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes) {
    std::unique_lock lock = LockHeap(heap);
    if (!lock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* arena = static_cast<Arena*>(heap);
    size_t old = arena->CapacityOf(block);
    if (old == SIZE_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t capacity = 0;
    if (!RoundUp(bytes, kAlign, &capacity) || capacity > SIZE_MAX - kGap) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    char* bytesOf = static_cast<char*>(block);
    char* result = nullptr;
    if (arena->Resize(bytesOf, capacity)) {
        result = bytesOf;
    } else if (!(flags & HEAP_REALLOC_IN_PLACE_ONLY)) {
        result = arena->Take(capacity);
        if (result != nullptr) {
            std::memcpy(result, bytesOf, old);
            arena->Give(bytesOf);
        }
    }
    if (result == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & HEAP_ZERO_MEMORY) && capacity > old) std::memset(result + old, 0, capacity - old);
    return result;
}

SIZE_T HeapSize(HANDLE heap, DWORD /*flags*/, LPCVOID block) {
    std::unique_lock lock = LockHeap(heap);
    size_t capacity = lock ? static_cast<Arena*>(heap)->CapacityOf(block) : SIZE_MAX;
    if (capacity == SIZE_MAX) {
        SetLastError(lock ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return static_cast<SIZE_T>(-1);
    }
    return capacity;
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, LPVOID block) {
    std::unique_lock lock = LockHeap(heap);
    if (!lock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (block == nullptr) return TRUE;
    auto* arena = static_cast<Arena*>(heap);
    if (arena->CapacityOf(block) == SIZE_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    arena->Give(block);
    return TRUE;
}

BOOL HeapDestroy(HANDLE heap) {
    auto* arena = static_cast<Arena*>(heap);
    {
        std::lock_guard registry(HeapsMutex());
        if (Heaps().erase(arena) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Calls that found the heap before it left the list finish first.
        std::lock_guard wait(arena->Mutex());
    }
    delete arena;
    return TRUE;
}

BOOL VirtualLock(LPVOID address, SIZE_T size) {
    // The system call itself: AddressSanitizer's runtime turns mlock into a no-op that always succeeds,
    // which would hide a failing lock from the tests.
    if (syscall(SYS_mlock, address, size) == 0) return TRUE;
    int err = errno;
    // ENOMEM and EPERM are what the locked-memory limit gives; EAGAIN is a momentary shortage of it.
    if (err == ENOMEM || err == EPERM || err == EAGAIN) {
        SetLastError(ERROR_WORKING_SET_QUOTA);
    } else {
        vesku::platform::SetLastErrorFromErrno(err);
    }
    return FALSE;
}

BOOL VirtualUnlock(LPVOID address, SIZE_T size) {
    if (syscall(SYS_munlock, address, size) == 0) return TRUE;
    vesku::platform::SetLastErrorFromErrno(errno);
    return FALSE;
}
