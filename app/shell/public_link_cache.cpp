/*
 * Link lists are copied in and out under one lock, so callers never hold a reference into the map.
 */
#include "app/shell/public_link_cache.h"

void PublicLinkCache::Store(uint64_t shareId, const std::vector<PublicLinkInfo>& links) {
    CJUXLockGuard guard(&m_lock);
    m_lists[shareId] = links;
}

bool PublicLinkCache::Find(uint64_t shareId, std::vector<PublicLinkInfo>* links) {
    CJUXLockGuard guard(&m_lock);
    const auto found = m_lists.find(shareId);
    if (found == m_lists.end()) return false;
    // A null `links` only asks whether a list is stored.
    if (links != nullptr) *links = found->second;
    return true;
}
