#include "webservice/memory_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/containers/locked_heap.h"

namespace {

TEST(FSMemoryStream, TenBytesReadFourAtATimeGiveFourFourTwoZero) {
    CFSMemoryStream stream;
    DWORD count = 0;
    ASSERT_TRUE(stream.Write("0123456789", 10, &count));
    EXPECT_EQ(count, 10u);
    std::vector<DWORD> counts;
    std::string collected;
    for (int i = 0; i < 4; ++i) {
        char buffer[4];
        ASSERT_TRUE(stream.Read(buffer, sizeof(buffer), &count));
        counts.push_back(count);
        collected.append(buffer, count);
    }
    EXPECT_EQ(counts, (std::vector<DWORD>{4, 4, 2, 0}));
    EXPECT_EQ(collected, "0123456789");
    EXPECT_FALSE(stream.Available());
}

TEST(FSMemoryStream, PeekDoesNotMoveAndShutdownSkipsTheRest) {
    CFSMemoryStream stream;
    DWORD count = 0;
    ASSERT_TRUE(stream.Write("abcdef", 6, &count));
    char buffer[8] = {};
    ASSERT_TRUE(stream.Peek(buffer, 3, &count));
    EXPECT_EQ(std::string(buffer, count), "abc");
    ASSERT_TRUE(stream.Read(buffer, 8, &count));
    EXPECT_EQ(std::string(buffer, count), "abcdef");
    stream.SetReadPosition(2);
    EXPECT_TRUE(stream.Available());
    EXPECT_TRUE(stream.Shutdown());
    EXPECT_FALSE(stream.Available());
    EXPECT_FALSE(stream.WaitAvailable(0));
    // Appending after everything was read makes the new bytes readable.
    ASSERT_TRUE(stream.Write("gh", 2, &count));
    ASSERT_TRUE(stream.Read(buffer, 8, &count));
    EXPECT_EQ(std::string(buffer, count), "gh");
}

TEST(FSMemoryStream, GrowthTable) {
    struct Row {
        uint32_t capacity;
        uint64_t needed;
        uint64_t grown;
    };
    const Row rows[] = {
        {0, 0, 0},
        {0, 1, 8},
        {0, 8, 8},
        {0, 9, 16},
        {8, 100, 128},
        {128, 100, 128},  // fits: unchanged
        {16384, 20000, 32768},
        {16384, 40000, 65536},
        {32768, 32769, 65536},
        {40000, 50000, 65536},
        {0, 65536, 65536},
        {0, 65537, 131072},
        {65536, 200000, 262144},
        {65536, 65537, 131072},                       // half as much again, rounded up to the step
        {1048576, 1048577, 1572864},                  // growth by a half of what is held, not by one step
        {1048576, 3000000, 3014656},                  // a need beyond that is met as asked
        {0xC0000000u, 0xC0000001ull, 0xFFFFFFFFull},  // the half again is cut at the 32-bit bound
        {0, 0xFFFF0000ull, 0xFFFF0000ull},
        {0, 0xFFFF0001ull, 0xFFFFFFFFull},  // the last step is cut at the 32-bit bound
        {0, 0xFFFFFFFFull, 0xFFFFFFFFull},
        {0xFFFFFFFFu, 0x100000000ull, 0},  // past 2^32-1: refused
        {0, 0x1FFFFFFFFull, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FSMemoryStreamGrowth(row.capacity, row.needed), row.grown) << row.capacity << " " << row.needed;
    }
}

TEST(FSMemoryStream, CapacityFollowsTheGrowthRule) {
    CFSMemoryStream stream;
    DWORD count = 0;
    std::string block(40000, 'x');
    ASSERT_TRUE(stream.Write("a", 1, &count));
    EXPECT_EQ(stream.Capacity(), 8u);
    ASSERT_TRUE(stream.Write(block.data(), static_cast<DWORD>(block.size()), &count));
    EXPECT_EQ(stream.Capacity(), 65536u);
    ASSERT_TRUE(stream.Write(block.data(), static_cast<DWORD>(block.size()), &count));
    EXPECT_EQ(stream.Capacity(), 131072u);
    EXPECT_EQ(stream.Length(), 80001u);
}

// A 20 MB answer arriving in 16 KiB pieces: the stream moves to a new block a few dozen times, not
// once per 64 KiB (over three hundred copies of an ever larger body).
TEST(FSMemoryStream, ALargeAnswerMovesToANewBlockLogarithmicallyOften) {
    CFSMemoryStream stream;
    const std::string piece(16384, 'x');
    DWORD count = 0;
    int moves = 0;
    DWORD capacity = 0;
    while (stream.Length() < 20u * 1000 * 1000) {
        ASSERT_TRUE(stream.Write(piece.data(), static_cast<DWORD>(piece.size()), &count));
        if (stream.Capacity() != capacity) ++moves;
        capacity = stream.Capacity();
    }
    EXPECT_LE(moves, 25);
    EXPECT_LE(stream.Capacity(), stream.Length() / 2 * 3 + 65536);
}

// Blocks of the locked heap that held the test's secret when released, and any not wiped by then.
struct ReleasedBlocks {
    static inline int withSecret = 0;
    static inline int dirty = 0;
};

SIZE_T SizeSeeingTheSecret(HANDLE heap, DWORD flags, LPCVOID block) {
    const SIZE_T size = HeapSize(heap, flags, block);
    if (std::string_view(static_cast<const char*>(block), size).find("share-key-secret") != std::string_view::npos) {
        ++ReleasedBlocks::withSecret;
    }
    return size;
}

BOOL FreeCheckingWipe(HANDLE heap, DWORD flags, LPVOID block) {
    const SIZE_T size = HeapSize(heap, 0, block);
    for (SIZE_T i = 0; i < size; ++i) {
        if (static_cast<const BYTE*>(block)[i] != 0) {
            ++ReleasedBlocks::dirty;
            break;
        }
    }
    return HeapFree(heap, flags, block);
}

TEST(FSMemoryStream, EveryBlockAnAnswerPassedThroughIsWipedWhenReleased) {
    static const JUXLockedHeapBackend backend = {&HeapCreate,       &HeapAlloc,   &SizeSeeingTheSecret,
                                                 &FreeCheckingWipe, &VirtualLock, &HeapReAlloc};
    const JUXLockedHeapBackend* previous = CJUXLockedHeap::SetBackendForTesting(&backend);
    {
        CFSMemoryStream stream;
        const std::string answer = "{\"DataKey\":\"share-key-secret\"}";
        DWORD count = 0;
        // Written a byte at a time, the stream grows through several blocks; each must go wiped. The
        // padding after it takes the stream through the large blocks as well.
        for (char c : answer) ASSERT_TRUE(stream.Write(&c, 1, &count));
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(stream.Data()), stream.Length()), answer);
        const std::string padding(100000, ' ');
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(stream.Write(padding.data(), static_cast<DWORD>(padding.size()), &count));
        }
        ASSERT_GT(stream.Capacity(), 4u * 65536);
    }
    CJUXLockedHeap::SetBackendForTesting(previous);
    EXPECT_GE(ReleasedBlocks::withSecret, 1) << "the stream's block did not come from the locked heap";
    EXPECT_EQ(ReleasedBlocks::dirty, 0);
}

}  // namespace
