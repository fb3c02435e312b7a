// HMAC-SHA-256 contexts for the sealed envelope and whoever else needs a keyed digest.
//
// A JUXHmacHolder owns one context or nothing. The context keeps a copy of its key in the locked heap
// (wiped when replaced or freed), so a computation can be restarted with the same key after each final.
// One thread at a time uses a context.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "platform/base/types.h"

inline constexpr size_t kJUXHmacSize = 32;

struct JUXHmacContext {
    EVP_MAC_CTX* state;
    BYTE* key;  // locked heap, or null
    size_t keyLength;
    bool started;
};

struct JUXHmacHolder {
    JUXHmacContext* context = nullptr;

    JUXHmacHolder() = default;
    JUXHmacHolder(const JUXHmacHolder&) = delete;
    JUXHmacHolder& operator=(const JUXHmacHolder&) = delete;
    ~JUXHmacHolder();
};

// Replaces the holder's context by a new HMAC-SHA-256 context without a key.
bool JUXHmacContextCreate(JUXHmacHolder* holder);

// Replaces the key copy (none for length 0 or a null key). Refused while a computation is under way.
// True when a key is held afterwards.
bool JUXHmacSetKey(JUXHmacHolder* holder, size_t keyLength, const BYTE* key);

// Feeds bytes. Needs a key; the first update after a key was set or after a final starts a computation.
bool JUXHmacUpdate(JUXHmacHolder* holder, const BYTE* data, size_t length);

// Needs a started computation and room of at least kJUXHmacSize in *length (else reports that size and
// fails). Writes the MAC, reports its length and ends the computation.
bool JUXHmacFinal(size_t* length, JUXHmacHolder* holder, BYTE* output);

// The MAC size (32), 0 without a context.
size_t JUXHmacSize(const JUXHmacHolder* holder);

// Cleans the library state, wipes and frees the key copy and the context.
void JUXHmacContextFree(JUXHmacContext* context);
