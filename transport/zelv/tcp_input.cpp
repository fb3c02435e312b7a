// Segment input: the length checks, connection lookup and the RFC 9293 segment processing with PAWS,
// reassembly, SACK, duplicate-acknowledgement counting (NewReno, limited transmit) and the growth rule.
#include <algorithm>
#include <cstring>

#include "transport/zelv/tcp_checksum.h"
#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/tcp_internal.h"

void ZelvTcpEngine::Input(ZelvPacketBuffer* chain, int ipHeaderLength, bool verifyChecksum) {
    if (chain == nullptr) return;
    CJUXLockGuard tcp(&m_base.tcp);
    const size_t received = ZelvChainLength(chain);
    // Only the IPv4 header and the total length it names count; bytes beyond it are ignored, and a
    // total length above the bytes that arrived never reads past them.
    if (ipHeaderLength != 20 || received < 40) {
        m_base.Pool().FreeChain(chain);
        return;
    }
    if (m_inScratch.size() < 40) m_inScratch.resize(40);
    ZelvChainCopyOut(chain, 0, 40, m_inScratch.data());
    const size_t total = Load16(m_inScratch.data() + 2);
    if (total < 40 || total > received) {
        m_base.Pool().FreeChain(chain);
        return;
    }
    if (m_inScratch.size() < total) m_inScratch.resize(total);
    ZelvChainCopyOut(chain, 0, total, m_inScratch.data());
    m_base.Pool().FreeChain(chain);
    InputLocked(m_inScratch.data(), total, verifyChecksum);
}

void ZelvTcpEngine::InputPacket(const uint8_t* packet, size_t length, bool verifyChecksum) {
    if (packet == nullptr || length < 40) return;
    CJUXLockGuard tcp(&m_base.tcp);
    // As for a chain: only the total length the IPv4 header names counts, and never beyond what arrived.
    const size_t total = Load16(packet + 2);
    if (total < 40 || total > length) return;
    InputLocked(packet, total, verifyChecksum);
}

// One segment of `total` bytes at ip (its IPv4 header, 20 bytes, first), under "tcp".
void ZelvTcpEngine::InputLocked(const uint8_t* ip, size_t total, bool verifyChecksum) {
    const uint8_t* th = ip + 20;
    const size_t tcpLength = total - 20;
    const size_t offset = size_t{static_cast<uint8_t>(th[12] >> 4)} * 4;
    if (offset < 20 || offset > tcpLength) return;
    Segment seg;
    seg.source = Load32(ip + 12);
    seg.destination = Load32(ip + 16);
    if (verifyChecksum && ZelvTcpChecksum(seg.source, seg.destination, th, tcpLength) != 0) return;
    seg.sourcePort = Load16(th);
    seg.destinationPort = Load16(th + 2);
    seg.seq = Load32(th + 4);
    seg.ack = Load32(th + 8);
    seg.flags = th[13] & 0x3F;
    seg.window = Load16(th + 14);
    seg.urgent = Load16(th + 18);
    ZelvParseOptions(th + 20, offset - 20, (seg.flags & kThSyn) != 0, true, &seg.options);
    seg.data = th + offset;
    seg.length = static_cast<uint32_t>(tcpLength - offset);

    ZelvPcb* pcb = Lookup(seg.destination, seg.destinationPort, seg.source, seg.sourcePort);
    if (pcb == nullptr) pcb = LookupListen(seg.destination, seg.destinationPort);
    if (pcb == nullptr || pcb->tcb.state == kTcpClosed) {
        // Answered as a connection-less reset, which the datagram layer never sends.
        if ((seg.flags & kThRst) == 0) {
            if ((seg.flags & kThAck) != 0) {
                Respond(nullptr, 0, seg.ack, kThRst, &seg);
            } else {
                const uint32_t span = seg.length + ((seg.flags & kThSyn) ? 1 : 0) + ((seg.flags & kThFin) ? 1 : 0);
                Respond(nullptr, seg.seq + span, 0, kThRst | kThAck, &seg);
            }
        }
        return;
    }
    CJUXLockGuard inp(&pcb->inp);
    if (pcb->inTimeWait) {
        InputTimeWait(pcb, seg);
    } else if (pcb->tcb.state == kTcpListen) {
        InputListen(pcb, seg);
    } else {
        InputSegment(pcb, seg);
    }
}

void ZelvTcpEngine::InputTimeWait(ZelvPcb* pcb, Segment& seg) {
    ZelvTcb& tp = pcb->tcb;
    if ((seg.flags & kThRst) != 0) return;
    if ((seg.flags & kThSyn) != 0 && (seg.flags & kThAck) == 0 && SeqGt(seg.seq, tp.rcvNxt)) {
        // A new connection from the same endpoint: time-wait ends at once.
        Close(pcb);
        if (ZelvPcb* listen = LookupListen(seg.destination, seg.destinationPort)) {
            CJUXLockGuard inp(&listen->inp);
            InputListen(listen, seg);
        }
        return;
    }
    if ((seg.flags & kThAck) == 0) return;
    if ((seg.flags & kThFin) != 0 && seg.seq + seg.length + 1 == tp.rcvNxt) {
        // The peer did not hear our ACK of its FIN: restart with 2 × MSL.
        m_timeWaitShort.remove(pcb);
        m_timeWaitLong.remove(pcb);
        pcb->timeWaitExpiry = Now() + kTwoMsl;
        m_timeWaitLong.push_back(pcb);
    }
    if (seg.length > 0 || (seg.flags & kThFin) != 0) Respond(pcb, tp.rcvNxt, tp.sndMax, kThAck, nullptr);
}

void ZelvTcpEngine::InputListen(ZelvPcb* pcb, Segment& seg) {
    if ((seg.flags & kThRst) != 0) {
        SynCacheReset(seg);
        return;
    }
    if ((seg.flags & kThAck) != 0) {
        if ((seg.flags & kThSyn) == 0 && SynCacheExpand(pcb, seg)) {
            InputSegment(pcb, seg);
            return;
        }
        Respond(nullptr, 0, seg.ack, kThRst, &seg);
        return;
    }
    if ((seg.flags & kThSyn) != 0) SynCacheAdd(pcb, seg);
}

void ZelvTcpEngine::TimerRttSample(ZelvPcb* pcb, uint32_t rtt) {
    ZelvTcb& tp = pcb->tcb;
    if (rtt == 0) rtt = 1;
    tp.rtt.Sample(rtt);
    if (tp.bestRtt == 0 || rtt < tp.bestRtt) tp.bestRtt = rtt;
    tp.rtt.rttmin = std::max(ZelvTcpValues::kMinRto, rtt + 2);
    tp.rxtShift = 0;
    tp.rxtCur = tp.rtt.Timeout(1);
    tp.timing = false;
    tp.softError = 0;
}

void ZelvTcpEngine::CongestionGrowth(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    const uint32_t increment =
        ZelvGrowthIncrement(tp.sndCwnd, tp.maxSeg, tp.sndSsthresh, tp.epochSet ? tp.cwndPrev : 0, Now() - tp.epoch);
    const uint64_t most = uint64_t{65535} << tp.sndScale;
    tp.sndCwnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{tp.sndCwnd} + increment, most));
}

void ZelvTcpEngine::UpdateBandwidth(ZelvPcb* pcb, uint32_t ack) {
    ZelvTcb& tp = pcb->tcb;
    const uint32_t now = Now();
    if (tp.bwTime == 0 && tp.bwSeq == 0) {
        tp.bwTime = now;
        tp.bwSeq = ack;
        return;
    }
    if (now == tp.bwTime) return;
    const uint64_t bw = uint64_t{ack - tp.bwSeq} * ZelvTcpValues::kHz / (now - tp.bwTime);
    tp.bwTime = now;
    tp.bwSeq = ack;
    tp.bandwidth = static_cast<uint32_t>(std::min<uint64_t>((uint64_t{tp.bandwidth} * 15 + bw) / 16, 0xFFFFFFFF));
    if (tp.rtt.srtt == 0) return;
    tp.bwnd = ZelvBandwidthWindow(tp.bandwidth, tp.bestRtt, tp.rtt.srtt, tp.maxSeg);
}

uint32_t ZelvBandwidthWindow(uint32_t bandwidth, uint32_t bestRtt, uint32_t srtt, uint32_t mss) {
    // The mean in eighths of a tick, as srtt keeps it: on a path faster than a tick, whole ticks would
    // round a smoothed RTT of 7/8 down to 0 and close the window to its floor for a whole tick.
    const uint64_t meanEighths = (uint64_t{bestRtt} * 8 + srtt) / 2;
    uint64_t window = uint64_t{bandwidth} * meanEighths / (ZelvTcpValues::kHz * 8) + uint64_t{mss} * 20 / 10;
    window = std::clamp<uint64_t>(window, ZelvTcpValues::kMinBandwidthWindow, ZelvTcpValues::kMaxBandwidthWindow);
    return static_cast<uint32_t>(std::max<uint64_t>(window, 2 * uint64_t{mss}));
}

// The scoreboard is a sorted, coalesced list of what the peer reported above snd_una, bounded per
// connection and in all (a peer could otherwise report a new 1-byte block with every ACK while holding
// its acknowledgement). One update costs the few blocks of the segment plus one pass over the bounded
// list; a block that would exceed a bound is not kept (SACK information is only advice).
void ZelvTcpEngine::UpdateScoreboard(ZelvPcb* pcb, const Segment& seg) {
    ZelvTcb& tp = pcb->tcb;
    std::vector<ZelvSackBlock>& sacked = tp.sacked;
    const size_t before = sacked.size();
    // Ordered by distance above snd_una; every kept block lies within (snd_una, snd_max].
    auto offset = [&](uint32_t seq) { return seq - tp.sndUna; };
    // Cut what the acknowledgement covered: the blocks are sorted, so only the front.
    size_t covered = 0;
    while (covered < sacked.size() && SeqLeq(sacked[covered].end, tp.sndUna)) ++covered;
    m_sackWork += covered;
    sacked.erase(sacked.begin(), sacked.begin() + static_cast<long>(covered));
    if (!sacked.empty() && SeqLt(sacked.front().start, tp.sndUna)) sacked.front().start = tp.sndUna;
    while (!sacked.empty() && SeqGt(sacked.back().end, tp.sndMax)) {
        sacked.back().end = tp.sndMax;
        if (SeqLt(sacked.back().start, sacked.back().end)) break;
        sacked.pop_back();
    }
    for (int i = 0; i < seg.options.sackCount; ++i) {
        const ZelvSackBlock b = seg.options.sack[i];
        // Outside input: only blocks inside what was sent and above the acknowledgement count. Measured
        // as distances from snd_una: compared pairwise, a block reaching round more than half the sequence
        // space can look above snd_una, below snd_max and well formed all at once.
        if (offset(b.start) == 0 || offset(b.start) >= offset(b.end) || offset(b.end) > offset(tp.sndMax)) continue;
        auto at = std::lower_bound(
            sacked.begin(), sacked.end(), b,
            [&](const ZelvSackBlock& x, const ZelvSackBlock& y) { return offset(x.start) < offset(y.start); });
        m_sackWork += 1;
        // Joined to the block before it, or to the one after, or new.
        if (at != sacked.begin() && SeqGeq(std::prev(at)->end, b.start)) {
            at = std::prev(at);
            if (SeqGt(b.end, at->end)) at->end = b.end;
        } else if (at != sacked.end() && SeqLeq(at->start, b.end)) {
            at->start = b.start;
            if (SeqGt(b.end, at->end)) at->end = b.end;
        } else {
            if (sacked.size() >= ZelvTcpValues::kSackHolesPerConnection ||
                m_sackBlocksTotal + sacked.size() - before >= ZelvTcpValues::kSackHolesLibraryLimit)
                continue;
            at = sacked.insert(at, b);
            continue;
        }
        // The grown block may now reach over its followers.
        auto next = std::next(at);
        auto last = next;
        while (last != sacked.end() && SeqLeq(last->start, at->end)) {
            if (SeqGt(last->end, at->end)) at->end = last->end;
            ++last;
        }
        m_sackWork += static_cast<uint64_t>(last - next);
        sacked.erase(next, last);
    }
    m_sackBlocksTotal = m_sackBlocksTotal + sacked.size() - before;
    // The holes between the blocks, each keeping how far it was resent; old and new holes are both in
    // order, so one pass over each.
    std::vector<ZelvSackHole> holes;
    holes.reserve(sacked.size());
    size_t old = 0;
    uint32_t cursor = tp.sndUna;
    for (const ZelvSackBlock& b : sacked) {
        ++m_sackWork;
        if (SeqLt(cursor, b.start)) {
            ZelvSackHole hole{cursor, b.start, cursor};
            while (old < tp.holes.size() && SeqLeq(tp.holes[old].end, hole.start)) {
                ++old;
                ++m_sackWork;
            }
            if (old < tp.holes.size() && SeqLt(tp.holes[old].start, hole.end)) {
                const ZelvSackHole& o = tp.holes[old];
                hole.rxmit = std::clamp(o.rxmit - hole.start, 0u, hole.end - hole.start) + hole.start;
                if (SeqLt(o.rxmit, hole.start)) hole.rxmit = hole.start;
            }
            holes.push_back(hole);
        }
        cursor = b.end;
    }
    tp.holes = std::move(holes);
    tp.sackHigh = sacked.empty() ? tp.sndUna : sacked.back().end;
    tp.sackRexmitted = 0;
    for (const ZelvSackHole& h : tp.holes) tp.sackRexmitted += h.rxmit - h.start;
}

void ZelvTcpEngine::ClearScoreboard(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    m_sackBlocksTotal -= tp.sacked.size();
    tp.sacked.clear();
    tp.holes.clear();
    tp.sackRexmitted = 0;
    tp.sackHigh = tp.sndUna;
}

void ZelvTcpEngine::UpdateSackBlocks(ZelvPcb* pcb, uint32_t start, uint32_t end) {
    ZelvTcb& tp = pcb->tcb;
    // Blocks of the queued data, the one holding the latest segment first.
    std::vector<ZelvSackBlock> blocks;
    for (const ZelvReassemblySegment& s : tp.reassembly) {
        const uint32_t e = s.seq + static_cast<uint32_t>(s.data.size());
        if (!blocks.empty() && blocks.back().end == s.seq) {
            blocks.back().end = e;
        } else {
            blocks.push_back({s.seq, e});
        }
    }
    tp.sackBlockCount = 0;
    for (const ZelvSackBlock& b : blocks) {
        if (SeqLeq(b.start, start) && SeqGeq(b.end, end)) tp.sackBlocks[tp.sackBlockCount++] = b;
    }
    for (const ZelvSackBlock& b : blocks) {
        if (tp.sackBlockCount >= ZelvTcpValues::kSackBlocks) break;
        if (!(SeqLeq(b.start, start) && SeqGeq(b.end, end)) && b.start != b.end) tp.sackBlocks[tp.sackBlockCount++] = b;
    }
}

// Queues an out-of-order segment or delivers in-order data with what it completes; true when a FIN
// was reached.
void ZelvTcpEngine::Reassemble(ZelvPcb* pcb, Segment& seg) {
    ZelvTcb& tp = pcb->tcb;
    uint32_t start = seg.seq;
    const uint8_t* data = seg.data;
    uint32_t length = seg.length;
    bool fin = (seg.flags & kThFin) != 0;
    if (start != tp.rcvNxt) {
        if (static_cast<int>(tp.reassembly.size()) >= ZelvTcpValues::kReassemblyPerConnection ||
            m_reassemblyTotal + 1 >= ZelvTcpValues::kReassemblyLibraryLimit) {
            seg.flags &= static_cast<uint8_t>(~kThFin);
            tp.ackNow = true;
            return;
        }
        auto it = tp.reassembly.begin();
        while (it != tp.reassembly.end() && SeqLeq(it->seq, start)) ++it;
        if (it != tp.reassembly.begin()) {
            auto prev = std::prev(it);
            const uint32_t prevEnd = prev->seq + static_cast<uint32_t>(prev->data.size());
            if (SeqGt(prevEnd, start)) {
                const uint32_t overlap = prevEnd - start;
                if (overlap >= length) {
                    seg.flags &= static_cast<uint8_t>(~kThFin);
                    tp.ackNow = true;
                    return;
                }
                start += overlap;
                data += overlap;
                length -= overlap;
            }
        }
        while (it != tp.reassembly.end() && SeqLt(it->seq, start + length)) {
            const uint32_t itEnd = it->seq + static_cast<uint32_t>(it->data.size());
            if (SeqLeq(itEnd, start + length)) {
                it = tp.reassembly.erase(it);
                --m_reassemblyTotal;
                continue;
            }
            length = it->seq - start;
            fin = false;
            break;
        }
        if (length == 0 && !fin) {
            // Covered by the queued segments on both sides: nothing new, and no empty entry to queue.
            seg.flags &= static_cast<uint8_t>(~kThFin);
            tp.ackNow = true;
            return;
        }
        tp.reassembly.insert(it, ZelvReassemblySegment{start, std::vector<uint8_t>(data, data + length), fin});
        ++m_reassemblyTotal;
        UpdateSackBlocks(pcb, start, start + length);
        seg.flags &= static_cast<uint8_t>(~kThFin);
        tp.ackNow = true;
        return;
    }
    // In order: deliver, then whatever it completes. rcv_nxt moves only over bytes the receive buffer
    // took (or that nobody can read any more): bytes without a packet buffer are neither acknowledged
    // nor counted, so the peer's retransmission brings them again.
    auto deliver = [&](const uint8_t* bytes, uint32_t count) {
        if (pcb->socket != nullptr && count > 0) {
            CJUXLockGuard r(pcb->socket->receive.Lock());
            if (!pcb->socket->receive.cantReceiveMore) {
                ZelvPacketBuffer* chain = ZelvChainFromBytes(m_base.Pool(), bytes, count);
                if (chain == nullptr) {
                    LogCheck("no packet buffer for received data");
                    return false;
                }
                pcb->socket->receive.Append(chain);
                pcb->socket->receive.WakeAfterChange(r);
            }
        }
        tp.rcvNxt += count;
        return true;
    };
    bool finReached = false;
    if (deliver(data, length)) {
        finReached = fin;
        while (!finReached && !tp.reassembly.empty()) {
            ZelvReassemblySegment& front = tp.reassembly.front();
            const uint32_t frontEnd = front.seq + static_cast<uint32_t>(front.data.size());
            if (SeqGt(front.seq, tp.rcvNxt)) break;
            if (SeqGt(frontEnd, tp.rcvNxt)) {
                const uint32_t skip = tp.rcvNxt - front.seq;
                if (!deliver(front.data.data() + skip, static_cast<uint32_t>(front.data.size()) - skip)) break;
                finReached = front.fin;
            }
            tp.reassembly.pop_front();
            --m_reassemblyTotal;
        }
    }
    if (finReached && !tp.reassembly.empty()) {
        // The peer's stream ended here: what is still queued lies below the FIN (delivered with this
        // segment) or beyond it, where nothing can follow. Kept, it would hold its slots until the close.
        m_reassemblyTotal -= static_cast<int>(tp.reassembly.size());
        tp.reassembly.clear();
    }
    if (!tp.reassembly.empty() || tp.sackBlockCount > 0) {
        tp.ackNow = true;
        UpdateSackBlocks(pcb, tp.rcvNxt, tp.rcvNxt);
        // Blocks at or below rcv_nxt are no longer reported.
        int kept = 0;
        for (int i = 0; i < tp.sackBlockCount; ++i)
            if (SeqGt(tp.sackBlocks[i].start, tp.rcvNxt)) tp.sackBlocks[kept++] = tp.sackBlocks[i];
        tp.sackBlockCount = kept;
    }
    if (finReached) {
        seg.flags |= kThFin;
    } else {
        seg.flags &= static_cast<uint8_t>(~kThFin);
    }
}
