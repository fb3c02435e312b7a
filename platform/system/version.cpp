/*
 * Answers version queries from one current record, held as an atomic pointer that is null while
 * the built-in emulated record applies. Both public calls read through CurrentVersionRecord, so a
 * record put in place with SetVersionRecord changes the packed form and the filled structure
 * together.
 */
#include "platform/system/version.h"

#include <atomic>
#include <cstring>

#include "platform/base/last_error.h"

namespace vesku::platform {
namespace {

constexpr VersionRecord kEmulated = {
    .major = 10,
    .minor = 0,
    .build = kEmulatedBuildNumber,
    .platformId = VER_PLATFORM_WIN32_NT,
    .servicePackText = u"",
    .servicePackMajor = 0,
    .servicePackMinor = 0,
    .suiteMask = VER_SUITE_SINGLEUSERTS,
    .productType = VER_NT_WORKSTATION,
};

constinit std::atomic<const VersionRecord*> g_record{nullptr};

}  // namespace

const VersionRecord& EmulatedVersionRecord() { return kEmulated; }

// The acquire load pairs with the exchange in SetVersionRecord, so a reader that sees a new
// pointer also sees the contents written before it was installed.
const VersionRecord& CurrentVersionRecord() {
    const VersionRecord* record = g_record.load(std::memory_order_acquire);
    return record != nullptr ? *record : kEmulated;
}

const VersionRecord* SetVersionRecord(const VersionRecord* record) {
    return g_record.exchange(record, std::memory_order_acq_rel);
}

}  // namespace vesku::platform

DWORD GetVersion() {
    const vesku::platform::VersionRecord& record = vesku::platform::CurrentVersionRecord();
    // The masks keep each part in its own bits. Build 19045 (0x4A65) with 10.0 packs to
    // 0x4A65000A.
    return (record.build & 0xFFFFu) << 16 | (record.minor & 0xFFu) << 8 | (record.major & 0xFFu);
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size;
    // Only the leading size field is read before the size is known to be valid.
    std::memcpy(&size, info, sizeof(size));
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const vesku::platform::VersionRecord& record = vesku::platform::CurrentVersionRecord();
    // Starts zeroed, so wReserved and the rest of the text array need no separate writes.
    OSVERSIONINFOEXW full{};
    full.dwOSVersionInfoSize = size;
    full.dwMajorVersion = record.major;
    full.dwMinorVersion = record.minor;
    full.dwBuildNumber = record.build;
    full.dwPlatformId = record.platformId;
    // Stops one element early: longer text is cut and the last element stays zero as terminator.
    for (size_t i = 0; i + 1 < std::size(full.szCSDVersion) && record.servicePackText[i] != 0; ++i) {
        full.szCSDVersion[i] = record.servicePackText[i];
    }
    full.wServicePackMajor = record.servicePackMajor;
    full.wServicePackMinor = record.servicePackMinor;
    full.wSuiteMask = record.suiteMask;
    full.wProductType = record.productType;
    // The caller's record may be the short form: write only as many bytes as it declared, and through
    // bytes, since the pointer's type does not say which form it is.
    std::memcpy(info, &full, size);
    return TRUE;
}
