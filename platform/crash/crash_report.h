// Crash reports: the unhandled-exception filter over POSIX signals, alternate signal stacks, and the
// stack walk and symbol look-up a crash report needs.
//
// SetUnhandledExceptionFilter installs handlers (SA_SIGINFO | SA_ONSTACK | SA_NODEFER) for SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTRAP, and a std::terminate handler. A crash builds an
// EXCEPTION_RECORD from siginfo_t and ucontext_t (codes below), calls the filter once on the first
// crashing thread, restores the default action and raises the signal again, so the process ends by
// its signal. A second thread that crashes meanwhile waits for the first report. A fault inside the
// filter while a phase runs (RunCrashPhase) ends only that phase.
//
// Codes: SIGSEGV and SIGBUS 0xC0000005 with {write flag (x86-64 page-fault error code bit 1), si_addr};
// a fault in the thread's stack guard 0xC00000FD; SIGFPE integer divide 0xC0000094, other 0xC000008E;
// SIGILL 0xC000001D; SIGTRAP 0x80000003; std::terminate 0xE06D7363; anything else the signal number.
//
// Async-signal safety: the handler uses fixed buffers and system calls only; what could allocate or
// lock (the unwinder's first load) is done at install. Every thread the program starts gets an
// alternate signal stack (AlternateSignalStack), so a stack overflow still runs the handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    DWORD NumberParameters;
    uintptr_t ExceptionInformation[15];
};

// The registers a stack walk starts from.
struct CONTEXT {
    uint64_t Rip;
    uint64_t Rsp;
    uint64_t Rbp;
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
inline constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FDu;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
inline constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003u;
inline constexpr DWORD EXCEPTION_CPP_THROW = 0xE06D7363u;
inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* pointers);

// Installs `filter` (null: none, the handlers stay) and returns the previous one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

namespace vesku::platform {

// Gives the calling thread an alternate signal stack for its lifetime (unless it has one) and notes
// its stack's guard area. Construct first thing in every thread body.
class AlternateSignalStack {
public:
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* m_stack = nullptr;
    size_t m_size = 0;
};

// Runs phase(argument); true when it returned, false when a crash inside it cut it short. Only in
// the filter, on the crashing thread.
bool RunCrashPhase(void (*phase)(void* argument), void* argument);

// The return addresses of the crashing thread from the faulting instruction outward (its frame first),
// at most `capacity`; only in the filter. Returns the count.
size_t CrashStackWalk(const CONTEXT* context, uintptr_t* addresses, size_t capacity);

// The file name (after the last '/') of the module holding `address` and the function's name; false
// for each that is not known (the buffer then holds ""). Async-signal-tolerant: no allocation.
bool CrashModuleName(uintptr_t address, char* module, size_t moduleSize);
bool CrashFunctionName(uintptr_t address, char* function, size_t functionSize);

// The calling thread's name as the system keeps it (at most 15 bytes); "" when none.
void CrashThreadName(char (&name)[16]);

}  // namespace vesku::platform
