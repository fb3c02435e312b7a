/*
 * Fills buffers with random bytes from getrandom, or from a replacement source while one is
 * installed. SystemRandomBytes checks the arguments, then passes the whole request to one of the
 * two.
 */
#include "platform/security/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"

namespace vesku::platform {
namespace {

std::atomic<RandomSource*> g_source{nullptr};

bool KernelRandomBytes(void* buffer, size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // Large requests may come back short after a signal; keep going until all is filled.
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno(errno);
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool SystemRandomBytes(void* buffer, size_t size) {
    if (size > 0 && buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Loaded once, so the null check and the call see the same pointer. The acquire pairs with the
    // release in the exchange below, making the replacement's earlier writes visible here.
    RandomSource* source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? source->Fill(buffer, size) : KernelRandomBytes(buffer, size);
}

RandomSource* SetRandomSourceForTesting(RandomSource* source) {
    return g_source.exchange(source, std::memory_order_acq_rel);
}

}  // namespace vesku::platform
