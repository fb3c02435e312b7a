// TLS contexts: the process-wide set-up of the TLS library and CJUXSSLContext, one configured library
// context with the runtime's verification hooks (runtime/openssl/tls_stream.h runs connections on it).
//
// Model: CJUXSSLContext::GlobalInit runs once per process before any context exists; it prepares the
// library, the data slots through which the verification callbacks find their stream and certificate
// store, the certificate lookup method and the transport method of the TLS streams. A context is
// configured once and then shared by any number of threads; the library guards its session cache.
//
// Settings: TLS 1.2 or newer only; TLS 1.2 offers only forward-secret AEAD suites (ECDHE with AES-GCM or
// ChaCha20-Poly1305), TLS 1.3 the library's suites; the server's preference wins.
#pragma once

#include <openssl/ssl.h>

#include <atomic>

#include "platform/base/types.h"

class IJUXCertStore;

// One counted reference to a negotiated session, or none. Owning: the reference is released when the
// holder goes away.
struct JUXSSLSession {
    SSL_SESSION* session = nullptr;

    JUXSSLSession() = default;
    explicit JUXSSLSession(SSL_SESSION* s) : session(s) {}
    JUXSSLSession(const JUXSSLSession&) = delete;
    JUXSSLSession& operator=(const JUXSSLSession&) = delete;
    ~JUXSSLSession() { SSL_SESSION_free(session); }
};

class CJUXSSLContext {
public:
    CJUXSSLContext() = default;
    ~CJUXSSLContext() { Free(); }
    CJUXSSLContext(const CJUXSSLContext&) = delete;
    CJUXSSLContext& operator=(const CJUXSSLContext&) = delete;

    // The process-wide set-up; later calls return the first call's answer. False only when the library's
    // generator stayed unseeded.
    static bool GlobalInit();

    // A new configured context; false when one is held already or the library refuses.
    bool Create();
    // Applies the runtime's settings to `handle`; returns whether the cipher choice was accepted (the other
    // settings are applied in any case).
    static bool Setup(SSL_CTX* handle);
    // Loads the context's own certificate (DER) and PKCS#1 RSAPrivateKey (DER) and checks that they match.
    bool UseCertificate(const BYTE* certificate, size_t certificateLength, const BYTE* key, size_t keyLength);
    // Verifies peers against `store` (not owned; it must outlive the context).
    bool AttachCertStore(IJUXCertStore* store);
    // Frees the handle (expired sessions are dropped first).
    void Free();

    SSL_CTX* Handle() const { return m_handle; }

    // The process's default context, used by handshakes given none; null until the application sets it.
    static std::atomic<CJUXSSLContext*> s_default;

private:
    SSL_CTX* m_handle = nullptr;
};

namespace vesku::tls {

// The data slots and methods made by GlobalInit (valid after it returned).
int StreamSlot();
int StoreSlot();
BIO_METHOD* TransportMethod();

// While one lives on a thread, transport reads on that thread never wait: with no bytes waiting they ask
// the library to retry, so records already received can be processed without blocking.
class ProbeScope {
public:
    ProbeScope();
    ~ProbeScope();
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;
};

// The certificate store attached to a verification store, or null.
IJUXCertStore* StoreOf(X509_STORE* store);

}  // namespace vesku::tls
