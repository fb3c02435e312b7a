// A write-only stream that counts what is written through it and passes it on to an inner stream (or
// drops it), refusing to go past a limit: the sink of a download whose size must be known or bounded.
//
// Threads: as any stream, used by one thread at a time.
#pragma once

#include <cstdint>

#include "runtime/io/stream.h"

class CJUXCountingSink : public CJUXStream {
public:
    // inner: where the bytes go (not owned; null: dropped). limit: the most bytes accepted.
    explicit CJUXCountingSink(CJUXStream* inner, uint64_t limit = UINT64_MAX) : m_target(inner), m_limit(limit) {}

    bool Read(void*, DWORD, DWORD* count) override {
        *count = 0;
        return true;
    }
    bool Peek(void*, DWORD, DWORD* count) override {
        *count = 0;
        return true;
    }
    // Passes the bytes on and counts them. A write that would pass the limit writes nothing and fails
    // with JUX_E_BUFFER_TOO_SMALL; a failing inner stream's error becomes this stream's.
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Available() override { return false; }
    bool WaitAvailable(DWORD) override { return false; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }
    const WCHAR* TypeName() override { return u"CountingSink"; }
    const WCHAR* Name() override { return u""; }

    uint64_t Count() const { return m_count; }

private:
    CJUXStream* m_target;
    uint64_t m_limit;
    uint64_t m_count = 0;
};
