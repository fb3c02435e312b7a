/*
 * Computes digests through OpenSSL's EVP interface and writes that library's queued errors to the
 * log. A non-null context in the holder marks a digest under way: init sets it, updates feed it,
 * and a final that passes its room check clears it. The calls must come in that order, since
 * update and final refuse an empty holder.
 */
#include "runtime/openssl/digest.h"

#include <openssl/err.h>

#include "platform/base/last_error.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

JUXDigestHolder::~JUXDigestHolder() { EVP_MD_CTX_free(context); }

void JUXDigestContextFree(JUXDigestHolder* holder) {
    if (holder == nullptr || holder->context == nullptr) return;
    EVP_MD_CTX_free(holder->context);
    holder->context = nullptr;
}

const EVP_MD* JUXDigestMethod(int type) {
    switch (type) {
        case kJUXDigestSha1:
            return EVP_sha1();
        case kJUXDigestSha224:
            return EVP_sha224();
        case kJUXDigestSha256:
            return EVP_sha256();
        case kJUXDigestSha384:
            return EVP_sha384();
        case kJUXDigestSha512:
            return EVP_sha512();
        case kJUXDigestMd5:
            return EVP_md5();
        default:
            return nullptr;  // kJUXDigestSha included: the library has dropped it
    }
}

bool JUXDigestInit(JUXDigestHolder* holder, int type) {
    if (holder == nullptr) return false;
    // Dropped before the type is looked up, so a failing init leaves no older digest behind for
    // later updates to feed.
    EVP_MD_CTX_free(holder->context);
    holder->context = nullptr;
    const EVP_MD* md = JUXDigestMethod(type);
    if (md == nullptr) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return false;
    if (EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return false;
    }
    // Stored only once the library has accepted the digest, so a context in the holder is ready
    // for updates.
    holder->context = context;
    return true;
}

bool JUXDigestUpdate(JUXDigestHolder* holder, size_t length, const void* data) {
    if (holder == nullptr || holder->context == nullptr) return false;
    // Tested before data, so an empty input may come with a null pointer.
    if (length == 0) return true;
    return data != nullptr && EVP_DigestUpdate(holder->context, data, length) == 1;
}

bool JUXDigestFinal(BYTE* output, DWORD* length, JUXDigestHolder* holder) {
    if (length == nullptr || holder == nullptr || holder->context == nullptr) return false;
    int size = EVP_MD_CTX_get_size(holder->context);
    // An error value must stop here: cast to DWORD, a negative size would become a huge one.
    if (size <= 0) return false;
    if (output == nullptr || *length < static_cast<DWORD>(size)) {
        *length = static_cast<DWORD>(size);
        return false;
    }
    unsigned int written = 0;
    bool ok = EVP_DigestFinal_ex(holder->context, output, &written) == 1;
    // Freed even when the final step failed, so that failure cannot be retried, unlike a call
    // refused for short room.
    EVP_MD_CTX_free(holder->context);
    holder->context = nullptr;
    if (ok) *length = written;
    return ok;
}

void JUXLogOpenSSLError(const char* message) {
    if (message == nullptr) message = "";
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    DWORD position = 0;
    // Drained even without a logger: a stale queue would be blamed on the next failure.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char text[257];
        ERR_error_string_n(code, text, sizeof text);
        JUXLogA(logger, JUX_LOG_ERROR, "RSA", "", "%s (%u):%s", message, ++position, text);
    }
    if (position == 0) JUXLogA(logger, JUX_LOG_ERROR, "RSA", "", "%s (no OpenSSL errors)", message);
    // Set after the logging, so that nothing those calls do can replace it.
    SetLastError(JUX_E_SSL_LIBRARY);
}
