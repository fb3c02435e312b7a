// CConnectivity: the connectivity broker below CSyncNetwork (model, threads and lock order:
// transport/gateway/gateway.h). It owns the TLS context with the host's certificate and key, the
// per-gateway TLS session cache and the gateway thread; it logs in when the gateway connection is up,
// interprets the control messages and passes the others to its owner. Connection set-up to other
// clients (P2P and relayed) is not here yet: its messages are logged and dropped.
//
// Login states per gateway connection: kGatewayLoginNone -> (login sent) -> kGatewayLoginAuthenticated
// or kGatewayLoginRefused -> kGatewayLoginNone at disconnect. A refused login leaves the connection open;
// the gateway decides when to close it. An answer without a client id (or with 0) is refused: the
// session would have no identity, and nothing of it is stored.
//
// Threads: Start/Stop on an engine thread (Stop joins the gateway thread, so never on it); the gateway
// callbacks on the gateway thread; SendToGateway, GetClientId, GetAuthTicket from any thread.
// Locks: m_threadLock (the gateway thread pointer; exclusive only to set or take it) -> the gateway
// thread's queue lock; m_sessionLock (session cache, stopping flag) and m_ticketLock are leaves.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "runtime/openssl/tls_context.h"
#include "runtime/system/error.h"
#include "runtime/text/ref_string.h"
#include "transport/gateway/gateway.h"
#include "transport/gateway/gateway_thread.h"

class CConnectivity : public IConnectivity, public IGatewayThreadCB {
public:
    // callback: the owner (not owned, outlives this object).
    explicit CConnectivity(IConnectivityCB* callback);
    ~CConnectivity() override;
    CConnectivity(const CConnectivity&) = delete;
    CConnectivity& operator=(const CConnectivity&) = delete;

    // IConnectivity
    // JUX_E_ALREADY_EXISTS while running; JUX_E_INVALID_PARAMETER without a certificate store, with a
    // client id of 0, or when the host certificate and key cannot be loaded; else 0 with the gateway
    // thread started.
    DWORD Start(const GatewayStartParams& params) override;
    // Stops and joins the gateway thread ("CLOSE" on an open connection), empties the session cache and
    // frees the TLS context. Any state; again at any time.
    void Stop() override;
    uint64_t GetClientId() override { return m_clientId.load(std::memory_order_acquire); }
    void GetAuthTicket(TJUXSecureStringA& ticket) override;
    DWORD SendToGateway(const char* text, uint32_t length) override;
    DWORD ConnectClient(const TJUXStringW&, uint64_t, uint32_t, uint32_t, uint32_t) override {
        return JUX_E_UNEXPECTED;
    }

    // IGatewayThreadCB (gateway thread)
    GatewaySessionHolder* GetGatewaySession(const WCHAR* host) override;
    void StoreGatewaySession(const WCHAR* host, std::unique_ptr<JUXSSLSession> session) override;
    void ReleaseGatewaySession(GatewaySessionHolder* holder) override;
    void OnGatewayConnected(const WCHAR* host, const JUXSocketAddress& localAddress) override;
    void OnGatewayDisconnected(uint32_t reason) override;
    void OnGatewayMessage(const char* text, size_t length) override;

    uint32_t LoginState() const { return m_loginState.load(std::memory_order_acquire); }
    uint32_t DbId() const { return m_dbId.load(std::memory_order_acquire); }
    // The gateway thread (null while stopped), for tests.
    CGatewayThread* GatewayThreadForTesting() { return m_thread.get(); }
    // Replaces the gateway list's HTTP GET of the next Start (tests).
    void SetGatewayListFetchForTesting(CGatewaySelector::Fetch fetch) { m_fetch = std::move(fetch); }

private:
    void OnAuthResponse(std::string_view message);
    void OnAuthTicketMessage(std::string_view message);
    void SendText(const std::string& text);
    void ClearSessionCache();

    IConnectivityCB* m_callback;
    CGatewaySelector::Fetch m_fetch;
    CJUXSSLContext m_context;

    std::shared_mutex m_threadLock;
    std::unique_ptr<CGatewayThread> m_thread;

    std::atomic<uint64_t> m_clientId{0};
    std::atomic<uint32_t> m_dbId{0};
    std::mutex m_authLock;  // the authentication code and the service name
    TJUXSecureStringA m_authCode;
    TJUXStringA m_service;
    TJUXStringW m_currentGateway;  // gateway thread only
    JUXSocketAddress m_localAddress{};
    std::atomic<bool> m_loginSent{false};
    std::atomic<uint32_t> m_loginState{kGatewayLoginNone};

    std::mutex m_sessionLock;
    bool m_stopping = false;
    std::map<std::u16string, GatewaySessionHolder*> m_sessions;

    std::mutex m_ticketLock;
    TJUXSecureStringA m_ticket;
};
