/*
 * Finds the delay for a retry count in the header's table and turns a back-off kind into text.
 */
#include "engine/sync/backoff.h"

uint32_t StorageBackoffDelay(uint32_t retryCount) {
    // The first match wins, so limits must ascend. Count 0 is below limit 1 and gives 10000 ms.
    for (const BackoffRow& row : kStorageBackoffTable) {
        if (row.limit > retryCount) return row.delayMs;
    }
    return kStorageBackoffFallbackMs;
}

TJUXStringW BackoffTypeName(uint32_t type) {
    switch (type) {
        case kBackoffNone:
            return TJUXStringW(u"NO_BACKOFF_TIME");
        case kBackoffExecutor:
            return TJUXStringW(u"EXECUTOR");
        case kBackoffWebsiteCall:
            return TJUXStringW(u"WEBSITE_CALL");
        case kBackoffGatewayCall:
            return TJUXStringW(u"GATEWAY_CALL");
        default:
            break;
    }
    TJUXStringW text;
    text.Format(u"Code: %u", type);
    return text;
}
