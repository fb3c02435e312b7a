/*
 * Holds one process-wide counter pointer, swapped atomically, and forwards raised codes to it.
 */
#include "engine/state/error_counters.h"

#include <atomic>

namespace {
std::atomic<IFSErrorCounter*> g_counter{nullptr};
}  // namespace

IFSErrorCounter* FSSetErrorCounter(IFSErrorCounter* counter) {
    return g_counter.exchange(counter, std::memory_order_acq_rel);
}

void FSAddError(int32_t code) {
    // Loaded once, so the null check and the call use the same pointer.
    IFSErrorCounter* counter = g_counter.load(std::memory_order_acquire);
    if (counter != nullptr) counter->addError(code);
}
