// One datagram as a tunnel owner hands it to zelvInput, on a host-checksum (mode A) tunnel and on a
// whole-datagram-checksum (mode B) tunnel of one library. Each tunnel pair carries an established
// connection (10.0.0.1:50000 -> 10.0.0.2:80, data in flight) and a listen on 10.0.0.2:81.
//
// Input: byte 0's low four bits are the ticks run afterwards; the rest is the datagram, given to both
// B tunnels (and, when byte 0's bit 4 is set, to both A tunnels too). What the library answers is
// delivered to the other side in two rounds. Random bytes are scripted and ticks run by hand, so a run
// replays. Afterwards the engine's invariants must hold and no connection may have been lost or added
// by the input's own doing (the handles stay known).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security/random.h"
#include "runtime/system/random.h"
#include "tests/fuzz/counting_random.h"
#include "transport/zelv/zelv.h"
#include "transport/zelv/zelv_library.h"

namespace {

struct Side {
    int tunnel = 0;
    std::deque<std::vector<uint8_t>> queue;  // sent by this side
};

int Send(void* context, const BYTE* datagram, int length, const ZelvEndpoint*) {
    static_cast<Side*>(context)->queue.emplace_back(datagram, datagram + length);
    return 0;
}
int Mtu(void*, const ZelvEndpoint*) { return 1388; }
void Ignore(void*, int) {}

struct TunnelPair {
    Side a, b;
    int client = 0, server = 0, listen = 0;

    void Deliver() {
        for (int round = 0; round < 2; ++round) {
            auto fromA = std::move(a.queue), fromB = std::move(b.queue);
            a.queue.clear();
            b.queue.clear();
            for (auto& d : fromA) zelvInput(b.tunnel, d.data(), static_cast<int>(d.size()));
            for (auto& d : fromB) zelvInput(a.tunnel, d.data(), static_cast<int>(d.size()));
        }
    }

    bool Build(int flags) {
        a.tunnel = zelvCreateTunnel(&Send, &Mtu, &a, 0, 0, flags);
        b.tunnel = zelvCreateTunnel(&Send, &Mtu, &b, 0, 0, flags);
        const ZelvEndpoint toB{htonl(0x7F000002), htons(2)}, toA{htonl(0x7F000001), htons(1)};
        const ZelvEndpoint remote{htonl(0x0A000002), htons(80)};
        ZelvEndpoint serverLocal{htonl(0x0A000002), htons(80)}, listenLocal{htonl(0x0A000002), htons(81)};
        ZelvEndpoint clientLocal{htonl(0x0A000001), 0};
        server = zelvListen(b.tunnel, &toA, &serverLocal, nullptr, 20000, 0, &Ignore, nullptr);
        listen = zelvListen(b.tunnel, &toA, &listenLocal, nullptr, 20000, 0, &Ignore, nullptr);
        client = zelvConnect(a.tunnel, &toB, &remote, &clientLocal, 20000, 0, &Ignore, nullptr);
        if (server <= 0 || listen <= 0 || client <= 0) return false;
        Deliver();
        std::vector<BYTE> bytes(20000, 0x33);
        if (zelvSend(client, bytes.data(), static_cast<int>(bytes.size()), 0, nullptr) != 0) return false;
        if (zelvSend(server, bytes.data(), 3000, 0, nullptr) != 0) return false;
        a.queue.clear();  // in flight, never to arrive
        Deliver();
        return true;
    }

    bool Known() {
        ZelvEndpoint e{};
        return zelvGetVirtualAddresses(client, &e, &e) == 0 && zelvGetVirtualAddresses(server, &e, &e) == 0 &&
               zelvGetVirtualAddresses(listen, &e, &e) == 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vesku::fuzz::CountingRandom random;
    vesku::platform::RandomSource* previous = vesku::platform::SetRandomSourceForTesting(&random);
    JUXRandomPoolResetForTesting();
    ZelvBaseOptions options;
    options.bufferSize = 65536;
    options.chunkSize = 0;
    options.manualTicks = true;
    if (JUXZELVInitWithOptions(options) != 1) abort();
    {
        TunnelPair modeA, modeB;
        if (!modeA.Build(ZELV_TUNNEL_HOST_CHECKSUMS) || !modeB.Build(0)) abort();
        ZelvLibrary& library = *ZelvCurrentLibrary();
        const auto length = static_cast<int>(size - 1);
        for (TunnelPair* pair : {&modeA, &modeB}) {
            zelvInput(pair->b.tunnel, data + 1, length);
            if ((data[0] & 0x10) != 0) zelvInput(pair->a.tunnel, data + 1, length);
        }
        std::string what;
        if (!library.Engine().CheckInvariants(&what)) abort();
        for (int tick = 0; tick < (data[0] & 0x0F); ++tick) {
            library.Base().RunTicks(1);
            modeA.Deliver();
            modeB.Deliver();
        }
        if (!library.Engine().CheckInvariants(&what)) abort();
        if (!modeA.Known() || !modeB.Known()) abort();
        for (TunnelPair* pair : {&modeA, &modeB}) {
            zelvDestroyTunnel(pair->a.tunnel);
            zelvDestroyTunnel(pair->b.tunnel);
        }
    }
    JUXZELVCleanup();
    JUXRandomPoolResetForTesting();
    vesku::platform::SetRandomSourceForTesting(previous);
    return 0;
}
