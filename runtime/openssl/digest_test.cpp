/*
 * Checks the digest functions against known answers, then their behaviour around failures and the
 * logging of library errors. DigestOf runs one whole init, update and final, and the expected
 * values in kKnownAnswers serve several tests. The other tests drive a holder step by step to see
 * when its context is kept and when it is gone. The logging test fills the library's error queue
 * itself and reads the captured lines back.
 */
#include "runtime/openssl/digest.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "platform/base/last_error.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/system/error.h"

namespace {

using vesku::test::ToHex;

// Returns the digest as hex text, whose length follows from the length that final reports: 20
// bytes give 40 characters. The expectations do not stop the function, so a failing step shows up
// here and again in the caller's comparison.
std::string DigestOf(int type, const std::string& data) {
    JUXDigestHolder holder;
    EXPECT_TRUE(JUXDigestInit(&holder, type));
    EXPECT_TRUE(JUXDigestUpdate(&holder, data.size(), data.data()));
    // 64 bytes hold a SHA-512 digest, the longest of the offered types, so one buffer serves them
    // all.
    BYTE out[64];
    DWORD length = sizeof out;
    EXPECT_TRUE(JUXDigestFinal(out, &length, &holder));
    EXPECT_EQ(holder.context, nullptr);
    return ToHex(out, length);
}

// One digest type with the hex digests expected for the input "abc" and for no input at all.
struct KnownAnswer {
    int type;
    const char* abc;
    const char* empty;
};

// Published test vectors of each algorithm.
const KnownAnswer kKnownAnswers[] = {
    {kJUXDigestSha1, "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {kJUXDigestSha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {kJUXDigestSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {kJUXDigestSha384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {kJUXDigestSha512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac"
     "94fa54ca49f",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a"
     "5383"
     "27af927da3e"},
    {kJUXDigestMd5, "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
};

TEST(DigestTest, KnownAnswersForEveryOfferedType) {
    for (const KnownAnswer& answer : kKnownAnswers) {
        SCOPED_TRACE(answer.type);
        EXPECT_EQ(DigestOf(answer.type, "abc"), answer.abc);
        // The empty string reaches update with length 0, so this also checks that a digest fed no
        // bytes can still be finished.
        EXPECT_EQ(DigestOf(answer.type, ""), answer.empty);
    }
}

TEST(DigestTest, SplitUpdatesEqualOneUpdate) {
    std::string data(1000, '\0');
    // The cast keeps the low byte, so the values run through all 256 bytes before they repeat;
    // swapped or skipped pieces would change the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    for (const KnownAnswer& answer : kKnownAnswers) {
        JUXDigestHolder holder;
        ASSERT_TRUE(JUXDigestInit(&holder, answer.type));
        // The pieces end at 0, 1, 64, 128, 193 and 1000. They cross and exactly meet the 64-byte
        // blocks of MD5, SHA-1 and SHA-256 and the 128-byte blocks of SHA-384 and SHA-512, where a
        // library has to buffer input between updates.
        size_t pieces[] = {0, 1, 63, 64, 65, 807};
        size_t offset = 0;
        for (size_t piece : pieces) {
            ASSERT_TRUE(JUXDigestUpdate(&holder, piece, data.data() + offset));
            offset += piece;
        }
        ASSERT_EQ(offset, data.size());
        BYTE out[64];
        DWORD length = sizeof out;
        ASSERT_TRUE(JUXDigestFinal(out, &length, &holder));
        EXPECT_EQ(ToHex(out, length), DigestOf(answer.type, data)) << answer.type;
    }
}

TEST(DigestTest, UnofferedTypesEmptyTheHolderAndFail) {
    // 0, 8 and -1 lie outside the enum's values 1 to 7; kJUXDigestSha lies inside them but has no
    // method.
    for (int type : {int{kJUXDigestSha}, 0, 8, -1}) {
        JUXDigestHolder holder;
        // Starts from a working digest, so the null context below proves that the failing init
        // removed it.
        ASSERT_TRUE(JUXDigestInit(&holder, kJUXDigestSha256));
        EXPECT_FALSE(JUXDigestInit(&holder, type)) << type;
        EXPECT_EQ(holder.context, nullptr);
        EXPECT_FALSE(JUXDigestUpdate(&holder, 3, "abc"));
        BYTE out[64];
        DWORD length = sizeof out;
        EXPECT_FALSE(JUXDigestFinal(out, &length, &holder));
    }
}

TEST(DigestTest, FinalWithShortRoomReportsTheSizeAndKeepsTheContext) {
    JUXDigestHolder holder;
    ASSERT_TRUE(JUXDigestInit(&holder, kJUXDigestSha256));
    ASSERT_TRUE(JUXDigestUpdate(&holder, 3, "abc"));
    BYTE out[32];
    // Deliberately less than the 32 bytes of out: the room is what length says, not what the
    // buffer has.
    DWORD length = 16;
    EXPECT_FALSE(JUXDigestFinal(out, &length, &holder));
    EXPECT_EQ(length, 32u);
    // length now holds the reported 32, so the same variable passes as room on the second call.
    EXPECT_TRUE(JUXDigestFinal(out, &length, &holder));
    // Index 2 is the SHA-256 row; reordering the table would break this line.
    EXPECT_EQ(ToHex(out, length), kKnownAnswers[2].abc);
}

// A digest abandoned half-way gives its context back; freeing an empty holder (or none) is harmless, and
// the holder can start a new digest afterwards.
TEST(DigestTest, ContextFreeEmptiesTheHolderAndAllowsANewDigest) {
    JUXDigestHolder holder;
    ASSERT_TRUE(JUXDigestInit(&holder, kJUXDigestSha256));
    ASSERT_TRUE(JUXDigestUpdate(&holder, 3, "abc"));
    JUXDigestContextFree(&holder);
    EXPECT_EQ(holder.context, nullptr);
    EXPECT_FALSE(JUXDigestUpdate(&holder, 3, "abc"));
    JUXDigestContextFree(&holder);
    JUXDigestContextFree(nullptr);
    ASSERT_TRUE(JUXDigestInit(&holder, kJUXDigestSha256));
    ASSERT_TRUE(JUXDigestUpdate(&holder, 3, "abc"));
    BYTE out[32];
    DWORD length = sizeof out;
    ASSERT_TRUE(JUXDigestFinal(out, &length, &holder));
    EXPECT_EQ(ToHex(out, length), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, LogOpenSSLErrorWritesEveryQueuedErrorThenSetsTheLastError) {
    vesku::test::CaptureLog capture;
    // Errors left in this thread's queue by earlier work would add lines and shift the positions.
    ERR_clear_error();
    ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    SetLastError(0);
    JUXLogOpenSSLError("Cannot decrypt.");
    std::vector<vesku::test::CapturedLine> lines = vesku::test::TakeLines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, JUX_LOG_ERROR);
    EXPECT_EQ(lines[0].tag, "RSA");
    // Only the start of the text is compared, since the library's own wording follows it. The
    // positions show that the older error is logged first.
    EXPECT_EQ(lines[0].message.rfind("Cannot decrypt. (1):error:", 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[1].message.rfind("Cannot decrypt. (2):error:", 0), 0u) << lines[1].message;
    EXPECT_EQ(GetLastError(), JUX_E_SSL_LIBRARY);
    EXPECT_EQ(ERR_peek_error(), 0u);

    JUXLogOpenSSLError("Cannot sign.");
    lines = vesku::test::TakeLines(capture);
    // One line, because the queue was emptied by the first call.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Cannot sign. (no OpenSSL errors)");
}

}  // namespace
