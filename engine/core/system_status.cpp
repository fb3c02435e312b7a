/*
 * Reads the computer's version text, memory and drives through Windows-style system calls. A
 * failed memory query becomes 0, and a drive whose sizes cannot be read still gets its line, so
 * start-up never has to handle an error from here.
 */
#include "engine/core/system_status.h"

#include <vector>

#include "engine/state/engine_core_services.h"
#include "platform/files/volumes.h"
#include "platform/system/system_info.h"
#include "runtime/log/logger.h"

TJUXStringW GetOSVersionText() { return FSOSVersionText(); }

uint32_t GetPhysicalMemoryMB() {
    MEMORYSTATUSEX status{};
    // The call checks this size to know the structure's layout, so it has to be set first.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return 0;
    // Shifting by 20 divides by 1048576; the result fits 32 bits up to 4 PiB of memory.
    return static_cast<uint32_t>(status.ullTotalPhys >> 20);
}

void LogDrives() {
    constexpr DWORD kNameLength = 261;
    WCHAR volume[kNameLength] = {};
    HANDLE find = FindFirstVolumeW(volume, kNameLength);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // Receives the mount paths one after another, each null-terminated, with an empty one at
        // the end.
        WCHAR names[kNameLength] = {};
        DWORD needed = 0;
        TJUXStringW paths;
        if (GetVolumePathNamesForVolumeNameW(volume, names, kNameLength, &needed)) {
            // The line shows the list's texts run together; the sizes are asked of the first path,
            // since the run-together text of a volume mounted twice names no folder at all.
            for (const WCHAR* name = names; *name != 0; name += TJUXStringW(name).GetLength() + 1) {
                paths.AppendText(name, -1);
            }
        }
        ULARGE_INTEGER available{};
        ULARGE_INTEGER total{};
        ULARGE_INTEGER free{};
        // A volume without a mount path has no folder to ask, so it is treated like a failed
        // query.
        if (names[0] == 0 || !GetDiskFreeSpaceExW(names, &available, &total, &free)) {
            available.QuadPart = total.QuadPart = free.QuadPart = 0;
        }
        JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, u"Sync", u"System",
               u"Drive: %ls Total: %I64u Mb, Free: %I64u Mb (Available: %I64u)", paths.CStr(), total.QuadPart >> 20,
               available.QuadPart >> 20, free.QuadPart >> 20);
    } while (FindNextVolumeW(find, volume, kNameLength));
    FindVolumeClose(find);
}
