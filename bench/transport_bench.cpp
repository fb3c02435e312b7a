// The transport's base figures, each against a reference taken in the same run:
// - UDP over loopback with 1388-byte datagrams, one sender thread and one receiver: bare sendto/recvfrom
//   (the ceiling the ZELV goodput goals are measured against) and CJUXUDPSocket (goal: 0.9 of it);
// - packet-buffer pool get/free pairs against malloc/free of 256 bytes;
// - building a 64 KiB chain from bytes and copying a chain range, against memcpy of the same bytes;
// - timer wheel arm/fire and arm/stop with 10 000 pending timers, against a std::multimap timer queue.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "platform/socket.h"
#include "transport/udp_socket.h"
#include "transport/zelv/zelv_base.h"

namespace {

namespace ws = vesku::platform::winsock;

constexpr int kDatagram = 1388;

SOCKET BoundLoopback(uint16_t* port) {
    const SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ws::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ws::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    // A generous receive buffer and a time limit, so a stalled sender cannot hang the run.
    const int size = 4 * 1024 * 1024;
    ws::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    const DWORD timeout = 2000;
    ws::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return s;
}

void Report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kDatagram);
    state.counters["Gbit_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kDatagram * 8 / 1e9, benchmark::Counter::kIsRate);
}

// The receiver counts datagrams; the sender sends until the receiver has its share.
void BM_UdpRaw(benchmark::State& state) {
    uint16_t port = 0;
    const SOCKET receiver = BoundLoopback(&port);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        char datagram[kDatagram] = {};
        while (!stop.load(std::memory_order_relaxed)) {
            ws::sendto(s, datagram, kDatagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        closesocket(s);
    });
    char buffer[1472];
    for (auto _ : state) {
        if (ws::recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr) != kDatagram) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    stop = true;
    sender.join();
    closesocket(receiver);
    Report(state);
}
BENCHMARK(BM_UdpRaw)->Name("UdpRaw")->UseRealTime();

void BM_UdpStream(benchmark::State& state) {
    CJUXUDPSocket receiver;
    receiver.Bind(kJUXAddressLoopback4);
    receiver.SetOption(JUX_STREAM_OPT_RECV_BUFFER, 4 * 1024 * 1024);
    receiver.SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, 2000);
    const uint16_t port = receiver.LocalPort();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        CJUXUDPSocket socket;
        BYTE datagram[kDatagram] = {};
        while (!stop.load(std::memory_order_relaxed)) socket.SendTo(kJUXAddressLoopback4, port, datagram, kDatagram);
    });
    BYTE buffer[CJUXUDPSocket::kDatagramSize];
    JUXSocketAddress from{};
    uint16_t fromPort = 0;
    for (auto _ : state) {
        DWORD length = 0;
        if (!receiver.RecvFrom(&from, &fromPort, buffer, &length) || length != kDatagram) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    stop = true;
    sender.join();
    Report(state);
}
BENCHMARK(BM_UdpStream)->Name("UdpStream")->UseRealTime();

VESKU_BENCH_ROW("transport: raw UDP ceiling, 1388-byte datagrams over loopback", {"UdpRaw/real_time", "Gbit_per_s"},
                {"UdpRaw/real_time", "Gbit_per_s"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("transport: CJUXUDPSocket datagrams/s vs bare sendto/recvfrom",
                {"UdpStream/real_time", "items_per_second"}, {"UdpRaw/real_time", "items_per_second"},
                vesku::bench::kHigherIsBetter, 0.9);

// ---- Packet buffers ----

void BM_PoolGetFree(benchmark::State& state) {
    ZelvBufferPool pool(4 * 1024 * 1024);
    pool.Init();
    for (auto _ : state) {
        ZelvPacketBuffer* buffer = pool.Get(false);
        benchmark::DoNotOptimize(buffer);
        pool.Free(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetFree)->Name("PoolGetFree");

void BM_MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* block = std::malloc(kZelvBufferSize);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Name("MallocFree");

VESKU_BENCH_ROW("transport: packet-buffer get/free pairs vs malloc/free", {"PoolGetFree", "items_per_second"},
                {"MallocFree", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);

constexpr size_t kChainBytes = 64 * 1024;

void BM_ChainBuildCopy(benchmark::State& state) {
    ZelvBufferPool pool(4 * 1024 * 1024);
    pool.Init();
    std::vector<BYTE> bytes(kChainBytes, 0x5A);
    for (auto _ : state) {
        ZelvPacketBuffer* chain = ZelvChainFromBytes(pool, bytes.data(), bytes.size());
        ZelvPacketBuffer* copy = ZelvChainCopyRange(pool, chain, 0, kChainBytes);
        benchmark::DoNotOptimize(copy);
        pool.FreeChain(copy);
        pool.FreeChain(chain);
    }
    state.SetBytesProcessed(state.iterations() * kChainBytes * 2);
}
BENCHMARK(BM_ChainBuildCopy)->Name("ChainBuildCopy");

void BM_Memcpy(benchmark::State& state) {
    std::vector<BYTE> bytes(kChainBytes, 0x5A);
    std::vector<BYTE> first(kChainBytes);
    std::vector<BYTE> second(kChainBytes);
    for (auto _ : state) {
        std::memcpy(first.data(), bytes.data(), kChainBytes);
        std::memcpy(second.data(), first.data(), kChainBytes);
        benchmark::DoNotOptimize(second.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChainBytes * 2);
}
BENCHMARK(BM_Memcpy)->Name("Memcpy");

VESKU_BENCH_ROW("transport: chain build and copy MB/s vs memcpy", {"ChainBuildCopy", "bytes_per_second"},
                {"Memcpy", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);

// ---- Timer wheel ----

constexpr int kPending = 10000;

struct PendingTimer {
    ZelvTimer timer;
    ZelvCalloutWheel* wheel = nullptr;
    int32_t delay = 0;
    // Comes round again far ahead, so the wheel keeps its 10 000 pending timers.
    static void Fire(void* self) {
        auto* t = static_cast<PendingTimer*>(self);
        t->wheel->Arm(&t->timer, t->delay, &Fire, t);
    }
};

void Nothing(void*) {}

void BM_WheelArmStopFire(benchmark::State& state) {
    ZelvBase base(ZelvBaseOptions{.manualTicks = true});
    base.Init();
    base.AddTunnel();
    std::vector<PendingTimer> pending(kPending);
    std::mt19937 random(1);
    for (PendingTimer& t : pending) {
        t.wheel = &base.Wheel();
        t.delay = 2 + static_cast<int32_t>(random() % 30000);
        base.Wheel().Arm(&t.timer, t.delay, &PendingTimer::Fire, &t);
    }
    ZelvTimer fired;
    ZelvTimer stopped;
    for (auto _ : state) {
        base.Wheel().Arm(&stopped, 5, &Nothing, nullptr);
        base.Wheel().Arm(&fired, 1, &Nothing, nullptr);
        base.Wheel().Stop(&stopped, false);
        base.RunTicks(1);
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_WheelArmStopFire)->Name("WheelArmStopFire");

// The same operations on an ordered map from due tick to timer (true: one of the pending ones).
void BM_MapArmStopFire(benchmark::State& state) {
    std::multimap<uint64_t, bool> queue;
    std::mt19937 random(1);
    for (int i = 0; i < kPending; ++i) queue.emplace(2 + random() % 30000, true);
    uint64_t now = 0;
    for (auto _ : state) {
        auto stopped = queue.emplace(now + 5, false);
        queue.emplace(now + 1, false);
        queue.erase(stopped);
        ++now;
        while (queue.begin()->first <= now) {
            const bool pending = queue.begin()->second;
            queue.erase(queue.begin());
            if (pending) queue.emplace(now + 2 + random() % 30000, true);
        }
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_MapArmStopFire)->Name("MapArmStopFire");

VESKU_BENCH_ROW("transport: timer wheel arm/stop/fire with 10 000 pending vs std::multimap",
                {"WheelArmStopFire", "items_per_second"}, {"MapArmStopFire", "items_per_second"},
                vesku::bench::kHigherIsBetter, 0);

}  // namespace
