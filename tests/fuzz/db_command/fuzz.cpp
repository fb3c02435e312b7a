// A "DBCMD" message from the gateway as the network object and the engine read it: the id and the
// command text after the first two lines (ReadDbCommand), then the command's double-quoted markup
// attributes (ParseDbCommand and the markup attribute reader under it). The input is the whole message;
// it is also parsed as a command itself, so attribute texts are reached without the two header lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/transfer/network.h"
#include "tests/fuzz/fuzz_input.h"
#include "transport/gateway/gateway_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = vesku::fuzz::Text(data, size);
    int32_t id = 0;
    std::string_view command;
    if (ReadDbCommand(text, &id, &command)) {
        // The command is a view into the message (an empty one may point anywhere).
        if (!command.empty() &&
            (command.data() < text.data() || command.data() + command.size() > text.data() + text.size()))
            __builtin_trap();
        const DbCommand parsed = ParseDbCommand(command);
        if (DbCommandName(parsed.action) == nullptr) __builtin_trap();
    }
    const DbCommand direct = ParseDbCommand(text);
    if (DbCommandName(direct.action) == nullptr) __builtin_trap();
    return 0;
}
