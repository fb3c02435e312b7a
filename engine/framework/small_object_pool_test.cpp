#include "engine/framework/small_object_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/framework/callback.h"

namespace {

using vesku::framework::kPoolBatchBlocks;
using vesku::framework::kPoolDepotBatches;
using vesku::framework::kPoolLargestBlock;
using vesku::framework::PoolAllocate;
using vesku::framework::PoolDepotBlocksForTesting;
using vesku::framework::PoolFree;
using vesku::framework::PoolThreadBlocksForTesting;

// Each size gets a block of its own that is aligned for any object and holds all its bytes; a freed block
// is the next one its thread gets of that size, and sizes above the largest class never enter the lists.
TEST(SmallObjectPool, BlocksAreAlignedWholeAndReusedByTheirThread) {
    for (size_t bytes :
         {size_t{1}, size_t{16}, size_t{17}, size_t{48}, kPoolLargestBlock, kPoolLargestBlock + 1, size_t{1000}}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(PoolAllocate(bytes));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
        memset(block, 0xA5, bytes);
        const size_t listed = PoolThreadBlocksForTesting(bytes);
        PoolFree(block, bytes);
        if (bytes <= kPoolLargestBlock) {
            EXPECT_EQ(PoolThreadBlocksForTesting(bytes), listed + 1);
            EXPECT_EQ(PoolAllocate(bytes), block);
            PoolFree(block, bytes);
        } else {
            EXPECT_EQ(PoolThreadBlocksForTesting(bytes), 0u);
        }
    }
}

// A thread that ends gives its whole batches to the depot; another thread then allocates from them.
TEST(SmallObjectPoolConcurrent, AnEndingThreadsBlocksServeTheNextThread) {
    constexpr size_t kBytes = 80;
    constexpr size_t kBlocks = kPoolBatchBlocks + 10;
    const size_t before = PoolDepotBlocksForTesting(kBytes);
    std::vector<void*> freed;
    std::thread([&] {
        for (size_t i = 0; i < kBlocks; ++i) freed.push_back(PoolAllocate(kBytes));
        for (void* block : freed) PoolFree(block, kBytes);
        EXPECT_EQ(PoolThreadBlocksForTesting(kBytes), kBlocks);
    }).join();
    EXPECT_EQ(PoolDepotBlocksForTesting(kBytes), before + kPoolBatchBlocks);
    std::thread([&] {
        void* block = PoolAllocate(kBytes);
        // Out of the batch the other thread gave back (the depot hands out its newest batch first).
        EXPECT_NE(std::find(freed.begin(), freed.end(), block), freed.end());
        EXPECT_EQ(PoolThreadBlocksForTesting(kBytes), kPoolBatchBlocks - 1);
        PoolFree(block, kBytes);
    }).join();
}

// Callbacks made on one thread and destroyed on another, many more than a batch at a time: each runs
// with its own argument, each is destroyed once, and what the pool keeps stays within its bound.
TEST(SmallObjectPoolConcurrent, CallbacksMadeHereAndDestroyedThereStayIntact) {
    struct Sink {
        void take(int value) {
            sum += value;
            ++calls;
        }
        int64_t sum = 0;
        int calls = 0;
    };
    constexpr int kRounds = 20;
    constexpr int kPerRound = 1000;
    Sink sink;
    std::atomic<ICallback**> handed{nullptr};
    std::atomic<int> finished{0};  // rounds the consumer is through
    std::vector<ICallback*> batches[2];
    std::thread consumer([&] {
        for (int round = 0; round < kRounds; ++round) {
            ICallback** callbacks;
            while ((callbacks = handed.exchange(nullptr, std::memory_order_acq_rel)) == nullptr)
                std::this_thread::yield();
            for (int i = 0; i < kPerRound; ++i) {
                callbacks[i]->run();
                delete callbacks[i];
            }
            finished.fetch_add(1, std::memory_order_release);
        }
    });
    int64_t expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The buffer of two rounds ago is free once the consumer is through that round.
        while (finished.load(std::memory_order_acquire) < round - 1) std::this_thread::yield();
        std::vector<ICallback*>& batch = batches[round % 2];
        batch.clear();
        for (int i = 0; i < kPerRound; ++i) {
            const int value = round * kPerRound + i;
            batch.push_back(new Callback01<int>(MakeFunctor(&sink, &Sink::take), value));
            expected += value;
        }
        while (handed.load(std::memory_order_acquire) != nullptr) std::this_thread::yield();
        handed.store(batch.data(), std::memory_order_release);
    }
    consumer.join();
    EXPECT_EQ(sink.calls, kRounds * kPerRound);
    EXPECT_EQ(sink.sum, expected);
    EXPECT_LE(PoolDepotBlocksForTesting(sizeof(Callback01<int>)), kPoolDepotBatches * kPoolBatchBlocks);
}

#if defined(__SANITIZE_ADDRESS__)
// A use of a destroyed callback's memory is still found while the block waits in the pool, at its first
// byte (where a vtable pointer sits) as anywhere else.
TEST(SmallObjectPoolDeathTest, AFreedBlockIsPoisonedWhole) {
    auto* block = static_cast<volatile char*>(PoolAllocate(64));
    PoolFree(const_cast<char*>(block), 64);
    EXPECT_DEATH(block[0] = 1, "use-after-poison");
    EXPECT_DEATH(block[40] = 1, "use-after-poison");
}
#endif

}  // namespace
