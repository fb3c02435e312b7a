// Streams: the one byte-stream interface of the program, its forwarding base for layered streams,
// the memory stream and the line reader.
//
// Model: a CJUXStream is a lock (it derives from CJUXCriticalSection) that keeps its first error.
// The first real error is logged once, "Error in <operation>. <text>" at level Error under the
// stream's type name and name, and ends the stream (Abort); later errors are not recorded.
// JUX_E_STREAM_CLOSED marks the end of a stream, not a failure. A stream is used by one reader and
// one writer at a time; its lock guards its state changes. The last error is an atomic so that
// GetLastError and ClearError may run on any thread.
//
// The contract every implementation keeps:
// - Read blocks until at least one byte can be delivered, the stream ends, or it fails: true with
//   count > 0 for data, true with count 0 at the end, false (GetLastError tells why) on an error.
//   A read of size 0 is true with count 0 and changes nothing. Peek is Read without consuming.
// - Write writes up to size bytes: true with the count written, or false with the error recorded.
// - Available answers without blocking whether a Read would return at once; WaitAvailable waits up to
//   its time-out for the same; a stream that holds an error answers true at once.
// - Shutdown ends the sending direction; Close is the orderly end; Abort ends the stream at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/types.h"
#include "runtime/containers/buffer.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

// Option ids of GetOption / SetOption; transport streams add ids from 8 on. SetOption with id -1
// asks whether the option given as the value is supported.
#define JUX_STREAM_OPT_RECV_TIMEOUT 0
#define JUX_STREAM_OPT_SEND_TIMEOUT 1
#define JUX_STREAM_OPT_RECV_BUFFER 2
#define JUX_STREAM_OPT_SEND_BUFFER 3
#define JUX_STREAM_OPT_NO_DELAY 4
#define JUX_STREAM_OPT_LINGER 5
#define JUX_STREAM_OPT_LINGER_TIME 6
#define JUX_STREAM_OPT_KEEP_ALIVE 7

class CJUXStream : public CJUXCriticalSection {
public:
    CJUXStream() = default;
    ~CJUXStream() override = default;

    virtual bool Read(void* buffer, DWORD size, DWORD* count) = 0;
    virtual bool Peek(void* buffer, DWORD size, DWORD* count) = 0;
    virtual bool Write(const void* buffer, DWORD size, DWORD* count) = 0;
    virtual bool Flush() { return true; }
    virtual bool Available() = 0;
    virtual bool WaitAvailable(DWORD timeoutMs) = 0;
    virtual bool Shutdown() = 0;
    virtual bool Close() = 0;
    virtual bool Abort(const WCHAR* reason) = 0;
    virtual bool GetOption(int32_t id, uint32_t* value);
    virtual bool SetOption(int32_t id, uint32_t value);
    virtual DWORD GetLastError();
    // Records code when none is recorded yet (see the model above). text null: the code's own
    // text; operation null: the line names no operation.
    virtual void SetError(DWORD code, const WCHAR* text, const WCHAR* operation);
    virtual void ClearError();
    virtual const WCHAR* TypeName();
    virtual const WCHAR* Name();
    // Reads exactly size bytes; an end before that records JUX_E_UNEXPECTED "Premature close.".
    virtual bool ReadAll(void* buffer, DWORD size);
    // Writes all size bytes; a write of 0 bytes records JUX_E_UNEXPECTED.
    virtual bool WriteAll(const void* buffer, DWORD size);
    virtual bool WriteAll2(const void* buffer1, DWORD size1, const void* buffer2, DWORD size2);

    // The last error is set and is not JUX_E_STREAM_CLOSED.
    bool HasError();

    // Logs through the main logger under the stream's type name and name.
    template <class... Args>
    void Log(int level, JUXFormatStringW<std::type_identity_t<Args>...> format, const Args&... args) {
        JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
        if (!JUXLogWanted(logger, level)) return;
        vesku::logger::WriteW(JUXLoggerContextOf(logger), level, TypeName(), Name(), format.get(),
                              JUXFormatArg(args)...);
    }

protected:
    // Records code only when none is recorded; true when this call recorded it.
    bool RecordFirstError(DWORD code);
    // The error line of a first real error.
    void LogError(const WCHAR* text, const WCHAR* operation);

    std::atomic<DWORD> m_lastError{0};
};

// A stream layered over an inner one: every operation forwards to the inner stream. Without an inner
// stream the operations record JUX_E_NO_FILTERED_STREAM and fail, except Available and
// WaitAvailable, which answer true (a read would not block; it fails).
class CJUXFilterStream : public CJUXStream {
public:
    CJUXFilterStream(CJUXStream* inner, bool ownsInner) : m_inner(inner), m_ownsInner(ownsInner) {}
    ~CJUXFilterStream() override;

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override;
    bool Available() override;
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override;
    bool Close() override;
    bool Abort(const WCHAR* reason) override;
    bool GetOption(int32_t id, uint32_t* value) override;
    bool SetOption(int32_t id, uint32_t value) override;
    // Its own error when set, else the inner stream's.
    DWORD GetLastError() override;
    // When the inner stream already logged its error, the code is recorded here without a second line.
    void SetError(DWORD code, const WCHAR* text, const WCHAR* operation) override;
    const WCHAR* TypeName() override;
    const WCHAR* Name() override;

    virtual void SetOwnsInner(bool owns) { m_ownsInner = owns; }
    // Replaces the inner stream; the previous one (and the duty to delete it) goes to the caller.
    virtual CJUXStream* SetInner(CJUXStream* inner);
    CJUXStream* Inner() const { return m_inner; }

protected:
    CJUXStream* m_inner;
    bool m_ownsInner;
};

// Reads from constant bytes that it does not own and appends to a byte buffer it does not own, up to
// a write limit.
class CJUXMemoryStream : public CJUXStream {
public:
    CJUXMemoryStream() = default;

    // Clears both sides and the last error.
    bool Reset();
    // What Read and Peek deliver (not copied).
    void SetReadData(const void* data, DWORD length);
    // Where Write appends, up to `limit` bytes in the buffer in all.
    void SetWriteBuffer(TJUXByteBuffer* buffer, DWORD limit);

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Available() override;
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override { return true; }
    bool Close() override;
    bool Abort(const WCHAR* reason) override;
    const WCHAR* TypeName() override { return u"Memory"; }
    const WCHAR* Name() override { return u""; }

private:
    bool Take(void* buffer, DWORD size, DWORD* count, bool consume);
    // Under the lock: no read data, no write buffer.
    void ForgetBuffers();

    const BYTE* m_readData = nullptr;
    DWORD m_readLength = 0;
    DWORD m_readPosition = 0;
    TJUXByteBuffer* m_writeBuffer = nullptr;
    DWORD m_writeLimit = 0;
};

// Reads text lines from its inner stream (the HTTP query reads status and header lines with it).
class CJUXLineReader : public CJUXFilterStream {
public:
    static constexpr DWORD kDefaultLineCap = 16 * 1024;

    CJUXLineReader(CJUXStream* inner, bool ownsInner) : CJUXFilterStream(inner, ownsInner) {}

    // Reads one line into `line` (emptied first unless `append`): the bytes up to and including
    // "\n", without "\n" and a "\r" before it unless `keepLineEnd`. True for a complete line, and for
    // a last line that the end of the stream cut short; false at the end of the stream before any
    // byte, on an error, and for a line longer than the cap (JUX_E_UNEXPECTED, operation "Read"): a
    // peer cannot make a line grow without bound. A zero byte is kept in the line like any other.
    bool ReadLine(TJUXStringA& line, bool keepLineEnd, bool append);

    // The most bytes one line may take from the stream, line end included.
    void SetLineCap(DWORD cap) { m_lineCap = cap; }
    DWORD LineCap() const { return m_lineCap; }

private:
    DWORD m_lineCap = kDefaultLineCap;
};
