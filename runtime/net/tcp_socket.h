// CJUXTCPSocket: the stream over one TCP socket, as a client connection, a listener or an accepted
// connection.
//
// Model and states:
//   unopened (no handle) -> bound (Bind: handle, no direction flags)
//                        -> connected (Connect, Attach: can-receive and can-send)
//   connected -> half-closed by the peer (a read of 0 bytes clears can-receive)
//             -> half-closed by us (Shutdown clears can-send)
//   both flags clear -> closed (JUX_E_STREAM_CLOSED); Abort from any state -> aborted (handle gone,
//   JUX_E_STREAM_ABORTED). Listening (Listen) is a state of its own.
// Every open operation (Bind, Connect on a used socket, Listen, Attach) first aborts what the object
// held and clears its error, so one object can be reused. Every state change is logged at Debug under
// the type name ("Socket" or "Listener") and the name ("address:port").
//
// Errors: a failing socket call is recorded through JUXSocketError: the thread's socket error mapped to
// the runtime's codes (10054 -> JUX_E_STREAM_ABORTED_BY_PEER, 10060 -> JUX_E_TIMEOUT, ...), which as
// every first real error of a stream logs one line and aborts the socket.
//
// Threads and locks: one thread may read while another writes; any thread may Abort. recv and send run
// without the stream's lock; the lock guards the flag changes of end of stream, shutdown, close and
// abort. Abort wakes a call blocked in recv, send or connect on another thread, resets the connection,
// and keeps the descriptor number reserved (a placeholder sits on it) until the object opens a new
// socket or is destroyed, so a late call of another thread can never reach a descriptor opened
// meanwhile. The handle and the flags are atomics, read without the lock.
// An Abort that comes while no connection exists yet (before a connect, during name resolution, during a
// proxy attempt, before the handle exists) is remembered under the lock and ends the connect operation
// under way or the next one, so a cancel can never be lost between the steps of a connect.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sockets/socket.h"
#include "runtime/io/stream.h"
#include "runtime/net/socket_address.h"
#include "runtime/net/socket_slot.h"

class CJUXINetProxy;

class CJUXTCPSocket : public CJUXStream {
public:
    // proxy: offered every outgoing connection first (not owned; may be null).
    explicit CJUXTCPSocket(CJUXINetProxy* proxy = nullptr);
    // Aborts with the reason "Deleted." and frees the reserved descriptor number.
    ~CJUXTCPSocket() override;

    // Connects to address:port (through the proxy object when one applies). False with the error
    // recorded; a socket that Bind prepared keeps its local address.
    bool Connect(const JUXSocketAddress& address, uint16_t port);
    // Resolves host (names allowed) and connects; an unresolvable name records JUX_E_CANNOT_RESOLVE.
    bool ConnectAddress(const char* host, uint16_t port);
    // The same for a wide host on port 443.
    bool ConnectTo(const WCHAR* host);
    // Binds to the local address with a port of the system's choosing. The any addresses are refused
    // ("Explicit address required."): a socket bound to them could not tell its own address.
    bool Bind(const JUXSocketAddress& local);
    // Binds to the local address (any addresses allowed) with a system-chosen port and listens.
    bool Listen(const JUXSocketAddress& local);
    // On a listener: waits for the next connection; a new connected socket owned by the caller, or null
    // with the error recorded on the listener.
    CJUXTCPSocket* Accept();
    // Takes over a connected handle. Always true.
    bool Attach(SOCKET handle);

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    // Fails with JUX_E_STREAM_SHUT_DOWN after our Shutdown or Close.
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override { return true; }
    bool Available() override { return WaitAvailable(0); }
    // True at once when an error is recorded; else whether data or the end of stream arrives within
    // the time.
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override;
    bool Close() override;
    // Resets the connection; false when there is no handle. Before the connection exists it also
    // ends the connect under way (or the next one) with JUX_E_STREAM_ABORTED.
    bool Abort(const WCHAR* reason) override;
    // Abort without the cancel: for a step of a connect that starts over on a fresh connection.
    bool AbortHandle(const WCHAR* reason);
    // Ids 0..7 of runtime/io/stream.h: time-outs and linger time in milliseconds, buffers in bytes, flags.
    // Records the error as every stream does; the abort that follows is the socket's own, no cancel.
    void SetError(DWORD code, const WCHAR* text, const WCHAR* operation) override;
    bool GetOption(int32_t id, uint32_t* value) override;
    bool SetOption(int32_t id, uint32_t value) override;
    const WCHAR* TypeName() override;
    const WCHAR* Name() override;

    CJUXINetProxy* Proxy() const { return m_proxy; }
    void SetProxy(CJUXINetProxy* proxy) { m_proxy = proxy; }
    SOCKET Handle() const { return m_socket.Get(); }
    const JUXSocketAddress& LocalAddress() const { return m_localAddress; }
    const JUXSocketAddress& PeerAddress() const { return m_peerAddress; }
    uint16_t LocalPort() const { return m_localPort; }
    uint16_t PeerPort() const { return m_peerPort; }
    bool IsListener() const { return m_listener; }
    bool CanReceive() const { return m_canReceive.load(std::memory_order_acquire); }
    bool CanSend() const { return m_canSend.load(std::memory_order_acquire); }

    // Records the calling thread's socket error on socket with the operation's name (see the model).
    static void RecordSocketError(CJUXStream* socket, const WCHAR* operation);

private:
    // Creates the handle for the family (no-delay set); false with the error recorded.
    bool CreateHandle(bool ipv6);
    // Closes the number an earlier Abort kept reserved.
    void FreeReserved();
    // The name: local address and port for a listener, else the peer's.
    void FormatPeer();
    // A direction ended without error: clears its flag, logs, and records the closed state when both
    // directions are done.
    void EndDirection(bool receiving);
    bool Receive(void* buffer, DWORD size, DWORD* count, bool peek);
    bool ConnectDirect(const JUXSocketAddress& address, uint16_t port);
    // True, with JUX_E_STREAM_ABORTED recorded, when a cancel came before the connection existed.
    bool CancelledBeforeConnect();
    // Marks the outermost connect operation, which forgets a consumed cancel when it ends.
    class ConnectScope;
    bool ReadAddresses(bool peerToo);

    CJUXSocketSlot m_socket;
    JUXSocketAddress m_localAddress{};
    JUXSocketAddress m_peerAddress{};
    uint16_t m_localPort = 0;
    uint16_t m_peerPort = 0;
    TJUXStringW m_name;
    CJUXINetProxy* m_proxy;
    bool m_listener = false;
    std::atomic<bool> m_canReceive{false};
    std::atomic<bool> m_canSend{false};
    std::atomic<bool> m_connecting{false};
    std::atomic<bool> m_hadConnection{false};  // since the last Bind or Listen
    std::atomic<bool> m_cancelPending{false};
};

// Records the calling thread's socket error on the stream (CJUXTCPSocket::RecordSocketError) and
// returns value, so a failing call can be recorded where its result is returned.
template <class T>
T JUXSocketError(CJUXStream* socket, T value, const WCHAR* operation) {
    CJUXTCPSocket::RecordSocketError(socket, operation);
    return value;
}
