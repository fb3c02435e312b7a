/*
 * Implements the shared error handling of streams and three concrete layers: forwarding to an
 * inner stream, memory reads and writes, and line splitting. Failures meet in SetError, which
 * keeps the first code in m_lastError, logs it when it is a real error and ends the stream through
 * the virtual Abort. ReadAll and WriteAll are loops over the virtual Read and Write, so a derived
 * stream supplies just the single-step operations. A filter adds its own error slot in front of
 * the inner stream's. The line reader peeks ahead in the inner stream and then consumes up to the
 * line end, so the bytes after it stay there for the next call.
 */
#include "runtime/io/stream.h"

#include <cstring>

#include "platform/base/last_error.h"

// ---- CJUXStream ----

bool CJUXStream::GetOption(int32_t, uint32_t*) { return false; }
bool CJUXStream::SetOption(int32_t, uint32_t) { return false; }
DWORD CJUXStream::GetLastError() { return m_lastError.load(std::memory_order_acquire); }
void CJUXStream::ClearError() { m_lastError.store(0, std::memory_order_release); }
const WCHAR* CJUXStream::TypeName() { return u"Stream"; }
const WCHAR* CJUXStream::Name() { return u"<unknown>"; }

// Goes through the virtual GetLastError, so on a filter an error of the inner stream counts too.
bool CJUXStream::HasError() {
    DWORD error = GetLastError();
    return error != 0 && error != JUX_E_STREAM_CLOSED;
}

// The exchange succeeds only while the stored code is 0, so of two threads that fail together one
// gets true and goes on to log and abort. A code of 0 is refused and leaves the stream as it was.
bool CJUXStream::RecordFirstError(DWORD code) {
    DWORD none = 0;
    return code != 0 && m_lastError.compare_exchange_strong(none, code, std::memory_order_acq_rel);
}

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void CJUXStream::LogError(const WCHAR* text, const WCHAR* operation) {
    if (operation != nullptr) {
        Log(JUX_LOG_ERROR, u"Error in %s. %s", operation, text);
    } else {
        Log(JUX_LOG_ERROR, u"%s", text);
    }
}

// A later error returns before the thread's last error is touched. For the first one the thread's
// last error is set at the very end, after Abort, so that nothing Abort does can replace the code
// the caller will look up.
void CJUXStream::SetError(DWORD code, const WCHAR* text, const WCHAR* operation) {
    CJUXLockGuard guard(this);
    if (!RecordFirstError(code)) return;
    if (code != JUX_E_STREAM_CLOSED && code != JUX_E_STREAM_ABORTED) {
        LogError(text != nullptr ? text : JUXGetErrorText(code), operation);
        // Abort may take locks of inner streams; it must not run under this one.
        guard.Leave();
        Abort(nullptr);
    }
    ::SetLastError(code);
}

namespace {

// Repeats `step` (offset, count left, out count) until `size` bytes have moved. A step that fails
// ends with false (the stream recorded why); a step that moves nothing records JUX_E_UNEXPECTED
// with `stalled` under `operation`.
template <class Step>
bool MoveAll(CJUXStream& stream, DWORD size, const WCHAR* stalled, const WCHAR* operation, Step step) {
    // Stays at or below size as long as a step reports no more than the count it was offered. With
    // size 0 the loop is not entered and the answer is true without a call to the stream.
    DWORD done = 0;
    while (done < size) {
        DWORD count = 0;
        if (!step(done, size - done, &count)) return false;
        // Without this check a step that succeeds with nothing moved would repeat forever. Asking
        // 5 bytes of a stream that holds 3 gives a step of 3, then one of 0, which ends here.
        if (count == 0) {
            stream.SetError(JUX_E_UNEXPECTED, stalled, operation);
            return false;
        }
        done += count;
    }
    return true;
}

}  // namespace

bool CJUXStream::ReadAll(void* buffer, DWORD size) {
    auto* bytes = static_cast<BYTE*>(buffer);
    return MoveAll(*this, size, u"Premature close.", u"ReadAll",
                   [&](DWORD offset, DWORD left, DWORD* count) { return Read(bytes + offset, left, count); });
}

bool CJUXStream::WriteAll(const void* buffer, DWORD size) {
    auto* bytes = static_cast<const BYTE*>(buffer);
    return MoveAll(*this, size, u"Write succeeded with zero bytes written.", u"WriteAll",
                   [&](DWORD offset, DWORD left, DWORD* count) { return Write(bytes + offset, left, count); });
}

// The second buffer is started only after the first has been written in full. The lock is not held
// across the two, so the pair is not one indivisible write.
bool CJUXStream::WriteAll2(const void* buffer1, DWORD size1, const void* buffer2, DWORD size2) {
    return WriteAll(buffer1, size1) && WriteAll(buffer2, size2);
}

// ---- CJUXFilterStream ----

CJUXFilterStream::~CJUXFilterStream() {
    if (m_ownsInner) delete m_inner;
}

// The ownership flag is left as it is and now applies to the new stream. A caller that changes who
// deletes the stream has to call SetOwnsInner as well.
CJUXStream* CJUXFilterStream::SetInner(CJUXStream* inner) {
    CJUXStream* previous = m_inner;
    m_inner = inner;
    return previous;
}

// Expands to the whole function body, return statements included. SetError reaches Abort, which
// lands in this macro again when there is no inner stream; that second SetError finds a code
// recorded and returns, so the recursion ends after one round and a single line is logged.
#define VESKU_FORWARD(call, name, missing)                 \
    if (m_inner == nullptr) {                              \
        SetError(JUX_E_NO_FILTERED_STREAM, nullptr, name); \
        return missing;                                    \
    }                                                      \
    return m_inner->call

bool CJUXFilterStream::Read(void* buffer, DWORD size, DWORD* count) {
    VESKU_FORWARD(Read(buffer, size, count), u"Read", false);
}
bool CJUXFilterStream::Peek(void* buffer, DWORD size, DWORD* count) {
    VESKU_FORWARD(Peek(buffer, size, count), u"Peek", false);
}
bool CJUXFilterStream::Write(const void* buffer, DWORD size, DWORD* count) {
    VESKU_FORWARD(Write(buffer, size, count), u"Write", false);
}
bool CJUXFilterStream::Flush() { VESKU_FORWARD(Flush(), u"Flush", false); }
bool CJUXFilterStream::Available() { VESKU_FORWARD(Available(), u"Available", true); }
bool CJUXFilterStream::WaitAvailable(DWORD timeoutMs) {
    VESKU_FORWARD(WaitAvailable(timeoutMs), u"WaitAvailable", true);
}
bool CJUXFilterStream::Shutdown() { VESKU_FORWARD(Shutdown(), u"Shutdown", false); }
bool CJUXFilterStream::Close() { VESKU_FORWARD(Close(), u"Close", false); }
bool CJUXFilterStream::Abort(const WCHAR* reason) { VESKU_FORWARD(Abort(reason), u"Abort", false); }
bool CJUXFilterStream::GetOption(int32_t id, uint32_t* value) {
    VESKU_FORWARD(GetOption(id, value), u"GetOption", false);
}
bool CJUXFilterStream::SetOption(int32_t id, uint32_t value) {
    VESKU_FORWARD(SetOption(id, value), u"SetOption", false);
}

#undef VESKU_FORWARD

// The qualified call reads this object's own slot. ClearError is not overridden, so clearing a
// filter leaves the inner stream's code visible here.
DWORD CJUXFilterStream::GetLastError() {
    DWORD own = CJUXStream::GetLastError();
    if (own != 0 || m_inner == nullptr) return own;
    return m_inner->GetLastError();
}

// With no inner stream, or one without an error, this is the first report of the failure and the
// base does the logging. Otherwise the steps of the base are repeated without the log line.
void CJUXFilterStream::SetError(DWORD code, const WCHAR* text, const WCHAR* operation) {
    if (m_inner == nullptr || m_inner->GetLastError() == 0) {
        CJUXStream::SetError(code, text, operation);
        return;
    }
    // The inner stream logged its own error already; one line per failure is enough. As for any
    // stream, the end of a stream and an abort are recorded without ending the inner stream.
    CJUXLockGuard guard(this);
    if (!RecordFirstError(code)) return;
    if (code != JUX_E_STREAM_CLOSED && code != JUX_E_STREAM_ABORTED) {
        guard.Leave();
        Abort(nullptr);
    }
    ::SetLastError(code);
}

const WCHAR* CJUXFilterStream::TypeName() { return m_inner != nullptr ? m_inner->TypeName() : u"Filter"; }
const WCHAR* CJUXFilterStream::Name() { return m_inner != nullptr ? m_inner->Name() : u"<unknown>"; }

// ---- CJUXMemoryStream ----

void CJUXMemoryStream::ForgetBuffers() {
    m_readData = nullptr;
    m_readLength = 0;
    m_readPosition = 0;
    m_writeBuffer = nullptr;
    m_writeLimit = 0;
}

bool CJUXMemoryStream::Reset() {
    CJUXLockGuard guard(this);
    ForgetBuffers();
    ClearError();
    return true;
}

void CJUXMemoryStream::SetReadData(const void* data, DWORD length) {
    CJUXLockGuard guard(this);
    m_readData = static_cast<const BYTE*>(data);
    // Null data counts as empty whatever length is given, so Take does not copy from a null
    // pointer.
    m_readLength = data != nullptr ? length : 0;
    m_readPosition = 0;
}

void CJUXMemoryStream::SetWriteBuffer(TJUXByteBuffer* buffer, DWORD limit) {
    CJUXLockGuard guard(this);
    m_writeBuffer = buffer;
    m_writeLimit = limit;
}

// Common body of Read and Peek. Any recorded code, the closed one included, makes it fail, while
// running out of data is a success with count 0.
bool CJUXMemoryStream::Take(void* buffer, DWORD size, DWORD* count, bool consume) {
    CJUXLockGuard guard(this);
    *count = 0;
    if (GetLastError() != 0) return false;
    // Cannot wrap, because the position grows by at most what is available.
    DWORD available = m_readLength - m_readPosition;
    DWORD n = size < available ? size : available;
    if (n > 0) {
        std::memcpy(buffer, m_readData + m_readPosition, n);
        if (consume) m_readPosition += n;
    }
    *count = n;
    return true;
}

bool CJUXMemoryStream::Read(void* buffer, DWORD size, DWORD* count) { return Take(buffer, size, count, true); }
bool CJUXMemoryStream::Peek(void* buffer, DWORD size, DWORD* count) { return Take(buffer, size, count, false); }

// Appends what fits and fails if that is less than asked. With a limit of 5 and 3 bytes in the
// buffer, a write of 4 has room for 2: it appends 2, sets count to 2 and records
// JUX_E_BUFFER_TOO_SMALL.
bool CJUXMemoryStream::Write(const void* buffer, DWORD size, DWORD* count) {
    CJUXLockGuard guard(this);
    *count = 0;
    if (GetLastError() != 0) return false;
    if (m_writeBuffer == nullptr) {
        // SetError ends the stream through Abort, which must not run under this lock, so the guard
        // is left first.
        guard.Leave();
        SetError(JUX_E_INVALID_PARAMETER, nullptr, u"Write");
        return false;
    }
    DWORD length = static_cast<DWORD>(m_writeBuffer->GetLength());
    // A buffer that is already longer than the limit has no room; the comparison keeps the
    // subtraction from wrapping.
    DWORD room = m_writeLimit > length ? m_writeLimit - length : 0;
    DWORD n = size < room ? size : room;
    // Append answers with the new total length; any other value is taken as a failed allocation.
    if (n > 0 && m_writeBuffer->Append(n, static_cast<const BYTE*>(buffer)) != static_cast<int32_t>(length + n)) {
        guard.Leave();
        SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"Write");
        return false;
    }
    *count = n;
    if (n < size) {
        guard.Leave();
        SetError(JUX_E_BUFFER_TOO_SMALL, nullptr, u"Write");
        return false;
    }
    return true;
}

bool CJUXMemoryStream::Available() {
    CJUXLockGuard guard(this);
    return GetLastError() != 0 || m_readPosition < m_readLength;
}

bool CJUXMemoryStream::WaitAvailable(DWORD) { return Available(); }

// SetError takes the same lock again, so the lock has to be re-entrant. The closed code does not
// lead to Abort, and an earlier error stays recorded.
bool CJUXMemoryStream::Close() {
    CJUXLockGuard guard(this);
    ForgetBuffers();
    SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
    return true;
}

bool CJUXMemoryStream::Abort(const WCHAR*) {
    Close();
    SetError(JUX_E_STREAM_ABORTED, nullptr, nullptr);
    return true;
}

// ---- CJUXLineReader ----

bool CJUXLineReader::ReadLine(TJUXStringA& line, bool keepLineEnd, bool append) {
    constexpr DWORD kChunk = 64;
    if (m_inner == nullptr) {
        SetError(JUX_E_NO_FILTERED_STREAM, nullptr, u"Read");
        return false;
    }
    if (!append) line.Reset();
    // Where this line begins in the string. With append set, a "\r" that the string already ended
    // with lies before it and is not stripped.
    const int64_t start = line.GetLength();
    int64_t length = start;
    DWORD consumed = 0;
    for (;;) {
        // One byte beyond the chunk is for the terminator. The pointer is fetched anew in each
        // round because growing the string may move it.
        char* buffer = line.GetBuffer(length + kChunk + 1);
        if (buffer == nullptr) {
            SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"Read");
            return false;
        }
        DWORD peeked = 0;
        if (!m_inner->Peek(buffer + length, kChunk, &peeked)) {
            line.ReleaseBuffer(length);
            return false;
        }
        if (peeked == 0) {
            line.ReleaseBuffer(length);
            // Bytes taken earlier form a last line without a line end; none at all means the
            // stream is over.
            return consumed > 0;
        }
        // The whole chunk is searched: a zero byte before the line end must not hide it.
        const void* found = std::memchr(buffer + length, '\n', peeked);
        DWORD take =
            found != nullptr ? static_cast<DWORD>(static_cast<const char*>(found) - (buffer + length)) + 1 : peeked;
        // consumed never exceeds the cap, so the subtraction cannot wrap. With a cap of 100 and 60
        // bytes consumed, 40 more pass and 41 fail before they are taken from the inner stream.
        if (take > m_lineCap - consumed) {
            line.ReleaseBuffer(length);
            SetError(JUX_E_UNEXPECTED, u"The line is longer than allowed.", u"Read");
            return false;
        }
        // These bytes were just peeked, so this fetches the same ones again to the same place and
        // moves the inner stream past them.
        if (!m_inner->ReadAll(buffer + length, take)) {
            line.ReleaseBuffer(length);
            return false;
        }
        consumed += take;
        length += take;
        if (found == nullptr) {
            line.ReleaseBuffer(length);  // the next round's GetBuffer keeps what is content
            continue;
        }
        {
            if (!keepLineEnd) {
                --length;  // the "\n"
                // A "\r" before it belongs to the line end, also when it came in the previous chunk.
                if (length > start && buffer[length - 1] == '\r') --length;
            }
            line.ReleaseBuffer(length);
            return true;
        }
    }
}
