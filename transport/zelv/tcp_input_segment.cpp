// Segment processing for a connection past LISTEN (RFC 9293 section 3.10.7 in the BSD order).
#include <algorithm>

#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/tcp_internal.h"

namespace {
constexpr uint32_t kPawsIdle = 24u * 24 * 3600 * ZelvTcpValues::kHz;  // 24 days

uint32_t ReceiveSpace(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    int64_t space = 0;
    if (pcb->socket != nullptr) {
        CJUXLockGuard r(pcb->socket->receive.Lock());
        space = pcb->socket->receive.Space();
    }
    const int64_t advertised = static_cast<int32_t>(tp.rcvAdv - tp.rcvNxt);
    return static_cast<uint32_t>(std::max<int64_t>({space, advertised, 0}));
}
// The echo is the peer's: only one of our own clock values, sent during this connection and not in
// the future, gives an RTT. A passive connection's SYN-ACK left from the SYN cache before the block
// existed, at most a cookie's life earlier.
constexpr uint32_t kHandshakeLife = kSecretSlots * ZelvTcpValues::kHz / 2;
bool EchoUsable(const ZelvTcb& tp, const ZelvTcpEngine::Segment& seg, uint32_t now) {
    if (!seg.options.hasTimestamp || !tp.rcvdTstmp || seg.options.tsEcr == 0) return false;
    return SeqLeq(seg.options.tsEcr, now) && SeqGeq(seg.options.tsEcr, tp.startTime - kHandshakeLife);
}
}  // namespace

void ZelvTcpEngine::InputSegment(ZelvPcb* pcb, Segment& seg) {
    ZelvTcb& tp = pcb->tcb;
    const uint32_t now = Now();
    uint32_t tiwin = seg.window;
    if ((seg.flags & kThSyn) == 0) tiwin <<= tp.sndScale;
    tp.rcvWnd = ReceiveSpace(pcb);
    tp.rcvTime = now;
    if (tp.state >= kTcpEstablished && tp.state <= kTcpClosing) ArmTimer(pcb, &tp.keep, ZelvTcpValues::kKeepIdle);
    if (m_headerPrediction && Predicted(pcb, seg, tiwin)) return;
    bool needOutput = false;

    if (tp.state == kTcpSynSent) {
        if ((seg.flags & kThAck) != 0 && (SeqLeq(seg.ack, tp.iss) || SeqGt(seg.ack, tp.sndMax))) {
            if ((seg.flags & kThRst) == 0) Respond(pcb, 0, seg.ack, kThRst, nullptr);
            return;  // the state is kept
        }
        if ((seg.flags & kThRst) != 0) {
            if ((seg.flags & kThAck) != 0) Drop(pcb, kZelvECONNREFUSED);
            return;
        }
        if ((seg.flags & kThSyn) == 0) return;
        tp.irs = seg.seq;
        tp.rcvNxt = tp.irs + 1;
        tp.rcvAdv = tp.rcvNxt;
        if (seg.options.hasScale && tp.reqScale) {
            tp.rcvdScale = true;
            tp.sndScale = seg.options.scale;
            tp.rcvScale = tp.requestRScale;
        }
        if (seg.options.hasTimestamp && tp.reqTstmp) {
            tp.rcvdTstmp = true;
            tp.tsRecent = seg.options.tsVal;
            tp.tsRecentAge = now;
        }
        tp.sackPermit = seg.options.hasSackPermitted && tp.sackOn;
        tp.sndWnd = tiwin;
        SetMss(pcb, seg.options.mss, seg.options.hasMss);
        tp.ackNow = true;
        if ((seg.flags & kThAck) != 0) {
            tp.sndUna = seg.ack;
            if (SeqLt(tp.sndNxt, tp.sndUna)) tp.sndNxt = tp.sndUna;
            if (EchoUsable(tp, seg, now)) {
                TimerRttSample(pcb, now - seg.options.tsEcr + 1);
            } else if (tp.timing && SeqGt(seg.ack, tp.rtSeq)) {
                TimerRttSample(pcb, now - tp.rttTime + 1);
            }
            StopTimer(&tp.rexmt);
            tp.state = kTcpEstablished;
            SocketConnected(pcb);
            ArmTimer(pcb, &tp.keep, ZelvTcpValues::kKeepIdle);
        } else {
            // Simultaneous open: our SYN goes again with the ACK.
            tp.state = kTcpSynReceived;
            tp.needSyn = true;
            StopTimer(&tp.rexmt);
            tp.sndNxt = tp.sndUna;
        }
        ++seg.seq;  // the SYN
        if (seg.length > tp.rcvWnd) {
            seg.length = tp.rcvWnd;
            seg.flags &= static_cast<uint8_t>(~kThFin);
        }
        tp.sndWl1 = seg.seq - 1;
        tp.sndWl2 = seg.ack;
        tp.sndWnd = tiwin;
        tp.maxSndWnd = std::max(tp.maxSndWnd, tiwin);
        seg.flags &= static_cast<uint8_t>(~kThSyn);
    } else {
        // PAWS: an older timestamp than the latest in-window one is a stale duplicate.
        if (seg.options.hasTimestamp && tp.rcvdTstmp && (seg.flags & kThRst) == 0 && tp.tsRecent != 0 &&
            SeqLt(seg.options.tsVal, tp.tsRecent)) {
            if (now - tp.tsRecentAge > kPawsIdle) {
                tp.tsRecent = 0;
            } else {
                tp.ackNow = true;
                Output(pcb);
                return;
            }
        }
        if ((seg.flags & kThRst) != 0) {
            // Any RST inside the window resets (no challenge ACK: the peer's reset after an abort
            // carries its own next sequence number).
            if (SeqGeq(seg.seq, tp.lastAckSent - 1) && SeqLeq(seg.seq, tp.lastAckSent + tp.rcvWnd)) {
                switch (tp.state) {
                    case kTcpSynReceived:
                        if (pcb->socket != nullptr) pcb->socket->error.store(kZelvECONNREFUSED);
                        break;
                    case kTcpEstablished:
                    case kTcpFinWait1:
                    case kTcpFinWait2:
                    case kTcpCloseWait:
                        if (pcb->socket != nullptr) pcb->socket->error.store(kZelvECONNRESET);
                        break;
                    default:
                        break;
                }
                Close(pcb);
            }
            return;
        }
        if (tp.state == kTcpSynReceived && (seg.flags & kThAck) != 0 &&
            (SeqLeq(seg.ack, tp.sndUna) || SeqGt(seg.ack, tp.sndMax))) {
            Respond(pcb, 0, seg.ack, kThRst, nullptr);
            return;
        }
        // Trim what was already received.
        int32_t todrop = static_cast<int32_t>(tp.rcvNxt - seg.seq);
        if (todrop > 0) {
            if ((seg.flags & kThSyn) != 0) {
                seg.flags &= static_cast<uint8_t>(~kThSyn);
                ++seg.seq;
                --todrop;
            }
            if (todrop > static_cast<int32_t>(seg.length) ||
                (todrop == static_cast<int32_t>(seg.length) && (seg.flags & kThFin) == 0)) {
                seg.flags &= static_cast<uint8_t>(~kThFin);
                tp.ackNow = true;
                todrop = static_cast<int32_t>(seg.length);
            }
            seg.data += todrop;
            seg.length -= static_cast<uint32_t>(todrop);
            seg.seq += static_cast<uint32_t>(todrop);
        }
        if (pcb->socket == nullptr && tp.state > kTcpCloseWait && seg.length > 0) {
            // Data after the application let go: nobody can read it.
            Respond(pcb, tp.rcvNxt, tp.sndMax, kThRst | kThAck, nullptr);
            Close(pcb);
            return;
        }
        // Trim what lies beyond the window, measured from rcv_nxt in 64 bits so that nothing wraps. A
        // segment still behind rcv_nxt is an old duplicate, less than half the space behind after the trim
        // above; one exactly half the space away was not trimmed, so it lies ahead.
        const uint32_t distance = seg.seq - tp.rcvNxt;
        const int64_t offset =
            distance >= 0x80000001u ? int64_t{static_cast<int32_t>(distance)} : static_cast<int64_t>(distance);
        const int64_t beyond = offset + seg.length - int64_t{tp.rcvWnd};
        if (beyond > 0) {
            if (beyond >= int64_t{seg.length}) {
                if (tp.rcvWnd == 0 && seg.seq == tp.rcvNxt) {
                    tp.ackNow = true;  // a window probe
                } else {
                    tp.ackNow = true;
                    Output(pcb);
                    return;
                }
            }
            seg.length -= static_cast<uint32_t>(std::min<int64_t>(beyond, seg.length));
            seg.flags &= static_cast<uint8_t>(~(kThPush | kThFin));
        }
        if (seg.options.hasTimestamp && SeqLeq(seg.seq, tp.lastAckSent) &&
            SeqLeq(tp.lastAckSent, seg.seq + seg.length + ((seg.flags & (kThSyn | kThFin)) != 0 ? 1 : 0))) {
            tp.tsRecentAge = now;
            tp.tsRecent = seg.options.tsVal;
        }
        if ((seg.flags & kThSyn) != 0) {
            Drop(pcb, kZelvECONNRESET);  // a SYN inside the window
            return;
        }
        if ((seg.flags & kThAck) == 0) return;
        if (tp.state == kTcpSynReceived) {
            tp.state = kTcpEstablished;
            SocketConnected(pcb);
            ArmTimer(pcb, &tp.keep, ZelvTcpValues::kKeepIdle);
            tp.sndWl1 = seg.seq - 1;
        }
        // SYN_RCVD let only acknowledgements of our SYN through; a FIN or a close may have moved on
        // before one came.
        if (tp.needSyn && SeqGt(seg.ack, tp.sndUna) && SeqLeq(seg.ack, tp.sndMax)) {
            tp.needSyn = false;
            ++tp.sndUna;  // our SYN
            if (SeqLt(tp.sndNxt, tp.sndUna)) tp.sndNxt = tp.sndUna;
            if (seg.ack == tp.sndMax) StopTimer(&tp.rexmt);
            needOutput = true;
        }
        if (!ProcessAck(pcb, seg, &needOutput)) return;
    }

    if ((seg.flags & kThAck) != 0 && UpdateSendWindow(pcb, seg, tiwin)) needOutput = true;
    // Urgent data is read inline; the pointer itself has no effect.
    const bool finAlreadyReceived =
        tp.state == kTcpCloseWait || tp.state == kTcpClosing || tp.state == kTcpLastAck || tp.state == kTcpTimeWait;
    if ((seg.length > 0 || (seg.flags & kThFin) != 0) && !finAlreadyReceived) {
        const bool inOrder = seg.seq == tp.rcvNxt && tp.reassembly.empty() && tp.state == kTcpEstablished;
        if (inOrder && seg.length > 0) DelayAck(pcb);
        Reassemble(pcb, seg);
        if (!inOrder) tp.ackNow = true;
    } else {
        seg.flags &= static_cast<uint8_t>(~kThFin);
    }
    if ((seg.flags & kThFin) != 0 && !finAlreadyReceived) {
        SocketCantReceiveMore(pcb);
        tp.ackNow = true;
        ++tp.rcvNxt;
        switch (tp.state) {
            case kTcpSynReceived:
            case kTcpEstablished:
                tp.state = kTcpCloseWait;
                break;
            case kTcpFinWait1:
                tp.state = kTcpClosing;
                break;
            case kTcpFinWait2:
                EnterTimeWait(pcb);
                return;
            default:
                break;
        }
    }
    if (needOutput || tp.ackNow) Output(pcb);
}

// Acknowledgement processing for synchronised states; false when the segment is done with.
bool ZelvTcpEngine::ProcessAck(ZelvPcb* pcb, Segment& seg, bool* needOutput) {
    ZelvTcb& tp = pcb->tcb;
    uint32_t tiwin = seg.window << tp.sndScale;
    if (tp.sackPermit && seg.options.sackCount > 0) UpdateScoreboard(pcb, seg);
    if (SeqLeq(seg.ack, tp.sndUna)) {
        if (seg.length == 0 && tiwin == tp.sndWnd && (seg.flags & kThFin) == 0) {
            if (!m_base.Wheel().IsPending(&tp.rexmt) || seg.ack != tp.sndUna) {
                tp.dupAcks = 0;
            } else if (++tp.dupAcks > 3 || tp.inRecovery) {
                if (!tp.sackPermit) tp.sndCwnd += tp.maxSeg;  // each duplicate: one segment left the network
                Output(pcb);
                return false;
            } else if (tp.dupAcks == 3) {
                // Without SACK the duplicates of segments sent before an earlier recovery's end (or before a
                // time-out's resend reached its old snd_max) say nothing new: no second recovery (NewReno).
                // With SACK the scoreboard tells which segments are missing, so a loss among the segments
                // resent after a time-out is repaired by a recovery of its own, not by the next time-out.
                if (!tp.sackPermit && SeqLeq(seg.ack, tp.sndRecover)) {
                    tp.dupAcks = 0;
                } else {
                    const uint32_t win = std::max(std::min(tp.sndWnd, tp.sndCwnd) / 2 / tp.maxSeg, 2u);
                    tp.sndSsthresh = win * tp.maxSeg;
                    tp.inRecovery = true;
                    tp.sndRecover = tp.sndMax;
                    ++tp.stats.fastRetransmits;
                    StopTimer(&tp.rexmt);
                    tp.timing = false;
                    if (tp.sackPermit && !tp.holes.empty()) {
                        tp.sndCwnd = tp.sndSsthresh;
                        Output(pcb);
                        return false;
                    }
                    const uint32_t oldNxt = tp.sndNxt;
                    tp.sndNxt = seg.ack;
                    tp.sndCwnd = tp.maxSeg;
                    Output(pcb);
                    tp.sndCwnd = tp.sndSsthresh + tp.maxSeg * static_cast<uint32_t>(tp.dupAcks);
                    if (SeqGt(oldNxt, tp.sndNxt)) tp.sndNxt = oldNxt;
                    return false;
                }
            } else {
                // Limited transmit: one new segment for each of the first two duplicates.
                const uint32_t saved = tp.sndCwnd, savedBwnd = tp.bwnd;
                tp.sndCwnd = (tp.sndNxt - tp.sndUna) + tp.maxSeg;
                tp.bwnd = std::max(tp.bwnd, tp.sndCwnd);
                Output(pcb);
                tp.sndCwnd = saved;
                tp.bwnd = savedBwnd;
                return false;
            }
        } else {
            tp.dupAcks = 0;
        }
        return true;
    }
    if (SeqGt(seg.ack, tp.sndMax)) {
        tp.ackNow = true;
        Output(pcb);
        return false;
    }
    const uint32_t acked = seg.ack - tp.sndUna;
    if (tp.inRecovery) {
        if (SeqLt(seg.ack, tp.sndRecover)) {
            // Partial acknowledgement: the next hole goes at once, the window deflates.
            ++tp.stats.partialAcks;
            StopTimer(&tp.rexmt);
            tp.timing = false;
            if (!tp.sackPermit) {
                const uint32_t oldNxt = tp.sndNxt;
                const uint32_t oldCwnd = tp.sndCwnd;
                tp.sndNxt = seg.ack;
                tp.sndCwnd = tp.maxSeg + acked;  // output resends the segment at the acknowledgement
                Output(pcb);
                tp.sndCwnd = oldCwnd;
                if (SeqGt(oldNxt, tp.sndNxt)) tp.sndNxt = oldNxt;
                tp.sndCwnd = (tp.sndCwnd > acked ? tp.sndCwnd - acked : 0) + tp.maxSeg;
            }
        } else {
            tp.inRecovery = false;
            const uint32_t flight = tp.sndMax - seg.ack;
            tp.sndCwnd = std::min(tp.sndSsthresh, flight + tp.maxSeg);
            ClearScoreboard(pcb);
        }
    }
    const bool ourFinAcked = AckNewData(pcb, seg, acked, needOutput);
    switch (tp.state) {
        case kTcpFinWait1:
            if (ourFinAcked) {
                tp.state = kTcpFinWait2;
                bool released = pcb->socket == nullptr;
                if (!released) {
                    CJUXLockGuard r(pcb->socket->receive.Lock());
                    released = pcb->socket->receive.cantReceiveMore;
                }
                if (released) ArmTimer(pcb, &tp.msl, ZelvTcpValues::kMaxIdle);
            }
            break;
        case kTcpClosing:
            if (ourFinAcked) {
                EnterTimeWait(pcb);
                return false;
            }
            break;
        case kTcpLastAck:
            if (ourFinAcked) {
                Close(pcb);
                return false;
            }
            break;
        default:
            break;
    }
    return true;
}

// An acknowledgement of new data, outside the recovery bookkeeping: RTT, timers, window growth, the send
// buffer, snd_una, the scoreboard and the bandwidth estimate. True when it also acknowledged our FIN.
bool ZelvTcpEngine::AckNewData(ZelvPcb* pcb, const Segment& seg, uint32_t acked, bool* needOutput) {
    ZelvTcb& tp = pcb->tcb;
    const uint32_t now = Now();
    tp.dupAcks = 0;
    // A time-out whose retransmission was answered within half a smoothed RTT was spurious: undo it.
    if (tp.rxtShift == 1 && SeqLt(now, tp.badRxtWin)) {
        ++tp.stats.spuriousUndone;
        tp.sndCwnd = tp.cwndPrev;
        tp.sndSsthresh = tp.ssthreshPrev;
        tp.sndRecover = tp.recoverPrev;
        tp.inRecovery = tp.recoveryPrev;
        tp.sndNxt = tp.sndMax;
        tp.badRxtWin = 0;
    }
    if (EchoUsable(tp, seg, now)) {
        TimerRttSample(pcb, now - seg.options.tsEcr + 1);
    } else if (tp.timing && SeqGt(seg.ack, tp.rtSeq)) {
        TimerRttSample(pcb, now - tp.rttTime + 1);
    }
    if (seg.ack == tp.sndMax) {
        StopTimer(&tp.rexmt);
        *needOutput = true;
    } else if (!m_base.Wheel().IsPending(&tp.persist)) {
        ArmTimer(pcb, &tp.rexmt, tp.rxtCur);
    }
    if (!tp.inRecovery) CongestionGrowth(pcb);
    bool ourFinAcked = false;
    if (pcb->socket != nullptr) {
        CJUXLockGuard s(pcb->socket->send.Lock());
        ZelvSocketBuffer& sb = pcb->socket->send;
        if (acked > sb.Bytes()) {
            tp.sndWnd -= std::min(tp.sndWnd, sb.Bytes());
            sb.Flush();
            ourFinAcked = true;
        } else {
            sb.Drop(acked);
            tp.sndWnd -= std::min(tp.sndWnd, acked);
        }
        sb.WakeAfterChange(s);
    } else {
        ourFinAcked = tp.sentFin && seg.ack == tp.sndMax;
    }
    tp.sndUna = seg.ack;
    if (SeqLt(tp.sndNxt, tp.sndUna)) tp.sndNxt = tp.sndUna;
    // Trails the acknowledgement so that a later third duplicate may start a recovery (RFC 6582).
    // An acknowledgement that reaches the recovery point covers everything sent before that recovery,
    // so a loss beyond it is a new one.
    if (!tp.inRecovery && SeqGeq(tp.sndUna, tp.sndRecover)) tp.sndRecover = tp.sndUna - 1;
    if (tp.sackPermit) UpdateScoreboard(pcb, Segment{});
    // The next hole goes once the segment's window is applied: the acknowledgement may cover more than the
    // window last offered, and sending against that closed remainder would pull snd_nxt back and probe.
    if (tp.inRecovery && tp.sackPermit) *needOutput = true;
    UpdateBandwidth(pcb, seg.ack);
    return ourFinAcked;
}

bool ZelvTcpEngine::UpdateSendWindow(ZelvPcb* pcb, const Segment& seg, uint32_t tiwin) {
    ZelvTcb& tp = pcb->tcb;
    if (!(SeqLt(tp.sndWl1, seg.seq) ||
          (tp.sndWl1 == seg.seq && (SeqLt(tp.sndWl2, seg.ack) || (tp.sndWl2 == seg.ack && tiwin > tp.sndWnd)))))
        return false;
    tp.sndWnd = tiwin;
    tp.sndWl1 = seg.seq;
    tp.sndWl2 = seg.ack;
    tp.maxSndWnd = std::max(tp.maxSndWnd, tiwin);
    return true;
}

void ZelvTcpEngine::DelayAck(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    // The second segment is answered at once.
    if (tp.delAck) {
        tp.ackNow = true;
    } else {
        tp.delAck = true;
        ArmTimer(pcb, &tp.delack, ZelvTcpValues::kDelayedAck);
    }
}

// Header prediction: the two segments a bulk transfer is made of, an acknowledgement of new data with
// nothing else to do and in-order data with nothing else to do, taken without the general checks. Each
// step below is the one the general path would take for such a segment, in the same order, so the state
// and what is sent are the same either way; anything else (the table in the model) goes the general way.
bool ZelvTcpEngine::Predicted(ZelvPcb* pcb, Segment& seg, uint32_t tiwin) {
    ZelvTcb& tp = pcb->tcb;
    if (tp.state != kTcpEstablished || (seg.flags & (kThSyn | kThFin | kThRst | kThUrg | kThAck)) != kThAck)
        return false;
    if (seg.seq != tp.rcvNxt || tiwin == 0 || tiwin != tp.sndWnd || tp.sndNxt != tp.sndMax || tp.inRecovery ||
        seg.options.sackCount > 0)
        return false;
    const bool timestamp = seg.options.hasTimestamp;
    if (timestamp && tp.rcvdTstmp && tp.tsRecent != 0 && SeqLt(seg.options.tsVal, tp.tsRecent)) return false;
    if (seg.length == 0) {
        if (!SeqGt(seg.ack, tp.sndUna) || SeqGt(seg.ack, tp.sndMax)) return false;
    } else if (seg.ack != tp.sndUna || !tp.reassembly.empty() || tp.sackBlockCount > 0 || seg.length > tp.rcvWnd) {
        return false;
    }
    ++m_predicted;
    if (timestamp && SeqLeq(seg.seq, tp.lastAckSent) && SeqLeq(tp.lastAckSent, seg.seq + seg.length)) {
        tp.tsRecentAge = Now();
        tp.tsRecent = seg.options.tsVal;
    }
    bool needOutput = false;
    if (seg.length == 0) {
        AckNewData(pcb, seg, seg.ack - tp.sndUna, &needOutput);
    } else {
        tp.dupAcks = 0;
    }
    if (UpdateSendWindow(pcb, seg, tiwin)) needOutput = true;
    if (seg.length > 0) {
        DelayAck(pcb);
        Reassemble(pcb, seg);
    }
    if (needOutput || tp.ackNow) Output(pcb);
    return true;
}
