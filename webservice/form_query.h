// The pooled HTTPS query of the web-service caller, the process-wide factory that makes it, the
// credential client every pooled query gets, and the log filter that hides secret header values.
//
// Model: CFSHttpFormQuery is what the caller needs of one HTTPS query that keeps its connection
// between requests (keep-alive, every answer body delivered, early answers watched). The factory is
// one process-wide object, replaceable by tests; queries it makes belong to the caller's pool. A
// query serves one request at a time; only AbortConnection may be called from another thread.
// StorageQueryClient and the factory hold no state, so any thread may use them.
#pragma once

#include <cstdint>

#include "engine/state/engine_core_services.h"
#include "platform/base/types.h"
#include "runtime/io/stream.h"
#include "runtime/text/ref_string.h"

// The engine-core services under the name the web-service client's seams were first written with.
using IFSWebServiceHost = IFSEngineCoreServices;

// What the caller needs of a TLS client context: trust the host's store of trusted roots, and flush
// its session cache when the caller goes away.
class IFSTlsClientContext {
public:
    virtual ~IFSTlsClientContext() = default;
    // Attaches the host identity's trust store to the context's verification store.
    virtual bool AttachTrustStore(IFSEngineCoreServices* host) = 0;
    virtual void FlushSessionCache() = 0;
};

// Answers a server's request for HTTP credentials on a pooled query. The web service asks none, so a
// 401 must end the request instead of re-sending empty credentials: it answers no.
class StorageQueryClient {
public:
    // The one instance, made on first use.
    static StorageQueryClient* Instance();
    // Logs the request at Debug and answers false without filling `user` or `password`.
    bool GetHTTPCredentials(void* query, int32_t scheme, const WCHAR* host, uint32_t port, TJUXStringW& user,
                            TJUXSecureStringW& password);
};

// The log copy of a request's header text with the values of "X-Sync-AuthCode" and "X-Sync-AccPwd"
// replaced by "{...}": for each label ("\r\n" + name + ": ") the first occurrence's value up to the
// next "\r\n" is replaced; a label that is missing or not followed by "\r\n" leaves the text as it is.
// The labels include the line end before them, so a header standing first is not found.
void FSFilterHeaderLogText(TJUXStringA& headers);

class CFSHttpFormQuery {
public:
    virtual ~CFSHttpFormQuery() = default;

    // Runs one request: POST with `body` (bodyLength bytes; all ones: chunked) or GET without one, the
    // answer body going to `sink`. Returns the HTTP status, 0 when no status arrived.
    virtual DWORD Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t bodyLength,
                          const char* contentType) = 0;
    // Prepares the query for the next request: request and buffers cleared, deliver-all-bodies,
    // keep-alive and early-answer watch on. An abort asked for before the reset is forgotten; one
    // asked for after it (a transfer cancelled while it was being handed the query) ends the next
    // request. The time-out is kept.
    virtual bool Reset() = 0;
    // Appends request header lines ("Name: value\r\n"), sent in the order appended.
    virtual bool AppendHeaders(const char* text, int64_t length) = 0;
    // Appends the header line "name: value\r\n" whose value is a secret, in order with the others. The
    // query keeps it only in wiped memory (never in a plain string) and wipes it when the request ends.
    virtual bool AppendSecretHeader(const char* name, const TJUXSecureStringA& value) = 0;
    // Replaces the time-out that governs every read and write of later requests.
    virtual void SetTimeout(DWORD timeoutMs) = 0;
    // The time-out in force (the query's own until SetTimeout replaced it).
    virtual DWORD GetTimeout() = 0;
    // The HTTP status of the current answer (0 before one arrived).
    virtual DWORD GetStatus() = 0;
    // The query's last error code (0 for none).
    virtual DWORD GetLastErrorCode() = 0;
    // Cuts the connection of a running request from any thread: the request fails with the
    // connection's error.
    virtual void AbortConnection() = 0;

    // The request-log filter of every form query: the request line is kept, the header copy passes
    // through FSFilterHeaderLogText.
    static void FilterLogText(TJUXStringA& requestLine, TJUXStringA& headers);
};

class IFSHttpFormQueryFactory {
public:
    virtual ~IFSHttpFormQueryFactory() = default;
    // A new query with keep-alive on (null when it cannot be made). `serverName` may be null: the host
    // of each URL is used.
    virtual CFSHttpFormQuery* CreateQuery(StorageQueryClient* client, const char* serverName,
                                          IFSTlsClientContext* tls) = 0;
    // A new TLS client context set up for the service (null when it cannot be made).
    virtual IFSTlsClientContext* CreateTlsContext() = 0;
};

// The process-wide factory; by default the runtime's HTTPS queries (webservice/https_form_query.h).
IFSHttpFormQueryFactory* FSGetHttpFormQueryFactory();
// Replaces the process-wide factory (null: the default) and returns the previous one. Tests only,
// before callers are made.
IFSHttpFormQueryFactory* FSSetHttpFormQueryFactory(IFSHttpFormQueryFactory* factory);
