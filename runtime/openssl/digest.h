// Digests of the program (content hashes, pinned-key digests, thumbprints, HMAC keys) and the logging of
// the crypto library's failures.
//
// A JUXDigestHolder owns one library digest context or nothing; it is used by one thread at a time and
// frees its context when it goes away. The library keeps no shared state that callers must lock.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "platform/base/types.h"

// Digest types. 1 names the SHA of 1993, which the crypto library no longer offers: it fails as an unknown
// type does.
enum JUXDigestType : int {
    kJUXDigestSha = 1,
    kJUXDigestSha1 = 2,
    kJUXDigestSha224 = 3,
    kJUXDigestSha256 = 4,
    kJUXDigestSha384 = 5,
    kJUXDigestSha512 = 6,
    kJUXDigestMd5 = 7,
};

struct JUXDigestHolder {
    EVP_MD_CTX* context = nullptr;

    JUXDigestHolder() = default;
    JUXDigestHolder(const JUXDigestHolder&) = delete;
    JUXDigestHolder& operator=(const JUXDigestHolder&) = delete;
    ~JUXDigestHolder();
};

// The library's digest of a type, null for an unknown or unavailable type.
const EVP_MD* JUXDigestMethod(int type);

// Replaces the holder's context by a new one of `type`. An unknown type empties the holder and fails.
bool JUXDigestInit(JUXDigestHolder* holder, int type);

// Feeds `length` bytes; false for an empty holder or a library failure.
bool JUXDigestUpdate(JUXDigestHolder* holder, size_t length, const void* data);

// Writes the digest to `output`, whose room is *length. Room short of the digest size: reports that size in
// *length and fails, keeping the context. Otherwise writes the digest, reports its length and frees the
// context (the holder is empty afterwards).
bool JUXDigestFinal(BYTE* output, DWORD* length, JUXDigestHolder* holder);

// Frees the holder's context, if any, and empties the holder; an empty or null holder is left as it is.
// Digests that stop half-way (a failed step, an abandoned hash) release their context through it.
void JUXDigestContextFree(JUXDigestHolder* holder);

// Logs every queued library error as an Error line with tag "RSA": "<message> (<position>):<error text>";
// with none queued, "<message> (no OpenSSL errors)". Empties the queue and sets the thread's last error to
// JUX_E_SSL_LIBRARY.
void JUXLogOpenSSLError(const char* message);
