// The body side of the HTTP query: the readers that know where a response body ends (a known length,
// chunked framing, or the server's close), the pump that moves a body into the caller's stream, and the
// string writer with which a body is collected as text (docs/formats/http-client.md).
//
// Model: a reader is a filter stream over the query's connection (not owned). It reads no further than
// its body, so the connection can carry the next response. Chunk-size and trailer lines are read through
// the query's line reader, which caps a line at 16 KiB; every length that comes from the peer is bounded
// before use. A reader's failures are recorded on the query (the error owner), with one log line each.
//
// Threads: a reader belongs to the thread that runs its query.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/io/stream.h"

// The size of one pump block and of the largest request-body block.
inline constexpr DWORD kJUXHTTPBlockSize = 16384;
// Trailer lines (and junked 100-continue header lines) allowed before the empty line.
inline constexpr int kJUXHTTPMaxHeaderLines = 49;

// A body of a known length.
class CJUXHTTPStream_Fixed : public CJUXFilterStream {
public:
    CJUXHTTPStream_Fixed(CJUXStream* connection, uint64_t length, CJUXStream* errorOwner)
        : CJUXFilterStream(connection, false), m_remaining(length), m_errorOwner(errorOwner) {}

    // At most what remains; count 0 with true at the end of the body. A connection that ends first
    // records JUX_E_UNEXPECTED "Truncated response data (N more bytes expected).".
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    uint64_t Remaining() const { return m_remaining; }

private:
    uint64_t m_remaining;
    CJUXStream* m_errorOwner;
};

// A chunked body: "size[;extension]" CR LF, data, CR LF, ..., "0" CR LF, trailer lines, CR LF.
class CJUXHTTPStream_Chunked : public CJUXFilterStream {
public:
    // lines reads the size and trailer lines from the same connection and owns the error state.
    CJUXHTTPStream_Chunked(CJUXStream* connection, CJUXLineReader* lines)
        : CJUXFilterStream(connection, false), m_lines(lines) {}

    // Data of the current chunk; count 0 with true once the last chunk and the trailer were read.
    // A size line of more than 16 hex digits, the value all ones, or text after the digits that does
    // not begin with ";" records JUX_E_UNEXPECTED "Invalid chunk header: ...".
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Finished() const { return m_finished; }

private:
    bool ReadSizeLine();
    bool ReadTrailer();
    bool ReadTerminator();

    CJUXLineReader* m_lines;
    uint64_t m_left = 0;
    bool m_finished = false;
    TJUXStringA m_line;
};

// Collects what is written into a text, up to a limit in bytes.
class CJUXStringWriterStream : public CJUXStream {
public:
    CJUXStringWriterStream(TJUXStringA* target, DWORD limit) : m_target(target), m_limit(limit) {}

    bool Read(void*, DWORD, DWORD* count) override {
        *count = 0;
        return true;
    }
    bool Peek(void*, DWORD, DWORD* count) override {
        *count = 0;
        return true;
    }
    // Appends while the text stays within the limit; a write that does not fit whole appends what fits
    // and fails with JUX_E_BUFFER_TOO_SMALL. Out of memory empties the text (JUX_E_OUT_OF_MEMORY).
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Available() override { return false; }
    bool WaitAvailable(DWORD) override { return false; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return Close(); }
    const WCHAR* TypeName() override { return u"StringWriter"; }
    const WCHAR* Name() override { return u""; }

private:
    TJUXStringA* m_target;
    DWORD m_limit;
};

// Makes a decompressing stream over inner (owning it when asked), with the given buffer size. The
// hook stays unset in this program: queries never ask for compressed bodies.
using JUXGzipDecoderFactory = CJUXStream* (*)(CJUXStream* inner, bool ownsInner, DWORD bufferSize, DWORD flags);
extern std::atomic<JUXGzipDecoderFactory> JUXGzipDecoderHook;
