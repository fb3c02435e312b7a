/*
 * Computes HMAC-SHA-256 with OpenSSL's EVP_MAC interface, keeping its own copy of the key. The
 * started flag ties the calls together: the first update hands the key to the library and sets it,
 * final clears it, and a key change is refused in between. Because the key copy outlives final,
 * the next update begins a new MAC with the same key.
 */
#include "runtime/openssl/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "runtime/openssl/secret_memory.h"

namespace {

EVP_MAC_CTX* NewSha256Hmac() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* state = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    // A writable array because the parameter constructor takes a non-const pointer; length 0 makes
    // it measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (state != nullptr && EVP_MAC_CTX_set_params(state, params) != 1) {
        EVP_MAC_CTX_free(state);
        return nullptr;
    }
    return state;
}

void DropKey(JUXHmacContext* c) {
    JUXSecretFree(c->key);
    c->key = nullptr;
    c->keyLength = 0;
}

}  // namespace

JUXHmacHolder::~JUXHmacHolder() { JUXHmacContextFree(context); }

bool JUXHmacContextCreate(JUXHmacHolder* holder) {
    if (holder == nullptr) return false;
    JUXHmacContextFree(holder->context);
    holder->context = nullptr;
    auto* c = new (std::nothrow) JUXHmacContext{NewSha256Hmac(), nullptr, 0, false};
    // Either the object or its library state can be missing; the free function copes with both.
    if (c == nullptr || c->state == nullptr) {
        JUXHmacContextFree(c);
        return false;
    }
    holder->context = c;
    return true;
}

bool JUXHmacSetKey(JUXHmacHolder* holder, size_t keyLength, const BYTE* key) {
    if (holder == nullptr || holder->context == nullptr || holder->context->started) return false;
    JUXHmacContext* c = holder->context;
    // The old key goes before the arguments are checked, so a call with length 0 clears the key
    // and returns false.
    DropKey(c);
    if (keyLength == 0 || key == nullptr) return false;
    c->key = static_cast<BYTE*>(JUXSecretAlloc(keyLength));
    if (c->key == nullptr) return false;
    std::memcpy(c->key, key, keyLength);
    c->keyLength = keyLength;
    return true;
}

bool JUXHmacUpdate(JUXHmacHolder* holder, const BYTE* data, size_t length) {
    if (holder == nullptr || holder->context == nullptr || holder->context->key == nullptr) return false;
    JUXHmacContext* c = holder->context;
    if (!c->started) {
        // Starts a fresh computation, discarding whatever state a finished one left.
        if (EVP_MAC_init(c->state, c->key, c->keyLength, nullptr) != 1) return false;
        c->started = true;
    }
    // Comes after the start, so an update of no bytes is enough to let final produce the MAC of an
    // empty message.
    if (length == 0) return true;
    return data != nullptr && EVP_MAC_update(c->state, data, length) == 1;
}

bool JUXHmacFinal(size_t* length, JUXHmacHolder* holder, BYTE* output) {
    if (length == nullptr || holder == nullptr || holder->context == nullptr || !holder->context->started) {
        return false;
    }
    // Checked before the library's final step, so a call with room 31 gets 32 back and can be
    // repeated without feeding the data again.
    if (*length < kJUXHmacSize || output == nullptr) {
        *length = kJUXHmacSize;
        return false;
    }
    JUXHmacContext* c = holder->context;
    size_t written = 0;
    bool ok = EVP_MAC_final(c->state, output, &written, *length) == 1;
    // Cleared even on failure, so the next update starts over and a key change is allowed again.
    c->started = false;
    if (ok) *length = written;
    return ok;
}

size_t JUXHmacSize(const JUXHmacHolder* holder) {
    return holder != nullptr && holder->context != nullptr ? kJUXHmacSize : 0;
}

// Takes the bare context, so a caller that keeps its holder must clear the pointer there itself.
void JUXHmacContextFree(JUXHmacContext* context) {
    if (context == nullptr) return;
    EVP_MAC_CTX_free(context->state);
    DropKey(context);
    delete context;
}
