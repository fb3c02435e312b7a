/*
 * Checks the cipher stream from outside, by the bytes that cross it, its return values and its
 * recorded errors. Plaintext comes from a fixed byte pattern and passes through a stream placed
 * over a memory buffer or a scripted inner stream, and the result is compared with the original or
 * with what OpenSSL makes of the same key and IV. Two set-ups recur: InitWithKey, where a random
 * IV travels in the stream and the ciphertext cannot be predicted, and caller-set contexts with a
 * fixed IV, where it can. The later tests cover failing inner streams, the order of Shutdown and
 * Close, and refused set-ups.
 */
#include "runtime/io/cipher_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/scripted_stream.h"
#include "runtime/system/random.h"
#include "tests/support/capture_log.h"
#include "tests/support/random_double.h"

namespace {

using vesku::test::ScriptedStream;

// The limit handed to the memory sink, 2^31 - 1 bytes. The largest ciphertext written there is 1
// MiB plus 32 bytes, so the limit never decides a result.
constexpr DWORD kNoLimit = 0x7FFFFFFF;

// Any type other than the 256 and 192 ones gets 16, unknown types included, so the test of invalid
// types passes its own key lengths instead of calling this.
size_t KeyLength(int type) { return type == kJUXCipherAes256Cbc ? 32 : type == kJUXCipherAes192Cbc ? 24 : 16; }

// Gives the same bytes for the same length and seed, so a failure can be repeated. The i >> 8 term
// keeps neighbouring 256-byte runs apart: byte 0 is seed, byte 256 is seed + 1 and byte 16384 is
// seed + 64, so a 16 KiB chunk that is repeated, lost or swapped shows up in a comparison. The
// pattern repeats only after 64 KiB.
std::vector<BYTE> Pattern(size_t length, BYTE seed) {
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 31 + seed + (i >> 8));
    return bytes;
}

// Long enough for the largest key; the shorter ciphers use its first 24 or 16 bytes.
const std::vector<BYTE> kKey = Pattern(32, 7);
const std::vector<BYTE> kIV = Pattern(16, 99);

// The library's own one-shot CBC, the oracle for what the stream produces with a caller-set IV.
std::vector<BYTE> OneShot(int type, const std::vector<BYTE>& plaintext, bool encrypt, bool padding = true) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, JUXCipherMethod(type), nullptr, kKey.data(), kIV.data(), encrypt ? 1 : 0), 1);
    // With padding off, the input must be a whole number of blocks or the final call fails. Tests
    // use this form to build ciphertext whose last block decrypts to an ending of their choice.
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // Padding adds between 1 and 16 bytes, so one spare block is enough: 16 bytes of plaintext
    // become 32.
    std::vector<BYTE> out(plaintext.size() + 16);
    int n = 0, last = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + last));
    return out;
}

// A context of `type` with the test key and, unless `withIV` is false, the test IV.
void MakeContext(JUXCipherContextHolder* holder, int type, bool encrypt, bool withIV = true) {
    // A failed ASSERT returns from this helper only, and the caller carries on with the failure
    // recorded. ASSERT also needs a function that returns void, which is why the context comes
    // back through the holder.
    ASSERT_TRUE(JUXCipherContextCreate(holder, type, encrypt));
    ASSERT_TRUE(JUXCipherContextSetKey(KeyLength(type), holder, kKey.data()));
    if (withIV) {
        ASSERT_TRUE(JUXCipherContextSetIV(16, holder, kIV.data()));
    }
}

// Sets `stream` up: with the IV in the stream through InitWithKey, else with owned caller-set contexts.
bool InitStream(CJUXCipherStream* stream, int type, bool ivInStream) {
    if (ivInStream) return stream->InitWithKey(type, kKey.data(), KeyLength(type));
    JUXCipherContextHolder encrypt, decrypt;
    MakeContext(&encrypt, type, true);
    MakeContext(&decrypt, type, false);
    // Ownership has to pass to the stream here, because both holders are local and go away on
    // return while the caller keeps using the stream.
    return stream->Init(true, false, &encrypt, &decrypt);
}

std::vector<BYTE> ToVector(const TJUXByteBuffer& buffer) {
    return std::vector<BYTE>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// One Write and one Close through a fresh stream. The buffer and the sink are declared before the
// stream, so they are still there when it is destroyed.
std::vector<BYTE> Encrypt(int type, bool ivInStream, const std::vector<BYTE>& plaintext) {
    TJUXByteBuffer out;
    CJUXMemoryStream sink;
    sink.SetWriteBuffer(&out, kNoLimit);
    CJUXCipherStream stream(&sink);
    EXPECT_TRUE(InitStream(&stream, type, ivInStream));
    DWORD count = 0;
    EXPECT_TRUE(stream.Write(plaintext.data(), static_cast<DWORD>(plaintext.size()), &count));
    EXPECT_EQ(count, plaintext.size());
    // Close has to come before the buffer is read, since the padded final block goes out only
    // then. For 20 bytes of plaintext, the second of the two blocks would otherwise be missing.
    EXPECT_TRUE(stream.Close());
    return ToVector(out);
}

// Reads `stream` to its end in reads of `piece` bytes; false when a read fails.
bool ReadToEnd(CJUXStream* stream, std::vector<BYTE>* out, DWORD piece = 5000) {
    // A successful read of zero bytes means the end, so the stream must never report zero while
    // more is to come. Bytes delivered before a failing read stay in `out`, and the tests of
    // refused ciphertext check them.
    std::vector<BYTE> buffer(piece);
    for (;;) {
        DWORD count = 0;
        if (!stream->Read(buffer.data(), piece, &count)) return false;
        if (count == 0) return true;
        out->insert(out->end(), buffer.begin(), buffer.begin() + count);
    }
}

bool Decrypt(int type, bool ivInStream, const std::vector<BYTE>& ciphertext, std::vector<BYTE>* plaintext) {
    CJUXMemoryStream source;
    source.SetReadData(ciphertext.data(), static_cast<DWORD>(ciphertext.size()));
    CJUXCipherStream stream(&source);
    EXPECT_TRUE(InitStream(&stream, type, ivInStream));
    return ReadToEnd(&stream, plaintext);
}

// Padding is always added, so a plaintext on the block grid grows by a whole block: 15 bytes give
// 16, 16 give 32, and 48 with the IV in front. Empty plaintext is the exception, with no padding
// block and no IV.
size_t CiphertextLength(size_t plaintext, bool ivInStream) {
    if (plaintext == 0) return 0;
    return (ivInStream ? 16 : 0) + (plaintext / 16 + 1) * 16;
}

TEST(CipherStreamTest, RoundTripsEveryCipherSizeAndIVMode) {
    // The sizes sit on and beside the two boundaries that matter, the 16-byte block and the
    // 16384-byte chunk; 1 << 20 runs through 64 full chunks.
    const size_t sizes[] = {0, 1, 15, 16, 17, 16383, 16384, 16385, 1 << 20};
    for (int type : {kJUXCipherAes256Cbc, kJUXCipherAes192Cbc, kJUXCipherAes128Cbc}) {
        for (bool ivInStream : {true, false}) {
            for (size_t size : sizes) {
                SCOPED_TRACE(::testing::Message()
                             << "type " << type << " iv in stream " << ivInStream << " size " << size);
                std::vector<BYTE> plaintext = Pattern(size, static_cast<BYTE>(type));
                std::vector<BYTE> ciphertext = Encrypt(type, ivInStream, plaintext);
                ASSERT_EQ(ciphertext.size(), CiphertextLength(size, ivInStream));
                // A random IV makes the ciphertext unpredictable, so only the caller-set form is
                // compared byte for byte. Size 0 is left out because the library would produce a
                // lone padding block where the stream produces nothing.
                if (!ivInStream && size > 0) {
                    EXPECT_EQ(ciphertext, OneShot(type, plaintext, true));
                }
                std::vector<BYTE> back;
                ASSERT_TRUE(Decrypt(type, ivInStream, ciphertext, &back));
                EXPECT_EQ(back, plaintext);
            }
        }
    }
}

TEST(CipherStreamTest, SixteenBytesBecomeIVDataBlockAndPaddingBlock) {
    std::vector<BYTE> plaintext = Pattern(16, 1);
    std::vector<BYTE> first = Encrypt(kJUXCipherAes256Cbc, true, plaintext);
    std::vector<BYTE> second = Encrypt(kJUXCipherAes256Cbc, true, plaintext);
    ASSERT_EQ(first.size(), 48u);
    EXPECT_NE(std::vector<BYTE>(first.begin(), first.begin() + 16),
              std::vector<BYTE>(second.begin(), second.begin() + 16))
        << "every stream draws a fresh IV";

    // The IV ahead of the ciphertext is the one the blocks were chained from.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The first 16 bytes of the stream's output serve as the IV here. If the stream sent a
    // different IV from the one it encrypted with, the comparison of the 32 bytes after it would
    // fail.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), first.data()), 1);
    std::vector<BYTE> expected(48);
    int n = 0, last = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, plaintext.data(), 16), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::vector<BYTE>(first.begin() + 16, first.end()),
              std::vector<BYTE>(expected.begin(), expected.begin() + 32));
}

TEST(CipherStreamTest, WritesInOddPiecesGiveTheOneShotCiphertext) {
    std::vector<BYTE> plaintext = Pattern(40000, 3);
    TJUXByteBuffer out;
    CJUXMemoryStream sink;
    sink.SetWriteBuffer(&out, kNoLimit);
    CJUXCipherStream stream(&sink);
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes128Cbc, false));
    for (size_t at = 0; at < plaintext.size();) {
        // The pieces come out as 17000, 5, 5, 17000, 5, 5 and 5980 bytes. A piece of 17000 is
        // larger than one chunk and must be split, while one of 5 is smaller than a block, so the
        // cipher has to carry a partial block from one Write to the next.
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(at % 7 == 0 ? 17000 : 5, plaintext.size() - at));
        DWORD count = 0;
        ASSERT_TRUE(stream.Write(plaintext.data() + at, piece, &count));
        ASSERT_EQ(count, piece);
        at += piece;
    }
    ASSERT_TRUE(stream.Close());
    EXPECT_EQ(ToVector(out), OneShot(kJUXCipherAes128Cbc, plaintext, true));
}

TEST(CipherStreamTest, EmptyPlaintextWritesNothingAndReadsBackEmptyInBothIVModes) {
    for (bool ivInStream : {true, false}) {
        SCOPED_TRACE(ivInStream);
        std::vector<BYTE> ciphertext = Encrypt(kJUXCipherAes256Cbc, ivInStream, {});
        // The IV goes out only ahead of the first ciphertext, so without plaintext there is none.
        // On the way back, an inner stream without a single byte counts as an empty plaintext,
        // while one that ends after even one byte of the IV is an error.
        EXPECT_TRUE(ciphertext.empty());
        std::vector<BYTE> back;
        EXPECT_TRUE(Decrypt(kJUXCipherAes256Cbc, ivInStream, ciphertext, &back));
        EXPECT_TRUE(back.empty());
    }
}

TEST(CipherStreamTest, BadPaddingFailsAtTheEndAfterTheEarlierBlocks) {
    vesku::test::CaptureLog log;
    std::vector<BYTE> plaintext = Pattern(48, 5);
    plaintext[47] = 0;  // no valid padding ends in a zero byte
    // The 48 bytes are encrypted without added padding, so the zero byte stands where the
    // decrypting side expects the padding length.
    std::vector<BYTE> ciphertext = OneShot(kJUXCipherAes256Cbc, plaintext, true, false);
    ScriptedStream inner;
    inner.AddRead(ciphertext);
    CJUXCipherStream stream(&inner);
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, false));
    BYTE buffer[100];
    DWORD count = 0;
    ASSERT_TRUE(stream.Read(buffer, sizeof buffer, &count));
    // Until the inner stream ends, the cipher cannot tell whether the latest whole block is the
    // final one, so it holds that block back: 48 bytes of ciphertext give 32 bytes now.
    ASSERT_EQ(count, 32u);
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 32), std::vector<BYTE>(plaintext.begin(), plaintext.begin() + 32));
    // This read meets the inner end, and only then is the held block's padding checked. The
    // failure delivers nothing from that block and sets the count to zero.
    EXPECT_FALSE(stream.Read(buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(stream.GetLastError(), JUX_E_UNEXPECTED);
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre("Error in Read. Cannot decrypt final data."));
}

TEST(CipherStreamTest, IVArrivingOneByteAtATimeIsCompleted) {
    std::vector<BYTE> plaintext = Pattern(100, 8);
    std::vector<BYTE> ciphertext = Encrypt(kJUXCipherAes192Cbc, true, plaintext);
    ScriptedStream inner;
    // The IV is complete only after sixteen inner reads. A stream that answered with a successful
    // zero count in the meantime would look finished to ReadToEnd.
    inner.AddReadsOf(ciphertext, 1);
    CJUXCipherStream stream(&inner);
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes192Cbc, true));
    std::vector<BYTE> back;
    ASSERT_TRUE(ReadToEnd(&stream, &back));
    EXPECT_EQ(back, plaintext);
}

TEST(CipherStreamTest, InnerEndInsideTheIVOrRightAfterItFails) {
    std::vector<BYTE> ciphertext = Encrypt(kJUXCipherAes256Cbc, true, Pattern(20, 1));
    // The whole ciphertext is 48 bytes. Cuts at 1, 7 and 15 end inside the IV; a cut at 16 leaves
    // a complete IV without a block behind it, which is refused too, because a plaintext that
    // produces an IV also produces at least one block.
    for (size_t cut : {size_t{1}, size_t{7}, size_t{15}, size_t{16}}) {
        SCOPED_TRACE(cut);
        vesku::test::CaptureLog log;
        ScriptedStream inner;
        inner.AddReadsOf(std::vector<BYTE>(ciphertext.begin(), ciphertext.begin() + cut), 4);
        CJUXCipherStream stream(&inner);
        ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, true));
        std::vector<BYTE> back;
        EXPECT_FALSE(ReadToEnd(&stream, &back));
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(stream.GetLastError(), JUX_E_UNEXPECTED);
        EXPECT_THAT(log.Messages(), ::testing::ElementsAre("Error in Read. Cannot decrypt final data."));
    }
}

TEST(CipherStreamTest, CiphertextOffTheBlockGridFails) {
    std::vector<BYTE> ciphertext = OneShot(kJUXCipherAes256Cbc, Pattern(40, 2), true);
    // Leaves 47 of 48 bytes, two whole blocks and 15 bytes of a third, which the final step cannot
    // decrypt.
    ciphertext.pop_back();
    std::vector<BYTE> back;
    EXPECT_FALSE(Decrypt(kJUXCipherAes256Cbc, false, ciphertext, &back));
}

// What the library's one-shot CBC decryption with padding makes of `ciphertext` under the test key and IV:
// false when it refuses the final block.
bool LibraryDecrypts(const std::vector<BYTE>& ciphertext, std::vector<BYTE>* plaintext) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIV.data()), 1);
    // Decryption gets one block of spare room, as EVP_DecryptUpdate may need more space than its
    // input length.
    plaintext->assign(ciphertext.size() + 16, 0);
    int n = 0, last = 0;
    bool ok =
        EVP_DecryptUpdate(ctx, plaintext->data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, plaintext->data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A refusal clears the output, including blocks decrypted before the bad one, so callers can
    // compare this plaintext only when the result is true.
    plaintext->resize(ok ? static_cast<size_t>(n + last) : 0);
    return ok;
}

// Decrypts `ciphertext` (caller-set IV) arriving in inner reads of `innerPiece` bytes with reads of
// `readPiece` bytes: whether the stream reached its end without failing, and every byte it delivered.
bool StreamDecrypts(const std::vector<BYTE>& ciphertext, size_t innerPiece, DWORD readPiece,
                    std::vector<BYTE>* plaintext) {
    ScriptedStream inner;
    if (!ciphertext.empty()) inner.AddReadsOf(ciphertext, innerPiece);
    CJUXCipherStream stream(&inner);
    EXPECT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, false));
    return ReadToEnd(&stream, plaintext, readPiece);
}

TEST(CipherStreamTest, ReadsOfEverySizeFromOneToSeveralBlocksGiveThePlaintext) {
    // Reads up to one block go through the read output; longer ones decrypt straight into the caller's
    // buffer, whose last block is room the cipher may need, so every size near the block grid is covered.
    for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{47}, size_t{48}, size_t{100}}) {
        const std::vector<BYTE> plaintext = Pattern(size, 3);
        const std::vector<BYTE> ciphertext = Encrypt(kJUXCipherAes256Cbc, true, plaintext);
        // The inner pieces are the whole ciphertext at once, 7 bytes, which drift across the block
        // grid, exactly one block, and two blocks plus one byte.
        for (size_t innerPiece : {ciphertext.size(), size_t{7}, size_t{16}, size_t{33}}) {
            for (DWORD readPiece = 1; readPiece <= 5 * 16 + 1; ++readPiece) {
                SCOPED_TRACE(::testing::Message()
                             << "size " << size << " inner " << innerPiece << " read " << readPiece);
                ScriptedStream inner;
                inner.AddReadsOf(ciphertext, innerPiece);
                CJUXCipherStream stream(&inner);
                ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, true));
                std::vector<BYTE> back;
                ASSERT_TRUE(ReadToEnd(&stream, &back, readPiece));
                ASSERT_EQ(back, plaintext);
            }
        }
    }
}

TEST(CipherStreamTest, AStreamCutAtEveryOffsetReadsAsTheLibraryDecryptsIt) {
    // A cut off the block grid is refused, a cut on it is refused unless what is left happens to end in a
    // valid padding: in every case the stream agrees with the library's one-shot decryption, and what it
    // delivers before a refusal is a prefix of the plaintext, never a byte of the last (partial or refused) block.
    const std::vector<BYTE> plaintext = Pattern(100, 9);
    const std::vector<BYTE> whole = OneShot(kJUXCipherAes256Cbc, plaintext, true);
    // The whole ciphertext is 112 bytes. With this pattern only the full length is accepted: cuts
    // at 16, 32, 48, 64, 80 and 96 leave 218, 202, 186, 170, 154 and 138 as the last plaintext
    // byte, all above the highest valid padding length of 16.
    for (size_t cut = 1; cut <= whole.size(); ++cut) {
        const std::vector<BYTE> ciphertext(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<BYTE> expected;
        const bool libraryAccepts = LibraryDecrypts(ciphertext, &expected);
        for (size_t innerPiece : {cut, size_t{5}, size_t{16}}) {
            for (DWORD readPiece : {1u, 16u, 17u, 33u, 4096u}) {
                SCOPED_TRACE(::testing::Message() << "cut " << cut << " inner " << innerPiece << " read " << readPiece);
                vesku::test::CaptureLog log;
                std::vector<BYTE> back;
                const bool accepted = StreamDecrypts(ciphertext, innerPiece, readPiece, &back);
                ASSERT_EQ(accepted, libraryAccepts);
                if (accepted) {
                    ASSERT_EQ(back, expected);
                } else {
                    // The number of bytes in whole blocks before the last, partial or refused one.
                    // A cut at 47 or 48 allows 32 bytes, one at 49 allows 48. This is an upper
                    // bound only, as the stream may fail before it has handed over everything.
                    ASSERT_LE(back.size(), (cut - 1) / 16 * 16);
                    ASSERT_EQ(back, std::vector<BYTE>(plaintext.begin(),
                                                      plaintext.begin() + static_cast<std::ptrdiff_t>(back.size())));
                }
            }
        }
    }
}

TEST(CipherStreamTest, OnlyAValidPaddingIsAcceptedWhateverTheLastPlaintextByte) {
    // The last byte of the final block takes every value in turn, with the rest of the block as a valid
    // padding of that length would have it, or with the byte before the last one off by one.
    const std::vector<BYTE> body = Pattern(48, 11);
    for (int last = 0; last < 256; ++last) {
        for (bool consistent : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "last " << last << " consistent " << consistent);
            std::vector<BYTE> padded = body;
            for (int i = 0; i < 16; ++i) padded[32 + static_cast<size_t>(i)] = static_cast<BYTE>(last);
            // Changes the second-to-last byte of the block, the nearest one that a padding longer
            // than 1 also covers. For `last` 255 the value wraps to 0.
            if (!consistent) padded[46] = static_cast<BYTE>(last + 1);
            const std::vector<BYTE> ciphertext = OneShot(kJUXCipherAes256Cbc, padded, true, false);
            std::vector<BYTE> expected;
            const bool libraryAccepts = LibraryDecrypts(ciphertext, &expected);
            // A padding of length n needs n bytes of value n, with n from 1 to 16. A final byte of
            // 1 is accepted even with its neighbour changed, because byte 46 is then data and not
            // padding; with 2 the same change is refused.
            ASSERT_EQ(libraryAccepts, last >= 1 && last <= 16 && (consistent || last == 1));
            for (DWORD readPiece : {1u, 17u, 4096u}) {
                SCOPED_TRACE(readPiece);
                vesku::test::CaptureLog log;
                std::vector<BYTE> back;
                ASSERT_EQ(StreamDecrypts(ciphertext, ciphertext.size(), readPiece, &back), libraryAccepts);
                if (libraryAccepts) {
                    ASSERT_EQ(back, expected);
                    // The padding is stripped from the three blocks: a final byte of 4 leaves 44
                    // bytes, and 16 removes the whole last block and leaves 32.
                    ASSERT_EQ(back.size(), 48u - static_cast<size_t>(last));
                } else {
                    ASSERT_LE(back.size(), 32u);
                }
            }
        }
    }
}

TEST(CipherStreamTest, PeekThenReadDeliverTheSameBytesOnce) {
    std::vector<BYTE> plaintext = Pattern(50, 4);
    std::vector<BYTE> ciphertext = Encrypt(kJUXCipherAes256Cbc, true, plaintext);
    CJUXMemoryStream source;
    source.SetReadData(ciphertext.data(), static_cast<DWORD>(ciphertext.size()));
    CJUXCipherStream stream(&source);
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, true));
    BYTE peeked[10], read[10], rest[100];
    DWORD count = 0;
    // Peeked bytes are already decrypted and the cipher cannot go back, so the stream must keep
    // them for the Read that follows instead of transforming them again.
    ASSERT_TRUE(stream.Peek(peeked, 10, &count));
    ASSERT_EQ(count, 10u);
    EXPECT_TRUE(stream.Available());
    ASSERT_TRUE(stream.Read(read, 10, &count));
    ASSERT_EQ(count, 10u);
    EXPECT_EQ(std::vector<BYTE>(peeked, peeked + 10), std::vector<BYTE>(plaintext.begin(), plaintext.begin() + 10));
    EXPECT_EQ(std::vector<BYTE>(read, read + 10), std::vector<BYTE>(peeked, peeked + 10));
    std::vector<BYTE> tail;
    ASSERT_TRUE(ReadToEnd(&stream, &tail, sizeof rest));
    // The remaining 40 bytes follow on from the first Read, so the Peek neither consumed nor
    // repeated anything.
    EXPECT_EQ(tail, std::vector<BYTE>(plaintext.begin() + 10, plaintext.end()));
}

TEST(CipherStreamTest, DecryptingWriteSideWritesPlaintextAndChecksPaddingAtClose) {
    std::vector<BYTE> plaintext = Pattern(33000, 6);
    for (bool badPadding : {false, true}) {
        SCOPED_TRACE(badPadding);
        std::vector<BYTE> body = plaintext;
        // Both cases give 33008 bytes of ciphertext, 2063 blocks. The good one ends in eight
        // padding bytes of value 8, the bad one in eight zeros, so the padding is the only thing
        // that differs.
        if (badPadding) body.resize(33008, 0);  // block-aligned, ends in a zero byte
        std::vector<BYTE> ciphertext = OneShot(kJUXCipherAes256Cbc, body, true, !badPadding);
        ScriptedStream inner;
        CJUXCipherStream stream(&inner);
        JUXCipherContextHolder decrypt;
        MakeContext(&decrypt, kJUXCipherAes256Cbc, false);
        // A decrypting context is passed as the write holder: the context's own direction, not the
        // side it sits on, decides what Write does.
        ASSERT_TRUE(stream.Init(true, false, &decrypt, nullptr));
        EXPECT_EQ(decrypt.context, nullptr) << "an owning stream takes the context";
        for (size_t at = 0; at < ciphertext.size(); at += 1000) {
            DWORD piece = static_cast<DWORD>(std::min<size_t>(1000, ciphertext.size() - at)), count = 0;
            // The writes succeed in the bad case as well, since nothing marks a block as the last
            // one until Close.
            ASSERT_TRUE(stream.Write(ciphertext.data() + at, piece, &count));
            ASSERT_EQ(count, piece);
        }
        if (badPadding) {
            vesku::test::CaptureLog log;
            EXPECT_FALSE(stream.Close());
            // A failed final block leaves the inner stream open, so a download with bad padding is
            // not completed as if it were whole. The message names Write although Close set off
            // the final step.
            EXPECT_EQ(inner.CloseCalls(), 0);
            EXPECT_THAT(log.Messages(), ::testing::ElementsAre("Error in Write. Cannot decrypt final data."));
        } else {
            EXPECT_TRUE(stream.Close());
            EXPECT_EQ(inner.CloseCalls(), 1);
            EXPECT_EQ(inner.Written(), plaintext);
        }
    }
}

TEST(CipherStreamTest, DecryptingWriteSideTakesTheIVFromTheFirstBytesWritten) {
    std::vector<BYTE> plaintext = Pattern(70, 9);
    std::vector<BYTE> ciphertext = Encrypt(kJUXCipherAes256Cbc, true, plaintext);
    ScriptedStream inner;
    CJUXCipherStream stream(&inner);
    JUXCipherContextHolder decrypt;
    MakeContext(&decrypt, kJUXCipherAes256Cbc, false, false);
    ASSERT_TRUE(stream.Init(false, true, &decrypt, nullptr));
    // The 96 bytes go in as 32 writes of 3. The sixth carries the last IV byte and the first two
    // ciphertext bytes, so one write must be split between the IV and the cipher.
    for (size_t at = 0; at < ciphertext.size(); at += 3) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(3, ciphertext.size() - at)), count = 0;
        ASSERT_TRUE(stream.Write(ciphertext.data() + at, piece, &count));
        // Bytes taken as the IV count as written, even when a write yields no plaintext at all.
        ASSERT_EQ(count, piece);
    }
    ASSERT_TRUE(stream.Close());
    EXPECT_EQ(inner.Written(), plaintext);
    EXPECT_NE(decrypt.context, nullptr) << "a stream that does not own the context leaves it to the caller";
}

TEST(CipherStreamTest, EncryptingReadSideGivesTheCiphertextOfTheInnerStream) {
    std::vector<BYTE> plaintext = Pattern(20000, 2);
    ScriptedStream inner;
    inner.AddReadsOf(plaintext, 3000);
    CJUXCipherStream stream(&inner);
    JUXCipherContextHolder encrypt;
    MakeContext(&encrypt, kJUXCipherAes256Cbc, true);
    // The IV was set by MakeContext and is not random here, so the expected stream is known in
    // full: the 16 IV bytes, then 20016 bytes of ciphertext for 20000 of plaintext.
    ASSERT_TRUE(stream.Init(true, true, nullptr, &encrypt));
    std::vector<BYTE> ciphertext;
    ASSERT_TRUE(ReadToEnd(&stream, &ciphertext, 777));
    std::vector<BYTE> expected = kIV;
    std::vector<BYTE> body = OneShot(kJUXCipherAes256Cbc, plaintext, true);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(ciphertext, expected);
}

TEST(CipherStreamTest, InnerStreamTakingFewBytesPerWriteStillGetsEverything) {
    std::vector<BYTE> plaintext = Pattern(5000, 1);
    ScriptedStream inner;
    // An inner write that takes only part of its data is no failure. The 5008 bytes of ciphertext
    // need at least 1002 writes of 5, and the stream must go on from where each one stopped.
    inner.SetWriteCap(5);
    CJUXCipherStream stream(&inner);
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, false));
    DWORD count = 0;
    ASSERT_TRUE(stream.Write(plaintext.data(), static_cast<DWORD>(plaintext.size()), &count));
    ASSERT_TRUE(stream.Close());
    EXPECT_EQ(inner.Written(), OneShot(kJUXCipherAes256Cbc, plaintext, true));
}

TEST(CipherStreamTest, FailingInnerWriteFailsTheWriteAndLeavesTheErrorThere) {
    ScriptedStream inner;
    // The IV is 16 bytes long, so this limit lets it through and stops the ciphertext behind it.
    inner.FailWritesAfter(16, JUX_E_DISK_FULL);
    CJUXCipherStream stream(&inner);
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, true));
    std::vector<BYTE> plaintext = Pattern(100, 1);
    DWORD count = 0;
    EXPECT_FALSE(stream.Write(plaintext.data(), static_cast<DWORD>(plaintext.size()), &count));
    EXPECT_EQ(inner.GetLastError(), JUX_E_DISK_FULL);
    EXPECT_EQ(stream.GetLastError(), JUX_E_DISK_FULL);
    // The failure lasts. Once ciphertext has failed to go out, later blocks would follow a gap, so
    // further writes and the Close are refused as well.
    EXPECT_FALSE(stream.Write(plaintext.data(), 10, &count));
    EXPECT_FALSE(stream.Close());
}

TEST(CipherStreamTest, ShutdownFinishesOnceAndCloseAfterItOnlyClosesTheInnerStream) {
    ScriptedStream inner;
    CJUXCipherStream stream(&inner);
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, false));
    BYTE data[20] = {};
    DWORD count = 0;
    ASSERT_TRUE(stream.Write(data, sizeof data, &count));
    ASSERT_TRUE(stream.Shutdown());
    // The 20 bytes become two blocks, the second of them sent by Shutdown. The size is checked
    // again after Close, because a second final block would ruin the ciphertext.
    EXPECT_EQ(inner.Written().size(), 32u);
    EXPECT_FALSE(stream.Shutdown());
    EXPECT_FALSE(stream.Write(data, sizeof data, &count)) << "nothing goes after the final block";
    EXPECT_TRUE(stream.Close());
    EXPECT_FALSE(stream.Close());
    EXPECT_EQ(inner.ShutdownCalls(), 1);
    EXPECT_EQ(inner.CloseCalls(), 1);
    EXPECT_EQ(inner.Written().size(), 32u);
}

TEST(CipherStreamTest, InitialisationFailuresAndRefusals) {
    // Each row has a single cause of failure. The unknown types come with a 32-byte key, so the
    // length cannot be what is refused, and the wrong lengths come with known types. The two
    // causes record different codes.
    struct Case {
        const char* name;
        int type;
        size_t keyLength;
        DWORD code;
        const char* message;
    } cases[] = {
        {"aes-256 with a 16-byte key", kJUXCipherAes256Cbc, 16, JUX_E_INVALID_PARAMETER,
         "Error in Init. Invalid cipher key."},
        {"aes-192 with a 23-byte key", kJUXCipherAes192Cbc, 23, JUX_E_INVALID_PARAMETER,
         "Error in Init. Invalid cipher key."},
        {"unknown type", 4, 32, JUX_E_UNEXPECTED, "Error in Init. Cannot initialize ciphers."},
        {"type 0", 0, 32, JUX_E_UNEXPECTED, "Error in Init. Cannot initialize ciphers."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesku::test::CaptureLog log;
        ScriptedStream inner;
        CJUXCipherStream stream(&inner);
        EXPECT_FALSE(stream.InitWithKey(c.type, kKey.data(), c.keyLength));
        EXPECT_EQ(stream.GetLastError(), c.code);
        EXPECT_THAT(log.Messages(), ::testing::ElementsAre(c.message));
    }
}

TEST(CipherStreamTest, SecondInitIsRefused) {
    ScriptedStream inner;
    CJUXCipherStream stream(&inner);
    ASSERT_TRUE(stream.InitWithKey(kJUXCipherAes256Cbc, kKey.data(), 32));
    EXPECT_FALSE(stream.InitWithKey(kJUXCipherAes256Cbc, kKey.data(), 32));
    EXPECT_EQ(stream.GetLastError(), JUX_E_ALREADY_INITIALIZED);
    JUXCipherContextHolder encrypt;
    MakeContext(&encrypt, kJUXCipherAes256Cbc, true);
    // The refusal covers both ways of setting up, also when the second call uses the other one.
    // The holder must keep its context, or the caller would lose it to a stream that does not use
    // it.
    EXPECT_FALSE(stream.Init(true, false, &encrypt, nullptr));
    EXPECT_NE(encrypt.context, nullptr) << "a refused Init takes nothing";
}

TEST(CipherStreamTest, UninitialisedOrOneSidedStreamsRefuseTheMissingSide) {
    ScriptedStream inner;
    BYTE buffer[16] = {};
    DWORD count = 0;
    {
        CJUXCipherStream stream(&inner);
        EXPECT_FALSE(stream.Read(buffer, sizeof buffer, &count));
        EXPECT_EQ(stream.GetLastError(), JUX_E_UNEXPECTED);
    }
    {
        CJUXCipherStream stream(&inner);
        EXPECT_FALSE(stream.Write(buffer, sizeof buffer, &count));
        EXPECT_FALSE(stream.Close());
        EXPECT_EQ(stream.GetLastError(), JUX_E_UNEXPECTED);
    }
    {
        CJUXCipherStream stream(&inner);
        JUXCipherContextHolder encrypt, empty;
        // An empty holder and a null one both leave their side unusable, and a stream with neither
        // side is refused already in Init.
        EXPECT_FALSE(stream.Init(true, false, &empty, nullptr));
        MakeContext(&encrypt, kJUXCipherAes256Cbc, true);
        CJUXCipherStream writer(&inner);
        ASSERT_TRUE(writer.Init(true, false, &encrypt, nullptr));
        EXPECT_FALSE(writer.Read(buffer, sizeof buffer, &count));
        EXPECT_EQ(writer.GetLastError(), JUX_E_UNEXPECTED);
    }
}

TEST(CipherStreamTest, InitWithKeyFailsWhenTheRandomSourceFails) {
    vesku::test::RandomDouble random;
    random.FailWith(5);
    // The pool is reset after the double is told to fail and before the IV is drawn, so random
    // bytes gathered earlier cannot hide the failure.
    JUXRandomPoolResetForTesting();
    ScriptedStream inner;
    CJUXCipherStream stream(&inner);
    EXPECT_FALSE(stream.InitWithKey(kJUXCipherAes256Cbc, kKey.data(), 32));
    EXPECT_EQ(stream.GetLastError(), JUX_E_UNEXPECTED);
    BYTE data[4] = {};
    DWORD count = 0;
    EXPECT_FALSE(stream.Write(data, sizeof data, &count));
    // A failed set-up must leave no usable write side; otherwise data could go out without a
    // proper IV.
    EXPECT_TRUE(inner.Written().empty());
}

TEST(CipherStreamTest, WithoutAnInnerStreamOperationsFail) {
    CJUXCipherStream stream(nullptr);
    // Setting up needs only the key and the IV, so it succeeds without an inner stream. The
    // missing stream is reported by the first Write, even though its 4 bytes do not fill a block.
    ASSERT_TRUE(InitStream(&stream, kJUXCipherAes256Cbc, true));
    BYTE data[4] = {};
    DWORD count = 0;
    EXPECT_FALSE(stream.Write(data, sizeof data, &count));
    EXPECT_EQ(stream.GetLastError(), JUX_E_NO_FILTERED_STREAM);
    EXPECT_TRUE(stream.Available()) << "a failed stream answers at once";
}

}  // namespace
