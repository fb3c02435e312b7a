#include "runtime/openssl/secret_memory.h"

#include "runtime/containers/locked_heap.h"

void* JUXSecretAlloc(size_t size) {
    // One registration for the whole process: the locked heap lives to process exit anyway.
    static const bool ready = CJUXLockedHeap::Init();
    return ready ? CJUXLockedHeap::Alloc(size) : nullptr;
}

void JUXSecretFree(void* block) {
    if (block != nullptr) CJUXLockedHeap::Free(block);
}
