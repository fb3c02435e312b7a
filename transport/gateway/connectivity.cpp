// The connectivity broker's login and control messages (model: connectivity.h; wire format:
// docs/formats/gateway-protocol.md).
#include "transport/gateway/connectivity.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <climits>

#include "runtime/containers/buffer.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/system/error.h"
#include "transport/gateway/gateway_protocol.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

std::u16string Key(const WCHAR* host) { return std::u16string(host == nullptr ? u"" : host); }

// The session offered on the first handshake with a gateway: made from fixed fields (protocol 0x0301, id
// 01 00 00 00, the runtime's session-id context). Our TLS 1.2 floor keeps the library from offering it,
// so that first handshake is a full one.
SSL_SESSION* MakePlaceholderSession() {
    static const unsigned char kId[] = {1, 0, 0, 0};
    static const unsigned char kContext[] = {'Q', 'u', 'o', 'r', 'b', 'e', 'l'};
    SSL_SESSION* session = SSL_SESSION_new();
    if (session == nullptr) return nullptr;
    if (SSL_SESSION_set_protocol_version(session, 0x0301) != 1 || SSL_SESSION_set1_id(session, kId, sizeof kId) != 1 ||
        SSL_SESSION_set1_id_context(session, kContext, sizeof kContext) != 1) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    SSL_SESSION_set_timeout(session, INT32_MAX);
    return session;
}

}  // namespace

CConnectivity::CConnectivity(IConnectivityCB* callback) : m_callback(callback) { CJUXLockedHeap::Init(); }

CConnectivity::~CConnectivity() { Stop(); }

DWORD CConnectivity::Start(const GatewayStartParams& params) {
    {
        std::shared_lock guard(m_threadLock);
        if (m_thread != nullptr) return JUX_E_ALREADY_EXISTS;
    }
    if (params.certStore == nullptr || params.clientId == 0) return JUX_E_INVALID_PARAMETER;
    m_dbId.store(params.dbId, std::memory_order_release);
    m_clientId.store(params.clientId, std::memory_order_release);
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "ClientID=%llu is assigned.", params.clientId);
    {
        std::lock_guard guard(m_authLock);
        m_authCode = params.authCode;
        m_service = params.serviceName;
    }
    m_loginState.store(kGatewayLoginNone, std::memory_order_release);
    m_loginSent.store(false, std::memory_order_release);
    {
        std::lock_guard guard(m_sessionLock);
        m_stopping = false;
    }

    bool loaded = m_context.Create() && m_context.AttachCertStore(params.certStore) && params.hostKey != nullptr;
    if (loaded) {
        TJUXByteBuffer key;
        loaded = params.hostKey->EncodePrivateKey(&key) > 0 &&
                 m_context.UseCertificate(params.hostCertificate, params.hostCertificateLength, key.GetData(),
                                          size_t(key.GetLength()));
        // The private key leaves no copy behind in the ordinary heap.
        if (key.GetData() != nullptr) OPENSSL_cleanse(key.GetData(), size_t(key.GetLength()));
    }
    if (!loaded) {
        m_context.Free();
        return JUX_E_INVALID_PARAMETER;
    }

    auto thread = std::make_unique<CGatewayThread>(this, &m_context, params.gatewaySource, params.gatewayPort, m_fetch);
    CGatewayThread* started = thread.get();
    {
        std::unique_lock guard(m_threadLock);
        m_thread = std::move(thread);
    }
    if (!started->Start()) {
        std::unique_ptr<CGatewayThread> failed;
        {
            std::unique_lock guard(m_threadLock);
            failed = std::move(m_thread);
        }
        failed.reset();
        m_context.Free();
        return JUX_E_UNEXPECTED;
    }
    return 0;
}

void CConnectivity::Stop() {
    JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "CConnectivity", "Stopping connectivity...");
    {
        std::lock_guard guard(m_sessionLock);
        m_stopping = true;
    }
    std::unique_ptr<CGatewayThread> thread;
    {
        std::unique_lock guard(m_threadLock);
        thread = std::move(m_thread);
    }
    if (thread != nullptr) {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "CConnectivity", "Stopping gateway thread...");
        thread.reset();  // joins; "CLOSE" goes out on an open connection
    }
    ClearSessionCache();
    if (m_context.Handle() != nullptr) SSL_CTX_flush_sessions(m_context.Handle(), LONG_MAX);
    m_context.Free();
}

void CConnectivity::GetAuthTicket(TJUXSecureStringA& ticket) {
    std::lock_guard guard(m_ticketLock);
    ticket = m_ticket;
}

DWORD CConnectivity::SendToGateway(const char* text, uint32_t length) {
    std::shared_lock guard(m_threadLock);
    if (m_thread == nullptr || !m_loginSent.load(std::memory_order_acquire)) return JUX_E_UNEXPECTED;
    CGatewayThread::State state = m_thread->GetState();
    if (state == CGatewayThread::State::kStopped) return JUX_E_UNEXPECTED;
    m_thread->Send(text, length);
    return 0;
}

void CConnectivity::SendText(const std::string& text) { SendToGateway(text.data(), uint32_t(text.size())); }

// ---- Session cache ----

GatewaySessionHolder* CConnectivity::GetGatewaySession(const WCHAR* host) {
    std::lock_guard guard(m_sessionLock);
    auto found = m_sessions.find(Key(host));
    if (found != m_sessions.end()) {
        ++found->second->references;
        return found->second;
    }
    SSL_SESSION* placeholder = MakePlaceholderSession();
    if (placeholder == nullptr) return nullptr;
    auto* holder = new GatewaySessionHolder;
    holder->session.session = placeholder;
    holder->references = 2;  // the cache's and the caller's
    m_sessions[Key(host)] = holder;
    return holder;
}

void CConnectivity::StoreGatewaySession(const WCHAR* host, std::unique_ptr<JUXSSLSession> session) {
    if (session == nullptr || session->session == nullptr) return;
    std::lock_guard guard(m_sessionLock);
    auto& slot = m_sessions[Key(host)];
    if (slot != nullptr && --slot->references == 0) delete slot;
    slot = new GatewaySessionHolder;
    slot->session.session = std::exchange(session->session, nullptr);
    slot->references = 1;
}

void CConnectivity::ReleaseGatewaySession(GatewaySessionHolder* holder) {
    if (holder == nullptr) return;
    std::lock_guard guard(m_sessionLock);
    if (--holder->references == 0) delete holder;
}

void CConnectivity::ClearSessionCache() {
    std::lock_guard guard(m_sessionLock);
    for (auto& [host, holder] : m_sessions) {
        if (--holder->references == 0) delete holder;
    }
    m_sessions.clear();
}

// ---- Gateway connection ----

void CConnectivity::OnGatewayConnected(const WCHAR* host, const JUXSocketAddress& localAddress) {
    m_currentGateway = TJUXStringW(host);
    m_localAddress = localAddress;
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Gateway connected (%S).", host);
    m_callback->OnGatewayConnected(host);
    TJUXStringA extra;
    m_callback->GetExtraAuthHeaders(extra);
    TJUXSecureStringA login;
    {
        std::lock_guard guard(m_authLock);
        login = WriteGatewayLogin(std::string_view(m_service.CStr(), size_t(m_service.GetLength())),
                                  m_clientId.load(std::memory_order_acquire), m_authCode,
                                  m_dbId.load(std::memory_order_acquire),
                                  std::string_view(extra.CStr(), size_t(extra.GetLength())));
    }
    {
        std::shared_lock guard(m_threadLock);
        if (m_thread != nullptr) m_thread->Send(login.CStr(), size_t(login.GetLength()), true);
    }
    m_loginSent.store(true, std::memory_order_release);
}

void CConnectivity::OnGatewayDisconnected(uint32_t reason) {
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Gateway disconnected, reason = %u.", reason);
    m_currentGateway = TJUXStringW();
    m_loginState.store(kGatewayLoginNone, std::memory_order_release);
    m_loginSent.store(false, std::memory_order_release);
    m_callback->OnGatewayDisconnected(reason);
}

void CConnectivity::OnAuthResponse(std::string_view message) {
    uint32_t state = GetMessageInt(message, "RESULT") == 0 ? kGatewayLoginAuthenticated : kGatewayLoginRefused;
    const uint64_t clientId = uint64_t(GetMessageInt64(message, "CLIENTID"));
    if (state == kGatewayLoginAuthenticated && clientId == 0) {
        // Without a client id the session has no identity, and "UPGRADE" would store a host id of 0.
        JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CConnectivity",
                "Gateway login answer without a client id: refused.");
        state = kGatewayLoginRefused;
    }
    if (state == kGatewayLoginAuthenticated) {
        m_clientId.store(clientId, std::memory_order_release);
        {
            std::shared_lock guard(m_threadLock);
            if (m_thread != nullptr) m_thread->ResetAttempts();
        }
        if (GetMessageInt(message, "UPGRADE") != 0) {
            const uint32_t dbId = uint32_t(GetMessageInt(message, "DBID"));
            if (dbId == 0) {
                // 0 means "none handed out": keeping it would replace the authentication code with nothing.
                JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CConnectivity", "Gateway handed out DB id 0: ignored.");
            } else if (m_callback->OnDBIdAssigned(dbId)) {
                std::lock_guard guard(m_authLock);
                m_authCode = TJUXSecureStringA();
                m_dbId.store(dbId, std::memory_order_release);
            }
        }
        JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "CConnectivity", "NAT discovery is not started: no KP2P client.");
    }
    m_loginState.store(state, std::memory_order_release);
    m_callback->OnGatewayAuthenticated(state == kGatewayLoginAuthenticated);
}

void CConnectivity::OnAuthTicketMessage(std::string_view message) {
    const std::string_view ticket = GetMessageStringView(message, "TICKET");
    TJUXSecureStringA secure;
    secure.AppendText(ticket.data(), int64_t(ticket.size()));
    bool changed = false;
    {
        std::lock_guard guard(m_ticketLock);
        changed = !(m_ticket == secure);
        if (changed) m_ticket = secure;
    }
    if (changed) m_callback->OnAuthTicket(secure.CStr());
}

void CConnectivity::OnGatewayMessage(const char* text, size_t length) {
    const std::string_view message(text, length);
    if (IsGatewayMessage(message, "AUTH_RESPONSE")) {
        OnAuthResponse(message);
    } else if (IsGatewayMessage(message, "KEEPALIVE_OPTIONS")) {
        std::shared_lock guard(m_threadLock);
        if (m_thread != nullptr) {
            m_thread->SetKeepAlive(uint32_t(GetMessageInt(message, "INTERVAL")),
                                   uint32_t(GetMessageInt(message, "TIMEOUT")),
                                   uint32_t(GetMessageInt(message, "RECONNECT")));
        }
    } else if (IsGatewayMessage(message, "KEEPALIVE_REQUEST")) {
        const int32_t cookie = GetMessageInt(message, "COOKIE");
        if (cookie != 0) SendText(WriteKeepAliveResponse(cookie));
    } else if (IsGatewayMessage(message, "KEEPALIVE_RESPONSE")) {
        // Nothing to do: any bytes from the gateway show that it is there.
    } else if (IsGatewayMessage(message, "P2P_CONNECT_RESPONSE") || IsGatewayMessage(message, "P2P_CONNECT_FAILED") ||
               IsGatewayMessage(message, "P2P_CONNECT_REQUEST") || IsGatewayMessage(message, "RELAY_REQUEST")) {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "CConnectivity", "Connection set-up message dropped: %s",
                std::string(message.substr(0, message.find('\n'))).c_str());
    } else {
        if (IsGatewayMessage(message, "AUTH_TICKET")) OnAuthTicketMessage(message);
        m_callback->OnGatewayMessage(text, length);
    }
}
