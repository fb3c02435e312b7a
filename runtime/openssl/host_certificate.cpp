// The self-signed host certificate, written byte by byte so its layout never depends on a library's
// certificate builder (docs/formats/host-certificate.md). Fixed parts are spelled out below; the variable
// parts are the serial, the common name, the dates, the public key and the signature.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "platform/time/clock.h"
#include "platform/time/system_time.h"
#include "runtime/openssl/der.h"
#include "runtime/openssl/digest.h"
#include "runtime/openssl/rsa.h"

namespace {

// Context tag 0 around INTEGER 2, which is how X.509 writes version 3. Only that version may carry
// extensions.
constexpr BYTE kVersion[] = {0xA0, 0x03, 0x02, 0x01, 0x02};
// Written twice, inside the signed part and again after it, because X.509 requires the two copies
// to agree. Sign must keep using SHA-1 with PKCS#1 v1.5 for this identifier to stay true.
constexpr BYTE kSha1WithRsa[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                 0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00};
constexpr BYTE kRsaEncryption[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                   0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr BYTE kCommonNameType[] = {0x06, 0x03, 0x55, 0x04, 0x03};
// 0x5B is 91, the inner two-byte header plus 0x59, which is 89: 31 bytes for the key identifier
// extension and 58 for the other three. Adding or changing an extension means updating both length
// bytes and the asserted sums below.
constexpr BYTE kExtensionsHead[] = {0xA3, 0x5B, 0x30, 0x59};
// The lengths nest around the 20-byte hash that AppendExtensions writes next: 0x14 is the hash,
// 0x16 adds its header, and 0x1D adds the object identifier and the outer string header.
constexpr BYTE kSubjectKeyIdHead[] = {0x30, 0x1D, 0x06, 0x03, 0x55, 0x1D, 0x0E, 0x04, 0x16, 0x04, 0x14};
constexpr BYTE kRemainingExtensions[] = {
    // basicConstraints: not a CA
    0x30, 0x09, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x04, 0x02, 0x30, 0x00,
    // keyUsage (critical): digital signature, non-repudiation, key and data encipherment, certificate signing
    0x30, 0x0E, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x01, 0x01, 0xFF, 0x04, 0x04, 0x03, 0x02, 0x02, 0xF4,
    // extendedKeyUsage: server and client authentication
    0x30, 0x1D, 0x06, 0x03, 0x55, 0x1D, 0x25, 0x04, 0x16, 0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07,
    0x03, 0x01, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
constexpr size_t kSha1Length = 20;
constexpr size_t kTimeLength = 13;
// Serial, names and public key are added at run time. The sum here is 5 + 15 + 2 + 30 + 4 + 11 +
// 20 + 58 = 145, where 30 is two UTCTimes with their headers.
constexpr size_t kFixedTbsBytes = sizeof kVersion + sizeof kSha1WithRsa + 2 + 2 * (2 + kTimeLength) +
                                  sizeof kExtensionsHead + sizeof kSubjectKeyIdHead + kSha1Length +
                                  sizeof kRemainingExtensions;
static_assert(kFixedTbsBytes == 145, "the fixed parts of the TBSCertificate");
static_assert(sizeof kExtensionsHead + sizeof kSubjectKeyIdHead + kSha1Length + sizeof kRemainingExtensions == 93,
              "the extensions element: A3 5B and 91 bytes of content");

// The upper limit keeps the lengths in AppendName to one byte: 116 + 0x0B is 127, the largest
// length DER can write in its short form.
bool NameIsValid(const char* name, size_t n) {
    if (n < 1 || n > 116) return false;
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<BYTE>(name[i]) < 0x20 || static_cast<BYTE>(name[i]) > 0x7F) return false;
    }
    return true;
}

// A validity time: UTCTime ("YYMMDDhhmmssZ") for the years 1950 to 2049, GeneralizedTime
// ("YYYYMMDDhhmmssZ") for every other year (RFC 5280 section 4.1.2.5), so a date from 2050 on never
// reads back a century early.
struct ValidityTime {
    BYTE tag = 0;
    size_t length = 0;
    // Sixteen bytes hold the 15 characters of a GeneralizedTime and the zero that snprintf adds;
    // length does not count that zero.
    char text[kTimeLength + 3] = {};
};

// False when the file time is no date.
bool TimeText(uint64_t fileTime, ValidityTime* time) {
    FILETIME ft = vesku::platform::Uint64ToFileTime(fileTime);
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return false;
    // Every field but the year is below 100 for a valid date; the modulo only tells the compiler so.
    const unsigned year = st.wYear % 10000u;
    const unsigned fields[] = {st.wMonth % 100u, st.wDay % 100u, st.wHour % 100u, st.wMinute % 100u, st.wSecond % 100u};
    const bool utc = year >= 1950 && year < 2050;
    // 0x17 is the DER tag of UTCTime and 0x18 that of GeneralizedTime.
    time->tag = utc ? 0x17 : 0x18;
    time->length = utc ? kTimeLength : kTimeLength + 2;
    // Both formats take the same six arguments and differ only in the width of the year: 2049 is
    // written as 49, 2050 in full.
    std::snprintf(time->text, sizeof time->text, utc ? "%02u%02u%02u%02u%02u%02uZ" : "%04u%02u%02u%02u%02u%02uZ",
                  utc ? year % 100u : year, fields[0], fields[1], fields[2], fields[3], fields[4]);
    return true;
}

// Success means the buffer reports exactly the old length plus the new bytes. Callers chain these
// calls with &&, so the first failed write stops the rest.
bool Append(TJUXByteBuffer* out, const void* bytes, size_t length) {
    int32_t before = out->GetLength();
    return out->Append(static_cast<int64_t>(length), static_cast<const BYTE*>(bytes)) ==
           before + static_cast<int32_t>(length);
}

// Writes a name of 13 + n bytes, the size CreateSelfSignedCertificate counts for issuer and for
// subject. From the inside out, 7 + n covers the 5-byte type, the 2-byte string header and the
// text, and each wrapper adds 2. For n = 10 the three lengths are 21, 19 and 17.
bool AppendName(TJUXByteBuffer* out, const char* name, size_t n) {
    const BYTE head[] = {0x30, static_cast<BYTE>(0x0B + n), 0x31, static_cast<BYTE>(0x09 + n),
                         0x30, static_cast<BYTE>(0x07 + n)};
    const BYTE stringHead[] = {0x14, static_cast<BYTE>(n)};
    return Append(out, head, sizeof head) && Append(out, kCommonNameType, sizeof kCommonNameType) &&
           Append(out, stringHead, sizeof stringHead) && Append(out, name, n);
}

// The 4 stands for the two inner headers. Two UTCTimes give 30 and two GeneralizedTimes 34, so one
// length byte is enough.
bool AppendValidity(TJUXByteBuffer* out, const ValidityTime& notBefore, const ValidityTime& notAfter) {
    const BYTE head[] = {0x30, static_cast<BYTE>(4 + notBefore.length + notAfter.length)};
    const BYTE beforeHead[] = {notBefore.tag, static_cast<BYTE>(notBefore.length)};
    const BYTE afterHead[] = {notAfter.tag, static_cast<BYTE>(notAfter.length)};
    return Append(out, head, sizeof head) && Append(out, beforeHead, sizeof beforeHead) &&
           Append(out, notBefore.text, notBefore.length) && Append(out, afterHead, sizeof afterHead) &&
           Append(out, notAfter.text, notAfter.length);
}

// The hash covers the PKCS#1 key bytes alone, without the BIT STRING header or its unused-bits
// byte. Nothing is appended unless the digest has exactly 20 bytes, which the fixed lengths
// assume.
bool AppendExtensions(TJUXByteBuffer* out, const TJUXByteBuffer& publicKey) {
    BYTE keyId[kSha1Length];
    DWORD keyIdLength = sizeof keyId;
    JUXDigestHolder digest;
    bool hashed = JUXDigestInit(&digest, kJUXDigestSha1) &&
                  JUXDigestUpdate(&digest, static_cast<size_t>(publicKey.GetLength()), publicKey.GetData()) &&
                  JUXDigestFinal(keyId, &keyIdLength, &digest) && keyIdLength == kSha1Length;
    return hashed && Append(out, kExtensionsHead, sizeof kExtensionsHead) &&
           Append(out, kSubjectKeyIdHead, sizeof kSubjectKeyIdHead) && Append(out, keyId, sizeof keyId) &&
           Append(out, kRemainingExtensions, sizeof kRemainingExtensions);
}

// The serial's magnitude: the given 8 bytes without their leading zeros (one kept), or 0x01.
void SerialMagnitude(const BYTE* serial, const BYTE** magnitude, size_t* length) {
    // Static because the caller's pointer refers to it after the return. With a given serial the
    // pointer leads into the caller's own bytes, which must outlive the writing.
    static constexpr BYTE kOne = 0x01;
    if (serial == nullptr) {
        *magnitude = &kOne;
        *length = 1;
        return;
    }
    // Stopping at 7 keeps the last byte, so eight zeros give a single 00 and not an empty integer.
    // 00 00 01 02 83 04 05 06 gives skip = 2 and six bytes.
    size_t skip = 0;
    while (skip < 7 && serial[skip] == 0) ++skip;
    *magnitude = serial + skip;
    *length = 8 - skip;
}

}  // namespace

// Works out the lengths first and then writes front to back, because a DER header comes before its
// content. The former contents of out are discarded even when the call is refused.
bool CJUXRSA::CreateSelfSignedCertificate(uint64_t notBefore, const BYTE* serial, TJUXByteBuffer* out,
                                          uint64_t notAfter) const {
    if (out == nullptr) return false;
    out->SetLength(0);
    const char* name = kJUXHostCertificateName;
    size_t n = std::strlen(name);
    ValidityTime notBeforeText;
    ValidityTime notAfterText;
    size_t k = Size();
    // Equal dates are refused as well as reversed ones. The times are formatted this early because
    // their lengths enter the size sums below.
    if (!NameIsValid(name, n) || notBefore >= notAfter || !TimeText(notBefore, &notBeforeText) ||
        !TimeText(notAfter, &notAfterText) || !HasPrivateKey() || k < 1 || k > 8192) {
        return false;
    }

    TJUXByteBuffer publicKey;
    size_t p = static_cast<size_t>(EncodePublicKey(&publicKey));
    if (p == 0) return false;

    const BYTE* serialBytes = nullptr;
    size_t serialLength = 0;
    SerialMagnitude(serial, &serialBytes, &serialLength);
    size_t serialElement = JUXDerIntegerSize(serialBytes, serialLength, false);
    // The extra byte in p + 1, and later in k + 1, is the unused-bits count that opens a BIT
    // STRING. For p = 140 the sum is 15 + (3 + 141) = 159.
    size_t spkiContent = sizeof kRsaEncryption + JUXDerElementSize(p + 1);
    // The fixed parts count two UTCTimes; a GeneralizedTime is two bytes longer.
    size_t tbsContent = serialElement + kFixedTbsBytes + (notBeforeText.length - kTimeLength) +
                        (notAfterText.length - kTimeLength) + 2 * (13 + n) + JUXDerElementSize(spkiContent);
    size_t tbsElement = JUXDerElementSize(tbsContent);
    size_t certificateContent = tbsElement + sizeof kSha1WithRsa + JUXDerElementSize(k + 1);
    size_t total = JUXDerElementSize(certificateContent);
    if (JUXDerElementSize(p + 1) == 0 || total == 0 || !out->Reserve(static_cast<int64_t>(total))) return false;

    bool written = JUXDerAppendHeader(out, kJUXDerSequence, certificateContent);
    // Taken after the outer header: the signature covers the TBSCertificate with its own header,
    // but not the SEQUENCE around it.
    size_t tbsStart = static_cast<size_t>(out->GetLength());
    written = written && JUXDerAppendHeader(out, kJUXDerSequence, tbsContent) &&
              Append(out, kVersion, sizeof kVersion) && JUXDerAppendInteger(out, serialBytes, serialLength, false) &&
              Append(out, kSha1WithRsa, sizeof kSha1WithRsa) && AppendName(out, name, n) &&
              AppendValidity(out, notBeforeText, notAfterText) && AppendName(out, name, n) &&
              JUXDerAppendHeader(out, kJUXDerSequence, spkiContent) &&
              Append(out, kRsaEncryption, sizeof kRsaEncryption) && JUXDerAppendHeader(out, kJUXDerBitString, p + 1) &&
              JUXDerAppendByte(out, 0x00) && Append(out, publicKey.GetData(), p) && AppendExtensions(out, publicKey);
    // The headers already carry the computed lengths, so these are compared with the bytes really
    // written before anything is signed.
    written = written && static_cast<size_t>(out->GetLength()) - tbsStart == tbsElement &&
              Append(out, kSha1WithRsa, sizeof kSha1WithRsa) && JUXDerAppendHeader(out, kJUXDerBitString, k + 1) &&
              JUXDerAppendByte(out, 0x00);
    // The signature goes straight into the last k bytes. GetData is called again after Extend, so
    // the signed range is still found if the buffer has moved.
    BYTE* signature = written ? out->Extend(static_cast<int64_t>(k)) : nullptr;
    size_t signatureLength = k;
    if (signature == nullptr || Sign(out->GetData() + tbsStart, tbsElement, signature, &signatureLength) != k ||
        static_cast<size_t>(out->GetLength()) != total) {
        out->SetLength(0);
        return false;
    }
    return true;
}
