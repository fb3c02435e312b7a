/*
 * Checks SystemRandomBytes first on the kernel's generator, then on a scripted double that
 * replaces it for one scope. The last test also proves that the generator is back once the double
 * is gone.
 */
#include "platform/security/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/base/last_error.h"
#include "tests/support/random_double.h"

namespace {

using vesku::platform::SystemRandomBytes;

TEST(SystemRandom, FillsLargeRequestsCompletely) {
    // Zero-initialised and far larger than one kernel batch: any unfilled stretch would stay zero
    // in long runs, which random data practically never shows.
    std::vector<uint8_t> buffer(1 << 20, 0);
    ASSERT_TRUE(SystemRandomBytes(buffer.data(), buffer.size()));
    size_t longestZeroRun = 0;
    size_t run = 0;
    for (uint8_t b : buffer) {
        run = b == 0 ? run + 1 : 0;
        longestZeroRun = std::max(longestZeroRun, run);
    }
    // Sixteen zero bytes at a given place have a chance of 2^-128; over about 2^20 places that is
    // near 2^-108.
    EXPECT_LT(longestZeroRun, 16u);
}

TEST(SystemRandom, TwoRequestsDiffer) {
    std::array<uint8_t, 32> a{};
    std::array<uint8_t, 32> b{};
    ASSERT_TRUE(SystemRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(SystemRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
}

TEST(SystemRandom, NullBufferIsRefused) {
    SetLastError(0);
    EXPECT_FALSE(SystemRandomBytes(nullptr, 4));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // Null is refused only when bytes are wanted; for size 0 nothing is written.
    EXPECT_TRUE(SystemRandomBytes(nullptr, 0));
}

TEST(SystemRandom, DoubleScriptsBytesAndFailures) {
    std::array<uint8_t, 4> out{};
    {
        vesku::test::RandomDouble random;
        random.SetBytes({0xAA, 0xBB});
        ASSERT_TRUE(SystemRandomBytes(out.data(), out.size()));
        // Only two bytes were scripted, and the double fills the rest by counting up from 0x00.
        EXPECT_EQ((std::array<uint8_t, 4>{0xAA, 0xBB, 0x00, 0x01}), out);

        random.FailWith(ERROR_GEN_FAILURE);
        SetLastError(0);
        EXPECT_FALSE(SystemRandomBytes(out.data(), out.size()));
        EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
        // The refused request is recorded as well.
        EXPECT_EQ((std::vector<size_t>{4, 4}), random.Requests());
    }
    // The guard gave the kernel's generator back.
    std::array<uint8_t, 64> big{};
    ASSERT_TRUE(SystemRandomBytes(big.data(), big.size()));
    EXPECT_NE((std::array<uint8_t, 64>{}), big);
}

}  // namespace
