// URL records: a base URL and a reference (first line and the rest), parsed, resolved and formatted as a
// query does for its target and for each redirect.
#include "runtime/net/url.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = vesku::fuzz::Lines(data, size, 2);
    JUXUrl base;
    if (!base.Parse(parts[0].c_str())) return 0;
    (void)base.GetText();
    (void)base.GetRequestTarget();
    (void)base.GetConnectPort();
    if (parts.size() < 2) return 0;
    JUXUrl reference;
    if (!reference.Parse(parts[1].c_str())) return 0;
    base.Resolve(reference);
    JUXUrl again;
    (void)again.Parse(base.GetText().CStr());
    (void)base.GetRequestTarget();
    return 0;
}
