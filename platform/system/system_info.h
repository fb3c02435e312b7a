// What the program learns about the computer itself: its processors and its memory.
//
// Linux forms: the processor count is the number online now (sysconf(_SC_NPROCESSORS_ONLN)); the
// memory figures come from sysinfo(2). Both may be called from any thread.
#pragma once

#include "platform/base/types.h"

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

struct MEMORYSTATUSEX {
    DWORD dwLength;  // the caller sets sizeof(MEMORYSTATUSEX)
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
};

// The processor count (online now, at least 1), the page size and this build's architecture. The
// active-processor mask has one bit per processor for the first 64.
void GetNativeSystemInfo(SYSTEM_INFO* info);

// Installed and available memory: physical from sysinfo's total and free RAM, the page file as
// physical plus swap, virtual as the user address space of a 64-bit process. FALSE with
// ERROR_INVALID_PARAMETER when dwLength is not the record's size (the record is left untouched);
// FALSE with the mapped errno when sysinfo fails.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
