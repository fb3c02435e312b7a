// Library threads and the per-thread callbacks of the runtime.
//
// Every long-lived thread of the program is a CJUXThread. Its common procedure names the thread
// (the system keeps 15 bytes; the object keeps the whole name for the crash-dump writer), makes
// the object reachable from the thread (CJUXThread::GetCurrent), runs the registered init
// callbacks in registration order, then Run when all succeeded, and finally every registered
// cleanup callback, last registered first (also after a failed init, and also pairs registered
// after the thread started).
//
// The callback table holds up to 256 init and 256 cleanup callbacks, filled from the front and
// never removed. Its entries and counts are atomics: the TLS library registers its cleanup while
// threads run. Registrations are serialised among themselves; readers take no lock.
#pragma once

#include <atomic>

#include "platform/base/types.h"

using JUXThreadInitCallback = bool (*)();
using JUXThreadCleanupCallback = void (*)();

inline constexpr int kJUXThreadCallbackSlots = 256;

// Registers an init and/or a cleanup callback (either may be null). False, and nothing
// registered, when a given callback's array is full.
bool JUXRegisterThreadCallbacks(JUXThreadInitCallback init, JUXThreadCleanupCallback cleanup);

// Runs every registered cleanup callback, the last registered first.
void JUXRunThreadCleanup();

// Runs the init callbacks in order up to the first that fails; true when all succeeded.
bool JUXRunThreadInit();

// Names the calling thread for the system and debuggers (cut to 15 bytes there).
void JUXSetThreadName(const char* name);

class CJUXThread {
public:
    using ThreadFunction = void (*)(void* userData);

    // `name` is not owned and must outlive the thread (subclasses pass a literal).
    explicit CJUXThread(const char* name = nullptr, ThreadFunction function = nullptr, void* userData = nullptr);
    // Closes the thread handle; neither stops nor waits for the thread: the owner stops it by
    // the subclass's own means and waits for Handle() first.
    virtual ~CJUXThread();
    CJUXThread(const CJUXThread&) = delete;
    CJUXThread& operator=(const CJUXThread&) = delete;

    // The thread's work; the default calls the stored function with the stored user data.
    virtual void Run();

    // Starts the thread. Again only once the previous run has ended (its handle is then closed); false
    // while it still runs, and (handle null) when the system cannot create the thread.
    bool Start();

    // The calling thread's object, or null for a thread not started through Start.
    static CJUXThread* GetCurrent();

    DWORD ThreadId() const { return m_threadId.load(std::memory_order_acquire); }
    HANDLE Handle() const { return m_handle.load(std::memory_order_acquire); }
    const char* Name() const { return m_name; }

protected:
    const char* m_name;

private:
    static unsigned ThreadProc(void* self);

    ThreadFunction m_function;
    void* m_userData;
    std::atomic<DWORD> m_threadId{0};
    std::atomic<HANDLE> m_handle{nullptr};
};
