/*
 * Checks the key and response computations against published values, how the case of user and
 * domain affects the key, and that loading MD4 leaves OpenSSL's default context alone. The first
 * two tests are skipped where MD4 cannot be had, since no key can be made there.
 */
#include "platform/security/ntlm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const BYTE* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

// Builds one target information pair: id, length in bytes, then the text. The high bytes are
// written as 0, so it suits ASCII texts of up to 127 characters. Id 2 with "Domain" gives 02 00 0c
// 00 and 12 bytes.
std::vector<BYTE> Utf16Pair(uint16_t id, std::u16string_view text) {
    std::vector<BYTE> out = {static_cast<BYTE>(id), 0, static_cast<BYTE>(text.size() * 2), 0};
    for (char16_t c : text) {
        out.push_back(static_cast<BYTE>(c));
        out.push_back(0);
    }
    return out;
}

// The worked example of the published protocol description: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..aa, time 0, target information
// naming the domain "Domain" and the server "Server".
TEST(NtlmV2, ResponsesEqualThePublishedWorkedExample) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    BYTE key[16];
    ASSERT_TRUE(JUXNtlmOwfV2(u"User", u"Domain", u"Password", key));
    EXPECT_EQ("0c868a403bfd7a93a3001ef22ef02e3f", Hex(key, 16));

    const BYTE server[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const BYTE client[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    std::vector<BYTE> targetInfo = Utf16Pair(2, u"Domain");
    const std::vector<BYTE> computer = Utf16Pair(1, u"Server");
    targetInfo.insert(targetInfo.end(), computer.begin(), computer.end());
    // Id 0 with length 0 ends the list.
    targetInfo.insert(targetInfo.end(), {0, 0, 0, 0});
    std::vector<BYTE> nt, lm;
    ASSERT_TRUE(JUXNtlmV2Responses(key, server, client, 0, targetInfo, &nt, &lm));
    EXPECT_EQ("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa", Hex(lm.data(), lm.size()));
    // Stops the test before Hex could read past a shorter response: 16 bytes of proof, then the 28
    // blob bytes ahead of the target information.
    ASSERT_GE(nt.size(), 16u + 28u);
    EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c", Hex(nt.data(), 16));
    EXPECT_EQ(
        "0101000000000000"
        "0000000000000000"
        "aaaaaaaaaaaaaaaa"
        "00000000",
        Hex(nt.data() + 16, 28));
}

TEST(NtlmV2, TheUserNameIsUpperCasedButTheDomainIsNot) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    BYTE a[16], b[16], c[16];
    ASSERT_TRUE(JUXNtlmOwfV2(u"user", u"Domain", u"Password", a));
    ASSERT_TRUE(JUXNtlmOwfV2(u"USER", u"Domain", u"Password", b));
    ASSERT_TRUE(JUXNtlmOwfV2(u"USER", u"DOMAIN", u"Password", c));
    EXPECT_EQ(Hex(a, 16), Hex(b, 16));
    EXPECT_NE(Hex(b, 16), Hex(c, 16));
}

TEST(NtlmV2, TheProcessDefaultContextGetsNoLegacyProvider) {
    // Called for its effect: the legacy provider must have been loaded, or the check below would
    // prove nothing.
    JUXNtlmAvailable();
    EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EXPECT_EQ(nullptr, md4) << "MD4 must stay out of the default context";
    EVP_MD_free(md4);
}

}  // namespace
