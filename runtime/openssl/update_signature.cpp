/*
 * Checks a signature by running one complete trial per anchor until one succeeds. A trial parses
 * the anchor and the signature, reads the data through OpenSSL's digest BIOs, and then checks the
 * first signer with the anchor's key. The trials share a reason string that each starts afresh, so
 * the one log line after a failure describes the last trial. They also use the thread's OpenSSL
 * error queue, which is emptied before digesting and again before that line is written.
 */
#include "runtime/openssl/update_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

namespace {

std::string OldestLibraryError() {
    // Peeking leaves the entry queued; the callers do the clearing.
    unsigned long code = ERR_peek_error();
    if (code == 0) return {};
    char text[257];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Reads the PKCS#7 stream over the data through to its end, which feeds the digests of the chain.
bool DigestAll(BIO* chain) {
    char piece[1024];
    for (;;) {
        int n = BIO_read(chain, piece, sizeof piece);
        if (n > 0) continue;
        return n == 0 || !BIO_should_retry(chain);
    }
}

// Frees the BIOs that PKCS7_dataInit put in front of the data stream, then the data stream itself.
void FreeChain(BIO* chain, BIO* data) {
    while (chain != nullptr && chain != data) {
        // BIO_pop returns the next BIO, which must be fetched before this one is freed. If
        // PKCS7_dataInit failed, chain is null and only the data BIO is released.
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
    BIO_free(data);
}

bool IsSha256(const PKCS7_SIGNER_INFO* signer) {
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, signer->digest_alg);
    int nid = OBJ_obj2nid(algorithm);
    // The combined RSA identifier counts too, for signatures that name it in the digest field.
    return nid == NID_sha256 || nid == NID_sha256WithRSAEncryption;
}

// One trial against one anchor; on failure `reason` says why.
bool VerifyWithAnchor(const char* data, const char* signature, const char* anchor, std::string* reason) {
    // The BIO reads the caller's text in place, up to its NUL.
    BIO* anchorBio = BIO_new_mem_buf(anchor, -1);
    X509* certificate = anchorBio != nullptr ? PEM_read_bio_X509(anchorBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(anchorBio);
    if (certificate == nullptr) {
        *reason = "Unable to convert certificate.";
        return false;
    }
    BIO* signatureBio = BIO_new_mem_buf(signature, -1);
    PKCS7* p7 = signatureBio != nullptr ? PEM_read_bio_PKCS7(signatureBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(signatureBio);
    if (p7 == nullptr) {
        X509_free(certificate);
        *reason = "Unable to parse signature.";
        return false;
    }

    // Drops whatever is queued so far, so that OldestLibraryError can only report a failure from
    // the steps below.
    ERR_clear_error();
    bool verified = false;
    BIO* dataBio = BIO_new_mem_buf(data, static_cast<int>(std::strlen(data)));
    BIO* chain = dataBio != nullptr ? PKCS7_dataInit(p7, dataBio) : nullptr;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    // The chain must be read to its end first, because PKCS7_signatureVerify takes the finished
    // digest from it.
    if (chain != nullptr && !DigestAll(chain)) {
        // the reason comes from the library's queue below
    } else if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) <= 0) {
        *reason = "Signer info not available.";
    } else if (int type = OBJ_obj2nid(p7->type); type != NID_pkcs7_signed && type != NID_pkcs7_signedAndEnveloped) {
        // Raised by hand so that the reason has the same form as the library's own messages.
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        *reason = OldestLibraryError();
    } else if (PKCS7_SIGNER_INFO* first = sk_PKCS7_SIGNER_INFO_value(signers, 0); !IsSha256(first)) {
        *reason = "Digest algorithm is not SHA256.";
    } else if (chain != nullptr) {
        verified = PKCS7_signatureVerify(chain, p7, first, certificate) > 0;
    }
    if (!verified && reason->empty()) {
        *reason = OldestLibraryError();
        if (reason->empty()) *reason = "Unknown error.";
    }
    FreeChain(chain, dataBio);
    PKCS7_free(p7);
    X509_free(certificate);
    return verified;
}

}  // namespace

bool JUXVerifyDigitalSignatureWith(const char* data, const char* signature, const JUXUpdaterLogFacility* log,
                                   const char* const* anchors, size_t anchorCount) {
    std::string reason = "Unknown error.";
    if (data != nullptr && signature != nullptr && anchors != nullptr) {
        for (size_t i = 0; i < anchorCount; ++i) {
            // VerifyWithAnchor asks the library for a reason only if this string is empty, so text
            // from the previous anchor would hide the new one. With null arguments or no anchors
            // the loop body never runs and "Unknown error." stays.
            reason.clear();
            if (anchors[i] != nullptr && VerifyWithAnchor(data, signature, anchors[i], &reason)) return true;
            if (anchors[i] == nullptr) reason = "Unable to convert certificate.";
        }
    }
    ERR_clear_error();
    JUXUpdaterLog(log, 3, "Version signature failed to verify: %s.", reason.c_str());
    return false;
}

bool JUXVerifyDigitalSignature(const char* data, const char* signature, const JUXUpdaterLogFacility* log) {
    size_t count = 0;
    const char* const* anchors = JUXUpdateAnchors(&count);
    return JUXVerifyDigitalSignatureWith(data, signature, log, anchors, count);
}
