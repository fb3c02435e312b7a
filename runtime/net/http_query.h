// CJUXPlainHTTPQuery: the runtime's own HTTP/1.1 client, one object per conversation with a server,
// reused request after request (wire contract: docs/formats/http-client.md).
//
// Model: the query is a line reader whose inner stream is the current connection; its own error state
// is the request's. A request runs as a state machine of passes (each pass sends the request once):
//
//   kCheckIdle       a kept connection is looked at before anything is sent: data waiting on it is
//                    a fault ("Unexpected data on connection."), its end means the server dropped it
//                    ("Keep-alive expired."); either way it is replaced.
//   kStartPass       body flags, error cleared, response state reset, request head written to buffers.
//   kConnect         a connection is made when there is none or it failed.
//   kSendHead        request line and headers in one write.
//   kAwaitContinue   with "Expect: 100-continue": waits up to the set time for an interim or final
//                    answer before the body.
//   kSendBody        fixed blocks of at most 16384 bytes, or chunks of at most 16376 bytes framed
//                    "%04x" CR LF data CR LF in one write, then "0" CR LF CR LF; with the early-response
//                    watch on, an answer that arrives while sending stops the body.
//   kReadStatus      the status line ("HTTP/1.1 " or "HTTP/1.0 ", a number, a blank); interim (1xx)
//                    answers are passed over, at most 16 of them with 64 KiB of header lines, and
//                    only an awaited 100 lets the body go.
//   kReadHeaders     at most 49 header lines up to the empty line; names matched without regard to
//                    case, any blanks or tabs after the colon. A second Content-Length is refused;
//                    chunked framing wins over a length and the connection is then not kept.
//   kReadBody        the body into the caller's sink (status 200 or deliver-all), else read and
//                    dropped so the connection can be kept.
//   kEndPass         on error the connection is aborted and the status is 0; a failed reuse of a kept
//                    connection runs the pass once more on a new connection; on success the connection
//                    is kept (keep-alive, no close asked) or closed.
//   kFollowRedirect  301/302/303/307 answers to a GET, within the redirect limit and on the same host
//                    and port unless cross-site redirects are allowed.
//   kDone
//
// After a request that ended with 401 or 407 the authentication step (runtime/net/http_auth.h) answers the
// challenge and sends the request again once per round.
//
// Threads and locks: a query is used by one thread at a time. AbortConnection may come from any
// thread: the connection pointer is replaced, aborted and closed only under the connection lock, and
// the socket's abort wakes a read or write in progress. The User-Agent is built once per process.
// Secrets in the request head are marked as a span and logged as "*****"; the request and response
// texts for the log are only built when the main logger passes Debug. Secret header lines of the caller
// (AppendSecretHeader) never enter the header buffer: they live in the locked heap, are put in their
// place only in a locked-heap copy of the head as it is sent, and are wiped when Execute ends.
//
// Aborts: Execute forgets an abort asked for before it started, unless the owner armed the query
// (ArmAbort) before handing it to whoever may abort it; then every abort from the arming on ends the
// request, whenever it arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/io/stream.h"
#include "runtime/net/cookie_cache.h"
#include "runtime/net/http_body.h"
#include "runtime/net/url.h"
#include "runtime/system/lock.h"

class CJUXINetProxy;
class CJUXPlainHTTPQuery;

// Gives server credentials when a server asks for them (scheme 1 Basic, 2 NTLM; host and port of the
// URL). The texts are secure strings: they are wiped when freed.
class IJUXHTTPQueryClient {
public:
    virtual ~IJUXHTTPQueryClient() = default;
    virtual bool GetHTTPCredentials(CJUXPlainHTTPQuery* query, int scheme, const char* host, uint16_t port,
                                    TJUXSecureStringW* user, TJUXSecureStringW* password) = 0;
};

// May rewrite the copies of the request and response texts before they are logged.
class IJUXHTTPLogFilter {
public:
    virtual ~IJUXHTTPLogFilter() = default;
    virtual void FilterRequest(TJUXStringA& requestLine, TJUXStringA& headers) = 0;
    virtual void FilterResponse(TJUXStringA& statusLine, TJUXStringA& headers) = 0;
};

class CJUXPlainHTTPQuery : public CJUXLineReader {
public:
    using CJUXStringWriterStream = ::CJUXStringWriterStream;

    // Settings; change them between requests only.
    struct Settings {
        bool deliverAllBodies = false;  // every status's body goes to the sink, not only 200's
        bool keepAlive = false;
        bool earlyResponse = false;  // watch for an answer while the body is sent
        DWORD timeoutMs = 20000;     // receive and send time-out of the socket
        DWORD receiveBufferSize = 0;
        DWORD sendBufferSize = 0;
        DWORD maxRedirects = 5;
        bool crossSiteRedirects = false;
        DWORD textBodyLimit = 0x10000;  // for Get
        DWORD continueThreshold = 0;    // bodies of at least this many bytes ask for 100-continue...
        DWORD continueWaitMs = 0;       // ...and wait this long for it; 0: never asked
    };

    // client and proxy may be null; neither is owned.
    explicit CJUXPlainHTTPQuery(IJUXHTTPQueryClient* client = nullptr, CJUXINetProxy* proxy = nullptr);
    // Deletes the connection.
    ~CJUXPlainHTTPQuery() override;

    // Sends one request and reads its answer: a GET when length is 0, else a POST of body (length all
    // ones: open length, sent chunked; a length without a body is refused before anything is sent). The body goes to
    // sink (may be null: read and dropped). Returns the final status; 0 on failure, with the query's error also left as
    // the thread's last error.
    DWORD Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t length, const char* contentType);
    // A GET whose body is collected into TextBody(), at most Settings::textBodyLimit bytes (more fails
    // with JUX_E_BUFFER_TOO_SMALL and keeps the first bytes).
    DWORD Get(const char* url);
    // Parses url and resolves it against the current one. A change of host or port drops the
    // connection; during a redirect such a change is refused unless cross-site redirects are allowed.
    // A scheme that is not spoken or a host that is not plain (JUXIsPlainHostName) leaves the query
    // with no target and no connection.
    bool SetUrl(const char* url);
    // The request loop for the current URL (Execute without SetUrl). singlePass: send once, keep the
    // connection open (for steps that must answer on the same connection).
    void RunRequest(CJUXStream* sink, const char* contentType, CJUXStream* body, uint64_t length, bool singlePass);

    // From any thread: aborts the connection, so a request in progress fails at once.
    void AbortConnection();
    // Forgets an earlier abort and makes every AbortConnection from now on end the next Execute (which
    // otherwise forgets aborts asked for before it started). For an owner that hands the query to
    // another thread, which may abort it, before it runs the request.
    void ArmAbort();
    // Aborts (abort) or closes the connection and deletes it.
    void CloseConnection(bool abort);
    // Aborts the connection with "Host changed." and deletes it.
    virtual void DropConnection();
    // Resets the response state for a new pass.
    virtual void ResetAuth();
    // Status 0; status text, response headers, text body, flags, length and location cleared.
    void ResetRequest();
    // Empties the request line and the header buffer (the caller's lines go in after this).
    void ResetBuffers();
    // Makes the connection to the connect host and port and sets its options.
    virtual bool Connect();
    // Whether the current URL's scheme is spoken ("http").
    virtual bool IsSchemeSupported();
    // "Vesku/1.0.0.10964 (<code word>-<raw version>)", built once per process.
    static const TJUXStringA& GetUserAgent();

    // The caller's header lines: append complete lines ("Name: value" CR LF) before Execute.
    TJUXStringA& Headers() { return m_headers; }
    // Appends the line "name: value" CR LF whose value is a secret, sent in its place among the lines
    // appended to Headers(). It is kept only in the locked heap, logged as "name: *****", and wiped when
    // Execute ends (or by ResetBuffers). False (nothing kept) when the locked heap cannot hold it.
    bool AppendSecretHeader(const char* name, const char* value, int64_t length);
    // Secret header lines waiting for the next Execute, for tests.
    size_t SecretHeaderCountForTesting() const { return m_secretHeaders.size(); }
    // Marks [start, end) of the header buffer as a secret: logs show "*****" in its place. (0, 0): none.
    void SetSecretSpan(DWORD start, DWORD end) {
        m_secretStart = start;
        m_secretEnd = end;
    }
    void SetLogFilter(IJUXHTTPLogFilter* filter) { m_logFilter = filter; }
    Settings& GetSettings() { return m_settings; }

    // Server credentials the query's client gave, kept for later challenges of the same scheme, host and
    // port until a challenge follows their use (runtime/net/http_auth.h); wiped when dropped.
    struct KeptCredentials {
        TJUXSecureStringA user;
        TJUXSecureStringA password;
        TJUXStringA host;
        uint16_t port = 0;
        bool secure = false;  // given over https: never sent as Basic to that host without TLS
        bool known = false;
    };
    KeptCredentials& KeptServerCredentials() { return m_keptServerCredentials; }

    DWORD Status() const { return m_status; }
    // The reason phrase of the last answer.
    const TJUXStringA& StatusText() const { return m_statusText; }
    // Every header line of the last answer with its CR LF.
    const TJUXStringA& ResponseHeaders() const { return m_responseHeaders; }
    const TJUXStringA& TextBody() const { return m_textBody; }
    const TJUXStringA& LastRedirect() const { return m_lastRedirect; }
    const JUXUrl& Url() const { return m_url; }
    CJUXCookieCache& Cookies() { return m_cookies; }
    // The current connection (null when none); it stays the query's.
    CJUXStream* GetConnection() { return m_inner; }
    // The proxy object and the client given at construction; where the connection goes (the proxy
    // when the request goes through one).
    CJUXINetProxy* Proxy() const { return m_proxy; }
    IJUXHTTPQueryClient* Client() const { return m_client; }
    const TJUXStringA& ConnectHost() const { return m_connectHost; }
    uint16_t ConnectPort() const { return m_connectPort; }
    // Its own error (the inner stream's is the connection's).
    DWORD QueryError() { return CJUXStream::GetLastError(); }

    const WCHAR* TypeName() override { return u"HTTP"; }
    const WCHAR* Name() override { return m_name.IsEmpty() ? u"" : m_name.CStr(); }

    // Reads the whole body of the current answer into sink (null: dropped). False with the error set.
    bool OpenResponseBody(CJUXStream* sink);

protected:
    enum class State {
        kCheckIdle,
        kStartPass,
        kConnect,
        kSendHead,
        kAwaitContinue,
        kSendBody,
        kReadStatus,
        kReadHeaders,
        kReadBody,
        kEndPass,
        kFollowRedirect,
        kDone
    };

    // What one request carries from pass to pass.
    struct Request {
        CJUXStream* sink = nullptr;
        const char* contentType = nullptr;
        CJUXStream* body = nullptr;
        uint64_t length = 0;
        bool singlePass = false;
        int32_t callerHeaderLength = 0;
        bool reuse = false;
        bool hasBody = false;
        bool chunked = false;
        bool expectContinue = false;  // asked, and no interim answer seen yet
        bool finalRead = false;       // a final status line was read before the body was done
        bool bodyCutShort = false;    // that answer came while a fixed-length body was being sent
        bool failed = false;
        uint32_t interimAnswers = 0;  // 1xx answers passed over in this pass...
        uint32_t interimBytes = 0;    // ...and the bytes of their header lines
    };

    State CheckIdle(Request& r);
    State StartPass(Request& r);
    State ConnectIfNeeded(Request& r);
    State SendHead(Request& r);
    State AwaitContinue(Request& r);
    State SendBody(Request& r);
    State ReadStatus(Request& r);
    State ReadHeaders(Request& r);
    State ReadBody(Request& r);
    State EndPass(Request& r);
    State FollowRedirect(Request& r);
    State Fail(Request& r);

    // Drops the connection and every trace of the current URL.
    void ForgetTarget();
    void WriteRequestHead(const Request& r);
    void LogRequest();
    void LogResponse();
    // Reads a status line; waiting: for the 100-continue wait first. fromWatch: the early-response watch.
    bool ReadStatusLine(Request& r, bool waiting, bool fromWatch);
    bool ParseStatusLine(Request& r);
    // Reads and drops the header lines of an interim answer (bounded with the request's other ones).
    bool JunkHeaderLines(Request& r);
    void ReadResponseHeader(const TJUXStringA& line);
    // Replaces the connection under the connection lock; the old one is aborted first when abort, and
    // deleted unless it was given.
    void ReplaceConnection(CJUXStream* connection, bool abort, const WCHAR* reason);
    CJUXStream* Connection() { return m_inner; }

    Settings m_settings;
    JUXUrl m_url;
    IJUXHTTPQueryClient* m_client;
    IJUXHTTPLogFilter* m_logFilter = nullptr;
    CJUXCriticalSection m_connectionLock;
    std::atomic<bool> m_abortRequested{false};
    TJUXStringA m_connectHost;
    uint16_t m_connectPort = 0;
    CJUXINetProxy* m_proxy;
    bool m_viaProxy = false;
    bool m_secure = false;
    TJUXStringW m_name;

    // A secret header line and where it goes: before the byte at `offset` of m_headers.
    struct SecretHeaderLine {
        int32_t offset = 0;
        int32_t nameLength = 0;
        TJUXSecureStringA line;
    };
    // The head as sent (masked: as logged, each secret value as "*****"), the secret lines in place.
    template <class Text>
    bool ComposeHeaders(Text& out, bool masked) const;
    // The secret lines are wiped and dropped.
    void DropSecretHeaders();

    TJUXStringA m_requestLine;
    TJUXStringA m_headers;
    std::vector<SecretHeaderLine> m_secretHeaders;
    bool m_abortArmed = false;  // owner's thread only
    DWORD m_secretStart = 0;
    DWORD m_secretEnd = 0;
    KeptCredentials m_keptServerCredentials;

    DWORD m_status = 0;
    TJUXStringA m_statusText;
    TJUXStringA m_responseHeaders;
    TJUXStringA m_textBody;
    bool m_http10 = false;
    bool m_hasLength = false;
    bool m_closeAfter = false;
    bool m_chunked = false;
    bool m_gzip = false;
    bool m_redirectPending = false;
    uint64_t m_contentLength = 0;
    TJUXStringA m_location;
    TJUXStringA m_lastRedirect;
    bool m_acceptGzip = false;
    CJUXCookieCache m_cookies;
    DWORD m_remainingRedirects = 0;
};
