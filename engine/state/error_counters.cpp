#include "engine/state/error_counters.h"

#include <atomic>

#include "engine/state/database_serialization.h"

namespace {
std::atomic<IFSErrorCounter*> g_counter{nullptr};
}  // namespace

IFSErrorCounter* FSSetErrorCounter(IFSErrorCounter* counter) {
    return g_counter.exchange(counter, std::memory_order_acq_rel);
}

void FSAddError(int32_t code) {
    IFSErrorCounter* counter = g_counter.load(std::memory_order_acquire);
    if (counter != nullptr) {
        counter->addError(code);
        return;
    }
    // The state database counts nothing while it is closed.
    DatabaseSerialization::getInstance().addError(code);
}
