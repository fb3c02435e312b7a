/*
 * Turns handshakes, frame headers, windows and download requests into little-endian bytes and
 * back. The Put helpers append to a growing payload, while the Store helpers fill the fixed arrays
 * of the handshake and header. Payload decoders pull fields through one Reader in the order the
 * matching encoder wrote them, so a field changed on one side must change on the other. Nothing in
 * the bytes tells whether entry ids are present or which request form was used, so both ends must
 * pass the same flag.
 */
#include "engine/transfer/peer_wire.h"

#include <cstring>

namespace peerwire {

namespace {

// Shifts the low byte out first, so 0x103 is appended as 03 01 00 00 whatever the host's byte
// order.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void StoreU32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void StoreU64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

uint32_t ReadU32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | in[i];
    return v;
}

namespace {

// Reads fields off a payload; the first read past the end makes every later one fail too.
class Reader {
public:
    Reader(const uint8_t* data, size_t length) : m_data(data), m_left(length) {}
    bool u8(uint8_t& v) { return take(1) ? (v = m_at[0], true) : false; }
    bool u32(uint32_t& v) { return take(4) ? (v = ReadU32(m_at), true) : false; }
    bool u64(uint64_t& v) { return take(8) ? (v = ReadU64(m_at), true) : false; }
    bool bytes(size_t n, const uint8_t*& at) { return take(n) ? (at = m_at, true) : false; }
    size_t left() const { return m_left; }
    // Accepts only 0 and 1. On refusal `v` stays as it was, though a byte over 1 has been consumed
    // by then.
    bool flag(bool& v) {
        uint8_t b = 0;
        if (!u8(b) || b > 1) return false;
        v = b == 1;
        return true;
    }

private:
    // Compares n with the bytes left before moving, so no pointer is formed past the end. m_at
    // keeps the start of the field just taken, and the next take overwrites it.
    bool take(size_t n) {
        if (!m_ok || n > m_left) return m_ok = false;
        m_at = m_data;
        m_data += n;
        m_left -= n;
        return true;
    }
    const uint8_t* m_data;
    const uint8_t* m_at = nullptr;
    size_t m_left;
    bool m_ok = true;
};

void PutPath(std::vector<uint8_t>& out, const TJUXStringW& path) {
    // The length counts UTF-8 bytes, not characters, and no terminator is written: `d` becomes 01
    // 00 00 00 64.
    TJUXStringA utf8 = TJUXStringA::ConvertWideUtf8(path);
    PutU32(out, static_cast<uint32_t>(utf8.GetLength()));
    out.insert(out.end(), utf8.CStr(), utf8.CStr() + utf8.GetLength());
}

// A path of `length` bytes; a NUL inside would cut the text short, so it is refused.
bool ReadPath(Reader& reader, uint32_t length, TJUXStringW& path) {
    const uint8_t* at = nullptr;
    if (!reader.bytes(length, at)) return false;
    if (length == 0) {
        path = TJUXStringW();
        return true;
    }
    if (std::memchr(at, 0, length) != nullptr) return false;
    return path.AssignUtf8Text(reinterpret_cast<const char*>(at), length);
}

void PutVector(std::vector<uint8_t>& out, const VersionVector& vector) {
    for (const VersionVectorEntry& e : vector.entries()) {
        PutU64(out, e.clientId);
        PutU64(out, e.counter);
    }
}

// `count` pairs, checked against the bytes left before anything is reserved.
bool ReadVector(Reader& reader, uint32_t count, VersionVector& vector) {
    // A pair takes 16 bytes. The product is widened to 64 bits because in 32 bits a count of
    // 0x10000000 would wrap to 0 and pass.
    if (static_cast<uint64_t>(count) * 16 > reader.left()) return false;
    std::vector<VersionVectorEntry> entries(count);
    for (VersionVectorEntry& e : entries) {
        if (!reader.u64(e.clientId) || !reader.u64(e.counter)) return false;
    }
    vector = VersionVector(std::move(entries));
    return true;
}

// The smallest encoded entry: every fixed field, an empty path and an empty vector.
constexpr size_t kMinEntrySize = 4 + 8 + 1 + 1 + 8 + 8 + 4 + 8 + 4;

}  // namespace

uint64_t ReadU64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
    return v;
}

void EncodeHandshake(uint32_t version, uint8_t out[kHandshakeSize]) {
    StoreU32(out, kHandshakeFieldLength);
    StoreU32(out + 4, version);
}

void EncodeHeader(uint64_t socketId, uint16_t command, uint32_t length, uint8_t out[kHeaderSize]) {
    StoreU64(out, socketId);
    out[8] = static_cast<uint8_t>(command);
    out[9] = static_cast<uint8_t>(command >> 8);
    StoreU32(out + 10, length);
}

FrameHeader DecodeHeader(const uint8_t in[kHeaderSize]) {
    FrameHeader header;
    header.socketId = ReadU64(in);
    // The two bytes are joined as an unsigned 16-bit value first and then turned signed, so FF FF
    // decodes to -1.
    header.command = static_cast<int16_t>(static_cast<uint16_t>(in[8] | in[9] << 8));
    header.length = ReadU32(in + 10);
    return header;
}

bool IsControlLengthAllowed(int16_t command, uint32_t length) {
    switch (command) {
        case kCreateSocket:
        case kCloseSocket:
            return length == 8;
        case kDbVersion:
            return length == 16;
        case kWindow:
            return length >= kWindowHeaderSize && length <= kMaxWindowPayload;
        case kKeepAlive:
            return length == 0;
        case kDownloadRequest:
            // The lower bound is the short form's 24 bytes. The smallest long request takes 32 (8
            // + 4 + 8 + 8 + 4), so DecodeDownloadRequest still has to check the form it is told to
            // expect.
            return length >= kShortRequestSize && length <= kMaxRequestPayload;
        case kDownloadStatus:
            return length == 24;
        default:
            return true;
    }
}

std::vector<uint8_t> EncodeU64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 8);
    for (uint64_t v : values) PutU64(out, v);
    return out;
}

// Replaces the contents of `out`. The caller keeps the window to kMaxWindowEntries entries,
// because DecodeWindow refuses a larger one.
void EncodeWindow(const Window& window, bool withEntryIds, std::vector<uint8_t>& out) {
    out.clear();
    PutU64(out, window.shareId);
    PutU32(out, static_cast<uint32_t>(window.entries.size()));
    PutU64(out, window.remainingBytes);
    PutU64(out, window.remainingCount);
    for (const FileState& e : window.entries) {
        if (withEntryIds) PutU64(out, e.entryId);
        // The pair count sits among the fixed fields while the pairs follow the path, so a decoder
        // must hold the count until then.
        PutU32(out, static_cast<uint32_t>(e.versionVector.size()));
        PutU64(out, e.shareId);
        out.push_back(e.directory ? 1 : 0);
        out.push_back(e.deleted ? 1 : 0);
        PutU64(out, TruncateToSeconds(e.lastModified));
        // A directory travels with size 0 whatever its state says, and DecodeWindow applies the
        // same rule on arrival.
        PutU64(out, e.directory ? 0 : e.size);
        PutU32(out, 0);
        PutU64(out, e.dbVersion);
        PutPath(out, e.path);
        PutVector(out, e.versionVector);
    }
}

// Returns true only if the entries end exactly where the payload does. On false `out` may be
// partly filled or still hold entries from an earlier call, so its contents must not be used.
bool DecodeWindow(const uint8_t* data, size_t length, bool withEntryIds, Window& out) {
    Reader reader(data, length);
    uint32_t count = 0;
    if (!reader.u64(out.shareId) || !reader.u32(count) || !reader.u64(out.remainingBytes) ||
        !reader.u64(out.remainingCount)) {
        return false;
    }
    // 46 bytes without ids and 54 with them, so two entries with ids need at least 108 bytes after
    // the header. Testing this first keeps the reserve below within what the payload could hold.
    const size_t minEntry = kMinEntrySize + (withEntryIds ? 8 : 0);
    if (count > kMaxWindowEntries || static_cast<uint64_t>(count) * minEntry > reader.left()) return false;
    out.entries.clear();
    out.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t entryId = 0, shareId = 0, lastModified = 0, size = 0, dbVersion = 0;
        uint32_t vectorCount = 0, reserved = 0, pathLength = 0;
        bool directory = false, deleted = false;
        if (withEntryIds && !reader.u64(entryId)) return false;
        if (!reader.u32(vectorCount) || !reader.u64(shareId) || !reader.flag(directory) || !reader.flag(deleted) ||
            !reader.u64(lastModified) || !reader.u64(size) || !reader.u32(reserved) || !reader.u64(dbVersion) ||
            !reader.u32(pathLength)) {
            return false;
        }
        TJUXStringW path;
        VersionVector vector;
        if (!ReadPath(reader, pathLength, path) || !ReadVector(reader, vectorCount, vector)) return false;
        FileState state(entryId, shareId, path, deleted, directory, directory ? 0 : size, dbVersion,
                        TruncateToSeconds(lastModified));
        // The vector goes through withoutZeroEntries here, while DecodeDownloadRequest keeps what
        // ReadVector gave it.
        state.versionVector = VersionVector::withoutZeroEntries(vector);
        out.entries.push_back(std::move(state));
    }
    return reader.left() == 0;
}

void EncodeDownloadRequest(uint64_t socketId, const FileState& state, bool shortForm, std::vector<uint8_t>& out) {
    out.clear();
    PutU64(out, socketId);
    // Three 8-byte fields make up the 24 bytes of kShortRequestSize; a field added here must
    // change that constant and the decoder too.
    if (shortForm) {
        PutU64(out, state.entryId);
        PutU64(out, state.dbVersion);
        return;
    }
    PutU32(out, static_cast<uint32_t>(state.versionVector.size()));
    PutU64(out, state.shareId);
    PutU64(out, state.size);
    PutPath(out, state.path);
    PutVector(out, state.versionVector);
}

bool DecodeDownloadRequest(const uint8_t* data, size_t length, bool shortForm, DownloadRequest& out) {
    Reader reader(data, length);
    out.shortForm = shortForm;
    // Starts from a default state, so fields the chosen form does not carry keep no value from an
    // earlier request.
    out.state = FileState();
    if (shortForm) {
        return length == kShortRequestSize && reader.u64(out.socketId) && reader.u64(out.state.entryId) &&
               reader.u64(out.state.dbVersion);
    }
    uint32_t vectorCount = 0, pathLength = 0;
    if (!reader.u64(out.socketId) || !reader.u32(vectorCount) || !reader.u64(out.state.shareId) ||
        !reader.u64(out.state.size) || !reader.u32(pathLength)) {
        return false;
    }
    if (!ReadPath(reader, pathLength, out.state.path) || !ReadVector(reader, vectorCount, out.state.versionVector)) {
        return false;
    }
    return reader.left() == 0;
}

}  // namespace peerwire
