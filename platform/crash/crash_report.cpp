/*
 * Turns fatal signals and std::terminate into one report through the installed filter, then ends
 * the process by a signal. Handler and OnTerminate each build a record on their own stack and pass
 * it to Report, which claims the crash for one thread, and then to EndBySignal. Stack bounds, the
 * alternate stack and the unwinder's library are prepared beforehand, outside any handler. The
 * stack walk and the name look-ups serve the filter, and RunCrashPhase gives it a place to jump
 * back to when a step of the report itself crashes.
 */
#include "platform/crash/crash_report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstring>
#include <exception>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr size_t kAltStackSize = 64 * 1024;
constexpr uintptr_t kPageFaultWrite = 0x2;  // x86-64 page-fault error code: the access was a write

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<bool> g_installed{false};
// Zero until a thread crashes, then that thread's id. It is not reset, which is how Report tells a
// nested crash from a second thread's.
std::atomic<pid_t> g_crashingThread{0};

// The calling thread's stack: the lowest usable address and the guard below it.
thread_local uintptr_t t_stackLow = 0;
thread_local uintptr_t t_guardSize = 0;
// Set while an AlternateSignalStack object owns this thread's signal stack, so a nested object
// does not replace it.
thread_local bool t_hasAltStack = false;
// The phase that RunCrashPhase runs on the crashing thread, where a nested crash jumps back to.
thread_local sigjmp_buf* t_phase = nullptr;

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Stores the bounds ahead of time so that the handler just compares numbers. If a query fails, its
// value stays as it was, and a zero low bound turns overflow detection off.
void NoteStackBounds() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    size_t guard = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) t_stackLow = reinterpret_cast<uintptr_t>(low);
    if (pthread_attr_getguardsize(&attributes, &guard) == 0) t_guardSize = guard;
    pthread_attr_destroy(&attributes);
}

// Accepts the guard below the low bound and the first page above it. With a low bound of 0x10000
// and a 4096-byte guard, addresses 0xF000 to 0x10FFF count as overflow. A guard size of zero is
// taken as one page.
bool InStackGuard(uintptr_t address) {
    if (t_stackLow == 0) return false;
    const uintptr_t guard = t_guardSize != 0 ? t_guardSize : 4096;
    return address < t_stackLow + 4096 && address + guard >= t_stackLow;
}

void Describe(int signal, const siginfo_t* info, const ucontext_t* context, EXCEPTION_RECORD& record,
              CONTEXT& registers) {
    record = EXCEPTION_RECORD{};
    registers = CONTEXT{};
    if (context != nullptr) {
        registers.Rip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
        registers.Rsp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
        registers.Rbp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
    }
    record.ExceptionAddress = reinterpret_cast<void*>(registers.Rip);
    const uintptr_t address = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
            // Tested before the general case, because an overflow arrives as an ordinary SIGSEGV
            // and just the address sets it apart.
            if (signal == SIGSEGV && InStackGuard(address)) {
                record.ExceptionCode = EXCEPTION_STACK_OVERFLOW;
                break;
            }
            record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
            record.NumberParameters = 2;
            record.ExceptionInformation[0] =
                context != nullptr && (context->uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) != 0 ? 1 : 0;
            record.ExceptionInformation[1] = address;
            break;
        case SIGFPE:
            record.ExceptionCode = info != nullptr && info->si_code == FPE_INTDIV ? EXCEPTION_INT_DIVIDE_BY_ZERO
                                                                                  : EXCEPTION_FLT_DIVIDE_BY_ZERO;
            break;
        case SIGILL:
            record.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
            break;
        case SIGTRAP:
            record.ExceptionCode = EXCEPTION_BREAKPOINT;
            break;
        default:
            // SIGABRT ends up here and is reported as its own number, 6.
            record.ExceptionCode = static_cast<DWORD>(signal);
            break;
    }
}

// Runs the filter once for the process: the first crashing thread reports, a second one waits for the
// process to end, and a crash of the reporting thread inside a phase ends that phase.
void Report(EXCEPTION_POINTERS* pointers) {
    const pid_t self = ThreadId();
    pid_t expected = 0;
    // On failure the exchange stores the current owner in expected, which the next test compares
    // with this thread.
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // Leaves the nested handler for good and resumes in RunCrashPhase, whose sigsetjmp
            // then returns 1.
            if (t_phase != nullptr) siglongjmp(*t_phase, 1);
            return;  // outside a phase: end as the signal says
        }
        for (;;) pause();
    }
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) filter(pointers);
}

// The default action must be in place before the raise, or the signal would enter Handler again.
// Unblocking matters when the thread had the signal masked, since it would otherwise stay pending
// and raise would return.
void EndBySignal(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
}

void Handler(int signal, siginfo_t* info, void* context) {
    EXCEPTION_RECORD record;
    CONTEXT registers;
    Describe(signal, info, static_cast<const ucontext_t*>(context), record, registers);
    EXCEPTION_POINTERS pointers{&record, &registers};
    Report(&pointers);
    EndBySignal(signal);
}

[[noreturn]] void OnTerminate() {
    EXCEPTION_RECORD record{};
    CONTEXT registers{};
    record.ExceptionCode = EXCEPTION_CPP_THROW;
    record.ExceptionAddress = __builtin_return_address(0);
    EXCEPTION_POINTERS pointers{&record, &registers};
    Report(&pointers);
    EndBySignal(SIGABRT);
    // Reached just if the raise returns, since a terminate handler must not. 134 is 128 + 6, the
    // status shells show for SIGABRT.
    _exit(134);
}

// Carries the walk's progress between WalkFrame calls. A faulting address of 0 means that
// recording starts at the first frame; count never exceeds capacity.
struct WalkState {
    uint64_t faulting;
    uintptr_t* addresses;
    size_t capacity;
    size_t count;
    bool found;
};

_Unwind_Reason_Code WalkFrame(_Unwind_Context* context, void* argument) {
    auto* state = static_cast<WalkState*>(argument);
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (ip == 0) return _URC_NO_REASON;
    // The handler's own frames come first; the walk keeps the faulting frame and what called it.
    if (!state->found) {
        if (state->faulting != 0 && ip != state->faulting) return _URC_NO_REASON;
        state->found = true;
    }
    if (state->count == state->capacity) return _URC_END_OF_STACK;
    // A return address may already belong to the next function (after a call that never returns):
    // the call instruction's own last byte names the caller.
    state->addresses[state->count++] = beforeInstruction != 0 ? ip : ip - 1;
    return _URC_NO_REASON;
}

// Cuts the text to fit and terminates it whenever size is not 0: "abcdef" into 4 bytes gives
// "abc". A null text gives "".
void CopyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t length = 0;
    while (text != nullptr && text[length] != 0 && length + 1 < size) ++length;
    if (length != 0) std::memcpy(out, text, length);
    out[length] = 0;
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    // The filter is stored before the handlers go in, so the first signal they catch already finds
    // it.
    LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
    if (!g_installed.exchange(true)) {
        // The unwinder loads its library on first use: not inside a handler.
        void* frames[4];
        backtrace(frames, 4);
        // Never deleted, so the installing thread keeps its signal stack until the process ends.
        static vesku::platform::AlternateSignalStack* installer = new vesku::platform::AlternateSignalStack();
        (void)installer;
        struct sigaction action {};
        action.sa_sigaction = Handler;
        // SA_NODEFER lets a fault inside the filter reach Handler again, which RunCrashPhase
        // depends on. With the signal blocked, the kernel would end the process at the second
        // fault.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int signal : kSignals) sigaction(signal, &action, nullptr);
        std::set_terminate(OnTerminate);
    }
    return previous;
}

namespace vesku::platform {

// On failure, or when the thread already has a signal stack, m_stack stays null and the destructor
// does nothing. An inner object therefore cannot take away the outer one's stack.
AlternateSignalStack::AlternateSignalStack() {
    NoteStackBounds();
    if (t_hasAltStack) return;
    void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return;
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kAltStackSize;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(stack, kAltStackSize);
        return;
    }
    m_stack = stack;
    m_size = kAltStackSize;
    t_hasAltStack = true;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (m_stack == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Switched off before the unmapping, so that the kernel never holds a signal stack that is
    // gone. The setting is per thread, so the object must be destroyed on the thread that built
    // it.
    sigaltstack(&off, nullptr);
    munmap(m_stack, m_size);
    t_hasAltStack = false;
}

bool RunCrashPhase(void (*phase)(void* argument), void* argument) {
    sigjmp_buf here;
    sigjmp_buf* outer = t_phase;
    // The second argument saves the signal mask, which the jump restores. Since outer is not
    // changed after this call, its value still holds after the jump. Destructors of the frames
    // jumped over do not run, so a phase must not rely on them.
    if (sigsetjmp(here, 1) != 0) {
        t_phase = outer;
        return false;
    }
    t_phase = &here;
    phase(argument);
    t_phase = outer;
    return true;
}

size_t CrashStackWalk(const CONTEXT* context, uintptr_t* addresses, size_t capacity) {
    WalkState state{context != nullptr ? context->Rip : 0, addresses, capacity, 0, false};
    _Unwind_Backtrace(WalkFrame, &state);
    // Happens when the unwinder cannot step past the handler. The second walk then also lists the
    // handler's own frames.
    if (!state.found) {
        // The faulting frame was not met (no unwind data there): every frame is better than none.
        state = WalkState{0, addresses, capacity, 0, false};
        _Unwind_Backtrace(WalkFrame, &state);
    }
    return state.count;
}

bool CrashModuleName(uintptr_t address, char* module, size_t moduleSize) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) {
        CopyText(module, moduleSize, "");
        return false;
    }
    const char* name = info.dli_fname;
    for (const char* p = info.dli_fname; *p != 0; ++p) {
        if (*p == '/') name = p + 1;
    }
    CopyText(module, moduleSize, name);
    return true;
}

// Gives the symbol as the dynamic symbol table spells it, so C++ names stay mangled.
bool CrashFunctionName(uintptr_t address, char* function, size_t functionSize) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
        CopyText(function, functionSize, "");
        return false;
    }
    CopyText(function, functionSize, info.dli_sname);
    return true;
}

void CrashThreadName(char (&name)[16]) {
    std::memset(name, 0, sizeof(name));
    // The kernel writes at most 16 bytes with the terminator, which is why the array size is part
    // of the signature.
    prctl(PR_GET_NAME, name, 0, 0, 0);
}

}  // namespace vesku::platform
