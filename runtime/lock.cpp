#include "runtime/lock.h"

#include "platform/event.h"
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

void CJUXRWLock::TakeRead(Lock& lock) {
    if (m_writers == 0) {
        ++m_readers;
    } else {
        WaitRead(lock);
    }
}

void CJUXRWLock::TakeWrite(Lock& lock) {
    if (m_readers == 0 && m_writers == 0) {
        m_writers = 1;
        m_writerActive = true;
    } else {
        WaitWrite(lock);
    }
}

bool CJUXRWLock::LockRead() {
    Lock lock(m_mutex);
    TakeRead(lock);
    return true;
}

void CJUXRWLock::WaitRead(Lock& lock) {
    ++m_waitingReaders;
    m_readersCv.wait(lock, [this] { return m_writers == 0; });
    --m_waitingReaders;
    ++m_readers;
}

void CJUXRWLock::UnlockRead() {
    Lock lock(m_mutex);
    --m_readers;
    AfterReaderLeft();
}

bool CJUXRWLock::LockWrite() {
    Lock lock(m_mutex);
    TakeWrite(lock);
    return true;
}

void CJUXRWLock::WaitWrite(Lock& lock) {
    ++m_writers;
    ++m_waitingWriters;
    m_writersCv.wait(lock, [this] { return !m_writerActive && m_readers == 0; });
    --m_waitingWriters;
    m_writerActive = true;
}

void CJUXRWLock::UpgradeToWrite(Lock& lock) {
    --m_readers;
    WaitWrite(lock);
}

void CJUXRWLock::UnlockWrite() {
    Lock lock(m_mutex);
    m_writerActive = false;
    --m_writers;
    AfterWriterLeft();
}

void CJUXRWLock::AfterReaderLeft() {
    if (m_readers == 0 && m_writers > 0) {
        m_writersCv.notify_one();
    }
}

void CJUXRWLock::AfterWriterLeft() {
    if (m_writers > 0) {
        // Writers first: the readers keep waiting while W is not 0.
        m_writersCv.notify_one();
    } else if (m_waitingReaders > 0) {
        m_readersCv.notify_all();
    }
}

JUXRWLockView CJUXRWLock::ViewForTesting() const {
    std::lock_guard lock(m_mutex);
    return JUXRWLockView{m_writers, m_readers, m_waitingReaders, m_waitingWriters, m_writerActive};
}

// --- CJUXRecursiveRWLock ----------------------------------------------------------------------

namespace {
constexpr uint32_t kHolderBuckets = 101;
}

CJUXRecursiveRWLock::CJUXRecursiveRWLock() : m_holders(kHolderBuckets, 0) {}

CJUXRecursiveRWLock::~CJUXRecursiveRWLock() = default;

int32_t* CJUXRecursiveRWLock::FindHolds(DWORD threadId) {
    auto it = m_holders.Find(threadId);
    return it.IsEnd() ? nullptr : &it.GetValue();
}

bool CJUXRecursiveRWLock::Insert(DWORD threadId, int32_t count) {
    int32_t* slot = m_holders.Slot(threadId);
    if (slot == nullptr) {
        return false;
    }
    *slot = count;
    return true;
}

void CJUXRecursiveRWLock::Erase(DWORD threadId) { m_holders.Remove(m_holders.Find(threadId)); }

bool CJUXRecursiveRWLock::LockRead(DWORD threadId) {
    Lock lock(m_mutex);
    if (int32_t* holds = FindHolds(threadId)) {
        ++*holds;  // a read inside the thread's own read or write hold
        return true;
    }
    // The entry is made before any wait, so a full table never leaves a hold half taken.
    if (!Insert(threadId, 0)) {
        return false;
    }
    TakeRead(lock);
    *FindHolds(threadId) = 1;
    return true;
}

void CJUXRecursiveRWLock::UnlockRead(DWORD threadId) {
    Lock lock(m_mutex);
    int32_t* holds = FindHolds(threadId);
    if (holds == nullptr || *holds <= 0) {
        return;  // not held: nothing to release
    }
    if (--*holds == 0) {
        Erase(threadId);
        --m_readers;
        AfterReaderLeft();
    }
}

bool CJUXRecursiveRWLock::LockWrite(DWORD threadId) {
    Lock lock(m_mutex);
    int32_t* holds = FindHolds(threadId);
    if (holds != nullptr && *holds >= kWriteUnit) {
        *holds += kWriteUnit;
        return true;
    }
    if (holds != nullptr && *holds > 0) {
        if (m_readers == 1) {
            // The only reader: upgrade in place.
            m_readers = 0;
            ++m_writers;
            m_writerActive = true;
        } else {
            UpgradeToWrite(lock);
        }
        *FindHolds(threadId) += kWriteUnit;
        return true;
    }
    if (!Insert(threadId, 0)) {
        return false;
    }
    TakeWrite(lock);
    *FindHolds(threadId) = kWriteUnit;
    return true;
}

void CJUXRecursiveRWLock::UnlockWrite(DWORD threadId) {
    Lock lock(m_mutex);
    int32_t* holds = FindHolds(threadId);
    if (holds == nullptr || *holds < kWriteUnit) {
        return;  // no write hold to release
    }
    *holds -= kWriteUnit;
    if (*holds == 0) {
        Erase(threadId);
        m_writerActive = false;
        --m_writers;
        AfterWriterLeft();
    } else if (*holds < kWriteUnit) {
        // The thread keeps the reads it took inside: they count as an ordinary read again.
        m_writerActive = false;
        ++m_readers;
        --m_writers;
        if (m_writers == 0 && m_waitingReaders > 0) {
            m_readersCv.notify_all();
        }
    }
}

int32_t CJUXRecursiveRWLock::HoldCountForTesting(DWORD threadId) const {
    std::lock_guard lock(m_mutex);
    auto it = m_holders.Find(threadId);
    return it.IsEnd() ? 0 : it.GetValue();
}
