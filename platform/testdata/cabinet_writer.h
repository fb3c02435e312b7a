// Writes small cabinets for tests without any cabinet library: one folder of stored (uncompressed) data
// blocks, entries in order, and optionally the header flags of a cabinet continued from or in another.
// Independent of the reader under test, so a fault there is not mirrored here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesku::test {

struct CabinetEntry {
    std::string name;
    std::string data;
};

inline void PutU16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

inline void PutU32(std::string& out, uint32_t value) {
    PutU16(out, value & 0xFFFF);
    PutU16(out, value >> 16);
}

// The bytes of a cabinet holding `entries`. With continuedIn the header says the set goes on in a
// cabinet of that name.
inline std::string StoredCabinet(const std::vector<CabinetEntry>& entries, const std::string& continuedIn = "") {
    std::string all;
    for (const CabinetEntry& entry : entries) all += entry.data;
    std::string files;
    uint32_t offset = 0;
    for (const CabinetEntry& entry : entries) {
        PutU32(files, static_cast<uint32_t>(entry.data.size()));
        PutU32(files, offset);
        PutU16(files, 0);       // folder 0
        PutU16(files, 0x5A21);  // 2025-01-01
        PutU16(files, 0x6000);  // 12:00:00
        PutU16(files, 0x20);    // archive
        files += entry.name;
        files += '\0';
        offset += static_cast<uint32_t>(entry.data.size());
    }
    std::string blocks;
    uint32_t blockCount = 0;
    for (size_t at = 0; at < all.size() || blockCount == 0; at += 32768) {
        std::string piece = all.substr(at, 32768);
        PutU32(blocks, 0);  // no checksum
        PutU16(blocks, static_cast<uint32_t>(piece.size()));
        PutU16(blocks, static_cast<uint32_t>(piece.size()));
        blocks += piece;
        ++blockCount;
        if (all.empty()) break;
    }
    std::string tail;
    if (!continuedIn.empty()) {
        tail += continuedIn;
        tail += '\0';
        tail += "disk2";
        tail += '\0';
    }
    const uint32_t headerSize = 36 + static_cast<uint32_t>(tail.size());
    const uint32_t filesOffset = headerSize + 8;
    const uint32_t dataOffset = filesOffset + static_cast<uint32_t>(files.size());
    const uint32_t total = dataOffset + static_cast<uint32_t>(blocks.size());
    std::string out = "MSCF";
    PutU32(out, 0);
    PutU32(out, total);
    PutU32(out, 0);
    PutU32(out, filesOffset);
    PutU32(out, 0);
    out += static_cast<char>(3);
    out += static_cast<char>(1);
    PutU16(out, 1);  // folders
    PutU16(out, static_cast<uint32_t>(entries.size()));
    PutU16(out, continuedIn.empty() ? 0 : 0x0002);  // flags: next cabinet
    PutU16(out, 0x1234);                            // set id
    PutU16(out, 0);                                 // number in the set
    out += tail;
    PutU32(out, dataOffset);
    PutU16(out, blockCount);
    PutU16(out, 0);  // stored
    return out + files + blocks;
}

}  // namespace vesku::test
