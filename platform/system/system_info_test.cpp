/*
 * Checks the processor and memory queries against figures taken separately from the C library:
 * get_nprocs, getpagesize and sysconf. The last test covers refusal of a bad record.
 */
#include "platform/system/system_info.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/last_error.h"

namespace {

TEST(SystemInfoTest, ProcessorCountIsTheNumberOnline) {
    SYSTEM_INFO info;
    // The fill makes an unwritten field stand out: a skipped processor count would read
    // 0xABABABAB, not a small number.
    std::memset(&info, 0xAB, sizeof info);
    GetNativeSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(get_nprocs()));
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(getpagesize()));
#if defined(__x86_64__)
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#endif
}

TEST(SystemInfoTest, InstalledMemoryIsThePhysicalPages) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    const ULONGLONG pages = static_cast<ULONGLONG>(sysconf(_SC_PHYS_PAGES));
    EXPECT_EQ(status.ullTotalPhys, pages * static_cast<ULONGLONG>(getpagesize()));
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
    EXPECT_LE(status.dwMemoryLoad, 100u);
}

TEST(SystemInfoTest, MemoryStatusRefusesAWrongRecordSize) {
    MEMORYSTATUSEX status{};
    // Eight bytes short of the real size, so the call must refuse before writing. The 7 placed in
    // ullTotalPhys has to survive it.
    status.dwLength = sizeof status - 8;
    status.ullTotalPhys = 7;
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(status.ullTotalPhys, 7u);
    // A null record is refused as well, not dereferenced.
    EXPECT_FALSE(GlobalMemoryStatusEx(nullptr));
}

}  // namespace
