// The gateway receiver's message splitter on a large stored-procedure answer: a 4 MiB "DBRESULT" fed in
// 16 KiB reads, as the gateway thread reads it, against one memmem pass for the empty line over the same
// bytes (the least any splitter must do).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "bench/bench_row.h"
#include "transport/gateway/gateway_protocol.h"

namespace {

constexpr size_t kAnswerBytes = size_t{4} << 20;
constexpr size_t kReadBytes = 16 << 10;

const std::string& Answer() {
    static const std::string answer = [] {
        std::string text = "DBRESULT\n-ID:7\n-RETVAL:0\n-OUTPARAMS:1\n--42\n-RESULTSET:0,3,100000\n";
        for (int row = 0; text.size() < kAnswerBytes - 64; ++row) {
            text += "--" + std::to_string(4294967296ull + row) + "\n--Share name " + std::to_string(row) + "\n--1\n";
        }
        return text + "\n";
    }();
    return answer;
}

void BM_GatewaySplitter(benchmark::State& state) {
    const std::string& answer = Answer();
    for (auto _ : state) {
        GatewayMessageSplitter splitter;
        size_t messages = 0;
        for (size_t at = 0; at < answer.size(); at += kReadBytes) {
            const std::string_view piece = std::string_view(answer).substr(at, kReadBytes);
            splitter.Append(piece.data(), piece.size());
            std::string_view message;
            while (splitter.Next(&message) == GatewayFrame::kComplete) messages += message.size();
        }
        if (messages != answer.size()) state.SkipWithError("the answer was not delivered whole");
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.size()));
}
BENCHMARK(BM_GatewaySplitter)->Name("GatewaySplitter");

void BM_Memmem(benchmark::State& state) {
    const std::string& answer = Answer();
    for (auto _ : state) {
        const void* end = memmem(answer.data(), answer.size(), "\n\n", 2);
        benchmark::DoNotOptimize(end);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.size()));
}
BENCHMARK(BM_Memmem)->Name("Memmem");

VESKU_BENCH_ROW("gateway: message splitter, 4 MiB DBRESULT in 16 KiB reads", {"GatewaySplitter", "bytes_per_second"},
                {"Memmem", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0.25);

}  // namespace
