/*
 * Decodes HTTP response bodies so that each one ends exactly where its framing says and the bytes
 * after it stay unread. The fixed reader counts down a known length. The chunked reader takes size
 * and trailer lines through the line reader and takes data and terminators straight from the same
 * connection, so the order of these reads is the framing itself. A count of 0 with true means the
 * body is complete, and a connection that ends earlier becomes an error. The string writer is the
 * receiving side and appends bytes to a text up to a limit.
 */
#include "runtime/net/http_body.h"

#include <string_view>

std::atomic<JUXGzipDecoderFactory> JUXGzipDecoderHook{nullptr};

namespace {

// Stored in m_left after the trailer, so that a finished reader does not look like one at a chunk
// boundary, where m_left is 0.
constexpr uint64_t kLastChunkRead = UINT64_MAX;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "1a;ext" -> 26. At most 16 digits, so the value fits 64 bits; all ones is refused as well, since it
// marks the end of the body in the reader.
bool ParseChunkSize(std::string_view line, uint64_t* size) {
    uint64_t value = 0;
    size_t digits = 0;
    while (digits < line.size() && HexDigit(line[digits]) >= 0) {
        // Leading zeros count too: a seventeenth digit is refused whatever the value, before the
        // shift could push bits out at the top.
        if (digits == 16) return false;
        value = value << 4 | static_cast<uint64_t>(HexDigit(line[digits]));
        ++digits;
    }
    if (digits == 0 || value == kLastChunkRead) return false;
    if (digits < line.size() && line[digits] != ';') return false;
    *size = value;
    return true;
}

}  // namespace

// ---- Fixed ----

bool CJUXHTTPStream_Fixed::Read(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (m_remaining == 0 || size == 0) return true;
    // Asking for no more than what remains keeps the next response on the connection; the cast
    // loses nothing, as the value is below size.
    const DWORD want = m_remaining < size ? static_cast<DWORD>(m_remaining) : size;
    if (!m_inner->Read(buffer, want, count)) return false;
    // The connection reports its end as a success with count 0, which here comes while bytes are
    // still owed.
    if (*count == 0) {
        TJUXStringW text;
        text.Format(u"Truncated response data (%llu more bytes expected).",
                    static_cast<unsigned long long>(m_remaining));
        m_errorOwner->SetError(JUX_E_UNEXPECTED, text.CStr(), nullptr);
        return false;
    }
    m_remaining -= *count;
    return true;
}

// ---- Chunked ----

bool CJUXHTTPStream_Chunked::ReadSizeLine() {
    if (!m_lines->ReadLine(m_line, false, false)) {
        // An error the line reader has already recorded is kept; only a plain end of the stream
        // gets this text.
        if (!m_lines->HasError()) m_lines->SetError(JUX_E_UNEXPECTED, u"Truncated chunked response data.", nullptr);
        return false;
    }
    uint64_t size = 0;
    if (!ParseChunkSize(std::string_view(m_line.CStr(), static_cast<size_t>(m_line.GetLength())), &size)) {
        TJUXStringW text;
        text.Format(u"Invalid chunk header: \"%#.60S\".", m_line.CStr());
        m_lines->SetError(JUX_E_UNEXPECTED, text.CStr(), nullptr);
        return false;
    }
    m_left = size;
    if (size > 0) {
        m_lines->Log(JUX_LOG_TRACE, u"Reading chunk (%llu bytes).", static_cast<unsigned long long>(size));
    }
    return true;
}

bool CJUXHTTPStream_Chunked::ReadTrailer() {
    for (int lines = 0;; ++lines) {
        if (!m_lines->ReadLine(m_line, false, false)) {
            if (!m_lines->HasError()) m_lines->SetError(JUX_E_UNEXPECTED, u"Truncated response trailer.", nullptr);
            return false;
        }
        if (m_line.IsEmpty()) return true;
        // Dropped, but counted: a peer must not keep us reading trailer lines for ever.
        if (lines == kJUXHTTPMaxHeaderLines) {
            m_lines->SetError(JUX_E_UNEXPECTED, u"Too many response trailer lines.", nullptr);
            return false;
        }
    }
}

bool CJUXHTTPStream_Chunked::ReadTerminator() {
    BYTE end[2] = {0, 0};
    DWORD got = 0;
    // One read may deliver only the CR, so the loop goes on until both bytes are there or the
    // stream ends. Bytes that never came stay 0 and show as 00 in the message.
    while (got < 2) {
        DWORD count = 0;
        if (!m_inner->Read(end + got, 2 - got, &count)) return false;
        if (count == 0) break;
        got += count;
    }
    if (got == 2 && end[0] == '\r' && end[1] == '\n') return true;
    TJUXStringW text;
    text.Format(u"Invalid chunk terminator (not CR/LF): %02x %02x.", unsigned{end[0]}, unsigned{end[1]});
    m_lines->SetError(JUX_E_UNEXPECTED, text.CStr(), nullptr);
    return false;
}

bool CJUXHTTPStream_Chunked::Read(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (m_finished || size == 0) return true;
    // Zero means a chunk boundary, at the start as well as after a finished chunk, so a size line
    // comes next. If it is still zero afterwards, that was the last chunk.
    if (m_left == 0) {
        if (!ReadSizeLine()) return false;
        if (m_left == 0) {
            if (!ReadTrailer()) return false;
            m_finished = true;
            m_left = kLastChunkRead;
            return true;
        }
    }
    const DWORD want = m_left < size ? static_cast<DWORD>(m_left) : size;
    if (!m_inner->Read(buffer, want, count)) return false;
    if (*count == 0) {
        TJUXStringW text;
        text.Format(u"Truncated chunk (%llu more bytes expected).", static_cast<unsigned long long>(m_left));
        m_lines->SetError(JUX_E_UNEXPECTED, text.CStr(), nullptr);
        return false;
    }
    m_left -= *count;
    // The CR LF is taken in the call that delivers the chunk's last bytes, so the next call starts
    // at a size line. A bad terminator fails this call although count is already set.
    return m_left > 0 || ReadTerminator();
}

// ---- String writer ----

bool CJUXStringWriterStream::Write(const void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    const DWORD length = static_cast<DWORD>(m_target->GetLength());
    // The comparison keeps the unsigned subtraction from wrapping when the target already holds
    // more than the limit.
    const DWORD room = m_limit > length ? m_limit - length : 0;
    const DWORD take = size < room ? size : room;
    if (take > 0 && !m_target->AppendText(static_cast<const char*>(buffer), take)) {
        m_target->Reset();
        SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"Write");
        return false;
    }
    *count = take;
    if (take < size) {
        SetError(JUX_E_BUFFER_TOO_SMALL, nullptr, u"Write");
        return false;
    }
    return true;
}
