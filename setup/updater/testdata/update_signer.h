// Signs version documents at test time with the test PKI's "localhost" leaf, which the tests then pass
// as the one anchor (tests/fakes/README.md describes the PKI folder).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace vesku::test {

class UpdateSigner {
public:
    // `leaf` names a leaf of the test PKI.
    explicit UpdateSigner(const std::string& leaf = "localhost") {
        m_anchor = ReadText(TestPkiDir() / (leaf + ".pem"));
        std::string keyText = ReadText(TestPkiDir() / (leaf + ".key.pem"));
        BIO* bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
        m_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        m_anchors[0] = m_anchor.c_str();
    }
    ~UpdateSigner() { EVP_PKEY_free(m_key); }
    UpdateSigner(const UpdateSigner&) = delete;
    UpdateSigner& operator=(const UpdateSigner&) = delete;

    bool ok() const { return m_key != nullptr && !m_anchor.empty(); }
    const char* const* anchors() const { return m_anchors; }
    const std::string& anchor() const { return m_anchor; }

    // A detached PKCS#7 signature in PEM form over the bytes of `data`.
    std::string Sign(const std::string& data, const EVP_MD* md = EVP_sha256()) const {
        BIO* certBio = BIO_new_mem_buf(m_anchor.data(), static_cast<int>(m_anchor.size()));
        X509* certificate = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO_free(certBio);
        int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL;
        PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
        PKCS7_sign_add_signer(p7, certificate, m_key, md, flags);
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

    // A whole document: the version block around `lines` (each ending in "\n"), then its signature over
    // the normalised block.
    std::string Document(const std::string& lines) const {
        std::string block = "-----BEGIN VERSION INFO-----\n" + lines + "-----END VERSION INFO-----\n";
        return block + Sign(block);
    }

private:
    std::string m_anchor;
    EVP_PKEY* m_key = nullptr;
    const char* m_anchors[1] = {nullptr};
};

}  // namespace vesku::test
