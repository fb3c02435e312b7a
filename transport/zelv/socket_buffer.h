// ZELV sockets and their two byte buffers, with the events library calls wait on.
//
// Model: a socket buffer is a chain of packet buffers with its byte count and its accounted room (256
// per packet buffer, whatever it holds), a high-water mark (capacity in bytes), an accounting limit
// (min(high-water × 8, the buffer ceiling)) and a low-water mark. Its free room is the smaller of
// (high-water - bytes) and (limit - accounted room). A high-water mark above the data ceiling is refused
// and the old size kept.
//
// Waiting and waking: a caller that must wait holds the buffer's lock, sets the waiter flag, leaves the
// lock, waits on the buffer's auto-reset event, takes the lock again and clears the flag (Wait). Whoever
// changes the buffer and finds the flag set leaves the lock first and then signals the event
// (WakeAfterChange). Since at most one caller waits per buffer and the event keeps a signal until the
// next wait, no wake-up is lost.
//
// Locks: each buffer has its own ("so_rcv" or "so_snd"); the packet-buffer pool's "Mem" is taken under
// it. The library lock and "tcp"/"inp" come before a buffer lock, "Accept" before "so_rcv".
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/system/lock.h"
#include "transport/zelv/packet_buffer.h"

class ZelvSocketBuffer {
public:
    // ceiling: 4B, the most a buffer may account (limit = min(hiwat × 8, ceiling)); dataCeiling: the
    // highest high-water mark, (4B / 2304) × 2048.
    ZelvSocketBuffer(const char* lockName, ZelvBufferPool& pool, uint32_t ceiling, uint32_t dataCeiling);
    ~ZelvSocketBuffer();
    ZelvSocketBuffer(const ZelvSocketBuffer&) = delete;
    ZelvSocketBuffer& operator=(const ZelvSocketBuffer&) = delete;

    const char* LockName() const { return m_lockName; }
    CJUXCriticalSection* Lock() { return &m_lock; }

    // The rest under Lock().
    // Sets the high-water mark (and the limit and the low-water mark's bound); false, nothing changed,
    // above the data ceiling.
    bool Reserve(uint32_t highWater);
    void SetLowWater(uint32_t lowWater) { m_lowWater = lowWater < m_highWater ? lowWater : m_highWater; }
    // Takes the chain; its first buffer's bytes go into the last buffer when they fit there.
    void Append(ZelvPacketBuffer* chain);
    // Drops count bytes (at most what is held) from the head; emptied packet buffers go back to the pool.
    void Drop(size_t count);
    // Drops everything.
    void Flush();
    // Output copies ranges that move forward through the send buffer: the walk starts from the buffer the
    // previous copy began in when the range lies at or after it, so a copy costs its own length, not the
    // buffer's.
    bool CopyOut(size_t offset, size_t length, BYTE* out) const;
    uint32_t Space() const;
    // The bytes the chain holds, counted buffer by buffer (Bytes() keeps the running count).
    size_t ChainLength() const { return ZelvChainLength(m_chain); }
    uint32_t Bytes() const { return m_bytes; }
    uint32_t Accounted() const { return m_accounted; }
    uint32_t HighWater() const { return m_highWater; }
    uint32_t Limit() const { return m_limit; }
    uint32_t LowWater() const { return m_lowWater; }
    bool cantSendMore = false;
    bool cantReceiveMore = false;

    // With the lock held through guard: waits up to timeoutMs for a change (see the model). 0 when woken,
    // JUX_E_TIMEOUT when the time ran out.
    DWORD Wait(CJUXLockGuard& guard, DWORD timeoutMs);
    // With the lock held through guard, after a change: when a caller waits, leaves the lock and signals.
    // The lock is not held on return when it signalled (guard.Count() tells).
    void WakeAfterChange(CJUXLockGuard& guard);

private:
    const char* const m_lockName;
    ZelvBufferPool& m_pool;
    const uint32_t m_ceiling;
    const uint32_t m_dataCeiling;
    CJUXCriticalSection m_lock{kZelvLockSpins};
    CJUXEvent m_event{false, false};
    bool m_waiting = false;
    ZelvPacketBuffer* m_chain = nullptr;
    ZelvPacketBuffer* m_last = nullptr;
    // Where the last CopyOut began: a buffer of the chain and the offset of its first byte (null: none).
    mutable const ZelvPacketBuffer* m_hint = nullptr;
    mutable size_t m_hintOffset = 0;
    uint32_t m_bytes = 0;
    uint32_t m_accounted = 0;
    uint32_t m_highWater = 0;
    uint32_t m_limit = 0;
    uint32_t m_lowWater = 0;
};

// One socket per connection handle.
class ZelvSocket {
public:
    enum State : uint32_t {
        kConnecting = 0x1,
        kConnected = 0x2,
        kDisconnecting = 0x4,
        kDisconnected = 0x8,
        kAccepting = 0x10,
    };

    // Buffers of sendSize and receiveSize bytes (B and 2B), low-water marks 2048 (send) and 1 (receive).
    ZelvSocket(ZelvBufferPool& pool, uint32_t ceiling, uint32_t dataCeiling, uint32_t sendSize, uint32_t receiveSize,
               uint64_t generation);

    void* connection = nullptr;    // the owning connection record
    void* controlBlock = nullptr;  // the engine's protocol control block; null once the engine let go
    std::atomic<uint32_t> state{0};
    std::atomic<int> error{0};  // the pending BSD error number
    const uint64_t generation;
    ZelvSocketBuffer receive;
    ZelvSocketBuffer send;
};
