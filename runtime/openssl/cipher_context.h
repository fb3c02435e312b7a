// AES-CBC cipher contexts with PKCS#7 padding: the layer under the cipher stream and the sealed envelope.
//
// A JUXCipherContextHolder owns one context object or nothing. The object (library context, key copy, IV
// copy, direction) lives in the locked heap, so the key never reaches swap, and is wiped when freed. One
// thread at a time uses a context.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "platform/base/types.h"

enum JUXCipherType : int {
    kJUXCipherAes256Cbc = 1,
    kJUXCipherAes192Cbc = 2,
    kJUXCipherAes128Cbc = 3,
};

inline constexpr size_t kJUXCipherMaxKey = 32;
inline constexpr size_t kJUXCipherMaxIV = 16;
inline constexpr size_t kJUXCipherBlock = 16;

struct JUXCipherContext {
    EVP_CIPHER_CTX* context;
    BYTE key[kJUXCipherMaxKey];
    BYTE iv[kJUXCipherMaxIV];
    bool encrypt;
    bool keySet;
    bool ivSet;
};

struct JUXCipherContextHolder {
    JUXCipherContext* context = nullptr;

    JUXCipherContextHolder() = default;
    JUXCipherContextHolder(const JUXCipherContextHolder&) = delete;
    JUXCipherContextHolder& operator=(const JUXCipherContextHolder&) = delete;
    ~JUXCipherContextHolder();
};

// One call's buffers: input, output and the output's room (in: available; out: produced or needed).
struct JUXCipherIo {
    const BYTE* input;
    BYTE* output;
    size_t room;
};

// The library cipher of a type, null for any other number.
const EVP_CIPHER* JUXCipherMethod(int type);

// Replaces the holder's context by a new one of `type` and direction, without key or IV. True when the holder
// holds one afterwards.
bool JUXCipherContextCreate(JUXCipherContextHolder* holder, int type, bool encrypt);

// Sets the key: fails when keyLength is below the cipher's key length; the cipher's key length is used.
bool JUXCipherContextSetKey(size_t keyLength, JUXCipherContextHolder* holder, const BYTE* key);

// Sets the IV: fails when ivLength is below the cipher's IV length.
bool JUXCipherContextSetIV(size_t ivLength, JUXCipherContextHolder* holder, const BYTE* iv);

// Encrypts or decrypts inputLength bytes by the context's direction. Needs room for inputLength plus one
// block (else reports that size in io->room and fails); reports the produced length in io->room.
bool JUXCipherContextUpdate(JUXCipherIo* io, JUXCipherContextHolder* holder, size_t inputLength);

// Finishes: adds the padding (encrypt) or checks it (decrypt). Needs room of one block (else reports it and
// fails); reports the produced length.
bool JUXCipherContextFinal(JUXCipherIo* io, JUXCipherContextHolder* holder);

// The IV length of the holder's cipher, 0 when empty.
size_t JUXCipherContextIVLength(const JUXCipherContextHolder* holder);

// Frees a context object: the library context, then the wiped object.
void JUXCipherContextFree(JUXCipherContext* context);
// Frees the holder's context and empties the holder.
void JUXCipherContextHolderFree(JUXCipherContextHolder* holder);
