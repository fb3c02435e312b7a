/*
 * Checks the delay table at its row borders and the text of known and unknown back-off kinds.
 */
#include "engine/sync/backoff.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/wide_text.h"

namespace {

using vesku::test::Narrow;

std::string Text(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }

TEST(StorageBackoff, DelayOfEachRetryCount) {
    struct Row {
        uint32_t retryCount;
        uint32_t delayMs;
    };
    // Count 4 is the first to reach the last row. 0xFFFFFFFE is the highest count that row
    // matches; 0xFFFFFFFF is not below its limit and gets the fallback.
    const Row rows[] = {
        {0, 10000},          {1, 60000}, {2, 300000}, {3, 600000}, {4, 1800000}, {5, 1800000}, {0xFFFFFFFEu, 1800000},
        {0xFFFFFFFFu, 30000}};
    for (const Row& row : rows) EXPECT_EQ(StorageBackoffDelay(row.retryCount), row.delayMs) << row.retryCount;
}

TEST(StorageBackoff, TypeNames) {
    EXPECT_EQ(Text(BackoffTypeName(kBackoffNone)), "NO_BACKOFF_TIME");
    EXPECT_EQ(Text(BackoffTypeName(kBackoffExecutor)), "EXECUTOR");
    EXPECT_EQ(Text(BackoffTypeName(kBackoffWebsiteCall)), "WEBSITE_CALL");
    EXPECT_EQ(Text(BackoffTypeName(kBackoffGatewayCall)), "GATEWAY_CALL");
    EXPECT_EQ(Text(BackoffTypeName(4)), "Code: 4");
    // The largest 32-bit value shows that the code prints as unsigned.
    EXPECT_EQ(Text(BackoffTypeName(4294967295u)), "Code: 4294967295");
}

}  // namespace
