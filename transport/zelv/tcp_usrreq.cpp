// The user requests: each takes "tcp" and then the block's "inp".
#include <optional>

#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/tcp_internal.h"

namespace {

// Holds "tcp" and, while there is a live block, its "inp".
struct RequestLock {
    RequestLock(ZelvBase& base) : tcp(&base.tcp), inp(nullptr) {}
    // Call after the constructor has taken "tcp", which keeps the order tcp, then inp. A null
    // block leaves inp empty.
    void Block(ZelvPcb* pcb) {
        if (pcb != nullptr) inp.emplace(&pcb->inp);
    }
    // Members are destroyed in reverse, so inp is released before tcp. The guard refers to a lock
    // inside the block, so the block's memory must outlast the request even when Close or Drop
    // ended the connection.
    CJUXLockGuard tcp;
    std::optional<CJUXLockGuard> inp;
};

}  // namespace

int ZelvTcpEngine::Attach(ZelvSocket* socket, uint32_t mtu, uint8_t ttl) {
    RequestLock lock(m_base);
    // One block per socket: a second Attach is refused while controlBlock is set.
    if (socket == nullptr || socket->controlBlock != nullptr) return kZelvEINVAL;
    ZelvPcb* pcb = NewPcb(socket);
    pcb->mtu = mtu;
    pcb->ttl = ttl;
    {
        CJUXLockGuard s(socket->send.Lock());
        socket->send.Reserve(m_base.BufferSize());
    }
    {
        CJUXLockGuard r(socket->receive.Lock());
        socket->receive.Reserve(m_base.BufferSize() * 2);
    }
    socket->controlBlock = pcb;
    return 0;
}

// Works once per block. Connect sets bound too, so a Bind after it gets kZelvEINVAL.
int ZelvTcpEngine::Bind(ZelvSocket* socket, uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                        uint16_t remotePort) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr || pcb->bound) return kZelvEINVAL;
    lock.Block(pcb);
    pcb->localAddress = localAddress;
    pcb->localPort = localPort;  // 0 stays 0
    pcb->remoteAddress = remoteAddress;
    pcb->remotePort = remotePort;
    pcb->bound = true;
    InsertTables(pcb);
    return 0;
}

int ZelvTcpEngine::Listen(ZelvSocket* socket) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr || !pcb->bound || pcb->tcb.state != kTcpClosed) return kZelvEINVAL;
    lock.Block(pcb);
    // The block leaves the tables with its old endpoints and returns with the new ones, so they
    // never change while it is listed. Clearing the remote end drops any peer given to Bind.
    RemoveTables(pcb);
    pcb->tcb.state = kTcpListen;
    pcb->remoteAddress = 0;
    pcb->remotePort = 0;
    InsertTables(pcb);
    socket->state.fetch_or(ZelvSocket::kAccepting);
    return 0;
}

int ZelvTcpEngine::Connect(ZelvSocket* socket, uint32_t remoteAddress, uint16_t remotePort) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr || pcb->tcb.state != kTcpClosed) return kZelvEINVAL;
    lock.Block(pcb);
    // Bind is optional before Connect, so this must also accept a block that was never inserted.
    RemoveTables(pcb);
    pcb->bound = true;
    pcb->remoteAddress = remoteAddress;
    pcb->remotePort = remotePort;
    ZelvTcb& tp = pcb->tcb;
    uint32_t isn = 0;
    if (!NewIsn(pcb, &isn)) return kZelvENOBUFS;  // never a guessable sequence number
    InsertTables(pcb);
    {
        CJUXLockGuard r(socket->receive.Lock());
        // The window field has 16 bits, so the shift follows from the buffer's limit: 65535 needs
        // 0, 65536 needs 1. It is settled before Output sends the SYN, which carries the scale
        // option.
        tp.requestRScale = ZelvWindowShift(socket->receive.HighWater());
    }
    socket->state.fetch_or(ZelvSocket::kConnecting);
    tp.state = kTcpSynSent;
    tp.iss = isn;
    // All send marks start at the initial number: nothing is sent or awaiting acknowledgement yet.
    tp.sndUna = tp.sndNxt = tp.sndMax = tp.sndRecover = tp.iss;
    tp.startTime = tp.rcvTime = Now();
    // During the open the keep timer serves as the deadline for the whole handshake.
    ArmTimer(pcb, &tp.keep, ZelvTcpValues::kEstablishTimeout);
    Output(pcb);
    return 0;
}

// Takes over the chain whatever the result: it is appended on success and freed on both error
// paths, so the caller must not free or reuse it.
int ZelvTcpEngine::Send(ZelvSocket* socket, ZelvPacketBuffer* chain) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr) {
        m_base.Pool().FreeChain(chain);
        return kZelvECONNRESET;
    }
    lock.Block(pcb);
    {
        CJUXLockGuard s(socket->send.Lock());
        if (socket->send.cantSendMore) {
            m_base.Pool().FreeChain(chain);
            return kZelvEINVAL;
        }
        socket->send.Append(chain);
    }
    Output(pcb);
    return 0;
}

int ZelvTcpEngine::Received(ZelvSocket* socket) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr) return kZelvEINVAL;
    lock.Block(pcb);
    // Queues nothing itself; after the application has read, this lets Output send a window update
    // if one is due.
    Output(pcb);
    return 0;
}

namespace {
// The state after the application will send no more; the FIN follows the data.
int ClosedByUser(int state) {
    // States already past the user's close stay as they are, so Shutdown followed by Disconnect
    // moves Established to FinWait1 once and not further.
    switch (state) {
        case kTcpSynReceived:
        case kTcpEstablished:
            return kTcpFinWait1;
        case kTcpCloseWait:
            return kTcpLastAck;
        default:
            return state;
    }
}
}  // namespace

int ZelvTcpEngine::Shutdown(ZelvSocket* socket) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr) return kZelvEINVAL;
    lock.Block(pcb);
    {
        CJUXLockGuard s(socket->send.Lock());
        socket->send.cantSendMore = true;
    }
    ZelvTcb& tp = pcb->tcb;
    // Below SynReceived there is no connection to finish with a FIN, so the block is closed at
    // once.
    if (tp.state < kTcpSynReceived) {
        Close(pcb);
        return 0;
    }
    tp.state = ClosedByUser(tp.state);
    Output(pcb);
    return 0;
}

int ZelvTcpEngine::Disconnect(ZelvSocket* socket) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr) return kZelvEINVAL;
    lock.Block(pcb);
    ZelvTcb& tp = pcb->tcb;
    if (tp.state < kTcpSynReceived) {
        Close(pcb);
        return 0;
    }
    socket->state.fetch_or(ZelvSocket::kDisconnecting);
    {
        CJUXLockGuard r(socket->receive.Lock());
        // Unlike Shutdown, this also discards unread data and refuses more.
        socket->receive.Flush();
        socket->receive.cantReceiveMore = true;
    }
    {
        CJUXLockGuard s(socket->send.Lock());
        socket->send.cantSendMore = true;
    }
    tp.state = ClosedByUser(tp.state);
    // ClosedByUser never produces FinWait2, so this applies only when an earlier Shutdown got that
    // far. The timer bounds the wait for the peer's FIN.
    if (tp.state == kTcpFinWait2) ArmTimer(pcb, &tp.msl, ZelvTcpValues::kMaxIdle);
    Output(pcb);
    return 0;
}

int ZelvTcpEngine::Abort(ZelvSocket* socket) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr) return kZelvEINVAL;
    lock.Block(pcb);
    Drop(pcb, kZelvECONNABORTED);
    return 0;
}

int ZelvTcpEngine::Accept(ZelvSocket* socket, uint32_t* remoteAddress, uint16_t* remotePort) {
    RequestLock lock(m_base);
    // Tested before the block is looked up, so a connection that has already gone reports
    // kZelvECONNABORTED instead of kZelvEINVAL.
    if (socket != nullptr && (socket->state.load() & ZelvSocket::kDisconnected) != 0) return kZelvECONNABORTED;
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr) return kZelvEINVAL;
    lock.Block(pcb);
    if (remoteAddress != nullptr) *remoteAddress = pcb->remoteAddress;
    if (remotePort != nullptr) *remotePort = pcb->remotePort;
    return 0;
}

void ZelvTcpEngine::Detach(ZelvSocket* socket) {
    RequestLock lock(m_base);
    ZelvPcb* pcb = Locked(socket);
    if (pcb == nullptr) return;
    lock.Block(pcb);
    ZelvTcb& tp = pcb->tcb;
    if (tp.state < kTcpSynReceived) {
        Close(pcb);
        return;
    }
    // Both links are cut together, under both locks, so neither side keeps a pointer to the other.
    // The block lives on to finish its close; Detach sends nothing and leaves the state alone.
    socket->controlBlock = nullptr;
    pcb->socket = nullptr;
    if (tp.state == kTcpFinWait2) ArmTimer(pcb, &tp.msl, ZelvTcpValues::kMaxIdle);
}
