// One KP2P packet as it arrives from the gateway: the whole input is the packet (header included), read
// by the reader its type byte selects. Every byte string of a ping list is read through, so a span that
// pointed outside the packet would be caught.
#include <cstdint>
#include <span>
#include <variant>

#include "transport/kp2p_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KP2PServerPacket packet;
    if (KP2PReadServerPacket(std::span<const BYTE>(data, size), &packet) != 0) return 0;
    if (const auto* list = std::get_if<KP2PPingList>(&packet)) {
        unsigned sum = 0;
        for (const KP2PPingEntry& entry : list->entries) {
            for (BYTE b : entry.payload) sum += b;
        }
        volatile unsigned sink = sum;
        (void)sink;
    }
    return 0;
}
