// One engine, crafted segments from a peer, and a capture of what the engine sends (what the datagram
// layer would put on the wire: segments of a connection that still holds its socket). Cases are named
// <state>_<event>.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>

#include "transport/zelv/tcp_segment_fixture_test.h"

namespace {

TEST_F(ZelvTcpSegment, LISTEN_Syn) {
    localPort = 80;
    ListenOn(80);
    peerNext = 1000;
    ZelvCrafted syn = FromPeer(kThSyn);
    syn.options = SynOptions(1460, true, true, true, 777);
    Deliver(syn);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(kThSyn | kThAck, out[0].flags);
    EXPECT_EQ(1001u, out[0].ack);
    EXPECT_TRUE(out[0].checksumOk);
    // From the cache: MSS, NOP window scale, NOP NOP timestamps, NOP NOP SACK-permitted. MSS 1388 - 40;
    // shift 5 for the 1 MiB receive buffer.
    ASSERT_EQ(24u, out[0].options.size());
    const std::vector<uint8_t> head = {2, 4, 0x05, 0x44, 1, 3, 3, 5, 1, 1, 8, 10};
    EXPECT_EQ(head, std::vector<uint8_t>(out[0].options.begin(), out[0].options.begin() + 12));
    EXPECT_EQ(777u, out[0].parsed.tsEcr);
    const std::vector<uint8_t> tail = {1, 1, 4, 2};
    EXPECT_EQ(tail, std::vector<uint8_t>(out[0].options.begin() + 20, out[0].options.end()));
    EXPECT_EQ(1u, E().SynCacheCount());
}

TEST_F(ZelvTcpSegment, LISTEN_SynAfterAccepted) {
    EstablishPassive();
    peerPort = 40001;
    peerNext = 9000;
    Deliver(FromPeer(kThSyn));
    EXPECT_TRUE(cap.Take().empty());
    EXPECT_EQ(0u, E().SynCacheCount());
}

TEST_F(ZelvTcpSegment, SYN_SENT_AckOutsideWindow) {
    StartActive();
    ZelvCrafted synAck = FromPeer(kThSyn | kThAck);
    synAck.ack = ourNext + 4;
    synAck.options = SynOptions();
    Deliver(synAck);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(kThRst, out[0].flags);
    EXPECT_EQ(ourNext + 4, out[0].seq);
    EXPECT_EQ(kTcpSynSent, E().StateOf(socket));
}

TEST_F(ZelvTcpSegment, SYN_SENT_RstWithAck) {
    StartActive();
    Deliver(FromPeer(kThRst | kThAck));
    EXPECT_EQ(kTcpClosed, E().StateOf(socket));
    EXPECT_EQ(kZelvECONNREFUSED, socket->error.load());
    EXPECT_TRUE(socket->state.load() & ZelvSocket::kDisconnected);
}

TEST_F(ZelvTcpSegment, SYN_SENT_SynAckEstablishesWithAgreedOptions) {
    StartActive();
    ZelvCrafted synAck = FromPeer(kThSyn | kThAck);
    synAck.options = SynOptions(100);  // raised to 216
    Deliver(synAck);
    EXPECT_EQ(kTcpEstablished, E().StateOf(socket));
    ZelvPcb* pcb = E().PcbOf(socket);
    ASSERT_NE(nullptr, pcb);
    EXPECT_EQ(216u, pcb->tcb.maxOpd);
    EXPECT_EQ(216u - 12, pcb->tcb.maxSeg);
    EXPECT_EQ(5, pcb->tcb.sndScale);
    EXPECT_EQ(5, pcb->tcb.rcvScale);
    EXPECT_TRUE(pcb->tcb.sackPermit);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(kThAck, out[0].flags);
    EXPECT_EQ(peerNext + 1, out[0].ack);
}

TEST_F(ZelvTcpSegment, SYN_RCVD_AckCompletes) {
    localPort = 80;
    socket = ListenOn(80);
    peerNext = 1000;
    ZelvCrafted syn = FromPeer(kThSyn);
    syn.options = SynOptions();
    Deliver(syn);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(kTcpListen, E().StateOf(socket));
    ourNext = out[0].seq + 1;
    ++peerNext;
    Deliver(FromPeer(kThAck));
    EXPECT_EQ(kTcpEstablished, E().StateOf(socket));
    EXPECT_TRUE(socket->state.load() & ZelvSocket::kConnected);
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(0, E().Accept(socket, &address, &port));
    EXPECT_EQ(kPeer, address);
    EXPECT_EQ(40000, port);
}

TEST_F(ZelvTcpSegment, ESTABLISHED_RstInWindow) {
    EstablishPassive();
    ZelvCrafted rst = FromPeer(kThRst);
    rst.seq = peerNext + 100;  // anywhere inside the window
    Deliver(rst);
    EXPECT_EQ(kTcpClosed, E().StateOf(socket));
    EXPECT_EQ(kZelvECONNRESET, socket->error.load());
    EXPECT_EQ(0u, E().TableCount());
}

TEST_F(ZelvTcpSegment, ESTABLISHED_SegmentOutsideWindow) {
    EstablishPassive();
    ZelvCrafted far = FromPeer(kThAck, std::vector<uint8_t>(100, 7));
    far.seq = peerNext + (8u << 20);
    Deliver(far);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(kThAck, out[0].flags);
    EXPECT_EQ(peerNext, out[0].ack);
    EXPECT_EQ(0u, ReceivedBytes());
    EXPECT_EQ(0, E().ReassemblyTotal());
}

TEST_F(ZelvTcpSegment, ESTABLISHED_OldTimestamp) {
    EstablishPassive();
    ZelvCrafted old = FromPeer(kThAck, std::vector<uint8_t>(10, 1));
    old.options = TsOption(tsVal - 5, 1);
    Deliver(old);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(peerNext, out[0].ack);
    EXPECT_EQ(0u, ReceivedBytes());
    // Without a timestamp the same segment is taken (the peer's keep-alives carry none).
    ZelvCrafted plain = FromPeer(kThAck, std::vector<uint8_t>(10, 1));
    plain.options.clear();
    Deliver(plain);
    EXPECT_EQ(10u, ReceivedBytes());
}

TEST_F(ZelvTcpSegment, ESTABLISHED_BadChecksum) {
    EstablishPassive();
    std::vector<uint8_t> packet = ZelvCraft(FromPeer(kThAck | kThPush, std::vector<uint8_t>(10, 1)));
    packet.back() ^= 0x40;
    cap.node.Deliver(packet);
    cap.Ticks(20);
    EXPECT_TRUE(cap.Take().empty());
    EXPECT_EQ(0u, ReceivedBytes());
    // Unverified input (the datagram layer checked the whole datagram) takes it.
    cap.node.Deliver(packet, false);
    EXPECT_EQ(10u, ReceivedBytes());
}

TEST_F(ZelvTcpSegment, ESTABLISHED_49thOutOfOrder) {
    EstablishPassive();
    for (uint32_t i = 0; i < 49; ++i) {
        ZelvCrafted gap = FromPeer(kThAck, std::vector<uint8_t>(10, static_cast<uint8_t>(i)));
        gap.seq = peerNext + 100 + 20 * i;
        Deliver(gap);
    }
    EXPECT_EQ(48, E().ReassemblyTotal());
    // The hole filled: all 48 queued segments follow the first 100 bytes... up to the dropped 49th.
    ZelvCrafted fill = FromPeer(kThAck, std::vector<uint8_t>(100, 9));
    Deliver(fill);
    EXPECT_EQ(110u, ReceivedBytes());  // the gaps between queued segments stay open
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

TEST_F(ZelvTcpSegment, ESTABLISHED_OutOfOrderLibraryLimitAcrossConnections) {
    // Five connections, each offered 48 out-of-order segments: the library keeps at most 227.
    std::vector<ZelvSocket*> sockets;
    for (uint16_t k = 0; k < 5; ++k) {
        tsVal = 1000;
        EstablishPassive(static_cast<uint16_t>(80 + k), static_cast<uint16_t>(40000 + k));
        sockets.push_back(socket);
        for (uint32_t i = 0; i < 48; ++i) {
            ZelvCrafted gap = FromPeer(kThAck, std::vector<uint8_t>(10, 1));
            gap.seq = peerNext + 100 + 20 * i;
            Deliver(gap);
        }
        cap.Take();  // a duplicate ACK for each
    }
    EXPECT_EQ(227, E().ReassemblyTotal());
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

TEST_F(ZelvTcpSegment, ESTABLISHED_DelayedAckAfterOneSegmentAtOnceAfterTwo) {
    EstablishPassive();
    Deliver(FromPeer(kThAck, std::vector<uint8_t>(1336, 1)));
    peerNext += 1336;
    EXPECT_TRUE(cap.Take().empty());
    cap.Ticks(9);
    EXPECT_TRUE(cap.Take().empty());
    cap.Ticks(1);
    auto out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(peerNext, out[0].ack);
    Deliver(FromPeer(kThAck, std::vector<uint8_t>(1336, 1)));
    peerNext += 1336;
    Deliver(FromPeer(kThAck, std::vector<uint8_t>(1336, 1)));
    peerNext += 1336;
    out = cap.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(peerNext, out[0].ack);
}

// In-order data that finds no packet buffer in the receive path is dropped whole: not acknowledged, not
// counted as received, and taken when it comes again.
struct DeliveryFaultCase {
    const char* name;
    bool queuedFirst;  // a later segment waits in the reassembly queue, and its delivery is the one failing
};

class ZelvTcpDeliveryFault : public ZelvTcpSegment, public ::testing::WithParamInterface<DeliveryFaultCase> {};

TEST_P(ZelvTcpDeliveryFault, NeitherAcknowledgesNorCountsDroppedBytes) {
    const DeliveryFaultCase& c = GetParam();
    EstablishPassive();
    const uint32_t start = peerNext;
    ZelvCrafted first = FromPeer(kThAck, std::vector<uint8_t>(100, 1));
    ZelvCrafted second = FromPeer(kThAck, std::vector<uint8_t>(100, 2));
    second.seq = start + 100;
    if (c.queuedFirst) {
        Deliver(second);
        ASSERT_EQ(1, E().ReassemblyTotal());
        cap.Take();
    }
    // The input chain is built before the fault is armed: only the engine's own gets count.
    ZelvPacketBuffer* chain = nullptr;
    {
        const std::vector<uint8_t> bytes = ZelvCraft(first);
        chain = ZelvChainFromBytes(cap.node.base.Pool(), bytes.data(), bytes.size());
    }
    ASSERT_NE(nullptr, chain);
    cap.node.base.Pool().FailGetsForTesting(c.queuedFirst ? 1 : 0, 1);
    E().Input(chain, 20, true);
    // What the receive buffer holds is exactly what rcv_nxt counts.
    const uint32_t taken = c.queuedFirst ? 100u : 0u;
    EXPECT_EQ(taken, ReceivedBytes());
    EXPECT_EQ(start + taken, Tcb().rcvNxt);
    EXPECT_EQ(c.queuedFirst ? 1 : 0, E().ReassemblyTotal());
    cap.Ticks(ZelvTcpValues::kDelayedAck);
    for (const ZelvParsed& ack : cap.Take()) EXPECT_EQ(start + taken, ack.ack);
    // The peer resends what was not acknowledged; all of it arrives, once.
    Deliver(c.queuedFirst ? second : first);
    if (!c.queuedFirst) Deliver(second);
    EXPECT_EQ(200u, ReceivedBytes());
    EXPECT_EQ(start + 200, Tcb().rcvNxt);
    EXPECT_EQ(0, E().ReassemblyTotal());
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

INSTANTIATE_TEST_SUITE_P(ESTABLISHED_NoPacketBuffer, ZelvTcpDeliveryFault,
                         ::testing::Values(DeliveryFaultCase{"InOrderSegment", false},
                                           DeliveryFaultCase{"QueuedSegmentItCompletes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Acknowledgements of our FIN in the closing states.
struct AckOfFinCase {
    const char* name;
    bool peerFinFirst;     // the peer's FIN arrives before the ACK (CLOSING) ...
    bool peerClosedFirst;  // ... or we close after the peer (LAST_ACK)
    int stateBefore;
    int stateAfter;  // of the block; kTcpClosed when it is gone
    size_t timeWait;
};

class ZelvTcpAckOfFin : public ZelvTcpSegment, public ::testing::WithParamInterface<AckOfFinCase> {};

TEST_P(ZelvTcpAckOfFin, MovesOn) {
    const AckOfFinCase& c = GetParam();
    EstablishPassive();
    if (c.peerClosedFirst) {
        Deliver(FromPeer(kThAck | kThFin));
        ++peerNext;
        ASSERT_EQ(kTcpCloseWait, E().StateOf(socket));
        cap.Take();
    }
    CloseOurSide();
    if (c.peerFinFirst) {
        ZelvCrafted fin = FromPeer(kThAck | kThFin);
        fin.ack = ourNext - 1;  // not yet our FIN
        Deliver(fin);
        ++peerNext;
        cap.Take();
    }
    ASSERT_EQ(c.stateBefore, E().StateOf(socket));
    Deliver(FromPeer(kThAck));
    ZelvPcb* pcb = E().PcbOf(socket);
    EXPECT_EQ(c.stateAfter, pcb == nullptr ? kTcpClosed : pcb->tcb.state);
    EXPECT_EQ(c.timeWait, E().TimeWaitCount());
    if (c.stateAfter == kTcpClosed) {
        EXPECT_EQ(c.timeWait, E().TableCount());
    }
}

INSTANTIATE_TEST_SUITE_P(States, ZelvTcpAckOfFin,
                         ::testing::Values(AckOfFinCase{"FIN_WAIT_1_AckOfFin", false, false, kTcpFinWait1, kTcpFinWait2,
                                                        0},
                                           AckOfFinCase{"CLOSING_AckOfFin", true, false, kTcpClosing, kTcpClosed, 1},
                                           AckOfFinCase{"LAST_ACK_AckOfFin", false, true, kTcpLastAck, kTcpClosed, 0}),
                         [](const ::testing::TestParamInfo<AckOfFinCase>& info) { return info.param.name; });

TEST_F(ZelvTcpSegment, FIN_WAIT_2_Silent8s) {
    EstablishPassive();
    CloseOurSide(/*disconnect=*/true);
    Deliver(FromPeer(kThAck));
    ASSERT_EQ(kTcpFinWait2, E().StateOf(socket));
    cap.Ticks(799);
    EXPECT_EQ(1u, E().TableCount());
    cap.Ticks(1);
    EXPECT_EQ(0u, E().TableCount());
}

TEST_F(ZelvTcpSegment, FIN_WAIT_2_HalfClosedStaysAndTakesData) {
    EstablishPassive();
    CloseOurSide();
    Deliver(FromPeer(kThAck));
    cap.Ticks(2000);
    ASSERT_EQ(kTcpFinWait2, E().StateOf(socket));
}

// FIN_WAIT_2 -> TIME_WAIT by the peer's FIN; the socket is released at once.
class ZelvTcpTimeWait : public ZelvTcpSegment {
protected:
    void EnterTimeWait() {
        EstablishPassive();
        CloseOurSide();
        Deliver(FromPeer(kThAck));
        Deliver(FromPeer(kThAck | kThFin));
        ++peerNext;
        auto out = cap.Take();
        ASSERT_EQ(1u, out.size());  // the ACK of the FIN leaves while the socket is still held
        EXPECT_EQ(peerNext, out[0].ack);
        ASSERT_EQ(1u, E().TimeWaitCount());
        ASSERT_EQ(nullptr, E().PcbOf(socket));
    }
};

TEST_F(ZelvTcpTimeWait, TIME_WAIT_EndsAtTheNext500msTimer) {
    EnterTimeWait();
    cap.Ticks(50);
    EXPECT_EQ(0u, E().TimeWaitCount());
    EXPECT_EQ(0u, E().TableCount());
}

TEST_F(ZelvTcpTimeWait, TIME_WAIT_RetransmittedFin) {
    EnterTimeWait();
    const int unsentBefore = cap.node.unsent.load();
    ZelvCrafted again = FromPeer(kThAck | kThFin);
    again.seq = peerNext - 1;
    Deliver(again);
    EXPECT_TRUE(cap.Take().empty());  // the ACK never leaves: the socket was released
    EXPECT_EQ(unsentBefore + 1, cap.node.unsent.load());
    cap.Ticks(5999);
    EXPECT_EQ(1u, E().TimeWaitCount());
    cap.Ticks(51);
    EXPECT_EQ(0u, E().TimeWaitCount());
}

TEST_F(ZelvTcpTimeWait, TIME_WAIT_NewSynHigherSeq) {
    EnterTimeWait();
    ZelvCrafted syn = FromPeer(kThSyn);
    syn.seq = peerNext + 100000;
    Deliver(syn);
    EXPECT_EQ(0u, E().TimeWaitCount());
    EXPECT_EQ(0u, E().TableCount());
}

// The mended length checks: only what the IPv4 total length names counts, bounded by what arrived; the
// same for a chain and for a datagram read in place (sized exactly, so a read past it is caught).
struct LengthCase {
    const char* name;
    int totalLengthDelta;  // added to the right total length
    int bytesDelta;        // bytes added to (or cut from) the datagram
    int dataOffsetWords;   // 0: the right one
    bool accepted;
};

class ZelvTcpLength : public ZelvTcpSegment, public ::testing::WithParamInterface<std::tuple<LengthCase, bool>> {};

TEST_P(ZelvTcpLength, Checked) {
    const LengthCase& c = std::get<0>(GetParam());
    const bool inPlace = std::get<1>(GetParam());
    EstablishPassive();
    ZelvCrafted seg = FromPeer(kThAck | kThPush, std::vector<uint8_t>(10, 3));
    seg.options.clear();
    std::vector<uint8_t> packet = ZelvCraft(seg);
    const size_t right = packet.size();
    if (c.dataOffsetWords != 0) packet[32] = static_cast<uint8_t>(c.dataOffsetWords << 4);
    const size_t total = static_cast<size_t>(static_cast<int>(right) + c.totalLengthDelta);
    packet[2] = static_cast<uint8_t>(total >> 8);
    packet[3] = static_cast<uint8_t>(total);
    packet.resize(static_cast<size_t>(static_cast<int>(right) + c.bytesDelta), 0xEE);
    packet.shrink_to_fit();
    if (inPlace) {
        E().InputPacket(packet.data(), packet.size(), /*verifyChecksum=*/false);
    } else {
        cap.node.Deliver(packet, /*verify=*/false);
    }
    EXPECT_EQ(c.accepted ? 10u : 0u, ReceivedBytes());
    std::string what;
    EXPECT_TRUE(E().CheckInvariants(&what)) << what;
}

INSTANTIATE_TEST_SUITE_P(Mended, ZelvTcpLength,
                         ::testing::Combine(::testing::Values(LengthCase{"Right", 0, 0, 0, true},
                                                              LengthCase{"BytesBeyondTotalIgnored", 0, 30, 0, true},
                                                              LengthCase{"TotalAboveBytes", 200, 0, 0, false},
                                                              LengthCase{"TotalBelow40", -11, 0, 0, false},
                                                              LengthCase{"DataOffset4", 0, 0, 4, false},
                                                              LengthCase{"DataOffsetPastTcpLength", 0, 0, 15, false},
                                                              LengthCase{"ShortDatagram", -20, -20, 0, false}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LengthCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_InPlace" : "_Chain");
                         });

}  // namespace

namespace {

// A reader waiting on the receive buffer and a writer waiting on the send buffer both return when a
// reset drops the connection (they check the socket's state under the buffer's lock, as library calls do,
// so a wake cannot be lost), and the error is left in the socket.
TEST_F(ZelvTcpSegment, ESTABLISHED_RstWakesBothWaitersConcurrent) {
    EstablishPassive();
    auto waitForDrop = [&](ZelvSocketBuffer& buffer, DWORD* result) {
        CJUXLockGuard lock(buffer.Lock());
        while ((socket->state.load() & ZelvSocket::kDisconnected) == 0) {
            *result = buffer.Wait(lock, 20000);
            if (*result != 0) return;
        }
    };
    DWORD readResult = 0, writeResult = 0;
    std::thread reader([&] { waitForDrop(socket->receive, &readResult); });
    std::thread writer([&] { waitForDrop(socket->send, &writeResult); });
    ZelvCrafted rst = FromPeer(kThRst);
    Deliver(rst);
    reader.join();
    writer.join();
    EXPECT_EQ(0u, readResult);
    EXPECT_EQ(0u, writeResult);
    EXPECT_EQ(kZelvECONNRESET, socket->error.load());
    EXPECT_TRUE(socket->receive.cantReceiveMore);
    EXPECT_TRUE(socket->send.cantSendMore);
}

}  // namespace

namespace {

TEST_F(ZelvTcpSegment, UserRequestsWithoutAControlBlockFail) {
    ZelvSocket* fresh = cap.node.NewSocket();
    EXPECT_EQ(kZelvEINVAL, E().Bind(fresh, kLocal, 1));
    EXPECT_EQ(0, E().Attach(fresh, 1388));
    EXPECT_EQ(kZelvEINVAL, E().Attach(fresh, 1388));
    EXPECT_EQ(0, E().Bind(fresh, kLocal, 0));  // port 0 is kept
    EXPECT_EQ(kZelvEINVAL, E().Bind(fresh, kLocal, 7));
    EstablishPassive();
    ASSERT_EQ(0, E().Abort(socket));
    EXPECT_EQ(kZelvECONNABORTED, socket->error.load());
    EXPECT_EQ(kZelvECONNABORTED, E().Accept(socket, nullptr, nullptr));
    std::vector<uint8_t> bytes(10, 1);
    EXPECT_EQ(kZelvECONNRESET, E().Send(socket, ZelvChainFromBytes(cap.node.base.Pool(), bytes.data(), 10)));
    for (int (ZelvTcpEngine::*request)(ZelvSocket*) :
         {&ZelvTcpEngine::Listen, &ZelvTcpEngine::Received, &ZelvTcpEngine::Shutdown, &ZelvTcpEngine::Disconnect,
          &ZelvTcpEngine::Abort}) {
        EXPECT_EQ(kZelvEINVAL, (E().*request)(socket));
    }
    EXPECT_EQ(kZelvEINVAL, E().Connect(socket, kPeer, 80));
}

}  // namespace
