/*
 * Computes the Internet checksum in two stages: ZelvChecksumAdd folds bytes into a running 16-bit
 * sum, and ZelvChecksumFinish complements it. The TCP variant chains two adds, first the
 * pseudo-header and then the segment, before finishing once.
 */
#include "transport/zelv/tcp_checksum.h"

#include <arpa/inet.h>

#include <cstring>

uint32_t ZelvChecksumAdd(uint32_t sum, const uint8_t* bytes, size_t length) {
    // The one's-complement sum does not depend on byte order (RFC 1071, 2.(B)): the even part is summed
    // as machine words, eight bytes at a time, folded, and turned to network order once at the end.
    uint64_t native = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        // Adding the two 32-bit halves keeps every carry in the upper part of the 64-bit total;
        // adding whole words could overflow and lose one.
        native += (word & 0xFFFFFFFF) + (word >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t half;
        std::memcpy(&half, bytes + i, sizeof half);
        native += half;
    }
    while (native >> 16) native = (native & 0xFFFF) + (native >> 16);
    // On a little-endian machine the bytes 12 34 are summed as 0x3412, and the swap gives 0x1234.
    // The carried sum is already in host order, so it joins only here.
    uint64_t total = uint64_t{sum} + ntohs(static_cast<uint16_t>(native));
    // A last odd byte is the high half of a zero-padded word: AB counts as 0xAB00.
    if (i < length) total += uint32_t{bytes[i]} << 8;
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    return static_cast<uint32_t>(total);
}

uint16_t ZelvChecksumFinish(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t ZelvInternetChecksum(const uint8_t* bytes, size_t length) {
    return ZelvChecksumFinish(ZelvChecksumAdd(0, bytes, length));
}

uint16_t ZelvTcpChecksum(uint32_t source, uint32_t destination, const uint8_t* segment, size_t length) {
    // Its 12 bytes are an even length, so the segment's sum can follow directly. Only the low 16
    // bits of length are stored, so a segment must be shorter than 65536 bytes.
    const uint8_t pseudo[12] = {static_cast<uint8_t>(source >> 24),
                                static_cast<uint8_t>(source >> 16),
                                static_cast<uint8_t>(source >> 8),
                                static_cast<uint8_t>(source),
                                static_cast<uint8_t>(destination >> 24),
                                static_cast<uint8_t>(destination >> 16),
                                static_cast<uint8_t>(destination >> 8),
                                static_cast<uint8_t>(destination),
                                0,
                                6,
                                static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length)};
    return ZelvChecksumFinish(ZelvChecksumAdd(ZelvChecksumAdd(0, pseudo, sizeof pseudo), segment, length));
}
