// The sealed envelope: a short byte string encrypted with AES-256-CBC under the caller's 32-byte key and
// authenticated with HMAC-SHA-256 under SHA-256(key || random salt) (docs/formats/sealed-envelope.md).
//
// Each call makes and frees its own contexts; calls on different threads do not interact. The derived MAC
// key and all key copies live in the locked heap and are wiped.
#pragma once

#include <cstddef>

#include "platform/base/types.h"
#include "runtime/containers/buffer.h"
#include "runtime/openssl/cipher_context.h"
#include "runtime/openssl/digest.h"
#include "runtime/openssl/hmac.h"

inline constexpr BYTE kJUXEnvelopeVersion = 0x01;
inline constexpr size_t kJUXEnvelopeKeyLength = 32;
// Version, IV, salt and MAC: everything but the ciphertext.
inline constexpr size_t kJUXEnvelopeOverhead = 1 + 16 + 32 + 32;

// The contexts and lengths of one seal or open.
struct JUXEnvelopeKeys {
    JUXCipherContextHolder cipher;
    JUXHmacHolder hmac;
    JUXDigestHolder digest;
    size_t keyLength = 0;
    size_t blockSize = 0;
    size_t ivLength = 0;
    size_t macLength = 0;
    size_t saltLength = 0;
};

// Makes the contexts of envelope `version` (only 1 is known) for one direction; false when any step fails.
bool JUXEnvelopeKeysInit(BYTE version, JUXEnvelopeKeys* keys, bool encrypt);
// Frees the contexts (the holders also free themselves).
void JUXEnvelopeKeysFree(JUXEnvelopeKeys* keys);

// Seals `plaintext`. True with `out` holding exactly the envelope; false with its length 0 (also when the
// random source fails).
bool JUXSealEnvelope(const BYTE key[kJUXEnvelopeKeyLength], TJUXByteBuffer* out, const BYTE* plaintext,
                     size_t plaintextLength);

// Opens an envelope. The MAC is checked over version, IV and ciphertext before anything is decrypted, in
// time independent of where a difference lies. True with `out` holding the plaintext; false with its length
// 0, without saying why.
bool JUXOpenEnvelope(const BYTE key[kJUXEnvelopeKeyLength], const BYTE* envelope, TJUXByteBuffer* out,
                     size_t envelopeLength);
