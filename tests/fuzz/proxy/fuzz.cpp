// Proxy texts from the system's settings and the environment, bypass lists, and the answer lists of
// proxy scripts. Input lines: a proxy text, a bypass list, a script's answer, a URL; the URL is then
// looked up through a proxy object set up from the first two, as a query would.
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_auto.h"
#include "runtime/net/proxy/proxy_settings.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines = vesku::fuzz::Lines(data, size, 4);
    lines.resize(4);
    JUXProxyServer http;
    JUXProxyServer https;
    bool oneEntry = false;
    JUXParseSystemProxyText(lines[0].c_str(), &http, &https, &oneEntry);

    TJUXStringA host;
    uint16_t port = 0;
    (void)JUXParseProxyList(lines[2].c_str(), &host, &port);
    (void)JUXAutoProxyCacheKey(lines[3].c_str());
    TJUXStringA value;
    (void)JUXReadIniValue(TJUXStringA(vesku::fuzz::Text(data, size).c_str()), "Proxy", "Server", &value);

    CJUXINetProxy proxy;
    if (http.set) proxy.SetManualProxy(0, http.host.CStr(), http.port);
    if (https.set) proxy.SetManualProxy(1, https.host.CStr(), https.port);
    proxy.SetBypassList(lines[1].c_str());
    (void)proxy.GetProxyForUrl(&host, &port, lines[3].c_str());
    return 0;
}
