// The gateway protocol's codec; the grammar is docs/formats/gateway-protocol.md.
#include "transport/gateway/gateway_protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/containers/locked_heap.h"

namespace {

constexpr std::string_view kBlobKey = "BLOB";
constexpr std::string_view kPartName = "P2PDATA";

// Where the value of `key` begins (just after "key:"), or npos.
size_t FindValue(std::string_view message, std::string_view key) {
    // An empty key would match at every position, so the first ':' of the message would pass for
    // the end of a key.
    if (key.empty()) return std::string_view::npos;
    size_t from = 0;
    while (true) {
        size_t at = message.find(key, from);
        if (at == std::string_view::npos) return at;
        size_t colon = at + key.size();
        if (colon < message.size() && message[colon] == ':') return colon + 1;
        // The search resumes one character after the match began, not after its end, so
        // overlapping occurrences are seen: key "AA" in "AAA:" fails at 0, where another 'A'
        // follows, and is found at 1.
        from = at + 1;
    }
}

// `start` must not pass message.size(), or substr throws. FindValue keeps to that: its colon lies
// inside the message, so the index after it is at most the size, which gives an empty line.
std::string_view LineAt(std::string_view message, size_t start) {
    size_t end = message.find('\n', start);
    return message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Decimal after optional blanks and a sign; wraps like the runtime's conversion does.
uint64_t ParseDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // One sign at most is consumed. In "+-1" the '-' then stops the digit loop at once and the
    // result is 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + uint64_t(text[i] - '0');
    // Unsigned negation is defined for every value: "-12" gives 2^64 - 12, which the cast in
    // GetMessageInt64 turns back into -12.
    return negative ? uint64_t(0) - value : value;
}

// Walks the "BLOB" items of a block: calls visit(name, length) per item with "="; false when a length is
// not a plain decimal number of at most kGatewayMaxPartBytes.
template <class Visit>
bool WalkBlobItems(std::string_view block, Visit&& visit) {
    // A block without the key has no parts, which is a success with no visits. A longer word such
    // as "BLOBBY:" does not count, because ':' has to follow the key directly.
    size_t at = FindValue(block, kBlobKey);
    if (at == std::string_view::npos) return true;
    std::string_view items = LineAt(block, at);
    while (!items.empty()) {
        size_t end = items.find(';');
        std::string_view item = items.substr(0, end);
        items = end == std::string_view::npos ? std::string_view() : items.substr(end + 1);
        size_t eq = item.find('=');
        // An item without '=' is skipped and adds no bytes, so "A=3;bad;P2PDATA=4;" visits two
        // items.
        if (eq == std::string_view::npos) continue;
        std::string_view digits = item.substr(eq + 1);
        uint64_t length = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') break;
            length = length * 10 + uint64_t(c - '0');
            // The check follows each digit, so `length` is at most 65536 before the next
            // multiplication and cannot overflow, however many digits arrive.
            if (length > kGatewayMaxPartBytes) return false;
        }
        // A visitor that returns false ends the walk, but the result is still true. A caller that
        // stops for a reason of its own has to record that reason itself.
        if (!visit(item.substr(0, eq), size_t(length))) break;
    }
    return true;
}

template <class String>
void AppendNumber(String& out, uint64_t value) {
    // The largest 64-bit value has 20 digits, so the buffer cannot overflow. The digits are
    // produced lowest first and appended in reverse.
    char digits[24];
    int n = 0;
    // The body runs once even for zero, so 0 is written as "0" and not as nothing.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

void AppendSigned(std::string& out, int32_t value) {
    if (value < 0) out.push_back('-');
    // The value is widened to 64 bits before it is negated: INT32_MIN has no positive 32-bit
    // counterpart, but here it becomes 2147483648 after the '-'.
    AppendNumber(out, value < 0 ? uint64_t(0) - uint64_t(int64_t(value)) : uint64_t(value));
}

void AppendKey(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).push_back(':');
    out.append(value).push_back('\n');
}

void AppendKeyNumber(std::string& out, std::string_view key, uint64_t value) {
    out.append(key).push_back(':');
    AppendNumber(out, value);
    out.push_back('\n');
}

std::string Utf8(const TJUXStringW& text) {
    TJUXStringA narrow = TJUXStringA::ConvertWideUtf8(text);
    return std::string(narrow.CStr(), size_t(narrow.GetLength()));
}

std::string CookieMessage(std::string_view name, int32_t cookie) {
    std::string out(name);
    out.append("\nCOOKIE:");
    AppendSigned(out, cookie);
    out.append("\n\n");
    return out;
}

}  // namespace

// Finds the empty line first, then adds up the part lengths the block lists, and only then
// compares them with the bytes held. Both limits are thus enforced before the parts have arrived.
// `scanFrom` must count only bytes already searched without success, or an earlier empty line
// would be missed.
GatewayFrame FindGatewayMessage(const char* data, size_t length, size_t* messageLength, size_t* blockLength,
                                size_t scanFrom, size_t* partLength) {
    std::string_view text(data, length);
    // One byte is searched again because the last read may have ended between the two line feeds.
    size_t from = scanFrom > 0 ? scanFrom - 1 : 0;
    size_t end = text.find("\n\n", from);
    if (end == std::string_view::npos) {
        // Exactly kGatewayMaxBlockBytes without an empty line still waits; one byte more is an
        // error.
        return length > kGatewayMaxBlockBytes ? GatewayFrame::kBlockTooLarge : GatewayFrame::kNeedMore;
    }
    size_t block = end + 2;
    if (block > kGatewayMaxBlockBytes) return GatewayFrame::kBlockTooLarge;
    size_t parts = 0;
    bool bounded = WalkBlobItems(text.substr(0, block), [&](std::string_view, size_t n) {
        parts += n;
        return parts <= kGatewayMaxPartBytes;
    });
    // Both tests are needed. A single length above the limit makes the walk return false, while
    // two parts of 40000 each only make the visitor stop at 80000, with the walk still returning
    // true.
    if (!bounded || parts > kGatewayMaxPartBytes) return GatewayFrame::kPartTooLarge;
    // The optional results are set before the check for missing bytes, so with kNeedMore a nonzero
    // block length tells the splitter that only parts are awaited.
    if (blockLength != nullptr) *blockLength = block;
    if (partLength != nullptr) *partLength = parts;
    // `block` ends inside the data, so the subtraction cannot wrap below zero.
    if (length - block < parts) return GatewayFrame::kNeedMore;
    *messageLength = block + parts;
    return GatewayFrame::kComplete;
}

// Drops the message handed out last before adding bytes, so a view from Next must not be used
// after this call.
void GatewayMessageSplitter::Append(const char* data, size_t length) {
    if (m_pending != 0) {
        m_start += m_pending;
        m_pending = 0;
        m_scanned = 0;
    }
    // Keep the buffer from creeping: move the unconsumed rest to the front once most of it is consumed.
    if (m_start > 0 && m_start >= m_data.size() / 2) {
        // Erasing only once about half is consumed keeps the bytes moved in proportion to those
        // consumed. m_scanned and m_block count from m_start, so they stay right after the move.
        m_data.erase(0, m_start);
        m_start = 0;
    }
    m_data.append(data, length);
}

// Each call first drops the previous message, then either waits for the parts of a block it
// already knows or searches for a new block. Call it until it stops returning kComplete, since one
// read can bring several messages.
GatewayFrame GatewayMessageSplitter::Next(std::string_view* message) {
    if (m_error != GatewayFrame::kNeedMore) return m_error;
    if (m_pending != 0) {
        m_start += m_pending;
        m_pending = 0;
        m_scanned = 0;
    }
    const char* front = m_data.data() + m_start;
    size_t held = m_data.size() - m_start;
    if (m_block != 0) {
        // Only the parts were missing: their count is all there is to check.
        if (held - m_block < m_parts) return GatewayFrame::kNeedMore;
        *message = std::string_view(front, m_block + m_parts);
        // The message stays in the buffer and is only marked for removal, which keeps the returned
        // view valid until the next call.
        m_pending = m_block + m_parts;
        m_block = 0;
        m_parts = 0;
        return GatewayFrame::kComplete;
    }
    size_t length = 0;
    size_t block = 0;
    size_t parts = 0;
    GatewayFrame frame = FindGatewayMessage(front, held, &length, &block, m_scanned, &parts);
    // The empty-line search from where the last one stopped, and the block's key lines once it is whole.
    const size_t from = m_scanned > 0 ? m_scanned - 1 : 0;
    // A found block counts twice, once for the search and once for the key lines. A 29-byte
    // message without parts that arrives in one read adds 58. The min calls keep the unsigned
    // subtractions from wrapping.
    m_scannedBytes += block != 0 ? (block - std::min(from, block)) + block : held - std::min(from, held);
    if (frame == GatewayFrame::kComplete) {
        *message = std::string_view(front, length);
        m_pending = length;
        return frame;
    }
    if (frame != GatewayFrame::kNeedMore) {
        // The error is kept so that later bytes are not read as a new message: after a refused
        // block the start of the next one is unknown.
        m_error = frame;
        return frame;
    }
    if (block != 0) {
        m_block = block;
        m_parts = parts;
    }
    // The block is whole and only its parts are missing (remembered above); otherwise everything held
    // was searched for the empty line.
    m_scanned = block != 0 ? block - 1 : held;
    return frame;
}

// m_scannedBytes is left alone, so ScannedBytes counts over the life of the object, across
// connections.
void GatewayMessageSplitter::Reset() {
    m_data.clear();
    m_start = 0;
    m_scanned = 0;
    m_pending = 0;
    m_block = 0;
    m_parts = 0;
    m_error = GatewayFrame::kNeedMore;
}

int32_t GetMessageInt(std::string_view message, std::string_view key) {
    // Keeps the low 32 bits instead of clamping: 4294967301 is 2^32 + 5 and reads as 5.
    return int32_t(uint32_t(uint64_t(GetMessageInt64(message, key))));
}

int64_t GetMessageInt64(std::string_view message, std::string_view key) {
    size_t at = FindValue(message, key);
    if (at == std::string_view::npos) return 0;
    // The unsigned result is reinterpreted, so an id of 18446744073709551615 reads as -1, and
    // casting it back to uint64_t restores it.
    return int64_t(ParseDecimal(message.substr(at)));
}

std::string GetMessageString(std::string_view message, std::string_view key) {
    return std::string(GetMessageStringView(message, key));
}

std::string_view GetMessageStringView(std::string_view message, std::string_view key) {
    size_t at = FindValue(message, key);
    // A missing key and a key with an empty value give the same result.
    if (at == std::string_view::npos) return std::string_view();
    return LineAt(message, at);
}

// The parts follow the block in the order of their items, so the part's place is the block's
// length plus the lengths listed before it. With "A=3;P2PDATA=4;" it starts 3 bytes after the
// block.
std::vector<BYTE> GetMessageBlob(std::string_view message) {
    size_t end = message.find("\n\n");
    if (end == std::string_view::npos) return {};
    std::string_view block = message.substr(0, end + 2);
    size_t offset = 0;
    bool found = false;
    size_t partLength = 0;
    WalkBlobItems(block, [&](std::string_view name, size_t n) {
        if (name == kPartName) {
            found = true;
            partLength = n;
            return false;
        }
        offset += n;
        return true;
    });
    size_t start = block.size() + offset;
    // The start is compared with the size first, because the subtraction after it would wrap if
    // the part began past the end. A length above the limit ends the walk before the part is
    // found, so it gives an empty result too.
    if (!found || start > message.size() || message.size() - start < partLength) return {};
    const BYTE* bytes = reinterpret_cast<const BYTE*>(message.data() + start);
    return std::vector<BYTE>(bytes, bytes + partLength);
}

// This is a prefix test: a message beginning "DBCMDACK" also matches the name "DBCMD".
bool IsGatewayMessage(std::string_view message, std::string_view name) { return message.starts_with(name); }

bool IsGatewayDisconnect(std::string_view message) { return message.size() >= 10 && message.starts_with("DISCONNECT"); }

// Does not check the name, so the caller has to have recognised the message. The outputs are
// written only after every check has passed and keep their values on false.
bool ReadDbCommand(std::string_view message, int32_t* id, std::string_view* command) {
    constexpr size_t kIdAt = 6;  // "DBCMD" and one separator
    size_t i = kIdAt;
    while (i < message.size() && (message[i] == ' ' || message[i] == '\t')) ++i;
    const bool negative = i < message.size() && message[i] == '-';
    if (i < message.size() && (message[i] == '-' || message[i] == '+')) ++i;
    const size_t digitsAt = i;
    int64_t value = 0;
    for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
        value = value * 10 + (message[i] - '0');
        // One more than INT32_MAX is let through here because -2147483648 needs it; the range
        // check after the sign is applied refuses the positive 2147483648. Checking at each digit
        // also keeps `value` from overflowing.
        if (value > int64_t(INT32_MAX) + 1) return false;
    }
    if (i == digitsAt) return false;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    const size_t firstEnd = message.find('\n');
    // A line feed before the end of the number means the id is not on the first line, as in
    // "DBCMD\n7".
    if (firstEnd == std::string_view::npos || firstEnd < i) return false;
    const size_t secondEnd = message.find('\n', firstEnd + 1);
    *id = int32_t(value);
    *command = secondEnd == std::string_view::npos ? std::string_view() : message.substr(secondEnd + 1);
    return true;
}

TJUXSecureStringA WriteGatewayLogin(std::string_view service, uint64_t clientId, const TJUXSecureStringA& authCode,
                                    uint32_t dbId, std::string_view extraLines) {
    // Runs once, at the first login, and the outcome is kept for the life of the process. If it
    // fails, each call returns an empty string, which the caller has to take as failure.
    static const bool heapReady = CJUXLockedHeap::Init();
    TJUXSecureStringA out;
    if (!heapReady) return out;
    auto text = [&out](std::string_view s) { out.AppendText(s.data(), int64_t(s.size())); };
    auto number = [&out](uint64_t v) { out.AppendUInt64(v); };
    text("CTYPROTO CTRL\nAUTH_REQUEST\nVERSION:1\nSERVICE:");
    text(service);
    text("\nCLIENTID:");
    number(clientId);
    if (!authCode.IsEmpty()) {
        text("\nAUTHCODE:");
        // The code goes straight from one secure string to the other, with no std::string copy in
        // between.
        out.AppendText(authCode.CStr(), authCode.GetLength());
    } else {
        text("\nDBID:");
        number(dbId);
    }
    text("\n");
    text(extraLines);
    // `extraLines` ends with its own line feed or is empty, so this one always completes the empty
    // line that ends the block.
    text("\n");
    return out;
}

// Adds no empty line, because the result is meant to go into WriteGatewayLogin as `extraLines`.
std::string WriteGatewayExtraAuthHeaders(std::string_view computerId, uint32_t buildNumber) {
    std::string out;
    AppendKey(out, "COMPUTERID", computerId);
    AppendKeyNumber(out, "BUILDNUM", buildNumber);
    return out;
}

std::string WriteKeepAliveRequest(int32_t cookie) { return CookieMessage("KEEPALIVE_REQUEST", cookie); }

std::string WriteKeepAliveResponse(int32_t cookie) { return CookieMessage("KEEPALIVE_RESPONSE", cookie); }

std::string WriteGatewayClose() { return "CLOSE\n\n"; }

std::string WriteNeighborsRequest() { return "NEIGHBORS_REQUEST\n\n"; }

std::string WriteDbCmdAck(int32_t id) {
    std::string out("DBCMDACK:");
    AppendSigned(out, id);
    out.append("\n\n");
    return out;
}

std::string WriteP2PConnectRequest(uint64_t targetId, uint32_t dbId, const TJUXStringW& gateway, uint32_t flags) {
    std::string out("P2P_CONNECT_REQUEST\n");
    AppendKeyNumber(out, "TARGETID", targetId);
    AppendKeyNumber(out, "DBID", dbId);
    AppendKey(out, "GATEWAY", Utf8(gateway));
    AppendKeyNumber(out, "FLAGS", flags);
    // The last key line has already ended with a line feed; this second one ends the block.
    out.push_back('\n');
    return out;
}

std::string WriteP2PProtoData(const BYTE* bytes, size_t length) {
    std::string out("P2P_PROTO_DATA\nBLOB:P2PDATA=");
    AppendNumber(out, length);
    out.append(";\n\n");
    // `bytes` may be null when the length is 0; the message is then the block alone.
    if (length != 0) out.append(reinterpret_cast<const char*>(bytes), length);
    return out;
}

std::string WriteAuthRelay(std::string_view service, uint64_t clientId, uint64_t targetId, const TJUXStringW& gateway,
                           uint32_t flags, uint32_t dbId, std::string_view relayId) {
    std::string out("CTYPROTO DATA\nAUTH_RELAY\nVERSION:1\n");
    AppendKey(out, "SERVICE", service);
    AppendKeyNumber(out, "CLIENTID", clientId);
    AppendKeyNumber(out, "TARGETID", targetId);
    AppendKey(out, "GATEWAY", Utf8(gateway));
    AppendKeyNumber(out, "FLAGS", flags);
    // A relay id replaces the database id: `dbId` is ignored when `relayId` is given.
    if (relayId.empty()) {
        AppendKeyNumber(out, "DBID", dbId);
    } else {
        AppendKey(out, "RELAYID", relayId);
    }
    out.push_back('\n');
    return out;
}
