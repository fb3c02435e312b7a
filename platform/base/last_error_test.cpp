/*
 * Checks that the last error belongs to a thread: another thread starts at 0, and its write leaves
 * ours alone.
 */
#include "platform/base/last_error.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LastErrorConcurrent, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = 1;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
    });
    other.join();
    EXPECT_EQ(0u, seenByOther);
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}
