// CJUXLockedHeap: the allocation policy of secrets (keys, passwords, authentication codes). Every block
// comes from one private heap of the process, zero-filled, locked in physical memory so it never
// reaches swap, and overwritten with zeros before it goes back to the heap.
//
// State: one process-wide heap handle (null until created) and a user count, both atomic. Init
// registers a user and creates the heap on the first, under one lock; the heap lives to process exit. The heap
// serialises itself, so Alloc, Realloc and Free may be called from any thread.
//
// The system calls go through a small backend of function pointers (the platform heap by default), so
// tests can count heap creations, look at a block when it is released, or make a call fail.
#pragma once

#include <cstddef>

#include "platform/base/types.h"
#include "platform/memory/heap.h"

struct JUXLockedHeapBackend {
    decltype(&::HeapCreate) HeapCreate;
    decltype(&::HeapAlloc) HeapAlloc;
    decltype(&::HeapSize) HeapSize;
    decltype(&::HeapFree) HeapFree;
    decltype(&::VirtualLock) VirtualLock;
    // Called only with HEAP_REALLOC_IN_PLACE_ONLY; null: blocks always move when they grow.
    decltype(&::HeapReAlloc) HeapReAlloc;
};

class CJUXLockedHeap {
public:
    // Registers one user; the first creates the heap (growable, first region 65536 bytes). Callers that
    // come while it is being created wait for the outcome; after a failed creation the next caller
    // tries again. Returns whether the heap exists; a caller that gets false is not registered.
    static bool Init();

    // A zero-filled block of size bytes, locked in memory when the system allows (a failed lock is
    // ignored: the block is returned unlocked). Null before a successful Init or when the heap is full.
    // Pages stay locked once locked (blocks may share them), so only pages not locked before are
    // handed to the system: a block reusing freed memory costs no system call.
    static void* Alloc(size_t size);

    // A block of size bytes holding the first bytes of block (null block: as Alloc), the added bytes
    // zero and locked. A block that grows (or keeps its size) stays where it is when the space after
    // it is free; otherwise it moves to a new block, the old content copied in and the old block wiped
    // and freed, so no copy of a secret stays behind either way. A shrinking block always moves (the
    // heap would release its tail unwiped). On failure returns null and block stays valid and unchanged.
    static void* Realloc(void* block, size_t size);

    // Wipes every byte of the block, as large as the heap states it (slack included), then frees it.
    // A block whose size the heap cannot state is freed without the wipe. Returns the release's
    // success; false before Init.
    static bool Free(void* block);

    // Puts backend in place (null: the platform heap) and returns the previous one (null when that was
    // the platform heap). Tests only, before the first Init.
    static const JUXLockedHeapBackend* SetBackendForTesting(const JUXLockedHeapBackend* backend);
};
