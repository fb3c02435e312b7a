// Local memory: the blocks that system functions hand to their caller (the data-protection output) and
// that the caller gives back with LocalFree. Every block is wiped when it is freed, because such blocks
// often hold secrets.
//
// Thread-safe: blocks come from the process heap.
#pragma once

#include "platform/base/types.h"

using HLOCAL = void*;

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// A block of size bytes (zero-filled with LMEM_ZEROINIT); null with ERROR_NOT_ENOUGH_MEMORY, or
// ERROR_INVALID_PARAMETER for flags other than LMEM_FIXED and LMEM_ZEROINIT.
HLOCAL LocalAlloc(UINT flags, SIZE_T size);

// Wipes and frees a block of LocalAlloc; null is ignored. Returns null.
HLOCAL LocalFree(HLOCAL block);
