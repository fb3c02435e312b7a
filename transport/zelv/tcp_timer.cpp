// The per-connection timers (retransmission, persist, keep-alive and establishment, FIN_WAIT_2 idle,
// delayed ACK), the RTT estimator and the congestion-avoidance growth rule.
#include <algorithm>
#include <cmath>

#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/tcp_internal.h"

// Decides when a silent connection retransmits, probes or gives up, and how fast its congestion
// window grows. A timer callback passes through RunLocked, which takes the locks and calls the
// matching handler; that handler sends, re-arms or drops. OnRexmt indexes the back-off tables by
// rxtShift and lets ZelvRtt turn the multiplier into a time-out. The epoch it records marks the
// start of a loss episode, while the growth functions work on their arguments alone.
const uint32_t kZelvBackoff[ZelvTcpValues::kMaxRetransmits + 1] = {1,   2,   4,   8,   16,  32, 64,
                                                                   128, 256, 512, 512, 512, 512};
// Starts flat, so the first four time-outs of a handshake keep multiplier 1 and the fifth doubles
// it.
const uint32_t kZelvSynBackoff[ZelvTcpValues::kMaxRetransmits + 1] = {1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64};

// ---- RTT ----

void ZelvRtt::Sample(uint32_t rtt) {
    // Longer than any time-out can be is no better information, and the ceiling keeps the scaled
    // values (and everything computed from them) far from overflowing.
    rtt = std::clamp<uint32_t>(rtt, 1, kSampleCeiling);
    // srtt holds eight times the smoothed time and rttvar four times the deviation, so adding the
    // plain difference applies gains of 1/8 and 1/4. From srtt 80 and rttvar 20, a sample of 18
    // gives delta 7, srtt 87 and rttvar 20 + 7 - 5 = 22.
    if (srtt != 0) {
        int64_t delta = int64_t{rtt} - 1 - int64_t{srtt >> 3};
        const int64_t s = int64_t{srtt} + delta;
        // The lower bound of 1 matters: srtt 0 means that no sample has been taken.
        srtt = static_cast<uint32_t>(std::clamp<int64_t>(s, 1, int64_t{kSampleCeiling} << 3));
        if (delta < 0) delta = -delta;
        delta -= int64_t{rttvar >> 2};
        const int64_t v = int64_t{rttvar} + delta;
        rttvar = static_cast<uint32_t>(std::clamp<int64_t>(v, 1, int64_t{kSampleCeiling} << 2));
    } else {
        // The first sample sets the deviation to half of itself: 10 gives srtt 80 and rttvar 20.
        srtt = rtt << 3;
        rttvar = rtt << 1;
    }
    ++updated;
}

uint32_t ZelvRtt::RexmtVal() const { return std::max((srtt >> 3) + rttvar, rttmin); }

// The back-off applies before the floor, then the fixed addition and the ceiling follow. The
// product is 64 bits wide so that a large multiplier cannot wrap it.
uint32_t ZelvRtt::Timeout(uint32_t multiplier) const {
    const uint64_t value =
        std::max<uint64_t>(uint64_t{(srtt >> 3) + rttvar} * multiplier, rttmin) + ZelvTcpValues::kRtoAdd;
    return static_cast<uint32_t>(std::min<uint64_t>(value, ZelvTcpValues::kMaxRto));
}

uint32_t ZelvRtt::PersistTimeout(uint32_t multiplier) const {
    // Smoothed time plus two deviations, where Timeout uses four: srtt 87 and rttvar 22 give (21 +
    // 22) / 2 = 21 before the multiplier.
    const uint64_t value = uint64_t{((srtt >> 2) + rttvar) >> 1} * multiplier + ZelvTcpValues::kRtoAdd;
    return static_cast<uint32_t>(std::clamp<uint64_t>(value, ZelvTcpValues::kPersistMin, ZelvTcpValues::kPersistMax));
}

// ---- Growth rule ----

uint32_t ZelvGrowthTarget(uint32_t wmax, double seconds, uint32_t cwnd) {
    constexpr double k = 5.0;
    double target;
    // Below wmax the curve rises ever more slowly and reaches wmax at 5 s: for 100000, 2.5 s gives
    // 75000. Otherwise it lies at or above wmax: 10 s gives 200000.
    if (cwnd < wmax && seconds < k) {
        target = wmax * seconds * (2 * k - seconds) / (k * k);
    } else {
        target = wmax + wmax * (seconds - k) * (seconds - k) / (k * k);
    }
    // Converting a double beyond the range of uint32_t is undefined, so it is capped first.
    if (target >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<uint32_t>(target);
}

uint32_t ZelvGrowthIncrement(uint32_t cwnd, uint32_t mss, uint32_t ssthresh, uint32_t wmax, uint32_t elapsed) {
    // Also keeps the division below from dividing by zero.
    if (cwnd == 0) return mss;
    if (cwnd <= ssthresh) return mss;
    const uint32_t linear = static_cast<uint32_t>(uint64_t{mss} * mss / cwnd);
    if (wmax == 0) return linear;
    const uint32_t target = ZelvGrowthTarget(wmax, elapsed / 100.0, cwnd);
    if (cwnd >= target) return linear;
    // Closes the whole gap in one step: cwnd 60000, wmax 100000 and elapsed 250 give target 75000
    // and an increment of 15000.
    return target - cwnd;
}

// ---- Timer entry points: "tcp", then the block's "inp"; a block that died meanwhile is left alone ----

namespace {
template <void (ZelvTcpEngine::*Handler)(ZelvPcb*)>
void RunLocked(void* argument, ZelvTcpEngine* engine) {
    auto* pcb = static_cast<ZelvPcb*>(argument);
    CJUXLockGuard tcp(&engine->Base().tcp);
    if (pcb->dead) return;
    CJUXLockGuard inp(&pcb->inp);
    (engine->*Handler)(pcb);
}
}  // namespace

// The engine pointer is read before any lock is taken, so the block's memory must outlive its
// pending timers.
void ZelvTcpEngine::RexmtTimer(void* p) { RunLocked<&ZelvTcpEngine::OnRexmt>(p, static_cast<ZelvPcb*>(p)->engine); }
void ZelvTcpEngine::PersistTimer(void* p) { RunLocked<&ZelvTcpEngine::OnPersist>(p, static_cast<ZelvPcb*>(p)->engine); }
void ZelvTcpEngine::KeepTimer(void* p) { RunLocked<&ZelvTcpEngine::OnKeep>(p, static_cast<ZelvPcb*>(p)->engine); }
void ZelvTcpEngine::MslTimer(void* p) { RunLocked<&ZelvTcpEngine::OnMsl>(p, static_cast<ZelvPcb*>(p)->engine); }
void ZelvTcpEngine::DelackTimer(void* p) { RunLocked<&ZelvTcpEngine::OnDelack>(p, static_cast<ZelvPcb*>(p)->engine); }

void ZelvTcpEngine::OnDelack(ZelvPcb* pcb) {
    pcb->tcb.ackNow = true;
    Output(pcb);
}

void ZelvTcpEngine::OnRexmt(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    const uint32_t now = Now();
    if (++tp.rxtShift > ZelvTcpValues::kMaxRetransmits) {
        // Put back in range, as rxtShift indexes the back-off tables.
        tp.rxtShift = ZelvTcpValues::kMaxRetransmits;
        Drop(pcb, kZelvETIMEDOUT);
        return;
    }
    const bool synState = tp.state == kTcpSynSent || tp.state == kTcpSynReceived || tp.needSyn;
    if (tp.rxtShift == 1) {
        // First time-out of an episode: remembered for the undo and as the growth rule's Wmax and epoch.
        tp.cwndPrev = tp.sndCwnd;
        tp.ssthreshPrev = tp.sndSsthresh;
        tp.recoverPrev = tp.sndRecover;
        tp.recoveryPrev = tp.inRecovery;
        // srtt is scaled by eight, so this is half a smoothed round trip: 80 gives 5 ticks.
        tp.badRxtWin = now + (tp.rtt.srtt >> 4);
        tp.epoch = now;
        tp.epochSet = true;
    } else {
        tp.badRxtWin = 0;
    }
    if (!synState) ++tp.stats.timeouts;
    tp.rxtCur = tp.rtt.Timeout(synState ? kZelvSynBackoff[tp.rxtShift] : kZelvBackoff[tp.rxtShift]);
    if (synState && tp.rxtShift == 3) {
        // Some paths drop SYNs with options: the last tries go without them.
        tp.reqScale = false;
        tp.reqTstmp = false;
    }
    if (tp.rxtShift > 3) {
        // Must precede the reset, which makes the next Sample start afresh. rxtCur was computed
        // above and is not affected.
        tp.rtt.rttvar += tp.rtt.srtt / 32;
        tp.rtt.srtt = 0;
    }
    tp.sndNxt = tp.sndUna;
    tp.sndRecover = tp.sndMax;
    // An ACK after a retransmission could belong to either copy, so it must not yield a sample.
    tp.timing = false;
    // Taken before sndCwnd is cut. A window of 20000 with segments of 1000 gives 10 segments; the
    // minimum is 2.
    const uint32_t win = std::max(std::min(tp.sndWnd, tp.sndCwnd) / 2 / tp.maxSeg, 2u);
    tp.sndCwnd = tp.maxSeg;
    tp.sndSsthresh = win * tp.maxSeg;
    tp.dupAcks = 0;
    tp.inRecovery = false;
    ClearScoreboard(pcb);
    if (tp.needSyn) tp.sndNxt = tp.iss;
    Output(pcb);
    // Output may have dropped the block or armed the timer itself; otherwise outstanding data
    // still needs one.
    if (!pcb->dead && !m_base.Wheel().IsPending(&tp.rexmt) && tp.sndNxt != tp.sndUna)
        ArmTimer(pcb, &tp.rexmt, tp.rxtCur);
}

void ZelvTcpEngine::OnPersist(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    const uint32_t idle = Now() - tp.rcvTime;
    // Running out of retries is not enough: the peer must also have been silent for long. 2559
    // equals the sum of the kZelvBackoff entries.
    if (tp.rxtShift == ZelvTcpValues::kMaxRetransmits &&
        (idle >= ZelvTcpValues::kKeepIdle || idle >= tp.rtt.RexmtVal() * 2559)) {
        Drop(pcb, kZelvETIMEDOUT);
        return;
    }
    SetPersist(pcb);
    // Set only around this call, so that later output follows the ordinary rules.
    tp.forcePersist = true;
    Output(pcb);
    tp.forcePersist = false;
}

// One timer serves two purposes: before establishment it limits the handshake, afterwards it
// watches for a silent peer.
void ZelvTcpEngine::OnKeep(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    if (tp.state < kTcpEstablished) {
        Drop(pcb, kZelvETIMEDOUT);  // the connection did not establish in time
        return;
    }
    if (tp.state > kTcpClosing) return;
    const uint32_t idle = Now() - tp.rcvTime;
    if (idle >= ZelvTcpValues::kKeepIdle + ZelvTcpValues::kMaxIdle) {
        Drop(pcb, kZelvETIMEDOUT);
        return;
    }
    if (idle >= ZelvTcpValues::kKeepIdle) {
        // The probe: one byte below what the peer has acknowledged, so it must answer.
        Respond(pcb, tp.rcvNxt, tp.sndUna - 1, kThAck, nullptr);
        ArmTimer(pcb, &tp.keep, ZelvTcpValues::kKeepInterval);
    } else {
        // Idle time is measured from rcvTime, so the timer just waits out the remainder.
        ArmTimer(pcb, &tp.keep, ZelvTcpValues::kKeepIdle - idle);
    }
}

// Acts only in FIN_WAIT_2; in another state it returns without re-arming.
void ZelvTcpEngine::OnMsl(ZelvPcb* pcb) {
    ZelvTcb& tp = pcb->tcb;
    if (tp.state != kTcpFinWait2) return;
    const uint32_t idle = Now() - tp.rcvTime;
    if (idle >= ZelvTcpValues::kMaxIdle) {
        Close(pcb);
    } else {
        ArmTimer(pcb, &tp.msl, ZelvTcpValues::kMaxIdle - idle);
    }
}
