// The gzip stream: a filter stream that compresses what is written to it into one gzip member (level 9)
// and decompresses the gzip member read from its inner stream.
//
// Model: both directions are set up at construction, so one object serves either use; each side works
// through its own fixed 32 KiB buffer. The write side ends with Shutdown or Close (the gzip trailer goes
// out); the read side ends at the end of the gzip member. Once both have ended the stream is closed
// (JUX_E_STREAM_CLOSED) and an owned inner stream is closed with it. An inner stream that ends before
// the member does is an error ("Unexpected end of compressed data."), never a short success, so a cut-off
// file cannot pass for a whole one.
//
// Threads: one thread at a time drives the stream; the stream's lock guards only the side bookkeeping.
#pragma once

#include <zlib.h>

#include <memory>

#include "platform/base/types.h"
#include "runtime/containers/buffer.h"
#include "runtime/io/stream.h"

class CJUXDeflateStream : public CJUXFilterStream {
public:
    static constexpr DWORD kBufferSize = 0x8000;

    // Over `inner`, not owned until SetOwnsInner. A side whose zlib start fails is unavailable and the
    // stream records JUX_E_OUT_OF_MEMORY ("inflateInit" or "deflateInit2").
    explicit CJUXDeflateStream(CJUXStream* inner);
    ~CJUXDeflateStream() override;
    CJUXDeflateStream(const CJUXDeflateStream&) = delete;
    CJUXDeflateStream& operator=(const CJUXDeflateStream&) = delete;

    // Decompressed bytes; count 0 with success at the end of the member.
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    // Compresses all `size` bytes; after Shutdown fails with JUX_E_STREAM_SHUT_DOWN ("Deflate").
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    // Sync flush: everything written so far reaches the inner stream as decodable data.
    bool Flush() override;
    // True when a Read would not block: decompressed bytes are ready, the stream ended, or it failed.
    bool Available() override;
    // Waits up to `timeoutMs` (on the platform clock) for Available to hold.
    bool WaitAvailable(DWORD timeoutMs) override;
    // Finishes the gzip member (the trailer goes out).
    bool Shutdown() override;
    // Finishes the member (unless the stream was only read), then, when the read side was used, checks
    // that no decompressed byte is left ("Excess input.", JUX_E_STREAM_ABORTED in "Close"); closes an owned
    // inner stream. A closed stream closes again successfully.
    bool Close() override;
    const WCHAR* TypeName() override { return u"Deflate"; }

private:
    enum class Probe { kNo, kYes };

    // Flush mode 0 (none), 2 (sync) or 4 (finish) of `length` bytes.
    bool Compress(int mode, const BYTE* data, DWORD length, DWORD* count);
    bool WriteOutput();
    bool Decompress(DWORD room, BYTE* destination, DWORD* count, bool peek, Probe probe);
    bool TakePeeked(DWORD room, BYTE* destination, DWORD* count, bool peek, Probe probe);
    bool KeepPeeked(const BYTE* bytes, DWORD length);
    bool FillInput(Probe probe, bool* ended);
    void CloseSides(bool read, bool write);
    bool ZlibError(int code, const char* message, DWORD error, const WCHAR* operation);

    z_stream m_inflate{};
    std::unique_ptr<BYTE[]> m_input;  // null once the read side is gone
    z_stream m_deflate{};
    std::unique_ptr<BYTE[]> m_output;  // null once the write side is gone
    TJUXByteBuffer m_peeked;           // decompressed bytes peeked but not yet read
    DWORD m_peekPosition = 0;
    bool m_readUsed = false;   // the inner stream was read, so Close has trailing input to check
    bool m_writeUsed = false;  // something was written, flushed or shut down, so Close finishes the member
    bool m_innerClosed = false;
    bool m_innerCloseResult = true;
};
