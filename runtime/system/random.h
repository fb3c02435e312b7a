// The runtime's random bytes: a 4096-byte pool refilled from the platform's one random source
// (the kernel's generator), so that many small requests cost one system call per 4096 bytes.
//
// Any thread may call. The pool and its read position live under one lock; pool bytes are handed
// out once and wiped as they go. When the system source fails the request fails: there is no
// fallback generator, because keys, IVs and salts drawn from a guessable generator would be
// guessable too.
#pragma once

#include <cstddef>

inline constexpr size_t kJUXRandomPoolSize = 4096;

// Prepares the pool (empty: the first request fills it). Called once by the runtime start-up.
bool JUXRandomInit();

// Fills `length` bytes at `buffer` with random bytes. On failure returns false, sets the last
// error (from the system source) and leaves the buffer zeroed: nothing usable is handed out.
[[nodiscard]] bool JUXRandomBytes(void* buffer, size_t length);

// The pool's read position (kJUXRandomPoolSize when empty), for tests.
size_t JUXRandomPoolPositionForTesting();
// Wipes and empties the pool, so the next request refills it from the current source.
void JUXRandomPoolResetForTesting();
