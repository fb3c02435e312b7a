/*
 * Exercises the buffer pool and the chain functions with GoogleTest. The pool tests choose chunk
 * sizes that make bitmap words, chunks or the whole pool fill up after a known number of gets,
 * then check which buffer comes next. Failures are forced in two ways: FailGetsForTesting makes
 * chosen gets fail, and FailingAllocator stops supplying chunk memory. The chain tests compare
 * results with plain byte vectors or check refusals. Many tests end by expecting zero buffers in
 * use, which shows that failure paths and chain frees give everything back.
 */
#include "transport/zelv/packet_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

// 4 MiB / 256 is 16384 buffers, or 256 full bitmap words with no partial last word. The get after
// those must therefore come from chunk index 1.
TEST(ZelvBufferPool, AFourMegabyteChunkServes16384BuffersBeforeASecondChunk) {
    ZelvBufferPool pool(4 * 1024 * 1024);
    ASSERT_TRUE(pool.Init());
    EXPECT_EQ(1, pool.ChunkCount());
    std::vector<ZelvPacketBuffer*> taken;
    for (int i = 0; i < 16384; ++i) {
        ZelvPacketBuffer* buffer = pool.Get(i % 2 == 0);
        ASSERT_NE(nullptr, buffer);
        // The allocator need not return 256-aligned memory, so this checks the rounding done in
        // AddChunk.
        ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % kZelvBufferSize);
        taken.push_back(buffer);
    }
    EXPECT_EQ(1, pool.ChunkCount());
    ZelvPacketBuffer* next = pool.Get(false);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(2, pool.ChunkCount());
    EXPECT_EQ(1, next->chunk);
    for (ZelvPacketBuffer* buffer : taken) pool.Free(buffer);
    pool.Free(next);
    EXPECT_EQ(0u, pool.BuffersInUse());
}

TEST(ZelvBufferPool, AFreedBufferIsHandedOutNextWithItsHeaderAreaZeroed) {
    ZelvBufferPool pool(2048);
    ASSERT_TRUE(pool.Init());
    std::vector<ZelvPacketBuffer*> taken;
    // With 8 buffers per chunk, 20 gets fill two chunks and put 4 in a third, so the freed buffer
    // competes with unused ones in a later chunk.
    for (int i = 0; i < 20; ++i) taken.push_back(pool.Get(false));
    ZelvPacketBuffer* freed = taken[5];
    // Dirties fields that the next get must reset. The chunk field is left alone because Free uses
    // it to find the bitmap.
    freed->length = 77;
    freed->flags = 0xFF;
    freed->next = taken[6];
    EXPECT_EQ(taken[6], pool.Free(freed));
    ZelvPacketBuffer* again = pool.Get(true);
    // Index 5 is the only free buffer in the first chunk, so it wins over the unused ones in the
    // third.
    EXPECT_EQ(freed, again);
    EXPECT_EQ(0, again->length);
    EXPECT_EQ(nullptr, again->next);
    EXPECT_EQ(ZELV_M_PKTHDR, again->flags);
    EXPECT_EQ(0, again->u.packet.header.totalLength);
    EXPECT_EQ(again->AreaStart(), again->data);
    taken[5] = again;
    for (ZelvPacketBuffer* buffer : taken) pool.Free(buffer);
}

// Gets hand out the lowest free buffer of the first chunk that has one, whatever order buffers were freed
// in and across several 64-buffer bitmap words; a chain of gets takes them the same way.
TEST(ZelvBufferPool, TheLowestFreeBufferComesFirstWhateverTheOrderOfFrees) {
    ZelvBufferPool pool(64 * 1024);  // 256 buffers a chunk: four bitmap words
    ASSERT_TRUE(pool.Init());
    std::vector<ZelvPacketBuffer*> taken;
    for (int i = 0; i < 256 + 10; ++i) taken.push_back(pool.Get(false));
    ASSERT_EQ(2, pool.ChunkCount());
    // Touches all four words of the first chunk and one buffer of the second. Freeing 3 lowers
    // firstFree to word 0, and the later free of 130 in word 2 must not raise it again.
    for (int i : {200, 3, 130, 64, 255, 258}) pool.Free(taken[i]);
    for (int i : {3, 64, 130, 200, 255, 258}) EXPECT_EQ(taken[i], pool.Get(false)) << i;
    for (int i : {190, 70, 260}) pool.Free(taken[i]);
    // Three freed buffers are available, so the fourth get has to go on to one never used before.
    ZelvPacketBuffer* chain = pool.GetChain(4);
    std::vector<ZelvPacketBuffer*> got;
    for (ZelvPacketBuffer* b = chain; b != nullptr; b = b->next) got.push_back(b);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(taken[70], got[0]);
    EXPECT_TRUE(got[0]->HasPacketHeader());
    EXPECT_EQ(taken[190], got[1]);
    EXPECT_FALSE(got[1]->HasPacketHeader());
    EXPECT_EQ(taken[260], got[2]);
    // Adding 1 to the pointer moves 256 bytes, the size of the struct, from index 9 to index 10 of
    // the second chunk.
    EXPECT_EQ(taken[266 - 1] + 1, got[3]);  // the next never used buffer of the second chunk
    pool.FreeChain(chain);
    // Skips the three buffers that FreeChain has already returned through the chain; freeing them
    // again would upset the in-use count.
    for (int i = 0; i < 266; ++i)
        if (i != 70 && i != 190 && i != 260) pool.Free(taken[i]);
    EXPECT_EQ(0u, pool.BuffersInUse());
}

TEST(ZelvBufferPool, AChainOfGetsThatRunsDryKeepsNothingAndFaultsCountEachGet) {
    ZelvBufferPool pool(2048);
    ASSERT_TRUE(pool.Init());
    // The pool has 8 free buffers, so only the injected fault can make the chain of three fail.
    pool.FailGetsForTesting(2, 1);
    EXPECT_EQ(nullptr, pool.GetChain(3));  // the third get fails
    EXPECT_EQ(0u, pool.BuffersInUse());
    // The single fault was used up by the failed chain, so the same request now succeeds.
    ZelvPacketBuffer* chain = pool.GetChain(3);
    ASSERT_NE(nullptr, chain);
    EXPECT_EQ(3u, pool.BuffersInUse());
    pool.FreeChain(chain);
    EXPECT_EQ(0u, pool.BuffersInUse());
}

TEST(ZelvBufferPool, ATestSizedPoolStopsAt128Chunks) {
    ZelvBufferPool pool(2048);  // 8 buffers a chunk
    ASSERT_TRUE(pool.Init());
    std::vector<ZelvPacketBuffer*> taken;
    // Runs until Get returns null, which happens once 128 chunks of 8 buffers, 1024 in all, are
    // taken.
    for (ZelvPacketBuffer* buffer; (buffer = pool.Get(false)) != nullptr;) taken.push_back(buffer);
    EXPECT_EQ(128u * 8u, taken.size());
    EXPECT_EQ(ZelvBufferPool::kMaxChunks, pool.ChunkCount());
    EXPECT_EQ(nullptr, pool.Get(true));
    // Index 300 is bit 4 of chunk 37. As the only free buffer in a full pool it must be found
    // again, although every chunk had been marked full.
    pool.Free(taken[300]);
    EXPECT_EQ(taken[300], pool.Get(false));
    for (ZelvPacketBuffer* buffer : taken) pool.Free(buffer);
}

// Passes requests to malloc until allowed of them have been made, then returns null. Releases do
// not restore the allowance. Get hands out this object's address as context, so it must outlive
// any allocation the pool makes.
struct FailingAllocator {
    int allowed;
    int made = 0;
    static void* Allocate(size_t size, void* self) {
        auto* allocator = static_cast<FailingAllocator*>(self);
        if (allocator->made >= allocator->allowed) return nullptr;
        ++allocator->made;
        return std::malloc(size);
    }
    static void Release(void* block, void*) { std::free(block); }
    ZelvBufferPool::Allocator Get() { return {Allocate, Release, this}; }
};

TEST(ZelvBufferPool, AFailingChunkAllocationGivesNoBufferAndNoCrash) {
    // Each chunk takes two allocations: the buffers and the bitmap.
    for (int allowed : {0, 1}) {
        FailingAllocator allocator{allowed};
        ZelvBufferPool pool(2048, allocator.Get());
        EXPECT_FALSE(pool.Init()) << allowed;
    }
    // The first chunk uses two allocations. With 2 the second chunk fails at its block, with 3 at
    // its bitmap.
    for (int allowed : {2, 3}) {
        FailingAllocator allocator{allowed};
        ZelvBufferPool pool(2048, allocator.Get());
        ASSERT_TRUE(pool.Init());
        std::vector<ZelvPacketBuffer*> taken;
        for (int i = 0; i < 8; ++i) taken.push_back(pool.Get(false));
        EXPECT_EQ(nullptr, pool.Get(false)) << allowed;
        EXPECT_EQ(1, pool.ChunkCount());
        // The chain builder gives up whole when the pool runs dry half-way.
        pool.Free(taken.back());
        pool.Free(taken[0]);
        // 1000 bytes need 5 buffers but only two are free, so the third get fails after two were
        // taken.
        const std::vector<BYTE> bytes(1000, 1);
        EXPECT_EQ(nullptr, ZelvChainFromBytes(pool, bytes.data(), bytes.size()));
        // 8 taken less the 2 freed above: the failed build has returned both buffers it got.
        EXPECT_EQ(6u, pool.BuffersInUse());
        // Removes the two pointers already freed, so that the loop below does not free them twice.
        taken.pop_back();
        taken.erase(taken.begin());
        for (ZelvPacketBuffer* buffer : taken) pool.Free(buffer);
    }
}

// Every chain operation against a plain byte vector, over a seeded random sequence whose ranges cross
// buffer boundaries.
TEST(ZelvChain, OperationsMatchAByteVectorModel) {
    // 64 buffers per chunk fill exactly one bitmap word.
    ZelvBufferPool pool(16384);
    ASSERT_TRUE(pool.Init());
    // A fixed seed makes std::mt19937 produce the same sequence on each run, so a reported round
    // and step can be reproduced.
    std::mt19937 random(20241214);
    // Returns a value from 0 to n - 1, or 0 for n = 0. Callers add 1 to a size to include the size
    // itself.
    auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };
    for (int round = 0; round < 300; ++round) {
        std::vector<BYTE> model(below(3000));
        for (BYTE& b : model) b = static_cast<BYTE>(random());
        ZelvPacketBuffer* chain = ZelvChainFromBytes(pool, model.data(), model.size());
        ASSERT_NE(nullptr, chain);
        for (int step = 0; step < 12; ++step) {
            ASSERT_EQ(model.size(), ZelvChainLength(chain));
            const size_t offset = below(model.size() + 1);
            // Keeps offset + length within the model, so the copies must succeed and the trims
            // never ask for more than the chain holds. Empty ranges occur as well.
            const size_t length = below(model.size() - offset + 1);
            switch (random() % 6) {
                case 0: {
                    std::vector<BYTE> out(length);
                    ASSERT_TRUE(ZelvChainCopyOut(chain, offset, length, out.data()));
                    ASSERT_EQ(std::vector<BYTE>(model.begin() + offset, model.begin() + offset + length), out);
                    std::vector<BYTE> past(1);
                    EXPECT_FALSE(ZelvChainCopyOut(chain, model.size(), 1, past.data()));
                    break;
                }
                case 1: {
                    ZelvPacketBuffer* copy = ZelvChainCopyRange(pool, chain, offset, length);
                    ASSERT_NE(nullptr, copy);
                    std::vector<BYTE> out(length);
                    ASSERT_TRUE(ZelvChainCopyOut(copy, 0, length, out.data()));
                    ASSERT_EQ(std::vector<BYTE>(model.begin() + offset, model.begin() + offset + length), out);
                    EXPECT_EQ(static_cast<int32_t>(length), copy->u.packet.header.totalLength);
                    pool.FreeChain(copy);
                    // One byte more than remains after offset must be refused, even though the
                    // offset itself is valid.
                    EXPECT_EQ(nullptr, ZelvChainCopyRange(pool, chain, offset, model.size() - offset + 1));
                    break;
                }
                case 2: {
                    // Capped by both limits that PullUp checks. A refusal would free the chain
                    // that the following steps still use.
                    const size_t want = below(std::min(model.size(), chain->AreaSize()) + 1);
                    chain = ZelvChainPullUp(pool, chain, want);
                    ASSERT_NE(nullptr, chain);
                    ASSERT_GE(static_cast<size_t>(chain->length), want);
                    break;
                }
                case 3: {
                    ZelvChainTrim(chain, static_cast<int64_t>(length));
                    model.erase(model.begin(), model.begin() + length);
                    break;
                }
                case 4: {
                    ZelvChainTrim(chain, -static_cast<int64_t>(length));
                    model.resize(model.size() - length);
                    break;
                }
                case 5: {
                    std::vector<BYTE> more(below(600));
                    for (BYTE& b : more) b = static_cast<BYTE>(random());
                    ZelvPacketBuffer* tail = chain;
                    while (tail->next != nullptr) tail = tail->next;
                    // The appended chain starts with its own header buffer, so the smaller data
                    // area also turns up in the middle of a chain.
                    tail->next = ZelvChainFromBytes(pool, more.data(), more.size());
                    ASSERT_NE(nullptr, tail->next);
                    model.insert(model.end(), more.begin(), more.end());
                    break;
                }
            }
            // Reads everything back after each step, so an operation that disturbs bytes outside
            // its own range is caught at once.
            std::vector<BYTE> whole(model.size());
            ASSERT_TRUE(ZelvChainCopyOut(chain, 0, whole.size(), whole.data()));
            ASSERT_EQ(model, whole) << "round " << round << " step " << step;
        }
        pool.FreeChain(chain);
    }
    EXPECT_EQ(0u, pool.BuffersInUse());
}

// Each call breaks one limit only. First the chain holds 1000 bytes but the request is one more
// than the first buffer's area; then the area is large enough but the chain has 10 bytes and 11
// are asked for. The old pointer is dead after each refusal, so the test frees nothing itself.
TEST(ZelvChain, PullUpRefusesMoreThanOneBufferOrTheChainHoldsAndFreesTheChain) {
    ZelvBufferPool pool(16384);
    ASSERT_TRUE(pool.Init());
    const std::vector<BYTE> bytes(1000, 7);
    ZelvPacketBuffer* chain = ZelvChainFromBytes(pool, bytes.data(), bytes.size());
    EXPECT_EQ(nullptr, ZelvChainPullUp(pool, chain, chain->AreaSize() + 1));
    EXPECT_EQ(0u, pool.BuffersInUse());
    chain = ZelvChainFromBytes(pool, bytes.data(), 10);
    EXPECT_EQ(nullptr, ZelvChainPullUp(pool, chain, 11));
    EXPECT_EQ(0u, pool.BuffersInUse());
}

}  // namespace
