// Any UDP datagram, from any sender, offered as a "KP2P_PING": the whole input is the datagram.
#include <cstdint>
#include <span>

#include "transport/kp2p_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t pingId = 0;
    (void)KP2PReadPing(std::span<const BYTE>(data, size), &pingId);
    return 0;
}
