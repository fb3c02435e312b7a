/*
 * Exercises the block functions through their public calls: the life of a movable block from
 * allocation to use after free, fixed blocks and foreign handles, and the wipe on free. The last
 * test watches the wipe through the free probe, because the bytes may not be read once free has
 * run.
 */
#include "platform/memory/global_memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/last_error.h"

namespace {

TEST(GlobalMemory, MovableBlocksLockCountAndFreeOnce) {
    HGLOBAL block = GlobalAlloc(GHND, 40);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(3u, reinterpret_cast<uintptr_t>(block) % 4);
    EXPECT_EQ(40u, GlobalSize(block));
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(nullptr, bytes);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(0, bytes[i]);
    EXPECT_EQ(bytes, GlobalLock(block));
    EXPECT_EQ(block, GlobalHandle(bytes));
    // Two locks are held here, from the two GlobalLock calls above, so one remains.
    EXPECT_TRUE(GlobalUnlock(block));
    // An arbitrary code, so that NO_ERROR below must have been set by GlobalUnlock.
    SetLastError(1234);
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(NO_ERROR, GetLastError());
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(ERROR_NOT_LOCKED, GetLastError());
    EXPECT_EQ(nullptr, GlobalFree(block));

    // Freed: every call fails and reads nothing through the handle.
    EXPECT_EQ(nullptr, GlobalLock(block));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(0u, GlobalSize(block));
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    // Getting the handle back is how GlobalFree reports failure.
    EXPECT_EQ(block, GlobalFree(block));
    EXPECT_EQ(nullptr, GlobalFree(nullptr));
}

TEST(GlobalMemory, FixedBlocksAreTheirAddressAndUnknownHandlesFail) {
    HGLOBAL block = GlobalAlloc(GPTR, 16);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(block, GlobalLock(block));
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(16u, GlobalSize(block));
    EXPECT_EQ(nullptr, GlobalFree(block));

    // A stack address was never handed out, so it stands for a foreign handle.
    int local = 0;
    EXPECT_EQ(nullptr, GlobalLock(&local));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(static_cast<HGLOBAL>(&local), GlobalFree(&local));
    EXPECT_EQ(nullptr, GlobalAlloc(0x8000, 4));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Globals because the probe is a plain function pointer, to which a capturing lambda does not
// convert.
size_t g_probedNonZero = 0;
size_t g_probedSize = 0;

TEST(GlobalMemory, FreeWipesTheBytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 64);
    auto* bytes = static_cast<char*>(GlobalLock(block));
    // The text is 63 characters, so 64 bytes include its terminator and fill the block.
    std::memcpy(bytes, "secret-clipboard-text-0123456789secret-clipboard-text-012345678", 64);
    GlobalUnlock(block);
    auto previous = vesku::platform::SetGlobalFreeProbe([](const void* data, SIZE_T size) {
        g_probedSize = size;
        for (SIZE_T i = 0; i < size; ++i) g_probedNonZero += static_cast<const unsigned char*>(data)[i] != 0;
    });
    EXPECT_EQ(nullptr, GlobalFree(block));
    vesku::platform::SetGlobalFreeProbe(previous);
    EXPECT_EQ(64u, g_probedSize);
    EXPECT_EQ(0u, g_probedNonZero);
}

}  // namespace
