/*
 * Carries datagrams over a single UDP socket and turns socket failures into the stream's recorded
 * error. Bind or the first SendTo opens and binds the socket, and NoteBound then notes its address
 * and name. Single transfers go through the Receive and Send loops, while the batch calls run
 * loops of their own with the same rules. The recorded error is the shared switch: these loops
 * test it before each system call, so an error set by Close, Abort or MapSocketError stops further
 * transfers until Bind clears it.
 */
#include "transport/udp_socket.h"

#include <climits>

#include "platform/base/last_error.h"
#include "platform/system/version.h"
#include "runtime/system/error.h"

namespace ws = vesku::platform::winsock;

namespace {

constexpr DWORD kMaxTransfer = 0x7FFFFFFF;

// The socket calls take an int length, so a larger DWORD would turn negative: 0x80000000 is passed
// as 0x7FFFFFFF instead.
int Clamp(DWORD size) { return static_cast<int>(size < kMaxTransfer ? size : kMaxTransfer); }

// The length must fit the family, not the buffer: the address buffers here are sized for either
// family, but the calls get 16 bytes for IPv4 and 28 for IPv6.
int SockaddrLength(bool ipv6) {
    return ipv6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
}

// The system's reports of ICMP answers to earlier sends: they concern another datagram, not this call.
bool IsReset(DWORD code) { return code == WSAECONNRESET || code == WSAENETRESET || code == WSAECONNREFUSED; }

bool IsNtFamily() { return vesku::platform::CurrentVersionRecord().platformId == VER_PLATFORM_WIN32_NT; }

}  // namespace

CJUXUDPSocket::~CJUXUDPSocket() {
    // Abort comes first because it leaves the descriptor number reserved; FreeReserved can then
    // give that number back.
    Abort(u"Deleted.");
    FreeReserved();
}

void CJUXUDPSocket::FreeReserved() {
    CJUXLockGuard guard(this);
    m_socket.FreeReserved();
}

void CJUXUDPSocket::MapSocketError(const WCHAR* operation) {
    // Read before anything else, since a later socket call on this thread could replace the code.
    const DWORD raw = static_cast<DWORD>(WSAGetLastError());
    // Nothing is recorded for these codes, so a caller can't take a clear error as success and
    // must return its own failure.
    if (raw == WSAEMSGSIZE || IsReset(raw)) return;
    SetError(JUXMapSocketError(raw), raw != 0 ? JUXGetErrorText(raw) : nullptr, operation);
}

// ---- Opening ----

bool CJUXUDPSocket::CreateSocket(bool ipv6) {
    // An existing socket is kept whatever family is asked for; ipv6 counts only when a new one is
    // made.
    if (Handle() != INVALID_SOCKET) return true;
    if (GetLastError() != 0) return false;
    // The number kept from an aborted socket is released only now, when a new socket is about to
    // take its place.
    FreeReserved();
    const SOCKET handle = ws::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == INVALID_SOCKET) {
        MapSocketError(u"socket");
        return false;
    }
    m_ipv6 = ipv6;
    m_socket.Set(handle);
    // An ICMP answer to one datagram must not fail the receive of the next (the KP2P client sends pings
    // to ports that may well be closed).
    BOOL off = FALSE;
    DWORD returned = 0;
    // The results of both calls are ignored: if a reset is reported all the same, the transfer
    // loops catch it with IsReset and repeat the call.
    WSAIoctl(handle, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    WSAIoctl(handle, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    return true;
}

bool CJUXUDPSocket::NoteBound() {
    if (!JUXGetSocketAddress(&m_localPort, &m_localAddress, false, Handle())) {
        MapSocketError(u"getsockname");
        return false;
    }
    TJUXStringW name;
    // Formatted into a local string first, so the lock is held only for the assignment to m_name.
    name.Format(u"%s:%u", JUXAddressToWideString(m_localAddress).CStr(), unsigned{m_localPort});
    {
        CJUXLockGuard guard(this);
        m_name = name;
    }
    Log(JUX_LOG_DEBUG, u"Bound.");
    return true;
}

bool CJUXUDPSocket::Bind(const JUXSocketAddress& local) {
    // Must come before ClearError: aborting a held socket records JUX_E_STREAM_ABORTED, and
    // CreateSocket refuses to open while an error is recorded.
    Abort(nullptr);
    ClearError();
    m_localAddress = local;
    m_localPort = 0;
    if (!CreateSocket(local.ipv6)) return false;
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    // Port 0 lets the system pick a free port; NoteBound reads back which one it chose.
    JUXAddressToSockaddr(system, local, 0);
    if (ws::bind(Handle(), reinterpret_cast<const sockaddr*>(system), SockaddrLength(local.ipv6)) != 0) {
        MapSocketError(u"bind");
        return false;
    }
    NoteBound();
    // NoteBound's result is not needed here, because a failure in it goes through MapSocketError
    // and shows up as the recorded error.
    return GetLastError() == 0;
}

// ---- Transfer ----

int CJUXUDPSocket::Receive(void* buffer, DWORD size, int flags, sockaddr* from, int* fromLength,
                           const WCHAR* operation) {
    // recvfrom overwrites the length with the sender's address size, so the full room is
    // remembered and restored before each repeat.
    const int room = fromLength != nullptr ? *fromLength : 0;
    while (GetLastError() == 0) {
        if (fromLength != nullptr) *fromLength = room;
        const int got = ws::recvfrom(Handle(), static_cast<char*>(buffer), Clamp(size), flags, from, fromLength);
        // Taken straight after the call, before the error check below can run anything that
        // changes the thread's socket error.
        const DWORD raw = got < 0 ? static_cast<DWORD>(WSAGetLastError()) : 0;
        // An abort records its error before it wakes this call; whatever the call then returned (0 bytes
        // from the woken socket, or a failure on the placeholder), the stream was aborted.
        if (GetLastError() != 0) break;
        if (got >= 0) return got;
        // The datagram was longer than the buffer, which is now full: 2000 bytes arriving in a
        // 1472-byte buffer are reported as 1472.
        if (raw == WSAEMSGSIZE) return Clamp(size);
        if (IsReset(raw)) continue;
        MapSocketError(operation);
        break;
    }
    return -1;
}

int CJUXUDPSocket::Send(const void* bytes, DWORD size, const sockaddr* to, int toLength, const WCHAR* operation) {
    while (GetLastError() == 0) {
        // Without a destination the call is send, which needs a connected socket; Write takes this
        // way.
        const int sent = to != nullptr
                             ? ws::sendto(Handle(), static_cast<const char*>(bytes), Clamp(size), 0, to, toLength)
                             : ws::send(Handle(), static_cast<const char*>(bytes), Clamp(size), 0);
        if (sent >= 0) return sent;
        const DWORD raw = static_cast<DWORD>(WSAGetLastError());
        if (IsReset(raw)) continue;
        // Too large for the path: this datagram fails, the socket stays good for the next.
        if (raw == WSAEMSGSIZE) return -1;
        MapSocketError(operation);
        break;
    }
    return -1;
}

bool CJUXUDPSocket::RecvFrom(JUXSocketAddress* source, uint16_t* sourcePort, BYTE (&buffer)[kDatagramSize],
                             DWORD* length) {
    *length = 0;
    alignas(sockaddr_storage) BYTE from[kJUXSockaddrSize] = {};
    int fromLength = sizeof from;
    const int got = Receive(buffer, kDatagramSize, 0, reinterpret_cast<sockaddr*>(from), &fromLength, u"recvfrom");
    if (got < 0) return false;
    JUXSockaddrToAddress(from, source, sourcePort);
    *length = static_cast<DWORD>(got);
    return true;
}

bool CJUXUDPSocket::SendTo(const JUXSocketAddress& destination, uint16_t port, const void* bytes, DWORD length) {
    // After Close or an abort the recorded error keeps this block from opening a new socket, and
    // Send then fails without a system call. Only Bind revives the stream.
    if (Handle() == INVALID_SOCKET && GetLastError() == 0) {
        if (!CreateSocket(destination.ipv6)) return false;
        // Linux gives a socket its port only at the first send; binding to the any address first lets
        // the stream know (and name) its port before it sends, as the system we model does.
        const JUXSocketAddress& any = destination.ipv6 ? kJUXAddressAny6 : kJUXAddressAny4;
        alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
        JUXAddressToSockaddr(system, any, 0);
        if (ws::bind(Handle(), reinterpret_cast<const sockaddr*>(system), SockaddrLength(destination.ipv6)) != 0) {
            MapSocketError(u"bind");
            return false;
        }
        if (!NoteBound()) return false;
    }
    alignas(sockaddr_storage) BYTE to[kJUXSockaddrSize];
    JUXAddressToSockaddr(to, destination, port);
    return Send(bytes, length, reinterpret_cast<const sockaddr*>(to), SockaddrLength(destination.ipv6), u"sendto") >= 0;
}

int CJUXUDPSocket::RecvFromMany(JUXDatagramSlot* slots, int count) {
    // A larger count is cut to the size of the local arrays, so a caller offering 100 slots gets
    // at most 64 datagrams per call.
    const int n = count < kBatchSize ? count : kBatchSize;
    if (n <= 0) return 0;
    alignas(sockaddr_storage) BYTE from[kBatchSize][kJUXSockaddrSize];
    iovec parts[kBatchSize];
    mmsghdr messages[kBatchSize];
    while (GetLastError() == 0) {
        for (int i = 0; i < n; ++i) {
            // Every slot must offer kDatagramSize bytes of room; its length field is not read
            // here, only written afterwards.
            parts[i] = iovec{slots[i].bytes, kDatagramSize};
            // The headers are rebuilt on each pass because the call writes its results into them,
            // the address length among them.
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = from[i];
            messages[i].msg_hdr.msg_namelen = kJUXSockaddrSize;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ws::recvmmsg(Handle(), messages, static_cast<unsigned>(n), 0);
        const DWORD raw = got < 0 ? static_cast<DWORD>(WSAGetLastError()) : 0;
        // As in Receive: an abort records its error before it wakes this call.
        if (GetLastError() != 0) break;
        if (got >= 0) {
            for (int i = 0; i < got; ++i) {
                JUXSockaddrToAddress(from[i], &slots[i].peer, &slots[i].peerPort);
                // Keeps the length within the slot's room whatever the system reports: 1500 would
                // be stored as 1472.
                slots[i].length = messages[i].msg_len < kDatagramSize ? messages[i].msg_len : kDatagramSize;
            }
            return got;
        }
        if (IsReset(raw)) continue;
        MapSocketError(u"recvmmsg");
        break;
    }
    return -1;
}

// Works through the slots in batches, so 150 slots go out as 64, 64 and 22 when the system takes
// each batch whole. The slots' own peer fields are ignored; every datagram goes to destination.
int CJUXUDPSocket::SendToMany(const JUXSocketAddress& destination, uint16_t port, const JUXDatagramSlot* slots,
                              int count) {
    alignas(sockaddr_storage) BYTE to[kJUXSockaddrSize];
    JUXAddressToSockaddr(to, destination, port);
    const auto toLength = static_cast<socklen_t>(SockaddrLength(destination.ipv6));
    iovec parts[kBatchSize];
    mmsghdr messages[kBatchSize];
    int done = 0;
    while (done < count && GetLastError() == 0) {
        const int n = count - done < kBatchSize ? count - done : kBatchSize;
        for (int i = 0; i < n; ++i) {
            parts[i] = iovec{slots[done + i].bytes, slots[done + i].length};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = to;
            messages[i].msg_hdr.msg_namelen = toLength;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ws::sendmmsg(Handle(), messages, static_cast<unsigned>(n), 0);
        if (sent > 0) {
            // The system may take only part of a batch: after 10 of 64, the next batch starts at
            // slot 10.
            done += sent;
            continue;
        }
        // sendmmsg reports an error only when the first datagram of the batch fails, so the code
        // concerns slots[done].
        const DWORD raw = static_cast<DWORD>(WSAGetLastError());
        if (IsReset(raw)) continue;
        // Too large for the path: this datagram fails alone, as in SendTo.
        if (raw == WSAEMSGSIZE) {
            // A datagram passed over here still counts in the result, so a full count doesn't
            // prove that each one was sent.
            ++done;
            continue;
        }
        // Once the error is recorded the loop condition ends the loop, and done stays at the
        // failed slot.
        MapSocketError(u"sendmmsg");
    }
    return done;
}

bool CJUXUDPSocket::Read(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    const int got = Receive(buffer, size, 0, nullptr, nullptr, u"recv");
    if (got < 0) return false;
    *count = static_cast<DWORD>(got);
    return true;
}

bool CJUXUDPSocket::Peek(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    // MSG_PEEK leaves the datagram queued, so the next Read gets the same one.
    const int got = Receive(buffer, size, MSG_PEEK, nullptr, nullptr, u"recv(MSG_PEEK)");
    if (got < 0) return false;
    *count = static_cast<DWORD>(got);
    return true;
}

bool CJUXUDPSocket::Write(const void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    const int sent = Send(buffer, size, nullptr, 0, u"send");
    if (sent < 0) return false;
    *count = static_cast<DWORD>(sent);
    return true;
}

bool CJUXUDPSocket::ReadAll(void* buffer, DWORD size) {
    DWORD count = 0;
    if (!Read(buffer, size, &count)) return false;
    // No loop gathers more, as the next receive would bring a different datagram. With 40 bytes
    // for a size of 100, those 40 are already consumed and in the buffer when this fails.
    if (count < size) {
        SetError(JUX_E_TRUNCATED, nullptr, u"ReadAll");
        return false;
    }
    return true;
}

bool CJUXUDPSocket::WriteAll(const void* buffer, DWORD size) {
    DWORD count = 0;
    return Write(buffer, size, &count);
}

bool CJUXUDPSocket::WaitAvailable(DWORD timeoutMs) {
    if (GetLastError() != 0) return true;
    const SOCKET handle = Handle();
    if (handle == INVALID_SOCKET) return true;
    WSAPOLLFD wait{handle, POLLIN, 0};
    // WSAPoll takes a signed time where a negative value means no limit. INFINITE becomes -1, and
    // other values above INT_MAX are cut to it so they don't turn negative by accident.
    const INT timeout = timeoutMs == INFINITE ? -1 : static_cast<INT>(timeoutMs < INT_MAX ? timeoutMs : INT_MAX);
    const int ready = WSAPoll(&wait, 1, timeout);
    if (ready < 0) {
        MapSocketError(u"select");
        // Answers true so that the caller goes on to read and meets the recorded error there
        // instead of waiting again.
        return true;
    }
    return ready > 0;
}

// ---- Ending ----

bool CJUXUDPSocket::Shutdown() {
    SetError(JUX_E_NOT_SUPPORTED, nullptr, u"Shutdown");
    return false;
}

bool CJUXUDPSocket::Close() {
    CJUXLockGuard guard(this);
    const SOCKET handle = Handle();
    // With an error already recorded nothing is closed here, and the result only tells whether the
    // stream has failed.
    if (GetLastError() == 0 && handle != INVALID_SOCKET) {
        if (closesocket(handle) != 0) {
            guard.Leave();
            MapSocketError(u"closesocket");
        } else {
            // The slot is emptied before the error is set, so an Abort that follows finds no
            // socket and can't touch a descriptor number the system may have given out again.
            m_socket.Set(INVALID_SOCKET);
            Log(JUX_LOG_DEBUG, u"Closed.");
            SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
        }
    }
    return !HasError();
}

bool CJUXUDPSocket::Abort(const WCHAR* reason) {
    CJUXLockGuard guard(this);
    // Leaves without recording anything, so Abort on a stream that holds no socket doesn't put it
    // into the aborted state.
    if (Handle() == INVALID_SOCKET) return false;
    // Recorded before the wake-up, so a receive woken on another thread reports the abort.
    RecordFirstError(JUX_E_STREAM_ABORTED);
    m_socket.Abort();
    if (reason != nullptr && reason[0] != 0) {
        Log(JUX_LOG_DEBUG, u"Aborted. %s", reason);
    } else {
        Log(JUX_LOG_DEBUG, u"Aborted.");
    }
    guard.Leave();
    SetError(JUX_E_STREAM_ABORTED, nullptr, nullptr);
    return true;
}

// ---- Options ----

bool CJUXUDPSocket::SocketOption(int32_t id, int* level, int* name) const {
    *level = SOL_SOCKET;
    switch (id) {
        case JUX_STREAM_OPT_RECV_TIMEOUT:
            *name = SO_RCVTIMEO;
            return true;
        case JUX_STREAM_OPT_SEND_TIMEOUT:
            *name = SO_SNDTIMEO;
            return true;
        case JUX_STREAM_OPT_RECV_BUFFER:
            *name = SO_RCVBUF;
            return true;
        case JUX_STREAM_OPT_SEND_BUFFER:
            *name = SO_SNDBUF;
            return true;
        case JUX_STREAM_OPT_DONT_FRAGMENT:
            *level = m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
            *name = m_ipv6 ? IPV6_DONTFRAG : IP_DONTFRAGMENT;
            return true;
        case JUX_STREAM_OPT_NO_CHECKSUM:
            *level = IPPROTO_UDP;
            *name = UDP_NOCHECKSUM;
            // Level and name are filled in either way; the result alone says whether the option
            // may be used.
            return IsNtFamily();
        case JUX_STREAM_OPT_TTL:
            *level = m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
            *name = m_ipv6 ? IPV6_UNICAST_HOPS : IP_TTL;
            return true;
        default:
            return false;
    }
}

bool CJUXUDPSocket::GetOption(int32_t id, uint32_t* value) {
    *value = 0;
    int level = 0;
    int name = 0;
    if (!SocketOption(id, &level, &name)) return false;
    // Every option here is a 32-bit number (the time-outs as DWORD milliseconds).
    uint32_t number = 0;
    int length = sizeof number;
    // A failure is recorded as the stream's error, so asking without a usable socket can stop
    // later transfers; the caller's value is then 0.
    if (ws::getsockopt(Handle(), level, name, reinterpret_cast<char*>(&number), &length) != 0) {
        MapSocketError(u"getsockopt");
        return false;
    }
    *value = number;
    return true;
}

bool CJUXUDPSocket::SetOption(int32_t id, uint32_t value) {
    int level = 0;
    int name = 0;
    // Here value holds an option id, not a setting, and nothing is changed on the socket.
    if (id == -1) {
        if (value == JUX_STREAM_OPT_TTL) {
            // Asked of the socket itself, without recording anything when it cannot answer.
            SocketOption(JUX_STREAM_OPT_TTL, &level, &name);
            int ttl = 0;
            int length = sizeof ttl;
            return ws::getsockopt(Handle(), level, name, reinterpret_cast<char*>(&ttl), &length) == 0;
        }
        // The range check comes before the cast, so a value above INT32_MAX is refused rather than
        // turned into a negative id.
        return value <= static_cast<uint32_t>(INT32_MAX) && SocketOption(static_cast<int32_t>(value), &level, &name);
    }
    if (!SocketOption(id, &level, &name)) return false;
    if (ws::setsockopt(Handle(), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        MapSocketError(u"setsockopt");
        return false;
    }
    return true;
}

// Null until a bind has first succeeded. Closing or aborting doesn't clear the name, so it stays
// until the next successful bind replaces it.
const WCHAR* CJUXUDPSocket::Name() { return m_name.IsEmpty() ? nullptr : m_name.CStr(); }
