#include "platform/memory/local_memory.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/last_error.h"

namespace {

// Each block starts with its size, so LocalFree knows how much to wipe; the header keeps the block
// aligned as malloc's are.
struct alignas(std::max_align_t) BlockHeader {
    SIZE_T size;
};

}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T size) {
    if ((flags & ~LMEM_ZEROINIT) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (size > SIZE_MAX - sizeof(BlockHeader)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    header->size = size;
    if ((flags & LMEM_ZEROINIT) != 0) std::memset(header + 1, 0, size);
    return header + 1;
}

HLOCAL LocalFree(HLOCAL block) {
    if (block == nullptr) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    OPENSSL_cleanse(block, header->size);
    std::free(header);
    return nullptr;
}
