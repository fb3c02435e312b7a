/*
 * Turns received KP2P bytes into structs and builds the packets that go out. A server packet
 * enters through KP2PReadServerPacket, which splits off the header, picks a payload reader by the
 * type byte and fills the variant only if that reader succeeds. Payload readers chain their field
 * reads with ||, so the order of the calls is the wire layout and the first field that does not
 * fit ends the read. Numbers are big-endian, except varints and reversed IPv4 addresses. Writers
 * fill a payload first and put the header in front last, because the header needs the payload's
 * size.
 */
#include "transport/kp2p_packet.h"

#include "runtime/system/error.h"

namespace {

// The least a ping-list entry takes: address, port, range, TTL and an empty byte string.
constexpr size_t kMinPingEntrySize = 4 + 2 + 2 + 1 + 1;

// Clears bits 60 to 63 and keeps the other 60.
constexpr uint64_t kClientIdMask = 0x0FFFFFFFFFFFFFFFull;

}  // namespace

// ---- Reading ----

bool KP2PReader::Take(size_t count, const BYTE** bytes) {
    // The count is compared with what is left, never added to a pointer first, so even a length of
    // 0xFFFFFFFF cannot wrap past the check. A count of 0 passes even at the end of the data.
    if (count > m_left) return false;
    *bytes = m_data;
    // Pointer and remaining size move together; every bounds check relies on m_left describing
    // exactly the bytes from m_data on.
    m_data += count;
    m_left -= count;
    return true;
}

bool KP2PReader::ReadByte(BYTE* value) {
    const BYTE* bytes = nullptr;
    if (!Take(1, &bytes)) return false;
    *value = bytes[0];
    return true;
}

bool KP2PReader::ReadU16(uint16_t* value) {
    const BYTE* bytes = nullptr;
    // Big-endian: 1f 90 gives 0x1F90, which is 8080.
    if (!Take(2, &bytes)) return false;
    *value = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

bool KP2PReader::ReadU32(uint32_t* value) {
    const BYTE* bytes = nullptr;
    // Below, the upper three bytes are widened to uint32_t before the shift: a byte of 0x80 or
    // more, promoted to a signed int, would not fit after a shift by 24.
    if (!Take(4, &bytes)) return false;
    *value = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    return true;
}

bool KP2PReader::ReadU64(uint64_t* value) {
    // All eight bytes are checked up front. That is why the results of the two ReadU32 calls can
    // be dropped, and why a field cut after four bytes does not consume its first half.
    if (m_left < 8) return false;
    uint32_t high = 0;
    uint32_t low = 0;
    ReadU32(&high);
    ReadU32(&low);
    *value = uint64_t{high} << 32 | low;
    return true;
}

bool KP2PReader::ReadBytes(std::span<const BYTE>* value) {
    // Reads on a copy, which replaces this reader only after both length and bytes were found.
    // With 05 aa bb the length reads as 5, Take finds two bytes left, and this reader still stands
    // at the 05.
    KP2PReader probe = *this;
    uint32_t length = 0;
    const BYTE* bytes = nullptr;
    if (!KP2PReadVarint(probe, &length) || !probe.Take(length, &bytes)) return false;
    *this = probe;
    *value = std::span<const BYTE>(bytes, length);
    return true;
}

bool KP2PReader::ReadTcpId(KP2PTcpId* value) {
    // Checked as a whole, as in ReadU64, so a short field leaves both the reader and the id
    // untouched.
    if (m_left < 8) return false;
    ReadU32(&value->first);
    ReadU32(&value->second);
    return true;
}

bool KP2PReader::ReadIPv4Network(uint32_t* address) { return ReadU32(address); }

// Lowest byte first: 14 01 a8 c0 gives 0xC0A80114, the number ReadIPv4Network makes of c0 a8 01
// 14.
bool KP2PReader::ReadIPv4Reversed(uint32_t* address) {
    const BYTE* bytes = nullptr;
    if (!Take(4, &bytes)) return false;
    *address = uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
    return true;
}

bool KP2PReader::ReadClientId(uint64_t* value) {
    uint64_t raw = 0;
    if (!ReadU64(&raw)) return false;
    *value = raw & kClientIdMask;
    return true;
}

// Peeks by index and moves the reader only once the last byte is found, so a malformed varint
// consumes nothing. For ac 02 the groups are 0x2C and 2, giving 44 + (2 << 7) = 300. Encodings
// longer than needed are accepted.
bool KP2PReadVarint(KP2PReader& reader, uint32_t* value) {
    uint32_t result = 0;
    for (size_t i = 0; i < 5; ++i) {
        if (i >= reader.m_left) return false;
        const BYTE byte = reader.m_data[i];
        // The fifth byte holds bits 28 to 31: anything above its low four bits does not fit.
        if (i == 4 && byte > 0x0F) return false;
        // The widening to 32 bits matters for the fifth group, which is shifted by 28 and fills
        // the top four bits.
        result |= uint32_t{static_cast<BYTE>(byte & 0x7F)} << (7 * i);
        if ((byte & 0x80) == 0) {
            reader.m_data += i + 1;
            reader.m_left -= i + 1;
            *value = result;
            return true;
        }
    }
    return false;
}

// A packet of exactly nine bytes passes with an empty payload. The outputs are written only on
// success.
bool KP2PSplitPacket(std::span<const BYTE> packet, BYTE* type, std::span<const BYTE>* payload) {
    if (packet.size() < kKP2PHeaderSize) return false;
    *type = packet[8];
    *payload = packet.subspan(kKP2PHeaderSize);
    return true;
}

namespace {

DWORD Malformed() { return JUX_E_UNEXPECTED; }

}  // namespace

DWORD KP2PReadNatDiscoveryResult(std::span<const BYTE> payload, KP2PNatDiscoveryResult* out) {
    KP2PReader reader(payload);
    return reader.ReadByte(&out->status) ? 0 : Malformed();
}

// Replaces the caller's list: it is emptied first, and filled again only after the last entry was
// read.
DWORD KP2PReadPingList(std::span<const BYTE> payload, KP2PPingList* out) {
    out->entries.clear();
    KP2PReader reader(payload);
    uint32_t count = 0;
    if (!KP2PReadVarint(reader, &count)) return Malformed();
    // A count the rest of the packet cannot hold is malformed before anything is read or kept.
    if (count > reader.Left() / kMinPingEntrySize) return Malformed();
    // Grows only with entries really read. The check above is just an upper bound: 25 bytes left
    // allow a count of 2, yet a long byte string in the first entry can still leave too little for
    // the second.
    std::vector<KP2PPingEntry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        KP2PPingEntry entry;
        if (!reader.ReadIPv4Network(&entry.address) || !reader.ReadU16(&entry.port) || !reader.ReadU16(&entry.range) ||
            !reader.ReadByte(&entry.ttl) || !reader.ReadBytes(&entry.payload)) {
            return Malformed();
        }
        entries.push_back(entry);
    }
    out->entries = std::move(entries);
    return 0;
}

DWORD KP2PReadZelvTunnel(std::span<const BYTE> payload, KP2PZelvTunnel* out) {
    KP2PReader reader(payload);
    KP2PZelvTunnel tunnel;
    if (!reader.ReadClientId(&tunnel.clientId) || !reader.ReadByte(&tunnel.result)) return Malformed();
    // With another result the packet may end here, and the remaining fields keep their zero
    // defaults.
    if (tunnel.result == 1) {
        std::span<const BYTE> ignored;
        uint32_t trailer = 0;
        // The two byte strings and the last number are read only to prove they are present; their
        // values are dropped.
        if (!reader.ReadIPv4Network(&tunnel.remoteAddress) || !reader.ReadU16(&tunnel.remotePort) ||
            !reader.ReadU32(&tunnel.localVirtualAddress) || !reader.ReadU32(&tunnel.remoteVirtualAddress) ||
            !reader.ReadBytes(&ignored) || !reader.ReadBytes(&ignored) || !reader.ReadU32(&trailer)) {
            return Malformed();
        }
    }
    *out = tunnel;
    return 0;
}

DWORD KP2PReadTcpTunnel(std::span<const BYTE> payload, KP2PTcpTunnel* out) {
    KP2PReader reader(payload);
    KP2PTcpTunnel tunnel;
    if (!reader.ReadClientId(&tunnel.clientId) || !reader.ReadByte(&tunnel.result)) return Malformed();
    if (tunnel.result == 1) {
        uint32_t value = 0;
        std::span<const BYTE> ignored;
        BYTE flag = 0;
        // Only the id is kept. The reads after it make a packet cut short anywhere in its tail
        // fail.
        if (!reader.ReadTcpId(&tunnel.id) || !reader.ReadU32(&value) || !reader.ReadU32(&value) ||
            !reader.ReadBytes(&ignored) || !reader.ReadByte(&flag) || !reader.ReadU32(&value)) {
            return Malformed();
        }
    }
    *out = tunnel;
    return 0;
}

DWORD KP2PReadOpenTcpOrder(std::span<const BYTE> payload, KP2POpenTcpOrder* out) {
    KP2PReader reader(payload);
    BYTE listener = 0;
    if (!reader.ReadTcpId(&out->id) || !reader.ReadByte(&listener)) return Malformed();
    // Any nonzero flag counts here, unlike the flag of an accept order, which must be exactly 1.
    out->listener = listener != 0;
    return 0;
}

DWORD KP2PReadConnectTcpOrder(std::span<const BYTE> payload, KP2PConnectTcpOrder* out) {
    KP2PReader reader(payload);
    BYTE raw = 0;
    if (!reader.ReadTcpId(&out->id) || !reader.ReadIPv4Reversed(&out->targetAddress) ||
        !reader.ReadU16(&out->targetPort) || !reader.ReadByte(&raw)) {
        return Malformed();
    }
    out->raw = raw != 0;
    return 0;
}

DWORD KP2PReadAcceptTcpOrder(std::span<const BYTE> payload, KP2PAcceptTcpOrder* out) {
    KP2PReader reader(payload);
    BYTE flag = 0;
    if (!reader.ReadByte(&flag) || !reader.ReadTcpId(&out->listenerId) || !reader.ReadTcpId(&out->acceptedId)) {
        return Malformed();
    }
    out->keep = flag == 1;
    return 0;
}

DWORD KP2PReadCloseTcpOrder(std::span<const BYTE> payload, KP2PCloseTcpOrder* out) {
    KP2PReader reader(payload);
    return reader.ReadTcpId(&out->id) ? 0 : Malformed();
}

namespace {

// Decodes into a local struct and moves it into the variant only on 0. Readers that write straight
// into their output can therefore stop halfway without the caller seeing a partly filled struct.
template <class Packet, class Reader>
DWORD ReadInto(std::span<const BYTE> payload, KP2PServerPacket* out, Reader reader) {
    Packet packet;
    const DWORD result = reader(payload, &packet);
    if (result == 0) *out = std::move(packet);
    return result;
}

}  // namespace

// The output is emptied before anything can fail, so a variant used again never keeps the previous
// packet after an error.
DWORD KP2PReadServerPacket(std::span<const BYTE> packet, KP2PServerPacket* out) {
    *out = std::monostate{};
    BYTE type = 0;
    std::span<const BYTE> payload;
    if (!KP2PSplitPacket(packet, &type, &payload)) return Malformed();
    switch (type) {
        case KP2P_NAT_DISCOVERY:
            return ReadInto<KP2PNatDiscoveryResult>(payload, out, KP2PReadNatDiscoveryResult);
        case KP2P_PING_LIST:
            return ReadInto<KP2PPingList>(payload, out, KP2PReadPingList);
        case KP2P_ZELV_TUNNEL:
            return ReadInto<KP2PZelvTunnel>(payload, out, KP2PReadZelvTunnel);
        case KP2P_TCP_TUNNEL:
            return ReadInto<KP2PTcpTunnel>(payload, out, KP2PReadTcpTunnel);
        case KP2P_OPEN_TCP:
            return ReadInto<KP2POpenTcpOrder>(payload, out, KP2PReadOpenTcpOrder);
        case KP2P_CONNECT_TCP:
            return ReadInto<KP2PConnectTcpOrder>(payload, out, KP2PReadConnectTcpOrder);
        case KP2P_ACCEPT_TCP:
            return ReadInto<KP2PAcceptTcpOrder>(payload, out, KP2PReadAcceptTcpOrder);
        case KP2P_CLOSE_TCP:
            return ReadInto<KP2PCloseTcpOrder>(payload, out, KP2PReadCloseTcpOrder);
        default:
            return JUX_E_NOT_SUPPORTED;
    }
}

// The type is checked before the id is read, and pingId is written only when all four bytes are
// there.
bool KP2PReadPing(std::span<const BYTE> datagram, uint32_t* pingId) {
    BYTE type = 0;
    std::span<const BYTE> payload;
    if (!KP2PSplitPacket(datagram, &type, &payload) || type != KP2P_PING) return false;
    KP2PReader reader(payload);
    return reader.ReadU32(pingId);
}

// ---- Writing ----

std::vector<BYTE> KP2PPacketWriteHeader(BYTE type, std::span<const BYTE> payload) {
    KP2PWriter header;
    header.WriteU32(0);
    // The value equals the whole packet's size less 4: a payload of 300 bytes makes a packet of
    // 309 and a length of 305.
    header.WriteU32(static_cast<uint32_t>(payload.size() + 5));
    header.WriteByte(type);
    std::vector<BYTE> packet = header.Bytes();
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

void KP2PWriter::WriteU16(uint16_t value) {
    m_bytes.push_back(static_cast<BYTE>(value >> 8));
    m_bytes.push_back(static_cast<BYTE>(value));
}

void KP2PWriter::WriteU32(uint32_t value) {
    // The shift must be signed: the loop ends when it drops from 0 to -8.
    for (int shift = 24; shift >= 0; shift -= 8) m_bytes.push_back(static_cast<BYTE>(value >> shift));
}

void KP2PWriter::WriteTcpId(const KP2PTcpId& id) {
    WriteU32(id.first);
    WriteU32(id.second);
}

void KP2PWriter::WriteIPv4Reversed(uint32_t address) {
    // Counting the shift upwards sends the lowest byte first, the mirror of ReadIPv4Reversed.
    for (int shift = 0; shift <= 24; shift += 8) m_bytes.push_back(static_cast<BYTE>(address >> shift));
}

// The payload is always 4 + 2 + 4 + 2 + 4 = 16 bytes, so the length field is 21.
std::vector<BYTE> KP2PWriteNatDiscoveryRequest(uint32_t localAddress, uint16_t localPort) {
    KP2PWriter payload;
    payload.WriteIPv4Reversed(localAddress);
    payload.WriteU16(localPort);
    payload.WriteU32(0);  // second address
    payload.WriteU16(0);  // second port
    payload.WriteU32(0);  // reserved
    return KP2PPacketWriteHeader(KP2P_NAT_DISCOVERY, payload.Bytes());
}

std::vector<BYTE> KP2PWritePingReceived(uint32_t pingId, uint32_t sourceAddress, uint16_t sourcePort) {
    KP2PWriter payload;
    payload.WriteU32(pingId);
    payload.WriteIPv4Reversed(sourceAddress);
    payload.WriteU16(sourcePort);
    return KP2PPacketWriteHeader(KP2P_PING_RECEIVED, payload.Bytes());
}

std::vector<BYTE> KP2PWriteOpenTcpResult(BYTE result, const KP2PTcpId& id, uint32_t localAddress, uint16_t localPort) {
    KP2PWriter payload;
    payload.WriteByte(result);
    payload.WriteTcpId(id);
    // Address and port are ignored for any other result: the payload is then 9 bytes instead of
    // 15.
    if (result == 1) {
        payload.WriteIPv4Reversed(localAddress);
        payload.WriteU16(localPort);
    }
    return KP2PPacketWriteHeader(KP2P_OPEN_TCP, payload.Bytes());
}

namespace {

// Shared layout of the connect and close results: the result byte comes before the id.
std::vector<BYTE> ResultAndId(BYTE type, BYTE result, const KP2PTcpId& id) {
    KP2PWriter payload;
    payload.WriteByte(result);
    payload.WriteTcpId(id);
    return KP2PPacketWriteHeader(type, payload.Bytes());
}

}  // namespace

std::vector<BYTE> KP2PWriteConnectTcpResult(BYTE result, const KP2PTcpId& id) {
    return ResultAndId(KP2P_CONNECT_TCP, result, id);
}

std::vector<BYTE> KP2PWriteAcceptTcpReport(const KP2PTcpId& listenerId, uint32_t acceptedSecondHalf,
                                           uint32_t peerAddress, uint16_t peerPort) {
    KP2PWriter payload;
    payload.WriteTcpId(listenerId);
    payload.WriteTcpId(KP2PTcpId{0, acceptedSecondHalf});
    payload.WriteIPv4Reversed(peerAddress);
    payload.WriteU16(peerPort);
    return KP2PPacketWriteHeader(KP2P_ACCEPT_TCP, payload.Bytes());
}

std::vector<BYTE> KP2PWriteCloseTcpResult(BYTE result, const KP2PTcpId& id) {
    return ResultAndId(KP2P_CLOSE_TCP, result, id);
}
