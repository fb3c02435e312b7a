#include "tests/support/file_fault_guard.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "platform/file_calls.h"

namespace vesku::test {
namespace {

using platform::FileCalls;
using platform::FileCallTable;

struct FaultState {
    std::atomic<bool> active{false};
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    int first = 0;
    int last = 0;
    int error = 0;
};

// One entry of the table: its name, its state, and how to put the failing double in and take it
// out again.
struct Entry {
    const char* name;
    FaultState* state;
    void (*install)();
    void (*restore)();
};

template <auto Member, class Signature>
struct Faulty;

template <auto Member, class R, class... A>
struct Faulty<Member, R (*)(A...)> {
    static inline FaultState state;
    static inline R (*saved)(A...) = nullptr;

    static R Call(A... args) {
        int n = state.calls.fetch_add(1) + 1;
        if (n >= state.first && n <= state.last) {
            state.failures.fetch_add(1);
            errno = state.error;
            if constexpr (std::is_pointer_v<R>) {
                return nullptr;
            } else {
                return static_cast<R>(-1);
            }
        }
        return saved(std::forward<A>(args)...);
    }

    static void Install() {
        saved = FileCalls().*Member;
        FileCalls().*Member = &Call;
    }

    static void Restore() { FileCalls().*Member = saved; }
};

template <auto Member>
Entry MakeEntry(const char* name) {
    using Signature = std::remove_reference_t<decltype(std::declval<FileCallTable&>().*Member)>;
    using Double = Faulty<Member, Signature>;
    return Entry{name, &Double::state, &Double::Install, &Double::Restore};
}

#define VESKU_FAULT_ENTRY(name) MakeEntry<&FileCallTable::name>(#name)

const Entry* Entries(size_t* count) {
    static const Entry entries[] = {
        VESKU_FAULT_ENTRY(open),      VESKU_FAULT_ENTRY(read),      VESKU_FAULT_ENTRY(write),
        VESKU_FAULT_ENTRY(lseek),     VESKU_FAULT_ENTRY(fsync),     VESKU_FAULT_ENTRY(close),
        VESKU_FAULT_ENTRY(fstat),     VESKU_FAULT_ENTRY(fstatat),   VESKU_FAULT_ENTRY(fchmodat),
        VESKU_FAULT_ENTRY(unlink),    VESKU_FAULT_ENTRY(renameat2), VESKU_FAULT_ENTRY(link),
        VESKU_FAULT_ENTRY(mkdir),     VESKU_FAULT_ENTRY(readlink),  VESKU_FAULT_ENTRY(posix_fadvise),
        VESKU_FAULT_ENTRY(fdopendir), VESKU_FAULT_ENTRY(readdir),   VESKU_FAULT_ENTRY(closedir),
    };
    *count = sizeof entries / sizeof entries[0];
    return entries;
}

#undef VESKU_FAULT_ENTRY

const Entry& EntryAt(int index) {
    size_t count;
    return Entries(&count)[index];
}

}  // namespace

FileFaultGuard::FileFaultGuard(std::string_view operation, int nth, int error, int times) : index_(-1) {
    size_t count;
    const Entry* entries = Entries(&count);
    for (size_t i = 0; i < count; ++i) {
        if (operation == entries[i].name) index_ = static_cast<int>(i);
    }
    if (index_ < 0 || nth < 1 || times < 1) {
        fprintf(stderr, "FileFaultGuard: bad request for '%.*s'\n", static_cast<int>(operation.size()),
                operation.data());
        abort();
    }
    const Entry& entry = entries[index_];
    if (entry.state->active.exchange(true)) {
        fprintf(stderr, "FileFaultGuard: '%s' already has a guard\n", entry.name);
        abort();
    }
    entry.state->calls = 0;
    entry.state->failures = 0;
    entry.state->first = nth;
    entry.state->last = times >= kEvery ? kEvery : nth + times - 1;
    entry.state->error = error;
    entry.install();
}

FileFaultGuard::~FileFaultGuard() {
    const Entry& entry = EntryAt(index_);
    entry.restore();
    entry.state->active = false;
}

int FileFaultGuard::calls() const { return EntryAt(index_).state->calls.load(); }

int FileFaultGuard::failures() const { return EntryAt(index_).state->failures.load(); }

}  // namespace vesku::test
