#include "runtime/system/random.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"
#include "tests/support/random_double.h"

namespace {

// Empties the pool, then draws until it reads `position` (one refill from the current source).
void MovePoolTo(size_t position) {
    JUXRandomPoolResetForTesting();
    std::vector<unsigned char> sink(position + 1);
    ASSERT_TRUE(JUXRandomBytes(sink.data(), position));
    ASSERT_EQ(position == 0 ? kJUXRandomPoolSize : position, JUXRandomPoolPositionForTesting());
}

TEST(RandomPool, LargeRequestAcrossTwoRefills) {
    vesku::test::RandomDouble source;
    MovePoolTo(kJUXRandomPoolSize - 100);
    const size_t before = source.Requests().size();
    const size_t patternStart = kJUXRandomPoolSize - 100;

    std::vector<unsigned char> out(5000);
    ASSERT_TRUE(JUXRandomBytes(out.data(), out.size()));
    EXPECT_EQ(804u, JUXRandomPoolPositionForTesting());
    const std::vector<size_t> requests = source.Requests();
    ASSERT_EQ(before + 2, requests.size());
    EXPECT_EQ(kJUXRandomPoolSize, requests[before]);
    EXPECT_EQ(kJUXRandomPoolSize, requests[before + 1]);
    // The double counts bytes: the request saw the pool's bytes in order, each once.
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(patternStart + i), out[i]) << i;
    }
}

TEST(RandomPool, SmallRequestsAreServedFromThePool) {
    vesku::test::RandomDouble source;
    MovePoolTo(0);
    const size_t before = source.Requests().size();
    std::array<unsigned char, 4> out{};
    ASSERT_TRUE(JUXRandomBytes(out.data(), out.size()));
    EXPECT_EQ(before + 1, source.Requests().size());
    for (int i = 1; i < 1024; ++i) {
        ASSERT_TRUE(JUXRandomBytes(out.data(), out.size()));
    }
    EXPECT_EQ(before + 1, source.Requests().size());
    ASSERT_TRUE(JUXRandomBytes(out.data(), out.size()));
    EXPECT_EQ(before + 2, source.Requests().size());
    EXPECT_EQ(4u, JUXRandomPoolPositionForTesting());
}

TEST(RandomPool, FailingSourceFailsTheRequestAndHandsOutNothing) {
    vesku::test::RandomDouble source;
    MovePoolTo(kJUXRandomPoolSize - 100);
    source.FailWith(ERROR_GEN_FAILURE);

    std::vector<unsigned char> out(200, 0xAA);
    SetLastError(0);
    EXPECT_FALSE(JUXRandomBytes(out.data(), out.size()));
    EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
    EXPECT_EQ(std::vector<unsigned char>(200, 0), out);  // not even the 100 pool bytes it had

    // Every later request asks the system again (no back-off) and fails likewise.
    const size_t before = source.Requests().size();
    std::array<unsigned char, 4> small{1, 2, 3, 4};
    EXPECT_FALSE(JUXRandomBytes(small.data(), small.size()));
    EXPECT_EQ((std::array<unsigned char, 4>{}), small);
    EXPECT_EQ(before + 1, source.Requests().size());

    source.FailWith(0);
    EXPECT_TRUE(JUXRandomBytes(small.data(), small.size()));
}

TEST(RandomPool, RealSourceGivesDifferentBytes) {
    std::array<unsigned char, 32> a{};
    std::array<unsigned char, 32> b{};
    ASSERT_TRUE(JUXRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(JUXRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_TRUE(JUXRandomBytes(nullptr, 0));
    EXPECT_FALSE(JUXRandomBytes(nullptr, 1));
}

TEST(RandomPoolConcurrent, EveryPoolByteGoesToOneCallerOnly) {
    vesku::test::RandomDouble source;
    JUXRandomPoolResetForTesting();
    // 8 threads x 256 requests x 4 bytes = exactly two pools of the double's counting bytes: each
    // value 0-255 must arrive 32 times, so a byte handed out twice (or skipped) shows.
    std::vector<std::vector<unsigned char>> seen(8);
    std::vector<std::thread> threads;
    for (auto& bytes : seen) {
        threads.emplace_back([&bytes] {
            for (int i = 0; i < 256; ++i) {
                unsigned char out[4];
                ASSERT_TRUE(JUXRandomBytes(out, sizeof out));
                // Four consecutive pool bytes of the counting pattern.
                ASSERT_EQ(static_cast<unsigned char>(out[0] + 1), out[1]);
                ASSERT_EQ(static_cast<unsigned char>(out[0] + 3), out[3]);
                bytes.insert(bytes.end(), out, out + 4);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::array<int, 256> counts{};
    for (const auto& bytes : seen) {
        for (unsigned char b : bytes) {
            ++counts[b];
        }
    }
    std::array<int, 256> expected;
    expected.fill(32);
    EXPECT_EQ(expected, counts);
    EXPECT_EQ((std::vector<size_t>{kJUXRandomPoolSize, kJUXRandomPoolSize}), source.Requests());
}

}  // namespace
