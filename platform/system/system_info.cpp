/*
 * Fills the Windows system and memory structures from sysconf, sysinfo and fixed values.
 * GetNativeSystemInfo has no way to report failure, so it puts a default in place of a processor
 * count or page size it cannot read; GlobalMemoryStatusEx returns FALSE with the last error
 * instead. Both take their address limits from kUserAddressSpace.
 */
#include "platform/system/system_info.h"

#include <errno.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"

namespace {

// 128 TiB: the user half of the x86-64 (and AArch64 48-bit) address space.
constexpr ULONGLONG kUserAddressSpace = ULONGLONG{1} << 47;

WORD Architecture() {
#if defined(__x86_64__)
    return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
    return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
    return PROCESSOR_ARCHITECTURE_INTEL;
#else
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

}  // namespace

void GetNativeSystemInfo(SYSTEM_INFO* info) {
    if (info == nullptr) return;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 1) processors = 1;
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) page = 4096;
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = Architecture();
    info->dwPageSize = static_cast<DWORD>(page);
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
    // The highest address is 0x7FFFFFFEFFFF, which leaves out the top 64 KiB, as the minimum
    // leaves out the lowest.
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(kUserAddressSpace - 0x10001));
    info->dwNumberOfProcessors = static_cast<DWORD>(processors);
    // 4 processors give 0xF. A shift by 64 would be undefined, so from there up all bits are set
    // directly.
    info->dwActiveProcessorMask =
        processors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << static_cast<unsigned>(processors)) - 1;
    info->dwAllocationGranularity = 65536;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    // The caller must set dwLength before the call.
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo si {};
    if (sysinfo(&si) != 0) {
        vesku::platform::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // The counts below are in units of mem_unit bytes; each is widened before it is multiplied, so
    // the product is formed in 64 bits.
    const ULONGLONG unit = si.mem_unit == 0 ? 1 : si.mem_unit;
    const ULONGLONG total = ULONGLONG{si.totalram} * unit;
    const ULONGLONG free = ULONGLONG{si.freeram} * unit;
    const ULONGLONG swapTotal = ULONGLONG{si.totalswap} * unit;
    const ULONGLONG swapFree = ULONGLONG{si.freeswap} * unit;
    // With 8000 total and 2000 free the load is 75; the test for 0 avoids a division by zero.
    status->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>((total - free) * 100 / total);
    status->ullTotalPhys = total;
    status->ullAvailPhys = free;
    status->ullTotalPageFile = total + swapTotal;
    status->ullAvailPageFile = free + swapFree;
    status->ullTotalVirtual = kUserAddressSpace;
    status->ullAvailVirtual = kUserAddressSpace;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}
