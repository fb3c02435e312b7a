// Signs version documents at test time with the test PKI's "localhost" leaf, which the tests then pass
// as the one anchor (tests/fakes/README.md describes the PKI folder).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "runtime/openssl/testdata/detached_signature.h"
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
        return SignDetached(m_anchor, m_key, md, data);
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
