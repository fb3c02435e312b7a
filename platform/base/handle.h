// Kernel objects behind HANDLE, and the one wait over them.
//
// A HANDLE is a number in one process-wide table that owns a shared reference to its object;
// CloseHandle drops that reference, so an object outlives its last handle while someone else
// (a running thread, the reaper of a child process) still holds it. Stale or foreign handle
// values are refused with ERROR_INVALID_HANDLE instead of being dereferenced.
//
// Waitable objects (events, threads, processes) keep a signalled flag under their own mutex and
// wake waiters through a condition variable. Every timed wait runs on the platform clock
// (ClockWaitUntil): a wait with deadline D ends when the clock reads >= D, so under the fake clock
// only a signal or an advance ends it. The table lock is never held while waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/base/types.h"

#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

namespace vesku::platform {

// Anything a handle can refer to. Later areas (files, registry keys) derive their objects from it.
class KernelObject {
public:
    virtual ~KernelObject() = default;

    // Called by CloseHandle when its handle held the object's last reference: releases what the object
    // holds and reports whether that worked (false with the last error set). A file's close can fail
    // (a network or full file system reports a lost write there), and the caller must hear of it. An
    // object still held elsewhere (a call running on another thread) is released by its destructor
    // when that holder lets go, and a failure there goes unreported.
    virtual bool CloseLastReference() { return true; }
};

// An object with a signalled state that WaitForSingleObject can wait for.
class Waitable : public KernelObject {
public:
    explicit Waitable(bool autoReset, bool signalled = false) : m_autoReset(autoReset), m_signalled(signalled) {}

    // Signals the object: an auto-reset object lets exactly one waiter through and is reset by
    // it; a manual-reset object lets every waiter through until reset.
    void Signal();
    void Reset();
    // Waits until signalled or the clock reads >= deadlineMs (kNoDeadline: forever). Returns
    // WAIT_OBJECT_0 or WAIT_TIMEOUT.
    DWORD WaitUntil(uint64_t deadlineMs);

    // Test-only views: threads inside WaitUntil now, and how often waiters have evaluated their
    // condition in all (once on entry, once more when registered with the clock, then once per
    // signal, notify or clock move that reaches them).
    int WaitersForTesting() const;
    uint64_t ChecksForTesting() const;

private:
    const bool m_autoReset;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled;
    int m_waiters = 0;
    uint64_t m_checks = 0;
};

// Enters `object` in the handle table and returns its new handle (never null, never
// INVALID_HANDLE_VALUE). Null only when the table is full (last error 4, too many open handles).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object of a handle, or null (last error ERROR_INVALID_HANDLE) for an unknown handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// The deadline of a wait of `timeoutMs` from now on the platform clock; INFINITE never ends.
uint64_t DeadlineAfter(DWORD timeoutMs);

// The clock-driven pause: returns after `ms` milliseconds of the platform clock (true), or
// earlier when `stopEvent` (optional) is signalled (false). Every sleep of the program goes
// through here except polls under 10 ms.
bool Pause(DWORD ms, HANDLE stopEvent = nullptr);

// Test-only view of a waitable handle's waiters (0 for anything else).
int WaitersForTesting(HANDLE handle);
uint64_t ChecksForTesting(HANDLE handle);
// The same views of the pause without a stop event (all such pauses share one object).
int PausedThreadsForTesting();
uint64_t PauseChecksForTesting();

}  // namespace vesku::platform

// Waits for a waitable object: WAIT_OBJECT_0 when it is (or becomes) signalled, WAIT_TIMEOUT when
// `timeoutMs` passes first (INFINITE: never), WAIT_FAILED with last error ERROR_INVALID_HANDLE for
// a handle that is not waitable.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);

// Closes a handle; the object lives on while others hold it. FALSE with ERROR_INVALID_HANDLE
// for an unknown handle, and FALSE with the object's error when releasing it failed (the handle is
// closed all the same; see KernelObject::CloseLastReference).
BOOL CloseHandle(HANDLE handle);

// Pauses the calling thread on the platform clock.
void Sleep(DWORD ms);
