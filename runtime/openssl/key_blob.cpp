// The CryptoAPI private-key blob of an RSA key (docs/formats/cert-store.md), as pure conversions.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>

#include "runtime/openssl/cert_store.h"

namespace {

// The bit count at offset 12 and the public exponent at offset 16 belong to the key header; the
// modulus begins at offset 20.
constexpr size_t kHeader = 20;  // blob header (8) and key header (12)
constexpr size_t kMaxModulus = 8192;
constexpr uint32_t kMagicRsa2 = 0x32415352u;  // "RSA2"

// Shifts fix the byte order whatever the host uses: 0xA400 becomes 00 A4 00 00.
void PutLE32(BYTE* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would not fit when shifted by 24.
uint32_t GetLE32(const BYTE* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The eight numbers in blob order after the public exponent.
const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                              OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                              OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                              OSSL_PKEY_PARAM_RSA_D};

// The modulus (index 0) and the private exponent (index 6) take n bytes, the five CRT numbers half
// of that. For n = 128 the fields add up to 2 * 128 + 5 * 64 = 576 bytes.
size_t FieldSize(int index, size_t n) { return index == 0 || index == 6 ? n : n / 2; }

// Owns the numbers, so every early return in the two conversions releases them. The pointers must
// start as null because EVP_PKEY_get_bn_param allocates only then. The seven values are wiped on
// release; the public exponent needs no wiping.
struct Numbers {
    BIGNUM* e = nullptr;
    BIGNUM* values[7] = {};
    ~Numbers() {
        BN_free(e);
        for (BIGNUM* v : values) BN_clear_free(v);
    }
};

}  // namespace

// Writes the fields in the order of kNames, each little-endian and padded with zeros to its
// FieldSize. The result holds the private key in the clear, so the caller has to protect and wipe
// it.
bool JUXRsaToPrivateKeyBlob(const CJUXRSA* key, TJUXByteBuffer* out) {
    if (out == nullptr) return false;
    out->SetLength(0);
    if (key == nullptr || key->Get() == nullptr || !key->HasPrivateKey()) return false;
    Numbers numbers;
    if (EVP_PKEY_get_bn_param(key->Get(), OSSL_PKEY_PARAM_RSA_E, &numbers.e) != 1) return false;
    for (int i = 0; i < 7; ++i) {
        if (EVP_PKEY_get_bn_param(key->Get(), kNames[i], &numbers.values[i]) != 1) return false;
    }
    size_t n = static_cast<size_t>(BN_num_bytes(numbers.values[0]));
    // An odd byte length is rounded up so that it splits into two equal halves: 129 bytes become
    // 130, with 65 for each CRT field, and the header then states 1040 bits.
    n += n & 1;
    const int eBytes = BN_num_bytes(numbers.e);
    // The exponent has a four-byte slot in the header, so a larger one cannot be represented.
    if (n == 0 || n > kMaxModulus || eBytes < 1 || eBytes > 4) return false;
    // Every number must fit its field; shorter ones are zero-padded (a private exponent or CRT value with
    // leading zero bytes is an ordinary key, not a broken one).
    for (int i = 0; i < 7; ++i) {
        if (static_cast<size_t>(BN_num_bytes(numbers.values[i])) > FieldSize(i, n)) return false;
    }
    const size_t total = kHeader + 2 * n + 5 * (n / 2);
    if (!out->Assign(static_cast<int64_t>(total), nullptr)) return false;
    BYTE* b = out->GetData();
    b[0] = 7;  // PRIVATEKEYBLOB
    b[1] = 2;
    PutLE32(b + 4, 0xA400u);  // CALG_RSA_KEYX
    PutLE32(b + 8, kMagicRsa2);
    PutLE32(b + 12, static_cast<uint32_t>(n * 8));
    BYTE e[4] = {};
    // Padded to the full four bytes: 65537 becomes 01 00 01 00.
    BN_bn2lebinpad(numbers.e, e, 4);
    std::memcpy(b + 16, e, 4);
    size_t at = kHeader;
    for (int i = 0; i < 7; ++i) {
        const size_t size = FieldSize(i, n);
        if (BN_bn2lebinpad(numbers.values[i], b + at, static_cast<int>(size)) < 0) {
            // Fields already written may include private numbers, so the whole block is wiped
            // before its length is dropped.
            OPENSSL_cleanse(b, total);
            out->SetLength(0);
            return false;
        }
        at += size;
    }
    return true;
}

// The old key is released first, so a failed conversion leaves the object without a key. Bytes
// after the last field are ignored.
bool JUXPrivateKeyBlobToRsa(const BYTE* blob, size_t length, CJUXRSA* key) {
    if (key == nullptr) return false;
    key->Reset(nullptr);
    if (blob == nullptr || length < kHeader) return false;
    if (blob[0] != 7 || blob[1] != 2 || blob[2] != 0 || blob[3] != 0 || GetLE32(blob + 4) != 0xA400u ||
        GetLE32(blob + 8) != kMagicRsa2) {
        return false;
    }
    const uint32_t bits = GetLE32(blob + 12);
    const size_t n = bits / 8;
    // The modulus limit is tested before the length sum, which keeps that sum small. The loop
    // below relies on this check to stay inside the blob; a 1024-bit key needs 20 + 576 = 596
    // bytes.
    if (bits == 0 || n == 0 || n > kMaxModulus || length < kHeader + 2 * n + 5 * (n / 2)) return false;
    Numbers numbers;
    numbers.e = BN_lebin2bn(blob + 16, 4, nullptr);
    size_t at = kHeader;
    for (int i = 0; i < 7; ++i) {
        const size_t size = FieldSize(i, n);
        numbers.values[i] = BN_lebin2bn(blob + at, static_cast<int>(size), nullptr);
        if (numbers.values[i] == nullptr) return false;
        at += size;
    }
    // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them, so they
    // must stay alive up to that call. After it the builder can go.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    bool ok = build != nullptr && numbers.e != nullptr &&
              OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, numbers.e) == 1;
    for (int i = 0; ok && i < 7; ++i) ok = OSSL_PARAM_BLD_push_BN(build, kNames[i], numbers.values[i]) == 1;
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
    OSSL_PARAM_BLD_free(build);
    EVP_PKEY_CTX* context = params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY* made = nullptr;
    // A null context, from any failed step above, ends the chain here, and the free calls below
    // accept null.
    ok = context != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
         EVP_PKEY_fromdata(context, &made, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    if (!ok || made == nullptr) return false;
    // Numbers that do not make one key (a changed byte anywhere) are refused here, not at first use.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, made, nullptr);
    ok = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!ok) {
        EVP_PKEY_free(made);
        return false;
    }
    // Ownership of the new key passes to the object.
    key->Reset(made);
    return true;
}
