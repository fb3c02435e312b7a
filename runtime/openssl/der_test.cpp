/*
 * Checks the DER reader and writer with tables of hex bytes, then with a real RSA key. The tables
 * sit on the edges of the rules: length forms, leading zeros and the sign byte. The key test takes
 * a library encoding apart, rebuilds it from reversed magnitudes and expects identical bytes, so
 * reader and writer are checked against each other and against the library. It ends with damaged
 * encodings that must be refused.
 */
#include "runtime/openssl/der.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/test_keys.h"

namespace {

using vesku::test::FromHex;
using vesku::test::ToHex;

TEST(DerTest, ReadHeaderBoundsEveryLengthAgainstTheData) {
    struct Case {
        const char* hex;
        bool ok;
        size_t content;
        size_t headerSize;
    } cases[] = {
        {"3000", true, 0, 2},
        {"3003aabbcc", true, 3, 2},
        {"3004aabbcc", false, 0, 0},     // content runs past the data
        {"308103aabbcc", true, 3, 3},    // one length byte
        {"30820003aabbcc", true, 3, 4},  // two length bytes
        {"30820103aa", false, 0, 0},
        {"3083000003aabbcc", false, 0, 0},  // three length bytes are not read
        {"3080", false, 0, 0},              // indefinite length
        {"3081", false, 0, 0},              // length byte missing
        {"30", false, 0, 0},
        {"3100", false, 0, 0},  // another tag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<BYTE> data = FromHex(c.hex);
        const BYTE* p = data.data();
        // No case expects 99, so a success that forgets to store the length is noticed.
        size_t content = 99;
        EXPECT_EQ(JUXDerReadHeader(&p, data.data() + data.size(), kJUXDerSequence, &content), c.ok);
        if (c.ok) {
            EXPECT_EQ(content, c.content);
            EXPECT_EQ(static_cast<size_t>(p - data.data()), c.headerSize);
        } else {
            // A refused header must leave the position where it was, even when some length bytes
            // had already been read.
            EXPECT_EQ(p, data.data());
        }
    }
}

TEST(DerTest, ReadIntegerSkipsLeadingZerosButKeepsOne) {
    struct Case {
        const char* hex;
        bool ok;
        const char* value;
    } cases[] = {
        {"020100", true, "00"}, {"0203000080", true, "80"}, {"02020000", true, "00"},
        {"0200", false, ""},    {"020301", false, ""},
    };
    // In 0203000080 two zeros are skipped and 80 remains, while 02020000 keeps its last zero.
    // 020301 announces three content bytes but has one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<BYTE> data = FromHex(c.hex);
        const BYTE* p = data.data();
        JUXDerSpan value;
        ASSERT_EQ(JUXDerReadInteger(&p, data.data() + data.size(), &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(ToHex(value.data, value.length), c.value);
            // Each good case is a single element, so the position must land on the end of the
            // data, with the skipped zeros counted as read.
            EXPECT_EQ(p, data.data() + data.size());
        }
    }
}

TEST(DerTest, HeadersTakeTheShortestOfThreeForms) {
    // The lengths lie on both sides of each change of form: 127 and 128, 255 and 256, and the
    // largest one allowed.
    struct Case {
        size_t length;
        const char* hex;
    } cases[] = {{0, "0400"}, {127, "047f"}, {128, "048180"}, {255, "0481ff"}, {256, "04820100"}, {65535, "0482ffff"}};
    for (const Case& c : cases) {
        TJUXByteBuffer out;
        ASSERT_TRUE(JUXDerAppendHeader(&out, kJUXDerOctetString, c.length));
        EXPECT_EQ(ToHex(out.GetData(), out.GetLength()), c.hex);
        // Only the header was appended, so the content length is added by hand: for 128 that is 3
        // + 128 = 131.
        EXPECT_EQ(JUXDerElementSize(c.length), static_cast<size_t>(out.GetLength()) + c.length);
    }
    TJUXByteBuffer out;
    // One more than two length bytes can hold; the buffer must stay empty.
    EXPECT_FALSE(JUXDerAppendHeader(&out, kJUXDerOctetString, 65536));
    EXPECT_EQ(out.GetLength(), 0);
    EXPECT_EQ(JUXDerElementSize(65536), 0u);
}

TEST(DerTest, IntegersAreMinimalAndPositive) {
    // Little-endian 0180 is the number 80 01, whose top bit calls for a leading 00, giving 02 03
    // 00 80 01. In little-endian ff0000 the zeros are the high bytes and are dropped, leaving 00
    // ff.
    struct Case {
        const char* magnitude;
        bool littleEndian;
        const char* hex;
    } cases[] = {
        {"00", false, "020100"},    {"0000000000000000", false, "020100"}, {"7f", false, "02017f"},
        {"80", false, "02020080"},  {"000180", false, "02020180"},         {"0180", true, "0203008001"},
        {"3412", true, "02021234"}, {"ff0000", true, "020200ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magnitude);
        std::vector<BYTE> magnitude = FromHex(c.magnitude);
        TJUXByteBuffer out;
        ASSERT_TRUE(JUXDerAppendInteger(&out, magnitude.data(), magnitude.size(), c.littleEndian));
        EXPECT_EQ(ToHex(out.GetData(), out.GetLength()), c.hex);
        // The key writer adds up measured sizes before it writes, so a measure that differs from
        // the written length would corrupt the SEQUENCE header.
        EXPECT_EQ(JUXDerIntegerSize(magnitude.data(), magnitude.size(), c.littleEndian),
                  static_cast<size_t>(out.GetLength()));
    }
    TJUXByteBuffer out;
    EXPECT_FALSE(JUXDerAppendInteger(&out, nullptr, 0, false));
}

TEST(DerTest, PrivateKeyWalkAndRebuildReproduceTheLibraryEncoding) {
    CJUXRSA key;
    ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey1024Pem, &key));
    TJUXByteBuffer der;
    ASSERT_GT(key.EncodePrivateKey(&der), 0);
    JUXDerSpan parts[kJUXRsaPrivateKeyParts];
    ASSERT_TRUE(JUXDerReadRsaPrivateKey(der.GetData(), static_cast<size_t>(der.GetLength()), parts));
    // 128 bytes make a 1024-bit modulus without the 0x00 that DER puts before its set top bit.
    EXPECT_EQ(parts[0].length, 128u);
    // The public exponent 65537.
    EXPECT_EQ(ToHex(parts[1].data, parts[1].length), "010001");

    // Rebuilding from little-endian magnitudes gives the same bytes.
    std::vector<std::vector<BYTE>> reversed;
    JUXDerSpan littleEndian[kJUXRsaPrivateKeyParts];
    for (int i = 0; i < kJUXRsaPrivateKeyParts; ++i) {
        reversed.emplace_back(parts[i].data, parts[i].data + parts[i].length);
        // The writer takes its magnitudes with the lowest byte first, while the spans read above
        // have the highest first.
        std::reverse(reversed.back().begin(), reversed.back().end());
    }
    // Pointers are taken in a second loop, once `reversed` has stopped growing.
    for (int i = 0; i < kJUXRsaPrivateKeyParts; ++i) littleEndian[i] = {reversed[i].data(), reversed[i].size()};
    TJUXByteBuffer rebuilt;
    ASSERT_TRUE(JUXDerAppendRsaPrivateKey(&rebuilt, littleEndian));
    EXPECT_EQ(ToHex(rebuilt.GetData(), rebuilt.GetLength()), ToHex(der.GetData(), der.GetLength()));

    // Every truncation, and a trailing element inside the sequence, is refused.
    for (size_t cut = 0; cut < static_cast<size_t>(der.GetLength()); cut += 37) {
        // Cuts are sampled at 0, 37, 74 and so on. At 0 there is no data; at the others the
        // SEQUENCE announces more content than is left.
        EXPECT_FALSE(JUXDerReadRsaPrivateKey(der.GetData(), cut, parts)) << cut;
    }
    std::vector<BYTE> extended(der.GetData(), der.GetData() + der.GetLength());
    // The bytes are a well-formed INTEGER of value 5, so the refusal must come from its position
    // and not from its encoding.
    extended.insert(extended.end(), {0x02, 0x01, 0x05});
    // The patch below rewrites bytes 2 and 3, which hold the length only in the two-byte form.
    ASSERT_EQ(extended[1], 0x82);
    size_t grown = ((size_t{extended[2]} << 8) | extended[3]) + 3;  // the sequence now holds the extra INTEGER
    // Without the new length the extra INTEGER would lie behind the SEQUENCE, where the walk does
    // not look.
    extended[2] = static_cast<BYTE>(grown >> 8);
    extended[3] = static_cast<BYTE>(grown);
    // The header and the eight INTEGERs read well, but the walk stops 3 bytes before the end of
    // the SEQUENCE.
    EXPECT_FALSE(JUXDerReadRsaPrivateKey(extended.data(), extended.size(), parts));
}

}  // namespace
