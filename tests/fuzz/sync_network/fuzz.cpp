// The gateway's messages as the network object takes them (CSyncNetwork): "DBRESULT" bodies collected in
// its result buffer and read line by line through ReadResultLine by the stored-procedure channel's answer
// parser, "DBCMD" commands acknowledged and handed on, everything else ignored, with the gateway
// connection coming and going in between.
//
// Input: parts cut at each NUL byte. A part's first byte picks what happens (value % 4): 0 the gateway
// connection comes up, 1 it goes (results collected so far are dropped), 2 a "DBRESULT" message whose
// body is the rest of the part, 3 the rest of the part as a whole message (any name). No call waits on
// the channel (the answers' own format has the db_result target), so every answer is read and dropped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/gateway/db_call.h"
#include "transport/gateway/sync_network.h"

namespace {

class Callback : public ISyncNetworkCB {
public:
    std::string_view message;  // the message being handed over
    void onClientConnected(CJUXStream*, uint64_t) override {}
    bool onConnectionDropped(CJUXStream*, uint64_t) override { return false; }
    void onGatewayMessage(const char* text, size_t length) override {
        // A command is the text after the message's first two lines: inside it, never beyond (an empty
        // one may point anywhere).
        if (length != 0 && (text < message.data() || text + length > message.data() + message.size())) __builtin_trap();
    }
    void onGatewayConnected(const WCHAR*) override {}
    void onGatewayAuthDone(bool) override {}
    bool onDbIdAssigned(uint32_t) override { return false; }
    void onGatewayDisconnected(uint32_t) override {}
    void onNeighboursRequest() override {}
    void onAuthTicket(const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Callback callback;
    CSyncNetwork network(&callback);
    std::string_view rest(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part.empty()) continue;
        const std::string_view body = part.substr(1);
        switch (static_cast<uint8_t>(part[0]) % 4) {
            case 0:
                network.OnGatewayConnected(u"gateway");
                break;
            case 1:
                network.OnGatewayDisconnected(0);
                break;
            case 2: {
                const std::string message = "DBRESULT\n" + std::string(body);
                callback.message = message;
                network.OnGatewayMessage(message.data(), message.size());
                break;
            }
            default: {
                const std::string message(body);
                callback.message = message;
                network.OnGatewayMessage(message.data(), message.size());
                break;
            }
        }
        if (network.GetDbCallChannel()->WaitingCount() != 0) __builtin_trap();
    }
    // Whatever an answer left unread is still read out line by line, and then nothing is left.
    TJUXStringA line;
    size_t lines = 0;
    while (network.ReadResultLine(line)) {
        if (++lines > size + 1) __builtin_trap();
    }
    if (network.ReadResultLine(line) || line.GetLength() != 0) __builtin_trap();
    return 0;
}
