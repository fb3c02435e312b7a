// Winsock names over POSIX sockets.
//
// Model: a SOCKET is the descriptor number of a POSIX socket. Every socket is made close-on-exec,
// every send passes MSG_NOSIGNAL (a write after the peer's reset fails with WSAECONNRESET, it never
// raises SIGPIPE), waits use poll, never select. Failures return SOCKET_ERROR (or INVALID_SOCKET, or
// a resolver code) and leave a Winsock code as the thread's last error (WSAGetLastError), mapped
// from errno by the one error table (platform/base/error_table.h). Timeouts are milliseconds, as the
// socket options of the modelled system take them; an operation that runs out of its receive or
// send time fails with WSAETIMEDOUT.
//
// Names that POSIX already uses with other types (socket, recv, connect, ...) live in
// vesku::platform::winsock; the names POSIX lacks are global. Address records, option levels and
// families are the system's own (sockaddr_in6, AF_INET6, SOL_SOCKET, ...): their values are never
// written out as numbers.
//
// Aborting from another thread: close() alone neither wakes a thread blocked on a descriptor nor
// keeps the number from being handed to the next open. AbortSocket resets the connection, wakes every
// call blocked on it and puts a placeholder on the number, which stays reserved until closesocket.
// connect waits with poll, so it is woken the same way.
//
// Every call goes through the replaceable system-call table of platform/sockets/socket_calls.h.
// Threads: all functions may be called from any thread; one socket may be read by one thread while
// another writes to it or aborts it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/base/types.h"

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Options the system we model names and Linux spells differently; valued so that they collide with no
// Linux option of their level (setsockopt passes unknown names through, so a clash would silently set
// something else). Both take and give a DWORD flag.
// IPPROTO_IP: the don't-fragment bit on every datagram (IP_MTU_DISCOVER = IP_PMTUDISC_DO when on,
// IP_PMTUDISC_DONT when off). IPv6 sockets use the system's IPV6_DONTFRAG as it is.
#define IP_DONTFRAGMENT 0x5601
// IPPROTO_UDP: send IPv4 datagrams without a checksum (SO_NO_CHECK).
#define UDP_NOCHECKSUM 0x5602

// WSAIoctl controls of UDP sockets: whether an ICMP port-unreachable, respectively a network reset,
// answering an earlier send is reported by the next receive.
#define SIO_UDP_CONNRESET 0x9800000Cu
#define SIO_UDP_NETRESET 0x9800000Fu

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;
using SOCKADDR_IN6 = sockaddr_in6;
using SOCKADDR_STORAGE = sockaddr_storage;
using ADDRINFOA = addrinfo;

// The wide form of an address list entry; ai_addr points into the same allocation.
struct ADDRINFOW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    WCHAR* ai_canonname;
    sockaddr* ai_addr;
    ADDRINFOW* ai_next;
};

// A poll record of one socket.
struct WSAPOLLFD {
    SOCKET fd;
    SHORT events;
    SHORT revents;
};

// The calling thread's last socket error (the same slot as GetLastError).
int WSAGetLastError();
void WSASetLastError(int error);

// Socket controls. SIO_UDP_CONNRESET and SIO_UDP_NETRESET succeed and change nothing: an unconnected
// Linux UDP socket never reports ICMP errors to receives while IP_RECVERR is off, and this layer
// never turns it on, which is what switching them off asks. Other codes fail with WSAEOPNOTSUPP; a
// number that is no open socket with WSAENOTSOCK. overlapped and completion must be null.
int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned,
             void* overlapped, void* completion);

// Closes the socket (or the placeholder AbortSocket left on its number). 0, or SOCKET_ERROR.
int closesocket(SOCKET s);

// Waits up to timeoutMs (negative: for ever) until one of the sockets is ready; returns how many
// are, 0 on time-out, SOCKET_ERROR on failure. Interrupted waits are resumed.
int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeoutMs);

// Name lookup with wide texts: converts to UTF-8 and looks up through getaddrinfo. Returns 0, or the
// Winsock code (also left as the last error). The list is freed with FreeAddrInfoW.
int GetAddrInfoW(LPCWSTR node, LPCWSTR service, const ADDRINFOW* hints, ADDRINFOW** result);
void FreeAddrInfoW(ADDRINFOW* list);

// Address to text with wide buffers (sizes in characters, terminator included). Returns 0, or the
// Winsock code (also left as the last error); a text that does not fit is ERROR_INSUFFICIENT_BUFFER
// and leaves the buffer empty.
int GetNameInfoW(const sockaddr* address, socklen_t length, WCHAR* host, DWORD hostSize, WCHAR* service,
                 DWORD serviceSize, int flags);

namespace vesku::platform::winsock {

// A new socket, close-on-exec; INVALID_SOCKET on failure.
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
// The accepted socket is close-on-exec and blocking. address and length may be null.
SOCKET accept(SOCKET s, sockaddr* address, int* length);
// Blocks until connected or refused; no time limit of its own. AbortSocket from another thread ends
// the wait (the result is then SOCKET_ERROR).
int connect(SOCKET s, const sockaddr* address, int length);
// Bytes read (0 at the peer's orderly shutdown), or SOCKET_ERROR. flags: 0 or MSG_PEEK.
int recv(SOCKET s, char* buffer, int size, int flags);
// Bytes sent, or SOCKET_ERROR; never raises SIGPIPE.
int send(SOCKET s, const char* buffer, int size, int flags);
// One datagram into buffer; the sender's address into address/length when both are given. A datagram
// longer than size fills the buffer and fails with WSAEMSGSIZE (the rest is lost), as the system we
// model reports what Linux cuts silently. flags: 0 or MSG_PEEK. An empty datagram gives 0.
int recvfrom(SOCKET s, char* buffer, int size, int flags, sockaddr* address, int* length);
// One datagram to address (null on a connected socket). Bytes sent, or SOCKET_ERROR; a datagram too
// large for the protocol fails with WSAEMSGSIZE.
int sendto(SOCKET s, const char* buffer, int size, int flags, const sockaddr* address, int length);
// Several datagrams in one call: each message's msg_hdr names its destination and bytes, and msg_len
// learns the bytes sent. Returns how many were sent from the front (at least 1), or SOCKET_ERROR when
// the first failed. A failure after the first is not reported by this call (the system drops it): the
// next call, starting at the datagram that failed, reports it.
int sendmmsg(SOCKET s, mmsghdr* messages, unsigned count, int flags);
// Waits for one datagram (as recvfrom waits, receive time-out included) and takes what else is queued,
// up to count: the datagrams received, or SOCKET_ERROR. Each lands in its own message; msg_len is its
// length, and a datagram longer than its buffer is cut and marked MSG_TRUNC in msg_hdr.msg_flags.
int recvmmsg(SOCKET s, mmsghdr* messages, unsigned count, int flags);
// how: SD_RECEIVE, SD_SEND or SD_BOTH.
int shutdown(SOCKET s, int how);
// SO_RCVTIMEO and SO_SNDTIMEO take and give a DWORD of milliseconds (0 = no limit); IP_DONTFRAGMENT
// and UDP_NOCHECKSUM are translated (see above); other options are passed as they are.
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockname(SOCKET s, sockaddr* address, int* length);
int getpeername(SOCKET s, sockaddr* address, int* length);
// Resolver calls; 0 or the Winsock code (also left as the last error).
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);
// A host text that does not fit hostSize is ERROR_INSUFFICIENT_BUFFER and leaves the buffer empty.
int getnameinfo(const sockaddr* address, socklen_t length, char* host, DWORD hostSize, char* service, DWORD serviceSize,
                int flags);

// Ends the connection with a reset from any thread: calls blocked on s (receive, send, connect, poll)
// return at once with an error, the peer sees a reset, and the number s stays taken by a placeholder
// until closesocket(s). Returns 0, or SOCKET_ERROR when s is not open.
int AbortSocket(SOCKET s);

}  // namespace vesku::platform::winsock
