// What an idle process costs the machine: wake-ups a second (the voluntary and involuntary context switches
// of all its threads, from /proc, over a quiet spell) and CPU at rest. Ours is the ZELV library holding
// one tunnel and no connection, the state the bound peer client keeps for the host's whole life while no
// peer session exists; and the library with two tunnels over loopback UDP joined by one idle connection,
// a reader waiting at each end as a session's reader does (both ends in this one process, so it counts
// two hosts' share of an idle ZELV session). The reference is this program doing nothing, measured the
// same way in the same run. The wake-up rows read against the idle host's budgets: 30 a second without
// a peer session, 50 with one.
//
// VESKU_IDLE_SECONDS (default 3) sets the spell.

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_row.h"
#include "bench/raw_udp.h"
#include "bench/zelv_loopback.h"
#include "transport/zelv/zelv_library.h"

namespace {

constexpr double kWakeupBudget = 30;
constexpr double kSessionWakeupBudget = 50;

// The context switches of every thread of this process so far (a thread that ended meanwhile is lost;
// none does here).
uint64_t ProcessSwitches() {
    uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string key;
        uint64_t value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                status >> value;
                total += value;
            }
        }
    }
    ::closedir(tasks);
    return total;
}

double SpellSeconds() {
    const char* text = std::getenv("VESKU_IDLE_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 3.0;
    return seconds > 0 ? seconds : 3.0;
}

// Sleeps one spell and reports the process's wake-ups and CPU over it.
void MeasureSpell(benchmark::State& state, double budget = kWakeupBudget) {
    const double seconds = SpellSeconds();
    for (auto _ : state) {
        const uint64_t switches = ProcessSwitches();
        const double cpu = vesku::bench::ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        // The measuring thread's own sleep and reads of /proc are a handful of switches, in both runs.
        state.counters["wakeups_per_s"] = static_cast<double>(ProcessSwitches() - switches) / elapsed;
        state.counters["cpu_percent"] = (vesku::bench::ProcessCpuSeconds() - cpu) / elapsed * 100;
        state.counters["budget_wakeups_per_s"] = budget;
    }
}

void BareProcess(benchmark::State& state) { MeasureSpell(state); }
BENCHMARK(BareProcess)->Iterations(1)->UseManualTime();

int DropDatagram(void*, const BYTE*, int, const ZelvEndpoint*) { return 0; }
int Mtu(void*, const ZelvEndpoint*) { return 1388; }

void ZelvTunnelNoConnection(benchmark::State& state) {
    ZelvLibrary library{ZelvBaseOptions{}};
    const int tunnel = library.Init() ? library.CreateTunnel(&DropDatagram, &Mtu, nullptr, 0, 0, 0) : -1;
    if (tunnel < 0) {
        state.SkipWithError("the ZELV library or its tunnel could not be made");
        for (auto _ : state) {
        }
        return;
    }
    MeasureSpell(state);
    library.DestroyTunnel(tunnel);
}
BENCHMARK(ZelvTunnelNoConnection)->Iterations(1)->UseManualTime();

void ZelvIdleConnection(benchmark::State& state) {
    vesku::bench::LibraryTunnels tunnels(0);
    CJUXZELVConnection a, b;
    if (!tunnels.Open(a, b, 80)) {
        state.SkipWithError("the ZELV connection could not be opened");
        for (auto _ : state) {
        }
        return;
    }
    // Each end waits for the other's next bytes, as a session's reader does; the abort ends the wait.
    std::thread readers[] = {std::thread([&] { a.WaitAvailable(INFINITE); }),
                             std::thread([&] { b.WaitAvailable(INFINITE); })};
    // The opening's last segments and acknowledgements are over before the spell.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    MeasureSpell(state, kSessionWakeupBudget);
    a.Abort(u"bench done");
    b.Abort(u"bench done");
    for (std::thread& reader : readers) reader.join();
}
BENCHMARK(ZelvIdleConnection)->Iterations(1)->UseManualTime();

}  // namespace

VESKU_BENCH_ROW("idle: wake-ups a second, ZELV tunnel and no connection, against 30",
                {"ZelvTunnelNoConnection/iterations:1/manual_time", "wakeups_per_s"},
                {"ZelvTunnelNoConnection/iterations:1/manual_time", "budget_wakeups_per_s"},
                vesku::bench::kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("idle: CPU at rest, ZELV tunnel and no connection, beside a bare process",
                {"ZelvTunnelNoConnection/iterations:1/manual_time", "cpu_percent"},
                {"BareProcess/iterations:1/manual_time", "cpu_percent"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("idle: wake-ups a second, ZELV connection at rest (both ends, two tunnels), against 50",
                {"ZelvIdleConnection/iterations:1/manual_time", "wakeups_per_s"},
                {"ZelvIdleConnection/iterations:1/manual_time", "budget_wakeups_per_s"},
                vesku::bench::kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("idle: CPU at rest, ZELV connection at rest (both ends), beside a bare process",
                {"ZelvIdleConnection/iterations:1/manual_time", "cpu_percent"},
                {"BareProcess/iterations:1/manual_time", "cpu_percent"}, vesku::bench::kLowerIsBetter, 0);
