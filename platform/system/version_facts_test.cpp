/*
 * Checks the fixed edition answers and, from process_services.h, the error mode and the socket
 * start-up call.
 */
#include "platform/system/version_facts.h"

#include <gtest/gtest.h>

#include "platform/base/last_error.h"
#include "platform/process/process_services.h"

namespace {

TEST(VersionFacts, NativeWorkstationWithoutSpecialEditions) {
    DWORD product = 0;
    EXPECT_TRUE(GetProductInfo(10, 0, 0, 0, &product));
    EXPECT_EQ(PRODUCT_PROFESSIONAL, product);
    // Starts as TRUE so that the check below proves the call wrote FALSE.
    BOOL wow64 = TRUE;
    EXPECT_TRUE(IsWow64Process(nullptr, &wow64));
    EXPECT_FALSE(wow64);
    for (int metric : {SM_TABLETPC, SM_MEDIACENTER, SM_STARTER, SM_SERVERR2}) {
        EXPECT_EQ(0, GetSystemMetrics(metric)) << metric;
    }
    EXPECT_FALSE(vesku::platform::HasMiniNTKey());
    EXPECT_STREQ("WinNT", vesku::platform::ProductTypeValue());
    SetLastError(0);
    EXPECT_FALSE(IsWow64Process(nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(ProcessServices, ErrorModeKeepsItsBits) {
    const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS);
    // Each call returns the mode set by the one before, so the last both checks this value and
    // restores the original.
    EXPECT_EQ(SEM_FAILCRITICALERRORS, SetErrorMode(before | SEM_NOOPENFILEERRORBOX));
    EXPECT_EQ(before | SEM_NOOPENFILEERRORBOX, SetErrorMode(before));
}

TEST(ProcessServices, SocketStartAcceptsVersionTwo) {
    WSADATA data{};
    // The major version is in the low byte: 0x0002 asks for 2.0 and is answered with 2.2, while
    // 0x0100 has major 0 and is refused.
    EXPECT_EQ(0, WSAStartup(0x0002, &data));
    EXPECT_EQ(0x0202, data.wVersion);
    EXPECT_EQ(0, WSAStartup(0x0202, nullptr));
    EXPECT_EQ(10092, WSAStartup(0x0100, &data));
}

}  // namespace
