// Log writers with a thread of their own, and the one that appends to the daily log file
// (docs/formats/log-files.md).
//
// Model: CJUXLogWriterThread is a logger writer whose thread ("LogFileWriter") walks the logger's
// queue from its current record in batches: it takes up to kBatchRecords of its records under the
// logger's lock (or, when it is the logger's only writer, notes the queue's tail under it and walks up
// to there without it), writes them outside it, and releases those written under one more hold, which
// also takes the next batch. Logging threads only set the current record and signal the wake event (under
// the logger's lock, and only when the thread sleeps); they never touch the disk. When the queue runs
// dry the thread closes the file and rests briefly (kRestUs of real time) before it looks again, so
// that lines coming in a stream are written many to a write and cost their threads no wake-up; when
// none came, it sleeps until woken. After a failed open or write the thread backs off: for 1 s it opens
// nothing, drops queued lines older than 5 s and pauses 500 ms between looks, on the platform clock.
// Stop lets the thread write what is queued for it first, unless it is backing off (the file then
// fails and waiting would not help): a logger destroyed or a writer detached loses no line the disk
// takes. A flush that is answered signals the logger (JUXLoggerContext::NoteWriterIdle).
//
// CJUXLogFileWriter opens the file when the queue has lines and closes it when the queue is drained,
// appends each batch with one write through a buffer of its own (a line longer than the buffer goes
// out on its own), moves it
// to a dated name on the first batch of a new local day, and deletes dated files older than
// keep-days.
//
// Threads: the writer thread owns the file and the rotation state. The current record, the stop
// flag and the flush-pending flag are atomics; the current record changes only under the logger's
// lock, so a Post never races with the thread letting go of its last record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/io/file.h"
#include "runtime/log/logger.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"

class CJUXLogWriterThread : public CJUXThread, public CJUXLogWriter {
public:
    static constexpr DWORD kRetryDelayMs = 1000;
    static constexpr DWORD kDropAgeMs = 5000;
    static constexpr DWORD kPauseMs = 500;
    static constexpr int32_t kBatchRecords = 256;
    // How long the thread rests after draining the queue before it looks again (real time, a short
    // poll, not a timeout of the program's clock), and sleeps until woken when nothing came. Lines at a
    // host's pace (one every few hundred microseconds while files sync) then share a batch of a few
    // dozen, and the file's open, write and close are paid once for all of them. A flush or a stop
    // ends the rest at once, and no rest follows a batch while a flush waits.
    static constexpr int64_t kRestUs = 8000;

    CJUXLogWriterThread();
    ~CJUXLogWriterThread() override;

    // Writer side (called by the logger).
    bool Start() override;
    JUXLogRecord* Stop() override;
    bool Post(JUXLogRecord* record) override;
    void Flush() override;
    bool IsIdle() override;

protected:
    // Thread side, implemented by the concrete writer: Open before the batches, Write each batch,
    // Close when the queue is drained or a write failed. Write writes records[0..count) in order and
    // sets *done to the number written whole; false on a failure (the rest stay queued).
    virtual bool Open() = 0;
    virtual bool Write(JUXLogRecord* const* records, int32_t count, int32_t* done) = 0;
    virtual void Close() = 0;

    void Run() override;
    bool Stopping() const { return m_stop.load(std::memory_order_acquire); }

private:
    // Releases the current record and makes the writer's next queued record current; false when
    // there is none.
    bool AdvanceCurrent();
    // Releases the first `done` records of the batch, makes the next one current and takes the next
    // batch into m_batch (at most kBatchRecords, from the current record on); answers its size.
    int32_t NextBatch(int32_t done);
    // In the back-off: releases current records older than the drop age.
    void DropOldRecords();
    bool InBackOff() const;
    // With no current record: clears flush-pending (the writer is idle; a flush waiting for it is
    // told), notes that the thread is going to sleep and answers true.
    bool IdleWhenDrained();
    // Sleeps kRestUs unless stopping; a flush or a stop cuts it short.
    void Rest();
    void CutRest();

    CJUXEvent m_wake{false, false};
    std::mutex m_restLock;
    std::condition_variable m_restCut;
    bool m_restCutPending = false;  // under m_restLock
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_lastFailure{0};  // UTC file time, 0 for none
    DWORD m_retryDelayMs = kRetryDelayMs;
    DWORD m_dropAgeMs = kDropAgeMs;
    std::atomic<JUXLogRecord*> m_current{nullptr};
    std::atomic<bool> m_flushPending{false};
    std::atomic<bool> m_sleeping{false};        // set and cleared under the logger's lock: a Post must wake it
    JUXLogRecord* m_batch[kBatchRecords] = {};  // the thread's batch, read outside the lock
};

class CJUXLogFileWriter : public CJUXLogWriterThread {
public:
    CJUXLogFileWriter();
    ~CJUXLogFileWriter() override;

    // The log folder (null or not an existing folder: the executable's folder), the current file's
    // name without ".log", and the base name of dated files. Call before attaching.
    void SetPath(const WCHAR* directory, const WCHAR* fileName, const WCHAR* baseName);

    uint32_t WantedTextForms() override { return JUX_LOG_FORM_NARROW; }

    // Days of dated files to keep; 0 keeps them all. Set before attaching.
    int32_t m_keepDays = 0;

    // The current file's path, for tests and the crash reporter.
    const TJUXStringW& Path() const { return m_path; }

protected:
    bool Open() override;
    bool Write(JUXLogRecord* const* records, int32_t count, int32_t* done) override;
    void Close() override;

private:
    static constexpr DWORD kBufferBytes = 64 * 1024;

    void Rotate();
    void Prune();
    // Writes `size` bytes: the texts of records[*done .. end), whole and in order. Sets *done to `end`,
    // or after a failure past the records written whole before the cut.
    bool WriteRecords(const char* bytes, DWORD size, JUXLogRecord* const* records, int32_t end, int32_t* done);

    std::unique_ptr<char[]> m_buffer;  // kBufferBytes, made on the first batch; null when memory is short

    CJUXFile m_file;
    int32_t m_lastDay = -1;
    TJUXStringW m_directory;
    TJUXStringW m_path;
    TJUXStringW m_baseName;
    TJUXStringW m_networkPart;
    bool m_hasBase = false;
    bool m_network = false;
};
