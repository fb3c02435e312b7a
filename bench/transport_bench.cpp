// The transport's base figures, each against a reference taken in the same run:
// - UDP over loopback with 1388-byte datagrams, one sender thread and one receiver: bare sendto/recvfrom,
//   bare sendmmsg/recvmmsg of 64 datagrams (the batched ceiling the ZELV goodput goals are measured
//   against, since our transport batches the same way) and CJUXUDPSocket (goal: 0.9 of the single-call one);
// - packet-buffer pool get/free pairs against malloc/free of 256 bytes;
// - building a 64 KiB chain from bytes and copying a chain range, against memcpy of the same bytes;
// - timer wheel arm/fire and arm/stop with 10 000 pending timers, against a std::multimap timer queue;
// - ZELV TCP goodput of one connection: over the in-process link (clean, 1 % and 5 % loss; MB/s and CPU
//   seconds per GB) and over loopback UDP (each segment one CJUXUDPSocket datagram, receive threads
//   feeding input, tunnel MTU 1388; goals 1 Gbit/s and 0.5 of the batched raw UDP ceiling), beside the kernel's
//   TCP over loopback with 128 KiB writes;
// - the same goodput through the library interface (zelv.h): two tunnels over two CJUXUDPSocket (each
//   receive thread hands what one recvmmsg takes to zelvInputBatch; each batch of segments leaves in one
//   sendmmsg), MTU from getZelvMTU, one CJUXZELVConnection pair (clean, 1 % and 5 % loss dropped in the
//   send functions), 1-byte ping-pong round trips per second, the total goodput of 100
//   connections over the same tunnels, and the heap allocations per datagram and user-space copies per
//   payload byte of a transfer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "bench/raw_udp.h"
#include "bench/zelv_loopback.h"
#include "platform/sockets/socket.h"
#include "transport/udp_socket.h"
#include "transport/zelv/tcp_test_link.h"
#include "transport/zelv/zelv_base.h"
#include "transport/zelv/zelv_connection.h"
#include "transport/zelv/zelv_library.h"

// Allocation and copy counting for the datagram-cost row: the program is linked with --wrap for malloc,
// memcpy and memmove (transport/CMakeLists.txt), so calls from our code pass through here; operator new
// is replaced. Counting is off except while that row measures.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_copied{0};
}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_memcpy(void* to, const void* from, size_t size);
void* __real_memmove(void* to, const void* from, size_t size);

void* __wrap_malloc(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(size);
}
void* __wrap_memcpy(void* to, const void* from, size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_copied.fetch_add(size, std::memory_order_relaxed);
    return __real_memcpy(to, from, size);
}
void* __wrap_memmove(void* to, const void* from, size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_copied.fetch_add(size, std::memory_order_relaxed);
    return __real_memmove(to, from, size);
}
}

// The replaced operator new takes its blocks from malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = __real_malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

namespace ws = vesku::platform::winsock;
using vesku::bench::LibraryTunnels;

constexpr int kDatagram = vesku::bench::kRawUdpDatagram;

// cpuSeconds: the process's CPU time (every thread, user and kernel) over the measured loop.
void Report(benchmark::State& state, double cpuSeconds = 0) {
    if (cpuSeconds > 0)
        state.counters["cpu_s_per_GB"] = cpuSeconds / (static_cast<double>(state.iterations()) * kDatagram / 1e9);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kDatagram);
    state.counters["Gbit_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kDatagram * 8 / 1e9, benchmark::Counter::kIsRate);
}

// The raw UDP ceilings, one datagram per call and batched as the transport sends them (bench/raw_udp.h).
static_assert(CJUXUDPSocket::kBatchSize == vesku::bench::kMaxBatch);
void BM_UdpRaw(benchmark::State& state) {
    const double cpu = vesku::bench::RawUdpCeiling(state, false);
    if (cpu >= 0) Report(state, cpu);
}
BENCHMARK(BM_UdpRaw)->Name("UdpRaw")->UseRealTime();

void BM_UdpRawBatched(benchmark::State& state) {
    const double cpu = vesku::bench::RawUdpCeiling(state, true);
    if (cpu >= 0) Report(state, cpu);
}
BENCHMARK(BM_UdpRawBatched)->Name("UdpRawBatched")->UseRealTime();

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
VESKU_BENCH_ROW("transport: batched raw UDP ceiling (sendmmsg/recvmmsg of 64) vs one datagram per call",
                {"UdpRawBatched/real_time", "Gbit_per_s"}, {"UdpRaw/real_time", "Gbit_per_s"},
                vesku::bench::kHigherIsBetter, 0);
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

// ---- ZELV TCP goodput ----

constexpr uint32_t kZelvA = 0x0A000001, kZelvB = 0x0A000002;

// Opens b's listening socket and connects a's socket to it; false when the handshake does not finish.
bool ZelvOpen(ZelvTestNode& a, ZelvTestNode& b, ZelvSocket** client, ZelvSocket** server,
              const std::function<bool()>& step) {
    *server = b.NewSocket();
    *client = a.NewSocket();
    b.engine->Attach(*server, 1388);
    b.engine->Bind(*server, kZelvB, 80);
    b.engine->Listen(*server);
    a.engine->Attach(*client, 1388);
    a.engine->Bind(*client, kZelvA, 50000, kZelvB, 80);
    a.engine->Connect(*client, kZelvB, 80);
    for (int i = 0; i < 100000; ++i) {
        if (a.engine->StateOf(*client) == kTcpEstablished && b.engine->StateOf(*server) == kTcpEstablished) return true;
        if (!step()) return false;
    }
    return false;
}

// Writes what fits; true when something was written.
bool ZelvWrite(ZelvTcpEngine& engine, ZelvSocket* socket, const std::vector<uint8_t>& block, uint64_t* left) {
    uint32_t space = 0;
    {
        CJUXLockGuard s(socket->send.Lock());
        space = socket->send.Space();
    }
    const uint64_t n = std::min<uint64_t>({space, *left, block.size()});
    if (n == 0) return false;
    engine.Send(socket, ZelvChainFromBytes(engine.Base().Pool(), block.data(), n));
    *left -= n;
    return true;
}

// Reads what arrived; the count.
uint32_t ZelvRead(ZelvTcpEngine& engine, ZelvSocket* socket) {
    uint32_t have = 0;
    {
        CJUXLockGuard r(socket->receive.Lock());
        have = socket->receive.Bytes();
        socket->receive.Drop(have);
    }
    if (have > 0) engine.Received(socket);
    return have;
}

constexpr uint64_t kZelvTransfer = 64ull << 20;

void ReportGoodput(benchmark::State& state, uint64_t bytes, double cpuSeconds) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["Gbit_per_s"] =
        benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9, benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_GB"] = cpuSeconds / (static_cast<double>(bytes) / 1e9);
    state.counters["goal_Gbit"] = 1.0;
}

// One direction over the deterministic link, stepped as fast as the engines go (loss in percent).
void BM_ZelvInProcess(benchmark::State& state) {
    uint64_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        ZelvTestNode a, b;
        ZelvTestLink link(a, b, ZelvLinkOptions{.seed = 7, .loss = static_cast<double>(state.range(0)) / 100});
        a.Init();
        b.Init();
        ZelvSocket *client = nullptr, *server = nullptr;
        if (!ZelvOpen(a, b, &client, &server, [&] {
                link.Step();
                return true;
            })) {
            state.SkipWithError("no connection");
            return;
        }
        const std::clock_t start = std::clock();
        std::vector<uint8_t> block(65536, 0x5A);
        uint64_t left = kZelvTransfer, received = 0;
        for (int steps = 0; received < kZelvTransfer && steps < 10000000; ++steps) {
            while (left > 0 && ZelvWrite(*a.engine, client, block, &left)) {
            }
            received += ZelvRead(*b.engine, server);
            link.Step();
        }
        cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        total += received;
    }
    ReportGoodput(state, total, cpu);
}
BENCHMARK(BM_ZelvInProcess)
    ->Name("ZelvInProcess")
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The bench carrier: each segment one datagram of a CJUXUDPSocket to the other side's port; a receive
// thread per side takes what one recvmmsg brings and feeds it into its engine under one hold of "tcp",
// and the segments the engine sends meanwhile leave in one sendmmsg before the lock is given back (so in
// the engine's order). Segments sent on other threads (the writer, the timer) leave one by one.
struct UdpCarrier {
    static constexpr int kBatch = CJUXUDPSocket::kBatchSize;

    CJUXUDPSocket socket;
    std::mutex sendLock;  // the tunnel's sends come from several threads
    uint16_t peerPort = 0;
    ZelvTestNode* node = nullptr;
    std::atomic<bool> stop{false};
    std::thread receiver;
    std::vector<std::vector<uint8_t>> pending;  // the receive thread's, while it feeds a batch

    // The carrier whose receive thread is feeding a batch on this thread.
    static UdpCarrier*& Batching() {
        thread_local UdpCarrier* carrier = nullptr;
        return carrier;
    }
    static void Send(void* self, std::vector<uint8_t>&& packet) {
        auto* c = static_cast<UdpCarrier*>(self);
        if (Batching() == c) {
            c->pending.push_back(std::move(packet));
            return;
        }
        std::lock_guard<std::mutex> hold(c->sendLock);
        c->socket.SendTo(kJUXAddressLoopback4, c->peerPort, packet.data(), static_cast<DWORD>(packet.size()));
    }
    void SendPending() {
        JUXDatagramSlot slots[kBatch];
        for (size_t first = 0; first < pending.size(); first += kBatch) {
            const size_t n = std::min<size_t>(kBatch, pending.size() - first);
            for (size_t i = 0; i < n; ++i)
                slots[i] = {pending[first + i].data(), static_cast<DWORD>(pending[first + i].size())};
            std::lock_guard<std::mutex> hold(sendLock);
            socket.SendToMany(kJUXAddressLoopback4, peerPort, slots, static_cast<int>(n));
        }
        pending.clear();
    }
    void Start() {
        receiver = std::thread([this] {
            std::vector<BYTE> buffers(static_cast<size_t>(kBatch) * CJUXUDPSocket::kDatagramSize);
            JUXDatagramSlot slots[kBatch];
            for (int i = 0; i < kBatch; ++i) slots[i].bytes = buffers.data() + i * CJUXUDPSocket::kDatagramSize;
            std::vector<uint8_t> packet;
            // Without a receive time-out: the socket keeps its first error, so a time-out would end its
            // reads for good. The abort at the end wakes the receive.
            for (int n = 0; !stop.load() && (n = socket.RecvFromMany(slots, kBatch)) >= 0;) {
                CJUXLockGuard tcp(&node->base.tcp);
                Batching() = this;
                for (int i = 0; i < n; ++i) {
                    packet.assign(slots[i].bytes, slots[i].bytes + slots[i].length);
                    node->Deliver(packet);
                }
                Batching() = nullptr;
                SendPending();
            }
        });
    }
};

void BM_ZelvUdp(benchmark::State& state) {
    uint64_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        ZelvTestNode a(true), b(true);
        UdpCarrier ca, cb;
        for (UdpCarrier* c : {&ca, &cb}) {
            c->socket.Bind(kJUXAddressLoopback4);
            c->socket.SetOption(JUX_STREAM_OPT_RECV_BUFFER, 4 * 1024 * 1024);
        }
        ca.peerPort = cb.socket.LocalPort();
        cb.peerPort = ca.socket.LocalPort();
        ca.node = &a;
        cb.node = &b;
        a.sink = &UdpCarrier::Send;
        a.sinkContext = &ca;
        b.sink = &UdpCarrier::Send;
        b.sinkContext = &cb;
        a.Init();
        b.Init();
        ca.Start();
        cb.Start();
        ZelvSocket *client = nullptr, *server = nullptr;
        const bool open = ZelvOpen(a, b, &client, &server, [&] {
            a.base.WaitForTickProcessed(a.base.Ticks() + 1);
            return true;
        });
        const std::clock_t start = std::clock();
        uint64_t received = 0;
        if (open) {
            std::thread writer([&] {
                std::vector<uint8_t> block(65536, 0x5A);
                uint64_t left = kZelvTransfer;
                while (left > 0) {
                    if (ZelvWrite(*a.engine, client, block, &left)) continue;
                    {
                        CJUXLockGuard s(client->send.Lock());
                        if (client->send.Space() == 0) client->send.Wait(s, 200);
                    }
                    // "tcp" comes before a buffer's lock, never after it.
                    if (a.engine->StateOf(client) != kTcpEstablished) break;
                }
            });
            int idle = 0;
            while (received < kZelvTransfer && idle < 50) {
                const uint32_t n = ZelvRead(*b.engine, server);
                received += n;
                if (n > 0) {
                    idle = 0;
                    continue;
                }
                CJUXLockGuard r(server->receive.Lock());
                if (server->receive.Bytes() == 0 && server->receive.Wait(r, 200) != 0) ++idle;
            }
            writer.join();
        }
        cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        for (UdpCarrier* c : {&ca, &cb}) {
            c->stop = true;
            c->socket.Abort(u"bench done");
            c->receiver.join();
        }
        if (!open || received < kZelvTransfer) {
            state.SkipWithError("transfer did not finish");
            return;
        }
        total += received;
    }
    ReportGoodput(state, total, cpu);
}
BENCHMARK(BM_ZelvUdp)->Name("ZelvUdp")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The kernel's TCP over loopback, 128 KiB writes.
void BM_KernelTcp(benchmark::State& state) {
    uint64_t total = 0;
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        const SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ws::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        ws::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        ws::listen(listener, 1);
        std::thread writer([&] {
            const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            ws::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            std::vector<char> block(128 * 1024, 0x5A);
            for (uint64_t left = kZelvTransfer; left > 0;) {
                const int n = ws::send(s, block.data(), static_cast<int>(std::min<uint64_t>(left, block.size())), 0);
                if (n <= 0) break;
                left -= static_cast<uint64_t>(n);
            }
            closesocket(s);
        });
        const SOCKET peer = ws::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(128 * 1024);
        uint64_t received = 0;
        for (int n; (n = ws::recv(peer, buffer.data(), static_cast<int>(buffer.size()), 0)) > 0;)
            received += static_cast<uint64_t>(n);
        writer.join();
        closesocket(peer);
        closesocket(listener);
        total += received;
    }
    ReportGoodput(state, total, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
}
BENCHMARK(BM_KernelTcp)->Name("KernelTcp")->UseRealTime()->Unit(benchmark::kMillisecond);

VESKU_BENCH_ROW("zelv: goodput over loopback UDP, Gbit/s vs the 1 Gbit/s goal",
                {"ZelvUdp/iterations:3/real_time", "Gbit_per_s"}, {"ZelvUdp/iterations:3/real_time", "goal_Gbit"},
                vesku::bench::kHigherIsBetter, 1.0);
VESKU_BENCH_ROW("zelv: goodput over loopback UDP vs the batched raw UDP ceiling",
                {"ZelvUdp/iterations:3/real_time", "Gbit_per_s"}, {"UdpRawBatched/real_time", "Gbit_per_s"},
                vesku::bench::kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("zelv: goodput over loopback UDP vs the kernel's TCP (128 KiB writes)",
                {"ZelvUdp/iterations:3/real_time", "Gbit_per_s"}, {"KernelTcp/real_time", "Gbit_per_s"},
                vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("zelv: goodput over the in-process link vs the batched raw UDP ceiling",
                {"ZelvInProcess/0/real_time", "Gbit_per_s"}, {"UdpRawBatched/real_time", "Gbit_per_s"},
                vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("zelv: in-process goodput at 1 % loss vs none", {"ZelvInProcess/1/real_time", "Gbit_per_s"},
                {"ZelvInProcess/0/real_time", "Gbit_per_s"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("zelv: in-process goodput at 5 % loss vs none", {"ZelvInProcess/5/real_time", "Gbit_per_s"},
                {"ZelvInProcess/0/real_time", "Gbit_per_s"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("zelv: CPU seconds per GB, in-process link vs the kernel's TCP over loopback",
                {"ZelvInProcess/0/real_time", "cpu_s_per_GB"}, {"KernelTcp/real_time", "cpu_s_per_GB"},
                vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("zelv: CPU seconds per GB, loopback UDP vs the kernel's TCP over loopback",
                {"ZelvUdp/iterations:3/real_time", "cpu_s_per_GB"}, {"KernelTcp/real_time", "cpu_s_per_GB"},
                vesku::bench::kLowerIsBetter, 0);

// ---- Through the library interface: tunnels over loopback UDP and connection streams ----

// A connected stream pair over the two tunnels.
struct LibraryPair {
    LibraryTunnels tunnels;
    CJUXZELVConnection a, b;
    bool open = false;

    explicit LibraryPair(double loss) : tunnels(loss) { open = tunnels.Open(a, b, 80); }
    ~LibraryPair() {
        a.Abort(nullptr);
        b.Abort(nullptr);
    }
};

// Writes `bytes` from a into b on a writer thread and reads them on this one; the bytes received.
uint64_t StreamTransfer(CJUXZELVConnection& a, CJUXZELVConnection& b, uint64_t bytes) {
    std::thread writer([&] {
        std::vector<BYTE> block(65536, 0x5A);
        for (uint64_t left = bytes; left > 0;) {
            const auto n = static_cast<DWORD>(std::min<uint64_t>(left, block.size()));
            if (!a.WriteAll(block.data(), n)) break;
            left -= n;
        }
    });
    std::vector<BYTE> buffer(65536);
    uint64_t received = 0;
    while (received < bytes) {
        DWORD count = 0;
        if (!b.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &count) || count == 0) {
            std::fprintf(stderr, "read ended after %llu bytes: error %u, connection error %d/%d\n",
                         static_cast<unsigned long long>(received), b.GetLastError(), zelvGetLastError(b.Handle()),
                         zelvGetLastError(a.Handle()));
            break;
        }
        received += count;
    }
    writer.join();
    return received;
}

// The loss recovery of every connection of the library so far, summed: the trace of a lossy transfer.
ZelvTcpRecoveryStats RecoveryTrace() {
    ZelvTcpRecoveryStats sum;
    if (ZelvLibrary* library = ZelvCurrentLibrary()) {
        library->Engine().ForEachPcb([&](ZelvPcb& pcb) {
            sum.timeouts += pcb.tcb.stats.timeouts;
            sum.fastRetransmits += pcb.tcb.stats.fastRetransmits;
            sum.sackRetransmits += pcb.tcb.stats.sackRetransmits;
            sum.partialAcks += pcb.tcb.stats.partialAcks;
        });
    }
    return sum;
}

// The shortest wait of a retransmission time-out on a path whose round trip is below one tick: the 30 ms
// lower bound plus the 200 ms added to every computed time-out.
constexpr double kLeastTimeOutSeconds = 0.230;

void BM_ZelvLibrary(benchmark::State& state) {
    uint64_t total = 0;
    double cpu = 0;
    double seconds = 0;
    ZelvTcpRecoveryStats trace;
    for (auto _ : state) {
        LibraryPair pair(static_cast<double>(state.range(0)) / 100);
        if (!pair.open) {
            state.SkipWithError("open failed");
            return;
        }
        // At 5 % loss both ways the connection moves well under 1 MB/s (time-outs of 200 ms and more with a
        // window of a few segments): an eighth of the transfer keeps the row to seconds.
        const uint64_t bytes = state.range(0) >= 5 ? kZelvTransfer / 8 : kZelvTransfer;
        const std::clock_t start = std::clock();
        const auto began = std::chrono::steady_clock::now();
        const uint64_t received = StreamTransfer(pair.a, pair.b, bytes);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        if (received < bytes) {
            state.SkipWithError("transfer did not finish");
            return;
        }
        total += received;
        const ZelvTcpRecoveryStats one = RecoveryTrace();
        trace.timeouts += one.timeouts;
        trace.fastRetransmits += one.fastRetransmits;
        trace.sackRetransmits += one.sackRetransmits;
        trace.partialAcks += one.partialAcks;
    }
    ReportGoodput(state, total, cpu);
    // The trace: what the recovery did, and the goodput with the least wait of each time-out taken off
    // (what the transfer would give if the timer rule cost nothing).
    state.counters["time_outs"] = trace.timeouts;
    state.counters["fast_retransmits"] = trace.fastRetransmits;
    state.counters["sack_retransmits"] = trace.sackRetransmits;
    state.counters["time_out_wait_s"] = trace.timeouts * kLeastTimeOutSeconds;
    const double rest = seconds - trace.timeouts * kLeastTimeOutSeconds;
    if (rest > 0) state.counters["Gbit_per_s_less_time_outs"] = static_cast<double>(total) * 8 / 1e9 / rest;
}
BENCHMARK(BM_ZelvLibrary)
    ->Name("ZelvLibrary")
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// 100 connections over the same two tunnels, each writing its share at once from its own thread: the
// total goodput.
constexpr int kConnections = 100;

void BM_ZelvLibraryMany(benchmark::State& state) {
    uint64_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        LibraryTunnels tunnels(0);
        std::vector<CJUXZELVConnection> a(kConnections), b(kConnections);
        std::vector<std::thread> threads;
        std::atomic<int> opened{0};
        for (int i = 0; i < kConnections; ++i) {
            threads.emplace_back([&, i] {
                if (tunnels.Open(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)], static_cast<uint16_t>(1000 + i)))
                    ++opened;
            });
        }
        for (std::thread& t : threads) t.join();
        threads.clear();
        if (opened.load() != kConnections) {
            state.SkipWithError("open failed");
            return;
        }
        const uint64_t share = kZelvTransfer / 64;  // 1 MiB each, 100 MiB in all
        std::atomic<uint64_t> received{0};
        const std::clock_t start = std::clock();
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kConnections; ++i) {
            threads.emplace_back(
                [&, i] { received += StreamTransfer(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)], share); });
        }
        for (std::thread& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        state.SetIterationTime(seconds);
        for (int i = 0; i < kConnections; ++i) {
            a[static_cast<size_t>(i)].Abort(nullptr);
            b[static_cast<size_t>(i)].Abort(nullptr);
        }
        if (received.load() < share * kConnections) {
            state.SkipWithError("transfer did not finish");
            return;
        }
        total += received.load();
    }
    ReportGoodput(state, total, cpu);
}
BENCHMARK(BM_ZelvLibraryMany)->Name("ZelvLibrary100")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

VESKU_BENCH_ROW("zelv library: total goodput of 100 concurrent connections vs one connection",
                {"ZelvLibrary100/iterations:1/manual_time", "Gbit_per_s"},
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s"}, vesku::bench::kHigherIsBetter, 0);

// What one datagram costs our code during a transfer through the library: heap allocations (malloc and
// operator new, counted through the link's --wrap and the replaced operator new below) per datagram sent
// either way, and bytes copied by memcpy/memmove in our code per payload byte (the kernel's copies in
// sendto and recvfrom are not counted).
void BM_ZelvDatagramCosts(benchmark::State& state) {
    double allocations = 0, copies = 0;
    for (auto _ : state) {
        LibraryPair pair(0);
        if (!pair.open) {
            state.SkipWithError("open failed");
            return;
        }
        const uint64_t datagramsBefore = pair.tunnels.Datagrams();
        g_allocations = 0;
        g_copied = 0;
        g_counting = true;
        const uint64_t received = StreamTransfer(pair.a, pair.b, kZelvTransfer / 4);
        g_counting = false;
        const uint64_t datagrams = pair.tunnels.Datagrams() - datagramsBefore;
        if (received < kZelvTransfer / 4 || datagrams == 0) {
            state.SkipWithError("transfer did not finish");
            return;
        }
        allocations = static_cast<double>(g_allocations.load()) / static_cast<double>(datagrams);
        copies = static_cast<double>(g_copied.load()) / static_cast<double>(received);
    }
    state.counters["allocations_per_datagram"] = allocations;
    state.counters["copies_per_payload_byte"] = copies;
    state.counters["one"] = 1.0;
}
BENCHMARK(BM_ZelvDatagramCosts)->Name("ZelvDatagramCosts")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

VESKU_BENCH_ROW("zelv library: heap allocations per datagram vs the one exact-size datagram copy",
                {"ZelvDatagramCosts/iterations:1/real_time", "allocations_per_datagram"},
                {"ZelvDatagramCosts/iterations:1/real_time", "one"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("zelv library: user-space copies of each payload byte vs one copy",
                {"ZelvDatagramCosts/iterations:1/real_time", "copies_per_payload_byte"},
                {"ZelvDatagramCosts/iterations:1/real_time", "one"}, vesku::bench::kLowerIsBetter, 0);

// 1-byte round trips over the stream pair.
void BM_ZelvPingPong(benchmark::State& state) {
    LibraryPair pair(0);
    if (!pair.open) {
        state.SkipWithError("open failed");
        return;
    }
    std::atomic<bool> done{false};
    std::thread echo([&] {
        BYTE byte = 0;
        DWORD count = 0;
        while (!done.load() && pair.b.Read(&byte, 1, &count) && count == 1) pair.b.Write(&byte, 1, &count);
    });
    BYTE byte = 1;
    DWORD count = 0;
    for (auto _ : state) {
        pair.a.Write(&byte, 1, &count);
        pair.a.Read(&byte, 1, &count);
    }
    done = true;
    pair.a.Abort(nullptr);
    pair.b.Abort(nullptr);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZelvPingPong)->Name("ZelvPingPong")->UseRealTime();

// The kernel's TCP with the same 1-byte round trips (no delay), for scale.
void BM_KernelPingPong(benchmark::State& state) {
    const SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ws::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ws::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ws::listen(listener, 1);
    const SOCKET client = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ws::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const SOCKET peer = ws::accept(listener, nullptr, nullptr);
    const int on = 1;
    for (SOCKET s : {client, peer})
        ws::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    std::thread echo([&] {
        char byte = 0;
        while (ws::recv(peer, &byte, 1, 0) == 1) ws::send(peer, &byte, 1, 0);
    });
    char byte = 1;
    for (auto _ : state) {
        ws::send(client, &byte, 1, 0);
        ws::recv(client, &byte, 1, 0);
    }
    closesocket(client);
    echo.join();
    closesocket(peer);
    closesocket(listener);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelPingPong)->Name("KernelPingPong")->UseRealTime();

VESKU_BENCH_ROW("zelv library: goodput through tunnels and streams over loopback UDP vs the batched raw UDP ceiling",
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s"}, {"UdpRawBatched/real_time", "Gbit_per_s"},
                vesku::bench::kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("zelv library: goodput over loopback UDP vs the one-datagram-per-call raw UDP ceiling",
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s"}, {"UdpRaw/real_time", "Gbit_per_s"},
                vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("zelv library: goodput over loopback UDP, Gbit/s vs the 1 Gbit/s goal",
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s"},
                {"ZelvLibrary/0/iterations:2/real_time", "goal_Gbit"}, vesku::bench::kHigherIsBetter, 1.0);
VESKU_BENCH_ROW("zelv library: goodput vs the kernel's TCP over loopback",
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s"}, {"KernelTcp/real_time", "Gbit_per_s"},
                vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("zelv library: goodput at 1 % loss vs none", {"ZelvLibrary/1/iterations:2/real_time", "Gbit_per_s"},
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s"}, vesku::bench::kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("zelv library: goodput at 5 % loss vs none", {"ZelvLibrary/5/iterations:2/real_time", "Gbit_per_s"},
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s"}, vesku::bench::kHigherIsBetter, 0.15);
VESKU_BENCH_ROW("zelv library: goodput at 1 % loss less the time-outs' least wait (230 ms each) vs none",
                {"ZelvLibrary/1/iterations:2/real_time", "Gbit_per_s_less_time_outs"},
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s_less_time_outs"}, vesku::bench::kHigherIsBetter,
                0);
VESKU_BENCH_ROW("zelv library: goodput at 5 % loss less the time-outs' least wait (230 ms each) vs none",
                {"ZelvLibrary/5/iterations:2/real_time", "Gbit_per_s_less_time_outs"},
                {"ZelvLibrary/0/iterations:2/real_time", "Gbit_per_s_less_time_outs"}, vesku::bench::kHigherIsBetter,
                0);
VESKU_BENCH_ROW("zelv library: CPU seconds per GB vs the batched raw UDP's (the datagrams alone)",
                {"ZelvLibrary/0/iterations:2/real_time", "cpu_s_per_GB"}, {"UdpRawBatched/real_time", "cpu_s_per_GB"},
                vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("transport: batched raw UDP CPU seconds per GB vs the kernel's TCP over loopback",
                {"UdpRawBatched/real_time", "cpu_s_per_GB"}, {"KernelTcp/real_time", "cpu_s_per_GB"},
                vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("zelv library: CPU seconds per GB vs the kernel's TCP over loopback",
                {"ZelvLibrary/0/iterations:2/real_time", "cpu_s_per_GB"}, {"KernelTcp/real_time", "cpu_s_per_GB"},
                vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("zelv library: 1-byte round trips per second vs the kernel's TCP",
                {"ZelvPingPong/real_time", "items_per_second"}, {"KernelPingPong/real_time", "items_per_second"},
                vesku::bench::kHigherIsBetter, 0);

}  // namespace
