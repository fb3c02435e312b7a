// The runtime's locks: CJUXCriticalSection with its guard CJUXLockGuard, the event CJUXEvent, the
// writer-preferring reader-writer lock CJUXRWLock and its per-thread re-entrant form
// CJUXRecursiveRWLock with the guards that release it.
//
// Reader-writer model. The active readers are counted in slots, each on a cache line of its own, a
// thread always in the same one: a reader counts itself in its slot and then looks at the lock's word, so
// that readers of different threads share no line that any of them writes. The word holds W, the writers
// active or waiting, A, the flag of the writer that holds the lock, and the number of times the hold was
// claimed (so that a writer's claim fails when the hold changed hands since it looked). A reader whose
// turn it is (W is 0) enters with one atomic add on its slot and leaves with one atomic subtraction; one
// that finds W counted takes its count back and waits. A writer counts itself in W with one atomic add
// (from then on no reader enters), and once no slot counts a reader and A is clear it claims the hold with
// one compare-and-swap; it leaves by taking W and A away in one atomic subtraction. The mutex and the two
// condition variables (readers, writers) serve only those that sleep, and the wake-ups: a thread waits a
// while before it sleeps, and a thread leaving takes the mutex only when someone sleeps. Writers are
// preferred: a new reader waits while any writer is active or waiting; a waiting writer gets the lock when
// the last reader or the active writer leaves, before any reader; only when no writer is left may the
// waiting readers enter, and the sleeping ones are released together. Among several waiting writers the
// order is unspecified.
//
// The recursive form counts holds per thread: a thread's count holds its read holds in units of 1 and
// its write holds in units of 0x10000. A thread that holds reads and asks for a write is upgraded (at
// once when it is the only reader, else after the other readers left); its reads count again when its
// write ends. The counts live with the thread that holds (thread-local tables keyed by a serial number
// each lock gets once), entered at a thread's first hold and cleared at its last; only the thread itself
// changes them, so counting takes no lock and a first hold costs no more than the plain lock's. Tests
// read another thread's count through a registry of the threads' tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/base/types.h"

// One step of a spin wait: tells the processor the loop waits on another core's store.
inline void JUXSpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A re-entrant mutual-exclusion lock. Streams and queries derive from it to be lockable.
class CJUXCriticalSection {
public:
    CJUXCriticalSection() = default;
    // With a spin count, Enter tries that many times before it blocks: for a lock that is held for a few
    // instructions at a time by threads that meet often, where sleeping and being woken cost far more
    // than the wait.
    explicit CJUXCriticalSection(int32_t spinCount) : m_spinCount(spinCount) {}
    CJUXCriticalSection(const CJUXCriticalSection&) = delete;
    CJUXCriticalSection& operator=(const CJUXCriticalSection&) = delete;
    virtual ~CJUXCriticalSection() = default;

    void Enter() {
        for (int32_t i = 0; i < m_spinCount; ++i) {
            if (m_mutex.try_lock()) return;
            JUXSpinPause();
        }
        m_mutex.lock();
    }
    void Leave() { m_mutex.unlock(); }
    bool TryEnter() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
    int32_t m_spinCount = 0;
};

// The scoped lock: enters the section (when not null) and leaves it as often as it was entered
// through the guard. Code may leave early or re-enter through the guard.
class CJUXLockGuard {
public:
    explicit CJUXLockGuard(CJUXCriticalSection* section);
    ~CJUXLockGuard();
    CJUXLockGuard(const CJUXLockGuard&) = delete;
    CJUXLockGuard& operator=(const CJUXLockGuard&) = delete;

    // Leave: count minus one, leave the section. Enter: count plus one, enter it again.
    void Leave();
    void Enter();
    int32_t Count() const { return m_count; }

private:
    CJUXCriticalSection* m_section;
    int32_t m_count = 0;
};

// An unnamed event over the platform's events; the handle is null after a failed creation.
class CJUXEvent {
public:
    CJUXEvent(bool manualReset, bool initialState);
    ~CJUXEvent();
    CJUXEvent(const CJUXEvent&) = delete;
    CJUXEvent& operator=(const CJUXEvent&) = delete;

    bool Set();
    bool Reset();
    // 0 when signalled, JUX_E_TIMEOUT when `timeoutMs` passed first (INFINITE never), else the
    // last system error or JUX_E_UNEXPECTED.
    DWORD Wait(DWORD timeoutMs);
    HANDLE Handle() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Closes `handle` when it is not null.
void JUXCloseHandle(HANDLE handle);

// A consistent copy of a reader-writer lock's counters, for tests.
struct JUXRWLockView {
    int32_t writers;         // W: active or waiting
    int32_t readers;         // R: active
    int32_t waitingReaders;  // WR
    int32_t waitingWriters;
    bool writerActive;
};

class CJUXRWLock {
public:
    CJUXRWLock() = default;
    CJUXRWLock(const CJUXRWLock&) = delete;
    CJUXRWLock& operator=(const CJUXRWLock&) = delete;

    // Both lock calls block until granted and return true (waits cannot fail).
    bool LockRead();
    void UnlockRead();
    bool LockWrite();
    void UnlockWrite();

    JUXRWLockView ViewForTesting() const;

protected:
    using Lock = std::unique_lock<std::mutex>;

    // One slot per 64-byte line; threads beyond kSlots share slots, which stays correct, only slower.
    static constexpr int kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<int64_t> readers{0};
    };

    static constexpr uint64_t kClaims = (uint64_t{1} << 31) - 1;
    static constexpr uint64_t kActive = uint64_t{1} << 31;
    static constexpr uint64_t kWriter = uint64_t{1} << 32;
    static int32_t Writers(uint64_t state) { return static_cast<int32_t>(state >> 32); }
    static bool Active(uint64_t state) { return (state & kActive) != 0; }

    // The calling thread's slot.
    Slot& MySlot();
    // The readers counted over all slots.
    int64_t Readers() const;
    // Takes back the count a reader put in `slot` and wakes a sleeping writer that may be next. With
    // `mutexHeld` the caller holds m_mutex.
    void LeaveSlot(Slot& slot, bool mutexHeld);

    // A read hold while no writer is active or waiting; false, with nothing taken, otherwise. With
    // `mutexHeld` the caller holds m_mutex.
    bool TryEnterRead(Slot& slot, bool mutexHeld);
    // Steps for the recursive form.
    // W plus one, then waits for the write hold.
    void TakeWrite();
    // A writer already counted in W waits for the write hold.
    void WaitWrite();
    // A writer counted in W takes the hold when no other writer has it and the slots count `ownReads`
    // readers (the caller's own).
    bool TryClaimWrite(int64_t ownReads = 0);
    // The caller holds one read: the write hold at once when it is the only reader, else it gives its read
    // up and waits for the write hold.
    void UpgradeInPlaceOrWait();
    // A writer left: `before` is the word it changed. Wakes whoever sleeps and is next.
    void AfterWriterLeft(uint64_t before);
    // m_mutex, tried a while before sleeping on it: it is held for a few instructions at a time.
    Lock TakeMutex();

    Slot m_slots[kSlots];
    // Written only by writers; readers load it and keep it in their caches between writes.
    alignas(64) std::atomic<uint64_t> m_state{0};  // claims in bits 0-30, A in bit 31, W in the high half
    alignas(64) mutable std::mutex m_mutex;
    std::condition_variable m_readersCv;
    std::condition_variable m_writersCv;
    // The sleepers, counted under m_mutex before they test the lock a last time; read without the mutex
    // by those leaving. Sequentially consistent with the slots and m_state, so that either the leaver
    // sees the sleeper or the sleeper sees the leaver's change.
    std::atomic<int32_t> m_waitingReaders{0};
    std::atomic<int32_t> m_sleepingWriters{0};
};

class CJUXRecursiveRWLock : public CJUXRWLock {
public:
    static constexpr int32_t kWriteUnit = 0x10000;

    CJUXRecursiveRWLock();
    ~CJUXRecursiveRWLock();

    // `threadId` is the caller's own GetCurrentThreadId (the calling thread's table is used). Lock calls
    // return true when granted; false only when the thread's hold table cannot grow (memory), with nothing
    // taken.
    bool LockRead(DWORD threadId);
    void UnlockRead(DWORD threadId);
    bool LockWrite(DWORD threadId);
    void UnlockWrite(DWORD threadId);

    // The thread's hold count (0 when it holds nothing), for tests.
    int32_t HoldCountForTesting(DWORD threadId) const;

private:
    const uint64_t m_serial;  // names the lock in the threads' hold tables; never reused
};

// Release one read (write) hold of the thread when they go out of scope. Built after a
// successful LockRead (LockWrite) of that thread.
class CJUXReadLockGuard {
public:
    CJUXReadLockGuard(CJUXRecursiveRWLock* lock, DWORD threadId) : m_lock(lock), m_threadId(threadId) {}
    ~CJUXReadLockGuard() { m_lock->UnlockRead(m_threadId); }
    CJUXReadLockGuard(const CJUXReadLockGuard&) = delete;
    CJUXReadLockGuard& operator=(const CJUXReadLockGuard&) = delete;

private:
    CJUXRecursiveRWLock* m_lock;
    DWORD m_threadId;
};

class CJUXWriteLockGuard {
public:
    CJUXWriteLockGuard(CJUXRecursiveRWLock* lock, DWORD threadId) : m_lock(lock), m_threadId(threadId) {}
    ~CJUXWriteLockGuard() { m_lock->UnlockWrite(m_threadId); }
    CJUXWriteLockGuard(const CJUXWriteLockGuard&) = delete;
    CJUXWriteLockGuard& operator=(const CJUXWriteLockGuard&) = delete;

private:
    CJUXRecursiveRWLock* m_lock;
    DWORD m_threadId;
};
