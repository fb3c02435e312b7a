// The public links of the shares the user opened the links panel for, so the panel can show the last known
// list at once while it asks the service again. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/system/lock.h"
#include "webservice/sharing_calls.h"

class PublicLinkCache {
public:
    // Inserts or replaces the share's list.
    void Store(uint64_t shareId, const std::vector<PublicLinkInfo>& links);
    // Copies the share's list out; false (and `links` untouched) when none is stored.
    bool Find(uint64_t shareId, std::vector<PublicLinkInfo>* links);

private:
    CJUXCriticalSection m_lock;
    std::map<uint64_t, std::vector<PublicLinkInfo>> m_lists;
};
