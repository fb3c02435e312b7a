// Windows version and edition codes, as the web service numbers them.
//
// The service reads a packed code word (in the User-Agent and the host calls):
//   bits 0-7   7 when the machine is a pre-installation environment (MiniNT), else 0
//   bits 8-15  OS code        bits 16-23  edition code        bit 24  process runs under WOW64
// The numbering is fixed by the service. JUXComputeWindowsVersionCodes is a pure function of the
// facts that the system reports, so every table row can be tested with synthetic facts;
// JUXGetWindowsVersionCodes gathers the facts of this machine and applies it. No state, no locks.
#pragma once

#include <optional>

#include "platform/base/types.h"

#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3
#define VER_SUITE_SMALLBUSINESS 0x0001
#define VER_SUITE_ENTERPRISE 0x0002
#define VER_SUITE_DATACENTER 0x0080
#define VER_SUITE_PERSONAL 0x0200
#define VER_SUITE_BLADE 0x0400
#define VER_SUITE_STORAGE_SERVER 0x2000
#define VER_SUITE_COMPUTE_SERVER 0x4000

// Everything the codes are derived from, as the system reports it.
struct JUXVersionFacts {
    DWORD rawVersion = 0;  // GetVersion
    // The OS version record; dwOSVersionInfoSize tells its form: sizeof(OSVERSIONINFOEXW) extended,
    // sizeof(OSVERSIONINFOW) basic, anything smaller none (then the raw version is all there is).
    OSVERSIONINFOEXW record{};
    bool miniNT = false;                          // the MiniNT control key exists
    std::optional<const char*> productTypeValue;  // "ProductType" of the product options; absent: nullopt
    std::optional<DWORD> productInfo;             // GetProductInfo for 6.x; nullopt when unbound or failed
    bool serverR2 = false;                        // the four system metrics read
    bool starter = false;
    bool mediaCenter = false;
    bool tabletPC = false;
    bool wow64 = false;  // IsWow64Process bound and reporting true
};

// Computes the packed code word from `facts` and returns it. Completes `facts.record` on the way:
// a missing record is filled from the raw version, a basic one gets a product type, and the
// record is marked extended; a 5.2 system whose product type value reads "WinNT" is a 64-bit
// workstation and is recorded (and coded) as 5.1.
DWORD JUXComputeWindowsVersionCodes(JUXVersionFacts& facts);

// The raw GetVersion result and the packed code word of this machine. Always true.
bool JUXGetWindowsVersionCodes(DWORD* rawVersion, DWORD* codeWord);
