/*
 * Wraps an OpenSSL key that the object owns, and uses it to encode keys, encrypt and decrypt short
 * secrets with OAEP, and sign with SHA-1. Generating or parsing first drops the key held before,
 * so a failure leaves the object empty. Blocks with a leading type byte combine separate OAEP
 * helpers with a raw RSA operation, while bare blocks go through the library's own SHA-1 OAEP. The
 * encoding, encryption and signing methods return a byte count, with 0 for failure.
 */
#include "runtime/openssl/rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "platform/base/last_error.h"
#include "runtime/openssl/digest.h"
#include "runtime/system/error.h"

namespace {

// A raw RSA operation (no padding) of exactly k bytes in and out.
bool RawRsa(EVP_PKEY* key, bool encrypt, const BYTE* input, size_t k, BYTE* output) {
    // A context serves one operation and is freed on both outcomes. Without padding the input must
    // be as long as the modulus, and a result of any other length than k counts as failure.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (context == nullptr) return false;
    size_t written = k;
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
              (encrypt ? EVP_PKEY_encrypt(context, output, &written, input, k)
                       : EVP_PKEY_decrypt(context, output, &written, input, k)) == 1 &&
              written == k;
    EVP_PKEY_CTX_free(context);
    return ok;
}

// SHA-1 OAEP through the library's own padding, as other programs produce it.
size_t DecryptSha1Oaep(EVP_PKEY* key, const BYTE* input, size_t k, BYTE* output, size_t room) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (context == nullptr) return 0;
    // Goes in as the room available and comes back as the plaintext length.
    size_t written = room;
    bool ok = EVP_PKEY_decrypt_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) == 1 &&
              EVP_PKEY_decrypt(context, output, &written, input, k) == 1;
    EVP_PKEY_CTX_free(context);
    return ok ? written : 0;
}

// Wipes a scratch block that held a padded secret.
class ScratchBlock {
public:
    // The non-throwing form of new yields null when memory runs out, so users must test Get()
    // before writing.
    explicit ScratchBlock(size_t size) : m_data(new (std::nothrow) BYTE[size]), m_size(size) {}
    ~ScratchBlock() {
        // The wipe has to come before the delete. OPENSSL_cleanse is used because a plain memset
        // on memory about to be freed may be optimized away.
        if (m_data != nullptr) OPENSSL_cleanse(m_data, m_size);
        delete[] m_data;
    }
    BYTE* Get() const { return m_data; }

private:
    BYTE* m_data;
    size_t m_size;
};

}  // namespace

CJUXRSA::~CJUXRSA() { EVP_PKEY_free(m_key); }

// Takes ownership of key; null just empties the object. The old key is freed first, so passing the
// pointer already held needs an extra reference.
void CJUXRSA::Reset(EVP_PKEY* key) {
    EVP_PKEY_free(m_key);
    m_key = key;
}

bool CJUXRSA::Generate(unsigned bits) {
    // Releases the old key up front, which is why the plain assignment to m_key at the end leaks
    // nothing.
    Reset(nullptr);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) == 1 &&
              EVP_PKEY_generate(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        EVP_PKEY_free(key);
        JUXLogOpenSSLError("Cannot generate RSA key.");
        return false;
    }
    m_key = key;
    return true;
}

// Appends to out, which must not be null, and keeps what is already there. The first i2d_PublicKey
// call, with a null target, only measures; the second writes into the space gained.
int32_t CJUXRSA::EncodePublicKey(TJUXByteBuffer* out) const {
    int length = m_key != nullptr ? i2d_PublicKey(m_key, nullptr) : -1;
    if (length <= 0) {
        JUXLogOpenSSLError("Cannot determine PKCS#1 public key length.");
        return 0;
    }
    int32_t before = out->GetLength();
    BYTE* p = out->Extend(length);
    if (p == nullptr) return 0;
    // i2d_PublicKey advances p, so the pointer is not used again. On failure the buffer returns to
    // its earlier length.
    if (i2d_PublicKey(m_key, &p) != length) {
        out->SetLength(before);
        JUXLogOpenSSLError("Cannot encode PKCS#1 public key.");
        return 0;
    }
    return length;
}

int32_t CJUXRSA::EncodePrivateKey(TJUXByteBuffer* out) const {
    int length = m_key != nullptr ? i2d_PrivateKey(m_key, nullptr) : -1;
    if (length <= 0) {
        JUXLogOpenSSLError("Cannot determine PKCS#1 private key length.");
        return 0;
    }
    int32_t before = out->GetLength();
    BYTE* p = out->Extend(length);
    if (p == nullptr) return 0;
    if (i2d_PrivateKey(m_key, &p) != length) {
        // Part of the private key may already be in the buffer, and shortening alone would leave
        // it in memory, so the new range is wiped first.
        OPENSSL_cleanse(out->GetData() + before, static_cast<size_t>(length));
        out->SetLength(before);
        JUXLogOpenSSLError("Cannot encode PKCS#1 private key.");
        return 0;
    }
    return length;
}

// Returns how many bytes the key took, so a caller can find data that follows it. The length is
// capped because d2i_PrivateKey takes a long, which has 32 bits on some platforms.
size_t CJUXRSA::ParsePrivateKey(const BYTE* der, size_t length) {
    Reset(nullptr);
    if (length > 0x7FFFFFFF) length = 0x7FFFFFFF;
    const BYTE* p = der;
    EVP_PKEY* key = der != nullptr ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(length)) : nullptr;
    if (key == nullptr) {
        JUXLogOpenSSLError("Cannot parse PKCS#1 private key.");
        return 0;
    }
    m_key = key;
    return static_cast<size_t>(p - der);
}

// The modulus length in bytes, 128 for a 1024-bit key. Without a key it is 0, which callers use as
// a failing size.
size_t CJUXRSA::Size() const {
    int size = m_key != nullptr ? EVP_PKEY_get_size(m_key) : 0;
    return size > 0 ? static_cast<size_t>(size) : 0;
}

size_t CJUXRSA::MaxPlaintext(int kind) const {
    size_t k = Size();
    // OAEP costs two hash lengths and two bytes: 2 * 32 + 2 = 66 for SHA-256 and 2 * 20 + 2 = 42
    // for SHA-1. With k = 128 that leaves 62 and 86 bytes. An unknown kind gets SIZE_MAX and so a
    // limit of 0.
    size_t overhead = kind == kJUXRsaOaepSha256 ? 66 : kind == kJUXRsaOaepSha1 ? 42 : SIZE_MAX;
    return overhead != SIZE_MAX && k > overhead ? k - overhead : 0;
}

bool CJUXRSA::HasPrivateKey() const {
    if (m_key == nullptr || EVP_PKEY_get_base_id(m_key) != EVP_PKEY_RSA) return false;
    BIGNUM* d = nullptr;
    // Reads a copy of the private exponent to learn whether there is one; a key made from public
    // numbers fails here. The copy is secret and is wiped when freed.
    bool present = EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr && !BN_is_zero(d);
    BN_clear_free(d);
    return present;
}

// Produces one type byte followed by k bytes of ciphertext, 129 bytes for a 1024-bit key. The
// padded secret lives in a scratch block that is wiped on every way out.
size_t CJUXRSA::Encrypt(BYTE* output, size_t room, const BYTE secret[kJUXRsaSecretLength]) const {
    if (m_key == nullptr) {
        SetLastError(JUX_E_UNEXPECTED);
        return 0;
    }
    size_t k = Size();
    if (MaxPlaintext(kJUXRsaOaepSha1) <= kJUXRsaSecretLength - 1 || secret == nullptr) {
        SetLastError(JUX_E_INVALID_PARAMETER);
        return 0;
    }
    if (output == nullptr || room < k + 1) {
        SetLastError(JUX_E_BUFFER_TOO_SMALL);
        return 0;
    }
    ScratchBlock block(k);
    if (block.Get() == nullptr) {
        SetLastError(JUX_E_OUT_OF_MEMORY);
        return 0;
    }
    if (!AddOaepPadding(block.Get(), k, secret) || !RawRsa(m_key, true, block.Get(), k, output + 1)) {
        JUXLogOpenSSLError("Cannot encrypt.");
        return 0;
    }
    // The type byte is set only after the RSA operation has succeeded; Decrypt uses it to choose
    // the padding.
    output[0] = kJUXWrappedSecretType;
    return k + 1;
}

// The length decides the format: k + 1 bytes starting with 01 or 02 are a typed block with SHA-256
// OAEP, exactly k bytes are a bare block with SHA-1 OAEP. For a 1024-bit key these are 129 and 128
// bytes.
size_t CJUXRSA::Decrypt(const BYTE* input, size_t inputLength, BYTE* output, size_t room) const {
    if (!HasPrivateKey()) {
        SetLastError(JUX_E_UNEXPECTED);
        return 0;
    }
    size_t k = Size();
    bool typed = inputLength == k + 1 && input != nullptr && (input[0] == 0x01 || input[0] == 0x02);
    if (input == nullptr || (inputLength != k && !typed)) {
        SetLastError(JUX_E_INVALID_PARAMETER);
        return 0;
    }
    // Room for a full block is required although the plaintext is always shorter, so a buffer
    // sized to the expected secret is refused.
    if (output == nullptr || room < k) {
        SetLastError(JUX_E_BUFFER_TOO_SMALL);
        return 0;
    }
    size_t length = 0;
    if (typed) {
        ScratchBlock block(k);
        int result = -1;
        if (block.Get() != nullptr && RawRsa(m_key, false, input + 1, k, block.Get())) {
            result = CheckOaepPadding(block.Get(), output, room, k, k);
        }
        // A negative result and an empty message both become 0, so an empty plaintext is reported
        // as a failure.
        length = result > 0 ? static_cast<size_t>(result) : 0;
    } else {
        length = DecryptSha1Oaep(m_key, input, k, output, room);
    }
    if (length == 0) JUXLogOpenSSLError("Cannot decrypt.");
    return length;
}

// On entry room holds the space at signature; it is updated only on success.
// CreateSelfSignedCertificate compares the returned count with the modulus length to detect
// failure.
size_t CJUXRSA::Sign(const BYTE* data, size_t dataLength, BYTE* signature, size_t* room) const {
    if (room == nullptr || signature == nullptr || (data == nullptr && dataLength != 0)) return 0;
    if (m_key == nullptr) {
        JUXLogOpenSSLError("EVP key setup failed.");
        return 0;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* keyContext = nullptr;
    const char* failure = nullptr;
    size_t length = *room;
    // The context creates keyContext and keeps ownership of it, so it must not be freed
    // separately. Each later step runs only if the one before succeeded, and the first failure
    // picks the message.
    if (context == nullptr || EVP_DigestSignInit(context, &keyContext, EVP_sha1(), nullptr, m_key) != 1) {
        failure = "EVP sign init failed.";
    } else if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
        failure = "Cannot use PKCS#1 v1.5 padding.";
    } else if (EVP_PKEY_CTX_set_signature_md(keyContext, EVP_sha1()) != 1) {
        failure = "Cannot set signature digest.";
    } else if (EVP_DigestSignUpdate(context, data, dataLength) != 1) {
        failure = "Cannot hash data for signing.";
    } else if (EVP_DigestSignFinal(context, signature, &length) != 1) {
        failure = "Cannot sign.";
    } else if (length != Size()) {
        failure = "Invalid signature size.";
    }
    EVP_MD_CTX_free(context);  // frees keyContext too
    if (failure != nullptr) {
        JUXLogOpenSSLError(failure);
        return 0;
    }
    *room = length;
    return length;
}
