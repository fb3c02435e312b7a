// Output: decides what a connection sends (RFC 9293 send policy, Nagle off), builds the segments with
// their options and hands them to the output hook.
#include <algorithm>
#include <cstring>

#include "transport/zelv/tcp_checksum.h"
#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/tcp_internal.h"

namespace {

// Starting flags for a state, which Output then masks. FIN is present throughout the three states
// listed with it, so Output must clear it from segments that still have data behind them.
uint8_t OutFlags(int state) {
    switch (state) {
        case kTcpClosed:
            return kThRst | kThAck;
        case kTcpListen:
            return 0;
        case kTcpSynSent:
            return kThSyn;
        case kTcpSynReceived:
            return kThSyn | kThAck;
        case kTcpFinWait1:
        case kTcpClosing:
        case kTcpLastAck:
            return kThFin | kThAck;
        default:
            return kThAck;
    }
}

// The count is a snapshot: the lock is released on return, and SendSegment checks the range again
// when it copies.
uint32_t SendBytes(ZelvPcb* pcb) {
    if (pcb->socket == nullptr) return 0;
    CJUXLockGuard s(pcb->socket->send.Lock());
    return pcb->socket->send.Bytes();
}

// The window to offer: free receive room, no silly window, never shrinking what was advertised.
uint32_t ReceiveWindow(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    int64_t window = 0;
    uint32_t highWater = 0;
    if (pcb->socket != nullptr) {
        CJUXLockGuard r(pcb->socket->receive.Lock());
        window = pcb->socket->receive.Space();
        highWater = pcb->socket->receive.HighWater();
    }
    // With a 65536-byte buffer and 1336-byte segments, 1000 free bytes are below both limits and
    // are offered as 0, while 2000 are offered as they are.
    if (window < highWater / 4 && window < tp.maxSeg) window = 0;
    // The header field has 16 bits, so a scale of 2 can express at most 262140.
    const int64_t most = int64_t{65535} << tp.rcvScale;
    if (window > most) window = most;
    // The peer may already be sending into what it was offered. With rcvAdv 4000 above rcvNxt the
    // result is at least 4000, even if the buffer has less room now.
    const int64_t advertised = static_cast<int32_t>(tp.rcvAdv - tp.rcvNxt);
    if (window < advertised) window = advertised;
    return static_cast<uint32_t>(window);
}

}  // namespace

// An mss of 536 gives 2144 (four segments), 1336 gives 4380, and 4096 gives 8192 (two segments).
uint32_t ZelvInitialWindow(uint32_t mss) { return std::min(4 * mss, std::max(2 * mss, 4380u)); }

uint32_t ZelvTcpEngine::OfferedMss(ZelvPcb* pcb) {
    if (pcb->mtu == 0 && !pcb->mtuAsked && m_mtuHook != nullptr && pcb->socket != nullptr) {
        // Set before the call, so a hook that answers 0 is not asked again for this connection.
        pcb->mtuAsked = true;
        pcb->mtu = m_mtuHook(m_hookContext, pcb);
    }
    uint32_t mtu = pcb->mtu;
    ZelvHostMetrics cached;
    // The cached value can only lower a known MTU; it stands alone when none is known.
    if (m_hostCache.Lookup(pcb->remoteAddress, &cached) && cached.mtu > 40 && (mtu == 0 || cached.mtu < mtu))
        mtu = cached.mtu;
    // 40 is the IP and TCP headers without options: an MTU of 1388 leaves 1348.
    return mtu > 40 ? mtu - 40 : ZelvTcpValues::kDefaultMss;
}

// Fixes the segment sizes first, then sizes the socket buffers to them, and last seeds the
// round-trip estimate and congestion state from the host cache. Without a cache entry the initial
// window stands.
void ZelvTcpEngine::SetMss(ZelvPcb* pcb, uint32_t peerMss, bool hasMss) {
    ZelvTcb& tp = pcb->tcb;
    uint32_t mss = hasMss ? ZelvClampMss(peerMss) : ZelvTcpValues::kDefaultMss;
    mss = std::min(mss, OfferedMss(pcb));  // the cached MTU limits it too
    // maxOpd limits data and options together, maxSeg data alone. With 1348 and timestamps in use
    // on both sides, maxSeg becomes 1336, as the padded option takes 12 bytes.
    tp.maxOpd = mss;
    if (tp.rcvdTstmp && tp.reqTstmp) mss -= 12;
    if (pcb->socket != nullptr) {
        // Buffers rounded up to whole segments, at most 4B; a smaller buffer lowers the segment size.
        for (ZelvSocketBuffer* sb : {&pcb->socket->send, &pcb->socket->receive}) {
            CJUXLockGuard lock(sb->Lock());
            const uint32_t size = sb->HighWater();
            if (size < mss) {
                mss = size;
                continue;
            }
            // 65536 bytes with an mss of 1336 round up to 50 segments, 66800 bytes. Past the
            // ceiling the buffer keeps its size.
            const uint64_t rounded = (uint64_t{size} + mss - 1) / mss * mss;
            if (rounded <= m_base.Ceiling()) sb->Reserve(static_cast<uint32_t>(rounded));
        }
    }
    tp.maxSeg = mss;
    tp.sndCwnd = ZelvInitialWindow(mss);
    ZelvHostMetrics cached;
    if (!m_hostCache.Lookup(pcb->remoteAddress, &cached)) return;
    // A cached round trip only fills in until the connection has a measurement of its own.
    if (cached.rtt != 0 && tp.rtt.updated == 0) {
        tp.rtt.srtt = cached.rtt;
        tp.rtt.rttvar = cached.rttvar != 0 ? cached.rttvar : cached.rtt >> 2;
        tp.rxtCur = tp.rtt.Timeout(1);
    }
    if (cached.ssthresh != 0) tp.sndSsthresh = std::max(2 * mss, cached.ssthresh);
    if (cached.bandwidth != 0) tp.bandwidth = cached.bandwidth;
    if (cached.cwnd != 0) {
        // Starts at half the remembered window, held to the peer's window and the send buffer, but
        // never below one segment.
        uint32_t window = cached.cwnd / 2;
        if (tp.sndWnd != 0) window = std::min(window, tp.sndWnd);
        if (pcb->socket != nullptr) {
            CJUXLockGuard lock(pcb->socket->send.Lock());
            window = std::min(window, pcb->socket->send.HighWater());
        }
        tp.sndCwnd = std::max(mss, window);
    }
}

// The backoff is read before the shift is raised, so each further call waits by the next table
// entry until the shift reaches its cap.
void ZelvTcpEngine::SetPersist(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    ArmTimer(pcb, &tp.persist, tp.rtt.PersistTimeout(kZelvBackoff[tp.rxtShift]));
    if (tp.rxtShift < ZelvTcpValues::kMaxRetransmits) ++tp.rxtShift;
}

// Builds the IPv4 and TCP headers, options and data in one flat buffer, then passes it to the
// packet sink if there is one, else as a buffer chain to the output hook. It reports no failure:
// callers advance their state as if the segment had left, and retransmission covers the loss.
// optionLength must be a multiple of 4.
void ZelvTcpEngine::SendSegment(ZelvPcb* pcb, uint32_t localAddress, uint32_t remoteAddress, uint16_t localPort,
                                uint16_t remotePort, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                                const uint8_t* options, size_t optionLength, ZelvSocketBuffer* data, size_t dataOffset,
                                size_t dataLength, uint8_t ttl) {
    const size_t tcpLength = 20 + optionLength + dataLength;
    const size_t total = 20 + tcpLength;
    const bool sink = m_packetSink.reserve != nullptr;
    uint8_t* p = nullptr;
    if (sink) {
        p = m_packetSink.reserve(m_hookContext, total, pcb);
        if (p == nullptr) return;  // nowhere to go, as the output hook would have dropped it
    } else {
        if (m_scratch.size() < total) m_scratch.resize(total);
        p = m_scratch.data();
    }
    // Clears both headers, including the checksum field, which must be zero while the checksum is
    // computed.
    std::memset(p, 0, 40);
    p[0] = 0x45;
    Store16(p + 2, static_cast<uint16_t>(total));
    p[8] = ttl;
    p[9] = 6;
    Store32(p + 12, localAddress);
    Store32(p + 16, remoteAddress);
    uint8_t* th = p + 20;
    Store16(th, localPort);
    Store16(th + 2, remotePort);
    Store32(th + 4, seq);
    Store32(th + 8, ack);
    // The header length in 32-bit words sits in the upper four bits: 12 option bytes give 32 / 4 =
    // 8, stored as 0x80.
    th[12] = static_cast<uint8_t>(((20 + optionLength) / 4) << 4);
    th[13] = flags;
    Store16(th + 14, window);
    if (optionLength > 0) std::memcpy(th + 20, options, optionLength);
    if (dataLength > 0) {
        // Copied under the buffer's lock, which is left before the hook runs.
        bool copied = false;
        if (data != nullptr) {
            CJUXLockGuard lock(data->Lock());
            copied = data->CopyOut(dataOffset, dataLength, th + 20 + optionLength);
        }
        if (!copied) {
            LogCheck("output range beyond the send buffer");
            // Length 0 closes the reservation without a packet, so a successful reserve is still
            // followed by one send.
            if (sink) m_packetSink.send(m_hookContext, p, 0, pcb);
            return;
        }
    }
    Store16(th + 16, ZelvTcpChecksum(localAddress, remoteAddress, th, tcpLength));
    if (sink) {
        m_packetSink.send(m_hookContext, p, total, pcb);
        return;
    }
    ZelvPacketBuffer* chain = ZelvChainFromBytes(m_base.Pool(), p, total);
    if (chain == nullptr) return;  // no buffer: retransmission repairs it
    chain->u.packet.header.checksumFlags = kZelvChecksumTcpDone;
    chain->u.packet.header.checksumData = 36;
    if (m_hook != nullptr) {
        m_hook(m_hookContext, chain, pcb);
    } else {
        m_base.Pool().FreeChain(chain);
    }
}

// Sends a segment without data or options. Given a received segment, it answers with that
// segment's addresses and ports swapped and does not read the connection's state; otherwise pcb
// must not be null.
void ZelvTcpEngine::Respond(ZelvPcb* pcb, uint32_t ack, uint32_t seq, uint8_t flags, const Segment* to) {
    if (to != nullptr) {
        SendSegment(pcb, to->destination, to->source, to->destinationPort, to->sourcePort, seq, ack, flags, 0, nullptr,
                    0, nullptr, 0, 0, m_defaultTtl);
        return;
    }
    ZelvTcb& tp = pcb->tcb;
    const uint32_t window = (flags & kThRst) != 0 ? 0 : ReceiveWindow(pcb) >> tp.rcvScale;
    SendSegment(pcb, pcb->localAddress, pcb->remoteAddress, pcb->localPort, pcb->remotePort, seq, ack, flags,
                static_cast<uint16_t>(std::min<uint32_t>(window, 65535)), nullptr, 0, nullptr, 0, 0, pcb->ttl);
}

// Sends segments until nothing more is due, one per round. Each round picks a hole to resend or
// the data at sndNxt, decides whether it is worth sending, builds the options, sends, and then
// updates the sequence numbers and timers the next round starts from.
void ZelvTcpEngine::Output(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    if (tp.state == kTcpListen || tp.state == kTcpClosed) return;
    const uint32_t sbcc = SendBytes(pcb);
    const bool idle = tp.sndMax == tp.sndUna;
    // With nothing in flight and nothing received for a whole time-out, the old congestion window
    // says little about the path, so sending restarts from one segment.
    if (idle && tp.state >= kTcpEstablished && Now() - tp.rcvTime >= tp.rxtCur) tp.sndCwnd = tp.maxSeg;
    for (int rounds = 0; rounds < 1024; ++rounds) {
        bool sendAlot = false;
        uint8_t flags = OutFlags(tp.state);
        const bool synState = tp.state == kTcpSynSent || tp.state == kTcpSynReceived || tp.needSyn;
        // Until our SYN is acknowledged it is all that may go out at its sequence number: no data, no
        // FIN, in whatever state the connection is.
        if (tp.needSyn) flags = static_cast<uint8_t>((flags | kThSyn) & ~kThFin);
        // The signed difference stays right when sequence numbers wrap past 2^32.
        int64_t off = static_cast<int32_t>(tp.sndNxt - tp.sndUna);
        uint32_t sendWin = std::min({tp.sndWnd, tp.sndCwnd, tp.bwnd});
        // SACK recovery: resend the first hole not yet resent.
        bool sackRexmit = false;
        uint32_t sackSeq = 0;
        int64_t len = 0;
        // In SACK recovery the window is measured against the data still in the network: what was sent
        // above the highest SACKed byte and what was resent of the holes still open. Holes go first; when
        // none is left to resend, new data keeps the acknowledgements coming, so a further loss (or a lost
        // acknowledgement) is seen by its duplicates rather than by the retransmission timer.
        const bool sackRecovery = tp.inRecovery && tp.sackPermit && !synState;
        int64_t pipe = 0;
        if (sackRecovery) {
            // With sackHigh 10000, sndNxt 13000 and 1336 bytes resent, the pipe is 4336; a window
            // of 6000 then leaves room for 1664.
            pipe = static_cast<int64_t>(tp.sackRexmitted);
            if (SeqGt(tp.sndNxt, tp.sackHigh)) pipe += tp.sndNxt - tp.sackHigh;
            const int64_t room = static_cast<int64_t>(std::min(tp.sndWnd, tp.sndCwnd)) - pipe;
            for (ZelvSackHole& hole : tp.holes) {
                if (SeqLt(hole.rxmit, hole.end)) {
                    if (room > 0) {
                        sackRexmit = true;
                        sackSeq = hole.rxmit;
                        len = std::min<int64_t>(hole.end - hole.rxmit, tp.maxSeg);
                        off = static_cast<int32_t>(sackSeq - tp.sndUna);
                    }
                    // Only the first hole with bytes still to resend is considered in a round,
                    // which repairs holes in list order.
                    break;
                }
            }
        }
        if (synState) {
            // The SYN occupies iss itself, so it goes out only while sndNxt stands there.
            if (tp.sndNxt != tp.iss) flags &= static_cast<uint8_t>(~kThSyn);
            len = 0;  // no data before the handshake completes
        } else if (!sackRexmit) {
            if (tp.forcePersist) {
                if (sendWin == 0) {
                    if (off < sbcc) flags &= static_cast<uint8_t>(~kThFin);
                    // A probe of a closed window pretends one byte of room, so that the answer
                    // reveals whether the window has opened.
                    sendWin = 1;
                } else {
                    StopTimer(&tp.persist);
                    tp.rxtShift = 0;
                }
            }
            len = static_cast<int64_t>(std::min(sbcc, sendWin)) - off;
            if (sackRecovery) {
                // off also spans bytes the peer already holds, so here it is compared with the
                // peer's window alone; congestion is accounted for by the room left beside the
                // pipe.
                len = static_cast<int64_t>(std::min(sbcc, tp.sndWnd)) - off;
                const int64_t room = static_cast<int64_t>(std::min(tp.sndCwnd, tp.bwnd)) - pipe;
                if (len > 0) len = std::min<int64_t>(len, std::max<int64_t>(room, 0));
            }
            // Negative when the window shrank below what was sent, or when a sent FIN has moved
            // sndNxt past the data. If the window is fully closed, sending falls back to sndUna
            // and the persist timer replaces the retransmission timer.
            if (len < 0) {
                len = 0;
                if (sendWin == 0) {
                    StopTimer(&tp.rexmt);
                    tp.rxtShift = 0;
                    tp.sndNxt = tp.sndUna;
                    if (!m_base.Wheel().IsPending(&tp.persist)) SetPersist(pcb);
                }
            }
        }
        if (len > tp.maxSeg) {
            len = tp.maxSeg;
            sendAlot = true;
        }
        // FIN may only follow the last byte in the send buffer, so a segment that ends before it
        // goes without.
        if (sackRexmit || SeqLt(tp.sndNxt + static_cast<uint32_t>(len), tp.sndUna + sbcc))
            flags &= static_cast<uint8_t>(~kThFin);
        const uint32_t recwin = ReceiveWindow(pcb);
        bool send = false;
        if (len > 0) {
            // A short segment goes at once if it empties the buffer. One cut short by the window
            // waits, unless it is a probe, a resend, or at least half the largest window the peer
            // has offered.
            send = sackRexmit || len == tp.maxSeg || len + off >= sbcc || tp.forcePersist ||
                   (tp.maxSndWnd > 0 && len >= tp.maxSndWnd / 2) || SeqLt(tp.sndNxt, tp.sndMax);
        }
        if (!send && recwin > 0 && !synState) {
            const int64_t most = int64_t{65535} << tp.rcvScale;
            // How far the offered right edge would move. A window update alone is worth a segment
            // only from two full segments or half the receive buffer.
            const int64_t adv = std::min<int64_t>(recwin, most) - static_cast<int32_t>(tp.rcvAdv - tp.rcvNxt);
            uint32_t highWater = 0;
            if (pcb->socket != nullptr) {
                CJUXLockGuard r(pcb->socket->receive.Lock());
                highWater = pcb->socket->receive.HighWater();
            }
            if (adv >= int64_t{2} * tp.maxSeg || 2 * adv >= highWater) send = true;
        }
        if (tp.ackNow || (flags & (kThSyn | kThRst)) != 0) send = true;
        // A FIN goes out the first time it is due, and again once sndNxt has been pulled back to
        // sndUna.
        if ((flags & kThFin) != 0 && (!tp.sentFin || tp.sndNxt == tp.sndUna)) send = true;
        if (!send) {
            if (!m_base.Wheel().IsPending(&tp.rexmt) && !m_base.Wheel().IsPending(&tp.persist)) {
                if (tp.sndMax != tp.sndUna) {
                    ArmTimer(pcb, &tp.rexmt, tp.rxtCur);  // data in flight keeps its retransmission timer
                } else if (sbcc > 0) {
                    tp.rxtShift = 0;
                    // Data waits but nothing is in flight, so no acknowledgement will trigger
                    // another call. Without this timer a lost window update could stall the
                    // connection.
                    SetPersist(pcb);
                }
            }
            return;
        }
        // Options.
        ZelvOptionRequest req;
        if ((flags & kThSyn) != 0) {
            req.mss = true;
            req.mssValue = static_cast<uint16_t>(std::min<uint32_t>(OfferedMss(pcb), 65535));
            const bool active = tp.state == kTcpSynSent;
            // An opening SYN offers the option; an answering one includes it only if the peer's
            // SYN had it. The two options below follow the same rule.
            req.scale = tp.reqScale && (active || tp.rcvdScale);
            req.shift = tp.requestRScale;
            req.sackPermitted = tp.sackOn && (active || tp.sackPermit);
            req.timestamp = tp.reqTstmp && (active || tp.rcvdTstmp);
        } else {
            req.timestamp = tp.reqTstmp && tp.rcvdTstmp;
            if (tp.state == kTcpEstablished && tp.sackPermit && tp.sackBlockCount > 0) {
                req.sackCount = tp.sackBlockCount;
                req.sack = tp.sackBlocks;
            }
        }
        req.tsVal = Now();
        req.tsEcr = tp.tsRecent;
        uint8_t options[40];
        const size_t optLength = ZelvWriteOptions(req, false, options);
        // SACK blocks can push a full segment over the limit. With maxOpd 1348, timestamps and two
        // blocks take 32 bytes, so 1336 data bytes are cut to 1316 and the rest follows in another
        // round.
        if (len + static_cast<int64_t>(optLength) > tp.maxOpd) {
            len = static_cast<int64_t>(tp.maxOpd) - static_cast<int64_t>(optLength);
            if (len < 0) len = 0;
            sendAlot = true;
            flags &= static_cast<uint8_t>(~kThFin);
        }
        // The FIN already took a sequence number. Stepping back makes the repeat reuse it, and the
        // update after sending steps forward again.
        if ((flags & kThFin) != 0 && tp.sentFin && len == 0 && tp.sndNxt == tp.sndMax) --tp.sndNxt;
        const bool persisting = m_base.Wheel().IsPending(&tp.persist);
        // During a resend sndNxt lies behind sndMax. A bare acknowledgement takes sndMax, so that
        // it does not carry an old sequence number.
        uint32_t seq = sackRexmit                                                    ? sackSeq
                       : (len > 0 || (flags & (kThSyn | kThFin)) != 0 || persisting) ? tp.sndNxt
                                                                                     : tp.sndMax;
        // The window in a SYN is never scaled, since scaling is only being agreed there.
        const uint16_t window =
            static_cast<uint16_t>((flags & kThSyn) != 0 ? std::min<uint32_t>(recwin, 65535)
                                                        : std::min<uint32_t>(recwin >> tp.rcvScale, 65535));
        const uint32_t ack = (flags & kThAck) != 0 ? tp.rcvNxt : 0;
        ZelvSocketBuffer* data = pcb->socket != nullptr ? &pcb->socket->send : nullptr;
        SendSegment(pcb, pcb->localAddress, pcb->remoteAddress, pcb->localPort, pcb->remotePort, seq, ack, flags,
                    window, options, optLength, data, static_cast<size_t>(off), static_cast<size_t>(len), pcb->ttl);
        if (sackRexmit) {
            for (ZelvSackHole& hole : tp.holes) {
                if (hole.rxmit == sackSeq) {
                    // Moves the hole's resend mark on, so the next round continues after these
                    // bytes; sndNxt stays where it was.
                    hole.rxmit += static_cast<uint32_t>(len);
                    break;
                }
            }
            tp.sackRexmitted += static_cast<uint32_t>(len);
            ++tp.stats.sackRetransmits;
            if (!m_base.Wheel().IsPending(&tp.rexmt)) ArmTimer(pcb, &tp.rexmt, tp.rxtCur);
        } else if (!tp.forcePersist || !persisting) {
            const uint32_t startSeq = tp.sndNxt;
            if ((flags & kThSyn) != 0) ++tp.sndNxt;
            if ((flags & kThFin) != 0) {
                ++tp.sndNxt;
                tp.sentFin = true;
            }
            tp.sndNxt += static_cast<uint32_t>(len);
            // Only a segment that reaches new sequence space starts a round-trip measurement, one
            // at a time. Timing a resend would be ambiguous, as its acknowledgement could belong
            // to either copy.
            if (SeqGt(tp.sndNxt, tp.sndMax)) {
                tp.sndMax = tp.sndNxt;
                if (!tp.timing) {
                    tp.timing = true;
                    tp.rttTime = Now();
                    tp.rtSeq = startSeq;
                }
            }
            if (!m_base.Wheel().IsPending(&tp.rexmt) && tp.sndNxt != tp.sndUna) {
                // The retransmission and persist timers exclude each other, and the shift they
                // share starts over.
                if (persisting) {
                    StopTimer(&tp.persist);
                    tp.rxtShift = 0;
                }
                ArmTimer(pcb, &tp.rexmt, tp.rxtCur);
            }
        } else if (SeqGt(tp.sndNxt + static_cast<uint32_t>(len), tp.sndMax)) {
            // A probe raises sndMax but not sndNxt, so its byte can be acknowledged yet is sent
            // again with the next data: at sndNxt 5000 a one-byte probe leaves sndMax at 5001.
            tp.sndMax = tp.sndNxt + static_cast<uint32_t>(len);
        }
        // The offered edge only moves forward; ReceiveWindow relies on it to avoid taking back
        // room.
        if (recwin > 0 && SeqGt(tp.rcvNxt + recwin, tp.rcvAdv)) tp.rcvAdv = tp.rcvNxt + recwin;
        tp.lastAckSent = tp.rcvNxt;
        // The segment just sent covers any pending acknowledgement, so the delayed one is
        // cancelled.
        tp.ackNow = false;
        tp.delAck = false;
        StopTimer(&tp.delack);
        // A resent hole always leads to another round, which looks for further holes or new data.
        if (!sendAlot && !sackRexmit) return;
        if (sackRexmit && tp.holes.empty()) return;
    }
}
