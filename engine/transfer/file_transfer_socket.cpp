/*
 * Buffers bytes in both directions over one CClientSocket. Output gathers in a write buffer until
 * it reaches the flush threshold, fills the buffer or is flushed, and all of it leaves through
 * sendBuffered. Read and ReadInt share one read buffer with its fill and position, so either can
 * pick up what the other read ahead. A sender has to end with Flush or CompressOut, or a tail
 * below the threshold stays behind.
 */
#include "engine/transfer/file_transfer_socket.h"

#include <algorithm>
#include <cstring>

#include "engine/state/error_counters.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"FileTransferSocket";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

void LogAt(const char* operation, unsigned location) {
    JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: %hs:%u", operation, location);
}

}  // namespace

CFileTransferSocket::CFileTransferSocket(CClientSocket& socket)
    : m_socket(socket),
      m_readBuffer(new uint8_t[kInitialBufferSize + 2]),
      m_writeBuffer(new uint8_t[kInitialBufferSize + 2]) {}

// May deliver fewer than n bytes; ReadAll loops for an exact length. Buffered bytes are handed out
// before the error check, so data that came in ahead of a stream error still reaches the caller.
bool CFileTransferSocket::Read(void* buffer, DWORD n, DWORD* count) {
    *count = 0;
    if (n == 0) return true;
    if (m_readPosition < m_readFill) {
        const DWORD take = std::min(n, m_readFill - m_readPosition);
        std::memcpy(buffer, m_readBuffer.get() + m_readPosition, take);
        m_readPosition += take;
        *count = take;
        return true;
    }
    if (m_socket.LastError() != 0) return false;
    DWORD got = 0;
    if (n < kSmallRead) {
        // Instruction heads are read a byte or a few at a time: take what has come in one call and
        // keep the rest for the reads that follow.
        if (!m_socket.Read(m_readBuffer.get(), m_bufferSize, &got) || got == 0) return false;
        m_readFill = got;
        m_readPosition = 0;
        // The refill left at least one byte, so this call ends in the copy branch above and goes
        // no deeper.
        return Read(buffer, n, count);
    }
    // The read buffer is empty here, so bypassing it cannot reorder the stream.
    if (!m_socket.Read(buffer, n, &got) || got == 0) return false;
    *count = got;
    return true;
}

bool CFileTransferSocket::ReadAll(void* buffer, DWORD n) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        DWORD got = 0;
        if (!Read(out, n, &got)) return false;
        out += got;
        n -= got;
    }
    return true;
}

bool CFileTransferSocket::sendBuffered() {
    // The length is cleared before the send, so a failed send drops these bytes and the next write
    // starts at the front of the buffer.
    const DWORD length = m_writeLength;
    m_writeLength = 0;
    // Nothing pending means no write to the connection, but a stream error is still reported.
    if (length == 0) return m_socket.LastError() == 0;
    m_socket.Write(m_writeBuffer.get(), length);
    return m_socket.LastError() == 0;
}

bool CFileTransferSocket::Write(const void* bytes, DWORD n) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    // With an empty 65536-byte buffer, a write of 70000 sends 65536 in this loop and leaves 4464
    // for the copy below.
    while (m_writeLength + n > m_bufferSize) {
        const DWORD room = m_bufferSize - m_writeLength;
        std::memcpy(m_writeBuffer.get() + m_writeLength, in, room);
        m_writeLength += room;
        in += room;
        n -= room;
        if (!sendBuffered()) return false;
    }
    std::memcpy(m_writeBuffer.get() + m_writeLength, in, n);
    m_writeLength += n;
    if (m_writeLength >= m_threshold) return sendBuffered();
    return true;
}

bool CFileTransferSocket::Flush() { return sendBuffered(); }

bool CFileTransferSocket::CompressOut(bool) {
    if (sendBuffered()) return true;
    LogAt("CFileTransferSocket::CompressOut", 1);
    FSAddError(0x1506);
    return false;
}

void CFileTransferSocket::SetFlushThreshold(DWORD n) {
    // Growing here keeps the threshold within the buffer size. Both buffers are copied from their
    // start, so the fill, position and length stay valid; a smaller threshold leaves the buffers
    // as they are.
    if (n > m_bufferSize) {
        std::unique_ptr<uint8_t[]> read(new uint8_t[n + 2]);
        std::unique_ptr<uint8_t[]> write(new uint8_t[n + 2]);
        std::memcpy(read.get(), m_readBuffer.get(), m_readFill);
        std::memcpy(write.get(), m_writeBuffer.get(), m_writeLength);
        m_readBuffer = std::move(read);
        m_writeBuffer = std::move(write);
        m_bufferSize = n;
    }
    m_threshold = n;
}

uint32_t CFileTransferSocket::ReadInt() {
    uint8_t bytes[4];
    DWORD have = 0;
    // A value may straddle two refills: with one byte left in the buffer, that byte becomes
    // bytes[0] and the next refill supplies the other three.
    while (have < 4) {
        if (m_readPosition < m_readFill) {
            const DWORD take = std::min<DWORD>(4 - have, m_readFill - m_readPosition);
            std::memcpy(bytes + have, m_readBuffer.get() + m_readPosition, take);
            m_readPosition += take;
            have += take;
            continue;
        }
        // Read ahead into the buffer: what comes after the value is kept for the next reads.
        m_readPosition = 0;
        m_readFill = 0;
        DWORD got = 0;
        if (m_socket.LastError() != 0 || !m_socket.Read(m_readBuffer.get(), m_bufferSize, &got) || got == 0) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"ReadInt() failed");
            FSAddError(0x1500);
            return 0xFFFFFFFFu;
        }
        m_readFill = got;
    }
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void CFileTransferSocket::WriteInt(uint32_t value) {
    // Sending first keeps the four bytes together in one write. The length is zero afterwards even
    // on failure, so they fit.
    if (m_writeLength + 4 > m_threshold && !sendBuffered()) {
        LogAt("CFileTransferSocket::WriteInt", 1);
        FSAddError(0x1502);
    }
    uint8_t* out = m_writeBuffer.get() + m_writeLength;
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
    m_writeLength += 4;
    if (m_writeLength >= m_threshold && !sendBuffered()) {
        LogAt("CFileTransferSocket::WriteInt", 2);
        FSAddError(0x1501);
    }
}

void CFileTransferSocket::SetCompression(int32_t level) {
    if (level == m_level) return;
    // Pending bytes are only logged and counted; the new level is stored all the same.
    if (m_readPosition < m_readFill || m_writeLength > 0) {
        LogAt("CFileTransferSocket::SetCompression", 1);
        FSAddError(0x1503);
    }
    m_level = level;
}
