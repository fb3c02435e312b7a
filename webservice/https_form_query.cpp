/*
 * Carries the service's form requests over the runtime's HTTPS query. The factory accepts only a
 * TLS context of its own class and builds a form query on it, which forwards its calls to a
 * subclass of the runtime query that narrows the scheme, filters logged request text and can
 * change the time-out of an open connection. Credential requests run the other way, from the
 * runtime through an adapter to the caller's client. A context must be created before a trust
 * store can be attached, and Reset restores the service's settings before a query is used for a
 * request.
 */
#include "webservice/https_form_query.h"

#include <openssl/ssl.h>

#include <ctime>

#include "platform/base/last_error.h"
#include "runtime/system/error.h"

// The runtime query with the service's settings. Subclassing reaches the connection lock, which the
// time-out change needs, and narrows the schemes to "https".
class FSHttpsFormQuery::ServiceQuery final : public CJUXHTTPQuery, public IJUXHTTPLogFilter {
public:
    ServiceQuery(IJUXHTTPQueryClient* client, const WCHAR* serverName, CJUXSSLContext* context)
        : CJUXHTTPQuery(client, serverName, context) {
        SetLogFilter(this);
        m_settings.keepAlive = true;
    }

    // A redirect or a caller's URL to "http" would carry the headers in the clear: refused.
    bool IsSchemeSupported() override { return CJUXHTTPQuery::IsSchemeSupported() && m_secure; }

    void FilterRequest(TJUXStringA& requestLine, TJUXStringA& headers) override {
        CFSHttpFormQuery::FilterLogText(requestLine, headers);
    }
    // The filter edits its arguments in place, so an empty body leaves response text as it came.
    void FilterResponse(TJUXStringA&, TJUXStringA&) override {}

    DWORD Timeout() const { return m_settings.timeoutMs; }
    void ApplyTimeout(DWORD timeoutMs) {
        m_settings.timeoutMs = timeoutMs;
        // The socket took the old value when it connected; a kept connection must follow the new one.
        CJUXLockGuard guard(&m_connectionLock);
        // Fetched and used under the same lock, so the pointer stays valid for both options.
        // Without a connection the stored setting is enough, as the next connect takes it.
        CJUXStream* connection = Connection();
        if (connection == nullptr) return;
        connection->SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, timeoutMs);
        connection->SetOption(JUX_STREAM_OPT_SEND_TIMEOUT, timeoutMs);
    }
};

// Hands the runtime's credential requests to the caller's client, which answers them in wide text.
class FSHttpsFormQuery::Credentials final : public IJUXHTTPQueryClient {
public:
    explicit Credentials(StorageQueryClient* client) : m_client(client) {}

    // The password goes straight into the caller's secure string. The user name comes back in an
    // ordinary string and is copied over only after the client has agreed, so a refusal leaves
    // `user` untouched.
    bool GetHTTPCredentials(CJUXPlainHTTPQuery* query, int scheme, const char* host, uint16_t port,
                            TJUXSecureStringW* user, TJUXSecureStringW* password) override {
        if (m_client == nullptr) return false;
        const TJUXStringW wideHost = TJUXStringW::FromUtf8(host == nullptr ? "" : host);
        TJUXStringW userText;
        if (!m_client->GetHTTPCredentials(query, scheme, wideHost.CStr(), port, userText, *password)) return false;
        user->AssignText(userText.CStr(), userText.GetLength());
        return true;
    }

private:
    StorageQueryClient* m_client;
};

// ---- TLS context ----

FSHttpsTlsContext::FSHttpsTlsContext() : m_store(0) {}

// Members are destroyed in reverse order of declaration: m_context goes first, then m_store, whose
// address AttachTrustStore gave to it.
FSHttpsTlsContext::~FSHttpsTlsContext() = default;

bool FSHttpsTlsContext::Create() {
    if (!CJUXSSLContext::GlobalInit()) {
        ::SetLastError(JUX_E_SSL_LIBRARY);
        return false;
    }
    if (!m_context.Create()) {
        ::SetLastError(JUX_E_SSL_LIBRARY);
        return false;
    }
    return true;
}

bool FSHttpsTlsContext::AttachTrustStore(IFSWebServiceHost* host) {
    (void)host;
    // The handle is null until Create has succeeded, which makes Create the required first call.
    if (m_context.Handle() == nullptr) {
        ::SetLastError(JUX_E_UNEXPECTED);
        return false;
    }
    return m_context.AttachCertStore(&m_store);
}

void FSHttpsTlsContext::FlushSessionCache() {
    if (m_context.Handle() != nullptr)
        SSL_CTX_flush_sessions(m_context.Handle(), static_cast<long>(std::time(nullptr)));
}

// ---- Query ----

FSHttpsFormQuery::FSHttpsFormQuery(StorageQueryClient* client, const char* serverName, CJUXSSLContext* context)
    : m_credentials(std::make_unique<Credentials>(client)) {
    // The credentials adapter already exists here, built in the initialiser list, because the
    // runtime query is given a pointer to it.
    const TJUXStringW name = TJUXStringW::FromUtf8(serverName == nullptr ? "" : serverName);
    m_query = std::make_unique<ServiceQuery>(m_credentials.get(), name.CStr(), context);
}

// The query goes before the credential client it points to.
FSHttpsFormQuery::~FSHttpsFormQuery() { m_query.reset(); }

DWORD FSHttpsFormQuery::Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t bodyLength,
                                const char* contentType) {
    return m_query->Execute(url, body, sink, bodyLength, contentType);
}

bool FSHttpsFormQuery::Reset() {
    m_query->ResetRequest();
    m_query->ResetBuffers();
    m_query->ArmAbort();
    // A reference, so the flags land in the query itself. They are set again each time because
    // Query() lets a caller replace the settings as a whole.
    CJUXPlainHTTPQuery::Settings& settings = m_query->GetSettings();
    settings.deliverAllBodies = true;
    settings.keepAlive = true;
    settings.earlyResponse = true;
    return true;
}

bool FSHttpsFormQuery::AppendHeaders(const char* text, int64_t length) {
    if (length < 0) return false;
    m_query->Headers().AppendText(text, length);
    return true;
}

// Passes the secure string's own buffer and length on, so no ordinary string is made of the value
// here.
bool FSHttpsFormQuery::AppendSecretHeader(const char* name, const TJUXSecureStringA& value) {
    return m_query->AppendSecretHeader(name, value.CStr(), value.GetLength());
}

void FSHttpsFormQuery::SetTimeout(DWORD timeoutMs) { m_query->ApplyTimeout(timeoutMs); }

DWORD FSHttpsFormQuery::GetTimeout() { return m_query->Timeout(); }

DWORD FSHttpsFormQuery::GetStatus() { return m_query->Status(); }

DWORD FSHttpsFormQuery::GetLastErrorCode() { return m_query->QueryError(); }

void FSHttpsFormQuery::AbortConnection() { m_query->AbortConnection(); }

CJUXHTTPQuery& FSHttpsFormQuery::Query() { return *m_query; }

// ---- Factory ----

CFSHttpFormQuery* FSHttpsFormQueryFactory::CreateQuery(StorageQueryClient* client, const char* serverName,
                                                       IFSTlsClientContext* tls) {
    // The cast gives null both for a null `tls` and for a context of another class, so one check
    // covers both.
    auto* context = dynamic_cast<FSHttpsTlsContext*>(tls);
    if (context == nullptr) {
        ::SetLastError(JUX_E_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller owns the new query, which keeps a bare pointer into `tls`; the query must be
    // deleted before the context.
    return new FSHttpsFormQuery(client, serverName, context->Context());
}

IFSTlsClientContext* FSHttpsFormQueryFactory::CreateTlsContext() {
    auto context = std::make_unique<FSHttpsTlsContext>();
    // Create has set the last error; the unique_ptr deletes the unusable context.
    if (!context->Create()) return nullptr;
    return context.release();
}
