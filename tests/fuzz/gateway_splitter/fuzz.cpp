// The receive side of a gateway connection: the first input byte chooses the read size (1 to 256
// bytes), the rest is what the gateway sends. The stream is split once in reads of that size and once
// whole; both must give the same messages, each must end its block at the first empty line, and its
// byte part is read through. A difference or a broken message traps.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/gateway/gateway_protocol.h"

namespace {

struct Outcome {
    std::vector<std::string> messages;
    GatewayFrame last = GatewayFrame::kNeedMore;
};

Outcome Split(std::string_view stream, size_t piece) {
    GatewayMessageSplitter splitter;
    Outcome out;
    for (size_t at = 0; at < stream.size() && out.last == GatewayFrame::kNeedMore; at += piece) {
        std::string_view chunk = stream.substr(at, piece);
        splitter.Append(chunk.data(), chunk.size());
        std::string_view message;
        while ((out.last = splitter.Next(&message)) == GatewayFrame::kComplete) out.messages.emplace_back(message);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = size_t(data[0]) + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome pieces = Split(stream, piece);
    const Outcome whole = Split(stream, stream.size() == 0 ? 1 : stream.size());
    if (pieces.messages != whole.messages || pieces.last != whole.last) __builtin_trap();
    size_t consumed = 0;
    for (const std::string& message : pieces.messages) {
        if (stream.substr(consumed, message.size()) != message) __builtin_trap();
        consumed += message.size();
        const size_t end = message.find("\n\n");
        if (end == std::string::npos) __builtin_trap();
        std::vector<BYTE> part = GetMessageBlob(message);
        if (part.size() > message.size() - end - 2) __builtin_trap();
        volatile size_t sink = part.size() + size_t(IsGatewayDisconnect(message));
        (void)sink;
    }
    return 0;
}
