// Version documents of updates: the framing, then the key-value lines through every parser of the check and
// the applier. Whatever parses, every file name it yields stays below its folder.
#include <cstdlib>

#include "setup/updater/testdata/parsed_version_info.h"
#include "setup/updater/version_info.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = vesku::fuzz::Text(data, size);
    JUXUpdaterOperation op;
    // Nothing the fuzzer makes is signed by the anchors: this walks the framing and the refusal.
    (void)ReadVerifiedVersionInfo(text, op);

    vesku::test::ParsedVersionInfo parsed;
    parsed.Parse(text, size % 2 == 0);
    for (const JUXUpdaterFileRecord& record : parsed.files) {
        if (!JUXUpdaterNameIsConfined(record.name)) std::abort();
    }
    for (const JUXUpdaterFileAttributes& entry : parsed.attributes) {
        if (!JUXUpdaterNameIsConfined(entry.name)) std::abort();
    }
    for (const std::string& name : parsed.deletes) {
        if (!JUXUpdaterNameIsConfined(name)) std::abort();
    }
    if (!parsed.applier.empty() && !JUXUpdaterNameIsConfined(parsed.applier)) std::abort();
    return 0;
}
