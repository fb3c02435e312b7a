#include "runtime/system/lock.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/base/event.h"
#include "platform/process/thread.h"
#include "runtime/system/error.h"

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

CJUXRWLock::Slot& CJUXRWLock::MySlot() {
    static std::atomic<uint32_t> nextSlot{0};
    thread_local const uint32_t mine = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return m_slots[mine];
}

int64_t CJUXRWLock::Readers() const {
    int64_t readers = 0;
    for (const Slot& slot : m_slots) readers += slot.readers.load(std::memory_order_seq_cst);
    return readers;
}

bool CJUXRWLock::LockRead() {
    Slot& slot = MySlot();
    uint64_t state = m_state.load(std::memory_order_relaxed);
    for (int tries = 0;;) {
        // The slot is touched only when the way looks free: a writer reading the slots would otherwise
        // find the line of every reader that waits on it moved away.
        if (Writers(state) == 0 && TryEnterRead(slot, false)) return true;
        if (++tries > kSpinTries) break;
        JUXSpinPause();
        state = m_state.load(std::memory_order_relaxed);
    }
    Lock lock = TakeMutex();
    ++m_waitingReaders;
    m_readersCv.wait(lock, [this, &slot] { return TryEnterRead(slot, true); });
    --m_waitingReaders;
    return true;
}

bool CJUXRWLock::TryEnterRead(Slot& slot, bool mutexHeld) {
    // Counted first, looked at after: a writer counts itself in W before it reads the slots, so either it
    // sees this reader or this reader sees it.
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (Writers(m_state.load(std::memory_order_seq_cst)) == 0) return true;
    LeaveSlot(slot, mutexHeld);
    return false;
}

void CJUXRWLock::UnlockRead() { LeaveSlot(MySlot(), false); }

void CJUXRWLock::LeaveSlot(Slot& slot, bool mutexHeld) {
    slot.readers.fetch_sub(1, std::memory_order_seq_cst);
    if (Writers(m_state.load(std::memory_order_seq_cst)) == 0 || m_sleepingWriters.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    // A writer sleeps, and this may have been the last reader in its way (a spinning one sees the count
    // fall). The writer counts itself asleep and reads the slots under the mutex before it sleeps, so
    // either this reader sees it counted or it sees the slot fall, and a wake-up given under the mutex
    // cannot fall between its test and its sleep.
    if (mutexHeld) {
        m_writersCv.notify_one();
    } else {
        Lock lock = TakeMutex();
        m_writersCv.notify_one();
    }
}

bool CJUXRWLock::LockWrite() {
    TakeWrite();
    return true;
}

void CJUXRWLock::TakeWrite() {
    m_state.fetch_add(kWriter, std::memory_order_seq_cst);  // new readers wait from here on
    WaitWrite();
}

void CJUXRWLock::WaitWrite() {
    // No reader can enter now, and the holders in the way leave within instructions: wait for that
    // before sleeping.
    for (int tries = 0; tries < kSpinTries; ++tries) {
        if (TryClaimWrite()) return;
        JUXSpinPause();
    }
    Lock lock = TakeMutex();
    ++m_sleepingWriters;
    m_writersCv.wait(lock, [this] { return TryClaimWrite(); });
    --m_sleepingWriters;
}

bool CJUXRWLock::TryClaimWrite(int64_t ownReads) {
    // The word is read before the slots: a recursive writer that leaves keeping its reads counts them in
    // its slot before it clears A, so a clear A seen here means those reads are seen too. The claim count
    // makes the swap fail when the hold was claimed and given up in between, after the slots were read.
    uint64_t state = m_state.load(std::memory_order_seq_cst);
    while (!Active(state)) {
        if (Readers() != ownReads) return false;
        const uint64_t claimed = (state & ~kClaims) | kActive | ((state + 1) & kClaims);
        if (m_state.compare_exchange_weak(state, claimed, std::memory_order_seq_cst)) return true;
    }
    return false;
}

void CJUXRWLock::UpgradeInPlaceOrWait() {
    m_state.fetch_add(kWriter, std::memory_order_seq_cst);  // no reader enters from here on
    Slot& slot = MySlot();
    // The only reader: its read becomes the write hold at once. The hold is claimed while the read still
    // counts, so that no other waiting writer can take it in between.
    const bool inPlace = TryClaimWrite(1);
    // Given up either way: as the hold, or to wait. Should the slots fall to 0 by it, no sleeping writer
    // needs waking: this writer, counted in W, claims the hold or sees who has it and will wake it.
    slot.readers.fetch_sub(1, std::memory_order_seq_cst);
    if (!inPlace) WaitWrite();
}

void CJUXRWLock::UnlockWrite() { AfterWriterLeft(m_state.fetch_sub(kWriter | kActive, std::memory_order_seq_cst)); }

void CJUXRWLock::AfterWriterLeft(uint64_t before) {
    const int32_t writers = Writers(before) - 1;
    if (m_sleepingWriters.load(std::memory_order_seq_cst) == 0 &&
        (writers > 0 || m_waitingReaders.load(std::memory_order_seq_cst) == 0)) {
        return;  // nobody sleeps who may go next: a thread counting itself in from now on sees the change
    }
    Lock lock = TakeMutex();
    if (writers > 0) {
        // Writers first: the readers keep waiting while W is not 0. A woken writer that finds the hold
        // taken by one that never slept sleeps again, and that one wakes it as it leaves.
        m_writersCv.notify_one();
    } else if (m_waitingReaders.load(std::memory_order_seq_cst) > 0) {
        m_readersCv.notify_all();
    }
}

CJUXRWLock::Lock CJUXRWLock::TakeMutex() {
    Lock lock(m_mutex, std::defer_lock);
    for (int tries = 0; tries < kSpinTries; ++tries) {
        if (lock.try_lock()) return lock;
        JUXSpinPause();
    }
    lock.lock();
    return lock;
}

JUXRWLockView CJUXRWLock::ViewForTesting() const {
    std::lock_guard lock(m_mutex);
    const uint64_t state = m_state.load(std::memory_order_acquire);
    const int32_t writers = Writers(state);
    return JUXRWLockView{writers, static_cast<int32_t>(Readers()), m_waitingReaders.load(),
                         writers - (Active(state) ? 1 : 0), Active(state)};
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
    if (holds == 0) {
        TakeWrite();
    } else if (holds < kWriteUnit) {
        UpgradeInPlaceOrWait();
    }  // else inside the thread's own write hold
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
    if (left == 0) {
        CJUXRWLock::UnlockWrite();
        return;
    }
    // The thread keeps the reads it took inside: they count as an ordinary read again before the hold is
    // given up, so that a writer claiming it sees them.
    MySlot().readers.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t before = m_state.fetch_sub(kWriter | kActive, std::memory_order_seq_cst);
    if (Writers(before) == 1 && m_waitingReaders.load(std::memory_order_seq_cst) > 0) {
        Lock lock = TakeMutex();
        m_readersCv.notify_all();
    }
}

int32_t CJUXRecursiveRWLock::HoldCountForTesting(DWORD threadId) const {
    std::lock_guard lock(RegistryMutex());
    auto found = Registry().find(threadId);
    return found == Registry().end() ? 0 : found->second->CountOf(m_serial);
}
