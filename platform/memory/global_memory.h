// Global memory: the blocks the clipboard and dialog templates travel in. Beside LocalAlloc
// (platform/memory/local_memory.h) and, like it, wiped when freed, because clipboard text may be a secret.
//
// A fixed block's handle is its address; a movable block's handle is an opaque value (3 modulo 4, so
// it is never a kernel, window or drawing handle) that GlobalLock turns into the address. Blocks never
// actually move. A freed or unknown handle fails every call (ERROR_INVALID_HANDLE); nothing is read
// through it.
//
// Thread-safe: one table of blocks under its own lock.
#pragma once

#include "platform/base/types.h"
#include "platform/process/resource.h"  // HGLOBAL

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

#define ERROR_NOT_LOCKED 158u

// A block of size bytes (zero-filled with GMEM_ZEROINIT); null with ERROR_NOT_ENOUGH_MEMORY, or
// ERROR_INVALID_PARAMETER for other flags.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T size);
// The block's address, and one more lock on a movable block; null for an unknown handle.
LPVOID GlobalLock(HGLOBAL block);
// One lock less. TRUE while locks remain; FALSE with NO_ERROR at the last one, FALSE with
// ERROR_NOT_LOCKED when none was held (or for a fixed block), ERROR_INVALID_HANDLE for an unknown one.
BOOL GlobalUnlock(HGLOBAL block);
// The size asked at allocation; 0 for an unknown handle.
SIZE_T GlobalSize(HGLOBAL block);
// Wipes and frees the block: null on success (and for null), the handle itself on failure.
HGLOBAL GlobalFree(HGLOBAL block);
// The handle of a block from its address (a fixed block's address is its handle); null when unknown.
HGLOBAL GlobalHandle(LPCVOID address);

namespace vesku::platform {

// Tests' view of a block being freed: called with its bytes after the wipe, before they go back to
// the allocator. Answers the previous probe.
using GlobalFreeProbe = void (*)(const void* data, SIZE_T size);
GlobalFreeProbe SetGlobalFreeProbe(GlobalFreeProbe probe);

}  // namespace vesku::platform
