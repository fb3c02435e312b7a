/*
 * Hands out malloc blocks and records each in one table, keyed by handle and guarded by one mutex.
 * GlobalAlloc adds the record, the lock, size and free calls find it by handle, and GlobalFree
 * removes it before the memory goes. Handles are looked up and not dereferenced, which is why a
 * stale one can be refused.
 */
#include "platform/memory/global_memory.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/base/last_error.h"

namespace {

struct Block {
    void* data = nullptr;
    SIZE_T size = 0;
    bool movable = false;
    unsigned locks = 0;
};

struct BlockTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Block> blocks;  // by handle
    // Malloc addresses are multiples of 4 or more, so the movable handles 0x3003, 0x3007, 0x300B
    // and so on cannot collide with a fixed block's address in the same map.
    uintptr_t nextMovable = 0x3003;               // 3 modulo 4, rising, never reused
};

std::atomic<vesku::platform::GlobalFreeProbe> g_freeProbe{nullptr};

BlockTable& Table() {
    static BlockTable* table = new BlockTable;  // never destroyed: blocks may be freed during exit
    return *table;
}

// The caller must hold table.mutex and keep it while using the result, which points into the map
// and dies when the entry is erased. Sets the last error itself on a miss.
Block* FindLocked(BlockTable& table, HGLOBAL handle) {
    auto it = table.blocks.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T size) {
    if ((flags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A zero-byte block still gets an address of its own, so its handle is unique.
    void* data = std::malloc(size == 0 ? 1 : size);
    if (data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & GMEM_ZEROINIT) != 0) std::memset(data, 0, size);
    BlockTable& table = Table();
    std::lock_guard lock(table.mutex);
    const bool movable = (flags & GMEM_MOVEABLE) != 0;
    uintptr_t handle = reinterpret_cast<uintptr_t>(data);
    if (movable) {
        handle = table.nextMovable;
        table.nextMovable += 4;
    }
    table.blocks[handle] = Block{data, size, movable, 0};
    return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID GlobalLock(HGLOBAL handle) {
    BlockTable& table = Table();
    std::lock_guard lock(table.mutex);
    Block* block = FindLocked(table, handle);
    if (block == nullptr) return nullptr;
    // Fixed blocks are not counted, so GlobalUnlock finds 0 for them and reports ERROR_NOT_LOCKED.
    if (block->movable) ++block->locks;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL handle) {
    BlockTable& table = Table();
    std::lock_guard lock(table.mutex);
    Block* block = FindLocked(table, handle);
    if (block == nullptr) return FALSE;
    if (block->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    // With two locks held, the first call goes from 2 to 1 and returns TRUE; the second reaches 0
    // and returns FALSE with NO_ERROR.
    if (--block->locks > 0) return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    BlockTable& table = Table();
    std::lock_guard lock(table.mutex);
    Block* block = FindLocked(table, handle);
    return block != nullptr ? block->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
    if (handle == nullptr) return nullptr;
    Block freed;
    {
        BlockTable& table = Table();
        std::lock_guard lock(table.mutex);
        Block* block = FindLocked(table, handle);
        if (block == nullptr) return handle;
        // Copying the record and erasing it under the lock means that of two calls freeing one
        // handle, one gets the data and the other gets its handle back. The slower wipe then runs
        // without holding up other threads.
        freed = *block;
        table.blocks.erase(reinterpret_cast<uintptr_t>(handle));
    }
    // A plain memset just before free could be dropped by the compiler as a dead store.
    OPENSSL_cleanse(freed.data, freed.size);
    if (auto probe = g_freeProbe.load()) probe(freed.data, freed.size);
    std::free(freed.data);
    return nullptr;
}

HGLOBAL GlobalHandle(LPCVOID address) {
    if (address == nullptr) return nullptr;
    BlockTable& table = Table();
    std::lock_guard lock(table.mutex);
    // A linear scan, since the map is keyed by handle; it matches a block's start address, not one
    // inside it.
    for (const auto& [handle, block] : table.blocks) {
        if (block.data == address) return reinterpret_cast<HGLOBAL>(handle);
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

namespace vesku::platform {

GlobalFreeProbe SetGlobalFreeProbe(GlobalFreeProbe probe) { return g_freeProbe.exchange(probe); }

}  // namespace vesku::platform
