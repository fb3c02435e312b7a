// CFSMemoryStream: the in-memory stream that holds request and answer bodies of the web-service
// calls. Bytes are appended at the length and read from a read position; nothing is handed back
// until the stream is destroyed.
//
// Model: one growable block {capacity, length, read position}, all 32-bit unsigned, from the locked
// heap: bodies carry account passwords, authentication codes and share keys, so every block is wiped
// when the stream grows out of it and when the stream is destroyed. A stream belongs to the one request
// that uses it; its CJUXStream lock is not needed for that use.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "runtime/io/stream.h"

// The capacity a memory stream grows to so that `needed` bytes fit, from `capacity`: at least 65536
// needed gives the larger of `needed` and one and a half times `capacity`, rounded up to a multiple
// of 65536 (at most 2^32-1); below that a capacity under 32768 starts at 8 and doubles until it
// suffices, and a larger one becomes 65536. 0 when `needed` is beyond 2^32-1: such a stream cannot
// be addressed in 32 bits.
uint64_t FSMemoryStreamGrowth(uint32_t capacity, uint64_t needed);

class CFSMemoryStream : public CJUXStream {
public:
    CFSMemoryStream() = default;
    ~CFSMemoryStream() override;
    CFSMemoryStream(const CFSMemoryStream&) = delete;
    CFSMemoryStream& operator=(const CFSMemoryStream&) = delete;

    // Copies up to `size` unread bytes and moves the read position; true, with 0 at the end.
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    // As Read without moving the read position.
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    // Appends all `size` bytes, or nothing (false, out of memory) when the block cannot grow to hold
    // them, including a total beyond 2^32-1.
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override { return true; }
    bool Available() override { return m_readPosition < m_length; }
    // Nothing waits on a memory stream: not supported.
    bool WaitAvailable(DWORD timeoutMs) override;
    // Marks everything read.
    bool Shutdown() override;
    bool Close() override { return true; }
    bool Abort(const WCHAR* reason) override;
    const WCHAR* TypeName() override { return u"CFSMemoryStream"; }
    const WCHAR* Name() override { return u""; }

    const BYTE* Data() const { return m_data; }
    DWORD Length() const { return m_length; }
    DWORD Capacity() const { return m_capacity; }
    DWORD ReadPosition() const { return m_readPosition; }
    // Puts the read position back (clamped to the length).
    void SetReadPosition(DWORD position) { m_readPosition = position < m_length ? position : m_length; }

private:
    bool Take(void* buffer, DWORD size, DWORD* count, bool consume);

    BYTE* m_data = nullptr;
    DWORD m_capacity = 0;
    DWORD m_length = 0;
    DWORD m_readPosition = 0;
};
