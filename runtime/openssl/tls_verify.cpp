// Peer verification of the TLS stream: the whole-chain and per-certificate callbacks, the information
// callback and the host-name matching.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/tls_stream.h"
#include "runtime/system/error.h"
#include "runtime/text/text.h"

namespace {

// Length limit in bytes for a name taken from a certificate; MatchName refuses a longer one
// outright.
constexpr int kMaxNameLength = 255;

CJUXSSLStream* StreamOf(const SSL* ssl) {
    return ssl != nullptr ? static_cast<CJUXSSLStream*>(SSL_get_ex_data(ssl, vesku::tls::StreamSlot())) : nullptr;
}

// OpenSSL keeps the SSL object in the store context under this index while a handshake is being
// verified. The verification callbacks receive only the context, so SslOf followed by StreamOf is
// their way back to the stream; either step can yield null.
SSL* SslOf(X509_STORE_CTX* context) {
    return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// The subject's one-line form and the serial, cut at 255 characters.
std::string CertificateText(X509* cert) {
    std::string text;
    if (cert == nullptr) return text;
    char line[256];
    X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    text = line;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial != nullptr && ASN1_STRING_length(serial) > 0) {
        text += "; S#=";
        const unsigned char* bytes = ASN1_STRING_get0_data(serial);
        // Writes the serial as hex bytes joined by colons: the bytes 01 A3 append "; S#=01:A3".
        for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
            // Room for a colon, two hex digits and the NUL.
            char piece[4];
            std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : ":%02X", bytes[i]);
            text += piece;
        }
    }
    // The cut falls on the joined text, so a subject that already fills 255 characters leaves
    // nothing of the serial.
    if (text.size() > 255) text.resize(255);
    return text;
}

// A certificate's "*.rest" name against a concrete host: the star stands for exactly one label, and the
// rest must hold at least two labels, so "*" or "*.com" never match everything under a top-level domain.
bool MatchesWildcardCertificate(const std::u16string& certificate, const std::u16string& host) {
    if (certificate.size() < 4 || certificate[0] != u'*' || certificate[1] != u'.') return false;
    const std::u16string rest = certificate.substr(1);  // ".example.com"
    // The search for the second dot starts at index 1 to skip the leading one, so ".com" has none
    // and fails. Further wildcards in the rest are refused as well, which leaves the leading star
    // as the only one.
    if (rest.find_first_of(u"*?") != std::u16string::npos || rest.find(u'.', 1) == std::u16string::npos) return false;
    // The host must be longer than the rest, or the subtraction below would wrap around.
    if (host.size() <= rest.size()) return false;
    const std::u16string label = host.substr(0, host.size() - rest.size());
    if (label.empty() || label.find(u'.') != std::u16string::npos) return false;
    const std::u16string tail = host.substr(host.size() - rest.size());
    return JUXWildcardMatchW(tail.c_str(), static_cast<int>(tail.size()), rest.c_str(), static_cast<int>(rest.size()),
                             false);
}

// `expected` is a list of names or patterns separated by '|', and one fitting piece is enough.
// Each piece is tried in two directions: first as a pattern over the certificate's name, then as a
// concrete host under the certificate's own wildcard.
bool MatchName(const WCHAR* expected, const unsigned char* name, int length) {
    if (expected == nullptr || name == nullptr || length <= 0 || length > kMaxNameLength) return false;
    std::u16string candidate;
    for (int i = 0; i < length; ++i) {
        // A NUL inside the name would make it look shorter to code that reads it as a C string, so
        // such a name never matches.
        if (name[i] == 0 || name[i] >= 0x80) return false;  // host names are plain ASCII (punycode)
        candidate += static_cast<char16_t>(name[i]);
    }
    std::u16string all(expected);
    size_t start = 0;
    for (;;) {
        // For "a.com|b.com" the first bar is at 5, the piece is "a.com" and the search resumes at
        // 6; the second round finds no bar and takes the rest. Empty pieces, as in "a.com||b.com",
        // are skipped and match nothing.
        const size_t bar = all.find(u'|', start);
        const std::u16string piece =
            all.substr(start, bar == std::u16string::npos ? std::u16string::npos : bar - start);
        if (!piece.empty()) {
            if (JUXWildcardMatchW(candidate.c_str(), static_cast<int>(candidate.size()), piece.c_str(),
                                  static_cast<int>(piece.size()), false)) {
                return true;
            }
            if (candidate.find(u'*') != std::u16string::npos && MatchesWildcardCertificate(candidate, piece)) {
                return true;
            }
        }
        if (bar == std::u16string::npos) return false;
        start = bar + 1;
    }
}

// Hashes the leaf's public key and compares the result with the connection's pin. For RSA,
// i2d_PublicKey writes the bare modulus and exponent structure, not the certificate's
// SubjectPublicKeyInfo, so a pin must be computed over that same form. Other key types never
// match.
bool PinMatches(JUXSSLConnection& c, X509* leaf) {
    EVP_PKEY* key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key, &der);
    BYTE digest[64];
    DWORD digestLength = sizeof digest;
    // Nothing here initialises the digest, so it must arrive ready and without earlier data.
    const bool done = length > 0 && JUXDigestUpdate(&c.pinDigest, static_cast<size_t>(length), der) &&
                      JUXDigestFinal(digest, &digestLength, &c.pinDigest);
    OPENSSL_free(der);
    // The length is checked first because the comparison reads kJUXSSLPinLength bytes.
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    return done && digestLength == kJUXSSLPinLength && CRYPTO_memcmp(digest, c.pin, kJUXSSLPinLength) == 0;
}

// Store verification; true when the store accepted the chain.
bool VerifyByStore(CJUXSSLStream* stream, JUXSSLConnection& c, IJUXCertStore* store, X509_STORE_CTX* context) {
    // These are the certificates as the peer sent them, with its own at index 0. A false return
    // from this function is not final: VerifyPeer then turns to OpenSSL's verification.
    STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(context);
    const int count = peer != nullptr ? sk_X509_num(peer) : 0;
    if (count <= 0) return false;
    std::vector<TJUXByteBuffer> ders(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(peer, i), &der);
        if (length <= 0) return false;
        ders[static_cast<size_t>(i)].Append(length, der);
        OPENSSL_free(der);
    }
    // The revocation bits are masked out, so the flags do not ask the store for a revocation
    // check.
    const DWORD flags = store->GetCapabilities() & ~JUX_CERT_REVOCATION_MASK;
    TJUXStringA name;
    name.AssignWideTextUtf8(c.hostName != nullptr ? c.hostName : u"", -1);
    std::string serverName = name.CStr();
    if ((flags & JUX_CERT_VERIFY_SERVER_NAME) && serverName.find_first_of("*?|") != std::string::npos) {
        // A pattern cannot be checked by the store: the certificate's own matching name is asked for.
        X509* leaf = sk_X509_value(peer, 0);
        serverName.clear();
        // Keeps the first name that fits the pattern; once serverName is filled, later calls
        // change nothing. The common name is offered before the DNS alternative names.
        auto take = [&](const unsigned char* n, int length) {
            if (serverName.empty() && MatchName(c.hostName, n, length)) {
                serverName.assign(reinterpret_cast<const char*>(n), static_cast<size_t>(length));
                // The store needs a concrete name, so the star becomes an ordinary label:
                // "*.example.com" turns into "v.example.com", which the certificate's wildcard
                // still covers.
                for (char& ch : serverName) ch = ch == '*' ? 'v' : ch;
            }
        };
        X509_NAME* subject = X509_get_subject_name(leaf);
        const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (at >= 0) {
            ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
            take(ASN1_STRING_get0_data(cn), ASN1_STRING_length(cn));
        }
        GENERAL_NAMES* names =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            if (g->type == GEN_DNS) take(ASN1_STRING_get0_data(g->d.dNSName), ASN1_STRING_length(g->d.dNSName));
        }
        GENERAL_NAMES_free(names);
        // No name in the certificate fits the pattern, so the store is not asked at all.
        if (serverName.empty()) return false;
    }
    TJUXByteBuffer* chain = nullptr;
    DWORD chainCount = 0;
    const DWORD result = store->VerifyChain(stream->Name(), flags, ders.data(), static_cast<DWORD>(count), &chain,
                                            &chainCount, serverName.c_str());
    if (result != 0) return false;
    STACK_OF(X509)* verified = sk_X509_new_null();
    bool placed = verified != nullptr && chainCount > 0;
    // Rebuilds the store's chain as X509 objects, reusing the peer's object where the DER bytes
    // are identical. The first entry must be one the peer sent; only later ones, such as a root
    // from the store, may be decoded from the returned bytes.
    for (DWORD i = 0; placed && i < chainCount; ++i) {
        X509* cert = nullptr;
        for (int j = 0; j < count && cert == nullptr; ++j) {
            if (ders[static_cast<size_t>(j)].GetLength() == chain[i].GetLength() &&
                std::memcmp(ders[static_cast<size_t>(j)].GetData(), chain[i].GetData(),
                            static_cast<size_t>(chain[i].GetLength())) == 0) {
                cert = sk_X509_value(peer, j);
                // The verified stack owns a reference to each of its certificates, while the
                // peer's stack keeps its own.
                X509_up_ref(cert);
            }
        }
        if (cert == nullptr && i > 0) {
            // d2i_X509 advances the pointer it is given, hence the local copy.
            const unsigned char* p = chain[i].GetData();
            cert = d2i_X509(nullptr, &p, chain[i].GetLength());
        }
        placed = cert != nullptr && sk_X509_push(verified, cert) > 0;
        if (!placed) X509_free(cert);
    }
    delete[] chain;
    if (!placed) {
        sk_X509_pop_free(verified, X509_free);
        return false;
    }
    // The context takes ownership of the stack here, so it must not be freed afterwards.
    X509_STORE_CTX_set0_verified_chain(context, verified);
    X509_STORE_CTX_set_error(context, X509_V_OK);
    c.state = (flags & JUX_CERT_VERIFY_SERVER_NAME) ? kJUXVerifyDone : kJUXVerifyNameToCheck;
    return true;
}

}  // namespace

// One match is enough. The alternative names are read only when the common name does not fit, and
// entries other than DNS names, such as IP addresses, are passed over.
bool CJUXSSLStream::CheckHostName(const WCHAR* hostName, X509* cert) {
    if (hostName == nullptr || cert == nullptr) return false;
    X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        if (MatchName(hostName, ASN1_STRING_get0_data(cn), ASN1_STRING_length(cn))) return true;
    }
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool matched = false;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            matched = MatchName(hostName, ASN1_STRING_get0_data(g->d.dNSName), ASN1_STRING_length(g->d.dNSName));
        }
    }
    GENERAL_NAMES_free(names);
    return matched;
}

// Tries up to three ways in order: the pinned key, the certificate store, then OpenSSL. A positive
// result accepts the peer. c.state records how far the check got, including whether the host name
// still has to be compared.
int CJUXSSLStream::VerifyPeer(X509_STORE_CTX* context, void*) {
    SSL* ssl = SslOf(context);
    CJUXSSLStream* stream = StreamOf(ssl);
    if (stream == nullptr || stream->m_connection == nullptr) return 0;
    JUXSSLConnection& c = *stream->m_connection;
    // With a pin set, the key alone decides: neither the store nor X509_verify_cert is consulted,
    // whichever way the comparison ends.
    if (c.pin != nullptr && c.pinDigest.context != nullptr) {
        c.state = kJUXVerifyFailed;
        STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(context);
        X509* leaf = X509_STORE_CTX_get0_cert(context);
        if (leaf == nullptr && peer != nullptr && sk_X509_num(peer) > 0) leaf = sk_X509_value(peer, 0);
        if (leaf != nullptr && PinMatches(c, leaf)) {
            c.state = kJUXVerifyDone;
            stream->Log(JUX_LOG_DEBUG, u"Certificate verified by public key%s.", u" hash");
            X509_STORE_CTX_set_error(context, X509_V_OK);
            return 1;
        }
        stream->Log(JUX_LOG_ERROR, u"Cannot verify public key in certificate.");
        // SSL_get_error looks at the thread's error queue, so leftovers from the key handling
        // could distort the outcome of a later call.
        ERR_clear_error();
        return 0;
    }
    IJUXCertStore* store = vesku::tls::StoreOf(X509_STORE_CTX_get0_store(context));
    const DWORD both = JUX_CERT_VERIFY_CHAIN | JUX_CERT_VERIFY_SERVER_NAME;
    // The store is used only if it can check both the chain and the server name.
    if (store != nullptr && (store->GetCapabilities() & both) == both && VerifyByStore(stream, c, store, context)) {
        return 1;
    }
    const int result = X509_verify_cert(context);
    // OnCertificateChecked may have moved the state during the call above. Only a pending state
    // advances, so a kJUXVerifyDone set there is not turned back into a name check.
    if (result > 0 && c.state == kJUXVerifyPending) c.state = kJUXVerifyNameToCheck;
    if (result <= 0) c.state = kJUXVerifyFailed;
    return result;
}

int CJUXSSLStream::OnCertificateChecked(int ok, X509_STORE_CTX* context) {
    CJUXSSLStream* stream = StreamOf(SslOf(context));
    JUXSSLConnection* c = stream != nullptr ? stream->m_connection.get() : nullptr;
    const int error = X509_STORE_CTX_get_error(context);
    // If the key has already matched, a missing issuer or a self-signed leaf is forgiven by
    // returning 1. Other errors, such as an expired date, still fail. The state leaves
    // kJUXVerifyKeyMatched here, so a second error in the same chain is not forgiven.
    if (!ok && c != nullptr && c->state == kJUXVerifyKeyMatched &&
        (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)) {
        c->state = kJUXVerifyDone;
        return 1;
    }
    const std::string text = CertificateText(X509_STORE_CTX_get_current_cert(context));
    if (stream != nullptr) {
        if (ok) {
            stream->Log(JUX_LOG_DEBUG, u"Certificate verified: %S", text.c_str());
        } else {
            stream->Log(JUX_LOG_ERROR, u"Certificate error %d: %S (%S)", error, X509_verify_cert_error_string(error),
                        text.c_str());
        }
    }
    if (!ok && c != nullptr) c->state = kJUXVerifyFailed;
    return ok;
}

void CJUXSSLStream::OnInfo(const SSL* ssl, int where, int result) {
    CJUXSSLStream* stream = StreamOf(ssl);
    if (stream == nullptr || stream->CJUXStream::GetLastError() != 0) return;
    const WCHAR* operation = u"unknown";
    // Later tests override earlier ones. Alerts carry only the read or write bit, while handshake
    // steps carry the accept or connect bit.
    if (where & SSL_CB_READ) operation = u"read";
    if (where & SSL_CB_WRITE) operation = u"write";
    if (where & SSL_ST_ACCEPT) operation = u"accept";
    if (where & SSL_ST_CONNECT) operation = u"connect";
    if (where & SSL_CB_ALERT) {
        const char* description = SSL_alert_desc_string_long(result);
        // A close notify is the normal end of a TLS connection and is not logged.
        if (description != nullptr && strcasecmp(description, "close notify") != 0) {
            if (strcasecmp(SSL_alert_type_string_long(result), "warning") == 0) {
                stream->Log(JUX_LOG_WARNING, u"SSL warning: %S (in %s).", description, operation);
            } else {
                stream->Log(JUX_LOG_ERROR, u"SSL error: %S (in %s).", description, operation);
            }
        }
    } else if (where & SSL_CB_EXIT) {
        const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
        if (result == 0) {
            // A negative result also occurs when a non-blocking handshake is merely waiting.
            // SSL_want tells the two apart: anything but SSL_NOTHING means the call will be
            // repeated. The two server states named here are left out of the log as well.
            stream->Log(JUX_LOG_ERROR, u"SSL failure: %S (in %s).", SSL_state_string_long(ssl), operation);
        } else if (result < 0 && state != TLS_ST_SR_CERT && !((where & SSL_ST_ACCEPT) && state == TLS_ST_SR_FINISHED) &&
                   SSL_want(ssl) == SSL_NOTHING) {
            stream->Log(JUX_LOG_ERROR, u"SSL error: %S (in %s).", SSL_state_string_long(ssl), operation);
        }
    } else if (where & SSL_CB_HANDSHAKE_START) {
        stream->Log(JUX_LOG_DEBUG, u"Handshake started.");
    }
}
