// Throughput of virtual sockets inside one peer session over loopback TCP, beside plain 65536-byte
// writes on the same kind of connection: one socket, three at once, and three where one reader drains
// slowly (the head-of-line stall the session's single reading thread accepts; printed without a goal).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/virtual_socket.h"
#include "runtime/net/tcp_socket.h"

namespace {

constexpr DWORD kChunk = 65536;
constexpr uint64_t kPerSocket = 32ull << 20;

void LoopbackPair(CJUXTCPSocket*& first, CJUXTCPSocket*& second) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    const int b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    first = new CJUXTCPSocket();
    second = new CJUXTCPSocket();
    first->Attach(static_cast<SOCKET>(a));
    second->Attach(static_cast<SOCKET>(b));
}

void Drain(CJUXStream& stream, uint64_t total, bool slow) {
    std::vector<uint8_t> buffer(kChunk);
    uint64_t got = 0;
    while (got < total) {
        DWORD count = 0;
        if (!stream.Read(buffer.data(), slow ? 4096 : kChunk, &count) || count == 0) std::abort();
        got += count;
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void Fill(CJUXStream& stream, uint64_t total) {
    std::vector<uint8_t> buffer(kChunk, 0x5A);
    for (uint64_t sent = 0; sent < total; sent += kChunk) {
        if (!stream.WriteAll(buffer.data(), kChunk)) std::abort();
    }
}

void PlainWrites(benchmark::State& state) {
    CJUXTCPSocket* a = nullptr;
    CJUXTCPSocket* b = nullptr;
    LoopbackPair(a, b);
    for (auto _ : state) {
        std::thread reader([&] { Drain(*b, kPerSocket, false); });
        Fill(*a, kPerSocket);
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerSocket));
    delete a;
    delete b;
}
BENCHMARK(PlainWrites)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two connected sessions; `slow` readers drain slowly, the others as fast as they can. The figure is
// the bytes of the fast sockets per second.
void Sockets(benchmark::State& state, int sockets, int slow) {
    ManagedThread app{TJUXStringA("APP_THREAD")};
    app.start();
    PeerContext ca, cb;
    ca.ownClientId = 1;
    cb.ownClientId = 2;
    ca.appThread = cb.appThread = &app;
    CJUXTCPSocket* sa = nullptr;
    CJUXTCPSocket* sb = nullptr;
    LoopbackPair(sa, sb);
    Peer* a = new Peer(ca, 2, sa);
    Peer* b = new Peer(cb, 1, sb);
    a->addRef();
    b->addRef();
    std::thread hs([&] { b->handshake(); });
    a->handshake();
    hs.join();
    a->start();
    b->start();
    for (auto _ : state) {
        std::vector<VirtualSocket*> mine, far;
        for (int i = 0; i < sockets; ++i) {
            mine.push_back(a->openVirtualSocket());
            VirtualSocket* f = nullptr;
            while ((f = b->socketForTesting(mine.back()->id())) == nullptr) std::this_thread::yield();
            far.push_back(f);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < sockets; ++i) {
            const bool isSlow = i < slow;
            const uint64_t total = isSlow ? kPerSocket / 64 : kPerSocket;
            threads.emplace_back([&, i, total] { Fill(*mine[i], total); });
            threads.emplace_back([&, i, total, isSlow] { Drain(*far[i], total, isSlow); });
        }
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < sockets; ++i) {
            a->removeVirtualSocket(mine[i]);
            mine[i]->release();
            far[i]->release();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerSocket * (sockets - slow)));
    a->stop();
    b->stop();
    a->release();
    b->release();
    app.post(MakeCallback([] {}), true);
    app.stop(kWaitForever);
}
void OneSocket(benchmark::State& state) { Sockets(state, 1, 0); }
void ThreeSockets(benchmark::State& state) { Sockets(state, 3, 0); }
void ThreeSocketsOneSlow(benchmark::State& state) { Sockets(state, 3, 1); }
BENCHMARK(OneSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ThreeSockets)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ThreeSocketsOneSlow)->UseRealTime()->Unit(benchmark::kMillisecond);

VESKU_BENCH_ROW("peer: one virtual socket, 65536-byte writes", {"OneSocket/real_time", "bytes_per_second"},
                {"PlainWrites/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0.8);
VESKU_BENCH_ROW("peer: three virtual sockets at once", {"ThreeSockets/real_time", "bytes_per_second"},
                {"PlainWrites/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer: three sockets, one reader slow (fast two)",
                {"ThreeSocketsOneSlow/real_time", "bytes_per_second"}, {"PlainWrites/real_time", "bytes_per_second"},
                vesku::bench::kHigherIsBetter, 0);

}  // namespace
