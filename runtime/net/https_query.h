// CJUXHTTPQuery: the HTTP/1.1 query that also speaks "https" (runtime/net/http_query.h holds the request
// machinery; this adds only how a connection is made and which schemes are spoken).
//
// Model: for an "https" URL a TLS stream is laid over the connected socket and owns it; the server is
// verified through the TLS context given at construction, by the server name given there or else by the
// URL's host. The query keeps the last resumable TLS session, tied to the name it was verified for, so
// the next connection to that server resumes it:
//   - a full handshake saves its session at once;
//   - with TLS 1.3 the resumable session (the ticket) only arrives after the handshake, so a verified
//     connection offers its session again after reads until one could be kept, and once more when it ends;
//   - a copy is kept, because a connection that fails marks the library's session as not resumable;
//   - a change of host or port, or of the name to verify, drops the saved session: a resumed handshake
//     is not verified again, so a session must never be offered to another server;
//   - a connection that failed its handshake or its verification never gives its session back.
// Switching between "http" and "https" closes the connection; the saved session stays.
//
// Threads: as the base, a query is used by one thread at a time, and AbortConnection may come from any
// thread (the TLS stream is the connection from the start of its handshake, so an abort wakes the
// handshake too). The saved session is touched only by the query's thread, under the connection lock
// when a connection ends.
#pragma once

#include <memory>

#include "runtime/net/http_query.h"
#include "runtime/openssl/tls_context.h"

class CJUXHTTPQuery : public CJUXPlainHTTPQuery {
public:
    // serverName: the name to verify and to send; null or empty: the URL's host. context: used for every
    // handshake, not owned (null: the process's default context). client and proxy as the base's.
    CJUXHTTPQuery(IJUXHTTPQueryClient* client, const WCHAR* serverName, CJUXSSLContext* context,
                  CJUXINetProxy* proxy = nullptr);
    // Ends the connection, then frees the saved session.
    ~CJUXHTTPQuery() override;
    CJUXHTTPQuery(const CJUXHTTPQuery&) = delete;
    CJUXHTTPQuery& operator=(const CJUXHTTPQuery&) = delete;

    // "HTTPS" while the current URL is "https", else "HTTP".
    const WCHAR* TypeName() override { return m_secure ? u"HTTPS" : u"HTTP"; }
    // "https" (any case) sets the secure flag, "http" clears it; a change closes the connection. True for
    // both schemes, false for any other (which also clears the flag).
    bool IsSchemeSupported() override;
    // The base's drop ("Host changed."), then the saved session is freed.
    void DropConnection() override;
    // The base's connect; for "https" then the client handshake over the socket. On failure the query
    // holds the TLS stream's error and no connection.
    bool Connect() override;

    // Whether a session is saved for the next connection.
    bool HasSavedSession() const { return m_session != nullptr; }

private:
    class TlsConnection;

    // Keeps a copy of a verified connection's session when it can be resumed; false when it was not kept.
    bool KeepResumable(std::unique_ptr<JUXSSLSession> session, const TJUXStringW& name);
    void FreeSession();

    CJUXSSLContext* m_context;
    std::unique_ptr<JUXSSLSession> m_session;
    TJUXStringW m_sessionName;  // the name the saved session was verified for
    TJUXStringW m_serverName;
};
