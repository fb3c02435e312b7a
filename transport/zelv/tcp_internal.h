// Pieces shared by the engine's files (not part of its interface).
#pragma once

#include <cstdint>
#include <vector>

#include "transport/zelv/tcp_engine.h"

inline bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SeqGt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqGeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One received segment, after the length checks.
struct ZelvTcpEngine::Segment {
    uint32_t source = 0, destination = 0;  // addresses, host order
    uint16_t sourcePort = 0, destinationPort = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint32_t window = 0;  // scaled once the connection is synchronised
    uint16_t urgent = 0;
    ZelvTcpOptions options;
    const uint8_t* data = nullptr;
    uint32_t length = 0;  // data bytes
};

// Ticks: the engine's tick clock.
inline constexpr uint32_t kTwoMsl = 2 * ZelvTcpValues::kMsl;

inline constexpr uint32_t kSecretSlots = 32;  // cookie secrets: 0.5 s each, 16 s of life

struct ZelvTcpEngine::SynEntry {
    uint32_t localAddress = 0, remoteAddress = 0;
    uint16_t localPort = 0, remotePort = 0;
    uint32_t iss = 0, irs = 0;
    bool hasMss = false;
    uint16_t peerMss = 0;
    bool scale = false;
    uint8_t peerShift = 0;
    bool timestamp = false;
    uint32_t tsRecent = 0;
    bool sack = false;
    uint32_t window = 0;
    int rexmits = 0;
    uint32_t due = 0;  // tick of the next SYN-ACK (or, after the third, of the drop)
};

struct ZelvSynCache {
    std::vector<ZelvTcpEngine::SynEntry> buckets[512];
    size_t count = 0;
    uint8_t secrets[kSecretSlots][16] = {};
    uint32_t secretPeriod[kSecretSlots] = {};
    bool secretSet[kSecretSlots] = {};
};
