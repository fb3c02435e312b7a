// CConnectivity: the connectivity broker below CSyncNetwork (model, threads and lock order:
// transport/gateway/gateway.h). It owns the TLS context with the host's certificate and key, the
// per-gateway TLS session cache, the gateway thread, the KP2P client (kp2p_client.h), the NAT retry and
// expiry timers and the connectors with their collector (client_connector.h); it logs in when the
// gateway connection is up, interprets the control messages, brokers direct and relayed connections to
// other clients and passes the other messages to its owner.
//
// Login states per gateway connection: kGatewayLoginNone -> (login sent) -> kGatewayLoginAuthenticated
// or kGatewayLoginRefused -> kGatewayLoginNone at disconnect. A refused login leaves the connection open;
// the gateway decides when to close it. An answer without a client id (or with 0) is refused: the
// session would have no identity, and nothing of it is stored.
//
// Pending table: one entry per client with a direct attempt in progress, from the first
// "P2P_CONNECT_REQUEST" sent or received until a connector reports a stream, all attempts failed, or its
// deadline passed. Deadlines are readings of the monotonic clock (now + 60 s), so setting the wall clock
// neither holds nor expires an attempt. An outgoing attempt falls back to a relay when its mode allows.
//
// NAT discovery: a login triggers it and starts the retry timer (12 s); each failure reports, then waits
// the retry interval (5 s, doubling up to 1 h) before the next trigger.
//
// Threads: Start/Stop on an engine thread (Stop joins the gateway thread, the collector, the timers and
// the KP2P client, so never on one of them); the gateway callbacks on the gateway thread; KP2P callbacks
// on its thread; connector results on connector threads; the timers' callbacks on "CTimer" threads;
// ConnectClient, SendToGateway, GetClientId, GetAuthTicket from any thread.
// Locks: m_threadLock (the gateway thread pointer; exclusive only to set or take it) -> the gateway
// thread's queue lock; m_sessionLock (session cache, pending table, current gateway, stopping) ->
// CSyncNetwork's table lock (connection reports are made under it) and -> the collector's lock (connectors
// are started under it); m_natLock (NAT timer state) is held while the NAT timer is stopped and joined, so
// the NAT timer's callback never takes it; m_ticketLock is a leaf.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/openssl/tls_context.h"
#include "runtime/system/error.h"
#include "runtime/text/ref_string.h"
#include "transport/gateway/client_timer.h"
#include "transport/gateway/gateway.h"
#include "transport/gateway/gateway_thread.h"
#include "transport/kp2p_client.h"

class CGarbageCollector;

// How the broker starts connectors (client_connector.h); tests put a recorder in its place. Called under
// the broker's session lock: a starter never reports synchronously.
class IConnectorStarter {
public:
    virtual ~IConnectorStarter() = default;
    // "P2P": secures a direct stream (owned from now on) pinned to `keyHash`.
    virtual void SecureP2P(uint64_t clientId, CJUXStream* stream, uint32_t flags, uint32_t type,
                           const std::vector<BYTE>& keyHash) = 0;
    // "master": a relay through the other client's gateway.
    virtual void RelayOutgoing(uint64_t clientId, uint32_t dbId, uint32_t flags, const TJUXStringW& otherGateway,
                               const TJUXStringW& ownGateway) = 0;
    // "Relay slave": the relay another client asked for, through the own gateway.
    virtual void RelayIncoming(uint64_t clientId, uint32_t flags, const std::string& relayId,
                               const TJUXStringW& ownGateway, const std::vector<BYTE>& keyHash) = 0;
};

class CConnectivity : public IConnectivity,
                      public IGatewayThreadCB,
                      public IClientConnectorCB,
                      public IJUXKP2PClientCB,
                      public ClientUtils::CTimer::ITimerCallback {
public:
    static constexpr uint64_t kPendingLifetimeMs = 60000;
    static constexpr uint32_t kExpiryPeriodMs = 5000;
    static constexpr uint32_t kNatRetryFirstMs = 12000;
    static constexpr uint32_t kNatRetryIntervalMs = 5000;
    static constexpr uint32_t kNatRetryMaxMs = 3600000;

    // One client with a direct attempt in progress.
    struct PendingConnection {
        TJUXStringW gateway;  // the other client's gateway (outgoing attempts)
        uint32_t flags = 0;
        uint32_t mode = 0;  // kModeDirect bits, kModeRelay
        std::vector<BYTE> keyHash;
        uint64_t deadline = 0;  // GetTickCount64 scale
        uint32_t attempts = 0;
        uint32_t dbId = 0;
        bool relayFallback = false;
    };

    using KP2PFactory = std::function<std::unique_ptr<IKP2PClient>(IJUXKP2PClientCB*)>;

    // callback: the owner (not owned, outlives this object).
    explicit CConnectivity(IConnectivityCB* callback);
    ~CConnectivity() override;
    CConnectivity(const CConnectivity&) = delete;
    CConnectivity& operator=(const CConnectivity&) = delete;

    // IConnectivity
    // JUX_E_ALREADY_EXISTS while running; JUX_E_INVALID_PARAMETER without a certificate store, with a
    // client id of 0, or when the host certificate and key cannot be loaded; the KP2P client's error;
    // else 0 with the gateway thread started.
    DWORD Start(const GatewayStartParams& params) override;
    // Stops and joins everything Start made; late streams are closed unreported. Any state; again at any time.
    void Stop() override;
    uint64_t GetClientId() override { return m_clientId.load(std::memory_order_acquire); }
    void GetAuthTicket(TJUXSecureStringA& ticket) override;
    DWORD ConnectClient(const TJUXStringW& gateway, uint64_t clientId, uint32_t dbId, uint32_t flags,
                        uint32_t mode) override;
    DWORD SendToGateway(const char* text, uint32_t length) override;

    // IGatewayThreadCB / IClientConnectorCB session cache
    GatewaySessionHolder* GetGatewaySession(const WCHAR* host) override;
    void StoreGatewaySession(const WCHAR* host, std::unique_ptr<JUXSSLSession> session) override;
    void ReleaseGatewaySession(GatewaySessionHolder* holder) override;
    // IGatewayThreadCB (gateway thread)
    void OnGatewayConnected(const WCHAR* host, const JUXSocketAddress& localAddress) override;
    void OnGatewayDisconnected(uint32_t reason) override;
    void OnGatewayMessage(const char* text, size_t length) override;
    // IClientConnectorCB (connector threads)
    void OnConnectorResult(CJUXStream* stream, uint64_t clientId, uint32_t type, uint32_t flags) override;
    // IJUXKP2PClientCB (KP2P thread)
    DWORD SendP2PData(const BYTE* bytes, size_t length) override;
    void OnNATDiscoveryFailed() override;
    void OnNATDiscoverySucceeded() override;
    void OnP2PStream(uint64_t clientId, CJUXStream* stream, bool isZelv) override;
    void OnP2PStreamFailed(uint64_t clientId) override;
    // ClientUtils::CTimer::ITimerCallback (the NAT retry and expiry timers)
    bool OnTimer(ClientUtils::CTimer* timer) override;

    // Removes the attempts whose deadline passed, relaying those that allow it.
    void ExpirePendingConnections();

    uint32_t LoginState() const { return m_loginState.load(std::memory_order_acquire); }
    uint32_t DbId() const { return m_dbId.load(std::memory_order_acquire); }
    // The gateway thread (null while stopped), for tests.
    CGatewayThread* GatewayThreadForTesting() { return m_thread.get(); }
    // Replaces the gateway list's HTTP GET of the next Start (tests).
    void SetGatewayListFetchForTesting(CGatewaySelector::Fetch fetch) { m_fetch = std::move(fetch); }
    // Replace the KP2P client of the next Start and the connector starts (tests).
    void SetKP2PFactoryForTesting(KP2PFactory factory) { m_kp2pFactory = std::move(factory); }
    void SetConnectorStarterForTesting(std::unique_ptr<IConnectorStarter> starter);
    // Receives every message sent to the gateway instead of the gateway thread (tests).
    void SetSendHookForTesting(std::function<void(std::string_view)> hook) { m_sendHook = std::move(hook); }
    // A copy of the client's pending entry; false when there is none (tests).
    bool PendingForTesting(uint64_t clientId, PendingConnection* entry);
    ClientUtils::CTimer* NatTimerForTesting() { return m_natTimer.get(); }
    ClientUtils::CTimer* ExpiryTimerForTesting() { return m_expiryTimer.get(); }
    uint32_t NatRetryIntervalForTesting();

private:
    friend class CDefaultConnectorStarter;

    void OnAuthResponse(std::string_view message);
    void OnAuthTicketMessage(std::string_view message);
    void SendText(const std::string& text);
    void ClearSessionCache();
    DWORD ConnectP2P(const TJUXStringW& gateway, uint64_t clientId, uint32_t dbId, uint32_t flags, uint32_t mode);
    void AcceptP2PRequest(uint64_t clientId, uint32_t flags, std::vector<BYTE> keyHash);
    void OnPublicKeyHash(uint64_t clientId, std::vector<BYTE> keyHash);
    // Connector starts, under m_sessionLock.
    DWORD StartRelayOutgoingLocked(uint64_t clientId, uint32_t dbId, uint32_t flags, const TJUXStringW& gateway);
    DWORD StartRelayIncoming(uint64_t clientId, uint32_t flags, const std::string& relayId, std::vector<BYTE> keyHash);
    DWORD SecureP2PStreamLocked(uint64_t clientId, CJUXStream* stream, uint32_t flags, uint32_t type,
                                const std::vector<BYTE>& keyHash);
    void StopNatTimerLocked();
    // Whether the calling thread is one that Stop waits for.
    bool OnOwnThread();

    IConnectivityCB* m_callback;
    CGatewaySelector::Fetch m_fetch;
    KP2PFactory m_kp2pFactory;
    std::function<void(std::string_view)> m_sendHook;
    CJUXSSLContext m_context;
    CJUXSSLContext m_relayContext;  // the relay legs to gateways: store-verified, read-ahead off
    uint16_t m_gatewayPort = kGatewayDefaultPort;

    std::shared_mutex m_threadLock;
    std::unique_ptr<CGatewayThread> m_thread;
    std::unique_ptr<IKP2PClient> m_kp2p;
    std::unique_ptr<ClientUtils::CTimer> m_expiryTimer;
    std::unique_ptr<CGarbageCollector> m_collector;
    std::unique_ptr<IConnectorStarter> m_starter;

    // The timers' identities for their callbacks, which run while Stop takes the pointers away.
    std::atomic<ClientUtils::CTimer*> m_natTimerId{nullptr};
    std::atomic<ClientUtils::CTimer*> m_expiryTimerId{nullptr};
    std::mutex m_natLock;
    std::unique_ptr<ClientUtils::CTimer> m_natTimer;
    uint32_t m_natInterval = kNatRetryIntervalMs;
    bool m_natStopped = true;

    std::atomic<uint64_t> m_clientId{0};
    std::atomic<uint32_t> m_dbId{0};
    std::mutex m_authLock;  // the authentication code and the service name
    TJUXSecureStringA m_authCode;
    TJUXStringA m_service;
    JUXSocketAddress m_localAddress{};  // gateway thread only
    std::atomic<bool> m_loginSent{false};
    std::atomic<uint32_t> m_loginState{kGatewayLoginNone};

    std::mutex m_sessionLock;
    std::atomic<bool> m_stopping{false};  // written under m_sessionLock
    TJUXStringW m_currentGateway;         // empty while no gateway connection exists
    std::map<std::u16string, GatewaySessionHolder*> m_sessions;
    std::unordered_map<uint64_t, PendingConnection> m_pending;

    std::mutex m_ticketLock;
    TJUXSecureStringA m_ticket;
};
