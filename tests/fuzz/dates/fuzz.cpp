// Date texts from outside: HTTP dates (Expires, Last-Modified) and the runtime's own
// "YYYY-MM-DD hh:mm:ss" form, which settings and service answers carry. What parses converts to a file
// time and formats back.
#include "runtime/text/date_time.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = vesku::fuzz::Text(data, size);
    JUXDateTime parsed{};
    char formatted[32];
    if (JUXParseHttpDate(&parsed, text.c_str())) {
        FILETIME fileTime{};
        JUXSystemTimeToFileTime(&fileTime, parsed);
        (void)JUXFileTimeToUnixTime(fileTime);
    }
    if (JUXParseDateTime(text.c_str(), &parsed)) {
        JUXFormatDateTimeA(parsed, formatted, sizeof formatted, false);
        FILETIME fileTime{};
        (void)JUXParseDateTimeToFileTime(&fileTime, text.c_str());
    }
    return 0;
}
