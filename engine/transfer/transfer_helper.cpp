/*
 * Runs an owner's serving loop on a thread of its own. Launch starts the thread, Run brackets the
 * loop with the counters, and Stop or the destructor waits for the loop to return.
 */
#include "engine/transfer/transfer_helper.h"

#include "platform/base/handle.h"

TransferHelper::TransferHelper(const char* name, TransferHelperCounts& counts, std::function<void()> serve)
    : CJUXThread(name), m_counts(counts), m_serve(std::move(serve)) {}

// The thread still uses m_serve and m_counts, so it must end before the members go.
TransferHelper::~TransferHelper() { Join(); }

std::unique_ptr<TransferHelper> TransferHelper::Launch(const char* name, TransferHelperCounts& counts,
                                                       std::function<void()> serve) {
    auto helper = std::make_unique<TransferHelper>(name, counts, std::move(serve));
    if (!helper->Start()) return nullptr;
    return helper;
}

void TransferHelper::Stop(std::unique_ptr<TransferHelper>& helper, std::mutex& lock, bool& stop,
                          std::condition_variable& work) {
    if (helper == nullptr) return;
    {
        std::lock_guard locked(lock);
        // Set under the owner's lock, so a helper between testing the flag and waiting cannot miss
        // the wake-up.
        stop = true;
    }
    work.notify_one();
    helper->Join();
    helper.reset();
}

void TransferHelper::Run() {
    m_counts.started.fetch_add(1);
    m_counts.running.fetch_add(1);
    m_serve();
    m_counts.running.fetch_sub(1);
}

void TransferHelper::Join() {
    if (HANDLE thread = Handle()) WaitForSingleObject(thread, INFINITE);
}
