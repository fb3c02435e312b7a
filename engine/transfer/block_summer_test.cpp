#include "engine/transfer/block_summer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using vesku::test::RandomBytes;

// A block's record as one thread takes it, block by block.
void AppendRecord(const uint8_t* data, uint32_t n, Bytes& out) {
    uint8_t record[kDeltaRecordSize];
    const uint32_t weak = WeakChecksumInit(data, n);
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(weak >> (8 * i));
    DeltaStrongSum(data, n, record + 4);
    out.insert(out.end(), record, record + kDeltaRecordSize);
}

// Each block's record reaches the sink once, in block order, and is the one a single thread takes,
// whatever the number of blocks against the batches' edges and whichever thread sums them. Beside a
// helper that claims nothing the owner must sum every batch itself. A batch's memory given again
// before its records went out, a batch lost, given twice or out of order, or a record taken over the
// wrong bytes or length changes the records.
TEST(BlockSummerConcurrentTest, TheRecordsAreTheOneThreadSumsOfEveryBlockInOrder) {
    enum class Mode { kHelper, kHeldHelper, kOwner };
    struct Case {
        const char* name;
        uint32_t blockSize;
        uint64_t size;
    };
    const uint32_t big = kDeltaMaxBlock;
    const uint64_t batch = BlockSummer::kBatchSize / big * big;
    const uint64_t batches = BlockSummer::kBatches * batch;
    const Case cases[] = {
        {"no block", big, 0},
        {"one block", big, big},
        {"one short block", big, 100},
        {"a short last block", big, 3 * big + 5},
        {"exactly a batch", big, batch},
        {"a batch and a block", big, batch + big},
        {"a batch and a short block", big, batch + 1},
        {"exactly every batch", big, batches},
        {"every batch three times and more, a short last block", big, 3 * batches + 7 * big + 77},
        {"small blocks over more batches than there are", kDeltaMinBlock, 3000000},
    };
    for (const Case& c : cases) {
        const Bytes data = RandomBytes(c.size, static_cast<uint32_t>(c.size) + 1);
        const auto count = static_cast<uint32_t>((c.size + c.blockSize - 1) / c.blockSize);
        const auto length = [&](uint32_t i) {
            return static_cast<uint32_t>(std::min<uint64_t>(c.blockSize, c.size - uint64_t{i} * c.blockSize));
        };
        Bytes expected;
        for (uint32_t i = 0; i < count; ++i) {
            AppendRecord(data.data() + uint64_t{i} * c.blockSize, length(i), expected);
        }
        for (const Mode mode : {Mode::kHelper, Mode::kHeldHelper, Mode::kOwner}) {
            SCOPED_TRACE(std::string(c.name) + (mode == Mode::kHelper       ? ", on a helper"
                                                : mode == Mode::kHeldHelper ? ", beside a helper that claims nothing"
                                                                            : ", on the owner's thread"));
            BlockSummer::HoldHelpersForTesting(mode == Mode::kHeldHelper);
            Bytes records;
            BlockSummer sums(c.blockSize, count, [&records](const uint8_t* record) {
                records.insert(records.end(), record, record + kDeltaRecordSize);
                return true;
            });
            if (mode != Mode::kOwner) {
                ASSERT_TRUE(sums.StartHelper());
            }
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* block = sums.Next();
                ASSERT_NE(block, nullptr);
                // The rest of a short block's memory holds other bytes, which its sums must not take.
                std::memset(block, 0xEE, c.blockSize);
                std::memcpy(block, data.data() + uint64_t{i} * c.blockSize, length(i));
                sums.Filled(length(i));
            }
            ASSERT_TRUE(sums.Finish());
            ASSERT_EQ(records.size(), expected.size());
            const auto differs = std::mismatch(records.begin(), records.end(), expected.begin());
            EXPECT_TRUE(differs.first == records.end())
                << "first wrong record: " << (differs.first - records.begin()) / kDeltaRecordSize;
        }
    }
    BlockSummer::HoldHelpersForTesting(false);
}

// A sink that says no (the connection broke) stops the summer: nothing more reaches it, and Next and
// Finish fail. A summer given up midway, batches still queued or being summed, ends its helper, and
// nothing it would still sum is touched afterwards.
TEST(BlockSummerConcurrentTest, ASummerGivenUpMidwayOrStoppedByItsSinkEndsItsHelper) {
    const uint32_t block = kDeltaMaxBlock;
    const uint32_t perBatch = static_cast<uint32_t>(BlockSummer::kBatchSize / block);
    const uint32_t count = 3 * BlockSummer::kBatches * perBatch;
    struct Case {
        const char* name;
        uint32_t filled;  // blocks filled before the summer is finished or given up
        bool finished;
        uint32_t failAt;  // the record the sink refuses; count: none
    };
    const Case cases[] = {
        {"given up before any block", 0, false, count},
        {"given up with batches queued", BlockSummer::kBatches * perBatch - 3, false, count},
        {"refused at the first record", count, true, 0},
        {"refused in a batch given later", count, true, 2 * perBatch + 3},
    };
    const int started = BlockSummer::StartedHelpersForTesting();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t given = 0;
        {
            BlockSummer sums(block, count, [&](const uint8_t*) { return given++ != c.failAt; });
            ASSERT_TRUE(sums.StartHelper());
            bool refused = false;
            for (uint32_t i = 0; i < c.filled && !refused; ++i) {
                uint8_t* memory = sums.Next();
                refused = memory == nullptr;
                if (!refused) {
                    std::memset(memory, static_cast<int>(i), block);
                    sums.Filled(block);
                }
            }
            if (c.finished) {
                EXPECT_EQ(sums.Finish(), c.failAt >= count);
                EXPECT_EQ(sums.Next(), nullptr);
            }
        }
        EXPECT_EQ(given, c.failAt < count ? c.failAt + 1 : 0u);
        EXPECT_EQ(BlockSummer::RunningHelpersForTesting(), 0);
    }
    EXPECT_EQ(BlockSummer::StartedHelpersForTesting(), started + 4);
}

}  // namespace
