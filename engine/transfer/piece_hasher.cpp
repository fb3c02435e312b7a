#include "engine/transfer/piece_hasher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/base/handle.h"
#include "runtime/system/thread.h"

namespace {

std::atomic<int> g_startedHelpers{0};
std::atomic<int> g_runningHelpers{0};
std::atomic<bool> g_helpersHeld{false};

}  // namespace

class PieceHasher::Helper : public CJUXThread {
public:
    explicit Helper(PieceHasher& owner) : CJUXThread(kThreadName), m_owner(owner) {}
    ~Helper() override { join(); }
    void Run() override {
        g_startedHelpers.fetch_add(1);
        g_runningHelpers.fetch_add(1);
        m_owner.Serve();
        g_runningHelpers.fetch_sub(1);
    }
    void join() {
        if (HANDLE thread = Handle()) WaitForSingleObject(thread, INFINITE);
    }

private:
    PieceHasher& m_owner;
};

PieceHasher::PieceHasher() : m_digest(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_digest, EVP_sha256(), nullptr); }

PieceHasher::~PieceHasher() {
    if (m_helper != nullptr) {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_work.notify_one();
        m_helper->join();
        m_helper.reset();
    }
    EVP_MD_CTX_free(m_digest);
}

bool PieceHasher::StartHelper() {
    if (m_helper != nullptr || m_memory != nullptr) return m_helper != nullptr;
    m_memory.reset(new uint8_t[kBatches * kBatchSize]);
    auto helper = std::make_unique<Helper>(*this);
    if (!helper->Start()) {
        m_memory.reset();
        return false;
    }
    m_helper = std::move(helper);
    return true;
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
    m_busy = true;
    lock.unlock();
    EVP_DigestUpdate(m_digest, m_memory.get() + batch * kBatchSize, size);
    lock.lock();
    m_busy = false;
    ++m_hashedCount;
    return true;
}

void PieceHasher::Serve() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_work.wait(lock,
                    [this] { return m_stop || (!m_busy && m_hashedCount < m_queuedCount && !g_helpersHeld.load()); });
        if (m_stop) return;
        HashNextIfFree(lock);
        m_progress.notify_one();
    }
}

int PieceHasher::StartedHelpersForTesting() { return g_startedHelpers.load(); }

int PieceHasher::RunningHelpersForTesting() { return g_runningHelpers.load(); }

void PieceHasher::HoldHelpersForTesting(bool held) { g_helpersHeld = held; }
