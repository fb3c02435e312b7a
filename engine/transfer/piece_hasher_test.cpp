#include "engine/transfer/piece_hasher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/random_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using vesku::test::RandomBytes;

Bytes Sha256Of(const uint8_t* data, size_t n) {
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data, n, out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

// The digest is the one of the whole stream, in order, however it is cut into pieces and whether or not
// a helper hashes it. Each piece is given from memory the caller overwrites as soon as Add returns: a
// hasher that read the caller's memory later would get another digest (and a race). Beside a helper
// that claims nothing, the owner must hash every batch itself when it needs the batch again: one
// refilled before it was hashed, or a batch lost or taken out of order, changes the digest.
TEST(PieceHasherConcurrentTest, TheDigestIsTheWholeStreamsWhateverThePiecesAndThreads) {
    enum class Mode { kHelper, kHeldHelper, kOwner };
    const size_t batch = PieceHasher::kBatchSize;
    struct Case {
        const char* name;
        size_t size;
        std::function<size_t(size_t index)> piece;  // the size of the index-th piece
    };
    const Case cases[] = {
        {"pieces of 64 KiB", 6 * batch + 123, [](size_t) { return size_t{65536}; }},
        {"a batch and a byte at a time", 6 * batch + 5, [=](size_t) { return batch + 1; }},
        {"uneven pieces, some empty", 3 * batch + 77, [](size_t i) { return (i * 7919) % 30011; }},
        {"one piece longer than every batch together", (PieceHasher::kBatches + 2) * batch + 9,
         [](size_t) { return SIZE_MAX; }},
        {"exactly the batches", PieceHasher::kBatches * batch, [=](size_t) { return batch; }},
        {"nothing", 0, [](size_t) { return size_t{1}; }},
    };
    for (const Case& c : cases) {
        const Bytes data = RandomBytes(c.size, 3);
        const Bytes expected = Sha256Of(data.data(), data.size());
        for (const Mode mode : {Mode::kHelper, Mode::kHeldHelper, Mode::kOwner}) {
            SCOPED_TRACE(std::string(c.name) + (mode == Mode::kHelper       ? ", on a helper"
                                                : mode == Mode::kHeldHelper ? ", beside a helper that claims nothing"
                                                                            : ", on the owner's thread"));
            PieceHasher::HoldHelpersForTesting(mode == Mode::kHeldHelper);
            PieceHasher hasher;
            if (mode != Mode::kOwner) {
                ASSERT_TRUE(hasher.StartHelper());
            }
            Bytes scratch;
            size_t index = 0;
            for (size_t at = 0; at < data.size(); ++index) {
                const size_t n = std::min(c.piece(index), data.size() - at);
                scratch.assign(data.begin() + static_cast<ptrdiff_t>(at),
                               data.begin() + static_cast<ptrdiff_t>(at + n));
                hasher.Add(scratch.data(), n);
                std::fill(scratch.begin(), scratch.end(), 0xEE);
                at += n;
            }
            Bytes digest(32);
            hasher.Final(digest.data());
            EXPECT_EQ(digest, expected);
        }
    }
    PieceHasher::HoldHelpersForTesting(false);
}

// An owner that gives up midway (an error, a cancel) ends its helper with batches still queued: the
// helper leaves its loop and is joined, and nothing it would still hash is touched afterwards.
TEST(PieceHasherConcurrentTest, AHasherGivenUpMidwayEndsItsHelper) {
    const Bytes data = RandomBytes(3 * PieceHasher::kBatches * PieceHasher::kBatchSize, 4);
    const int started = PieceHasher::StartedHelpersForTesting();
    for (const size_t added : {size_t{0}, size_t{1}, data.size() / 2, data.size()}) {
        SCOPED_TRACE(added);
        {
            PieceHasher hasher;
            ASSERT_TRUE(hasher.StartHelper());
            hasher.Add(data.data(), added);
        }
        EXPECT_EQ(PieceHasher::RunningHelpersForTesting(), 0);
    }
    EXPECT_EQ(PieceHasher::StartedHelpersForTesting(), started + 4);
}

}  // namespace
