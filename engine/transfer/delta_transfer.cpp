/*
 * Rebuilds a file on one side from the blocks the other side lacks. The destination sends its
 * basis's geometry and a weak and a strong sum per block (SendChecksums); the source indexes them
 * (ReadChecksums), slides a window over its own file and answers with a diff (SendDiff), which
 * ReadDiff replays into the output. The diff is a series of varints: flag clear and a length is a
 * LITERAL, flag clear and zero an ABORT with a code, flag set a COPY of first block and count, and
 * a COPY of 0 and 0 the END with digest and file time. Both sides must derive the geometry by the
 * same rule, and each must finish its first step before its second.
 */
#include "engine/transfer/delta_transfer.h"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "engine/state/error_counters.h"
#include "engine/sync/progress_tracker.h"
#include "engine/transfer/block_summer.h"
#include "engine/transfer/piece_hasher.h"
#include "runtime/io/file.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace {

constexpr const WCHAR* kTag = u"FileSync";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

const WCHAR* Cause() { return JUXGetErrorText(GetLastError()); }

void Transferred(TrackedTransfer* tracked, uint64_t n) {
    if (tracked != nullptr && n > 0) tracked->reportTransferred(n);
}

// Reads until n bytes came or the file ended; false on a read error.
bool ReadFully(CJUXFile& file, uint8_t* out, uint32_t n, uint32_t& got) {
    got = 0;
    while (got < n) {
        DWORD count = 0;
        if (!file.Read(out + got, n - got, &count)) return false;
        if (count == 0) break;
        got += count;
    }
    return true;
}

// A file object without a name counts as absent, just like a null one.
bool Usable(CJUXFile* file) { return file != nullptr && file->Name() != nullptr; }

}  // namespace

// ---- geometry and codecs ----

bool DeltaBlockSize(uint64_t size, DeltaGeometry& geometry) {
    if (size < kDeltaMinBasis || size > kDeltaMaxBasis) return false;
    // The block is a ten-thousandth of the size, rounded down to a multiple of 16 and then held
    // within the bounds. For 12,345,678 bytes that is 1234, rounded to 1232; if the bounds leave
    // it so, there are 10,021 blocks and the last one holds 1038 bytes.
    uint64_t block = (size / 10000) & ~static_cast<uint64_t>(15);
    block = std::clamp<uint64_t>(block, kDeltaMinBlock, kDeltaMaxBlock);
    geometry.blockSize = static_cast<uint32_t>(block);
    geometry.blockCount = static_cast<uint32_t>((size + block - 1) / block);
    // Zero means that the size is a whole number of blocks, so there is no short block. The rest
    // of the code tests lastLength for this.
    geometry.lastLength = static_cast<uint32_t>(size % block);
    return true;
}

bool DeltaBasisOffered(uint64_t size) {
    DeltaGeometry geometry;
    // The block size is capped, so a large basis gets more blocks instead of larger ones; the
    // second test bounds that number, and with it the table the source has to hold.
    return DeltaBlockSize(size, geometry) && geometry.blockCount <= kDeltaMaxBlocks;
}

// The first byte holds the flag in bit 7, a "more" mark in bit 6 and the low 6 bits of the value;
// the second and third hold 7 bits each below a "more" mark, and the fourth holds 8. That makes 28
// bits, so the value must be below 2^28. For example, 300 with the flag is 0xEC 0x04: 44 in the
// low six bits, then 300 >> 6 = 4.
size_t DeltaVarintWrite(uint32_t value, bool flag, uint8_t* out) {
    const uint8_t flagBit = flag ? 0x80 : 0;
    if (value < 64) {
        out[0] = static_cast<uint8_t>(value) | flagBit;
        return 1;
    }
    out[0] = static_cast<uint8_t>(value & 0x3F) | 0x40 | flagBit;
    if (value < 8192) {
        // A value below 8192 leaves less than 128 here, so bit 7 is clear and marks the end
        // without a mask.
        out[1] = static_cast<uint8_t>(value >> 6);
        return 2;
    }
    out[1] = static_cast<uint8_t>((value >> 6) & 0x7F) | 0x80;
    if (value < (1u << 20)) {
        out[2] = static_cast<uint8_t>(value >> 13);
        return 3;
    }
    out[2] = static_cast<uint8_t>((value >> 13) & 0x7F) | 0x80;
    // The fourth byte has no "more" mark, because no fifth byte exists; all 8 bits belong to the
    // value.
    out[3] = static_cast<uint8_t>(value >> 20);
    return 4;
}

// The length is known only after encoding, so the bytes are made aside and copied to end right
// before `end`. The caller must have up to 4 writable bytes there.
size_t DeltaVarintWriteBackward(uint32_t value, bool flag, uint8_t* end) {
    uint8_t bytes[4];
    const size_t n = DeltaVarintWrite(value, flag, bytes);
    std::memcpy(end - n, bytes, n);
    return n;
}

// Returns the number of bytes used, or 0 when the data stops before the varint does. After a 0,
// value and flag may hold a partial result and must not be used.
size_t DeltaVarintDecode(const uint8_t* data, size_t size, uint32_t& value, bool& flag) {
    if (size < 1) return 0;
    flag = (data[0] & 0x80) != 0;
    value = data[0] & 0x3F;
    if ((data[0] & 0x40) == 0) return 1;
    if (size < 2) return 0;
    value |= static_cast<uint32_t>(data[1] & 0x7F) << 6;
    if ((data[1] & 0x80) == 0) return 2;
    if (size < 3) return 0;
    value |= static_cast<uint32_t>(data[2] & 0x7F) << 13;
    if ((data[2] & 0x80) == 0) return 3;
    if (size < 4) return 0;
    value |= static_cast<uint32_t>(data[3]) << 20;
    return 4;
}

bool DeltaVarintRead(CFileSyncSocket& socket, uint32_t& value, bool& flag) {
    uint8_t bytes[4];
    // Reads one byte at a time and decodes the prefix again after each, so nothing behind the
    // varint is taken from the socket; those bytes may be a literal's data.
    for (size_t have = 0; have < 4; ++have) {
        if (!socket.ReadAll(bytes + have, 1)) return false;
        if (DeltaVarintDecode(bytes, have + 1, value, flag) != 0) return true;
    }
    return false;  // not reached: four bytes always decode
}

void WeakChecksum::Init(const uint8_t* data, uint32_t n) {
    // b is the sum of the running sums, that is each byte weighted by how many sums it is part of
    // (n - i for byte i): taken 16 bytes at a time, a piece adds 16 times the sum before it plus its
    // own bytes weighted 16 down to 1. All of it modulo 2^32, of which only the low 16 bits are kept,
    // so the order of the additions changes nothing.
    uint32_t sumA = 0;
    // For the bytes 1, 2, 3 the running sums are 1, 3 and 6, so sumA ends at 6 and sumB at 10,
    // which is also 3*1 + 2*2 + 1*3.
    uint32_t sumB = 0;
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i firstWeights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i lastWeights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i before = zero;    // the byte sum so far, in two 64-bit halves
    __m128i earlier = zero;   // the sum of `before` at each piece's start
    __m128i weighted = zero;  // each piece's bytes times their weight, in four 32-bit lanes
    for (; i + 16 <= n; i += 16) {
        const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // Must come before `before` takes in this piece: `earlier` collects the sum as it stood at
        // the piece's start, which counts once for each of its 16 bytes.
        earlier = _mm_add_epi64(earlier, before);
        // Against zero, the sum of absolute differences is the plain sum of the bytes, eight of
        // them to each half.
        before = _mm_add_epi64(before, _mm_sad_epu8(piece, zero));
        // The bytes are widened to 16 bits, multiplied by their weights and added in pairs into
        // 32-bit lanes.
        const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(piece, zero), firstWeights);
        const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(piece, zero), lastWeights);
        weighted = _mm_add_epi32(weighted, _mm_add_epi32(low, high));
    }
    alignas(16) uint64_t halves[2];
    alignas(16) uint64_t earlierHalves[2];
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), before);
    _mm_store_si128(reinterpret_cast<__m128i*>(earlierHalves), earlier);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), weighted);
    sumA = static_cast<uint32_t>(halves[0] + halves[1]);
    // Adds the two parts of b: 16 times the sums before each piece, and the weighted bytes of the
    // pieces.
    sumB =
        static_cast<uint32_t>(16 * (earlierHalves[0] + earlierHalves[1])) + lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    // Takes the last n % 16 bytes, or the whole input without SSE2. It carries on from the totals
    // above, so both ways give the same sums.
    for (; i < n; ++i) {
        sumA += data[i];
        sumB += sumA;
    }
    a = sumA & 0xFFFFu;
    b = sumB & 0xFFFFu;
    length = n;
}

uint32_t WeakChecksumInit(const uint8_t* data, uint32_t n) {
    WeakChecksum sum;
    sum.Init(data, n);
    return sum.Value();
}

// Sets up a hasher for one sum; code that sums many blocks should keep a DeltaStrongHasher
// instead.
void DeltaStrongSum(const uint8_t* data, size_t n, uint8_t out[kDeltaStrongSize]) {
    DeltaStrongHasher hasher;
    hasher.Sum(data, n, out);
}

// The algorithm is looked up once (an implicit look-up on every set-up is most of a small block's
// cost) and the context is set up again for each block.
DeltaStrongHasher::DeltaStrongHasher()
    : m_sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_context(EVP_MD_CTX_new()) {}

DeltaStrongHasher::~DeltaStrongHasher() {
    EVP_MD_CTX_free(m_context);
    EVP_MD_free(m_sha256);
}

// The strong sum is the first kDeltaStrongSize bytes of the SHA-256 of the data followed by the
// four seed bytes. Both sides must use the same seed in the same place, or no block would ever
// match. The context is reused, so one hasher must not be used by two threads at once.
void DeltaStrongHasher::Sum(const uint8_t* data, size_t n, uint8_t out[kDeltaStrongSize]) {
    static constexpr uint8_t kSeed[4] = {0x2A, 0, 0, 0};
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If the look-up in the constructor gave nothing, the library's built-in SHA-256 handle is
    // used instead.
    EVP_DigestInit_ex2(m_context, m_sha256 != nullptr ? m_sha256 : EVP_sha256(), nullptr);
    if (n > 0) EVP_DigestUpdate(m_context, data, n);
    EVP_DigestUpdate(m_context, kSeed, sizeof kSeed);
    EVP_DigestFinal_ex(m_context, digest, &length);
    std::memcpy(out, digest, kDeltaStrongSize);
}

// ---- source ----

CFileSyncSrc::CFileSyncSrc(CFileSyncSocket& socket, CJUXFile& file, const TJUXStringW& path, TrackedTransfer* tracked)
    : m_socket(socket),
      m_file(file),
      m_path(path),
      m_tracked(tracked),
      m_storage(new uint8_t[4 + kDeltaWindowBuffer]),
      m_buffer(m_storage.get() + 4),
      m_fileDigest(std::make_unique<PieceHasher>()) {}

CFileSyncSrc::~CFileSyncSrc() = default;

// SendDiff works on the table, index and geometry that ReadChecksums leaves, so a failure there
// ends the sync before any byte of the file is read.
uint32_t CFileSyncSrc::Sync() {
    uint32_t result = ReadChecksums();
    if (result != kDeltaDone) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"ReadChecksums() failed at: %hs:%u. Cause: %ls",
               "CFileSyncSrc::Sync", 1u, Cause());
        FSAddError(0x1405);
        return result;
    }
    result = SendDiff();
    if (result != kDeltaDone) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"SendDiff() failed at: %hs:%u. Cause: %ls", "CFileSyncSrc::Sync",
               2u, Cause());
        FSAddError(0x1406);
    }
    return result;
}

// A zero byte is a varint with flag clear and value 0, which the destination reads as ABORT,
// followed by the code. Returns the code itself once it is flushed, so a caller can return the
// result directly, and kDeltaSocketFailed otherwise.
uint32_t CFileSyncSrc::SendAbort(uint32_t code) {
    const uint8_t zero = 0;
    if (!m_socket.Write(&zero, 1)) return kDeltaSocketFailed;
    m_socket.WriteInt(code);
    return m_socket.Flush() ? code : kDeltaSocketFailed;
}

// The wire carries kDeltaCancelAnswer, but the caller gets kDeltaCancelled, which SendDiff and
// Sync's callers can tell from a failure.
uint32_t CFileSyncSrc::AnswerCancel() {
    return SendAbort(kDeltaCancelAnswer) == kDeltaSocketFailed ? kDeltaSocketFailed : kDeltaCancelled;
}

// Checks the bounds first, then works back to the basis size and derives the geometry from it
// again, so a triple is accepted only if DeltaBlockSize itself would produce it. With n = 3, b =
// 1232 and l = 0 the last block is full and the size is 3 * 1232 = 3696. The test n >= 1 must
// precede n - 1, which would wrap at zero.
bool CFileSyncSrc::GeometryAcceptable(uint32_t n, uint32_t b, uint32_t l) const {
    if (b < kDeltaMinBlock || b > kDeltaMaxBlock || b % 16 != 0 || l >= b) return false;
    if (n < 1 || n > kDeltaMaxBlocks) return false;
    const uint64_t size = static_cast<uint64_t>(n - 1) * b + (l > 0 ? l : b);
    DeltaGeometry implied;
    return DeltaBlockSize(size, implied) && implied.blockSize == b && implied.blockCount == n &&
           implied.lastLength == l;
}

uint32_t CFileSyncSrc::ReadChecksums() {
    uint32_t n = 0;
    uint32_t b = 0;
    uint32_t l = 0;
    bool flag = false;
    if (!DeltaVarintRead(m_socket, n, flag)) return kDeltaSocketFailed;
    // A block count of zero means that no basis is offered, and a status follows. 0xFFFFFFFF is
    // taken as a failed read, and a status of 0 becomes a failure, because this path must not
    // report success.
    if (n == 0) {
        const uint32_t status = m_socket.ReadInt();
        if (status == 0xFFFFFFFFu) return kDeltaSocketFailed;
        if (status == kDeltaCancelled) return AnswerCancel();
        return status == 0 ? kDeltaSourceFailed : status;
    }
    if (!DeltaVarintRead(m_socket, b, flag) || !DeltaVarintRead(m_socket, l, flag)) return kDeltaSocketFailed;
    if (!GeometryAcceptable(n, b, l)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: %hs:%u", "CFileSyncSrc::ReadChecksums", 1u);
        // The destination is told before this side gives up, so it does not wait for a diff; only
        // a broken socket replaces the out-of-range result.
        const uint32_t sent = SendAbort(kDeltaBasisOutOfRange);
        return sent == kDeltaSocketFailed ? sent : kDeltaBasisOutOfRange;
    }
    m_geometry = {b, n, l};
    m_table.clear();
    // The table grows with the records that really came, never ahead of them.
    std::vector<uint8_t> chunk(static_cast<size_t>(kDeltaChunkBlocks) * kDeltaRecordSize);
    for (uint32_t done = 0; done < n;) {
        const uint32_t count = std::min(kDeltaChunkBlocks, n - done);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* record = chunk.data() + static_cast<size_t>(i) * kDeltaRecordSize;
            if (!m_socket.ReadAll(record, kDeltaRecordSize)) return kDeltaSocketFailed;
            Block block;
            // Puts the little-endian weak sum together again, in the byte order BlockSummer wrote
            // it.
            block.weak = static_cast<uint32_t>(record[0]) | static_cast<uint32_t>(record[1]) << 8 |
                         static_cast<uint32_t>(record[2]) << 16 | static_cast<uint32_t>(record[3]) << 24;
            block.hash = WeakChecksumHash(block.weak);
            std::memcpy(block.strong, record + 4, kDeltaStrongSize);
            m_table.push_back(block);
            // Progress is reported per record as a full block, even for a short last one.
            if (m_tracked != nullptr) m_tracked->reportProvisional(b);
        }
        done += count;
        // A status byte follows each chunk, the shorter last one included: 0 goes on, 1 is a
        // cancel, and 2 brings an error code. Any other value means the two sides are out of step,
        // so it is treated like a broken socket.
        uint8_t status = 0;
        if (!m_socket.ReadAll(&status, 1)) return kDeltaSocketFailed;
        if (status == 1) return AnswerCancel();
        if (status == 2) {
            const uint32_t code = m_socket.ReadInt();
            if (code == 0xFFFFFFFFu) return kDeltaSocketFailed;
            return code == 0 ? kDeltaSourceFailed : code;
        }
        if (status != 0) return kDeltaSocketFailed;
    }
    BuildIndex();
    return kDeltaDone;
}

void CFileSyncSrc::BuildIndex() {
    // The short block is left out: its sums cover fewer bytes than the main window, so a look-up
    // by that window could not find it properly. Match tests it on its own.
    const uint32_t indexed = HasShortBlock() ? m_geometry.blockCount - 1 : m_geometry.blockCount;
    m_index.resize(indexed);
    for (uint32_t i = 0; i < indexed; ++i) m_index[i] = i;
    const std::vector<Block>& table = m_table;
    // Sorting by hash puts the candidates of one hash side by side; the block number breaks ties,
    // so the order is fully determined and lower blocks come first.
    std::sort(m_index.begin(), m_index.end(), [&table](uint32_t x, uint32_t y) {
        return table[x].hash != table[y].hash ? table[x].hash < table[y].hash : x < y;
    });
    // One entry for each 16-bit hash, -1 where no block has it, so most misses cost a single look.
    m_firstPosition.assign(65536, -1);
    // Goes backward so that the lowest position of a hash is written last and stays: for positions
    // 4, 5 and 6 of one hash, the entry ends at 4.
    for (uint32_t p = indexed; p-- > 0;) m_firstPosition[table[m_index[p]].hash] = static_cast<int32_t>(p);
}

// Walks the entries of one hash and returns the lowest-numbered block whose full weak sum is
// equal, or -1. Equal weak sums do not prove equal bytes, so the caller still has to compare the
// strong sum.
int64_t CFileSyncSrc::FindBlock(uint32_t weak) const {
    const uint16_t hash = WeakChecksumHash(weak);
    const int32_t first = m_firstPosition[hash];
    if (first < 0) return -1;
    for (size_t p = static_cast<size_t>(first); p < m_index.size() && m_table[m_index[p]].hash == hash; ++p) {
        if (m_table[m_index[p]].weak == weak) return m_index[p];
    }
    return -1;
}

// Costs a SHA-256 over the window, so callers compare the weak sums first. The bytes from `at` to
// at + length must already be in the buffer.
bool CFileSyncSrc::StrongMatches(uint32_t at, uint32_t length, uint32_t block) {
    uint8_t strong[kDeltaStrongSize];
    m_strong.Sum(m_buffer + at, length, strong);
    return std::memcmp(strong, m_table[block].strong, kDeltaStrongSize) == 0;
}

// Tests the path, not the open handle, because a deleted file may still be readable through the
// handle. An empty path counts as gone.
bool CFileSyncSrc::FileStillThere() const { return !m_path.IsEmpty() && CJUXFile::Exists(m_path.CStr()); }

// Moves the unread rest to the front to make room for ReadMore. The pending literal's start is
// reset as well, so bytes before m_pos must have been sent or covered by a COPY beforehand.
void CFileSyncSrc::Compact() {
    const uint32_t rest = m_fill - m_pos;
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(m_buffer, m_buffer + m_pos, rest);
    m_fill = rest;
    m_pos = 0;
    m_literalStart = 0;
}

bool CFileSyncSrc::ReadMore() {
    uint32_t got = 0;
    const bool ok = ReadFully(m_file, m_buffer + m_fill, kDeltaWindowBuffer - m_fill, got);
    // The digest is fed here, where bytes enter the buffer, so each byte is added once and in file
    // order however the windows move or the buffer is compacted.
    if (got > 0) m_fileDigest->Add(m_buffer + m_fill, got);
    m_fill += got;
    // Finish compares this total with m_size to notice a file that changed its length meanwhile.
    m_readTotal += got;
    return ok;
}

uint32_t CFileSyncSrc::SendDiff() {
    if (!FileStillThere()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"The file has been deleted during the transfer!");
        return SendAbort(kDeltaSourceFailed);
    }
    m_size = m_file.GetSize();
    // Every byte is hashed twice, for the file's digest and for the strong sum of the block it is
    // matched in: the digest is taken on a helper meanwhile.
    if (m_size != UINT64_MAX && m_size >= PieceHasher::kHelperFrom) m_fileDigest->StartHelper();
    if (m_size == UINT64_MAX || !ReadMore()) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"error at: %hs:%u. Cause: %ls", "CFileSyncSrc::SendDiff", 1u,
               Cause());
        FSAddError(0x1404);
        return SendAbort(kDeltaSourceFailed);
    }
    const uint32_t B = m_geometry.blockSize;
    const uint32_t L = m_geometry.lastLength;
    const int64_t size = static_cast<int64_t>(m_size);
    uint32_t result = kDeltaDone;
    // With a short block the first phase stops 100 blocks before the end, so the second window is
    // rolled only near the end. With B = 1232 and 1,000,000 bytes the limit is 876,800; without a
    // short block it is 998,768, the last place where a whole block fits.
    const int64_t limit = L > 0 ? size - 100 * static_cast<int64_t>(B) : size - B;
    const bool firstPhase = limit >= 0 && MainWindowFits();
    if (firstPhase) {
        m_main.Init(m_buffer + m_pos, B);
        m_main.active = true;
        while (result == kDeltaDone && !m_finished && static_cast<int64_t>(m_offset) <= limit) result = Match();
    }
    if (result == kDeltaDone && !m_finished && L > 0) {
        // With a short block in the basis, a file of at most one block is not matched at all; the
        // result goes out as an ABORT below.
        if (m_size <= B) {
            result = kDeltaSourceFailed;
        } else {
            // A window still active from the first phase has a valid rolling sum and keeps it;
            // only one switched on here needs a fresh sum.
            const bool wasActive = m_main.active;
            m_main.active = MainWindowFits();
            if (m_main.active && !wasActive) m_main.Init(m_buffer + m_pos, B);
            if (m_fill - m_pos >= L) {
                m_last.Init(m_buffer + m_pos, L);
                m_last.active = true;
            }
            // While a whole block still fits, both windows move together and Match tests both.
            while (result == kDeltaDone && !m_finished && m_main.active && static_cast<int64_t>(m_offset) <= size - B) {
                result = Match();
            }
            m_main.active = false;
            // From here on only the short window is tested, up to the last offset where L bytes
            // fit.
            while (result == kDeltaDone && !m_finished && m_last.active && static_cast<int64_t>(m_offset) <= size - L) {
                result = Match();
            }
        }
    }
    if (result == kDeltaDone && !m_finished) {
        // A file emptied after the offer skips both phases at offset 0: its END still has to go out,
        // or the destination would wait for one while this side reported success.
        result = m_offset == m_size ? Finish() : kDeltaNotAtEnd;
    }
    // Tells the destination about any other failure, so it stops waiting for instructions. A
    // broken socket cannot carry the news, and a cancel is not reported here.
    if (result != kDeltaDone && result != kDeltaSocketFailed && result != kDeltaCancelled) {
        if (SendAbort(result) == kDeltaSocketFailed) result = kDeltaSocketFailed;
    }
    return result;
}

// Decides what happens at the current offset. It tries the block after the open run, then any full
// block, then the short block. A match moves on by a whole block through StepBlock, and a miss by
// one byte through RollBlock, which leaves that byte to the pending literal.
uint32_t CFileSyncSrc::Match() {
    const uint32_t B = m_geometry.blockSize;
    const uint32_t L = m_geometry.lastLength;
    uint32_t result = kDeltaDone;
    if (m_main.active) {
        if (m_runCount > 0) {
            // Unchanged stretches match block after block, so the expected next one is tried
            // without a look-up. A run from block 10 with a count of 3 expects block 13, and
            // extending it keeps the whole stretch in one COPY.
            const uint32_t next = m_runFirst + m_runCount;
            if (HasShortBlock() && next == ShortBlock()) {
                // In the first phase the short window is not active, so its sum is taken on the
                // spot. The main window is, so at least B bytes are in the buffer, and L is less
                // than B.
                const uint32_t weak = m_last.active ? m_last.Value() : WeakChecksumInit(m_buffer + m_pos, L);
                if (weak == m_table[next].weak && StrongMatches(m_pos, L, next)) {
                    ++m_runCount;
                    // The short block is the basis's last, so nothing can extend the run any
                    // further.
                    if ((result = FlushCopy()) != kDeltaDone) return result;
                    return StepBlock(L);
                }
            } else if (next < m_geometry.blockCount && m_main.Value() == m_table[next].weak &&
                       StrongMatches(m_pos, B, next)) {
                ++m_runCount;
                return StepBlock(B);
            }
            // The run has ended. It must go out before any literal or other COPY that follows it
            // in the file.
            if ((result = FlushCopy()) != kDeltaDone) return result;
        }
        const int64_t found = FindBlock(m_main.Value());
        if (found >= 0 && StrongMatches(m_pos, B, static_cast<uint32_t>(found))) {
            // The literal lies before the matched block in the file, so it is sent before the new
            // run begins.
            if ((result = FlushLiteral()) != kDeltaDone) return result;
            m_runFirst = static_cast<uint32_t>(found);
            m_runCount = 1;
            return StepBlock(B);
        }
    }
    if (m_last.active && m_last.Value() == m_table[ShortBlock()].weak && StrongMatches(m_pos, L, ShortBlock())) {
        // A run is still open here only if the main window is inactive. If it ends right before
        // the short block, it takes that block in as well.
        if (m_runCount > 0 && m_runFirst + m_runCount == ShortBlock()) {
            ++m_runCount;
        } else {
            if (m_runCount > 0 && (result = FlushCopy()) != kDeltaDone) return result;
            m_runFirst = ShortBlock();
            m_runCount = 1;
        }
        // While a run is open no literal is pending, so this sends something only ahead of a newly
        // started run.
        if ((result = FlushLiteral()) != kDeltaDone) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"error at: %hs:%u. Cause: %ls", "CFileSyncSrc::Match", 1u,
                   Cause());
            FSAddError(0x1401);
            return result;
        }
        if ((result = FlushCopy()) != kDeltaDone) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"error at: %hs:%u. Cause: %ls", "CFileSyncSrc::Match", 2u,
                   Cause());
            FSAddError(0x1400);
            return result;
        }
        return StepBlock(L);
    }
    // No block matches here, so the run is closed before the current byte joins a literal.
    if ((result = FlushCopy()) != kDeltaDone) return result;
    return RollBlock();
}

// The flag on the first varint marks a COPY. The count is at least 1 here, so it cannot be
// mistaken for the END, whose two values are both zero.
uint32_t CFileSyncSrc::FlushCopy() {
    if (m_runCount == 0) return kDeltaDone;
    uint8_t bytes[8];
    size_t n = DeltaVarintWrite(m_runFirst, true, bytes);
    n += DeltaVarintWrite(m_runCount, false, bytes + n);
    // A run that reaches the short block covers less than count times B. With 10,021 blocks of
    // 1232 bytes and a last one of 1038, a run of 3 from block 10,018 covers 2 * 1232 + 1038 =
    // 3502 bytes.
    const bool endsShort = HasShortBlock() && m_runFirst + m_runCount == m_geometry.blockCount;
    const uint64_t covered = endsShort
                                 ? static_cast<uint64_t>(m_runCount - 1) * m_geometry.blockSize + m_geometry.lastLength
                                 : static_cast<uint64_t>(m_runCount) * m_geometry.blockSize;
    m_runCount = 0;
    if (!m_socket.Write(bytes, static_cast<DWORD>(n))) return kDeltaSocketFailed;
    Transferred(m_tracked, covered);
    return kDeltaDone;
}

// Sends the bytes from m_literalStart up to m_pos as one LITERAL. Its length is at least 1,
// because a zero would read as an ABORT. When the literal starts at the front of the buffer, the
// varint uses the 4 bytes reserved before m_buffer.
uint32_t CFileSyncSrc::FlushLiteral() {
    if (m_pos <= m_literalStart) {
        m_literalStart = m_pos;
        return kDeltaDone;
    }
    const uint32_t length = m_pos - m_literalStart;
    // The bytes before the literal are spent: its varint goes there, and both leave in one write.
    const size_t n = DeltaVarintWriteBackward(length, false, m_buffer + m_literalStart);
    const bool sent = m_socket.Write(m_buffer + m_literalStart - n, static_cast<DWORD>(length + n));
    m_literalStart = m_pos;
    if (!sent) return kDeltaSocketFailed;
    Transferred(m_tracked, length);
    return kDeltaDone;
}

// Moves the windows one byte on. The leaving byte is saved first, because the rolling sums need it
// after Compact has overwritten its place.
uint32_t CFileSyncSrc::RollBlock() {
    const uint32_t window = m_main.active ? m_geometry.blockSize : m_geometry.lastLength;
    const uint8_t out = m_buffer[m_pos];
    // The larger active window decides: if its next byte is in the buffer, the smaller window's is
    // too.
    if (m_pos + window < m_fill) {
        if (m_main.active) m_main.Roll(out, m_buffer[m_pos + m_geometry.blockSize]);
        if (m_last.active) m_last.Roll(out, m_buffer[m_pos + m_geometry.lastLength]);
        ++m_pos;
        ++m_offset;
        return kDeltaDone;
    }
    // The window touches the end of the buffer. The byte is stepped over first, so it belongs to
    // the literal that is flushed before Compact discards it.
    ++m_pos;
    ++m_offset;
    uint32_t result = FlushLiteral();
    if (result != kDeltaDone) return result;
    Compact();
    if (!FileStillThere()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"The file has been deleted during the transfer!");
        return kDeltaSourceFailed;
    }
    const uint32_t before = m_fill;
    if (!ReadMore()) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: %hs:%u. Cause: %ls", "CFileSyncSrc::RollBlock", 1u,
               Cause());
        FSAddError(0x1404);
        return kDeltaSourceFailed;
    }
    // Nothing more came or the window can no longer be filled, so Finish sends the rest of the
    // buffer as a literal.
    if (m_fill == before || m_fill < window) return Finish();
    // After Compact the window starts at index 0, and the byte that enters is its last: index 1231
    // for a block of 1232 bytes.
    if (m_main.active) m_main.Roll(out, m_buffer[m_geometry.blockSize - 1]);
    if (m_last.active) m_last.Roll(out, m_buffer[m_geometry.lastLength - 1]);
    return kDeltaDone;
}

// Moves past a matched block. The jump replaces the window's content, so the sums are taken afresh
// and not rolled.
uint32_t CFileSyncSrc::StepBlock(uint32_t n) {
    const uint32_t B = m_geometry.blockSize;
    const uint32_t L = m_geometry.lastLength;
    m_pos += n;
    m_offset += n;
    const uint32_t window = m_main.active ? B : L;
    if (m_pos + window <= m_fill) {
        // The bytes stepped over are covered by a COPY, so the next literal starts behind them.
        m_literalStart = m_pos;
        if (m_main.active) m_main.Init(m_buffer + m_pos, B);
        if (m_last.active) m_last.Init(m_buffer + m_pos, L);
        return kDeltaDone;
    }
    // Nothing has to be flushed first: the literal before the match has gone out, and an open run
    // is kept as block numbers, not as buffer bytes.
    Compact();
    if (!FileStillThere()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"The file has been deleted during the transfer!");
        return kDeltaSourceFailed;
    }
    if (!ReadMore()) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: %hs:%u. Cause: %ls", "CFileSyncSrc::StepBlock", 1u,
               Cause());
        FSAddError(0x1404);
        return kDeltaSourceFailed;
    }
    // Not even the smallest window fits, so what is left can go out only as a literal.
    if (m_fill < (L > 0 ? L : B)) return Finish();
    // Fewer bytes than a whole block are left: only the short block's window can still match.
    if (m_main.active && m_fill < B) m_main.active = false;
    if (m_main.active) m_main.Init(m_buffer, B);
    // At least L bytes are here, as tested above.
    if (m_last.active) m_last.Init(m_buffer, L);
    return kDeltaDone;
}

// Closes the diff: the open run, the remaining bytes as a literal, then the END. m_finished is set
// first, so SendDiff's loops stop whatever the outcome. A failure before the END is written leaves
// SendDiff free to send an ABORT in its place.
uint32_t CFileSyncSrc::Finish() {
    m_finished = true;
    if (FlushCopy() != kDeltaDone) {
        FSAddError(0x1400);
        return kDeltaSocketFailed;
    }
    // Makes everything left in the buffer part of the pending literal.
    m_pos = m_fill;
    if (FlushLiteral() != kDeltaDone) {
        FSAddError(0x1401);
        return kDeltaSocketFailed;
    }
    if (m_readTotal != m_size) {
        // The file shrank or grew while it was read: what went out is not the version offered.
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"The file has been deleted during the transfer!");
        return kDeltaSourceFailed;
    }
    m_offset = m_size;
    // 0x80 is a varint with flag set and value 0, and 0x00 a second one with value 0: the COPY of
    // nothing that marks the END.
    uint8_t end[2 + kDeltaDigestSize + 8] = {0x80, 0x00};
    m_fileDigest->Final(end + 2);
    FILETIME time{};
    // A time of zero is treated like a failed call, so no END goes out with a missing file time.
    if (!m_file.GetTime(&time) || (time.dwLowDateTime == 0 && time.dwHighDateTime == 0)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"GetTime() failed: %ls", Cause());
        FSAddError(0x1402);
        return kDeltaSourceFailed;
    }
    const uint64_t stamp = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    // The time goes out little-endian, like the weak sums.
    for (int i = 0; i < 8; ++i) end[2 + kDeltaDigestSize + i] = static_cast<uint8_t>(stamp >> (8 * i));
    if (!m_socket.Write(end, sizeof end) || !m_socket.Flush()) {
        FSAddError(0x1403);
        return kDeltaSocketFailed;
    }
    return kDeltaDone;
}

// ---- destination ----

namespace {

// Reads basis bytes at `offset`: the partial file's below its size, the old file's after it.
// `got` short of n: the basis ended (or, with a failure, a read failed).
bool ReadBasis(CFileSyncDestState& state, uint64_t offset, uint8_t* out, uint32_t n, uint32_t& got, bool lenientTail) {
    got = 0;
    // The partial file lies over the old one. With a partial size of 3000, reading 1232 bytes at
    // 2464 takes 536 from the partial file and the other 696 from the old file at offset 3000.
    if (offset < state.partialSize) {
        const uint32_t fromPartial = static_cast<uint32_t>(std::min<uint64_t>(n, state.partialSize - offset));
        if (!state.partialFile->Seek(0, static_cast<int64_t>(offset)) ||
            !ReadFully(*state.partialFile, out, fromPartial, got)) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Read(%ls) failed at [%hs:%u]. Cause: %ls",
                   state.partialFile->Name(), "CFileSyncDest::ReadBasis", 1u, Cause());
            return false;
        }
        if (got == n || !Usable(state.oldFile)) return true;
    }
    // Past the old file's end the basis simply stops: the call succeeds with a short `got`, which
    // the caller has to check.
    if (!Usable(state.oldFile) || offset + got >= state.oldSize) return true;
    uint32_t more = 0;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n - got, state.oldSize - offset - got));
    if (!state.oldFile->Seek(0, static_cast<int64_t>(offset + got)) ||
        !ReadFully(*state.oldFile, out + got, want, more)) {
        // With lenientTail, a failing old file counts as the basis's end once the partial file has
        // given some bytes. SendChecksums allows this and sums what it got; ReadDiff does not,
        // since it needs exactly the bytes that were summed.
        if (lenientTail && got > 0) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
                   u"Read(%ls) failed at [%hs:%u]. (Depending on the cause this can be normal) Cause: %ls",
                   state.oldFile->Name(), "CFileSyncDest::ReadBasis", 2u, Cause());
            return true;
        }
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Read(%ls) failed at [%hs:%u]. Cause: %ls", state.oldFile->Name(),
               "CFileSyncDest::ReadBasis", 3u, Cause());
        return false;
    }
    got += more;
    return true;
}

// The rebuilt file is made durable whole before it is renamed, and a large one is mostly still in
// memory by then: each completed range of it is set to be written to disk while the rest is rebuilt,
// so that flush finds little left. A range is only set once written to its end, behind the writes.
class WriteBehind {
public:
    static constexpr uint64_t kRange = 8u << 20;

    explicit WriteBehind(CJUXFile& file) : m_file(file), m_start(file.Position()) {}

    // `written` bytes are written from where the output started.
    void Written(uint64_t written) {
        if (m_start == UINT64_MAX) return;
        // Only whole ranges are started. At 20 MiB written two ranges of 8 MiB have been set
        // going, and the last 4 MiB wait for more data.
        while (written - m_started >= kRange) {
            m_file.StartWriteBack(m_start + m_started, kRange);
            m_started += kRange;
        }
    }

private:
    CJUXFile& m_file;
    const uint64_t m_start;  // the output's first offset; UINT64_MAX when unknown (no write-back then)
    uint64_t m_started = 0;
};

bool WriteOutput(CFileSyncDestState& state, PieceHasher& digest, WriteBehind& behind, const uint8_t* data, uint32_t n,
                 TrackedTransfer* tracked) {
    if (!state.outputFile->WriteAll(data, n)) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Write(%ls) failed at: %hs:%u. Cause: %ls",
               state.outputFile->Name(), "CFileSyncDest::WriteOutput", 1u, Cause());
        FSAddError(0x1408);
        return false;
    }
    // Digest and size grow only after the write succeeded, so both describe what is really in the
    // output.
    digest.Add(data, n);
    state.outputSize += n;
    behind.Written(state.outputSize);
    Transferred(tracked, n);
    return true;
}

// Whether the n bytes about to be written at the output's end are the basis's bytes at that offset
// (`scratch` holds n bytes). A basis that ends or fails to read there differs.
bool BasisHolds(CFileSyncDestState& state, const uint8_t* data, uint32_t n, uint8_t* scratch) {
    // The output's size is the offset of the next byte, so this must be called before WriteOutput
    // moves it.
    const uint64_t offset = state.outputSize;
    // Subtracting, after the offset was found within the basis, avoids a sum that could overflow.
    if (offset > state.basisSize || n > state.basisSize - offset) return false;
    uint32_t got = 0;
    return ReadBasis(state, offset, scratch, n, got, false) && got == n && std::memcmp(scratch, data, n) == 0;
}

// Skips n bytes of the diff; false when the socket failed.
bool Skip(CFileSyncSocket& socket, uint8_t* scratch, uint32_t n) {
    while (n > 0) {
        const uint32_t piece = std::min(n, kDeltaWindowBuffer);
        if (!socket.ReadAll(scratch, piece)) return false;
        n -= piece;
    }
    return true;
}

}  // namespace

// Measures both files, offers the larger extent as the basis and streams its sums. It leaves
// oldSize, partialSize, basisSize and geometry in the state, and ReadDiff resolves the COPY
// instructions with exactly these values.
uint32_t CFileSyncDest::SendChecksums(CFileSyncSocket& socket, CFileSyncDestState& state) {
    state.oldSize = 0;
    if (Usable(state.oldFile)) {
        const uint64_t size = state.oldFile->GetSize();
        // An old file that cannot be measured is left out by a size of 0; the partial file may
        // still serve as a basis. A partial file that cannot be measured ends the call before
        // anything is sent.
        if (size == UINT64_MAX) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
                   u"GetSize() of the original file failed at: [%hs:%u]. Depending on the cause this can be normal! "
                   u"Cause: %ls",
                   "CFileSyncDest::SendChecksums", 1u, Cause());
        } else {
            state.oldSize = size;
        }
    }
    state.partialSize = 0;
    if (state.partialFile != nullptr) {
        const uint64_t size = state.partialFile->GetSize();
        if (size == UINT64_MAX) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"GetSize() of the temp file failed at: [%hs:%u]. Cause: %ls",
                   "CFileSyncDest::SendChecksums", 2u, Cause());
            FSAddError(0x1409);
            return kDeltaSourceFailed;
        }
        state.partialSize = size;
    }
    // The partial file covers the front and the old file the rest, so the basis is as long as the
    // longer one.
    state.basisSize = std::max(state.oldSize, state.partialSize);
    if (!DeltaBasisOffered(state.basisSize)) {
        // A block count of zero tells the source that there is no basis; the reason follows.
        const uint8_t zero = 0;
        socket.Write(&zero, 1);
        socket.WriteInt(kDeltaBasisOutOfRange);
        if (!socket.Flush()) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: [%hs:%u]", "CFileSyncDest::SendChecksums", 3u);
            FSAddError(0x1403);
            return kDeltaSocketFailed;
        }
        return kDeltaBasisOutOfRange;
    }
    DeltaBlockSize(state.basisSize, state.geometry);
    const DeltaGeometry& g = state.geometry;
    // Room for three varints of at most 4 bytes each.
    uint8_t head[12];
    size_t headLength = DeltaVarintWrite(g.blockCount, false, head);
    headLength += DeltaVarintWrite(g.blockSize, false, head + headLength);
    headLength += DeltaVarintWrite(g.lastLength, false, head + headLength);
    if (!socket.Write(head, static_cast<DWORD>(headLength))) return kDeltaSocketFailed;

    // The blocks' strong sums are most of the pass: they are taken beside the reads, and the records
    // still go out in block order, each chunk of them followed by its status.
    uint32_t sent = 0;
    // The summer calls this on the current thread, from Next and Finish, so `sent` and the socket
    // need no lock. The status byte goes out right after each full chunk, where ReadChecksums
    // expects it.
    BlockSummer sums(g.blockSize, g.blockCount, [&socket, &sent](const uint8_t* record) {
        if (!socket.Write(record, kDeltaRecordSize)) return false;
        if (++sent % kDeltaChunkBlocks == 0) {
            const uint8_t goOn = 0;
            if (!socket.Write(&goOn, 1)) return false;
        }
        return true;
    });
    // Must come before the first Next. Without a thread the sums are taken here, so the result
    // needs no check.
    if (state.basisSize >= BlockSummer::kHelperFrom) sums.StartHelper();
    for (uint32_t i = 0; i < g.blockCount; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * g.blockSize;
        uint8_t* block = sums.Next();
        if (block == nullptr) return kDeltaSocketFailed;
        uint32_t got = 0;
        if (!ReadBasis(state, offset, block, g.blockSize, got, true)) {
            // The records of the blocks before it go first, as they would have without the helper.
            if (!sums.Finish()) return kDeltaSocketFailed;
            FSAddError(0x1404);
            // The partial file's error is preferred, then the old file's. 0 and 0xFFFFFFFF are
            // replaced, because the source reads the first as no reason given and the second as a
            // broken socket.
            uint32_t code = state.partialFile != nullptr ? state.partialFile->GetLastError() : 0;
            if (code == 0 && state.oldFile != nullptr) code = state.oldFile->GetLastError();
            if (code == 0 || code == 0xFFFFFFFFu) code = kDeltaSourceFailed;
            // The source reads a status only at a chunk's end, so the chunk is filled up with zero
            // records first. If a chunk held 100 blocks, a failure at block 250 of 1000 would send
            // 50 of them, up to 300, and then the status 2.
            const uint32_t chunkEnd = std::min(g.blockCount, (i / kDeltaChunkBlocks + 1) * kDeltaChunkBlocks);
            uint8_t record[kDeltaRecordSize];
            std::memset(record, 0, sizeof record);
            for (uint32_t pad = i; pad < chunkEnd; ++pad) socket.Write(record, sizeof record);
            const uint8_t failed = 2;
            socket.Write(&failed, 1);
            socket.WriteInt(code);
            socket.Flush();
            return code;
        }
        sums.Filled(got);
    }
    if (!sums.Finish()) return kDeltaSocketFailed;
    // The sink adds a status only after full chunks, so a shorter last chunk gets its own here.
    if (g.blockCount % kDeltaChunkBlocks != 0) {
        const uint8_t goOn = 0;
        socket.Write(&goOn, 1);
    }
    if (!socket.Flush()) {
        FSAddError(0x140A);
        return kDeltaSocketFailed;
    }
    return kDeltaDone;
}

// Reads the rest of a diff and discards it after a local failure, so the socket ends up right
// behind the diff. Returns the ABORT's code, or kDeltaDone when the END is reached.
uint32_t CFileSyncDest::DrainDiff(CFileSyncSocket& socket) {
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[kDeltaWindowBuffer]);
    for (;;) {
        uint32_t value = 0;
        bool flag = false;
        if (!DeltaVarintRead(socket, value, flag)) return kDeltaSocketFailed;
        if (!flag) {
            if (value == 0) {
                const uint32_t code = socket.ReadInt();
                return code == 0xFFFFFFFFu ? kDeltaSocketFailed : code;
            }
            if (!Skip(socket, scratch.get(), value)) return kDeltaSocketFailed;
            continue;
        }
        // A COPY carries only its count and no data, so there is nothing to skip after it.
        uint32_t count = 0;
        if (!DeltaVarintRead(socket, count, flag)) return kDeltaSocketFailed;
        if (value == 0 && count == 0) {
            return Skip(socket, scratch.get(), kDeltaDigestSize + 8) ? kDeltaDone : kDeltaSocketFailed;
        }
    }
}

// Replays the diff into the output and checks it against the source's digest. The caller must have
// set outputFile and expectedSize, and SendChecksums must have filled the rest of the state. Local
// failures leave the loop with `break`, so the diff is drained; returns inside the loop are for a
// broken socket or a diff that has already ended.
uint32_t CFileSyncDest::ReadDiff(CFileSyncSocket& socket, CFileSyncDestState& state, bool& same, uint8_t* digest,
                                 TrackedTransfer* tracked) {
    same = false;
    state.outputSize = 0;
    state.outputIsBasis = false;
    PieceHasher output;
    if (state.expectedSize >= PieceHasher::kHelperFrom) output.StartHelper();
    // Takes the output's current position as its start, so the file must be positioned before this
    // call.
    WriteBehind behind(*state.outputFile);
    const DeltaGeometry& g = state.geometry;
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kDeltaWindowBuffer]);
    std::unique_ptr<uint8_t[]> basisPiece;  // for comparing with the basis, made at the first need
    // Whether every byte written so far is the basis's byte at the same offset.
    bool asBasis = true;
    const auto stillBasis = [&](const uint8_t* data, uint32_t n) {
        if (!basisPiece) basisPiece.reset(new uint8_t[kDeltaWindowBuffer]);
        return BasisHolds(state, data, n, basisPiece.get());
    };
    uint32_t result = kDeltaDone;
    for (;;) {
        uint32_t value = 0;
        bool flag = false;
        if (!DeltaVarintRead(socket, value, flag)) return kDeltaSocketFailed;
        if (!flag && value == 0) {
            const uint32_t code = socket.ReadInt();
            if (code == 0xFFFFFFFFu) return kDeltaSocketFailed;
            return code == 0 ? kDeltaSourceFailed : code;  // an ABORT never means success
        }
        if (!flag) {
            // LITERAL: all of its bytes are read whatever happens, so the next instruction is found.
            const bool fits = state.outputSize + value <= state.expectedSize;
            if (!fits) {
                JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: %hs:%u. Cause: %ls", "CFileSyncDest::ReadDiff",
                       1u, u"the diff passes the file's size");
            }
            bool written = fits;
            for (uint32_t left = value; left > 0;) {
                const uint32_t n = std::min(left, kDeltaWindowBuffer);
                if (!socket.ReadAll(piece.get(), n)) return kDeltaSocketFailed;
                // Compares before writing, because WriteOutput advances the offset that the
                // comparison uses. Once asBasis is false it stays false, and the basis is no
                // longer read for comparison.
                if (written && asBasis) asBasis = stillBasis(piece.get(), n);
                if (written) written = WriteOutput(state, output, behind, piece.get(), n, tracked);
                left -= n;
            }
            if (!written) {
                result = kDeltaSourceFailed;
                break;
            }
            continue;
        }
        uint32_t count = 0;
        if (!DeltaVarintRead(socket, count, flag)) return kDeltaSocketFailed;
        if (value == 0 && count == 0) {
            uint8_t end[kDeltaDigestSize + 8];
            // The last 8 of these bytes are the source's file time; they are read with the digest
            // and not used here.
            if (!socket.ReadAll(end, sizeof end)) return kDeltaSocketFailed;
            output.Final(digest);
            if (std::memcmp(digest, end, kDeltaDigestSize) != 0) {
                JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"checksum error at: [%hs:%u]", "CFileSyncDest::ReadDiff",
                       2u);
                FSAddError(0x140C);
                // The END was the last thing in the diff, so nothing is left to drain.
                return kDeltaSourceFailed;
            }
            // Equal bytes are not enough: an output that is only the basis's beginning must not
            // count as the basis.
            state.outputIsBasis = asBasis && state.outputSize == state.basisSize;
            // If the partial file also has this size, it covers the whole basis, so it already
            // holds the finished content.
            same = state.outputIsBasis && state.partialSize == state.outputSize;
            return kDeltaDone;
        }
        // COPY: a run of the basis's own blocks, never past its count nor past the expected size.
        const uint64_t last = static_cast<uint64_t>(value) + count;
        uint64_t length = 0;
        // `last` is a 64-bit sum of two 32-bit values, so a large count cannot wrap and pass the
        // test.
        bool valid = count >= 1 && last <= g.blockCount;
        if (valid) {
            length = (last == g.blockCount && g.lastLength > 0)
                         ? static_cast<uint64_t>(count - 1) * g.blockSize + g.lastLength
                         : static_cast<uint64_t>(count) * g.blockSize;
            valid = state.outputSize + length <= state.expectedSize;
        }
        if (!valid) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: %hs:%u. Cause: %ls", "CFileSyncDest::ReadDiff", 3u,
                   u"invalid copy instruction");
            FSAddError(0x140B);
            result = kDeltaSourceFailed;
            break;
        }
        const uint64_t offset = static_cast<uint64_t>(value) * g.blockSize;
        // Blocks copied to their own offset are the basis's bytes there: only others are compared.
        const bool inPlace = offset == state.outputSize;
        bool copied = true;
        for (uint64_t done = 0; copied && done < length;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, kDeltaWindowBuffer));
            uint32_t got = 0;
            // A short read is a failure here: the source matched these bytes by their sums, so
            // they must all be present.
            copied = ReadBasis(state, offset + done, piece.get(), n, got, false) && got == n;
            if (copied && asBasis && !inPlace) asBasis = stillBasis(piece.get(), n);
            copied = copied && WriteOutput(state, output, behind, piece.get(), n, tracked);
            done += n;
        }
        if (!copied) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Error at: %hs:%u. Cause: %ls", "CFileSyncDest::ReadDiff", 4u,
                   Cause());
            FSAddError(0x140B);
            result = kDeltaSourceFailed;
            break;
        }
    }
    // The rest of the diff is read before returning. A cancel or a broken socket found on the way
    // outweighs the local failure; any other outcome leaves it as it was.
    const uint32_t drained = DrainDiff(socket);
    if (drained == kDeltaCancelled || drained == kDeltaCancelAnswer || drained == kDeltaSocketFailed) return drained;
    return result;
}

// ---- the two sides' entry points ----

namespace {

// Both sides call this before their first byte, so they agree on an uncompressed stream.
void PrepareSocket(CFileSyncSocket& socket) {
    socket.SetCompression(0);
    socket.CompressOut(false);
    socket.SetCompressedInput(false);
    socket.SetFlushThreshold(4096);
}

}  // namespace

uint32_t CFileTransfer::SyncSrc(CFileSyncSocket& socket, CJUXFile& file, const TJUXStringW& path,
                                TrackedTransfer* tracked) {
    PrepareSocket(socket);
    auto source = std::make_unique<CFileSyncSrc>(socket, file, path, tracked);
    const uint32_t result = source->Sync();
    source.reset();
    if (result != kDeltaDone) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Sync() failed at: %hs:%u", "CFileTransfer::SyncSrc", 1u);
        FSAddError(0x1507);
    }
    return result;
}

// Offers the sums, then replays the answer into the output. `same` can be true only with
// kDeltaDone, and `digest` is written only when the diff's END arrives, so neither means anything
// after an earlier failure.
uint32_t CFileTransfer::SyncDest(CFileSyncSocket& socket, CFileSyncDestState& state, bool& same, uint8_t* digest,
                                 TrackedTransfer* tracked) {
    PrepareSocket(socket);
    same = false;
    uint32_t result = CFileSyncDest::SendChecksums(socket, state);
    if (result != kDeltaDone) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"SendChecksums() failed. Error: %u [%hs:%u]", result,
               "CFileTransfer::SyncDest", 1u);
        FSAddError(0x1508);
        return result;
    }
    result = CFileSyncDest::ReadDiff(socket, state, same, digest, tracked);
    if (result != kDeltaDone) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"ReadDiff() failed. Error: %u [%hs:%u]", result,
               "CFileTransfer::SyncDest", 2u);
        FSAddError(0x1509);
    }
    return result;
}
