/*
 * Encrypts and decrypts with AES in CBC mode through OpenSSL's EVP interface. A holder owns one
 * context, which keeps its own copies of the key and the IV beside the EVP state. Creation fixes
 * the cipher and direction, the key and IV follow in either order, then come updates and one final
 * call. Both data calls use the room field of the io structure in two directions: capacity going
 * in, bytes written or needed coming out. Setting a key or IV restarts the operation, so neither
 * belongs between updates.
 */
#include "runtime/openssl/cipher_context.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "runtime/openssl/secret_memory.h"

namespace {

// Applies the copies held so far. The key and the IV are handed over together whenever either changes, so
// their order of arrival does not matter to the library.
bool Apply(JUXCipherContext* c) {
    // A null cipher, key or IV leaves that part of the EVP context as it was, so a first call with
    // just one of the two is accepted.
    return EVP_CipherInit_ex(c->context, nullptr, nullptr, c->keySet ? c->key : nullptr, c->ivSet ? c->iv : nullptr,
                             c->encrypt ? 1 : 0) == 1;
}

}  // namespace

JUXCipherContextHolder::~JUXCipherContextHolder() { JUXCipherContextFree(context); }

const EVP_CIPHER* JUXCipherMethod(int type) {
    switch (type) {
        case kJUXCipherAes256Cbc:
            return EVP_aes_256_cbc();
        case kJUXCipherAes192Cbc:
            return EVP_aes_192_cbc();
        case kJUXCipherAes128Cbc:
            return EVP_aes_128_cbc();
        default:
            return nullptr;
    }
}

bool JUXCipherContextCreate(JUXCipherContextHolder* holder, int type, bool encrypt) {
    if (holder == nullptr) return false;
    // The old context goes first, so the holder is empty after any failure below.
    JUXCipherContextHolderFree(holder);
    const EVP_CIPHER* cipher = JUXCipherMethod(type);
    if (cipher == nullptr) return false;
    auto* c = static_cast<JUXCipherContext*>(JUXSecretAlloc(sizeof(JUXCipherContext)));
    if (c == nullptr) return false;
    c->context = EVP_CIPHER_CTX_new();
    c->encrypt = encrypt;
    if (c->context == nullptr || EVP_CipherInit_ex(c->context, cipher, nullptr, nullptr, nullptr, encrypt) != 1) {
        JUXCipherContextFree(c);
        return false;
    }
    holder->context = c;
    return true;
}

bool JUXCipherContextSetKey(size_t keyLength, JUXCipherContextHolder* holder, const BYTE* key) {
    if (holder == nullptr || holder->context == nullptr || key == nullptr) return false;
    JUXCipherContext* c = holder->context;
    int needed = EVP_CIPHER_CTX_get_key_length(c->context);
    // A longer key is accepted and the cipher reads only what it needs: for AES-128, 15 bytes are
    // refused, while of 32 the first 16 count.
    if (needed <= 0 || keyLength < static_cast<size_t>(needed)) return false;
    // Clears what a longer earlier key would leave behind the new one.
    std::memset(c->key, 0, sizeof c->key);
    std::memcpy(c->key, key, keyLength < sizeof c->key ? keyLength : sizeof c->key);
    c->keySet = true;
    return Apply(c);
}

bool JUXCipherContextSetIV(size_t ivLength, JUXCipherContextHolder* holder, const BYTE* iv) {
    if (holder == nullptr || holder->context == nullptr || iv == nullptr) return false;
    JUXCipherContext* c = holder->context;
    int needed = EVP_CIPHER_CTX_get_iv_length(c->context);
    if (needed < 0 || ivLength < static_cast<size_t>(needed)) return false;
    std::memset(c->iv, 0, sizeof c->iv);
    std::memcpy(c->iv, iv, ivLength < sizeof c->iv ? ivLength : sizeof c->iv);
    c->ivSet = true;
    return Apply(c);
}

bool JUXCipherContextUpdate(JUXCipherIo* io, JUXCipherContextHolder* holder, size_t inputLength) {
    // The limit keeps the cast to int below in range and leaves space for adding a block.
    if (io == nullptr || holder == nullptr || holder->context == nullptr || inputLength > INT_MAX - 64) return false;
    size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(holder->context->context));
    // An update can also release bytes held from an earlier one, hence the extra block. For 20
    // bytes of input and 16-byte blocks, room must be 36; otherwise the call fails with 36 in
    // room, which also serves as a size query.
    if (io->room < inputLength + block || io->output == nullptr) {
        io->room = inputLength + block;
        return false;
    }
    if (inputLength == 0) {
        io->room = 0;
        return true;
    }
    int produced = 0;
    if (io->input == nullptr || EVP_CipherUpdate(holder->context->context, io->output, &produced, io->input,
                                                 static_cast<int>(inputLength)) != 1) {
        return false;
    }
    io->room = static_cast<size_t>(produced);
    return true;
}

bool JUXCipherContextFinal(JUXCipherIo* io, JUXCipherContextHolder* holder) {
    if (io == nullptr || holder == nullptr || holder->context == nullptr) return false;
    size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(holder->context->context));
    if (io->room < block || io->output == nullptr) {
        io->room = block;
        return false;
    }
    int produced = 0;
    // Encrypting writes the last padded block. Decrypting fails here when the padding is wrong,
    // and room then keeps the caller's value.
    if (EVP_CipherFinal_ex(holder->context->context, io->output, &produced) != 1) return false;
    io->room = static_cast<size_t>(produced);
    return true;
}

size_t JUXCipherContextIVLength(const JUXCipherContextHolder* holder) {
    if (holder == nullptr || holder->context == nullptr) return 0;
    int length = EVP_CIPHER_CTX_get_iv_length(holder->context->context);
    return length > 0 ? static_cast<size_t>(length) : 0;
}

void JUXCipherContextFree(JUXCipherContext* context) {
    if (context == nullptr) return;
    EVP_CIPHER_CTX_free(context->context);
    // The structure holds the key and IV copies, so it is wiped before release. The EVP context is
    // freed first because its pointer is wiped too.
    OPENSSL_cleanse(context, sizeof *context);
    JUXSecretFree(context);
}

void JUXCipherContextHolderFree(JUXCipherContextHolder* holder) {
    if (holder == nullptr) return;
    JUXCipherContextFree(holder->context);
    // Makes later calls refuse the holder and keeps its destructor from freeing the context twice.
    holder->context = nullptr;
}
