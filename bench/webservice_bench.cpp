// Web-service client: collecting a large answer in the memory stream against std::string appends,
// writing and reading record bodies, and (in builds with the tests) calls per second over keep-alive
// HTTPS against the fake service, beside the fake's own CPU per request and curl over one kept
// connection to the same fake.
#include <benchmark/benchmark.h>

#include <memory_resource>
#include <string>
#include <vector>

#if VESKU_BENCH_LIVE
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "runtime/openssl/cert_store.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_process.h"
#include "tests/support/temp_dir.h"
#include "webservice/host_service.h"
#include "webservice/test_doubles.h"
#endif

#include "bench/bench_row.h"
#include "webservice/json_records.h"
#include "webservice/json_text.h"
#include "webservice/memory_stream.h"

namespace {

constexpr size_t kAnswerBytes = 20u * 1024 * 1024;
constexpr DWORD kBlock = 16384;  // the size in which the HTTP layer hands over a body

void CollectOneAnswer(const std::string& block) {
    CFSMemoryStream stream;
    DWORD count = 0;
    for (size_t done = 0; done < kAnswerBytes; done += kBlock) stream.Write(block.data(), kBlock, &count);
    benchmark::DoNotOptimize(stream.Data());
}

void BM_MemoryStreamCollect20MB(benchmark::State& state) {
    std::string block(kBlock, 'x');
    // The locked heap keeps its pages from one answer to the next: the figure is that steady state, not
    // the first answer's page faults (which made a first run ten times slower and the row a lottery).
    CollectOneAnswer(block);
    for (auto _ : state) CollectOneAnswer(block);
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

// The same appends into a string whose memory is already mapped and touched, as the memory stream's
// locked heap keeps its pages from one answer to the next. Each fresh std::string's last blocks are
// above malloc's mapping threshold, so every run of the plain row pays the system for new zeroed
// pages (on a virtual machine ten times the copies' cost) while the stream's runs after the first do
// not: read beside this row, the plain row flatters the stream.
void BM_StringAppend20MBWarm(benchmark::State& state) {
    std::string block(kBlock, 'x');
    // Room for every block the doubling string takes on its way to 20 MB (16 KiB ... 32 MiB).
    static std::vector<char> arena(96u * 1024 * 1024, '\1');
    for (auto _ : state) {
        std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size(), std::pmr::null_memory_resource());
        std::pmr::string collected(&memory);
        for (size_t done = 0; done < kAnswerBytes; done += kBlock) collected.append(block);
        benchmark::DoNotOptimize(collected.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAnswerBytes));
}
BENCHMARK(BM_StringAppend20MBWarm)->Unit(benchmark::kMillisecond);

VESKU_BENCH_ROW("webservice: 20 MB answer collected in the memory stream vs std::string appends",
                {"BM_MemoryStreamCollect20MB", "bytes_per_second"}, {"BM_StringAppend20MB", "bytes_per_second"},
                vesku::bench::kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("webservice: 20 MB answer collected in the memory stream vs std::string appends, memory touched",
                {"BM_MemoryStreamCollect20MB", "bytes_per_second"}, {"BM_StringAppend20MBWarm", "bytes_per_second"},
                vesku::bench::kHigherIsBetter, 0.5);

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

#if VESKU_BENCH_LIVE

constexpr char kAuthCode[] = "BENCH-AUTH";
constexpr int kCurlCallsPerRun = 200;

// The CA certificate of a PEM file as DER, for the trusted-roots folder; empty when unreadable.
std::string PemToDer(const std::string& pemPath) {
    std::string der;
    FILE* file = std::fopen(pemPath.c_str(), "r");
    if (file == nullptr) return der;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    unsigned char* bytes = nullptr;
    const int length = cert != nullptr ? i2d_X509(cert, &bytes) : 0;
    if (length > 0) der.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
    X509_free(cert);
    return der;
}

// One fake service for the whole run, seeded with one account and host, trusted through a scratch
// configuration folder; and one caller with its pool.
class LiveService {
public:
    static LiveService* Get() {
        static LiveService* service = new LiveService();  // lives to the end of the process
        return service->m_ready ? service : nullptr;
    }

    CFSHttpRegistration& Caller() { return *m_caller; }
    vesku::test::FakeProcess& Fake() { return *m_fake; }
    // A number member of the fake's `stats` reply (a real, so read here rather than as digits).
    double Stat(const std::string& name) {
        const std::string reply = m_fake->Control(R"({"cmd":"stats"})");
        const size_t at = reply.find("\"" + name + "\":");
        return at == std::string::npos ? 0.0 : std::strtod(reply.c_str() + at + name.size() + 3, nullptr);
    }

private:
    LiveService() {
        if (std::getenv("VESKU_TEST_PKI_DIR") == nullptr && std::filesystem::exists(VESKU_BENCH_PKI_DIR)) {
            ::setenv("VESKU_TEST_PKI_DIR", VESKU_BENCH_PKI_DIR, 0);
        }
        m_fake = std::make_unique<vesku::test::FakeProcess>("webservice");
        if (!m_fake->Started()) {
            std::fprintf(stderr, "fake service: %s\n", m_fake->Error().c_str());
            return;
        }
        const std::filesystem::path root = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
        std::filesystem::create_directories(root);
        std::ofstream(root / "fake-ca.der", std::ios::binary) << PemToDer(m_fake->CaPem());
        m_fake->Control(std::string(R"({"cmd":"seed","accounts":[{"email":"ann@example.test","password":"pw"}],)") +
                        R"("hosts":[{"id":7,"auth_code":")" + kAuthCode + R"(","account":"ann@example.test"}]})");
        m_host.hostId = 7;
        m_host.authCode = kAuthCode;
        m_caller = std::make_unique<CFSHttpRegistration>(&m_host);
        m_ready = m_caller->InitSSLContext(m_fake->Url().c_str());
        m_caller->StartStorageInterface();
    }

    vesku::test::TempDir m_home;
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_home.path().string()}};
    vesku::test::FakeServiceHost m_host;
    std::unique_ptr<vesku::test::FakeProcess> m_fake;
    std::unique_ptr<CFSHttpRegistration> m_caller;
    bool m_ready = false;
};

// Sets the fake's CPU seconds per request over the measured span.
void ReportFakeCpu(benchmark::State& state, LiveService* service, double cpuBefore, double requestsBefore) {
    const double requests = service->Stat("requests") - requestsBefore;
    if (requests > 0) {
        state.counters["fake_cpu_us_per_call"] = (service->Stat("cpu_seconds") - cpuBefore) * 1e6 / requests;
    }
}

void BM_QuotaCallsOverKeptHttps(benchmark::State& state) {
    LiveService* service = LiveService::Get();
    if (service == nullptr) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    uint64_t total = 0, used = 0, previous = 0;
    DWORD status = 0;
    // The first call opens the connection; the measured ones reuse it.
    service->Caller().GetStorageQuotaInformationV3({}, &total, &used, &previous, &status);
    const double cpu = service->Stat("cpu_seconds");
    const double requests = service->Stat("requests");
    for (auto _ : state) {
        if (!service->Caller().GetStorageQuotaInformationV3({}, &total, &used, &previous, &status) || status != 0) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    ReportFakeCpu(state, service, cpu, requests);
}
BENCHMARK(BM_QuotaCallsOverKeptHttps)->UseRealTime()->Unit(benchmark::kMicrosecond);

// curl with many URLs on one command line reuses its one connection for all of them.
void BM_CurlQuotaCallsOverOneConnection(benchmark::State& state) {
    LiveService* service = LiveService::Get();
    if (service == nullptr) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    const std::string url =
        service->Fake().Url() + "/api/ws/hostservice.svc/HostServiceV3/GetStorageQuotaInformationV3";
    std::string command = "curl -s --cacert '" + service->Fake().CaPem() +
                          "' -H 'X-Sync-ClientId: 7' -H 'X-Sync-AuthCode: " + kAuthCode +
                          "' -H 'Content-Type: application/json' --data null";
    for (int i = 0; i < kCurlCallsPerRun; ++i) command += " '" + url + "'";
    command += " > /dev/null";
    const double cpu = service->Stat("cpu_seconds");
    const double requests = service->Stat("requests");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed (is it installed?)");
            break;
        }
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCurlCallsPerRun, benchmark::Counter::kIsRate);
    ReportFakeCpu(state, service, cpu, requests);
}
BENCHMARK(BM_CurlQuotaCallsOverOneConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

#endif  // VESKU_BENCH_LIVE

}  // namespace
