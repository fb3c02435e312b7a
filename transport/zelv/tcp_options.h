// TCP options as the engine reads and writes them (docs/formats/zelv-tcp.md): MSS, window scale,
// SACK-permitted and SACK blocks, timestamps; CC options are read and ignored.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kOptEol = 0, kOptNop = 1, kOptMss = 2, kOptWindowScale = 3, kOptSackPermitted = 4,
                         kOptSack = 5, kOptTimestamp = 8;
inline constexpr uint8_t kZelvMaxWindowShift = 14;

struct ZelvSackBlock {
    uint32_t start, end;
};

struct ZelvTcpOptions {
    bool hasMss = false, hasScale = false, hasSackPermitted = false, hasTimestamp = false;
    uint16_t mss = 0;
    uint8_t scale = 0;
    uint32_t tsVal = 0, tsEcr = 0;
    int sackCount = 0;
    ZelvSackBlock sack[4] = {};
};

// Reads the options; MSS, window scale and SACK-permitted count only on a SYN (SACK-permitted only while
// selective acknowledgements are on). A length below 2 or past the end stops the parsing.
void ZelvParseOptions(const uint8_t* options, size_t length, bool syn, bool sackOn, ZelvTcpOptions* out);

// What a segment's options say, for writing.
struct ZelvOptionRequest {
    bool mss = false;
    uint16_t mssValue = 0;
    bool scale = false;
    uint8_t shift = 0;
    bool sackPermitted = false;
    bool timestamp = false;
    uint32_t tsVal = 0, tsEcr = 0;
    int sackCount = 0;
    const ZelvSackBlock* sack = nullptr;
};

// Writes the options of a SYN or SYN-ACK from the normal output (MSS, NOP NOP SACK-permitted, NOP window
// scale, NOP NOP timestamps), of a SYN-ACK from the SYN cache (MSS, NOP window scale, NOP NOP timestamps,
// NOP NOP SACK-permitted) or of another segment (NOP NOP timestamps, NOP NOP SACK with as many blocks as
// fit in 40 bytes). Returns the length (a multiple of 4, at most 40).
size_t ZelvWriteOptions(const ZelvOptionRequest& request, bool synCacheOrder, uint8_t* out);

// The smallest shift up to 14 for which 65535 << shift reaches the buffer size.
uint8_t ZelvWindowShift(uint32_t receiveBufferSize);
// A peer's MSS option raised to 216 (then 64) and an MSS above 2048 rounded down to a multiple of 2048.
uint32_t ZelvClampMss(uint32_t mss);
