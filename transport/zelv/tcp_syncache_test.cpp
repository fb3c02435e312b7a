// The SYN cache and SYN cookies: retransmission schedule, expiry, a full bucket, cookie age and forgery.
#include <gtest/gtest.h>

#include "transport/zelv/tcp_segment_fixture_test.h"

namespace {

// Sends SYNs and completing ACKs from chosen peer ports and checks the cache through captured
// SYN-ACKs and the socket's state. Ticks are run by hand, so times are exact. The cookie tests put
// 31 SYNs into one bucket, which evicts the first entry, and then complete that first handshake,
// so that only its cookie can vouch for it.
class ZelvTcpSynCache : public ZelvTcpSegment {
protected:
    // A SYN from the peer's port; the SYN-ACK's sequence number (the cookie).
    uint32_t SynFrom(uint16_t port, uint32_t seq) {
        peerPort = port;
        peerNext = seq;
        ZelvCrafted syn = FromPeer(kThSyn);
        syn.options = SynOptions(1460, true, true, true, ++tsVal);
        Deliver(syn);
        auto out = cap.Take();
        EXPECT_EQ(1u, out.size());
        return out.empty() ? 0 : out[0].seq;
    }
    // The completing ACK.
    void AckFrom(uint16_t port, uint32_t seq, uint32_t cookie) {
        // These fields must be set before FromPeer builds the segment. Each side's SYN used one
        // sequence number, hence both additions of one.
        peerPort = port;
        peerNext = seq + 1;
        ourNext = cookie + 1;
        Deliver(FromPeer(kThAck));
    }
};

TEST_F(ZelvTcpSynCache, SynAckAgainAt3_9_21SecondsEntryGoneAt45) {
    localPort = 80;
    socket = ListenOn(80);
    // SynFrom already takes the first SYN-ACK, so only repeats are collected below.
    SynFrom(40000, 1000);
    std::vector<uint32_t> at;
    uint32_t goneAt = 0;
    // Runs 100 ticks past the expected expiry at 300 + 600 + 1200 + 2400 = 4500, which would
    // expose a fourth repeat.
    for (uint32_t tick = 1; tick <= 4600; ++tick) {
        cap.Ticks(1);
        for (const ZelvParsed& p : cap.Take()) {
            EXPECT_EQ(kThSyn | kThAck, p.flags);
            at.push_back(tick);
        }
        if (goneAt == 0 && E().SynCacheCount() == 0) goneAt = tick;
    }
    EXPECT_EQ((std::vector<uint32_t>{300, 900, 2100}), at);
    EXPECT_EQ(4500u, goneAt);
}

TEST_F(ZelvTcpSynCache, FullBucketCompletesByCookieWithItsOptions) {
    localPort = 80;
    socket = ListenOn(80);
    // Same bucket: the remote ports differ by multiples of 512.
    std::vector<uint32_t> cookies;
    // One more than the bucket limit of 30. The highest port is 1024 + 512 * 30 = 16384.
    for (uint16_t k = 0; k < 31; ++k) cookies.push_back(SynFrom(static_cast<uint16_t>(1024 + 512 * k), 7000 + k));
    EXPECT_EQ(30u, E().SynCacheCount());  // the first was pushed out
    AckFrom(1024, 7000, cookies[0]);
    ASSERT_EQ(kTcpEstablished, E().StateOf(socket));
    const ZelvTcb& tp = Tcb();
    // The shift survived only in the cookie's option byte.
    EXPECT_EQ(5, tp.sndScale);
    EXPECT_TRUE(tp.rcvdTstmp);
    EXPECT_TRUE(tp.sackPermit);
    EXPECT_EQ(1348u, tp.maxOpd);  // peer's 1460 (table entry) limited by our MTU
}

struct CookieCase {
    const char* name;
    uint32_t waitTicks;
    uint32_t flip;  // xor into the cookie
    bool accepted;
};

class ZelvTcpCookie : public ZelvTcpSynCache, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(ZelvTcpCookie, Checked) {
    const CookieCase& c = GetParam();
    localPort = 80;
    socket = ListenOn(80);
    std::vector<uint32_t> cookies;
    for (uint16_t k = 0; k < 31; ++k) cookies.push_back(SynFrom(static_cast<uint16_t>(1024 + 512 * k), 7000 + k));
    cap.Ticks(static_cast<int>(c.waitTicks));
    // Discards SYN-ACKs repeated by the other entries during the wait.
    cap.Take();
    AckFrom(1024, 7000, cookies[0] ^ c.flip);
    EXPECT_EQ(c.accepted ? kTcpEstablished : kTcpListen, E().StateOf(socket));
}

// 1500 ticks are 30 secret periods and 1650 are 33, either side of the age limit. 0x00100000 flips
// a hash bit; 0x00000004 turns peer shift 5 into 4, which changes the hash input.
INSTANTIATE_TEST_SUITE_P(Cookies, ZelvTcpCookie,
                         ::testing::Values(CookieCase{"Fresh", 0, 0, true}, CookieCase{"Aged15s", 1500, 0, true},
                                           CookieCase{"Older16s", 1650, 0, false},
                                           CookieCase{"HashAltered", 0, 0x00100000, false},
                                           CookieCase{"OptionsAltered", 0, 0x00000004, false}),
                         [](const ::testing::TestParamInfo<CookieCase>& info) { return info.param.name; });

}  // namespace
