// A helper thread of one transfer's digest or sums (piece_hasher.h, block_summer.h): it runs its
// owner's serving loop until the owner stops it, and counts itself, per kind, for the tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/system/thread.h"

// What the tests see of one kind of helper.
struct TransferHelperCounts {
    std::atomic<int> started{0};    // ever entered their loop
    std::atomic<int> running{0};    // in it now
    std::atomic<bool> held{false};  // a held helper claims no work (as if it never got to run)
};

class TransferHelper : public CJUXThread {
public:
    TransferHelper(const char* name, TransferHelperCounts& counts, std::function<void()> serve);
    ~TransferHelper() override;  // joins

    // Starts a helper running `serve`; null when the system gives no thread.
    static std::unique_ptr<TransferHelper> Launch(const char* name, TransferHelperCounts& counts,
                                                  std::function<void()> serve);
    // Sets `stop` under `lock`, wakes the helper waiting on `work` and joins it; `helper` is null after.
    static void Stop(std::unique_ptr<TransferHelper>& helper, std::mutex& lock, bool& stop,
                     std::condition_variable& work);

    void Run() override;

private:
    void Join();

    TransferHelperCounts& m_counts;
    std::function<void()> m_serve;
};
