/*
 * Brings the process up once, in a fixed order, and offers the few process services that go with
 * it. RunStartUp sets the error mode, binds the function tables, writes JUXRuntimeInfo and then
 * prepares the helpers later code uses, stopping at a failed step. Child processes are started
 * through the bound table, and the child's handle then belongs to the caller's record.
 */
#include "runtime/system/runtime_init.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "platform/process/process_services.h"
#include "runtime/system/error.h"
#include "runtime/system/random.h"
#include "runtime/system/system_api.h"
#include "runtime/text/date_time.h"
#include "runtime/text/format.h"

JUXRuntimeInfoRecord JUXRuntimeInfo;

namespace {

constexpr DWORD kVersion[4] = {1, 0, 0, 10964};
constexpr WORD kSocketVersion = 2;

void FillRuntimeInfo() {
    JUXRuntimeInfoRecord& info = JUXRuntimeInfo;
    for (int i = 0; i < 3; ++i) {
        info.productName[i] = u"Vesku";
        info.productNameCopy[i] = info.productName[i];
    }
    for (int i = 0; i < 4; ++i) {
        info.versionNumbers[i] = kVersion[i];
    }
    info.version.AssignProduced([](WCHAR* b, int size) {
        return JUXFormatW(b, size, u"%u.%u.%u.%u", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
    });
    // Leaves out the third number: 1, 0, 0, 10964 gives 1.0.10964.
    info.shortVersion.AssignProduced(
        [](WCHAR* b, int size) { return JUXFormatW(b, size, u"%u.%u.%u", kVersion[0], kVersion[1], kVersion[3]); });
    info.versionCopy = info.version;
    info.shortVersionCopy = info.shortVersion;
}

bool RunStartUp() {
    // Never show the system's boxes for missing media or critical errors; keep the caller's bits.
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode | SEM_NOOPENFILEERRORBOX | SEM_FAILCRITICALERRORS);

    // The answer is tested only after the shell32 try, whose own result is ignored: a missing
    // shell32 does not stop the start-up.
    const bool tables = JUXLoadRuntimeApi();
    JUXLoadShell32();
    if (!tables) {
        return false;
    }
    FillRuntimeInfo();
    // The thread-object slot is a thread_local of runtime/system/thread.cpp: nothing to allocate.
    if (!JUXInitThreadErrorSlots() || !JUXTimeBiasInit() || !JUXRandomInit()) {
        return false;
    }
    if (WSAStartup(kSocketVersion, nullptr) != 0) {
        return false;
    }
    JUXRuntimeApi.ipv6Supported.store(vesku::platform::ProbeIPv6(), std::memory_order_release);
    // A missing module leaves the resolver slots null but does not fail the start-up.
    JUXLoadWs2();
    return true;
}

}  // namespace

// Concurrent first callers block in call_once until RunStartUp has returned, so the plain bool is
// read only after it was written.
bool JUXRuntimeInit() {
    static std::once_flag once;
    static bool result = false;
    std::call_once(once, [] { result = RunStartUp(); });
    return result;
}

void JUXDetectServiceContext() {
    constexpr int32_t kIdle = 0, kRunning = 1, kFinished = 2;
    int32_t expected = kIdle;
    // One caller moves 0 to 1 and does the work; the others wait for 2, and return at once if it
    // is already there.
    if (!JUXRuntimeApi.serviceProbeState.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
        while (JUXRuntimeApi.serviceProbeState.load(std::memory_order_acquire) != kFinished) {
            std::this_thread::yield();
        }
        return;
    }
    // No service manager and no machine-wide accounts here: the process is always an ordinary
    // user's program, so nothing of the user's goes to machine-wide places.
    JUXRuntimeApi.runsAsService.store(false, std::memory_order_relaxed);
    JUXRuntimeApi.runsAsSystemAccount.store(false, std::memory_order_relaxed);
    // Published last, with release order: a waiter that loads 2 also sees both relaxed stores
    // above.
    JUXRuntimeApi.serviceProbeState.store(kFinished, std::memory_order_release);
}

// Callers share one object, so a change through the pointer would reach them all. The descriptor
// is static too, because attributes keeps its address.
SECURITY_ATTRIBUTES* JUXGetSecurityAttributes() {
    static SECURITY_DESCRIPTOR descriptor = vesku::platform::kOwnerOnlyDescriptor;
    static SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    return &attributes;
}

void JUXCloseHandleIfValid(JUXProcess* record) {
    if (record == nullptr) {
        return;
    }
    if (record->process != nullptr && record->process != INVALID_HANDLE_VALUE) {
        CloseHandle(record->process);
    }
    record->process = nullptr;
}

DWORD JUXCreateProcess(JUXProcess* record, const WCHAR* commandLine) {
    JUXCloseHandleIfValid(record);
    *record = JUXProcess{0, nullptr};
    // The system may write into the command line, so it gets a private copy.
    std::u16string line(commandLine != nullptr ? commandLine : u"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Falls back to the direct function while the slot is null, as before JUXLoadRuntimeApi has
    // run.
    auto create = JUXRuntimeApi.CreateProcessW != nullptr ? JUXRuntimeApi.CreateProcessW : &CreateProcessW;
    if (!create(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                &info)) {
        return JUXGetLastError();
    }
    // Only the process handle is kept; the caller closes it through JUXCloseHandleIfValid.
    CloseHandle(info.hThread);
    *record = JUXProcess{info.dwProcessId, info.hProcess};
    return 0;
}
