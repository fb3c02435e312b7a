// The peer session's wire format (docs/formats/peer-session.md): the handshake record, the 14-byte
// frame header, the version-vector window (command 3) and both forms of the download request
// (command 5). Pure encoders and decoders over byte arrays: no stream, no lock, no allocation sized
// by a length the peer sent (decoders only allocate what the bytes in hand can fill).
//
// All integers are little-endian, no padding. Decoders take a payload the session has already read
// in full and reject anything that does not fill it exactly: a count or length running past the end,
// a window of more than kMaxWindowEntries entries, a short request of any size but 24, bytes left over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/state/file_state.h"

namespace peerwire {

// Protocol version: byte 0 major, byte 1 minor. This build speaks 3.1.
inline constexpr uint32_t kProtocolVersion = 0x103;
inline constexpr uint32_t kHandshakeFieldLength = 4;
inline constexpr size_t kHandshakeSize = 8;
inline constexpr size_t kHeaderSize = 14;

inline uint32_t Major(uint32_t version) { return version & 0xFF; }
inline uint32_t Minor(uint32_t version) { return (version >> 8) & 0xFF; }

// Control commands (socket id 0).
enum Command : int16_t {
    kCreateSocket = 0,
    kCloseSocket = 1,
    kDbVersion = 2,
    kWindow = 3,
    kKeepAlive = 4,
    kDownloadRequest = 5,
    kDownloadStatus = 6,
};

// Payload bounds of the variable-length commands; a larger frame ends the session before its
// payload is read.
inline constexpr uint32_t kMaxWindowPayload = 16u * 1024 * 1024;
inline constexpr uint32_t kMaxRequestPayload = 1u * 1024 * 1024;
inline constexpr uint32_t kMaxWindowEntries = 200;
inline constexpr size_t kWindowHeaderSize = 28;
inline constexpr size_t kShortRequestSize = 24;

struct FrameHeader {
    uint64_t socketId = 0;
    int16_t command = 0;
    uint32_t length = 0;
};

void EncodeHandshake(uint32_t version, uint8_t out[kHandshakeSize]);
void EncodeHeader(uint64_t socketId, uint16_t command, uint32_t length, uint8_t out[kHeaderSize]);
FrameHeader DecodeHeader(const uint8_t in[kHeaderSize]);

// Whether a control command may carry `length` payload bytes: the fixed sizes of 0, 1, 2, 4 and 6,
// the bounds of 3 and 5; any length for an unknown command (its payload is skipped).
bool IsControlLengthAllowed(int16_t command, uint32_t length);

// Fixed payloads of commands 0, 1 (one id), 2 (share, version) and 6 (share, count, bytes).
std::vector<uint8_t> EncodeU64s(std::initializer_list<uint64_t> values);
uint64_t ReadU64(const uint8_t* in);
uint32_t ReadU32(const uint8_t* in);

// Command 3. Entry ids travel only when the receiver's minor byte is nonzero.
struct Window {
    uint64_t shareId = 0;
    uint64_t remainingBytes = 0;
    uint64_t remainingCount = 0;
    std::vector<FileState> entries;
};
void EncodeWindow(const Window& window, bool withEntryIds, std::vector<uint8_t>& out);
bool DecodeWindow(const uint8_t* data, size_t length, bool withEntryIds, Window& out);

// Command 5. The short form {socket id, entry id, DB version} goes to a receiver with a nonzero
// minor byte; the long form {socket id, vector count, share, size, path, vector} to a 3.0 one.
struct DownloadRequest {
    uint64_t socketId = 0;
    bool shortForm = false;
    FileState state;  // short: entry id and DB version; long: share, path, size and vector
};
void EncodeDownloadRequest(uint64_t socketId, const FileState& state, bool shortForm, std::vector<uint8_t>& out);
bool DecodeDownloadRequest(const uint8_t* data, size_t length, bool shortForm, DownloadRequest& out);

}  // namespace peerwire
