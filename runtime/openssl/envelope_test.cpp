/*
 * Checks the sealed envelope through its public functions: sizes, round trips, randomness, and
 * refusal of altered input. The helpers Key, Seal and Open wrap the calls in vectors, so that a
 * test can seal, change bytes and open again. Byte offsets in the tests follow the layout version,
 * IV, ciphertext, salt, MAC. One test replaces the random source to make sealing fail, and the
 * last looks at the contexts and lengths directly.
 */
#include "runtime/openssl/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/system/random.h"
#include "tests/support/random_double.h"

namespace {

// Steps of 3 give 32 different bytes, so a misplaced or shortened key would show; seed 7 starts 7,
// 10, 13.
std::vector<BYTE> Key(BYTE seed) {
    std::vector<BYTE> key(kJUXEnvelopeKeyLength);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(seed + i * 3);
    return key;
}

std::vector<BYTE> Bytes(const TJUXByteBuffer& buffer) {
    return std::vector<BYTE>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

std::vector<BYTE> Seal(const std::vector<BYTE>& key, const std::vector<BYTE>& plaintext) {
    TJUXByteBuffer out;
    EXPECT_TRUE(JUXSealEnvelope(key.data(), &out, plaintext.data(), plaintext.size()));
    return Bytes(out);
}

// Opens; a failure must leave the output empty.
bool Open(const std::vector<BYTE>& key, const std::vector<BYTE>& envelope, std::vector<BYTE>* plaintext) {
    TJUXByteBuffer out;
    // Leftover content in the output proves that a failed open really empties it instead of
    // leaving it untouched.
    BYTE stale[5] = {1, 2, 3, 4, 5};
    out.Append(5, stale);
    bool ok = JUXOpenEnvelope(key.data(), envelope.empty() ? nullptr : envelope.data(), &out, envelope.size());
    if (!ok) {
        EXPECT_EQ(out.GetLength(), 0);
    }
    *plaintext = Bytes(out);
    return ok;
}

TEST(EnvelopeTest, SizesFollowThePaddedPlaintextAndRoundTrip) {
    std::vector<BYTE> key = Key(7);
    // Each size is 81 plus the padded length. 15 pads to 16 and gives 97, 16 needs a whole extra
    // block and gives 113, and 100 pads to 112 and gives 193.
    struct Case {
        size_t length;
        size_t size;
    } cases[] = {{0, 97}, {1, 97}, {15, 97}, {16, 113}, {17, 113}, {32, 129}, {100, 193}};
    for (const Case& c : cases) {
        std::vector<BYTE> plaintext(c.length);
        for (size_t i = 0; i < c.length; ++i) plaintext[i] = static_cast<BYTE>(i ^ 0x5a);
        std::vector<BYTE> envelope = Seal(key, plaintext);
        ASSERT_EQ(envelope.size(), c.size) << c.length;
        EXPECT_EQ(envelope[0], 0x01);
        std::vector<BYTE> opened;
        ASSERT_TRUE(Open(key, envelope, &opened)) << c.length;
        EXPECT_EQ(opened, plaintext);
    }
}

TEST(EnvelopeTest, TwoSealsDifferInEveryRandomPart) {
    std::vector<BYTE> key = Key(1);
    std::vector<BYTE> plaintext(16, 0x42);
    std::vector<BYTE> a = Seal(key, plaintext);
    std::vector<BYTE> b = Seal(key, plaintext);
    ASSERT_EQ(a.size(), 113u);
    ASSERT_EQ(b.size(), 113u);
    // 16 plaintext bytes pad to 32, which puts the salt at 17 + 32 = 49 and the MAC at 81.
    struct Part {
        const char* name;
        size_t offset;
        size_t length;
    } parts[] = {{"IV", 1, 16}, {"ciphertext", 17, 32}, {"salt", 49, 32}, {"MAC", 81, 32}};
    for (const Part& part : parts) {
        EXPECT_NE(std::vector<BYTE>(a.begin() + part.offset, a.begin() + part.offset + part.length),
                  std::vector<BYTE>(b.begin() + part.offset, b.begin() + part.offset + part.length))
            << part.name;
    }
}

TEST(EnvelopeTest, TamperingTruncationAndWrongKeysFailWithEmptyOutput) {
    std::vector<BYTE> key = Key(9);
    std::vector<BYTE> envelope = Seal(key, std::vector<BYTE>(20, 0x33));
    ASSERT_EQ(envelope.size(), 113u);
    std::vector<BYTE> opened;
    // One bit in each part: version, IV, ciphertext (first and last block), salt, MAC.
    for (size_t offset : {0, 1, 16, 17, 48, 49, 80, 81, 112}) {
        std::vector<BYTE> changed = envelope;
        // A changed version byte is refused before any key is used; the other offsets reach the
        // MAC comparison and fail there.
        changed[offset] ^= 0x01;
        EXPECT_FALSE(Open(key, changed, &opened)) << offset;
    }
    // Truncations, the bare overhead, and lengths off the 16-byte grid.
    for (size_t length : {0, 1, 17, 80, 81, 96, 112}) {
        std::vector<BYTE> cut(envelope.begin(), envelope.begin() + length);
        // These all fail on length alone: 96 and 112 leave 15 and 31 bytes after the overhead,
        // which are not whole blocks.
        EXPECT_FALSE(Open(key, cut, &opened)) << length;
    }
    std::vector<BYTE> longer = envelope;
    // 114 bytes leave 33 after the overhead, again off the grid.
    longer.push_back(0);
    EXPECT_FALSE(Open(key, longer, &opened));
    std::vector<BYTE> other = key;
    // A single key bit gives another derived MAC key, so the wrong key is noticed before
    // decryption.
    other[31] ^= 0x80;
    EXPECT_FALSE(Open(other, envelope, &opened));
    // The untouched envelope still opens, so the refusals above came from the changes.
    EXPECT_TRUE(Open(key, envelope, &opened));
}

TEST(EnvelopeTest, SealFailsWhenTheRandomSourceFails) {
    vesku::test::RandomDouble random;
    random.FailWith(5);
    JUXRandomPoolResetForTesting();  // bytes drawn before the double was installed must not serve the seal
    std::vector<BYTE> key = Key(3);
    TJUXByteBuffer out;
    BYTE plaintext[4] = {1, 2, 3, 4};
    // The IV is the first thing drawn, so the seal stops before anything is encrypted.
    EXPECT_FALSE(JUXSealEnvelope(key.data(), &out, plaintext, sizeof plaintext));
    EXPECT_EQ(out.GetLength(), 0);
}

TEST(EnvelopeTest, KeysKnowOnlyVersionOne) {
    JUXEnvelopeKeys keys;
    // An unknown version is refused before any context is made, so the same keys can be used for
    // the next call.
    EXPECT_FALSE(JUXEnvelopeKeysInit(0x02, &keys, true));
    ASSERT_TRUE(JUXEnvelopeKeysInit(0x01, &keys, false));
    EXPECT_EQ(keys.keyLength, 32u);
    EXPECT_EQ(keys.blockSize, 16u);
    EXPECT_EQ(keys.ivLength, 16u);
    EXPECT_EQ(keys.macLength, 32u);
    EXPECT_EQ(keys.saltLength, 32u);
    JUXEnvelopeKeysFree(&keys);
    EXPECT_EQ(keys.cipher.context, nullptr);
}

}  // namespace
