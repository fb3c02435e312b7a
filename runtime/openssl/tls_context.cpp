/*
 * Sets up TLS contexts and connects the TLS library to the runtime's own streams and certificate
 * stores. InitOnce runs once per process and fills Globals with the slots and method tables the
 * rest depends on, so Create and Setup go through it first. TLS records pass through the Transport
 * functions to the inner CJUXStream held as BIO data; issuer searches pass through LoadBySubject
 * to the IJUXCertStore attached to the context's X509_STORE. UseCertificate and AttachCertStore
 * need the handle that Create made, and Free detaches the store before letting go of it.
 */
#include "runtime/openssl/tls_context.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <mutex>

#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/tls_stream.h"
#include "runtime/system/random.h"
#include "runtime/system/thread.h"

std::atomic<CJUXSSLContext*> CJUXSSLContext::s_default{nullptr};

namespace {

struct TlsGlobals {
    bool seeded = false;
    int streamSlot = -1;
    int contextSlot = -1;
    int storeSlot = -1;
    X509_LOOKUP_METHOD* lookup = nullptr;
    BIO_METHOD* transport = nullptr;
};

TlsGlobals& Globals() {
    static TlsGlobals globals;
    return globals;
}

// TLS 1.2: forward-secret AEAD suites only. TLS 1.3 keeps the library's own suites, all of which are.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Seven bytes without a terminating null, so sizeof gives the exact length handed to the library.
// A session resumes only under the same context value.
constexpr unsigned char kSessionIdContext[] = {'Q', 'u', 'o', 'r', 'b', 'e', 'l'};
constexpr long kSessionTimeoutSeconds = 600;

// Transport method: the BIO's data is the TLS stream's inner stream, never owned.
int TransportWrite(BIO* bio, const char* data, int length) {
    auto* inner = static_cast<CJUXStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0 || inner == nullptr) return 0;
    DWORD count = 0;
    // The inner stream may take fewer bytes than offered; the library sends the rest in a later
    // call. A false without a recorded error means try again, while with one the failure is final.
    if (!inner->Write(data, static_cast<DWORD>(length), &count)) {
        if (inner->GetLastError() == 0) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(count);
}

// Set while a stream looks for decrypted data without waiting: a read that would block asks to retry.
thread_local bool t_probing = false;

int TransportRead(BIO* bio, char* data, int length) {
    auto* inner = static_cast<CJUXStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0 || inner == nullptr) return 0;
    // While probing, an inner stream with nothing waiting is reported as a retry, so the library
    // returns to its caller and Read, which could block, is not entered.
    if (t_probing && !inner->Available()) {
        BIO_set_retry_read(bio);
        return -1;
    }
    DWORD count = 0;
    if (!inner->Read(data, static_cast<DWORD>(length), &count)) {
        if (inner->GetLastError() == 0) BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(count);
}

long TransportControl(BIO* bio, int command, long number, void*) {
    switch (command) {
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, static_cast<int>(number));
            return 1;
        // The library flushes during the handshake and takes 0 as a failure. Writes go straight to
        // the inner stream, so nothing is held back here.
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

int TransportCreate(BIO* bio) {
    // The library refuses reads and writes on a BIO until its init flag is set, so whoever makes
    // the BIO must attach the inner stream and set the flag.
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int TransportDestroy(BIO*) { return 1; }

// Lookup method: issuers from the attached store, for stores that do not verify chains themselves.
int LoadBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* result) {
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    IJUXCertStore* certs = vesku::tls::StoreOf(store);
    if (certs == nullptr) return 0;
    if (type != X509_LU_X509) {
        ERR_raise(ERR_LIB_X509, X509_R_WRONG_LOOKUP_TYPE);
        return 0;
    }
    const DWORD capabilities = certs->GetCapabilities();
    if ((capabilities & (JUX_CERT_VERIFY_CHAIN | JUX_CERT_VERIFY_SERVER_NAME)) ==
        (JUX_CERT_VERIFY_CHAIN | JUX_CERT_VERIFY_SERVER_NAME)) {
        return 0;  // such a store verifies chains itself; the library must not find issuers in it
    }
    unsigned char* subject = nullptr;
    int subjectLength = i2d_X509_NAME(name, &subject);
    TJUXByteBuffer found;
    const bool any = subjectLength > 0 && certs->FindBySubject(&found, subject, static_cast<size_t>(subjectLength));
    OPENSSL_free(subject);
    if (!any) return 0;
    const unsigned char* p = found.GetData();
    const unsigned char* end = p + found.GetLength();
    int decoded = 0;
    // The buffer holds DER certificates back to back and d2i_X509 moves p past each one: with 900
    // and 700 bytes, end - p is 1600 and then 700. Bytes that do not decode end the loop, and what
    // came before is kept.
    while (p < end) {
        X509* cert = d2i_X509(nullptr, &p, end - p);
        if (cert == nullptr) break;
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        ++decoded;
    }
    // As the library's own lookups do, the answer points at the store's copy without a reference of its
    // own: the caller takes one when it keeps the certificate.
    X509_OBJECT* held = decoded > 0 ? X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                                                      const_cast<X509_NAME*>(name))
                                    : nullptr;
    X509* stored = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
    if (stored != nullptr && X509_OBJECT_set1_X509(result, stored) == 1) X509_free(stored);
    // A failed decode leaves entries in this thread's error queue, which a later SSL_get_error
    // would take for a failure of the connection.
    ERR_clear_error();
    return stored != nullptr ? 1 : 0;
}

void ThreadCleanup() { OPENSSL_thread_stop(); }

bool InitOnce() {
    TlsGlobals& g = Globals();
    OPENSSL_init_ssl(0, nullptr);
    g.streamSlot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    g.contextSlot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    g.storeSlot = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    g.lookup = X509_LOOKUP_meth_new("Load certificates from JUX stores");
    if (g.lookup != nullptr) X509_LOOKUP_meth_set_get_by_subject(g.lookup, &LoadBySubject);
    g.transport = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "CJUXSSLStream");
    if (g.transport != nullptr) {
        BIO_meth_set_write(g.transport, &TransportWrite);
        BIO_meth_set_read(g.transport, &TransportRead);
        BIO_meth_set_ctrl(g.transport, &TransportControl);
        BIO_meth_set_create(g.transport, &TransportCreate);
        BIO_meth_set_destroy(g.transport, &TransportDestroy);
    }
    // The library seeds itself from the system source; the loop only runs when that did not happen.
    for (int attempt = 0; RAND_status() != 1 && attempt < 1024; ++attempt) {
        unsigned char seed[64];
        if (JUXRandomBytes(seed, sizeof seed)) RAND_seed(seed, sizeof seed);
        OPENSSL_cleanse(seed, sizeof seed);
    }
    g.seeded = RAND_status() == 1;
    JUXRegisterThreadCallbacks(nullptr, &ThreadCleanup);
    return g.seeded && g.streamSlot >= 0 && g.storeSlot >= 0 && g.lookup != nullptr && g.transport != nullptr;
}

}  // namespace

namespace vesku::tls {

// The flag belongs to the thread, and the destructor sets it to false, not to its former value, so
// scopes must not nest and must end on the thread that began them.
ProbeScope::ProbeScope() { t_probing = true; }
ProbeScope::~ProbeScope() { t_probing = false; }

int StreamSlot() { return Globals().streamSlot; }
int StoreSlot() { return Globals().storeSlot; }
BIO_METHOD* TransportMethod() { return Globals().transport; }

IJUXCertStore* StoreOf(X509_STORE* store) {
    if (store == nullptr || Globals().storeSlot < 0) return nullptr;
    return static_cast<IJUXCertStore*>(X509_STORE_get_ex_data(store, Globals().storeSlot));
}

}  // namespace vesku::tls

bool CJUXSSLContext::GlobalInit() {
    // The function-local static runs InitOnce once even when threads race, and a failed result is
    // kept, not tried again.
    static const bool ready = InitOnce();
    return ready;
}

bool CJUXSSLContext::Create() {
    if (m_handle != nullptr || !GlobalInit()) return false;
    SSL_CTX* handle = SSL_CTX_new(TLS_method());
    if (handle == nullptr || !Setup(handle)) {
        SSL_CTX_free(handle);
        ERR_clear_error();
        return false;
    }
    m_handle = handle;
    return true;
}

bool CJUXSSLContext::Setup(SSL_CTX* handle) {
    if (handle == nullptr || !GlobalInit()) return false;
    // SSL_MODE_NO_AUTO_CHAIN keeps the library from searching the store for issuers to send along
    // with the context's own certificate.
    SSL_CTX_set_mode(handle, SSL_MODE_AUTO_RETRY | SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_options(handle, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // The floor is set here, not left to the machine's configuration.
    bool accepted = SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) == 1;
    // The call stands left of the && so that the cipher list is set even when the version floor
    // was refused.
    accepted = SSL_CTX_set_cipher_list(handle, kTls12Ciphers) == 1 && accepted;
    SSL_CTX_set_verify(handle, SSL_VERIFY_NONE, &CJUXSSLStream::OnCertificateChecked);
    SSL_CTX_set_verify_depth(handle, 10);
    SSL_CTX_set_cert_verify_callback(handle, &CJUXSSLStream::VerifyPeer, nullptr);
    SSL_CTX_set_info_callback(handle, &CJUXSSLStream::OnInfo);
    SSL_CTX_set_read_ahead(handle, 1);
    SSL_CTX_set_session_cache_mode(handle, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(handle, kSessionIdContext, sizeof kSessionIdContext);
    SSL_CTX_set_timeout(handle, kSessionTimeoutSeconds);
    X509_STORE_add_lookup(SSL_CTX_get_cert_store(handle), Globals().lookup);
    ERR_clear_error();
    return accepted;
}

bool CJUXSSLContext::UseCertificate(const BYTE* certificate, size_t certificateLength, const BYTE* key,
                                    size_t keyLength) {
    if (m_handle == nullptr || certificate == nullptr || key == nullptr) return false;
    // The library takes int and long lengths; capping keeps a huge size_t from turning negative.
    const int certLength = static_cast<int>(std::min<size_t>(certificateLength, INT_MAX));
    const long privateLength = static_cast<long>(std::min<size_t>(keyLength, INT_MAX));
    const unsigned char* p = key;
    EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, privateLength);
    // The certificate goes in before the key, and the last call confirms that the two belong
    // together. The context takes its own reference to the key, so the one held here is freed on
    // success and failure alike.
    const bool ok = pkey != nullptr && SSL_CTX_use_certificate_ASN1(m_handle, certLength, certificate) == 1 &&
                    SSL_CTX_use_PrivateKey(m_handle, pkey) == 1 && SSL_CTX_check_private_key(m_handle) == 1;
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return ok;
}

bool CJUXSSLContext::AttachCertStore(IJUXCertStore* store) {
    if (m_handle == nullptr) return false;
    // The pointer is kept as it is, with no reference taken here, so the store must stay alive
    // until Free or until another is attached.
    return X509_STORE_set_ex_data(SSL_CTX_get_cert_store(m_handle), Globals().storeSlot, store) == 1;
}

void CJUXSSLContext::Free() {
    if (m_handle == nullptr) return;
    // SSL_CTX_free only drops a reference, and open connections hold their own, so the context and
    // its X509_STORE can live on. With the slot cleared, StoreOf returns null for them, and later
    // lookups no longer reach a store that its owner may have released.
    X509_STORE_set_ex_data(SSL_CTX_get_cert_store(m_handle), Globals().storeSlot, nullptr);
    SSL_CTX_flush_sessions(m_handle, static_cast<long>(time(nullptr)));
    SSL_CTX_free(m_handle);
    m_handle = nullptr;
}
