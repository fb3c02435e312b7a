// The form query and TLS client context that the process-wide factory makes by default: the runtime's
// HTTPS query (keep-alive, every answer body delivered, early answers watched) and its TLS context,
// verifying the service against the current user's trusted roots.
//
// Model: FSHttpsTlsContext owns one configured CJUXSSLContext and the certificate store it verifies
// against. The host identity's store is a file-backed store over the current user's configuration
// folder ("root" plus the system bundle) that keeps nothing in memory, so a store of the same kind
// opened here trusts exactly what the identity's store trusts. FSHttpsFormQuery owns one CJUXHTTPQuery
// bound to that context; it only speaks "https", so nothing the caller sends can leave in the clear.
//
// Threads: a context is shared by every query of its caller (the TLS library guards its session
// cache). A query serves one request at a time; AbortConnection may come from any thread, and the
// time-out is applied to a kept connection under the query's connection lock, so an abort in progress
// cannot free the connection under it.
#pragma once

#include <memory>

#include "runtime/net/https_query.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/tls_context.h"
#include "webservice/form_query.h"

class FSHttpsTlsContext : public IFSTlsClientContext {
public:
    FSHttpsTlsContext();
    ~FSHttpsTlsContext() override;
    FSHttpsTlsContext(const FSHttpsTlsContext&) = delete;
    FSHttpsTlsContext& operator=(const FSHttpsTlsContext&) = delete;

    // Sets up the TLS library (once per process) and creates the configured context; false (with the
    // thread's last error set) when either fails.
    bool Create();
    // Verifies servers against the current user's trusted roots. `host` is not needed for that: every
    // identity of this program shares that store. False when the context was not created.
    bool AttachTrustStore(IFSWebServiceHost* host) override;
    // Drops the sessions the context's cache still holds.
    void FlushSessionCache() override;

    CJUXSSLContext* Context() { return &m_context; }

private:
    CJUXWindowsCertStore m_store;
    CJUXSSLContext m_context;
};

class FSHttpsFormQuery : public CFSHttpFormQuery {
public:
    // `client` answers credential requests (not owned; may be null). `serverName`: the name to verify
    // (null: each URL's host). `context` is used for every handshake (not owned; it outlives the query).
    FSHttpsFormQuery(StorageQueryClient* client, const char* serverName, CJUXSSLContext* context);
    ~FSHttpsFormQuery() override;
    FSHttpsFormQuery(const FSHttpsFormQuery&) = delete;
    FSHttpsFormQuery& operator=(const FSHttpsFormQuery&) = delete;

    // Runs the request; a URL that is not "https" fails with JUX_E_INVALID_ARG and status 0 before
    // anything is sent.
    DWORD Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t bodyLength,
                  const char* contentType) override;
    bool Reset() override;
    bool AppendHeaders(const char* text, int64_t length) override;
    bool AppendSecretHeader(const char* name, const TJUXSecureStringA& value) override;
    // Applies to the kept connection too, so a per-call time-out holds on a reused connection.
    void SetTimeout(DWORD timeoutMs) override;
    DWORD GetTimeout() override;
    DWORD GetStatus() override;
    DWORD GetLastErrorCode() override;
    void AbortConnection() override;

    // The runtime query, for tests (connection, saved session).
    CJUXHTTPQuery& Query();

private:
    class ServiceQuery;
    class Credentials;
    std::unique_ptr<Credentials> m_credentials;
    std::unique_ptr<ServiceQuery> m_query;
};

// The factory the process uses unless a test replaced it.
class FSHttpsFormQueryFactory : public IFSHttpFormQueryFactory {
public:
    // Null when `tls` is not a context this factory made.
    CFSHttpFormQuery* CreateQuery(StorageQueryClient* client, const char* serverName,
                                  IFSTlsClientContext* tls) override;
    // Null (the thread's last error set) when the TLS library or context cannot be set up.
    IFSTlsClientContext* CreateTlsContext() override;
};
