/*
 * Sums blocks in batches that live in a ring of reused memory and passes the records on in block
 * order. A batch is numbered by m_queuedCount while it fills, and its number modulo m_batchCount
 * picks its slot. It then moves from filled to queued (HandOff), claimed and summed
 * (SumNextIfQueued, on either thread) and given to the sink (GiveOldest). The owner alternates
 * Next and Filled, then calls Finish; three counters, given <= claimed <= queued, say where each
 * batch stands.
 */
#include "engine/transfer/block_summer.h"

#include <algorithm>

namespace {

TransferHelperCounts g_helpers;

}  // namespace

// With 1024-byte blocks, 524288 / 1024 = 512 blocks fit a batch; 1300 blocks then need (1300 +
// 511) / 512 = 3 batches. For no blocks at all, both values are raised to 1, so the modulo by
// m_batchCount stays valid.
BlockSummer::BlockSummer(uint32_t blockSize, uint32_t blockCount, Sink sink)
    : m_blockSize(blockSize),
      m_batchBlocks(std::max<uint32_t>(
          1, static_cast<uint32_t>(std::min<uint64_t>(kBatchSize / std::max<uint32_t>(blockSize, 1), blockCount)))),
      m_batchCount(std::clamp<uint32_t>((blockCount + m_batchBlocks - 1) / m_batchBlocks, 1, kBatches)),
      m_sink(std::move(sink)),
      m_blocks(new uint8_t[static_cast<size_t>(m_batchCount) * m_batchBlocks * blockSize]),
      m_records(new uint8_t[static_cast<size_t>(m_batchCount) * m_batchBlocks * kDeltaRecordSize]),
      m_lengths(new uint32_t[static_cast<size_t>(m_batchCount) * m_batchBlocks]) {}

// The helper works on the members through `this`, so it is ended here, before they are destroyed.
BlockSummer::~BlockSummer() { TransferHelper::Stop(m_helper, m_lock, m_stop, m_work); }

bool BlockSummer::StartHelper() {
    if (m_helper != nullptr || m_queuedCount > 0 || m_fill > 0) return m_helper != nullptr;
    // Serve dereferences this hasher, so it exists before the thread starts.
    m_helperHasher = std::make_unique<DeltaStrongHasher>();
    m_helper = TransferHelper::Launch(kThreadName, g_helpers, [this] { Serve(); });
    if (m_helper == nullptr) m_helperHasher.reset();
    return m_helper != nullptr;
}

uint8_t* BlockSummer::BatchBlocks(uint64_t batch) const {
    return m_blocks.get() + static_cast<size_t>(batch % m_batchCount) * m_batchBlocks * m_blockSize;
}

uint8_t* BlockSummer::BatchRecords(uint64_t batch) const {
    return m_records.get() + static_cast<size_t>(batch % m_batchCount) * m_batchBlocks * kDeltaRecordSize;
}

uint8_t* BlockSummer::Next() {
    if (m_failed) return nullptr;
    // Every batch's memory is in use: the oldest one's records must go before it is filled again.
    if (m_fill == 0 && m_queuedCount - m_givenCount == m_batchCount && !GiveOldest()) return nullptr;
    // The slot is free by now: with four batches, number 4 takes the memory of number 0, whose
    // records have gone out.
    return BatchBlocks(m_queuedCount) + static_cast<size_t>(m_fill) * m_blockSize;
}

void BlockSummer::Filled(uint32_t n) {
    m_lengths[static_cast<size_t>(m_queuedCount % m_batchCount) * m_batchBlocks + m_fill] = n;
    if (++m_fill == m_batchBlocks) HandOff();
}

bool BlockSummer::Finish() {
    if (m_failed) return false;
    if (m_fill > 0) HandOff();
    while (m_givenCount < m_queuedCount) {
        if (!GiveOldest()) return false;
    }
    return true;
}

void BlockSummer::HandOff() {
    std::unique_lock lock(m_lock);
    // The count is stored before the batch becomes claimable, both under the lock, so the claimer
    // sees it.
    m_counts[m_queuedCount % m_batchCount] = m_fill;
    ++m_queuedCount;
    m_fill = 0;
    if (m_helper != nullptr) {
        lock.unlock();
        m_work.notify_one();
    } else {
        // Alone, the owner sums the batch while its bytes are still in the cache.
        SumNextIfQueued(lock, m_ownerHasher);
    }
}

bool BlockSummer::GiveOldest() {
    const uint64_t batch = m_givenCount;
    const size_t slot = batch % m_batchCount;
    uint32_t count = 0;
    {
        std::unique_lock lock(m_lock);
        // When nothing is left to claim, this batch is being summed by the helper, whose notify
        // ends the wait.
        while (batch >= m_claimedCount || !m_summed[slot]) {
            if (!SumNextIfQueued(lock, m_ownerHasher)) m_progress.wait(lock);
        }
        // Cleared for the next batch that uses this slot, which would otherwise pass as summed too
        // early.
        m_summed[slot] = false;
        count = m_counts[slot];
    }
    const uint8_t* records = BatchRecords(batch);
    for (uint32_t i = 0; i < count; ++i) {
        if (!m_sink(records + static_cast<size_t>(i) * kDeltaRecordSize)) {
            m_failed = true;
            return false;
        }
    }
    ++m_givenCount;
    return true;
}

// Raising m_claimedCount under the lock makes the batch the caller's alone, so the sums can run
// unlocked.
bool BlockSummer::SumNextIfQueued(std::unique_lock<std::mutex>& lock, DeltaStrongHasher& hasher) {
    if (m_claimedCount == m_queuedCount) return false;
    const uint64_t batch = m_claimedCount++;
    lock.unlock();
    Sum(batch, hasher);
    lock.lock();
    m_summed[batch % m_batchCount] = true;
    return true;
}

void BlockSummer::Sum(uint64_t batch, DeltaStrongHasher& hasher) {
    // The count and lengths were set before the batch was queued, under the lock its claimer took since.
    const size_t first = static_cast<size_t>(batch % m_batchCount) * m_batchBlocks;
    const uint32_t count = m_counts[batch % m_batchCount];
    const uint8_t* block = BatchBlocks(batch);
    uint8_t* record = BatchRecords(batch);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = m_lengths[first + i];
        const uint32_t weak = WeakChecksumInit(block, n);
        record[0] = static_cast<uint8_t>(weak);
        record[1] = static_cast<uint8_t>(weak >> 8);
        record[2] = static_cast<uint8_t>(weak >> 16);
        record[3] = static_cast<uint8_t>(weak >> 24);
        hasher.Sum(block, n, record + 4);
        // Steps by the full block size even after a short block, since each block has its own
        // fixed place.
        block += m_blockSize;
        record += kDeltaRecordSize;
    }
}

void BlockSummer::Serve() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || (m_claimedCount < m_queuedCount && !g_helpers.held.load()); });
        if (m_stop) return;
        // The wait's condition still holds under the lock, so there is a batch to claim here.
        SumNextIfQueued(lock, *m_helperHasher);
        m_progress.notify_one();
    }
}

int BlockSummer::StartedHelpersForTesting() { return g_helpers.started.load(); }

int BlockSummer::RunningHelpersForTesting() { return g_helpers.running.load(); }

void BlockSummer::HoldHelpersForTesting(bool held) { g_helpers.held = held; }
