/*
 * Runs one TCP socket as a client, a bound socket, a listener or an accepted connection behind the
 * general stream interface. Opening operations discard what the object held, create or adopt a
 * handle and raise the two direction flags once a connection stands; transfers then consult those
 * flags and go to the socket without the stream's lock. Failing socket calls are recorded through
 * SetError, which may lead back into Abort, so a thread-local marker tells that path from a
 * caller's cancel. A cancel is kept in its own flag, apart from the handle and the error, because
 * both are cleared while a connect starts over.
 */
#include "runtime/net/tcp_socket.h"

#include <climits>
#include <cstring>

#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/system/error.h"

namespace ws = vesku::platform::winsock;

namespace {

constexpr DWORD kMaxTransfer = 0x7FFFFFFF;

// The socket calls take an int, so a size above 2147483647 would turn negative. A request for
// 3000000000 bytes is cut to 2147483647, and the caller learns from the count that less was moved.
int Clamp(DWORD size) { return static_cast<int>(size < kMaxTransfer ? size : kMaxTransfer); }

// The length must fit the family written by JUXAddressToSockaddr, not the size of the larger
// buffer that holds it.
int SockaddrLength(const JUXSocketAddress& address) {
    return address.ipv6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
}

bool IsAnyAddress(const JUXSocketAddress& address) {
    return JUXAddressEquals(address, kJUXAddressAny4) || JUXAddressEquals(address, kJUXAddressAny6);
}

}  // namespace

// ConnectAddress and ConnectTo call Connect, so scopes nest on one socket. Only the scope that
// found m_connecting clear is the outermost, and only it resets the state; if an inner one did, a
// cancel could vanish while the outer operation still runs.
class CJUXTCPSocket::ConnectScope {
public:
    explicit ConnectScope(CJUXTCPSocket& socket) : m_socket(socket) {
        // Taken under the lock that Abort holds while it tests m_connecting, so an abort sees the
        // connect either as not begun or as under way.
        CJUXLockGuard guard(&m_socket);
        m_outer = !m_socket.m_connecting.exchange(true);
    }
    ~ConnectScope() {
        if (!m_outer) return;
        CJUXLockGuard guard(&m_socket);
        // A cancel ends one connect operation at most. Clearing it here, whether the connect
        // succeeded or failed, lets the next attempt start fresh.
        m_socket.m_cancelPending.store(false);
        m_socket.m_connecting.store(false);
    }
    ConnectScope(const ConnectScope&) = delete;
    ConnectScope& operator=(const ConnectScope&) = delete;

private:
    CJUXTCPSocket& m_socket;
    bool m_outer = false;
};

CJUXTCPSocket::CJUXTCPSocket(CJUXINetProxy* proxy) : m_proxy(proxy) {}

CJUXTCPSocket::~CJUXTCPSocket() {
    // AbortHandle rather than Abort, since no later connect is left to cancel. It leaves the
    // descriptor number reserved, which is why FreeReserved must follow it.
    AbortHandle(u"Deleted.");
    FreeReserved();
}

void CJUXTCPSocket::RecordSocketError(CJUXStream* socket, const WCHAR* operation) {
    // Read before anything else, as any further system call on this thread could overwrite the
    // error.
    const DWORD raw = static_cast<DWORD>(WSAGetLastError());
    // The text names the system's own failure; the code is the runtime's.
    socket->SetError(JUXMapSocketError(raw), raw != 0 ? JUXGetErrorText(raw) : nullptr, operation);
}

void CJUXTCPSocket::FreeReserved() {
    CJUXLockGuard guard(this);
    m_socket.FreeReserved();
}

bool CJUXTCPSocket::CreateHandle(bool ipv6) {
    // A new socket ends the reservation left by an earlier abort; from here on the old number may
    // be given out again.
    FreeReserved();
    const SOCKET handle = ws::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) return JUXSocketError(this, false, u"socket");
    m_socket.Set(handle);
    // The handle is already stored, so when the option fails the recorded error has a socket to
    // abort and nothing leaks.
    return SetOption(JUX_STREAM_OPT_NO_DELAY, 1);
}

void CJUXTCPSocket::FormatPeer() {
    const JUXSocketAddress& address = m_listener ? m_localAddress : m_peerAddress;
    const unsigned port = m_listener ? m_localPort : m_peerPort;
    TJUXStringW name;
    // Built without the lock and stored under it, which keeps the locked part short. An IPv6
    // address gets no brackets: port 443 on ::1 gives "::1:443".
    name.Format(u"%s:%u", JUXAddressToWideString(address).CStr(), port);
    CJUXLockGuard guard(this);
    m_name = name;
}

// The local address is read back from the system because a port of 0 at bind, or none before
// connect, leaves the choice to it. The peer is asked for only on an adopted handle; a connecting
// client already knows its peer.
bool CJUXTCPSocket::ReadAddresses(bool peerToo) {
    const SOCKET handle = Handle();
    if (!JUXGetSocketAddress(&m_localPort, &m_localAddress, false, handle)) {
        return JUXSocketError(this, false, u"getsockname");
    }
    if (peerToo && !JUXGetSocketAddress(&m_peerPort, &m_peerAddress, true, handle)) {
        return JUXSocketError(this, false, u"getpeername");
    }
    return true;
}

// ---- Opening ----

bool CJUXTCPSocket::CancelledBeforeConnect() {
    // Sequentially consistent with Abort: either this sees the cancel or Abort sees the new handle.
    if (!m_cancelPending.load()) return false;
    // The pending flag stays set here. The outermost ConnectScope clears it, so each nested step
    // before that still sees the cancel.
    SetError(JUX_E_STREAM_ABORTED, u"Aborted while connecting.", u"Connect");
    return true;
}

bool CJUXTCPSocket::Connect(const JUXSocketAddress& address, uint16_t port) {
    ConnectScope scope(*this);
    if (m_proxy != nullptr) {
        const TJUXStringA host = JUXAddressToStringA(address);
        // A false answer from the proxy is no final failure: the direct attempt follows, and it
        // clears whatever error or handle the proxy left.
        if (m_proxy->ConnectHostA(this, host.CStr(), port)) return true;
    }
    return ConnectDirect(address, port);
}

bool CJUXTCPSocket::ConnectDirect(const JUXSocketAddress& address, uint16_t port) {
    // Recognises a socket that came from Bind: it has a handle and no error, and neither direction
    // was ever opened. Such a handle must be kept, since replacing it would lose the chosen local
    // address and port.
    const bool prepared =
        Handle() != INVALID_SOCKET && GetLastError() == 0 && !m_listener && !CanReceive() && !CanSend();
    m_peerAddress = address;
    m_peerPort = port;
    if (prepared) {
        FormatPeer();
        Log(JUX_LOG_DEBUG, u"Connecting to %s:%u...", JUXAddressToWideString(address).CStr(), unsigned{port});
    } else {
        // A failed proxy attempt or an earlier connection may have left a handle and an error; a cancel
        // that came meanwhile is kept apart from them and still ends this attempt.
        AbortHandle(nullptr);
        ClearError();
        if (CancelledBeforeConnect()) return false;
        m_listener = false;
        m_peerAddress = address;
        m_peerPort = port;
        FormatPeer();
        if (!CreateHandle(address.ipv6)) return false;
    }
    // Checked again now that the handle is stored. An abort that came earlier found no handle and
    // left only the flag; one that comes later finds the handle and resets it, which ends the
    // connect call below.
    if (CancelledBeforeConnect()) return false;
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    JUXAddressToSockaddr(system, address, port);
    if (ws::connect(Handle(), reinterpret_cast<const sockaddr*>(system), SockaddrLength(address)) != 0) {
        return JUXSocketError(this, false, u"connect");
    }
    m_canReceive.store(true, std::memory_order_release);
    m_canSend.store(true, std::memory_order_release);
    // Once the connect operation is over, this makes a later Abort a plain reset instead of a
    // cancel kept for the next connect.
    m_hadConnection.store(true);
    if (!ReadAddresses(false)) return false;
    Log(JUX_LOG_DEBUG, u"Connected from %s:%u.", JUXAddressToWideString(m_localAddress).CStr(), unsigned{m_localPort});
    // An abort on another thread may have struck after connect succeeded; its recorded error turns
    // the result into a failure.
    return GetLastError() == 0;
}

bool CJUXTCPSocket::ConnectAddress(const char* host, uint16_t port) {
    ConnectScope scope(*this);
    // The proxy gets the host as given, before any local lookup, so a name that cannot be resolved
    // here can still be reached through it.
    if (m_proxy != nullptr && m_proxy->ConnectHostA(this, host, port)) return true;
    JUXSocketAddress address;
    if (!JUXParseAddressA(host, &address, false)) {
        SetError(JUX_E_CANNOT_RESOLVE, nullptr, u"Connect");
        return false;
    }
    // The proxy had its offer above; Connect must not make it twice.
    CJUXINetProxy* proxy = m_proxy;
    m_proxy = nullptr;
    const bool connected = Connect(address, port);
    // Put back on success and failure alike, so the next connect offers itself to the proxy again.
    m_proxy = proxy;
    return connected;
}

bool CJUXTCPSocket::ConnectTo(const WCHAR* host) {
    ConnectScope scope(*this);
    if (m_proxy != nullptr && m_proxy->ConnectHost(this, host)) return true;
    JUXSocketAddress address;
    if (!JUXParseAddress(host, &address)) {
        SetError(JUX_E_CANNOT_RESOLVE, nullptr, u"Connect");
        return false;
    }
    // Taken out for the nested Connect, as in ConnectAddress, because the proxy has just declined
    // this host.
    CJUXINetProxy* proxy = m_proxy;
    m_proxy = nullptr;
    const bool connected = Connect(address, 443);
    m_proxy = proxy;
    return connected;
}

bool CJUXTCPSocket::Bind(const JUXSocketAddress& local) {
    AbortHandle(nullptr);
    ClearError();
    // Bind starts a new life for the object: an earlier cancel is dropped, and with
    // m_hadConnection cleared an Abort from now on counts as a cancel of the coming connect.
    m_cancelPending.store(false);
    m_hadConnection.store(false);
    m_listener = false;
    m_localAddress = local;
    m_localPort = 0;
    FormatPeer();
    if (IsAnyAddress(local)) {
        SetError(JUX_E_INVALID_PARAMETER, u"Explicit address required.", u"Bind");
        return false;
    }
    if (!CreateHandle(local.ipv6)) return false;
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    // Port 0 asks the system for a free port. ReadAddresses below replaces the 0 in m_localPort
    // with the real number.
    JUXAddressToSockaddr(system, local, 0);
    if (ws::bind(Handle(), reinterpret_cast<const sockaddr*>(system), SockaddrLength(local)) != 0) {
        return JUXSocketError(this, false, u"bind");
    }
    if (!ReadAddresses(false)) return false;
    FormatPeer();
    Log(JUX_LOG_DEBUG, u"Bound.");
    return GetLastError() == 0;
}

bool CJUXTCPSocket::Listen(const JUXSocketAddress& local) {
    AbortHandle(nullptr);
    ClearError();
    m_cancelPending.store(false);
    m_hadConnection.store(false);
    // Set before FormatPeer, which picks the local address for the name only when this flag is up.
    // The first name ends in ":0"; the second call, after ReadAddresses, puts in the port the
    // system chose.
    m_listener = true;
    m_localAddress = local;
    m_localPort = 0;
    FormatPeer();
    if (!CreateHandle(local.ipv6)) return false;
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    JUXAddressToSockaddr(system, local, 0);
    if (ws::bind(Handle(), reinterpret_cast<const sockaddr*>(system), SockaddrLength(local)) != 0) {
        return JUXSocketError(this, false, u"bind");
    }
    if (ws::listen(Handle(), 0x7FFFFFFF) != 0) return JUXSocketError(this, false, u"listen");
    if (!ReadAddresses(false)) return false;
    FormatPeer();
    Log(JUX_LOG_DEBUG, u"Listening.");
    return GetLastError() == 0;
}

// Blocks without the stream's lock, so another thread can abort the listener meanwhile. No address
// is requested from accept, because Attach reads both ends from the new handle. The new socket
// shares the listener's proxy pointer and belongs to the caller.
CJUXTCPSocket* CJUXTCPSocket::Accept() {
    const SOCKET handle = ws::accept(Handle(), nullptr, nullptr);
    if (handle == INVALID_SOCKET) return JUXSocketError<CJUXTCPSocket*>(this, nullptr, u"accept");
    auto* accepted = new CJUXTCPSocket(m_proxy);
    accepted->Attach(handle);
    Log(JUX_LOG_DEBUG, u"Accepted %s.", accepted->Name());
    return accepted;
}

bool CJUXTCPSocket::Attach(SOCKET handle) {
    AbortHandle(nullptr);
    ClearError();
    FreeReserved();
    m_socket.Set(handle);
    m_listener = false;
    // An adopted handle counts as a connection that existed, so aborting it later leaves no cancel
    // behind for a next connect.
    m_hadConnection.store(true);
    ReadAddresses(true);
    m_canReceive.store(true, std::memory_order_release);
    m_canSend.store(true, std::memory_order_release);
    FormatPeer();
    Log(JUX_LOG_DEBUG, u"Attached.");
    return true;
}

// ---- Transfer ----

void CJUXTCPSocket::EndDirection(bool receiving) {
    // Both flags are changed and judged under the lock, so when the two directions end at the same
    // time on two threads, one of them sees both clear and the closed state is recorded.
    CJUXLockGuard guard(this);
    std::atomic<bool>& mine = receiving ? m_canReceive : m_canSend;
    std::atomic<bool>& other = receiving ? m_canSend : m_canReceive;
    // The exchange lets only the first end of a direction log. If the peer ends first, "Shutdown
    // received." is logged; our own Shutdown then finds the other flag clear and logs "Closed.".
    if (mine.exchange(false, std::memory_order_acq_rel)) {
        if (other.load(std::memory_order_acquire)) {
            if (receiving) {
                Log(JUX_LOG_DEBUG, u"Shutdown received.");
            } else {
                Log(JUX_LOG_DEBUG, u"Shutdown sent.");
            }
        } else {
            Log(JUX_LOG_DEBUG, u"Closed.");
        }
    }
    if (!m_canReceive.load(std::memory_order_acquire) && !m_canSend.load(std::memory_order_acquire)) {
        SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
    }
}

// Serves Read and Peek alike; a peek that gets 0 bytes also ends the receiving direction. A
// request for 0 bytes gets 0 as well, but is not taken as the end of the stream.
bool CJUXTCPSocket::Receive(void* buffer, DWORD size, DWORD* count, bool peek) {
    *count = 0;
    // Reading on after an orderly end succeeds with a count of 0, without another recv. It fails
    // only when a real error was recorded; the closed state does not count as one for HasError.
    if (!CanReceive()) return !HasError();
    const int got = ws::recv(Handle(), static_cast<char*>(buffer), Clamp(size), peek ? MSG_PEEK : 0);
    if (got < 0) return JUXSocketError(this, false, peek ? u"recv(MSG_PEEK)" : u"recv");
    *count = static_cast<DWORD>(got);
    // An Abort from another thread records its error before it wakes us: then a 0 is no orderly end.
    if (got == 0 && size > 0 && GetLastError() == 0) EndDirection(true);
    return !HasError();
}

bool CJUXTCPSocket::Read(void* buffer, DWORD size, DWORD* count) { return Receive(buffer, size, count, false); }

bool CJUXTCPSocket::Peek(void* buffer, DWORD size, DWORD* count) { return Receive(buffer, size, count, true); }

// May send less than size; the count tells how much was taken, and the caller must offer the rest
// again.
bool CJUXTCPSocket::Write(const void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (!CanSend()) {
        SetError(JUX_E_STREAM_SHUT_DOWN, nullptr, u"Write");
        return false;
    }
    const int sent = ws::send(Handle(), static_cast<const char*>(buffer), Clamp(size), 0);
    if (sent < 0) return JUXSocketError(this, false, u"send");
    *count = static_cast<DWORD>(sent);
    return GetLastError() == 0;
}

// True means that a read will not block, not that data is there: an error or the end of the stream
// answers true too, so the caller goes on to read and meets it there. False means the time ran
// out, and records no error.
bool CJUXTCPSocket::WaitAvailable(DWORD timeoutMs) {
    if (GetLastError() != 0) return true;
    if (Handle() == INVALID_SOCKET) {
        // Never opened (or dropped): polling no descriptor would only wait out the time.
        WSASetLastError(WSAENOTSOCK);
        return JUXSocketError(this, true, u"select");
    }
    WSAPOLLFD wait{Handle(), POLLIN, 0};
    // A negative time-out makes WSAPoll wait without end, so only INFINITE may become -1. A large
    // finite wait such as 3000000000 ms is cut to 2147483647 instead of wrapping below zero.
    const INT timeout = timeoutMs == INFINITE ? -1 : static_cast<INT>(timeoutMs < INT_MAX ? timeoutMs : INT_MAX);
    const int ready = WSAPoll(&wait, 1, timeout);
    if (ready < 0) return JUXSocketError(this, true, u"select");
    return ready > 0;
}

// ---- Ending ----

bool CJUXTCPSocket::Shutdown() {
    // With the sending side already ended this does nothing, so a repeated call is harmless and
    // simply reports whether a real error is recorded.
    if (CanSend()) {
        if (ws::shutdown(Handle(), SD_SEND) != 0) return JUXSocketError(this, false, u"shutdown(SD_SEND)");
        if (GetLastError() == 0) EndDirection(false);
    }
    return !HasError();
}

// Three cases: a live connection is shut down and closed, a listener just closes its handle, and a
// socket that never connected is aborted. The last returns false when it had a handle, because the
// abort is then the recorded error; without a handle nothing is recorded and it returns true.
bool CJUXTCPSocket::Close() {
    if (CanReceive() || CanSend()) {
        if (!Shutdown()) return false;
        // Emptied before closesocket, so that no later abort or destructor closes the same number
        // again.
        const SOCKET handle = m_socket.Take();
        if (closesocket(handle) != 0) return JUXSocketError(this, false, u"closesocket");
        CJUXLockGuard guard(this);
        // If the peer had ended first, Shutdown has already logged "Closed." and recorded the
        // closed state, so this block is skipped and the line appears once.
        if (GetLastError() == 0) {
            const bool couldReceive = m_canReceive.exchange(false);
            const bool couldSend = m_canSend.exchange(false);
            if (couldReceive || couldSend) Log(JUX_LOG_DEBUG, u"Closed.");
            SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
        }
        m_canReceive.store(false, std::memory_order_release);
        m_canSend.store(false, std::memory_order_release);
    } else if (m_listener && Handle() != INVALID_SOCKET) {
        const SOCKET handle = m_socket.Take();
        if (closesocket(handle) != 0) return JUXSocketError(this, false, u"closesocket");
        Log(JUX_LOG_DEBUG, u"Closed.");
    } else if (GetLastError() == 0) {
        AbortHandle(u"Closed while connecting.");
    }
    return !HasError();
}

namespace {
// The socket whose SetError runs on this thread: the abort an error brings is not a caller's cancel.
thread_local const CJUXTCPSocket* t_recording = nullptr;
}  // namespace

void CJUXTCPSocket::SetError(DWORD code, const WCHAR* text, const WCHAR* operation) {
    // Saved and restored rather than cleared, so a SetError nested inside another, even for a
    // different socket, leaves the outer marker intact.
    const CJUXTCPSocket* outer = t_recording;
    t_recording = this;
    CJUXStream::SetError(code, text, operation);
    t_recording = outer;
}

bool CJUXTCPSocket::Abort(const WCHAR* reason) {
    if (t_recording != this) {
        CJUXLockGuard guard(this);
        // Set before AbortHandle looks at the handle. The connecting thread works in the opposite
        // order, storing its handle and then testing this flag, so at least one side notices the
        // other. A listener, or a connection that has already stood, has no connect to cancel.
        if (m_connecting.load() || (!m_hadConnection.load() && !m_listener)) m_cancelPending.store(true);
    }
    return AbortHandle(reason);
}

bool CJUXTCPSocket::AbortHandle(const WCHAR* reason) {
    CJUXLockGuard guard(this);
    if (Handle() == INVALID_SOCKET) return false;
    // Recorded before the wake-up, so a call woken on another thread sees the abort, not its own failure.
    RecordFirstError(JUX_E_STREAM_ABORTED);
    m_socket.Abort();
    m_canReceive.store(false, std::memory_order_release);
    m_canSend.store(false, std::memory_order_release);
    if (reason != nullptr && reason[0] != 0) {
        Log(JUX_LOG_DEBUG, u"Aborted. %s", reason);
    } else {
        Log(JUX_LOG_DEBUG, u"Aborted.");
    }
    // Left before the error is reported, so SetError does not run under this guard. Should it lead
    // back into Abort, the handle is already gone and AbortHandle returns false at once.
    guard.Leave();
    SetError(JUX_E_STREAM_ABORTED, nullptr, nullptr);
    return true;
}

// ---- Options ----

bool CJUXTCPSocket::GetOption(int32_t id, uint32_t* value) {
    *value = 0;
    // For an unknown id the value stays 0 and false is returned without recording an error; only a
    // failing getsockopt breaks out of the switch to be recorded, and so ends the socket.
    const SOCKET handle = Handle();
    int number = 0;
    int length = sizeof number;
    switch (id) {
        case JUX_STREAM_OPT_RECV_TIMEOUT:
        case JUX_STREAM_OPT_SEND_TIMEOUT: {
            DWORD ms = 0;
            length = sizeof ms;
            const int name = id == JUX_STREAM_OPT_RECV_TIMEOUT ? SO_RCVTIMEO : SO_SNDTIMEO;
            if (ws::getsockopt(handle, SOL_SOCKET, name, reinterpret_cast<char*>(&ms), &length) != 0) break;
            *value = ms;
            return true;
        }
        case JUX_STREAM_OPT_RECV_BUFFER:
        case JUX_STREAM_OPT_SEND_BUFFER:
        case JUX_STREAM_OPT_NO_DELAY:
        case JUX_STREAM_OPT_KEEP_ALIVE: {
            const int level = id == JUX_STREAM_OPT_NO_DELAY ? IPPROTO_TCP : SOL_SOCKET;
            const int name = id == JUX_STREAM_OPT_RECV_BUFFER   ? SO_RCVBUF
                             : id == JUX_STREAM_OPT_SEND_BUFFER ? SO_SNDBUF
                             : id == JUX_STREAM_OPT_NO_DELAY    ? TCP_NODELAY
                                                                : SO_KEEPALIVE;
            if (ws::getsockopt(handle, level, name, reinterpret_cast<char*>(&number), &length) != 0) break;
            *value = static_cast<uint32_t>(number);
            return true;
        }
        // The system keeps whole seconds, while this interface speaks milliseconds: a stored 2 is
        // returned as 2000.
        case JUX_STREAM_OPT_LINGER:
        case JUX_STREAM_OPT_LINGER_TIME: {
            linger current{};
            length = sizeof current;
            if (ws::getsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&current), &length) != 0) break;
            *value = id == JUX_STREAM_OPT_LINGER ? static_cast<uint32_t>(current.l_onoff)
                                                 : static_cast<uint32_t>(current.l_linger) * 1000;
            return true;
        }
        default:
            return false;
    }
    return JUXSocketError(this, false, u"getsockopt");
}

bool CJUXTCPSocket::SetOption(int32_t id, uint32_t value) {
    // Id -1 sets nothing; it asks whether the option whose id is in value exists.
    // JUX_STREAM_OPT_KEEP_ALIVE is the highest one, so it answers true and 8 answers false.
    if (id == -1) return value <= JUX_STREAM_OPT_KEEP_ALIVE;
    const SOCKET handle = Handle();
    const int number = static_cast<int>(value);
    int result = 0;
    switch (id) {
        case JUX_STREAM_OPT_RECV_TIMEOUT:
        case JUX_STREAM_OPT_SEND_TIMEOUT: {
            const DWORD ms = value;
            const int name = id == JUX_STREAM_OPT_RECV_TIMEOUT ? SO_RCVTIMEO : SO_SNDTIMEO;
            result = ws::setsockopt(handle, SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms);
            break;
        }
        case JUX_STREAM_OPT_RECV_BUFFER:
        case JUX_STREAM_OPT_SEND_BUFFER:
        case JUX_STREAM_OPT_NO_DELAY:
        case JUX_STREAM_OPT_KEEP_ALIVE: {
            const int level = id == JUX_STREAM_OPT_NO_DELAY ? IPPROTO_TCP : SOL_SOCKET;
            const int name = id == JUX_STREAM_OPT_RECV_BUFFER   ? SO_RCVBUF
                             : id == JUX_STREAM_OPT_SEND_BUFFER ? SO_SNDBUF
                             : id == JUX_STREAM_OPT_NO_DELAY    ? TCP_NODELAY
                                                                : SO_KEEPALIVE;
            // Flags are reduced to 0 or 1, so a keep-alive of 5 reads back as 1. Buffer sizes pass
            // through as bytes.
            const int flagOrBytes =
                id == JUX_STREAM_OPT_NO_DELAY || id == JUX_STREAM_OPT_KEEP_ALIVE ? (value != 0 ? 1 : 0) : number;
            result =
                ws::setsockopt(handle, level, name, reinterpret_cast<const char*>(&flagOrBytes), sizeof flagOrBytes);
            break;
        }
        case JUX_STREAM_OPT_LINGER: {
            // Read first so that only the switch changes; writing a fresh structure would wipe the
            // stored linger time.
            linger current{};
            int length = sizeof current;
            result = ws::getsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&current), &length);
            if (result != 0) return JUXSocketError(this, false, u"getsockopt");
            current.l_onoff = value != 0 ? 1 : 0;
            result =
                ws::setsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&current), sizeof current);
            break;
        }
        // Setting a time also switches lingering on. 1500 ms gives (1500 + 999) / 1000 = 2
        // seconds. The sum is made in 64 bits because 4294967295 + 999 would wrap in 32 bits and
        // end up as 0 seconds.
        case JUX_STREAM_OPT_LINGER_TIME: {
            // Whole seconds, rounded up: a wanted linger time is never cut short.
            const linger wanted{
                1,
                static_cast<int>((uint64_t{value} + 999) / 1000 > INT_MAX ? INT_MAX : (uint64_t{value} + 999) / 1000)};
            result =
                ws::setsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&wanted), sizeof wanted);
            break;
        }
        default:
            return false;
    }
    if (result != 0) return JUXSocketError(this, false, u"setsockopt");
    return true;
}

const WCHAR* CJUXTCPSocket::TypeName() { return m_listener ? u"Listener" : u"Socket"; }

// Null until the first open operation has formatted a name.
const WCHAR* CJUXTCPSocket::Name() { return m_name.IsEmpty() ? nullptr : m_name.CStr(); }
