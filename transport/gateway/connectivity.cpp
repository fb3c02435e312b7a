// The connectivity broker's login and control messages (model: connectivity.h; wire format:
// docs/formats/gateway-protocol.md).
#include "transport/gateway/connectivity.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cassert>
#include <climits>
#include <utility>

#include "platform/time/clock.h"
#include "runtime/containers/buffer.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/io/stream.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/system/error.h"
#include "runtime/text/encoding.h"
#include "transport/gateway/client_connector.h"
#include "transport/gateway/gateway_protocol.h"

namespace {

// Loads the global logger pointer at each call instead of keeping it, so a logger installed later
// is picked up here.
JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Cache key of a gateway host. A null host maps to the empty string, so it gets a slot of its own
// instead of reaching the u16string constructor, which may not take null.
std::u16string Key(const WCHAR* host) { return std::u16string(host == nullptr ? u"" : host); }

// The session offered on the first handshake with a gateway: made from fixed fields (protocol 0x0301, id
// 01 00 00 00, the runtime's session-id context). Our TLS 1.2 floor keeps the library from offering it,
// so that first handshake is a full one.
SSL_SESSION* MakePlaceholderSession() {
    static const unsigned char kId[] = {1, 0, 0, 0};
    static const unsigned char kContext[] = {'Q', 'u', 'o', 'r', 'b', 'e', 'l'};
    // The caller owns the one reference that a new session starts with; in GetGatewaySession it
    // passes into the holder.
    SSL_SESSION* session = SSL_SESSION_new();
    if (session == nullptr) return nullptr;
    // The setters copy the bytes they are given, so the static arrays stay ours. If one of them
    // fails, the half-filled session is freed and the caller gets null.
    if (SSL_SESSION_set_protocol_version(session, 0x0301) != 1 || SSL_SESSION_set1_id(session, kId, sizeof kId) != 1 ||
        SSL_SESSION_set1_id_context(session, kContext, sizeof kContext) != 1) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    // The longest timeout a 32-bit value can hold keeps the placeholder from ageing out while it
    // sits in the cache.
    SSL_SESSION_set_timeout(session, INT32_MAX);
    return session;
}

// "SDATA": Base64 of the other client's public-key hash.
std::vector<BYTE> DecodeKeyHash(std::string_view text) {
    // Base64 turns 4 characters into 3 bytes, and the extra 3 make up for the rounding down. A
    // 32-byte hash comes as 44 characters: 44 * 3 / 4 + 3 = 36 bytes of room, of which 32 are kept
    // below.
    std::vector<BYTE> bytes(text.size() * 3 / 4 + 3);
    const int decoded = JUXBase64Decode(text.data(), int(text.size()), bytes.data(), int(bytes.size()));
    // A decoder result of zero, below zero or beyond the buffer becomes an empty vector.
    // OnP2PStream reads an empty hash as "no key known" and refuses the stream, so malformed text
    // never leads to a handshake.
    bytes.resize(decoded > 0 && size_t(decoded) <= bytes.size() ? size_t(decoded) : 0);
    return bytes;
}

// Takes ownership of the stream: it is aborted with the reason first and then deleted, so the
// caller must not touch it afterwards. Null is accepted, since OnConnectorResult reports failures
// without a stream.
void CloseStream(CJUXStream* stream, const WCHAR* reason) {
    if (stream == nullptr) return;
    stream->Abort(reason);
    delete stream;
}

}  // namespace

// Creates the connectors of the broker, starts their threads and hands them to the collector.
class CDefaultConnectorStarter : public IConnectorStarter {
public:
    // The owner is not owned; connectors get pointers to its TLS contexts, so the broker must
    // outlive them. Stop sees to that by deleting the collector before it frees the contexts.
    explicit CDefaultConnectorStarter(CConnectivity* owner) : m_owner(owner) {}

    // Secures a direct stream that already exists. The raw pointer goes into the parameters and
    // belongs to the connector from then on, also when its thread cannot be started.
    void SecureP2P(uint64_t clientId, CJUXStream* stream, uint32_t flags, uint32_t type,
                   const std::vector<BYTE>& keyHash) override {
        CClientConnector::Params params = Common(clientId, type, flags);
        params.rawStream = stream;
        params.keyHash = keyHash;
        Launch(std::move(params));
    }
    // Opens a relayed connection from this side: the connector dials the other client's gateway
    // and names the target by client id and database id. No key hash is passed, unlike in the two
    // other cases.
    void RelayOutgoing(uint64_t clientId, uint32_t dbId, uint32_t flags, const TJUXStringW& otherGateway,
                       const TJUXStringW& ownGateway) override {
        CClientConnector::Params params = Common(clientId, kClientConnectionRelayed, flags);
        params.dbId = dbId;
        params.connectGateway = otherGateway;
        params.ownGateway = ownGateway;
        Launch(std::move(params));
    }
    // Answers a relay request that came over our own gateway, so the gateway to dial and our own
    // gateway are the same. The relay id from the request ties this connection to the waiting one.
    void RelayIncoming(uint64_t clientId, uint32_t flags, const std::string& relayId, const TJUXStringW& ownGateway,
                       const std::vector<BYTE>& keyHash) override {
        CClientConnector::Params params = Common(clientId, kClientConnectionRelayed, flags);
        params.relayId = relayId;
        params.connectGateway = ownGateway;
        params.ownGateway = ownGateway;
        params.keyHash = keyHash;
        Launch(std::move(params));
    }

private:
    // Fills the fields that the three kinds of connector share. The broker calls it with
    // m_sessionLock held and it takes m_authLock inside, so no code may take m_sessionLock while
    // it holds m_authLock.
    CClientConnector::Params Common(uint64_t clientId, uint32_t type, uint32_t flags) {
        CClientConnector::Params params;
        params.callback = m_owner;
        params.context = &m_owner->m_context;
        params.relayContext = &m_owner->m_relayContext;
        params.ownClientId = m_owner->GetClientId();
        params.otherClientId = clientId;
        params.type = type;
        params.flags = flags;
        {
            std::lock_guard guard(m_owner->m_authLock);
            // Copied into a std::string under the lock, so the connector thread has its own text
            // and does not depend on a later Start changing m_service.
            params.service = std::string(m_owner->m_service.CStr(), size_t(m_owner->m_service.GetLength()));
        }
        params.gatewayPort = m_owner->m_gatewayPort;
        return params;
    }
    void Launch(CClientConnector::Params params) {
        // The unique_ptr covers both early returns below: a connector that cannot start, or that
        // the collector does not take, is destroyed on leaving.
        auto connector = std::make_unique<CClientConnector>(std::move(params));
        if (!connector->Start()) {
            JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CConnectivity", "Cannot start a connector thread.");
            return;  // its destruction closes a direct stream it holds
        }
        // The collector stops only after the broker's stopping flag was set under the session lock that
        // this start runs under, so it always takes the connector.
        if (m_owner->m_collector == nullptr || m_owner->m_collector->Add(connector.get()) != 0) return;
        // The collector has taken the pointer and deletes the connector later; keeping it here
        // would delete it twice.
        connector.release();
    }

    CConnectivity* m_owner;
};

CConnectivity::CConnectivity(IConnectivityCB* callback) : m_callback(callback) { CJUXLockedHeap::Init(); }

// A starter set before Start stays in place, because Start creates the default one only when none
// is there.
void CConnectivity::SetConnectorStarterForTesting(std::unique_ptr<IConnectorStarter> starter) {
    std::lock_guard guard(m_sessionLock);
    m_starter = std::move(starter);
}

// Copies the entry out under the lock; on false, *entry is left as it was.
bool CConnectivity::PendingForTesting(uint64_t clientId, PendingConnection* entry) {
    std::lock_guard guard(m_sessionLock);
    auto found = m_pending.find(clientId);
    if (found == m_pending.end()) return false;
    *entry = found->second;
    return true;
}

uint32_t CConnectivity::NatRetryIntervalForTesting() {
    std::lock_guard guard(m_natLock);
    return m_natInterval;
}

// Stop can run on a broker that never started or was already stopped, since each of its steps
// checks for null or works on empty state. The destructor must not run on one of the broker's own
// threads, because Stop refuses there.
CConnectivity::~CConnectivity() { Stop(); }

// Builds the parts in the order of their dependence: identity, TLS contexts, KP2P client, timers,
// collector, connector starter and last the gateway thread, whose messages use all the others. A
// failure undoes what was built before it, so a later Start can try again.
DWORD CConnectivity::Start(const GatewayStartParams& params) {
    {
        std::shared_lock guard(m_threadLock);
        if (m_thread != nullptr) return JUX_E_ALREADY_EXISTS;
    }
    // Checked before any member changes, so a rejected call leaves the former identity in place. A
    // client id of 0 stands for "no identity" here, as it does in OnAuthResponse.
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
        // Stop leaves this flag set; clearing it is what lets the same broker be started again.
        m_stopping = false;
        m_currentGateway = TJUXStringW();
    }

    // The chain stops at the first failure, and a null host key makes it false before the next
    // block dereferences the key.
    bool loaded = m_context.Create() && m_context.AttachCertStore(params.certStore) && params.hostKey != nullptr;
    if (loaded) {
        TJUXByteBuffer key;
        // The encoded key exists only inside this block: it is handed to the context and then
        // wiped below, whether UseCertificate accepted it or not.
        loaded = params.hostKey->EncodePrivateKey(&key) > 0 &&
                 m_context.UseCertificate(params.hostCertificate, params.hostCertificateLength, key.GetData(),
                                          size_t(key.GetLength()));
        // The private key leaves no copy behind in the ordinary heap.
        if (key.GetData() != nullptr) OPENSSL_cleanse(key.GetData(), size_t(key.GetLength()));
    }
    if (loaded) {
        // A second context for the TLS connection to a relaying gateway. It gets the certificate
        // store but not the host certificate, which is loaded only into m_context for use between
        // clients.
        loaded = m_relayContext.Create() && m_relayContext.AttachCertStore(params.certStore);
        // No byte behind a gateway's TLS end may leave the socket that the end-to-end handshake goes on with.
        if (loaded) SSL_CTX_set_read_ahead(m_relayContext.Handle(), 0);
    }
    if (!loaded) {
        m_context.Free();
        m_relayContext.Free();
        return JUX_E_INVALID_PARAMETER;
    }
    // Set before any connector can start, because Common reads it without a lock.
    m_gatewayPort = params.gatewayPort;

    // A factory, when one is set, supplies the KP2P client in place of the real one.
    m_kp2p = m_kp2pFactory ? m_kp2pFactory(this) : std::make_unique<CJUXKP2PClient>(this);
    if (const DWORD error = m_kp2p->Start(); error != 0) {
        m_kp2p.reset();
        m_context.Free();
        m_relayContext.Free();
        return error;
    }
    {
        std::lock_guard guard(m_natLock);
        // The NAT timer is created but not started: it has nothing to retry before a login. Its
        // first period has its own length, and m_natInterval is used from the first reported
        // failure on.
        m_natInterval = kNatRetryIntervalMs;
        m_natTimer = std::make_unique<ClientUtils::CTimer>(this, kNatRetryFirstMs, 0);
        // The address is also kept in an atomic so that OnTimer can recognise its caller without
        // m_natLock. StopNatTimerLocked holds that lock while it waits for the timer's thread, so
        // taking it in OnTimer could block both.
        m_natTimerId.store(m_natTimer.get(), std::memory_order_release);
        m_natStopped = false;
    }
    // Unlike the NAT timer this one runs from Start to Stop, since OnTimer answers true for it.
    // With a jitter of 0 each period has exactly the base length.
    m_expiryTimer = std::make_unique<ClientUtils::CTimer>(this, kExpiryPeriodMs, 0);
    m_expiryTimerId.store(m_expiryTimer.get(), std::memory_order_release);
    m_expiryTimer->Start();
    m_collector = std::make_unique<CGarbageCollector>();
    m_collector->StartCollecting();
    {
        std::lock_guard guard(m_sessionLock);
        if (m_starter == nullptr) m_starter = std::make_unique<CDefaultConnectorStarter>(this);
    }

    auto thread = std::make_unique<CGatewayThread>(this, &m_context, params.gatewaySource, params.gatewayPort, m_fetch);
    // The raw pointer stays usable after the move below and lets the thread be started without
    // holding m_threadLock.
    CGatewayThread* started = thread.get();
    {
        std::unique_lock guard(m_threadLock);
        // Published before the thread starts: OnGatewayConnected sends the login through m_thread
        // and would skip it if the pointer were still null.
        m_thread = std::move(thread);
    }
    if (!started->Start()) {
        std::unique_ptr<CGatewayThread> failed;
        {
            std::unique_lock guard(m_threadLock);
            // Taken out under the lock but destroyed after it, so that m_threadLock is not held
            // during the destruction. Stop then finds no gateway thread and takes down only the
            // parts built before it.
            failed = std::move(m_thread);
        }
        failed.reset();
        Stop();
        return JUX_E_UNEXPECTED;
    }
    return 0;
}

// True on a thread that Stop would have to wait for. Threads that are not CJUXThreads have no
// current object and give false.
bool CConnectivity::OnOwnThread() {
    CJUXThread* current = CJUXThread::GetCurrent();
    if (current == nullptr) return false;
    {
        std::shared_lock guard(m_threadLock);
        if (current == m_thread.get()) return true;
    }
    // The collector and the timers are compared by pointer. Connectors, socket handlers and the
    // KP2P client's thread are recognised by type or name, because the broker has no pointer to
    // each of them; such a thread of another broker therefore counts as well.
    return current == m_collector.get() || current == m_natTimerId.load(std::memory_order_acquire) ||
           current == m_expiryTimerId.load(std::memory_order_acquire) ||
           dynamic_cast<CClientConnector*>(current) != nullptr || dynamic_cast<CZELVConnector*>(current) != nullptr ||
           dynamic_cast<CTCPSockHandler*>(current) != nullptr || std::string_view(current->Name()) == "CJUXKP2PClient";
}

// Ends the parts in an order in which no running thread can still reach a destroyed one: no new
// starts, then the gateway thread, the collector with its connectors, the timers, the KP2P client
// and last the TLS contexts. Each wait happens without m_sessionLock, m_threadLock or m_natLock,
// because the threads waited for take these locks in their callbacks.
void CConnectivity::Stop() {
    // Stop waits for these threads: on one of them it would wait for itself.
    if (OnOwnThread()) {
        JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CConnectivity", "Stop called on a thread it waits for.");
        assert(false && "CConnectivity::Stop on one of its own threads");
        return;
    }
    JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "CConnectivity", "Stopping connectivity...");
    {
        std::lock_guard guard(m_sessionLock);
        // From here on, code that takes m_sessionLock sees the flag: new attempts are refused, and
        // streams that still arrive are closed instead of reported.
        m_stopping = true;
        m_pending.clear();
    }
    std::unique_ptr<CGatewayThread> thread;
    {
        std::unique_lock guard(m_threadLock);
        // Moved out so that the join below runs without m_threadLock, which the gateway thread
        // takes while it handles messages. SendToGateway finds null from now on and returns an
        // error.
        thread = std::move(m_thread);
    }
    if (thread != nullptr) {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "CConnectivity", "Stopping gateway thread...");
        thread.reset();  // joins; "CLOSE" goes out on an open connection
    }
    if (m_collector != nullptr) {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "ConnLib", "CConnectivity", "Stopping garbage collector...");
        m_collector.reset();  // deletes the connectors still there, aborting what they wait on
    }
    // KP2P callbacks no longer touch the NAT timer; then the timers end (the NAT timer's callback still
    // finds the KP2P client), then the KP2P client.
    std::unique_ptr<ClientUtils::CTimer> natTimer;
    {
        std::lock_guard guard(m_natLock);
        // OnNATDiscoverySucceeded and OnNATDiscoveryFailed check this flag under the same lock, so
        // a late result neither touches the timer nor reaches the callback.
        m_natStopped = true;
        natTimer = std::move(m_natTimer);
    }
    natTimer.reset();
    m_expiryTimer.reset();
    // Cleared only after both timer threads have ended: a callback still running until then has to
    // recognise its timer.
    m_natTimerId.store(nullptr, std::memory_order_release);
    m_expiryTimerId.store(nullptr, std::memory_order_release);
    m_kp2p.reset();
    // Comes after the gateway thread has ended, so it can no longer store a new session behind the
    // clearing.
    ClearSessionCache();
    // Sessions that count as expired at the given time are removed. The latest time a long can
    // hold makes that cover sessions whose timeout has not yet passed.
    if (m_context.Handle() != nullptr) SSL_CTX_flush_sessions(m_context.Handle(), LONG_MAX);
    m_context.Free();
    if (m_relayContext.Handle() != nullptr) SSL_CTX_flush_sessions(m_relayContext.Handle(), LONG_MAX);
    m_relayContext.Free();
}

void CConnectivity::GetAuthTicket(TJUXSecureStringA& ticket) {
    std::lock_guard guard(m_ticketLock);
    ticket = m_ticket;
}

// Hands one message to the gateway thread. A result of 0 means that it was passed on, not that it
// reached the gateway. The shared lock is held throughout, so Stop cannot take the thread away in
// the middle of the call.
DWORD CConnectivity::SendToGateway(const char* text, uint32_t length) {
    if (m_sendHook) {
        m_sendHook(std::string_view(text, length));
        return 0;
    }
    std::shared_lock guard(m_threadLock);
    // Until the login has been handed over other messages are refused, so none of them can go out
    // ahead of it on a new connection.
    if (m_thread == nullptr || !m_loginSent.load(std::memory_order_acquire)) return JUX_E_UNEXPECTED;
    CGatewayThread::State state = m_thread->GetState();
    if (state == CGatewayThread::State::kStopped) return JUX_E_UNEXPECTED;
    m_thread->Send(text, length);
    return 0;
}

// Drops the result, for messages whose loss is covered elsewhere, such as by the deadline of a
// pending connection.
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
    // Nothing is cached on failure, so the next call tries again.
    if (placeholder == nullptr) return nullptr;
    auto* holder = new GatewaySessionHolder;
    holder->session.session = placeholder;
    holder->references = 2;  // the cache's and the caller's
    m_sessions[Key(host)] = holder;
    return holder;
}

// Replaces the cached session of a host with one from a finished handshake. A null wrapper or an
// empty one leaves the cached session in place.
void CConnectivity::StoreGatewaySession(const WCHAR* host, std::unique_ptr<JUXSSLSession> session) {
    if (session == nullptr || session->session == nullptr) return;
    std::lock_guard guard(m_sessionLock);
    auto& slot = m_sessions[Key(host)];
    // Only the cache's reference is dropped. If a borrower still has the old holder, the count
    // goes from 2 to 1 and the borrower's release deletes it.
    if (slot != nullptr && --slot->references == 0) delete slot;
    slot = new GatewaySessionHolder;
    // Moves the session out of the wrapper and leaves null there, so that only the new holder has
    // it when the wrapper is destroyed.
    slot->session.session = std::exchange(session->session, nullptr);
    slot->references = 1;
}

void CConnectivity::ReleaseGatewaySession(GatewaySessionHolder* holder) {
    if (holder == nullptr) return;
    std::lock_guard guard(m_sessionLock);
    if (--holder->references == 0) delete holder;
}

// Gives up the cache's reference to each holder. One that is still lent out survives until
// ReleaseGatewaySession brings its count to 0.
void CConnectivity::ClearSessionCache() {
    std::lock_guard guard(m_sessionLock);
    for (auto& [host, holder] : m_sessions) {
        if (--holder->references == 0) delete holder;
    }
    m_sessions.clear();
}

// ---- Gateway connection ----

void CConnectivity::OnGatewayConnected(const WCHAR* host, const JUXSocketAddress& localAddress) {
    {
        std::lock_guard guard(m_sessionLock);
        // A non-empty gateway name is the sign of a live connection that the set-up methods test,
        // so they accept requests from here on, even before the login is answered.
        m_currentGateway = TJUXStringW(host);
    }
    // Kept for OnAuthResponse, which gives it to the KP2P client once the client id is confirmed.
    m_localAddress = localAddress;
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Gateway connected (%S).", host);
    m_callback->OnGatewayConnected(host);
    TJUXStringA extra;
    // Asked for before m_authLock is taken, so the callback runs without it.
    m_callback->GetExtraAuthHeaders(extra);
    TJUXSecureStringA login;
    {
        std::lock_guard guard(m_authLock);
        // The credentials are read together under m_authLock, so the login cannot pair a new
        // service or code with an old one.
        login = WriteGatewayLogin(std::string_view(m_service.CStr(), size_t(m_service.GetLength())),
                                  m_clientId.load(std::memory_order_acquire), m_authCode,
                                  m_dbId.load(std::memory_order_acquire),
                                  std::string_view(extra.CStr(), size_t(extra.GetLength())));
    }
    {
        std::shared_lock guard(m_threadLock);
        if (m_thread != nullptr) m_thread->Send(login.CStr(), size_t(login.GetLength()), true);
    }
    // Set only after the login was handed to the thread; setting it sooner would let SendToGateway
    // put another message first.
    m_loginSent.store(true, std::memory_order_release);
}

// Brings the broker back to its state before the connection. Pending connections stay and run into
// their deadline; a relay fallback is refused as long as there is no current gateway.
void CConnectivity::OnGatewayDisconnected(uint32_t reason) {
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Gateway disconnected, reason = %u.", reason);
    {
        std::lock_guard guard(m_natLock);
        StopNatTimerLocked();
    }
    // The KP2P listener goes back to waiting for an address.
    if (m_kp2p != nullptr) m_kp2p->SetLocalAddress(kJUXAddressNone4, 0);
    {
        std::lock_guard guard(m_sessionLock);
        // Comes after the NAT timer was stopped; from here on new direct and relayed attempts get
        // JUX_E_INVALID_PARAMETER until the next connection.
        m_currentGateway = TJUXStringW();
    }
    m_loginState.store(kGatewayLoginNone, std::memory_order_release);
    m_loginSent.store(false, std::memory_order_release);
    m_callback->OnGatewayDisconnected(reason);
}

// Settles the login: RESULT 0 together with a client id other than 0 is success, and the rest is a
// refusal. On success the identity is stored first, then the KP2P client gets it, and only then
// does discovery start.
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
            // Done after a successful login and not on mere connection, so a gateway that accepts
            // connections but refuses logins does not reset the count.
            if (m_thread != nullptr) m_thread->ResetAttempts();
        }
        if (GetMessageInt(message, "UPGRADE") != 0) {
            const uint32_t dbId = uint32_t(GetMessageInt(message, "DBID"));
            if (dbId == 0) {
                // 0 means "none handed out": keeping it would replace the authentication code with nothing.
                JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CConnectivity", "Gateway handed out DB id 0: ignored.");
            } else if (m_callback->OnDBIdAssigned(dbId)) {
                std::lock_guard guard(m_authLock);
                // The accepted database id takes the place of the authentication code, so later
                // logins send an empty code with the id. If the callback returns false, both keep
                // their old values and the next login repeats them.
                m_authCode = TJUXSecureStringA();
                m_dbId.store(dbId, std::memory_order_release);
            }
        }
        // Discovery needs the local address and the confirmed id, so this must come before
        // TriggerDiscovery.
        if (m_kp2p != nullptr) m_kp2p->SetLocalAddress(m_localAddress, clientId);
        // Logged in before discovery starts: its failure, which may come at once, restarts the retries.
        m_loginState.store(state, std::memory_order_release);
        std::lock_guard guard(m_natLock);
        if (!m_natStopped && m_natTimer != nullptr && m_kp2p != nullptr) {
            // A new login begins the growing retry interval from its lowest value, whatever
            // earlier failures made of it.
            m_natInterval = kNatRetryIntervalMs;
            JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Starting NAT discovery.");
            m_kp2p->TriggerDiscovery();
            m_natTimer->Start();
        }
    }
    // Needed for a refusal; a successful login has already stored the same value above.
    m_loginState.store(state, std::memory_order_release);
    // m_natLock has been released by now, so the callback may lead to calls that take it.
    m_callback->OnGatewayAuthenticated(state == kGatewayLoginAuthenticated);
}

void CConnectivity::OnAuthTicketMessage(std::string_view message) {
    const std::string_view ticket = GetMessageStringView(message, "TICKET");
    TJUXSecureStringA secure;
    // Copied by length into a secure string, because the view points into the message and has no
    // terminator of its own.
    secure.AppendText(ticket.data(), int64_t(ticket.size()));
    bool changed = false;
    {
        std::lock_guard guard(m_ticketLock);
        // A ticket that is sent again unchanged causes no callback. The comparison and the store
        // share one lock, so GetAuthTicket sees either the old or the new ticket.
        changed = !(m_ticket == secure);
        if (changed) m_ticket = secure;
    }
    if (changed) m_callback->OnAuthTicket(secure.CStr());
}

// Dispatches one gateway message by its name. Messages that concern connection set-up and
// keep-alive end here; the others go on to the callback, including P2P_PROTO_DATA and AUTH_TICKET
// after their own handling.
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
        // A cookie of 0 gets no answer, since there is nothing to echo.
        if (cookie != 0) SendText(WriteKeepAliveResponse(cookie));
    } else if (IsGatewayMessage(message, "KEEPALIVE_RESPONSE")) {
        // Nothing to do: any bytes from the gateway show that it is there.
    } else if (IsGatewayMessage(message, "P2P_CONNECT_RESPONSE")) {
        // A hash that does not decode arrives as an empty vector and is stored like that, so a
        // later stream for this client is refused.
        OnPublicKeyHash(uint64_t(GetMessageInt64(message, "TARGETID")),
                        DecodeKeyHash(GetMessageStringView(message, "SDATA")));
    } else if (IsGatewayMessage(message, "P2P_CONNECT_FAILED")) {
        OnP2PStreamFailed(uint64_t(GetMessageInt64(message, "TARGETID")));
    } else if (IsGatewayMessage(message, "P2P_CONNECT_REQUEST")) {
        AcceptP2PRequest(uint64_t(GetMessageInt64(message, "TARGETID")), uint32_t(GetMessageInt(message, "FLAGS")),
                         DecodeKeyHash(GetMessageStringView(message, "SDATA")));
    } else if (IsGatewayMessage(message, "RELAY_REQUEST")) {
        StartRelayIncoming(uint64_t(GetMessageInt64(message, "TARGETID")), uint32_t(GetMessageInt(message, "FLAGS")),
                           GetMessageString(message, "RELAYID"), DecodeKeyHash(GetMessageStringView(message, "SDATA")));
    } else {
        if (IsGatewayMessage(message, "P2P_PROTO_DATA")) {
            const std::vector<BYTE> packet = GetMessageBlob(message);
            // An empty packet is not worth a call, and the KP2P client is missing when the broker
            // was not started.
            if (!packet.empty() && m_kp2p != nullptr) {
                // A ping list sent from here ends when the gateway thread is asked to stop: Stop never waits it out.
                auto* gateway = dynamic_cast<CGatewayThread*>(CJUXThread::GetCurrent());
                m_kp2p->HandleControlMessage(packet.data(), packet.size(),
                                             gateway != nullptr ? gateway->StopEvent() : nullptr);
            }
        }
        if (IsGatewayMessage(message, "AUTH_TICKET")) OnAuthTicketMessage(message);
        m_callback->OnGatewayMessage(text, length);
    }
}

// ---- Connection set-up ----

DWORD CConnectivity::ConnectClient(const TJUXStringW& gateway, uint64_t clientId, uint32_t dbId, uint32_t flags,
                                   uint32_t mode) {
    // The direct bit decides the first step. With both bits set the relay is kept for later: it is
    // tried when the direct attempts have failed or expired. Without the direct bit the relay
    // starts at once and no pending entry is made.
    if ((mode & kModeDirect) != 0) return ConnectP2P(gateway, clientId, dbId, flags, mode);
    std::lock_guard guard(m_sessionLock);
    return StartRelayOutgoingLocked(clientId, dbId, flags, gateway);
}

// Records the attempt and asks the gateway to contact the other client. A result of 0 only means
// that the attempt is under way; its outcome comes through OnP2PStream, OnP2PStreamFailed or
// ExpirePendingConnections.
DWORD CConnectivity::ConnectP2P(const TJUXStringW& gateway, uint64_t clientId, uint32_t dbId, uint32_t flags,
                                uint32_t mode) {
    uint32_t attempts = 0;
    {
        std::lock_guard guard(m_sessionLock);
        if (m_stopping) return JUX_E_UNEXPECTED;
        if (m_currentGateway.IsEmpty()) return JUX_E_INVALID_PARAMETER;
        // Created on first use. A second call for the same client joins the entry: it overwrites
        // the gateway, flags and mode, raises attempts from 1 to 2 and renews the deadline.
        PendingConnection& entry = m_pending[clientId];
        entry.gateway = gateway;
        entry.flags = flags;
        entry.mode = mode;
        entry.dbId = dbId;
        entry.attempts += 1;
        entry.deadline = GetTickCount64() + kPendingLifetimeMs;
        entry.relayFallback = true;
        // Copied for the log, because the entry may be gone once the lock is released. The entry
        // exists before the request is sent, so even an immediate answer finds it.
        attempts = entry.attempts;
    }
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity",
            "Trying to set up a P2P connection with clientID=%llu (outgoing, %u pending).", clientId, attempts);
    // Its outcome arrives as a message, a KP2P stream or the deadline; a failed send changes nothing.
    SendText(WriteP2PConnectRequest(clientId, dbId, gateway, flags));
    return 0;
}

// Prepares for a stream that the other client starts; nothing is sent back from here. If an
// outgoing attempt to the same client is pending, the two share the entry, and its gateway, mode
// and database id are kept.
void CConnectivity::AcceptP2PRequest(uint64_t clientId, uint32_t flags, std::vector<BYTE> keyHash) {
    std::lock_guard guard(m_sessionLock);
    if (m_stopping) return;
    PendingConnection& entry = m_pending[clientId];
    entry.flags = flags;
    entry.keyHash = std::move(keyHash);
    entry.attempts += 1;
    entry.deadline = GetTickCount64() + kPendingLifetimeMs;
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity",
            "Trying to set up a P2P connection with clientID=%llu (incoming, %u pending).", clientId, entry.attempts);
}

void CConnectivity::OnPublicKeyHash(uint64_t clientId, std::vector<BYTE> keyHash) {
    std::lock_guard guard(m_sessionLock);
    if (m_stopping) return;
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Public key hash received for clientID=%llu.",
            clientId);
    // Looked up with find and not with [], so a hash for a client that nobody asked for creates no
    // entry.
    auto found = m_pending.find(clientId);
    if (found == m_pending.end()) {
        JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CConnectivity",
                "No pending connection for clientID=%llu (hash received).", clientId);
        return;
    }
    found->second.keyHash = std::move(keyHash);
}

// Owns the stream on every path: it is closed here or passed on to be secured. It needs a pending
// entry with the other client's key hash, which came in the connect request or in the response to
// ours.
void CConnectivity::OnP2PStream(uint64_t clientId, CJUXStream* stream, bool isZelv) {
    std::lock_guard guard(m_sessionLock);
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "P2P stream succeeded (clientID = %llu, %s).", clientId,
            isZelv ? "ZELV" : "TCP");
    auto found = m_pending.find(clientId);
    if (m_stopping || found == m_pending.end()) {
        JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CConnectivity", "No pending connection for clientID = %llu.",
                clientId);
        CloseStream(stream, u"No pending connection.");
        return;
    }
    if (found->second.keyHash.empty()) {
        // Without the other's key no handshake can prove who is there: nothing unauthenticated goes up.
        JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity",
                "No public key hash info is available for clientID = %llu.", clientId);
        CloseStream(stream, u"No public key hash.");
        return;
    }
    // The entry stays until the connector reports.
    SecureP2PStreamLocked(clientId, stream, found->second.flags, isZelv ? kClientConnectionZelv : kClientConnectionTcp,
                          found->second.keyHash);
}

// Counts as one failed direct attempt. The ZELV type only selects the branch for direct
// connections in OnConnectorResult; the TCP type would lead to the same one.
void CConnectivity::OnP2PStreamFailed(uint64_t clientId) {
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "P2P stream failed (clientID = %llu).", clientId);
    OnConnectorResult(nullptr, clientId, kClientConnectionZelv, 0);
}

// Called with m_sessionLock held. It takes the stream in each case, so an error result means that
// the stream has already been closed.
DWORD CConnectivity::SecureP2PStreamLocked(uint64_t clientId, CJUXStream* stream, uint32_t flags, uint32_t type,
                                           const std::vector<BYTE>& keyHash) {
    if (m_stopping) {
        CloseStream(stream, u"Stopping.");
        return JUX_E_UNEXPECTED;
    }
    if (m_currentGateway.IsEmpty()) {
        CloseStream(stream, u"No gateway connection.");
        return JUX_E_INVALID_PARAMETER;
    }
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Securing P2P connection with clientID=%llu.",
            clientId);
    if (m_starter == nullptr) {
        CloseStream(stream, u"No connector.");
        return JUX_E_UNEXPECTED;
    }
    m_starter->SecureP2P(clientId, stream, flags, type, keyHash);
    return 0;
}

// Called with m_sessionLock held, which keeps the stopping flag and the current gateway unchanged
// until the connector has been started. The gateway argument is the other client's; ours comes
// from m_currentGateway.
DWORD CConnectivity::StartRelayOutgoingLocked(uint64_t clientId, uint32_t dbId, uint32_t flags,
                                              const TJUXStringW& gateway) {
    if (m_stopping) return JUX_E_UNEXPECTED;
    if (m_currentGateway.IsEmpty()) return JUX_E_INVALID_PARAMETER;
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity",
            "Trying to set up a relayed connection with clientID=%llu (outgoing) through gateway %S.", clientId,
            gateway.CStr());
    if (m_starter == nullptr) return JUX_E_UNEXPECTED;
    m_starter->RelayOutgoing(clientId, dbId, flags, gateway, m_currentGateway);
    return 0;
}

// Needs no pending entry, since the request itself brings the relay id and the other client's key
// hash.
DWORD CConnectivity::StartRelayIncoming(uint64_t clientId, uint32_t flags, const std::string& relayId,
                                        std::vector<BYTE> keyHash) {
    std::lock_guard guard(m_sessionLock);
    if (m_stopping) return JUX_E_UNEXPECTED;
    if (m_currentGateway.IsEmpty()) return JUX_E_INVALID_PARAMETER;
    JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity",
            "Trying to set up a relayed connection with clientID=%llu (incoming) through gateway %S.", clientId,
            m_currentGateway.CStr());
    if (m_starter == nullptr) return JUX_E_UNEXPECTED;
    m_starter->RelayIncoming(clientId, flags, relayId, m_currentGateway, keyHash);
    return 0;
}

// Takes the result of one attempt: a stream means success and null means failure. The callback
// runs with m_sessionLock held, so Stop cannot set its flag until it returns, and no connection is
// reported after that.
void CConnectivity::OnConnectorResult(CJUXStream* stream, uint64_t clientId, uint32_t type, uint32_t flags) {
    std::lock_guard guard(m_sessionLock);
    if (m_stopping) {
        CloseStream(stream, u"Stopping.");
        return;
    }
    if (stream != nullptr) {
        // One direct success settles the matter for this client, so the entry goes even if more
        // attempts are counted. A relayed success leaves it alone.
        if (type == kClientConnectionTcp || type == kClientConnectionZelv) m_pending.erase(clientId);
        m_callback->OnClientConnected({stream, clientId, type, flags});
        return;
    }
    auto found = m_pending.find(clientId);
    if ((type == kClientConnectionTcp || type == kClientConnectionZelv) && found != m_pending.end()) {
        PendingConnection& entry = found->second;
        // The check keeps the unsigned count from wrapping below 0.
        if (entry.attempts > 0) entry.attempts -= 1;
        JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity",
                "P2P connection setup failed with clientID=%llu (%u pending).", clientId, entry.attempts);
        // Another attempt can still succeed, so nothing is reported yet. With two attempts the
        // first failure leaves 1 and returns here; the second leaves 0 and goes on to the relay or
        // the failure report.
        if (entry.attempts > 0) return;
        bool relayed = false;
        if (entry.relayFallback && (entry.mode & kModeRelay) != 0) {
            entry.mode &= ~kModeRelay;
            // Copied because the erase below destroys the entry that the relay's parameters come
            // from.
            const PendingConnection copy = entry;
            m_pending.erase(found);
            // A relay that starts reports its own result later. Only if it cannot start is the
            // failure reported now, so the caller does not get two answers.
            relayed = StartRelayOutgoingLocked(clientId, copy.dbId, copy.flags, copy.gateway) == 0;
        } else {
            m_pending.erase(found);
        }
        if (!relayed) m_callback->OnClientConnectFailed(clientId);
        return;
    }
    // Reached by failed relays, which have no further fallback, and by direct failures whose entry
    // is already gone.
    m_callback->OnClientConnectFailed(clientId);
}

// Runs on the expiry timer, so an entry can outlive its deadline by up to about one timer period.
// It goes by time alone, whatever the number of attempts still counted.
void CConnectivity::ExpirePendingConnections() {
    std::lock_guard guard(m_sessionLock);
    const uint64_t now = GetTickCount64();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // A deadline equal to the current tick counts as expired: with a deadline of 5000 the
        // entry stays at tick 4999 and goes at 5000.
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        // Entry and key are copied first, because the erase invalidates both; its return value
        // carries the loop on to the next element.
        const PendingConnection entry = it->second;
        const uint64_t clientId = it->first;
        it = m_pending.erase(it);
        if (entry.relayFallback && (entry.mode & kModeRelay) != 0) {
            StartRelayOutgoingLocked(clientId, entry.dbId, entry.flags, entry.gateway);
        }
    }
}

DWORD CConnectivity::SendP2PData(const BYTE* bytes, size_t length) {
    const std::string message = WriteP2PProtoData(bytes, length);
    return SendToGateway(message.data(), uint32_t(message.size()));
}

// ---- NAT discovery ----

void CConnectivity::StopNatTimerLocked() {
    // The caller holds m_natLock. Stop waits for the timer's thread unless this is that thread,
    // which is why OnTimer must not take the lock itself.
    if (m_natTimer != nullptr) m_natTimer->Stop();
}

void CConnectivity::OnNATDiscoverySucceeded() {
    {
        std::lock_guard guard(m_natLock);
        if (m_natStopped) return;
        // Discovery has its answer, so no retry is due. The callback follows after the lock is
        // released.
        StopNatTimerLocked();
    }
    m_callback->OnNATDiscoveryResult(true);
}

// Reports the failure and then plans the next try. The lock is released for the callback, so the
// conditions are tested again afterwards: a Stop or a disconnect may have come in between.
void CConnectivity::OnNATDiscoveryFailed() {
    {
        std::lock_guard guard(m_natLock);
        if (m_natStopped) return;
        StopNatTimerLocked();
    }
    m_callback->OnNATDiscoveryResult(false);
    std::lock_guard guard(m_natLock);
    // A failure that arrives after the gateway connection ended retries nothing: the next login starts anew.
    if (m_natStopped || m_natTimer == nullptr || LoginState() != kGatewayLoginAuthenticated) return;
    // Set before Start, because the timer reads its base when a period begins. The current
    // interval is used first and doubled afterwards: an interval of 1000 with a cap of 3000, say,
    // would give waits of 1000, 2000, 3000 and 3000.
    m_natTimer->SetBase(m_natInterval);
    // This also works on the timer's own thread, when TriggerDiscovery fails at once: Start there
    // takes back the stop requested above and re-arms the timer, so another period follows
    // although OnTimer returns false.
    m_natTimer->Start();
    m_natInterval = std::min(m_natInterval * 2, kNatRetryMaxMs);
}

bool CConnectivity::OnTimer(ClientUtils::CTimer* timer) {
    // Both stored addresses are null outside a run, so a null timer would otherwise match one of
    // them.
    if (timer == nullptr) return false;
    if (timer == m_expiryTimerId.load(std::memory_order_acquire)) {
        ExpirePendingConnections();
        return true;
    }
    if (timer == m_natTimerId.load(std::memory_order_acquire)) {
        JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CConnectivity", "Retrying NAT discovery.");
        // One try per period: the false below ends the timer, and OnNATDiscoveryFailed starts it
        // again with a longer interval if this try fails too.
        if (m_kp2p != nullptr) m_kp2p->TriggerDiscovery();
    }
    return false;
}
