/*
 * Hands out fixed 256-byte packet buffers and runs the byte operations on chains of them. The
 * pool's get and free methods take m_lock and pass on to GetLocked and FreeLocked, so a whole
 * chain can move under one hold. Init must succeed first, because it is the step that checks the
 * chunk size. The chain functions take no lock themselves: they rely on the caller owning the
 * chain. They count bytes from the buffers' own lengths and write the packet header's total when a
 * chain is built, copied or trimmed.
 */
#include "transport/zelv/packet_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

void* SystemAllocate(size_t size, void*) { return std::malloc(size); }
void SystemRelease(void* block, void*) { std::free(block); }

}  // namespace

ZelvBufferPool::Allocator ZelvBufferPool::SystemAllocator() {
    return Allocator{SystemAllocate, SystemRelease, nullptr};
}

ZelvBufferPool::ZelvBufferPool(size_t chunkSize, Allocator allocator)
    : m_chunkSize(chunkSize), m_allocator(allocator) {}

// Releases block, not buffers, which may have been rounded up past the address the allocator
// returned. Buffers still held elsewhere dangle from here on.
ZelvBufferPool::~ZelvBufferPool() {
    for (int i = 0; i < m_count; ++i) {
        m_allocator.release(m_chunks[i].bitmap, m_allocator.context);
        m_allocator.release(m_chunks[i].block, m_allocator.context);
    }
}

bool ZelvBufferPool::Init() {
    // Zero needs the first test, as 0 % 256 is 0. 2048 passes and gives 8 buffers per chunk; 2000
    // is refused.
    if (m_chunkSize < kZelvBufferSize || m_chunkSize % kZelvBufferSize != 0) return false;
    CJUXLockGuard guard(&m_lock);
    return m_count > 0 || AddChunk();
}

// Init and GetLocked both call this with m_lock held, so the allocator runs under the lock too.
// The chunk is counted only after both allocations succeed, so a failure leaves the pool as it
// was.
bool ZelvBufferPool::AddChunk() {
    if (m_count >= kMaxChunks) return false;
    Chunk chunk;
    chunk.block = m_allocator.allocate(m_chunkSize + kZelvBufferSize, m_allocator.context);
    if (chunk.block == nullptr) return false;
    chunk.bitmap = static_cast<uint64_t*>(m_allocator.allocate(BitmapWords() * sizeof(uint64_t), m_allocator.context));
    if (chunk.bitmap == nullptr) {
        m_allocator.release(chunk.block, m_allocator.context);
        return false;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(chunk.block);
    // A start 16 bytes past a boundary skips 240 bytes. The outer modulo turns the 256 of an
    // already aligned start into 0, so the skip stays within the extra 256 bytes allocated.
    chunk.buffers = static_cast<BYTE*>(chunk.block) + ((kZelvBufferSize - start % kZelvBufferSize) % kZelvBufferSize);
    std::memset(chunk.bitmap, 0, BitmapWords() * sizeof(uint64_t));
    // Bits past the last buffer of a chunk that does not fill its last word are never free.
    const size_t tail = BuffersPerChunk() % 64;
    // With 8 buffers per chunk, bits 8 to 63 of the only word are set for good, which keeps
    // GetLocked from handing out memory beyond the chunk.
    if (tail != 0) chunk.bitmap[BitmapWords() - 1] = ~uint64_t{0} << tail;
    m_chunks[m_count++] = chunk;
    return true;
}

// Single gets are counted, so GetChain(3) can use up three. With after 2 and count 1, two gets
// pass, the third returns null and the fourth is normal again.
void ZelvBufferPool::FailGetsForTesting(size_t after, size_t count) {
    CJUXLockGuard guard(&m_lock);
    m_failAfter = after;
    m_failCount = count;
}

ZelvPacketBuffer* ZelvBufferPool::Get(bool withHeader) {
    CJUXLockGuard guard(&m_lock);
    return GetLocked(withHeader);
}

ZelvPacketBuffer* ZelvBufferPool::GetChain(size_t count) {
    CJUXLockGuard guard(&m_lock);
    ZelvPacketBuffer* head = GetLocked(true);
    ZelvPacketBuffer* tail = head;
    for (size_t i = 1; tail != nullptr && i < count; ++i) {
        tail->next = GetLocked(false);
        tail = tail->next;
    }
    // A null tail means a get failed. The last buffer taken then has a null next, so this walk
    // gives back exactly what was taken, or nothing when the first get failed.
    if (tail == nullptr) {
        while (head != nullptr) {
            ZelvPacketBuffer* next = head->next;
            FreeLocked(head);
            head = next;
        }
    }
    return head;
}

ZelvPacketBuffer* ZelvBufferPool::GetLocked(bool withHeader) {
    if (m_failCount > 0) {
        if (m_failAfter == 0) {
            --m_failCount;
            return nullptr;
        }
        --m_failAfter;
    }
    for (int c = 0;; ++c) {
        // Reaching m_count means that the existing chunks are all full. A successful AddChunk
        // stores the new one at index c, which makes the lookup below valid.
        if (c == m_count && !AddChunk()) return nullptr;
        Chunk& chunk = m_chunks[c];
        // The lowest free bit of the chunk: words before firstFree are known to be full.
        for (size_t w = chunk.firstFree; w < BitmapWords(); ++w) {
            const uint64_t word = chunk.bitmap[w];
            if (word == ~uint64_t{0}) continue;
            chunk.firstFree = w;
            // Inverted, free bits are 1 and the lowest is found by counting trailing zeros: a word
            // ending in 0111 gives bit 3. Full words must be skipped first, as __builtin_ctzll is
            // undefined for 0.
            const int bit = __builtin_ctzll(~word);
            chunk.bitmap[w] = word | uint64_t{1} << bit;
            ++m_inUse;
            auto* buffer = reinterpret_cast<ZelvPacketBuffer*>(chunk.buffers + (w * 64 + bit) * kZelvBufferSize);
            // Clears the packet header's space for plain buffers too; bytes behind it keep their
            // old contents.
            std::memset(static_cast<void*>(buffer), 0, kZelvFixedFieldsSize + sizeof(ZelvPacketHeader));
            buffer->chunk = static_cast<uint8_t>(c);
            buffer->flags = withHeader ? ZELV_M_PKTHDR : 0;
            // Flags must be set before this, because AreaStart chooses the area by them.
            buffer->data = buffer->AreaStart();
            return buffer;
        }
        // Later gets pass over this chunk's bitmap until FreeLocked lowers firstFree again.
        chunk.firstFree = BitmapWords();
    }
}

// Finds the bit from the address: 17920 bytes into the chunk is index 70, so word 1, bit 6. The
// buffer must be in use and its chunk field unchanged, since neither is checked.
void ZelvBufferPool::FreeLocked(ZelvPacketBuffer* buffer) {
    Chunk& chunk = m_chunks[buffer->chunk];
    const size_t index = static_cast<size_t>(reinterpret_cast<BYTE*>(buffer) - chunk.buffers) / kZelvBufferSize;
    chunk.bitmap[index / 64] &= ~(uint64_t{1} << (index % 64));
    // Without this, GetLocked would start behind the freed bit and miss it.
    if (index / 64 < chunk.firstFree) chunk.firstFree = index / 64;
    --m_inUse;
}

ZelvPacketBuffer* ZelvBufferPool::Free(ZelvPacketBuffer* buffer) {
    if (buffer == nullptr) return nullptr;
    // Read before the buffer is given back: once its bit is clear, another thread can get and zero
    // it.
    ZelvPacketBuffer* next = buffer->next;
    CJUXLockGuard guard(&m_lock);
    FreeLocked(buffer);
    return next;
}

void ZelvBufferPool::FreeChain(ZelvPacketBuffer* chain) {
    if (chain == nullptr) return;
    CJUXLockGuard guard(&m_lock);
    while (chain != nullptr) {
        ZelvPacketBuffer* next = chain->next;
        FreeLocked(chain);
        chain = next;
    }
}

int ZelvBufferPool::ChunkCount() {
    CJUXLockGuard guard(&m_lock);
    return m_count;
}

size_t ZelvBufferPool::BuffersInUse() {
    CJUXLockGuard guard(&m_lock);
    return m_inUse;
}

// ---- Chains ----

size_t ZelvChainLength(const ZelvPacketBuffer* chain) {
    size_t total = 0;
    for (; chain != nullptr; chain = chain->next) total += static_cast<size_t>(chain->length);
    return total;
}

ZelvPacketBuffer* ZelvChainFromBytes(ZelvBufferPool& pool, const BYTE* bytes, size_t length) {
    const size_t more = length > kZelvPacketDataSize ? length - kZelvPacketDataSize : 0;
    // Rounds up the plain buffers needed after the first. With areas of 184 and 216 bytes, 1000
    // bytes leave 816 for plain buffers, which takes 4, so 5 in all. Zero bytes still take the one
    // header buffer.
    ZelvPacketBuffer* head = pool.GetChain(1 + (more + kZelvDataSize - 1) / kZelvDataSize);
    if (head == nullptr) return nullptr;
    head->u.packet.header.totalLength = static_cast<int32_t>(length);
    size_t done = 0;
    for (ZelvPacketBuffer* b = head; b != nullptr; b = b->next) {
        const size_t part = length - done < b->AreaSize() ? length - done : b->AreaSize();
        if (part > 0) std::memcpy(b->data, bytes + done, part);  // an empty chain may come from no bytes
        b->length = static_cast<int32_t>(part);
        done += part;
    }
    return head;
}

// With buffers of 184 and 216 bytes, offset 200 skips the first and starts at 16 in the second. On
// false, out may already hold the bytes that were found.
bool ZelvChainCopyOut(const ZelvPacketBuffer* chain, size_t offset, size_t length, BYTE* out) {
    while (chain != nullptr && offset >= static_cast<size_t>(chain->length)) {
        offset -= static_cast<size_t>(chain->length);
        chain = chain->next;
    }
    while (length > 0) {
        if (chain == nullptr) return false;
        const size_t available = static_cast<size_t>(chain->length) - offset;
        const size_t part = length < available ? length : available;
        std::memcpy(out, chain->data + offset, part);
        out += part;
        length -= part;
        offset = 0;
        chain = chain->next;
    }
    return true;
}

ZelvPacketBuffer* ZelvChainCopyRange(ZelvBufferPool& pool, const ZelvPacketBuffer* chain, size_t offset,
                                     size_t length) {
    const size_t total = ZelvChainLength(chain);
    // Compared by subtraction so that offset + length cannot wrap around.
    if (offset > total || length > total - offset) return nullptr;
    // Stopping at the last buffer keeps chain usable when offset equals the total; length is then
    // 0 and nothing is copied.
    while (chain != nullptr && offset >= static_cast<size_t>(chain->length) && chain->next != nullptr) {
        offset -= static_cast<size_t>(chain->length);
        chain = chain->next;
    }
    ZelvPacketBuffer* head = pool.Get(true);
    if (head == nullptr) return nullptr;
    head->u.packet.header.totalLength = static_cast<int32_t>(length);
    ZelvPacketBuffer* tail = head;
    // One pass over the source, buffer by buffer, without a staging copy.
    while (length > 0) {
        // Steps over empty buffers as well. The range check guarantees that bytes remain ahead, so
        // next is not null here.
        if (offset == static_cast<size_t>(chain->length)) {
            chain = chain->next;
            offset = 0;
            continue;
        }
        // A new buffer is taken only when the last is full, so the copy is packed whatever the
        // source layout: 300 bytes become 184 and 116.
        if (tail->TrailingSpace() == 0) {
            tail->next = pool.Get(false);
            if (tail->next == nullptr) {
                pool.FreeChain(head);
                return nullptr;
            }
            tail = tail->next;
        }
        size_t part = static_cast<size_t>(chain->length) - offset;
        if (part > tail->TrailingSpace()) part = tail->TrailingSpace();
        if (part > length) part = length;
        std::memcpy(tail->data + tail->length, chain->data + offset, part);
        tail->length += static_cast<int32_t>(part);
        offset += part;
        length -= part;
    }
    return head;
}

ZelvPacketBuffer* ZelvChainPullUp(ZelvBufferPool& pool, ZelvPacketBuffer* chain, size_t length) {
    if (chain == nullptr) return nullptr;
    if (static_cast<size_t>(chain->length) >= length) return chain;
    if (length > chain->AreaSize() || length > ZelvChainLength(chain)) {
        pool.FreeChain(chain);
        return nullptr;
    }
    ZelvPacketBuffer* head = chain;
    // Room in the first buffer: move its data to the start of the area and fill up behind it.
    if (static_cast<size_t>(head->data - head->AreaStart()) + length > head->AreaSize()) {
        // The ranges can overlap, hence memmove. With 84 bytes at offset 100 of a 184-byte area
        // and length 120, 100 + 120 does not fit, so they move to 0 and 36 more follow.
        std::memmove(head->AreaStart(), head->data, static_cast<size_t>(head->length));
        head->data = head->AreaStart();
    }
    size_t missing = length - static_cast<size_t>(head->length);
    ZelvPacketBuffer* source = head->next;
    while (missing > 0) {
        const size_t part =
            missing < static_cast<size_t>(source->length) ? missing : static_cast<size_t>(source->length);
        std::memcpy(head->data + head->length, source->data, part);
        head->length += static_cast<int32_t>(part);
        source->data += part;
        source->length -= static_cast<int32_t>(part);
        missing -= part;
        if (source->length == 0) {
            // Emptied buffers leave the chain, while a partly used one stays with data moved
            // forward. The byte total is unchanged, so the packet header needs no update.
            source = pool.Free(source);
            head->next = source;
        }
    }
    return head;
}

void ZelvChainTrim(ZelvPacketBuffer* chain, int64_t count) {
    if (chain == nullptr || count == 0) return;
    size_t left = static_cast<size_t>(count > 0 ? count : -count);
    size_t total = ZelvChainLength(chain);
    if (left > total) left = total;
    if (count > 0) {
        // Dropping 200 from buffers of 184 and 216 empties the first and moves the second's data
        // on by 16.
        for (ZelvPacketBuffer* b = chain; b != nullptr && left > 0; b = b->next) {
            const size_t part = left < static_cast<size_t>(b->length) ? left : static_cast<size_t>(b->length);
            b->data += part;
            b->length -= static_cast<int32_t>(part);
            left -= part;
        }
    } else {
        // Keep the first total - left bytes.
        size_t keep = total - left;
        // Dropping 150 from the tail of 184, 216 and 100 keeps 350, so the lengths become 184, 166
        // and 0.
        for (ZelvPacketBuffer* b = chain; b != nullptr; b = b->next) {
            const size_t here = keep < static_cast<size_t>(b->length) ? keep : static_cast<size_t>(b->length);
            b->length = static_cast<int32_t>(here);
            keep -= here;
        }
    }
    // Recounted rather than adjusted by count, which can exceed the bytes actually removed.
    if (chain->HasPacketHeader()) chain->u.packet.header.totalLength = static_cast<int32_t>(ZelvChainLength(chain));
}
