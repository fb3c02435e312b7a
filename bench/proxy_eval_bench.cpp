// The cost of a proxy configuration script's answer.
//
// Uncached: one JUXRunProxyScript of a small script with a lookup, which starts the evaluator
// process, runs the helper functions and the script, answers the lookup and collects the answer (the
// script download is not included). Cached: JUXEvaluateAutoProxy for a URL whose answer the proxy
// object already holds, which is what every later request to that host pays.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/process/module_path.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_auto.h"
#include "runtime/net/proxy/proxy_script_runner.h"
#include "runtime/net/proxy/proxy_settings.h"

namespace {

const char kScript[] =
    "function FindProxyForURL(url, host) {"
    "  if (isPlainHostName(host) || shExpMatch(host, '*.intra.example')) return 'DIRECT';"
    "  if (isInNet(host, '10.0.0.0', '255.0.0.0')) return 'DIRECT';"
    "  return 'PROXY proxy.example:3128; DIRECT';"
    "}";

void PoseBesideTheEvaluator() {
    const std::string beside = (std::filesystem::path(VESKU_PROXY_EVAL).parent_path() / "vesku").string();
    vesku::platform::SetExecutablePathOverride(std::u16string(beside.begin(), beside.end()));
}

void UncachedAnswer(benchmark::State& state) {
    PoseBesideTheEvaluator();
    const TJUXStringA script = TJUXStringA::Create(kScript, -1);
    for (auto _ : state) {
        TJUXStringA list;
        // A dotted host needs no name lookup, so the machine's resolver stays out of the figure.
        if (!JUXRunProxyScript(script, "http://192.0.2.1/index.html", "192.0.2.1", &list)) {
            state.SkipWithError("the evaluator gave no answer");
            break;
        }
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(UncachedAnswer)->Unit(benchmark::kMillisecond);

void CachedAnswer(benchmark::State& state) {
    CJUXINetProxy proxy;
    proxy.SetAutoConfig("http://127.0.0.1:1/proxy.pac", true);
    proxy.CacheProxyForHost(JUXAutoProxyCacheKey("https://www.example.com/"), TJUXStringA::Create("proxy.example", -1),
                            3128);
    for (auto _ : state) {
        TJUXStringA host;
        uint16_t port = 0;
        benchmark::DoNotOptimize(JUXEvaluateAutoProxy(&host, &port, &proxy, "https://www.example.com/some/path"));
    }
}
BENCHMARK(CachedAnswer);

}  // namespace
