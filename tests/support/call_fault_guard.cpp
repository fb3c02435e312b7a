/*
 * Swaps one function pointer of a call table for a counting, failing double while a guard lives.
 * The constructor finds the entry by name, fills its shared CallFault and installs the double,
 * which reads that state on each call. The destructor puts the saved pointer back.
 */
#include "tests/support/call_fault_guard.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vesku::test {

CallFaultGuard::CallFaultGuard(const char* kind, const CallFaultEntry* entries, size_t count,
                               std::string_view operation, int nth, int error, int times, int lowestNth)
    : entry_(nullptr) {
    for (size_t i = 0; i < count; ++i) {
        if (operation == entries[i].name) entry_ = &entries[i];
    }
    if (entry_ == nullptr || nth < lowestNth || times < 1) {
        fprintf(stderr, "%s: bad request for '%.*s'\n", kind, static_cast<int>(operation.size()), operation.data());
        abort();
    }
    // Claimed before the install: a second install would save the double as the original, and the
    // calls it passes on would recurse.
    if (entry_->state->active.exchange(true)) {
        fprintf(stderr, "%s: '%s' already has a guard\n", kind, entry_->name);
        abort();
    }
    CallFault& state = *entry_->state;
    state.calls = 0;
    state.failures = 0;
    state.first = nth;
    // nth = 3 with times = 2 gives last = 4, so calls 3 and 4 fail; kEvery skips the sum, which
    // could overflow.
    state.last = times >= kEvery ? kEvery : nth + times - 1;
    state.error = error;
    entry_->install();
}

CallFaultGuard::~CallFaultGuard() {
    // Restored before the flag clears, so the next guard saves the real pointer.
    entry_->restore();
    entry_->state->active = false;
}

int CallFaultGuard::calls() const { return entry_->state->calls.load(); }

int CallFaultGuard::failures() const { return entry_->state->failures.load(); }

void CallFaultGuard::WaitUntilCallerSleeps() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The double stores lastCaller before it counts, so a nonzero count means this id is set.
    const std::string path = "/proc/self/task/" + std::to_string(entry_->state->lastCaller.load()) + "/syscall";
    while (std::chrono::steady_clock::now() < deadline) {
        // The number of the system call the thread sleeps in, or "running".
        std::ifstream file(path);
        std::string call;
        if (file >> call && call != "running" && call != std::to_string(SYS_futex)) return;
        std::this_thread::yield();
    }
}

}  // namespace vesku::test
