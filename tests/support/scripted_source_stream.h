// A source stream for tests of what reads a file-like source: it hands out given bytes in piece sizes
// the test chooses (a network or FUSE file system, or a signal, may return any short count), and can
// fail part-way with a chosen code. It records the size of every read it was asked for.
//
// Header-only; one thread at a time, like any stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/io/stream.h"
#include "runtime/system/error.h"

namespace vesku::test {

class ScriptedSourceStream : public CJUXStream {
public:
    // `pieces`: the most each read hands out, taken in turn and repeated; empty means "as much as asked".
    // A 0 in the list is a read that hands out nothing while bytes remain (which a source reports only
    // at its end: a test uses it to show that an early end is taken as one).
    ScriptedSourceStream(std::vector<BYTE> bytes, std::vector<DWORD> pieces)
        : m_bytes(std::move(bytes)), m_pieces(std::move(pieces)) {}

    // Once `offset` bytes were handed out, every read fails with `code`.
    void FailAt(uint64_t offset, DWORD code) {
        m_failAt = offset;
        m_failure = code;
    }

    const std::vector<DWORD>& ReadSizes() const { return m_readSizes; }
    uint64_t Delivered() const { return m_position; }

    bool Read(void* buffer, DWORD size, DWORD* count) override {
        *count = 0;
        m_readSizes.push_back(size);
        if (HasError()) return false;
        if (m_failure != 0 && m_position >= m_failAt) {
            SetError(m_failure, nullptr, u"Read");
            return false;
        }
        uint64_t n = std::min<uint64_t>(size, m_bytes.size() - m_position);
        if (!m_pieces.empty()) {
            n = std::min<uint64_t>(n, m_pieces[m_nextPiece]);
            m_nextPiece = (m_nextPiece + 1) % m_pieces.size();
        }
        if (m_failure != 0) n = std::min<uint64_t>(n, m_failAt - m_position);
        std::memcpy(buffer, m_bytes.data() + m_position, static_cast<size_t>(n));
        m_position += n;
        *count = static_cast<DWORD>(n);
        return true;
    }
    bool Peek(void*, DWORD, DWORD* count) override {
        *count = 0;
        return false;
    }
    bool Write(const void*, DWORD, DWORD* count) override {
        *count = 0;
        return false;
    }
    bool Available() override { return true; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }
    const WCHAR* TypeName() override { return u"ScriptedSource"; }
    const WCHAR* Name() override { return u"source"; }

private:
    std::vector<BYTE> m_bytes;
    std::vector<DWORD> m_pieces;
    size_t m_nextPiece = 0;
    uint64_t m_position = 0;
    uint64_t m_failAt = 0;
    DWORD m_failure = 0;
    std::vector<DWORD> m_readSizes;
};

}  // namespace vesku::test
