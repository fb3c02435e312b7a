// The crash tests' program: installs the crash writer as the engine does, then crashes the way its
// first argument names. Built without sanitizers of its own, so the faults reach the crash handler.
//
// crash_child <kind> <executable path for the report> <file time> <uptime ms> <secret>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/core/crash_writer.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/text/ref_string.h"

namespace {

// A wall clock that stands still at the test's time; ticks say the program is `uptime` old.
class FixedClock : public vesku::platform::ClockSource {
public:
    FixedClock(uint64_t fileTime, uint64_t ticks) : m_fileTime(fileTime), m_ticks(ticks) {}
    uint64_t TickMs() const override { return m_ticks; }
    uint64_t FileTimeNow() const override { return m_fileTime; }
    int32_t UtcOffsetSeconds() const override { return 0; }

private:
    uint64_t m_fileTime;
    uint64_t m_ticks;
};

volatile int g_zero = 0;
volatile int g_seven = 7;
// Read at run time, so the optimiser neither sees nor warns about the write to an unmapped page.
volatile uintptr_t g_unmapped = 0x10;

}  // namespace

extern "C" {

__attribute__((noinline)) void VeskuCrashWrite() { *reinterpret_cast<volatile int*>(g_unmapped) = 1; }
__attribute__((noinline)) void VeskuCrashDivide() { g_zero = g_seven / g_zero; }
__attribute__((noinline)) void VeskuCrashIllegal() { __builtin_trap(); }
__attribute__((noinline)) void VeskuCrashAbort() { abort(); }
__attribute__((noinline)) void VeskuCrashThrow() { throw std::runtime_error("unhandled"); }
__attribute__((noinline)) void VeskuCrashTrap() { __asm__ volatile("int3"); }

DWORD VeskuWatchDogThread(void* kind) {
    vesku::platform::SetCurrentThreadName("WatchDog");
    const char* name = static_cast<const char*>(kind);
    if (std::strcmp(name, "write") == 0) VeskuCrashWrite();
    if (std::strcmp(name, "divide") == 0) VeskuCrashDivide();
    if (std::strcmp(name, "illegal") == 0) VeskuCrashIllegal();
    if (std::strcmp(name, "abort") == 0) VeskuCrashAbort();
    if (std::strcmp(name, "throw") == 0) VeskuCrashThrow();
    if (std::strcmp(name, "trap") == 0) VeskuCrashTrap();
    return 0;
}
}

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    static FixedClock clock(std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    vesku::platform::SetClockSource(&clock);
    SetCrashStartTick(0);
    // Secrets the report must never hold: one in the locked heap, one in a secure string.
    const char* secret = argv[5];
    CJUXLockedHeap::Init();
    char* locked = static_cast<char*>(CJUXLockedHeap::Alloc(std::strlen(secret) + 1));
    if (locked != nullptr) std::memcpy(locked, secret, std::strlen(secret) + 1);
    TJUXSecureStringA secure(secret, static_cast<int64_t>(std::strlen(secret)));
    InstallCrashWriter(argv[2]);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, VeskuWatchDogThread, argv[1], 0, &id);
    if (thread == nullptr) return 3;
    WaitForSingleObject(thread, INFINITE);
    return 4;
}
