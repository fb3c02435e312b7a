/*
 * Drives AES-CBC contexts through whole messages and checks the ciphertext, the refusals and the
 * sizes they report. The order is fixed: create the context with a direction, set key and IV in
 * either order, then update and finish. RunCipher does the last two steps, and its empty result
 * stands for a failure in either. The same key and IV go to a second context for decryption, since
 * a context works in one direction.
 */
#include "runtime/openssl/cipher_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/openssl/testdata/crypto_test_util.h"

namespace {

using vesku::test::FromHex;
using vesku::test::ToHex;

// Runs a whole message through a context; empty result on failure.
std::vector<BYTE> RunCipher(JUXCipherContextHolder* holder, const std::vector<BYTE>& input) {
    // Update asks for the input plus one block, and Final for another full block behind whatever
    // Update produced. With 16 bytes of plaintext this makes 48 bytes: Update writes 16 and leaves
    // 32 for Final.
    std::vector<BYTE> output(input.size() + 32);
    JUXCipherIo io{input.data(), output.data(), output.size()};
    if (!JUXCipherContextUpdate(&io, holder, input.size())) return {};
    // After the call, room no longer means available space but the bytes written, so it is where
    // Final continues.
    size_t produced = io.room;
    JUXCipherIo last{nullptr, output.data() + produced, output.size() - produced};
    if (!JUXCipherContextFinal(&last, holder)) return {};
    output.resize(produced + last.room);
    return output;
}

// NIST SP 800-38A F.2 first blocks (CBC), with the PKCS#7 block the context adds after them.
TEST(CipherContextTest, KnownAnswersForEachKeySizeAndKeyIvOrder) {
    struct Case {
        int type;
        const char* key;
        const char* firstBlock;
    } cases[] = {
        {kJUXCipherAes128Cbc, "2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
        {kJUXCipherAes192Cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "4f021db243bc633d7178183a9fa071e8"},
        {kJUXCipherAes256Cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
    };
    std::vector<BYTE> iv = FromHex("000102030405060708090a0b0c0d0e0f");
    std::vector<BYTE> plaintext = FromHex("6bc1bee22e409f96e93d7e117393172a");
    for (const Case& c : cases) {
        for (bool ivFirst : {false, true}) {
            // The trace number packs both loop variables: 31 is type 3 (AES-128) with the IV set
            // first.
            SCOPED_TRACE(c.type * 10 + ivFirst);
            std::vector<BYTE> key = FromHex(c.key);
            JUXCipherContextHolder encrypt;
            ASSERT_TRUE(JUXCipherContextCreate(&encrypt, c.type, true));
            EXPECT_EQ(JUXCipherContextIVLength(&encrypt), 16u);
            // With ivFirst false the call is skipped here and the IV is set after the key instead;
            // with it true, a success here makes the later call unnecessary.
            bool ivSet = ivFirst && JUXCipherContextSetIV(iv.size(), &encrypt, iv.data());
            ASSERT_TRUE(JUXCipherContextSetKey(key.size(), &encrypt, key.data()));
            ivSet = ivSet || JUXCipherContextSetIV(iv.size(), &encrypt, iv.data());
            ASSERT_TRUE(ivSet);
            std::vector<BYTE> ciphertext = RunCipher(&encrypt, plaintext);
            // A plaintext that fills its block still gets padding, so 16 bytes become one data
            // block and one whole padding block.
            ASSERT_EQ(ciphertext.size(), 32u);
            EXPECT_EQ(ToHex(ciphertext.data(), 16), c.firstBlock);

            JUXCipherContextHolder decrypt;
            ASSERT_TRUE(JUXCipherContextCreate(&decrypt, c.type, false));
            ASSERT_TRUE(JUXCipherContextSetKey(key.size(), &decrypt, key.data()));
            ASSERT_TRUE(JUXCipherContextSetIV(iv.size(), &decrypt, iv.data()));
            EXPECT_EQ(RunCipher(&decrypt, ciphertext), plaintext);
        }
    }
}

TEST(CipherContextTest, RefusesShortKeysShortIvsUnknownTypesAndEmptyHolders) {
    JUXCipherContextHolder holder;
    // The known types are 1 to 3, so 4 is the first number past them.
    EXPECT_FALSE(JUXCipherContextCreate(&holder, 4, true));
    EXPECT_EQ(holder.context, nullptr);
    BYTE key[32] = {};
    // The length is long enough for every type, so only the empty holder can cause this refusal.
    EXPECT_FALSE(JUXCipherContextSetKey(32, &holder, key));
    EXPECT_EQ(JUXCipherContextIVLength(&holder), 0u);

    ASSERT_TRUE(JUXCipherContextCreate(&holder, kJUXCipherAes256Cbc, true));
    EXPECT_FALSE(JUXCipherContextSetKey(16, &holder, key));
    EXPECT_FALSE(JUXCipherContextSetIV(15, &holder, key));
    // The array holds 32 bytes although 40 are announced; the call relies on the context reading
    // just the 32 that AES-256 uses.
    EXPECT_TRUE(JUXCipherContextSetKey(40, &holder, key)) << "longer keys use their first bytes";
    JUXCipherContextHolderFree(&holder);
    EXPECT_EQ(holder.context, nullptr);
}

TEST(CipherContextTest, RoomShortOfInputPlusBlockIsReported) {
    JUXCipherContextHolder holder;
    ASSERT_TRUE(JUXCipherContextCreate(&holder, kJUXCipherAes128Cbc, true));
    BYTE key[16] = {1};
    ASSERT_TRUE(JUXCipherContextSetKey(16, &holder, key));
    ASSERT_TRUE(JUXCipherContextSetIV(16, &holder, key));
    BYTE input[20] = {};
    BYTE output[64];
    // 20 bytes of input plus a 16-byte block need 36, so 35 is one short.
    JUXCipherIo io{input, output, 35};
    EXPECT_FALSE(JUXCipherContextUpdate(&io, &holder, sizeof input));
    EXPECT_EQ(io.room, 36u);
    // The same input is offered again, because the refused call must not have consumed it. Of its
    // 20 bytes one block comes out and 4 stay in the context.
    io.room = 36;
    ASSERT_TRUE(JUXCipherContextUpdate(&io, &holder, sizeof input));
    EXPECT_EQ(io.room, 16u);
    // The 4 bytes kept back and 12 bytes of padding form the final block, which needs room for 16.
    JUXCipherIo last{nullptr, output, 15};
    EXPECT_FALSE(JUXCipherContextFinal(&last, &holder));
    EXPECT_EQ(last.room, 16u);
    last.room = 16;
    ASSERT_TRUE(JUXCipherContextFinal(&last, &holder));
    EXPECT_EQ(last.room, 16u);
}

TEST(CipherContextTest, BadPaddingFailsAtFinal) {
    BYTE key[32] = {7};
    BYTE iv[16] = {9};
    JUXCipherContextHolder encrypt;
    ASSERT_TRUE(JUXCipherContextCreate(&encrypt, kJUXCipherAes256Cbc, true));
    ASSERT_TRUE(JUXCipherContextSetKey(32, &encrypt, key));
    ASSERT_TRUE(JUXCipherContextSetIV(16, &encrypt, iv));
    std::vector<BYTE> ciphertext = RunCipher(&encrypt, std::vector<BYTE>(16, 0x11));
    ASSERT_EQ(ciphertext.size(), 32u);
    // Byte 31 lies in the padding block. CBC decrypts an altered block to unrelated bytes, and as
    // key, IV and plaintext are fixed, the outcome is the same on each run.
    ciphertext[31] ^= 0x01;
    JUXCipherContextHolder decrypt;
    ASSERT_TRUE(JUXCipherContextCreate(&decrypt, kJUXCipherAes256Cbc, false));
    ASSERT_TRUE(JUXCipherContextSetKey(32, &decrypt, key));
    ASSERT_TRUE(JUXCipherContextSetIV(16, &decrypt, iv));
    EXPECT_TRUE(RunCipher(&decrypt, ciphertext).empty());
}

}  // namespace
