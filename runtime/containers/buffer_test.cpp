/*
 * Checks the growing byte and pointer buffers and the read/write buffer on a heap that counts
 * requests and can be told to refuse them. A test fills a buffer, applies an operation and
 * compares capacity, length and bytes with values worked out by hand. Failure tests switch the
 * heap to refusing part-way, to see what a refused request leaves behind. The heap's state is
 * static and shared by the tests, hence the reset before each one.
 */
#include "runtime/containers/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/test_heap.h"

namespace {

struct BufferHeapTag {};
using Heap = vesku::test::TestHeap<BufferHeapTag>;
using Bytes = TJUXBuffer<BYTE, Heap, 4, 16>;
using Pointers = TJUXBuffer<void*, Heap, 3, 4>;
using RWBuffer = TJUXRWBufferT<Heap>;

// Takes the length from the buffer, not from a terminator, so zero bytes count as text.
std::string Text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength()); }

const BYTE* B(const char* s) { return reinterpret_cast<const BYTE*>(s); }

// The alias below gives the read/write tests a suite name of their own on the same fixture.
class JUXBuffer : public ::testing::Test {
protected:
    // No test switches FailAll off again, so without this the next test's first reservation would
    // be refused.
    void SetUp() override { Heap::Reset(); }
};
using JUXRWBuffer = JUXBuffer;

TEST_F(JUXBuffer, ReserveFollowsTheGrowthRule) {
    struct Case {
        int64_t start;  // capacity reserved first; 0: none
        int64_t request;
        int32_t bytes;     // byte buffer: smallest 16, step 64 K
        int32_t pointers;  // pointer buffer: smallest 8, step 16
    };
    // Below the step the capacity doubles from the smallest size; from the step on, the request is
    // rounded up to a multiple of it. So 40 gives 16, 32, 64 for bytes but 48 for pointers, being
    // past their step of 16. Likewise 70000 becomes 2 * 65536 = 131072 for bytes and stays 70000 =
    // 4375 * 16 for pointers.
    const Case cases[] = {
        {0, 1, 16, 8},
        {0, 8, 16, 8},
        {0, 9, 16, 16},
        {16, 40, 64, 48},
        {16, 40000, 65536, 40000},
        {0, 70000, 131072, 70000},
        {40000, 50000, 65536, 50000},
        {8, 9, 16, 16},
        {16, 17, 32, 32},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        Pointers pointers;
        if (c.start > 0) {
            ASSERT_TRUE(bytes.Reserve(c.start));
            ASSERT_TRUE(pointers.Reserve(c.start));
        }
        ASSERT_TRUE(bytes.Reserve(c.request));
        ASSERT_TRUE(pointers.Reserve(c.request));
        EXPECT_EQ(c.bytes, bytes.GetCapacity()) << c.start << " -> " << c.request;
        EXPECT_EQ(c.pointers, pointers.GetCapacity()) << c.start << " -> " << c.request;
    }
}

TEST_F(JUXBuffer, FailedGrowthKeepsTheBytes) {
    Bytes b;
    ASSERT_TRUE(b.Assign(5, B("hello")));
    // With five bytes in a capacity of 16, the next three calls need room for 100, 25 and 25
    // bytes, so they cannot avoid the heap.
    Heap::FailAll(true);
    EXPECT_FALSE(b.Reserve(100));
    // Append reports the resulting length, so a failure shows as the old length.
    EXPECT_EQ(5, b.Append(20, B("01234567890123456789")));
    EXPECT_EQ(nullptr, b.Extend(20));
    EXPECT_EQ("hello", Text(b));
    EXPECT_EQ(16, b.GetCapacity());

    EXPECT_FALSE(b.Assign(100, nullptr));  // an assignment that cannot reserve leaves nothing
    EXPECT_EQ(0, b.GetLength());
}

TEST_F(JUXBuffer, AssignAppendAndExtend) {
    Bytes b;
    ASSERT_TRUE(b.Assign(3, nullptr));
    EXPECT_EQ(std::string(3, '\0'), Text(b));
    ASSERT_TRUE(b.Assign(3, B("abc")));
    EXPECT_EQ(8, b.Append(5, B("defgh")));
    // Extend lengthens the buffer at once and returns the start of the added part, here offset 8,
    // for the caller to fill.
    BYTE* tail = b.Extend(2);
    ASSERT_NE(nullptr, tail);
    std::memcpy(tail, "ij", 2);
    EXPECT_EQ("abcdefghij", Text(b));
}

TEST_F(JUXBuffer, EmptyAssignToABufferWithoutStorage) {
    for (const BYTE* source : {static_cast<const BYTE*>(nullptr), B("")}) {
        Bytes empty;
        ASSERT_TRUE(empty.Assign(0, source));
        EXPECT_EQ(0, empty.GetLength());
        Bytes copy;
        ASSERT_TRUE(copy.Assign(empty.GetLength(), empty.GetData()));
        EXPECT_EQ(0, copy.GetLength());
    }
}

TEST_F(JUXBuffer, AppendOfItsOwnBytesSurvivesAReallocation) {
    Bytes b;
    ASSERT_TRUE(b.Assign(16, B("0123456789abcdef")));
    // The buffer has to be exactly full, or the append would fit in place and nothing would be
    // reallocated.
    ASSERT_EQ(16, b.GetCapacity());
    EXPECT_EQ(32, b.Append(16, b.GetData()));
    EXPECT_EQ("0123456789abcdef0123456789abcdef", Text(b));
}

TEST_F(JUXBuffer, RequestsBeyondTheInt32RangeFailBeforeReachingTheHeap) {
    Bytes b;
    ASSERT_TRUE(b.Assign(4, B("data")));
    int64_t requests = Heap::ledger.Requests();
    // INT32_MAX fits an int32_t, but rounded up to a multiple of 65536 it becomes 2147483648,
    // which does not. The next request, 1 << 32, would turn into 0 if cut to 32 bits.
    EXPECT_FALSE(b.Reserve(int64_t{INT32_MAX}));
    EXPECT_FALSE(b.Reserve(int64_t{1} << 32));
    // 4 + 2147483645 passes INT32_MAX, so the sum needs 64 bits. The source is far shorter than
    // the count claims, so the refusal must come before any copying.
    EXPECT_EQ(4, b.Append(int64_t{INT32_MAX} - 2, B("x")));
    EXPECT_EQ(nullptr, b.Extend(int64_t{INT32_MAX} - 2));
    EXPECT_EQ(requests, Heap::ledger.Requests());
    EXPECT_EQ("data", Text(b));
}

TEST_F(JUXBuffer, DecodeBase64GrowsAndDecodesAgain) {
    Bytes b;
    ASSERT_TRUE(b.Reserve(16));
    // 30 bytes: more than the 16-byte capacity, so the first pass only measures.
    TJUXStringA text("VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVy");
    EXPECT_EQ(30, b.AssignBase64(text));
    EXPECT_EQ("The quick brown fox jumps over", Text(b));
    EXPECT_EQ(32, b.GetCapacity());

    // Four characters give three bytes, and decoding replaces the earlier text instead of adding
    // to it.
    EXPECT_EQ(3, b.DecodeBase64(4, text)) << "only the first four characters";
    EXPECT_EQ("The", Text(b));
    EXPECT_EQ(6, b.DecodeBase64(100, TJUXStringA("aGVsbG8h"))) << "a count past the text means all of it";
    EXPECT_EQ("hello!", Text(b));
}

TEST_F(JUXBuffer, DecodeBase64ThatCannotGrowGivesNothing) {
    Bytes b;
    Heap::FailAll(true);
    EXPECT_EQ(0, b.AssignBase64(TJUXStringA("VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVy")));
    EXPECT_EQ(0, b.GetLength());
}

TEST_F(JUXRWBuffer, ShrinkLowersTheCapacityByItsRule) {
    struct Case {
        int64_t capacity, length, n;
        int32_t expected;
    };
    // In the first row halving runs from 4096 down to 128 and stops, because 64 would not hold
    // 100. With length 200 and n 100 the capacity stays at 4096; it does not drop to 256, although
    // that would hold the length.
    const Case cases[] = {
        {4096, 50, 100, 128},                                   // halving while the half still holds n
        {32768, 50, 100, 32768},                                // 32 K and above stays while at most 64 K
        {65536, 50, 100, 65536},     {262144, 50, 100, 65536},  // above 64 K drops to 64 K
        {262144, 50, 70000, 131072},                            // n of 64 K or more: n rounded up to 64 K
        {4096, 200, 100, 4096},                                 // never below the length
        {4096, 0, 8192, 4096},                                  // n above the capacity: nothing
    };
    for (const Case& c : cases) {
        RWBuffer b;
        ASSERT_TRUE(b.Reserve(c.capacity));
        ASSERT_EQ(c.capacity, b.GetCapacity());
        ASSERT_NE(nullptr, b.Extend(c.length));
        // True also where the capacity stays put: having nothing to lower is not a failure.
        EXPECT_TRUE(b.Shrink(c.n));
        EXPECT_EQ(c.expected, b.GetCapacity()) << c.capacity << " towards " << c.n;
        EXPECT_EQ(c.length, b.GetLength());
    }
}

TEST_F(JUXRWBuffer, ResizeGoesEitherWay) {
    RWBuffer b;
    EXPECT_TRUE(b.Resize(100));
    EXPECT_EQ(128, b.GetCapacity());
    EXPECT_TRUE(b.Resize(128));
    EXPECT_EQ(128, b.GetCapacity());
    EXPECT_TRUE(b.Resize(30));
    EXPECT_EQ(32, b.GetCapacity());
}

TEST_F(JUXRWBuffer, FailedShrinkKeepsTheBuffer) {
    RWBuffer b;
    ASSERT_TRUE(b.Assign(4, B("keep")));
    ASSERT_TRUE(b.Reserve(4096));
    Heap::FailAll(true);
    // 100 would bring 4096 down to 128, and even a smaller size has to be asked of the heap.
    EXPECT_FALSE(b.Shrink(100));
    EXPECT_EQ(4096, b.GetCapacity());
    EXPECT_EQ(0, std::memcmp("keep", b.GetData(), 4));
}

TEST_F(JUXRWBuffer, PrepareWriteCompactsOnlyWhenShortOfRoom) {
    RWBuffer b;
    ASSERT_TRUE(b.Assign(16, B("0123456789abcdef")));
    // Leaves six unread bytes, with no free space behind the sixteenth.
    b.Consume(10);
    BYTE* before = b.GetData();

    BYTE* room = b.PrepareWrite(0);  // enough room: nothing moves
    EXPECT_EQ(before + 16, room);
    EXPECT_EQ(10, b.GetReadPosition());

    room = b.PrepareWrite(8);  // short: the six unread bytes move to the front, then the buffer grows
    ASSERT_NE(nullptr, room);
    EXPECT_EQ(0, b.GetReadPosition());
    EXPECT_EQ(6, b.GetLength());
    // Uses a fresh GetData, since the call may have replaced the block. The length stays at 6
    // until CommitWrite adds the 8 bytes written.
    EXPECT_EQ(b.GetData() + 6, room);
    EXPECT_EQ(0, std::memcmp("abcdef", b.GetData(), 6));
    std::memcpy(room, "ghijklmn", 8);
    b.CommitWrite(8);
    EXPECT_EQ(14, b.GetUnreadLength());
    EXPECT_EQ(0, std::memcmp("abcdefghijklmn", b.GetReadData(), 14));
}

TEST_F(JUXRWBuffer, PrepareWriteRestartsAtTheFrontWhenEverythingWasRead) {
    RWBuffer b;
    ASSERT_TRUE(b.Assign(16, B("0123456789abcdef")));
    b.Consume(16);
    int64_t requests = Heap::ledger.Requests();
    // With nothing unread, position and length go back to 0, which makes all 16 bytes writable
    // without a heap request.
    BYTE* room = b.PrepareWrite(16);
    EXPECT_EQ(b.GetData(), room);
    EXPECT_EQ(0, b.GetLength());
    EXPECT_EQ(0, b.GetReadPosition());
    EXPECT_EQ(16, b.GetCapacity());
    EXPECT_EQ(requests, Heap::ledger.Requests());
    EXPECT_EQ(0, std::memcmp("0123456789abcdef", b.GetData(), 16)) << "old bytes are not moved";
}

TEST_F(JUXRWBuffer, PrepareWriteThatCannotGrowKeepsTheUnreadBytes) {
    RWBuffer b;
    ASSERT_TRUE(b.Assign(16, B("0123456789abcdef")));
    b.Consume(4);
    Heap::FailAll(true);
    // 12 unread bytes plus 100 exceed 16 even after compaction. The checks below go through
    // GetReadData, so they hold whether or not the bytes were moved before the failure.
    EXPECT_EQ(nullptr, b.PrepareWrite(100));
    EXPECT_EQ(12, b.GetUnreadLength());
    EXPECT_EQ(0, std::memcmp("456789abcdef", b.GetReadData(), 12));
}

}  // namespace
