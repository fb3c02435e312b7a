// The gateway connection and gateway selection (model: gateway_thread.h).
#include "transport/gateway/gateway_thread.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/log/logger.h"
#include "runtime/net/https_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/socket_address.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/openssl/tls_stream.h"
#include "runtime/system/random.h"

namespace {

// The pointer is loaded again on every call, so a logger published later is picked up without any
// caching here.
JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// '\r' counts as blank so that a list with CRLF line ends parses like one with LF. '\n' is left
// out because ParseList splits on it before trimming.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Only narrows the view and copies nothing, so the result is valid just as long as the caller's
// text. Text made only of blanks comes back empty.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Whether the source names a list ("http://" or "https://", scheme in any case).
bool IsListAddress(const TJUXStringW& source) {
    static constexpr const char* kSchemes[] = {"https://", "http://"};
    for (const char* scheme : kSchemes) {
        size_t n = std::char_traits<char>::length(scheme);
        // The length check must come before the loop, which reads n characters of the source. A
        // shorter source, including an empty one, cannot match this scheme.
        if (size_t(source.GetLength()) < n) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i) {
            WCHAR c = source.CStr()[i];
            if (c >= u'A' && c <= u'Z') c = WCHAR(c - u'A' + u'a');
            same = c == WCHAR(scheme[i]);
        }
        if (same) return true;
    }
    return false;
}

bool IsLoopback(const JUXSocketAddress& address) {
    if (!address.ipv6) return JUXAddressEquals(address, kJUXAddressLoopback4);
    // IPv6 loopback is ::1, fifteen zero bytes and then 1. An IPv4-mapped address does not pass,
    // because its bytes 10 and 11 are 0xFF.
    return std::all_of(address.bytes, address.bytes + 15, [](BYTE b) { return b == 0; }) && address.bytes[15] == 1;
}

// A uniform number in [0, n) from the runtime's random bytes, without modulo bias.
bool UniformBelow(uint64_t n, uint64_t* value) {
    // n must not be 0. For n = 1000, UINT64_MAX ends in 615, so the top 616 values are rejected
    // and each remainder is left with equally many accepted values.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;  // accept [0, limit): a whole number of ranges
    // More than half of all 64-bit values are accepted for any n, so repeats are few. Only a
    // failure of the random source ends the loop without a number, and *value is then left
    // untouched.
    while (true) {
        uint64_t x = 0;
        if (!JUXRandomBytes(&x, sizeof x)) return false;
        if (x < limit) {
            *value = x % n;
            return true;
        }
    }
}

}  // namespace

// ---- CGatewaySelector ----

CGatewaySelector::CGatewaySelector(TJUXStringA listUrl, CJUXSSLContext* context, Fetch fetch)
    : m_url(std::move(listUrl)), m_context(context), m_fetch(std::move(fetch)) {}

std::vector<CGatewaySelector::GatewayEntry> CGatewaySelector::ParseList(const char* body, size_t length) {
    std::vector<GatewayEntry> entries;
    std::string_view text(body, length);
    size_t end = text.find('\n');
    // Without a first line "OK" that is ended by a newline, the whole body is refused and the
    // result is empty, which Refresh treats as no gateways.
    if (Trim(text.substr(0, end)) != "OK" || end == std::string_view::npos) return entries;
    text.remove_prefix(end + 1);
    while (!text.empty()) {
        end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // The last line may lack its newline; the rest then becomes empty and ends the loop after
        // this line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The line is already trimmed, so a space found here has text on both sides. Lines without
        // a space are skipped and do not spoil the rest of the list.
        size_t space = line.find(' ');
        if (line.empty() || space == std::string_view::npos) continue;
        TJUXStringA weight(line.data(), int32_t(space));
        int32_t value = weight.ToInt();
        // A negative weight would shrink the sum under the walk and let it choose nothing.
        if (value < 0) continue;
        std::string_view host = Trim(line.substr(space));
        GatewayEntry entry;
        entry.host.AssignUtf8Text(host.data(), int64_t(host.size()));
        entry.weight = value;
        entries.push_back(std::move(entry));
    }
    return entries;
}

DWORD CGatewaySelector::FetchList(TJUXStringA* body) {
    if (m_fetch) return m_fetch(m_url.CStr(), body);
    CJUXHTTPQuery query(nullptr, nullptr, m_context, JUXGlobalProxy.load(std::memory_order_acquire));
    query.GetSettings().textBodyLimit = 1 << 20;
    query.ArmAbort();
    {
        std::lock_guard guard(m_abortLock);
        // The flag is tested under the same lock that publishes m_query. An Abort before this
        // point prevents the request, and one after it finds the pointer. The 0 returned reads as
        // a failed fetch in Refresh.
        if (m_aborted) return 0;
        m_query = &query;
    }
    // Runs without m_abortLock; holding it here would make Abort wait for the very request it has
    // to end.
    DWORD status = query.Get(m_url.CStr());
    {
        // The query is a local object, so the pointer must be withdrawn under the lock before it
        // is destroyed. Otherwise Abort could call into a dead query.
        std::lock_guard guard(m_abortLock);
        m_query = nullptr;
    }
    *body = query.TextBody();
    return status;
}

void CGatewaySelector::Abort() {
    std::lock_guard guard(m_abortLock);
    m_aborted = true;
    if (m_query != nullptr) m_query->AbortConnection();
}

bool CGatewaySelector::Refresh(TJUXStringW* host) {
    if (!m_current.IsEmpty()) {
        // Removing the last choice keeps one bad gateway from being drawn again from this list. If
        // a host is listed twice, only its first entry goes and the other can still be drawn.
        auto same =
            std::find_if(m_list.begin(), m_list.end(), [&](const GatewayEntry& e) { return e.host == m_current; });
        if (same != m_list.end()) m_list.erase(same);
        m_current = TJUXStringW();
    }
    // While entries remain, the next choice comes from them without a new request.
    if (m_list.empty()) {
        JUXLogA(Logger(), JUX_LOG_INFO, "ConnLib", "CGatewaySelector", "Refreshing gateway list.");
        TJUXStringA body;
        DWORD status = FetchList(&body);
        if (status != 200) {
            JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CGatewaySelector", "Could not retrieve gateway list.");
            return false;
        }
        m_list = ParseList(body.CStr(), size_t(body.GetLength()));
    }
    if (m_list.empty()) {
        JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CGatewaySelector", "There are no active web gateways.");
        return false;
    }
    // Summed in 64 bits: 32-bit weights cannot overflow it.
    uint64_t sum = 0;
    for (const GatewayEntry& entry : m_list) sum += uint64_t(entry.weight);
    if (sum == 0) {
        JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CGatewaySelector", "Gateway weights are invalid.");
        return false;
    }
    uint32_t x = 0;
    if (!JUXRandomBytes(&x, sizeof x)) {
        JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CGatewaySelector", "No random bytes to choose a gateway.");
        return false;
    }
    // With weights 5, 3 and 2 the sum is 10. For x = 17, a is 7: the first entry does not cover it
    // and leaves 2, which is below 3, so the second is chosen. An entry of weight 0 can never be
    // chosen.
    uint64_t a = x % sum;
    for (const GatewayEntry& entry : m_list) {
        if (a < uint64_t(entry.weight)) {
            m_current = entry.host;
            *host = entry.host;
            return true;
        }
        a -= uint64_t(entry.weight);
    }
    return false;  // not reached: a < sum
}

// ---- CGatewayThread ----

CGatewayThread::CGatewayThread(IGatewayThreadCB* callback, CJUXSSLContext* context, TJUXStringW source, uint16_t port,
                               CGatewaySelector::Fetch fetch)
    : CJUXThread("CGatewayThread"),
      m_callback(callback),
      m_context(context),
      m_source(std::move(source)),
      m_port(port) {
    CJUXLockedHeap::Init();
    // The selector exists only for a list address. Without one, Attempt uses m_source itself as
    // the host each time.
    if (IsListAddress(m_source)) {
        m_selector =
            std::make_unique<CGatewaySelector>(TJUXStringA::ConvertWideUtf8(m_source), context, std::move(fetch));
    }
}

// The thread must have ended before the members go, because Run uses the locks, queues and streams
// until its last line.
CGatewayThread::~CGatewayThread() { Stop(); }

bool CGatewayThread::Stopping() {
    std::lock_guard guard(m_lock);
    return m_stop;
}

CGatewayThread::State CGatewayThread::GetState() {
    std::lock_guard guard(m_lock);
    return m_state;
}

// Testing m_stop and setting the state under one lock means that Stop, which decides by m_state
// whether to abort the socket, never acts on a state entered after the stop.
bool CGatewayThread::Enter(State state) {
    std::lock_guard guard(m_lock);
    if (m_stop) return false;
    m_state = state;
    return true;
}

// Calling this on the thread itself would wait for its own end forever. A repeated call is
// harmless: the flag stays set and the wait returns once the thread has ended.
void CGatewayThread::Stop() {
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
        m_stopEvent.Set();
        // In the connected state the thread sends "CLOSE" itself (it looks every kPollMs); anywhere else, and
        // inside a read, nothing is worth waiting for.
        const bool polling = (m_state == State::kConnected && !m_reading) || m_state == State::kClosing;
        if (!polling && m_socket != nullptr) {
            m_socket->Abort(u"Stopping.");
        }
    }
    // m_stop was changed under m_lock, so the reconnect wait either sees it before sleeping or is
    // woken here.
    m_wake.notify_all();
    // A list fetch uses a connection of its own, which aborting m_socket would not reach.
    if (m_selector != nullptr) m_selector->Abort();
    HANDLE handle = Handle();
    if (handle != nullptr) WaitForSingleObject(handle, INFINITE);
    std::lock_guard guard(m_lock);
    m_state = State::kStopped;
}

void CGatewayThread::Send(const char* text, size_t length, bool secret) {
    // Only appends; the bytes are written by the thread's next Flush, so an idle connection may
    // take up to about kPollMs to send them. Write failures are not reported here.
    std::lock_guard guard(m_queueLock);
    if (secret) {
        m_secretQueue.AppendText(text, int64_t(length));
    } else {
        m_queue.append(text, length);
    }
}

// The values outlive the connection: Connect applies the stored time-out to the next socket too.
// An interval of 0 turns keep-alive requests off in Serve.
void CGatewayThread::SetKeepAlive(uint32_t intervalMs, uint32_t timeoutMs, uint32_t reconnectMs) {
    m_keepAliveMs.store(intervalMs, std::memory_order_release);
    m_timeoutMs.store(timeoutMs, std::memory_order_release);
    m_reconnectMs.store(reconnectMs, std::memory_order_release);
    std::lock_guard guard(m_lock);
    if (m_socket != nullptr) {
        m_socket->SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, timeoutMs);
        m_socket->SetOption(JUX_STREAM_OPT_SEND_TIMEOUT, timeoutMs);
    }
}

uint64_t CGatewayThread::ReconnectDelay(uint32_t reconnectMs, uint32_t attempts, bool* randomFailed) {
    // Shifted in 64 bits, so no 32-bit base overflows. With a base of 2000 the delay starts at
    // 2000 ms and doubles up to 64000 ms from the fifth further attempt on.
    const uint64_t full = uint64_t(reconnectMs) << std::min<uint32_t>(attempts, 5);
    uint64_t r = 0;
    // The random part lies in [0, full / 2), so 64000 becomes at most 95999. Below 4 the half is 0
    // or 1, which leaves nothing to draw, and 0 would divide by zero in UniformBelow.
    // *randomFailed is only ever set, so the caller must clear it first.
    if (full >= 4 && !UniformBelow(full / 2, &r)) {
        *randomFailed = true;
        r = 0;
    }
    return full + r;
}

void CGatewayThread::Run() {
    uint64_t delay = 0;
    while (true) {
        if (m_attempts.load(std::memory_order_acquire) != 0) {
            std::unique_lock lock(m_lock);
            if (m_stop) break;
            m_state = State::kWaiting;
            const uint64_t due = GetTickCount64() + delay;
            m_due.store(due, std::memory_order_release);
            // The wait gives up m_lock while it sleeps, so Stop can take it and set m_stop.
            const bool stopped = vesku::platform::ClockWaitUntil(lock, m_wake, due, [this] { return m_stop; });
            m_due.store(0, std::memory_order_release);
            if (stopped) break;
        }
        const int64_t reason = Attempt();
        if (Stopping()) break;
        // A gateway that failed, or that asked us to go elsewhere, is not tried again at once.
        if (m_attempts.load(std::memory_order_acquire) != 0 || reason == kGatewayReasonOtherGateway) {
            m_host = TJUXStringW();
        }
        bool randomFailed = false;
        // Loaded after the attempt because a login during it may have reset the count. The delay
        // then starts again from the base, and m_host is kept unless the gateway asked for another
        // one.
        const uint32_t attempts = m_attempts.load(std::memory_order_acquire);
        delay = ReconnectDelay(m_reconnectMs.load(std::memory_order_acquire), attempts, &randomFailed);
        if (randomFailed) {
            JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CGatewayThread", "No random bytes for the reconnect delay.");
        }
        // Even after a reset the count is now at least 1, so the next round goes through the wait.
        m_attempts.store(attempts + 1, std::memory_order_release);
    }
    // Leaving the loop by break has already destroyed the wait's lock, so m_lock can be taken
    // again here.
    std::lock_guard guard(m_lock);
    m_state = State::kStopped;
}

// The result is 64 bits wide so that -1 cannot collide with any 32-bit reason from the gateway.
int64_t CGatewayThread::Attempt() {
    if (m_host.IsEmpty()) {
        if (!Enter(State::kChoosing)) return -1;
        if (m_selector != nullptr) {
            // On failure m_host stays empty, so the next attempt chooses again.
            if (!m_selector->Refresh(&m_host)) return -1;
        } else {
            m_host = m_source;
        }
    }
    if (!Connect(m_host)) {
        DropStreams();
        return -1;
    }
    const uint32_t reason = Serve();
    // Reached only after Connect succeeded, so each OnGatewayDisconnected follows one
    // OnGatewayConnected. Serve has already dropped the streams by then.
    m_callback->OnGatewayDisconnected(reason);
    return reason;
}

bool CGatewayThread::Connect(const TJUXStringW& host) {
    {
        std::lock_guard guard(m_lock);
        // The stop check and the new socket share one lock: Stop either prevents the socket or
        // finds it and can abort it.
        if (m_stop) return false;
        m_state = State::kConnecting;
        m_socket = std::make_unique<CJUXTCPSocket>(JUXGlobalProxy.load(std::memory_order_acquire));
    }
    TJUXStringA narrowHost = TJUXStringA::ConvertWideUtf8(host);
    if (!m_socket->ConnectAddress(narrowHost.CStr(), m_port)) return false;
    const uint32_t timeout = m_timeoutMs.load(std::memory_order_acquire);
    m_socket->SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, timeout);
    m_socket->SetOption(JUX_STREAM_OPT_SEND_TIMEOUT, timeout);
    {
        std::lock_guard guard(m_lock);
        if (m_stop) return false;
        m_state = State::kHandshake;
        m_tls = std::make_unique<CJUXSSLStream>(m_socket.get(), false);
    }
    GatewaySessionHolder* holder = m_callback->GetGatewaySession(host.CStr());
    if (holder == nullptr) return false;
    const bool secured = m_tls->Connect(host.CStr(), &holder->session, m_context);
    // The holder is given back whether or not the handshake worked, and before any early return.
    m_callback->ReleaseGatewaySession(holder);
    if (!secured || m_tls->HasError()) return false;
    // Set anew for each connection. If no resumable session is there yet, Serve asks again after
    // its reads.
    m_sessionKept = KeepSession();
    {
        std::lock_guard guard(m_queueLock);
        // Text left from an earlier connection must not reach this gateway. The queues are emptied
        // before OnGatewayConnected, so what the owner queues in that callback is kept.
        m_queue.clear();
        m_secretQueue = TJUXSecureStringA();
    }
    // Drops a message that the previous connection left half received.
    m_receiver.Reset();
    JUXSocketAddress local = m_socket->LocalAddress();
    if (IsLoopback(local)) {
        JUXSocketAddress towards;
        // If no address towards the peer is found, the loopback address is passed on as it is.
        if (JUXGetLocalAddressFor(m_socket->PeerAddress(), &towards)) local = towards;
    }
    // Callbacks run without m_lock or m_queueLock, since they may call Send or SetKeepAlive, which
    // take these non-recursive locks.
    if (!Enter(State::kConnected)) return false;
    m_callback->OnGatewayConnected(host.CStr(), local);
    // Starts the keep-alive interval at this connection rather than at the last write of the one
    // before.
    m_lastWrite = GetTickCount64();
    return true;
}

uint32_t CGatewayThread::Serve() {
    std::string buffer(kReadSize, '\0');
    uint32_t reason = kGatewayReasonLost;
    bool received = false;  // a "DISCONNECT" gave the reason
    bool stopped = false;
    while (true) {
        if (Stopping()) {
            stopped = true;
            break;
        }
        // Available after the wait: bytes that were only TLS records without data (TLS 1.3 session
        // tickets) must not lead into a read that blocks.
        if (m_tls->WaitAvailable(kPollMs) && m_tls->Available()) {
            {
                // A stop from now on aborts the read instead of waiting for it.
                std::lock_guard guard(m_lock);
                if (m_stop) {
                    stopped = true;
                    break;
                }
                m_reading = true;
            }
            DWORD count = 0;
            const bool read = m_tls->Read(buffer.data(), DWORD(buffer.size()), &count);
            {
                std::lock_guard guard(m_lock);
                m_reading = false;
            }
            // A read that Stop aborted also ends here, with stopped still false, so no "CLOSE" is
            // tried on the aborted socket.
            if (!read || count == 0) break;
            // With TLS 1.3 the resumable session arrives after the handshake, ahead of the first data.
            if (!m_sessionKept) m_sessionKept = KeepSession();
            uint32_t disconnect = 0;
            if (!Deliver(buffer.data(), count, &disconnect)) break;
            // A "DISCONNECT" only records the reason. The loop goes on until the stream ends, a
            // write fails or a stop comes.
            if (disconnect != UINT32_MAX) {
                reason = disconnect;
                received = true;
            }
        }
        const uint32_t interval = m_keepAliveMs.load(std::memory_order_acquire);
        // Flush renews m_lastWrite, so requests go out only when nothing else was written for the
        // interval. With 30000 and a last write at tick 1000, the first turn at or after tick
        // 31000 sends one.
        if (interval != 0 && GetTickCount64() - m_lastWrite >= interval) {
            const std::string request = WriteKeepAliveRequest(int32_t(GetTickCount()));
            Send(request.data(), request.size());
        }
        // Flushing after delivery sends replies queued by the callbacks, and the keep-alive
        // request, in the same turn.
        if (m_tls->HasError() || !Flush()) break;
    }
    {
        std::lock_guard guard(m_lock);
        m_state = State::kClosing;
    }
    if (stopped && !m_tls->HasError()) {
        const std::string close = WriteGatewayClose();
        // Appended behind text that is still queued, so "CLOSE" is the last thing written.
        Send(close.data(), close.size());
        Flush();
        // A reason the gateway gave earlier takes precedence over our own close.
        if (!received) reason = kGatewayReasonClosedByUs;
        m_tls->Close();
        m_socket->Close();
    }
    DropStreams();
    return reason;
}

bool CGatewayThread::KeepSession() {
    std::unique_ptr<JUXSSLSession> session = m_tls->GetSession();
    // A session that cannot be resumed yet is not stored; returning false keeps m_sessionKept
    // clear so that a later read tries again.
    if (session == nullptr || session->session == nullptr || SSL_SESSION_is_resumable(session->session) != 1) {
        return false;
    }
    // Only a verified handshake gets here, and the cache keeps the session under this host's name alone.
    m_callback->StoreGatewaySession(m_host.CStr(), std::move(session));
    return true;
}

bool CGatewayThread::Deliver(const char* data, size_t length, uint32_t* disconnect) {
    *disconnect = UINT32_MAX;
    m_receiver.Append(data, length);
    std::string_view message;
    GatewayFrame frame;
    // One read can hold several messages or only part of one. Every complete message is handled
    // now, and an unfinished one stays in m_receiver for the next Append.
    while ((frame = m_receiver.Next(&message)) == GatewayFrame::kComplete) {
        if (IsGatewayDisconnect(message)) {
            *disconnect = uint32_t(GetMessageInt(message, "REASON"));
            // The owner does not see the "DISCONNECT" itself, but messages behind it are still
            // delivered. If there are several, the last reason counts.
            continue;
        }
        m_callback->OnGatewayMessage(message.data(), message.size());
    }
    if (frame == GatewayFrame::kNeedMore) return true;
    JUXLogA(Logger(), JUX_LOG_ERROR, "ConnLib", "CGatewayThread", "Protocol error: %s; closing the gateway connection.",
            frame == GatewayFrame::kBlockTooLarge ? "a message without its end within 16 MiB"
                                                  : "byte parts longer than 64 KiB");
    return false;
}

bool CGatewayThread::Flush() {
    std::string text;
    TJUXSecureStringA secret;
    {
        std::lock_guard guard(m_queueLock);
        // The queues are emptied under the lock but written outside it, so a slow TLS write does
        // not block Send. Text taken here is not queued again if the write fails, as the
        // connection ends then.
        text.swap(m_queue);
        secret = std::move(m_secretQueue);
        m_secretQueue = TJUXSecureStringA();
    }
    if (text.empty() && secret.IsEmpty()) return true;
    m_lastWrite = GetTickCount64();
    bool ok = true;
    // Secret text goes first even if it was queued later, and a failure here skips the plain text.
    if (!secret.IsEmpty()) ok = m_tls->WriteAll(secret.CStr(), DWORD(secret.GetLength()));
    if (ok && !text.empty()) ok = m_tls->WriteAll(text.data(), DWORD(text.size()));
    return ok;
}

void CGatewayThread::DropStreams() {
    std::lock_guard guard(m_lock);
    // The TLS stream holds a raw pointer to the socket, so it must go first. Both go under m_lock
    // because Stop and SetKeepAlive use m_socket under it.
    m_tls.reset();
    m_socket.reset();
}
