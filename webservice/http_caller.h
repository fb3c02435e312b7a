// CFSHTTPCaller: the one road by which the engine talks to the web service. It owns a TLS client
// context, a pool of reusable HTTPS queries and the call operation that turns an input record into a
// JSON request with the common "X-Sync-" headers and the answer into an output record or the
// service's status code. docs/formats/web-service.md shows the headers and bodies.
//
// States: stopped (requests refused at once) -> StartStorageInterface -> started -> StopStorageInterface
// (new requests refused, busy queries' connections cut until the pool is idle) -> stopped.
//
// Threads: any engine thread may call; each request holds its own pooled query (one connection each),
// so requests run in parallel. A stop runs a helper thread ("CFSHTTPCaller_stopper") that cuts the
// busy connections until every query is idle.
// Locks: the call lock guards the started flag and the hand-out of pool entries; the pool lock guards
// the pool list and the idle flags; the abort lock guards the abort flag. Order: call lock, then pool
// lock.
//
// Secrets: header values and the account password are secure strings; logged request headers show
// "{...}" for the authentication code and password, logged bodies show "{...}" for every member named
// AuthCode, DataKey, Password or password, and the bodies of the login and registration calls are
// logged as "{...}" whole. A request body that carries a password or the authentication code is made
// in wiped memory (IFSJsonSerializable::BodySecret): the secret never enters a JSON value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/state/engine_core_services.h"
#include "platform/base/types.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"
#include "webservice/form_query.h"
#include "webservice/json_records.h"
#include "webservice/memory_stream.h"
#include "webservice/response_stream.h"

// Error-counter codes of the caller.
inline constexpr uint32_t kFSErrorHttpRequestFailed = 0xE00;
inline constexpr uint32_t kFSErrorTlsContextCreate = 0xE01;
inline constexpr uint32_t kFSErrorTlsTrustStore = 0xE02;
inline constexpr uint32_t kFSErrorStopThreadStart = 0xE03;
inline constexpr uint32_t kFSErrorStopTimedOut = 0xE04;
inline constexpr uint32_t kFSErrorStopWaitFailed = 0xE05;

// Results of StopStorageInterface.
inline constexpr uint32_t kFSStopDone = 0;
inline constexpr uint32_t kFSStopFailed = 1;
inline constexpr uint32_t kFSStopTimedOut = 24;

// Service statuses that ask for the account password again.
inline constexpr DWORD kFSStatusAccountPasswordNeeded = 1061;
inline constexpr DWORD kFSStatusAccountPasswordWrong = 1062;
inline constexpr DWORD kFSStatusAccountPasswordLocked = 1064;

// How a transfer holds the query that serves it, so that it can cut the connection to cancel.
class IHTTPQueryController {
public:
    virtual ~IHTTPQueryController() = default;
    // Called with the query before the request (false refuses the request) and with null after it.
    virtual bool SetQuery(CFSHttpFormQuery* query) = 0;
};

// One request header. A secret one (the authentication code, the account password) reaches the query
// only as a secret header line, kept in wiped memory.
struct FSHttpHeader {
    TJUXStringA name;
    TJUXSecureStringA value;
    bool secret = false;
};
using FSHttpHeaderList = std::vector<FSHttpHeader>;

// "[thread id:<decimal id>]" on a runtime thread, empty on any other.
TJUXStringA GetThreadIdLogPrefix();

// The URL of a call: base, a "/" when the base does not end with one and the path does not begin
// with one, the service path and the method.
TJUXStringA FSJoinServiceUrl(const char* baseUrl, const char* servicePath, const char* method);

// Ownership: an owner that holds a caller through a std::shared_ptr may let go of it at any time, also
// after a stop that timed out on a query that ignores its abort: every running call holds the caller
// too, so it is destroyed only when its last call has returned.
class CFSHTTPCaller : public std::enable_shared_from_this<CFSHTTPCaller> {
public:
    struct QueryPoolEntry {
        std::unique_ptr<CFSHttpFormQuery> query;
        bool idle = false;
    };

    // `host` (not owned) gives the identity, the share numbers and the error counters.
    explicit CFSHTTPCaller(IFSEngineCoreServices* host);
    // Stops with a 2000 ms limit, then frees the pool and the TLS context.
    virtual ~CFSHTTPCaller();
    CFSHTTPCaller(const CFSHTTPCaller&) = delete;
    CFSHTTPCaller& operator=(const CFSHTTPCaller&) = delete;

    // Creates the TLS client context trusting the host's trust store and keeps `baseUrl`. False
    // (logged, counted 0xE01 or 0xE02) when the context cannot be made or set up, and on a second
    // call (the first context and base URL stay).
    bool InitSSLContext(const char* baseUrl);
    const TJUXStringA& BaseUrl() const { return m_baseUrl; }

    // Lets requests run. Always 0.
    uint32_t StartStorageInterface();
    // Refuses new requests and cuts the connections of running ones; waits up to `timeoutMs` for the
    // pool to become idle. 0 done, 1 failure, 24 time-out.
    uint32_t StopStorageInterface(DWORD timeoutMs);
    bool IsStarted();

    // One HTTPS request on a pooled query; true only for HTTP 200. `httpStatus` gets the status (0 when
    // none arrived or nothing was sent). A header value holding CR, LF or NUL fails the request before
    // anything is sent. `timeoutMs` other than 0 replaces the query's time-out for this request only.
    bool ExecuteQuery(const char* url, CJUXStream* body, uint64_t bodyLength, CFSHTTPResponseStream* response,
                      const char* contentType, const FSHttpHeaderList& headers, DWORD* httpStatus,
                      IHTTPQueryController* controller, DWORD timeoutMs);

    // One web-service call. True: HTTP 200 whose body is a JSON document that the output record read
    // (status code 0), or HTTP 400 whose envelope gave a numeric status code (and the data text when
    // asked for). False: any other HTTP status or a failed request (status code 0), a 200 body that is
    // not JSON (whatever the output record), a 400 body without a numeric "StatusCode" (someone else's
    // error page; status code 0, counted as a failed request), an answer the output record refused, or
    // no account password when the input needs one (status code 1061, nothing sent). An answer that
    // is not JSON is logged by its length only.
    bool Call(const std::vector<uint64_t>& shareIds, IFSJsonSerializable& output, const IFSJsonSerializable& input,
              const char* baseUrl, const char* servicePath, const char* method, DWORD* statusCode, DWORD timeoutMs,
              TJUXStringA* dataText);

    // Appends the common headers for a call naming `shareIds`.
    void BuildHeaders(const std::vector<uint64_t>& shareIds, FSHttpHeaderList& headers);

    // Takes the first idle entry of the pool, or makes a new one (null when no query can be made).
    QueryPoolEntry* AcquireQueryClient();
    void ReleaseQueryClient(QueryPoolEntry* entry);
    // Queries in the pool, for tests.
    size_t PoolSize();
    // The host given at construction (not owned; may be null).
    IFSEngineCoreServices* Host() const { return m_host; }

private:
    static void StopperProc(void* self);
    void WaitForIdleClients();
    void LogInputJson(const char* method, const TJUXStringA& maskedBody);
    void LogOutput(const char* method, DWORD httpStatus, const CFSMemoryStream& answer,
                   const CFSHTTPResponseStream& response);
    static void AddError(uint32_t code);

    IFSEngineCoreServices* m_host;
    bool m_started = false;
    CJUXCriticalSection m_callLock;
    std::unique_ptr<IFSTlsClientContext> m_tls;
    TJUXStringA m_baseUrl;
    CJUXCriticalSection m_abortLock;
    std::atomic<bool> m_abort{false};
    CJUXCriticalSection m_poolLock;
    std::vector<std::unique_ptr<QueryPoolEntry>> m_pool;
    IFSHttpFormQueryFactory* m_factory;
};
