// Back-off of the storage peer's transaction passes and of storage uploads: one table of {retry-count
// limit, delay} rows, and the names of the back-off kinds the log lines carry.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

struct BackoffRow {
    uint32_t limit;
    uint32_t delayMs;
};

// The first row whose limit is greater than the retry count gives the delay.
inline constexpr BackoffRow kStorageBackoffTable[] = {
    {1, 10000}, {2, 60000}, {3, 300000}, {4, 600000}, {0xFFFFFFFFu, 1800000},
};
// The delay when no row matches (the last row's limit matches every count but its own).
inline constexpr uint32_t kStorageBackoffFallbackMs = 30000;

// The delay of the storage table for a retry count.
uint32_t StorageBackoffDelay(uint32_t retryCount);

// Kinds of back-off, as BackoffTypeName names them.
enum : uint32_t {
    kBackoffNone = 0,
    kBackoffExecutor = 1,
    kBackoffWebsiteCall = 2,
    kBackoffGatewayCall = 3,
};

// "NO_BACKOFF_TIME", "EXECUTOR", "WEBSITE_CALL", "GATEWAY_CALL", else "Code: <type>".
TJUXStringW BackoffTypeName(uint32_t type);
