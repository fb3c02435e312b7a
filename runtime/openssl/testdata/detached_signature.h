// Signing at test time: a detached PKCS#7 signature, as the update documents carry one.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

namespace vesku::test {

// A detached PKCS#7 signature in PEM form over the bytes of `data`, by `key` with `md`, naming the
// certificate `certificatePem` (PEM text) as its signer.
inline std::string SignDetached(const std::string& certificatePem, EVP_PKEY* key, const EVP_MD* md,
                                const std::string& data) {
    BIO* certBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL;
    PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
    PKCS7_sign_add_signer(p7, certificate, key, md, flags);
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    PKCS7_final(p7, in, flags);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS7(out, p7);
    char* text = nullptr;
    long length = BIO_get_mem_data(out, &text);
    std::string pem(text, static_cast<size_t>(length));
    BIO_free(out);
    PKCS7_free(p7);
    X509_free(certificate);
    return pem;
}

}  // namespace vesku::test
