/*
 * Runs two independent zlib streams over one inner stream, one per direction. Write, Flush and
 * Shutdown go through Compress, which collects deflate output in m_output and passes it on with
 * WriteOutput. Read, Peek and the availability calls go through Decompress, which hands out bytes
 * kept in m_peeked first and then inflates from m_input, refilled by FillInput. A null m_input or
 * m_output marks that side as ended, so buffer and zlib state must go together. Close finishes the
 * write side before it looks for unread content, so that CloseSides can see both sides gone and
 * close an owned inner stream.
 */
#include "runtime/io/gzip_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/time/clock.h"
#include "runtime/system/error.h"
#include "runtime/text/format.h"

namespace {

// Window bits 15 plus 16: the gzip wrapper only, in both directions.
constexpr int kGzipWindowBits = 31;
constexpr int kLevel = 9;
constexpr int kMemoryLevel = 8;
// Compressed output goes out before the buffer's room drops below this.
constexpr uInt kLowWater = 6;
// A probe has no caller buffer, so it decodes into m_peeked and needs at least this much room
// there.
constexpr DWORD kProbeRoom = 4096;

// A null result here surfaces as Z_MEM_ERROR from the init call.
voidpf Allocate(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void Release(voidpf, voidpf block) { std::free(block); }

// Must run before inflateInit2 or deflateInit2, which read the allocator fields, and inflateInit2
// the input fields too; zeroing leaves the input empty.
void PrepareZlib(z_stream* stream) {
    std::memset(stream, 0, sizeof *stream);
    stream->zalloc = &Allocate;
    stream->zfree = &Release;
}

}  // namespace

CJUXDeflateStream::CJUXDeflateStream(CJUXStream* inner) : CJUXFilterStream(inner, false) {
    PrepareZlib(&m_inflate);
    m_input.reset(new BYTE[kBufferSize]);
    int result = inflateInit2(&m_inflate, kGzipWindowBits);
    if (result != Z_OK) {
        ZlibError(result, m_inflate.msg, JUX_E_OUT_OF_MEMORY, u"inflateInit");
        // Dropping the buffer marks the side as ended, so the destructor won't call inflateEnd on
        // a state that was never set up.
        m_input.reset();
    }
    PrepareZlib(&m_deflate);
    m_output.reset(new BYTE[kBufferSize]);
    result = deflateInit2(&m_deflate, kLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        ZlibError(result, m_deflate.msg, JUX_E_OUT_OF_MEMORY, u"deflateInit2");
        m_output.reset();
    } else {
        // Output space is set here and then by WriteOutput alone, because compressed bytes gather
        // across several Compress calls.
        m_deflate.next_out = m_output.get();
        m_deflate.avail_out = kBufferSize;
    }
}

CJUXDeflateStream::~CJUXDeflateStream() {
    // A side ended by CloseSides has already released its zlib state, hence the null checks.
    // Neither call finishes the member: output still waiting is dropped unless Shutdown or Close
    // came first.
    if (m_input != nullptr) inflateEnd(&m_inflate);
    if (m_output != nullptr) deflateEnd(&m_deflate);
}

// Returns false so that callers can record and fail in one statement. zlib may leave the message
// null. The text fits its array: at most 11 characters of number, 3 of punctuation, 100 of message
// and the terminator make 115 of 128.
bool CJUXDeflateStream::ZlibError(int code, const char* message, DWORD error, const WCHAR* operation) {
    WCHAR text[128];
    JUXFormatW(text, 128, u"(%d) %.100S", code, message != nullptr ? message : "");
    SetError(error, text, operation);
    return false;
}

// ---- Compressing ----

bool CJUXDeflateStream::Write(const void* buffer, DWORD size, DWORD* count) {
    DWORD ignored = 0;
    return Compress(Z_NO_FLUSH, static_cast<const BYTE*>(buffer), size, count != nullptr ? count : &ignored);
}

bool CJUXDeflateStream::Flush() {
    DWORD count = 0;
    return Compress(Z_SYNC_FLUSH, nullptr, 0, &count);
}

// Repeating it is harmless: with m_output gone, Compress answers an empty request with success.
bool CJUXDeflateStream::Shutdown() {
    DWORD count = 0;
    return Compress(Z_FINISH, nullptr, 0, &count);
}

// The count is all or nothing: it stays 0 until the whole input is consumed, even if a failure
// comes after part of the output was sent.
bool CJUXDeflateStream::Compress(int mode, const BYTE* data, DWORD length, DWORD* count) {
    *count = 0;
    if (HasError()) return false;
    // Set even for an empty Write, so a later Close will finish the member.
    m_writeUsed = true;
    if (m_output == nullptr) {
        // Data after the end is refused, but an empty request succeeds; Close after Shutdown
        // depends on that.
        if (length > 0) {
            SetError(JUX_E_STREAM_SHUT_DOWN, nullptr, u"Deflate");
            return false;
        }
        return true;
    }
    // Without input, deflate may answer Z_BUF_ERROR, which the loop below takes for a failure in
    // this mode.
    if (mode == Z_NO_FLUSH && length == 0) return true;
    if (length > 0 && data == nullptr) {
        SetError(JUX_E_INVALID_PARAMETER, nullptr, u"Deflate");
        return false;
    }
    m_deflate.next_in = const_cast<Bytef*>(data);
    m_deflate.avail_in = length;
    for (;;) {
        const int result = deflate(&m_deflate, mode);
        bool done = false;
        if (result == Z_OK) {
            // A plain write is done once the input is consumed, even if zlib still holds data. A
            // sync flush is done only if room is left, since a full buffer may hide more pending
            // output. A finish goes on until Z_STREAM_END.
            done = (mode == Z_NO_FLUSH && m_deflate.avail_in == 0) || (mode == Z_SYNC_FLUSH && m_deflate.avail_out > 0);
        } else if (result == Z_BUF_ERROR && mode == Z_SYNC_FLUSH) {
            // Nothing more to flush: either the previous round filled the buffer exactly, or Flush
            // was repeated without new data.
            done = true;
        } else if (result == Z_STREAM_END && mode == Z_FINISH) {
            done = true;
        } else {
            return ZlibError(result, m_deflate.msg, JUX_E_UNEXPECTED, u"deflate");
        }
        const bool waiting = m_deflate.avail_out < kBufferSize;
        // A plain write leaves its output in the buffer until room is short, so small writes don't
        // each reach the inner stream; a finished flush or shutdown must drain it.
        if ((m_deflate.avail_out < kLowWater || (done && mode != Z_NO_FLUSH && waiting)) && !WriteOutput()) {
            return false;
        }
        if (done) break;
    }
    // The caller's buffer is valid only during this call.
    m_deflate.next_in = nullptr;
    *count = length;
    if (mode != Z_FINISH) return true;
    CloseSides(false, true);
    return !HasError();
}

bool CJUXDeflateStream::WriteOutput() {
    // With avail_out at 32000, for example, 768 bytes are waiting.
    const DWORD waiting = kBufferSize - m_deflate.avail_out;
    if (m_inner == nullptr) {
        SetError(JUX_E_NO_FILTERED_STREAM, nullptr, u"Write");
        return false;
    }
    if (waiting > 0 && !m_inner->WriteAll(m_output.get(), waiting)) {
        SetError(JUX_E_STREAM_ABORTED, nullptr, u"Write");
        return false;
    }
    m_deflate.next_out = m_output.get();
    m_deflate.avail_out = kBufferSize;
    return true;
}

// ---- Decompressing ----

bool CJUXDeflateStream::Read(void* buffer, DWORD size, DWORD* count) {
    DWORD ignored = 0;
    return Decompress(size, static_cast<BYTE*>(buffer), count != nullptr ? count : &ignored, false, Probe::kNo);
}

bool CJUXDeflateStream::Peek(void* buffer, DWORD size, DWORD* count) {
    DWORD ignored = 0;
    return Decompress(size, static_cast<BYTE*>(buffer), count != nullptr ? count : &ignored, true, Probe::kNo);
}

bool CJUXDeflateStream::Decompress(DWORD room, BYTE* destination, DWORD* count, bool peek, Probe probe) {
    *count = 0;
    if (HasError()) return false;
    // Kept bytes precede anything still to be inflated, so they go first. This also has to come
    // before the m_input test, as the member may have ended while kept bytes remain.
    if (TakePeeked(room, destination, count, peek, probe)) return true;
    if (m_input == nullptr) return true;
    if (probe == Probe::kNo && room == 0) return true;
    if (probe == Probe::kNo && destination == nullptr) {
        SetError(JUX_E_INVALID_PARAMETER, nullptr, peek ? u"Peek" : u"Read");
        return false;
    }
    if (probe == Probe::kYes) {
        // Nothing is peeked (TakePeeked said so): the whole buffer is free for what the probe produces.
        m_peeked.SetLength(0);
        m_peekPosition = 0;
        if (!m_peeked.Reserve(kProbeRoom)) {
            SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"Peek");
            return false;
        }
        destination = m_peeked.GetData();
        room = static_cast<DWORD>(m_peeked.GetCapacity());
    }
    m_inflate.next_out = destination;
    m_inflate.avail_out = room;
    for (;;) {
        // Inflating comes before refilling because an earlier call may have stopped on a full
        // destination, with input or decoded bytes left over.
        const int result = inflate(&m_inflate, Z_SYNC_FLUSH);
        const DWORD produced = room - m_inflate.avail_out;
        if (result == Z_OK || result == Z_STREAM_END) {
            if (produced > 0) {
                if (probe == Probe::kYes) {
                    m_peeked.SetLength(produced);
                } else if (peek && !KeepPeeked(destination, produced)) {
                    return false;
                }
            }
            *count = produced;
            if (result == Z_STREAM_END) {
                // The last round can carry bytes too, so the count is already set when the read
                // side ends.
                CloseSides(true, false);
                return !HasError();
            }
            if (produced > 0) return true;
            // Progress without output, such as a header just consumed: go round again, since count
            // 0 would read as the end.
            continue;
        }
        // Z_BUF_ERROR is normal only when the input has run out; with input left, a refill would
        // overwrite it.
        if (result != Z_BUF_ERROR || m_inflate.avail_in > 0) {
            return ZlibError(result, m_inflate.msg, JUX_E_UNEXPECTED, u"inflate");
        }
        bool ended = false;
        if (!FillInput(probe, &ended)) return false;
        if (ended) return true;  // a probe that found nothing to read yet
    }
}

// True means the request is answered from kept bytes alone, even if that is fewer than asked.
// After a Peek of 100 and a Read of 60, the next Read of 7000 returns 40.
bool CJUXDeflateStream::TakePeeked(DWORD room, BYTE* destination, DWORD* count, bool peek, Probe probe) {
    const DWORD waiting = static_cast<DWORD>(m_peeked.GetLength()) - m_peekPosition;
    if (waiting == 0) return false;
    if (probe == Probe::kYes) {
        *count = waiting;
        return true;
    }
    const DWORD n = std::min(room, waiting);
    if (n > 0) std::memcpy(destination, m_peeked.GetData() + m_peekPosition, n);
    if (!peek) {
        m_peekPosition += n;
        // Starting over at zero keeps the next KeepPeeked append aligned with m_peekPosition.
        if (m_peekPosition == static_cast<DWORD>(m_peeked.GetLength())) {
            m_peeked.SetLength(0);
            m_peekPosition = 0;
        }
    }
    *count = n;
    return true;
}

bool CJUXDeflateStream::KeepPeeked(const BYTE* bytes, DWORD length) {
    const int64_t before = m_peeked.GetLength();
    if (m_peeked.Append(length, bytes) != before + length) {
        SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"Peek");
        return false;
    }
    return true;
}

// Called when avail_in is 0, so overwriting m_input loses nothing.
bool CJUXDeflateStream::FillInput(Probe probe, bool* ended) {
    *ended = false;
    if (m_inner == nullptr) {
        SetError(JUX_E_NO_FILTERED_STREAM, nullptr, u"Inflate");
        return false;
    }
    // The inner Read could block, which a probe must not do. Here the flag means nothing to read
    // yet, not the end of the member.
    if (probe == Probe::kYes && !m_inner->Available()) {
        *ended = true;
        return true;
    }
    m_readUsed = true;
    DWORD got = 0;
    if (!m_inner->Read(m_input.get(), kBufferSize, &got)) {
        SetError(JUX_E_STREAM_ABORTED, nullptr, u"Inflate");
        return false;
    }
    if (got == 0) {
        // The member is not complete: reporting the end here would hand out a cut-off file as a whole one.
        const WCHAR* text = u"Unexpected end of compressed data.";
        // Must be asked before SetError changes the answer.
        const bool first = CJUXStream::GetLastError() == 0;
        SetError(JUX_E_STREAM_ABORTED, text, u"Inflate");
        if (first) LogError(text, u"Inflate");  // an aborted code is not logged by SetError, but this one is news
        return false;
    }
    m_inflate.next_in = m_input.get();
    m_inflate.avail_in = got;
    return true;
}

bool CJUXDeflateStream::Available() {
    DWORD count = 0;
    // A failure counts as available, because a Read would return at once with the error.
    if (!Decompress(0, nullptr, &count, false, Probe::kYes)) return true;
    return count > 0 || m_input == nullptr || HasError();
}

bool CJUXDeflateStream::WaitAvailable(DWORD timeoutMs) {
    // The 64-bit sum can't wrap for any DWORD timeout. A timeout of 0 still gets one probe.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!HasError() && m_input != nullptr) {
        DWORD count = 0;
        if (!Decompress(0, nullptr, &count, false, Probe::kYes) || count > 0 || HasError()) return true;
        if (m_input == nullptr) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline || m_inner == nullptr) return false;
        const ULONGLONG left = deadline - now;
        // Inner data may be just a header or part of a block, so the loop probes again instead of
        // reporting success here.
        if (!m_inner->WaitAvailable(static_cast<DWORD>(std::min<ULONGLONG>(left, 0xFFFFFFFEu)))) return false;
    }
    return true;
}

// ---- Ending ----

bool CJUXDeflateStream::Close() {
    if (CJUXStream::GetLastError() == JUX_E_STREAM_CLOSED) return m_innerClosed ? m_innerCloseResult : true;
    // A stream neither read nor written takes the Compress path and produces an empty member.
    DWORD count = 0;
    if (m_readUsed && !m_writeUsed) {
        // A stream that was only read has no member to finish: a trailer written into a read-only file
        // would fail the Close of a file that was read correctly.
        CloseSides(false, true);
    } else if (!Compress(Z_FINISH, nullptr, 0, &count)) {
        return false;
    }
    // Only a stream that was read can have input left over; a compress-only stream over a write-only file
    // must not try to read it.
    if (m_readUsed || static_cast<DWORD>(m_peeked.GetLength()) > m_peekPosition) {
        BYTE extra = 0;
        // One byte is enough to tell. If all content was read but the trailer was not, this call
        // also makes inflate check the trailer.
        if (!Decompress(1, &extra, &count, false, Probe::kNo)) return false;
        if (count > 0) {
            SetError(JUX_E_STREAM_ABORTED, u"Excess input.", u"Close");
            LogError(u"Excess input.", u"Close");
            return false;
        }
    }
    // CloseSides has closed the inner stream if both sides ended. After compressing only, the read
    // side is still open, so the closing happens below.
    if (m_innerClosed) return m_innerCloseResult;
    if (!m_ownsInner || m_inner == nullptr) return true;
    m_innerClosed = true;
    m_innerCloseResult = m_inner->Close();
    return m_innerCloseResult;
}

void CJUXDeflateStream::CloseSides(bool read, bool write) {
    // After an error the sides stay as they are and the destructor releases them.
    if (HasError()) return;
    bool closeInner = false;
    {
        CJUXLockGuard guard(this);
        const bool readOpen = m_input != nullptr;
        const bool writeOpen = m_output != nullptr;
        if (read && write && (readOpen || writeOpen)) Log(JUX_LOG_DEBUG, u"Closed.");
        if (read && readOpen) {
            m_input.reset();
            inflateEnd(&m_inflate);
            if (!write && writeOpen) Log(JUX_LOG_DEBUG, u"Shutdown received.");
            if (!write && !writeOpen) Log(JUX_LOG_DEBUG, u"Closed.");
        }
        if (write && writeOpen) {
            m_output.reset();
            deflateEnd(&m_deflate);
            if (!read && m_input != nullptr) Log(JUX_LOG_DEBUG, u"Shutdown sent.");
            if (!read && m_input == nullptr) Log(JUX_LOG_DEBUG, u"Closed.");
        }
        if (m_input == nullptr && m_output == nullptr && CJUXStream::GetLastError() == 0) {
            // The base's recording: the end is no failure and must not abort the inner stream.
            CJUXStream::SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
            closeInner = m_ownsInner && m_inner != nullptr && !m_innerClosed;
        }
    }
    // Runs after the guard's scope, so the lock is not held during the inner Close. Its result is
    // just stored; Close returns it.
    if (closeInner) {
        m_innerClosed = true;
        m_innerCloseResult = m_inner->Close();
    }
}
