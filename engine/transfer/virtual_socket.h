// VirtualSocket: one byte stream between two computers inside a Peer session (peer.h), so that
// several file transfers share the session's single connection. Opened and closed with control
// commands 0 and 1; its data travels in data frames (docs/formats/peer-session.md). A CJUXStream,
// so the transfer code reads and writes it like any other stream.
//
// Socket states (the stream's sticky last error): open (none) -> closed (JUX_E_STREAM_CLOSED: Close,
// command 1 received, the session stream ended) or aborted (JUX_E_STREAM_ABORTED: Abort, a failed
// write, the session's end) or failed (another stream error, which also aborts). The first error
// sticks. After a close the data already buffered is still read, then end of stream; after any other
// error reads fail at once.
//
// Threads: the session thread alone delivers (receiveData); the job that owns the socket alone reads;
// writers go through Peer::sendMessage. The buffer lock guards the buffer positions; it is a leaf,
// never held while the session lock is taken, and released while anyone waits (timed waits on the
// platform clock).
// Wake-ups: a waiting reader is woken once what it waits for is there (a Read: any byte; a ReadAll:
// all it still lacks, or a full buffer, which can take no more until it is drained), or at an error,
// a close or a stop; the delivery waiting for space is woken once the reader drained the buffer. The
// side that changes the positions decides under the buffer lock, from the waiters' own conditions, so
// a waiter whose condition holds is always woken, and one whose condition does not is left asleep.
// References (atomic): the session's table while the socket is in it, each owner (the download job
// that opened it, the upload job serving it), and the session thread while it delivers a frame. The
// last release deletes the socket; the socket holds one reference on its session for its whole life.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/io/stream.h"

class Peer;

class VirtualSocket : public CJUXStream {
public:
    static constexpr uint32_t kBufferCapacity = 0x20010;

    // One reference (the creator's); takes a session reference.
    VirtualSocket(Peer& peer, uint64_t clientId, uint64_t socketId);
    ~VirtualSocket() override;

    uint64_t id() const { return m_id; }
    uint64_t clientId() const { return m_clientId; }
    Peer& peer() { return m_peer; }
    void addRef() { m_refs.fetch_add(1, std::memory_order_acq_rel); }
    void release();

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    // As the stream's ReadAll, but each wait lasts until all that is missing has come (or the buffer is
    // full), not until its first byte: one wake-up per piece a file transfer reads, not per network read.
    bool ReadAll(void* buffer, DWORD size) override;
    // One data frame per call; a failed send aborts the socket.
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override { return true; }
    bool Available() override;
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override { return true; }
    // Marks the end of stream, wakes the waiters and sends command 1; the send's result.
    bool Close() override;
    bool Abort(const WCHAR* reason) override;
    bool GetOption(int32_t, uint32_t*) override { return false; }
    bool SetOption(int32_t, uint32_t) override { return false; }
    void SetError(DWORD code, const WCHAR* text, const WCHAR* operation) override;

    // Session thread: takes `remaining` payload bytes of one data frame from the session stream
    // straight into the buffer, waiting for the reader to drain a full buffer. Whatever the socket can
    // no longer take (it failed or was closed) is left in `leftOver` for the session to drop, so that
    // it keeps frame sync. True when the socket took the whole payload and has no error.
    bool receiveData(CJUXStream& stream, uint32_t remaining, uint32_t& leftOver);

    // Wakes a delivery waiting for buffer space, so that a stopping session is not held by a reader
    // that no longer drains (the delivery sees the stop and leaves).
    void wakeForStop() { wakeAll(); }

    static int32_t liveSockets();

private:
    // Copies up to `size` bytes once `want` bytes are buffered (fewer when the buffer is full, closed or
    // failed).
    bool take(void* buffer, DWORD size, DWORD* count, bool consume, DWORD want);
    // Under the buffer lock: whether a reader that waits for `want` bytes may go on.
    bool readable(DWORD want);
    // Under the buffer lock: waits until readable(want), registered as a waiting reader.
    void waitReadable(std::unique_lock<std::mutex>& lock, uint64_t deadline, DWORD want);
    // Records the error (when first) and wakes every waiter; true when it was the first.
    bool failWith(DWORD code);
    void wakeAll();

    Peer& m_peer;
    const uint64_t m_clientId;
    const uint64_t m_id;
    std::atomic<int32_t> m_refs{1};

    std::mutex m_bufferLock;
    std::condition_variable m_changed;  // data came, space was made, or an error was recorded
    std::unique_ptr<uint8_t[]> m_buffer;
    uint32_t m_writeLength = 0;
    uint32_t m_readPosition = 0;
    // The session thread is reading into the buffer past the write length without the lock: the
    // reader must not move the positions back to 0 meanwhile.
    bool m_delivering = false;
    // Readers inside a wait, and the fewest bytes any of them waits for since none was waiting (a
    // lower bound of every waiter's own want: a delivery reaching it wakes them all).
    uint32_t m_readersWaiting = 0;
    uint32_t m_readerWant = UINT32_MAX;
    // The delivery waits for the reader to drain the full buffer.
    bool m_deliveryWaiting = false;
};
