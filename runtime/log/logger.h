// The logger: the one logging facility of the program.
//
// Model: a caller names a logger, a level (0 Emergency .. 8 Trace), a tag and a sub-tag and passes
// a printf-style format. The line is rendered completely on the calling thread (time stamp, head,
// message, "\r\n") into that thread's own line buffers, which are swapped with those of a record taken
// from the logger's pool under the same hold of the lock that hands the record to every attached
// writer (at most 10); a writer writes it later on its own thread and releases the record. Records and
// buffers are reused, so a line costs no allocation once the pool and the text buffers have grown to
// the load (docs/formats/log-files.md shows the line layout).
//
// Locks: one critical section per logger guards the pool, the free list, the queue and the writer
// table. Writers' Post and Flush run under it and must not block; Start and Stop run outside it.
// The threshold and the wanted text forms are atomics: logging threads read them without the lock.
//
// Threads: any thread may log; JUXMainLogger is set by the application at start and read by everyone.
// A handle's context pointer is read and cleared atomically (JUXLoggerContextOf). Destroying a logger
// unpublishes it first, closes it (threshold -1, so a thread that still holds it renders nothing), waits
// for the lines being rendered, then detaches the writers and frees the records; the small context
// record itself is kept for the rest of the process, as a late reader may still look at its threshold.
//
// Forms: each record notes the text forms it holds for its current use; a writer is given a record
// only in the forms it wants, converted under the lock when a writer was attached while the line was
// being rendered. A wide line that only narrow writers want is rendered on the caller's stack and only
// its UTF-8 form is written into the record (a line too long for that goes through the record's wide text).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "platform/base/types.h"
#include "runtime/containers/mem_heap.h"
#include "runtime/system/lock.h"
#include "runtime/text/date_time.h"
#include "runtime/text/format.h"
#include "runtime/text/ref_string.h"

#define JUX_LOG_EMERGENCY 0
#define JUX_LOG_ALERT 1
#define JUX_LOG_CRITICAL 2
#define JUX_LOG_ERROR 3
#define JUX_LOG_WARNING 4
#define JUX_LOG_NOTICE 5
#define JUX_LOG_INFO 6
#define JUX_LOG_DEBUG 7
#define JUX_LOG_TRACE 8

// The text forms a writer wants (WantedTextForms) and the logger renders.
#define JUX_LOG_FORM_WIDE 0x1u
#define JUX_LOG_FORM_NARROW 0x2u

inline constexpr int kJUXLogMaxLevel = 8;
inline constexpr int kJUXLogDefaultThreshold = 6;
inline constexpr int kJUXLogMaxWriters = 10;
inline constexpr int kJUXLogRecordsPerBlock = 50;
inline constexpr int32_t kJUXLogLockSpinCount = 200;

// The heap of the records' texts: the ordinary heap, with a count of every allocation so that the
// "no allocation per line" promise can be checked.
class CJUXLogHeap {
public:
    static void* Alloc(size_t bytes);
    static void* Realloc(void* block, size_t bytes);
    static void Free(void* block) { CJUXMemHeap::Free(block); }
    // Allocations and reallocations made so far by the logger (texts and record blocks).
    static uint64_t AllocationCount();
};

struct JUXLoggerContext;
class CJUXLogWriter;

// The handle callers pass; its address is the logger's identity.
struct JUXLogger {
    JUXLoggerContext* context = nullptr;
};

struct JUXLogRecord {
    uint32_t pendingBits = 0;  // one bit per writer that accepted the record and has not released it
    JUXLogRecord* next = nullptr;
    JUXLogRecord* prev = nullptr;
    TJUXString<WCHAR, CJUXLogHeap> wide;   // the line, "\r\n" included, when a writer wants wide text
    TJUXString<char, CJUXLogHeap> narrow;  // the line in UTF-8, when a writer wants narrow text
    uint32_t forms = 0;                    // JUX_LOG_FORM_* of this use: which of the two texts is the line
    JUXDateTime time{};                    // local time of the line
    int32_t level = 0;
};

// A writer: receives records under the logger's lock (Post) and releases them later through
// JUXLoggerReleaseRecord. The logger owns an attached writer and deletes it when destroyed.
class CJUXLogWriter {
public:
    CJUXLogWriter() = default;
    CJUXLogWriter(const CJUXLogWriter&) = delete;
    CJUXLogWriter& operator=(const CJUXLogWriter&) = delete;
    virtual ~CJUXLogWriter() = default;

    // Called after attaching, outside the logger's lock; false when the writer could not start.
    virtual bool Start() = 0;
    // Called on detaching, outside the lock: ends the writer's work and gives back the record it
    // had not yet released (the logger then releases it and every later one for this writer).
    virtual JUXLogRecord* Stop() = 0;
    // Called under the lock: true when the writer takes the record (it must release it later).
    virtual bool Post(JUXLogRecord* record) = 0;
    // Called under the lock: asks the writer to finish what it holds.
    virtual void Flush() = 0;
    // True when the writer holds nothing unwritten from a flush. A writer that answers false must call
    // JUXLoggerContext::NoteWriterIdle when it turns idle, or a waiting flush sees it only at its limit.
    virtual bool IsIdle() = 0;
    // JUX_LOG_FORM_WIDE and/or JUX_LOG_FORM_NARROW.
    virtual uint32_t WantedTextForms() = 0;

    JUXLogger* Owner() const { return m_owner; }
    // The logger's context while attached; it stays valid while the writer is being detached, also
    // when the handle was already cleared by a destroy.
    JUXLoggerContext* Context() const { return m_context; }
    uint32_t Bit() const { return m_bit; }

private:
    friend bool JUXLoggerAttachWriter(JUXLoggerContext*, CJUXLogWriter*);
    friend void JUXLoggerDetachWriter(CJUXLogWriter*, JUXLoggerContext*);
    JUXLogger* m_owner = nullptr;
    JUXLoggerContext* m_context = nullptr;
    uint32_t m_bit = 0;
};

struct JUXLogRecordBlock {
    JUXLogRecord* records;
    JUXLogRecordBlock* next;
    int32_t count;
};

struct JUXLoggerContext {
    // Read by every line and rarely written: kept off the lines that the lock and the queue change.
    alignas(64) TJUXStringW name;  // "Vesku"
    TJUXStringA narrowName;        // the name in UTF-8, for narrow lines
    std::atomic<int32_t> threshold{kJUXLogDefaultThreshold};
    std::atomic<uint32_t> wantedForms{0};  // OR of the writers' WantedTextForms
    // Held for a few pointer moves at a time by every logging thread and the writers' threads. What a
    // line's hold changes follows it closely, so that the hold moves as few cache lines as it can
    // between cores: the free list shares the lock's line, the queue's tail the writer table's.
    alignas(64) CJUXCriticalSection lock{kJUXLogLockSpinCount};
    // Changed under the lock only; atomic so that a logging thread may read them without it, as a
    // hint of which records its next hold will touch.
    std::atomic<JUXLogRecord*> freeList{nullptr};
    std::atomic<JUXLogRecord*> queueTail{nullptr};
    int32_t writerCount = 0;
    uint32_t bitsInUse = 0;
    CJUXLogWriter* writers[kJUXLogMaxWriters] = {};
    JUXLogRecordBlock* blocks = nullptr;
    JUXLogger* owner = nullptr;
    int32_t recordCount = 0;  // records in all blocks, for tests
    // Lines between opening and posting, counted on one of several cache lines chosen per thread, so
    // that threads logging at once do not all write one line; a destroy waits until every one is 0.
    struct alignas(64) RenderingCount {
        std::atomic<int32_t> lines{0};
    };
    static constexpr int kRenderingCounts = 16;
    RenderingCount rendering[kRenderingCounts];
    JUXLoggerContext* retiredNext = nullptr;
    // Set by a writer that turned idle, reset by a flush before it waits (manual reset).
    CJUXEvent writersIdle{true, false};

    // Called by a writer, under the lock, when it turned idle after a Flush: a waiting flush looks again.
    void NoteWriterIdle() { writersIdle.Set(); }

    // Under the lock: a free record, growing the pool by a block when none is left; null when
    // memory is short.
    JUXLogRecord* AllocRecord();
    // Under the lock: offers the record to every writer; queued when one took it, else freed.
    void PostRecord(JUXLogRecord* record);
    // Called by a writer (takes the lock) for the record at *cursor, which carries the writer's bit:
    // clears the bit, frees the record when no writer needs it any more, and moves *cursor to the
    // next queued record that carries the writer's bit (null when none). True when there is one.
    bool ReleaseRecord(CJUXLogWriter* writer, JUXLogRecord** cursor) { return ReleaseRecords(writer, cursor, 1); }
    // ReleaseRecord for `count` records of the writer's in queue order from *cursor, under one hold of
    // the lock (a writer that wrote a batch); stops early at the end of the writer's records.
    bool ReleaseRecords(CJUXLogWriter* writer, JUXLogRecord** cursor, int32_t count);
};

// The process's main logger; null until the application sets it.
extern std::atomic<JUXLogger*> JUXMainLogger;

// Creates the logger's context (name "Vesku", threshold 6, 50 free records, no writers). False
// when memory is short (the context stays null and logging through the handle does nothing).
bool JUXLoggerCreate(JUXLogger* logger);

// Unpublishes the logger (the main logger pointer and the handle's context), waits for the lines being
// rendered, stops and deletes every attached writer (a writer thread writes what is queued for it before
// it ends) and frees the records. The caller frees the handle
// itself, once no thread can still reach it.
void JUXLoggerDestroy(JUXLogger* logger);

// The handle's context, read atomically: a logger may be destroyed while other threads log.
inline JUXLoggerContext* JUXLoggerContextOf(const JUXLogger* logger) {
    return std::atomic_ref<JUXLoggerContext*>(const_cast<JUXLogger*>(logger)->context).load(std::memory_order_acquire);
}

// Whether a line of this level would be rendered.
inline bool JUXLogWanted(const JUXLogger* logger, int level) {
    if (logger == nullptr || level < 0 || level > kJUXLogMaxLevel) return false;
    const JUXLoggerContext* context = JUXLoggerContextOf(logger);
    return context != nullptr && level <= context->threshold.load(std::memory_order_relaxed);
}

// Renders and posts one line; normally reached through JUXLog / JUXLogA / JUXLogV.
void JUXLoggerWriteW(JUXLoggerContext* context, int level, const WCHAR* tag, const WCHAR* subTag, const WCHAR* format,
                     va_list args);
void JUXLoggerWriteA(JUXLoggerContext* context, int level, const char* tag, const char* subTag, const char* format,
                     va_list args);

namespace vesku::logger {
void WriteW(JUXLoggerContext* context, int level, const WCHAR* tag, const WCHAR* subTag, const WCHAR* format, ...);
void WriteA(JUXLoggerContext* context, int level, const char* tag, const char* subTag, const char* format, ...);
}  // namespace vesku::logger

// Logs one line: wide tag, sub-tag and a format checked against its arguments at compile time.
// Nothing happens for a null logger, a level above the threshold or above 8. A null tag or
// sub-tag prints as empty text.
template <class... Args>
void JUXLog(JUXLogger* logger, int level, const WCHAR* tag, const WCHAR* subTag,
            JUXFormatStringW<std::type_identity_t<Args>...> format, const Args&... args) {
    if (!JUXLogWanted(logger, level)) return;
    vesku::logger::WriteW(JUXLoggerContextOf(logger), level, tag, subTag, format.get(), JUXFormatArg(args)...);
}

// JUXLog with narrow (UTF-8) tag, sub-tag and format.
template <class... Args>
void JUXLogA(JUXLogger* logger, int level, const char* tag, const char* subTag,
             JUXFormatStringA<std::type_identity_t<Args>...> format, const Args&... args) {
    if (!JUXLogWanted(logger, level)) return;
    vesku::logger::WriteA(JUXLoggerContextOf(logger), level, tag, subTag, format.get(), JUXFormatArg(args)...);
}

// JUXLog with an argument list (for callers that are variadic themselves).
void JUXLogV(JUXLogger* logger, int level, const WCHAR* tag, const WCHAR* subTag, const WCHAR* format, va_list args);

// Sets the main logger's threshold; false (nothing changes) for a level above 8 or below 0.
bool JUXSetLogLevel(int level);

// Attaches a writer: it gets the lowest free bit and is started. False for a null writer, one that
// is attached already, when 10 writers are attached, or when the writer cannot start (it is then
// detached again and given back to the caller, holding no record).
bool JUXLoggerAttachWriter(JUXLoggerContext* context, CJUXLogWriter* writer);

// Detaches a writer attached to this logger: stops it and releases its share of every queued
// record. The writer is not deleted (the caller owns it again).
void JUXLoggerDetachWriter(CJUXLogWriter* writer, JUXLoggerContext* context);

// Asks every writer to flush and waits until all are idle: true then (and at once without writers);
// false when `limitMs` (0xFFFFFFFF: no limit) passed first on the platform clock. It sleeps between
// looks until a writer says it turned idle (NoteWriterIdle) or the limit passes.
bool JUXLoggerFlush(JUXLoggerContext* context, DWORD limitMs);

// Records in the pool (free or in use), for tests.
int32_t JUXLoggerRecordCount(JUXLoggerContext* context);
