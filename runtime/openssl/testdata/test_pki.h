// A small test PKI made in memory with the X509 API: EC keys, a CA, intermediates and leaves with DNS
// names, for certificate-store tests. Nothing here is trusted by anything but the test that made it.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace vesku::test {

struct PkiKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkiCertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using PkiKey = std::unique_ptr<EVP_PKEY, PkiKeyFree>;
using PkiCert = std::unique_ptr<X509, PkiCertFree>;

inline PkiKey MakePkiKey() { return PkiKey(EVP_EC_gen("P-256")); }

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext != nullptr) X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuer/issuerKey (null: self-signed). `dns` is a
// subjectAltName value ("DNS:a,DNS:b") or empty. Valid from `fromDays` to `toDays` around now.
inline PkiCert MakePkiCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                           const std::string& dns, long serial, long fromDays = -1, long toDays = 30) {
    PkiCert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vesku Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!ca) AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!dns.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, dns.c_str());
    X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

inline std::vector<BYTE> PkiDer(X509* cert) {
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    std::vector<BYTE> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

inline std::vector<BYTE> PkiSubjectDer(X509* cert) {
    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(X509_get_subject_name(cert), &der);
    std::vector<BYTE> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

}  // namespace vesku::test
