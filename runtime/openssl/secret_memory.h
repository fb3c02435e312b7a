// Blocks for key material from the locked heap: zero-filled, kept out of swap and wiped when freed.
#pragma once

#include <cstddef>

// A zero-filled locked block of `size` bytes, null when the locked heap cannot give one.
void* JUXSecretAlloc(size_t size);
// Wipes and frees a block of JUXSecretAlloc; null is ignored.
void JUXSecretFree(void* block);
