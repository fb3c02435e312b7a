/*
 * Runs the chained map over six key types and checks insertion, lookup, removal, iteration order
 * and memory use on a counting heap. The typed tests make their keys with K(i), and Insert stores
 * i as the value, so a value read back names its key. Node and removed counts, together with the
 * heap's ledger, show whether a node was reused or newly taken. The tests at the end work without
 * the fixture and cover a refused bucket array, the bucket functions and the ownership of string
 * keys.
 */
#include "runtime/containers/hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/text/ref_string.h"
#include "tests/support/test_heap.h"

namespace {

struct MapHeapTag {};
using Heap = vesku::test::TestHeap<MapHeapTag>;

// One traits type per key type: the bucket function and a way to make the i-th distinct key.
struct U32Keys {
    using Key = uint32_t;
    using Hash = JUXHashU32;
    static Key Make(int i) { return static_cast<uint32_t>(i) * 37u + 3u; }
};
struct U64Keys {
    using Key = uint64_t;
    using Hash = JUXHashU64;
    // The low half, i * 13, alone picks the bucket; the high half matters to == but not to the
    // chain.
    static Key Make(int i) { return (uint64_t(i) << 32) | (uint64_t(i) * 13u); }
};
struct NarrowTextKeys {
    using Key = TJUXStringA;
    using Hash = JUXHashTextA;
    static Key Make(int i) { return Key(("key-" + std::to_string(i)).c_str()); }
};
struct WideTextKeys {
    using Key = TJUXStringW;
    using Hash = JUXHashTextW;
    static Key Make(int i) {
        std::string narrow = "wide-" + std::to_string(i);
        std::u16string wide(narrow.begin(), narrow.end());
        return Key(wide.c_str());
    }
};
struct PointerKeys {
    using Key = const void*;
    using Hash = JUXHashPointer;
    // Supplies distinct addresses; the doubles themselves are never read. Neighbours lie 8 bytes
    // apart, so they fall into successive buckets. Make needs i below 400; the largest index used
    // is 175.
    static inline double storage[400];
    static Key Make(int i) { return &storage[i]; }
};
struct PairKeys {
    using Key = JUXU32Pair;
    using Hash = JUXHashU32Pair;
    static Key Make(int i) { return {static_cast<uint32_t>(i), static_cast<uint32_t>(i) * 7u}; }
};

template <class Traits>
class JUXHashMapTyped : public ::testing::Test {
protected:
    using Key = typename Traits::Key;
    using Map = TJUXHashMap<Key, int32_t, typename Traits::Hash, Heap>;
    // Negative, so a fresh slot cannot be mistaken for one holding an index.
    static constexpr int32_t kStart = -5;

    void SetUp() override { Heap::Reset(); }

    static Key K(int i) { return Traits::Make(i); }

    // The keys must not be live yet, since a fresh slot is expected to hold kStart. A failed
    // ASSERT leaves this function but not the calling test.
    static void Insert(Map& map, int from, int to) {
        for (int i = from; i < to; ++i) {
            int32_t* value = map.Slot(K(i));
            ASSERT_NE(nullptr, value);
            EXPECT_EQ(kStart, *value);
            *value = i;
        }
    }
};

using KeyTypes = ::testing::Types<U32Keys, U64Keys, NarrowTextKeys, WideTextKeys, PointerKeys, PairKeys>;
TYPED_TEST_SUITE(JUXHashMapTyped, KeyTypes);

TYPED_TEST(JUXHashMapTyped, SlotInsertsOnceAndFindSeesIt) {
    typename TestFixture::Map map(101, TestFixture::kStart);
    TestFixture::Insert(map, 0, 60);
    EXPECT_EQ(60, map.GetCount());
    for (int i = 0; i < 60; ++i) {
        auto it = map.Find(TestFixture::K(i));
        ASSERT_FALSE(it.IsEnd()) << i;
        EXPECT_EQ(i, it.GetValue());
        EXPECT_EQ(i, *map.Slot(TestFixture::K(i))) << "an existing key is not inserted again";
    }
    EXPECT_EQ(60, map.GetNodeCount());
    EXPECT_TRUE(map.Find(TestFixture::K(61)).IsEnd());
}

TYPED_TEST(JUXHashMapTyped, ARemovedKeyInsertedAgainReusesItsNode) {
    typename TestFixture::Map map(101, TestFixture::kStart);
    TestFixture::Insert(map, 0, 10);
    auto it = map.Find(TestFixture::K(4));
    auto* node = it.node;
    // The node stays in its chain, so the pointer saved above remains valid until Clear.
    map.Remove(it);
    EXPECT_TRUE(map.Find(TestFixture::K(4)).IsEnd());
    EXPECT_EQ(10, map.GetNodeCount());
    EXPECT_EQ(1, map.GetRemovedCount());

    int32_t* value = map.Slot(TestFixture::K(4));
    // This is the one removed node in the map, so Slot has to pick it. Had another been removed
    // earlier in the same chain, that one would be revived instead.
    EXPECT_EQ(&node->value, value);
    EXPECT_EQ(TestFixture::kStart, *value) << "a revived node starts over";
    EXPECT_EQ(10, map.GetNodeCount());
    EXPECT_EQ(0, map.GetRemovedCount());
}

TYPED_TEST(JUXHashMapTyped, IterationRunsByBucketThenChain) {
    const uint32_t buckets = 7;
    typename TestFixture::Map map(buckets, TestFixture::kStart);
    TestFixture::Insert(map, 0, 40);
    map.Remove(map.Find(TestFixture::K(3)));
    map.Remove(map.Find(TestFixture::K(17)));

    // Expected: ordered by bucket; inside a bucket by insertion order (nodes join the chain at its end).
    std::vector<std::pair<uint32_t, int>> expected;
    // The removed keys are not inserted again: a revived node keeps its old place in the chain,
    // which would upset the insertion order assumed here.
    for (int i = 0; i < 40; ++i) {
        if (i != 3 && i != 17) expected.push_back({TypeParam::Hash::Bucket(TestFixture::K(i), buckets), i});
    }
    // Has to be stable, because keys of one bucket must stay in insertion order.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> seen;
    for (auto it = JUXHashMapFirst(map); !it.IsEnd(); it = JUXHashMapNext(it)) seen.push_back(it.GetValue());
    ASSERT_EQ(expected.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(expected[i].second, seen[i]) << "position " << i;
}

TYPED_TEST(JUXHashMapTyped, FirstOnAMapOfOnlyRemovedNodesIsTheEnd) {
    typename TestFixture::Map map(101, TestFixture::kStart);
    EXPECT_TRUE(JUXHashMapFirst(map).IsEnd());
    TestFixture::Insert(map, 0, 5);
    for (int i = 0; i < 5; ++i) map.Remove(map.Find(TestFixture::K(i)));
    // Five nodes and five removed: First compares the two counts and returns the end without
    // walking a chain.
    EXPECT_TRUE(JUXHashMapFirst(map).IsEnd());
    EXPECT_EQ(5, map.GetNodeCount());
}

TYPED_TEST(JUXHashMapTyped, PoolsHoldAQuarterOfTheBucketsThenDouble) {
    typename TestFixture::Map map(101, TestFixture::kStart);
    struct Step {
        int keys;
        int64_t heapBlocks;  // the bucket array plus the pool blocks
    };
    // The blocks hold 101 / 4 = 25 nodes, then 50, 100 and 200, so a new one is needed at keys 1,
    // 26, 76 and 176. Storage of string keys is not in this ledger, so one table serves all key
    // types.
    const Step steps[] = {{1, 2}, {25, 2}, {26, 3}, {75, 3}, {76, 4}, {175, 4}, {176, 5}};
    int inserted = 0;
    for (const Step& s : steps) {
        TestFixture::Insert(map, inserted, s.keys);
        inserted = s.keys;
        EXPECT_EQ(s.heapBlocks, Heap::ledger.allocs) << s.keys << " keys";
    }
    map.Clear();
    EXPECT_EQ(1, Heap::ledger.Live()) << "only the bucket array stays";
    EXPECT_EQ(0, map.GetNodeCount());
    EXPECT_TRUE(map.Find(TestFixture::K(0)).IsEnd());
    TestFixture::Insert(map, 0, 26);
    // Blocks of 25 and 50 nodes plus the bucket array make 3. Had the size gone on doubling from
    // 200, one block of 400 would do and the count would be 2.
    EXPECT_EQ(3, Heap::ledger.Live()) << "after Clear the pools start small again";
}

TYPED_TEST(JUXHashMapTyped, RemoveAndReinsertDoNotAllocateOnceWarm) {
    typename TestFixture::Map map(13, TestFixture::kStart);
    TestFixture::Insert(map, 0, 50);
    int64_t requests = Heap::ledger.Requests();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) map.Remove(map.Find(TestFixture::K(i)));
        EXPECT_EQ(0, map.GetCount());
        // Reverse order makes keys land in other nodes of their chain. A key's bucket never
        // changes, so each chain has as many removed nodes as keys coming back.
        for (int i = 49; i >= 0; --i) ASSERT_NE(nullptr, map.Slot(TestFixture::K(i)));
        EXPECT_EQ(50, map.GetCount());
    }
    EXPECT_EQ(requests, Heap::ledger.Requests());
    // Pools of 3, 6, 12, 24 and 48 nodes leave 43 free, so new nodes could be taken without a heap
    // request; the unchanged count shows that none was.
    EXPECT_EQ(50, map.GetNodeCount());
}

TYPED_TEST(JUXHashMapTyped, AnInsertionThatCannotGetMemoryFails) {
    typename TestFixture::Map map(101, TestFixture::kStart);
    Heap::FailNth(1);  // the bucket array
    EXPECT_EQ(nullptr, map.Slot(TestFixture::K(0)));
    // The failed call left no bucket array, so Slot asks for it again first, which makes the pool
    // block the second request.
    Heap::FailNth(2);  // the first pool block
    EXPECT_EQ(nullptr, map.Slot(TestFixture::K(0)));
    EXPECT_EQ(0, map.GetNodeCount());
    EXPECT_TRUE(JUXHashMapFirst(map).IsEnd());
    TestFixture::Insert(map, 0, 1);
    EXPECT_EQ(1, map.GetCount());
}

TEST(JUXHashMap, HugeBucketCountsFailCleanly) {
    Heap::Reset();
    Heap::FailAbove(size_t{1} << 30);
    // With 8-byte pointers the array needs 2147483647 * 8 bytes, almost 16 GiB and above the
    // limit. The constructor allocates nothing; the first Slot makes the request.
    TJUXHashMap<uint32_t, int32_t, JUXHashU32, Heap> map(0x7FFFFFFFu);
    EXPECT_EQ(nullptr, map.Slot(1));
    EXPECT_TRUE(map.Find(1).IsEnd());
    EXPECT_EQ(0, Heap::ledger.Live());
}

TEST(JUXHashMap, BucketFunctions) {
    const uint32_t fnvOfA = 0xE40C292Cu;  // 32-bit FNV-1a of the single byte 'a'
    EXPECT_EQ(105u % 101u, JUXHashU32::Bucket(105, 101));
    // Taking all 64 bits would give 73.
    EXPECT_EQ(5u, JUXHashU64::Bucket(0x100000005ull, 101)) << "only the low 32 bits count";
    EXPECT_EQ(fnvOfA % 101u, JUXHashTextA::Bucket(TJUXStringA("a"), 101));
    EXPECT_EQ(fnvOfA % 101u, JUXHashTextW::Bucket(TJUXStringW(u"a"), 101));
    // The low byte of 0x0161 is 0x61, the code of 'a'.
    EXPECT_EQ(fnvOfA % 101u, JUXHashTextW::Bucket(TJUXStringW(u"\u0161"), 101)) << "the low byte of each unit";
    EXPECT_EQ(0x811C9DC5u % 101u, JUXHashTextA::Bucket(TJUXStringA(), 101));
    EXPECT_EQ((0x1000u / 8) % 101u, JUXHashPointer::Bucket(reinterpret_cast<const void*>(0x1000), 101));
}

TEST(JUXHashMap, StringKeysAndValuesAreOwnedByTheNodes) {
    TJUXHashMap<TJUXStringA, TJUXStringA, JUXHashTextA> map(101);
    TJUXStringA key("host:443");
    TJUXStringA value("proxy");
    *map.Slot(key) = value;
    EXPECT_EQ(2, key.GetOwnerCount());
    EXPECT_EQ(2, value.GetOwnerCount());
    // Remove just marks the node, which goes on owning its key and value. Clear runs the
    // destructors of removed nodes too, and that brings both counts back to 1.
    map.Remove(map.Find(key));
    map.Clear();
    EXPECT_EQ(1, key.GetOwnerCount());
    EXPECT_EQ(1, value.GetOwnerCount());
}

}  // namespace
