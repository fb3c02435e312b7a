// CJUXRSA: the runtime's handle on one RSA key and what the program does with it: PKCS#1 DER in and out,
// wrapping a 32-byte secret with RSA-OAEP (SHA-256) and unwrapping it, PKCS#1 v1.5 signatures with SHA-1,
// and the self-signed host certificate, whose DER is written byte by byte (docs/formats/host-certificate.md,
// docs/formats/wrapped-secret.md).
//
// A CJUXRSA owns one library key (EVP_PKEY) or nothing. One thread at a time uses a CJUXRSA; the library
// guards its own shared state. Library failures are logged with JUXLogOpenSSLError, which leaves
// JUX_E_SSL_LIBRARY as the thread's last error.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"
#include "runtime/containers/buffer.h"

// Kinds of plaintext limits for MaxPlaintext.
inline constexpr int kJUXRsaOaepSha256 = 1;  // k - 66
inline constexpr int kJUXRsaOaepSha1 = 2;    // k - 42

// Length of the secret a wrapped secret carries, and the type byte in front of a SHA-256 OAEP block.
inline constexpr size_t kJUXRsaSecretLength = 32;
inline constexpr BYTE kJUXWrappedSecretType = 0x02;

// The common name of every host certificate: the product's reverse-domain name and ".host".
inline constexpr char kJUXHostCertificateName[] = "com.quorbel.vesku.host";

class CJUXRSA {
public:
    CJUXRSA() = default;
    CJUXRSA(const CJUXRSA&) = delete;
    CJUXRSA& operator=(const CJUXRSA&) = delete;
    ~CJUXRSA();

    // The key held (still owned by this holder), or null.
    EVP_PKEY* Get() const { return m_key; }
    // Takes ownership of `key` (null empties the holder); the former key is freed.
    void Reset(EVP_PKEY* key);
    // Replaces the key by a new one of `bits` with the public exponent 65537; false (holder empty) on failure.
    bool Generate(unsigned bits);

    // Appends the key's PKCS#1 RSAPublicKey DER; returns its length, 0 on failure (nothing appended).
    int32_t EncodePublicKey(TJUXByteBuffer* out) const;
    // The same for RSAPrivateKey (needs the private half).
    int32_t EncodePrivateKey(TJUXByteBuffer* out) const;
    // Replaces the key by the RSAPrivateKey in `der` (length capped at 0x7FFFFFFF); returns the bytes used,
    // 0 on failure with the holder empty.
    size_t ParsePrivateKey(const BYTE* der, size_t length);

    // k, the key's size in bytes; 0 when empty.
    size_t Size() const;
    // The largest plaintext of a kind: k - 66 or k - 42; 0 when not positive or the kind is unknown.
    size_t MaxPlaintext(int kind) const;
    // Whether the key holds a private exponent.
    bool HasPrivateKey() const;

    // Wraps a 32-byte secret: writes 0x02 and the raw RSA encryption of its SHA-256 OAEP block (k + 1 bytes)
    // and returns k + 1; 0 on failure with the last error JUX_E_UNEXPECTED (no key),
    // JUX_E_INVALID_PARAMETER (key too small), JUX_E_BUFFER_TOO_SMALL (room below k + 1) or
    // JUX_E_SSL_LIBRARY.
    size_t Encrypt(BYTE* output, size_t room, const BYTE secret[kJUXRsaSecretLength]) const;

    // Unwraps: exactly k bytes are a SHA-1 OAEP block; exactly k + 1 bytes beginning 0x01 or 0x02 are a
    // wrapped secret (SHA-256 OAEP). Any other input is JUX_E_INVALID_PARAMETER before any RSA work. Needs
    // the private half (else JUX_E_UNEXPECTED) and room of at least k (else JUX_E_BUFFER_TOO_SMALL).
    // Returns the secret's length, 0 on failure.
    size_t Decrypt(const BYTE* input, size_t inputLength, BYTE* output, size_t room) const;

    // PKCS#1 v1.5 signature with SHA-1 of `data`. *room is the signature's room in and its length out.
    // Returns k, 0 on failure.
    size_t Sign(const BYTE* data, size_t dataLength, BYTE* signature, size_t* room) const;

    // Writes the self-signed host certificate for this key: file times (UTC) for the validity, an 8-byte
    // big-endian serial or null (serial 1). True with `out` holding exactly the certificate; false with it
    // empty (equal or reversed times, times that are no dates, no private half, k above 8192, failures).
    bool CreateSelfSignedCertificate(uint64_t notBefore, const BYTE* serial, TJUXByteBuffer* out,
                                     uint64_t notAfter) const;

    // The SHA-256 OAEP block (empty label, MGF1-SHA-256) of a 32-byte message into `block` of k bytes;
    // k below 98 fails.
    static bool AddOaepPadding(BYTE* block, size_t k, const BYTE message[kJUXRsaSecretLength]);
    // Decodes a SHA-256 OAEP block of blockLength bytes (at most k, leading zeros may be missing) into
    // `output`; returns the message length or -1 on any mismatch, a message longer than `room`, or k
    // below 66.
    static int CheckOaepPadding(const BYTE* block, BYTE* output, size_t room, size_t blockLength, size_t k);

private:
    EVP_PKEY* m_key = nullptr;
};
