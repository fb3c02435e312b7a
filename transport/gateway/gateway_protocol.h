// The gateway protocol's codec (docs/formats/gateway-protocol.md): the receiver's message splitter,
// the value readers and every message writer, as pure functions over bytes.
//
// Framing: a message is a text block ending at the first "\n\n", followed by the byte parts its "BLOB"
// key line lists. The splitter bounds what a gateway can make it buffer: a block that passes
// kGatewayMaxBlockBytes without its empty line, or parts that add up to more than kGatewayMaxPartBytes,
// are protocol errors that end the connection.
//
// Threads: the functions keep no state; a splitter is used by one thread (the gateway thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

inline constexpr size_t kGatewayMaxBlockBytes = size_t{16} << 20;
inline constexpr size_t kGatewayMaxPartBytes = size_t{64} << 10;

// The outcome of looking at the front of the receive buffer.
enum class GatewayFrame {
    kComplete,       // a whole message is there
    kNeedMore,       // wait for more bytes
    kBlockTooLarge,  // no empty line within kGatewayMaxBlockBytes
    kPartTooLarge,   // the "BLOB" lengths add up to more than kGatewayMaxPartBytes
};

// Looks for the first whole message at the front of `data`. kComplete sets *messageLength (block and
// parts); *blockLength (optional) receives the block's length with its two line feeds. `scanFrom`
// lets a caller that already searched the first bytes for the empty line skip them (a line feed just
// before scanFrom is still seen). *partLength (optional) receives the parts' total once the block is whole.
GatewayFrame FindGatewayMessage(const char* data, size_t length, size_t* messageLength, size_t* blockLength = nullptr,
                                size_t scanFrom = 0, size_t* partLength = nullptr);

// The receive buffer of one connection: append what was read, then take whole messages off its front.
class GatewayMessageSplitter {
public:
    // Appends read bytes.
    void Append(const char* data, size_t length);
    // The next whole message, valid until the next call on this object. kNeedMore when none is
    // complete; an error outcome stays until Reset.
    GatewayFrame Next(std::string_view* message);
    // Forgets everything (a new connection).
    void Reset();
    // Bytes held and not yet handed out.
    size_t Buffered() const { return m_data.size() - m_start; }
    // Bytes searched or parsed so far (each message's should be about twice its length, however it
    // arrives).
    uint64_t ScannedBytes() const { return m_scannedBytes; }

private:
    std::string m_data;
    size_t m_start = 0;    // front of the unconsumed bytes
    size_t m_scanned = 0;  // bytes after m_start already searched for the empty line
    size_t m_pending = 0;  // length of the message handed out last, dropped at the next call
    // Once the front message's block is whole and parsed: its length and the parts' total still awaited
    // (the block is not read again while they arrive).
    size_t m_block = 0;
    size_t m_parts = 0;
    uint64_t m_scannedBytes = 0;
    GatewayFrame m_error = GatewayFrame::kNeedMore;
};

// Value readers. A key is found by its first occurrence followed by ':' anywhere in the message.
// Integers: decimal after optional blanks and a sign, up to the first non-digit; missing: 0.
int32_t GetMessageInt(std::string_view message, std::string_view key);
int64_t GetMessageInt64(std::string_view message, std::string_view key);
// Text to the next line feed (or the end of the message); missing: empty.
std::string GetMessageString(std::string_view message, std::string_view key);
// The same as a view into the message (no copy: for secrets).
std::string_view GetMessageStringView(std::string_view message, std::string_view key);
// The byte part "P2PDATA" as the "BLOB" line places it; empty when absent or not all there.
std::vector<BYTE> GetMessageBlob(std::string_view message);
// Whether the message is the named one (its text begins with the name).
bool IsGatewayMessage(std::string_view message, std::string_view name);
// "DISCONNECT", recognised by its first ten characters (a shorter message is an ordinary one).
bool IsGatewayDisconnect(std::string_view message);
// A "DBCMD" message: the id is the decimal number at character 6 (after optional blanks and a sign), after the name and
// one separator; the command is the text after the first two lines (empty when there is no second
// line feed). False, with nothing read, when the message has no such number, the number leaves the
// signed 32-bit range, or the first line has no line feed: such a command cannot be acknowledged.
bool ReadDbCommand(std::string_view message, int32_t* id, std::string_view* command);

// Writers, byte for byte as the gateway reads them.
// The control connection's login; `authCode` empty: "DBID" with dbId instead. `extraLines` are the
// owner's key lines ("COMPUTERID", "BUILDNUM"), each with its line feed. Secret: built in the locked heap.
TJUXSecureStringA WriteGatewayLogin(std::string_view service, uint64_t clientId, const TJUXSecureStringA& authCode,
                                    uint32_t dbId, std::string_view extraLines);
// The two login key lines "COMPUTERID" and "BUILDNUM".
std::string WriteGatewayExtraAuthHeaders(std::string_view computerId, uint32_t buildNumber);
std::string WriteKeepAliveRequest(int32_t cookie);
std::string WriteKeepAliveResponse(int32_t cookie);
std::string WriteGatewayClose();
std::string WriteNeighborsRequest();
std::string WriteDbCmdAck(int32_t id);
std::string WriteP2PConnectRequest(uint64_t targetId, uint32_t dbId, const TJUXStringW& gateway, uint32_t flags);
std::string WriteP2PProtoData(const BYTE* bytes, size_t length);
// The opening of a relayed data connection: "DBID" (initiating side, relayId empty) or "RELAYID".
std::string WriteAuthRelay(std::string_view service, uint64_t clientId, uint64_t targetId, const TJUXStringW& gateway,
                           uint32_t flags, uint32_t dbId, std::string_view relayId);
