// UploadJob: one file version on its way to one destination (the cloud storage or a peer), the base
// of the storage upload job and the peer upload job. The upload queue orders and drops it by its
// FileState's share, path and size, runs it on an executor worker and, when the run left a next-try
// time, parks it until then.
//
// Threads: run and the retry bookkeeping on the worker running it; nextTryTime read by the queue on
// "APP_THREAD" after the run; abort from any thread (the derived job guards its request).
// Time: next-try times are readings of the monotonic clock (GetTickCount64), never the wall clock,
// so setting the system clock neither holds nor releases backed-off uploads; they never leave memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/state/file_state.h"
#include "engine/sync/progress_tracker.h"
#include "engine/sync/storage_peer_seams.h"

class UploadJob : public IFSUploadJob {
public:
    // Copies the state; the tracked transfer (upload direction) reports to `tracker`, which may be null.
    UploadJob(ProgressTracker* tracker, uint64_t destinationClientId, const FileState& state);
    // The tracked transfer ends: its remaining bytes go to 0.
    ~UploadJob() override;
    UploadJob(const UploadJob&) = delete;
    UploadJob& operator=(const UploadJob&) = delete;

    const FileState& fileState() const override { return m_state; }
    uint64_t nextTryTime() const override { return m_nextTry.load(std::memory_order_acquire); }
    uint32_t retryCount() const { return m_retryCount; }
    uint64_t destinationClientId() const { return m_destination; }
    TrackedTransfer& trackedTransferRecord() { return m_transfer; }

protected:
    void setNextTryTime(uint64_t ticks) { m_nextTry.store(ticks, std::memory_order_release); }

    const uint64_t m_destination;
    FileState m_state;
    TrackedTransfer m_transfer;
    uint32_t m_retryCount = 0;

private:
    std::atomic<uint64_t> m_nextTry{0};
};
