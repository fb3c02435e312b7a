// Delta transfer: sends a file to a computer that already holds most of it (an older version, or
// the start of the new one from an interrupted attempt).
//
// The destination cuts its basis into blocks and sends a weak (rolling) and a strong sum of each;
// the source slides a window over the new file, finds basis blocks by the weak sum confirmed by the
// strong one and answers with a diff of COPY (runs of basis blocks) and LITERAL (new bytes)
// instructions ended by END (the new file's SHA-256) or ABORT (a code). The destination rebuilds the
// file from its basis and the literals and checks the digest. Wire format: docs/formats/file-transfer.md.
//
// Both sides read what the other sends as untrusted: the source accepts only a consistent block
// geometry of a basis it could be offered (ABORT 23 otherwise, before it reads on) and grows its
// table as records arrive; the destination checks every COPY against its block count and never
// writes past the size it expects, and drains a diff it refused up to its END or ABORT so the
// connection stays usable.
//
// Each side runs on its transfer's job thread, the SHA-256 of a large file on a helper thread of its
// own (piece_hasher.h), and the destination sums a large basis's blocks on another beside its reads
// (block_summer.h); nothing is shared between transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/transfer/file_transfer_socket.h"
#include "runtime/text/ref_string.h"

class CJUXFile;
class PieceHasher;
class TrackedTransfer;
struct evp_md_ctx_st;
struct evp_md_st;

// Results of the delta transfer (also the codes of ABORT and of the checksum stream's statuses).
enum : uint32_t {
    kDeltaDone = 0,
    kDeltaSourceFailed = 1,  // the source file vanished, changed or could not be read; a refused diff
    kDeltaBasisOutOfRange = 23,
    kDeltaCancelled = 1223,
    kDeltaCancelAnswer = 1235,
    kDeltaNotAtEnd = 1359,
    kDeltaSocketFailed = 10000,  // never sent
};

struct DeltaGeometry {
    uint32_t blockSize = 0;   // B
    uint32_t blockCount = 0;  // N
    uint32_t lastLength = 0;  // L: the short last block's length, 0 when the last block is full
};

constexpr uint32_t kDeltaMinBlock = 704;
constexpr uint32_t kDeltaMaxBlock = 32768;
constexpr uint32_t kDeltaVarintLimit = 1u << 28;
constexpr uint64_t kDeltaMinBasis = kDeltaMinBlock;
constexpr uint64_t kDeltaMaxBasis = static_cast<uint64_t>(kDeltaMaxBlock) * (kDeltaVarintLimit - 1);
// The most blocks a destination offers and a source accepts: the table of that many records is
// 128 MiB on the source's side, which a peer may not make it allocate for more.
constexpr uint32_t kDeltaMaxBlocks = 1u << 22;
constexpr uint32_t kDeltaChunkBlocks = 4096;
constexpr uint32_t kDeltaRecordSize = 20;
constexpr uint32_t kDeltaStrongSize = 16;
constexpr uint32_t kDeltaDigestSize = 32;
constexpr uint32_t kDeltaWindowBuffer = 65536;

// The geometry of a basis of `size` bytes; false (nothing set) outside kDeltaMinBasis..kDeltaMaxBasis.
bool DeltaBlockSize(uint64_t size, DeltaGeometry& geometry);
// Whether a destination offers a basis of that size for a delta (else the file is copied whole).
bool DeltaBasisOffered(uint64_t size);

// Varint of a value below 2^28 with the instruction's flag bit; returns the bytes written (1-4).
size_t DeltaVarintWrite(uint32_t value, bool flag, uint8_t* out);
// The same, ending just before `end`: returns the bytes written, which start at end - result.
size_t DeltaVarintWriteBackward(uint32_t value, bool flag, uint8_t* end);
// Decodes from memory; the bytes used, 0 when the input is cut.
size_t DeltaVarintDecode(const uint8_t* data, size_t size, uint32_t& value, bool& flag);
// Reads one from the socket; false when the socket failed.
bool DeltaVarintRead(CFileSyncSocket& socket, uint32_t& value, bool& flag);

// The rolling weak sum of a window of `length` bytes.
struct WeakChecksum {
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t length = 0;
    bool active = false;

    void Init(const uint8_t* data, uint32_t n);
    // Leaves `out`, takes `in` (the window keeps its length).
    void Roll(uint8_t out, uint8_t in) {
        a = (a - out + in) & 0xFFFFu;
        b = (b - length * out + a) & 0xFFFFu;
    }
    uint32_t Value() const { return a | b << 16; }
};
uint32_t WeakChecksumInit(const uint8_t* data, uint32_t n);
inline uint16_t WeakChecksumHash(uint32_t weak) { return static_cast<uint16_t>((weak & 0xFFFFu) + (weak >> 16)); }

// SHA-256 of data followed by the seed 42 (4 bytes little-endian), cut to its first 16 bytes.
void DeltaStrongSum(const uint8_t* data, size_t n, uint8_t out[kDeltaStrongSize]);

// The same sum for block after block: one context, set up once, serves every block (a context made
// for each block costs about as much as hashing a small block).
class DeltaStrongHasher {
public:
    DeltaStrongHasher();
    ~DeltaStrongHasher();
    DeltaStrongHasher(const DeltaStrongHasher&) = delete;
    DeltaStrongHasher& operator=(const DeltaStrongHasher&) = delete;
    void Sum(const uint8_t* data, size_t n, uint8_t out[kDeltaStrongSize]);

private:
    evp_md_st* m_sha256;
    evp_md_ctx_st* m_context;
};

// The source's side of one transfer.
class CFileSyncSrc {
public:
    // `file` is open for reading at its start; `path` is where its existence is checked while it is
    // read (an empty path counts as a vanished file).
    CFileSyncSrc(CFileSyncSocket& socket, CJUXFile& file, const TJUXStringW& path, TrackedTransfer* tracked);
    virtual ~CFileSyncSrc();
    CFileSyncSrc(const CFileSyncSrc&) = delete;
    CFileSyncSrc& operator=(const CFileSyncSrc&) = delete;

    uint32_t Sync();
    uint32_t ReadChecksums();
    uint32_t SendDiff();

    const DeltaGeometry& geometry() const { return m_geometry; }
    size_t tableCapacity() const { return m_table.capacity(); }

private:
    struct Block {
        uint32_t weak;
        uint16_t hash;
        uint8_t strong[kDeltaStrongSize];
    };

    bool GeometryAcceptable(uint32_t n, uint32_t b, uint32_t l) const;
    void BuildIndex();
    int64_t FindBlock(uint32_t weak) const;
    bool StrongMatches(uint32_t at, uint32_t length, uint32_t block);
    uint32_t Match();
    uint32_t FlushCopy();
    uint32_t FlushLiteral();
    uint32_t RollBlock();
    uint32_t StepBlock(uint32_t n);
    uint32_t Finish();
    uint32_t AnswerCancel();
    uint32_t SendAbort(uint32_t code);
    // Moves the unread rest of the buffer to its start.
    void Compact();
    // Reads until the buffer is full or the file ends, feeding the file digest; false on a read error.
    bool ReadMore();
    bool FileStillThere() const;
    bool HasShortBlock() const { return m_geometry.lastLength > 0; }
    uint32_t ShortBlock() const { return m_geometry.blockCount - 1; }
    bool MainWindowFits() const { return m_fill - m_pos >= m_geometry.blockSize; }

    CFileSyncSocket& m_socket;
    CJUXFile& m_file;
    const TJUXStringW m_path;
    TrackedTransfer* const m_tracked;

    DeltaGeometry m_geometry;
    DeltaStrongHasher m_strong;
    std::vector<Block> m_table;
    std::vector<uint32_t> m_index;
    std::vector<int32_t> m_firstPosition;  // by hash; -1 for none

    std::unique_ptr<uint8_t[]> m_storage;  // 4 bytes for a literal's varint, then the window buffer
    uint8_t* m_buffer = nullptr;
    uint32_t m_fill = 0;
    uint32_t m_pos = 0;
    uint32_t m_literalStart = 0;
    uint64_t m_offset = 0;
    uint64_t m_size = 0;       // Z
    uint64_t m_readTotal = 0;  // bytes read from the file
    bool m_finished = false;

    WeakChecksum m_main;
    WeakChecksum m_last;
    uint32_t m_runFirst = 0;
    uint32_t m_runCount = 0;
    std::unique_ptr<PieceHasher> m_fileDigest;  // of the bytes read, in order
};

// The destination's files and what it learnt of its basis, for one run.
struct CFileSyncDestState {
    CJUXFile* oldFile = nullptr;      // may be null or closed: a missing old file
    CJUXFile* partialFile = nullptr;  // may be null: no partial file
    CJUXFile* outputFile = nullptr;   // written from its current position
    uint64_t expectedSize = 0;        // the new file's size, R: the output never grows past it

    uint64_t oldSize = 0;
    uint64_t partialSize = 0;
    uint64_t basisSize = 0;
    DeltaGeometry geometry;
    uint64_t outputSize = 0;
    // Set by a verified END: the rebuilt file holds the basis's own bytes, all basisSize of them, as
    // they were read while it was rebuilt.
    bool outputIsBasis = false;
};

class CFileSyncDest {
public:
    static uint32_t SendChecksums(CFileSyncSocket& socket, CFileSyncDestState& state);
    // `same`: the rebuilt file equals the basis and is as long as the partial file; `digest`
    // (32 bytes) receives the rebuilt file's SHA-256. Whether the file equals its basis is learnt
    // while it is rebuilt, not from a digest of the whole basis: a COPY of blocks to their own offset
    // holds the basis's bytes there, and anything else is compared with the basis's bytes at its
    // offset up to the first difference.
    static uint32_t ReadDiff(CFileSyncSocket& socket, CFileSyncDestState& state, bool& same, uint8_t* digest,
                             TrackedTransfer* tracked);
    // Reads and drops instructions up to END or ABORT: 0 at an END, the code of an ABORT, 10000 when
    // the socket failed.
    static uint32_t DrainDiff(CFileSyncSocket& socket);
};

struct CFileTransfer {
    static uint32_t SyncSrc(CFileSyncSocket& socket, CJUXFile& file, const TJUXStringW& path, TrackedTransfer* tracked);
    static uint32_t SyncDest(CFileSyncSocket& socket, CFileSyncDestState& state, bool& same, uint8_t* digest,
                             TrackedTransfer* tracked);
};
