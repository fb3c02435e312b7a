/*
 * Runs HTTP requests over one connection that may be kept between them. Execute resolves the URL,
 * then RunRequest steps through states that compose the head, connect, send, read the answer and
 * end the pass. EndPass is where a pass is judged by the query's error state, and it may start
 * another pass for a retry on a stale connection or for a redirect. Per-pass flags live in
 * Request, while the parsed answer lives in members that each pass clears first. The connection is
 * swapped and aborted under a lock, so another thread can cancel a running request.
 */
#include "runtime/net/http_query.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/base/last_error.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/net/http_auth.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/system/runtime_init.h"
#include "runtime/text/version_codes.h"

namespace {

// As a request length this means the size is not known beforehand, and the body goes out in
// chunks.
constexpr uint64_t kOpenLength = UINT64_MAX;
// A chunk is framed as 4 hex digits, CR LF, the data and CR LF, all in one block of kJUXHTTPBlockSize.
constexpr DWORD kChunkFrame = 8;
// 16384 - 8 = 16376 data bytes, or 3ff8 in hex, so the size of a full chunk fits the four digits
// of the frame.
constexpr DWORD kChunkData = kJUXHTTPBlockSize - kChunkFrame;

// Interim (1xx) answers passed over in one request, and the bytes of their header lines.
constexpr uint32_t kMaxInterimAnswers = 16;
// One budget for the whole pass: the byte count goes on from one interim answer to the next, and
// StartPass sets it back.
constexpr uint32_t kMaxInterimBytes = 64 * 1024;

// Lets the logging methods return before they copy, mask and filter header text that nobody would
// see.
bool DebugWanted() { return JUXLogWanted(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_DEBUG); }

std::string_view View(const TJUXStringA& text) {
    return std::string_view(text.CStr(), static_cast<size_t>(text.GetLength()));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "Name:  value \r\n" -> name and value, without the blanks and tabs around the value.
bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    *name = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    *value = rest;
    return true;
}

// A decimal length as the peer wrote it; false for anything else, and for values beyond 64 bits.
bool ParseLength(std::string_view text, uint64_t* length) {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
    // overflow. Longer texts are refused even when leading zeros make up the length.
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *length = value;
    return true;
}

// The last coding of a Transfer-Encoding list.
bool EndsWithChunked(std::string_view value) {
    // "gzip, chunked" gives "chunked", while "chunked, gzip" does not match. Only leading blanks
    // are cut here, because SplitHeader has already removed the trailing ones.
    const size_t comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    while (!last.empty() && IsBlank(last.front())) last.remove_prefix(1);
    return vesku::ascii::EqualNoCase(last, "chunked");
}

bool IsRedirect(DWORD status) { return status == 301 || status == 302 || status == 303 || status == 307; }

// Answers that carry no body whatever their headers say.
bool HasNoBody(DWORD status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// ---- Construction ----

CJUXPlainHTTPQuery::CJUXPlainHTTPQuery(IJUXHTTPQueryClient* client, CJUXINetProxy* proxy)
    : CJUXLineReader(nullptr, true), m_client(client), m_proxy(proxy) {
    GetUserAgent();
    // Sampled once at construction; it decides both whether gzip is offered and whether a gzip
    // answer is decoded.
    m_acceptGzip = JUXGzipDecoderHook.load(std::memory_order_acquire) != nullptr;
}

CJUXPlainHTTPQuery::~CJUXPlainHTTPQuery() { ReplaceConnection(nullptr, true, nullptr); }

// The text is built once for the process, by whichever thread comes first. Without a product name
// it stays empty, and WriteRequestHead then sends no User-Agent line.
const TJUXStringA& CJUXPlainHTTPQuery::GetUserAgent() {
    static TJUXStringA agent;
    static std::once_flag built;
    std::call_once(built, [] {
        DWORD raw = 0;
        DWORD codeWord = 0;
        JUXGetWindowsVersionCodes(&raw, &codeWord);
        const TJUXStringA product = TJUXStringA::FromWideUtf8(JUXRuntimeInfo.productNameCopy[2].CStr());
        const TJUXStringA version = TJUXStringA::FromWideUtf8(JUXRuntimeInfo.versionCopy.CStr());
        if (!product.IsEmpty()) agent.Format("%s/%s (%x-%x)", product.CStr(), version.CStr(), codeWord, raw);
    });
    return agent;
}

// ---- Connection ----

void CJUXPlainHTTPQuery::ReplaceConnection(CJUXStream* connection, bool abort, const WCHAR* reason) {
    // The lock is held through the abort or close and the delete, so AbortConnection on another
    // thread cannot reach a stream that is going away.
    CJUXLockGuard guard(&m_connectionLock);
    CJUXStream* old = m_inner;
    // Passing the current stream again keeps it, instead of deleting the object that is about to
    // be stored.
    if (old != nullptr && old != connection) {
        if (abort) {
            old->Abort(reason);
        } else {
            old->Close();
        }
        delete old;
    }
    m_inner = connection;
    m_ownsInner = true;
}

void CJUXPlainHTTPQuery::AbortConnection() {
    // The flag is set before the lock is taken. If there is no connection yet, it remains for
    // ConnectIfNeeded to find; if there is one, the abort below ends a blocking call on it.
    m_abortRequested.store(true, std::memory_order_release);
    CJUXLockGuard guard(&m_connectionLock);
    if (m_inner != nullptr) m_inner->Abort(nullptr);
}

// For a caller that hands the query to a canceller before running it. It must be called before the
// query is handed over, since it clears the flag; an abort that comes later is then kept by
// Execute.
void CJUXPlainHTTPQuery::ArmAbort() {
    m_abortRequested.store(false, std::memory_order_release);
    m_abortArmed = true;
}

void CJUXPlainHTTPQuery::CloseConnection(bool abort) { ReplaceConnection(nullptr, abort, nullptr); }

void CJUXPlainHTTPQuery::DropConnection() { ReplaceConnection(nullptr, true, u"Host changed."); }

bool CJUXPlainHTTPQuery::IsSchemeSupported() { return vesku::ascii::EqualNoCase(View(m_url.scheme), "http"); }

bool CJUXPlainHTTPQuery::Connect() {
    // With m_viaProxy the first connect goes to the HTTP proxy itself, so the socket is not given
    // a proxy to go through.
    auto* socket = new CJUXTCPSocket(m_viaProxy ? nullptr : m_proxy);
    // Installed before connecting, so that AbortConnection can reach the socket while
    // ConnectAddress is still at work.
    ReplaceConnection(socket, true, nullptr);
    bool connected = socket->ConnectAddress(m_connectHost.CStr(), m_connectPort);
    if (!connected && m_viaProxy) connected = socket->ConnectAddress(m_url.host.CStr(), m_url.GetConnectPort());
    if (m_viaProxy) socket->SetProxy(m_proxy);
    // The chain stops at the first option that fails, and that counts as a failed connect. A
    // buffer size of 0 means the option is not set at all.
    connected =
        connected && socket->SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, m_settings.timeoutMs) &&
        socket->SetOption(JUX_STREAM_OPT_SEND_TIMEOUT, m_settings.timeoutMs) &&
        (m_settings.receiveBufferSize == 0 ||
         socket->SetOption(JUX_STREAM_OPT_RECV_BUFFER, m_settings.receiveBufferSize)) &&
        (m_settings.sendBufferSize == 0 || socket->SetOption(JUX_STREAM_OPT_SEND_BUFFER, m_settings.sendBufferSize));
    if (connected) return true;
    // The socket logged its failure; the query takes its code without a second line.
    const DWORD error = socket->GetLastError();
    SetError(error != 0 ? error : JUX_E_UNEXPECTED, nullptr, u"Connect");
    // This deletes the socket, which is why its error code was read before.
    ReplaceConnection(nullptr, true, nullptr);
    return false;
}

// ---- URL ----

bool CJUXPlainHTTPQuery::SetUrl(const char* url) {
    JUXUrl parsed;
    // A refused URL leaves no target behind: the next one is compared with nothing, so it can never
    // be sent over the connection or to the host of the URL before it.
    if (url == nullptr || !parsed.Parse(url)) {
        ForgetTarget();
        return false;
    }
    // An empty connect host means there is no target yet, either at the first URL or after
    // ForgetTarget, so the connection target must be worked out below.
    bool hostChanged = m_connectHost.IsEmpty();
    // A reference such as "/b" names neither scheme nor host and stays on the current site, so
    // there is nothing to compare.
    if (!parsed.scheme.IsEmpty() || !parsed.host.IsEmpty()) {
        // Resolved on a copy, so that m_url still holds the old host and port for the comparison.
        JUXUrl target = m_url;
        target.Resolve(parsed);
        // A switch between "http" and "https" on the same host and port is no change of site: the
        // scheme check below closes the connection the other kind of stream needs.
        hostChanged =
            hostChanged || !target.host.Equals(m_url.host) || target.GetConnectPort() != m_url.GetConnectPort();
    }
    if (m_redirectPending && hostChanged && !m_settings.crossSiteRedirects) {
        Log(JUX_LOG_DEBUG, u"Refusing cross-site redirection.");
        ForgetTarget();
        return false;
    }
    m_url.Resolve(parsed);
    // Tested after resolving, because a relative reference brings no scheme or host of its own.
    if (!IsSchemeSupported() || !JUXIsPlainHostName(m_url.host)) {
        ForgetTarget();
        return false;
    }
    if (hostChanged) {
        // The old connection leads to the previous host and must be gone before a new target is
        // set, as ConnectIfNeeded reuses whatever connection it finds.
        DropConnection();
        TJUXStringA proxyHost;
        uint16_t proxyPort = 0;
        const TJUXStringA text = m_url.GetText();
        // The proxy is chosen by the whole URL. Without an answer, or with m_secure set, the query
        // connects to the URL's own host and port.
        if (!m_secure && m_proxy != nullptr && m_proxy->GetProxyForUrl(&proxyHost, &proxyPort, text.CStr())) {
            m_connectHost = proxyHost;
            m_connectPort = proxyPort;
            m_viaProxy = true;
        } else {
            m_connectHost = m_url.host;
            m_connectPort = m_url.GetConnectPort();
            m_viaProxy = false;
        }
    }
    // A port appears in the name only when the URL states one, giving "host:port" or plain "host".
    if (m_url.port != 0) {
        m_name.Format(u"%#S:%u", m_url.host.CStr(), unsigned{m_url.port});
    } else {
        m_name.AssignUtf8String(m_url.host);
    }
    return true;
}

// Clearing m_connectHost is what makes SetUrl treat the next URL as a new host.
void CJUXPlainHTTPQuery::ForgetTarget() {
    DropConnection();
    m_url = JUXUrl();
    m_connectHost.Reset();
    m_connectPort = 0;
    m_viaProxy = false;
    m_name.Reset();
}

// ---- Entry points ----

DWORD CJUXPlainHTTPQuery::Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t length,
                                  const char* contentType) {
    // Unarmed, an abort from before this request is stale; armed, it was meant for this request (its
    // canceller got the query before it ran) and must end it.
    if (!m_abortArmed) m_abortRequested.store(false, std::memory_order_release);
    // One arming covers one request; without a new one, the next Execute clears the flag again.
    m_abortArmed = false;
    if (!SetUrl(url)) {
        // No pass ran to clear the previous answer and error, so both are cleared here. The status
        // then is 0, and the new error is the one handed on below.
        ResetRequest();
        ClearError();
        SetError(JUX_E_INVALID_PARAMETER, u"Invalid URL.", u"SetUrl");
    } else {
        RunRequest(sink, contentType, body, length, false);
    }
    // The request has ended: its secret header lines are not kept for the next one.
    DropSecretHeaders();
    // Status 0 stands for failure. The query's error becomes the thread's last error, with a
    // general code in place of 0 so that a failure never looks like success.
    if (m_status == 0) {
        const DWORD error = QueryError();
        ::SetLastError(error != 0 ? error : JUX_E_UNEXPECTED);
    }
    return m_status;
}

DWORD CJUXPlainHTTPQuery::Get(const char* url) {
    // The writer only borrows m_textBody and lives as long as this call. StartPass empties the
    // text, so a second pass does not append to what an earlier one delivered.
    CJUXStringWriterStream writer(&m_textBody, m_settings.textBodyLimit);
    return Execute(url, nullptr, &writer, 0, nullptr);
}

void CJUXPlainHTTPQuery::ResetRequest() {
    m_status = 0;
    m_statusText.Reset();
    m_responseHeaders.Reset();
    m_textBody.Reset();
    m_http10 = m_hasLength = m_closeAfter = m_chunked = m_gzip = m_redirectPending = false;
    m_contentLength = 0;
    m_location.Reset();
}

void CJUXPlainHTTPQuery::ResetAuth() { ResetRequest(); }

void CJUXPlainHTTPQuery::ResetBuffers() {
    m_requestLine.Reset();
    m_headers.Reset();
    // The span holds offsets into m_headers and would point at nothing once the text is gone.
    m_secretStart = m_secretEnd = 0;
    DropSecretHeaders();
}

// Keeps the line out of m_headers and notes only where it belongs. With 20 bytes of headers so far
// the offset is 20, and ComposeHeaders later puts the line after those 20 bytes. Execute drops
// these lines when it ends, so they must be added for each request.
bool CJUXPlainHTTPQuery::AppendSecretHeader(const char* name, const char* value, int64_t length) {
    // The query is one of the locked heap's users from its first secret on.
    static const bool heapReady = CJUXLockedHeap::Init();
    const size_t nameLength = name == nullptr ? 0 : std::strlen(name);
    if (!heapReady || value == nullptr || length < 0 || nameLength > INT32_MAX) return false;
    SecretHeaderLine secret;
    secret.offset = m_headers.GetLength();
    secret.nameLength = static_cast<int32_t>(nameLength);
    // The entry joins the list only after all parts were appended, so a failure leaves no
    // half-built line to be sent.
    if (!secret.line.AppendText(name, static_cast<int64_t>(nameLength)) || !secret.line.AppendText(": ", 2) ||
        !secret.line.AppendText(value, length) || !secret.line.AppendText("\r\n", 2)) {
        return false;
    }
    m_secretHeaders.push_back(std::move(secret));
    return true;
}

void CJUXPlainHTTPQuery::DropSecretHeaders() {
    // Secure strings wipe their blocks as they go.
    m_secretHeaders.clear();
}

// Merges m_headers with the secret lines, in clear for sending or masked for the log. The variable
// at counts the bytes of m_headers already copied, so each stretch of plain text is copied once,
// in front of the secret line that follows it. It returns false as soon as an append fails, and
// the output is then incomplete.
template <class Text>
bool CJUXPlainHTTPQuery::ComposeHeaders(Text& out, bool masked) const {
    int32_t at = 0;
    const int32_t length = m_headers.GetLength();
    for (const SecretHeaderLine& secret : m_secretHeaders) {
        // An offset beyond the end, possible if m_headers was shortened since, is pulled back to
        // the end so that no read goes past the text.
        const int32_t offset = secret.offset < length ? secret.offset : length;
        if (offset > at && !out.AppendText(m_headers.CStr() + at, offset - at)) return false;
        at = offset > at ? offset : at;
        if (masked) {
            // The name is shown and the value becomes five stars whatever its length, so the log
            // does not even tell how long it is.
            if (!out.AppendText(secret.line.CStr(), secret.nameLength) || !out.AppendText(": *****\r\n", -1)) {
                return false;
            }
        } else if (!out.AppendText(secret.line.CStr(), secret.line.GetLength())) {
            return false;
        }
    }
    // Copies the rest behind the last secret line, which in a finished head includes the empty
    // line that closes it.
    return length <= at || out.AppendText(m_headers.CStr() + at, length - at);
}

// ---- The request loop ----

void CJUXPlainHTTPQuery::RunRequest(CJUXStream* sink, const char* contentType, CJUXStream* body, uint64_t length,
                                    bool singlePass) {
    Request r;
    r.sink = sink;
    r.contentType = contentType;
    r.body = body;
    r.length = length;
    r.singlePass = singlePass;
    // Marks the end of the caller's own header lines. WriteRequestHead appends behind it and
    // EndPass cuts back to it, so another pass does not send the generated lines twice.
    r.callerHeaderLength = m_headers.GetLength();
    // A single pass skips the idle check, the step that marks a connection as reused, and so does
    // not ask for the retry in EndPass.
    State state = singlePass ? State::kStartPass : State::kCheckIdle;
    m_remainingRedirects = m_settings.maxRedirects;
    while (state != State::kDone) {
        switch (state) {
            case State::kCheckIdle:
                state = CheckIdle(r);
                break;
            case State::kStartPass:
                state = StartPass(r);
                break;
            case State::kConnect:
                state = ConnectIfNeeded(r);
                break;
            case State::kSendHead:
                state = SendHead(r);
                break;
            case State::kAwaitContinue:
                state = AwaitContinue(r);
                break;
            case State::kSendBody:
                state = SendBody(r);
                break;
            case State::kReadStatus:
                state = ReadStatus(r);
                break;
            case State::kReadHeaders:
                state = ReadHeaders(r);
                break;
            case State::kReadBody:
                state = ReadBody(r);
                break;
            case State::kEndPass:
                state = EndPass(r);
                break;
            case State::kFollowRedirect:
                state = FollowRedirect(r);
                break;
            case State::kDone:
                break;
        }
    }
    // A single pass leaves a 401 or 407 to its caller; a full request hands it on with the same
    // body and sink.
    if (!singlePass && (m_status == 401 || m_status == 407)) JUXHTTPAuthenticate(this, body, sink, length, contentType);
}

// Records no error of its own. Going through EndPass makes sure that the headers are cut back and
// the connection is dropped, and EndPass supplies a general code if none was set.
CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::Fail(Request& r) {
    r.failed = true;
    return State::kEndPass;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::CheckIdle(Request& r) {
    CJUXStream* connection = Connection();
    if (connection == nullptr) return State::kStartPass;
    // Marks that this pass begins on a kept connection, which the server may have closed in the
    // meantime; only such a pass may be retried.
    r.reuse = true;
    if (!connection->Available()) return State::kStartPass;
    BYTE byte = 0;
    DWORD count = 0;
    // An idle connection that is ready to read holds either stray bytes or the server's close, and
    // a peek tells them apart without taking anything. Stray bytes would be read as the start of
    // the next answer, so that connection is aborted instead of closed in order.
    if (connection->Peek(&byte, 1, &count) && count > 0) {
        Log(JUX_LOG_ERROR, u"Unexpected data on connection.");
        ReplaceConnection(nullptr, true, nullptr);
    } else {
        Log(JUX_LOG_DEBUG, u"Keep-alive expired.");
        ReplaceConnection(nullptr, false, nullptr);
    }
    // The pass will open a new connection, so a failure there is no stale connection and is not
    // retried.
    r.reuse = false;
    return State::kStartPass;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::StartPass(Request& r) {
    r.hasBody = r.length != 0;
    r.chunked = r.length == kOpenLength;
    // The length of an open-ended body is the largest value there is, so such a body reaches any
    // threshold.
    r.expectContinue = r.hasBody && m_settings.continueWaitMs != 0 && r.length >= m_settings.continueThreshold;
    r.finalRead = false;
    r.bodyCutShort = false;
    r.failed = false;
    r.interimAnswers = 0;
    r.interimBytes = 0;
    ClearError();
    ResetAuth();
    if (r.hasBody && r.body == nullptr) {
        // A length promises bytes nobody can give: refused before anything goes out.
        SetError(JUX_E_INVALID_PARAMETER, u"A body length without a body.", u"Execute");
        return Fail(r);
    }
    // The head can be written before connecting because SetUrl has already decided between proxy
    // and direct form.
    WriteRequestHead(r);
    return State::kConnect;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::ConnectIfNeeded(Request& r) {
    CJUXStream* connection = Connection();
    // A connection with a recorded error is replaced, not used again; Connect deletes it when it
    // installs the new one.
    if (connection == nullptr || connection->GetLastError() != 0) {
        if (m_viaProxy) {
            Log(JUX_LOG_DEBUG, u"Connecting through proxy %#S:%u.", m_connectHost.CStr(), unsigned{m_connectPort});
        } else {
            Log(JUX_LOG_DEBUG, u"Connecting.");
        }
        if (!Connect()) return Fail(r);
        // Fetched again, because the old pointer may belong to the stream that Connect has just
        // deleted.
        connection = Connection();
        Log(JUX_LOG_DEBUG, u"Connected: %s - %s.", connection->TypeName(), connection->Name());
    }
    // An abort asked for while the connection was being made finds nothing to abort; it is applied here.
    if (m_abortRequested.load(std::memory_order_acquire)) {
        AbortConnection();
        return Fail(r);
    }
    return State::kSendHead;
}

void CJUXPlainHTTPQuery::WriteRequestHead(const Request& r) {
    // The fragment belongs to the client alone; sent, it would become part of the server's path or query.
    TJUXStringA target = m_viaProxy ? m_url.Format() : m_url.path;
    if (!m_url.query.IsEmpty()) target.AppendFormat("?%s", m_url.query.CStr());
    // The method follows from the body alone: POST with one, GET without. Path "/a" with query
    // "x=1" gives "GET /a?x=1 HTTP/1.1", while a proxy gets the formatted URL in place of the
    // path.
    m_requestLine.Format("%s %s HTTP/1.1\r\n", r.hasBody ? "POST" : "GET", target.CStr());
    // An IPv6 literal is bracketed, as in the URL; the port is never sent.
    if (m_url.bracketedHost) {
        m_headers.AppendFormat("Host: [%s]\r\n", m_url.host.CStr());
    } else {
        m_headers.AppendFormat("Host: %s\r\n", m_url.host.CStr());
    }
    // Towards a proxy the line says keep-alive even if the setting is off; EndPass still closes
    // the connection after a full request in that case.
    m_headers.AppendFormat("%s: %s\r\n", m_viaProxy ? "Proxy-Connection" : "Connection",
                           m_viaProxy || m_settings.keepAlive ? "keep-alive" : "close");
    const TJUXStringA& agent = GetUserAgent();
    if (!agent.IsEmpty()) m_headers.AppendFormat("User-Agent: %s\r\n", agent.CStr());
    if (r.hasBody) {
        if (r.chunked) {
            m_headers.AppendText("Transfer-Encoding: chunked\r\n", -1);
        } else {
            m_headers.AppendFormat("Content-Length: %llu\r\n", static_cast<unsigned long long>(r.length));
        }
        // A null or an empty content type falls back to the form encoding.
        m_headers.AppendFormat("Content-Type: %s\r\n", r.contentType != nullptr && r.contentType[0] != 0
                                                           ? r.contentType
                                                           : "application/x-www-form-urlencoded; charset=utf-8");
    }
    if (m_acceptGzip) m_headers.AppendText("Accept-Encoding: gzip\r\n", -1);
    if (r.expectContinue) m_headers.AppendText("Expect: 100-continue\r\n", -1);
    // Looked up anew in each pass, so a redirected request carries the cookies for its new URL,
    // including those set by the redirect answer.
    const TJUXStringA cookies = m_cookies.GetCookieHeader(m_url.GetText().CStr());
    if (!cookies.IsEmpty()) m_headers.AppendFormat("Cookie: %s\r\n", cookies.CStr());
    m_headers.AppendText("\r\n", 2);
}

void CJUXPlainHTTPQuery::LogRequest() {
    if (!DebugWanted()) return;
    TJUXStringA line = m_requestLine;
    TJUXStringA headers = m_headers;
    const int32_t length = headers.GetLength();
    // The span is replaced only if it is not empty and lies within the text, since Delete works on
    // these offsets directly.
    if (m_secretEnd > m_secretStart && m_secretEnd <= static_cast<DWORD>(length)) {
        headers.Delete(static_cast<int32_t>(m_secretStart), static_cast<int32_t>(m_secretEnd - m_secretStart));
        headers.Insert(m_secretStart, "*****", 5);
    }
    if (!m_secretHeaders.empty()) {
        // The caller's secret lines stand before the span's lines (which come after the caller's);
        // they appear masked in their places.
        TJUXStringA composed;
        if (!ComposeHeaders(composed, true)) return;
        if (m_secretEnd > m_secretStart && m_secretEnd <= static_cast<DWORD>(length)) {
            // The masked lines push the span to the right by as much as they make the text longer.
            // A line "X: *****" with its CR LF has 10 bytes, so a span that starts at 40 in
            // m_headers starts at 50 here.
            const int32_t shift = composed.GetLength() - length;
            composed.Delete(static_cast<int32_t>(m_secretStart) + shift,
                            static_cast<int32_t>(m_secretEnd - m_secretStart));
            composed.Insert(static_cast<int32_t>(m_secretStart) + shift, "*****", 5);
        }
        headers = composed;
    }
    // The filter gets copies, so what it changes affects the log and not the request.
    if (m_logFilter != nullptr) m_logFilter->FilterRequest(line, headers);
    Log(JUX_LOG_DEBUG, u"Sending request:\r\n%#S%#S", line.CStr(), headers.CStr());
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::SendHead(Request& r) {
    LogRequest();
    CJUXStream* connection = Connection();
    // The request line and the headers leave in one write: over TLS one record and one segment per
    // request instead of two (a small file's download is little more than its request).
    if (m_secretHeaders.empty()) {
        TJUXStringA head = m_requestLine;
        if (!head.Append(m_headers)) {
            SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"SendHead");
            return Fail(r);
        }
        if (!connection->WriteAll(head.CStr(), static_cast<DWORD>(head.GetLength()))) return Fail(r);
    } else {
        // The head with the secret lines in place exists only in the locked heap, wiped once sent.
        TJUXSecureStringA head;
        if (!head.AppendText(m_requestLine.CStr(), m_requestLine.GetLength()) || !ComposeHeaders(head, false)) {
            SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"SendHead");
            return Fail(r);
        }
        if (!connection->WriteAll(head.CStr(), static_cast<DWORD>(head.GetLength()))) return Fail(r);
    }
    if (r.expectContinue) return State::kAwaitContinue;
    return r.hasBody ? State::kSendBody : State::kReadStatus;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::AwaitContinue(Request& r) {
    // True is also returned when the wait timed out, and the body then goes out unasked. If a
    // final answer came instead, r.finalRead keeps SendBody from sending data.
    if (!ReadStatusLine(r, true, false)) return Fail(r);
    return State::kSendBody;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::SendBody(Request& r) {
    CJUXStream* connection = Connection();
    static thread_local BYTE block[kJUXHTTPBlockSize];
    if (r.finalRead) {
        // Answered before any of the body went out: a chunked body still ends in order, a fixed one cannot.
        if (r.chunked && !connection->WriteAll("0\r\n\r\n", 5)) return Fail(r);
        r.bodyCutShort = !r.chunked;
        return State::kReadHeaders;
    }
    if (r.chunked) {
        Log(JUX_LOG_DEBUG, u"Sending request data in chunks.");
    } else {
        Log(JUX_LOG_DEBUG, u"Sending %llu bytes of request data.", static_cast<unsigned long long>(r.length));
    }
    // From here on r.body is consumed and could not be sent from its start again, so the pass
    // gives up its right to a retry.
    r.reuse = false;
    uint64_t sent = 0;
    // For chunks the loop has no length to reach; it ends when the body stream runs out, when a
    // final answer arrives early, or on failure.
    while (r.chunked || sent < r.length) {
        // Checked before each block, so an early refusal stops the upload after at most one more
        // block.
        if (m_settings.earlyResponse && connection->Available()) {
            Log(JUX_LOG_DEBUG, u"Early response at %llu bytes.", static_cast<unsigned long long>(sent));
            if (!ReadStatusLine(r, false, true)) return Fail(r);
            if (r.finalRead) break;
            Log(JUX_LOG_DEBUG, u"Read 100-continue, resuming.");
        }
        const uint64_t left = r.length - sent;
        const DWORD want = r.chunked                  ? kChunkData
                           : left < kJUXHTTPBlockSize ? static_cast<DWORD>(left)
                                                      : kJUXHTTPBlockSize;
        // Chunk data starts at offset 6, behind room for the size line. For 26 bytes the block
        // holds "001a" and CR LF in 0 to 5, data in 6 to 31 and CR LF in 32 and 33, so 26 + 8 = 34
        // bytes go out in one write.
        BYTE* data = r.chunked ? block + 6 : block;
        DWORD got = 0;
        if (!r.body->Read(data, want, &got)) {
            const DWORD error = r.body->GetLastError();
            SetError(error != 0 ? error : JUX_E_UNEXPECTED, nullptr, u"Read");
            return Fail(r);
        }
        if (got == 0) break;
        bool written;
        if (r.chunked) {
            char size[8];
            JUXFormatA(size, sizeof size, "%04x\r\n", got);
            // Six bytes are copied without the terminating zero, which would overwrite the first
            // data byte.
            std::memcpy(block, size, 6);
            data[got] = '\r';
            data[got + 1] = '\n';
            written = connection->WriteAll(block, got + kChunkFrame);
        } else {
            written = connection->WriteAll(block, got);
        }
        if (!written) return Fail(r);
        sent += got;
    }
    // Reached with r.finalRead set only through the early check, as the case from the 100-continue
    // wait returned at the top.
    if (r.finalRead) {
        // The server answered before the body was done: the chunked body still ends in order; a fixed
        // one cannot, so the connection goes after this answer.
        if (r.chunked) {
            if (!connection->WriteAll("0\r\n\r\n", 5)) return Fail(r);
        } else {
            r.bodyCutShort = true;
        }
        return State::kReadHeaders;
    }
    if (r.chunked) {
        if (!connection->WriteAll("0\r\n\r\n", 5)) return Fail(r);
    } else if (sent != r.length) {
        // The head promised r.length bytes, so a body that ends sooner leaves a request the server
        // would wait on; EndPass drops the connection.
        SetError(JUX_E_UNEXPECTED, u"Unexpected end of post data.", nullptr);
        return Fail(r);
    }
    return State::kReadStatus;
}

// ---- The answer ----

bool CJUXPlainHTTPQuery::JunkHeaderLines(Request& r) {
    TJUXStringA line;
    for (int count = 0;; ++count) {
        if (!ReadLine(line, false, false)) {
            if (!HasError()) SetError(JUX_E_UNEXPECTED, u"Truncated interim response.", nullptr);
            return false;
        }
        if (line.IsEmpty()) return true;
        // The 2 stands for the CR LF that ReadLine left out of the text.
        r.interimBytes += static_cast<uint32_t>(line.GetLength()) + 2;
        // The line count starts anew with each interim answer, 49 being accepted and the 50th
        // refused, while the bytes add up over the pass.
        if (count == kJUXHTTPMaxHeaderLines || r.interimBytes > kMaxInterimBytes) {
            SetError(JUX_E_UNEXPECTED, u"Too many response headers.", nullptr);
            return false;
        }
        Log(JUX_LOG_DEBUG, u"Junking interim header: \"%#.60S\".", line.CStr());
    }
}

// An interim answer: "HTTP/1.x 1dd" and a blank.
static bool IsInterimStatus(const TJUXStringA& line) {
    // In "HTTP/1.1 100 Continue" the status digits stand at 9 to 11 and the blank at 12, hence at
    // least 13 characters. A line that lacks the blank is left to ParseStatusLine, which refuses
    // it.
    const char* text = line.CStr();
    return line.GetLength() >= 13 &&
           (std::strncmp(text, "HTTP/1.1 1", 10) == 0 || std::strncmp(text, "HTTP/1.0 1", 10) == 0) &&
           text[10] >= '0' && text[10] <= '9' && text[11] >= '0' && text[11] <= '9' && text[12] == ' ';
}

// Serves three callers: the 100-continue wait (waiting), the early-answer check during sending
// (fromWatch) and the plain read of the status. The first two may get true without a final answer,
// after a timeout or an interim one, and must look at r.finalRead. The plain read gets true only
// for a parsed final status line.
bool CJUXPlainHTTPQuery::ReadStatusLine(Request& r, bool waiting, bool fromWatch) {
    for (;;) {
        if (waiting) {
            Log(JUX_LOG_DEBUG, u"Waiting for 100-continue.");
            if (!Connection()->WaitAvailable(m_settings.continueWaitMs)) {
                Log(JUX_LOG_DEBUG, u"Waiting for 100-continue timed out.");
                // A timeout is no failure. r.expectContinue stays set, so a 100 that arrives while
                // the body is being sent is still recognized as the awaited one.
                return true;
            }
        }
        if (!ReadLine(m_statusText, false, false)) {
            // The server closed without a word: on a kept connection that is the race the one retry is for.
            if (QueryError() == 0 && !Connection()->HasError()) SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
            return false;
        }
        // Any line from the server proves that the connection was alive, so a later failure is not
        // the idle close and must not repeat the request.
        r.reuse = false;
        if (IsInterimStatus(m_statusText)) {
            // Interim answers (100 Continue, 103 Early Hints, ...) are passed over, within bounds, until
            // the final one; only the awaited 100 lets the body go.
            const bool awaited = r.expectContinue && m_statusText.StartsWith("HTTP/1.1 100");
            if (++r.interimAnswers > kMaxInterimAnswers) {
                SetError(JUX_E_UNEXPECTED, u"Too many interim responses.", nullptr);
                return false;
            }
            // Cleared after the first match, so a second 100 counts as an ordinary interim answer.
            if (awaited) r.expectContinue = false;
            if (!JunkHeaderLines(r)) return false;
            if (awaited && (waiting || fromWatch)) return true;
            // The watch saw data on the connection; the rest of an interim answer need not follow soon.
            if (fromWatch) return true;
            // While still waiting, a 103 ahead of the 100 leads to another wait with the full time
            // limit; the bound on interim answers ends this.
            continue;
        }
        // Tells SendBody that the status line has already been taken, so that it goes on to the
        // headers and not to ReadStatus, which would wait for another one.
        if (waiting || fromWatch) r.finalRead = true;
        return ParseStatusLine(r);
    }
}

bool CJUXPlainHTTPQuery::ParseStatusLine(Request& r) {
    const std::string_view line = View(m_statusText);
    const bool http11 = line.substr(0, 9) == "HTTP/1.1 ";
    m_http10 = line.substr(0, 9) == "HTTP/1.0 ";
    // "HTTP/1.1 " has nine characters, so the digits start at index 9. For "HTTP/1.1 200 OK" the
    // loop stops at index 12 with 200. At most four digits are read, and a blank must follow even
    // when there is no reason phrase.
    size_t at = 9;
    DWORD status = 0;
    while (at < line.size() && at < 13 && line[at] >= '0' && line[at] <= '9') {
        status = status * 10 + static_cast<DWORD>(line[at] - '0');
        ++at;
    }
    if ((!http11 && !m_http10) || at == 9 || at >= line.size() || line[at] != ' ') {
        TJUXStringW text;
        text.Format(u"Unexpected response: \"%#.60S\".", m_statusText.CStr());
        SetError(JUX_E_UNEXPECTED, text.CStr(), nullptr);
        return false;
    }
    m_status = status;
    // A redirect of a request with a body is not followed; its status goes to the caller like any
    // other answer.
    if (IsRedirect(status) && !r.hasBody) {
        if (m_remainingRedirects > 0) {
            m_redirectPending = true;
        } else {
            Log(JUX_LOG_DEBUG, u"Maximum redirection depth exceeded.");
        }
    }
    // HTTP/1.0 closes by default. This must be set before the headers are read, because a
    // keep-alive header there may take it back.
    if (m_http10) m_closeAfter = true;
    return true;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::ReadStatus(Request& r) {
    if (!ReadStatusLine(r, false, false)) return Fail(r);
    return State::kReadHeaders;
}

void CJUXPlainHTTPQuery::ReadResponseHeader(const TJUXStringA& line) {
    std::string_view name, value;
    // A line without a colon is passed over and does not fail the answer.
    if (!SplitHeader(View(line), &name, &value)) return;
    if (vesku::ascii::EqualNoCase(name, "Transfer-Encoding")) {
        // Once chunked framing is established, a further Transfer-Encoding line cannot undo it.
        if (!m_chunked) m_chunked = EndsWithChunked(value);
    } else if (vesku::ascii::EqualNoCase(name, "Content-Length")) {
        // A second length, equal or not, is refused: two readers of the answer could frame it apart.
        uint64_t length = 0;
        if (m_hasLength || !ParseLength(value, &length)) {
            SetError(JUX_E_UNEXPECTED, u"Invalid response length.", nullptr);
            return;
        }
        m_hasLength = true;
        m_contentLength = length;
    } else if (vesku::ascii::EqualNoCase(name, "Content-Encoding")) {
        // Heeded only if gzip was offered; otherwise the bytes are delivered as they came.
        if (m_acceptGzip) m_gzip = vesku::ascii::EqualNoCase(value, "gzip");
    } else if (vesku::ascii::EqualNoCase(name, "Location")) {
        // Kept only for a redirect that will be followed, so the status line must have been parsed
        // by now.
        if (m_redirectPending) m_location.AssignText(value.data(), static_cast<int64_t>(value.size()));
    } else if (vesku::ascii::EqualNoCase(name, "Connection") ||
               (m_viaProxy && vesku::ascii::EqualNoCase(name, "Proxy-Connection"))) {
        if (!m_http10 && vesku::ascii::EqualNoCase(value, "close")) m_closeAfter = true;
        if (m_http10 && m_settings.keepAlive && vesku::ascii::EqualNoCase(value, "keep-alive")) m_closeAfter = false;
    } else if (vesku::ascii::EqualNoCase(name, "Set-Cookie")) {
        // The value is a view into the line and ends before the CR LF; the copy gives SetCookie a
        // terminated text.
        const TJUXStringA cookie(value.data(), static_cast<int64_t>(value.size()));
        m_cookies.SetCookie(m_url.GetText().CStr(), cookie.CStr());
    }
}

void CJUXPlainHTTPQuery::LogResponse() {
    if (!DebugWanted()) return;
    TJUXStringA status = m_statusText;
    TJUXStringA headers = m_responseHeaders;
    if (m_logFilter != nullptr) m_logFilter->FilterResponse(status, headers);
    Log(JUX_LOG_DEBUG, u"Received response:\r\n%#S\r\n%#S", status.CStr(), headers.CStr());
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::ReadHeaders(Request& r) {
    TJUXStringA line;
    for (int count = 0;; ++count) {
        const bool read = ReadLine(line, true, false);
        // The lines are read with their endings here, so a line that was cut off or ends in a bare
        // LF is refused.
        if (!read || !line.EndsWith("\r\n", 2)) {
            TJUXStringW text;
            text.Format(u"Invalid response:\r\n%#S%#.60S\r\n", m_statusText.CStr(), m_responseHeaders.CStr());
            SetError(JUX_E_UNEXPECTED, text.CStr(), nullptr);
            return Fail(r);
        }
        if (line.GetLength() == 2) break;
        // Tested after the empty line, so 49 header lines and the closing empty line pass, and the
        // 50th header line fails.
        if (count == kJUXHTTPMaxHeaderLines) {
            SetError(JUX_E_UNEXPECTED, u"Too many response headers.", nullptr);
            return Fail(r);
        }
        m_responseHeaders.Append(line);
        ReadResponseHeader(line);
        // ReadResponseHeader returns nothing; a refused length shows only in the query's error
        // state.
        if (HasError()) return Fail(r);
    }
    // Chunked framing wins over a length; an answer carrying both may be smuggling one answer into
    // another, so its connection is not used again.
    if (m_chunked && m_hasLength) m_closeAfter = true;
    LogResponse();
    return State::kReadBody;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::ReadBody(Request& r) {
    // The status text keeps the reason phrase only.
    const int32_t first = m_statusText.FindChar(' ');
    // "HTTP/1.1 404 Not Found" has its blanks at 8 and 12 and becomes "Not Found". This waits
    // until the headers are done, because the error text and the log before it quote the whole
    // line.
    const int32_t second = first < 0 ? -1 : m_statusText.FindChar(' ', first + 1);
    m_statusText = second < 0 ? TJUXStringA() : m_statusText.Mid(second + 1);
    // The server may still expect the rest of the promised body and would take the next request
    // for it, so the connection cannot be kept.
    if (r.bodyCutShort) m_closeAfter = true;
    // Tested before the framing, as a 204 usually has no length and would fail below for lack of
    // one.
    if (HasNoBody(m_status)) return State::kEndPass;
    // Without a sink the body is still read and dropped, which brings a kept connection to the
    // start of the next answer.
    if (!OpenResponseBody(m_status == 200 || m_settings.deliverAllBodies ? r.sink : nullptr)) return Fail(r);
    return State::kEndPass;
}

bool CJUXPlainHTTPQuery::OpenResponseBody(CJUXStream* sink) {
    CJUXStream* connection = Connection();
    CJUXStream* reader = nullptr;
    if (m_chunked) {
        Log(JUX_LOG_DEBUG, u"Reading chunked response data.");
        reader = new CJUXHTTPStream_Chunked(connection, this);
    } else if (m_hasLength) {
        Log(JUX_LOG_DEBUG, u"Reading response data of %llu bytes.", static_cast<unsigned long long>(m_contentLength));
        // The query is passed as the error owner, so a truncation is recorded on it and not only
        // on the reader.
        reader = new CJUXHTTPStream_Fixed(connection, m_contentLength, this);
    } else if (m_closeAfter) {
        Log(JUX_LOG_DEBUG, u"Reading response data until connection close.");
        // Here the connection itself is the reader; the checks against it further down keep it
        // from being deleted or given away to the decoder.
        reader = connection;
    } else {
        SetError(JUX_E_UNEXPECTED, u"Cannot determine response length.", nullptr);
        return false;
    }
    // Kept beside the decoder, so that what follows the compressed data can be examined at the
    // end.
    CJUXStream* raw = reader;
    if (m_gzip) {
        const JUXGzipDecoderFactory factory = JUXGzipDecoderHook.load(std::memory_order_acquire);
        // The decoder owns the raw reader only if it was made here. If no decoder comes back, the
        // reader is still ours and is deleted below.
        CJUXStream* decoder = factory != nullptr ? factory(raw, raw != connection, kJUXHTTPBlockSize, 0) : nullptr;
        if (decoder == nullptr) {
            if (raw != connection) delete raw;
            SetError(JUX_E_OUT_OF_MEMORY, u"Cannot create gzip decompressor.", nullptr);
            return false;
        }
        reader = decoder;
    }
    static thread_local BYTE block[kJUXHTTPBlockSize];
    for (;;) {
        DWORD got = 0;
        if (!reader->Read(block, kJUXHTTPBlockSize, &got)) {
            const DWORD error = reader->GetLastError();
            // An error that a body reader has already put on the query is left as it is.
            // JUX_E_STREAM_CLOSED alone is not recorded either, since it is how a body that runs
            // until the close may end.
            if (QueryError() == 0 && error != JUX_E_STREAM_CLOSED) {
                SetError(error != 0 ? error : JUX_E_UNEXPECTED, nullptr, u"Read");
            }
            break;
        }
        if (got == 0) {
            // The decoder has finished, so the raw reader should be at its end as well; one more
            // byte means there is content behind the compressed data.
            if (m_gzip && raw->Read(block, 1, &got) && got > 0) {
                SetError(JUX_E_UNEXPECTED, u"Unexpected uncompressed content.", nullptr);
            }
            break;
        }
        // A sink that fails ends the reading with part of the body still on the connection; the
        // recorded error makes EndPass drop it.
        if (sink != nullptr && !sink->WriteAll(block, got)) {
            const DWORD error = sink->GetLastError();
            SetError(error != 0 ? error : JUX_E_UNEXPECTED, nullptr, u"Write");
            break;
        }
    }
    if (reader != connection) delete reader;
    // The query's error state is the result, because each way out of the loop, good or bad, is a
    // plain break.
    return QueryError() == 0;
}

// ---- End of a pass ----

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::EndPass(Request& r) {
    // Done for failed passes too, so a retry or a redirect composes its head behind the caller's
    // lines alone.
    m_headers.Truncate(r.callerHeaderLength);
    CJUXStream* connection = Connection();
    // A failed write may have left its error only on the connection; it is taken over before the
    // connection is deleted below.
    if (QueryError() == 0 && connection != nullptr && connection->HasError()) {
        SetError(connection->GetLastError(), nullptr, nullptr);
    }
    if (r.failed && QueryError() == 0) SetError(JUX_E_UNEXPECTED, nullptr, nullptr);
    const DWORD error = QueryError();
    if (error != 0) {
        ReplaceConnection(nullptr, true, nullptr);
        // Failure wins over a status line that was already read, for instance a 200 whose body was
        // cut off.
        m_status = 0;
        // The one retry: the connection was kept from before, no line of an answer arrived, no
        // body data was taken and the error looks like a close by the peer. Clearing r.reuse
        // prevents a second one.
        if (r.reuse &&
            (error == JUX_E_STREAM_ABORTED_BY_PEER || error == JUX_E_STREAM_CLOSED || error == JUX_E_SSL_TRANSPORT)) {
            r.reuse = false;
            return State::kStartPass;
        }
        return State::kDone;
    }
    // A single pass keeps the connection whatever the keep-alive setting says, unless the answer
    // itself asked for the close; a full request also needs the setting.
    if (!m_closeAfter && (r.singlePass || m_settings.keepAlive)) {
        if (r.singlePass) return State::kDone;
    } else {
        ReplaceConnection(nullptr, false, nullptr);
        if (r.singlePass) return State::kDone;
    }
    return m_redirectPending ? State::kFollowRedirect : State::kDone;
}

CJUXPlainHTTPQuery::State CJUXPlainHTTPQuery::FollowRedirect(Request&) {
    Log(JUX_LOG_DEBUG, u"Redirect to \"%#S\".", m_location.CStr());
    // A redirect without a Location ends the request, and the caller sees the redirect status
    // itself.
    if (m_location.IsEmpty()) return State::kDone;
    m_lastRedirect = m_location;
    if (!SetUrl(m_location.CStr())) return State::kDone;
    // Counted only once the new URL was accepted. With one redirect allowed, the second answer
    // finds 0 left in ParseStatusLine and is delivered as it is.
    --m_remainingRedirects;
    // Goes past the idle check: SetUrl has dropped the connection if the host changed, and
    // otherwise it is used straight on.
    return State::kStartPass;
}
