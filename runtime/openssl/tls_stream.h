// The TLS stream: a filter stream that runs one TLS connection over any inner stream, as client or server.
//
// Model: a handshake (Connect, ConnectPinned, AcceptPinned) makes the connection record; when it completes
// both directions are open. The peer's TLS close ends the read direction, Shutdown the write direction, an
// end of the transport without a TLS close ends both; once both are closed the stream's error is
// JUX_E_STREAM_CLOSED, which reads treat as the end. A failed handshake frees the connection, so another
// may be tried on the same stream.
//
// Peers are verified either by a pin (the SHA-256 digest of the peer's RSA public key as PKCS#1
// RSAPublicKey DER, docs/formats/tls-pin.md) or by the certificate store attached to the context and the
// expected host name ("|"-separated patterns with "*" and "?"). A verification that fails leaves the
// handshake complete but the stream failed with JUX_E_CERT_NOT_TRUSTED or JUX_E_CERT_NAME_MISMATCH.
//
// Threads: one thread drives a stream; Abort may come from another thread (the stream's lock guards the
// direction flags and Abort). Contexts are shared.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>

#include "platform/base/types.h"
#include "runtime/io/stream.h"
#include "runtime/openssl/digest.h"
#include "runtime/openssl/tls_context.h"

// Verification states of a connection.
enum JUXSSLVerifyState : uint32_t {
    kJUXVerifyDone = 0,
    kJUXVerifyPending = 1,
    kJUXVerifyFailed = 2,
    kJUXVerifyKeyMatched = 3,
    kJUXVerifyNameToCheck = 4,
};

inline constexpr size_t kJUXSSLPinLength = 32;

class CJUXSSLStream;

struct JUXSSLConnection {
    CJUXSSLStream* owner = nullptr;
    CJUXSSLContext* context = nullptr;
    SSL* ssl = nullptr;
    JUXDigestHolder pinDigest;  // set only during a pinned handshake
    const BYTE* pin = nullptr;  // the caller's kJUXSSLPinLength expected bytes, during the handshake
    const WCHAR* hostName = nullptr;
    std::atomic<bool> canRead{false};
    std::atomic<bool> canWrite{false};
    uint32_t state = kJUXVerifyPending;
};

class CJUXSSLStream : public CJUXFilterStream {
public:
    CJUXSSLStream(CJUXStream* inner, bool ownsInner) : CJUXFilterStream(inner, ownsInner) {}
    ~CJUXSSLStream() override;
    CJUXSSLStream(const CJUXSSLStream&) = delete;
    CJUXSSLStream& operator=(const CJUXSSLStream&) = delete;

    // Client handshake verified by the context's certificate store and `hostName`; offers `session` for
    // resumption when it holds one. A null context means the default context.
    bool Connect(const WCHAR* hostName, JUXSSLSession* session, CJUXSSLContext* context);
    // Client handshake that accepts the server only when its key matches `pin` (kJUXSSLPinLength bytes).
    bool ConnectPinned(const BYTE* pin, CJUXSSLContext* context);
    // Server handshake that demands a client certificate whose key matches `pin`.
    bool AcceptPinned(const BYTE* pin, CJUXSSLContext* context);
    // The session of the last handshake (a counted reference), or null.
    std::unique_ptr<JUXSSLSession> GetSession();

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Available() override;
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override;
    bool Close() override;
    bool Abort(const WCHAR* reason) override;
    const WCHAR* TypeName() override { return u"SSL"; }

    // The host-name check: true when a name of `cert` (first common name, then DNS alternative names)
    // matches one of the expected patterns of `hostName`.
    static bool CheckHostName(const WCHAR* hostName, X509* cert);

    // Library callbacks (installed by CJUXSSLContext::Setup).
    static int VerifyPeer(X509_STORE_CTX* context, void* argument);
    static int OnCertificateChecked(int ok, X509_STORE_CTX* context);
    static void OnInfo(const SSL* ssl, int where, int result);

private:
    bool Handshake(int digestType, const WCHAR* hostName, CJUXSSLContext* context, bool server, JUXSSLSession* session,
                   const BYTE* pin);
    void EndHandshake(bool succeeded);
    int CheckResult(int result, const WCHAR* operation, bool read);
    // The closed-state bookkeeping for the read and/or write direction.
    void MarkClosed(bool read, bool write);
    bool ReadOrPeek(void* buffer, DWORD size, DWORD* count, bool peek);
    bool OwnOk();
    bool Pending();

    std::unique_ptr<JUXSSLConnection> m_connection;
};
