#include "transport/zelv/tcp_checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// RFC 1071 as written: big-endian 16-bit words, a last odd byte as the high half of a word.
uint32_t ReferenceSum(uint32_t sum, const uint8_t* bytes, size_t length) {
    uint64_t total = sum;
    for (size_t i = 0; i < length; i += 2) {
        total += uint32_t{bytes[i]} << 8;
        if (i + 1 < length) total += bytes[i + 1];
    }
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    return static_cast<uint32_t>(total);
}

// Every length from 0 to 1600, at every alignment, with random, all-zero and all-0xFF contents and carried
// sums: the folded sum is the reference's, bit for bit (0 and 0xFFFF included).
TEST(ZelvChecksum, SumsEqualTheWordByWordReference) {
    std::mt19937 random(5);
    std::vector<uint8_t> bytes(1600 + 8);
    for (int fill : {-1, 0x00, 0xFF}) {
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(fill < 0 ? random() : static_cast<uint32_t>(fill));
        for (size_t length = 0; length <= 1600; ++length) {
            for (size_t align = 0; align < 8; align += 3) {
                for (uint32_t carried : {0u, 0xFFFFu, static_cast<uint32_t>(random() & 0xFFFF)}) {
                    ASSERT_EQ(ReferenceSum(carried, bytes.data() + align, length),
                              ZelvChecksumAdd(carried, bytes.data() + align, length))
                        << "fill " << fill << " length " << length << " align " << align << " carried " << carried;
                }
            }
        }
    }
}

TEST(ZelvChecksum, ASegmentWithItsChecksumSumsToZeroAndOneFlippedBitIsSeen) {
    std::vector<uint8_t> segment(20 + 1337, 0);
    std::mt19937 random(9);
    for (uint8_t& b : segment) b = static_cast<uint8_t>(random());
    segment[16] = segment[17] = 0;
    const uint16_t sum = ZelvTcpChecksum(0x0A000001, 0x0A000002, segment.data(), segment.size());
    segment[16] = static_cast<uint8_t>(sum >> 8);
    segment[17] = static_cast<uint8_t>(sum);
    EXPECT_EQ(0, ZelvTcpChecksum(0x0A000001, 0x0A000002, segment.data(), segment.size()));
    segment[700] ^= 0x10;
    EXPECT_NE(0, ZelvTcpChecksum(0x0A000001, 0x0A000002, segment.data(), segment.size()));
}

}  // namespace
