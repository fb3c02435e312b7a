// The Internet checksum (RFC 1071) and the TCP checksum over the IPv4 pseudo-header. The engine verifies
// and (for tests and the datagram layer) computes segment checksums with it; docs/formats/zelv-tcp.md.
#pragma once

#include <cstddef>
#include <cstdint>

// One's-complement sum of the bytes, folded to 16 bits but not complemented; sums of consecutive pieces
// add up when each piece but the last has an even length.
uint32_t ZelvChecksumAdd(uint32_t sum, const uint8_t* bytes, size_t length);
// The complemented, folded 16-bit checksum of the sum.
uint16_t ZelvChecksumFinish(uint32_t sum);
// The Internet checksum of the bytes.
uint16_t ZelvInternetChecksum(const uint8_t* bytes, size_t length);
// The TCP checksum of a segment (header with its checksum field as it stands, and data) between the two
// addresses (host order). A segment whose field holds the right value sums to 0.
uint16_t ZelvTcpChecksum(uint32_t source, uint32_t destination, const uint8_t* segment, size_t length);
