/*
 * Keeps a byte queue as a linked chain of pool buffers, filled at the tail by Append and emptied
 * at the head by Drop, with running totals from which Space works out the free room. CopyOut reads
 * without consuming and remembers where it began, so Drop has to correct that memory as the head
 * moves. The socket constructor sizes one such queue for each direction.
 */
#include "transport/zelv/socket_buffer.h"

#include <cstring>

#include "runtime/system/error.h"

ZelvSocketBuffer::ZelvSocketBuffer(const char* lockName, ZelvBufferPool& pool, uint32_t ceiling, uint32_t dataCeiling)
    : m_lockName(lockName), m_pool(pool), m_ceiling(ceiling), m_dataCeiling(dataCeiling) {}

ZelvSocketBuffer::~ZelvSocketBuffer() { m_pool.FreeChain(m_chain); }

bool ZelvSocketBuffer::Reserve(uint32_t highWater) {
    if (highWater > m_dataCeiling) return false;
    m_highWater = highWater;
    // Multiplied in 64 bits, because a large mark times 8 could wrap in 32 bits and pass for a
    // small limit.
    const uint64_t limit = uint64_t{highWater} * 8;
    m_limit = limit < m_ceiling ? static_cast<uint32_t>(limit) : m_ceiling;
    if (m_lowWater > m_highWater) m_lowWater = m_highWater;
    return true;
}

uint32_t ZelvSocketBuffer::Space() const {
    // Signed, since Append checks no limit and either difference can go negative: 32 buffers
    // charge 8192 against a limit of 8000, giving -192, which is returned as 0.
    const int64_t bytes = int64_t{m_highWater} - m_bytes;
    const int64_t room = int64_t{m_limit} - m_accounted;
    const int64_t space = bytes < room ? bytes : room;
    return space > 0 ? static_cast<uint32_t>(space) : 0;
}

void ZelvSocketBuffer::Append(ZelvPacketBuffer* chain) {
    while (chain != nullptr) {
        ZelvPacketBuffer* next = chain->next;
        chain->next = nullptr;
        chain->nextPacket = nullptr;
        const size_t length = static_cast<size_t>(chain->length);
        m_bytes += static_cast<uint32_t>(length);
        // Tried for each buffer of the incoming chain. A merge adds bytes but no charge, because
        // m_accounted counts only linked buffers.
        if (m_last != nullptr && length <= m_last->TrailingSpace()) {
            // Merged: the bytes fit behind the last buffer's data, so this buffer need not be kept.
            std::memcpy(m_last->data + m_last->length, chain->data, length);
            m_last->length += static_cast<int32_t>(length);
            m_pool.Free(chain);
        } else if (length == 0) {
            // With no last buffer to merge into, an empty buffer is still freed, so no linked
            // buffer has length 0.
            m_pool.Free(chain);
        } else {
            m_accounted += kZelvBufferSize;
            if (m_last != nullptr) {
                m_last->next = chain;
            } else {
                m_chain = chain;
            }
            m_last = chain;
        }
        chain = next;
    }
}

bool ZelvSocketBuffer::CopyOut(size_t offset, size_t length, BYTE* out) const {
    const ZelvPacketBuffer* from = m_chain;
    size_t start = 0;  // offset of from's first byte
    if (m_hint != nullptr && offset >= m_hintOffset) {
        from = m_hint;
        start = m_hintOffset;
    }
    // An offset equal to the byte count runs off the chain; from is then null and the old hint
    // stays.
    while (from != nullptr && offset - start >= static_cast<size_t>(from->length)) {
        start += static_cast<size_t>(from->length);
        from = from->next;
    }
    if (from != nullptr) {
        m_hint = from;
        m_hintOffset = start;
    }
    return ZelvChainCopyOut(from, offset - start, length, out);
}

void ZelvSocketBuffer::Drop(size_t count) {
    while (count > 0 && m_chain != nullptr) {
        const size_t here = static_cast<size_t>(m_chain->length);
        if (count < here) {
            m_chain->data += count;
            m_chain->length -= static_cast<int32_t>(count);
            m_bytes -= static_cast<uint32_t>(count);
            // The head keeps offset 0; every later buffer moves down by what was dropped.
            if (m_hint != nullptr && m_hint != m_chain) m_hintOffset -= count;
            return;
        }
        count -= here;
        m_bytes -= static_cast<uint32_t>(here);
        m_accounted -= kZelvBufferSize;
        // The hint must be cleared before its buffer is freed, or the next CopyOut would start
        // from a buffer back in the pool.
        if (m_hint == m_chain) {
            m_hint = nullptr;
        } else if (m_hint != nullptr) {
            m_hintOffset -= here;
        }
        m_chain = m_pool.Free(m_chain);
        if (m_chain == nullptr) m_last = nullptr;
    }
}

void ZelvSocketBuffer::Flush() { Drop(m_bytes); }

DWORD ZelvSocketBuffer::Wait(CJUXLockGuard& guard, DWORD timeoutMs) {
    m_waiting = true;
    guard.Leave();
    const DWORD result = m_event.Wait(timeoutMs);
    guard.Enter();
    m_waiting = false;
    return result == 0 ? 0 : JUX_E_TIMEOUT;
}

void ZelvSocketBuffer::WakeAfterChange(CJUXLockGuard& guard) {
    if (!m_waiting) return;
    guard.Leave();
    m_event.Set();
}

ZelvSocket::ZelvSocket(ZelvBufferPool& pool, uint32_t ceiling, uint32_t dataCeiling, uint32_t sendSize,
                       uint32_t receiveSize, uint64_t generationNumber)
    : generation(generationNumber),
      receive("so_rcv", pool, ceiling, dataCeiling),
      send("so_snd", pool, ceiling, dataCeiling) {
    // Reserve comes first because SetLowWater caps at the high-water mark, which is 0 until then.
    receive.Reserve(receiveSize);
    receive.SetLowWater(1);
    send.Reserve(sendSize);
    send.SetLowWater(2048);
}
