// ZELV packet buffers: 256-byte buffers from a pool of chunks, and the chain operations the TCP engine
// and the socket buffers work with.
//
// Model: the pool owns up to 128 chunks. A chunk is one allocation of the chunk size + 256 bytes whose
// start is rounded up to a multiple of 256; it holds chunk size / 256 buffers and a bitmap with one bit
// per buffer (1 = in use). Get scans the chunks in order and in each the bitmap words in order, takes
// the lowest free bit, zeroes the buffer's header area and notes the chunk's index in the buffer; when
// every chunk is full it allocates the next one. The first chunk comes with Init; chunks go back to the
// system only when the pool is destroyed. With 128 full chunks, or a chunk that cannot be allocated,
// there is no buffer (null): callers drop or fail, never crash.
//
// A buffer's data area follows its fixed fields; the first buffer of a packet carries a packet header
// there too, so it holds fewer bytes (kZelvPacketDataSize) than a plain one (kZelvDataSize). Only the
// 256 bytes per buffer are behaviour (socket buffers account them); the data sizes follow from the
// header's layout.
//
// Threads: the pool's lock "Mem" guards the chunks and bitmaps; any thread may get and free. A chain is
// owned by one thread at a time (its owner's lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"
#include "runtime/system/lock.h"

inline constexpr size_t kZelvBufferSize = 256;
// The stack's locks are held for a few hundred instructions at a time by the application, input and
// timer threads, which meet on every segment: a short spin before sleeping saves a futex wait and wake.
inline constexpr int32_t kZelvLockSpins = 1000;
// "tcp" is the exception: held for a whole input batch or a window's output, it spins only briefly.
inline constexpr int32_t kZelvTcpLockSpins = 50;
inline constexpr uint32_t ZELV_M_PKTHDR = 0x2;  // the buffer begins a packet and carries its header

struct ZelvPacketHeader {
    int32_t totalLength;
    uint32_t checksumFlags;
    void* header;
    uint32_t checksumData;
    void* tags;
};

inline constexpr size_t kZelvFixedFieldsSize = 40;
inline constexpr size_t kZelvDataSize = kZelvBufferSize - kZelvFixedFieldsSize;
inline constexpr size_t kZelvPacketDataSize = kZelvDataSize - sizeof(ZelvPacketHeader);

struct ZelvPacketBuffer {
    ZelvPacketBuffer* next;        // next buffer of the same packet or chain
    ZelvPacketBuffer* nextPacket;  // next packet in a queue
    BYTE* data;                    // first byte of data inside this buffer
    int32_t length;                // bytes of data in this buffer
    uint32_t flags;
    uint16_t type;
    uint8_t chunk;  // index of the pool chunk holding this buffer
    union {
        struct {
            ZelvPacketHeader header;
            BYTE area[kZelvPacketDataSize];
        } packet;
        BYTE area[kZelvDataSize];
    } u;

    bool HasPacketHeader() const { return (flags & ZELV_M_PKTHDR) != 0; }
    BYTE* AreaStart() { return HasPacketHeader() ? u.packet.area : u.area; }
    size_t AreaSize() const { return HasPacketHeader() ? kZelvPacketDataSize : kZelvDataSize; }
    // Room after the data, inside the area.
    size_t TrailingSpace() { return static_cast<size_t>(AreaStart() + AreaSize() - (data + length)); }
};
static_assert(sizeof(ZelvPacketBuffer) == kZelvBufferSize);
static_assert(offsetof(ZelvPacketBuffer, u) == kZelvFixedFieldsSize);

class ZelvBufferPool {
public:
    static constexpr int kMaxChunks = 128;

    // Where chunk memory comes from; tests put a failing one in place.
    struct Allocator {
        void* (*allocate)(size_t size, void* context);
        void (*release)(void* block, void* context);
        void* context;
    };
    static Allocator SystemAllocator();

    // chunkSize: a multiple of 256 (Init refuses others).
    explicit ZelvBufferPool(size_t chunkSize, Allocator allocator = SystemAllocator());
    ~ZelvBufferPool();
    ZelvBufferPool(const ZelvBufferPool&) = delete;
    ZelvBufferPool& operator=(const ZelvBufferPool&) = delete;

    // Allocates the first chunk; false when it cannot.
    bool Init();
    // A buffer (with a packet header when asked), data at the start of its area and length 0; null when
    // the pool is exhausted.
    ZelvPacketBuffer* Get(bool withHeader);
    // count buffers (count >= 1) linked through next, the first with a packet header, taken under one
    // hold of "Mem" exactly as count gets in a row would take them; null (none kept) when one is missing.
    ZelvPacketBuffer* GetChain(size_t count);
    // Frees one buffer and returns the next of its chain.
    ZelvPacketBuffer* Free(ZelvPacketBuffer* buffer);
    // Frees a whole chain under one hold of "Mem".
    void FreeChain(ZelvPacketBuffer* chain);

    // Fault injection: after the next `after` successful gets, `count` gets in a row find no buffer.
    void FailGetsForTesting(size_t after, size_t count);

    size_t BuffersPerChunk() const { return m_chunkSize / kZelvBufferSize; }
    int ChunkCount();
    size_t BuffersInUse();

private:
    struct Chunk {
        void* block = nullptr;    // the allocation
        BYTE* buffers = nullptr;  // its 256-aligned start
        uint64_t* bitmap = nullptr;
        size_t firstFree = 0;  // every bitmap word before this one is full
    };
    bool AddChunk();
    // Under "Mem".
    ZelvPacketBuffer* GetLocked(bool withHeader);
    void FreeLocked(ZelvPacketBuffer* buffer);
    size_t BitmapWords() const { return (BuffersPerChunk() + 63) / 64; }

    const size_t m_chunkSize;
    const Allocator m_allocator;
    CJUXCriticalSection m_lock{kZelvLockSpins};  // "Mem"
    Chunk m_chunks[kMaxChunks];
    int m_count = 0;
    size_t m_inUse = 0;
    size_t m_failAfter = 0;
    size_t m_failCount = 0;
};

// ---- Chains ----

// Bytes in a chain.
size_t ZelvChainLength(const ZelvPacketBuffer* chain);
// Builds a chain holding the bytes: a first buffer with packet header (its total length set), then plain
// buffers. Null (nothing kept) when the pool runs out.
ZelvPacketBuffer* ZelvChainFromBytes(ZelvBufferPool& pool, const BYTE* bytes, size_t length);
// Copies length bytes from offset out; false when the range runs past the chain.
bool ZelvChainCopyOut(const ZelvPacketBuffer* chain, size_t offset, size_t length, BYTE* out);
// A new chain holding a copy of the range; null when the range runs past the chain or the pool runs out.
ZelvPacketBuffer* ZelvChainCopyRange(ZelvBufferPool& pool, const ZelvPacketBuffer* chain, size_t offset, size_t length);
// Makes the first length bytes contiguous in the first buffer. Returns the chain (its head may change);
// on failure (length above one buffer's area or the chain's length, or no buffer) the chain is freed and
// the result is null.
ZelvPacketBuffer* ZelvChainPullUp(ZelvBufferPool& pool, ZelvPacketBuffer* chain, size_t length);
// Drops count bytes from the head (count > 0) or -count bytes from the tail (count < 0); emptied buffers
// stay in the chain with length 0. A packet header's total length follows.
void ZelvChainTrim(ZelvPacketBuffer* chain, int64_t count);
