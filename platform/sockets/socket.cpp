#include "platform/sockets/socket.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/sockets/socket_calls.h"
#include "platform/text/text.h"

namespace {

using vesku::platform::SocketCalls;

// The descriptor behind a SOCKET; -1 for a value no descriptor can have.
int Fd(SOCKET s) { return s > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(s); }

int Fail(int err) {
    vesku::platform::SetLastSocketErrorFromErrno(err);
    return SOCKET_ERROR;
}

int FailCode(DWORD code) {
    SetLastError(code);
    return static_cast<int>(code);
}

// A blocking call that ran out of its SO_RCVTIMEO/SO_SNDTIMEO reports EAGAIN; the system we model
// reports a time-out there. On a non-blocking socket EAGAIN keeps its "would block" meaning.
int FailTransfer(int fd, int err) {
    if (err == EAGAIN) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
            SetLastError(WSAETIMEDOUT);
            return SOCKET_ERROR;
        }
    }
    return Fail(err);
}

// EPIPE from send means either that we shut the sending side down ourselves or that the connection
// is gone (the peer reset it and a receive already took the reset). The system we model tells these
// apart: a send after a reset reports the reset.
int FailSend(int fd, int err) {
    if (err == EPIPE) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (SocketCalls().getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) {
            SetLastError(WSAECONNRESET);
            return SOCKET_ERROR;
        }
    }
    return FailTransfer(fd, err);
}

bool IsTimeOption(int level, int name) { return level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO); }

// The Linux option behind one of our own flag options (IP_DONTFRAGMENT, UDP_NOCHECKSUM), or false for
// any other option.
struct FlagOption {
    int level;
    int name;
    int on;   // the value written for a set flag
    int off;  // the value written for a clear one
};

bool TranslatedFlag(int level, int name, FlagOption* out) {
    if (level == IPPROTO_IP && name == IP_DONTFRAGMENT) {
        *out = FlagOption{IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO, IP_PMTUDISC_DONT};
        return true;
    }
    if (level == IPPROTO_UDP && name == UDP_NOCHECKSUM) {
        *out = FlagOption{SOL_SOCKET, SO_NO_CHECK, 1, 0};
        return true;
    }
    return false;
}

// Whether a read Linux value means the flag is set. The path-MTU modes that put DF on every datagram
// are DO and PROBE; the default WANT lets the system fragment locally, so it reads as clear.
bool FlagIsSet(const FlagOption& option, int value) {
    if (option.name == IP_MTU_DISCOVER) return value == IP_PMTUDISC_DO || value == IP_PMTUDISC_PROBE;
    return value != 0;
}

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll, resumed after signals with what is left of the time.
int PollFds(pollfd* fds, nfds_t count, int timeoutMs) {
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
    for (;;) {
        int left = timeoutMs;
        if (deadline >= 0) {
            const int64_t remaining = deadline - MonotonicMs();
            left = remaining < 0 ? 0 : static_cast<int>(remaining);
        }
        const int ready = SocketCalls().poll(fds, count, left);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// The descriptor put on the number of an aborted socket: an unconnected local socket, so a late
// call on the number fails as "not connected" instead of reaching whatever is opened next.
int Placeholder() {
    static const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd;
}

std::string ToUtf8(LPCWSTR text) {
    std::string out;
    if (text == nullptr) return out;
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return out;
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// Converts text into buffer of size characters; false when it does not fit (the buffer is then
// emptied).
bool ToWide(const char* text, WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = 0;
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (needed <= 0 || static_cast<DWORD>(needed) > size) return false;
    MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, static_cast<int>(size));
    return true;
}

// One entry of a wide address list with its address and name in the same allocation.
struct WideNode : ADDRINFOW {
    sockaddr_storage address{};
    std::u16string canonical;
};

}  // namespace

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inSize, void*, DWORD, DWORD* bytesReturned, void* overlapped,
             void* completion) {
    const int fd = Fd(s);
    int type = 0;
    socklen_t size = sizeof type;
    if (fd < 0 || SocketCalls().getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
        return Fail(fd < 0 || errno == EBADF ? ENOTSOCK : errno);
    }
    if (overlapped != nullptr || completion != nullptr) return Fail(EINVAL);
    if (code != SIO_UDP_CONNRESET && code != SIO_UDP_NETRESET) return Fail(ENOTSUP);
    if (in == nullptr || inSize < sizeof(BOOL)) return Fail(EFAULT);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return 0;
}

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

int closesocket(SOCKET s) {
    const int fd = Fd(s);
    if (fd < 0) return Fail(EBADF);
    if (SocketCalls().close(fd) != 0 && errno != EINTR) return Fail(errno);
    return 0;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeoutMs) {
    std::vector<pollfd> polled(count);
    for (ULONG i = 0; i < count; ++i) {
        polled[i] = pollfd{Fd(fds[i].fd), fds[i].events, 0};
    }
    const int ready = PollFds(polled.data(), count, timeoutMs);
    if (ready < 0) return Fail(errno);
    for (ULONG i = 0; i < count; ++i) fds[i].revents = polled[i].revents;
    return ready;
}

int GetAddrInfoW(LPCWSTR node, LPCWSTR service, const ADDRINFOW* hints, ADDRINFOW** result) {
    if (result == nullptr) return FailCode(WSAEINVAL);
    *result = nullptr;
    const std::string narrowNode = ToUtf8(node);
    const std::string narrowService = ToUtf8(service);
    addrinfo narrowHints{};
    if (hints != nullptr) {
        narrowHints.ai_flags = hints->ai_flags;
        narrowHints.ai_family = hints->ai_family;
        narrowHints.ai_socktype = hints->ai_socktype;
        narrowHints.ai_protocol = hints->ai_protocol;
    }
    addrinfo* list = nullptr;
    const int code = vesku::platform::winsock::getaddrinfo(node ? narrowNode.c_str() : nullptr,
                                                           service ? narrowService.c_str() : nullptr,
                                                           hints ? &narrowHints : nullptr, &list);
    if (code != 0) return code;
    ADDRINFOW** tail = result;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        auto* wide = new WideNode{};
        wide->ai_flags = entry->ai_flags;
        wide->ai_family = entry->ai_family;
        wide->ai_socktype = entry->ai_socktype;
        wide->ai_protocol = entry->ai_protocol;
        wide->ai_addrlen = entry->ai_addrlen <= sizeof wide->address ? entry->ai_addrlen : sizeof wide->address;
        std::memcpy(&wide->address, entry->ai_addr, wide->ai_addrlen);
        wide->ai_addr = reinterpret_cast<sockaddr*>(&wide->address);
        if (entry->ai_canonname != nullptr) {
            const int size = MultiByteToWideChar(CP_UTF8, 0, entry->ai_canonname, -1, nullptr, 0);
            if (size > 0) {
                wide->canonical.resize(static_cast<size_t>(size));
                MultiByteToWideChar(CP_UTF8, 0, entry->ai_canonname, -1, wide->canonical.data(), size);
                wide->ai_canonname = wide->canonical.data();
            }
        }
        *tail = wide;
        tail = &wide->ai_next;
    }
    vesku::platform::winsock::freeaddrinfo(list);
    return 0;
}

void FreeAddrInfoW(ADDRINFOW* list) {
    while (list != nullptr) {
        ADDRINFOW* next = list->ai_next;
        delete static_cast<WideNode*>(list);
        list = next;
    }
}

int GetNameInfoW(const sockaddr* address, socklen_t length, WCHAR* host, DWORD hostSize, WCHAR* service,
                 DWORD serviceSize, int flags) {
    char narrowHost[NI_MAXHOST];
    char narrowService[NI_MAXSERV];
    const int code = vesku::platform::winsock::getnameinfo(
        address, length, host ? narrowHost : nullptr, host ? sizeof narrowHost : 0, service ? narrowService : nullptr,
        service ? sizeof narrowService : 0, flags);
    if (code != 0) {
        if (host != nullptr && hostSize > 0) host[0] = 0;
        return code;
    }
    if ((host != nullptr && !ToWide(narrowHost, host, hostSize)) ||
        (service != nullptr && !ToWide(narrowService, service, serviceSize))) {
        return FailCode(ERROR_INSUFFICIENT_BUFFER);
    }
    return 0;
}

namespace vesku::platform::winsock {

SOCKET socket(int family, int type, int protocol) {
    const int fd = SocketCalls().socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        Fail(errno);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* address, int length) {
    if (SocketCalls().bind(Fd(s), address, static_cast<socklen_t>(length)) != 0) return Fail(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (SocketCalls().listen(Fd(s), backlog) != 0) return Fail(errno);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
    socklen_t size = length ? static_cast<socklen_t>(*length) : 0;
    int fd;
    do {
        fd = SocketCalls().accept4(Fd(s), address, length ? &size : nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        FailTransfer(Fd(s), errno);
        return INVALID_SOCKET;
    }
    if (length != nullptr) *length = static_cast<int>(size);
    return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const sockaddr* address, int length) {
    const int fd = Fd(s);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(errno);
    const bool blocking = (flags & O_NONBLOCK) == 0;
    // A blocking connect cannot be woken from another thread; waiting on a non-blocking one with
    // poll can (AbortSocket makes the poll return).
    if (blocking && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(errno);
    int error = 0;
    if (SocketCalls().connect(fd, address, static_cast<socklen_t>(length)) != 0) {
        error = errno;
        if (blocking && (error == EINPROGRESS || error == EINTR)) {
            pollfd wait{fd, POLLOUT, 0};
            if (PollFds(&wait, 1, -1) < 0) {
                error = errno;
            } else {
                socklen_t size = sizeof error;
                if (SocketCalls().getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                // AbortSocket may have put its placeholder on the number while we waited, and the
                // placeholder has no pending error either: only a peer proves the connection.
                if (error == 0) {
                    sockaddr_storage peer{};
                    socklen_t peerSize = sizeof peer;
                    if (SocketCalls().getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
                        error = errno == ENOTCONN ? ECONNABORTED : errno;
                    }
                }
            }
        }
    }
    if (blocking) fcntl(fd, F_SETFL, flags);
    return error == 0 ? 0 : Fail(error);
}

int recv(SOCKET s, char* buffer, int size, int flags) {
    const int fd = Fd(s);
    ssize_t got;
    do {
        got = SocketCalls().recv(fd, buffer, size < 0 ? 0 : static_cast<size_t>(size), flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return FailTransfer(fd, errno);
    return static_cast<int>(got);
}

int send(SOCKET s, const char* buffer, int size, int flags) {
    const int fd = Fd(s);
    ssize_t sent;
    do {
        sent = SocketCalls().send(fd, buffer, size < 0 ? 0 : static_cast<size_t>(size), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return FailSend(fd, errno);
    return static_cast<int>(sent);
}

int recvfrom(SOCKET s, char* buffer, int size, int flags, sockaddr* address, int* length) {
    const int fd = Fd(s);
    const bool wantsAddress = address != nullptr && length != nullptr;
    if (wantsAddress && *length < 0) return Fail(EFAULT);
    sockaddr_storage from{};
    iovec part{buffer, size < 0 ? 0 : static_cast<size_t>(size)};
    msghdr message{};
    ssize_t got;
    do {
        message = msghdr{};
        message.msg_name = wantsAddress ? &from : nullptr;
        message.msg_namelen = wantsAddress ? sizeof from : 0;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        got = SocketCalls().recvmsg(fd, &message, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return FailTransfer(fd, errno);
    if (wantsAddress) {
        const socklen_t room = static_cast<socklen_t>(*length);
        std::memcpy(address, &from, message.msg_namelen < room ? message.msg_namelen : room);
        *length = static_cast<int>(message.msg_namelen);
    }
    // Linux cuts a datagram longer than the buffer without a word; the caller learns of it here.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        SetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return static_cast<int>(got);
}

int sendto(SOCKET s, const char* buffer, int size, int flags, const sockaddr* address, int length) {
    const int fd = Fd(s);
    ssize_t sent;
    do {
        sent = SocketCalls().sendto(fd, buffer, size < 0 ? 0 : static_cast<size_t>(size), flags | MSG_NOSIGNAL, address,
                                    address != nullptr ? static_cast<socklen_t>(length) : 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return FailTransfer(fd, errno);
    return static_cast<int>(sent);
}

int sendmmsg(SOCKET s, mmsghdr* messages, unsigned count, int flags) {
    const int fd = Fd(s);
    int sent;
    do {
        sent = SocketCalls().sendmmsg(fd, messages, count, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return FailSend(fd, errno);
    return sent;
}

int recvmmsg(SOCKET s, mmsghdr* messages, unsigned count, int flags) {
    const int fd = Fd(s);
    int got;
    do {
        got = SocketCalls().recvmmsg(fd, messages, count, flags | MSG_WAITFORONE, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return FailTransfer(fd, errno);
    return got;
}

int shutdown(SOCKET s, int how) {
    const int posixHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    if (how < SD_RECEIVE || how > SD_BOTH) return Fail(EINVAL);
    if (SocketCalls().shutdown(Fd(s), posixHow) != 0) return Fail(errno);
    return 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    if (value == nullptr || length == nullptr || *length < 0) return Fail(EFAULT);
    if (IsTimeOption(level, name)) {
        if (*length < static_cast<int>(sizeof(DWORD))) return Fail(EFAULT);
        timeval time{};
        socklen_t size = sizeof time;
        if (SocketCalls().getsockopt(Fd(s), level, name, &time, &size) != 0) return Fail(errno);
        const DWORD ms = static_cast<DWORD>(time.tv_sec * 1000 + time.tv_usec / 1000);
        std::memcpy(value, &ms, sizeof ms);
        *length = sizeof ms;
        return 0;
    }
    if (FlagOption flag{}; TranslatedFlag(level, name, &flag)) {
        if (*length < static_cast<int>(sizeof(DWORD))) return Fail(EFAULT);
        int current = 0;
        socklen_t size = sizeof current;
        if (SocketCalls().getsockopt(Fd(s), flag.level, flag.name, &current, &size) != 0) return Fail(errno);
        const DWORD set = FlagIsSet(flag, current) ? 1 : 0;
        std::memcpy(value, &set, sizeof set);
        *length = sizeof set;
        return 0;
    }
    socklen_t size = static_cast<socklen_t>(*length);
    if (SocketCalls().getsockopt(Fd(s), level, name, value, &size) != 0) return Fail(errno);
    *length = static_cast<int>(size);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    if (value == nullptr || length < 0) return Fail(EFAULT);
    if (IsTimeOption(level, name)) {
        if (length < static_cast<int>(sizeof(DWORD))) return Fail(EFAULT);
        DWORD ms = 0;
        std::memcpy(&ms, value, sizeof ms);
        const timeval time{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        if (SocketCalls().setsockopt(Fd(s), level, name, &time, sizeof time) != 0) return Fail(errno);
        return 0;
    }
    if (FlagOption flag{}; TranslatedFlag(level, name, &flag)) {
        if (length < static_cast<int>(sizeof(DWORD))) return Fail(EFAULT);
        DWORD wanted = 0;
        std::memcpy(&wanted, value, sizeof wanted);
        const int linuxValue = wanted != 0 ? flag.on : flag.off;
        if (SocketCalls().setsockopt(Fd(s), flag.level, flag.name, &linuxValue, sizeof linuxValue) != 0) {
            return Fail(errno);
        }
        return 0;
    }
    if (SocketCalls().setsockopt(Fd(s), level, name, value, static_cast<socklen_t>(length)) != 0) return Fail(errno);
    return 0;
}

int getsockname(SOCKET s, sockaddr* address, int* length) {
    socklen_t size = length ? static_cast<socklen_t>(*length) : 0;
    if (SocketCalls().getsockname(Fd(s), address, &size) != 0) return Fail(errno);
    if (length != nullptr) *length = static_cast<int>(size);
    return 0;
}

int getpeername(SOCKET s, sockaddr* address, int* length) {
    socklen_t size = length ? static_cast<socklen_t>(*length) : 0;
    if (SocketCalls().getpeername(Fd(s), address, &size) != 0) return Fail(errno);
    if (length != nullptr) *length = static_cast<int>(size);
    return 0;
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    const int code = SocketCalls().getaddrinfo(node, service, hints, result);
    if (code == 0) return 0;
    const int err = errno;
    if (result != nullptr) *result = nullptr;
    return FailCode(vesku::platform::ResolverErrorToSocketError(code, err));
}

void freeaddrinfo(addrinfo* list) {
    if (list != nullptr) SocketCalls().freeaddrinfo(list);
}

int getnameinfo(const sockaddr* address, socklen_t length, char* host, DWORD hostSize, char* service, DWORD serviceSize,
                int flags) {
    char fullHost[NI_MAXHOST];
    const int code = SocketCalls().getnameinfo(address, length, host ? fullHost : nullptr, host ? sizeof fullHost : 0,
                                               service, service ? serviceSize : 0, flags);
    if (code != 0) {
        const int err = errno;
        if (host != nullptr && hostSize > 0) host[0] = 0;
        return FailCode(vesku::platform::ResolverErrorToSocketError(code, err));
    }
    if (host != nullptr) {
        const size_t needed = std::strlen(fullHost) + 1;
        if (needed > hostSize) {
            if (hostSize > 0) host[0] = 0;
            return FailCode(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(host, fullHost, needed);
    }
    return 0;
}

int AbortSocket(SOCKET s) {
    const int fd = Fd(s);
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) return Fail(EBADF);
    // Linger {on, 0}: whatever close finally releases the socket resets it instead of finishing it.
    const linger reset{1, 0};
    SocketCalls().setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Connecting to AF_UNSPEC drops the connection at once: the peer gets the reset now, and
    // threads blocked in recv, send or a connect wait wake with an error.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    SocketCalls().connect(fd, &unspecified, sizeof unspecified);
    // Should the system refuse the disconnect, shutting both directions still wakes every waiter.
    SocketCalls().shutdown(fd, SHUT_RDWR);
    // The socket itself goes when the last call using it returns; its number stays taken.
    if (dup3(Placeholder(), fd, O_CLOEXEC) < 0) return Fail(errno);
    return 0;
}

}  // namespace vesku::platform::winsock
