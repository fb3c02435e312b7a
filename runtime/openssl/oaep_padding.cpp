// The OAEP block encoding and decoding with SHA-256 as hash and mask hash. The library offers these two
// steps apart from the RSA operation only through its older RSA interface, which version 3 marks as
// deprecated; this file alone uses it.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>

#include "runtime/openssl/rsa.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool CJUXRSA::AddOaepPadding(BYTE* block, size_t k, const BYTE message[kJUXRsaSecretLength]) {
    if (block == nullptr || message == nullptr || k > INT_MAX) return false;
    return RSA_padding_add_PKCS1_OAEP_mgf1(block, static_cast<int>(k), message, kJUXRsaSecretLength, nullptr, 0,
                                           EVP_sha256(), EVP_sha256()) == 1;
}

int CJUXRSA::CheckOaepPadding(const BYTE* block, BYTE* output, size_t room, size_t blockLength, size_t k) {
    if (block == nullptr || output == nullptr || k > INT_MAX || blockLength > k || k < 66) return -1;
    int roomInt = room > INT_MAX ? INT_MAX : static_cast<int>(room);
    int result = RSA_padding_check_PKCS1_OAEP_mgf1(output, roomInt, block, static_cast<int>(blockLength),
                                                   static_cast<int>(k), nullptr, 0, EVP_sha256(), EVP_sha256());
    return result < 0 ? -1 : result;
}

#pragma GCC diagnostic pop
