// The gateway side of the peer-to-peer transport: the control connection to one of the service's
// gateways, the login and control messages on it, and the engine-facing network object.
//
// Model (what owns what):
//   Network (engine) --owns--> CSyncNetwork (sync_network.h; ISyncNetwork, IClientSocket, IConnectivityCB)
//       holds the DbCallChannel (db_call.h) that remote stored-procedure calls go through, and the
//       DB result buffer the channel reads answer lines from;
//   CSyncNetwork --owns--> CConnectivity (connectivity.h; IConnectivity, IGatewayThreadCB)
//       holds the TLS context with the host's certificate and key, the per-gateway TLS session cache,
//       the authentication ticket (locked heap), the login state;
//   CSyncNetwork also holds the client and stream tables (one entry per neighbour) and the "SYNC" timer
//       (client_timer.h) of the neighbour requests;
//   CConnectivity --owns--> CGatewayThread (gateway_thread.h) with its CGatewaySelector: picks a
//       gateway, connects with TLS, splits the received bytes into messages (gateway_protocol.h),
//       writes the queued text, keeps the connection alive and reconnects with a randomised delay;
//   CConnectivity --owns--> the pending table of direct attempts, the NAT retry and expiry timers, the
//       KP2P client (transport/kp2p_client.h) and CGarbageCollector, which
//       owns the CClientConnectors (client_connector.h: "P2P", "master", "Relay slave").
// Wire format: docs/formats/gateway-protocol.md.
//
// Threads:
//   - "CGatewayThread": connects, reads, writes; every IGatewayThreadCB and IConnectivityCB callback
//     of the gateway connection (connected, messages, disconnected) runs on it, so the "DBRESULT"
//     answers are parsed there.
//   - "CTimer" x3: the "SYNC" timer (neighbour requests), the NAT retry and the expiry timer.
//   - "CConnectorGC": deletes ended connectors every 100 ms; "CClientConnector - ..." one per connector,
//     reporting OnConnectorResult; "CJUXKP2PClient": the KP2P client (NAT results, direct streams),
//     with its "CZELVConnector" and "CTCPSockHandler" helpers (direct streams, TCP hole-punching replies).
//   - engine threads: Start/Stop (never on the gateway thread: Stop joins it), SendToGateway (stored
//     procedure calls from the CallSP threads), GetClientId, GetAuthTicket.
//
// Locks, in the order they may be taken (never the other way round):
//   application lock (engine) -> CallSP lock (engine) -> DbCallChannel mutex -> gateway send queue lock;
//   CConnectivity session lock -> CSyncNetwork table lock (connection reports are made under the session
//   lock) -> the "SYNC" timer's lock; session lock -> Network's pending lock (ISyncNetworkCB slot 0 and the
//   failure report run under it); session lock -> the collector's lock (connectors start under it);
//   CConnectivity NAT lock -> the NAT timer's lock; the ticket lock, the DB result buffer lock and the
//   gateway thread's state lock are leaves. No thread is joined under a lock its callbacks take.
// None of them is held while a thread is joined, while a call waits for its answer, or while a
// callback crosses from one object to its owner (except where an interface says so).
//
// Waits (reconnect delay, keep-alive due time) read the platform clock (ClockWaitUntil), so tests
// drive them with the fake clock; jitter comes from the runtime's random bytes. Stop wakes every wait
// and a blocked connect, handshake or read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/types.h"
#include "runtime/net/socket_address.h"
#include "runtime/openssl/tls_context.h"
#include "runtime/text/ref_string.h"

class CJUXStream;
class CJUXRSA;
class IJUXCertStore;
class DbCallChannel;  // transport/gateway/db_call.h

// The gateway port when no "GatewayPort" override names another.
inline constexpr uint16_t kGatewayDefaultPort = 443;

// Disconnect reasons handed to OnGatewayDisconnected.
inline constexpr uint32_t kGatewayReasonLost = 0;          // connection lost, read or write failed, protocol error
inline constexpr uint32_t kGatewayReasonOtherGateway = 1;  // gateway asked us to choose another one
inline constexpr uint32_t kGatewayReasonClosedByUs = 2;    // this client stopped the connection

// Login states of one gateway connection.
inline constexpr uint32_t kGatewayLoginNone = 0;
inline constexpr uint32_t kGatewayLoginAuthenticated = 1;
inline constexpr uint32_t kGatewayLoginRefused = 2;

// What a gateway connection needs to start: the arguments of ISyncNetwork::Start and CConnectivity::Start.
struct GatewayStartParams {
    IJUXCertStore* certStore = nullptr;     // verifies the gateways; not owned, outlives the transport
    const BYTE* hostCertificate = nullptr;  // DER
    size_t hostCertificateLength = 0;
    const CJUXRSA* hostKey = nullptr;  // the host key pair (private half needed)
    TJUXStringW gatewaySource;         // "http(s)://..." gateway list, or one gateway host
    uint16_t gatewayPort = kGatewayDefaultPort;
    uint32_t dbId = 0;
    uint64_t clientId = 0;
    TJUXSecureStringA authCode;  // empty once a DB id replaced it
    TJUXStringA serviceName{"SYNC"};
    TJUXStringA computerId;    // CSyncNetwork only
    uint32_t buildNumber = 0;  // CSyncNetwork only
};

// The gateway side of the remote stored-procedure calls: how DbCallChannel sends a request and reads
// the lines of the answer that CSyncNetwork collected from "DBRESULT" messages.
class IClientSocket {
public:
    // Sends `length` bytes of `text` on the gateway connection: `length` on success, 0 when there is
    // no logged-in connection (nothing is sent then). Any thread.
    virtual uint32_t SendToGateway(const char* text, uint32_t length) = 0;
    // Takes the next line of the collected answer text: true and the line without its line feed when a
    // whole line was there; false with the rest (possibly empty) when no line feed is left, which
    // empties the buffer. Gateway thread (inside ParseDbCallAnswer).
    virtual bool ReadResultLine(TJUXStringA& line) = 0;

protected:
    ~IClientSocket() = default;
};

// What the engine's Network hears from CSyncNetwork: gateway events on the gateway thread without any
// transport lock held; onClientConnected on a connector thread under CConnectivity's session lock (so it
// only hands the stream on); onConnectionDropped on the gateway thread without a lock.
class ISyncNetworkCB {
public:
    // 0: a connection to another client (the stream passes to Network).
    virtual void onClientConnected(CJUXStream* stream, uint64_t clientId) = 0;
    // 1: may a closable connection be dropped?
    virtual bool onConnectionDropped(CJUXStream* stream, uint64_t clientId) = 0;
    // 2: a database command text.
    virtual void onGatewayMessage(const char* text, size_t length) = 0;
    // 3: the gateway connection is up (the host connected to); the login follows.
    virtual void onGatewayConnected(const WCHAR* gatewayName) = 0;
    // 4: the login's outcome.
    virtual void onGatewayAuthDone(bool success) = 0;
    // 5: the gateway hands out a database id; true when it was stored (later logins send it).
    virtual bool onDbIdAssigned(uint32_t dbId) = 0;
    // 6: the gateway connection is gone (reason: kGatewayReason*).
    virtual void onGatewayDisconnected(uint32_t reason) = 0;
    // 7: a neighbour list was asked for.
    virtual void onNeighboursRequest() = 0;
    // 8: a new authentication ticket.
    virtual void onAuthTicket(const char* ticket) = 0;

protected:
    ~ISyncNetworkCB() = default;
};

// A client a connection is held to, as the transport's table knows it.
struct ConnectedClient {
    uint64_t clientId = 0;
    uint32_t connectionType = 0;  // 1 TCP, 2 ZELV, 4 relayed
};

// The engine's view of the transport (CSyncNetwork).
class ISyncNetwork {
public:
    // 0: runs Stop first.
    virtual ~ISyncNetwork() = default;
    // 1: starts the gateway connection; 0 or a runtime error code (nothing left running on error).
    virtual DWORD Start(const GatewayStartParams& params) = 0;
    // 2: stops and joins everything Start made; returns at once in every state.
    virtual void Stop() = 0;
    // 3: the channel remote stored-procedure calls go through; lives as long as this object.
    virtual DbCallChannel* GetDbCallChannel() = 0;
    // 4: the session's client id; 0 while not started.
    virtual uint64_t GetClientId() = 0;
    // 5: forgets the connection to a client (the stream's holder closes it).
    virtual void DisconnectClient(CJUXStream* stream) = 0;
    // 6: asks the gateway for the neighbour list.
    virtual void RequestNeighbors() = 0;
    // 7: the authentication ticket the gateway last handed out (empty when none).
    virtual void GetAuthTicket(TJUXSecureStringA& ticket) = 0;
    // 8: the clients a connection is held to now, with its type (kClientConnection*), ascending ids.
    virtual std::vector<ConnectedClient> GetConnectedClients() = 0;
};

// A connection to another client as CConnectivity reports it.
struct ClientConnectionRecord {
    CJUXStream* stream = nullptr;
    uint64_t clientId = 0;
    uint32_t connectionType = 0;  // 1 TCP, 2 ZELV, 4 relayed
    uint32_t flags = 0;           // bit 3: mandatory
};

// What CConnectivity reports to its owner (CSyncNetwork).
class IConnectivityCB {
public:
    virtual void OnClientConnected(const ClientConnectionRecord& connection) = 0;  // 0
    virtual void OnClientConnectFailed(uint64_t clientId) = 0;                     // 1
    // 2: every control message CConnectivity does not consume itself ("DBRESULT", "DBCMD", ...).
    virtual void OnGatewayMessage(const char* text, size_t length) = 0;
    virtual void OnGatewayConnected(const WCHAR* gatewayName) = 0;  // 3
    virtual void OnGatewayAuthenticated(bool success) = 0;          // 4
    virtual bool OnDBIdAssigned(uint32_t dbId) = 0;                 // 5
    virtual void OnNATDiscoveryResult(bool success) = 0;            // 6
    virtual void OnGatewayDisconnected(uint32_t reason) = 0;        // 7
    // 8: the extra key lines of the login ("COMPUTERID", "BUILDNUM"), each ended by a line feed.
    virtual void GetExtraAuthHeaders(TJUXStringA& lines) = 0;
    virtual void OnAuthTicket(const char* ticket) = 0;  // 9

protected:
    ~IConnectivityCB() = default;
};

// Connection types of a client connection, best first.
inline constexpr uint32_t kClientConnectionNone = 0;
inline constexpr uint32_t kClientConnectionTcp = 1;
inline constexpr uint32_t kClientConnectionZelv = 2;
inline constexpr uint32_t kClientConnectionRelayed = 4;

// Neighbour flags and connection modes.
inline constexpr uint32_t kNeighborMandatory = 8;  // flags bit 3
inline constexpr uint32_t kModeDirect = 3;         // mode bits 0 and 1: direct kinds asked for
inline constexpr uint32_t kModeRelay = 4;          // mode bit 2: relay allowed

// The broker as CSyncNetwork uses it (CConnectivity).
class IConnectivity {
public:
    virtual ~IConnectivity() = default;                         // 0: runs Stop
    virtual DWORD Start(const GatewayStartParams& params) = 0;  // 1
    virtual void Stop() = 0;                                    // 2
    virtual uint64_t GetClientId() = 0;                         // 3
    virtual void GetAuthTicket(TJUXSecureStringA& ticket) = 0;  // 4
    // 5: starts a connection to a neighbour: direct when mode & kModeDirect, else relayed through
    // `gateway` (the other client's). 0, JUX_E_UNEXPECTED while stopping, JUX_E_INVALID_PARAMETER without
    // a gateway connection. The outcome arrives later as OnClientConnected or OnClientConnectFailed.
    virtual DWORD ConnectClient(const TJUXStringW& gateway, uint64_t clientId, uint32_t dbId, uint32_t flags,
                                uint32_t mode) = 0;
    // 6: 0, or JUX_E_UNEXPECTED when no logged-in connection exists.
    virtual DWORD SendToGateway(const char* text, uint32_t length) = 0;
};

// A cached TLS session of one gateway, shared by reference count.
struct GatewaySessionHolder {
    JUXSSLSession session;
    int32_t references = 0;
};

// The session cache as the gateway thread (and later the connectors) use it.
class IGatewaySessionCB {
public:
    // 0: the host's holder with one more reference (the caller releases it with ReleaseGatewaySession),
    // or null when none can be made.
    virtual GatewaySessionHolder* GetGatewaySession(const WCHAR* host) = 0;
    // 1: replaces the host's cached session by `session` (a verified handshake's, for that host only).
    virtual void StoreGatewaySession(const WCHAR* host, std::unique_ptr<JUXSSLSession> session) = 0;
    // Drops one reference; the last frees the session.
    virtual void ReleaseGatewaySession(GatewaySessionHolder* holder) = 0;

protected:
    ~IGatewaySessionCB() = default;
};

// What a client connector reports to its owner (CConnectivity), on the connector's thread.
class IClientConnectorCB : public IGatewaySessionCB {
public:
    // 2: exactly once per connector: the authenticated stream (passes to the receiver) or null, the other
    // client's id, the connection type (1 TCP, 2 ZELV, 4 relayed) and the flags of the attempt.
    virtual void OnConnectorResult(CJUXStream* stream, uint64_t clientId, uint32_t type, uint32_t flags) = 0;

protected:
    ~IClientConnectorCB() = default;
};

// What CGatewayThread reports to its owner (CConnectivity); all on the gateway thread.
class IGatewayThreadCB : public IGatewaySessionCB {
public:
    virtual void OnGatewayConnected(const WCHAR* host, const JUXSocketAddress& localAddress) = 0;  // 2
    virtual void OnGatewayDisconnected(uint32_t reason) = 0;                                       // 3
    virtual void OnGatewayMessage(const char* text, size_t length) = 0;                            // 4

protected:
    ~IGatewayThreadCB() = default;
};
