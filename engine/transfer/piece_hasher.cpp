/*
 * Hashes a byte stream through a ring of fixed-size batches shared by an owner thread and an
 * optional helper. Add fills a slot and HandOff publishes it by raising m_queuedCount;
 * HashNextIfFree, called from Serve or by the waiting owner, takes the oldest batch and raises
 * m_hashedCount. Without a helper, Add feeds the digest directly.
 */
#include "engine/transfer/piece_hasher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

TransferHelperCounts g_helpers;

}  // namespace

PieceHasher::PieceHasher() : m_digest(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_digest, EVP_sha256(), nullptr); }

PieceHasher::~PieceHasher() {
    // The helper may be inside EVP_DigestUpdate, so it must end before the context is freed.
    TransferHelper::Stop(m_helper, m_lock, m_stop, m_work);
    EVP_MD_CTX_free(m_digest);
}

bool PieceHasher::StartHelper() {
    if (m_helper != nullptr || m_memory != nullptr) return m_helper != nullptr;
    m_memory.reset(new uint8_t[kBatches * kBatchSize]);
    m_helper = TransferHelper::Launch(kThreadName, g_helpers, [this] { Serve(); });
    if (m_helper == nullptr) m_memory.reset();
    return m_helper != nullptr;
}

void PieceHasher::Add(const uint8_t* data, size_t n) {
    if (m_helper == nullptr) {
        if (n > 0) EVP_DigestUpdate(m_digest, data, n);
        return;
    }
    while (n > 0) {
        // The batch about to be filled must be hashed from its last use first.
        if (m_fill == 0) WaitUntilQueued(kBatches - 1);
        const size_t take = std::min(n, kBatchSize - m_fill);
        // m_queuedCount is read without the lock because only the owner's thread, which runs this,
        // changes it.
        std::memcpy(m_memory.get() + (m_queuedCount % kBatches) * kBatchSize + m_fill, data, take);
        m_fill += take;
        data += take;
        n -= take;
        if (m_fill == kBatchSize) HandOff();
    }
}

void PieceHasher::Final(uint8_t* out) {
    if (m_helper != nullptr) {
        if (m_fill > 0) HandOff();
        WaitUntilQueued(0);
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_digest, out, &length);
}

void PieceHasher::HandOff() {
    {
        std::lock_guard lock(m_lock);
        m_sizes[m_queuedCount % kBatches] = m_fill;
        ++m_queuedCount;
    }
    m_fill = 0;
    m_work.notify_one();
}

void PieceHasher::WaitUntilQueued(uint64_t queued) {
    std::unique_lock lock(m_lock);
    // With four batches queued and none hashed, Add passes 3: 4 - 0 > 3 holds until batch 0 is
    // hashed, which frees its slot for batch 4.
    while (m_queuedCount - m_hashedCount > queued) {
        if (HashNextIfFree(lock)) {
            // The helper may be waiting for the claim this thread just let go.
            if (m_hashedCount < m_queuedCount) m_work.notify_one();
        } else {
            m_progress.wait(lock);
        }
    }
}

bool PieceHasher::HashNextIfFree(std::unique_lock<std::mutex>& lock) {
    if (m_busy || m_hashedCount == m_queuedCount) return false;
    const size_t batch = m_hashedCount % kBatches;
    const size_t size = m_sizes[batch];
    // The claim keeps the other thread off the digest while the lock is released, so batches enter
    // it in order.
    m_busy = true;
    lock.unlock();
    EVP_DigestUpdate(m_digest, m_memory.get() + batch * kBatchSize, size);
    lock.lock();
    m_busy = false;
    // Counted only after hashing: until then the slot is still being read and Add must not refill
    // it.
    ++m_hashedCount;
    return true;
}

void PieceHasher::Serve() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_work.wait(lock,
                    [this] { return m_stop || (!m_busy && m_hashedCount < m_queuedCount && !g_helpers.held.load()); });
        if (m_stop) return;
        HashNextIfFree(lock);
        m_progress.notify_one();
    }
}

int PieceHasher::StartedHelpersForTesting() { return g_helpers.started.load(); }

int PieceHasher::RunningHelpersForTesting() { return g_helpers.running.load(); }

void PieceHasher::HoldHelpersForTesting(bool held) { g_helpers.held = held; }
