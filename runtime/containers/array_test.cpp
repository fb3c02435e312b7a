/*
 * Tests erasing, growth, appending, copying and refused requests of the growable array. Tracked
 * elements record which addresses hold a live object, strings show through their owner counts
 * whether references were gained or lost, and a test heap counts requests and can make one fail.
 * That heap's state is static, so the tests that use it reset it first.
 */
#include "runtime/containers/array.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "runtime/text/ref_string.h"
#include "tests/support/test_heap.h"

namespace {

struct ArrayHeapTag {};
using Heap = vesku::test::TestHeap<ArrayHeapTag>;

// An element that knows which slots hold a live object: constructing over a live slot or destroying a dead one
// fails the test, so a wrong order of moves in EraseRange shows up even when the values happen to come out right.
struct Tracked {
    static inline std::set<const Tracked*> live;
    int value;

    explicit Tracked(int v) : value(v) { Born(); }
    Tracked(const Tracked& other) : value(other.value) { Born(); }
    Tracked(Tracked&& other) noexcept : value(other.value) {
        EXPECT_TRUE(live.count(&other)) << "moved from a dead slot";
        Born();
    }
    // Without assignment the array has to construct elements in place, which keeps each move
    // visible to the live set.
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { EXPECT_EQ(1u, live.erase(this)) << "destroyed twice"; }

private:
    void Born() { EXPECT_TRUE(live.insert(this).second) << "constructed over a live slot"; }
};

std::vector<int> Values(const TJUXArray<Tracked>& a) {
    std::vector<int> out;
    for (const Tracked& t : a) out.push_back(t.value);
    return out;
}

// The temporary passed to Add dies at the end of its statement, so only the n copies in the array
// stay in the live set.
TJUXArray<Tracked> Numbers(int n) {
    TJUXArray<Tracked> a;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(a.Add(Tracked(i)));
    return a;
}

TEST(JUXArray, EraseRangeDestroysTheRangeAndMovesTheRestDown) {
    struct Case {
        const char* name;
        int first, last;  // indexes relative to Begin(); may lie outside the array
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"empty range", 3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"reversed range", 5, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"starts before the array", -1, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"ends past the array", 8, 11, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"one at the front (every move overlaps)", 0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"middle", 2, 5, {0, 1, 5, 6, 7, 8, 9}},
        {"tail", 7, 10, {0, 1, 2, 3, 4, 5, 6}},
        {"everything", 0, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJUXArray<Tracked> a = Numbers(10);
        // A range that leaves the array is refused whole, not clipped: 8 to 11 keeps elements 8
        // and 9 too.
        a.EraseRange(a.Begin() + c.first, a.Begin() + c.last);
        EXPECT_EQ(c.expected, Values(a));
        EXPECT_EQ(static_cast<int>(c.expected.size()), a.GetCount());
        // One live object per remaining element, so the erase leaked none.
        EXPECT_EQ(c.expected.size(), Tracked::live.size());
    }
    EXPECT_TRUE(Tracked::live.empty());
}

TEST(JUXArray, EraseRangeWithoutStorageDoesNothing) {
    TJUXArray<Tracked> a;
    a.EraseRange(nullptr, nullptr);
    EXPECT_EQ(0, a.GetCount());
    EXPECT_EQ(nullptr, a.End());
}

// A first allocation and later growth follow different rules: a request for 40 gives 48 without
// storage, but 64 from a capacity of 16, by doubling through 32. The last case asks for no more
// than is there, so the capacity stays.
TEST(JUXArray, GrowthFollowsTheCapacityRule) {
    struct Case {
        int64_t first;  // reserved before the request (15 gives capacity 16); 0: no storage yet
        int64_t request;
        int32_t expected;
    };
    const Case cases[] = {
        {0, 1, 16},          {0, 15, 16},           {0, 16, 32},        {0, 40, 48},
        {15, 17, 32},        {15, 40, 64},          {15, 40000, 65536}, {40000, 50000, 65536},
        {15, 70000, 131072}, {32767, 32769, 65536}, {15, 16, 16},
    };
    for (const Case& c : cases) {
        TJUXArray<int> a;
        if (c.first > 0) {
            ASSERT_TRUE(a.Reserve(c.first));
        }
        ASSERT_TRUE(a.Reserve(c.request));
        EXPECT_EQ(c.expected, a.GetCapacity()) << "from " << c.first << " to " << c.request;
    }
}

TEST(JUXArray, TheSeventeenthStringGrowsToThirtyTwoWithoutTouchingCounts) {
    std::vector<TJUXStringA> originals;
    TJUXArray<TJUXStringA> a;
    for (int i = 0; i < 17; ++i) {
        char text[8] = {'s', char('a' + i), 0};
        originals.emplace_back(text);
        ASSERT_TRUE(a.Add(originals.back()));
        if (i == 15) {
            EXPECT_EQ(16, a.GetCapacity());
        }
    }
    EXPECT_EQ(32, a.GetCapacity());
    for (int i = 0; i < 17; ++i) {
        EXPECT_TRUE(a[i].SharesBlockWith(originals[i])) << i;
        // The two owners are the original and the array; growth that copied the strings and left
        // the old copies alive would show 3.
        EXPECT_EQ(2, originals[i].GetOwnerCount()) << i;
    }
    a.Destroy();
    for (const TJUXStringA& s : originals) EXPECT_EQ(1, s.GetOwnerCount());
}

TEST(JUXArray, AddThatCannotGrowLeavesTheArrayIntact) {
    Heap::Reset();
    TJUXArray<int, Heap> a;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(a.Add(i));
    int* storage = a.Begin();
    // The array is full at 16, so the next Add must allocate. The failure comes before the old
    // storage is touched, so pointer and values stay.
    Heap::FailNth(1);
    EXPECT_FALSE(a.Add(16));
    EXPECT_EQ(16, a.GetCount());
    EXPECT_EQ(16, a.GetCapacity());
    EXPECT_EQ(storage, a.Begin());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(i, a[i]);
}

TEST(JUXArray, AddOfItsOwnElementSurvivesTheGrowth) {
    TJUXArray<TJUXStringA> a;
    // Sixteen elements fill the first storage, so the next Add has to grow; the added copy is
    // built in the new storage before the old elements move.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(a.Add(TJUXStringA(i == 0 ? "first" : "other")));
    ASSERT_TRUE(a.Add(a[0]));  // a[0] lives in the storage that the growth frees
    EXPECT_STREQ("first", a[16].CStr());
    EXPECT_EQ(2, a[0].GetOwnerCount());
}

TEST(JUXArray, CopyFromCopiesEveryElement) {
    TJUXArray<TJUXStringA> a;
    ASSERT_TRUE(a.Add(TJUXStringA("x")));
    ASSERT_TRUE(a.Add(TJUXStringA("y")));
    TJUXArray<TJUXStringA> b;
    ASSERT_TRUE(b.Add(TJUXStringA("gone")));
    ASSERT_TRUE(b.CopyFrom(a));
    ASSERT_EQ(2, b.GetCount());
    EXPECT_STREQ("x", b[0].CStr());
    EXPECT_STREQ("y", b[1].CStr());
    EXPECT_EQ(2, a[0].GetOwnerCount());
    TJUXArray<TJUXStringA> c(b);
    // The copy constructor adds a third owner, after a and b.
    EXPECT_EQ(3, a[1].GetOwnerCount());
}

TEST(JUXArray, RequestsBeyondTheInt32RangeFailBeforeReachingTheHeap) {
    Heap::Reset();
    TJUXArray<int, Heap> a;
    ASSERT_TRUE(a.Add(1));
    int64_t requests = Heap::ledger.Requests();
    // INT32_MAX - 1 fits an int32, but capacities of this size go up in steps of 64 K and the next
    // step is 2^31, which does not.
    for (int64_t n : {int64_t{INT32_MAX}, int64_t{INT32_MAX} - 1, int64_t{1} << 31, int64_t{1} << 40}) {
        EXPECT_FALSE(a.Reserve(n)) << n;
    }
    EXPECT_EQ(requests, Heap::ledger.Requests());
    EXPECT_EQ(1, a.GetCount());
    EXPECT_EQ(1, a[0]);
}

}  // namespace
