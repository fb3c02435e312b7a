/*
 * Checks the HMAC functions against published vectors, then the rules on when a key may change and
 * when a computation may end. The Mac helper feeds the last piece of data and finishes, so a test
 * can feed earlier pieces itself before calling it. After it returns, the holder is idle but still
 * has its key.
 */
#include "runtime/openssl/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/openssl/testdata/crypto_test_util.h"

namespace {

using vesku::test::FromHex;
using vesku::test::ToHex;

// Starts a computation if none is under way and otherwise continues the current one. The result is
// 64 hex characters for the 32 bytes.
std::string Mac(JUXHmacHolder* holder, const std::string& data) {
    EXPECT_TRUE(JUXHmacUpdate(holder, reinterpret_cast<const BYTE*>(data.data()), data.size()));
    BYTE out[kJUXHmacSize];
    size_t length = sizeof out;
    EXPECT_TRUE(JUXHmacFinal(&length, holder, out));
    EXPECT_EQ(length, kJUXHmacSize);
    return ToHex(out, length);
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacTest, PublishedVectors) {
    struct Case {
        std::vector<BYTE> key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::vector<BYTE>(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<BYTE>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        JUXHmacHolder holder;
        ASSERT_TRUE(JUXHmacContextCreate(&holder));
        EXPECT_EQ(JUXHmacSize(&holder), 32u);
        // The 131-byte key exceeds SHA-256's 64-byte block; HMAC hashes such a key first, so the
        // full length has to reach the library.
        ASSERT_TRUE(JUXHmacSetKey(&holder, c.key.size(), c.key.data()));
        EXPECT_EQ(Mac(&holder, c.data), c.mac);
    }
}

TEST(HmacTest, FinalEndsTheComputationAndTheKeyIsReused) {
    std::vector<BYTE> key(20, 0x0b);
    JUXHmacHolder holder;
    ASSERT_TRUE(JUXHmacContextCreate(&holder));
    ASSERT_TRUE(JUXHmacSetKey(&holder, key.size(), key.data()));
    // Split updates equal one; the second computation starts fresh with the same key.
    ASSERT_TRUE(JUXHmacUpdate(&holder, reinterpret_cast<const BYTE*>("Hi "), 3));
    EXPECT_EQ(Mac(&holder, "There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // No key is set again here: equal results show both that the key survived final and that no
    // earlier data leaked into the new computation.
    EXPECT_EQ(Mac(&holder, "Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(HmacTest, RefusalsWithoutKeyWhileStartedAndForShortRoom) {
    // No context was created for this holder, so even a valid key has nowhere to go.
    JUXHmacHolder empty;
    EXPECT_FALSE(JUXHmacSetKey(&empty, 4, reinterpret_cast<const BYTE*>("Jefe")));
    EXPECT_EQ(JUXHmacSize(&empty), 0u);

    JUXHmacHolder holder;
    ASSERT_TRUE(JUXHmacContextCreate(&holder));
    EXPECT_FALSE(JUXHmacUpdate(&holder, reinterpret_cast<const BYTE*>("x"), 1)) << "no key";
    BYTE out[kJUXHmacSize];
    size_t length = sizeof out;
    // The room is sufficient here, so the refusal comes only from the missing update.
    EXPECT_FALSE(JUXHmacFinal(&length, &holder, out)) << "nothing started";
    // False reports that no key is held, not that clearing went wrong.
    EXPECT_FALSE(JUXHmacSetKey(&holder, 0, nullptr)) << "no key held after clearing";

    ASSERT_TRUE(JUXHmacSetKey(&holder, 4, reinterpret_cast<const BYTE*>("Jefe")));
    // Feeds the first 16 characters of the second published message; the rest follows after the
    // refusals.
    ASSERT_TRUE(JUXHmacUpdate(&holder, reinterpret_cast<const BYTE*>("what do ya want "), 16));
    EXPECT_FALSE(JUXHmacSetKey(&holder, 4, reinterpret_cast<const BYTE*>("Fred"))) << "key change while started";
    // One byte short of the MAC size, although the buffer itself is large enough.
    length = 31;
    EXPECT_FALSE(JUXHmacFinal(&length, &holder, out));
    EXPECT_EQ(length, 32u);
    // The refused key change and the short room left the computation intact.
    EXPECT_EQ(Mac(&holder, "for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Mac has finished the computation, and with it the ban on changing the key.
    EXPECT_TRUE(JUXHmacSetKey(&holder, 4, reinterpret_cast<const BYTE*>("Fred"))) << "allowed after final";
}

}  // namespace
