// Two engines on one link, a client socket connected to a listening one, and byte streams that fill and
// drain the sockets as an application would (tests only).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/system/random.h"
#include "tests/support/random_double.h"
#include "transport/zelv/tcp_test_link.h"

inline constexpr uint32_t kAddressA = 0x0A000001, kAddressB = 0x0A000002;
inline constexpr uint16_t kServerPort = 80, kClientPort = 50000;

// The byte at position i of the stream in one direction.
inline uint8_t ZelvStreamByte(uint64_t i, int direction) {
    return static_cast<uint8_t>((i * 131 + (i >> 9) * 7 + static_cast<uint64_t>(direction) * 29) & 0xFF);
}

// Writes a pattern stream of `total` bytes into a socket as room appears, and reads and checks what
// arrives on the other.
struct ZelvStream {
    ZelvStream(ZelvTcpEngine* se, ZelvSocket* ss, ZelvTcpEngine* re, ZelvSocket* rs, int dir, uint64_t bytes)
        : sendEngine(se), sendSocket(ss), receiveEngine(re), receiveSocket(rs), direction(dir), total(bytes) {}
    ZelvTcpEngine* sendEngine = nullptr;
    ZelvSocket* sendSocket = nullptr;
    ZelvTcpEngine* receiveEngine = nullptr;
    ZelvSocket* receiveSocket = nullptr;
    int direction = 0;
    uint64_t total = 0, sent = 0, received = 0;
    bool corrupt = false, shutdownSent = false;
    bool closeWhenDone = false;
    std::vector<uint8_t> scratch;

    void Pump() {
        if (sent < total) {
            uint32_t space = 0;
            {
                CJUXLockGuard s(sendSocket->send.Lock());
                space = sendSocket->send.Space();
            }
            const uint64_t n = std::min<uint64_t>({space, total - sent, 65536});
            if (n > 0) {
                scratch.resize(n);
                for (uint64_t i = 0; i < n; ++i) scratch[i] = ZelvStreamByte(sent + i, direction);
                ZelvPacketBuffer* chain = ZelvChainFromBytes(sendEngine->Base().Pool(), scratch.data(), n);
                if (chain != nullptr && sendEngine->Send(sendSocket, chain) == 0) sent += n;
            }
        } else if (closeWhenDone && !shutdownSent) {
            sendEngine->Shutdown(sendSocket);
            shutdownSent = true;
        }
        uint32_t have = 0;
        {
            CJUXLockGuard r(receiveSocket->receive.Lock());
            have = receiveSocket->receive.Bytes();
            if (have > 0) {
                scratch.resize(have);
                receiveSocket->receive.CopyOut(0, have, scratch.data());
                receiveSocket->receive.Drop(have);
            }
        }
        if (have > 0) {
            for (uint32_t i = 0; i < have; ++i)
                if (scratch[i] != ZelvStreamByte(received + i, direction)) corrupt = true;
            received += have;
            receiveEngine->Received(receiveSocket);
        }
    }
    bool Done() const { return received >= total; }
};

class ZelvPair {
public:
    explicit ZelvPair(const ZelvLinkOptions& options = {}, uint32_t mtu = 1388) : link(a, b, options), m_mtu(mtu) {
        JUXRandomPoolResetForTesting();
    }
    ~ZelvPair() { JUXRandomPoolResetForTesting(); }

    // Opens the listening socket on b and connects a's socket to it.
    bool Open() {
        if (!a.Init() || !b.Init()) return false;
        server = b.NewSocket();
        client = a.NewSocket();
        return b.engine->Attach(server, m_mtu) == 0 && b.engine->Bind(server, kAddressB, kServerPort) == 0 &&
               b.engine->Listen(server) == 0 && a.engine->Attach(client, m_mtu) == 0 &&
               a.engine->Bind(client, kAddressA, kClientPort, kAddressB, kServerPort) == 0 &&
               a.engine->Connect(client, kAddressB, kServerPort) == 0;
    }

    bool Connected() {
        return a.engine->StateOf(client) == kTcpEstablished && b.engine->StateOf(server) == kTcpEstablished;
    }

    // Steps until pred holds or the step budget runs out; true when it held.
    bool RunUntil(const std::function<bool()>& pred, int maxSteps) {
        for (int i = 0; i < maxSteps; ++i) {
            if (pred()) return true;
            link.Step();
            ++steps;
        }
        return pred();
    }

    vesku::test::RandomDouble random;
    ZelvTestNode a, b;
    ZelvTestLink link;
    ZelvSocket* client = nullptr;
    ZelvSocket* server = nullptr;
    int steps = 0;

private:
    uint32_t m_mtu;
};
