/*
 * Keeps the error mode in one atomic, answers the socket start with fixed data and no system call,
 * and tests for IPv6 by creating a socket and closing it again.
 */
#include "platform/process/process_services.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kWsaVersionNotSupported = 10092;
std::atomic<UINT> g_errorMode{0};

}  // namespace

UINT SetErrorMode(UINT mode) { return g_errorMode.exchange(mode); }

int WSAStartup(WORD versionRequested, WSADATA* data) {
    // The low byte is the major version: 0x0202 passes, 0x0100 has major 0 and is refused with
    // data untouched.
    if ((versionRequested & 0xFF) == 0) {
        return kWsaVersionNotSupported;
    }
    if (data != nullptr) {
        memset(data, 0, sizeof *data);
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
        strcpy(data->szDescription, "POSIX sockets");
        strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

namespace vesku::platform {

bool ProbeIPv6() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

}  // namespace vesku::platform
