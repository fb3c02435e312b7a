#include "runtime/log/log_file_writer.h"

#include <string.h>

#include <chrono>
#include <new>
#include <thread>

#include "platform/base/handle.h"
#include "platform/files/files.h"
#include "platform/process/module_path.h"
#include "platform/time/clock.h"
#include "runtime/system/error.h"

namespace {

constexpr uint64_t kUnitsPerMs = 10000;
constexpr uint64_t kUnitsPerDay = 864000000000ull;

uint64_t UtcNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return vesku::platform::FileTimeToUint64(now);
}

uint64_t LocalNow() { return UtcNow() - static_cast<uint64_t>(JUXGetTimeBias()); }

JUXDateTime DateOf(uint64_t fileTime) {
    JUXDateTime date{};
    JUXFileTimeToSystemTime(&date, vesku::platform::Uint64ToFileTime(fileTime));
    return date;
}

uint64_t FileTimeOf(const JUXDateTime& date) {
    FILETIME time{};
    JUXSystemTimeToFileTime(&time, date);
    return vesku::platform::FileTimeToUint64(time);
}

bool SameDay(const JUXDateTime& a, const JUXDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// A formatted path into text; false when memory is short.
template <class... Args>
bool FormatPath(TJUXStringW& text, JUXFormatStringW<std::type_identity_t<Args>...> format, const Args&... args) {
    int needed = JUXFormatW(nullptr, 0, format, args...);
    WCHAR* buffer = text.GetBuffer(needed);
    if (buffer == nullptr) return false;
    int length = JUXFormatW(buffer, needed, format, args...);
    text.ReleaseBuffer(length);
    return true;
}

// Log lines name the user's files and servers: a missing log file is created as the owner's alone
// before it is opened for appending. False when it is missing and cannot be created.
bool CreateOwnerOnly(const TJUXStringW& path) {
    if (GetFileAttributesW(path.CStr()) != INVALID_FILE_ATTRIBUTES) return true;
    SECURITY_DESCRIPTOR ownerOnly = vesku::platform::kOwnerOnlyDescriptor;
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), &ownerOnly, FALSE};
    HANDLE created = CreateFileW(path.CStr(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_EXISTS;  // another writer won
    CloseHandle(created);
    return true;
}

bool EndsWithSlash(const TJUXStringW& text) { return !text.IsEmpty() && text[text.GetLength() - 1] == u'/'; }

}  // namespace

// ---- CJUXLogWriterThread ----

CJUXLogWriterThread::CJUXLogWriterThread() : CJUXThread("LogFileWriter") {}

CJUXLogWriterThread::~CJUXLogWriterThread() = default;

bool CJUXLogWriterThread::Start() {
    // A writer detached earlier was stopped: attached again, its new thread must not stop at once.
    m_stop.store(false, std::memory_order_release);
    return CJUXThread::Start();
}

JUXLogRecord* CJUXLogWriterThread::Stop() {
    m_stop.store(true, std::memory_order_release);
    m_wake.Set();
    CutRest();
    if (Handle() != nullptr) WaitForSingleObject(Handle(), INFINITE);
    // The thread has ended; what it had not written goes back to the logger.
    return m_current.exchange(nullptr, std::memory_order_acq_rel);
}

bool CJUXLogWriterThread::Post(JUXLogRecord* record) {
    // Under the logger's lock. A writer that is already walking the queue finds the record there.
    if (m_current.load(std::memory_order_acquire) == nullptr) {
        m_current.store(record, std::memory_order_release);
        // A thread still lingering after its last batch finds the record without a wake-up.
        if (m_sleeping.load(std::memory_order_acquire)) m_wake.Set();
    }
    return true;
}

void CJUXLogWriterThread::Flush() {
    if (m_current.load(std::memory_order_acquire) != nullptr) {
        m_flushPending.store(true, std::memory_order_release);
        m_wake.Set();
        CutRest();
    } else {
        m_flushPending.store(false, std::memory_order_release);
    }
}

bool CJUXLogWriterThread::IsIdle() { return !m_flushPending.load(std::memory_order_acquire); }

bool CJUXLogWriterThread::AdvanceCurrent() {
    JUXLoggerContext* context = Context();
    // Under the logger's lock, so that a Post sees either the next record or none, never a record
    // that was just released.
    CJUXLockGuard guard(&context->lock);
    JUXLogRecord* cursor = m_current.load(std::memory_order_acquire);
    bool more = context->ReleaseRecord(this, &cursor);
    m_current.store(cursor, std::memory_order_release);
    return more;
}

int32_t CJUXLogWriterThread::NextBatch(int32_t done) {
    JUXLoggerContext* context = Context();
    // The records to release were last changed by logging threads on other cores: they are fetched for
    // writing before the lock is taken, so that the hold is not spent waiting for them.
    for (int32_t i = 0; i < done; ++i) __builtin_prefetch(m_batch[i], 1);
    JUXLogRecord* record;
    JUXLogRecord* last;
    {
        CJUXLockGuard guard(&context->lock);
        record = m_current.load(std::memory_order_acquire);
        if (done > 0) {
            context->ReleaseRecords(this, &record, done);
            m_current.store(record, std::memory_order_release);
        }
        if (record == nullptr) return 0;
        const uint32_t bit = Bit();
        if (context->bitsInUse != bit) {
            // Other writers may unlink their records next to this one's at any time: the batch is taken
            // under the lock. Queue links change under the lock only; the records taken stay queued,
            // unchanged, until released.
            int32_t count = 0;
            for (; record != nullptr && count < kBatchRecords; record = record->next) {
                if ((record->pendingBits & bit) != 0) m_batch[count++] = record;
            }
            return count;
        }
        last = context->queueTail.load(std::memory_order_relaxed);
    }
    // The only writer: every queued record carries this writer's bit, so no other thread unlinks one of
    // them, and the links from the current record to the tail seen under the lock stay as they are until
    // this thread releases those records (logging threads append after the tail; a writer attached
    // meanwhile is given only later records). The batch is walked without the lock.
    int32_t count = 0;
    for (;;) {
        m_batch[count++] = record;
        if (record == last || count == kBatchRecords) return count;
        record = record->next;
    }
}

bool CJUXLogWriterThread::InBackOff() const {
    uint64_t failure = m_lastFailure.load(std::memory_order_acquire);
    return failure != 0 && UtcNow() - failure <= m_retryDelayMs * kUnitsPerMs;
}

void CJUXLogWriterThread::DropOldRecords() {
    uint64_t now = LocalNow();
    for (;;) {
        JUXLogRecord* record = m_current.load(std::memory_order_acquire);
        if (record == nullptr) return;
        uint64_t stamp = FileTimeOf(record->time);
        if (stamp + m_dropAgeMs * kUnitsPerMs >= now) return;
        if (!AdvanceCurrent()) return;
    }
}

bool CJUXLogWriterThread::IdleWhenDrained() {
    // Under the logger's lock: a Post and a Flush that come between the look at the current record
    // and clearing the flag would otherwise see their flush answered while the line is unwritten.
    CJUXLockGuard guard(&Context()->lock);
    if (m_current.load(std::memory_order_acquire) != nullptr) {
        m_sleeping.store(false, std::memory_order_release);
        return false;
    }
    if (m_flushPending.exchange(false, std::memory_order_acq_rel)) Context()->NoteWriterIdle();
    m_sleeping.store(true, std::memory_order_release);
    return true;
}

void CJUXLogWriterThread::Rest() {
    // Sleeping, not spinning: the logging threads fill the queue meanwhile, and the next batch takes
    // what they queued at once. Posts do not end it (they would cost their threads a wake-up each).
    std::unique_lock<std::mutex> lock(m_restLock);
    m_restCut.wait_for(lock, std::chrono::microseconds(kRestUs), [this] { return m_restCutPending || Stopping(); });
    m_restCutPending = false;
}

void CJUXLogWriterThread::CutRest() {
    {
        std::lock_guard<std::mutex> lock(m_restLock);
        m_restCutPending = true;
    }
    m_restCut.notify_one();
}

void CJUXLogWriterThread::Run() {
    for (;;) {
        while (IdleWhenDrained()) {
            if (Stopping()) return;
            m_wake.Wait(INFINITE);
        }
        // Stopping with lines queued: they are written first, unless the file is failing.
        if (InBackOff()) {
            if (Stopping()) return;
            DropOldRecords();
            DWORD pause = m_retryDelayMs < kPauseMs ? m_retryDelayMs : kPauseMs;
            // A Post or Stop ends the pause early; the loop then looks again.
            vesku::platform::Pause(pause, m_wake.Handle());
            continue;
        }
        if (!Open()) {
            m_lastFailure.store(UtcNow(), std::memory_order_release);
            continue;
        }
        bool written = true;
        for (int32_t count = NextBatch(0); count > 0;) {
            int32_t done = 0;
            written = Write(m_batch, count, &done);
            if (!written) m_lastFailure.store(UtcNow(), std::memory_order_release);
            count = NextBatch(done);
            if (!written) break;
        }
        Close();
        // The file is closed while the thread rests, so the next batch opens it again (and moves it
        // aside on a new day) however closely the lines follow each other.
        // A waiting flush is answered as soon as the queue is drained, without a rest first.
        if (written && !m_flushPending.load(std::memory_order_acquire)) Rest();
    }
}

// ---- CJUXLogFileWriter ----

CJUXLogFileWriter::CJUXLogFileWriter() { SetPath(nullptr, u"Vesku", u"Vesku"); }

CJUXLogFileWriter::~CJUXLogFileWriter() { m_file.Close(); }

void CJUXLogFileWriter::SetPath(const WCHAR* directory, const WCHAR* fileName, const WCHAR* baseName) {
    m_directory.Reset();
    m_path.Reset();
    if (fileName == nullptr) fileName = u"";
    if (baseName == nullptr) baseName = u"";
    if (directory != nullptr && directory[0] != 0) {
        m_directory = TJUXStringW(directory);
        if (!EndsWithSlash(m_directory)) m_directory.AppendChar(u'/');
        DWORD attributes = GetFileAttributesW(m_directory.CStr());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            FormatPath(m_path, u"%s%s.log", m_directory.CStr(), fileName);
        }
    }
    if (m_path.IsEmpty()) {
        // No usable folder: the executable's folder, under the base name.
        TJUXStringW executable;
        m_directory.Reset();
        if (JUXGetModulePath(executable) == 0) {
            int32_t cut = executable.GetLength();
            while (cut > 0 && executable[cut - 1] != u'/') --cut;
            if (cut > 0) {
                m_directory = TJUXStringW(executable.CStr(), cut);
                FormatPath(m_path, u"%s%s.log", m_directory.CStr(), baseName);
            }
        }
    }
    m_baseName = TJUXStringW(baseName);
    m_hasBase = !m_baseName.IsEmpty();
    m_network = m_directory.GetLength() > 1 && m_directory[0] == u'/' && m_directory[1] == u'/';
}

bool CJUXLogFileWriter::Open() {
    Rotate();
    TJUXStringW name;
    if (m_network) {
        JUXDateTime today = DateOf(LocalNow());
        if (!FormatPath(name, u"%s%s_%s%04u%02u%02u.log", m_directory.CStr(), m_networkPart.CStr(), m_baseName.CStr(),
                        today.year, today.month, today.day)) {
            return false;
        }
    } else {
        name = m_path;
    }
    // Nearly every batch finds the file there: one open then, and the owner-only creation only when it
    // is missing (a batch costs a handful of system calls, and a busy host writes many small ones).
    // Appended: another process writing the same file (a second start, the applier) never has its lines
    // overwritten, since each write lands at the end as it is then.
    if (!m_file.Open(name.CStr(), JUX_FILE_OPEN_IF_EXISTS, JUX_FILE_APPEND, FILE_ATTRIBUTE_NORMAL)) {
        const DWORD error = m_file.GetLastError();
        // Any other failure was recorded (and told) by the stream; trying again would tell it twice.
        if (error != JUXMapWin32Error(ERROR_FILE_NOT_FOUND) && error != JUXMapWin32Error(ERROR_PATH_NOT_FOUND))
            return false;
        if (!CreateOwnerOnly(name) ||
            !m_file.Open(name.CStr(), JUX_FILE_OPEN_ALWAYS, JUX_FILE_APPEND, FILE_ATTRIBUTE_NORMAL))
            return false;
    }
    return true;
}

bool CJUXLogFileWriter::Write(JUXLogRecord* const* records, int32_t count, int32_t* done) {
    *done = 0;
    if (m_buffer == nullptr) m_buffer.reset(new (std::nothrow) char[kBufferBytes]);
    const DWORD capacity = m_buffer != nullptr ? kBufferBytes : 0;
    DWORD used = 0;
    for (int32_t i = 0; i < count; ++i) {
        const DWORD length = static_cast<DWORD>(records[i]->narrow.GetLength());
        if (used > 0 && length > capacity - used) {
            if (!WriteRecords(m_buffer.get(), used, records, i, done)) return false;
            used = 0;
        }
        if (length > capacity || capacity == 0) {
            // Longer than the buffer: straight from the record.
            if (!WriteRecords(records[i]->narrow.CStr(), length, records, i + 1, done)) return false;
            continue;
        }
        memcpy(m_buffer.get() + used, records[i]->narrow.CStr(), length);
        used += length;
    }
    return used == 0 || WriteRecords(m_buffer.get(), used, records, count, done);
}

bool CJUXLogFileWriter::WriteRecords(const char* bytes, DWORD size, JUXLogRecord* const* records, int32_t end,
                                     int32_t* done) {
    DWORD written = 0;
    if (m_file.Write(bytes, size, &written) && written == size) {
        *done = end;
        return true;
    }
    // A write that stopped part-way still wrote the lines before the cut; the cut line stays queued.
    for (DWORD left = written; left > 0 && *done < end;) {
        const DWORD length = static_cast<DWORD>(records[*done]->narrow.GetLength());
        if (length > left) break;
        left -= length;
        ++*done;
    }
    return false;
}

void CJUXLogFileWriter::Close() { m_file.Close(); }

void CJUXLogFileWriter::Rotate() {
    if (!m_hasBase || m_network) return;
    JUXDateTime today = DateOf(LocalNow());
    if (today.day == m_lastDay) return;
    m_lastDay = today.day;
    if (m_path.IsEmpty() || GetFileAttributesW(m_path.CStr()) == INVALID_FILE_ATTRIBUTES) return;
    FILETIME written{};
    bool known = m_file.Open(m_path.CStr(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ, FILE_ATTRIBUTE_NORMAL) &&
                 m_file.GetTime(&written);
    m_file.Close();
    if (!known) return;
    JUXDateTime fileDate = DateOf(vesku::platform::FileTimeToUint64(written) - static_cast<uint64_t>(JUXGetTimeBias()));
    if (SameDay(fileDate, today)) return;
    TJUXStringW dated;
    if (FormatPath(dated, u"%s%s%04u%02u%02u.log", m_directory.CStr(), m_baseName.CStr(), fileDate.year, fileDate.month,
                   fileDate.day) &&
        !MoveFileW(m_path.CStr(), dated.CStr())) {
        JUXLog(Owner(), JUX_LOG_ERROR, u"LogFileWriter", nullptr, u"Cannot rotate log file from [%s] to [%s]. %s",
               m_path.CStr(), dated.CStr(), JUXGetErrorText(::GetLastError()));
    }
    Prune();
}

void CJUXLogFileWriter::Prune() {
    if (m_keepDays <= 0) return;  // 0 keeps every file; a negative count would reach today
    uint64_t now = UtcNow();
    TJUXStringW name;
    for (int32_t n = m_keepDays + 1; n <= m_keepDays + 60; ++n) {
        JUXDateTime date = DateOf(now - static_cast<uint64_t>(n) * kUnitsPerDay);
        if (FormatPath(name, u"%s%s%04u%02u%02u.log", m_directory.CStr(), m_baseName.CStr(), date.year, date.month,
                       date.day)) {
            DeleteFileW(name.CStr());  // most of these do not exist
        }
    }
}
