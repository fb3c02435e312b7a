// The one fault guard behind the guards of the platform's replaceable call tables (files, sockets).
//
// A table is a struct of function pointers reached through a function (platform::FileCalls(),
// platform::SocketCalls()). For each entry a test may guard, the table's own guard lists a
// CallFaultEntry made by MakeCallFaultEntry; CallFaultGuard then swaps that entry for a double that
// counts the calls made from the guard's construction on and fails the nth of them, and the
// times - 1 after it, with the chosen errno (a pointer result reads null, any other -1). Every other
// call goes on to what was in the table before. nth = 0, where the table's guard allows it, only
// counts. The error kKillProcess kills the process with SIGKILL at the nth call instead (crash tests
// run the code under test in a forked child and look at the disk it left).
//
// Install guards before starting threads that use the table and end them after those threads have
// stopped (the tables are read without a lock); the counters may be read at any time.
//
// A test that acts on a call from another thread while the call waits (an abort ending a blocked read)
// waits with WaitUntilCallerSleeps: a count seen only says the call began, not that it reached the system.
#pragma once

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vesku::test {

// The "error" that kills the process at the chosen call.
inline constexpr int kKillProcess = -SIGKILL;

// The state of one guarded entry; one per entry, shared by the guards of it one after another.
struct CallFault {
    std::atomic<bool> active{false};
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    std::atomic<pid_t> lastCaller{0};  // the thread of the latest call
    int first = 0;  // 0: count only
    int last = 0;
    int error = 0;
};

struct CallFaultEntry {
    const char* name;
    CallFault* state;
    void (*install)();
    void (*restore)();
};

template <auto Table, auto Member, class Signature>
struct FaultyCall;

template <auto Table, auto Member, class R, class... A>
struct FaultyCall<Table, Member, R (*)(A...)> {
    static inline CallFault state;
    static inline R (*saved)(A...) = nullptr;

    static R Call(A... args) {
        state.lastCaller.store(::gettid());
        const int n = state.calls.fetch_add(1) + 1;
        if (state.first > 0 && n >= state.first && n <= state.last) {
            state.failures.fetch_add(1);
            if (state.error == kKillProcess) ::kill(::getpid(), SIGKILL);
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
        saved = Table().*Member;
        Table().*Member = &Call;
    }

    static void Restore() { Table().*Member = saved; }
};

// The entry of `Member` in the table that `Table` () returns, under the name tests use for it.
template <auto Table, auto Member>
constexpr CallFaultEntry MakeCallFaultEntry(const char* name) {
    using TableType = std::remove_reference_t<decltype(Table())>;
    using Signature = std::remove_reference_t<decltype(std::declval<TableType&>().*Member)>;
    using Double = FaultyCall<Table, Member, Signature>;
    return CallFaultEntry{name, &Double::state, &Double::Install, &Double::Restore};
}

class CallFaultGuard {
public:
    static constexpr int kEvery = 1 << 30;

    // Guards `operation`, one of `entries`. Aborts the test binary for an unknown operation, an nth
    // below `lowestNth`, times below 1, or an operation that another guard already holds: each is a
    // mistake in the test itself. `kind` names the guard in that message.
    CallFaultGuard(const char* kind, const CallFaultEntry* entries, size_t count, std::string_view operation, int nth,
                   int error, int times, int lowestNth);
    ~CallFaultGuard();
    CallFaultGuard(const CallFaultGuard&) = delete;
    CallFaultGuard& operator=(const CallFaultGuard&) = delete;

    // Calls of the operation seen so far, failed ones included.
    int calls() const;
    // Calls that the guard failed.
    int failures() const;
    // Waits for a call, then until the thread that made it sleeps in a system call other than a futex
    // wait (the call itself, not a lock on its way there), or 10 s passed.
    void WaitUntilCallerSleeps() const;

private:
    const CallFaultEntry* entry_;
};

}  // namespace vesku::test
