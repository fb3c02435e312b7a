/*
 * Ties a tunnel object to its tunnel id in the ZELV library and turns the library's callbacks into
 * virtual calls on that object. CreateTunnel hands over the object as context; the thunks recover
 * it, check m_slotsGone, then call the slots and translate their results. DestroyTunnel gives up
 * the id and any owned stream, so a repeated call finds nothing left to release.
 */
#include "transport/zelv/zelv_tunnel.h"

#include "runtime/system/error.h"

CJUXZELVTunnel::~CJUXZELVTunnel() { CJUXZELVTunnel::DestroyTunnel(); }

void CJUXZELVTunnel::DestroyTunnel() {
    // The exchange gives a live id to one caller, so an explicit destroy followed by the
    // destructors reaches zelvDestroyTunnel once.
    const int32_t id = m_tunnelId.exchange(0);
    if (id != 0) zelvDestroyTunnel(id);
    if ((m_flags & kOwnsSocketStream) != 0) {
        delete m_socket;
        m_socket = nullptr;
        m_flags &= ~kOwnsSocketStream;
    }
}

CJUXZELVTunnelExt::~CJUXZELVTunnelExt() {
    // The implementer's part is gone: the resets of the connections being aborted are not sent.
    m_slotsGone = true;
    // Must run here: m_slotsGone, which the thunks read, no longer exists when the base destructor
    // runs.
    DestroyTunnel();
}

bool CJUXZELVTunnelExt::CreateTunnel() {
    if (TunnelId() != 0) return true;
    // The context is cast to the base first because the thunks cast the void* back through that
    // same type.
    const int id = zelvCreateTunnel(&ZelvTunnelSendThunk, &ZelvTunnelMTUThunk, static_cast<CJUXZELVTunnel*>(this), 0, 0,
                                    ZELV_TUNNEL_HOST_CHECKSUMS);
    if (id <= 0) return false;
    zelvSetTunnelBatchSend(id, &ZelvTunnelSendBatchThunk);
    m_tunnelId = id;
    return true;
}

int ZelvTunnelSendThunk(void* context, const BYTE* datagram, int length, const ZelvEndpoint* endpoint) {
    auto* tunnel = static_cast<CJUXZELVTunnelExt*>(static_cast<CJUXZELVTunnel*>(context));
    if (tunnel->m_slotsGone.load()) return 2;
    const DWORD result = tunnel->SendDatagram(datagram, static_cast<DWORD>(length), endpoint->address, endpoint->port);
    return result == 0 ? 0 : result == JUX_E_STREAM_BUSY ? 1 : 2;
}

int CJUXZELVTunnelExt::SendDatagrams(const ZelvDatagram* datagrams, int count, uint32_t address, uint16_t port) {
    for (int i = 0; i < count; ++i) {
        const DWORD result = SendDatagram(datagrams[i].data, static_cast<DWORD>(datagrams[i].length), address, port);
        // Only busy ends the batch; any other error counts the datagram as taken and the loop goes
        // on.
        if (result == JUX_E_STREAM_BUSY) return i;
    }
    return count;
}

int ZelvTunnelSendBatchThunk(void* context, const ZelvDatagram* datagrams, int count, const ZelvEndpoint* endpoint) {
    auto* tunnel = static_cast<CJUXZELVTunnelExt*>(static_cast<CJUXZELVTunnel*>(context));
    if (tunnel->m_slotsGone.load()) return count;
    return tunnel->SendDatagrams(datagrams, count, endpoint->address, endpoint->port);
}

int ZelvTunnelMTUThunk(void* context, const ZelvEndpoint* endpoint) {
    auto* tunnel = static_cast<CJUXZELVTunnelExt*>(static_cast<CJUXZELVTunnel*>(context));
    if (tunnel->m_slotsGone.load()) return 0;
    return tunnel->DatagramSize(endpoint->address, endpoint->port);
}
