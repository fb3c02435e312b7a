#include "runtime/net/https_query.h"

#include <openssl/ssl.h>
#include <strings.h>

#include "runtime/openssl/tls_stream.h"
#include "runtime/system/error.h"

namespace {

bool SchemeIs(const TJUXStringA& scheme, const char* name) { return strcasecmp(scheme.CStr(), name) == 0; }

}  // namespace

// The TLS stream of one connection. Once verified it hands its session back as soon as the session can
// be resumed: on TLS 1.3 that is only after a ticket came in with the first data read, and a copy taken
// then stays resumable even when the connection later fails (a failure marks the library's own session
// as not resumable).
class CJUXHTTPQuery::TlsConnection final : public CJUXSSLStream {
public:
    TlsConnection(CJUXStream* socket, const TJUXStringW& name) : CJUXSSLStream(socket, true), m_name(name) {}
    ~TlsConnection() override { OfferSession(); }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Set only once the handshake and the verification succeeded.
    void SetOwner(CJUXHTTPQuery* owner) { m_owner = owner; }

    bool Read(void* buffer, DWORD size, DWORD* count) override {
        const bool ok = CJUXSSLStream::Read(buffer, size, count);
        if (!m_offered) OfferSession();
        return ok;
    }

private:
    void OfferSession() {
        if (m_owner != nullptr) m_offered = m_owner->KeepResumable(GetSession(), m_name);
    }

    CJUXHTTPQuery* m_owner = nullptr;
    bool m_offered = false;
    TJUXStringW m_name;
};

CJUXHTTPQuery::CJUXHTTPQuery(IJUXHTTPQueryClient* client, const WCHAR* serverName, CJUXSSLContext* context,
                             CJUXINetProxy* proxy)
    : CJUXPlainHTTPQuery(client, proxy), m_context(context), m_serverName(serverName) {}

CJUXHTTPQuery::~CJUXHTTPQuery() {
    // The connection goes first: it may still hand its session back to this object.
    CloseConnection(true);
    FreeSession();
}

bool CJUXHTTPQuery::IsSchemeSupported() {
    const bool https = SchemeIs(m_url.scheme, "https");
    if (https != m_secure) {
        CloseConnection(false);
        m_secure = https;
    }
    return https || SchemeIs(m_url.scheme, "http");
}

void CJUXHTTPQuery::DropConnection() {
    CJUXPlainHTTPQuery::DropConnection();
    FreeSession();
}

void CJUXHTTPQuery::FreeSession() {
    m_session.reset();
    m_sessionName.Reset();
}

bool CJUXHTTPQuery::KeepResumable(std::unique_ptr<JUXSSLSession> session, const TJUXStringW& name) {
    if (session == nullptr || session->session == nullptr || SSL_SESSION_is_resumable(session->session) != 1) {
        return false;
    }
    // A connection that outlived a change of server must not hand its session to the new one.
    if (!m_sessionName.IsEmpty() && !name.Equals(m_sessionName)) return false;
    SSL_SESSION* copy = SSL_SESSION_dup(session->session);
    if (copy == nullptr) return false;
    m_session = std::make_unique<JUXSSLSession>(copy);
    m_sessionName = name;
    return true;
}

bool CJUXHTTPQuery::Connect() {
    if (!CJUXPlainHTTPQuery::Connect()) return false;
    if (!m_secure) return true;
    TJUXStringW name = m_serverName;
    if (name.IsEmpty()) name.AssignUtf8String(m_url.host);
    if (m_session != nullptr && !name.Equals(m_sessionName)) FreeSession();

    // The TLS stream takes the socket over and becomes the connection before the handshake, so that an
    // abort from another thread reaches the handshake as well.
    TlsConnection* tls = nullptr;
    {
        CJUXLockGuard guard(&m_connectionLock);
        tls = new TlsConnection(m_inner, name);
        m_inner = tls;
        m_ownsInner = true;
    }
    if (tls->Connect(name.CStr(), m_session.get(), m_context)) {
        std::unique_ptr<JUXSSLSession> current = tls->GetSession();
        const bool resumed = m_session != nullptr && current != nullptr && current->session == m_session->session;
        if (!resumed) {
            // A TLS 1.2 session can be resumed already; a TLS 1.3 one is replaced by the connection later.
            FreeSession();
            KeepResumable(std::move(current), name);
        }
        tls->SetOwner(this);
        return true;
    }
    const DWORD error = tls->GetLastError();
    SetError(error != 0 ? error : JUX_E_SSL_LIBRARY, nullptr, u"Connect");
    ReplaceConnection(nullptr, true, nullptr);
    return false;
}
