// The instance endpoint: WM_COPYDATA round trips to another process's "VeskuTrayWindow", against a
// bare Unix-socket echo of the same bytes (a request of the endpoint's size, a 16-byte answer) between
// the same two kinds of process. Each reports its p99 latency (microseconds) as a counter.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/window/window.h"

namespace {

// Times a request and its answer between two processes, once through SendMessageW and once through
// a socket pair. Both benchmarks fork a child that answers until it is told to end: the window's
// owner by a posted message, the socket echo by the closing of the other end. The parent takes one
// sample per iteration and passes them to P99Micros. It has to give the end signal before it calls
// waitpid, which blocks until the child has gone.
constexpr size_t kPathUnits = 100;  // a 200-byte path, as the shell extensions send
constexpr size_t kRequestBytes = 32 + kPathUnits * 2;
constexpr size_t kAnswerBytes = 16;

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) return static_cast<LRESULT>(reinterpret_cast<const COPYDATASTRUCT*>(lParam)->cbData);
    // PostQuitMessage makes a later GetMessageW return 0, which ends the owner's loop and with it
    // the child process.
    if (message == 30001 && wParam == 1) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

// The other process: owns the window until told to close.
[[noreturn]] void RunEndpointOwner() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = u"EndpointBench";
    RegisterClassExW(&windowClass);
    CreateWindowExW(0, u"EndpointBench", u"VeskuTrayWindow", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // _exit skips the exit handlers and the stdio buffers that the child inherited through fork.
    _exit(0);
}

double P99Micros(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // With 1,000 samples the index is 990; with 50 it is 49, the largest sample.
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void CopyDataRoundTrip(benchmark::State& state) {
    char folder[] = "/tmp/vesku-endpoint-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temp folder");
        return;
    }
    // Set before the fork, so that both processes see the same private folder.
    setenv("XDG_RUNTIME_DIR", folder, 1);
    const pid_t owner = fork();
    if (owner == 0) RunEndpointOwner();
    HWND window = nullptr;
    // 500 tries with 10 ms between them give the child about 5 seconds to create its window.
    for (int tries = 0; tries < 500 && window == nullptr; ++tries) {
        window = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, u"VeskuTrayWindow");
        if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (window == nullptr) {
        state.SkipWithError("the endpoint did not appear");
    } else {
        const std::u16string path(kPathUnits, u'p');
        // Holds a bare pointer into path, so path must outlive the loop. The size is in bytes: 100
        // units of two bytes make 200.
        COPYDATASTRUCT copy{0, static_cast<DWORD>(kPathUnits * 2), const_cast<char16_t*>(path.data())};
        std::vector<double> samples;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)));
            // The clock is read before push_back stores the value, so growth of the vector stays
            // out of the sample.
            samples.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["p99_us"] = P99Micros(samples);
        PostMessageW(window, 30001, 1, 0);
    }
    waitpid(owner, nullptr, 0);
    std::filesystem::remove_all(folder);
}
// Part of the work runs in the child, whose CPU time is not counted here, hence wall time.
// UseRealTime also adds the /real_time suffix that the rows below name.
BENCHMARK(CopyDataRoundTrip)->UseRealTime();

void UnixSocketEcho(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const pid_t echo = fork();
    if (echo == 0) {
        // If the child kept this copy of the parent's end open, its read would never report the
        // end of the stream and the parent's waitpid would hang.
        close(fds[0]);
        std::vector<char> request(kRequestBytes);
        for (;;) {
            size_t have = 0;
            // A stream socket may deliver the 232 bytes in pieces, so the read repeats until the
            // request is whole.
            while (have < request.size()) {
                const ssize_t got = read(fds[1], request.data() + have, request.size() - have);
                if (got <= 0) _exit(0);
                have += static_cast<size_t>(got);
            }
            if (write(fds[1], request.data(), kAnswerBytes) != static_cast<ssize_t>(kAnswerBytes)) _exit(1);
        }
    }
    close(fds[1]);
    std::vector<char> request(kRequestBytes, 'p');
    char answer[kAnswerBytes];
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (write(fds[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
        size_t have = 0;
        while (have < kAnswerBytes) {
            const ssize_t got = read(fds[0], answer + have, kAnswerBytes - have);
            if (got <= 0) break;
            have += static_cast<size_t>(got);
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["p99_us"] = P99Micros(samples);
    close(fds[0]);
    waitpid(echo, nullptr, 0);
}
BENCHMARK(UnixSocketEcho)->UseRealTime();

VESKU_BENCH_ROW("endpoint: WM_COPYDATA round trips to another process",
                {"CopyDataRoundTrip/real_time", "items_per_second"}, {"UnixSocketEcho/real_time", "items_per_second"},
                vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("endpoint: WM_COPYDATA p99 latency (us)", {"CopyDataRoundTrip/real_time", "p99_us"},
                {"UnixSocketEcho/real_time", "p99_us"}, vesku::bench::kLowerIsBetter, 0);

}  // namespace
