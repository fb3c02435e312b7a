// The executors' back-off: how long an executor waits after its n-th failed run.
#pragma once

#include <cstdint>

#include "runtime/ref_string.h"

struct BackoffRow {
    uint32_t limit;  // the row applies to counts below this
    uint32_t waitMs;
};

// The 13 rows, in order; the last limit matches every count.
extern const BackoffRow kExecutorBackoffTable[13];

// The wait of the first row whose limit is greater than `retryCount`.
uint32_t ExecutorBackoffWaitMs(uint32_t retryCount);

namespace vesku::transfer {
// The log name of a back-off type: 0 "NO_BACKOFF_TIME", 1 "EXECUTOR", 2 "WEBSITE_CALL",
// 3 "GATEWAY_CALL", else "Code: %u".
TJUXStringW BackoffTypeName(uint32_t type);
inline constexpr uint32_t kBackoffExecutor = 1;
}  // namespace vesku::transfer
