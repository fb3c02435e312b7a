/*
 * Reads and writes DER elements, with the RSA private key functions built on the INTEGER ones. The
 * header and INTEGER readers work on a copy of the position and move the caller's only on success;
 * the spans they hand out point into the input, which must outlive them. The INTEGER and key
 * writers measure first, reserve the whole size and then append, so measuring and writing must
 * follow the same rules for skipped zeros and the added 0x00.
 */
#include "runtime/openssl/der.h"

namespace {

// One tag byte plus one, two or three length bytes: content of 127 takes 2, 128 takes 3 and 256
// takes 4. The result holds only up to kJUXDerMaxContent, which callers check first.
size_t HeaderSize(size_t contentLength) { return contentLength < 0x80 ? 2 : contentLength < 0x100 ? 3 : 4; }

// The magnitude byte at index i of the written (big-endian) order.
BYTE MagnitudeByte(const BYTE* magnitude, size_t length, bool littleEndian, size_t i) {
    return littleEndian ? magnitude[length - 1 - i] : magnitude[i];
}

// Index (big-endian order) of the first byte to write: leading zeros skipped, one byte always kept.
size_t FirstSignificant(const BYTE* magnitude, size_t length, bool littleEndian) {
    size_t first = 0;
    while (first + 1 < length && MagnitudeByte(magnitude, length, littleEndian, first) == 0) ++first;
    return first;
}

// Zero can signal failure because a valid INTEGER has at least one content byte. The magnitude 00
// 01 80 gives 2 (01 80), and 80 also gives 2 (00 80). The limit applies after the added byte, so
// 65535 bytes starting with a set top bit are refused.
size_t IntegerContentSize(const BYTE* magnitude, size_t length, bool littleEndian) {
    if (magnitude == nullptr || length == 0) return 0;
    size_t first = FirstSignificant(magnitude, length, littleEndian);
    bool pad = (MagnitudeByte(magnitude, length, littleEndian, first) & 0x80) != 0;
    size_t content = length - first + (pad ? 1 : 0);
    return content > kJUXDerMaxContent ? 0 : content;
}

}  // namespace

bool JUXDerReadHeader(const BYTE** p, const BYTE* end, BYTE tag, size_t* contentLength) {
    if (p == nullptr || *p == nullptr || end == nullptr || *p >= end) return false;
    const BYTE* q = *p;
    if (end - q < 2 || q[0] != tag) return false;
    size_t length = q[1];
    q += 2;
    // The low seven bits count the length bytes that follow: 82 01 03 means two bytes and a length
    // of 259. A count of 0 is the indefinite form, which is refused like counts above 2.
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count == 0 || count > 2 || static_cast<size_t>(end - q) < count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | *q++;
    }
    // Compares with the bytes left instead of adding to the pointer, which could pass the end of
    // the data.
    if (length > static_cast<size_t>(end - q)) return false;
    *p = q;
    *contentLength = length;
    return true;
}

bool JUXDerReadInteger(const BYTE** p, const BYTE* end, JUXDerSpan* value) {
    // A copy, so that *p also stays put when the header is good but the INTEGER is empty.
    const BYTE* q = *p;
    size_t length = 0;
    if (!JUXDerReadHeader(&q, end, kJUXDerInteger, &length) || length == 0) return false;
    const BYTE* start = q;
    // Content 00 00 80 becomes the span 80: the zero that keeps a number positive is dropped,
    // leaving the bare magnitude.
    while (length > 1 && *start == 0) {
        ++start;
        --length;
    }
    value->data = start;
    value->length = length;
    *p = start + length;
    return true;
}

size_t JUXDerElementSize(size_t contentLength) {
    return contentLength > kJUXDerMaxContent ? 0 : HeaderSize(contentLength) + contentLength;
}

bool JUXDerAppendHeader(TJUXByteBuffer* out, BYTE tag, size_t contentLength) {
    if (contentLength > kJUXDerMaxContent) return false;
    BYTE header[4] = {tag};
    size_t size = HeaderSize(contentLength);
    if (size == 2) {
        header[1] = static_cast<BYTE>(contentLength);
    } else if (size == 3) {
        header[1] = 0x81;
        header[2] = static_cast<BYTE>(contentLength);
    } else {
        header[1] = 0x82;
        header[2] = static_cast<BYTE>(contentLength >> 8);
        header[3] = static_cast<BYTE>(contentLength);
    }
    int32_t before = out->GetLength();
    // Append counts as successful when it returns the old length plus the bytes added.
    return out->Append(static_cast<int64_t>(size), header) == before + static_cast<int32_t>(size);
}

bool JUXDerAppendByte(TJUXByteBuffer* out, BYTE value) {
    int32_t before = out->GetLength();
    return out->Append(1, &value) == before + 1;
}

size_t JUXDerIntegerSize(const BYTE* magnitude, size_t length, bool littleEndian) {
    size_t content = IntegerContentSize(magnitude, length, littleEndian);
    return content == 0 ? 0 : JUXDerElementSize(content);
}

bool JUXDerAppendInteger(TJUXByteBuffer* out, const BYTE* magnitude, size_t length, bool littleEndian) {
    size_t content = IntegerContentSize(magnitude, length, littleEndian);
    if (content == 0) return false;
    int32_t before = out->GetLength();
    // Reserving before the first write keeps a failed growth from leaving half an element; the
    // appends below rely on this room. The sum is taken in 64 bits so that a nearly full buffer
    // cannot overflow it.
    if (!out->Reserve(int64_t{before} + static_cast<int64_t>(JUXDerElementSize(content)))) return false;
    JUXDerAppendHeader(out, kJUXDerInteger, content);
    size_t first = FirstSignificant(magnitude, length, littleEndian);
    // The content is longer than the significant bytes only when the leading 0x00 was counted in.
    if (content > length - first) JUXDerAppendByte(out, 0x00);
    BYTE* dst = out->Extend(static_cast<int64_t>(length - first));
    for (size_t i = first; i < length; ++i) *dst++ = MagnitudeByte(magnitude, length, littleEndian, i);
    return true;
}

bool JUXDerReadRsaPrivateKey(const BYTE* der, size_t length, JUXDerSpan parts[kJUXRsaPrivateKeyParts]) {
    if (der == nullptr || length == 0) return false;
    const BYTE* p = der;
    const BYTE* end = der + length;
    size_t content = 0;
    if (!JUXDerReadHeader(&p, end, kJUXDerSequence, &content)) return false;
    // The INTEGERs are bounded by the SEQUENCE, not by the whole input, so none can borrow bytes
    // that follow it.
    const BYTE* sequenceEnd = p + content;
    JUXDerSpan version;
    if (!JUXDerReadInteger(&p, sequenceEnd, &version) || version.length != 1 || version.data[0] != 0) return false;
    for (int i = 0; i < kJUXRsaPrivateKeyParts; ++i) {
        // On failure the parts read before this one remain filled, so callers must go by the
        // result.
        if (!JUXDerReadInteger(&p, sequenceEnd, &parts[i])) return false;
    }
    return p == sequenceEnd;
}

bool JUXDerAppendRsaPrivateKey(TJUXByteBuffer* out, const JUXDerSpan littleEndianParts[kJUXRsaPrivateKeyParts]) {
    static constexpr BYTE kVersion = 0;
    size_t content = JUXDerIntegerSize(&kVersion, 1, false);
    for (int i = 0; i < kJUXRsaPrivateKeyParts; ++i) {
        size_t size = JUXDerIntegerSize(littleEndianParts[i].data, littleEndianParts[i].length, true);
        // Sizing all parts before writing means that an empty or oversized one is refused with the
        // buffer untouched.
        if (size == 0) return false;
        content += size;
    }
    // Parts that each fit can together exceed the limit for the SEQUENCE.
    if (JUXDerElementSize(content) == 0) return false;
    int32_t before = out->GetLength();
    if (!out->Reserve(int64_t{before} + static_cast<int64_t>(JUXDerElementSize(content)))) return false;
    JUXDerAppendHeader(out, kJUXDerSequence, content);
    JUXDerAppendInteger(out, &kVersion, 1, false);
    for (int i = 0; i < kJUXRsaPrivateKeyParts; ++i) {
        JUXDerAppendInteger(out, littleEndianParts[i].data, littleEndianParts[i].length, true);
    }
    return true;
}
