/*
 * Points one constant table at libc's functions and hands it out twice: as a writable copy to call
 * through, and as the constant original, which stays intact whatever a test writes into the copy.
 */
#include "platform/sockets/socket_calls.h"

#include <unistd.h>

namespace vesku::platform {
namespace {

// libc declares these with attributes or overloads that do not bind to a plain pointer, so the
// table holds small forwarders.
int GetaddrinfoCall(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    return ::getaddrinfo(node, service, hints, result);
}

int GetnameinfoCall(const sockaddr* address, socklen_t length, char* host, socklen_t hostSize, char* service,
                    socklen_t serviceSize, int flags) {
    return ::getnameinfo(address, length, host, hostSize, service, serviceSize, flags);
}

// Designated initializers must keep the order of the struct's fields, and a field left out here
// would be a null pointer.
constexpr SocketCallTable kRealCalls = {
    .socket = ::socket,
    .bind = ::bind,
    .listen = ::listen,
    .accept4 = ::accept4,
    .connect = ::connect,
    .recv = ::recv,
    .send = ::send,
    .shutdown = ::shutdown,
    .close = ::close,
    .getsockopt = ::getsockopt,
    .setsockopt = ::setsockopt,
    .getsockname = ::getsockname,
    .getpeername = ::getpeername,
    .poll = ::poll,
    .getaddrinfo = GetaddrinfoCall,
    .freeaddrinfo = ::freeaddrinfo,
    .getnameinfo = GetnameinfoCall,
    .sendto = ::sendto,
    .recvmsg = ::recvmsg,
    .sendmmsg = ::sendmmsg,
    .recvmmsg = ::recvmmsg,
};

}  // namespace

SocketCallTable& SocketCalls() {
    // Copied once, on the first call, and shared by the whole process from then on, so a replaced
    // entry stays until someone writes it back.
    static SocketCallTable table = kRealCalls;
    return table;
}

const SocketCallTable& RealSocketCalls() { return kRealCalls; }

}  // namespace vesku::platform
