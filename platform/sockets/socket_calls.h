// The system calls of the platform sockets area, gathered in one replaceable table.
//
// Model: every POSIX call that the sockets area makes goes through SocketCalls(), never to libc
// directly, so a test can put a double in front of any of them: count the calls, fail the n-th
// with a chosen errno (tests/support/socket_doubles.h), or answer name lookups without DNS. Each
// entry follows libc's rule for its call: -1 (or a resolver code for getaddrinfo and getnameinfo)
// and errno on failure.
//
// Threads: the table is read without a lock by every thread. Replace entries only while no other
// thread uses the sockets area (tests install their doubles before they start threads).
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace vesku::platform {

struct SocketCallTable {
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const sockaddr* address, socklen_t length);
    int (*listen)(int fd, int backlog);
    int (*accept4)(int fd, sockaddr* address, socklen_t* length, int flags);
    int (*connect)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*recv)(int fd, void* buffer, size_t size, int flags);
    ssize_t (*send)(int fd, const void* buffer, size_t size, int flags);
    int (*shutdown)(int fd, int how);
    int (*close)(int fd);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
    int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
    int (*getpeername)(int fd, sockaddr* address, socklen_t* length);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
    void (*freeaddrinfo)(addrinfo* list);
    int (*getnameinfo)(const sockaddr* address, socklen_t length, char* host, socklen_t hostSize, char* service,
                       socklen_t serviceSize, int flags);
    // Datagram calls.
    ssize_t (*sendto)(int fd, const void* buffer, size_t size, int flags, const sockaddr* address, socklen_t length);
    ssize_t (*recvmsg)(int fd, msghdr* message, int flags);
    // Several datagrams per call.
    int (*sendmmsg)(int fd, mmsghdr* messages, unsigned count, int flags);
    int (*recvmmsg)(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout);
};

// The live table; starts out pointing at libc.
SocketCallTable& SocketCalls();

// The table as libc gives it, for restoring and for doubles that forward.
const SocketCallTable& RealSocketCalls();

}  // namespace vesku::platform
