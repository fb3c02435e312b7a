// The KP2P client fed what the gateway and other clients may send: the input is a sequence of records, each
// one kind byte, a 16-bit big-endian length and that many bytes (the last record takes what is left). An
// even kind is a "P2P_PROTO_DATA" payload for HandleControlMessage, an odd one a UDP datagram from
// 127.0.0.1:4000 for OnDatagram. The client is never bound, so its TCP orders make no socket; its pings
// and replies go to recording doubles and its pauses end at once. Checked after every record: each reply is
// one well-formed client packet; a refused packet sends nothing; a ping list sends exactly its pings.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "runtime/io/stream.h"
#include "runtime/system/error.h"
#include "transport/kp2p_client.h"
#include "transport/kp2p_packet.h"

namespace {

class Recorder : public IJUXKP2PClientCB {
public:
    DWORD SendP2PData(const BYTE* bytes, size_t length) override {
        replies.emplace_back(bytes, bytes + length);
        return 0;
    }
    void OnNATDiscoveryFailed() override {}
    void OnNATDiscoverySucceeded() override {}
    void OnP2PStream(uint64_t, CJUXStream* stream, bool) override { delete stream; }
    void OnP2PStreamFailed(uint64_t) override {}
    std::vector<std::vector<BYTE>> replies;
};

class RecordingClient : public CJUXKP2PClient {
public:
    using CJUXKP2PClient::CJUXKP2PClient;
    using CJUXKP2PClient::SendDatagram;
    DWORD SendDatagram(const JUXSocketAddress&, const BYTE*, DWORD, uint16_t, BYTE) override {
        ++pings;
        return 0;
    }
    uint64_t pings = 0;

protected:
    bool PausePing(DWORD, HANDLE) override { return true; }
};

void CheckReply(const std::vector<BYTE>& reply) {
    if (reply.size() < kKP2PHeaderSize) abort();
    if (reply[0] != 0 || reply[1] != 0 || reply[2] != 0 || reply[3] != 0) abort();
    const uint32_t length =
        (uint32_t(reply[4]) << 24) | (uint32_t(reply[5]) << 16) | (uint32_t(reply[6]) << 8) | reply[7];
    if (length != reply.size() - 4) abort();  // everything after the first field
    switch (reply[8]) {
        case KP2P_NAT_DISCOVERY:
        case KP2P_PING_RECEIVED:
        case KP2P_OPEN_TCP:
        case KP2P_CONNECT_TCP:
        case KP2P_ACCEPT_TCP:
        case KP2P_CLOSE_TCP:
            break;
        default:
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Recorder recorder;
    {
        RecordingClient client(&recorder);
        size_t at = 0;
        while (at < size) {
            const BYTE kind = data[at++];
            size_t length = size - at;
            if (size - at >= 2) {
                length = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
                at += 2;
            }
            const std::span<const BYTE> record(data + at, length);
            at += length;
            const size_t replies = recorder.replies.size();
            const uint64_t pings = client.pings;
            if ((kind & 1) == 0) {
                const DWORD result = client.HandleControlMessage(record.data(), record.size());
                if (result != 0 && result != JUX_E_UNEXPECTED && result != JUX_E_UNKNOWN) abort();
                if (result != 0 && (recorder.replies.size() != replies || client.pings != pings)) abort();
                KP2PServerPacket packet;
                if (result == 0 && KP2PReadServerPacket(record, &packet) == 0) {
                    if (const auto* list = std::get_if<KP2PPingList>(&packet)) {
                        uint64_t expected = 0;
                        for (const KP2PPingEntry& entry : list->entries) expected += entry.range;
                        if (client.pings - pings != expected) abort();
                    }
                }
            } else {
                client.OnDatagram(record.data(), record.size(), 0x7F000001, 4000);
                // A datagram is answered by one ping report at most, and never pings anyone.
                if (client.pings != pings || recorder.replies.size() > replies + 1) abort();
                if (recorder.replies.size() == replies + 1 && (record.size() <= 8 || record[8] != KP2P_PING)) abort();
            }
            for (size_t i = replies; i < recorder.replies.size(); ++i) CheckReply(recorder.replies[i]);
        }
        client.Stop();
    }
    for (const auto& reply : recorder.replies) CheckReply(reply);
    return 0;
}
