/*
 * Checks how the handle table files ids into buckets, grows a bucket, reuses removed entries and
 * compacts on lookup. The tests after the first crowd their ids into one bucket, because capacity,
 * used and free counts are read per bucket. Time comes from a fake clock, which the compaction
 * test steps by the millisecond.
 */
#include "transport/zelv/zelv_handle_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fake_clock.h"

namespace {

// Ids that share one bucket: the exclusive or of the four bytes is the same for i << 8 | i.
std::vector<int32_t> SameBucket(int count) {
    std::vector<int32_t> ids;
    for (int i = 1; i <= count; ++i) ids.push_back(i << 8 | i);
    return ids;
}

// Just the addresses matter: the tests compare pointers and do not read the ints.
int g_records[64];

TEST(ZelvHandleTable, BucketIsTheExclusiveOrOfTheFourBytes) {
    EXPECT_EQ(ZelvHandleTableBase::BucketOf(0x01020304), 0x01 ^ 0x02 ^ 0x03 ^ 0x04);
    // Two of the 0xFF bytes cancel to 0, and 0xFF ^ 0x7F leaves 0x80.
    EXPECT_EQ(ZelvHandleTableBase::BucketOf(0x7FFFFFFF), 0x80);
    for (int32_t id : SameBucket(20)) EXPECT_EQ(ZelvHandleTableBase::BucketOf(id), 0);
}

TEST(ZelvHandleTable, ABucketGrowsPastEightByDoublingAndFindsEveryEntry) {
    vesku::test::FakeClock clock;
    ZelvHandleTable<int> table;
    const std::vector<int32_t> ids = SameBucket(20);
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(table.Insert(ids[i], &g_records[i]));
        // Entries 0 to 7 fit the first 8 places; i = 8 doubles the bucket to 16 and i = 16 to 32.
        const size_t expected = i < 8 ? 8 : i < 16 ? 16 : 32;
        EXPECT_EQ(table.BucketCapacity(ids[0]), expected) << i;
    }
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(table.Find(ids[i]), &g_records[i]);
    // 0x7F falls in bucket 0x7F, where nothing was inserted.
    EXPECT_EQ(table.Find(0x7F), nullptr);
    EXPECT_EQ(table.Count(), 20u);
}

TEST(ZelvHandleTable, RemovalMarksFreeEntriesThatInsertionsReuse) {
    vesku::test::FakeClock clock;
    ZelvHandleTable<int> table;
    const std::vector<int32_t> ids = SameBucket(6);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(table.Insert(ids[i], &g_records[i]));
    EXPECT_EQ(table.Remove(ids[1]), &g_records[1]);
    EXPECT_EQ(table.Remove(ids[1]), nullptr);
    // A removal in the middle leaves the used count alone and raises the free count.
    EXPECT_EQ(table.BucketUsed(ids[0]), 6u);
    EXPECT_EQ(table.BucketFree(ids[0]), 1u);
    // The last entry goes with the free ones before it.
    EXPECT_EQ(table.Remove(ids[4]), &g_records[4]);
    EXPECT_EQ(table.Remove(ids[5]), &g_records[5]);
    // Entries 5 and 4 are gone from the end; entry 1 stays marked free because live entries follow
    // it.
    EXPECT_EQ(table.BucketUsed(ids[0]), 4u);
    ASSERT_TRUE(table.Insert(0x4141, &g_records[40]));  // bucket 0 too
    EXPECT_EQ(table.BucketFree(ids[0]), 0u) << "the free entry was reused";
    EXPECT_EQ(table.BucketUsed(ids[0]), 4u);
    EXPECT_EQ(table.Find(0x4141), &g_records[40]);
    EXPECT_EQ(table.Count(), 4u);
}

TEST(ZelvHandleTable, ALookupCompactsAHalfFreeBucketAtMostOncePerHour) {
    vesku::test::FakeClock clock;
    ZelvHandleTable<int> table;
    const std::vector<int32_t> ids = SameBucket(8);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(table.Insert(ids[i], &g_records[i]));
    // Removing from the front keeps the live entries last, so nothing is trimmed and 4 of 8 are
    // free.
    for (int i : {0, 1, 2, 3}) table.Remove(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(table.BucketFree(ids[0]), 4u);
    EXPECT_EQ(table.Find(ids[5]), &g_records[5]);
    EXPECT_EQ(table.BucketUsed(ids[0]), 4u) << "the first compaction comes at once";
    EXPECT_EQ(table.BucketFree(ids[0]), 0u);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(table.Find(ids[i]), &g_records[i]) << "order and records kept";
    // Half free again: not before an hour of the tick clock has passed.
    table.Remove(ids[4]);
    table.Remove(ids[5]);
    table.Find(ids[6]);
    EXPECT_EQ(table.BucketFree(ids[0]), 2u);
    // One millisecond short of the hour: the lookup must still leave the free entries.
    clock.Advance(3599999);
    table.Find(ids[6]);
    EXPECT_EQ(table.BucketFree(ids[0]), 2u);
    clock.Advance(1);
    table.Find(ids[6]);
    EXPECT_EQ(table.BucketFree(ids[0]), 0u);
    EXPECT_EQ(table.BucketUsed(ids[0]), 2u);
    EXPECT_EQ(table.Find(ids[7]), &g_records[7]);
}

}  // namespace
