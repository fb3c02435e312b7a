// The records of a basis's blocks (each block's weak and strong sum), taken beside the thread that
// reads the blocks.
//
// A BlockSummer is given whole blocks, in order, read straight into batches of its own, and gives each
// block's record (kDeltaRecordSize bytes: the weak sum little-endian, then the strong sum) to its sink in
// the same order. With a helper thread (StartHelper) a full batch is handed over and summed there while
// the owner reads the next one. A block's sums depend on no other block, so the owner sums a queued
// batch itself, at the same time as the helper sums another, whenever it would otherwise wait for a
// batch's records; that also keeps a helper that never got to run from stalling it. Without a helper
// the owner sums each batch as it is filled. Worth a helper for large bases only (kHelperFrom): it is one
// thread started for the checksum pass and ended with it.
//
// Threads: one owner thread makes every call and alone calls the sink; the helper only sums queued
// batches. At most kBatches batches exist: a batch's memory is given again only after its records went
// to the sink, so memory stays bounded whatever the helper's pace.
//
// Locks: one mutex guards the queue's counts and which batches are summed; nobody holds it while
// summing. The destructor ends and joins the helper; records not yet given to the sink are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/transfer/delta_transfer.h"
#include "engine/transfer/transfer_helper.h"

class BlockSummer {
public:
    static constexpr uint32_t kBatches = 4;
    // A batch holds as many whole blocks as fit in this, and one block at least.
    static constexpr size_t kBatchSize = 512 * 1024;
    // A basis of at least this many bytes is summed on a helper.
    static constexpr uint64_t kHelperFrom = 1u << 20;
    // The helper's name, as the system shows it.
    static constexpr const char* kThreadName = "Transfer Sums";

    // Takes each record in block order; false stops the summer (Next and Finish then fail).
    using Sink = std::function<bool(const uint8_t* record)>;

    // For up to `blockCount` blocks of at most `blockSize` (> 0) bytes each.
    BlockSummer(uint32_t blockSize, uint32_t blockCount, Sink sink);
    ~BlockSummer();
    BlockSummer(const BlockSummer&) = delete;
    BlockSummer& operator=(const BlockSummer&) = delete;

    // Starts the helper, before the first Next only. False when the system gives no thread: the owner
    // then sums every batch.
    bool StartHelper();
    bool hasHelper() const { return m_helper != nullptr; }

    // Memory for the next block: blockSize bytes, to be filled and then given to Filled. Null when the
    // sink failed while earlier records were given to it.
    uint8_t* Next();
    // The block from the last Next holds its first n bytes (n <= blockSize).
    void Filled(uint32_t n);
    // Gives the sink the record of every block filled so far; false when the sink failed.
    bool Finish();

    // Helpers of the process that ever entered their loop, and those in it now.
    static int StartedHelpersForTesting();
    static int RunningHelpersForTesting();
    // Held helpers claim no batch (as if they never got to run) until let go and woken by new work.
    static void HoldHelpersForTesting(bool held);

private:
    uint8_t* BatchBlocks(uint64_t batch) const;
    uint8_t* BatchRecords(uint64_t batch) const;
    // Queues the batch being filled.
    void HandOff();
    // Waits until batch m_givenCount is summed, summing queued batches meanwhile, and gives its records
    // to the sink; false when the sink failed.
    bool GiveOldest();
    // Claims the first queued batch and sums it with `hasher`, `lock` released meanwhile; false when
    // none is queued.
    bool SumNextIfQueued(std::unique_lock<std::mutex>& lock, DeltaStrongHasher& hasher);
    void Sum(uint64_t batch, DeltaStrongHasher& hasher);
    // The helper's loop.
    void Serve();

    const uint32_t m_blockSize;
    const uint32_t m_batchBlocks;  // blocks a batch holds
    const uint32_t m_batchCount;   // batches that exist: at most kBatches, and no more than the blocks need
    Sink m_sink;
    bool m_failed = false;  // the sink said no

    // Owner only: the batches' blocks and records, the lengths of their blocks, and the fill (in blocks)
    // of the one being filled (number m_queuedCount).
    std::unique_ptr<uint8_t[]> m_blocks;
    std::unique_ptr<uint8_t[]> m_records;
    std::unique_ptr<uint32_t[]> m_lengths;
    uint32_t m_fill = 0;
    uint64_t m_givenCount = 0;  // batches whose records went to the sink
    DeltaStrongHasher m_ownerHasher;

    std::mutex m_lock;
    std::condition_variable m_work;      // the helper's: a batch to claim, or the stop
    std::condition_variable m_progress;  // the owner's: a batch summed
    uint32_t m_counts[kBatches] = {};    // blocks of the queued batches, by number modulo kBatches
    bool m_summed[kBatches] = {};        // of the batches in [m_givenCount, m_claimedCount)
    uint64_t m_queuedCount = 0;          // batches ever queued; [m_claimedCount, m_queuedCount) wait
    uint64_t m_claimedCount = 0;
    bool m_stop = false;

    std::unique_ptr<DeltaStrongHasher> m_helperHasher;
    std::unique_ptr<TransferHelper> m_helper;
};
