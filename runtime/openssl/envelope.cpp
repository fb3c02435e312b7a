/*
 * Encrypts and authenticates short byte strings, and reverses that. The layout is version, IV,
 * ciphertext, salt and MAC, so 20 plaintext bytes give 1 + 16 + 32 + 32 + 32 = 113. Seal encrypts
 * first and then computes the MAC over version, IV and ciphertext; Open recomputes that MAC and
 * decrypts only when it matches. Both take their contexts and lengths from one JUXEnvelopeKeys,
 * which the public functions set up before and free after each call.
 */
#include "runtime/openssl/envelope.h"

#include <openssl/crypto.h>

#include "runtime/openssl/secret_memory.h"
#include "runtime/system/random.h"

namespace {

// The derived MAC key, in the locked heap for its short life.
class MacKey {
public:
    // The allocation can fail. Derive tests for that and must succeed before Mac is called,
    // because until then the key bytes are not set.
    MacKey() : m_key(static_cast<BYTE*>(JUXSecretAlloc(kJUXHmacSize))) {}
    ~MacKey() { JUXSecretFree(m_key); }
    MacKey(const MacKey&) = delete;
    MacKey& operator=(const MacKey&) = delete;

    // SHA-256 over the caller's key and the salt.
    bool Derive(JUXEnvelopeKeys* keys, const BYTE* key, const BYTE* salt) {
        // Holds the room on entry to the final step and the written length after it. Init starts a
        // new SHA-256 in keys->digest, the 32 key bytes and 32 salt bytes go in, in that order,
        // and the 32-byte result fills m_key.
        DWORD length = kJUXHmacSize;
        return m_key != nullptr && JUXDigestInit(&keys->digest, kJUXDigestSha256) &&
               JUXDigestUpdate(&keys->digest, kJUXEnvelopeKeyLength, key) &&
               JUXDigestUpdate(&keys->digest, keys->saltLength, salt) &&
               JUXDigestFinal(m_key, &length, &keys->digest) && length == kJUXHmacSize;
    }

    // The HMAC of `length` bytes into mac (kJUXHmacSize bytes).
    bool Mac(JUXEnvelopeKeys* keys, const BYTE* data, size_t length, BYTE* mac) {
        size_t macLength = kJUXHmacSize;
        // The key must be set before the update, which starts the computation with it.
        return JUXHmacSetKey(&keys->hmac, kJUXHmacSize, m_key) && JUXHmacUpdate(&keys->hmac, data, length) &&
               JUXHmacFinal(&macLength, &keys->hmac, mac) && macLength == keys->macLength;
    }

private:
    BYTE* m_key;
};

// Runs the cipher over `length` bytes and the final block into `output`; returns the produced length or
// SIZE_MAX on failure. `output` has room for length plus one block.
size_t RunCipher(JUXEnvelopeKeys* keys, const BYTE* input, size_t length, BYTE* output) {
    // The room field goes in as available space and comes back as the number of bytes written.
    // Encrypting 20 bytes, the update writes 16 and the final block 16 more, 32 in all; decrypting
    // those 32 gives 16 and then 4.
    JUXCipherIo io{input, output, length + keys->blockSize};
    if (!JUXCipherContextUpdate(&io, &keys->cipher, length)) return SIZE_MAX;
    size_t produced = io.room;
    JUXCipherIo last{nullptr, output + produced, keys->blockSize};
    if (!JUXCipherContextFinal(&last, &keys->cipher)) return SIZE_MAX;
    return produced + last.room;
}

bool Seal(JUXEnvelopeKeys* keys, const BYTE* key, TJUXByteBuffer* out, const BYTE* plaintext, size_t length) {
    // Padding adds 1 to 16 bytes, so the ciphertext is the next multiple of 16 above length: 0
    // gives 16, 15 gives 16 and 16 gives 32.
    size_t c = (length + 16) & ~size_t{15};
    size_t total = kJUXEnvelopeOverhead + c;
    if (length > 0x10000000 || (plaintext == nullptr && length != 0)) return false;
    if (!out->Reserve(static_cast<int64_t>(total + keys->blockSize))) return false;
    // The pointers below all lead into this buffer, so it must not grow again until the envelope
    // is complete.
    BYTE* e = out->GetData();
    e[0] = kJUXEnvelopeVersion;
    BYTE* iv = e + 1;
    // A new IV for each seal makes equal plaintexts under one key encrypt differently. It is drawn
    // straight into its place in the envelope.
    if (!JUXRandomBytes(iv, keys->ivLength) || !JUXCipherContextSetIV(keys->ivLength, &keys->cipher, iv) ||
        !JUXCipherContextSetKey(keys->keyLength, &keys->cipher, key)) {
        return false;
    }
    BYTE* ciphertext = iv + keys->ivLength;
    // Also catches SIZE_MAX, which c cannot reach under the length limit above. The salt's place
    // depends on this exact length.
    if (RunCipher(keys, plaintext, length, ciphertext) != c) return false;
    BYTE* salt = ciphertext + c;
    if (!JUXRandomBytes(salt, keys->saltLength)) return false;
    MacKey macKey;
    // The salt is not among the bytes under the MAC, but it goes into the MAC key, so a changed
    // salt still gives another MAC.
    if (!macKey.Derive(keys, key, salt) || !macKey.Mac(keys, e, 1 + keys->ivLength + c, salt + keys->saltLength)) {
        return false;
    }
    out->SetLength(static_cast<int64_t>(total));
    return true;
}

bool Open(JUXEnvelopeKeys* keys, const BYTE* key, const BYTE* e, size_t length, TJUXByteBuffer* out) {
    // Padding makes the shortest envelope 97 bytes, so the bare 81 is refused too. The first test
    // also keeps the subtraction from wrapping. 113 leaves 32 and passes, 112 leaves 31 and fails.
    if (length <= kJUXEnvelopeOverhead || (length - kJUXEnvelopeOverhead) % keys->blockSize != 0) return false;
    size_t c = length - kJUXEnvelopeOverhead;
    // Located from the end, as the ciphertext length varies: in 113 bytes the salt starts at 49
    // and the MAC at 81.
    const BYTE* salt = e + length - keys->macLength - keys->saltLength;
    const BYTE* storedMac = e + length - keys->macLength;
    BYTE mac[kJUXHmacSize];
    MacKey macKey;
    if (!macKey.Derive(keys, key, salt) || !macKey.Mac(keys, e, 1 + keys->ivLength + c, mac)) return false;
    // Constant time: a early exit would tell a forger how many leading MAC bytes were right.
    if (CRYPTO_memcmp(mac, storedMac, keys->macLength) != 0) return false;
    if (!JUXCipherContextSetIV(keys->ivLength, &keys->cipher, e + 1) ||
        !JUXCipherContextSetKey(keys->keyLength, &keys->cipher, key) ||
        !out->Reserve(static_cast<int64_t>(c + keys->blockSize))) {
        return false;
    }
    size_t produced = RunCipher(keys, e + 1 + keys->ivLength, c, out->GetData());
    if (produced == SIZE_MAX) {
        // The update may already have written decrypted blocks before the final step failed.
        OPENSSL_cleanse(out->GetData(), c + keys->blockSize);
        return false;
    }
    out->SetLength(static_cast<int64_t>(produced));
    return true;
}

}  // namespace

bool JUXEnvelopeKeysInit(BYTE version, JUXEnvelopeKeys* keys, bool encrypt) {
    if (keys == nullptr || version != kJUXEnvelopeVersion) return false;
    if (!JUXCipherContextCreate(&keys->cipher, kJUXCipherAes256Cbc, encrypt) || !JUXHmacContextCreate(&keys->hmac) ||
        !JUXDigestInit(&keys->digest, kJUXDigestSha256)) {
        return false;
    }
    // The lengths are asked of the contexts and then compared with the fixed sizes of the format,
    // because kJUXEnvelopeOverhead and the offsets depend on them.
    EVP_CIPHER_CTX* cipher = keys->cipher.context->context;
    keys->keyLength = static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(cipher));
    keys->blockSize = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(cipher));
    keys->ivLength = JUXCipherContextIVLength(&keys->cipher);
    keys->macLength = JUXHmacSize(&keys->hmac);
    keys->saltLength = keys->macLength;
    return keys->keyLength == kJUXEnvelopeKeyLength && keys->blockSize == 16 && keys->ivLength == 16 &&
           keys->macLength == kJUXHmacSize;
}

void JUXEnvelopeKeysFree(JUXEnvelopeKeys* keys) {
    if (keys == nullptr) return;
    JUXCipherContextHolderFree(&keys->cipher);
    JUXHmacContextFree(keys->hmac.context);
    // Cleared because the holder's destructor frees whatever pointer it still finds.
    keys->hmac.context = nullptr;
    EVP_MD_CTX_free(keys->digest.context);
    keys->digest.context = nullptr;
}

bool JUXSealEnvelope(const BYTE key[kJUXEnvelopeKeyLength], TJUXByteBuffer* out, const BYTE* plaintext,
                     size_t plaintextLength) {
    if (out == nullptr) return false;
    out->SetLength(0);
    if (key == nullptr) return false;
    JUXEnvelopeKeys keys;
    bool ok =
        JUXEnvelopeKeysInit(kJUXEnvelopeVersion, &keys, true) && Seal(&keys, key, out, plaintext, plaintextLength);
    JUXEnvelopeKeysFree(&keys);
    if (!ok) out->SetLength(0);
    return ok;
}

bool JUXOpenEnvelope(const BYTE key[kJUXEnvelopeKeyLength], const BYTE* envelope, TJUXByteBuffer* out,
                     size_t envelopeLength) {
    if (out == nullptr) return false;
    out->SetLength(0);
    // An empty envelope has no version byte to read below.
    if (key == nullptr || envelope == nullptr || envelopeLength == 0) return false;
    JUXEnvelopeKeys keys;
    bool ok = JUXEnvelopeKeysInit(envelope[0], &keys, false) && Open(&keys, key, envelope, envelopeLength, out);
    JUXEnvelopeKeysFree(&keys);
    return ok;
}
