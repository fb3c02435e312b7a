/*
 * Runs functions on detached POSIX threads and represents each thread by a waitable object behind
 * a handle. CreateThread and _beginthreadex wrap their start routine in a closure for StartThread,
 * which inserts the handle, creates the thread and blocks until the new thread has reported its
 * id. ThreadMain then runs the closure, and Thread::Run publishes the exit code before signalling
 * waiters. The object is reference-counted between the running thread and the handle table, so
 * either may let go first. The file also reads exit codes and sets thread names.
 */
#include "platform/process/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/crash/crash_report.h"

namespace {

// One byte less than the 16 the system allows for a name, which include the terminator.
constexpr size_t kMaxThreadNameBytes = 15;

class Thread : public vesku::platform::Waitable {
public:
    explicit Thread(std::function<DWORD()> body) : Waitable(false), m_body(std::move(body)) {}

    void Run() {
        const DWORD code = m_body();
        m_body = nullptr;  // drop what the function captured before anyone sees the thread done
        // Stored before Signal so that a waiter woken by it reads the real exit code and not
        // STILL_ACTIVE.
        m_exitCode.store(code, std::memory_order_release);
        Signal();
    }

    DWORD ExitCode() const { return IsDone() ? m_exitCode.load(std::memory_order_acquire) : STILL_ACTIVE; }

private:
    bool IsDone() const { return m_exitCode.load(std::memory_order_acquire) != STILL_ACTIVE; }

    std::function<DWORD()> m_body;
    std::atomic<DWORD> m_exitCode{STILL_ACTIVE};
};

// Shared with the new thread: its object, plus the id it reports back before the creator returns.
struct Start {
    std::shared_ptr<Thread> thread;
    std::mutex mutex;
    std::condition_variable cv;
    // 0 means not reported yet, which works because a running thread's kernel id is never 0.
    DWORD id = 0;
};

void* ThreadMain(void* argument) {
    // The creator and this thread share the start record; whoever finishes last frees it.
    const std::unique_ptr<std::shared_ptr<Start>> owned(static_cast<std::shared_ptr<Start>*>(argument));
    const std::shared_ptr<Start> start = *owned;
    std::shared_ptr<Thread> thread = start->thread;
    {
        // Written under the mutex so the creator cannot test the id, miss this change and then
        // sleep through the notification.
        std::lock_guard lock(start->mutex);
        start->id = GetCurrentThreadId();
    }
    // The creator may already have seen the id and returned; this thread's own reference to the
    // record keeps cv alive for the call.
    start->cv.notify_one();
    // A crash on this thread (a stack overflow too) still reaches the crash handler.
    vesku::platform::AlternateSignalStack alternate;
    thread->Run();
    return nullptr;
}

HANDLE StartThread(std::function<DWORD()> body, DWORD flags, DWORD* threadId) {
    if ((flags & CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto start = std::make_shared<Start>();
    start->thread = std::make_shared<Thread>(std::move(body));
    // Inserted before the thread exists, so a failure here needs no running thread to be undone.
    HANDLE handle = vesku::platform::InsertHandle(start->thread);
    if (handle == nullptr) {
        return nullptr;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins these threads, so the system must reclaim each one when it ends.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    // pthread_create passes a single raw pointer, so the reference travels in a heap box.
    // ThreadMain frees the box once the thread has started; the failure branch below frees it
    // otherwise.
    auto* handedOver = new std::shared_ptr<Start>(start);
    const int rc = pthread_create(&id, &attributes, ThreadMain, handedOver);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete handedOver;
        CloseHandle(handle);
        // pthread_create returns its error instead of setting errno. It is mapped after
        // CloseHandle so that nothing the close does can replace it.
        vesku::platform::SetLastErrorFromErrno(rc);
        return nullptr;
    }
    // The id must be known when the creator returns; the new thread reports it first thing.
    std::unique_lock lock(start->mutex);
    // Testing the id covers both a notification sent before this wait began and a spurious
    // wake-up.
    start->cv.wait(lock, [&] { return start->id != 0; });
    if (threadId != nullptr) {
        *threadId = start->id;
    }
    return handle;
}

}  // namespace

// The security attributes and stack size are ignored. On failure *threadId is left as it was.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    DWORD* threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return StartThread([start, parameter] { return start(parameter); }, flags, threadId);
}

uintptr_t _beginthreadex(void*, unsigned, unsigned (*start)(void*), void* argument, unsigned flags,
                         unsigned* threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Received in a local because the caller's pointer is to unsigned, not DWORD, and copied out
    // only on success.
    DWORD id = 0;
    HANDLE handle = StartThread([start, argument] { return static_cast<DWORD>(start(argument)); }, flags, &id);
    if (handle != nullptr && threadId != nullptr) {
        *threadId = id;
    }
    return reinterpret_cast<uintptr_t>(handle);
}

DWORD GetCurrentThreadId() {
    // Cached per thread, so the system call is made once in each thread.
    thread_local const auto id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
    const auto thread = vesku::platform::LookupHandleAs<Thread>(handle);
    if (!thread || exitCode == nullptr) {
        // When both arguments are bad, the handle error wins.
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = thread->ExitCode();
    return TRUE;
}

namespace vesku::platform {

void SetCurrentThreadName(const char* name) {
    if (name == nullptr) {
        return;
    }
    // Looks at 16 bytes at most, enough to tell that a name is too long. With 14 ASCII letters and
    // a two-byte character, the cut at 15 would split the character; name[15] is a continuation
    // byte, so the length drops to 14.
    size_t length = strnlen(name, kMaxThreadNameBytes + 1);
    if (length > kMaxThreadNameBytes) {
        length = kMaxThreadNameBytes;
        // Back up over UTF-8 continuation bytes so the cut falls between characters.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    // Zero-filled and one byte longer than the limit, so the copy is terminated at every length.
    char cut[kMaxThreadNameBytes + 1] = {};
    memcpy(cut, name, length);
    pthread_setname_np(pthread_self(), cut);
}

void GetCurrentThreadNameForTesting(char (&name)[16]) {
    // The array reference keeps sizeof at 16, the full buffer, where a plain pointer would give
    // the pointer's size.
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        name[0] = '\0';
    }
}

}  // namespace vesku::platform
