// The buffered byte channel between the two sides of a delta transfer (delta_transfer.h).
//
// CClientSocket is the connection underneath (a peer's virtual socket in the product, a recording
// or in-memory double in tests). CFileSyncSocket is what the delta code reads and writes;
// CFileTransferSocket implements it over a CClientSocket: small writes are gathered into one buffer
// and sent once the flush threshold is reached, so the many short records of a checksum stream or a
// diff leave in a few large writes; large reads go straight into the caller's buffer, while ReadInt
// and reads of a few bytes (instruction heads) take what has come at once and keep the rest.
//
// Compression is never switched on: the level is kept (the transfers set 0) and every byte passes
// unchanged. One thread uses a socket at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/types.h"

class CClientSocket {
public:
    virtual ~CClientSocket() = default;
    // Up to n bytes; false (or a count of 0) when nothing came.
    virtual bool Read(void* buffer, DWORD n, DWORD* count) = 0;
    virtual bool Write(const void* bytes, DWORD n) = 0;
    virtual bool ReadAll(void* buffer, DWORD n) = 0;
    // The stream's last error: 0 when none, and 0 for an orderly close.
    virtual DWORD LastError() = 0;
};

class CFileSyncSocket {
public:
    virtual ~CFileSyncSocket() = default;
    virtual bool Read(void* buffer, DWORD n, DWORD* count) = 0;
    virtual bool ReadAll(void* buffer, DWORD n) = 0;
    virtual bool Write(const void* bytes, DWORD n) = 0;
    virtual bool Flush() = 0;
    virtual void SetCompressedInput(bool flag) = 0;
    virtual bool CompressOut(bool flag) = 0;
    virtual void SetFlushThreshold(DWORD n) = 0;
    // 4 bytes little-endian; 4294967295 when the read failed.
    virtual uint32_t ReadInt() = 0;
    virtual void WriteInt(uint32_t value) = 0;
    virtual void SetCompression(int32_t level) = 0;
};

class CFileTransferSocket : public CFileSyncSocket {
public:
    static constexpr DWORD kInitialBufferSize = 65536;

    explicit CFileTransferSocket(CClientSocket& socket);
    ~CFileTransferSocket() override = default;
    CFileTransferSocket(const CFileTransferSocket&) = delete;
    CFileTransferSocket& operator=(const CFileTransferSocket&) = delete;

    bool Read(void* buffer, DWORD n, DWORD* count) override;
    bool ReadAll(void* buffer, DWORD n) override;
    bool Write(const void* bytes, DWORD n) override;
    bool Flush() override;
    void SetCompressedInput(bool) override {}
    bool CompressOut(bool flag) override;
    void SetFlushThreshold(DWORD n) override;
    uint32_t ReadInt() override;
    void WriteInt(uint32_t value) override;
    void SetCompression(int32_t level) override;

    int32_t compressionLevel() const { return m_level; }
    DWORD bufferSize() const { return m_bufferSize; }
    DWORD flushThreshold() const { return m_threshold; }

private:
    static constexpr DWORD kSmallRead = 64;

    bool sendBuffered();

    CClientSocket& m_socket;
    int32_t m_level = -1;
    DWORD m_bufferSize = kInitialBufferSize;
    std::unique_ptr<uint8_t[]> m_readBuffer;
    DWORD m_readFill = 0;
    DWORD m_readPosition = 0;
    std::unique_ptr<uint8_t[]> m_writeBuffer;
    DWORD m_writeLength = 0;
    DWORD m_threshold = kInitialBufferSize;
};
