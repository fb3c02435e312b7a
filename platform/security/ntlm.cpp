/*
 * Builds the client's side of an NTLMv2 exchange. The negotiate message opens it, the parser takes
 * the server's reply apart into a challenge, and the authenticate message turns the password into
 * a key, computes both responses from that key and the parsed challenge, and lays them out behind
 * a 64-byte header. Integers are written and read low byte first. The shared state is the private
 * OpenSSL context that supplies MD4; if its load fails, the key and with it the authenticate
 * message fail too.
 */
#include "platform/security/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/security/random.h"
#include "platform/time/clock.h"

namespace {

// md4 stays null when the context, the legacy provider or the fetch fails, and that null is what
// callers test.
struct LegacyContext {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* base = nullptr;
    EVP_MD* md4 = nullptr;
};

// Made once, kept for the process's life: the providers stay loaded while any thread may hash.
const LegacyContext& Legacy() {
    static LegacyContext legacy;
    static std::once_flag once;
    std::call_once(once, [] {
        legacy.context = OSSL_LIB_CTX_new();
        if (legacy.context == nullptr) return;
        legacy.legacy = OSSL_PROVIDER_load(legacy.context, "legacy");
        legacy.base = OSSL_PROVIDER_load(legacy.context, "default");
        if (legacy.legacy != nullptr) legacy.md4 = EVP_MD_fetch(legacy.context, "MD4", nullptr);
    });
    return legacy;
}

// The room is made once: a vector grown byte by byte would leave copies of a password behind in the
// blocks it gave up.
void AppendUtf16Le(std::u16string_view text, std::vector<BYTE>* out) {
    out->reserve(out->size() + text.size() * 2);
    for (char16_t c : text) {
        // Low byte first: u'A' (0x0041) becomes 41 00.
        out->push_back(static_cast<BYTE>(c & 0xFF));
        out->push_back(static_cast<BYTE>(c >> 8));
    }
}

bool HmacMd5(const BYTE* key, size_t keyLength, const std::vector<BYTE>& data, BYTE out[16]) {
    unsigned int length = 0;
    return HMAC(EVP_md5(), key, static_cast<int>(keyLength), data.data(), data.size(), out, &length) != nullptr &&
           length == 16;
}

}  // namespace

bool JUXNtlmAvailable() { return Legacy().md4 != nullptr; }

bool JUXNtlmOwfV2(const char16_t* user, const char16_t* domain, const char16_t* password, BYTE key[16]) {
    const LegacyContext& legacy = Legacy();
    if (legacy.md4 == nullptr) return false;
    std::vector<BYTE> secret;
    // A null text counts as empty, here and for the user and domain below.
    AppendUtf16Le(password != nullptr ? password : u"", &secret);
    BYTE md4[16];
    unsigned int length = 0;
    const bool hashed = EVP_Digest(secret.data(), secret.size(), md4, &length, legacy.md4, nullptr) == 1;
    // Wiped before the result is looked at, so the failure path clears the password copy too.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!hashed || length != 16) return false;
    std::u16string upper(user != nullptr ? user : u"");
    for (char16_t& c : upper) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    // User and domain follow each other with no separator: "User" and "Domain" are hashed as
    // "USERDomain".
    std::vector<BYTE> identity;
    AppendUtf16Le(upper, &identity);
    AppendUtf16Le(domain != nullptr ? domain : u"", &identity);
    const bool done = HmacMd5(md4, 16, identity, key);
    OPENSSL_cleanse(md4, sizeof md4);
    return done;
}

bool JUXNtlmV2Responses(const BYTE key[16], const BYTE serverChallenge[8], const BYTE clientChallenge[8],
                        uint64_t timestamp, const std::vector<BYTE>& targetInfo, std::vector<BYTE>* ntResponse,
                        std::vector<BYTE>* lmResponse) {
    std::vector<BYTE> blob = {1, 1, 0, 0, 0, 0, 0, 0};
    // Shifts out the low byte first: 0x0102 gives 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) blob.push_back(static_cast<BYTE>(timestamp >> (8 * i)));
    blob.insert(blob.end(), clientChallenge, clientChallenge + 8);
    blob.insert(blob.end(), 4, 0);
    blob.insert(blob.end(), targetInfo.begin(), targetInfo.end());
    blob.insert(blob.end(), 4, 0);
    // The proof covers the server's challenge followed by the blob, but only the blob is sent
    // after it, since the server already holds its own challenge. With n bytes of target
    // information the response is 16 + 32 + n bytes long.
    std::vector<BYTE> proofInput(serverChallenge, serverChallenge + 8);
    proofInput.insert(proofInput.end(), blob.begin(), blob.end());
    BYTE proof[16];
    if (!HmacMd5(key, 16, proofInput, proof)) return false;
    ntResponse->assign(proof, proof + 16);
    ntResponse->insert(ntResponse->end(), blob.begin(), blob.end());
    std::vector<BYTE> lmInput(serverChallenge, serverChallenge + 8);
    lmInput.insert(lmInput.end(), clientChallenge, clientChallenge + 8);
    BYTE lm[16];
    // On failure here ntResponse is already filled and lmResponse untouched, so the outputs count
    // only when the result is true.
    if (!HmacMd5(key, 16, lmInput, lm)) return false;
    lmResponse->assign(lm, lm + 16);
    lmResponse->insert(lmResponse->end(), clientChallenge, clientChallenge + 8);
    return true;
}

namespace {

constexpr BYTE kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t kNegotiateFlags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000;

// Overwrites bytes in place; the message must already reach past at + 1.
void Put16(std::vector<BYTE>* out, size_t at, uint32_t value) {
    (*out)[at] = static_cast<BYTE>(value);
    (*out)[at + 1] = static_cast<BYTE>(value >> 8);
}

void Put32(std::vector<BYTE>* out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<BYTE>(value >> (8 * i));
}

uint32_t Get16(const BYTE* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
// Joins two 16-bit halves, low half first: 78 56 34 12 reads as 0x12345678.
uint32_t Get32(const BYTE* p) { return Get16(p) | (Get16(p + 2) << 16); }

// Appends payload and points the 8-byte field at fieldOffset to it.
void AddField(std::vector<BYTE>* message, size_t fieldOffset, const std::vector<BYTE>& payload) {
    // The field holds the length twice, as used and as allocated size, and then the offset.
    Put16(message, fieldOffset, static_cast<uint32_t>(payload.size()));
    Put16(message, fieldOffset + 2, static_cast<uint32_t>(payload.size()));
    // Taken before the append, so it points at the payload's first byte. The order of AddField
    // calls therefore sets the order of payloads in the message.
    Put32(message, fieldOffset + 4, static_cast<uint32_t>(message->size()));
    message->insert(message->end(), payload.begin(), payload.end());
}

std::vector<BYTE> Utf16Le(const std::u16string& text) {
    std::vector<BYTE> out;
    AppendUtf16Le(text, &out);
    return out;
}

}  // namespace

std::vector<BYTE> JUXNtlmNegotiateMessage() {
    // Bytes 16 to 31 stay zero: the domain and workstation fields are sent empty.
    std::vector<BYTE> message(32, 0);
    std::copy(kSignature, kSignature + 8, message.begin());
    Put32(&message, 8, 1);
    Put32(&message, 12, kNegotiateFlags);
    return message;
}

bool JUXNtlmParseChallenge(const BYTE* data, size_t size, JUXNtlmChallenge* challenge) {
    // The size test comes before the reads and covers the fixed part, whose last byte read is 31.
    if (data == nullptr || size < 32 || !std::equal(kSignature, kSignature + 8, data) || Get32(data + 8) != 2) {
        return false;
    }
    challenge->flags = Get32(data + 20);
    std::copy(data + 24, data + 32, challenge->serverChallenge);
    // Clears what an earlier parse left in the same object, because the early returns below don't
    // set these. timestamp has meaning only while hasTimestamp is true.
    challenge->targetInfo.clear();
    challenge->hasTimestamp = false;
    // A message of 32 to 47 bytes has no room for the target information field and is accepted
    // without it.
    if (size < 48) return true;
    const size_t length = Get16(data + 40);
    const size_t offset = Get32(data + 44);
    if (length == 0) return true;
    // Subtracting after the first test keeps the sum from wrapping. With size 100 and offset 90, a
    // length of 20 exceeds the remaining 10 and is refused.
    if (offset > size || length > size - offset) return false;
    challenge->targetInfo.assign(data + offset, data + offset + length);
    // The pairs: id, length, value; id 7 is the server's time stamp, id 0 ends the list.
    for (size_t at = 0; at + 4 <= length;) {
        const uint32_t id = Get16(data + offset + at);
        const size_t valueLength = Get16(data + offset + at + 2);
        // A value running past the end stops the walk but does not fail the parse; pairs read
        // before it still count.
        if (id == 0 || at + 4 + valueLength > length) break;
        if (id == 7 && valueLength == 8) {
            challenge->hasTimestamp = true;
            challenge->timestamp = Get32(data + offset + at + 4) | (uint64_t{Get32(data + offset + at + 8)} << 32);
        }
        // Moves on by at least 4, so the loop ends even with empty values.
        at += 4 + valueLength;
    }
    return true;
}

bool JUXNtlmAuthenticateMessage(const JUXNtlmChallenge& challenge, const std::u16string& user,
                                const std::u16string& domain, const std::u16string& password,
                                std::vector<BYTE>* message) {
    BYTE key[16];
    if (!JUXNtlmOwfV2(user.c_str(), domain.c_str(), password.c_str(), key)) return false;
    BYTE clientChallenge[8];
    if (!vesku::platform::SystemRandomBytes(clientChallenge, sizeof clientChallenge)) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    uint64_t timestamp = challenge.timestamp;
    if (!challenge.hasTimestamp) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        timestamp = now.dwLowDateTime | (uint64_t{now.dwHighDateTime} << 32);
    }
    std::vector<BYTE> nt, lm;
    const bool computed =
        JUXNtlmV2Responses(key, challenge.serverChallenge, clientChallenge, timestamp, challenge.targetInfo, &nt, &lm);
    // The key is cleared before the result is tested, so both outcomes leave none behind.
    OPENSSL_cleanse(key, sizeof key);
    if (!computed) return false;
    // The header is six 8-byte fields from offset 12 and the flags at 60. Payloads start at 64:
    // the 24-byte lm lands there, nt at 88, and with an 84-byte nt the domain at 172.
    message->assign(64, 0);
    std::copy(kSignature, kSignature + 8, message->begin());
    Put32(message, 8, 3);
    AddField(message, 12, lm);
    AddField(message, 20, nt);
    AddField(message, 28, Utf16Le(domain));
    AddField(message, 36, Utf16Le(user));
    // Workstation and session key are empty: length 0, with the offset at the message's current
    // end.
    AddField(message, 44, {});
    AddField(message, 52, {});
    // Keeps the offered flags that the server also set, plus 0x200 in either case: a challenge
    // with only 0x1 gives 0x201.
    Put32(message, 60, kNegotiateFlags & (challenge.flags | 0x00000200));
    return true;
}

void JUXNtlmSplitUser(const std::u16string& text, std::u16string* user, std::u16string* domain) {
    // The first separator of either kind decides: "a@b\c" gives user "a" and domain "b\c".
    const size_t at = text.find_first_of(u"\\@");
    if (at == std::u16string::npos) {
        *user = text;
        domain->clear();
    } else if (text[at] == u'\\') {
        *domain = text.substr(0, at);
        *user = text.substr(at + 1);
    } else {
        *user = text.substr(0, at);
        *domain = text.substr(at + 1);
    }
}
