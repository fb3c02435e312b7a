// The executors' back-off: how long an executor waits after its n-th failed run.
#pragma once

#include <cstdint>

#include "engine/sync/backoff.h"

// The 13 rows, in order; the last limit matches every count.
extern const BackoffRow kExecutorBackoffTable[13];

// The wait of the first row whose limit is greater than `retryCount`.
uint32_t ExecutorBackoffWaitMs(uint32_t retryCount);
