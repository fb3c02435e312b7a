// The tunnel objects through which this system gives the ZELV library its datagram carriers.
//
// CJUXZELVTunnel holds the library's tunnel id (0 = none), the socket stream the tunnel sends through
// (printed in the connection streams' log lines) and its flags (kOwnsSocketStream: destroying the tunnel
// deletes that stream). CJUXZELVTunnelExt adds the two slots its implementer (the KP2P client) fills:
// send one datagram (or several in order), and tell the datagram size towards an endpoint. CreateTunnel
// registers it with the library through ZelvTunnelSendThunk, ZelvTunnelSendBatchThunk and
// ZelvTunnelMTUThunk (no headroom or tailroom, host checksums).
//
// The flag value 2 here is not ZELV_TUNNEL_HOST_CHECKSUMS: two different fields.
//
// Threads: the thunks run on whatever thread the library sends from (application, input, timer); the
// implementer's slots must be safe there. The implementer destroys the tunnel in its own destructor (a
// tunnel destroyed later only aborts its connections without sending).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/types.h"
#include "transport/udp_socket.h"
#include "transport/zelv/zelv.h"

class CJUXZELVTunnel {
public:
    static constexpr uint32_t kOwnsSocketStream = 2;

    CJUXZELVTunnel() = default;
    // Runs DestroyTunnel.
    virtual ~CJUXZELVTunnel();
    CJUXZELVTunnel(const CJUXZELVTunnel&) = delete;
    CJUXZELVTunnel& operator=(const CJUXZELVTunnel&) = delete;

    // zelvDestroyTunnel for a tunnel id other than 0, then id 0; deletes the socket stream when owned.
    virtual void DestroyTunnel();

    int32_t TunnelId() const { return m_tunnelId.load(); }
    CJUXUDPSocket* SocketStream() const { return m_socket; }
    // The stream to name (and, with kOwnsSocketStream, to delete at destruction).
    void SetSocketStream(CJUXUDPSocket* socket, uint32_t flags) {
        m_socket = socket;
        m_flags = flags;
    }
    uint32_t Flags() const { return m_flags; }

protected:
    std::atomic<int32_t> m_tunnelId{0};
    CJUXUDPSocket* m_socket = nullptr;
    uint32_t m_flags = 0;
};

class CJUXZELVTunnelExt : public CJUXZELVTunnel {
public:
    ~CJUXZELVTunnelExt() override;

    // Sends one datagram to the IPv4 address and port (network order): 0, JUX_E_STREAM_BUSY when the
    // carrier is momentarily full, or another runtime error.
    virtual DWORD SendDatagram(const BYTE* data, DWORD length, uint32_t address, uint16_t port) = 0;
    // Sends several datagrams to one address and port (network order), in order: how many were taken from
    // the front (sent or lost); fewer when the next one met a momentarily full carrier (JUX_E_STREAM_BUSY).
    // The library passes the segments of one input batch, send or window update here together. By
    // default each goes through SendDatagram.
    virtual int SendDatagrams(const ZelvDatagram* datagrams, int count, uint32_t address, uint16_t port);
    // The largest packet towards the address and port (network order), normally getZelvMTU's answer.
    virtual int DatagramSize(uint32_t address, uint16_t port) = 0;

    // Creates the library tunnel for this object; false when the library refuses (no library, no memory).
    bool CreateTunnel();

private:
    friend int ZelvTunnelSendThunk(void*, const BYTE*, int, const ZelvEndpoint*);
    friend int ZelvTunnelMTUThunk(void*, const ZelvEndpoint*);
    friend int ZelvTunnelSendBatchThunk(void*, const ZelvDatagram*, int, const ZelvEndpoint*);
    // Set when the implementer is gone: its slots must not be called any more.
    std::atomic<bool> m_slotsGone{false};
};

// The send function: 0 -> 0, JUX_E_STREAM_BUSY -> 1 (again after a yield), any other -> 2 (lost).
int ZelvTunnelSendThunk(void* context, const BYTE* datagram, int length, const ZelvEndpoint* endpoint);
// The batch send function: SendDatagrams' count, or all of them (lost) once the implementer is gone.
int ZelvTunnelSendBatchThunk(void* context, const ZelvDatagram* datagrams, int count, const ZelvEndpoint* endpoint);
// The MTU function: the tunnel's datagram size.
int ZelvTunnelMTUThunk(void* context, const ZelvEndpoint* endpoint);
