/*
 * Checks the vector operations on small hand-written cases, then checks general properties of
 * compare and merge on random vectors. Vectors are built with V, and failures print them through
 * toString and Text.
 */
#include "engine/state/version_vector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/wide_text.h"

namespace {

using vesku::test::Narrow;

// Keeps the entries exactly as listed, which lets the sort test start from an unsorted vector.
VersionVector V(std::initializer_list<VersionVectorEntry> entries) { return VersionVector(entries); }
std::string Text(const TJUXStringW& s) { return Narrow(std::u16string_view(s.CStr(), s.GetLength())); }

TEST(VersionVectorTest, CompareCases) {
    struct Case {
        VersionVector a;
        VersionVector b;
        int expected;
    };
    // Expected values are the numbers of Order. The rows cover empty vectors, leftovers on either
    // side and differences in both directions: {1:2, 5:1} against {1:1, 5:2} gives 1, because a is
    // greater at client 1, the lowest that differs.
    const Case cases[] = {
        {V({}), V({}), 0},
        {V({{1, 1}}), V({}), 3},
        {V({}), V({{1, 1}}), 4},
        {V({{1, 1}, {2, 1}}), V({{1, 2}}), 2},
        {V({{1, 2}}), V({{1, 1}, {2, 1}}), 1},
        {V({{1, 2}, {5, 1}}), V({{1, 1}, {5, 2}}), 1},
        {V({{1, 2}, {5, 1}}), V({{1, 2}, {5, 1}}), 0},
        {V({{1, 2}, {5, 2}}), V({{1, 2}, {5, 1}}), 3},
        {V({{1, 1}}), V({{2, 1}}), 1},
        {V({{2, 1}}), V({{1, 1}}), 2},
        {V({{1, 1}, {VersionVector::kStorageClientId, 3}}), V({{1, 1}}), 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionVector::compare(c.a, c.b), c.expected)
            << Text(VersionVector::toString(c.a)) << " vs " << Text(VersionVector::toString(c.b));
    }
}

TEST(VersionVectorTest, MergeTakesTheLargerCounterOfEveryClient) {
    // Client 1 is in both vectors and gets max(3, 2) = 3; clients 4 and 7 are each in one only and
    // are copied.
    VersionVector merged = VersionVector::merge(V({{1, 3}, {7, 1}}), V({{1, 2}, {4, 5}}));
    EXPECT_TRUE(VersionVector::equals(merged, V({{1, 3}, {4, 5}, {7, 1}})));
    EXPECT_TRUE(VersionVector::equals(VersionVector::merge(V({}), V({})), V({})));
}

TEST(VersionVectorTest, IncrementAddsOrInsertsInOrder) {
    VersionVector v;
    EXPECT_EQ(VersionVector::increment(v, 9), 1u);
    EXPECT_TRUE(VersionVector::equals(v, V({{9, 1}})));
    // 3 goes in front of 9 and, later, 12 goes to the end, so both insert positions are exercised.
    EXPECT_EQ(VersionVector::increment(v, 3), 1u);
    EXPECT_EQ(VersionVector::increment(v, 9), 2u);
    EXPECT_EQ(VersionVector::increment(v, 12), 1u);
    EXPECT_TRUE(VersionVector::equals(v, V({{3, 1}, {9, 2}, {12, 1}})));
}

TEST(VersionVectorTest, WithoutZeroEntriesKeepsOrder) {
    // Zero entries stand at the front and between kept ones.
    VersionVector v = VersionVector::withoutZeroEntries(V({{1, 0}, {2, 4}, {3, 0}, {8, 1}}));
    EXPECT_TRUE(VersionVector::equals(v, V({{2, 4}, {8, 1}})));
}

TEST(VersionVectorTest, ToStringNamesTheStorage) {
    EXPECT_EQ(Text(VersionVector::toString(V({{5, 2}, {VersionVector::kStorageClientId, 1}}))), "[5: 2, storage: 1]");
    EXPECT_EQ(Text(VersionVector::toString(V({}))), "[]");
    // This id is one below kStorageClientId, so it must print as a number, not as "storage".
    EXPECT_EQ(Text(VersionVector::toString(V({{18446744073709551614ull, 12}}))), "[18446744073709551614: 12]");
}

TEST(VersionVectorTest, SortOrdersByClient) {
    VersionVector v = V({{9, 1}, {2, 3}});
    v.sort();
    EXPECT_TRUE(VersionVector::equals(v, V({{2, 3}, {9, 1}})));
    EXPECT_EQ(v.counterOf(2), 3u);
    EXPECT_EQ(v.counterOf(5), 0u);
}

// Over random small vectors: the comparison is antisymmetric and a merge equals or dominates both.
TEST(VersionVectorTest, RandomVectorsMirrorAndMergeDominates) {
    // The fixed seed gives the same vectors on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    auto make = [&random] {
        VersionVector v;
        // Ascending clients keep append in order, and leaving out zero counters meets what compare
        // expects.
        for (uint64_t client = 1; client <= 4; ++client) {
            uint64_t counter = random() % 3;  // 0: absent
            if (counter != 0) v.append(client, counter);
        }
        return v;
    };
    // Indexed by compare(a, b), gives the result expected for compare(b, a): 1 and 2 swap, 3 and 4
    // swap, 0 stays.
    const int mirror[] = {0, 2, 1, 4, 3};
    for (int round = 0; round < 2000; ++round) {
        VersionVector a = make();
        VersionVector b = make();
        int ab = VersionVector::compare(a, b);
        int ba = VersionVector::compare(b, a);
        ASSERT_EQ(ba, mirror[ab]) << Text(VersionVector::toString(a)) << " " << Text(VersionVector::toString(b));
        ASSERT_EQ(ab == 0, VersionVector::equals(a, b));
        VersionVector merged = VersionVector::merge(a, b);
        int ma = VersionVector::compare(merged, a);
        int mb = VersionVector::compare(merged, b);
        // A merge is never below its inputs, so only kEqual or kFirstDominates may come out.
        ASSERT_TRUE(ma == 0 || ma == 3);
        ASSERT_TRUE(mb == 0 || mb == 3);
    }
}

}  // namespace
