// The engine-call thread's round trip: a request posted by the user interface's thread to the packet it
// receives as message 30000, beside the same engine operation called directly on the UI thread. The engine
// is the shell's stand-in, whose operation only counts, so the figure is the carrying alone (a copy of the
// request, two thread messages, the packet).
#include <benchmark/benchmark.h>

#include <atomic>

#include "app/shell/engine_call.h"
#include "app/shell/test_engine.h"
#include "bench/bench_row.h"

namespace {

using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;

// The stand-in engine whose leave only counts (the journal would grow with every call).
class CountingEngine : public FakeHostedEngine {
public:
    using FakeHostedEngine::FakeHostedEngine;
    ResultCode LeaveShare(uint64_t shareId) override {
        calls.fetch_add(shareId, std::memory_order_relaxed);
        return ER_Success;
    }
    static std::atomic<uint64_t> calls;
};
std::atomic<uint64_t> CountingEngine::calls{0};

HostedEngineFactory CountingFactory() {
    auto journal = std::make_shared<FakeEngineJournal>();
    return [journal]() -> std::unique_ptr<IHostedEngine> { return std::make_unique<CountingEngine>(journal); };
}

void BM_EngineCallRoundTrip(benchmark::State& state) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = u"EngineCallBenchReply";
    RegisterClassExW(&windowClass);
    const HWND window =
        CreateWindowExW(0, u"EngineCallBenchReply", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    EngineHost host(CountingFactory(), nullptr);
    CEngineCallHandler handler(host, nullptr);
    handler.SetStartReplyWindow(window);
    handler.Start();
    EngineCallRequest request;
    request.replyWindow = window;
    request.code = kEngineCallLeaveShare;
    request.shareId = 1;
    MSG message;
    // The start's own packet first.
    GetMessageW(&message, window, kMessageEngineResult, kMessageEngineResult);
    delete reinterpret_cast<COMResultPacket*>(message.lParam);
    for (auto _ : state) {
        handler.Post(request);
        GetMessageW(&message, window, kMessageEngineResult, kMessageEngineResult);
        delete reinterpret_cast<COMResultPacket*>(message.lParam);
    }
    state.SetItemsProcessed(state.iterations());
    handler.Stop(true, true);
    DestroyWindow(window);
    UnregisterClassW(u"EngineCallBenchReply", nullptr);
}
BENCHMARK(BM_EngineCallRoundTrip)->UseRealTime();

void BM_DirectFakeEngineCall(benchmark::State& state) {
    CountingEngine engine(std::make_shared<FakeEngineJournal>());
    IFSGUI* gui = &engine;
    for (auto _ : state) {
        // The packet is part of the answer either way.
        auto* packet = new COMResultPacket();
        packet->result = gui->LeaveShare(1);
        benchmark::DoNotOptimize(packet);
        delete packet;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectFakeEngineCall)->UseRealTime();

VESKU_BENCH_ROW("engine calls: round trip (post to packet received) per second, vs a direct call of the engine",
                {"BM_EngineCallRoundTrip/real_time", "items_per_second"},
                {"BM_DirectFakeEngineCall/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);

}  // namespace
