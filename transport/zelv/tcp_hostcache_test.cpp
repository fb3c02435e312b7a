// The host cache: merge rules, use by the next connection, expiry, bucket limits.
#include <gtest/gtest.h>

#include "transport/zelv/tcp_segment_fixture_test.h"

namespace {

TEST(ZelvHostCache, MergesAsMeansAndReusesTheLeastRecentlyUsedOfAFullBucket) {
    ZelvHostCache cache;
    cache.Update(1, ZelvHostMetrics{.ssthresh = 8000, .rtt = 160, .rttvar = 40, .bandwidth = 1000, .cwnd = 20000});
    cache.Update(1, ZelvHostMetrics{.ssthresh = 0, .rtt = 80, .rttvar = 20, .bandwidth = 3000, .cwnd = 10000});
    ZelvHostMetrics m;
    ASSERT_TRUE(cache.Lookup(1, &m));
    EXPECT_EQ(120u, m.rtt);
    EXPECT_EQ(30u, m.rttvar);
    EXPECT_EQ(2000u, m.bandwidth);
    EXPECT_EQ(15000u, m.cwnd);
    EXPECT_EQ(8000u, m.ssthresh);  // stored once, kept when the next has none
    // 31 addresses in one bucket (same hash): the least recently used one gives way.
    std::vector<uint32_t> same;
    for (uint32_t a = 2; same.size() < 31; ++a)
        if (((a ^ (a >> 16) ^ (a >> 9)) & 511) == ((1u ^ (1u >> 16) ^ (1u >> 9)) & 511)) same.push_back(a << 0);
    for (uint32_t a : same) cache.Update(a, ZelvHostMetrics{.rtt = 8});
    EXPECT_EQ(30u, cache.Count());
    EXPECT_FALSE(cache.Lookup(1, &m));
}

TEST(ZelvHostCache, EntryExpires3600SecondsAfterItsLastUse) {
    ZelvHostCache cache;
    cache.Update(7, ZelvHostMetrics{.rtt = 8});
    for (int i = 0; i < 11; ++i) cache.Prune();  // 3300 s
    ZelvHostMetrics m;
    EXPECT_TRUE(cache.Lookup(7, &m));  // used: another 3600 s
    for (int i = 0; i < 11; ++i) cache.Prune();
    EXPECT_EQ(1u, cache.Count());
    cache.Prune();  // 3600 s after the use
    EXPECT_EQ(0u, cache.Count());
}

class ZelvTcpHostCache : public ZelvTcpSegment {};

TEST_F(ZelvTcpHostCache, ConnectionAfterOneWithFourSamplesStartsFromTheMergedValues) {
    EstablishPassive();
    for (int i = 0; i < 6; ++i) {
        Write(1000);
        cap.Take();
        cap.Ticks(20);
        AckTo(Tcb().sndMax, 20);
    }
    ASSERT_GE(Tcb().rtt.updated, 4u);
    const uint32_t srtt = Tcb().rtt.srtt, rttvar = Tcb().rtt.rttvar;
    const uint32_t bandwidth = Tcb().bandwidth;
    ASSERT_EQ(0, E().Abort(socket));
    cap.Take();  // the reset
    ZelvHostMetrics m;
    ASSERT_TRUE(E().HostCache().Lookup(kPeer, &m));
    EXPECT_EQ(srtt, m.rtt);
    // The next connection to that address, before any sample of its own.
    StartActive();
    ZelvCrafted synAck = FromPeer(kThSyn | kThAck);
    synAck.options = SynOptions();
    Deliver(synAck);
    ASSERT_EQ(kTcpEstablished, E().StateOf(socket));
    // The SYN-ACK's own sample (1 tick: no echo, timed from the SYN) went onto the cached estimate.
    ZelvRtt expected;
    expected.srtt = srtt;
    expected.rttvar = rttvar;
    expected.Sample(1);
    EXPECT_EQ(expected.srtt, Tcb().rtt.srtt);
    EXPECT_EQ(expected.rttvar, Tcb().rtt.rttvar);
    EXPECT_EQ(bandwidth, Tcb().bandwidth);
}

TEST_F(ZelvTcpHostCache, EngineExpiresEntriesAfter3600Seconds) {
    E().HostCache().Update(kPeer, ZelvHostMetrics{.rtt = 80});
    cap.Ticks(3600 * 100 - 1);
    EXPECT_EQ(1u, E().HostCache().Count());
    cap.Ticks(1);
    EXPECT_EQ(0u, E().HostCache().Count());
}

}  // namespace
