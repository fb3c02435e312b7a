// KP2P packets: the messages between the KP2P client and the gateway's KP2P server, and the UDP ping
// between clients (docs/formats/kp2p.md gives the grammar).
//
// Model: pure functions, no state, no locks. Writers build whole packets (9-byte header and payload)
// of what the client sends. Readers take a whole packet as received and check every field against the
// bytes left before using it: a missing field is JUX_E_UNEXPECTED, bytes after the last field are
// ignored, and so are the header's zero and length fields. No reader sizes anything from a count or a
// length it read; a list is read whole before the caller sees any of it, so a malformed list sends
// nothing. Byte strings read from a packet point into that packet and live as long as it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/base/types.h"

enum KP2PPacketType : BYTE {
    KP2P_NAT_DISCOVERY = 24,
    KP2P_PING_LIST = 25,
    KP2P_PING = 26,
    KP2P_PING_RECEIVED = 27,
    KP2P_ZELV_TUNNEL = 28,
    KP2P_TCP_TUNNEL = 48,
    KP2P_OPEN_TCP = 49,
    KP2P_CONNECT_TCP = 50,
    KP2P_ACCEPT_TCP = 51,
    KP2P_CLOSE_TCP = 52,
};

inline constexpr size_t kKP2PHeaderSize = 9;

// IPv4 addresses are host-order numbers: 192.168.1.20 is 0xC0A80114.
struct KP2PTcpId {
    uint32_t first = 0;
    uint32_t second = 0;
    bool operator==(const KP2PTcpId&) const = default;
};

// ---- Reading ----

// Consumes fields from the front of its bytes; each reader answers false, and consumes nothing, when
// the field does not fit in what is left.
class KP2PReader {
public:
    KP2PReader(const BYTE* data, size_t size) : m_data(data), m_left(size) {}
    explicit KP2PReader(std::span<const BYTE> bytes) : m_data(bytes.data()), m_left(bytes.size()) {}

    size_t Left() const { return m_left; }
    bool ReadByte(BYTE* value);
    bool ReadU16(uint16_t* value);
    bool ReadU32(uint32_t* value);
    bool ReadU64(uint64_t* value);
    // A varint length n, then n bytes (pointing into the reader's data).
    bool ReadBytes(std::span<const BYTE>* value);
    bool ReadTcpId(KP2PTcpId* value);
    bool ReadIPv4Network(uint32_t* address);
    bool ReadIPv4Reversed(uint32_t* address);
    // A u64 whose top four bits are not part of the id: they read as 0.
    bool ReadClientId(uint64_t* value);

private:
    friend bool KP2PReadVarint(KP2PReader& reader, uint32_t* value);
    bool Take(size_t count, const BYTE** bytes);

    const BYTE* m_data;
    size_t m_left;
};

// Unsigned base-128, least significant group first, at most 5 bytes. Cut off by the end of the data,
// still continued in its fifth byte, or with a fifth byte above 0x0F (bits beyond 32): malformed.
bool KP2PReadVarint(KP2PReader& reader, uint32_t* value);

// A packet's type and payload. False for fewer than 9 bytes.
bool KP2PSplitPacket(std::span<const BYTE> packet, BYTE* type, std::span<const BYTE>* payload);

// Server to client.
struct KP2PNatDiscoveryResult {
    BYTE status = 0;  // 1 done; 128 try again at once; 129 retry later; other values end the discovery
};
struct KP2PPingEntry {
    uint32_t address = 0;
    uint16_t port = 0;
    uint16_t range = 0;  // consecutive ports from port
    BYTE ttl = 0;        // 0 leaves the socket's setting
    std::span<const BYTE> payload;
};
struct KP2PPingList {
    std::vector<KP2PPingEntry> entries;
};
struct KP2PZelvTunnel {
    uint64_t clientId = 0;
    BYTE result = 0;  // 1 = established; the fields below only then
    uint32_t remoteAddress = 0;
    uint16_t remotePort = 0;
    uint32_t localVirtualAddress = 0;
    uint32_t remoteVirtualAddress = 0;
};
struct KP2PTcpTunnel {
    uint64_t clientId = 0;
    BYTE result = 0;  // 1 = created; the id below only then
    KP2PTcpId id;
};
struct KP2POpenTcpOrder {
    KP2PTcpId id;
    bool listener = false;
};
struct KP2PConnectTcpOrder {
    KP2PTcpId id;
    uint32_t targetAddress = 0;
    uint16_t targetPort = 0;
    bool raw = false;  // connect directly, not through a proxy
};
struct KP2PAcceptTcpOrder {
    bool keep = false;  // flag 1; any other value closes
    KP2PTcpId listenerId;
    KP2PTcpId acceptedId;
};
struct KP2PCloseTcpOrder {
    KP2PTcpId id;
};

// Each takes a payload (after the header); 0, or JUX_E_UNEXPECTED for a missing field. The output is
// complete only on 0.
DWORD KP2PReadNatDiscoveryResult(std::span<const BYTE> payload, KP2PNatDiscoveryResult* out);
DWORD KP2PReadPingList(std::span<const BYTE> payload, KP2PPingList* out);
DWORD KP2PReadZelvTunnel(std::span<const BYTE> payload, KP2PZelvTunnel* out);
DWORD KP2PReadTcpTunnel(std::span<const BYTE> payload, KP2PTcpTunnel* out);
DWORD KP2PReadOpenTcpOrder(std::span<const BYTE> payload, KP2POpenTcpOrder* out);
DWORD KP2PReadConnectTcpOrder(std::span<const BYTE> payload, KP2PConnectTcpOrder* out);
DWORD KP2PReadAcceptTcpOrder(std::span<const BYTE> payload, KP2PAcceptTcpOrder* out);
DWORD KP2PReadCloseTcpOrder(std::span<const BYTE> payload, KP2PCloseTcpOrder* out);

// One whole server-to-client packet through the reader its type selects. JUX_E_UNEXPECTED for a
// packet shorter than its header or a malformed payload; JUX_E_NOT_SUPPORTED for a type the server
// does not send (the output then stays empty).
using KP2PServerPacket =
    std::variant<std::monostate, KP2PNatDiscoveryResult, KP2PPingList, KP2PZelvTunnel, KP2PTcpTunnel, KP2POpenTcpOrder,
                 KP2PConnectTcpOrder, KP2PAcceptTcpOrder, KP2PCloseTcpOrder>;
DWORD KP2PReadServerPacket(std::span<const BYTE> packet, KP2PServerPacket* out);

// A UDP datagram as a "KP2P_PING" from any sender: a header of type 26, then the ping id. False for
// anything else.
bool KP2PReadPing(std::span<const BYTE> datagram, uint32_t* pingId);

// ---- Writing ----

// The 9-byte header (zero, length = payload + 5, type) in front of the payload.
std::vector<BYTE> KP2PPacketWriteHeader(BYTE type, std::span<const BYTE> payload);

// Appends fields to a payload.
class KP2PWriter {
public:
    void WriteByte(BYTE value) { m_bytes.push_back(value); }
    void WriteU16(uint16_t value);
    void WriteU32(uint32_t value);
    void WriteTcpId(const KP2PTcpId& id);
    void WriteIPv4Network(uint32_t address) { WriteU32(address); }
    void WriteIPv4Reversed(uint32_t address);
    const std::vector<BYTE>& Bytes() const { return m_bytes; }

private:
    std::vector<BYTE> m_bytes;
};

// Whole packets of what the client sends.
std::vector<BYTE> KP2PWriteNatDiscoveryRequest(uint32_t localAddress, uint16_t localPort);
std::vector<BYTE> KP2PWritePingReceived(uint32_t pingId, uint32_t sourceAddress, uint16_t sourcePort);
// result 1 done (then with the new socket's local address and port), 255 failed.
std::vector<BYTE> KP2PWriteOpenTcpResult(BYTE result, const KP2PTcpId& id, uint32_t localAddress, uint16_t localPort);
// result 1 connected, 255 failed, 252 no socket with that id, 253 already connecting.
std::vector<BYTE> KP2PWriteConnectTcpResult(BYTE result, const KP2PTcpId& id);
// The accepted connection's id has 0 as its first half (the server chooses it later).
std::vector<BYTE> KP2PWriteAcceptTcpReport(const KP2PTcpId& listenerId, uint32_t acceptedSecondHalf,
                                           uint32_t peerAddress, uint16_t peerPort);
// result 1 closed, 252 no such id.
std::vector<BYTE> KP2PWriteCloseTcpResult(BYTE result, const KP2PTcpId& id);
