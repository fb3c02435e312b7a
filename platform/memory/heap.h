// Private heaps: HeapCreate and its siblings over arenas of anonymous mappings, and VirtualLock.
//
// A heap owns its regions (the first of the size asked at creation, 65536 bytes when 0 was asked;
// more as needed when it has no maximum, each at least as large as all before it). Its bookkeeping lives outside the
// regions, so no heap header sits next to a block, and each block is followed by a 16-byte gap that is never handed
// out. Built with AddressSanitizer, everything of a region that is not a live block (free space and the gaps) is
// poisoned: an overrun of a block, or a read after its free, is reported at once.
//
// Every heap is serialised by its own mutex, whatever options it was created with; all functions are
// safe from any thread. Blocks are 16-byte aligned; HeapSize states a block's usable size, the request
// rounded up to 16.
#pragma once

#include "platform/base/types.h"

#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u

// A new heap: initialSize bytes reserved at once; maximumSize 0 lets it grow, otherwise it never holds
// more than maximumSize (rounded up to whole pages). Null with ERROR_NOT_ENOUGH_MEMORY on failure.
HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);

// A block of at least bytes (HEAP_ZERO_MEMORY: zero-filled), or null with ERROR_NOT_ENOUGH_MEMORY
// (ERROR_INVALID_HANDLE for a heap that does not exist).
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);

// Resizes block to bytes, moving it unless HEAP_REALLOC_IN_PLACE_ONLY is given; with HEAP_ZERO_MEMORY
// the bytes beyond the old usable size read as zero. On failure returns null and the old block stays
// as it was. A moved block's old bytes are released without being wiped.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes);

// The usable size of a live block of the heap, or (SIZE_T)-1 with ERROR_INVALID_PARAMETER.
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID block);

// Releases a live block; a null block is accepted and does nothing. FALSE with
// ERROR_INVALID_PARAMETER for a pointer that is not a live block of the heap.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// Releases the heap and every block in it.
BOOL HeapDestroy(HANDLE heap);

// Locks the pages of the range in physical memory (mlock). On failure returns FALSE with the last
// error set; ERROR_WORKING_SET_QUOTA when the process's limit of locked memory is reached.
BOOL VirtualLock(LPVOID address, SIZE_T size);

// Lifts VirtualLock from the range's pages.
BOOL VirtualUnlock(LPVOID address, SIZE_T size);
