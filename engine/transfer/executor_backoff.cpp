/*
 * Turns a retry count into a wait by scanning rows whose limits must stay ascending.
 */
#include "engine/transfer/executor_backoff.h"

const BackoffRow kExecutorBackoffTable[13] = {
    {1, 1000},
    {2, 2000},
    {3, 5000},
    {4, 10000},
    {5, 20000},
    {6, 30000},
    {7, 60000},
    {8, 120000},
    {9, 300000},
    {10, 600000},
    {11, 1200000},
    {12, 1800000},
    {4294967295u, 3600000},
};

uint32_t ExecutorBackoffWaitMs(uint32_t retryCount) {
    for (const BackoffRow& row : kExecutorBackoffTable) {
        // The limit is exclusive: count 0 waits 1000 ms, count 4 waits 20000.
        if (row.limit > retryCount) return row.delayMs;
    }
    // Reached only for count 4294967295, which no limit exceeds.
    return 30000;
}
