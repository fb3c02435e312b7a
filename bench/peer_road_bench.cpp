// The peer road between two engine hosts and the fakes on loopback (bench/peer_road.py runs the hosts):
// connection set-up and a 1 GiB copy over the KP2P-made ZELV tunnel, over the hole-punched TCP connection
// and over the gateway's relay, each beside references measured by this program in the same run: the raw
// UDP ceiling of 1388-byte datagrams (one per call and batched as the transport sends them), a plain
// loopback TCP copy, and the openssl s_client/s_server handshakes and copy the script measures; and each
// road's hosts at rest with their session, against the wake-up budget of an idle host with one.
//
// VESKU_PEER_ROAD_ROUNDS (default 20) and VESKU_PEER_ROAD_COPY_MIB (default 1024) shrink a run;
// VESKU_PEER_ROAD_IDLE_SECONDS (default 30) sets the at-rest rows' spell.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "bench/raw_udp.h"

namespace {

using vesku::bench::ProcessCpuSeconds;

constexpr int kDatagram = vesku::bench::kRawUdpDatagram;
constexpr size_t kTcpPiece = 65536;

void ReportRate(benchmark::State& state, double bytes, double cpuSeconds) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["Gbit_per_s"] = benchmark::Counter(bytes * 8 / 1e9, benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_GB"] = cpuSeconds / (bytes / 1e9);
}

void RawUdp(benchmark::State& state, bool batched) {
    const double cpu = vesku::bench::RawUdpCeiling(state, batched);
    if (cpu >= 0) ReportRate(state, static_cast<double>(state.iterations()) * kDatagram, cpu);
}
void RawUdpSingle(benchmark::State& state) { RawUdp(state, false); }
void RawUdpBatched(benchmark::State& state) { RawUdp(state, true); }
BENCHMARK(RawUdpSingle)->Name("RawUdp")->UseRealTime();
BENCHMARK(RawUdpBatched)->Name("RawUdpBatched")->UseRealTime();

// A plain loopback TCP copy: 64 KiB writes on one thread, reads on the other; one iteration is one piece.
void PlainTcp(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return state.SkipWithError("listen failed");
    }
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(listener);
        return state.SkipWithError("connect failed");
    }
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<char> piece(kTcpPiece, 1);
        while (!stop.load(std::memory_order_relaxed)) {
            if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
        }
    });
    std::vector<char> piece(kTcpPiece);
    double bytes = 0;
    const double before = ProcessCpuSeconds();
    for (auto _ : state) {
        for (size_t got = 0; got < kTcpPiece;) {
            const ssize_t n = ::recv(server, piece.data(), kTcpPiece - got, 0);
            if (n <= 0) {
                state.SkipWithError("receive failed");
                break;
            }
            got += static_cast<size_t>(n);
        }
        bytes += kTcpPiece;
    }
    const double cpu = ProcessCpuSeconds() - before;
    stop = true;
    ::shutdown(server, SHUT_RDWR);
    writer.join();
    ::close(client);
    ::close(server);
    ReportRate(state, bytes, cpu);
}
BENCHMARK(PlainTcp)->UseRealTime();

int Setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// The figures of one run of bench/peer_road.py, read from its JSON (flat: names to numbers).
// extra: more arguments (the namespace mode's); copyMib: the copy's size. A run the script could not make
// here (77: the namespaces need root) is an error that says "not run".
std::map<std::string, double> RunRoad(const std::string& road, std::string* error, const std::string& extra = "",
                                      int copyMib = Setting("VESKU_PEER_ROAD_COPY_MIB", 1024)) {
    const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                      ("vesku-peer-road-" + road + "-" + std::to_string(::getpid()) + ".json");
    std::ostringstream command;
    command << "python3 '" << VESKU_SOURCE_DIR << "/bench/peer_road.py' --build '" << VESKU_BUILD_DIR << "' --road "
            << road << " --rounds " << Setting("VESKU_PEER_ROAD_ROUNDS", 20) << " --copy-mib " << copyMib << extra
            << " --json '" << out.string() << "' 1>&2";
    std::fflush(nullptr);
    const int status = std::system(command.str().c_str());
    std::map<std::string, double> figures;
    if (status != 0) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            *error = "not run: bench/peer_road.py" + extra + " needs root, network namespaces and nft";
        } else {
            *error = "bench/peer_road.py --road " + road + extra + " failed (status " + std::to_string(status) + ")";
        }
        std::filesystem::remove(out);
        return figures;
    }
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    // {"name": number, ...}: the script writes nothing nested; strings and nulls are skipped.
    for (size_t at = 0; (at = text.find('"', at)) != std::string::npos;) {
        const size_t end = text.find('"', at + 1);
        if (end == std::string::npos) break;
        const std::string name = text.substr(at + 1, end - at - 1);
        size_t value = text.find_first_not_of(" :\n\t", end + 1);
        at = end + 1;
        if (value == std::string::npos || text[value] == '"') continue;
        char* stop = nullptr;
        const double number = std::strtod(text.c_str() + value, &stop);
        if (stop != text.c_str() + value) figures[name] = number;
    }
    return figures;
}

// One road run end to end. Counters: set-up p50 and p95 and the openssl handshakes beside them (seconds);
// the copy's transfer alone and the whole copy from written in A to held in B (bytes per second) beside
// openssl's copy; each host's and openssl's CPU seconds per GB.
void Road(benchmark::State& state, const std::string& road) {
    for (auto _ : state) {
        std::string error;
        std::map<std::string, double> f = RunRoad(road, &error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (const char* name : {"setup_p50_s", "setup_p95_s", "openssl_handshakes_s"}) {
            if (f.count(name) != 0) state.counters[name] = f[name];
        }
        if (f.count("copy_bytes") == 0) continue;
        const double bytes = f["copy_bytes"];
        const double gb = bytes / 1e9;
        if (f.count("transfer_s") != 0 && f["transfer_s"] > 0) state.counters["transfer_Bps"] = bytes / f["transfer_s"];
        state.counters["whole_copy_Bps"] = bytes / f["copy_s"];
        state.counters["openssl_copy_Bps"] = bytes / f["openssl_copy_s"];
        state.counters["cpu_s_per_GB_A"] = f["cpu_a_s"] / gb;
        state.counters["cpu_s_per_GB_B"] = f["cpu_b_s"] / gb;
        state.counters["openssl_cpu_s_per_GB"] = f["openssl_cpu_s"] / gb;
    }
}
BENCHMARK_CAPTURE(Road, zelv, std::string("zelv"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Road, tcp, std::string("tcp"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Road, relay, std::string("relay"))->Iterations(1)->Unit(benchmark::kSecond);

// Each road's two hosts at rest with their one peer session (bench/peer_road.py --idle): the wake-ups a
// second of the busier host (the context switches of all its threads, from /proc) over
// VESKU_PEER_ROAD_IDLE_SECONDS (default 30) after as long again at rest, against the budget of 50 for a
// host with one idle peer session; and its CPU at rest.
constexpr double kIdleSessionWakeupBudget = 50;

void RoadIdle(benchmark::State& state, const std::string& road) {
    const std::string seconds = std::to_string(Setting("VESKU_PEER_ROAD_IDLE_SECONDS", 30));
    for (auto _ : state) {
        std::string error;
        std::map<std::string, double> f =
            RunRoad(road, &error, " --rounds 0 --idle " + seconds + " --settle " + seconds, 0);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["wakeups_per_s"] = std::max(f["idle_wakeups_a"], f["idle_wakeups_b"]);
        state.counters["cpu_percent"] = std::max(f["idle_cpu_percent_a"], f["idle_cpu_percent_b"]);
        state.counters["budget_wakeups_per_s"] = kIdleSessionWakeupBudget;
    }
}
BENCHMARK_CAPTURE(RoadIdle, zelv, std::string("zelv"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(RoadIdle, tcp, std::string("tcp"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(RoadIdle, relay, std::string("relay"))->Iterations(1)->Unit(benchmark::kSecond);

// The roads across simulated NATs (bench/peer_road.py --netns, tests/e2e/netns/): ZELV between a
// port-restricted and a full cone, the punched TCP connection between two full cones, the relay from behind
// a symmetric NAT; each at 0 and 2 % loss of every packet on the way, a copy of VESKU_PEER_ROAD_NETNS_COPY_MIB
// (default 256) MiB beside the kernel's TCP copy between the same namespaces in the same run. Without root
// the rows say "not run".
void NetnsRoad(benchmark::State& state, const std::string& road, const std::string& kinds, int loss) {
    for (auto _ : state) {
        std::string error;
        std::map<std::string, double> f = RunRoad(road, &error, " --netns " + kinds + " --loss " + std::to_string(loss),
                                                  Setting("VESKU_PEER_ROAD_NETNS_COPY_MIB", 256));
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (const char* name : {"setup_p50_s", "setup_p95_s"}) {
            if (f.count(name) != 0) state.counters[name] = f[name];
        }
        if (f.count("copy_bytes") == 0) continue;
        const double bytes = f["copy_bytes"];
        if (f.count("transfer_s") != 0 && f["transfer_s"] > 0) state.counters["transfer_Bps"] = bytes / f["transfer_s"];
        state.counters["whole_copy_Bps"] = bytes / f["copy_s"];
        state.counters["kernel_copy_Bps"] = bytes / f["kernel_copy_s"];
    }
}
BENCHMARK_CAPTURE(NetnsRoad, zelv_0, std::string("zelv"), std::string("restricted,full"), 0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(NetnsRoad, zelv_2, std::string("zelv"), std::string("restricted,full"), 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(NetnsRoad, tcp_0, std::string("tcp"), std::string("full,full"), 0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(NetnsRoad, tcp_2, std::string("tcp"), std::string("full,full"), 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(NetnsRoad, relay_0, std::string("relay"), std::string("symmetric,full"), 0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(NetnsRoad, relay_2, std::string("relay"), std::string("symmetric,full"), 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

using vesku::bench::kHigherIsBetter;
using vesku::bench::kLowerIsBetter;

VESKU_BENCH_ROW("peer road: set-up over ZELV, p50 (neighbour answer -> sessions up) vs one openssl handshake",
                {"Road/zelv/iterations:1", "setup_p50_s"}, {"Road/zelv/iterations:1", "openssl_handshakes_s"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road: set-up over ZELV, p95 vs one openssl handshake", {"Road/zelv/iterations:1", "setup_p95_s"},
                {"Road/zelv/iterations:1", "openssl_handshakes_s"}, kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road: set-up over hole-punched TCP, p50 vs one openssl handshake",
                {"Road/tcp/iterations:1", "setup_p50_s"}, {"Road/tcp/iterations:1", "openssl_handshakes_s"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road: set-up over hole-punched TCP, p95 vs one openssl handshake",
                {"Road/tcp/iterations:1", "setup_p95_s"}, {"Road/tcp/iterations:1", "openssl_handshakes_s"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road: set-up over the relay, p50 vs three openssl handshakes (two with the gateway)",
                {"Road/relay/iterations:1", "setup_p50_s"}, {"Road/relay/iterations:1", "openssl_handshakes_s"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road: set-up over the relay, p95 vs three openssl handshakes",
                {"Road/relay/iterations:1", "setup_p95_s"}, {"Road/relay/iterations:1", "openssl_handshakes_s"},
                kLowerIsBetter, 0);

VESKU_BENCH_ROW("peer road: 1 GiB over the KP2P-made ZELV tunnel (pinned TLS) vs the batched raw UDP ceiling",
                {"Road/zelv/iterations:1", "transfer_Bps"}, {"RawUdpBatched/real_time", "bytes_per_second"},
                kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("peer road: 1 GiB over the ZELV tunnel vs the one-datagram-per-call raw UDP ceiling",
                {"Road/zelv/iterations:1", "transfer_Bps"}, {"RawUdp/real_time", "bytes_per_second"}, kHigherIsBetter,
                0);
VESKU_BENCH_ROW("peer road: 1 GiB over ZELV, written in A -> held in B (change wait, hashing) vs the transfer alone",
                {"Road/zelv/iterations:1", "whole_copy_Bps"}, {"Road/zelv/iterations:1", "transfer_Bps"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer road: ZELV copy, A's CPU s per GB vs the batched raw UDP's",
                {"Road/zelv/iterations:1", "cpu_s_per_GB_A"}, {"RawUdpBatched/real_time", "cpu_s_per_GB"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road: ZELV copy, B's CPU s per GB vs the batched raw UDP's",
                {"Road/zelv/iterations:1", "cpu_s_per_GB_B"}, {"RawUdpBatched/real_time", "cpu_s_per_GB"},
                kLowerIsBetter, 0);

VESKU_BENCH_ROW("peer road: 1 GiB over hole-punched TCP vs openssl s_client -> s_server (TLS 1.3, AES-256-GCM)",
                {"Road/tcp/iterations:1", "transfer_Bps"}, {"Road/tcp/iterations:1", "openssl_copy_Bps"},
                kHigherIsBetter, 0.8);
VESKU_BENCH_ROW("peer road: 1 GiB over hole-punched TCP vs a plain loopback TCP copy",
                {"Road/tcp/iterations:1", "transfer_Bps"}, {"PlainTcp/real_time", "bytes_per_second"}, kHigherIsBetter,
                0);
VESKU_BENCH_ROW("peer road: TCP copy, A's CPU s per GB vs openssl's (both ends)",
                {"Road/tcp/iterations:1", "cpu_s_per_GB_A"}, {"Road/tcp/iterations:1", "openssl_cpu_s_per_GB"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road: TCP copy, B's CPU s per GB vs openssl's (both ends)",
                {"Road/tcp/iterations:1", "cpu_s_per_GB_B"}, {"Road/tcp/iterations:1", "openssl_cpu_s_per_GB"},
                kLowerIsBetter, 0);

VESKU_BENCH_ROW("peer road: 1 GiB over the relay vs openssl s_client -> the fake's splice -> s_server",
                {"Road/relay/iterations:1", "transfer_Bps"}, {"Road/relay/iterations:1", "openssl_copy_Bps"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer road: raw UDP ceiling, batched (sendmmsg/recvmmsg of 64) vs one datagram per call",
                {"RawUdpBatched/real_time", "bytes_per_second"}, {"RawUdp/real_time", "bytes_per_second"},
                kHigherIsBetter, 0);

VESKU_BENCH_ROW("peer road at rest: wake-ups a second of a host with one idle ZELV session, against 50",
                {"RoadIdle/zelv/iterations:1", "wakeups_per_s"}, {"RoadIdle/zelv/iterations:1", "budget_wakeups_per_s"},
                kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("peer road at rest: wake-ups a second of a host with one idle punched TCP session, against 50",
                {"RoadIdle/tcp/iterations:1", "wakeups_per_s"}, {"RoadIdle/tcp/iterations:1", "budget_wakeups_per_s"},
                kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("peer road at rest: wake-ups a second of a host with one idle relayed session, against 50",
                {"RoadIdle/relay/iterations:1", "wakeups_per_s"},
                {"RoadIdle/relay/iterations:1", "budget_wakeups_per_s"}, kLowerIsBetter, 1.0);

VESKU_BENCH_ROW("peer road across NATs: set-up over ZELV (restricted, full cone), p50 vs on loopback",
                {"NetnsRoad/zelv_0/iterations:1", "setup_p50_s"}, {"Road/zelv/iterations:1", "setup_p50_s"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: set-up over punched TCP (full cones), p50 vs on loopback",
                {"NetnsRoad/tcp_0/iterations:1", "setup_p50_s"}, {"Road/tcp/iterations:1", "setup_p50_s"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: set-up over the relay (symmetric, full cone), p50 vs on loopback",
                {"NetnsRoad/relay_0/iterations:1", "setup_p50_s"}, {"Road/relay/iterations:1", "setup_p50_s"},
                kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: 256 MiB over ZELV, 0 % loss, vs a kernel TCP copy between the namespaces",
                {"NetnsRoad/zelv_0/iterations:1", "transfer_Bps"}, {"NetnsRoad/zelv_0/iterations:1", "kernel_copy_Bps"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: 256 MiB over ZELV, 2 % loss, vs a kernel TCP copy at the same loss",
                {"NetnsRoad/zelv_2/iterations:1", "transfer_Bps"}, {"NetnsRoad/zelv_2/iterations:1", "kernel_copy_Bps"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: 256 MiB over punched TCP, 0 % loss, vs a kernel TCP copy",
                {"NetnsRoad/tcp_0/iterations:1", "transfer_Bps"}, {"NetnsRoad/tcp_0/iterations:1", "kernel_copy_Bps"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: 256 MiB over punched TCP, 2 % loss, vs a kernel TCP copy at the same loss",
                {"NetnsRoad/tcp_2/iterations:1", "transfer_Bps"}, {"NetnsRoad/tcp_2/iterations:1", "kernel_copy_Bps"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: 256 MiB over the relay, 0 % loss, vs a kernel TCP copy",
                {"NetnsRoad/relay_0/iterations:1", "transfer_Bps"},
                {"NetnsRoad/relay_0/iterations:1", "kernel_copy_Bps"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer road across NATs: 256 MiB over the relay, 2 % loss, vs a kernel TCP copy at the same loss",
                {"NetnsRoad/relay_2/iterations:1", "transfer_Bps"},
                {"NetnsRoad/relay_2/iterations:1", "kernel_copy_Bps"}, kHigherIsBetter, 0);

}  // namespace
