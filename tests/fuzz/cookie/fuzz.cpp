// "Set-Cookie" values as the HTTP client stores them, then the "Cookie" header for URLs. Input lines:
// the URL of the answer, then one Set-Cookie value per line; the header is asked for the same URL and
// for a URL on another host.
#include "runtime/net/cookie_cache.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = vesku::fuzz::Lines(data, size, 16);
    CJUXCookieCache cache;
    for (size_t i = 1; i < lines.size(); ++i) (void)cache.SetCookie(lines[0].c_str(), lines[i].c_str());
    (void)cache.GetCookieHeader(lines[0].c_str());
    (void)cache.GetCookieHeader("http://other.example/");
    return 0;
}
