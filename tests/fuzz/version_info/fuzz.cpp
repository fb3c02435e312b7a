// Version documents of updates: the framing, then the key-value lines through every parser of the check and
// the applier. Whatever parses, every file name it yields stays below its folder.
#include <cstdlib>

#include "setup/updater/version_info.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = vesku::fuzz::Text(data, size);
    JUXUpdaterOperation op;
    // Nothing the fuzzer makes is signed by the anchors: this walks the framing and the refusal.
    (void)ReadVerifiedVersionInfo(text, op);

    bool accepted = false, equal = false, critical = false, forced = false;
    std::string applier, server, formats;
    std::vector<JUXUpdaterFileRecord> files;
    std::vector<JUXUpdaterFileAttributes> attributes;
    std::vector<std::string> deletes;
    CJUXUpdaterVersionParser version(&accepted, &equal, size % 2 == 0);
    CJUXUpdaterVersionListParser criticalList(&critical), forcedList(&forced);
    CJUXUpdaterStringParser applierParser(&applier, true), serverParser(&server);
    CJUXUpdaterStringListParser formatsParser(&formats);
    CJUXUpdaterFileInfoParser fileParser(&files);
    CJUXUpdaterFileAttrParser attrParser(&attributes);
    CJUXUpdaterDeleteParser deleteParser(&deletes);
    const JUXUpdaterKeyParser table[] = {
        {"Version", &version},       {"Critical", &criticalList},      {"Forced", &forcedList},
        {"Applier", &applierParser}, {"Base server", &serverParser},   {"Formats", &formatsParser},
        {"File", &fileParser},       {"File-attributes", &attrParser}, {"Delete", &deleteParser},
    };
    (void)ParseVersionInfo(op, text, table, std::size(table));
    for (const JUXUpdaterFileRecord& record : files) {
        if (!JUXUpdaterNameIsConfined(record.name)) std::abort();
    }
    for (const JUXUpdaterFileAttributes& entry : attributes) {
        if (!JUXUpdaterNameIsConfined(entry.name)) std::abort();
    }
    for (const std::string& name : deletes) {
        if (!JUXUpdaterNameIsConfined(name)) std::abort();
    }
    if (!applier.empty() && !JUXUpdaterNameIsConfined(applier)) std::abort();
    return 0;
}
