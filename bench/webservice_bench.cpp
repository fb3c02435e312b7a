// Web-service client: collecting a large answer in the memory stream against std::string appends,
// and writing and reading record bodies.
#include <benchmark/benchmark.h>

#include <string>

#include "webservice/json_records.h"
#include "webservice/json_text.h"
#include "webservice/memory_stream.h"

namespace {

constexpr size_t kAnswerBytes = 20u * 1024 * 1024;
constexpr DWORD kBlock = 16384;  // the size in which the HTTP layer hands over a body

void BM_MemoryStreamCollect20MB(benchmark::State& state) {
    std::string block(kBlock, 'x');
    for (auto _ : state) {
        CFSMemoryStream stream;
        DWORD count = 0;
        for (size_t done = 0; done < kAnswerBytes; done += kBlock) stream.Write(block.data(), kBlock, &count);
        benchmark::DoNotOptimize(stream.Data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAnswerBytes));
}
BENCHMARK(BM_MemoryStreamCollect20MB)->Unit(benchmark::kMillisecond);

void BM_StringAppend20MB(benchmark::State& state) {
    std::string block(kBlock, 'x');
    for (auto _ : state) {
        std::string collected;
        for (size_t done = 0; done < kAnswerBytes; done += kBlock) collected.append(block);
        benchmark::DoNotOptimize(collected.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAnswerBytes));
}
BENCHMARK(BM_StringAppend20MB)->Unit(benchmark::kMillisecond);

TransactionWS SampleTransaction() {
    TransactionWS t;
    t.TransactionId = 123456789;
    t.DBVersion = 42;
    t.Network.NetworkId = 77;
    t.VersionVector = VersionVector({{1, 3}, {2, 9}, {~uint64_t{2}, 1}});
    t.File.IsFile = true;
    t.File.LastModifiedDate = 133485408000000000ull;
    t.File.Size = 1 << 20;
    t.File.FullPath = TJUXStringW(u"Documents/Reports/2024/summary.txt");
    t.File.ContentHash = TJUXStringA("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    return t;
}

void BM_TransactionBodyWrite(benchmark::State& state) {
    TransactionWS t = SampleTransaction();
    for (auto _ : state) {
        Json::Value value;
        t.ToJson(value);
        benchmark::DoNotOptimize(WriteJsonBody(value));
    }
}
BENCHMARK(BM_TransactionBodyWrite);

void BM_TransactionBodyRead(benchmark::State& state) {
    Json::Value value;
    SampleTransaction().ToJson(value);
    TJUXStringA body = WriteJsonBody(value);
    for (auto _ : state) {
        Json::Value parsed;
        ParseJsonText(body.CStr(), static_cast<size_t>(body.GetLength()), parsed);
        TransactionWS t;
        benchmark::DoNotOptimize(t.FromJson(parsed));
    }
}
BENCHMARK(BM_TransactionBodyRead);

}  // namespace
