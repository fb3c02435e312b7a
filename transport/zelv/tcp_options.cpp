/*
 * Converts TCP option bytes to and from plain structures and derives the window shift and segment
 * size that go with them. Parsing walks the options into a result that starts out empty, so
 * whatever was read before a malformed option still counts. Writing appends groups that each fill
 * a multiple of four bytes, in one of two orders picked by the caller. Nothing is kept between
 * calls, and the output buffer belongs to the caller.
 */
#include "transport/zelv/tcp_options.h"

#include <cstring>

namespace {

uint32_t Load32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void ZelvParseOptions(const uint8_t* options, size_t length, bool syn, bool sackOn, ZelvTcpOptions* out) {
    *out = ZelvTcpOptions{};
    size_t i = 0;
    while (i < length) {
        const uint8_t kind = options[i];
        if (kind == kOptEol) break;
        if (kind == kOptNop) {
            ++i;
            continue;
        }
        // Any kind other than the two single-byte ones needs a length byte, which may lie past the
        // end.
        if (i + 1 >= length) break;
        const size_t optLength = options[i + 1];
        // The length counts the kind and length bytes themselves. A length of 0 would never
        // advance the loop, and one larger than the rest would read past the buffer.
        if (optLength < 2 || optLength > length - i) break;
        const uint8_t* p = options + i;
        switch (kind) {
            case kOptMss:
                if (optLength == 4 && syn) {
                    out->hasMss = true;
                    out->mss = static_cast<uint16_t>((p[2] << 8) | p[3]);
                }
                break;
            case kOptWindowScale:
                if (optLength == 3 && syn) {
                    out->hasScale = true;
                    out->scale = p[2] > kZelvMaxWindowShift ? kZelvMaxWindowShift : p[2];
                }
                break;
            case kOptSackPermitted:
                if (optLength == 2 && syn && sackOn) out->hasSackPermitted = true;
                break;
            case kOptTimestamp:
                if (optLength == 10) {
                    out->hasTimestamp = true;
                    out->tsVal = Load32(p + 2);
                    out->tsEcr = Load32(p + 6);
                }
                break;
            case kOptSack:
                // Two bytes plus eight per block: 10, 18, 26 and 34 pass, while 12 is skipped
                // whole.
                if (optLength % 8 == 2 && !syn) {
                    out->sackCount = 0;
                    for (size_t b = 0; b < (optLength - 2) / 8 && b < 4; ++b) {
                        out->sack[b] = {Load32(p + 2 + 8 * b), Load32(p + 6 + 8 * b)};
                        ++out->sackCount;
                    }
                }
                break;
            default:  // CC options (11-13) and unknown kinds: no effect
                break;
        }
        i += optLength;
    }
}

size_t ZelvWriteOptions(const ZelvOptionRequest& request, bool synCacheOrder, uint8_t* out) {
    size_t n = 0;
    auto nop = [&] { out[n++] = kOptNop; };
    auto mss = [&] {
        out[n++] = kOptMss;
        out[n++] = 4;
        out[n++] = static_cast<uint8_t>(request.mssValue >> 8);
        out[n++] = static_cast<uint8_t>(request.mssValue);
    };
    auto sackPermitted = [&] {
        nop();
        nop();
        out[n++] = kOptSackPermitted;
        out[n++] = 2;
    };
    auto scale = [&] {
        nop();
        out[n++] = kOptWindowScale;
        out[n++] = 3;
        out[n++] = request.shift;
    };
    auto timestamp = [&] {
        nop();
        nop();
        out[n++] = kOptTimestamp;
        out[n++] = 10;
        Store32(out + n, request.tsVal);
        Store32(out + n + 4, request.tsEcr);
        n += 8;
    };
    if (request.mss) mss();
    // At most 4 + 4 + 12 + 4 = 24 bytes here, so the 40-byte limit needs no check.
    if (synCacheOrder) {
        if (request.scale) scale();
        if (request.timestamp) timestamp();
        if (request.sackPermitted) sackPermitted();
        return n;
    }
    if (request.sackPermitted) sackPermitted();
    if (request.scale) scale();
    if (request.timestamp) timestamp();
    if (!request.mss && request.sackCount > 0 && n + 4 + 8 <= 40) {
        // After timestamps n is 12, leaving (40 - 12 - 4) / 8 = 3 blocks; without them 4 fit.
        // Blocks beyond that are dropped from the end of the list.
        const int room = static_cast<int>((40 - n - 4) / 8);
        const int count = request.sackCount < room ? request.sackCount : room;
        nop();
        nop();
        out[n++] = kOptSack;
        out[n++] = static_cast<uint8_t>(2 + 8 * count);
        for (int b = 0; b < count; ++b) {
            Store32(out + n, request.sack[b].start);
            Store32(out + n + 4, request.sack[b].end);
            n += 8;
        }
    }
    while (n % 4 != 0) out[n++] = kOptEol;
    return n;
}

// A buffer of 65535 needs no shift and 65536 needs 1; 262144 needs 3, because 65535 << 2 is
// 262140, just short of it.
uint8_t ZelvWindowShift(uint32_t receiveBufferSize) {
    uint8_t shift = 0;
    while (shift < kZelvMaxWindowShift && (uint64_t{65535} << shift) < receiveBufferSize) ++shift;
    return shift;
}

uint32_t ZelvClampMss(uint32_t mss) {
    if (mss < 216) mss = 216;
    if (mss < 64) mss = 64;
    // 5000 becomes 4096, while 1460 stays as it is.
    if (mss > 2048) mss -= mss % 2048;
    return mss;
}
