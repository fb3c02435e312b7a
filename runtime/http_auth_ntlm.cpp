#include "runtime/http_auth_ntlm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <mutex>
#include <string>

namespace {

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

void AppendUtf16Le(std::u16string_view text, std::vector<BYTE>* out) {
    for (char16_t c : text) {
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
    AppendUtf16Le(password != nullptr ? password : u"", &secret);
    BYTE md4[16];
    unsigned int length = 0;
    const bool hashed = EVP_Digest(secret.data(), secret.size(), md4, &length, legacy.md4, nullptr) == 1;
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!hashed || length != 16) return false;
    std::u16string upper(user != nullptr ? user : u"");
    for (char16_t& c : upper) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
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
    for (int i = 0; i < 8; ++i) blob.push_back(static_cast<BYTE>(timestamp >> (8 * i)));
    blob.insert(blob.end(), clientChallenge, clientChallenge + 8);
    blob.insert(blob.end(), 4, 0);
    blob.insert(blob.end(), targetInfo.begin(), targetInfo.end());
    blob.insert(blob.end(), 4, 0);
    std::vector<BYTE> proofInput(serverChallenge, serverChallenge + 8);
    proofInput.insert(proofInput.end(), blob.begin(), blob.end());
    BYTE proof[16];
    if (!HmacMd5(key, 16, proofInput, proof)) return false;
    ntResponse->assign(proof, proof + 16);
    ntResponse->insert(ntResponse->end(), blob.begin(), blob.end());
    std::vector<BYTE> lmInput(serverChallenge, serverChallenge + 8);
    lmInput.insert(lmInput.end(), clientChallenge, clientChallenge + 8);
    BYTE lm[16];
    if (!HmacMd5(key, 16, lmInput, lm)) return false;
    lmResponse->assign(lm, lm + 16);
    lmResponse->insert(lmResponse->end(), clientChallenge, clientChallenge + 8);
    return true;
}
