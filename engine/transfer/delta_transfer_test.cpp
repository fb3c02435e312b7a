/*
 * Checks the delta transfer in which a destination describes the bytes it already has as per-block
 * checksums, a source answers with copy and literal instructions, and the destination rebuilds the
 * new file from them. DeltaFiles holds the real files on disk; DeltaRun joins the two sides by
 * in-memory pipes on one thread, so each phase must finish before the next starts, while
 * SessionDeltaRun runs them on two threads over linked peer sessions. Other tests hand-write one
 * side's bytes to reach refusals and aborts. Both runs keep the wire bytes, so tests can check
 * instructions and traffic as well as output.
 */
#include "engine/transfer/delta_transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/transfer/block_summer.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/upload_queue_test_support.h"
#include "engine/transfer/virtual_socket.h"
#include "runtime/io/file.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/random_bytes.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/socket_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vesku::test::TempDir;
using vesku::test::Wide;

// One direction of an in-memory connection. The two sides run one after the other on the test's
// thread: the destination's checksums, the source's whole run, then the destination's diff
// reading; a read from an empty pipe is a failed socket.
struct Pipe {
    // Bytes written and not yet read, oldest first. Tests also fill or clear it directly to script
    // one side of the exchange.
    std::deque<uint8_t> bytes;
};

// A socket made of two pipes: what one end writes to its outgoing pipe is what the other end finds
// in its incoming one. Nothing blocks, so a side that reads before its peer has run fails at once
// instead of hanging the test.
class PipeEnd : public CClientSocket {
public:
    // Both pipes are held by reference and must outlive the end.
    PipeEnd(Pipe& in, Pipe& out) : m_in(in), m_out(out) {}
    bool Read(void* buffer, DWORD n, DWORD* count) override {
        *count = 0;
        if (m_in.bytes.empty()) {
            failed = true;
            return false;
        }
        // Hands over what is there, up to n, so a caller may get fewer bytes than it asked for.
        // With 3 bytes queued and n = 8, count becomes 3 and the call succeeds.
        const DWORD take = std::min<DWORD>(n, static_cast<DWORD>(m_in.bytes.size()));
        std::copy_n(m_in.bytes.begin(), take, static_cast<uint8_t*>(buffer));
        m_in.bytes.erase(m_in.bytes.begin(), m_in.bytes.begin() + take);
        *count = take;
        return true;
    }
    bool Write(const void* bytes, DWORD n) override {
        const auto* in = static_cast<const uint8_t*>(bytes);
        m_out.bytes.insert(m_out.bytes.end(), in, in + n);
        return true;
    }
    // A single Read is enough, since no more bytes can arrive while this side runs: a shortfall
    // now is final.
    bool ReadAll(void* buffer, DWORD n) override {
        DWORD got = 0;
        return Read(buffer, n, &got) && got == n;
    }
    // The error sticks: once a read has met an empty pipe, later calls keep returning 5 even if
    // the pipe is filled again.
    DWORD LastError() override { return failed ? 5 : 0; }
    bool failed = false;

private:
    Pipe& m_in;
    Pipe& m_out;
};

// Computes the digest in one call and independently of the delta code, so tests can hold both
// sides' results against it.
Bytes Sha256Of(const Bytes& data) {
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

using vesku::test::RandomBytes;

void WriteFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that is missing gives an empty result rather than an error, and the result is cut to the
// bytes really read, so a short read shows up as a difference in the comparison.
Bytes ReadFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return {};
    Bytes out(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// One decoded instruction. For 'L', a is the literal's length; for 'C', a is the first block and b
// the number of blocks; for 'A', a is the error code; 'E' carries zeros. The mark '?' gives the
// position where decoding stopped and the total size.
struct Op {
    char kind;  // 'L' literal, 'C' copy, 'E' end, 'A' abort
    uint64_t a;
    uint64_t b;
    bool operator==(const Op&) const = default;
};

// Lets the test framework print instructions readably when a comparison fails, for example C(0,5).
std::ostream& operator<<(std::ostream& os, const Op& op) { return os << op.kind << "(" << op.a << "," << op.b << ")"; }

// Decodes a diff as it went over the wire; a cut diff ends with kind '?'.
std::vector<Op> ParseDiff(const Bytes& diff) {
    std::vector<Op> ops;
    size_t at = 0;
    while (at < diff.size()) {
        uint32_t value = 0;
        bool flag = false;
        // Zero consumed bytes means the varint is cut off, so the loop ends with `at` short of the
        // size and the closing check adds the '?' mark.
        size_t n = DeltaVarintDecode(diff.data() + at, diff.size() - at, value, flag);
        if (n == 0) break;
        at += n;
        // A literal of length zero would be pointless, so that encoding stands for an abort
        // followed by a four-byte code: 00 05 00 00 00 decodes to A(5,0).
        if (!flag && value == 0) {
            if (diff.size() - at < 4) break;
            uint32_t code = 0;
            std::memcpy(&code, diff.data() + at, 4);
            ops.push_back({'A', code, 0});
            at += 4;
            continue;
        }
        if (!flag) {
            ops.push_back({'L', value, 0});
            // The literal's bytes are skipped without a bounds check. If they are cut off, `at`
            // lands past the end, the loop stops and the final comparison reports the cut.
            at += value;
            continue;
        }
        // A set flag marks a copy: the first varint was the starting block, and the number of
        // blocks follows as a second varint.
        uint32_t count = 0;
        n = DeltaVarintDecode(diff.data() + at, diff.size() - at, count, flag);
        if (n == 0) break;
        at += n;
        // A copy of zero blocks from block zero means END, on the wire 80 00. The 40 bytes after
        // it are the 32-byte digest of the whole file and 8 more bytes.
        if (value == 0 && count == 0) {
            ops.push_back({'E', 0, 0});
            at += 40;
            continue;
        }
        ops.push_back({'C', value, count});
    }
    // Inequality rather than less-than, because a cut diff can leave `at` either before the end (a
    // broken varint) or beyond it (a broken literal or END).
    if (at != diff.size()) ops.push_back({'?', at, diff.size()});
    return ops;
}

// What one transfer produced: each phase's result code, where 0 is success, then the digest and
// rebuilt file, then the raw bytes each side sent. A session run leaves `checksums` at 0, because
// there the destination's two phases report one result in `destination`.
struct Outcome {
    uint32_t checksums = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
    bool same = false;
    Bytes digest;
    Bytes output;
    Bytes checksumStream;
    Bytes diff;
};

// The destination's basis (old file and partial file, either may be absent), its output and the
// source's new file, in one temporary folder.
struct DeltaFiles {
    // Declared first so that it is destroyed last, after the file objects that were opened inside
    // the folder.
    TempDir dir;
    CJUXFile oldFile;
    CJUXFile partialFile;
    CJUXFile outputFile;
    CJUXFile sourceFile;
    // Holds pointers to the file members beside it, so the whole struct has to stay where it is
    // once PrepareFiles has run.
    CFileSyncDestState state;

    std::filesystem::path Path(const char* name) const { return dir / name; }

    // Writes the inputs to disk, opens them and points the state at them. A null old or partial
    // leaves the matching state pointer unset, which differs from passing an empty file.
    // `expected` is the size the destination is told to expect and may differ from the source's
    // real size. A failed ASSERT here leaves this helper but not the caller.
    void PrepareFiles(const Bytes& source, const Bytes* old, const Bytes* partial, uint64_t expected) {
        WriteFile(Path("source"), source);
        ASSERT_TRUE(sourceFile.Open(Wide(Path("source")).c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ));
        if (old != nullptr) {
            WriteFile(Path("old"), *old);
            ASSERT_TRUE(oldFile.Open(Wide(Path("old")).c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ));
            state.oldFile = &oldFile;
        }
        if (partial != nullptr) {
            WriteFile(Path("partial"), *partial);
            ASSERT_TRUE(partialFile.Open(Wide(Path("partial")).c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ));
            state.partialFile = &partialFile;
        }
        ASSERT_TRUE(outputFile.Open(Wide(Path("output")).c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE));
        state.outputFile = &outputFile;
        state.expectedSize = expected;
    }
};

// The files and an in-memory connection between the two sides.
struct DeltaRun : DeltaFiles {
    // The order of these members matters: the ends keep references to the pipes and the sockets to
    // the ends, so each must be built after what it refers to.
    Pipe toSource;
    Pipe toDestination;
    // The two ends take the same pipes in opposite order, incoming first: what the source writes
    // is what the destination reads.
    PipeEnd sourceEnd{toSource, toDestination};
    PipeEnd destinationEnd{toDestination, toSource};
    CFileTransferSocket sourceSocket{sourceEnd};
    CFileTransferSocket destinationSocket{destinationEnd};

    // Makes everything ready but runs no phase. Tests that have to act between the phases, or that
    // script one side, call this and then the phases themselves.
    void Prepare(const Bytes& source, const Bytes* old, const Bytes* partial, uint64_t expected) {
        PrepareFiles(source, old, partial, expected);
        // These settings belong to the destination's socket alone and are made before
        // SendChecksums writes anything. The stream it sends is later compared byte for byte and
        // by exact length.
        destinationSocket.SetCompression(0);
        destinationSocket.SetFlushThreshold(4096);
    }

    // The usual case, in which the size promised to the destination is the source's true size.
    Outcome Run(const Bytes& source, const Bytes* old, const Bytes* partial) {
        return Run(source, old, partial, source.size());
    }

    // Runs the whole exchange in its three phases: checksums, diff, rebuild. Each side's stream is
    // copied out of its pipe before the other side consumes it.
    Outcome Run(const Bytes& source, const Bytes* old, const Bytes* partial, uint64_t expected) {
        Outcome outcome;
        Prepare(source, old, partial, expected);
        outcome.checksums = CFileSyncDest::SendChecksums(destinationSocket, state);
        // Has to happen before SyncSrc, which takes these bytes out of the pipe.
        outcome.checksumStream.assign(toSource.bytes.begin(), toSource.bytes.end());
        // The source runs even when the checksum phase failed, because a refusal is also sent over
        // the wire and the source's reaction to it is part of the outcome.
        outcome.source =
            CFileTransfer::SyncSrc(sourceSocket, sourceFile, TJUXStringW(Wide(Path("source")).c_str()), nullptr);
        outcome.diff.assign(toDestination.bytes.begin(), toDestination.bytes.end());
        outcome.digest.assign(32, 0);
        // If the checksum phase failed there is no diff to read, so its code stands as the
        // destination's final result.
        outcome.destination = outcome.checksums;
        if (outcome.checksums == kDeltaDone) {
            outcome.destination =
                CFileSyncDest::ReadDiff(destinationSocket, state, outcome.same, outcome.digest.data(), nullptr);
        }
        // Closed first, so that ReadFile sees what reached the disk and not a file still being
        // written.
        outputFile.Close();
        outcome.output = ReadFile(Path("output"));
        return outcome;
    }
};

// ---- codecs ----

TEST(DeltaCodecTest, VarintsEncodeAndDecode) {
    // In the first byte bit 7 is the flag, bit 6 says more bytes follow, and six bits hold the
    // lowest part of the value. The next two bytes add seven bits each and a fourth adds eight, 28
    // bits in all. For 704 the low six bits are 0 and 704 / 64 = 11, giving 40 0B. For 100000 the
    // low six bits are 32 (60), and the remaining 1562 = 12 * 128 + 26 gives 9A 0C.
    struct Case {
        uint32_t value;
        Bytes bytes;  // empty: only the length is checked
        size_t length;
    };
    const Case cases[] = {
        {0, {0x00}, 1},         {5, {0x05}, 1},
        {63, {0x3F}, 1},        {64, {0x40, 0x01}, 2},
        {704, {0x40, 0x0B}, 2}, {8191, {0x7F, 0x7F}, 2},
        {8192, {}, 3},          {100000, {0x60, 0x9A, 0x0C}, 3},
        {1u << 20, {}, 4},      {(1u << 28) - 1, {0x7F, 0xFF, 0xFF, 0xFF}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        for (bool flag : {false, true}) {
            uint8_t out[4];
            const size_t n = DeltaVarintWrite(c.value, flag, out);
            ASSERT_EQ(n, c.length);
            if (!c.bytes.empty()) {
                Bytes expected = c.bytes;
                // The flag changes nothing but the top bit of the first byte, so the same table
                // serves for both flag values.
                if (flag) expected[0] |= 0x80;
                EXPECT_EQ(Bytes(out, out + n), expected);
            }
            uint32_t value = 0;
            // Starts as the opposite of what is expected, so the check fails if the decoder leaves
            // it untouched.
            bool readFlag = !flag;
            EXPECT_EQ(DeltaVarintDecode(out, n, value, readFlag), n);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(readFlag, flag);
            // A varint cut at any point, including to nothing, has to report zero consumed bytes;
            // readers rely on that to recognise an incomplete one.
            for (size_t cut = 0; cut < n; ++cut) EXPECT_EQ(DeltaVarintDecode(out, cut, value, readFlag), 0u);
            // The backward writer is given the position just past the varint and fills towards the
            // front. The n bytes before that position must match the forward encoding.
            uint8_t backward[8] = {};
            EXPECT_EQ(DeltaVarintWriteBackward(c.value, flag, backward + 8), n);
            EXPECT_EQ(0, std::memcmp(backward + 8 - n, out, n));
        }
    }
}

// The geometry splits a basis into equal blocks, with lastLength 0 when the last one is full. For
// 10000000 bytes, 10080 blocks of 992 cover 9999360, which leaves 640 for block 10081. Having a
// geometry and being offered are separate questions: at kDeltaMaxBasis a geometry exists, yet the
// basis is not offered.
TEST(DeltaCodecTest, BlockGeometry) {
    struct Case {
        uint64_t size;
        bool offered;
        DeltaGeometry geometry;
    };
    const Case cases[] = {
        {703, false, {}},
        {704, true, {704, 1, 0}},
        {705, true, {704, 2, 1}},
        {10000000, true, {992, 10081, 640}},
        {400000000, true, {32768, 12208, 400000000 - 12207ull * 32768}},
        {kDeltaMaxBasis, false, {32768, (1u << 28) - 1, 0}},
        {kDeltaMaxBasis + 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        DeltaGeometry g;
        const bool inRange = DeltaBlockSize(c.size, g);
        // A block size of 0 in the table marks a size that has no geometry, whether too small or
        // too large.
        EXPECT_EQ(inRange, c.geometry.blockSize != 0);
        if (inRange) {
            EXPECT_EQ(g.blockSize, c.geometry.blockSize);
            EXPECT_EQ(g.blockCount, c.geometry.blockCount);
            EXPECT_EQ(g.lastLength, c.geometry.lastLength);
        }
        EXPECT_EQ(DeltaBasisOffered(c.size), c.offered);
    }
}

// The source finds moved blocks by sliding a window one byte at a time, so an error in one roll
// would spoil the sums after it. The check is made after each step, and the one-byte window covers
// the case where the leaving and entering bytes are neighbours.
TEST(DeltaCodecTest, RollingWeakSumEqualsAFreshSumAtEveryOffset) {
    const Bytes data = RandomBytes(5000, 7);
    for (uint32_t window : {704u, 100u, 1u}) {
        SCOPED_TRACE(window);
        WeakChecksum sum;
        sum.Init(data.data(), window);
        for (size_t at = 1; at + window <= data.size(); ++at) {
            // The byte just before the new window leaves and the window's last byte enters. With a
            // window of 100 and at = 1, byte 0 leaves and byte 100 enters.
            sum.Roll(data[at - 1], data[at + window - 1]);
            ASSERT_EQ(sum.Value(), WeakChecksumInit(data.data() + at, window)) << at;
        }
    }
    // a is the byte sum, b the sum of the running sums, both modulo 65536.
    const uint8_t bytes[3] = {1, 2, 3};
    // The byte sum is 1 + 2 + 3 = 6 and the running sums are 1, 3 and 6, together 10. The second
    // sum sits in the upper half of the value.
    EXPECT_EQ(WeakChecksumInit(bytes, 3), 6u + 65536u * 10u);
    // Here the hash is the two halves added, 6 + 10.
    EXPECT_EQ(WeakChecksumHash(6u + 65536u * 10u), 16u);
}

// The weak sum taken many bytes at a time must stay the byte-by-byte one: every length around the
// width it works in, every start within it, bytes that make its sums wrap, and the largest block.
TEST(DeltaCodecTest, TheWeakSumOfAWindowIsItsByteByByteDefinition) {
    // Adds in 64 bits and reduces at the end. For 32768 bytes of 0xFF the second sum reaches about
    // 1.37e11, far from overflowing.
    const auto reference = [](const uint8_t* data, size_t n) {
        uint64_t a = 0;
        uint64_t b = 0;
        for (size_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        return static_cast<uint32_t>((a & 0xFFFF) | (b & 0xFFFF) << 16);
    };
    struct Case {
        const char* name;
        Bytes data;
    };
    // The 64 bytes beyond the largest block leave room for a block of that size at each start up
    // to 16. The 200-byte case ends in a single 1, so a summer that drops its tail bytes gives 0
    // there.
    const Case cases[] = {
        {"random bytes", RandomBytes(kDeltaMaxBlock + 64, 17)},
        {"all bits set", Bytes(kDeltaMaxBlock + 64, 0xFF)},
        {"zeros with a last byte",
         [] {
             Bytes b(200, 0);
             b.back() = 1;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> lengths;
        for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
        for (size_t n : {127u, 128u, 129u, 199u, 703u, 704u, 705u, 992u, 4096u, 32767u, 32768u}) lengths.push_back(n);
        for (size_t start = 0; start < 17; ++start) {
            for (size_t n : lengths) {
                // Passes over windows that would run off the short 200-byte case.
                if (start + n > c.data.size()) continue;
                const uint8_t* window = c.data.data() + start;
                ASSERT_EQ(WeakChecksumInit(window, static_cast<uint32_t>(n)), reference(window, n))
                    << "start " << start << ", length " << n;
            }
        }
    }
}

// The strong sum is the first 16 bytes of a SHA-256 over the block followed by four fixed bytes.
// Both sides have to append the same four, or no block would ever match.
TEST(DeltaCodecTest, StrongSumIsSha256OfTheBlockAndTheSeed) {
    Bytes block = RandomBytes(704, 3);
    uint8_t strong[16];
    DeltaStrongSum(block.data(), block.size(), strong);
    Bytes seeded = block;
    seeded.insert(seeded.end(), {0x2A, 0x00, 0x00, 0x00});
    const Bytes expected = Sha256Of(seeded);
    EXPECT_EQ(Bytes(strong, strong + 16), Bytes(expected.begin(), expected.begin() + 16));
}

// Both sides sum block after block through one hasher: each sum must be its own block's, whatever
// came before it (sizes of the smallest and largest blocks, a short last block, an empty one).
TEST(DeltaCodecTest, OneHasherGivesEveryBlockItsOwnStrongSum) {
    const Bytes data = RandomBytes(2 * kDeltaMaxBlock, 9);
    // A long block is followed by a short one and then by none at all, so bytes or lengths left
    // over from the previous sum would show in the next.
    const size_t lengths[] = {704, 704, 32, 0, kDeltaMaxBlock, 705, 1, kDeltaMaxBlock, 704};
    DeltaStrongHasher hasher;
    size_t at = 0;
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        // Moves the start each time, so equal lengths in a row still mean different bytes. The
        // start stays below kDeltaMaxBlock, and data twice that size always holds the block.
        at = (at + 4099) % kDeltaMaxBlock;
        const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + n));
        Bytes seeded = block;
        seeded.insert(seeded.end(), {0x2A, 0x00, 0x00, 0x00});
        const Bytes expected = Sha256Of(seeded);
        uint8_t strong[kDeltaStrongSize];
        hasher.Sum(block.data(), block.size(), strong);
        EXPECT_EQ(Bytes(strong, strong + kDeltaStrongSize), Bytes(expected.begin(), expected.begin() + 16));
    }
}

// ---- round trips ----

struct Edit {
    const char* name;
    size_t basisSize;
    std::function<Bytes(const Bytes&)> make;
    int edits;
};

// XOR with a nonzero value guarantees that the byte really differs. `at` must lie inside the data.
Bytes Changed(Bytes b, size_t at) {
    b[at] ^= 0x5A;
    return b;
}
// `at` may equal the size, which appends. The inserted bytes are the same on each run for a given
// n.
Bytes Inserted(Bytes b, size_t at, size_t n) {
    const Bytes extra = RandomBytes(n, 99);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
    return b;
}
// at + n must not go past the end of the data.
Bytes Erased(Bytes b, size_t at, size_t n) {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    return b;
}

// The edits both connections carry: `edits` is how many places of the basis changed.
// 100000 bytes: 704-byte blocks, 142 full and a short last one of 32; 105600: no short block.
std::vector<Edit> RoundTripEdits() {
    // The positions are chosen against the 704-byte grid. 7040 is the start of block 10, so
    // inserting or deleting 704 bytes there keeps later blocks aligned, while one byte at 40000,
    // inside block 56, shifts all that follows and calls for the rolling search. 99990 lies in the
    // short last block, which starts at 99968. The small sizes sit around one and two blocks.
    return {
        {"identical with short block", 100000, [](const Bytes& b) { return b; }, 0},
        {"identical without short block", 105600, [](const Bytes& b) { return b; }, 0},
        {"byte changed at start", 100000, [](const Bytes& b) { return Changed(b, 0); }, 1},
        {"byte changed in the middle", 100000, [](const Bytes& b) { return Changed(b, 50000); }, 1},
        {"byte changed at end", 100000, [](const Bytes& b) { return Changed(b, b.size() - 1); }, 1},
        {"byte changed at end, full blocks", 105600, [](const Bytes& b) { return Changed(b, b.size() - 1); }, 1},
        {"short last block changed", 100000, [](const Bytes& b) { return Changed(b, 99990); }, 1},
        {"byte inserted", 100000, [](const Bytes& b) { return Inserted(b, 40000, 1); }, 1},
        {"byte deleted", 100000, [](const Bytes& b) { return Erased(b, 40000, 1); }, 1},
        {"block inserted", 100000, [](const Bytes& b) { return Inserted(b, 7040, 704); }, 1},
        {"block deleted", 100000, [](const Bytes& b) { return Erased(b, 7040, 704); }, 1},
        {"truncated", 100000, [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 60001); }, 1},
        {"appended", 100000, [](const Bytes& b) { return Inserted(b, b.size(), 5000); }, 1},
        {"basis 704", 704, [](const Bytes& b) { return Inserted(b, b.size(), 10); }, 1},
        {"basis 705", 705, [](const Bytes& b) { return Changed(Inserted(b, b.size(), 800), 3); }, 2},
        {"basis 2B - 1", 1407, [](const Bytes& b) { return Changed(b, 10); }, 1},
        {"basis 2B", 1408, [](const Bytes& b) { return Changed(b, 1000); }, 1},
        {"basis 2B + 1", 1409, [](const Bytes& b) { return Inserted(b, 700, 3); }, 1},
        {"scattered edits over 3 MB", 3000000,
         [](const Bytes& b) {
             Bytes out = b;
             // Starting at 1000 in steps of 300000, the last position is 2701000: ten edits, far
             // enough apart to fall in different blocks.
             for (size_t at = 1000; at < out.size(); at += 300000) out[at] ^= 1;
             return out;
         },
         10},
    };
}

// A correct output alone would not be enough, since a source that sent the whole file as one
// literal would also pass. The limits on literal bytes and total wire size prove that the
// unchanged blocks were found and copied.
TEST(DeltaRoundTripTest, TheOutputEqualsTheSourceAndTheWireCarriesLittleMore) {
    for (const Edit& e : RoundTripEdits()) {
        SCOPED_TRACE(e.name);
        // Seeding with the size gives each case the same bytes on each run.
        const Bytes basis = RandomBytes(e.basisSize, static_cast<uint32_t>(e.basisSize));
        const Bytes source = e.make(basis);
        DeltaRun run;
        const Outcome o = run.Run(source, &basis, nullptr);
        ASSERT_EQ(o.checksums, 0u);
        ASSERT_EQ(o.source, 0u) << ::testing::PrintToString(ParseDiff(o.diff));
        ASSERT_EQ(o.destination, 0u);
        EXPECT_TRUE(o.output == source);
        EXPECT_EQ(o.digest, Sha256Of(source));
        EXPECT_FALSE(o.same);  // no partial file: the output is never as long as it
        const uint64_t B = run.state.geometry.blockSize;
        uint64_t literal = 0;
        for (const Op& op : ParseDiff(o.diff)) literal += op.kind == 'L' ? op.a : 0;
        // An edit may cost up to two blocks, the one it touches and part of a neighbour, and
        // whatever the file grew by has to travel as well.
        EXPECT_LE(literal, 2 * B * static_cast<uint64_t>(e.edits) +
                               (source.size() > basis.size() ? source.size() - basis.size() : 0));
        // END takes 42 bytes. The 16 per stretch cover a copy of at most 8 bytes and a literal's
        // head of at most 4.
        EXPECT_LE(o.diff.size(), literal + 42 + 16 * static_cast<uint64_t>(e.edits + 1));
        EXPECT_EQ(ParseDiff(o.diff).back().kind, 'E');
    }
}

TEST(DeltaRoundTripTest, AnUnchangedFileIsOneCopyAndEnd) {
    const Bytes basis = RandomBytes(100000, 1);
    DeltaRun run;
    // The basis is passed as the partial file with no old file, since `same` reports that the
    // output equals a partial file.
    const Outcome o = run.Run(basis, nullptr, &basis);
    // Neighbouring matches are merged, so 143 blocks, the short last one included, travel as a
    // single copy.
    EXPECT_EQ(ParseDiff(o.diff), (std::vector<Op>{{'C', 0, 143}, {'E', 0, 0}}));
    EXPECT_TRUE(o.same);
    // The checksum stream: N, B, L, 143 records and one status byte.
    EXPECT_EQ(o.checksumStream.size(), 2u + 2u + 1u + 143u * 20u + 1u);
}

TEST(DeltaRoundTripTest, OneByteChangedInBlockFiveSendsThatBlockAsALiteral) {
    const Bytes basis = RandomBytes(100 * 704, 5);
    const Bytes source = Changed(basis, 5 * 704 + 300);
    DeltaRun run;
    const Outcome o = run.Run(source, &basis, nullptr);
    ASSERT_EQ(o.destination, 0u);
    // The changed byte is at 3820, inside block 5. Blocks 0 to 4 and the 94 blocks from 6 to 99
    // are copied, and the whole of block 5 is sent although one byte differs.
    EXPECT_EQ(ParseDiff(o.diff), (std::vector<Op>{{'C', 0, 5}, {'L', 704, 0}, {'C', 6, 94}, {'E', 0, 0}}));
    EXPECT_FALSE(o.same);
}

// The basis is the partial file's bytes as far as they go and the old file's bytes beyond. As the
// old file is altered every 5000 bytes, taking its bytes where the partial file reaches would
// raise the literal count.
TEST(DeltaRoundTripTest, APartialFileOverridesTheOldFileWhereItReaches) {
    const Bytes next = RandomBytes(200000, 11);
    Bytes old = next;
    for (size_t at = 0; at < old.size(); at += 5000) old[at] ^= 0xFF;  // the older version differs everywhere
    for (size_t partialSize : {size_t{50000}, size_t{150000}, size_t{200000}}) {
        SCOPED_TRACE(partialSize);
        const Bytes partial(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(partialSize));
        const Bytes shorterOld(old.begin(), old.begin() + 120000);  // partial longer than the old file too
        for (const Bytes* oldFile : std::vector<const Bytes*>{&old, &shorterOld}) {
            DeltaRun run;
            const Outcome o = run.Run(next, oldFile, &partial);
            ASSERT_EQ(o.destination, 0u);
            EXPECT_TRUE(o.output == next);
            uint64_t literal = 0;
            for (const Op& op : ParseDiff(o.diff)) literal += op.kind == 'L' ? op.a : 0;
            // Only what neither the partial file nor the old file holds travels.
            const uint64_t fresh = next.size() - partialSize;
            // With a partial file of 50000 bytes, 150000 are fresh and the limit is 150000 + 1408
            // * 32 = 195056. With a complete partial file it falls to 2816, which a wrongly chosen
            // basis would exceed.
            EXPECT_LE(literal, fresh + 2 * 704 * (fresh / 5000 + 2));
            // Both old files end no later than the partial file of 200000 bytes, so in that case
            // the basis is the partial file itself.
            EXPECT_EQ(o.same, partialSize == next.size());
        }
    }
}

TEST(DeltaRoundTripTest, RandomFilesAndEdits) {
    // A fixed seed makes a failing mix of edits repeatable.
    std::mt19937 random(2024);
    for (size_t size : {size_t{705}, size_t{9999}, size_t{1} << 20, size_t{16} << 20}) {
        SCOPED_TRACE(size);
        const Bytes basis = RandomBytes(size, static_cast<uint32_t>(size));
        Bytes source = basis;
        for (int i = 0; i < 5; ++i) {
            const size_t at = random() % source.size();
            switch (random() % 3) {
                case 0:
                    source[at] ^= 0x33;
                    break;
                case 1:
                    source = Inserted(source, at, random() % 2000 + 1);
                    break;
                default:
                    // The limit leaves at least one byte after the erased range, so the source
                    // cannot become empty and the remainder taken by its size stays defined. At
                    // the last byte the range has length 0 and nothing is erased.
                    source = Erased(source, at, std::min<size_t>(random() % 2000 + 1, source.size() - at - 1));
            }
        }
        DeltaRun run;
        const Outcome o = run.Run(source, &basis, nullptr);
        ASSERT_EQ(o.source, 0u);
        ASSERT_EQ(o.destination, 0u);
        EXPECT_TRUE(o.output == source);
        EXPECT_EQ(o.digest, Sha256Of(source));
    }
}

// ---- round trips through two peer sessions ----

// The delta code's view of one end of a virtual socket, keeping what that side wrote and how many
// writes (each one data frame of the session) it took.
class RecordingClient : public CClientSocket {
public:
    // Wraps the stream in the client socket that does the real work; this class adds the record
    // and otherwise passes calls on.
    explicit RecordingClient(CJUXStream& stream) : m_inner(stream) {}
    bool Read(void* buffer, DWORD n, DWORD* count) override { return m_inner.Read(buffer, n, count); }
    bool Write(const void* bytes, DWORD n) override {
        const auto* in = static_cast<const uint8_t*>(bytes);
        // Recorded before the bytes are passed on, so a write that then fails is still counted.
        written.insert(written.end(), in, in + n);
        ++writes;
        return m_inner.Write(bytes, n);
    }
    bool ReadAll(void* buffer, DWORD n) override { return m_inner.ReadAll(buffer, n); }
    DWORD LastError() override { return m_inner.LastError(); }

    Bytes written;
    // A plain counter without a lock: another thread may read it once the writing thread has been
    // joined.
    uint64_t writes = 0;

private:
    CFSClientSocket m_inner;
};

// The size of a session's data frame head (docs/formats/peer-session.md).
constexpr uint64_t kFrameHead = 14;

// Two computers' sessions over a loopback TCP pair, started; `down` receives the file, `up` sends it.
class LinkedSessions {
public:
    // The application thread starts first because both peers are given a pointer to it. The two
    // sessions get mirrored ids, each naming the other as its peer.
    LinkedSessions() {
        m_app.start();
        const vesku::test::StreamPair pair = vesku::test::MakeStreamPair();
        m_downWire = new vesku::test::CountingStream(pair.first);
        m_upWire = new vesku::test::CountingStream(pair.second);
        m_down = Session(1, 2, m_downWire);
        m_up = Session(2, 1, m_upWire);
        // Kept as a flag, as a constructor cannot end the test with an ASSERT; the fixture's SetUp
        // checks it.
        m_started = vesku::test::HandshakeAndStart(*m_down, *m_up);
    }
    ~LinkedSessions() {
        // Both sessions are stopped and released before the application thread ends, because that
        // thread still has the deletion to carry out. The post that follows waits its turn there,
        // so the thread is stopped after the deletions.
        for (Peer* p : {m_down, m_up}) {
            p->stop();
            p->release();
        }
        // The last release deletes a session on its application thread.
        m_app.post(MakeCallback([] {}), true);
        m_app.stop(kWaitForever);
    }
    // The destructor releases raw pointers, so a copy would release the sessions twice.
    LinkedSessions(const LinkedSessions&) = delete;
    LinkedSessions& operator=(const LinkedSessions&) = delete;

    bool started() const { return m_started; }
    Peer& down() { return *m_down; }
    Peer& up() { return *m_up; }
    // What each side's session has written to the connection so far.
    uint64_t downWire() const { return m_downWire->written.load(); }
    // The counter is read atomically because the session may be writing from another thread.
    uint64_t upWire() const { return m_upWire->written.load(); }

private:
    Peer* Session(uint64_t own, uint64_t other, CJUXStream* stream) {
        PeerContext c;
        c.ownClientId = own;
        c.appThread = &m_app;
        Peer* p = new Peer(c, other, stream);
        // Takes the reference that the destructor later gives back.
        p->addRef();
        return p;
    }

    // Declared before the sessions' pointers and stopped last, since the sessions work on this
    // thread.
    ManagedThread m_app{TJUXStringA("APP_THREAD")};
    vesku::test::CountingStream* m_downWire = nullptr;  // owned by its session
    vesku::test::CountingStream* m_upWire = nullptr;
    Peer* m_down = nullptr;
    Peer* m_up = nullptr;
    bool m_started = false;
};

struct SessionOutcome {
    Outcome outcome;
    uint64_t checksumWire = 0;  // what the receiver's session sent during the transfer
    uint64_t diffWire = 0;      // what the sender's session sent
    // Writes made by the source side. Each costs one frame head, so the limit on the sender's
    // traffic grows with this number.
    uint64_t diffFrames = 0;
};

// One delta transfer over a fresh virtual socket of the sessions: the receiver runs the whole
// destination side (SyncDest) on this thread, the sender the source side on its own.
struct SessionDeltaRun : DeltaFiles {
    SessionOutcome Run(LinkedSessions& sessions, const Bytes& source, const Bytes* old, const Bytes* partial) {
        SessionOutcome result;
        Outcome& o = result.outcome;
        PrepareFiles(source, old, partial, source.size());
        VirtualSocket* mine = sessions.down().openVirtualSocket();
        // The opening reaches the other session over the connection, so the socket appears there
        // after a delay. The loop polls for it and has no time limit.
        VirtualSocket* theirs = nullptr;
        while ((theirs = sessions.up().socketForTesting(mine->id())) == nullptr) std::this_thread::yield();
        RecordingClient destinationClient(*mine);
        RecordingClient sourceClient(*theirs);
        CFileTransferSocket destinationSocket(destinationClient);
        CFileTransferSocket sourceSocket(sourceClient);

        // The counters run on for the life of the sessions, which carry many transfers, so one
        // transfer's traffic is a difference of two readings.
        const uint64_t downBefore = sessions.downWire();
        const uint64_t upBefore = sessions.upWire();
        // The source needs its own thread because the two sides wait for each other: it needs the
        // checksums before it can answer, and SyncDest does not return until the answer has been
        // read. The two threads write different fields of the outcome, and nothing is compared
        // before the join.
        std::thread sender([&] {
            o.source =
                CFileTransfer::SyncSrc(sourceSocket, sourceFile, TJUXStringW(Wide(Path("source")).c_str()), nullptr);
        });
        // Sized before its address is handed to SyncDest, which writes the 32-byte digest there.
        o.digest.assign(32, 0);
        o.destination = CFileTransfer::SyncDest(destinationSocket, state, o.same, o.digest.data(), nullptr);
        // After this point the source's result, its recorded bytes and its write count can be read
        // without a lock.
        sender.join();
        result.checksumWire = sessions.downWire() - downBefore;
        result.diffWire = sessions.upWire() - upBefore;
        result.diffFrames = sourceClient.writes;
        o.checksumStream = destinationClient.written;
        o.diff = sourceClient.written;

        // The sockets are given up after the join, when neither side uses them, and the sessions
        // stay ready for the next transfer.
        sessions.down().removeVirtualSocket(mine);
        mine->release();
        theirs->release();
        outputFile.Close();
        o.output = ReadFile(Path("output"));
        return result;
    }
};

// Random bytes, eight from each draw: the 64 MiB file is made in reasonable time under the sanitizers.
Bytes RandomBulk(size_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes out(n);
    size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        const uint64_t v = random();
        std::memcpy(out.data() + at, &v, 8);
    }
    // Fills what is left when n is not a multiple of 8. For n = 705 the loop above covers 704
    // bytes and one more draw gives the last.
    for (; at < n; ++at) out[at] = static_cast<uint8_t>(random());
    return out;
}

// The checksum stream of a basis: N, B and L as varints, 20 bytes per block and a status byte after
// each chunk of 4096 records.
uint64_t ChecksumStreamSize(const DeltaGeometry& g) {
    // The encoded varints are thrown away; their lengths are what counts.
    uint8_t scratch[4];
    // Rounds up, since a chunk that is not full also ends in a status byte: 143 blocks make 1
    // chunk, 4097 make 2.
    const uint64_t chunks = (g.blockCount + kDeltaChunkBlocks - 1) / kDeltaChunkBlocks;
    return DeltaVarintWrite(g.blockCount, false, scratch) + DeltaVarintWrite(g.blockSize, false, scratch) +
           DeltaVarintWrite(g.lastLength, false, scratch) + 20ull * g.blockCount + chunks;
}

// What every session round trip must show: the output is the source byte for byte, the digests agree,
// the receiver's session sent the checksum stream and nothing else, and the sender's session sent at
// most the changed bytes, two blocks per edit and the diff's END (with a COPY head before it) beyond
// the frame heads.
void ExpectSessionRoundTrip(const SessionOutcome& r, const CFileSyncDestState& state, const Bytes& source,
                            uint64_t changed, uint64_t edits) {
    // The ASSERTs below leave this function alone, so a caller's loop goes on to its next case
    // after a failure.
    const Outcome& o = r.outcome;
    ASSERT_EQ(o.source, 0u) << ::testing::PrintToString(ParseDiff(o.diff));
    ASSERT_EQ(o.destination, 0u);
    EXPECT_TRUE(o.output == source);
    EXPECT_EQ(o.digest, Sha256Of(source));
    // Hashes the file as read back from disk, which ties the digest the destination reported to
    // the bytes it stored.
    EXPECT_EQ(Sha256Of(o.output), o.digest);
    EXPECT_EQ(o.checksumStream.size(), ChecksumStreamSize(state.geometry));
    // The receiver writes its stream in pieces of the flush threshold: one frame head each.
    EXPECT_LE(r.checksumWire, o.checksumStream.size() + kFrameHead * (o.checksumStream.size() / 4096 + 2));
    const uint64_t B = state.geometry.blockSize;
    // For one changed byte in 704-byte blocks this allows 1 + 1408 + 42 + 8 = 1459 bytes plus the
    // frame heads, with one spare head.
    EXPECT_LE(r.diffWire, changed + 2 * B * edits + 42 + 8 + kFrameHead * (r.diffFrames + 1));
    EXPECT_EQ(ParseDiff(o.diff).back().kind, 'E');
}

// Each test gets newly linked sessions, while the cases inside a test share them. A transfer that
// left something behind in a session would therefore disturb the cases after it.
class DeltaSessionTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on sessions that never finished their
    // handshake.
    void SetUp() override { ASSERT_TRUE(m_sessions.started()); }
    LinkedSessions m_sessions;
};

TEST_F(DeltaSessionTest, EditsRoundTripThroughTwoSessions) {
    for (const Edit& e : RoundTripEdits()) {
        SCOPED_TRACE(e.name);
        const Bytes basis = RandomBytes(e.basisSize, static_cast<uint32_t>(e.basisSize));
        const Bytes source = e.make(basis);
        SessionDeltaRun run;
        const SessionOutcome r = run.Run(m_sessions, source, &basis, nullptr);
        // Each edit changed at most one byte in place; what the file grew by is new as well.
        const uint64_t changed = (source.size() > basis.size() ? source.size() - basis.size() : 0) + e.edits;
        ExpectSessionRoundTrip(r, run.state, source, changed, e.edits);
        EXPECT_FALSE(r.outcome.same);
    }
}

// Uses the same bytes as the in-memory test of block five and expects the same instructions: the
// session carries the diff but must not influence how it is built.
TEST_F(DeltaSessionTest, TheBlockFiveCaseSendsItsExactInstructions) {
    const Bytes basis = RandomBytes(100 * 704, 5);
    const Bytes source = Changed(basis, 5 * 704 + 300);
    SessionDeltaRun run;
    const SessionOutcome r = run.Run(m_sessions, source, &basis, nullptr);
    ExpectSessionRoundTrip(r, run.state, source, 1, 1);
    EXPECT_EQ(ParseDiff(r.outcome.diff), (std::vector<Op>{{'C', 0, 5}, {'L', 704, 0}, {'C', 6, 94}, {'E', 0, 0}}));
}

TEST_F(DeltaSessionTest, APartialFileShorterOrLongerThanTheOldFileIsTheBasisWhereItReaches) {
    const Bytes next = RandomBytes(200000, 11);
    Bytes old = next;
    for (size_t at = 0; at < old.size(); at += 5000) old[at] ^= 0xFF;  // the older version differs everywhere
    const Bytes shorterOld(old.begin(), old.begin() + 120000);
    // Beyond the partial file the old file differs every 5000 bytes (one byte each), and beyond
    // both the file is new.
    struct Case {
        const char* name;
        size_t partialSize;
        const Bytes* old;
        uint64_t changed;
        uint64_t edits;
    };
    // With 50000 bytes in the partial file, the old file's altered bytes from 50000 to 195000
    // remain, 30 of them. With 150000 the shorter old file adds nothing, so the last 50000 bytes
    // are new and count as one edit. A complete partial file leaves nothing to send.
    const Case cases[] = {
        {"partial shorter than the old file", 50000, &old, 30, 30},
        {"partial longer than the old file", 150000, &shorterOld, 50000, 1},
        {"partial complete, the old file shorter", 200000, &shorterOld, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes partial(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(c.partialSize));
        SessionDeltaRun run;
        const SessionOutcome r = run.Run(m_sessions, next, c.old, &partial);
        ExpectSessionRoundTrip(r, run.state, next, c.changed, c.edits);
        EXPECT_EQ(r.outcome.same, c.partialSize == next.size());
    }
}

TEST_F(DeltaSessionTest, RandomFilesUpTo64MiBRoundTripThroughTwoSessions) {
    std::mt19937 random(59);
    for (size_t size : {size_t{705}, size_t{9999}, size_t{1} << 20, size_t{64} << 20}) {
        SCOPED_TRACE(size);
        // RandomBulk is used here because the largest size makes the number of draws matter.
        const Bytes basis = RandomBulk(size, size);
        Bytes source = basis;
        uint64_t changed = 0;
        const int edits = 5;
        for (int i = 0; i < edits; ++i) {
            const size_t at = random() % source.size();
            switch (random() % 3) {
                case 0:
                    source[at] ^= 0x33;
                    changed += 1;
                    break;
                case 1: {
                    const size_t n = random() % 2000 + 1;
                    source = Inserted(source, at, n);
                    // Inserted bytes have to travel, so they count in full. An erasure adds
                    // nothing to `changed`, because the block it breaks is covered by the
                    // allowance of two blocks per edit.
                    changed += n;
                    break;
                }
                default:
                    source = Erased(source, at, std::min<size_t>(random() % 2000 + 1, source.size() - at - 1));
            }
        }
        SessionDeltaRun run;
        const SessionOutcome r = run.Run(m_sessions, source, &basis, nullptr);
        ExpectSessionRoundTrip(r, run.state, source, changed, edits);
    }
}

// ---- what the source refuses ----

TEST(DeltaSourceTest, AnEmptiedSourceStillEndsItsDiff) {
    vesku::test::RecordingErrorCounter counter;
    const Bytes basis = RandomBytes(704 * 10, 4);  // no short block: both phases are skipped at once
    DeltaRun run;
    // The destination expects 5000 bytes but the source is now empty. ReadDiff still succeeds, as
    // the digest matches the empty output; the size is not its concern when the file comes out
    // shorter.
    const Outcome o = run.Run(Bytes{}, &basis, nullptr, 5000);
    EXPECT_EQ(o.source, 0u);
    ASSERT_EQ(o.destination, 0u);
    EXPECT_EQ(ParseDiff(o.diff), (std::vector<Op>{{'E', 0, 0}}));
    // The digest follows the two bytes of the END head.
    EXPECT_EQ(Bytes(o.diff.begin() + 2, o.diff.begin() + 34), Sha256Of(Bytes{}));
    EXPECT_EQ(o.digest, Sha256Of(Bytes{}));
    EXPECT_TRUE(o.output.empty());  // the caller refuses a file shorter than it expected
}

TEST(DeltaSourceTest, SourcesThatCannotBeDiffedAbort) {
    struct Case {
        const char* name;
        size_t basisSize;
        size_t sourceSize;
        uint32_t code;
    };
    // 1000 bytes make one full block and a short one of 296, while 1408 make two full blocks.
    // Which code is returned depends on that difference as well as on the source's size. The
    // destination ends with the same code, which it learns from the abort on the wire.
    const Case cases[] = {
        {"emptied source, basis with a short block", 1000, 0, 1},
        {"source of at most one block, basis with a short block", 1000, 704, 1},
        {"source shorter than a block, full blocks", 1408, 500, 1359},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes basis = RandomBytes(c.basisSize, 8);
        DeltaRun run;
        const Outcome o = run.Run(RandomBytes(c.sourceSize, 9), &basis, nullptr);
        EXPECT_EQ(o.source, c.code);
        EXPECT_EQ(o.destination, c.code);
        EXPECT_EQ(ParseDiff(o.diff), (std::vector<Op>{{'A', c.code, 0}}));
    }
}

TEST(DeltaSourceTest, AVanishedSourceAbortsWithOne) {
    const Bytes basis = RandomBytes(100000, 4);
    DeltaRun run;
    // The phases are called one by one because the file has to disappear between them.
    run.Prepare(basis, &basis, nullptr, basis.size());
    ASSERT_EQ(CFileSyncDest::SendChecksums(run.destinationSocket, run.state), 0u);
    // The file was opened earlier, but its path is gone by the time SyncSrc runs with that path.
    std::filesystem::remove(run.Path("source"));
    EXPECT_EQ(CFileTransfer::SyncSrc(run.sourceSocket, run.sourceFile, TJUXStringW(Wide(run.Path("source")).c_str()),
                                     nullptr),
              1u);
    bool same = false;
    uint8_t digest[32];
    EXPECT_EQ(CFileSyncDest::ReadDiff(run.destinationSocket, run.state, same, digest, nullptr), 1u);
}

TEST(DeltaSourceTest, RefusesAGeometryItWouldNeverBeOfferedBeforeReadingRecords) {
    struct Case {
        const char* name;
        uint32_t n, b, l;
    };
    // These heads are refused by range, by rounding or by consistency. A last length equal to the
    // block has to be written as 0 instead, and ten blocks of 992 bytes cover at most 9920 bytes,
    // a size that gets smaller blocks.
    const Case cases[] = {
        {"too many blocks", (1u << 22) + 1, 32768, 0},    {"block below the minimum", 100, 703, 0},
        {"block not a multiple of 16", 20000, 1000, 0},   {"block above the maximum", 20000, 32784, 0},
        {"last length equal to the block", 10, 704, 704}, {"geometry of another size", 10, 992, 0},
        {"the destination's own refusal", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe in;
        Pipe out;
        PipeEnd end(in, out);
        CFileTransferSocket socket(end);
        // Room for three varints of at most four bytes each.
        uint8_t head[12];
        size_t n = DeltaVarintWrite(c.n, false, head);
        n += DeltaVarintWrite(c.b, false, head + n);
        n += DeltaVarintWrite(c.l, false, head + n);
        in.bytes.assign(head, head + n);
        // A block count of 0 introduces a refusal: a four-byte code follows in place of the block
        // size and last length.
        if (c.n == 0) in.bytes = {0x00, 23, 0, 0, 0};
        // Records that must not be read: a million zero records would grow the table.
        in.bytes.insert(in.bytes.end(), 20u * 1000, 0);
        // Left unopened, because ReadChecksums decides these cases from the stream alone.
        CJUXFile file;
        CFileSyncSrc source(socket, file, TJUXStringW(), nullptr);
        EXPECT_EQ(source.ReadChecksums(), 23u);
        // No table space was reserved for the announced blocks, so the head was judged before its
        // count was used for memory.
        EXPECT_EQ(source.tableCapacity(), 0u);
        if (c.n != 0) {
            // The source tells the destination by an abort in the diff format, with 0x17 = 23 as
            // the code in little-endian order.
            EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.end()), (Bytes{0x00, 0x17, 0x00, 0x00, 0x00}));
        } else {
            // When the refusal came from the destination, it has already given up, so no abort is
            // sent back.
            EXPECT_TRUE(out.bytes.empty());
        }
    }
}

TEST(DeltaSourceTest, ChecksumStreamStatuses) {
    struct Case {
        const char* name;
        Bytes status;
        uint32_t result;
        Bytes answer;
    };
    // Only a cancellation is answered: the call returns 1223 while the abort it sends carries
    // 0x04D3, which is 1235. A failure reported with code 0 becomes 1, so that it cannot be taken
    // for success.
    const Case cases[] = {
        {"cancelled", {1}, 1223, {0x00, 0xD3, 0x04, 0x00, 0x00}},
        {"failed with a code", {2, 0x05, 0, 0, 0}, 5, {}},
        {"failed with code zero", {2, 0, 0, 0, 0}, 1, {}},
        {"unknown status", {9}, 10000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe in;
        Pipe out;
        PipeEnd end(in, out);
        CFileTransferSocket socket(end);
        in.bytes = {0x01, 0x40, 0x0B, 0x00};  // N = 1, B = 704, L = 0
        // One record of 20 zero bytes completes the announced block, so the next byte is read as
        // the chunk's status.
        in.bytes.insert(in.bytes.end(), 20, 0);
        in.bytes.insert(in.bytes.end(), c.status.begin(), c.status.end());
        CJUXFile file;
        CFileSyncSrc source(socket, file, TJUXStringW(), nullptr);
        EXPECT_EQ(source.ReadChecksums(), c.result);
        EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.end()), c.answer);
    }
}

// ---- what the destination refuses ----

// A destination that sent the checksums of a basis of 100000 bytes (N = 143, B = 704, L = 32) and
// now reads a scripted diff.
struct ScriptedDiff {
    // SendChecksums has to run first, because it leaves in the state the geometry against which
    // ReadDiff checks the instructions. The stream it wrote is dropped, since no source reads it
    // here.
    ScriptedDiff() {
        basis = RandomBytes(100000, 21);
        run.Prepare(basis, &basis, nullptr, basis.size());
        EXPECT_EQ(CFileSyncDest::SendChecksums(run.destinationSocket, run.state), 0u);
        run.toSource.bytes.clear();
    }

    // Appends, so a test can build up a diff from parts or add more after a first ReadDiff.
    void Feed(const Bytes& bytes) {
        run.toDestination.bytes.insert(run.toDestination.bytes.end(), bytes.begin(), bytes.end());
    }
    // The flagged starting block comes first, then the plain count. Copy(0, 143) gives 80 4F 02,
    // as 143 is 15 in the low six bits and 2 above them.
    static Bytes Copy(uint32_t k, uint32_t m) {
        uint8_t b[8];
        size_t n = DeltaVarintWrite(k, true, b);
        n += DeltaVarintWrite(m, false, b + n);
        return Bytes(b, b + n);
    }
    // The head and then `length` filler bytes. A length of 0 would come out as the first byte of
    // an abort.
    static Bytes Literal(uint32_t length) {
        uint8_t b[4];
        const size_t n = DeltaVarintWrite(length, false, b);
        Bytes out(b, b + n);
        out.resize(n + length, 0x61);
        return out;
    }
    // Carries a digest of zeros, which suits diffs that are refused before the digest matters or
    // that are meant to fail on it.
    static Bytes End() {
        Bytes out = {0x80, 0x00};
        out.resize(2 + 40, 0);
        return out;
    }
    uint32_t ReadDiff() {
        bool same = false;
        uint8_t digest[32];
        return CFileSyncDest::ReadDiff(run.destinationSocket, run.state, same, digest, nullptr);
    }

    Bytes basis;
    DeltaRun run;
};

// A refused instruction must not stop the reading: the destination goes on through END without
// using what it reads, so that the connection can carry something else afterwards.
TEST(DeltaDestinationTest, RefusedInstructionsFailTheDiffAndLeaveTheStreamInStep) {
    using D = ScriptedDiff;
    struct Case {
        const char* name;
        std::vector<Bytes> diff;
    };
    // The limits are met by the smallest excess where possible: 140 + 4 is one block over 143, and
    // 142 blocks with a literal of 33 make 99968 + 33 = 100001 bytes, one too many. The largest
    // varints check that block arithmetic does not wrap into a valid range.
    const Case cases[] = {
        {"copy one block past the count", {D::Copy(0, 144)}},
        {"copy ending past the count", {D::Copy(140, 4)}},
        {"copy of no blocks", {D::Copy(5, 0)}},
        {"copy past the expected size", {D::Copy(0, 143), D::Copy(0, 1)}},
        {"literal past the expected size", {D::Copy(0, 142), D::Literal(33)}},
        {"literal beyond the size", {D::Literal(100001)}},
        {"copy with the largest varints", {D::Copy((1u << 28) - 1, (1u << 28) - 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDiff d;
        for (const Bytes& part : c.diff) d.Feed(part);
        d.Feed(D::Literal(10));  // what the source still sends is drained
        d.Feed(D::End());
        const Bytes marker = {0xDE, 0xAD};
        d.Feed(marker);
        EXPECT_EQ(d.ReadDiff(), 1u);
        // The excess must be caught before it is written, not after.
        EXPECT_LE(d.run.state.outputSize, d.basis.size());
        Bytes next(2);
        ASSERT_TRUE(d.run.destinationSocket.ReadAll(next.data(), 2));
        // Finding the marker next shows that the drain stopped exactly behind END, neither short
        // of it nor beyond.
        EXPECT_EQ(next, marker);
        DWORD count = 0;
        EXPECT_FALSE(d.run.destinationSocket.Read(next.data(), 1, &count));
    }
}

TEST(DeltaDestinationTest, ADigestMismatchFails) {
    vesku::test::RecordingErrorCounter counter;
    ScriptedDiff d;
    // Rebuilds the whole basis correctly, so the digest is the one thing left that can fail.
    d.Feed(ScriptedDiff::Copy(0, 143));
    d.Feed(ScriptedDiff::End());  // a zero digest
    EXPECT_EQ(d.ReadDiff(), 1u);
    EXPECT_EQ(counter.ErrorCount(0x140C), 1);
}

TEST(DeltaDestinationTest, AnAbortEndsWithItsCodeAndAZeroCodeIsNoSuccess) {
    ScriptedDiff d;
    d.Feed({0x00, 0x05, 0x00, 0x00, 0x00});
    EXPECT_EQ(d.ReadDiff(), 5u);
    // The second abort goes through the same state and carries code 0, which is reported as 1.
    d.Feed({0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(d.ReadDiff(), 1u);
}

TEST(DeltaDestinationTest, ACancelledDrainEndsWithItsCode) {
    ScriptedDiff d;
    // A copy of no blocks is refused, which starts the drain. The abort then ends it, and its code
    // 0x04D3 = 1235 replaces the general 1 that a drain up to END would give.
    d.Feed(ScriptedDiff::Copy(7, 0));
    d.Feed({0x00, 0xD3, 0x04, 0x00, 0x00});
    EXPECT_EQ(d.ReadDiff(), 1235u);
}

// A diff as the source would send it over a known basis, with the file it rebuilds; END carries
// that file's true digest.
struct DiffOver {
    // Keeps a reference, so the basis must outlive this object and any copies of it.
    explicit DiffOver(const Bytes& over) : basis(over) {}

    const Bytes& basis;
    Bytes wire;
    Bytes output;

    // Appends the instruction to the wire and the bytes it stands for to the output, keeping the
    // two in step. It returns the object so that a diff can be written as a chain.
    DiffOver& Copy(uint32_t k, uint32_t m) {
        const Bytes instruction = ScriptedDiff::Copy(k, m);
        wire.insert(wire.end(), instruction.begin(), instruction.end());
        const size_t from = static_cast<size_t>(k) * 704;
        // The last block may be short: for block 142 the range runs from 99968 to 100000, not to
        // 100672.
        const size_t to = std::min(basis.size(), static_cast<size_t>(k + m) * 704);
        output.insert(output.end(), basis.begin() + static_cast<std::ptrdiff_t>(from),
                      basis.begin() + static_cast<std::ptrdiff_t>(to));
        return *this;
    }
    // `bytes` must not be empty, because a length of 0 on the wire means an abort.
    DiffOver& Literal(const Bytes& bytes) {
        uint8_t b[4];
        const size_t n = DeltaVarintWrite(static_cast<uint32_t>(bytes.size()), false, b);
        wire.insert(wire.end(), b, b + n);
        wire.insert(wire.end(), bytes.begin(), bytes.end());
        output.insert(output.end(), bytes.begin(), bytes.end());
        return *this;
    }
    DiffOver& LiteralOf(size_t from, size_t to) {
        return Literal(
            Bytes(basis.begin() + static_cast<std::ptrdiff_t>(from), basis.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    // Builds the finished diff in a copy, so the object can still be extended and asked again.
    Bytes Wire() const {
        Bytes out = wire;
        out.insert(out.end(), {0x80, 0x00});
        const Bytes digest = Sha256Of(output);
        out.insert(out.end(), digest.begin(), digest.end());
        out.resize(out.size() + 8, 0);
        return out;
    }
};

// Whether the rebuilt file is its basis is learnt from the diff and the basis's own bytes, not from
// a digest of the whole basis: it must say yes exactly when the output holds every byte of the basis,
// however the diff built it. Basis of 100000 bytes (704-byte blocks, N = 143, L = 32) whose block 9
// repeats block 3; either a partial file alone, or a partial file of 50000 bytes of its own ahead of
// an older file.
TEST(DeltaDestinationTest, TheRebuiltFileIsTheBasisExactlyWhenItHoldsEveryByteOfIt) {
    constexpr size_t B = 704;
    Bytes file = RandomBytes(100000, 31);
    // Gives two blocks with equal content, so a copy of block 3 in the place of block 9 still
    // yields the basis.
    std::copy_n(file.begin() + 3 * B, B, file.begin() + 9 * B);
    Bytes partialAhead(file.begin(), file.begin() + 50000);
    // One byte is enough to make the partial file's range differ from the older file's.
    partialAhead[100] ^= 0xFF;
    Bytes composite = file;  // the basis of the partial file ahead of `file`
    std::copy(partialAhead.begin(), partialAhead.end(), composite.begin());
    // The 32 bytes of the short last block with one bit changed, so the output has the right
    // length and differs at its very end.
    Bytes lastFlipped(file.end() - 32, file.end());
    lastFlipped.back() ^= 1;

    struct Case {
        const char* name;
        DiffOver diff;
        bool partialAlone;
        bool isBasis;
    };
    const Case cases[] = {
        {"all blocks in place", DiffOver{file}.Copy(0, 143), true, true},
        {"in place in runs", DiffOver{file}.Copy(0, 5).Copy(5, 100).Copy(105, 38), true, true},
        {"the basis sent as literals", DiffOver{file}.LiteralOf(0, 70000).LiteralOf(70000, 100000), true, true},
        {"a literal between blocks in place", DiffOver{file}.Copy(0, 2).LiteralOf(2 * B, 3 * B).Copy(3, 140), true,
         true},
        {"an equal block from elsewhere", DiffOver{file}.Copy(0, 9).Copy(3, 1).Copy(10, 133), true, true},
        {"a different block from elsewhere", DiffOver{file}.Copy(0, 9).Copy(4, 1).Copy(10, 133), true, false},
        {"the last byte differs", DiffOver{file}.Copy(0, 142).Literal(lastFlipped), true, false},
        {"shorter than the basis", DiffOver{file}.Copy(0, 142), true, false},
        {"longer than the basis", DiffOver{file}.Copy(0, 143).Literal(Bytes(10, 0x61)), true, false},
        {"the partial file's bytes, then the older file's", DiffOver{composite}.LiteralOf(0, 100000), false, true},
        {"blocks in place over both files", DiffOver{composite}.Copy(0, 143), false, true},
        {"the older file's bytes where the partial file's are", DiffOver{file}.LiteralOf(0, 100000), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaRun run;
        // The larger of the two sizes, so that neither the longer output is refused for its size
        // nor the shorter one cut.
        const uint64_t expected = std::max<uint64_t>(c.diff.output.size(), file.size());
        run.Prepare(file, c.partialAlone ? nullptr : &file, c.partialAlone ? &file : &partialAhead, expected);
        ASSERT_EQ(CFileSyncDest::SendChecksums(run.destinationSocket, run.state), 0u);
        const Bytes wire = c.diff.Wire();
        run.toDestination.bytes.assign(wire.begin(), wire.end());
        // Preset to the opposite of the table's answer, so a ReadDiff that leaves it unset is
        // caught wherever the two flags agree.
        bool same = !c.isBasis;
        Bytes digest(32);
        ASSERT_EQ(CFileSyncDest::ReadDiff(run.destinationSocket, run.state, same, digest.data(), nullptr), 0u);
        run.outputFile.Close();
        EXPECT_TRUE(ReadFile(run.Path("output")) == c.diff.output);
        EXPECT_EQ(digest, Sha256Of(c.diff.output));
        EXPECT_EQ(run.state.outputIsBasis, c.isBasis);
        // `outputIsBasis` compares with the combined basis, `same` with the partial file. They
        // differ when an older file supplies the rest: the output can be the basis without being
        // the partial file.
        EXPECT_EQ(same, c.isBasis && c.partialAlone);
    }
}

// The checksum stream a destination sends for `basis` as one thread makes it: the geometry, each
// block's record, a status after every chunk of records; from block `failAt` on, a failed read: zero
// records to the chunk's end, status 2 and `code`.
Bytes ChecksumStreamOf(const Bytes& basis, uint32_t failAt = UINT32_MAX, uint32_t code = 0) {
    DeltaGeometry g;
    if (!DeltaBlockSize(basis.size(), g)) return {};
    uint8_t head[12];
    size_t headLength = DeltaVarintWrite(g.blockCount, false, head);
    headLength += DeltaVarintWrite(g.blockSize, false, head + headLength);
    headLength += DeltaVarintWrite(g.lastLength, false, head + headLength);
    Bytes out(head, head + headLength);
    for (uint32_t i = 0; i < g.blockCount; ++i) {
        if (i == failAt) {
            // The end of the chunk holding block i, or of the basis if that comes first. For i =
            // 4100 the chunk ends at 8192, so with 4262 blocks the zero records run from 4100 to
            // 4261, 162 of them. They keep the status byte where the source expects it.
            const uint32_t chunkEnd = std::min(g.blockCount, (i / kDeltaChunkBlocks + 1) * kDeltaChunkBlocks);
            out.insert(out.end(), static_cast<size_t>(chunkEnd - i) * kDeltaRecordSize, 0);
            out.push_back(2);
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(code >> (8 * b)));
            return out;
        }
        const uint64_t offset = uint64_t{i} * g.blockSize;
        // The last block is summed over the bytes it has, without padding.
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(g.blockSize, basis.size() - offset));
        const uint32_t weak = WeakChecksumInit(basis.data() + offset, n);
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(weak >> (8 * b)));
        uint8_t strong[kDeltaStrongSize];
        DeltaStrongSum(basis.data() + offset, n, strong);
        out.insert(out.end(), strong, strong + kDeltaStrongSize);
        // Status 0 closes a full chunk.
        if ((i + 1) % kDeltaChunkBlocks == 0) out.push_back(0);
    }
    // Closes a chunk that is not full. When the count is an exact multiple the loop has already
    // written the status, and a second one would be out of place.
    if (g.blockCount % kDeltaChunkBlocks != 0) out.push_back(0);
    return out;
}

// The destination's checksum stream is, byte for byte, the one a single thread makes from its basis
// (the partial file's bytes where it reaches, the old file's beyond), whether the blocks' sums are taken
// beside the reads, by the reading thread alone beside a helper that claims nothing, or for a small
// basis without a helper; records lost, repeated, reordered or summed over the wrong bytes, or a chunk's
// status out of place, change it. A read that fails midway still sends every record before it.
TEST(DeltaChecksumsConcurrentTest, TheChecksumStreamIsEveryBasisBlocksRecordInBlockOrder) {
    struct Case {
        const char* name;
        size_t oldSize;
        size_t partialSize;  // 0: no partial file
        int failingRead;     // the n-th read of the pass fails (one read a block); 0: none
    };
    // 4096 blocks of 704 bytes, 2883584 in all: the size at which the last record and the chunk's
    // end coincide.
    const size_t chunk = size_t{kDeltaChunkBlocks} * kDeltaMinBlock;
    const Case cases[] = {
        {"over a chunk, a short last block", 3000000, 0, 0},
        {"exactly a chunk of whole blocks", chunk, 0, 0},
        {"a partial file over part of the old one", 3000000, 1234567, 0},
        {"a partial file longer than the old one", 1500000, 2000003, 0},
        {"below a helper's size", 100000, 0, 0},
        {"a read failing in the second chunk", 3000000, 0, static_cast<int>(kDeltaChunkBlocks) + 5},
    };
    for (const Case& c : cases) {
        // Each case runs twice and must give the same stream, so the result cannot depend on how
        // the work was shared between threads.
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", beside a helper that claims nothing" : ""));
            const Bytes old = RandomBytes(c.oldSize, 11);
            const Bytes partial = RandomBytes(c.partialSize, 12);
            Bytes basis = old;
            // Lengthens the old file's bytes if the partial file is longer, then lays the partial
            // file over the front. What remains behind it is the old file's tail.
            basis.resize(std::max(old.size(), partial.size()));
            std::copy(partial.begin(), partial.end(), basis.begin());
            DeltaRun run;
            // The source's content plays no part here, as the checksum phase is the one that runs.
            run.Prepare(RandomBytes(1000, 13), &old, c.partialSize > 0 ? &partial : nullptr, 1000);
            BlockSummer::HoldHelpersForTesting(held);
            uint32_t result = 0;
            {
                std::optional<vesku::test::FileFaultGuard> fail;
                // Armed just before the call, after the test files have been written and opened,
                // so that the count covers the checksum pass. Leaving the block lifts the fault
                // before anything else is read.
                if (c.failingRead > 0) fail.emplace("read", c.failingRead, EIO);
                result = CFileSyncDest::SendChecksums(run.destinationSocket, run.state);
            }
            // The hold is shared beyond this run, so it is taken back before the checks.
            BlockSummer::HoldHelpersForTesting(false);
            const Bytes stream(run.toSource.bytes.begin(), run.toSource.bytes.end());
            if (c.failingRead == 0) {
                EXPECT_EQ(result, kDeltaDone);
                EXPECT_TRUE(stream == ChecksumStreamOf(basis));
            } else {
                EXPECT_NE(result, kDeltaDone);
                // The failing read is counted from 1 and blocks from 0, so read 4101 is block
                // 4100. The code in the stream has to be the one the call returned.
                EXPECT_TRUE(stream == ChecksumStreamOf(basis, static_cast<uint32_t>(c.failingRead - 1), result));
            }
            // SendChecksums must not return while a helper could still be working on its buffers,
            // even after a failed read.
            EXPECT_EQ(BlockSummer::RunningHelpersForTesting(), 0);
        }
    }
}

TEST(DeltaDestinationBasisTest, ABasisOutOfRangeIsRefusedWithStatus23) {
    // An empty basis and one a single byte below the smallest block, neither of which has a
    // geometry.
    for (size_t size : {size_t{0}, size_t{703}}) {
        SCOPED_TRACE(size);
        DeltaRun run;
        const Bytes basis = RandomBytes(size, 1);
        const Outcome o = run.Run(RandomBytes(2000, 2), &basis, nullptr);
        EXPECT_EQ(o.checksums, 23u);
        // A block count of 0 and then the code 23 in four bytes, the form that ReadChecksums takes
        // as the destination's own refusal.
        EXPECT_EQ(o.checksumStream, (Bytes{0x00, 0x17, 0x00, 0x00, 0x00}));
        EXPECT_EQ(o.source, 23u);
        // The source takes over the code and sends nothing back, because the destination is not
        // waiting for a diff.
        EXPECT_TRUE(o.diff.empty());
    }
}

}  // namespace
