// CGatewayThread: the control connection to one gateway, and CGatewaySelector, which picks the gateway
// from the service's weighted list (model and locks: transport/gateway/gateway.h; wire format:
// docs/formats/gateway-protocol.md).
//
// States of one attempt, in order (State below):
//   kWaiting    the reconnect delay (none before the first attempt); the platform clock ends it
//   kChoosing   the selector's answer, or the gateway source itself when it names a host
//   kConnecting TCP to (host, port), through the proxy when one applies
//   kHandshake  TLS, verified by the context's certificate store against the host name, offering the
//               host's cached session
//   kConnected  login queued by the owner; messages in, queued text out, keep-alive requests
//   kClosing    after a stop: "CLOSE" sent, then the streams closed
// then back to kWaiting with a delay of base << min(attempts, 5) plus a random part below half of it;
// kStopped once Stop was asked for.
//
// Threads: Run on the thread "CGatewayThread"; Send and Stop from any thread (Stop never from this one).
// m_lock guards the state, the current streams and the stop flag; m_queueLock the outgoing text. Stop
// wakes the reconnect wait at once and aborts a connect, handshake, list fetch or read under way; in the
// connected state it lets the thread send "CLOSE" first (the read loop looks every 100 ms).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"
#include "transport/gateway/gateway.h"
#include "transport/gateway/gateway_protocol.h"

class CJUXSSLContext;
class CJUXSSLStream;
class CJUXTCPSocket;
class CJUXPlainHTTPQuery;

class CGatewaySelector {
public:
    struct GatewayEntry {
        TJUXStringW host;
        int32_t weight = 0;
    };
    // Fetches the list: the HTTP status (0 when no answer came) and the body.
    using Fetch = std::function<DWORD(const char* url, TJUXStringA* body)>;

    // listUrl: the gateway list's address. context: verifies an https list (not owned). fetch: replaces
    // the HTTP GET (tests); empty: CJUXHTTPQuery through the process's proxy settings.
    CGatewaySelector(TJUXStringA listUrl, CJUXSSLContext* context, Fetch fetch = {});

    // The gateway to try next, or false (logged) when there is none: drops the gateway handed out last,
    // fetches the list when it ran empty, then chooses by weight with 4 random bytes.
    bool Refresh(TJUXStringW* host);
    // From any thread: ends a list fetch under way, and every later one.
    void Abort();

    const std::vector<GatewayEntry>& Entries() const { return m_list; }

    // Reads a list body: "OK" first, then "<weight> <host>" lines. Negative weights give no entry.
    static std::vector<GatewayEntry> ParseList(const char* body, size_t length);

private:
    DWORD FetchList(TJUXStringA* body);

    TJUXStringA m_url;
    CJUXSSLContext* m_context;
    Fetch m_fetch;
    std::vector<GatewayEntry> m_list;
    TJUXStringW m_current;
    std::mutex m_abortLock;
    CJUXPlainHTTPQuery* m_query = nullptr;  // the fetch under way, under m_abortLock
    bool m_aborted = false;
};

class CGatewayThread : public CJUXThread {
public:
    enum class State { kWaiting, kChoosing, kConnecting, kHandshake, kConnected, kClosing, kStopped };

    // Keep-alive defaults until the gateway sends its options.
    static constexpr uint32_t kDefaultKeepAliveMs = 30000;
    static constexpr uint32_t kDefaultTimeoutMs = 60000;
    static constexpr uint32_t kDefaultReconnectMs = 2000;
    static constexpr DWORD kPollMs = 100;
    static constexpr size_t kReadSize = 65552;

    // callback and context are not owned and outlive the thread. source: "http(s)://" list address (any
    // case) or a gateway host; port: the port of every gateway.
    CGatewayThread(IGatewayThreadCB* callback, CJUXSSLContext* context, TJUXStringW source, uint16_t port,
                   CGatewaySelector::Fetch fetch = {});
    // Stops and waits for the thread.
    ~CGatewayThread() override;
    CGatewayThread(const CGatewayThread&) = delete;
    CGatewayThread& operator=(const CGatewayThread&) = delete;

    // Ends the thread (see the model) and waits for it; returns at once when it never ran.
    void Stop();
    // Signalled once Stop is asked for (manual reset): waits on the thread (a ping list) end with it.
    HANDLE StopEvent() const { return m_stopEvent.Handle(); }
    // Queues bytes for the connection (written by the thread). `secret` text (the login) goes to a queue
    // in the locked heap, wiped once written, and out first. Any thread.
    void Send(const char* text, size_t length, bool secret = false);
    // The gateway's "KEEPALIVE_OPTIONS": interval, socket time-out and reconnect base, in ms. Applies the
    // time-out to the current socket at once. On the thread (inside a callback).
    void SetKeepAlive(uint32_t intervalMs, uint32_t timeoutMs, uint32_t reconnectMs);
    // A login succeeded: the next reconnect starts from the shortest delay.
    void ResetAttempts() { m_attempts.store(0, std::memory_order_release); }
    uint32_t Attempts() const { return m_attempts.load(std::memory_order_acquire); }
    State GetState();
    // The tick at which the current reconnect wait ends (0 while not waiting), for tests.
    uint64_t WaitDueForTesting() const { return m_due.load(std::memory_order_acquire); }
    bool HasSelector() const { return m_selector != nullptr; }
    // The reconnect delay after an attempt with `attempts` before it (random part from `random`, in [0, 1)).
    static uint64_t ReconnectDelay(uint32_t reconnectMs, uint32_t attempts, bool* randomFailed);

    void Run() override;

private:
    // One connection attempt from choosing the gateway to the end of the connection; the disconnect
    // reason, or -1 when no connection was made.
    int64_t Attempt();
    bool Connect(const TJUXStringW& host);
    // The read and write loop of a connected gateway; false when it ended for a stop.
    uint32_t Serve();
    bool Flush();
    // Hands a resumable session of the current connection to the owner's cache; false when none is yet.
    bool KeepSession();
    bool Deliver(const char* data, size_t length, uint32_t* reason);
    // Publishes the state under m_lock; false (nothing changed) when a stop came.
    bool Enter(State state);
    void DropStreams();
    bool Stopping();

    IGatewayThreadCB* m_callback;
    CJUXSSLContext* m_context;
    TJUXStringW m_source;
    uint16_t m_port;
    std::unique_ptr<CGatewaySelector> m_selector;

    std::mutex m_lock;
    std::condition_variable m_wake;
    State m_state = State::kWaiting;
    bool m_stop = false;
    CJUXEvent m_stopEvent{true, false};
    std::unique_ptr<CJUXTCPSocket> m_socket;
    std::unique_ptr<CJUXSSLStream> m_tls;
    bool m_reading = false;      // inside a read of the TLS stream
    bool m_sessionKept = false;  // this connection's resumable session went to the cache

    std::mutex m_queueLock;
    std::string m_queue;
    TJUXSecureStringA m_secretQueue;

    GatewayMessageSplitter m_receiver;
    TJUXStringW m_host;  // current gateway host; empty: choose again
    std::atomic<uint32_t> m_keepAliveMs{kDefaultKeepAliveMs};
    std::atomic<uint32_t> m_timeoutMs{kDefaultTimeoutMs};
    std::atomic<uint32_t> m_reconnectMs{kDefaultReconnectMs};
    uint64_t m_lastWrite = 0;  // GetTickCount64 of the last write
    std::atomic<uint32_t> m_attempts{0};
    std::atomic<uint64_t> m_due{0};
};
