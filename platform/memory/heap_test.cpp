/*
 * Checks private heaps and page locking through their public functions alone: alignment, usable
 * sizes, growth, limits, resizing, refused pointers and handles, and use from several threads.
 * Tests on the fixture share one growing heap per test, while tests of a maximum, of destruction
 * or of threads create their own. The usual path is to allocate, fill with a known pattern, act on
 * the block and compare the bytes through one helper. The last error is cleared before a call
 * whose error code matters, so a stale value cannot pass. What cannot be seen through the heap
 * itself is read from the kernel's mapping list or asked of AddressSanitizer.
 */
#include "platform/memory/heap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A private heap for one test, destroyed at its end.
class HeapTest : public testing::Test {
protected:
    // Runs even when an ASSERT ends the test early. Blocks such a test left behind go with the
    // heap, and a failed destroy counts against the test.
    void TearDown() override {
        if (heap_ != nullptr) {
            EXPECT_TRUE(HeapDestroy(heap_));
        }
    }
    // GoogleTest builds a new fixture object for each test, so no test sees blocks or free space
    // left by another.
    HANDLE heap_ = HeapCreate(0, 65536, 0);
};

// True for size 0, which the zero-byte allocation below relies on.
bool AllBytesAre(const void* block, size_t size, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

TEST_F(HeapTest, ZeroedBlocksOfEverySizeAreAlignedAndReportTheirSize) {
    ASSERT_NE(nullptr, heap_);
    // Usable size is the request rounded up to 16: 1 gives 16, 17 gives 32, and 200000 is already
    // a multiple. A request of 0 still yields a block, with usable size 0. The largest case also
    // exceeds the 65536 bytes the heap starts with.
    struct Case {
        size_t request;
        size_t size;
    } const cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {4096, 4096}, {200000, 200000}};
    std::set<void*> blocks;
    for (const Case& c : cases) {
        // Dirty the space first, so zero-filling is seen, not just fresh pages.
        void* dirty = HeapAlloc(heap_, 0, c.request + 64);
        ASSERT_NE(nullptr, dirty);
        // Fills the whole usable size, not just the request: for request 17 that is 81 bytes
        // rounded up to 96.
        std::memset(dirty, 0x5A, HeapSize(heap_, 0, dirty));
        ASSERT_TRUE(HeapFree(heap_, 0, dirty));

        void* block = HeapAlloc(heap_, HEAP_ZERO_MEMORY, c.request);
        ASSERT_NE(nullptr, block) << c.request;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 16) << c.request;
        EXPECT_EQ(c.size, HeapSize(heap_, 0, block)) << c.request;
        EXPECT_TRUE(AllBytesAre(block, c.size, 0)) << c.request;
        // The blocks stay live until the loop is over, so an address seen twice means two live
        // blocks share it. The zero-byte block needs an address of its own too.
        EXPECT_TRUE(blocks.insert(block).second) << c.request;
    }
    for (void* block : blocks) EXPECT_TRUE(HeapFree(heap_, 0, block));
}

// Each request of 1000 takes 1008 usable bytes and a 16-byte gap, 1024 in all. A region of 65536
// bytes holds at most 64 of these, so 200 blocks need more regions.
TEST_F(HeapTest, GrowsPastItsFirstRegion) {
    std::vector<char*> blocks;
    for (int i = 0; i < 200; ++i) {  // about 200 KB: several regions
        auto* block = static_cast<char*>(HeapAlloc(heap_, 0, 1000));
        ASSERT_NE(nullptr, block) << i;
        // The values 0 to 199 all fit in a byte, so every block has its own pattern. Checking
        // starts only after the last write, which lets an overlap with any later block show.
        std::memset(block, i, 1000);
        blocks.push_back(block);
    }
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(AllBytesAre(blocks[i], 1000, static_cast<unsigned char>(i))) << "block " << i << " was overwritten";
    }
    for (char* block : blocks) EXPECT_TRUE(HeapFree(heap_, 0, block));
}

TEST(Heap, FixedMaximumRefusesWhatDoesNotFitAndReusesFreedSpace) {
    HANDLE heap = HeapCreate(0, 0, 65536);
    ASSERT_NE(nullptr, heap);
    SetLastError(0);
    // Larger than the maximum itself, so it must fail even while the heap is empty.
    EXPECT_EQ(nullptr, HeapAlloc(heap, 0, 70000));
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    void* block = HeapAlloc(heap, 0, 30000);
    EXPECT_NE(nullptr, block);
    // Together with the live 30000 bytes this would need 70000, more than the 65536 allowed.
    EXPECT_EQ(nullptr, HeapAlloc(heap, 0, 40000));
    // Freed space, joined with its free neighbour, serves a larger block.
    ASSERT_TRUE(HeapFree(heap, 0, block));
    // With 30000 bytes taken, at most 35536 were left, so neither piece alone could hold 60000.
    // Success shows that the two were merged.
    EXPECT_NE(nullptr, HeapAlloc(heap, 0, 60000));
    EXPECT_TRUE(HeapDestroy(heap));
}

// The VmFlags line of the mapping that holds `address` (/proc/self/smaps), or empty.
std::string MappingFlags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    // Stays set over the attribute lines that follow a header, until the next header decides anew.
    // The upper bound is exclusive because a neighbouring mapping may start exactly there.
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        // Only a mapping's header line starts with "low-high".
        if (std::sscanf(line.c_str(), "%lx-%lx", &low, &high) == 2) inside = at >= low && at < high;
        // VmFlags is one of the attribute lines below the header, so it belongs to the mapping
        // last seen.
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

TEST_F(HeapTest, EveryRegionIsLeftOutOfCoreDumps) {
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(HeapAlloc(heap_, 0, 1000));  // several regions
    // The first block lies in the region made at creation. That region is full long before the
    // last block, so the pair covers a region added by growth as well.
    for (void* block : {blocks.front(), blocks.back()}) {
        const std::string flags = MappingFlags(block);
        ASSERT_FALSE(flags.empty());
        // The kernel shows "dd" for a mapping marked with MADV_DONTDUMP. The leading blank ties
        // the match to the start of a flag.
        EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    }
    for (void* block : blocks) EXPECT_TRUE(HeapFree(heap_, 0, block));
}

// The kept and added parts meet at the old usable size, not at the old request. Growing 40 to 3000
// goes from 48 usable bytes to 3008: bytes 0 to 47 must survive and the 2960 after them must read
// zero.
TEST_F(HeapTest, ReAllocKeepsContentAndZeroesWhatItAdds) {
    struct Case {
        const char* what;
        size_t from;
        size_t to;
        bool blockAfter;  // a live block right behind forces a move
    } const cases[] = {
        {"grow in place", 40, 3000, false},
        {"grow by moving", 40, 3000, true},
        {"shrink", 3000, 40, true},
        {"same size", 48, 48, true},
    };
    for (const Case& c : cases) {
        auto* block = static_cast<unsigned char*>(HeapAlloc(heap_, 0, c.from));
        void* after = c.blockAfter ? HeapAlloc(heap_, 0, 16) : nullptr;
        size_t oldSize = HeapSize(heap_, 0, block);
        // The pattern depends on the position, so bytes copied to a wrong offset show up. It wraps
        // after 255, leaving a zero only at every 256th byte.
        for (size_t i = 0; i < oldSize; ++i) block[i] = static_cast<unsigned char>(i + 1);

        auto* grown = static_cast<unsigned char*>(HeapReAlloc(heap_, HEAP_ZERO_MEMORY, block, c.to));
        ASSERT_NE(nullptr, grown) << c.what;
        size_t newSize = HeapSize(heap_, 0, grown);
        EXPECT_GE(newSize, c.to) << c.what;
        // After a shrink only the bytes that still belong to the block may be read: for 3000 to
        // 40, the first 48.
        for (size_t i = 0; i < std::min(oldSize, newSize); ++i) {
            ASSERT_EQ(static_cast<unsigned char>(i + 1), grown[i]) << c.what << " byte " << i;
        }
        if (newSize > oldSize) {
            EXPECT_TRUE(AllBytesAre(grown + oldSize, newSize - oldSize, 0)) << c.what;
        }
        EXPECT_TRUE(HeapFree(heap_, 0, grown));
        if (after != nullptr) {
            EXPECT_TRUE(HeapFree(heap_, 0, after));
        }
    }
}

TEST_F(HeapTest, FailedReAllocLeavesTheOldBlockAsItWas) {
    auto* block = static_cast<unsigned char*>(HeapAlloc(heap_, 0, 32));
    // Takes the space behind the first block, so that block cannot grow from 32 to 64 where it
    // stands.
    void* after = HeapAlloc(heap_, 0, 16);
    std::memset(block, 0x77, 32);
    SetLastError(0);
    EXPECT_EQ(nullptr, HeapReAlloc(heap_, HEAP_REALLOC_IN_PLACE_ONLY, block, 64));
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    // Rounding this size up to 16 would wrap around to 0, so the request has to be refused before
    // it can pass for a tiny one.
    EXPECT_EQ(nullptr, HeapReAlloc(heap_, 0, block, SIZE_MAX - 8));
    EXPECT_EQ(32u, HeapSize(heap_, 0, block));
    EXPECT_TRUE(AllBytesAre(block, 32, 0x77));
    EXPECT_TRUE(HeapFree(heap_, 0, block));
    EXPECT_TRUE(HeapFree(heap_, 0, after));
}

TEST_F(HeapTest, ForeignStaleAndNullPointersAreRefused) {
    void* block = HeapAlloc(heap_, 0, 24);
    int onStack = 0;
    struct Case {
        const char* what;
        void* pointer;
    } const cases[] = {
        {"inside a block", static_cast<char*>(block) + 16},
        {"not of the heap", &onStack},
    };
    // The first pointer is 16 bytes into a block of 32 usable bytes, so it is correctly aligned
    // and inside the heap. Only knowing where blocks start can refuse it.
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(static_cast<SIZE_T>(-1), HeapSize(heap_, 0, c.pointer)) << c.what;
        EXPECT_FALSE(HeapFree(heap_, 0, c.pointer)) << c.what;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError()) << c.what;
        EXPECT_EQ(nullptr, HeapReAlloc(heap_, 0, c.pointer, 8)) << c.what;
    }
    EXPECT_TRUE(HeapFree(heap_, 0, block));
    EXPECT_FALSE(HeapFree(heap_, 0, block)) << "a second free";
    // Null is no live block when its size is asked, yet freeing it succeeds.
    EXPECT_EQ(static_cast<SIZE_T>(-1), HeapSize(heap_, 0, nullptr));
    EXPECT_TRUE(HeapFree(heap_, 0, nullptr));
}

TEST(Heap, DestroyedOrMadeUpHeapIsRefused) {
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(nullptr, heap);
    ASSERT_NE(nullptr, HeapAlloc(heap, 0, 100));  // destroying takes live blocks with it
    EXPECT_TRUE(HeapDestroy(heap));
    int madeUp = 0;
    // One handle whose heap is gone, one that points at an ordinary variable, and null: all three
    // must give the same error.
    for (HANDLE handle : {heap, static_cast<HANDLE>(&madeUp), static_cast<HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_EQ(nullptr, HeapAlloc(handle, 0, 8));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        EXPECT_FALSE(HeapDestroy(handle));
    }
}

TEST_F(HeapTest, OverrunAndUseAfterFreeLandInPoisonedSpace) {
#if defined(__SANITIZE_ADDRESS__)
    auto* block = static_cast<char*>(HeapAlloc(heap_, 0, 32));
    auto* next = static_cast<char*>(HeapAlloc(heap_, 0, 32));
    // Returns the first poisoned address in the range, so null means that all 32 bytes may be
    // used.
    EXPECT_EQ(nullptr, __asan_region_is_poisoned(block, 32));
    EXPECT_TRUE(__asan_address_is_poisoned(block + 32)) << "the byte after a block";
    EXPECT_TRUE(__asan_address_is_poisoned(next - 1)) << "the byte before the next block";
    ASSERT_TRUE(HeapFree(heap_, 0, block));
    EXPECT_TRUE(__asan_address_is_poisoned(block));
    // Shrinking from 32 to 16 usable bytes gives up the upper half, which must become poisoned
    // although the block stays live.
    auto* shrunk = static_cast<char*>(HeapReAlloc(heap_, 0, next, 16));
    EXPECT_TRUE(__asan_address_is_poisoned(shrunk + 16)) << "the tail a shrink gave up";
#else
    GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

TEST(VirtualLock, LocksABlockAndReportsAFailure) {
    HANDLE heap = HeapCreate(0, 65536, 0);
    void* block = HeapAlloc(heap, HEAP_ZERO_MEMORY, 64);
    EXPECT_TRUE(VirtualLock(block, 64));
    EXPECT_TRUE(VirtualUnlock(block, 64));

    // A range reaching far past anything mapped cannot be locked.
    SetLastError(0);
    EXPECT_FALSE(VirtualLock(block, SIZE_T{1} << 46));
    // mlock reports ENOMEM for unmapped pages just as it does for an exceeded lock limit, so the
    // same error code is expected here.
    EXPECT_EQ(ERROR_WORKING_SET_QUOTA, GetLastError());
    HeapDestroy(heap);
}

TEST(HeapConcurrent, ThreadsShareOneHeap) {
    HANDLE heap = HeapCreate(0, 65536, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while threads run. An
        // ASSERT inside ends only its own thread's work.
        threads.emplace_back([heap, t] {
            for (int i = 0; i < 200; ++i) {
                auto* block = static_cast<unsigned char*>(HeapAlloc(heap, 0, 24 + i));
                ASSERT_NE(nullptr, block);
                std::memset(block, t, 24 + i);
                // Requests run from 24 to 223 bytes, so 300 is always a growth. Another thread's
                // number among the kept bytes would mean that two threads were given the same
                // space.
                block = static_cast<unsigned char*>(HeapReAlloc(heap, 0, block, 300));
                ASSERT_NE(nullptr, block);
                EXPECT_TRUE(AllBytesAre(block, 24 + i, static_cast<unsigned char>(t)));
                EXPECT_TRUE(HeapFree(heap, 0, block));
            }
        });
    }
    // Every thread must be done before the heap they share is destroyed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(HeapDestroy(heap));
}

}  // namespace
