#include "runtime/system/random.h"

#include <algorithm>
#include <cstring>

#include "platform/base/last_error.h"
#include "platform/security/random.h"
#include "runtime/system/lock.h"

namespace {

struct RandomPool {
    CJUXCriticalSection lock;
    unsigned char bytes[kJUXRandomPoolSize];
    size_t position = kJUXRandomPoolSize;
};

RandomPool& Pool() {
    // Never destroyed: threads may still draw bytes while the process exits.
    static auto* pool = new RandomPool;
    return *pool;
}

}  // namespace

bool JUXRandomInit() {
    Pool();
    return true;
}

bool JUXRandomBytes(void* buffer, size_t length) {
    if (length > 0 && buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    RandomPool& pool = Pool();
    CJUXLockGuard guard(&pool.lock);
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        if (pool.position == kJUXRandomPoolSize) {
            if (!vesku::platform::SystemRandomBytes(pool.bytes, sizeof pool.bytes)) {
                const DWORD error = GetLastError();
                // Half a key is no key: take back what this request already got.
                memset(buffer, 0, length);
                SetLastError(error != 0 ? error : ERROR_GEN_FAILURE);
                return false;
            }
            pool.position = 0;
        }
        const size_t take = std::min(length - done, kJUXRandomPoolSize - pool.position);
        memcpy(out + done, pool.bytes + pool.position, take);
        // Handed-out bytes leave the pool, so a later memory dump cannot replay them.
        memset(pool.bytes + pool.position, 0, take);
        pool.position += take;
        done += take;
    }
    return true;
}

size_t JUXRandomPoolPositionForTesting() {
    RandomPool& pool = Pool();
    CJUXLockGuard guard(&pool.lock);
    return pool.position;
}

void JUXRandomPoolResetForTesting() {
    RandomPool& pool = Pool();
    CJUXLockGuard guard(&pool.lock);
    memset(pool.bytes, 0, sizeof pool.bytes);
    pool.position = kJUXRandomPoolSize;
}
