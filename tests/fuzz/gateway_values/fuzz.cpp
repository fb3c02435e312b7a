// The value readers of a gateway message: the input's first line is the key, the rest the message. The
// 32-bit reading must be the low half of the 64-bit one, a text value never holds a line feed and lies
// inside the message, the "P2PDATA" part lies inside the message, and a database command's text is the
// message's tail after its first two lines.
#include <cstdint>
#include <string>
#include <string_view>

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
    int32_t id = 0;
    std::string_view command;
    if (ReadDbCommand(message, &id, &command) && !command.empty()) {
        const std::string_view whole(message);
        if (command.data() < whole.data() || command.data() + command.size() != whole.data() + whole.size())
            __builtin_trap();
        const size_t first = whole.find('\n');
        if (first == std::string_view::npos ||
            whole.find('\n', first + 1) != size_t(command.data() - whole.data()) - 1) {
            __builtin_trap();
        }
    }
    volatile bool sink = IsGatewayMessage(message, key) || IsGatewayDisconnect(message);
    (void)sink;
    return 0;
}
