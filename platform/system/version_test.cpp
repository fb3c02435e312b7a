/*
 * Checks the version calls against the emulated record, then against a substitute installed by a
 * guard. Records are filled with a known byte pattern first, so the tests can tell which bytes a
 * call wrote and which it left alone.
 */
#include "platform/system/version.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/last_error.h"
#include "tests/support/version_guard.h"

namespace vesku::platform {
namespace {

constexpr BYTE kUntouched = 0xA5;

// Only the size field is meaningful on return; every other byte holds the pattern, as in a
// caller's uninitialised record.
OSVERSIONINFOEXW FilledRecord(DWORD size) {
    OSVERSIONINFOEXW record;
    std::memset(&record, kUntouched, sizeof(record));
    record.dwOSVersionInfoSize = size;
    return record;
}

TEST(Version, ShortRecordGetsTheBasicFieldsOnly) {
    // The storage is the long form but declares the short size, so an overrun would land in memory
    // the test can inspect.
    OSVERSIONINFOEXW record = FilledRecord(sizeof(OSVERSIONINFOW));
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&record)));
    EXPECT_EQ(276u, record.dwOSVersionInfoSize);
    EXPECT_EQ(10u, record.dwMajorVersion);
    EXPECT_EQ(0u, record.dwMinorVersion);
    EXPECT_EQ(kEmulatedBuildNumber, record.dwBuildNumber);
    EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), record.dwPlatformId);
    EXPECT_EQ(0, record.szCSDVersion[0]);
    // The 8 bytes between 276 and 284 must still hold the pattern.
    const BYTE* tail = reinterpret_cast<const BYTE*>(&record) + sizeof(OSVERSIONINFOW);
    for (size_t i = 0; i < sizeof(OSVERSIONINFOEXW) - sizeof(OSVERSIONINFOW); ++i) {
        EXPECT_EQ(kUntouched, tail[i]) << "byte " << i << " past the short record was written";
    }
}

TEST(Version, ExtendedRecordSaysWorkstationWithoutServicePack) {
    OSVERSIONINFOEXW record = FilledRecord(sizeof(OSVERSIONINFOEXW));
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&record)));
    EXPECT_EQ(284u, record.dwOSVersionInfoSize);
    EXPECT_EQ(10u, record.dwMajorVersion);
    EXPECT_EQ(kEmulatedBuildNumber, record.dwBuildNumber);
    EXPECT_EQ(0, record.wServicePackMajor);
    EXPECT_EQ(0, record.wServicePackMinor);
    EXPECT_EQ(VER_NT_WORKSTATION, record.wProductType);
    // The pattern was here before the call, so zero shows the reserved byte is written too.
    EXPECT_EQ(0, record.wReserved);
}

TEST(Version, OtherSizesFailAndLeaveTheRecordAlone) {
    // Takes both neighbours of each accepted size, 276 and 284, plus the extremes. A check for "at
    // least" instead of "exactly" would let 277 or 285 through.
    for (DWORD size : {0u, 1u, 275u, 277u, 283u, 285u, 0xFFFFFFFFu}) {
        OSVERSIONINFOEXW record = FilledRecord(size);
        SetLastError(0);
        EXPECT_FALSE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&record))) << size;
        EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError()) << size;
        EXPECT_EQ(size, record.dwOSVersionInfoSize);
        // Four pattern bytes read as one DWORD, so the field was not touched.
        EXPECT_EQ(0xA5A5A5A5u, record.dwMajorVersion) << size;
    }
    EXPECT_FALSE(GetVersionExW(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Version, PackedVersionIsBuildOverTenZero) {
    EXPECT_EQ(kEmulatedBuildNumber << 16 | 0x000Au, GetVersion());
    // Build 19045 is below 0x8000, so shifting it up by 16 leaves the top bit clear.
    EXPECT_EQ(0u, GetVersion() & 0x80000000u);  // the NT family
}

TEST(Version, GuardReplacesTheRecordAndPutsItBack) {
    {
        // Declared before the guard and so destroyed after it, which keeps the record alive for as
        // long as the guard exists.
        VersionRecord older = test::VersionRecordGuard::Emulated();
        older.major = 6;
        older.minor = 1;
        older.build = 7601;
        older.servicePackText = u"Service Pack 1";
        older.servicePackMajor = 1;
        test::VersionRecordGuard guard(older);
        // 7601 is 0x1DB1, so the packed value is 0x1DB10106.
        EXPECT_EQ(7601u << 16 | 1u << 8 | 6u, GetVersion());
        OSVERSIONINFOEXW record = FilledRecord(sizeof(OSVERSIONINFOEXW));
        ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&record)));
        // The view ends at the first zero, so this also proves the text is terminated in a buffer
        // that began full of the pattern.
        EXPECT_EQ(std::u16string_view(u"Service Pack 1"), std::u16string_view(record.szCSDVersion));
        EXPECT_EQ(1, record.wServicePackMajor);
    }
    // The guard's scope has ended, so the emulated record must be current again.
    EXPECT_EQ(kEmulatedBuildNumber << 16 | 0x000Au, GetVersion());
}

}  // namespace
}  // namespace vesku::platform
