// DER and key blobs read from disk and from peers: the RSA private key structure through the DER
// helpers, the key blob of the certificate store, and the key parser of the RSA object. The first byte
// picks the reader.
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/der.h"
#include "runtime/openssl/rsa.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<BYTE> bytes(data + 1, data + size);
    const BYTE* begin = bytes.data();
    const BYTE* end = begin + bytes.size();
    switch (data[0] % 4) {
        case 0: {
            JUXDerSpan parts[kJUXRsaPrivateKeyParts];
            if (JUXDerReadRsaPrivateKey(begin, bytes.size(), parts)) {
                TJUXByteBuffer again;
                (void)JUXDerAppendRsaPrivateKey(&again, parts);
            }
            break;
        }
        case 1: {
            const BYTE* p = begin;
            size_t length = 0;
            while (p < end && JUXDerReadHeader(&p, end, 0x30, &length)) {
            }
            p = begin;
            JUXDerSpan value{};
            while (p < end && JUXDerReadInteger(&p, end, &value)) {
            }
            break;
        }
        case 2: {
            CJUXRSA key;
            (void)JUXPrivateKeyBlobToRsa(begin, bytes.size(), &key);
            break;
        }
        default: {
            CJUXRSA key;
            (void)key.ParsePrivateKey(begin, bytes.size());
            break;
        }
    }
    return 0;
}
