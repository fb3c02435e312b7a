/*
 * Keeps path metrics in hashed buckets whose list order decides eviction: Lookup hits and Update
 * both move an entry to the front and renew its life, while Prune ages entries out. Each method
 * holds one bucket lock at a time, so the count shared by all buckets is atomic.
 */
#include "transport/zelv/tcp_hostcache.h"

bool ZelvHostCache::Lookup(uint32_t address, ZelvHostMetrics* metrics) {
    Bucket& bucket = m_buckets[Hash(address)];
    CJUXLockGuard guard(&bucket.lock);
    for (auto it = bucket.entries.begin(); it != bucket.entries.end(); ++it) {
        if (it->address != address) continue;
        it->remaining = kLifetimeSeconds;
        ++it->uses;
        *metrics = it->metrics;
        // Relinks the node without copying it, so the iterator stays valid.
        bucket.entries.splice(bucket.entries.begin(), bucket.entries, it);
        return true;
    }
    return false;
}

void ZelvHostCache::Update(uint32_t address, const ZelvHostMetrics& metrics) {
    Bucket& bucket = m_buckets[Hash(address)];
    CJUXLockGuard guard(&bucket.lock);
    auto it = bucket.entries.begin();
    for (; it != bucket.entries.end() && it->address != address; ++it) {
    }
    if (it == bucket.entries.end()) {
        if (bucket.entries.size() < kBucketLimit && m_count.load() < kCacheLimit) {
            bucket.entries.push_front(Entry{address, {}, 0, kLifetimeSeconds});
            m_count.fetch_add(1);
        } else if (!bucket.entries.empty()) {
            // Overwriting the whole entry clears the old address's metrics, which would otherwise
            // be averaged into the new one's; the count stays the same.
            bucket.entries.back() = Entry{address, {}, 0, kLifetimeSeconds};
            bucket.entries.splice(bucket.entries.begin(), bucket.entries, std::prev(bucket.entries.end()));
        } else {
            return;
        }
        it = bucket.entries.begin();
    } else {
        bucket.entries.splice(bucket.entries.begin(), bucket.entries, it);
        it = bucket.entries.begin();
    }
    it->remaining = kLifetimeSeconds;
    ++it->uses;
    auto merge = [](uint32_t& old, uint32_t value) {
        if (value == 0) return;
        // The sum is taken in 64 bits so two large values cannot wrap. Halves round down: 5 and 8
        // give 6.
        old = old == 0 ? value : static_cast<uint32_t>((uint64_t{old} + value) / 2);
    };
    ZelvHostMetrics& m = it->metrics;
    merge(m.rtt, metrics.rtt);
    merge(m.rttvar, metrics.rttvar);
    merge(m.bandwidth, metrics.bandwidth);
    merge(m.cwnd, metrics.cwnd);
    merge(m.ssthresh, metrics.ssthresh);
    merge(m.mtu, metrics.mtu);
    merge(m.sendpipe, metrics.sendpipe);
    merge(m.recvpipe, metrics.recvpipe);
}

void ZelvHostCache::Prune() {
    for (Bucket& bucket : m_buckets) {
        CJUXLockGuard guard(&bucket.lock);
        for (auto it = bucket.entries.begin(); it != bucket.entries.end();) {
            // An unused entry goes from 3600 to 300 in eleven passes and is erased on the twelfth.
            it->remaining -= kPruneSeconds;
            if (it->remaining <= 0) {
                it = bucket.entries.erase(it);
                m_count.fetch_sub(1);
            } else {
                ++it;
            }
        }
    }
}
