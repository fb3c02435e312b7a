// The heap is process-wide and lives to exit; every test case runs in its own process (one CTest
// entry per case), so each starts before the first Init.
#include "runtime/containers/locked_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"

namespace {

// How ScriptSize answers. Both unreal answers make Free skip its wipe, and kFails also makes
// Realloc give up before it touches the block.
enum class SizeAnswer { kReal, kFails, kZero };

// A backend over the platform heap that counts creations, can make calls fail, and keeps a copy of
// each block's bytes (as large as the platform states it) at the moment it is released.
struct Script {
    // ScriptCreate runs on the threads of InitFromManyThreads, so the three fields it uses are
    // atomic. The plain ones are touched by the test's own thread alone.
    static inline std::atomic<int> creates{0};
    static inline std::atomic<bool> failCreate{false};
    static inline bool failAlloc = false;
    static inline bool failLock = false;
    static inline SizeAnswer sizeAnswer = SizeAnswer::kReal;
    // Lets a test ask the platform for a block's real size while sizeAnswer scripts what the code
    // under test is told.
    static inline std::atomic<HANDLE> heap{nullptr};
    static inline std::vector<std::vector<unsigned char>> released;
    // ScriptLock adds a request before its outcome is known, so the failed-lock test empties this
    // list before it looks for a new attempt.
    static inline std::vector<std::pair<void*, SIZE_T>> locked;
};

HANDLE ScriptCreate(DWORD options, SIZE_T initial, SIZE_T maximum) {
    ++Script::creates;
    if (Script::failCreate) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE heap = HeapCreate(options, initial, maximum);
    Script::heap = heap;
    return heap;
}

LPVOID ScriptAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (Script::failAlloc) return nullptr;
    return HeapAlloc(heap, flags, bytes);
}

SIZE_T ScriptSize(HANDLE heap, DWORD flags, LPCVOID block) {
    switch (Script::sizeAnswer) {
        case SizeAnswer::kFails:
            return static_cast<SIZE_T>(-1);
        case SizeAnswer::kZero:
            return 0;
        case SizeAnswer::kReal:
            break;
    }
    return HeapSize(heap, flags, block);
}

// The copy has to be taken before HeapFree, after which the bytes may no longer be read. The size
// comes from HeapSize directly and not from ScriptSize, so the whole block is captured even when
// the code under test was told that the size is unknown or zero.
BOOL ScriptFree(HANDLE heap, DWORD flags, LPVOID block) {
    SIZE_T size = HeapSize(heap, 0, block);
    if (size != static_cast<SIZE_T>(-1)) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        Script::released.emplace_back(bytes, bytes + size);
    }
    return HeapFree(heap, flags, block);
}

BOOL ScriptLock(LPVOID address, SIZE_T size) {
    Script::locked.emplace_back(address, size);
    if (Script::failLock) {
        SetLastError(ERROR_WORKING_SET_QUOTA);
        return FALSE;
    }
    return VirtualLock(address, size);
}

// Shares failAlloc with ScriptAlloc: when growth in place fails, Realloc still tries a new block,
// so it returns null for want of memory only if both calls fail.
LPVOID ScriptReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes) {
    if (Script::failAlloc) return nullptr;
    return HeapReAlloc(heap, flags, block, bytes);
}

// The initialisers are positional and must follow the field order of JUXLockedHeapBackend. The
// last one is not null, so Realloc does try to grow blocks in place.
constexpr JUXLockedHeapBackend kScript = {&ScriptCreate, &ScriptAlloc, &ScriptSize,
                                          &ScriptFree,   &ScriptLock,  &ScriptReAlloc};

class LockedHeapTest : public testing::Test {
protected:
    // The backend must be in place before the first Init, or the heap would be created without
    // ScriptCreate. Neither this nor TearDown resets Script, the heap or the record of locked
    // pages; a case gets them fresh only from its own process.
    void SetUp() override { CJUXLockedHeap::SetBackendForTesting(&kScript); }
    void TearDown() override { CJUXLockedHeap::SetBackendForTesting(nullptr); }

    static bool AllBytesAre(const void* block, size_t size, unsigned char value) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] != value) return false;
        }
        return true;
    }

    // Whether every byte of the range lies in memory some successful lock call so far covered.
    static bool AllLocked(const void* block, size_t size) {
        // Checked byte by byte because one block may be covered by several requests: only the gaps
        // between ranges already locked are asked for, so a block can begin in an old range and
        // end in a new one. An empty range counts as locked.
        const auto* bytes = static_cast<const char*>(block);
        for (size_t i = 0; i < size; ++i) {
            bool covered = false;
            for (const auto& [address, length] : Script::locked) {
                const auto* start = static_cast<const char*>(address);
                if (bytes + i >= start && bytes + i < start + length) covered = true;
            }
            if (!covered) return false;
        }
        return true;
    }
};

// Runs Init on kThreads threads released together and returns their answers.
std::vector<char> InitFromManyThreads() {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Starts as 2, neither true nor false, so an answer that was not written would show. The
    // elements are char because threads may write neighbouring chars without a lock, which the
    // packed bits of vector<bool> do not allow.
    std::vector<char> answers(kThreads, 2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, so the Init calls overlap as far as
            // the scheduler lets them.
            start.arrive_and_wait();
            answers[i] = CJUXLockedHeap::Init();
        });
    }
    for (std::thread& thread : threads) thread.join();
    return answers;
}

TEST_F(LockedHeapTest, ConcurrentInitCreatesOneHeapForEveryone) {
    EXPECT_EQ(std::vector<char>(8, 1), InitFromManyThreads());
    EXPECT_EQ(1, Script::creates);
    // A further Init finds the heap handle set and only adds a user.
    EXPECT_TRUE(CJUXLockedHeap::Init());
    EXPECT_EQ(1, Script::creates);
}

TEST_F(LockedHeapTest, ConcurrentInitBehindAFailedCreationAllFailAndALaterInitRetries) {
    Script::failCreate = true;
    EXPECT_EQ(std::vector<char>(8, 0), InitFromManyThreads());
    EXPECT_EQ(nullptr, CJUXLockedHeap::Alloc(16));

    Script::failCreate = false;
    // Each of the eight failed callers tried a creation itself, so the count is compared with its
    // value here and not with 1.
    const int before = Script::creates;
    EXPECT_TRUE(CJUXLockedHeap::Init());
    EXPECT_EQ(before + 1, Script::creates);
    EXPECT_NE(nullptr, CJUXLockedHeap::Alloc(16));
}

TEST_F(LockedHeapTest, NothingIsHandedOutBeforeInit) {
    EXPECT_EQ(nullptr, CJUXLockedHeap::Alloc(16));
    EXPECT_EQ(nullptr, CJUXLockedHeap::Realloc(nullptr, 16));
    // An address that is not from the heap will do, because Free returns on the null heap handle
    // before it looks at the block.
    int notABlock = 0;
    EXPECT_FALSE(CJUXLockedHeap::Free(&notABlock));
    EXPECT_EQ(0, Script::creates);
}

TEST_F(LockedHeapTest, BlocksComeZeroedAndLockedAndLockedMemoryIsNotLockedAgain) {
    ASSERT_TRUE(CJUXLockedHeap::Init());
    // Size 0 must still give a block, though there is nothing to lock. 5000 bytes always touch at
    // least two 4096-byte lock units, and 300000 exceed the heap's first region of 65536.
    for (size_t size : {size_t{0}, size_t{1}, size_t{13}, size_t{64}, size_t{5000}, size_t{300000}}) {
        void* block = CJUXLockedHeap::Alloc(size);
        ASSERT_NE(nullptr, block) << size;
        EXPECT_TRUE(AllBytesAre(block, size, 0)) << size;
        EXPECT_TRUE(AllLocked(block, size)) << size;
        EXPECT_TRUE(CJUXLockedHeap::Free(block));
    }
    // The same memory handed out again is locked already: no further system call.
    const size_t calls = Script::locked.size();
    void* again = CJUXLockedHeap::Alloc(5000);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(AllLocked(again, 5000));
    EXPECT_EQ(calls, Script::locked.size());
    EXPECT_TRUE(CJUXLockedHeap::Free(again));
}

TEST_F(LockedHeapTest, FailedLockStillGivesTheBlockAndALaterBlockThereTriesAgain) {
    ASSERT_TRUE(CJUXLockedHeap::Init());
    Script::failLock = true;
    auto* block = static_cast<char*>(CJUXLockedHeap::Alloc(32));
    ASSERT_NE(nullptr, block);
    std::memcpy(block, "secret", 7);
    EXPECT_STREQ("secret", block);
    EXPECT_TRUE(CJUXLockedHeap::Free(block));

    Script::failLock = false;
    // Drops the failed request, so that AllLocked can succeed only through a new one. Alloc makes
    // it because a failed range does not enter the record of locked pages.
    Script::locked.clear();
    void* again = CJUXLockedHeap::Alloc(32);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(AllLocked(again, 32)) << "a lock that failed was taken for done";
    EXPECT_TRUE(CJUXLockedHeap::Free(again));
}

TEST_F(LockedHeapTest, FreeWipesTheWholeStatedBlockUnlessItsSizeIsUnknown) {
    ASSERT_TRUE(CJUXLockedHeap::Init());
    // 0xAA is the fill written below, so a block released as 0xAA was not wiped. With an unknown
    // or zero size Free has no length to wipe, yet it must still release the block.
    struct Case {
        SizeAnswer answer;
        unsigned char releasedAs;
    } const cases[] = {{SizeAnswer::kReal, 0x00}, {SizeAnswer::kFails, 0xAA}, {SizeAnswer::kZero, 0xAA}};
    for (const Case& c : cases) {
        Script::sizeAnswer = SizeAnswer::kReal;
        void* block = CJUXLockedHeap::Alloc(13);
        ASSERT_NE(nullptr, block);
        const SIZE_T stated = HeapSize(Script::heap, 0, block);
        ASSERT_GT(stated, 13u) << "the heap should add slack to 13 bytes";
        std::memset(block, 0xAA, stated);  // slack included

        Script::released.clear();
        Script::sizeAnswer = c.answer;
        EXPECT_TRUE(CJUXLockedHeap::Free(block));
        ASSERT_EQ(1u, Script::released.size());
        EXPECT_EQ(stated, Script::released[0].size());
        EXPECT_TRUE(AllBytesAre(Script::released[0].data(), stated, c.releasedAs)) << static_cast<int>(c.answer);
    }
}

// A block grows where it stands when the space behind it is free (nothing to copy, nothing left
// behind); otherwise, and whenever it shrinks, it moves and the old block is wiped. Either way the
// content is kept, the added bytes read as zero and every byte of the result is locked.
TEST_F(LockedHeapTest, ReallocGrowsInPlaceOrMovesAndWipesTheOldBlock) {
    ASSERT_TRUE(CJUXLockedHeap::Init());
    // Realloc compares the new size with the size the heap states, not with the one first asked
    // for. So 16 to 16 stays only if the heap states no more than 16 bytes, and then a block
    // behind it does not matter. 100 to 4 and 10 to 0 fall below the stated size and move; size 0
    // still gives a block.
    struct Case {
        size_t from;
        size_t to;
        bool blockedBehind;  // a live block right after it
        bool stays;
    } const cases[] = {
        {10, 100, false, true}, {10, 20000, false, true}, {16, 16, false, true}, {10, 100, true, false},
        {100, 4, false, false}, {10, 0, false, false},    {16, 16, true, true},
    };
    for (const Case& c : cases) {
        auto* block = static_cast<unsigned char*>(CJUXLockedHeap::Alloc(c.from));
        ASSERT_NE(nullptr, block);
        // Relies on the heap placing this block directly behind the first. For 10 to 100 that
        // makes growth in place fail and forces the move.
        void* blocker = c.blockedBehind ? CJUXLockedHeap::Alloc(16) : nullptr;
        // Asked now because a move frees the old block, whose size can't be queried afterwards.
        const SIZE_T held = HeapSize(Script::heap, 0, block);
        // Letters from 0x41 to 0x5A, starting over at byte 26. None is zero, so a byte that was
        // not copied can't pass for one.
        for (size_t i = 0; i < c.from; ++i) block[i] = static_cast<unsigned char>(0x41 + i % 26);
        Script::released.clear();

        auto* result = static_cast<unsigned char*>(CJUXLockedHeap::Realloc(block, c.to));
        ASSERT_NE(nullptr, result) << c.from << " -> " << c.to;
        EXPECT_EQ(c.stays, result == block) << c.from << " -> " << c.to;
        for (size_t i = 0; i < std::min(c.from, c.to); ++i) {
            ASSERT_EQ(static_cast<unsigned char>(0x41 + i % 26), result[i]) << "byte " << i;
        }
        if (c.to > c.from) {
            EXPECT_TRUE(AllBytesAre(result + c.from, c.to - c.from, 0));
        }
        EXPECT_TRUE(AllLocked(result, c.to)) << c.from << " -> " << c.to;
        if (c.stays) {
            EXPECT_TRUE(Script::released.empty());
        } else {
            // Exactly one release, that of the old block; the result is still live here.
            ASSERT_EQ(1u, Script::released.size());
            EXPECT_EQ(held, Script::released[0].size());
            EXPECT_TRUE(AllBytesAre(Script::released[0].data(), Script::released[0].size(), 0))
                << "old block not wiped";
        }
        EXPECT_TRUE(CJUXLockedHeap::Free(result));
        if (blocker != nullptr) {
            EXPECT_TRUE(CJUXLockedHeap::Free(blocker));
        }
    }
    void* fresh = CJUXLockedHeap::Realloc(nullptr, 24);
    ASSERT_NE(nullptr, fresh);
    EXPECT_TRUE(AllBytesAre(fresh, 24, 0));
    EXPECT_TRUE(CJUXLockedHeap::Free(fresh));
}

TEST_F(LockedHeapTest, FailedReallocLeavesTheOldBlockValid) {
    ASSERT_TRUE(CJUXLockedHeap::Init());
    auto* block = static_cast<char*>(CJUXLockedHeap::Alloc(16));
    std::memcpy(block, "password", 9);
    Script::released.clear();

    // 4096 is more than the block holds, so Realloc first tries to grow in place and then to
    // allocate. Both fail, and it returns before copying or freeing.
    Script::failAlloc = true;
    EXPECT_EQ(nullptr, CJUXLockedHeap::Realloc(block, 4096));
    Script::failAlloc = false;
    // This time memory is available, but without the old size Realloc can't tell how much to copy,
    // so it stops before either attempt.
    Script::sizeAnswer = SizeAnswer::kFails;
    EXPECT_EQ(nullptr, CJUXLockedHeap::Realloc(block, 4096));
    Script::sizeAnswer = SizeAnswer::kReal;

    EXPECT_TRUE(Script::released.empty());
    EXPECT_STREQ("password", block);
    EXPECT_TRUE(CJUXLockedHeap::Free(block));
}

}  // namespace
