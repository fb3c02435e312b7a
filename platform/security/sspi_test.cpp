/*
 * Plays both the caller and the peer of an NTLM exchange. Leg wraps one InitializeSecurityContextA
 * call, Challenge builds the peer's message by hand, and Field cuts the answer apart so that it
 * can be compared with responses computed directly through the JUXNtlm functions. Error paths are
 * driven by damaging a well-formed challenge. Each test skips itself when JUXNtlmAvailable says
 * no.
 */
#include "platform/security/sspi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/security/ntlm.h"
#include "tests/support/random_double.h"

namespace {

// A writable array, because the package name parameter is a non-const SEC_CHAR* and a string
// literal would not convert.
char kNtlm[] = "NTLM";

uint32_t Le32(const std::vector<BYTE>& m, size_t at) {
    // The top byte is widened to unsigned before its shift, since 0x80 << 24 would not fit a
    // signed int. The caller makes sure that at + 3 is inside the message.
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}

// Reads a message's field descriptor: a 16-bit length at at, two bytes skipped, a 32-bit offset at
// at + 4 counted from the message's start. For the domain "Domain" the length is 12, six
// characters of two bytes.
std::vector<BYTE> Field(const std::vector<BYTE>& m, size_t at) {
    const size_t length = m[at] | (m[at + 1] << 8);
    const size_t offset = Le32(m, at + 4);
    return std::vector<BYTE>(m.begin() + static_cast<ptrdiff_t>(offset),
                             m.begin() + static_cast<ptrdiff_t>(offset + length));
}

void AppendPair(std::vector<BYTE>* out, uint16_t id, const std::vector<BYTE>& value) {
    // Id and size are written as one byte each with a zero high byte, so a value must stay below
    // 256 bytes. "Domain" under id 2 starts 02 00 0C 00, followed by its 12 bytes.
    out->insert(out->end(), {static_cast<BYTE>(id), 0, static_cast<BYTE>(value.size()), 0});
    out->insert(out->end(), value.begin(), value.end());
}

std::vector<BYTE> Utf16(std::u16string_view text) {
    std::vector<BYTE> out;
    // Low byte first: 'D' (0x44) becomes 44 00.
    for (char16_t c : text) out.insert(out.end(), {static_cast<BYTE>(c), static_cast<BYTE>(c >> 8)});
    return out;
}

// A challenge with server challenge 0123456789abcdef and the given target information.
std::vector<BYTE> Challenge(const std::vector<BYTE>& targetInfo) {
    // The first 32 bytes: signature, message type 2, an empty target name at offset 48, the flags
    // and the server challenge. Eight zero bytes and the eight-byte target information descriptor
    // follow, which puts the data at 48.
    std::vector<BYTE> m = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,    2,    0,    0,    0,    0,    0,    0,    0,
                           48,  0,   0,   0,   0x05, 0x82, 0x89, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Reserved up front: GCC 12 otherwise reports the inserts' reallocation path, which moves the empty
    // tail after the insertion point, as reading past the initial 32 bytes (a false -Warray-bounds).
    m.reserve(48 + targetInfo.size());
    m.insert(m.end(), 8, 0);
    // The size goes in twice, as the length and as the space allotted, followed by the offset 48.
    m.insert(m.end(), {static_cast<BYTE>(targetInfo.size()), static_cast<BYTE>(targetInfo.size() >> 8),
                       static_cast<BYTE>(targetInfo.size()), static_cast<BYTE>(targetInfo.size() >> 8), 48, 0, 0, 0});
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

// Credentials for user/domain/password, freed with the object.
class Credentials {
public:
    // The outcome is kept in status_ instead of asserted, so a test can also use this class to
    // provoke a failed acquisition.
    Credentials(std::u16string user, std::u16string domain, std::u16string password)
        : user_(std::move(user)), domain_(std::move(domain)), password_(std::move(password)) {
        SEC_WINNT_AUTH_IDENTITY_W identity{user_.data(),
                                           static_cast<ULONG>(user_.size()),
                                           domain_.data(),
                                           static_cast<ULONG>(domain_.size()),
                                           password_.data(),
                                           static_cast<ULONG>(password_.size()),
                                           SEC_WINNT_AUTH_IDENTITY_UNICODE};
        status_ = AcquireCredentialsHandleA(nullptr, kNtlm, SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr, nullptr,
                                            &handle_, nullptr);
    }
    ~Credentials() {
        // After a failed acquisition handle_ holds nothing to free.
        if (status_ == SEC_E_OK) FreeCredentialsHandle(&handle_);
    }
    SECURITY_STATUS status() const { return status_; }
    CredHandle* handle() { return &handle_; }

private:
    std::u16string user_, domain_, password_;
    CredHandle handle_{};
    SECURITY_STATUS status_;
};

// One leg; the token written goes to *token.
SECURITY_STATUS Leg(CredHandle* credentials, CtxtHandle* context, bool first, const std::vector<BYTE>& input,
                    std::vector<BYTE>* token, ULONG room = 4096) {
    token->assign(room, 0);
    SecBuffer outBuffer{room, SECBUFFER_TOKEN, token->data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    // Copied because SecBuffer takes a non-const pointer.
    std::vector<BYTE> in = input;
    SecBuffer inBuffer{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    // context is passed as newContext on both legs: the first leg fills it, and the second copies
    // the handle onto itself.
    const SECURITY_STATUS status =
        InitializeSecurityContextA(credentials, first ? nullptr : context, nullptr, 0, 0, SECURITY_NATIVE_DREP,
                                   first ? nullptr : &inDesc, 0, context, &outDesc, nullptr, nullptr);
    // The SEC_E_ failures are negative as signed values, so SEC_E_OK and SEC_I_CONTINUE_NEEDED
    // both keep the token. After a failure cbBuffer may still hold the whole room, hence the 0.
    token->resize(status >= 0 ? outBuffer.cbBuffer : 0);
    return status;
}

TEST(Sspi, TheNtlmPackageReportsItsLargestToken) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    SecPkgInfoA* info = nullptr;
    char lower[] = "ntlm";
    ASSERT_EQ(SEC_E_OK, QuerySecurityPackageInfoA(lower, &info));
    EXPECT_STREQ("NTLM", info->Name);
    EXPECT_EQ(kJUXNtlmMaxToken, info->cbMaxToken);
    EXPECT_EQ(SEC_E_OK, FreeContextBuffer(info));
    // The first free took the block out of the live map, so the second is refused without reading
    // the freed memory.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeContextBuffer(info));
    char other[] = "Kerberos";
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, QuerySecurityPackageInfoA(other, &info));
    // info still held the freed address before this query; it must come back null even though the
    // query failed.
    EXPECT_EQ(nullptr, info);
}

TEST(Sspi, WithoutAUserThereAreNoCredentials) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    CredHandle handle{};
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, AcquireCredentialsHandleA(nullptr, kNtlm, SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                                              nullptr, nullptr, &handle, nullptr));
    // Here the user pointer is not null, so it is the zero length that has to be caught.
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, Credentials(u"", u"Domain", u"Password").status());
    // The refused acquisition left the handle zeroed, and 0 matches no kind.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&handle));
}

TEST(Sspi, TwoLegsGiveTheNegotiateAndTheNtlmV2AuthenticateMessages) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    vesku::test::RandomDouble random;
    // Fixes the client challenge to eight 0xaa bytes; otherwise the responses would differ on
    // every run and could not be compared.
    random.SetBytes(std::vector<uint8_t>(8, 0xaa));
    Credentials credentials(u"User", u"Domain", u"Password");
    ASSERT_EQ(SEC_E_OK, credentials.status());
    CtxtHandle context{};
    std::vector<BYTE> token;
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, Leg(credentials.handle(), &context, true, {}, &token));
    ASSERT_GE(token.size(), 32u);
    // memcmp over nine bytes, since the signature contains a NUL and the message type 1 comes
    // after it.
    EXPECT_EQ(0, std::memcmp(token.data(), "NTLMSSP\0\x01", 9));

    std::vector<BYTE> targetInfo;
    AppendPair(&targetInfo, 2, Utf16(u"Domain"));
    AppendPair(&targetInfo, 1, Utf16(u"Server"));
    AppendPair(&targetInfo, 7, std::vector<BYTE>(8, 0));  // the server's time stamp: 0
    // A pair with id 0 and length 0 ends the list.
    targetInfo.insert(targetInfo.end(), {0, 0, 0, 0});
    ASSERT_EQ(SEC_E_OK, Leg(credentials.handle(), &context, false, Challenge(targetInfo), &token));
    ASSERT_GE(token.size(), 64u);
    EXPECT_EQ(3u, Le32(token, 8));
    EXPECT_EQ(Utf16(u"Domain"), Field(token, 28));
    EXPECT_EQ(Utf16(u"User"), Field(token, 36));
    BYTE key[16];
    // The expected values come from the same NTLM functions the package calls, so this test checks
    // that the right inputs reach them and that the results land in the right fields, not the
    // cryptography itself.
    ASSERT_TRUE(JUXNtlmOwfV2(u"User", u"Domain", u"Password", key));
    const BYTE server[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const BYTE client[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    std::vector<BYTE> nt, lm;
    // The 0 is the time stamp, matching the pair with id 7 above.
    ASSERT_TRUE(JUXNtlmV2Responses(key, server, client, 0, targetInfo, &nt, &lm));
    EXPECT_EQ(nt, Field(token, 20));
    EXPECT_EQ(lm, Field(token, 12));
    EXPECT_EQ(SEC_E_OK, CompleteAuthToken(&context, nullptr));
    // The exchange is over: a third leg is refused.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, Leg(credentials.handle(), &context, false, Challenge(targetInfo), &token));
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&context));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&context));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, CompleteAuthToken(&context, nullptr));
}

TEST(Sspi, BadTokensAndSmallBuffersAreRefused) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    Credentials credentials(u"u", u"", u"p");
    ASSERT_EQ(SEC_E_OK, credentials.status());
    CtxtHandle context{};
    std::vector<BYTE> token;
    // 16 bytes cannot hold a negotiate message of at least 32. No context is created, so none has
    // to be deleted here.
    EXPECT_EQ(SEC_E_BUFFER_TOO_SMALL, Leg(credentials.handle(), &context, true, {}, &token, 16));
    std::vector<BYTE> big = Challenge({});
    // One byte over the limit, with an otherwise valid start.
    big.resize(kJUXNtlmMaxToken + 1, 0);
    std::vector<BYTE> notAChallenge = Challenge({});
    // Byte 8 is the low byte of the message type: 2 becomes 1, a negotiate message.
    notAChallenge[8] = 1;
    std::vector<BYTE> fieldOutside = Challenge({1, 2, 3, 4});
    // Byte 40 is the low byte of the target information's length. With 200 the field would end at
    // 48 + 200 = 248, far past the 52 bytes present.
    fieldOutside[40] = 200;
    for (const auto& input : {big, notAChallenge, fieldOutside, std::vector<BYTE>{}}) {
        // A new context for each input, so one refusal cannot influence the next.
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, Leg(credentials.handle(), &context, true, {}, &token));
        EXPECT_EQ(SEC_E_INVALID_TOKEN, Leg(credentials.handle(), &context, false, input, &token)) << input.size();
        EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&context));
    }
    // A context does not answer for other credentials.
    Credentials other(u"v", u"", u"q");
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, Leg(credentials.handle(), &context, true, {}, &token));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, Leg(other.handle(), &context, false, Challenge({}), &token));
    // The mismatch was refused before the second leg ran, so the context is still live and can be
    // deleted.
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&context));
}

}  // namespace
