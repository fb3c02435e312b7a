// The SYN cache and SYN cookies (RFC 4987). A SYN for a listening block leaves an entry and a SYN-ACK whose
// sequence number is the cookie; the completing ACK (or, when the entry is gone, a valid cookie) turns the
// listening block itself into the connection. Cookie layout (docs/formats/zelv-tcp.md): bits 31-13 the
// first 19 bits of MD5(secret of the slot, endpoints, peer ISN, option byte), bits 12-8 the secret slot,
// bits 7-0 the option byte (MSS index 2 bits, peer shift 4 bits with 15 for none, SACK 1, timestamps 1).
#include <algorithm>
#include <cstring>

#include "runtime/openssl/digest.h"
#include "runtime/system/random.h"
#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/tcp_internal.h"

namespace {
// Keeps half-open connections apart from the listening block until the handshake completes.
// SynCacheAdd records a SYN in a hashed bucket and takes its initial sequence number from Cookie,
// and SynCacheTick repeats unanswered SYN-ACKs. SynCacheExpand then consumes the entry, or
// rebuilds it through CookieCheck, and writes the result into the block. The cache's count must
// change with each insertion and erasure, because Idle and SynCacheTick use it to decide whether
// there is work. SynCacheCreate has to run before the add, reset, expand, tick and cookie methods,
// which use the cache without a null test.
constexpr uint32_t kMssTable[4] = {0, 536, 1460, 8960};
constexpr size_t kBucketLimit = 30;
constexpr size_t kCacheLimit = 15360;
constexpr uint32_t kSynAckRexmit = 300;  // 3 s × 1, 2, 4
constexpr uint32_t kSecretPeriod = 50;   // 0.5 s
}  // namespace

void ZelvTcpEngine::SynCacheCreate() {
    if (m_synCache == nullptr) m_synCache = std::make_unique<ZelvSynCache>();
}

void ZelvTcpEngine::SynCacheDestroy() { m_synCache.reset(); }

size_t ZelvTcpEngine::SynCacheCount() {
    CJUXLockGuard guard(&m_base.tcp);
    return m_synCache != nullptr ? m_synCache->count : 0;
}

// wakeTick is both input and output: the caller sets the latest tick it would sleep to, and a
// pending timer that is due sooner lowers it. On false the value may already have been lowered and
// means nothing.
bool ZelvTcpEngine::Idle(uint32_t* wakeTick) {
    CJUXLockGuard guard(&m_base.tcp);
    // The per-tick timer resends SYN-ACKs and reaps dead blocks, the 500 ms one ends time-wait.
    if (m_synCache != nullptr && m_synCache->count != 0) return false;
    for (ZelvPcb* pcb : m_pcbs) {
        if (pcb->dead || pcb->inTimeWait) return false;
        ZelvTcb& tp = pcb->tcb;
        for (ZelvTimer* timer : {&tp.rexmt, &tp.persist, &tp.keep, &tp.msl, &tp.delack}) {
            uint32_t due = 0;
            if (m_base.Wheel().DueTick(timer, &due) && SeqLt(due, *wakeTick)) *wakeTick = due;
        }
    }
    return true;
}

namespace {

// MSS is rounded down to a table entry, so only two bits are needed. A peer offering 1460, shift
// 5, SACK and timestamps gives 2<<6 | 5<<2 | 2 | 1 = 0x97. The shift must be at most 14, since 15
// stands for no scaling.
uint8_t OptionByte(const ZelvTcpEngine::SynEntry& e) {
    uint8_t mssIndex = 0;
    // The table ascends, so the last match is the largest entry not above the peer's MSS: 1400
    // gives index 1 (536). Index 0 covers both a missing option and a value below 536.
    for (uint8_t i = 0; i < 4; ++i)
        if (e.hasMss && e.peerMss >= kMssTable[i]) mssIndex = i;
    const uint8_t shift = e.scale ? e.peerShift : 15;
    return static_cast<uint8_t>(mssIndex << 6 | shift << 2 | (e.sack ? 2 : 0) | (e.timestamp ? 1 : 0));
}

// Cookie and CookieCheck must feed identical bytes, so fields are stored at fixed offsets instead
// of hashing the struct. If the digest fails, the result is false and hash is not written.
bool CookieHash(const uint8_t* secret, const ZelvTcpEngine::SynEntry& e, uint8_t optionByte, uint32_t* hash) {
    // 16 bytes of secret, 12 of addresses and ports, 4 of peer sequence number and 1 option byte:
    // 33 in total.
    uint8_t input[16 + 17];
    std::memcpy(input, secret, 16);
    Store32(input + 16, e.localAddress);
    Store32(input + 20, e.remoteAddress);
    Store16(input + 24, e.localPort);
    Store16(input + 26, e.remotePort);
    Store32(input + 28, e.irs);
    input[32] = optionByte;
    JUXDigestHolder md5;
    BYTE digest[16];
    DWORD length = sizeof digest;
    if (!JUXDigestInit(&md5, kJUXDigestMd5) || !JUXDigestUpdate(&md5, sizeof input, input) ||
        !JUXDigestFinal(digest, &length, &md5))
        return false;
    *hash = Load32(digest);
    return true;
}

}  // namespace

// Secrets are renewed lazily: the first cookie made in a period replaces whatever its slot held.
// At tick 1234 the period is 24, and so is the slot. ok is false when random bytes or the digest
// fail, and the returned value must then not be used.
uint32_t ZelvTcpEngine::Cookie(const SynEntry& entry, bool* ok) {
    ZelvSynCache& cache = *m_synCache;
    const uint32_t period = Now() / kSecretPeriod;
    const uint32_t slot = period % kSecretSlots;
    if (!cache.secretSet[slot] || cache.secretPeriod[slot] != period) {
        if (!JUXRandomBytes(cache.secrets[slot], 16)) {
            // The buffer may have been partly overwritten, so the slot is marked unset and
            // CookieCheck will refuse it.
            cache.secretSet[slot] = false;
            *ok = false;
            return 0;
        }
        cache.secretSet[slot] = true;
        cache.secretPeriod[slot] = period;
    }
    const uint8_t optionByte = OptionByte(entry);
    uint32_t hash = 0;
    *ok = CookieHash(cache.secrets[slot], entry, optionByte, &hash);
    // The mask clears the low 13 bits to make room for slot and option byte. Slot 24 with option
    // byte 0x97 gives low bits 0x1897.
    return (hash & 0xFFFFE000u) | (slot << 8) | optionByte;
}

// Rebuilds an entry from the ACK alone by repeating the hash with the secret of the slot the
// cookie names. The entry is partly filled even when the result is false, so callers must discard
// it then.
bool ZelvTcpEngine::CookieCheck(const Segment& seg, SynEntry* entry) {
    ZelvSynCache& cache = *m_synCache;
    const uint32_t cookie = seg.ack - 1;
    const uint32_t slot = (cookie >> 8) & 31;
    const uint8_t optionByte = static_cast<uint8_t>(cookie);
    const uint32_t period = Now() / kSecretPeriod;
    // Refuses a secret that has outlived the slot cycle but was not replaced for lack of new SYNs.
    // A slot that was reused passes here, but its new secret makes the hash differ.
    if (!cache.secretSet[slot] || period - cache.secretPeriod[slot] >= kSecretSlots) return false;
    entry->localAddress = seg.destination;
    entry->remoteAddress = seg.source;
    entry->localPort = seg.destinationPort;
    entry->remotePort = seg.sourcePort;
    // The peer's SYN used one sequence number, so only a segment starting directly after it
    // reproduces the hashed value.
    entry->irs = seg.seq - 1;
    entry->iss = cookie;
    uint32_t hash = 0;
    // Only the top 19 bits are compared. The lower ones are still covered: the slot chose the
    // secret and the option byte went into the hash.
    if (!CookieHash(cache.secrets[slot], *entry, optionByte, &hash) || ((hash ^ cookie) & 0xFFFFE000u) != 0)
        return false;
    const uint8_t mssIndex = optionByte >> 6;
    entry->hasMss = mssIndex != 0;
    entry->peerMss = static_cast<uint16_t>(kMssTable[mssIndex]);
    const uint8_t shift = (optionByte >> 2) & 15;
    entry->scale = shift != 15;
    entry->peerShift = entry->scale ? shift : 0;
    entry->sack = (optionByte & 2) != 0;
    entry->timestamp = (optionByte & 1) != 0;
    // The cookie has no room for the SYN's timestamp, so the one on this ACK takes its place.
    entry->tsRecent = seg.options.tsVal;
    return true;
}

// The listener is looked up afresh, because an entry holds no pointer to it and may outlast it;
// without one nothing is sent. Window and shift reflect the receive buffer at the time of each
// sending.
void ZelvTcpEngine::SendSynAck(const SynEntry& e) {
    ZelvPcb* listen = LookupListen(e.localAddress, e.localPort);
    if (listen == nullptr) return;
    ZelvOptionRequest req;
    req.mss = true;
    req.mssValue = static_cast<uint16_t>(std::min<uint32_t>(OfferedMss(listen), 65535));
    uint32_t window = 0;
    uint8_t shift = 0;
    if (listen->socket != nullptr) {
        CJUXLockGuard r(listen->socket->receive.Lock());
        window = listen->socket->receive.Space();
        shift = ZelvWindowShift(listen->socket->receive.HighWater());
    }
    // Scaling, timestamps and SACK are offered only if the peer's SYN carried them.
    req.scale = e.scale;
    req.shift = shift;
    req.timestamp = e.timestamp;
    req.tsVal = Now();
    req.tsEcr = e.tsRecent;
    req.sackPermitted = e.sack;
    uint8_t options[40];
    const size_t length = ZelvWriteOptions(req, true, options);
    // The window of a SYN segment is never scaled, hence the cap at 65535.
    SendSegment(listen, e.localAddress, e.remoteAddress, e.localPort, e.remotePort, e.iss, e.irs + 1, kThSyn | kThAck,
                static_cast<uint16_t>(std::min<uint32_t>(window, 65535)), options, length, nullptr, 0, 0, listen->ttl);
}

void ZelvTcpEngine::SynCacheAdd(ZelvPcb* listen, Segment& seg) {
    ZelvSynCache& cache = *m_synCache;
    SynEntry e;
    e.localAddress = seg.destination;
    e.remoteAddress = seg.source;
    e.localPort = seg.destinationPort;
    e.remotePort = seg.sourcePort;
    e.irs = seg.seq;
    e.hasMss = seg.options.hasMss;
    e.peerMss = seg.options.mss;
    e.scale = seg.options.hasScale;
    e.peerShift = seg.options.scale;
    e.timestamp = seg.options.hasTimestamp;
    e.tsRecent = seg.options.tsVal;
    e.sack = seg.options.hasSackPermitted;
    e.due = Now() + kSynAckRexmit;
    // The hash leaves out the local address, so the loop below has to compare it.
    auto& bucket = cache.buckets[Hash(e.remoteAddress, e.localPort, e.remotePort)];
    for (SynEntry& old : bucket) {
        if (old.remoteAddress == e.remoteAddress && old.remotePort == e.remotePort && old.localPort == e.localPort &&
            old.localAddress == e.localAddress) {
            // The SYN again (our SYN-ACK was lost): answer it again.
            if (old.irs == e.irs) SendSynAck(old);
            // A SYN from the same endpoints with another sequence number gets no answer and leaves
            // the old entry as it was.
            return;
        }
    }
    bool ok = false;
    // Must follow the option fields, which the cookie encodes.
    e.iss = Cookie(e, &ok);
    if (!ok) return;  // no secret: no answer rather than a guessable one
    (void)listen;
    if (bucket.size() >= kBucketLimit) {
        bucket.erase(bucket.begin());  // the oldest; it can still complete by its cookie
        --cache.count;
    }
    // With the cache full the SYN-ACK still goes out, but is not repeated; the ACK can then
    // complete only by its cookie.
    if (cache.count < kCacheLimit) {
        bucket.push_back(e);
        ++cache.count;
    }
    SendSynAck(e);
}

void ZelvTcpEngine::SynCacheReset(const Segment& seg) {
    ZelvSynCache& cache = *m_synCache;
    auto& bucket = cache.buckets[Hash(seg.source, seg.destinationPort, seg.sourcePort)];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->remoteAddress == seg.source && it->remotePort == seg.sourcePort &&
            it->localPort == seg.destinationPort && SeqGeq(seg.seq, it->irs + 1) &&
            SeqLeq(seg.seq, it->irs + 1 + it->window)) {
            // Erasing invalidates the iterator, so the loop must end here.
            bucket.erase(it);
            --cache.count;
            return;
        }
    }
}

// Both failures return before the listening block is touched, so it goes on listening.
bool ZelvTcpEngine::SynCacheExpand(ZelvPcb* listen, Segment& seg) {
    ZelvSynCache& cache = *m_synCache;
    auto& bucket = cache.buckets[Hash(seg.source, seg.destinationPort, seg.sourcePort)];
    SynEntry e;
    bool found = false;
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->remoteAddress == seg.source && it->remotePort == seg.sourcePort &&
            it->localPort == seg.destinationPort && it->localAddress == seg.destination) {
            // While an entry exists its number is decisive: a wrong ACK leaves the entry in place
            // and does not fall back to the cookie check.
            if (seg.ack != it->iss + 1) return false;
            e = *it;
            bucket.erase(it);
            --cache.count;
            found = true;
            break;
        }
    }
    if (!found && !CookieCheck(seg, &e)) return false;
    if (e.timestamp && seg.options.hasTimestamp) e.tsRecent = seg.options.tsVal;
    // The listening block itself becomes the connection: a listen carries exactly one.
    ZelvPcb* pcb = listen;
    ZelvTcb& tp = pcb->tcb;
    // The block is out of the lookup tables while its endpoints change and is inserted again under
    // the new ones.
    RemoveTables(pcb);
    pcb->remoteAddress = e.remoteAddress;
    pcb->remotePort = e.remotePort;
    // A listener on the wildcard address takes the address the SYN was sent to.
    if (pcb->localAddress == 0) pcb->localAddress = e.localAddress;
    InsertTables(pcb);
    if (pcb->socket != nullptr) {
        pcb->socket->state.fetch_and(~static_cast<uint32_t>(ZelvSocket::kAccepting));
        pcb->socket->state.fetch_or(ZelvSocket::kConnecting);
    }
    tp.state = kTcpSynReceived;
    tp.needSyn = true;
    tp.iss = e.iss;
    // Our SYN counts as sent but not acknowledged: sndUna stays at iss while sndNxt is one beyond
    // it.
    tp.sndUna = tp.sndRecover = tp.iss;
    tp.sndNxt = tp.sndMax = tp.iss + 1;
    tp.irs = e.irs;
    tp.rcvNxt = tp.irs + 1;
    tp.startTime = Now();
    if (pcb->socket != nullptr) {
        CJUXLockGuard r(pcb->socket->receive.Lock());
        tp.requestRScale = ZelvWindowShift(pcb->socket->receive.HighWater());
        // What the SYN-ACK offered, scaled as agreed: no window update right after the handshake.
        const uint64_t most = e.scale ? uint64_t{65535} << tp.requestRScale : 65535;
        // With 100000 bytes free and shift 3 the limit is 524280, so all 100000 count as
        // advertised; without scaling only 65535 do.
        tp.rcvAdv = tp.rcvNxt + static_cast<uint32_t>(std::min<uint64_t>(pcb->socket->receive.Space(), most));
    } else {
        tp.rcvAdv = tp.rcvNxt;
    }
    tp.lastAckSent = tp.rcvNxt;
    if (e.scale) {
        tp.rcvdScale = true;
        tp.sndScale = e.peerShift;
        tp.rcvScale = tp.requestRScale;
    }
    if (e.timestamp) {
        tp.rcvdTstmp = true;
        tp.tsRecent = e.tsRecent;
        tp.tsRecentAge = Now();
    }
    tp.sackPermit = e.sack && tp.sackOn;
    // Needs sndScale set above, because this ACK's window is already scaled: 1000 with shift 5
    // means 32000 bytes.
    tp.sndWnd = uint32_t{seg.window} << tp.sndScale;
    SetMss(pcb, e.peerMss, e.hasMss);
    // OnKeep drops the connection if it is still not established when this fires.
    ArmTimer(pcb, &tp.keep, ZelvTcpValues::kEstablishTimeout);
    return true;
}

void ZelvTcpEngine::SynCacheTick() {
    ZelvSynCache& cache = *m_synCache;
    if (cache.count == 0) return;
    const uint32_t now = Now();
    for (auto& bucket : cache.buckets) {
        // The header does not advance the iterator, since erase already returns the next entry.
        for (auto it = bucket.begin(); it != bucket.end();) {
            if (SeqGt(it->due, now)) {
                ++it;
                continue;
            }
            if (it->rexmits >= 3 || LookupListen(it->localAddress, it->localPort) == nullptr) {
                it = bucket.erase(it);
                --cache.count;
                continue;
            }
            ++it->rexmits;
            // rexmits was raised just before, so the next waits are 600, 1200 and 2400 ticks.
            SendSynAck(*it);
            // 3 s, 6 s and 12 s after the previous SYN-ACK; 24 s after the third, the entry goes.
            it->due = now + kSynAckRexmit * (1u << it->rexmits);
            ++it;
        }
    }
}
