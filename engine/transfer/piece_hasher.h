// The SHA-256 of a stream of bytes, taken beside the thread that reads and writes them.
//
// A PieceHasher takes the bytes added to it, in order, into one SHA-256. Without a helper it hashes them
// in Add. With a helper thread (StartHelper), Add copies them into the next of a few batches of its own
// and hands each full batch to the helper, so the owner's thread goes on reading and writing while the
// helper hashes; the digest is the same. A batch rather than each piece goes across, because waking a
// sleeping thread costs about what hashing a small piece does. Worth it for large files only: the helper
// is one thread started for a transfer and ended with it (kHelperFrom).
//
// Threads: one owner thread makes every call; the helper only hashes batches. The caller's memory is
// never read by the helper. At most kBatches batches exist: Add waits for the helper when all are
// queued, so memory stays bounded whatever the helper's pace.
//
// Locks: one mutex guards the queue's counts and which thread is hashing; nobody holds it while hashing.
// Batches are hashed one at a time in order, by the helper, or by the owner itself when it has to wait
// for a batch that nobody is hashing (which also keeps a helper that never got to run from stalling
// the owner). The destructor ends and joins the helper; batches still queued are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/transfer/transfer_helper.h"

struct evp_md_ctx_st;

class PieceHasher {
public:
    static constexpr uint32_t kBatches = 4;
    static constexpr size_t kBatchSize = 512 * 1024;
    // A transfer of at least this many bytes hashes on a helper.
    static constexpr uint64_t kHelperFrom = 1u << 20;
    // The helper's name, as the system shows it.
    static constexpr const char* kThreadName = "Transfer Digest";

    PieceHasher();
    ~PieceHasher();
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    // Starts the helper, before the first Add only. False when the system gives no thread: the bytes
    // are then hashed in Add, on the owner's thread.
    bool StartHelper();
    bool hasHelper() const { return m_helper != nullptr; }

    // Appends n bytes to the digest; the caller's memory is free again on return.
    void Add(const uint8_t* data, size_t n);
    // The digest of every byte added (32 bytes); waits for the helper. Once only.
    void Final(uint8_t* out);

    // Helpers of the process that ever entered their loop, and those in it now.
    static int StartedHelpersForTesting();
    static int RunningHelpersForTesting();
    // Held helpers claim no batch (as if they never got to run) until let go and woken by new work.
    static void HoldHelpersForTesting(bool held);

private:
    // Queues the batch being filled.
    void HandOff();
    // Returns once at most `queued` batches wait or are being hashed.
    void WaitUntilQueued(uint64_t queued);
    // Hashes the next queued batch on the calling thread unless someone already does; `lock` is
    // released meanwhile. False when it hashed nothing.
    bool HashNextIfFree(std::unique_lock<std::mutex>& lock);
    // The helper's loop.
    void Serve();

    // Used by the owner alone without a helper; with one, only by whoever holds the claim (m_busy).
    evp_md_ctx_st* m_digest;

    // Owner only: the batches' memory and the fill of the one being filled (number m_queuedCount).
    std::unique_ptr<uint8_t[]> m_memory;
    size_t m_fill = 0;

    std::mutex m_lock;
    std::condition_variable m_work;      // the helper's: a batch to claim, or the stop
    std::condition_variable m_progress;  // the owner's: a batch hashed
    size_t m_sizes[kBatches] = {};       // of the queued batches, by number modulo kBatches
    uint64_t m_queuedCount = 0;          // batches ever queued; [m_hashedCount, m_queuedCount) wait
    uint64_t m_hashedCount = 0;
    bool m_busy = false;  // someone hashes batch m_hashedCount
    bool m_stop = false;

    std::unique_ptr<TransferHelper> m_helper;
};
