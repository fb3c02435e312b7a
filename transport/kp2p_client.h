// CJUXKP2PClient: this computer's agent for direct connections to other clients. It owns one UDP socket
// bound to the local address of the gateway connection, carries out what the gateway's KP2P server asks for
// in KP2P packets (kp2p_packet.h) and answers the same way: NAT discovery, hole-punching pings and their
// reports, ZELV connections inside the UDP tunnel, and TCP sockets opened, connected, accepted and closed
// for TCP hole punching. A finished set-up is a stream handed to the callback (the connectivity broker).
//
// IKP2PClient is what the broker calls; IJUXKP2PClientCB is what the client reports back.
//
// The listener thread "CJUXKP2PClient" (Run) is an explicit state machine:
//   waiting for an address -> binding (retried every second of the platform clock while it fails)
//   -> listening (discovery requests, datagrams in, finished helpers reaped every 100 ms)
//   -> closing (every helper and the tunnel go, the socket is aborted; one second later it waits again)
// SetLocalAddress with a new address aborts the socket, which ends listening: the thread binds anew and makes
// a new tunnel. The none address (IPv4 255.255.255.255) sends it back to waiting.
//
// Datagrams whose byte 8 is 0 are ZELV segments: the ZELV library writes 0 into that byte (the TTL field of
// its IPv4-style header) once construction set its default TTL to 0, while a KP2P packet has its non-zero
// type there.
//
// Threads and locks:
// - HandleControlMessage runs on the gateway thread. Pings are sent there, after the whole list was read,
//   5 ms apart within an entry and 20 ms between entries on the platform clock; a stop of this client or the
//   caller's stop event ends a list at once and drops its rest.
// - The listener thread receives, sends discovery requests and ping reports; helper threads (CZELVConnector,
//   CTCPSockHandler) report through the callbacks; the ZELV library sends through the tunnel's slots from its
//   own threads with its engine locks held.
// - m_stateLock guards the addresses, socket set-up and the helper tables; helpers are joined under it, so
//   their callbacks never take it. m_sendLock serialises datagram sends (the TTL option is changed and put
//   back inside it) and is the innermost lock: the send slot takes no other. Callbacks to IJUXKP2PClientCB are
//   made without m_stateLock held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/types.h"
#include "runtime/net/socket_address.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "transport/kp2p_packet.h"
#include "transport/udp_socket.h"
#include "transport/zelv/zelv_tunnel.h"

class CJUXStream;
class CJUXTCPSocket;
class CJUXZELVConnection;

class IJUXKP2PClientCB {
public:
    // 0: sends one KP2P packet to the gateway ("P2P_PROTO_DATA"); 0 or an error code.
    virtual DWORD SendP2PData(const BYTE* bytes, size_t length) = 0;
    virtual void OnNATDiscoveryFailed() = 0;     // 1
    virtual void OnNATDiscoverySucceeded() = 0;  // 2
    // 3: a direct stream to the client (owned by the receiver from now on).
    virtual void OnP2PStream(uint64_t clientId, CJUXStream* stream, bool isZelv) = 0;
    virtual void OnP2PStreamFailed(uint64_t clientId) = 0;  // 4

protected:
    ~IJUXKP2PClientCB() = default;
};

class IKP2PClient {
public:
    // Stops the client and joins its threads.
    virtual ~IKP2PClient() = default;
    // 0 or a runtime error code.
    virtual DWORD Start() = 0;
    // The gateway connection's local address and the session's client id; the none address (IPv4
    // 255.255.255.255) while no gateway connection exists.
    virtual void SetLocalAddress(const JUXSocketAddress& address, uint64_t clientId) = 0;
    // Starts (or repeats) NAT discovery.
    virtual void TriggerDiscovery() = 0;
    // The "P2PDATA" part of a "P2P_PROTO_DATA" message: 0, JUX_E_UNEXPECTED for a malformed packet (no
    // reply, nothing sent), JUX_E_UNKNOWN for a type the server does not send. callerStop (may be null): an
    // event whose signal ends a ping list under way, as a stop of the client does.
    virtual DWORD HandleControlMessage(const BYTE* bytes, size_t length, HANDLE callerStop = nullptr) = 0;
};

// ---- Helpers ----

class ITCPSockHandlerCB {
public:
    // An accepting handler's new connection: the second half of its id, which the handler files it under.
    virtual uint32_t OnTCPAccepted(const KP2PTcpId& serverId, const JUXSocketAddress& peer, uint16_t peerPort) = 0;
    // A connecting handler's outcome: 1 connected, 255 failed.
    virtual void OnTCPConnectResult(const KP2PTcpId& id, BYTE result) = 0;

protected:
    ~ITCPSockHandlerCB() = default;
};

// Connects a plain socket to a target, or accepts connections on a listener until stopped. The socket is
// not owned; accepted sockets are, until taken. Destruction of a running handler aborts its socket (which
// wakes a blocked accept or connect) and joins the thread.
class CTCPSockHandler : public CJUXThread {
public:
    // target: the none address for accept mode.
    CTCPSockHandler(bool raw, CJUXTCPSocket* socket, ITCPSockHandlerCB* callback, const KP2PTcpId& id,
                    const JUXSocketAddress& target, uint16_t port);
    ~CTCPSockHandler() override;

    void Run() override;
    // The accepted socket filed under the second half, now owned by the caller; null when none.
    CJUXTCPSocket* TakeAccepted(uint32_t second);
    bool Ended();
    // Accepting, or inside its connect call.
    bool Working();
    bool AcceptMode() const { return m_accept; }
    CJUXTCPSocket* Socket() const { return m_socket; }

private:
    const bool m_raw;
    const bool m_accept;
    CJUXTCPSocket* m_socket;
    ITCPSockHandlerCB* m_callback;
    const KP2PTcpId m_id;
    const JUXSocketAddress m_target;
    const uint16_t m_port;
    std::mutex m_lock;
    std::unordered_map<uint32_t, CJUXTCPSocket*> m_accepted;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connecting{true};
};

class IZELVConnectorCB {
public:
    // The connection (owned by the receiver), or null when it could not be opened.
    virtual void OnZELVConnectorResult(uint64_t clientId, CJUXZELVConnection* connection) = 0;

protected:
    ~IZELVConnectorCB() = default;
};

// Opens one ZELV connection through the tunnel: listens when the remote virtual address is the none address,
// else connects. Destruction aborts an open under way and joins the thread.
class CZELVConnector : public CJUXThread {
public:
    CZELVConnector(IZELVConnectorCB* callback, uint64_t clientId, CJUXZELVTunnel* tunnel, const JUXSocketAddress& real,
                   uint16_t realPort, const JUXSocketAddress& localVirtual, uint16_t localVirtualPort,
                   const JUXSocketAddress& remoteVirtual, uint16_t remoteVirtualPort);
    ~CZELVConnector() override;

    void Run() override;
    bool Ended();
    uint64_t ClientId() const { return m_clientId; }

private:
    IZELVConnectorCB* m_callback;
    const uint64_t m_clientId;
    CJUXZELVTunnel* m_tunnel;
    const JUXSocketAddress m_real, m_localVirtual, m_remoteVirtual;
    const uint16_t m_realPort, m_localVirtualPort, m_remoteVirtualPort;
    std::mutex m_lock;
    CJUXZELVConnection* m_connection = nullptr;  // while opening
    bool m_aborted = false;
};

// ---- The client ----

class CJUXKP2PClient : public IKP2PClient,
                       private CJUXThread,
                       public CJUXZELVTunnelExt,
                       private ITCPSockHandlerCB,
                       private IZELVConnectorCB {
public:
    static constexpr uint16_t kZelvServicePort = 443;
    static constexpr DWORD kRebindWaitMs = 1000;
    static constexpr DWORD kPingSpacingMs = 5;
    static constexpr DWORD kEntrySpacingMs = 20;
    static constexpr DWORD kReceivePollMs = 100;
    // The UDP socket's receive buffer: a peer's window of segments can arrive at once.
    static constexpr DWORD kReceiveBufferBytes = 4 * 1024 * 1024;

    explicit CJUXKP2PClient(IJUXKP2PClientCB* callback);
    // Stop.
    ~CJUXKP2PClient() override;

    // JUX_E_ALREADY_INITIALIZED when started, JUX_E_UNEXPECTED without callback, JUX_E_UNKNOWN when the
    // thread cannot be made; else 0 with the thread started.
    DWORD Start() override;
    void SetLocalAddress(const JUXSocketAddress& address, uint64_t clientId) override;
    void TriggerDiscovery() override;
    DWORD HandleControlMessage(const BYTE* bytes, size_t length, HANDLE callerStop = nullptr) override;
    // Ends the thread, aborting what it waits on, and closes everything; any thread but the client's own.
    void Stop();
    // Deletes every helper, listener and plain socket, then destroys the tunnel.
    void CloseAll();

    // One received datagram from source:port (the listener thread; tests and the fuzz target call it too).
    void OnDatagram(const BYTE* data, size_t length, uint32_t sourceAddress, uint16_t sourcePort);
    // The datagrams of one receive, in order: runs of ZELV datagrams go to zelvInputBatch together, each
    // other datagram to OnDatagram.
    void OnDatagrams(const JUXDatagramSlot* slots, int count);
    // Sends one datagram under the send lock; a TTL other than 0 applies to this datagram only. 0 or the error.
    virtual DWORD SendDatagram(const JUXSocketAddress& address, const BYTE* bytes, DWORD length, uint16_t port,
                               BYTE ttl);

    // CJUXZELVTunnelExt: the tunnel's slots (network-order address and port).
    DWORD SendDatagram(const BYTE* data, DWORD length, uint32_t address, uint16_t port) override;
    int SendDatagrams(const ZelvDatagram* datagrams, int count, uint32_t address, uint16_t port) override;
    int DatagramSize(uint32_t address, uint16_t port) override;

    // ---- For tests ----
    uint16_t BoundPort();
    JUXSocketAddress BoundAddress();
    // How many ping-list pauses have begun (their deadline is fixed before the count moves).
    uint64_t PausesForTesting() const { return m_pauses.load(std::memory_order_acquire); }
    // How many times the thread has begun waiting for an address, and begun the one-second wait after a
    // closed socket (each deadline fixed before the count moves).
    uint64_t AddressWaitsForTesting() const { return m_addressWaits.load(std::memory_order_acquire); }
    uint64_t RebindWaitsForTesting() const { return m_rebindWaits.load(std::memory_order_acquire); }
    // Aborts the UDP socket as a failing socket would.
    void FailSocketForTesting();
    size_t HelperCountForTesting();

protected:
    // A pause of the platform clock for the ping list: false when a stop ended it.
    virtual bool PausePing(DWORD ms, HANDLE callerStop);

private:
    void Run() override;
    DWORD SetupSocket();
    // What the server asked for.
    void OnNatDiscovery(const KP2PNatDiscoveryResult& packet);
    void OnPingList(const KP2PPingList& list, HANDLE callerStop);
    void OnZelvTunnel(const KP2PZelvTunnel& packet);
    void OnTcpTunnel(const KP2PTcpTunnel& packet);
    void OpenTCP(const KP2PTcpId& id, bool listener);
    void ConnectTCP(const KP2PTcpId& id, uint32_t address, uint16_t port, bool raw);
    void AcceptTCP(const KP2PTcpId& serverId, const KP2PTcpId& clientId, bool keep);
    void CloseTCP(const KP2PTcpId& id);
    void SendDiscoveryRequest();
    void Reply(const std::vector<BYTE>& packet);
    uint32_t NextTcpCounter();
    void ReapLocked();
    bool StopRequested();
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // ITCPSockHandlerCB
    uint32_t OnTCPAccepted(const KP2PTcpId& serverId, const JUXSocketAddress& peer, uint16_t peerPort) override;
    void OnTCPConnectResult(const KP2PTcpId& id, BYTE result) override;
    // IZELVConnectorCB
    void OnZELVConnectorResult(uint64_t clientId, CJUXZELVConnection* connection) override;

    static uint64_t Key(const KP2PTcpId& id) { return (uint64_t(id.first) << 32) | id.second; }

    IJUXKP2PClientCB* m_callback;
    CJUXEvent m_stopEvent{true, false};
    CJUXEvent m_listenEvent{true, false};
    CJUXEvent m_discoveryEvent{false, false};

    CJUXCriticalSection m_stateLock;
    CJUXCriticalSection m_sendLock;
    JUXSocketAddress m_requested = kJUXAddressNone4;
    JUXSocketAddress m_bound{};
    uint16_t m_boundPort = 0;
    std::atomic<uint64_t> m_clientId{0};

    CJUXUDPSocket m_udp;
    // One receive's datagrams: a batch of slots over one buffer.
    std::vector<BYTE> m_receiveBytes;
    JUXDatagramSlot m_slots[CJUXUDPSocket::kBatchSize];

    std::atomic<uint32_t> m_tcpCounter{0};
    std::vector<CZELVConnector*> m_connectors;
    std::unordered_map<uint64_t, CTCPSockHandler*> m_handlers;
    std::unordered_map<uint64_t, CJUXTCPSocket*> m_listeners;
    std::unordered_map<uint64_t, CJUXTCPSocket*> m_sockets;
    bool m_started = false;

    std::mutex m_tagLock;  // leaf
    char m_subTag[72] = "KP2PClient";

    std::atomic<uint64_t> m_pauses{0};
    std::atomic<uint64_t> m_addressWaits{0};
    std::atomic<uint64_t> m_rebindWaits{0};
};
