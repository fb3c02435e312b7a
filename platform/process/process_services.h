// Small process-wide services of the start-up: the error mode and the socket library start.
#pragma once

#include "platform/base/types.h"

#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004u
#define SEM_NOOPENFILEERRORBOX 0x8000u

// Sets the process error mode and returns the previous one. The bits are kept for whoever asks;
// they change nothing here, because this system never shows error boxes for missing media.
UINT SetErrorMode(UINT mode);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    WORD iMaxSockets;
    WORD iMaxUdpDg;
    char* lpVendorInfo;
};

// Starts the socket library: sockets need no start on this system, so it reports version 2.2
// and returns 0 for any requested version of at least 1.0 (else 10092, version not supported).
int WSAStartup(WORD versionRequested, WSADATA* data);

namespace vesku::platform {

// Whether a TCP socket of the IPv6 family can be created here.
bool ProbeIPv6();

}  // namespace vesku::platform
