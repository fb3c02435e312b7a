// The host cache: path metrics per remote virtual address, remembered from connections that took at
// least 4 RTT samples and given to the next connection to the same address.
//
// Model: 512 buckets by address, each a most-recently-used list of at most 30 entries, 15360 in all, each
// bucket under its own lock "tcp_hc_entry" (taken beneath "tcp" and "inp"). An entry lives 3600 s after
// its last use; the engine's expiry runs every 300 s and takes 300 s off every entry's remaining life.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "transport/zelv/zelv_base.h"

struct ZelvHostMetrics {
    uint32_t mtu = 0, ssthresh = 0, rtt = 0, rttvar = 0, bandwidth = 0, cwnd = 0, sendpipe = 0, recvpipe = 0;
};

class ZelvHostCache {
public:
    static constexpr size_t kBucketLimit = 30;
    static constexpr size_t kCacheLimit = 15360;
    static constexpr int32_t kLifetimeSeconds = 3600;
    static constexpr int32_t kPruneSeconds = 300;

    // The metrics for the address, marking the entry used; false when there is none.
    bool Lookup(uint32_t address, ZelvHostMetrics* metrics);
    // Merges a discarded connection's metrics: each non-zero value as (old + new) / 2, or stored where the
    // entry had none. A new entry is made while the bucket and the cache have room, else the bucket's least
    // recently used one is reused; with an empty bucket in a full cache nothing is kept.
    void Update(uint32_t address, const ZelvHostMetrics& metrics);
    // Takes kPruneSeconds off every entry and drops those whose life ran out.
    void Prune();
    size_t Count() const { return m_count.load(); }

private:
    struct Entry {
        uint32_t address;
        ZelvHostMetrics metrics;
        uint32_t uses;
        int32_t remaining;  // seconds
    };
    struct Bucket {
        ZelvNamedLock lock{"tcp_hc_entry"};
        std::list<Entry> entries;  // most recently used first
    };
    static uint32_t Hash(uint32_t address) { return (address ^ (address >> 16) ^ (address >> 9)) & 511; }

    Bucket m_buckets[512];
    std::atomic<size_t> m_count{0};
};
