// A scripted inner stream for the filter-stream tests: reads hand out scripted pieces one per call (so a
// test decides how the bytes arrive), then the end or a failure; writes are collected, optionally at most
// a few bytes per call, and can be made to fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "runtime/io/stream.h"
#include "runtime/system/error.h"

namespace vesku::test {

class ScriptedStream : public CJUXStream {
public:
    // Bytes that one Read hands out (a Read with less room takes the front and leaves the rest).
    void AddRead(const void* data, size_t length) {
        const auto* bytes = static_cast<const BYTE*>(data);
        m_reads.emplace_back(bytes, bytes + length);
    }
    void AddRead(const std::vector<BYTE>& bytes) { AddRead(bytes.data(), bytes.size()); }
    // Every piece of `bytes` of at most `piece` bytes as its own Read.
    void AddReadsOf(const std::vector<BYTE>& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            AddRead(bytes.data() + at, std::min(piece, bytes.size() - at));
        }
    }
    // Once the scripted reads are used up, Read fails with `code` instead of reporting the end.
    void FailReadsAtEnd(DWORD code) { m_readFailure = code; }
    // Each Write takes at most `cap` bytes.
    void SetWriteCap(DWORD cap) { m_writeCap = cap; }
    // Writes fail with `code` once `limit` bytes were written.
    void FailWritesAfter(size_t limit, DWORD code) {
        m_writeLimit = limit;
        m_writeFailure = code;
    }

    const std::vector<BYTE>& Written() const { return m_written; }
    int ReadCalls() const { return m_readCalls; }
    int ShutdownCalls() const { return m_shutdowns; }
    int CloseCalls() const { return m_closes; }

    bool Read(void* buffer, DWORD size, DWORD* count) override { return Take(buffer, size, count, true); }
    bool Peek(void* buffer, DWORD size, DWORD* count) override { return Take(buffer, size, count, false); }
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        *count = 0;
        if (HasError()) return false;
        if (m_writeFailure != 0 && m_written.size() >= m_writeLimit) {
            SetError(m_writeFailure, nullptr, u"Write");
            return false;
        }
        DWORD n = std::min(size, m_writeCap);
        if (m_writeFailure != 0) n = static_cast<DWORD>(std::min<size_t>(n, m_writeLimit - m_written.size()));
        const auto* bytes = static_cast<const BYTE*>(buffer);
        m_written.insert(m_written.end(), bytes, bytes + n);
        *count = n;
        return true;
    }
    // What Available answers (true unless set).
    void SetAvailable(bool available) { m_available = available; }
    bool Available() override { return m_available; }
    bool WaitAvailable(DWORD) override { return m_available; }
    bool Shutdown() override {
        ++m_shutdowns;
        return true;
    }
    bool Close() override {
        ++m_closes;
        return true;
    }
    bool Abort(const WCHAR*) override { return true; }
    const WCHAR* TypeName() override { return u"Scripted"; }
    const WCHAR* Name() override { return u"script"; }

private:
    bool Take(void* buffer, DWORD size, DWORD* count, bool consume) {
        *count = 0;
        if (consume) ++m_readCalls;
        if (HasError()) return false;
        if (m_reads.empty()) {
            if (m_readFailure == 0) return true;
            SetError(m_readFailure, nullptr, u"Read");
            return false;
        }
        std::vector<BYTE>& front = m_reads.front();
        const DWORD n = static_cast<DWORD>(std::min<size_t>(size, front.size()));
        std::memcpy(buffer, front.data(), n);
        if (consume) {
            front.erase(front.begin(), front.begin() + n);
            if (front.empty()) m_reads.pop_front();
        }
        *count = n;
        return true;
    }

    std::deque<std::vector<BYTE>> m_reads;
    DWORD m_readFailure = 0;
    DWORD m_writeCap = 0xFFFFFFFFu;
    size_t m_writeLimit = 0;
    DWORD m_writeFailure = 0;
    std::vector<BYTE> m_written;
    bool m_available = true;
    int m_readCalls = 0;
    int m_shutdowns = 0;
    int m_closes = 0;
};

}  // namespace vesku::test
