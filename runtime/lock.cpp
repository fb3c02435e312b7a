#include "runtime/lock.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/error.h"

CJUXLockGuard::CJUXLockGuard(CJUXCriticalSection* section) : m_section(section) {
    if (m_section != nullptr) {
        m_section->Enter();
        m_count = 1;
    }
}

CJUXLockGuard::~CJUXLockGuard() {
    while (m_count > 0) {
        Leave();
    }
}

void CJUXLockGuard::Leave() {
    if (m_count > 0) {
        --m_count;
        m_section->Leave();
    }
}

void CJUXLockGuard::Enter() {
    if (m_section != nullptr) {
        m_section->Enter();
        ++m_count;
    }
}

CJUXEvent::CJUXEvent(bool manualReset, bool initialState)
    : m_handle(CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr)) {}

CJUXEvent::~CJUXEvent() { JUXCloseHandle(m_handle); }

bool CJUXEvent::Set() { return SetEvent(m_handle) != FALSE; }

bool CJUXEvent::Reset() { return ResetEvent(m_handle) != FALSE; }

DWORD CJUXEvent::Wait(DWORD timeoutMs) {
    const DWORD result = WaitForSingleObject(m_handle, timeoutMs);
    return result == WAIT_OBJECT_0 ? 0 : JUXWaitResultToError(result);
}

void JUXCloseHandle(HANDLE handle) {
    if (handle != nullptr) {
        CloseHandle(handle);
    }
}

// --- CJUXRWLock -------------------------------------------------------------------------------

namespace {

// How long a reader waits out a writer, and a writer its readers, before sleeping: holds here last a few
// instructions to a few microseconds, and a sleep and its wake-up cost several microseconds each, with
// every reader that meets a waiting writer joining the sleep.
constexpr int kSpinTries = 1024;

}  // namespace

bool CJUXRWLock::LockRead() {
    uint64_t state = m_state.load(std::memory_order_relaxed);
    for (int tries = 0;;) {
        if (Writers(state) == 0) {
            if (m_state.compare_exchange_weak(state, state + kReader, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                return true;
            }
            continue;
        }
        if (++tries > kSpinTries) break;
        JUXSpinPause();
        state = m_state.load(std::memory_order_relaxed);
    }
    Lock lock = TakeMutex();
    TakeRead(lock);
    return true;
}

void CJUXRWLock::TakeRead(Lock& lock) {
    // W grows only under the mutex, which the caller holds: a 0 seen here stays 0.
    if (Writers(m_state.load(std::memory_order_relaxed)) == 0) {
        m_state.fetch_add(kReader, std::memory_order_acquire);
    } else {
        WaitRead(lock);
    }
}

void CJUXRWLock::WaitRead(Lock& lock) {
    ++m_waitingReaders;
    m_readersCv.wait(lock, [this] { return Writers(m_state.load(std::memory_order_seq_cst)) == 0; });
    --m_waitingReaders;
    m_state.fetch_add(kReader, std::memory_order_acquire);
}

void CJUXRWLock::UnlockRead() {
    const uint64_t before = m_state.fetch_sub(kReader, std::memory_order_seq_cst);
    if (Readers(before) == 1 && Writers(before) != 0 && m_sleepingWriters.load(std::memory_order_seq_cst) != 0) {
        // The last reader hands over to a sleeping writer (a spinning one sees R fall). The writer counts
        // itself asleep and tests R under the mutex before it sleeps, so either this reader sees it
        // counted or it sees R at 0, and a wake-up given under the mutex cannot fall between its test
        // and its sleep.
        Lock lock = TakeMutex();
        m_writersCv.notify_one();
    }
}

bool CJUXRWLock::LockWrite() {
    Lock lock = TakeMutex();
    TakeWrite(lock);
    return true;
}

void CJUXRWLock::TakeWrite(Lock& lock) {
    uint64_t free = 0;
    if (m_state.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        m_writerActive = true;
    } else {
        WaitWrite(lock);
    }
}

void CJUXRWLock::WaitWrite(Lock& lock, bool counted) {
    if (!counted) m_state.fetch_add(kWriter, std::memory_order_relaxed);  // new readers wait from here on
    ++m_waitingWriters;
    if (!TryClaimWrite()) {
        // No reader can enter now, and the holders in the way leave within instructions: wait for that
        // before sleeping, with the mutex let go so that they can pass.
        lock.unlock();
        for (int tries = 0; tries < kSpinTries; ++tries) {
            if (TryClaimWrite()) {
                --m_waitingWriters;
                return;
            }
            JUXSpinPause();
        }
        Relock(lock);
        ++m_sleepingWriters;
        m_writersCv.wait(lock, [this] { return TryClaimWrite(); });
        --m_sleepingWriters;
    }
    --m_waitingWriters;
}

bool CJUXRWLock::TryClaimWrite() {
    if (m_writerActive.load(std::memory_order_seq_cst) || Readers(m_state.load(std::memory_order_seq_cst)) != 0) {
        return false;
    }
    bool active = false;
    if (!m_writerActive.compare_exchange_strong(active, true, std::memory_order_seq_cst)) return false;
    if (Readers(m_state.load(std::memory_order_seq_cst)) == 0) return true;
    // A recursive writer that just left kept reads it took inside its hold: they count again.
    m_writerActive.store(false, std::memory_order_seq_cst);
    return false;
}

void CJUXRWLock::UpgradeToWrite(Lock& lock) {
    // The read goes and W counts the writer in one step.
    m_state.fetch_add(kWriter - kReader, std::memory_order_acq_rel);
    WaitWrite(lock, true);
}

void CJUXRWLock::UpgradeInPlaceOrWait(Lock& lock) {
    uint64_t state = m_state.load(std::memory_order_relaxed);
    bool active = false;
    // The only reader: its read becomes the write hold at once. The hold is claimed first, so that a
    // writer waiting without the mutex cannot take it between the count's change and the claim.
    if (Readers(state) == 1 && m_writerActive.compare_exchange_strong(active, true, std::memory_order_seq_cst)) {
        while (Readers(state) == 1) {
            if (m_state.compare_exchange_weak(state, state - kReader + kWriter, std::memory_order_seq_cst,
                                              std::memory_order_relaxed)) {
                return;
            }
        }
        m_writerActive.store(false, std::memory_order_seq_cst);
    }
    UpgradeToWrite(lock);
}

void CJUXRWLock::UnlockWrite() {
    // Cleared before W drops: once W is 0 a new writer may take the lock and set it again.
    m_writerActive = false;
    const uint64_t before = m_state.fetch_sub(kWriter, std::memory_order_seq_cst);
    if (m_sleepingWriters.load(std::memory_order_seq_cst) == 0 &&
        m_waitingReaders.load(std::memory_order_seq_cst) == 0) {
        return;  // nobody sleeps: a writer or reader counting itself in from now on sees the lock free
    }
    Lock lock = TakeMutex();
    AfterWriterLeft(Writers(before) - 1);
}

void CJUXRWLock::AfterWriterLeft(int32_t writers) {
    if (writers > 0) {
        // Writers first: the readers keep waiting while W is not 0.
        m_writersCv.notify_one();
    } else if (m_waitingReaders > 0) {
        m_readersCv.notify_all();
    }
}

CJUXRWLock::Lock CJUXRWLock::TakeMutex() {
    Lock lock(m_mutex, std::defer_lock);
    Relock(lock);
    return lock;
}

void CJUXRWLock::Relock(Lock& lock) {
    for (int tries = 0; tries < kSpinTries; ++tries) {
        if (lock.try_lock()) return;
        JUXSpinPause();
    }
    lock.lock();
}

JUXRWLockView CJUXRWLock::ViewForTesting() const {
    std::lock_guard lock(m_mutex);
    const uint64_t state = m_state.load(std::memory_order_acquire);
    return JUXRWLockView{Writers(state), Readers(state), m_waitingReaders.load(), m_waitingWriters.load(),
                         m_writerActive.load()};
}

// --- CJUXRecursiveRWLock ----------------------------------------------------------------------

namespace {

// One count of a thread: which lock (its serial; 0 while the entry is free) and how many holds.
struct HoldEntry {
    std::atomic<uint64_t> lock{0};
    std::atomic<int32_t> count{0};
};

struct HoldBlock {
    static constexpr int kEntries = 8;
    HoldEntry entries[kEntries];
    std::atomic<HoldBlock*> next{nullptr};
};

class ThreadHolds;

// The tables of the living threads by thread id, so that tests can read another thread's counts.
std::mutex& RegistryMutex() {
    static auto* mutex = new std::mutex;  // never destroyed: threads may end during static destruction
    return *mutex;
}

std::unordered_map<DWORD, ThreadHolds*>& Registry() {
    static auto* registry = new std::unordered_map<DWORD, ThreadHolds*>;
    return *registry;
}

// The calling thread's counts: blocks of entries that only this thread changes; an entry whose count
// fell to 0 is free for the next lock.
class ThreadHolds {
public:
    ThreadHolds() : m_threadId(GetCurrentThreadId()) {
        std::lock_guard lock(RegistryMutex());
        Registry()[m_threadId] = this;
    }
    ~ThreadHolds() {
        {
            std::lock_guard lock(RegistryMutex());
            auto found = Registry().find(m_threadId);
            if (found != Registry().end() && found->second == this) Registry().erase(found);
        }
        HoldBlock* block = m_first.next.load(std::memory_order_relaxed);
        while (block != nullptr) {
            HoldBlock* next = block->next.load(std::memory_order_relaxed);
            delete block;
            block = next;
        }
    }
    ThreadHolds(const ThreadHolds&) = delete;
    ThreadHolds& operator=(const ThreadHolds&) = delete;

    // The entry of lock `serial`; with `claim` a free one is taken when there is none (null only when
    // memory is short), else null.
    HoldEntry* Find(uint64_t serial, bool claim) {
        HoldEntry* free = nullptr;
        HoldBlock* last = &m_first;
        for (HoldBlock* block = &m_first; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
            for (HoldEntry& entry : block->entries) {
                const uint64_t lock = entry.lock.load(std::memory_order_relaxed);
                if (lock == serial) return &entry;
                if (lock == 0 && free == nullptr) free = &entry;
            }
            last = block;
        }
        if (!claim) return nullptr;
        if (free == nullptr) {
            auto* block = new (std::nothrow) HoldBlock;
            if (block == nullptr) return nullptr;
            last->next.store(block, std::memory_order_release);
            free = &block->entries[0];
        }
        free->lock.store(serial, std::memory_order_relaxed);
        return free;
    }

    // The count of lock `serial` as another thread sees it; the caller holds the registry's lock.
    int32_t CountOf(uint64_t serial) const {
        for (const HoldBlock* block = &m_first; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
            for (const HoldEntry& entry : block->entries) {
                if (entry.lock.load(std::memory_order_relaxed) == serial) {
                    return entry.count.load(std::memory_order_relaxed);
                }
            }
        }
        return 0;
    }

private:
    const DWORD m_threadId;
    HoldBlock m_first;
};

ThreadHolds& Holds() {
    thread_local ThreadHolds holds;
    return holds;
}

// Sets the entry's count, freeing the entry when it falls to 0.
void SetCount(HoldEntry* entry, int32_t count) {
    entry->count.store(count, std::memory_order_relaxed);
    if (count == 0) entry->lock.store(0, std::memory_order_relaxed);
}

std::atomic<uint64_t> g_lockSerials{0};

}  // namespace

CJUXRecursiveRWLock::CJUXRecursiveRWLock() : m_serial(g_lockSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

CJUXRecursiveRWLock::~CJUXRecursiveRWLock() = default;

bool CJUXRecursiveRWLock::LockRead(DWORD) {
    HoldEntry* entry = Holds().Find(m_serial, true);
    if (entry == nullptr) return false;
    const int32_t holds = entry->count.load(std::memory_order_relaxed);
    if (holds == 0) CJUXRWLock::LockRead();  // else inside the thread's own read or write hold
    SetCount(entry, holds + 1);
    return true;
}

void CJUXRecursiveRWLock::UnlockRead(DWORD) {
    HoldEntry* entry = Holds().Find(m_serial, false);
    const int32_t holds = entry == nullptr ? 0 : entry->count.load(std::memory_order_relaxed);
    if (holds <= 0) return;  // not held: nothing to release
    SetCount(entry, holds - 1);
    if (holds == 1) CJUXRWLock::UnlockRead();
}

bool CJUXRecursiveRWLock::LockWrite(DWORD) {
    HoldEntry* entry = Holds().Find(m_serial, true);
    if (entry == nullptr) return false;
    const int32_t holds = entry->count.load(std::memory_order_relaxed);
    if (holds < kWriteUnit) {
        Lock lock = TakeMutex();
        if (holds > 0) {
            UpgradeInPlaceOrWait(lock);
        } else {
            TakeWrite(lock);
        }
    }
    SetCount(entry, holds + kWriteUnit);
    return true;
}

void CJUXRecursiveRWLock::UnlockWrite(DWORD) {
    HoldEntry* entry = Holds().Find(m_serial, false);
    const int32_t holds = entry == nullptr ? 0 : entry->count.load(std::memory_order_relaxed);
    if (holds < kWriteUnit) return;  // no write hold to release
    const int32_t left = holds - kWriteUnit;
    SetCount(entry, left);
    if (left >= kWriteUnit) return;  // still inside an outer write hold
    Lock lock = TakeMutex();
    if (left == 0) {
        m_writerActive = false;
        const uint64_t before = m_state.fetch_sub(kWriter, std::memory_order_seq_cst);
        AfterWriterLeft(Writers(before) - 1);
    } else {
        // The thread keeps the reads it took inside: they count as an ordinary read again, before the
        // hold is given up, so that a writer claiming it sees them.
        const uint64_t before = m_state.fetch_add(kReader - kWriter, std::memory_order_seq_cst);
        m_writerActive = false;
        if (Writers(before) == 1 && m_waitingReaders > 0) m_readersCv.notify_all();
    }
}

int32_t CJUXRecursiveRWLock::HoldCountForTesting(DWORD threadId) const {
    std::lock_guard lock(RegistryMutex());
    auto found = Registry().find(threadId);
    return found == Registry().end() ? 0 : found->second->CountOf(m_serial);
}
