// Test doubles for the platform sockets area (platform/sockets/socket_calls.h).
//
// SocketFaultGuard counts the calls of one named system call ("socket", "connect", "recv", "send",
// "setsockopt", ...: the entry names of SocketCallTable, resolver calls excepted) and fails the n-th
// of them, and the times - 1 after it, with the chosen errno; other calls go on to what was there
// before. nth = 0 only counts.
//
// ResolverDouble answers every name lookup from its own table, so tests never reach DNS: numeric
// texts parse as the real resolver parses them; a listed name gives its addresses (in the listed
// order) or its listed failure (an EAI_* result); any other name fails with EAI_NONAME. It counts the
// lookups made through it.
//
// Install doubles before starting threads that use sockets and end them after those threads
// stopped (the table is read without a lock); counters may be read at any time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/call_fault_guard.h"

namespace vesku::test {

class SocketFaultGuard : public CallFaultGuard {
public:
    // Aborts the test binary for an unknown operation or one that another guard already holds,
    // which is a mistake in the test itself.
    SocketFaultGuard(std::string_view operation, int nth, int error, int times = 1);
};

class ResolverDouble {
public:
    ResolverDouble();
    ~ResolverDouble();
    ResolverDouble(const ResolverDouble&) = delete;
    ResolverDouble& operator=(const ResolverDouble&) = delete;

    // name resolves to the numeric address texts, in this order (IPv4 and IPv6 may be mixed).
    void Answer(std::string name, std::vector<std::string> addresses);
    // name fails with the resolver result (EAI_AGAIN, EAI_FAIL, ...).
    void Fail(std::string name, int result);

    // Lookups seen: all, or of one name.
    int lookups() const;
    int lookups(std::string_view name) const;
};

}  // namespace vesku::test
