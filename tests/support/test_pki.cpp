/*
 * Loads the test host's PEM certificate and private key and converts both to DER, the certificate
 * into a byte vector and the key into a CJUXRSA.
 */
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/openssl/rsa.h"

namespace vesku::test {

std::filesystem::path TestPkiDir() {
    const char* dir = std::getenv("VESKU_TEST_PKI_DIR");
    return dir != nullptr ? dir : "";
}

void LoadHostIdentity(const std::filesystem::path& pki, std::vector<BYTE>& certificate, CJUXRSA& key) {
    FILE* in = std::fopen((pki.string() + "/localhost.pem").c_str(), "r");
    // A failed ASSERT leaves only this function, so the caller runs on unless it checks for a
    // fatal failure.
    ASSERT_NE(in, nullptr);
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    // Null makes i2d_X509 allocate the buffer, hence the OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    certificate.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    in = std::fopen((pki.string() + "/localhost.key.pem").c_str(), "r");
    ASSERT_NE(in, nullptr);
    EVP_PKEY* pkey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    // Null again, or i2d_PrivateKey would write through the pointer already freed.
    der = nullptr;
    length = i2d_PrivateKey(pkey, &der);  // RSAPrivateKey for an RSA key
    ASSERT_GT(key.ParsePrivateKey(der, size_t(length)), 0u);
    OPENSSL_free(der);
    EVP_PKEY_free(pkey);
}

}  // namespace vesku::test
