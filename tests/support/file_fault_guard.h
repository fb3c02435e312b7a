// Fails chosen system calls of the platform files area (platform/files/file_calls.h).
//
// A guard replaces one named entry of the call table ("open", "read", "write", "readdir", ...:
// the libc names) while it lives. It counts the calls of that operation made from its
// construction on and fails the nth of them (nth >= 1), and the times - 1 after it, with the chosen
// errno (or, with kKillProcess, kills the process there); every other call goes on to what was in
// the table before. Several guards may live at once
// for different operations.
//
// Install guards before starting threads that use the files area, and end them after those
// threads have stopped (the table itself is read without a lock); the counters may be read at any time.
#pragma once

#include <string_view>

#include "tests/support/call_fault_guard.h"

namespace vesku::test {

class FileFaultGuard : public CallFaultGuard {
public:
    // Aborts the test binary for an unknown operation, an nth below 1, or an operation that
    // another guard already holds, which is a mistake in the test itself.
    FileFaultGuard(std::string_view operation, int nth, int error, int times = 1);
};

}  // namespace vesku::test
