// Two tunnels of the ZELV library over two loopback UDP sockets, with an optional datagram loss: the
// carrier of the transport and peer benchmarks' connection streams.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "transport/udp_socket.h"
#include "transport/zelv/zelv_base.h"
#include "transport/zelv/zelv_connection.h"

namespace vesku::bench {

// One side's tunnel: its datagrams go to the other side's UDP port; its receive thread feeds what each wake-up takes to
// zelvInputBatch.
class BenchTunnel : public CJUXZELVTunnelExt {
public:
    ~BenchTunnel() override { DestroyTunnel(); }
    DWORD SendDatagram(const BYTE* data, DWORD length, uint32_t, uint16_t) override {
        sentDatagrams.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> hold(lock);
            if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < loss) return 0;
        }
        return udp.SendTo(kJUXAddressLoopback4, peerPort, data, length) ? 0 : udp.GetLastError();
    }
    // The segments of one input batch, send or window update: one system call for the lot (less what the
    // loss takes).
    int SendDatagrams(const ZelvDatagram* datagrams, int count, uint32_t, uint16_t) override {
        sentDatagrams.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
        JUXDatagramSlot slots[CJUXUDPSocket::kBatchSize];
        int kept = 0;
        const int n = std::min(count, CJUXUDPSocket::kBatchSize);
        {
            std::lock_guard<std::mutex> hold(lock);
            for (int i = 0; i < n; ++i) {
                if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < loss) continue;
                slots[kept++] = {const_cast<BYTE*>(datagrams[i].data), static_cast<DWORD>(datagrams[i].length)};
            }
        }
        udp.SendToMany(kJUXAddressLoopback4, peerPort, slots, kept);
        return n;
    }
    int DatagramSize(uint32_t address, uint16_t port) override { return getZelvMTU(address, port); }
    void Start() {
        receiver = std::thread([this] {
            static constexpr int kBatch = CJUXUDPSocket::kBatchSize;
            std::vector<BYTE> buffers(static_cast<size_t>(kBatch) * CJUXUDPSocket::kDatagramSize);
            JUXDatagramSlot slots[kBatch];
            ZelvDatagram batch[kBatch];
            for (int i = 0; i < kBatch; ++i) slots[i].bytes = buffers.data() + i * CJUXUDPSocket::kDatagramSize;
            // Without a receive time-out: the socket keeps its first error, so a time-out (a quiet half
            // second at 5 % loss) would end its reads for good and both connection ends would hear nothing
            // more. The abort in Stop wakes the receive. Each wake-up takes what is queued, fed in one batch.
            for (int n = 0; !stop.load() && (n = udp.RecvFromMany(slots, kBatch)) >= 0;) {
                for (int i = 0; i < n; ++i) batch[i] = {slots[i].bytes, static_cast<int>(slots[i].length)};
                zelvInputBatch(TunnelId(), batch, n);
            }
        });
    }
    void Stop() {
        stop = true;
        udp.Abort(u"bench done");
        if (receiver.joinable()) receiver.join();
    }

    CJUXUDPSocket udp;
    uint16_t peerPort = 0;
    double loss = 0;
    std::mutex lock;
    std::mt19937 random{7};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sentDatagrams{0};
    std::thread receiver;
};

JUXSocketAddress Virtual(uint32_t hostOrder) {
    JUXSocketAddress a{};
    for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<BYTE>(hostOrder >> (24 - 8 * i));
    return a;
}

// Two tunnels in one library over two loopback UDP sockets.
struct LibraryTunnels {
    BenchTunnel ta, tb;

    explicit LibraryTunnels(double loss) {
        JUXZELVInit(0x80000, 0x400000);
        for (BenchTunnel* t : {&ta, &tb}) {
            t->loss = loss;
            t->udp.Bind(kJUXAddressLoopback4);
            t->udp.SetOption(JUX_STREAM_OPT_RECV_BUFFER, 4 * 1024 * 1024);
            t->CreateTunnel();
        }
        ta.peerPort = tb.udp.LocalPort();
        tb.peerPort = ta.udp.LocalPort();
        ta.Start();
        tb.Start();
    }
    ~LibraryTunnels() {
        ta.Stop();
        tb.Stop();
        ta.DestroyTunnel();
        tb.DestroyTunnel();
        JUXZELVCleanup();
    }
    // Listens with b on the virtual port and connects a to it; true when both ends are open.
    bool Open(CJUXZELVConnection& a, CJUXZELVConnection& b, uint16_t port) {
        bool listened = false;
        std::thread listening(
            [&] { listened = b.Listen(kJUXAddressLoopback4, &tb, ta.udp.LocalPort(), Virtual(0x0A000002), port); });
        while (b.Handle() == 0) std::this_thread::yield();
        const bool connected =
            a.Connect(kJUXAddressLoopback4, &ta, tb.udp.LocalPort(), Virtual(0x0A000002), port, Virtual(0x0A000001), 0);
        listening.join();
        return listened && connected;
    }
    uint64_t Datagrams() const { return ta.sentDatagrams.load() + tb.sentDatagrams.load(); }
};

}  // namespace vesku::bench
