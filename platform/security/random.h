// The process's one source of random bytes: the kernel's generator (getrandom).
//
// Everything that needs unpredictable bytes (keys, IVs, nonces, challenges, the runtime's pool)
// draws from SystemRandomBytes; nothing else calls getrandom. Tests replace the source through
// SetRandomSourceForTesting (tests/support/random_double.h) to script bytes or a failure.
// Thread-safe: the default source keeps no state; a replacement is installed before the code
// under test runs and must itself be safe for the threads that use it.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace vesku::platform {

// Fills `size` bytes at `buffer`. Returns false and sets the last error when the system cannot
// supply them; then the buffer's contents are unspecified and must not be used.
[[nodiscard]] bool SystemRandomBytes(void* buffer, size_t size);

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Same contract as SystemRandomBytes.
    virtual bool Fill(void* buffer, size_t size) = 0;
};

// Installs `source` (null restores the kernel's generator) and returns the one it replaces.
RandomSource* SetRandomSourceForTesting(RandomSource* source);

}  // namespace vesku::platform
