#include "runtime/log/logger.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <string.h>

#include <new>
#include <string>
#include <thread>
#include <utility>

#include "platform/time/clock.h"
#include "runtime/text/encoding.h"

std::atomic<JUXLogger*> JUXMainLogger{nullptr};

namespace {

std::atomic<uint64_t> g_logAllocations{0};

const WCHAR* const kLevelNamesW[] = {u"Emergency", u"Alert    ", u"Critical ", u"Error    ", u"Warning  ",
                                     u"Notice   ", u"Info     ", u"Debug    ", u"Trace    "};
const char* const kLevelNamesA[] = {"Emergency", "Alert    ", "Critical ", "Error    ", "Warning  ",
                                    "Notice   ", "Info     ", "Debug    ", "Trace    "};

// The first size a record's text gets: most lines fit, so the buffer rarely grows again.
constexpr int kFirstLineCapacity = 256;

JUXLogRecordBlock* NewBlock(int32_t count) {
    g_logAllocations.fetch_add(1, std::memory_order_relaxed);
    auto* block = new (std::nothrow) JUXLogRecordBlock{nullptr, nullptr, count};
    if (block == nullptr) return nullptr;
    block->records = new (std::nothrow) JUXLogRecord[count];
    if (block->records == nullptr) {
        delete block;
        return nullptr;
    }
    return block;
}

void PushFree(JUXLoggerContext* context, JUXLogRecord* record) {
    record->pendingBits = 0;
    record->prev = nullptr;
    record->next = context->freeList.load(std::memory_order_relaxed);
    context->freeList.store(record, std::memory_order_relaxed);
}

// Local time of now: the platform clock's wall time minus the cached bias.
JUXDateTime LocalNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t local = vesku::platform::FileTimeToUint64(now) - static_cast<uint64_t>(JUXGetTimeBias());
    JUXDateTime time{};
    JUXFileTimeToSystemTime(&time, vesku::platform::Uint64ToFileTime(local));
    return time;
}

// Buffers grow in coarse steps, so lines of slightly different lengths reuse them as they are.
int RoundUpLine(int64_t n) {
    return static_cast<int>((n + kFirstLineCapacity - 1) / kFirstLineCapacity * kFirstLineCapacity);
}

// The head of a line, "YYYY-MM-DD hh:mm:ss.mmm - <level> - <name> - <tag> - <sub-tag> - ", written by
// hand: it is the same for every line and the format engine's walk of it cost as much as the message.
// Same return convention as the format engine (the length when it fit, else the size needed).
template <class Char>
int WriteHead(Char* buffer, int size, const JUXDateTime& t, const Char* level, const Char* name, const Char* tag,
              const Char* subTag) {
    auto length = [](const Char* text) { return static_cast<int64_t>(std::char_traits<Char>::length(text)); };
    const int yearDigits = t.year >= 10000 ? 5 : 4;
    // The stamp and the five " - " separators.
    const int64_t needed = yearDigits + 19 + 15 + length(level) + length(name) + length(tag) + length(subTag);
    if (buffer == nullptr || needed >= size) return static_cast<int>(needed + 1);
    Char* out = buffer;
    auto number = [&out](unsigned value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            out[i] = static_cast<Char>('0' + value % 10);
            value /= 10;
        }
        out += digits;
    };
    auto text = [&out, &length](const Char* from) {
        const int64_t n = length(from);
        std::char_traits<Char>::copy(out, from, static_cast<size_t>(n));
        out += n;
    };
    auto separator = [&out] {
        out[0] = ' ';
        out[1] = '-';
        out[2] = ' ';
        out += 3;
    };
    number(t.year, yearDigits);
    *out++ = '-';
    number(t.month % 100, 2);
    *out++ = '-';
    number(t.day % 100, 2);
    *out++ = ' ';
    number(t.hour % 100, 2);
    *out++ = ':';
    number(t.minute % 100, 2);
    *out++ = ':';
    number(t.second % 100, 2);
    *out++ = '.';
    number(t.milliseconds % 1000, 3);
    separator();
    text(level);
    separator();
    text(name);
    separator();
    text(tag);
    separator();
    text(subTag);
    separator();
    *out = 0;
    return static_cast<int>(out - buffer);
}

// Renders head and message into text, reusing its buffer; false when memory is short.
template <class Char, class Heap, class Head, class Message>
bool Render(TJUXString<Char, Heap>& text, Head head, Message message) {
    int capacity = text.GetCapacity() > kFirstLineCapacity ? text.GetCapacity() : kFirstLineCapacity;
    for (;;) {
        Char* buffer = text.GetBuffer(capacity);
        if (buffer == nullptr) return false;
        int headLength = head(buffer, capacity);
        if (headLength >= capacity - 3) {
            capacity = RoundUpLine(headLength + 64);
            continue;
        }
        int room = capacity - headLength - 2;  // keep two characters for the line end
        int messageLength = message(buffer + headLength, room);
        if (messageLength >= room) {
            capacity = RoundUpLine(headLength + messageLength + 2);
            continue;
        }
        int end = headLength + messageLength;
        buffer[end] = '\r';
        buffer[end + 1] = '\n';
        buffer[end + 2] = 0;
        text.ReleaseBuffer(end + 2);
        return true;
    }
}

// Copies the leading run of ASCII characters from one width to the other and answers its length: most
// lines are ASCII throughout, and the converters only need to see the rest. An ASCII unit is a whole
// character in both widths, so the rest starts where a conversion of the whole line would be.
template <class To, class From>
int CopyAscii(To* to, const From* from, int length) {
    int n = 0;
#if defined(__SSE2__)
    // Eight UTF-16 units or sixteen bytes at a time while all of them are ASCII.
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(From) == 2 && sizeof(To) == 1) {
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        for (; n + 8 <= length; n += 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) != 0xFFFF) break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n), _mm_packus_epi16(units, units));
        }
    } else if constexpr (sizeof(From) == 1 && sizeof(To) == 2) {
        for (; n + 16 <= length; n += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n));
            if (_mm_movemask_epi8(bytes) != 0) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n + 8), _mm_unpackhi_epi8(bytes, zero));
        }
    }
#endif
    while (n < length && static_cast<uint32_t>(from[n]) < 0x80) {
        to[n] = static_cast<To>(from[n]);
        ++n;
    }
    return n;
}

// Converts `length` UTF-16 units into `narrow`, reusing its buffer; false (and `narrow` empty) on failure.
bool ConvertToNarrow(TJUXString<char, CJUXLogHeap>& narrow, const WCHAR* wide, int length) {
    int needed = RoundUpLine(int64_t{length} * 3 + 1);  // UTF-8 takes at most 3 bytes per UTF-16 unit
    int capacity = narrow.GetCapacity() > needed ? narrow.GetCapacity() : needed;
    char* buffer = narrow.GetBuffer(capacity);
    if (buffer == nullptr) return false;
    int ascii = CopyAscii(buffer, wide, length);
    int written = ascii;
    if (ascii < length) written += JUXWideToUtf8(buffer + ascii, capacity - ascii, wide + ascii, length - ascii);
    buffer[written < capacity ? written : 0] = 0;
    narrow.ReleaseBuffer(written < capacity ? written : 0);
    return written < capacity;
}

// Converts the line into the record's other form and notes that form; on failure the other form
// stays empty and unnoted.
void ConvertToNarrow(JUXLogRecord* record) {
    if (ConvertToNarrow(record->narrow, record->wide.CStr(), record->wide.GetLength())) {
        record->forms |= JUX_LOG_FORM_NARROW;
    }
}

void ConvertToWide(JUXLogRecord* record) {
    int length = record->narrow.GetLength();
    int needed = RoundUpLine(int64_t{length} + 1);
    int capacity = record->wide.GetCapacity() > needed ? record->wide.GetCapacity() : needed;
    WCHAR* buffer = record->wide.GetBuffer(capacity);
    if (buffer == nullptr) return;
    const char* narrow = record->narrow.CStr();
    int ascii = CopyAscii(buffer, narrow, length);
    int written = ascii;
    if (ascii < length) written += JUXUtf8ToWide(buffer + ascii, capacity - ascii, narrow + ascii, length - ascii);
    buffer[written < capacity ? written : 0] = 0;
    record->wide.ReleaseBuffer(written < capacity ? written : 0);
    if (written < capacity) record->forms |= JUX_LOG_FORM_WIDE;
}

// Adds the forms in `wanted` that the record lacks.
void CompleteForms(JUXLogRecord* record, uint32_t wanted) {
    const uint32_t missing = wanted & ~record->forms;
    if ((missing & JUX_LOG_FORM_NARROW) != 0 && (record->forms & JUX_LOG_FORM_WIDE) != 0) ConvertToNarrow(record);
    if ((missing & JUX_LOG_FORM_WIDE) != 0 && (record->forms & JUX_LOG_FORM_NARROW) != 0) ConvertToWide(record);
}

// The line being rendered on this thread: its texts are rendered here, outside the logger's lock, and
// handed to a record under the one hold that also posts it, by swapping buffers (the record's old buffers
// become this thread's for its next line). So a line takes the lock once, and no logging thread writes
// into a record that the writer thread may still be reading on another core.
thread_local JUXLogRecord t_line;

// Fetches the buffer of a text that is about to be rewritten: its head and the first lines of its
// characters. The buffer's address is taken without reading the buffer (a read would wait for it).
template <class Char>
void PrefetchForWriting(const TJUXString<Char, CJUXLogHeap>& text) {
    if (!text.SharesBlockWith(text)) return;  // no buffer yet
    const char* at = reinterpret_cast<const char*>(&text[0]);
    __builtin_prefetch(at - 16, 1);
    __builtin_prefetch(at + 48, 1);
    __builtin_prefetch(at + 112, 1);
}

// This thread's rendering count in every logger (threads are spread over the counts in turn).
std::atomic<uint32_t> g_nextRenderingCount{0};
thread_local const uint32_t t_renderingCount =
    g_nextRenderingCount.fetch_add(1, std::memory_order_relaxed) % JUXLoggerContext::kRenderingCounts;

// Opens a line; false when it is to be dropped. An open line counts as being rendered until FinishLine;
// the count is raised before the threshold is read, so a destroy that closed the logger (threshold -1)
// and then saw no line being rendered has none to wait for.
bool BeginLine(JUXLoggerContext* context, int level, JUXDateTime* time) {
    if (level < 0 || level > kJUXLogMaxLevel) return false;
    std::atomic<int32_t>& rendering = context->rendering[t_renderingCount].lines;
    rendering.fetch_add(1, std::memory_order_seq_cst);
    if (level > context->threshold.load(std::memory_order_seq_cst)) {
        rendering.fetch_sub(1, std::memory_order_release);
        return false;
    }
    // This thread's buffers were last read by a writer thread on another core: they are fetched for
    // writing while the clock is read.
    const uint32_t wanted = context->wantedForms.load(std::memory_order_relaxed);
    if ((wanted & JUX_LOG_FORM_NARROW) != 0) PrefetchForWriting(t_line.narrow);
    if ((wanted & JUX_LOG_FORM_WIDE) != 0) PrefetchForWriting(t_line.wide);
    *time = LocalNow();
    t_line.forms = 0;
    return true;
}

// Takes a record, gives it the line rendered in `line` and posts it, under one hold of the lock. A line
// is dropped when it was not rendered or no record can be had.
void FinishLine(JUXLoggerContext* context, JUXLogRecord* line, bool rendered, const JUXDateTime& time, int level) {
    if (rendered && line->forms != 0) {
        // The record this hold will most likely take and the one it will link to, fetched before the
        // hold (only hints: under the lock they may be others by then; records live as long as the logger).
        __builtin_prefetch(context->freeList.load(std::memory_order_relaxed), 1);
        __builtin_prefetch(context->queueTail.load(std::memory_order_relaxed), 1);
        CJUXLockGuard guard(&context->lock);
        JUXLogRecord* record = context->AllocRecord();
        if (record != nullptr) {
            if ((line->forms & JUX_LOG_FORM_WIDE) != 0) std::swap(record->wide, line->wide);
            if ((line->forms & JUX_LOG_FORM_NARROW) != 0) std::swap(record->narrow, line->narrow);
            record->forms = line->forms;
            record->time = time;
            record->level = level;
            // A writer attached since the line began may want a form that was not made.
            CompleteForms(record, context->wantedForms.load(std::memory_order_relaxed));
            context->PostRecord(record);
        }
    }
    context->rendering[t_renderingCount].lines.fetch_sub(1, std::memory_order_release);
}

// Destroyed contexts: never freed, as a thread that read a handle's context just before the destroy
// may still look at its threshold. Reachable from here, so leak checkers do not count them.
CJUXCriticalSection g_retiredLock;
JUXLoggerContext* g_retired = nullptr;

}  // namespace

void* CJUXLogHeap::Alloc(size_t bytes) {
    g_logAllocations.fetch_add(1, std::memory_order_relaxed);
    return CJUXMemHeap::Alloc(bytes);
}

void* CJUXLogHeap::Realloc(void* block, size_t bytes) {
    g_logAllocations.fetch_add(1, std::memory_order_relaxed);
    return CJUXMemHeap::Realloc(block, bytes);
}

uint64_t CJUXLogHeap::AllocationCount() { return g_logAllocations.load(std::memory_order_relaxed); }

JUXLogRecord* JUXLoggerContext::AllocRecord() {
    if (freeList.load(std::memory_order_relaxed) == nullptr) {
        JUXLogRecordBlock* block = NewBlock(kJUXLogRecordsPerBlock);
        if (block == nullptr) return nullptr;
        block->next = blocks;
        blocks = block;
        recordCount += block->count;
        // The new records go ahead of the old free list; it is empty here anyway.
        for (int32_t i = block->count - 1; i >= 0; --i) PushFree(this, &block->records[i]);
    }
    JUXLogRecord* record = freeList.load(std::memory_order_relaxed);
    freeList.store(record->next, std::memory_order_relaxed);
    record->next = nullptr;
    return record;
}

void JUXLoggerContext::PostRecord(JUXLogRecord* record) {
    record->pendingBits = 0;
    for (int32_t i = 0; i < writerCount; ++i) {
        // Only in the form the writer reads: a record's other text may be a previous line's.
        if ((writers[i]->WantedTextForms() & ~record->forms) != 0) continue;
        if (writers[i]->Post(record)) record->pendingBits |= writers[i]->Bit();
    }
    if (record->pendingBits == 0) {
        PushFree(this, record);
        return;
    }
    record->next = nullptr;
    JUXLogRecord* tail = queueTail.load(std::memory_order_relaxed);
    record->prev = tail;
    if (tail != nullptr) tail->next = record;
    queueTail.store(record, std::memory_order_relaxed);
}

bool JUXLoggerContext::ReleaseRecords(CJUXLogWriter* writer, JUXLogRecord** cursor, int32_t count) {
    CJUXLockGuard guard(&lock);
    const uint32_t bit = writer->Bit();
    JUXLogRecord* record = *cursor;
    for (int32_t released = 0; released < count && record != nullptr; ++released) {
        // The next record of this writer is found before this one may leave the queue.
        JUXLogRecord* following = record->next;
        while (following != nullptr && (following->pendingBits & bit) == 0) following = following->next;
        record->pendingBits &= ~bit;
        if (record->pendingBits == 0) {
            if (record->prev != nullptr) record->prev->next = record->next;
            if (record->next != nullptr) record->next->prev = record->prev;
            if (queueTail.load(std::memory_order_relaxed) == record) {
                queueTail.store(record->prev, std::memory_order_relaxed);
            }
            PushFree(this, record);
        }
        record = following;
    }
    *cursor = record;
    return record != nullptr;
}

bool JUXLoggerCreate(JUXLogger* logger) {
    if (logger == nullptr) return false;
    logger->context = nullptr;
    auto* context = new (std::nothrow) JUXLoggerContext;
    if (context == nullptr) return false;
    context->name = TJUXStringW(u"Vesku");
    context->narrowName = TJUXStringA("Vesku");
    context->owner = logger;
    JUXLogRecord* first;
    {
        CJUXLockGuard guard(&context->lock);
        first = context->AllocRecord();
        if (first != nullptr) PushFree(context, first);
    }
    if (first == nullptr || context->name.IsEmpty() || context->narrowName.IsEmpty()) {
        delete context;
        return false;
    }
    logger->context = context;
    return true;
}

void JUXLoggerDestroy(JUXLogger* logger) {
    if (logger == nullptr) return;
    JUXLoggerContext* context = JUXLoggerContextOf(logger);
    if (context == nullptr) return;
    // Unpublished first: no thread finds the logger from now on.
    JUXLogger* expected = logger;
    JUXMainLogger.compare_exchange_strong(expected, nullptr);
    std::atomic_ref<JUXLoggerContext*>(logger->context).store(nullptr, std::memory_order_release);
    // Closed: a thread that already holds the context renders nothing more; the lines under way end.
    context->threshold.store(-1, std::memory_order_seq_cst);
    for (const auto& count : context->rendering) {
        while (count.lines.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    // Detach from the back so no writer moves while the others are stopped; each is owned here.
    while (context->writerCount > 0) {
        CJUXLogWriter* writer = context->writers[context->writerCount - 1];
        JUXLoggerDetachWriter(writer, context);
        delete writer;
    }
    for (JUXLogRecordBlock* block = context->blocks; block != nullptr;) {
        JUXLogRecordBlock* next = block->next;
        delete[] block->records;
        delete block;
        block = next;
    }
    context->blocks = nullptr;
    context->freeList.store(nullptr, std::memory_order_relaxed);
    context->queueTail.store(nullptr, std::memory_order_relaxed);
    context->name.Reset();
    context->narrowName.Reset();
    CJUXLockGuard guard(&g_retiredLock);
    context->retiredNext = g_retired;
    g_retired = context;
}

namespace {

// Copies `length` bytes into `narrow`, reusing its buffer; false (and `narrow` unchanged) on failure.
bool CopyNarrow(TJUXString<char, CJUXLogHeap>& narrow, const char* text, int length) {
    int needed = RoundUpLine(int64_t{length} + 1);
    int capacity = narrow.GetCapacity() > needed ? narrow.GetCapacity() : needed;
    char* buffer = narrow.GetBuffer(capacity);
    if (buffer == nullptr) return false;
    memcpy(buffer, text, static_cast<size_t>(length));
    buffer[length] = 0;
    narrow.ReleaseBuffer(length);
    return true;
}

// A line that only narrow writers want: rendered on the stack, which stays in the cache, and only its
// UTF-8 form is put into `line` in one pass (the line's buffers come back from records that a writer
// thread read on another core). False when the line does not fit there; the caller then renders it
// into the line's text of its own width.
template <class Char, class Head, class Message>
bool RenderOnStack(JUXLogRecord* line, Head head, Message message) {
    constexpr int kStackLine = 512;
    Char text[kStackLine];
    const int headLength = head(text, kStackLine);
    if (headLength >= kStackLine - 3) return false;
    const int room = kStackLine - headLength - 2;
    const int messageLength = message(text + headLength, room);
    if (messageLength >= room) return false;
    const int end = headLength + messageLength;
    text[end] = '\r';
    text[end + 1] = '\n';
    bool kept;
    if constexpr (sizeof(Char) == 1) {
        kept = CopyNarrow(line->narrow, text, end + 2);
    } else {
        kept = ConvertToNarrow(line->narrow, text, end + 2);
    }
    line->forms = kept ? JUX_LOG_FORM_NARROW : 0;
    return true;
}

// Renders one line in the caller's width: the head (from `head` (time, buffer, size)), the message
// and "\r\n"; converts it for writers that want the other width; posts it.
template <class Char, class Head>
void WriteLine(JUXLoggerContext* context, int level, const Char* format, va_list args, Head head) {
    constexpr bool kNarrow = sizeof(Char) == 1;
    if (context == nullptr) return;
    JUXDateTime t;
    if (!BeginLine(context, level, &t)) return;
    JUXLogRecord* line = &t_line;
    auto message = [&](Char* buffer, int size) {
        va_list copy;
        va_copy(copy, args);
        int n;
        if constexpr (kNarrow) {
            n = JUXVFormatA(format, buffer, size, copy);
        } else {
            n = JUXVFormatW(format, buffer, size, copy);
        }
        va_end(copy);
        return n;
    };
    auto stampedHead = [&](Char* buffer, int size) { return head(t, buffer, size); };
    const uint32_t wanted = context->wantedForms.load(std::memory_order_relaxed);
    bool rendered;
    if (wanted == JUX_LOG_FORM_NARROW && RenderOnStack<Char>(line, stampedHead, message)) {
        rendered = true;
    } else if constexpr (kNarrow) {
        rendered = Render(line->narrow, stampedHead, message);
        if (rendered) line->forms = JUX_LOG_FORM_NARROW;
        if (rendered && (wanted & JUX_LOG_FORM_WIDE)) ConvertToWide(line);
    } else {
        rendered = Render(line->wide, stampedHead, message);
        if (rendered) line->forms = JUX_LOG_FORM_WIDE;
        if (rendered && (wanted & JUX_LOG_FORM_NARROW)) ConvertToNarrow(line);
    }
    FinishLine(context, line, rendered, t, level);
}

}  // namespace

void JUXLoggerWriteW(JUXLoggerContext* context, int level, const WCHAR* tag, const WCHAR* subTag, const WCHAR* format,
                     va_list args) {
    auto head = [&](const JUXDateTime& t, WCHAR* buffer, int size) {
        return WriteHead<WCHAR>(buffer, size, t, kLevelNamesW[level], context->name.CStr(), tag != nullptr ? tag : u"",
                                subTag != nullptr ? subTag : u"");
    };
    WriteLine<WCHAR>(context, level, format != nullptr ? format : u"", args, head);
}

void JUXLoggerWriteA(JUXLoggerContext* context, int level, const char* tag, const char* subTag, const char* format,
                     va_list args) {
    auto head = [&](const JUXDateTime& t, char* buffer, int size) {
        return WriteHead<char>(buffer, size, t, kLevelNamesA[level], context->narrowName.CStr(),
                               tag != nullptr ? tag : "", subTag != nullptr ? subTag : "");
    };
    WriteLine<char>(context, level, format != nullptr ? format : "", args, head);
}

namespace vesku::logger {

void WriteW(JUXLoggerContext* context, int level, const WCHAR* tag, const WCHAR* subTag, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    JUXLoggerWriteW(context, level, tag, subTag, format, args);
    va_end(args);
}

void WriteA(JUXLoggerContext* context, int level, const char* tag, const char* subTag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    JUXLoggerWriteA(context, level, tag, subTag, format, args);
    va_end(args);
}

}  // namespace vesku::logger

void JUXLogV(JUXLogger* logger, int level, const WCHAR* tag, const WCHAR* subTag, const WCHAR* format, va_list args) {
    if (!JUXLogWanted(logger, level)) return;
    JUXLoggerWriteW(JUXLoggerContextOf(logger), level, tag, subTag, format, args);
}

bool JUXSetLogLevel(int level) {
    if (level < 0 || level > kJUXLogMaxLevel) return false;
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    JUXLoggerContext* context = logger != nullptr ? JUXLoggerContextOf(logger) : nullptr;
    if (context == nullptr) return false;
    context->threshold.store(level, std::memory_order_relaxed);
    return true;
}

namespace {

uint32_t WantedForms(const JUXLoggerContext* context) {
    uint32_t forms = 0;
    for (int32_t i = 0; i < context->writerCount; ++i) forms |= context->writers[i]->WantedTextForms();
    return forms;
}

}  // namespace

bool JUXLoggerAttachWriter(JUXLoggerContext* context, CJUXLogWriter* writer) {
    if (context == nullptr || writer == nullptr || writer->m_owner != nullptr) return false;
    {
        CJUXLockGuard guard(&context->lock);
        if (context->writerCount >= kJUXLogMaxWriters) return false;
        uint32_t bit = 1;
        while (context->bitsInUse & bit) bit <<= 1;
        context->writers[context->writerCount++] = writer;
        context->bitsInUse |= bit;
        writer->m_bit = bit;
        writer->m_owner = context->owner;
        writer->m_context = context;
        context->wantedForms.store(WantedForms(context), std::memory_order_relaxed);
    }
    if (writer->Start()) return true;
    // Records posted meanwhile would wait for it for ever: it goes back with none.
    JUXLoggerDetachWriter(writer, context);
    return false;
}

void JUXLoggerDetachWriter(CJUXLogWriter* writer, JUXLoggerContext* context) {
    if (context == nullptr || writer == nullptr || writer->m_owner != context->owner || context->owner == nullptr) {
        return;
    }
    {
        CJUXLockGuard guard(&context->lock);
        int32_t index = 0;
        while (index < context->writerCount && context->writers[index] != writer) ++index;
        if (index == context->writerCount) return;
        context->writers[index] = context->writers[--context->writerCount];
        context->writers[context->writerCount] = nullptr;
        context->wantedForms.store(WantedForms(context), std::memory_order_relaxed);
    }
    JUXLogRecord* cursor = writer->Stop();
    while (cursor != nullptr) context->ReleaseRecord(writer, &cursor);
    {
        CJUXLockGuard guard(&context->lock);
        context->bitsInUse &= ~writer->m_bit;
    }
    writer->m_owner = nullptr;
    writer->m_context = nullptr;
    writer->m_bit = 0;
}

bool JUXLoggerFlush(JUXLoggerContext* context, DWORD limitMs) {
    if (context == nullptr) return true;
    const uint64_t start = GetTickCount64();
    {
        CJUXLockGuard guard(&context->lock);
        for (int32_t i = 0; i < context->writerCount; ++i) context->writers[i]->Flush();
    }
    for (;;) {
        bool idle = true;
        {
            // Walked under the lock: a writer may be detached by another thread meanwhile. The event is
            // reset under it too, and a writer sets it under it: turning idle after this look is never missed.
            CJUXLockGuard guard(&context->lock);
            for (int32_t i = 0; i < context->writerCount && idle; ++i) idle = context->writers[i]->IsIdle();
            if (!idle) context->writersIdle.Reset();
        }
        if (idle) return true;
        DWORD wait = INFINITE;
        if (limitMs != INFINITE) {
            const uint64_t passed = GetTickCount64() - start;
            if (passed > limitMs) return false;
            const uint64_t left = uint64_t{limitMs} - passed + 1;  // until more than the limit has passed
            wait = left < INFINITE ? static_cast<DWORD>(left) : INFINITE - 1;
        }
        context->writersIdle.Wait(wait);
    }
}

int32_t JUXLoggerRecordCount(JUXLoggerContext* context) {
    if (context == nullptr) return 0;
    CJUXLockGuard guard(&context->lock);
    return context->recordCount;
}
