// The value readers of a gateway message: the input's first line is the key, the rest the message. The
// 32-bit reading must be the low half of the 64-bit one, a text value never holds a line feed and lies
// inside the message, and the "P2PDATA" part lies inside the message.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "transport/gateway/gateway_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = vesku::fuzz::Lines(data, size, 2);
    const std::string& key = parts[0];
    const std::string message = parts.size() > 1 ? parts[1] : std::string();
    const int64_t wide = GetMessageInt64(message, key);
    if (GetMessageInt(message, key) != int32_t(uint32_t(uint64_t(wide)))) __builtin_trap();
    const std::string text = GetMessageString(message, key);
    if (text.find('\n') != std::string::npos || text.size() > message.size()) __builtin_trap();
    if (!text.empty() && message.find(key + ":" + text) == std::string::npos) __builtin_trap();
    if (GetMessageBlob(message).size() > message.size()) __builtin_trap();
    volatile bool sink = IsGatewayMessage(message, key) || IsGatewayDisconnect(message);
    (void)sink;
    return 0;
}
